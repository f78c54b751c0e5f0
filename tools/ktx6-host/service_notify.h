// What the runner tells a service manager (sd_notify(3)): READY=1 once it is
// set up, WATCHDOG=1 as its round loop goes on. Without NOTIFY_SOCKET nothing
// is sent; without WATCHDOG_USEC no WATCHDOG=1.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>

namespace ktx6host {

class ServiceNotifier {
public:
    using Clock = std::chrono::steady_clock;

    // Reads the manager's variables of this process (WATCHDOG_USEC, and
    // WATCHDOG_PID when set, which must be this process).
    ServiceNotifier();

    // The runner is set up: said once, after the first connection attempt
    // and not after the first round, since under --rounds 0 the rounds retry
    // a cabinet that is down, and the service must start all the same.
    void ready();
    // The round loop went on: a round ended, a connection was tried again, or
    // the wait for the next round went on. Called only from the loop itself,
    // so a loop that hangs stops feeding the watchdog. WATCHDOG=1 at most every
    // quarter of the watchdog's period, however fast the loop runs.
    void alive();

    // Zero without a watchdog.
    Clock::duration watchdog_period() const { return period_; }

private:
    Clock::duration period_{};
    Clock::time_point last_{};
    bool fed_ = false;
    bool ready_ = false;
};

// Several loops behind one watchdog: a site's poll loops, one per bus.
// WATCHDOG=1 goes out only while every loop watched has gone on within the
// watchdog's period, so one bus whose loop hangs starves the watchdog
// however busy the others are. Any thread may call it.
class LoopWatch {
public:
    using Clock = std::chrono::steady_clock;

    // `period`: the watchdog's, zero for none; `feed`: what sends
    // WATCHDOG=1 (ServiceNotifier::alive, which spaces the messages).
    LoopWatch(Clock::duration period, std::function<void()> feed);

    // A loop to watch, from `now`: it has a whole period to show progress.
    int watch(Clock::time_point now = Clock::now());
    // A loop that ended or was stopped on purpose: no longer watched. A loop
    // that died without being forgotten keeps starving the watchdog.
    void forget(int id);
    // Loop `id` went on; the watchdog is fed when every loop watched has
    // gone on within the period.
    void alive(int id, Clock::time_point now = Clock::now());

private:
    const Clock::duration period_;
    const std::function<void()> feed_;
    std::mutex mutex_;
    std::map<int, Clock::time_point> last_;  // each loop's last progress
    int next_ = 0;
};

}  // namespace ktx6host
