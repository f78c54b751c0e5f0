// The stand-in's reply decoder, SPModbus::process, with any PDU bytes at any
// step. A malformed PDU must change nothing; a well-formed one must reach the
// step machine exactly as the same words handed over directly do, which a
// twin device checks.
#include <array>
#include <memory>
#include <vector>

#include "fuzz_common.h"
#include "modbus/words.h"

namespace {

using fuzz::Recorder;
using fuzz::Rig;

using Regs = std::array<std::uint16_t, SPModbus::kMaxReplyRegisters>;

using modbus::be16;

// What a reply PDU carries, as the framework's master hands it over: read
// replies their registers, a single write its echoed value and address, a
// multiple write 16 and the count. False for a PDU that is not a reply.
bool decode(const unsigned char* f, std::size_t n, std::vector<std::uint16_t>& words) {
    if (n < 1) return false;
    switch (f[0]) {
    case 0x03:
    case 0x04: {
        if (n < 2 || f[1] % 2 != 0 || f[1] / 2 > SPModbus::kMaxReplyRegisters || n != 2u + f[1])
            return false;
        for (std::size_t i = 0; i < f[1] / 2u; ++i) words.push_back(be16(f + 2 + 2 * i));
        return true;
    }
    case 0x06:
        if (n != 5) return false;
        words = {be16(f + 3), be16(f + 1)};
        return true;
    case 0x10:
        if (n != 5) return false;
        words = {16, be16(f + 3)};
        return true;
    default:
        return false;
    }
}

void same_effect(Rig& a, Rig& b) {
    FUZZ_CHECK(a.step() == b.step());
    FUZZ_CHECK(a.dev().write_result() == b.dev().write_result());
    constexpr std::size_t kStamp = offsetof(KTX6_Data_t, time);  // the clock's, not the input's
    FUZZ_CHECK(std::memcmp(a.dev().record(), b.dev().record(), kStamp) == 0);
    const auto &ca = a.rec.recorded(), &cb = b.rec.recorded();
    FUZZ_CHECK(ca.size() == cb.size());
    FUZZ_CHECK(a.rec.count(Recorder::CheckBool) == b.rec.count(Recorder::CheckBool));
    for (std::size_t i = 0; i < ca.size(); ++i) {
        FUZZ_CHECK(ca[i].kind == cb[i].kind);
        if (ca[i].kind == Recorder::Request) FUZZ_CHECK(fuzz::same_request(ca[i].req, cb[i].req));
    }
    fuzz::check_record_calls(ca);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    FuzzedDataProvider data(bytes, size);
    // Integers come off the end of the input, the frame is what is left.
    const int step = data.ConsumeBool()
                         ? data.ConsumeIntegralInRange<int>(ktx6::kFirstStep, ktx6::kLastStep)
                         : data.ConsumeIntegralInRange<int>(0, 255);
    const int expect = data.ConsumeIntegralInRange<int>(-1, 0x10000);
    const bool null_frame = data.ConsumeIntegralInRange<int>(0, 31) == 0;
    const std::vector<unsigned char> pdu = data.ConsumeRemainingBytes<unsigned char>();

    static Rig rig, twin;
    const fuzz::Fresh fresh_rig(rig), fresh_twin(twin);
    for (Rig* r : {&rig, &twin}) {
        r->step() = step;
        r->dev().write_expect() = expect;
        standin::Access::reply_regs(r->dev()).fill(0xBEEF);
    }
    // Exactly the frame's bytes, so that a read past its end is caught.
    std::unique_ptr<unsigned char[]> frame(new unsigned char[pdu.size() ? pdu.size() : 1]);
    if (!pdu.empty()) std::memcpy(frame.get(), pdu.data(), pdu.size());

    const int r = rig.dev().process(null_frame ? nullptr : frame.get(),
                                  static_cast<unsigned>(pdu.size()));

    FUZZ_CHECK(pdu.empty() || std::memcmp(frame.get(), pdu.data(), pdu.size()) == 0);
    std::vector<std::uint16_t> words;
    if (null_frame || !decode(pdu.data(), pdu.size(), words)) {
        FUZZ_CHECK(r == 0);
        FUZZ_CHECK(rig.rec.recorded().empty() && rig.rec.count(Recorder::CheckBool) == 0);
        FUZZ_CHECK(rig.step() == step && rig.dev().write_result() == -1);
        for (std::uint16_t w : standin::Access::reply_regs(rig.dev())) FUZZ_CHECK(w == 0xBEEF);
        return 0;
    }
    Regs want{};
    std::copy(words.begin(), words.end(), want.begin());
    FUZZ_CHECK(standin::Access::reply_regs(rig.dev()) == want);
    FUZZ_CHECK(r == standin::deliver_words(twin.dev(), words.data(), words.size()));
    same_effect(rig, twin);
    return 0;
}
