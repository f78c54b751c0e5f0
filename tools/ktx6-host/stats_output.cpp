#include "tools/ktx6-host/stats_output.h"

namespace ktx6host {

namespace {

std::string counters_json(const standin::BusCounters& c, const standin::RoundTimes& t,
                          const std::string& link_extra, const std::string& tag) {
    std::string out = "{\"stats\":{" + tag;
    for (const auto& counter : ktx6counters::kBusCounters)
        out += std::string("\"") + counter.name + "\":" + std::to_string(c.*counter.field) + ",";
    char times[160];
    std::snprintf(times, sizeof times, "\"round_ms_last\":%.3f,\"round_ms_median\":%.3f,\"round_ms_max\":%.3f",
                  t.last_ms(), t.median_ms(), t.max_ms());
    return out + times + link_extra + "}}";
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
