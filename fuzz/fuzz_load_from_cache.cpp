// LoadFromCache with any bytes of any length, through both overloads. The
// snapshot of a loaded record of any bytes is fuzz_io_control's: a rebuild
// and its text cost some milliseconds under the sanitizers, twenty times a
// load's.
#include <string>

#include "fuzz_common.h"

namespace {

using fuzz::Recorder;
using fuzz::Rig;

void check_rejected(Rig& rig, int result) {
    FUZZ_CHECK(result == 0);
    FUZZ_CHECK(rig.rec.recorded().empty());
    FUZZ_CHECK(!standin::Access::data_ready(rig.dev()));
    FUZZ_CHECK(standin::Access::last_update(rig.dev()).is_not_a_date_time());
    static const unsigned char zeros[ktx6::kRecordSize] = {};
    FUZZ_CHECK(std::memcmp(rig.dev().record(), zeros, sizeof zeros) == 0);
}

void check_accepted(Rig& rig, int result, const std::uint8_t* bytes) {
    FUZZ_CHECK(result == 1);
    FUZZ_CHECK(standin::Access::data_ready(rig.dev()));
    const std::vector<Recorder::Call>& calls = rig.rec.recorded();
    fuzz::check_record_calls(calls);
    const auto sent = fuzz::of_kind(calls, Recorder::SendSP);
    const auto saved = fuzz::of_kind(calls, Recorder::SaveHistory);
    FUZZ_CHECK(sent.size() == 1 && saved.size() == 1);
    FUZZ_CHECK(rig.rec.count(Recorder::Request) == 0);
    // The loaded record goes out as it came, with the round's time stamp.
    constexpr std::size_t kStamp = offsetof(KTX6_Data_t, time);
    FUZZ_CHECK(std::memcmp(sent[0]->bytes.data(), bytes, kStamp) == 0);
    const TTime stamp = get_ttime(standin::Access::last_update(rig.dev()));
    FUZZ_CHECK(std::memcmp(sent[0]->bytes.data() + kStamp, &stamp, sizeof stamp) == 0);
    FUZZ_CHECK(saved[0]->bytes == sent[0]->bytes);
    FUZZ_CHECK(std::memcmp(rig.dev().record(), sent[0]->bytes.data(), ktx6::kRecordSize) == 0);
    // Mode 1: every alarm bit and circuit state of both sides, once.
    FUZZ_CHECK(rig.rec.count(Recorder::CheckBool) == 112);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    static Rig rig;
    const fuzz::Fresh fresh(rig);
    const bool whole = size == ktx6::kRecordSize;
    const int r = rig.dev().LoadFromCache(bytes, static_cast<int>(size));
    if (whole)
        check_accepted(rig, r, bytes);
    else
        check_rejected(rig, r);

    // The text overload is the same operation, on a device made anew.
    rig.reset();
    const std::string text(reinterpret_cast<const char*>(bytes), size);
    const int t = rig.dev().LoadFromCache(text);
    if (whole)
        check_accepted(rig, t, bytes);
    else
        check_rejected(rig, t);
    return 0;
}
