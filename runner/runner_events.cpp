/*
 * Serves one polled device during a round: request() counts and draws progress, and check_bool()
 * feeds each state to the tracker. end_round() then passes the tracker's events to the log and the
 * listeners. round and data_id label what is saved, so they have to be set before the round's data
 * comes in.
 */
#include "runner/runner_events.h"

#include <algorithm>

#include "acquisition/poll_plan.h"

namespace ktx6host {

void fail_line(const std::string& message) {
    std::fprintf(stderr, "ktx6-host: %s\n", message.c_str());
}

void RunnerEvents::request(QelVDevice&, const standin::ModbusRequest&) {
    ++requests;
    if (!progress) return;
    constexpr int kSteps = static_cast<int>(ktx6::kPollPlan.size());
    constexpr int kBar = 31;
    const int done = std::min(requests, kSteps);
    // The division rounds down, so the bar is full only once requests reaches kSteps; past that it
    // stays full while the block count printed goes on.
    std::string bar(static_cast<std::size_t>(kBar * done / kSteps), '#');
    bar.resize(kBar, '.');
    std::fprintf(progress, "\r\x1b[Kround %lu  [%s] block %d/%d", round, bar.c_str(), requests,
                 kSteps);
    std::fflush(progress);
}

int RunnerEvents::save_history(QelVDevice&, const unsigned char* bytes, unsigned length) {
    // Not saving gives the same 1 as a save that worked.
    if (!history || !saving) return 1;
    return history->save(data_id, round, bytes, length) ? 1 : 0;
}

bool RunnerEvents::check_bool(QelVDevice&, int, const std::string& id, const std::string&,
                              const std::string& name, const std::string&, bool state,
                              unsigned short seq) {
    alarms.check_line(tracker.check(round, seq, id, name, state));
    return false;
}

void RunnerEvents::end_round() {
    for (const AlarmEvent& event : tracker.end_round(round)) {
        alarms.event_line(event);
        for (const auto& listener : listeners_) listener(event);
    }
    alarms.flush();
}

}  // namespace ktx6host
