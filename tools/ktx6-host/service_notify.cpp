/*
 * Sends readiness and watchdog messages to systemd and lets several loops share one watchdog.
 * LoopWatch notes when each loop last went on and calls its feed function while none is late; with
 * ServiceNotifier::alive as that function, the messages are then thinned out. A zero period turns
 * both alive methods into no-ops.
 */
#include "tools/ktx6-host/service_notify.h"

#include <algorithm>
#include <cstdint>
#include <utility>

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
    // With a 20 s period, a call 4 s after the last message is dropped and one after 5 s is sent.
    // `fed_` lets the first call through, when `last_` holds no real time yet.
    if (fed_ && now - last_ < period_ / 4) return;
    fed_ = true;
    last_ = now;
    sd_notify(0, "WATCHDOG=1");
}

LoopWatch::LoopWatch(Clock::duration period, std::function<void()> feed)
    : period_(period), feed_(std::move(feed)) {}

int LoopWatch::watch(Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    last_[next_] = now;
    return next_++;
}

void LoopWatch::forget(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    last_.erase(id);
}

void LoopWatch::alive(int id, Clock::time_point now) {
    if (period_ == Clock::duration::zero()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = last_.find(id);
    // A late call from a forgotten loop must not put it back under watch.
    if (it == last_.end()) return;
    // Callers take `now` before they get the lock, so an older time can arrive second; it must not
    // move the progress back.
    it->second = std::max(it->second, now);
    const bool all = std::all_of(last_.begin(), last_.end(),
                                 [&](const auto& loop) { return now - loop.second < period_; });
    // Under the lock: the notifier is fed from one thread at a time.
    if (all && feed_) feed_();
}

}  // namespace ktx6host
