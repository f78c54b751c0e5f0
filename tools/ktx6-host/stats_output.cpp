/*
 * Writes statistics as hand-assembled JSON, one object per line. print_stats picks a tag and the
 * extra members for each device, counters_json sets them around the counters and round times, and
 * a pass line may follow. The pieces are joined as plain text, so each brings its own comma: a tag
 * ends with one, extra members begin with one.
 */
#include "tools/ktx6-host/stats_output.h"

#include "output/envelope.h"

namespace ktx6host {

namespace {

std::string counters_json(const standin::BusCounters& c, const standin::RoundTimes& t,
                          const std::string& link_extra, const std::string& tag) {
    // An empty tag puts the first counter straight after the brace.
    std::string out = "{\"stats\":{" + tag;
    for (const auto& counter : ktx6counters::kBusCounters)
        out += std::string("\"") + counter.name + "\":" + std::to_string(c.*counter.field) + ",";
    // The fixed text takes 51 of the 160 bytes, which leaves about 36 for each number; snprintf
    // cuts longer text short rather than overrunning.
    char times[160];
    std::snprintf(times, sizeof times, "\"round_ms_last\":%.3f,\"round_ms_median\":%.3f,\"round_ms_max\":%.3f",
                  t.last_ms(), t.median_ms(), t.max_ms());
    return out + times + link_extra + "}}";
}

// `"NAME":"text"`, the text escaped as JSON and its UTF-8 kept.
std::string text_member(const char* name, const std::string& text) {
    return std::string("\"") + name + "\":" + ktx6out::compact_json(Json::Value(text));
}

// What names device `k` at the start of its line.
std::string device_tag(const Polled& p, std::size_t k, const SiteStatsNames* site) {
    if (!site)
        return "\"unit\":" + std::to_string(p.bus.unit) + ",\"data_id\":" + std::to_string(p.bus.data_id) + ",";
    // Cabinets are matched to devices by position in the polled list; a list that is too short
    // gives "".
    const std::string cabinet = k < site->cabinets.size() ? site->cabinets[k] : "";
    return site_device_members(site->bus, p.bus.unit, p.bus.data_id, cabinet) + ",";
}

}  // namespace

std::string site_device_members(const std::string& bus, int unit, std::uint32_t data_id,
                                const std::string& cabinet) {
    return text_member("bus", bus) + ",\"unit\":" + std::to_string(unit) +
           ",\"data_id\":" + std::to_string(data_id) + "," + text_member("cabinet", cabinet);
}

void print_stats(FILE* to, const PolledList& polled, const standin::RoundTimes& pass,
                 const std::string& link_json, const HistoryWriter* history, const SiteStatsNames* site) {
    // A site forces the tagged form and the pass line even for one device.
    const bool several = polled.size() > 1 || site;
    for (std::size_t k = 0; k < polled.size(); ++k) {
        const Polled& p = *polled[k];
        const std::string tag = several ? device_tag(p, k, site) : "";
        // The link's counters appear once: here for a lone device, otherwise on the pass line.
        std::string extra = several ? "" : link_json;
        if (history) {
            const HistoryWriter::Counts h = history->counts(p.bus.data_id);
            extra += ",\"records_saved\":" + std::to_string(h.saved) +
                     ",\"records_lost\":" + std::to_string(h.lost);
        }
        std::fprintf(to, "%s\n", counters_json(p.bus.counters, p.bus.times, extra, tag).c_str());
    }
    if (several) {
        // The whole pass over the devices, and the link they share.
        const std::string bus = site ? text_member("bus", site->bus) + "," : "";
        std::fprintf(to,
                     "{\"stats\":{%s\"units\":%zu,\"cycle_ms_last\":%.3f,"
                     "\"cycle_ms_median\":%.3f,\"cycle_ms_max\":%.3f%s}}\n",
                     bus.c_str(), polled.size(), pass.last_ms(), pass.median_ms(), pass.max_ms(),
                     link_json.c_str());
    }
}

}  // namespace ktx6host
