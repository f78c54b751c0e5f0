// The device object: virtual slots, defaults, settings, value lookup, the
// cache load and the end of a round.
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include <json/reader.h>

#include "support/device_fixture.h"
#include "support/recorder.h"

namespace {

using boost::posix_time::ptime;
using boost::posix_time::seconds;
using boost::posix_time::second_clock;

// Slot of a virtual member function from its pointer-to-member bits.
template <typename M>
long slot_of(M member) {
    // A pointer to a member function is two machine words here: the function's address or, for a
    // virtual one, its place in the virtual table, and then an adjustment to the object pointer.
    // Copying the bits out with memcpy avoids reading the pointer through another type.
    struct Bits {
        std::intptr_t ptr;
        std::ptrdiff_t adj;
    } bits;
    // A platform whose member pointers have another size stops the build here, instead of giving
    // slot numbers read from the wrong bytes.
    static_assert(sizeof(M) == sizeof(Bits));
    std::memcpy(&bits, &member, sizeof bits);
#if defined(__arm__) || defined(__aarch64__)
    // ARM's variant keeps the virtual flag in the adjustment.
    if (!(bits.adj & 1)) return -1;
    // The offset carries no flag here, so with 8-byte pointers a ptr of 40 is slot 5. A function
    // that is not virtual has already returned -1, which matches no expected slot.
    return static_cast<long>(bits.ptr / static_cast<std::intptr_t>(sizeof(void*)));
#else
    // Itanium: 1 + the byte offset into the virtual table.
    if (!(bits.ptr & 1)) return -1;
    // The added 1 marks the function as virtual and has to come off before the division: with
    // 8-byte pointers a ptr of 41 is (41 - 1) / 8, slot 5.
    return static_cast<long>((bits.ptr - 1) / static_cast<std::intptr_t>(sizeof(void*)));
#endif
}

// Text that does not parse fails the calling test, with the text in the message, but does not stop
// it: the caller still gets a value back.
Json::Value parse(const char* text) {
    Json::Value v;
    Json::Reader reader;
    EXPECT_TRUE(reader.parse(text, v)) << text;
    return v;
}

}  // namespace

TEST(DeviceSlots, EveryVirtualOperationSitsInItsSlot) {
    using LoadText = int (VDeviceInterface::*)(const std::string&);
    using LoadBytes = int (KTX6::*)(const unsigned char*, int);
    // LoadFromCache has two overloads, so the casts choose which one each row means. Slots 8 and 9
    // have no row; a function added or removed there shows only as a shift of the rows from Reset
    // on.
    const struct {
        const char* name;
        long slot;
        long expected;
    } cases[] = {
        {"Get_Value", slot_of(&KTX6::Get_Value), 0},
        {"LoadFromCache(text)", slot_of(static_cast<LoadText>(&VDeviceInterface::LoadFromCache)), 1},
        {"LoadFromCache(bytes)", slot_of(static_cast<LoadBytes>(&KTX6::LoadFromCache)), 2},
        {"DataId", slot_of(&KTX6::DataId), 3},
        {"DeviceType", slot_of(&KTX6::DeviceType), 4},
        {"DeviceIoControl", slot_of(&KTX6::DeviceIoControl), 5},
        {"RoundDone", slot_of(&KTX6::RoundDone), 6},
        {"UseControllerDb", slot_of(&KTX6::UseControllerDb), 7},
        {"Reset", slot_of(&KTX6::Reset), 10},
        {"InitV", slot_of(&KTX6::InitV), 11},
        {"Init", slot_of(&KTX6::Init), 12},
        {"InitSetting", slot_of(&KTX6::InitSetting), 13},
        {"IsSupportDevice", slot_of(&KTX6::IsSupportDevice), 14},
        {"GetChildVDevice", slot_of(&KTX6::GetChildVDevice), 15},
        {"GetAllChildVDevices", slot_of(&KTX6::GetAllChildVDevices), 16},
        {"SendSP", slot_of(&KTX6::SendSP), 17},
        {"SendDelayData", slot_of(&KTX6::SendDelayData), 18},
        {"SendDoData", slot_of(&KTX6::SendDoData), 19},
        {"ReadDi", slot_of(&KTX6::ReadDi), 20},
        {"ReadAi", slot_of(&KTX6::ReadAi), 21},
        {"Get_SP_Value", slot_of(&KTX6::Get_SP_Value), 22},
        {"RefreshStatus", slot_of(&KTX6::RefreshStatus), 23},
        {"process", slot_of(&KTX6::process), 24},
        {"IsProcessing", slot_of(&KTX6::IsProcessing), 25},
        {"IsStalled", slot_of(&KTX6::IsStalled), 26},
        {"SendData", slot_of(&KTX6::SendData), 27},
        {"SendParityData", slot_of(&KTX6::SendParityData), 28},
        {"OpenPort", slot_of(&KTX6::OpenPort), 29},
        {"ClosePort", slot_of(&KTX6::ClosePort), 30},
        {"process_payload", slot_of(&KTX6::process_payload), 31},
        {"on_error", slot_of(&KTX6::on_error), 32},
        {"RunCheckThreshold", slot_of(&KTX6::RunCheckThreshold), 33},
    };
    // EXPECT rather than ASSERT, so each wrong slot is listed: one virtual function inserted in
    // the middle shows as a run of rows that are all one too high.
    for (const auto& c : cases) EXPECT_EQ(c.slot, c.expected) << c.name;
}

// Pins the state other tests start from: mode 1, no time, no values and a record of zeros. The
// loop asserts, so a record that is not zero reports its first wrong byte and not thousands of
// them.
TEST_F(DeviceFixture, NewDeviceHasItsDefaults) {
    EXPECT_EQ(dev.DeviceType(), "ktx6");
    EXPECT_EQ(dev.b_mode_, 1);
    EXPECT_EQ(dev.write_result_, -1);
    EXPECT_EQ(dev.write_expect_, -1);
    EXPECT_EQ(standin::Access::baud_rate(dev), 9600);
    EXPECT_EQ(standin::Access::bus_flag(dev), 1);
    EXPECT_TRUE(dev.published_time_.is_not_a_date_time());
    EXPECT_TRUE(dev.values_.isNull());
    for (std::size_t i = 0; i < ktx6::kRecordSize; ++i) ASSERT_EQ(dev.record()[i], 0) << i;
    EXPECT_FALSE(dev.GetChildVDevice(3));
    EXPECT_TRUE(dev.GetAllChildVDevices().empty());
    EXPECT_EQ(printed([&] { EXPECT_EQ(dev.on_error(), 0); }), "SPModbus get error\n");
}

// The stand-in keeps the last device a thread asked about: a device made at
// the address of one destroyed must still reach its own services. Another
// device made between them may be given the freed host's memory, so a stale
// entry would send the new device's calls, and the other's, astray.
TEST(DeviceHost, ADeviceMadeWhereAnotherWasDestroyedHasAHostOfItsOwn) {
    support::Recorder first, second;
    int written = 0;
    const auto call = [&](KTX6& d) { d.DeviceIoControl(4242, nullptr, 0, nullptr, 0, written); };
    // Raw aligned storage lets two devices in turn live at exactly the same address, which two
    // ordinary objects would not guarantee. Placement new does not clean up, so each device's
    // destructor is called by hand.
    alignas(KTX6) unsigned char storage[sizeof(KTX6)];
    KTX6* dev = new (storage) KTX6;
    standin::attach(*dev, &first);
    call(*dev);
    dev->~KTX6();
    auto other = std::make_unique<KTX6>();  // no services attached: the defaults
    dev = new (storage) KTX6;
    standin::attach(*dev, &second);
    call(*dev);
    // This call has to reach neither recorder. The counts of one each below would show it, as they
    // would a call of the second device that went to the first one's recorder.
    call(*other);
    dev->~KTX6();
    EXPECT_EQ(first.count(support::Recorder::IoControl), 1u);
    EXPECT_EQ(second.count(support::Recorder::IoControl), 1u);
}

// The recorder copies records into the buffers of calls it cleared: each
// call holds its own bytes and no more, whatever the buffer held before.
TEST(DeviceHost, TheRecorderKeepsEachCallsBytesAcrossReusedBuffers) {
    // The large calls come first so that the cleared buffers have held a whole record of 0x5a. A
    // recorder that only overwrote the start would then give back 1, 2, 3 and a tail of old bytes,
    // and the null, zero-length call would not come out empty.
    support::Recorder rec;
    KTX6 dev;
    const std::vector<unsigned char> big(ktx6::kRecordSize, 0x5a), small = {1, 2, 3};
    rec.send_sp(dev, 1, big.data(), static_cast<unsigned>(big.size()), false);
    rec.save_history(dev, big.data(), static_cast<unsigned>(big.size()));
    rec.clear();
    rec.send_sp(dev, 2, small.data(), static_cast<unsigned>(small.size()), false);
    rec.save_history(dev, nullptr, 0);
    const auto calls = rec.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].bytes, small);
    EXPECT_TRUE(calls[1].bytes.empty());
}

// --- settings -----------------------------------------------------------------

struct ModeCase {
    const char* settings;
    int mode;
    const char* output;
};
// Googletest finds this by its name and argument types and uses it to print the parameter, so a
// failing case shows its settings text and not the bytes of the struct.
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.settings; }

class InitSettingMode : public DeviceFixture, public ::testing::WithParamInterface<ModeCase> {};

// The id 7 is expected in the printed line and in the first four bytes of the record, in the
// machine's own byte order. It must be there, and the base called once, even in the cases that set
// no mode.
TEST_P(InitSettingMode, ReadsTheModeAsAtoiWould) {
    const ModeCase& c = GetParam();
    standin::Access::data_id(dev) = 7;
    rec.init_setting_result = 42;
    int result = 0;
    const std::string out = printed([&] { result = dev.InitSetting(parse(c.settings)); });
    EXPECT_EQ(dev.b_mode_, c.mode);
    EXPECT_EQ(out, c.output);
    EXPECT_EQ(result, 42) << "the bus base's result is returned";
    EXPECT_EQ(rec.count(support::Recorder::InitSetting), 1u);
    std::uint32_t id;
    std::memcpy(&id, dev.record(), 4);
    EXPECT_EQ(id, 7u);
}

// Leading blanks are skipped and reading stops at the first character that is no digit: " -12x"
// gives -12, "abc" gives 0. A number too large for an int ends at 2147483647. A null or missing
// mode, or an appSetting that is not an object, leaves the default 1 and prints nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, InitSettingMode,
    ::testing::Values(
        ModeCase{R"({"appSetting":{"b_mode":2}})", 2, "InitSetting 7 b_mode_:2\n"},
        ModeCase{R"({"appSetting":{"b_mode":"2"}})", 2, "InitSetting 7 b_mode_:2\n"},
        ModeCase{R"({"appSetting":{"b_mode":3}})", 3, "InitSetting 7 b_mode_:3\nhere 1\n"},
        ModeCase{R"({"appSetting":{"b_mode":"3"}})", 3, "InitSetting 7 b_mode_:3\nhere 1\n"},
        ModeCase{R"({"appSetting":{"b_mode":" -12x"}})", -12, "InitSetting 7 b_mode_:-12\n"},
        ModeCase{R"({"appSetting":{"b_mode":"abc"}})", 0, "InitSetting 7 b_mode_:0\n"},
        ModeCase{R"({"appSetting":{"b_mode":"99999999999"}})", 2147483647,
                 "InitSetting 7 b_mode_:2147483647\n"},
        ModeCase{R"({"appSetting":{"b_mode":2.9}})", 2, "InitSetting 7 b_mode_:2\n"},
        ModeCase{R"({"appSetting":{"b_mode":null}})", 1, ""},
        ModeCase{R"({"appSetting":{}})", 1, ""},
        ModeCase{R"({"appSetting":[2]})", 1, ""},
        ModeCase{R"({"appSetting":"b_mode"})", 1, ""},
        ModeCase{R"({"thresholdSetting":{"r":{"ID":"1"}}})", 1, ""},
        ModeCase{R"(null)", 1, ""}));

TEST_F(DeviceFixture, ModeThreeListsTheThresholdRules) {
    standin::Access::data_id(dev) = 7;
    standin::Access::threshold_levels(dev)["r1"] = 2;
    standin::Access::threshold_values(dev)["r1"] = 1.5f;
    // The three rules take three paths: r1 has all it needs, r2 lacks two of the printed members
    // and r3 is not an object. For r2 each missing member is reported and then printed as empty;
    // for r3 only the name appears.
    const Json::Value settings = parse(R"({
        "appSetting": {"b_mode": 3},
        "thresholdSetting": {
            "r1": {"NMAlarmID": "N1", "ID": "I1", "SignalNumber": 5, "SignalName": "x"},
            "r2": {"ID": "X"},
            "r3": 5
        }})");
    const std::string out = printed([&] { dev.InitSetting(settings); });
    EXPECT_EQ(out,
              "InitSetting 7 b_mode_:3\n"
              "here 1\n"
              "here 2\n"
              "here r1\n"
              "mobile:r1:N1;I1;5; level:2 value:1.5\n"
              "here r2\n"
              "7 NMAlarmID is missing\n"
              "7 SignalNumber is missing\n"
              "mobile:r2:;X;; level:0 value:0\n"
              "here r3\n");
    // Looking a rule up adds it to the framework's maps, as the framework's maps do.
    EXPECT_EQ(standin::Access::threshold_levels(dev).count("r2"), 1u);
    // r3 is passed over before the lookup and so gets no entry. The level 0 and value 0 printed
    // for r2 are what a newly added entry holds.
    EXPECT_EQ(standin::Access::threshold_values(dev).count("r3"), 0u);
}

TEST_F(DeviceFixture, OtherModesIgnoreTheThresholdRules) {
    const Json::Value settings =
        parse(R"({"appSetting": {"b_mode": 1}, "thresholdSetting": {"r1": {"ID": "I1"}}})");
    standin::Access::data_id(dev) = 9;
    EXPECT_EQ(printed([&] { dev.InitSetting(settings); }), "InitSetting 9 b_mode_:1\n");
    EXPECT_TRUE(standin::Access::threshold_levels(dev).empty());
}

TEST_F(DeviceFixture, SettingsThatTheJsonLibraryRejectsPropagate) {
    // Members of a value that is not an object, the string form of an object:
    // the library throws, InitSetting stops there and the base is not reached.
    const struct {
        const char* settings;
        int mode;
        const char* output;
    } cases[] = {
        {R"({"appSetting":{"b_mode":{"x":1}}})", 1, ""},
        {R"([1,2])", 1, ""},
        {R"("text")", 1, ""},
        {R"({"appSetting":{"b_mode":3},"thresholdSetting":[{"ID":"1"}]})", 3,
         "InitSetting 7 b_mode_:3\nhere 1\nhere 2\n"},
        {R"({"appSetting":{"b_mode":3},"thresholdSetting":"r"})", 3,
         "InitSetting 7 b_mode_:3\nhere 1\nhere 2\n"},
    };
    standin::Access::data_id(dev) = 7;
    for (const auto& c : cases) {
        rec.clear();
        // All rows share one device, so the mode is put back each time; otherwise the 3 from one
        // row could pass for the result of the next.
        dev.b_mode_ = 1;
        const Json::Value settings = parse(c.settings);
        // The exception is caught inside the captured call, so what was printed before the throw
        // can still be compared.
        const std::string out = printed(
            [&] { EXPECT_THROW(dev.InitSetting(settings), Json::Exception) << c.settings; });
        EXPECT_EQ(out, c.output) << c.settings;
        EXPECT_EQ(rec.count(support::Recorder::InitSetting), 0u) << c.settings;
        // Nothing is rolled back: when the threshold rules are what fails, the mode has already
        // been stored and stays 3.
        EXPECT_EQ(dev.b_mode_, c.mode) << c.settings;
        EXPECT_TRUE(standin::Access::threshold_levels(dev).empty()) << c.settings;
    }
}

// --- value lookup -------------------------------------------------------------

namespace {
// Turns the outcome of a lookup into text that can be compared. Only out_of_range is caught, so an
// exception of another type fails the test, and a lookup that returns is told apart by its own
// text.
std::string lookup_message(const KTX6& dev) {
    try {
        dev.Get_Value(3, "A面进线-A相电压");
    } catch (const std::out_of_range& e) {
        return e.what();
    }
    return "(returned)";
}
}  // namespace

// The messages mean "data not ready", "variable not supported" and "data timed out". They show the
// order of the checks: readiness, then age, then the name, so an unsupported name is reported only
// while the data is fresh. An age of 60 s still counts as fresh and 61 s does not.
TEST_F(DeviceFixture, ValueLookupReportsReadinessAndAge) {
    EXPECT_EQ(lookup_message(dev), "数据未就绪");
    standin::Access::data_ready(dev) = true;
    const struct {
        long age;
        const char* message;
    } cases[] = {
        {0, "不支持变量"}, {60, "不支持变量"}, {61, "数据已超时"},
        {3600, "数据已超时"}, {-3600, "不支持变量"},  // the clock set back
    };
    for (const auto& c : cases) {
        // Retry when a second boundary falls inside the call.
        std::string message;
        // The clock counts whole seconds. If it ticked between setting the time and the lookup, an
        // age of 60 would be seen as 61 and give the other message. Equal readings before and
        // after show that the intended age was used.
        for (int attempt = 0; attempt < 5; ++attempt) {
            const ptime before = second_clock::local_time();
            standin::Access::last_update(dev) = before - seconds(c.age);
            message = lookup_message(dev);
            if (second_clock::local_time() == before) break;
        }
        EXPECT_EQ(message, c.message) << "age " << c.age;
    }
}

// --- cache load and the end of a round ---------------------------------------

TEST_F(DeviceFixture, CacheLoadRefusesAnyOtherLength) {
    // One byte more than a record, so that the length 4492 still lies within real memory. The
    // filling is not zero, so a refused load that copied something would show in the zero check at
    // the end.
    std::vector<unsigned char> bytes(ktx6::kRecordSize + 1, 0xAB);
    for (int length : {0, 1, 4490, 4492, -1}) {
        EXPECT_EQ(dev.LoadFromCache(bytes.data(), length), 0) << length;
    }
    EXPECT_EQ(dev.LoadFromCache(nullptr, 4491), 0);
    EXPECT_EQ(dev.LoadFromCache(std::string(4490, 'x')), 0);
    // A refused load must not look like a round: nothing is sent or saved, and the data does not
    // become ready.
    EXPECT_TRUE(rec.calls().empty());
    EXPECT_FALSE(standin::Access::data_ready(dev));
    for (std::size_t i = 0; i < ktx6::kRecordSize; ++i) ASSERT_EQ(dev.record()[i], 0);
}

TEST_F(DeviceFixture, CacheLoadEndsARoundWithTheLoadedRecord) {
    std::vector<unsigned char> bytes(ktx6::kRecordSize);
    // Multiples of 7 cut to a byte repeat only after 256 places, so a copy shifted by a few bytes
    // would not compare equal.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7);
    std::string out;
    int result = 0;
    out = printed([&] {
        // The string is built from a range because the bytes contain zeros, the first of them at
        // index 0, where a C string would end.
        result = dev.LoadFromCache(std::string(bytes.begin(), bytes.end()));
    });
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(standin::Access::data_ready(dev));
    EXPECT_NE(out.find("rvSize is 0\n"), std::string::npos);

    const auto sent = rec.of(support::Recorder::SendSP);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].id, 5156);
    EXPECT_EQ(sent[0].length, 4491u);
    EXPECT_FALSE(sent[0].flag);
    ASSERT_EQ(sent[0].bytes.size(), 4491u);
    // The loaded bytes stay, but for the time stamp, which is the round's.
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 4484, sent[0].bytes.begin()));
    // The stamp fills the last seven bytes, 4484 to 4490. It is worked out again from the device's
    // own update time, so the test does not depend on when it runs.
    const TTime stamp = get_ttime(standin::Access::last_update(dev));
    EXPECT_EQ(std::memcmp(sent[0].bytes.data() + 4484, &stamp, 7), 0);
    EXPECT_EQ(std::memcmp(dev.record(), sent[0].bytes.data(), 4491), 0);
}

TEST_F(DeviceFixture, RoundDoneCallsTheFrameworkInOrder) {
    standin::Access::rules(dev).resize(2);
    rec.batch_result = true;
    const std::string out = printed([&] { dev.RoundDone(); });
    EXPECT_EQ(out, "rvSize is 2\n");

    // Repeats of one kind in a row are folded into one entry, so the 112 boolean checks appear
    // once. A different call in the midst of them would still split the run and fail the
    // comparison.
    std::vector<support::Recorder::Kind> kinds;
    for (const auto& c : rec.calls())
        if (kinds.empty() || kinds.back() != c.kind) kinds.push_back(c.kind);
    using R = support::Recorder;
    const std::vector<R::Kind> expected = {R::SendSP, R::Reset, R::CheckBool, R::BatchCheck,
                                           R::SaveHistory};
    EXPECT_EQ(kinds, expected);
    EXPECT_EQ(rec.count(R::CheckBool), 112u);
    EXPECT_EQ(rec.of(R::BatchCheck).at(0).rules, 2u);
    EXPECT_EQ(rec.of(R::SaveHistory).at(0).length, 4491u);
    // The history gets the same bytes that were sent, time stamp included, so the record must not
    // change between the two calls.
    EXPECT_EQ(rec.of(R::SaveHistory).at(0).bytes, rec.of(R::SendSP).at(0).bytes);
    // The batch check received both rules, yet none are left afterwards: a round uses its rules
    // up, and they are not evaluated again in the next.
    EXPECT_TRUE(standin::Access::rules(dev).empty());
    EXPECT_TRUE(standin::Access::alarm_flag(dev));
    EXPECT_EQ(standin::Access::alarm_seq(dev), 113);
}

TEST_F(DeviceFixture, AlarmFlagFollowsTheBatchCheck) {
    rec.batch_result = false;
    // Set beforehand, so that the test sees the flag being cleared and not merely left as it was.
    // An alarm from an earlier round must not outlast a batch check that finds none.
    standin::Access::alarm_flag(dev) = true;
    printed([&] { dev.RoundDone(); });
    EXPECT_FALSE(standin::Access::alarm_flag(dev)) << "cleared before the evaluation";
}
