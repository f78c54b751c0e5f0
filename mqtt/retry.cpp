/*
 * Keeps the state behind the retry decisions: how long to wait, how the last connection ended and
 * whether a store is failing. SessionWatch expects opened, accepted and closed in that order for
 * each socket, and failed when none was got; the caller passes in the time.
 */
#include "mqtt/retry.h"

#include <algorithm>

namespace ktx6mqtt {

std::chrono::milliseconds Backoff::next() {
    // Gives 100, 200, 400, 800, 1600, 3200 and then 5000 ms, as twice 3200 is cut to the most.
    const auto now = wait_;
    wait_ = std::min<std::chrono::milliseconds>(wait_ * 2, kBackoffMax);
    return now;
}

void SessionWatch::opened(Clock::time_point now) {
    opened_at_ = now;
    open_ = true;
    up_ = false;
}

void SessionWatch::accepted(Clock::time_point now) {
    // A repeated call must not move up_at_ or count the same drop again.
    if (up_) return;
    up_ = true;
    up_at_ = now;
    // The broker was there all along: it dropped the last connection for
    // another one with this id, not because it went away.
    if (quick_drop_ && !failed_since_)
        ++drops_;
    else
        drops_ = 0;
    quick_drop_ = failed_since_ = false;
}

void SessionWatch::closed(Clock::time_point now) {
    if (up_)
        quick_drop_ = now - up_at_ < kStable;
    else
        failed_since_ = true;
    if (!quick_drop_) drops_ = 0;
    open_ = up_ = false;
}

void SessionWatch::failed() { failed_since_ = true; }

bool SessionWatch::connack_overdue(Clock::time_point now) const {
    return open_ && !up_ && now - opened_at_ > kConnackWait;
}

bool SessionWatch::stable(Clock::time_point now) {
    if (!up_ || now - up_at_ < kStable) return false;
    drops_ = 0;
    return true;
}

bool Trouble::failed(const std::string& why, Clock::time_point now) {
    const bool first = !failing_;
    failing_ = true;
    reason_ = why;
    retry_at_ = now + backoff_.next();
    return first;
}

bool Trouble::worked() {
    const bool was = failing_;
    failing_ = false;
    backoff_.reset();
    return was;
}

}  // namespace ktx6mqtt
