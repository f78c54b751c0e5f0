/*
 * Decides when a unit that stopped answering is tried again: round_ended() counts failures in a
 * row, derives the wait and reports only a change between up and down.
 */
#include "runner/unit_backoff.h"

#include <algorithm>

namespace ktx6host {

double unit_backoff_wait(unsigned failures, double max_s) {
    if (failures < kDownAfterRounds) return 0;
    // With max_s 60, 2 failures wait 2 s, 3 wait 4 s, and 7 reach 64, cut to 60.
    double wait = kFirstUnitBackoff;
    // Doubling stops at the limit: no overflow however long the unit is away.
    for (unsigned k = kDownAfterRounds; k < failures && wait < max_s; ++k) wait *= 2;
    return std::min(wait, max_s);
}

UnitBackoff::Change UnitBackoff::round_ended(bool ok, double now) {
    const bool was_down = down();
    if (ok) {
        failures_ = 0;
        wait_ = 0;
        next_try_ = 0;
        return was_down ? Change::Up : Change::None;
    }
    // Capped, since a count that wrapped to 0 would make the unit look up.
    if (failures_ < 1000000) ++failures_;
    wait_ = unit_backoff_wait(failures_, max_s_);
    next_try_ = now + wait_;
    if (down() && !was_down) {
        down_since_ = now;
        return Change::Down;
    }
    return Change::None;
}

}  // namespace ktx6host
