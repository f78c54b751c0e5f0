// The runner's side of the web view and of the Prometheus outputs: what the
// poller hands over after each round, and the web::Source calls served from
// it, the live devices (801 under their own lock) and the history file (the
// runner's history reader, read-only).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <utility>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "energy/counters.h"
#include "energy/days.h"
#include "standin/bus.h"
#include "standin/plugin_loader.h"
#include "history/history.h"
#include "history/history_decode.h"
#include "runner/alarm_event.h"
#include "web/source.h"

struct sqlite3;

namespace ktx6host {

// An alarm event as the web view's "alarm" stream sends it: `unit` as the
// view keys cabinets (the unit id on one bus, the data id in a site), `time`
// when it was seen (ISO 8601 UTC).
std::string web_alarm_json(long long unit, const std::string& time, const AlarmEvent& e);

class RunnerSource : public web::Source {
public:
    struct Device {
        int unit;
        std::uint32_t data_id;
        QelSPDevice* device;
        // Its poll thread's side: the tree of its last snapshot. None: the
        // device's text is parsed.
        const standin::Unit* bus = nullptr;
    };
    // `history` empty: no history file.
    RunnerSource(web::Facts facts, std::vector<Device> devices, const standin::PluginLoader& plugin,
                 const std::string& history);
    ~RunnerSource() override;
    RunnerSource(const RunnerSource&) = delete;
    RunnerSource& operator=(const RunnerSource&) = delete;

    // The devices served from now on (a site's cabinets as they come and
    // go); once it returns, no request reads a device left out.
    void set_devices(std::vector<Device> devices);
    // From the poller, after each pass: the facts and the metrics text.
    void update(const std::vector<web::UnitFacts>& units, bool link_up, double cycle_ms_median,
                std::string metrics);

    bool snapshot(int unit, std::string& text) override;
    bool snapshot_tree(int unit, Json::Value& tree) override;
    std::vector<std::string> signals() override;
    web::HistoryStatus history(const web::HistoryQuery& query,
                               std::vector<web::HistoryPoint>& points, std::size_t& skipped,
                               std::string& error) override;
    web::HistoryStatus energy(int unit, const std::function<bool()>& stop, web::EnergyDays& out,
                              std::string& error) override;
    bool energy_known(int unit, web::EnergyDays& out) override;
    bool keeps_history() override { return !history_path_.empty(); }
    std::string metrics() override;
    web::Facts facts() override;

    // A count of a unit's energy is reused for this long, unless the day
    // has changed since.
    static constexpr std::chrono::seconds kEnergyRefresh{60};

private:
    // The device polled as `unit`; false when there is none.
    bool find(int unit, Device& out);
    std::mutex devices_mutex_;
    std::vector<Device> devices_;
    // The history file, opened read-only at the first query that needs it
    // (the runner's own connection writes it) and checked then; again after
    // a failure. One query at a time: they are CPU-bound.
    std::string history_path_;
    std::mutex history_mutex_;
    std::unique_ptr<HistoryStore> history_;
    HistoryDecoder decoder_;
    // Energy, counted under history_mutex_ on its own read-only connection
    // (web_energy.cpp); the last count of each unit also kept apart, under
    // energy_mutex_, for the page.
    struct UnitEnergy {
        std::unique_ptr<energy::RecentDays> days;
        std::chrono::steady_clock::time_point counted{};
        long long day_end_ms = 0;
        bool have = false;
        web::EnergyDays last;
    };
    bool open_energy(std::string& error);
    bool read_energy_values(const unsigned char* bytes, std::size_t length,
                            std::vector<double>& values, std::string& error);
    sqlite3* energy_db_ = nullptr;
    bool energy_layout_made_ = false;
    energy::Layout energy_layout_;
    std::vector<std::string> energy_names_;
    std::map<int, UnitEnergy> energy_;               // under history_mutex_
    // Under energy_mutex_: the last count and the end of its today.
    std::map<int, std::pair<web::EnergyDays, long long>> energy_known_;
    std::mutex energy_mutex_;
    std::mutex mutex_;  // facts_, metrics_, signals_
    web::Facts facts_;
    std::string metrics_;
    std::vector<std::string> signals_;
};

}  // namespace ktx6host
