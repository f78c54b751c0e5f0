// A unit of a bus that has stopped answering is tried again only after a
// wait that doubles up to a limit, so that the other units on its bus keep
// their pace: each of its requests would wait the reply timeout.
#pragma once

namespace ktx6host {

// Consecutive failed rounds that take a unit out of the pass. One failed
// round is often a glitch on the line (a lost or garbled reply) that the
// next round mends; two in a row is a unit that is not there, and costs the
// others on the bus at most two rounds of timeouts before it is set aside.
constexpr unsigned kDownAfterRounds = 2;
// The first wait before a unit that went down is tried again.
constexpr double kFirstUnitBackoff = 2.0;
// The limit of the wait unless set otherwise (--unit-backoff-max).
constexpr double kDefaultUnitBackoffMax = 60.0;

// Seconds to wait before the next try after `failures` consecutive failed
// rounds: 0 below kDownAfterRounds, then kFirstUnitBackoff doubling with
// each further failed try, never more than `max_s`.
double unit_backoff_wait(unsigned failures, double max_s);

// One unit's state: its run of failed rounds and when it may be tried again.
class UnitBackoff {
public:
    enum class Change { None, Down, Up };
    explicit UnitBackoff(double max_s = kDefaultUnitBackoffMax) : max_s_(max_s) {}
    // A round of the unit ended at `now` (seconds, any steady clock).
    Change round_ended(bool ok, double now);
    // Whether the unit is left out of a pass starting at `now`.
    bool skipped(double now) const { return down() && now < next_try_; }
    bool down() const { return failures_ >= kDownAfterRounds; }
    unsigned failures() const { return failures_; }
    double wait() const { return wait_; }  // the current wait, seconds
    double down_since() const { return down_since_; }

private:
    double max_s_;
    unsigned failures_ = 0;
    double wait_ = 0, next_try_ = 0, down_since_ = 0;
};

}  // namespace ktx6host
