// The per-round report of the instrument's alarm bits and circuit states.
#include <cstring>

#include "support/device_fixture.h"
#include "support/recorder.h"

namespace {
using R = support::Recorder;

// Runs one threshold check on the device and hands back its boolean reports in call order, so that
// a test can index them by position. A test fills the raw record first and then calls evaluate(),
// which sets the mode, puts the sequence counter at 1 and empties the recorder before the run. The
// reports therefore belong to that run alone.
struct AlarmFixture : DeviceFixture {
    std::vector<R::Call> evaluate(int mode) {
        dev.b_mode_ = mode;
        standin::Access::alarm_seq(dev) = 1;
        rec.clear();
        dev.RunCheckThreshold();
        return rec.of(R::CheckBool);
    }
    // The offset is in bytes and the word is stored in the host's byte order; memcpy needs no
    // alignment at the target.
    void set_word(std::size_t offset, std::uint16_t w) { std::memcpy(dev.record() + offset, &w, 2); }
};
}  // namespace

TEST_F(AlarmFixture, ModeOneReportsAllStatesInOrder) {
    const auto checks = evaluate(1);
    // Side A's 32 alarms come first, then side B's 32, then 24 circuits for each side: 32 + 32 +
    // 24 + 24 = 112.
    ASSERT_EQ(checks.size(), 112u);
    for (std::size_t i = 0; i < checks.size(); ++i) {
        const auto& c = checks[i];
        EXPECT_EQ(c.id, 2);
        EXPECT_EQ(c.seq, i + 1);
        EXPECT_FALSE(c.flag);
        EXPECT_EQ(c.id1, c.id2);
        EXPECT_EQ(c.name1, c.name2);
        EXPECT_EQ(c.id1.size(), 12u);
        char tail[24];
        std::snprintf(tail, sizeof tail, "%03zu", i + 1);
        EXPECT_EQ(c.id1.substr(9), tail) << "identifier ends in the sequence number";
        EXPECT_EQ(c.id1.substr(0, 9), i < 64 ? "406400201" : "406400101");
    }
    // The counter is left at the next unused number, 1 + 112.
    EXPECT_EQ(standin::Access::alarm_seq(dev), 113);

    const struct {
        std::size_t index;
        const char* name;
    } names[] = {
        {0, "A面进线报警状态-C相缺相"},         {9, "A面进线报警状态-C相欠电流二级"},
        {15, "A面进线报警状态-C相过电流一级"},  {16, "A面进线报警状态-B相过电流一级"},
        {21, "A面进线报警状态-C相功率过载"},    {24, "A面进线报警状态-电压不平衡"},
        {29, "A面进线报警状态-零序电流高"},     {31, "A面进线报警状态-接线错误"},
        {32, "B面进线报警状态-C相缺相"},        {63, "B面进线报警状态-接线错误"},
        {64, "A面出线-第1路报警及开关状态"},    {87, "A面出线-第24路报警及开关状态"},
        {88, "B面出线-第1路报警及开关状态"},    {111, "B面出线-第24路报警及开关状态"},
    };
    for (const auto& n : names) EXPECT_EQ(checks[n.index].name1, n.name) << n.index;
    EXPECT_EQ(checks[64].id1, "406400101065");
    EXPECT_EQ(checks[111].id1, "406400101112");
    // Side B names are side A's with the side letter changed.
    for (int k = 0; k < 32; ++k)
        EXPECT_EQ(checks[32 + k].name1, "B" + checks[k].name1.substr(1));
}

TEST_F(AlarmFixture, CircuitIdsCarryTheSequenceNumberWhereverItStarts) {
    dev.b_mode_ = 1;
    // Set directly, because evaluate() would put the counter back to 1. Circuit identifiers take
    // the running number, 900 + 64 = 964 for the first. Three digits are only a minimum width, so
    // the last, 900 + 111 = 1011, makes a 13-character identifier.
    standin::Access::alarm_seq(dev) = 900;
    dev.RunCheckThreshold();
    const auto checks = rec.of(R::CheckBool);
    ASSERT_EQ(checks.size(), 112u);
    EXPECT_EQ(checks[0].id1, "406400201001") << "alarm identifiers are fixed";
    EXPECT_EQ(checks[0].seq, 900);
    EXPECT_EQ(checks[64].id1, "406400101964");
    EXPECT_EQ(checks[64].name1, "A面出线-第1路报警及开关状态");
    EXPECT_EQ(checks[111].id1, "4064001011011");
    EXPECT_EQ(checks[111].seq, 1011);
    // The next round starts at 1 again.
    const auto again = evaluate(1);
    EXPECT_EQ(again.at(64).id1, "406400101065");
}

struct BitCase {
    std::size_t offset;  // record offset of the word set
    std::uint16_t word;
    std::size_t index;  // the one check that reports true
    const char* id;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in BitCase's namespace.
void PrintTo(const BitCase& c, std::ostream* os) { *os << c.id; }

class AlarmBit : public AlarmFixture, public ::testing::WithParamInterface<BitCase> {};

TEST_P(AlarmBit, OnlyTheMatchingCheckIsTrue) {
    const BitCase& c = GetParam();
    set_word(c.offset, c.word);
    const auto checks = evaluate(1);
    ASSERT_EQ(checks.size(), 112u);
    for (std::size_t i = 0; i < checks.size(); ++i) EXPECT_EQ(checks[i].flag, i == c.index) << i;
    EXPECT_EQ(checks[c.index].id1, c.id);
    EXPECT_EQ(checks[c.index].seq, c.index + 1);
}

// Within a side the second word gives indices 0-15 and the first 16-31, so bit 15 at offset 348 is
// 16 + 15 = 31; side B adds 32. A circuit has one word and one check: A circuit 5 is at 3812 + 2 *
// 4, index 64 + 4 = 68. With 0xFFFF, sixteen set bits still raise a single check.
INSTANTIATE_TEST_SUITE_P(
    Cases, AlarmBit,
    ::testing::Values(BitCase{348, 0x8000, 31, "406400201032"},   // A first word, bit 15
                      BitCase{348, 0x0001, 16, "406400201017"},   // A first word, bit 0
                      BitCase{350, 0x8000, 15, "406400201016"},   // A second word, bit 15
                      BitCase{354, 0x0001, 32, "406400201033"},   // B second word, bit 0
                      BitCase{352, 0x8000, 63, "406400201064"},   // B first word, bit 15
                      BitCase{3812 + 2 * 4, 0x0100, 68, "406400101069"},  // A circuit 5
                      BitCase{3860 + 2 * 23, 0x0001, 111, "406400101112"},  // B circuit 24
                      BitCase{3812, 0xFFFF, 64, "406400101065"}));

TEST_F(AlarmFixture, OtherModesReportNothing) {
    // With every bit set, silence can only come from the mode, not from an empty record.
    std::memset(dev.record(), 0xFF, ktx6::kRecordSize);
    for (int mode : {0, 2, 3, -1, 4}) {
        EXPECT_TRUE(evaluate(mode).empty()) << mode;
        EXPECT_EQ(standin::Access::alarm_seq(dev), 1) << mode;
    }
}

TEST_F(AlarmFixture, OnlyTheAlarmAndStateBlocksMatter) {
    // Everything but the alarm words and circuit states set: all checks stay false.
    std::memset(dev.record(), 0xFF, ktx6::kRecordSize);
    // Four 2-byte alarm words here, then 48 circuit words from 3812, where side B's half starts at
    // 3812 + 48 = 3860.
    std::memset(dev.record() + 348, 0, 8);
    std::memset(dev.record() + 3812, 0, 96);
    for (const auto& c : evaluate(1)) EXPECT_FALSE(c.flag) << c.name1;
}

TEST_F(DeviceFixture, WalkersCoverTheIncomingLineBlock) {
    char block[168] = {};
    int p = 0;
    std::vector<int> positions;
    // The list deduces a type only while the three members share one signature. Each returns the
    // size it covers, which places the next: 104, then 104 + 32 = 136, then 136 + 32 = 168.
    for (auto walker : {&KTX6::_ktx6_Inline_alert, &KTX6::_ktx6_InlineE_alert,
                        &KTX6::_ktx6_InlineS_alert}) {
        positions.push_back(p);
        p += (dev.*walker)(block + p, "", 0, "B");
    }
    EXPECT_EQ(positions, (std::vector<int>{0, 104, 136}));
    EXPECT_EQ(p, 168);
    // The size does not depend on the arguments: null pointers and a negative number still give
    // 104.
    EXPECT_EQ(dev._ktx6_Inline_alert(nullptr, nullptr, -3, nullptr), 104);
    EXPECT_TRUE(dev.values_.isNull());
    EXPECT_TRUE(rec.calls().empty());
}
