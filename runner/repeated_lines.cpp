/*
 * Turns a run of identical failures into one line and counted summaries: failed() prints a new
 * text at once and counts its repeats, and ended() prints what is left and forgets the text.
 */
#include "runner/repeated_lines.h"

namespace ktx6host {

void RepeatedLines::failed(unsigned long round, const std::string& what, const std::string& then) {
    if (what != what_) {
        ended();
        what_ = what;
        first_ = last_ = round;
        then_ = then;
        last_summary_ = Clock::now();
        out_(prefix_ + "round " + std::to_string(round) + " abandoned: " + what +
             (then.empty() ? "" : "; " + then));
        return;
    }
    last_ = round;
    then_ = then;
    ++unreported_;
    if (Clock::now() - last_summary_ >= every_) summary();
}

void RepeatedLines::summary() {
    if (unreported_ == 0) return;
    // Told at round 5, then repeated at 6, 7 and 8: unreported_ 3 and last_ 8 give 8 - 3 + 1 = 6,
    // so "rounds 6-8".
    out_(prefix_ + what_ + ", " + std::to_string(unreported_) + " more round" + (unreported_ == 1 ? "" : "s") +
         " abandoned (rounds " + std::to_string(last_ - unreported_ + 1) + "-" +
         std::to_string(last_) + ")" + (then_.empty() ? "" : ", " + then_));
    unreported_ = 0;
    last_summary_ = Clock::now();
}

void RepeatedLines::ended() {
    summary();
    what_.clear();
}

}  // namespace ktx6host
