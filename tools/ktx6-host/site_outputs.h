// The outputs a site has once, whatever its buses: the web view with its
// site page, MQTT with a topic per data id, one history file with rows by
// data id, and one Prometheus text (the metrics file and /metrics) whose
// every series carries bus, unit, data_id and cabinet. Every bus's thread
// feeds them; each call takes the outputs' lock.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "history/history.h"
#include "runner/polled.h"
#include "standin/bus.h"
#include "standin/plugin_loader.h"
#include "tools/ktx6-host/mqtt_output.h"
#include "tools/ktx6-host/options.h"
#include "web/prom.h"

namespace site {
struct Site;
}

namespace web {
class Server;
}

namespace ktx6host {

class RunnerSource;

// A cabinet of the site and the device that polls it.
struct SiteCabinet {
    std::uint32_t data_id = 0;
    std::string cabinet;  // may be empty
    std::string bus;      // the bus's name
    int unit = 1;         // its Modbus unit id on that bus
    Polled* polled = nullptr;
};

// The site file's outputs as the options of one run: `serve`, `mqtt`,
// `history` and `metrics-file` into `opt` (MQTT's other settings stay the
// command line's). False and a reason when one cannot be used.
bool site_output_options(const site::Site& s, Options& opt, std::string& error);

class SiteOutputs {
public:
    // `opt` as site_output_options made it; `interval` the site's.
    SiteOutputs(const Options& opt, const standin::PluginLoader& plugin, double interval);
    ~SiteOutputs();
    SiteOutputs(const SiteOutputs&) = delete;
    SiteOutputs& operator=(const SiteOutputs&) = delete;

    // The history file, before the devices are made; nullptr without one.
    bool open_history(std::string& error);
    HistoryWriter* history_writer() { return history_path_.empty() ? nullptr : &writer_; }
    // The newest stored record of each of these devices on show before
    // their first round, as for one bus: the second it was loaded in (0 for
    // none) and whether any is; false and `error` on a database failure.
    bool replay(PolledList& polled, std::time_t& second, bool& shown, std::string& error);

    // A cabinet fed to the outputs from its next round on; its alarm events
    // go to them from now on. Before start(), or after it while the cabinet's
    // bus is not in a round. False and a reason when it cannot be shown.
    bool attach(const SiteCabinet& c, std::string& error);
    // The cabinet shown no more: once it returns, its device may go (its
    // bus no longer polling it).
    void detach(std::uint32_t data_id);
    // The web view and the MQTT forwarders, once the file's cabinets are attached.
    bool start(std::string& error);

    // From a bus's thread: after one device's round (MQTT), and after the
    // bus's pass (the Prometheus text, the web view).
    void after_round(const Polled& p, const std::string& link_stats);
    void after_pass(const PolledList& polled, const std::string& bus, const standin::RoundTimes& pass);

    // The web view stopped, MQTT's last events out and the history's
    // waiting records saved, once the buses have stopped and before their
    // devices go. Once or more.
    void finish();
    // Records and alarm events lost (after finish()).
    std::uint64_t lost() const;

private:
    struct Slot {
        SiteCabinet cabinet;
        web::PromSamples prom;  // of its last round, with its labels
        web::UnitFacts web;
        std::map<std::string, std::string> raised;  // active alarm id → when raised
        std::unique_ptr<MqttOutput> mqtt;
    };
    Slot* find(std::uint32_t data_id);
    bool start_mqtt(Slot& slot, std::string& error);
    void alarm(std::uint32_t data_id, const AlarmEvent& e);
    void publish_facts();
    void serve_devices();

    const Options& opt_;
    const standin::PluginLoader& plugin_;
    double interval_;
    std::string history_path_;
    HistoryStore store_;
    HistoryWriter writer_;
    std::vector<std::string> signals_;  // what the meta topic describes
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Slot>> slots_;
    std::map<std::string, double> pass_ms_;  // each bus's median pass
    bool started_ = false;
    bool metrics_failed_ = false;
    std::unique_ptr<RunnerSource> source_;
    std::unique_ptr<web::Server> server_;  // after the source it serves from
    std::uint64_t lost_mqtt_ = 0;
};

}  // namespace ktx6host
