// The runner's side of the web view and of the Prometheus outputs: what the
// poller hands over after each round, and the web::Source calls served from
// it, the live devices (801 under their own lock) and the history file (the
// runner's history reader, read-only).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "standin/plugin_loader.h"
#include "history/history.h"
#include "history/history_decode.h"
#include "web/source.h"

namespace ktx6host {

class RunnerSource : public web::Source {
public:
    struct Device {
        int unit;
        std::uint32_t data_id;
        QelSPDevice* device;
    };
    // `history` empty: no history file.
    RunnerSource(web::Facts facts, std::vector<Device> devices, const standin::PluginLoader& plugin,
                 const std::string& history);

    // The devices served from now on (a site's cabinets as they come and
    // go); once it returns, no request reads a device left out.
    void set_devices(std::vector<Device> devices);
    // From the poller, after each pass: the facts and the metrics text.
    void update(const std::vector<web::UnitFacts>& units, bool link_up, double cycle_ms_median,
                std::string metrics);

    bool snapshot(int unit, std::string& text) override;
    std::vector<std::string> signals() override;
    web::HistoryStatus history(const web::HistoryQuery& query,
                               std::vector<web::HistoryPoint>& points, std::size_t& skipped,
                               std::string& error) override;
    std::string metrics() override;
    web::Facts facts() override;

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
    std::mutex mutex_;  // facts_, metrics_, signals_
    web::Facts facts_;
    std::string metrics_;
    std::vector<std::string> signals_;
};

}  // namespace ktx6host
