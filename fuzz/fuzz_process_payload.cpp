// The step machine at any step with any reply words: the input is a sequence
// of (step, pending write, reply) triples, with an occasional RefreshStatus.
// A shadow of the record follows what every stored reply must leave in it.
#include <cstring>
#include <vector>

#include "fuzz_common.h"

namespace {

using fuzz::Recorder;
using fuzz::Rig;
using standin::ModbusRequest;

int pick_step(FuzzedDataProvider& data) {
    switch (data.ConsumeIntegralInRange<int>(0, 7)) {
    case 0: return data.ConsumeIntegral<int>();
    case 1: return data.ConsumeBool() ? KTX6::kCodeWriteSingle : KTX6::kCodeWriteMultiple;
    case 2: return data.ConsumeIntegralInRange<int>(0, 400);
    default: return data.ConsumeIntegralInRange<int>(ktx6::kFirstStep - 1, ktx6::kLastStep + 1);
    }
}

// Up to `n` reply words, as many ConsumeIntegral<uint16_t> calls would give
// them (while bytes remain, the last of them alone when one is left), read
// four at a time: a 64-bit integer is the same bytes, taken from the same end
// in the same order, and a round's 2,200 words one by one were 40 % of it.
std::size_t consume_words(FuzzedDataProvider& data, std::uint16_t* words, std::size_t n) {
    std::size_t i = 0;
    for (; i + 4 <= n && data.remaining_bytes() >= 8; i += 4) {
        const auto four = data.ConsumeIntegral<std::uint64_t>();
        for (int k = 0; k < 4; ++k)
            words[i + k] = static_cast<std::uint16_t>(four >> (48 - 16 * k));
    }
    for (; i < n && data.remaining_bytes() > 0; ++i)
        words[i] = data.ConsumeIntegral<std::uint16_t>();
    return i;
}

void check_reply(Rig& rig, std::vector<unsigned char>& shadow, int step,
                 const std::uint16_t* words, std::size_t n) {
    fuzz::ProbedKTX6& dev = rig.dev();
    const int result_before = dev.write_result();
    const int expect = dev.write_expect();
    rig.rec.clear();

    const int r = standin::deliver_words(dev, words, n);

    const std::vector<Recorder::Call>& calls = rig.rec.recorded();
    fuzz::check_record_calls(calls);
    std::uint16_t reply[standin::kMaxReadRegisters] = {};  // reply_regs_ as delivered
    std::copy(words, words + n, reply);

    if (step >= ktx6::kFirstStep && step <= ktx6::kLastStep) {
        const ktx6::PollBlock& block = ktx6::kPollPlan[step - ktx6::kFirstStep];
        std::memcpy(shadow.data() + block.offset, reply, 2 * block.count);
        FUZZ_CHECK(dev.write_result() == result_before);
        if (step < ktx6::kLastStep) {
            FUZZ_CHECK(r == 1 && rig.step() == step + 1);
            FUZZ_CHECK(calls.size() == 1 && calls[0].kind == Recorder::Request);
            FUZZ_CHECK(fuzz::plan_step_of(calls[0].req) == step + 1);
        } else {
            FUZZ_CHECK(r == 0 && rig.step() == ktx6::kLastStep);
            FUZZ_CHECK(rig.rec.count(Recorder::Request) == 0);
            const Recorder::Call* sent = fuzz::only_of_kind(calls, Recorder::SendSP);
            FUZZ_CHECK(sent && rig.rec.count(Recorder::SaveHistory) == 1);
            constexpr std::size_t kStamp = offsetof(KTX6_Data_t, time);
            FUZZ_CHECK(std::memcmp(sent->bytes.data(), shadow.data(), kStamp) == 0);
            FUZZ_CHECK(rig.rec.count(Recorder::CheckBool) == 112);
            FUZZ_CHECK(rig.rec.count(Recorder::Reset) == 1);
            std::memcpy(shadow.data() + kStamp, sent->bytes.data() + kStamp,
                        sizeof(TTime));
        }
    } else if (step == KTX6::kCodeWriteSingle || step == KTX6::kCodeWriteMultiple) {
        const bool confirmed = step == KTX6::kCodeWriteSingle
                                   ? int{reply[0]} == expect
                                   : reply[0] == 16 && int{reply[1]} == expect;
        FUZZ_CHECK(r == 0 && rig.step() == step);
        FUZZ_CHECK(dev.write_result() == (confirmed ? 1 : 3));
        FUZZ_CHECK(calls.size() == 1 && calls[0].kind == Recorder::Reset);
    } else {
        FUZZ_CHECK(r == 1 && rig.step() == step);
        FUZZ_CHECK(calls.empty());
        FUZZ_CHECK(dev.write_result() == result_before);
    }
    FUZZ_CHECK(dev.write_expect() == expect);
    FUZZ_CHECK(std::memcmp(dev.record(), shadow.data(), ktx6::kRecordSize) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    FuzzedDataProvider data(bytes, size);
    static Rig rig;
    const fuzz::Fresh fresh(rig);
    // The record a new device starts with; one buffer for the process, zeroed
    // for each input (a new one was a 4.5 kB allocation an input).
    static std::vector<unsigned char> shadow(ktx6::kRecordSize);
    std::memset(shadow.data(), 0, shadow.size());
    for (int ops = 0; ops < 96 && data.remaining_bytes() > 0; ++ops) {
        if (data.ConsumeIntegralInRange<int>(0, 15) == 0) {
            rig.rec.clear();
            FUZZ_CHECK(rig.dev().RefreshStatus() == 1);
            FUZZ_CHECK(rig.step() == ktx6::kFirstStep);
            const Recorder::Call* request =
                fuzz::only_of_kind(rig.rec.recorded(), Recorder::Request);
            FUZZ_CHECK(request && fuzz::plan_step_of(request->req) == ktx6::kFirstStep);
            continue;
        }
        // Either the machine's own next step (a round carried on) or any step.
        const int step = data.ConsumeBool() ? rig.step() : pick_step(data);
        rig.step() = step;
        if (data.ConsumeIntegralInRange<int>(0, 3) == 0)
            rig.dev().write_expect() = data.ConsumeIntegralInRange<int>(-1, 0x10000);
        const std::size_t n =
            data.ConsumeIntegralInRange<std::size_t>(0, standin::kMaxReadRegisters);
        std::uint16_t words[standin::kMaxReadRegisters];
        check_reply(rig, shadow, step, words, consume_words(data, words, n));
    }
    return 0;
}
