// The runner's side of the web view and of the Prometheus outputs: what the
// poller hands over after each round, and the web::Source calls served from
// it, the live devices (801 under their own lock) and the history file.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "standin/plugin_loader.h"
#include "web/source.h"

namespace ktx6host {

// Records of the history file decoded through the plug-in: each one loaded
// into a scratch device of its own (LoadFromCache), its values read back
// through 801. Opens the file read-only for each query.
class HistoryReader {
public:
    HistoryReader(std::string path, const standin::PluginLoader& plugin) : path_(std::move(path)), plugin_(plugin) {}
    web::HistoryStatus points(std::uint32_t data_id, const web::HistoryQuery& query,
                              std::vector<web::HistoryPoint>& points, std::string& error);
    // The snapshot text of one record; false when the plug-in refuses it.
    bool decode(const std::vector<unsigned char>& record, std::uint32_t data_id,
                std::string& text, std::string& error);
    // One member of the record's snapshot, read from the device's tree (803):
    // no text made and parsed again for each record of a chart.
    bool decode_value(const std::vector<unsigned char>& record, std::uint32_t data_id,
                      const std::string& signal, web::HistoryPoint& point, std::string& error);

private:
    std::string path_;
    const standin::PluginLoader& plugin_;
    std::mutex mutex_;  // one decoding query at a time: they are CPU-bound
};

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

    // From the poller, after each pass: the facts and the metrics text.
    void update(const std::vector<web::UnitFacts>& units, bool link_up, double cycle_ms_median,
                std::string metrics);

    bool snapshot(int unit, std::string& text) override;
    std::vector<std::string> signals() override;
    web::HistoryStatus history(const web::HistoryQuery& query,
                               std::vector<web::HistoryPoint>& points,
                               std::string& error) override;
    std::string metrics() override;
    web::Facts facts() override;

private:
    std::vector<Device> devices_;
    const standin::PluginLoader& plugin_;
    std::unique_ptr<HistoryReader> history_;
    std::mutex mutex_;  // facts_, metrics_, signals_
    web::Facts facts_;
    std::string metrics_;
    std::vector<std::string> signals_;
};

}  // namespace ktx6host
