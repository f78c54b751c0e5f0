#include "tools/ktx6-host/stats_output.h"

namespace ktx6host {

namespace {

std::string counters_json(const standin::BusCounters& c, const standin::RoundTimes& t,
                          const std::string& link_extra, const std::string& tag) {
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "{\"stats\":{%s\"requests\":%llu,\"replies\":%llu,\"timeouts\":%llu,"
                  "\"exceptions\":%llu,\"crc_errors\":%llu,\"length_errors\":%llu,"
                  "\"link_errors\":%llu,\"rounds_completed\":%llu,\"rounds_abandoned\":%llu,"
                  "\"round_ms_last\":%.3f,\"round_ms_median\":%.3f,\"round_ms_max\":%.3f",
                  tag.c_str(), static_cast<unsigned long long>(c.requests),
                  static_cast<unsigned long long>(c.replies),
                  static_cast<unsigned long long>(c.timeouts),
                  static_cast<unsigned long long>(c.exceptions),
                  static_cast<unsigned long long>(c.crc_errors),
                  static_cast<unsigned long long>(c.length_errors),
                  static_cast<unsigned long long>(c.link_errors),
                  static_cast<unsigned long long>(c.rounds_completed),
                  static_cast<unsigned long long>(c.rounds_abandoned), t.last_ms(), t.median_ms(),
                  t.max_ms());
    return std::string(buf) + link_extra + "}}";
}

}  // namespace

void print_stats(FILE* to, const PolledList& polled, const standin::RoundTimes& pass,
                 const std::string& link_json, const HistoryWriter* history) {
    const bool several = polled.size() > 1;
    for (const auto& p : polled) {
        const std::string tag = several ? "\"unit\":" + std::to_string(p->bus.unit) +
                                              ",\"data_id\":" + std::to_string(p->bus.data_id) +
                                              ","
                                        : "";
        std::string extra = several ? "" : link_json;
        if (history) {
            const HistoryWriter::Counts h = history->counts(p->bus.data_id);
            extra += ",\"records_saved\":" + std::to_string(h.saved) +
                     ",\"records_lost\":" + std::to_string(h.lost);
        }
        std::fprintf(to, "%s\n", counters_json(p->bus.counters, p->bus.times, extra, tag).c_str());
    }
    if (several) {
        // The whole pass over the devices, and the link they share.
        std::fprintf(to,
                     "{\"stats\":{\"units\":%zu,\"cycle_ms_last\":%.3f,"
                     "\"cycle_ms_median\":%.3f,\"cycle_ms_max\":%.3f%s}}\n",
                     polled.size(), pass.last_ms(), pass.median_ms(), pass.max_ms(),
                     link_json.c_str());
    }
}

}  // namespace ktx6host
