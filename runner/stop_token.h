// Asks a run to end: a flag that a signal handler, or another thread,
// sets to a non-zero reason (the signal's number, say). The run ends after
// the round in progress; a reply's wait is cut short through the same flag.
// An atomic, not a volatile sig_atomic_t: the buses' threads read what a
// handler or another thread writes, and only a lock-free atomic is both
// safe in a handler and free of a data race between threads.
#pragma once

#include <atomic>

namespace ktx6host {

static_assert(std::atomic<int>::is_always_lock_free, "a signal handler sets the stop flag");

class StopToken {
public:
    StopToken() = default;
    explicit StopToken(const std::atomic<int>* flag) : flag_(flag) {}
    bool stop_requested() const { return flag_ && *flag_ != 0; }
    // The reason given, 0 while none was.
    int reason() const { return flag_ ? static_cast<int>(*flag_) : 0; }
    const std::atomic<int>* flag() const { return flag_; }

private:
    const std::atomic<int>* flag_ = nullptr;
};

// A flag of its own, for a run that no signal ends (a test, a bus's thread).
class StopSource {
public:
    void request_stop(int reason = 1) { flag_ = reason; }
    StopToken token() const { return StopToken(&flag_); }

private:
    std::atomic<int> flag_{0};
};

}  // namespace ktx6host
