// The wait before a unit that stopped answering is tried again, and the
// state that says when it goes down and comes back.
#include <gtest/gtest.h>

#include "runner/unit_backoff.h"

namespace {

using ktx6host::UnitBackoff;
using ktx6host::unit_backoff_wait;

TEST(UnitBackoff, TheWaitDoublesAfterTheSecondFailedRoundUpToTheLimit) {
    struct Case {
        unsigned failures;
        double max_s, wait;
    };
    // From the second failure on the wait is 2 to the power of failures - 1, cut at the limit: 6
    // failures give 32 s, 7 would give 64 and get 60. A limit below the first wait of 2 s holds
    // too, and the huge counts must end at the limit without overflowing on the way.
    const Case cases[] = {
        {0, 60, 0},   {1, 60, 0},   {2, 60, 2},  {3, 60, 4},  {4, 60, 8},
        {5, 60, 16},  {6, 60, 32},  {7, 60, 60}, {8, 60, 60}, {100000, 60, 60},
        {2, 1, 1},    {5, 1, 1},    {2, 5, 2},   {3, 5, 4},   {4, 5, 5},
        {4000000000u, 86400, 86400},
    };
    for (const Case& c : cases)
        EXPECT_EQ(unit_backoff_wait(c.failures, c.max_s), c.wait)
            << c.failures << " failures, limit " << c.max_s;
}

// The times are plain seconds handed in, so nothing sleeps. Down at 101 with a wait of 2 s sets
// the next try at 103; its failure doubles the wait to 4 s, hence 107.
TEST(UnitBackoff, DownAfterTwoFailedRoundsSkippedUntilItsTryAndUpWhenATrySucceeds) {
    UnitBackoff b(60);
    EXPECT_EQ(b.round_ended(false, 100), UnitBackoff::Change::None);
    EXPECT_FALSE(b.skipped(100.5)) << "one failed round is tried again next round";
    EXPECT_EQ(b.round_ended(false, 101), UnitBackoff::Change::Down);
    EXPECT_TRUE(b.skipped(102.9));
    EXPECT_FALSE(b.skipped(103)) << "tried again 2 s after";
    EXPECT_EQ(b.round_ended(false, 103), UnitBackoff::Change::None) << "down is said once";
    EXPECT_TRUE(b.skipped(106.9));
    EXPECT_FALSE(b.skipped(107));
    EXPECT_EQ(b.round_ended(true, 107), UnitBackoff::Change::Up);
    EXPECT_FALSE(b.down());
    EXPECT_FALSE(b.skipped(107.1));
    // The schedule starts again from the first wait.
    b.round_ended(false, 200);
    EXPECT_EQ(b.round_ended(false, 201), UnitBackoff::Change::Down);
    // Had the success at 107 not reset the count, the wait would be longer than 2 s.
    EXPECT_EQ(b.wait(), 2);
    EXPECT_EQ(b.round_ended(true, 202), UnitBackoff::Change::Up);
    EXPECT_EQ(b.round_ended(true, 203), UnitBackoff::Change::None);
}

}  // namespace
