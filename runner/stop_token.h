// Asks a run to end: a flag that a signal handler, or another thread,
// sets to a non-zero reason (the signal's number, say). The run ends after
// the round in progress; a reply's wait is cut short through the same flag.
#pragma once

#include <csignal>

namespace ktx6host {

class StopToken {
public:
    StopToken() = default;
    explicit StopToken(const volatile std::sig_atomic_t* flag) : flag_(flag) {}
    bool stop_requested() const { return flag_ && *flag_ != 0; }
    // The reason given, 0 while none was.
    int reason() const { return flag_ ? static_cast<int>(*flag_) : 0; }
    const volatile std::sig_atomic_t* flag() const { return flag_; }

private:
    const volatile std::sig_atomic_t* flag_ = nullptr;
};

// A flag of its own, for a run that no signal ends (a test, a bus's thread).
class StopSource {
public:
    void request_stop(int reason = 1) { flag_ = reason; }
    StopToken token() const { return StopToken(&flag_); }

private:
    volatile std::sig_atomic_t flag_ = 0;
};

}  // namespace ktx6host
