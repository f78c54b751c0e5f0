// The framework services of one polled device, as the runner provides them:
// history saving, the alarm checks and the progress of a round.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "standin/events.h"
#include "runner/alarm_log.h"
#include "history/history.h"

namespace ktx6host {

class RunnerEvents : public standin::HostEvents {
public:
    unsigned long round = 0;
    std::uint32_t data_id = 0;
    HistoryWriter* history = nullptr;
    bool saving = true;  // off while a cached record is loaded: it is stored already
    AlarmLog alarms;
    AlarmTracker tracker;
    FILE* progress = nullptr;  // the terminal, while a round runs
    int requests = 0;          // in the round running

    // Each alarm raised or cleared in a round, at the round's end, goes to
    // every output that forwards them (the web view, --mqtt).
    void listen(std::function<void(const AlarmEvent& event)> listener) {
        listeners_.push_back(std::move(listener));
    }

    void request(QelVDevice& dev, const standin::ModbusRequest& req) override;
    int save_history(QelVDevice& dev, const unsigned char* bytes, unsigned length) override;
    bool check_bool(QelVDevice& dev, int kind, const std::string& id, const std::string& id2,
                    const std::string& name, const std::string& name2, bool state,
                    unsigned short seq) override;

    // After the round: the events of the alarms that changed.
    void end_round();

private:
    std::vector<std::function<void(const AlarmEvent&)>> listeners_;
};

// "ktx6-host: message" on standard error.
void fail_line(const std::string& message);

}  // namespace ktx6host
