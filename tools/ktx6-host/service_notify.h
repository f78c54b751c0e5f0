// What the runner tells a service manager (sd_notify(3)): READY=1 once it is
// set up, WATCHDOG=1 as its round loop goes on. Without NOTIFY_SOCKET nothing
// is sent; without WATCHDOG_USEC no WATCHDOG=1.
#pragma once

#include <chrono>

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

}  // namespace ktx6host
