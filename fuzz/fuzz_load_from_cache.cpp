// LoadFromCache with any bytes of any length, through both overloads; an
// accepted record is then published through the snapshot, so that every
// decoder sees arbitrary record bytes.
#include <memory>
#include <string>

#include <json/reader.h>

#include "fuzz_common.h"

namespace {

using fuzz::Recorder;
using fuzz::Rig;

void check_rejected(Rig& rig, int result) {
    FUZZ_CHECK(result == 0);
    FUZZ_CHECK(rig.rec.recorded().empty());
    FUZZ_CHECK(!standin::Access::data_ready(rig.dev()));
    FUZZ_CHECK(standin::Access::last_update(rig.dev()).is_not_a_date_time());
    for (std::size_t i = 0; i < ktx6::kRecordSize; ++i) FUZZ_CHECK(rig.dev().record()[i] == 0);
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

    // The snapshot of any record is an object whose update time is the stamp's.
    // First the size (a buffer too small), then the text into exactly that many bytes.
    int written = 0;
    FUZZ_CHECK(rig.dev().DeviceIoControl(801, nullptr, 0, nullptr, 0, written) == -1);
    const int length = written;
    FUZZ_CHECK(length > 0);
    std::unique_ptr<char[]> out(new char[length]);
    written = 0;
    FUZZ_CHECK(rig.dev().DeviceIoControl(801, nullptr, 0, out.get(), length, written) == 0);
    FUZZ_CHECK(written == length);
    const std::string text(out.get(), length);
    Json::Value tree;
    Json::Reader reader;
    FUZZ_CHECK(reader.parse(text, tree, false));
    FUZZ_CHECK(tree.isObject());
    const std::string when = std::to_string(stamp.year) + '-' + std::to_string(stamp.month) +
                             '-' + std::to_string(stamp.day) + ' ' + std::to_string(stamp.hour) +
                             ':' + std::to_string(stamp.minute) + ':' +
                             std::to_string(stamp.second);
    FUZZ_CHECK(tree["更新时间"].asString() == when);
    FUZZ_CHECK(*rig.dev().values() == tree);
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
        FUZZ_CHECK(t == 1 && rig.rec.count(Recorder::SendSP) == 1);
    else
        check_rejected(rig, t);
    return 0;
}
