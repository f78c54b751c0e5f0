#include "tools/ktx6-host/service_notify.h"

#include <cstdint>

#include <systemd/sd-daemon.h>

namespace ktx6host {

ServiceNotifier::ServiceNotifier() {
    std::uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0)
        period_ = std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(usec));
}

void ServiceNotifier::ready() {
    if (ready_) return;
    ready_ = true;
    sd_notify(0, "READY=1");
}

void ServiceNotifier::alive() {
    if (period_ == Clock::duration::zero()) return;
    const Clock::time_point now = Clock::now();
    if (fed_ && now - last_ < period_ / 4) return;
    fed_ = true;
    last_ = now;
    sd_notify(0, "WATCHDOG=1");
}

}  // namespace ktx6host
