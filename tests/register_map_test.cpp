// The simulator answers the registers the instrument's blocks name, and the
// unread words between the climate and the alarm words, and nothing else.
#include <gtest/gtest.h>

#include "acquisition/blocks.h"
#include "sim/register_map.h"

namespace {

TEST(RegisterMap, AnswersEveryBlockOfThePlanAndTheUnreadWordsAndNothingAround) {
    ktx6sim::RegisterMap map;
    for (const auto& b : ktx6::kPollPlan) EXPECT_TRUE(map.contains(b.first, b.count)) << b.first;
    // One read from the first incoming-line register to the last alarm word,
    // across the unread 0x01AC-0x01B1.
    EXPECT_TRUE(map.contains(0x0100, 0x01B6 - 0x0100));
    for (const auto& r : ktx6sim::kMapRanges) {
        EXPECT_FALSE(map.contains(r.first - 1, 1)) << r.first;
        EXPECT_FALSE(map.contains(r.first + r.count, 1)) << r.first;
        EXPECT_TRUE(ktx6sim::in_map(r.first, r.count)) << r.first;
        EXPECT_FALSE(ktx6sim::in_map(r.first, r.count + 1)) << r.first;
    }
    std::size_t answered = 0;
    for (int reg = 0; reg < 0x10000; ++reg) answered += map.contains(reg, 1);
    std::size_t expected = 0;
    for (const auto& r : ktx6sim::kMapRanges) expected += static_cast<std::size_t>(r.count);
    // The blocks' registers (a side's circuit blocks overlap by 54) and the 6 unread.
    EXPECT_EQ(answered, expected);
    EXPECT_EQ(answered, 182u + 2 * 486 + 4 * 48 + 6 * 24);
}

TEST(RegisterMap, AlarmAndStateWordsAreThoseOfTheirGroups) {
    EXPECT_EQ(ktx6sim::kAlarmWords[0], 0x01B2);
    EXPECT_EQ(ktx6sim::kAlarmWords[1], 0x01B4);
    EXPECT_EQ(ktx6sim::kStateWords[0], 0x4000);
    EXPECT_EQ(ktx6sim::kStateWords[1], 0x4200);
    EXPECT_EQ(ktx6::blocks::group_of_block(12)->id, std::string("circuit_a"));
    EXPECT_EQ(ktx6::blocks::group_of_block(13)->id, std::string("circuit_b"));
    // Each block stored whole: the second circuit block starts 216 bytes on, at 0x1036.
    EXPECT_EQ(ktx6::blocks::register_at(356 + 2 * 60), 0x1000 + 60);
    EXPECT_EQ(ktx6::blocks::register_at(356 + 216), 0x1036);
    EXPECT_EQ(ktx6::blocks::register_at(0), -1);
    EXPECT_EQ(ktx6::blocks::group_of_block(ktx6::kPollPlan.size()), nullptr);
    EXPECT_EQ(ktx6::blocks::find_group("circuits_a"), nullptr);
}

}  // namespace
