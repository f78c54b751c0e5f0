// The polling round and the confirmations of register writes.
#include <cstring>

#include "acquisition/decode.h"
#include "support/device_fixture.h"
#include "support/recorder.h"

namespace {
using R = support::Recorder;

// Makes a reply of the requested length with the tag in the high byte and the index in the low
// one: tag 3 at index 5 gives 0x0305. A different tag for each block tells the blocks apart.
std::vector<std::uint16_t> words_for(const standin::ModbusRequest& req, int tag) {
    // No byte of these words is 0xFF, so every byte they land on changes.
    std::vector<std::uint16_t> w(req.count);
    for (int i = 0; i < req.count; ++i)
        w[i] = static_cast<std::uint16_t>((tag << 8) | (i & 0x7F));
    return w;
}
}  // namespace

TEST_F(DeviceFixture, ARoundStoresEveryRegisterAtItsPlace) {
    map.fill_random(7);
    standin::Access::data_id(dev) = 0xCAFE;
    printed([&] { dev.InitSetting(Json::Value()); });
    std::string out = printed([&] { ASSERT_EQ(round(), standin::Outcome::Ok); });

    // The comparison starts at byte 4 because the data id in front is checked separately below.
    const auto want = expected_blocks();
    EXPECT_EQ(std::memcmp(dev.record() + 4, want.data() + 4, 4480), 0);
    std::uint32_t id;
    std::memcpy(&id, dev.record(), 4);
    EXPECT_EQ(id, 0xCAFEu);
    // The time stamp follows the registers, at 4 + 4480 = 4484, and must come from the same
    // last_update the framework holds.
    const TTime stamp = get_ttime(standin::Access::last_update(dev));
    EXPECT_EQ(std::memcmp(dev.record() + 4484, &stamp, 7), 0);
    EXPECT_EQ(rec.count(R::SendSP), 1u);

    const auto requests = rec.of(R::Request);
    // One request per plan entry, in plan order; the sizes are asserted first so that the loop
    // cannot run past the plan.
    ASSERT_EQ(requests.size(), ktx6::kPollPlan.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].req.kind, standin::ModbusRequest::Read);
        EXPECT_EQ(requests[i].req.address, ktx6::kPollPlan[i].first) << i;
        EXPECT_EQ(requests[i].req.count, ktx6::kPollPlan[i].count) << i;
    }
}

TEST_F(DeviceFixture, EachReplyIssuesOneRequestAndWritesItsBlockOnce) {
    // The words sent below contain no 0xFF byte, so the first store to a byte is sure to show as a
    // change.
    std::memset(dev.record() + 4, 0xFF, 4480);
    std::vector<int> writes(ktx6::kRecordSize, 0);
    std::vector<unsigned char> before(dev.record(), dev.record() + ktx6::kRecordSize);

    printed([&] { dev.RefreshStatus(); });
    int tag = 1;
    while (auto req = standin::take_request(dev)) {
        // The pending request has just been taken, so another one here would mean that two were
        // issued at once.
        EXPECT_FALSE(standin::has_request(dev));
        const auto words = words_for(*req, tag++);
        // The count from before the reply shows below whether this reply was the one that finished
        // the round.
        const std::size_t sends = rec.count(R::SendSP);
        printed([&] { reply(words); });
        for (std::size_t i = 0; i < ktx6::kRecordSize; ++i)
            if (dev.record()[i] != before[i]) ++writes[i];
        before.assign(dev.record(), dev.record() + ktx6::kRecordSize);
        if (rec.count(R::SendSP) > sends) break;
        // Stops the loop if the device keeps asking without ever finishing a round.
        ASSERT_LE(tag, 40);
    }
    // The tag starts at 1 and goes up once per request, so tag - 1 is the number of requests.
    EXPECT_EQ(tag - 1, 31);
    EXPECT_FALSE(standin::has_request(dev)) << "nothing after the last block";
    EXPECT_EQ(rec.count(R::SendSP), 1u);
    // The data id bytes must stay as they were. The time stamp from 4484 on is left out of both
    // loops.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(writes[i], 0) << i;
    for (std::size_t i = 4; i < 4484; ++i) ASSERT_EQ(writes[i], 1) << "byte " << i;
}

TEST_F(DeviceFixture, RefreshStatusRestartsARoundWithoutClearingTheRecord) {
    map.fill_random(1);
    printed([&] { ASSERT_EQ(round(), standin::Outcome::Ok); });
    const std::vector<unsigned char> first(dev.record(), dev.record() + ktx6::kRecordSize);

    printed([&] { dev.RefreshStatus(); });
    for (int i = 0; i < 5; ++i) {
        auto req = standin::take_request(dev);
        ASSERT_TRUE(req);
        printed([&] { reply(words_for(*req, 0x10 + i)); });
    }
    // A round starts at step 11 and moves on one step per reply, so five replies lead to 16.
    EXPECT_EQ(step(), 16);
    printed([&] { dev.RefreshStatus(); });
    EXPECT_EQ(step(), 11);
    auto req = standin::take_request(dev);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->address, 0x0100);
    EXPECT_EQ(req->count, 84);
    // Blocks of the stopped round stay; later blocks keep the earlier round's bytes.
    EXPECT_NE(std::memcmp(dev.record() + 4, first.data() + 4, 352), 0);
    // The five replies stay within the first 352 register bytes, and 4 + 352 = 356 is where the
    // untouched part starts.
    EXPECT_EQ(std::memcmp(dev.record() + 356, first.data() + 356, 4484 - 356), 0);
    // The one send belongs to the complete first round; the stopped round sends nothing.
    EXPECT_EQ(rec.count(R::SendSP), 1u);
}

TEST_F(DeviceFixture, AWriteTakesTheStepMachineAwayFromTheRound) {
    printed([&] { dev.RefreshStatus(); });
    for (int i = 0; i < 3; ++i) {
        auto req = standin::take_request(dev);
        printed([&] { reply(words_for(*req, 1)); });
    }
    // Register address first, then the value: 4660 is written to register 16.
    const std::uint16_t in[2] = {16, 4660};
    int written = -5;
    printed([&] { EXPECT_EQ(io(206, in, 4, nullptr, 0, written), 0); });
    auto req = standin::take_request(dev);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->kind, standin::ModbusRequest::WriteSingle);
    // A single-register write is confirmed by an echo of its address and value, as Modbus defines
    // it.
    const std::uint16_t echo[2] = {16, 4660};
    EXPECT_EQ(standin::deliver(dev, *req, echo, 2), 0);
    EXPECT_EQ(dev.write_result_, 1);
    EXPECT_FALSE(standin::has_request(dev)) << "the round is not resumed";
    EXPECT_EQ(rec.count(R::SendSP), 0u);
}

TEST_F(DeviceFixture, StepsWithoutAnEntryChangeNothing) {
    // The list includes the numbers next to the steps in use: 10 and 42 around the round's 11 to
    // 41, and those on both sides of 206 and 210.
    for (int s : {-1, 0, 10, 42, 205, 207, 209, 211, 310, 320, 1000}) {
        step() = s;
        std::vector<unsigned char> before(dev.record(), dev.record() + ktx6::kRecordSize);
        int result = 0;
        const std::string out = printed([&] { result = reply({16, 1, 2, 3}); });
        // A reply at an unknown step returns 1, where a handled one returns 0.
        EXPECT_EQ(result, 1) << s;
        EXPECT_EQ(step(), s);
        EXPECT_EQ(dev.write_result_, -1);
        EXPECT_EQ(std::memcmp(dev.record(), before.data(), before.size()), 0) << s;
        EXPECT_TRUE(out.empty());
    }
    EXPECT_TRUE(rec.calls().empty());
}

TEST_F(DeviceFixture, AReplyAtTheLastStepEndsAnotherRound) {
    printed([&] { ASSERT_EQ(round(), standin::Outcome::Ok); });
    // The step stays at 41 after a round, which is why one more reply is taken as the last block
    // again.
    EXPECT_EQ(step(), 41);
    int result = -1;
    // The last block is 48 words, or 96 bytes, from 4388 up to the end of the register area at
    // 4484.
    printed([&] { result = reply(std::vector<std::uint16_t>(48, 0x1234)); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(rec.count(R::SendSP), 2u);
    EXPECT_EQ(ktx6::word_at(dev.record() + 4388), 0x1234);
}

// The step and the expected value are put into the device, the words are the reply, and result is
// what write_result_ must become.
struct Confirmation {
    int step;
    int expect;
    std::vector<std::uint16_t> words;
    int result;
};
// GoogleTest finds this by its signature and uses it to show the parameter when a case fails.
void PrintTo(const Confirmation& c, std::ostream* os) {
    *os << "step " << c.step << " expect " << c.expect << " -> " << c.result;
}

class WriteConfirmation : public DeviceFixture,
                          public ::testing::WithParamInterface<Confirmation> {};

// Sets the step and the expected value directly, so the comparison is tested without issuing a
// write first.
TEST_P(WriteConfirmation, ComparesTheReplyWithWhatWasWritten) {
    const Confirmation& c = GetParam();
    step() = c.step;
    dev.write_expect_ = c.expect;
    EXPECT_EQ(reply(c.words), 0);
    EXPECT_EQ(dev.write_result_, c.result);
    // The reset comes once whether or not the reply matches.
    EXPECT_EQ(rec.count(R::Reset), 1u);
}

// A match gives 1 and a mismatch 3. Step 206 compares the first word with the expected value and
// ignores the second. Step 210 needs 16 in the first word and the expected value in the second, so
// {15, 4} fails although the 4 is right.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriteConfirmation,
    ::testing::Values(Confirmation{206, 4660, {4660, 16}, 1},
                      Confirmation{206, 4660, {4661, 16}, 3},
                      Confirmation{206, 65535, {65535, 0}, 1},  // the word is unsigned
                      Confirmation{206, -1, {65535, 0}, 3},
                      Confirmation{210, 4, {16, 4}, 1},
                      Confirmation{210, 4, {16, 5}, 3},
                      Confirmation{210, 4, {15, 4}, 3},
                      Confirmation{210, 16, {0, 16}, 3}));
