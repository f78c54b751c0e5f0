// The publishers' value forms and names, and the snapshot built from them.
#include <cmath>
#include <cstring>
#include <map>
#include <random>

#include <json/reader.h>

#include "support/device_fixture.h"

namespace {

// Stores the words one after another in the machine's byte order. memcpy is used because p need
// not be aligned, and the caller must provide two bytes per word.
void put_words(char* p, std::initializer_list<std::uint16_t> words) {
    for (std::uint16_t w : words) {
        std::memcpy(p, &w, 2);
        p += 2;
    }
}

// A parse error is recorded as a failure and the function still returns. ASSERT_TRUE cannot be
// used here, since it returns without a value.
Json::Value parse(const std::string& text) {
    Json::Value v;
    Json::Reader reader;
    EXPECT_TRUE(reader.parse(text, v)) << text.substr(0, 200);
    return v;
}

}  // namespace

// --- value forms ----------------------------------------------------------------

struct FormCase {
    const char* what;
    // The publishers under test share this signature, so one test body can call whichever member
    // the case names.
    void (KTX6::*publisher)(char*, const char*, int, const char*);
    const char* text1;
    const char* text2;
    // Copied to the start of a zeroed group, so words a case leaves out read as 0.
    std::vector<std::uint16_t> words;
    const char* name;
    // The JSON type is part of the expectation: 1000 as an integer and 1000.0 as a real are
    // different results.
    Json::ValueType type;
    double value;
};
// Shows the short label when a case fails, in place of the raw bytes of the struct.
void PrintTo(const FormCase& c, std::ostream* os) { *os << c.what; }

class ValueForm : public DeviceFixture, public ::testing::WithParamInterface<FormCase> {};

// The number 99 passed below occurs in none of the expected names. A publisher that built its name
// from the number instead of the texts would fail the isMember check.
TEST_P(ValueForm, PublishesTheNamedValue) {
    const FormCase& c = GetParam();
    char group[104] = {};  // the largest group a publisher reads
    for (std::size_t i = 0; i < c.words.size(); ++i) std::memcpy(group + 2 * i, &c.words[i], 2);
    (dev.*c.publisher)(group, c.text1, 99, c.text2);
    ASSERT_TRUE(dev.values_.isMember(c.name)) << c.what;
    const Json::Value& v = dev.values_[c.name];
    EXPECT_EQ(v.type(), c.type) << c.what;
    // The comparison is exact, so expected values of scaled reals are written as the double that
    // equals the single-precision result.
    EXPECT_EQ(v.asDouble(), c.value) << c.what;
}

// Two words join with the first one high: 0x0000, 0x0898 is 2200. As a single, 16777217 rounds to
// 16777216. The E100 cases divide by 100 as integers and drop the remainder, so 100000 gives 1000
// and -49 gives 0. The W100 cases divide one unsigned word by 100 in single precision, so 12345
// gives 123.44999694824219. The K32 cases keep the signed 32-bit integer unscaled.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValueForm,
    ::testing::Values(
        FormCase{"R32 2200", &KTX6::_ktx6_Inline, "", "A", {0x0000, 0x0898},
                 "A面进线-A相电压", Json::realValue, 2200.0},
        FormCase{"R32 negative", &KTX6::_ktx6_Inline, "", "A", {0xFFFF, 0xFF9C},
                 "A面进线-A相电压", Json::realValue, -100.0},
        FormCase{"R32 rounds to single", &KTX6::_ktx6_Inline, "", "B", {0x0100, 0x0001},
                 "B面进线-A相电压", Json::realValue, 16777216.0},
        FormCase{"R32 minimum", &KTX6::_ktx6_InlineS, "", "A", {0x8000, 0x0000},
                 "A面进线-零地电压", Json::realValue, -2147483648.0},
        FormCase{"E100 1000", &KTX6::_ktx6_InlineE, "", "A", {0x0001, 0x86A0},
                 "A面进线-A相有功电能", Json::intValue, 1000},
        FormCase{"E100 99", &KTX6::_ktx6_InlineE, "", "A", {0x0000, 0x0063},
                 "A面进线-A相有功电能", Json::intValue, 0},
        FormCase{"E100 -100", &KTX6::_ktx6_InlineE, "", "A", {0xFFFF, 0xFF9C},
                 "A面进线-A相有功电能", Json::intValue, -1},
        FormCase{"E100 -49 truncates", &KTX6::_ktx6_InlineE, "", "A", {0xFFFF, 0xFFCF},
                 "A面进线-A相有功电能", Json::intValue, 0},
        FormCase{"W100 12345", &KTX6::_ktx6_Outline2, "A", "3", {12345},
                 "A面出线3路回路数据-有功电能", Json::realValue, 123.44999694824219},
        FormCase{"W100 100", &KTX6::_ktx6_Outline2, "A", "3", {0, 100},
                 "A面出线3路回路数据-无功电能", Json::realValue, 1.0},
        FormCase{"W100 1", &KTX6::_ktx6_Outline2, "A", "3", {1},
                 "A面出线3路回路数据-有功电能", Json::realValue, 0.009999999776482582},
        FormCase{"W 65535", &KTX6::_ktx6_Outline3, "B", "24", {65535},
                 "B面出线24路回路数据-总电流谐波含量", Json::realValue, 65535.0},
        FormCase{"K32 65536", &KTX6::_ktx6_OutlineKwh, "A", "7", {0x0001, 0x0000},
                 "A面出线-有功电能7", Json::intValue, 65536},
        FormCase{"K32 negative", &KTX6::_ktx6_OutlineKwh, "B", "12", {0xFFFF, 0xFFFE},
                 "B面出线-有功电能12", Json::intValue, -2},
        // Texts the snapshot never passes are formatted as they come.
        FormCase{"other prefix", &KTX6::_ktx6_Inline, "x", "A", {0x0000, 0x0898},
                 "xA面进线-A相电压", Json::realValue, 2200.0},
        FormCase{"other side", &KTX6::_ktx6_InlineE, "", "C", {0x0001, 0x86A0},
                 "C面进线-A相有功电能", Json::intValue, 1000},
        FormCase{"leading zero", &KTX6::_ktx6_Outline3, "B", "07", {65535},
                 "B面出线07路回路数据-总电流谐波含量", Json::realValue, 65535.0},
        FormCase{"circuit 25", &KTX6::_ktx6_OutlineKwh, "A", "25", {0x0001, 0x0000},
                 "A面出线-有功电能25", Json::intValue, 65536},
        FormCase{"circuit 0", &KTX6::_ktx6_Outline2, "A", "0", {100},
                 "A面出线0路回路数据-有功电能", Json::realValue, 1.0}));

TEST_F(DeviceFixture, CircuitPublisherWritesItsTenMembersInOrder) {
    char entry[36];
    // Fills the 36 bytes with the numbers 1 to 18, so a published value reveals which words it was
    // read from.
    for (int i = 0; i < 18; ++i) put_words(entry + 2 * i, {static_cast<std::uint16_t>(i + 1)});
    dev._ktx6_Outline(entry, "B", 12, "12");
    const char* suffixes[] = {"电压", "电流", "有功功率", "无功功率", "视在功率",
                              "功率因数", "有功电能", "无功电能", "总电流谐波含量", "负荷百分比"};
    // Two-register values (first word high), then words 12, 13, 16, 17.
    const double values[] = {65536.0 * 1 + 2, 65536.0 * 3 + 4,  65536.0 * 5 + 6,
                             65536.0 * 7 + 8, 65536.0 * 9 + 10, 65536.0 * 11 + 12,
                             static_cast<float>(13) / 100.0f, static_cast<float>(14) / 100.0f,
                             17, 18};
    // Ten members also means that the words holding 15 and 16 are not published.
    ASSERT_EQ(dev.values_.size(), 10u);
    for (int i = 0; i < 10; ++i) {
        const std::string name = std::string("B面出线12路回路数据-") + suffixes[i];
        ASSERT_TRUE(dev.values_.isMember(name)) << name;
        EXPECT_EQ(dev.values_[name].asDouble(), values[i]) << name;
    }
    // Publishing again replaces values, never duplicates names.
    put_words(entry, {0, 5});
    dev._ktx6_Outline(entry, "B", 12, "12");
    EXPECT_EQ(dev.values_.size(), 10u);
    EXPECT_EQ(dev.values_["B面出线12路回路数据-电压"].asDouble(), 5.0);
}

// --- the golden snapshot ----------------------------------------------------------

namespace {

// What the snapshot must hold for a record, worked out from the record's bytes.
struct Expected {
    // Keeps the JSON type beside the value, because integers and reals are checked as different
    // things.
    std::map<std::string, std::pair<Json::ValueType, double>> numbers;
    // Holds the alarm texts and the update time.
    std::map<std::string, std::string> texts;
    // The same alarm names as in texts, but as the booleans expected inside AlertArray.
    std::map<std::string, bool> alerts;
};

// Takes a byte offset, which may be odd, and reads the word in the machine's byte order.
std::uint16_t u16(const unsigned char* r, std::size_t off) {
    std::uint16_t w;
    std::memcpy(&w, r + off, 2);
    return w;
}
// Joins two words with the first one high. The shift is done unsigned, and the cast then gives the
// sign: 0xFFFF, 0xFF9C becomes -100.
std::int32_t pair(const unsigned char* r, std::size_t off) {
    return static_cast<std::int32_t>((std::uint32_t{u16(r, off)} << 16) | u16(r, off + 2));
}

// Works out the names and values from byte offsets without calling the publishers, so a mistake in
// a publisher is not copied into the expectation. A change of the record layout or of a published
// name has to be made here too.
Expected expect_from(const unsigned char* r) {
    Expected e;
    // The position in this list fixes the offset: entry i is the register pair at base + 4 * i.
    // Reordering the names would tie them to the wrong values.
    const char* line[] = {
        "A相电压", "B相电压", "C相电压", "AB线电压", "BC线电压", "CA线电压", "频率",
        "A相电流", "B相电流", "C相电流", "A相有功功率", "B相有功功率", "C相有功功率",
        "总有功功率", "A相无功功率", "B相无功功率", "C相无功功率", "总无功功率",
        "A相视在功率", "B相视在功率", "C相视在功率", "总无视在功率", "A相功率因数",
        "B相功率因数", "C相功率因数", "合相功率因数", "A相有功电能", "B相有功电能",
        "C相有功电能", "总有功电能", "A相无功电能", "B相无功电能", "C相无功电能",
        "总无功电能", "零地电压", "漏电", "零线电流", "电压不平衡", "电流不平衡",
        "A相负载百分比1", "B相负载百分比2", "C相负载百分比3"};
    // The position is the bit number, counted from the lowest bit of the joined alarm word. Entry
    // 15 is thus alarm 16, the top bit of the second register.
    const char* alarms[] = {
        "C相缺相", "B相缺相", "A相缺相", "C相欠压", "B相欠压", "A相欠压", "C相过压",
        "B相过压", "A相过压", "C相欠电流二级", "B相欠电流二级", "A相欠电流二级",
        "C相欠电流一级", "B相欠电流一级", "A相欠电流一级", "C相过电流一级", "B相过电流一级",
        "A相过电流一级", "C相过电流二级", "B相过电流二级", "A相过电流二级", "C相功率过载",
        "B相功率过载", "A相功率过载", "电压不平衡", "电流不平衡", "欠频率", "过频率",
        "零地电压高", "零序电流高", "漏电流高", "接线错误"};
    // The six two-register values that open a circuit's entry, four bytes apart.
    const char* circuit[] = {"电压", "电流", "有功功率", "无功功率", "视在功率", "功率因数"};
    for (int s = 0; s < 2; ++s) {
        const std::string side = s == 0 ? "A" : "B";
        // Side A has 42 values of 4 bytes after the data id, so side B starts at 4 + 168 = 172 and
        // ends at 340, where the cabinet values begin.
        const std::size_t base = s == 0 ? 4 : 172;
        for (int i = 0; i < 42; ++i) {
            const std::int32_t v = pair(r, base + 4 * i);
            const std::string name = side + "面进线-" + line[i];
            // Entries 26 to 33 are the energies: they are divided by 100 as integers, which
            // truncates toward zero, and stay integers. The others become single-precision reals
            // without scaling.
            if (i >= 26 && i < 34)
                e.numbers[name] = {Json::intValue, v / 100};
            else
                e.numbers[name] = {Json::realValue, static_cast<float>(v)};
        }
        // Handled as unsigned so that shifting down to bit 31 brings in no copies of the sign.
        const std::uint32_t word = static_cast<std::uint32_t>(pair(r, s == 0 ? 348 : 352));
        for (int k = 0; k < 32; ++k) {
            const std::string name = side + "面进线报警状态-" + alarms[k];
            // One bit decides both the text member and the boolean of the same name in AlertArray.
            const bool set = (word >> k) & 1;
            e.texts[name] = set ? "告警" : "正常";
            e.alerts[name] = set;
        }
        for (int n = 1; n <= 24; ++n) {
            // Three circuits of 36 bytes each open a 216-byte block, and eight blocks make a side.
            // Circuit 5 of side A is second in the second block: 356 + 216 + 36 = 608.
            const std::size_t entry = (s == 0 ? 356 : 2084) + 216 * ((n - 1) / 3) + 36 * ((n - 1) % 3);
            const std::string prefix = side + "面出线" + std::to_string(n) + "路回路数据-";
            for (int i = 0; i < 6; ++i)
                e.numbers[prefix + circuit[i]] = {Json::realValue,
                                                  static_cast<float>(pair(r, entry + 4 * i))};
            // Division by 100.0f keeps the result in single precision, as the published value is.
            // Dividing by 100.0 would give a slightly different double and break the exact
            // comparison.
            e.numbers[prefix + "有功电能"] = {Json::realValue, u16(r, entry + 24) / 100.0f};
            e.numbers[prefix + "无功电能"] = {Json::realValue, u16(r, entry + 26) / 100.0f};
            // These two words are unsigned and unscaled. Bytes 28 to 31 of the entry are passed
            // over.
            e.numbers[prefix + "总电流谐波含量"] = {Json::realValue, u16(r, entry + 32)};
            e.numbers[prefix + "负荷百分比"] = {Json::realValue, u16(r, entry + 34)};
            const std::string ns = std::to_string(n);
            // Byte offset of this circuit in the tables that hold one word per circuit.
            const std::size_t w = 2 * (n - 1);
            e.numbers[side + "面出线-第" + ns + "路报警及开关状态"] = {
                Json::realValue, u16(r, (s == 0 ? 3812 : 3860) + w)};
            // The energy totals have 12 pairs a side: 12 * 4 = 48 bytes from 3908 reach 3956,
            // where side B starts, and its own 48 end at 4004. A thirteenth pair would be read
            // from the next table.
            if (n <= 12)
                e.numbers[side + "面出线-有功电能" + ns] = {Json::intValue,
                                                          pair(r, (s == 0 ? 3908 : 3956) + 2 * w)};
            e.numbers[side + "面出线-电流" + ns] = {Json::realValue,
                                                  u16(r, (s == 0 ? 4004 : 4100) + w)};
            // The word is signed and counts tenths, so 0xFF38 is -200 and gives -20.0. Without the
            // cast to int16_t it would come out as 6533.6.
            e.numbers[side + "面出线-第" + ns + "路温度"] = {
                Json::realValue,
                static_cast<float>(static_cast<std::int16_t>(u16(r, (s == 0 ? 4196 : 4244) + w))) /
                    10.0f};
            e.numbers[side + "面出线-第" + ns + "路开关量电压"] = {
                Json::realValue, u16(r, (s == 0 ? 4292 : 4388) + w)};
        }
    }
    // The cabinet values are whole unsigned words, unlike the circuit temperatures above, which
    // are signed tenths.
    e.numbers["柜内温度"] = {Json::realValue, u16(r, 340)};
    e.numbers["柜内湿度"] = {Json::realValue, u16(r, 342)};
    TTime t;
    // Seven bytes are copied into a TTime of its own, so its fields can be read wherever the
    // record lies in memory.
    std::memcpy(&t, r + 4484, 7);
    // The parts are not padded with zeros, so a time reads like 2024-3-5 7:4:9.
    e.texts["更新时间"] = std::to_string(t.year) + "-" + std::to_string(t.month) + "-" +
                          std::to_string(t.day) + " " + std::to_string(t.hour) + ":" +
                          std::to_string(t.minute) + ":" + std::to_string(t.second);
    return e;
}

// Checks both directions. A member found in none of the maps fails at once, and the count of
// recognised members at the end shows whether an expected one is absent.
void expect_snapshot(const Json::Value& tree, const Expected& e) {
    ASSERT_TRUE(tree.isObject());
    std::size_t seen = 0;
    for (const std::string& name : tree.getMemberNames()) {
        const Json::Value& v = tree[name];
        if (name == "AlertArray") {
            ASSERT_TRUE(v.isObject());
            // Equal sizes together with the lookup of each expected name prove that AlertArray
            // holds no extra alarm.
            EXPECT_EQ(v.size(), e.alerts.size());
            for (const auto& [alarm, set] : e.alerts) {
                ASSERT_TRUE(v.isMember(alarm)) << alarm;
                EXPECT_TRUE(v[alarm].isBool());
                EXPECT_EQ(v[alarm].asBool(), set) << alarm;
            }
            ++seen;
        } else if (auto n = e.numbers.find(name); n != e.numbers.end()) {
            // Reals read back as reals (the writer keeps a ".0"), integers as integers.
            EXPECT_EQ(v.type(), n->second.first) << name;
            EXPECT_EQ(v.asDouble(), n->second.second) << name;
            ++seen;
        } else if (auto t = e.texts.find(name); t != e.texts.end()) {
            EXPECT_TRUE(v.isString()) << name;
            EXPECT_EQ(v.asString(), t->second) << name;
            ++seen;
        } else {
            ADD_FAILURE() << "unexpected member " << name;
        }
    }
    // The added 1 is AlertArray itself, which is in neither of the two maps counted here.
    EXPECT_EQ(seen, e.numbers.size() + e.texts.size() + 1) << "a member is missing";
}

// The generator's sequence is fixed by the C++ standard, so a seed gives the same record on each
// run. The data id and time bytes are random as well.
std::vector<unsigned char> random_record(std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<unsigned char> r(ktx6::kRecordSize);
    for (auto& b : r) b = static_cast<unsigned char>(rng());
    return r;
}

}  // namespace

TEST_F(DeviceFixture, SnapshotHoldsEveryValueOfTheRecord) {
    for (std::uint32_t seed : {1u, 2u, 3u}) {
        const auto bytes = random_record(seed);
        // A new device for each seed, because a second load within the same second would not
        // rebuild the tree and would show the earlier record.
        ProbeKTX6 fresh;
        printed([&] { ASSERT_EQ(fresh.LoadFromCache(bytes.data(), bytes.size()), 1); });
        // One mebibyte, far more than the text needs; a buffer that is too small makes the call
        // return -1.
        std::vector<char> buf(1 << 20);
        int written = 0;
        printed([&] {
            ASSERT_EQ(fresh.DeviceIoControl(801, nullptr, 0, buf.data(), buf.size(), written), 0);
        });
        // The text has no terminator, so its end comes from written.
        const Json::Value tree = parse(std::string(buf.data(), written));
        // The expectation is taken from the record the device holds after the load, not from the
        // bytes passed in, so it follows whatever the load itself puts there.
        expect_snapshot(tree, expect_from(fresh.record()));
        // The tree's own members are 84 line values, 64 alarm texts, 480 circuit values, 48
        // states, 24 energy totals, 48 currents, 48 temperatures, 48 voltages, 2 cabinet values
        // and the time, 847 in total, plus AlertArray.
        EXPECT_EQ(tree.size(), 848u);  // 912 values, 64 of them inside AlertArray
    }
}

TEST_F(DeviceFixture, SnapshotDecodesTheTabledCases) {
    std::vector<unsigned char> r(ktx6::kRecordSize, 0);
    // Places a word at a byte offset of the record; what is not placed stays 0.
    auto put = [&](std::size_t off, std::uint16_t w) { std::memcpy(r.data() + off, &w, 2); };
    put(4196, 253);     // A circuit 1 temperature
    put(4198, 0xFF38);  // A circuit 2 temperature
    put(340, 253);      // cabinet temperature: not scaled
    put(342, 0xFF38);   // cabinet humidity: unsigned
    // Offset 348 is the high half of the alarm word, so its bit 0 is bit 16 of the whole. Bit 15
    // of the low half at 350 is its direct neighbour, and the pair would show swapped halves.
    put(348, 0x0001);   // A alarm 17
    put(350, 0x8000);   // A alarm 16
    printed([&] { dev.LoadFromCache(r.data(), r.size()); });
    const Json::Value tree = parse(snapshot_text());
    // This is 253 / 10 in single precision, widened to double.
    EXPECT_EQ(tree["A面出线-第1路温度"].asDouble(), 25.299999237060547);
    EXPECT_EQ(tree["A面出线-第2路温度"].asDouble(), -20.0);
    EXPECT_EQ(tree["A面出线-第3路温度"].asDouble(), 0.0);
    EXPECT_EQ(tree["柜内温度"].asDouble(), 253.0);
    // The same 0xFF38 that reads as -20.0 for a circuit is 65336 here, because this word is
    // unsigned.
    EXPECT_EQ(tree["柜内湿度"].asDouble(), 65336.0);
    EXPECT_EQ(tree["A面进线报警状态-C相过电流一级"].asString(), "告警");
    EXPECT_EQ(tree["A面进线报警状态-B相过电流一级"].asString(), "告警");
    EXPECT_TRUE(tree["AlertArray"]["A面进线报警状态-C相过电流一级"].asBool());
    int set = 0;
    // Counts the alarms that are set over both sides, so a bit that also turned up under another
    // name would be noticed.
    for (const auto& name : tree["AlertArray"].getMemberNames())
        set += tree["AlertArray"][name].asBool();
    EXPECT_EQ(set, 2);
    EXPECT_EQ(tree["A面进线报警状态-A相缺相"].asString(), "正常");
}

TEST_F(DeviceFixture, EnergyTotalsStopAtTheirArea) {
    // A fill that is not zero, so a total read past its table would give a plausible number; the
    // test therefore looks at which names exist.
    std::vector<unsigned char> r(ktx6::kRecordSize, 0x11);
    printed([&] { dev.LoadFromCache(r.data(), r.size()); });
    const Json::Value tree = parse(snapshot_text());
    for (const char* side : {"A", "B"})
        for (int n = 1; n <= 24; ++n)
            EXPECT_EQ(tree.isMember(std::string(side) + "面出线-有功电能" + std::to_string(n)), n <= 12)
                << side << n;
}

TEST_F(DeviceFixture, UpdateTimeIsPlainDecimal) {
    std::vector<unsigned char> r(ktx6::kRecordSize, 0);
    printed([&] { dev.LoadFromCache(r.data(), r.size()); });
    const TTime t{2024, 3, 5, 7, 4, 9};
    // Written into the completed round, which the snapshot is built from, after the load so that
    // the load cannot replace it.
    std::memcpy(&dev.completed_.time, &t, 7);
    // A default ptime is not_a_date_time and equals no real time, so the next request cannot take
    // the tree as up to date.
    dev.published_time_ = boost::posix_time::ptime();  // force a rebuild of the copy
    EXPECT_EQ(parse(snapshot_text())["更新时间"].asString(), "2024-3-5 7:4:9");
}

// --- rebuild and hand-out -----------------------------------------------------------

TEST_F(DeviceFixture, BeforeAnyRoundTheTreeIsNull) {
    // The JSON writer ends its text with a newline, even for a null tree.
    EXPECT_EQ(snapshot_text(), "null\n");
}

TEST_F(DeviceFixture, BeforeAnyRoundTheFrameworksTimeGivesTheZeroRecord) {
    // A framework that starts last_update_ at a real time: the first request
    // rebuilds from the record as the device was built, all zeros.
    standin::Access::last_update(dev) = boost::posix_time::second_clock::local_time();
    // With zero bytes throughout, the alarms read as normal and the time as 0-0-0 0:0:0.
    const std::vector<unsigned char> zero(ktx6::kRecordSize, 0);
    expect_snapshot(parse(snapshot_text()), expect_from(zero.data()));
    // The rebuild notes the time it was made for, and a later request compares against that.
    EXPECT_EQ(dev.published_time_, standin::Access::last_update(dev));
}

// The device decides by comparing times, not contents. The test changes contents while the time
// stands still, then moves the time on.
TEST_F(DeviceFixture, RebuildsAtMostOncePerRound) {
    const auto one = random_record(10), two = random_record(11);
    std::string first, second, same_second;
    // Retry when the two loads fall in different seconds.
    for (int attempt = 0; attempt < 5; ++attempt) {
        printed([&] { dev.LoadFromCache(one.data(), one.size()); });
        // The time of the first load, compared below to learn whether the second load fell in the
        // same second.
        const auto at = standin::Access::last_update(dev);
        first = snapshot_text();
        std::memset(dev.completed_.climate, 0x77, 8);  // only a rebuild would show this
        second = snapshot_text();
        // Different contents under what should be the same time; the text must still be that of
        // the first load.
        printed([&] { dev.LoadFromCache(two.data(), two.size()); });
        same_second = snapshot_text();
        // Equal times mean the intended case was reached. If the second changed in between, the
        // texts may rightly differ, so the attempt is repeated.
        if (standin::Access::last_update(dev) == at) break;
    }
    EXPECT_EQ(first, second);
    EXPECT_EQ(first, same_second) << "a round in the same second does not rebuild";

    // A round in a later second does.
    printed([&] { dev.LoadFromCache(two.data(), two.size()); });
    // Both times move on by one second together, which gives a later round without waiting for the
    // clock.
    standin::Access::last_update(dev) += boost::posix_time::seconds(1);
    dev.completed_time_ += boost::posix_time::seconds(1);
    const Json::Value tree = parse(snapshot_text());
    // The completed round has the record's layout, so it can be read as plain bytes.
    expect_snapshot(tree, expect_from(reinterpret_cast<const unsigned char*>(&dev.completed_)));
}

// Measures the text once, then asks again with exactly enough room, one byte too few, and no
// buffer at all.
TEST_F(DeviceFixture, TextGoesOutOnlyWhenItFits) {
    printed([&] { dev.LoadFromCache(random_record(5).data(), 4491); });
    const std::string text = snapshot_text();
    ASSERT_GT(text.size(), 1000u);
    const int len = static_cast<int>(text.size());
    for (int cap : {len, len - 1, 0}) {
        // Eight bytes more than the text, filled with a marker, so a write past the stated
        // capacity can be seen.
        std::vector<char> buf(len + 8, '#');
        int written = -7;
        int result = 0;
        printed([&] { result = io(801, nullptr, 0, cap ? buf.data() : nullptr, cap, written); });
        // The needed length is reported even when the call fails, so a caller can ask with no room
        // and then come back with a buffer of the right size.
        EXPECT_EQ(written, len) << cap;
        if (cap >= len) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(std::string(buf.data(), len), text);
            EXPECT_EQ(buf[len], '#') << "no terminator added";
        } else {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(std::string(buf.data(), len), std::string(len, '#')) << "out untouched";
        }
    }
}

TEST_F(DeviceFixture, TreeAddressGoesOutOnlyWhenItFits) {
    const int size = static_cast<int>(sizeof(void*));
    // Four bytes beyond the pointer's size show whether anything is written past it.
    std::vector<unsigned char> buf(size + 4, 0xEE);
    int written = 0;
    int result = 0;
    // One byte too few: the call must refuse and still report the size it needs.
    printed([&] { result = io(803, nullptr, 0, buf.data(), size - 1, written); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(written, size);
    EXPECT_EQ(buf, std::vector<unsigned char>(size + 4, 0xEE));

    printed([&] { result = io(803, nullptr, 0, buf.data(), size, written); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(written, size);
    Json::Value* tree = nullptr;
    // Copied out with memcpy, because a byte buffer may not be aligned for a pointer.
    std::memcpy(&tree, buf.data(), sizeof tree);
    // The address is that of the device's own tree and not of a copy, so it must not be deleted
    // and is valid only while the device lives.
    EXPECT_EQ(tree, &dev.values_);
    EXPECT_EQ(buf[size], 0xEE);
}

TEST_F(DeviceFixture, SnapshotReadsTheCompletedRoundOnly) {
    map.fill_random(3);
    printed([&] { ASSERT_EQ(round(), standin::Outcome::Ok); });
    // A copy of the finished round, taken before the next one starts to overwrite the working
    // record.
    const std::vector<unsigned char> done(dev.record(), dev.record() + ktx6::kRecordSize);
    // The next round has stored a few blocks when the framework asks.
    map.fill_random(4);
    printed([&] { dev.RefreshStatus(); });
    // Six replies of the second round, too few to complete it.
    for (int i = 0; i < 6; ++i) {
        auto req = standin::take_request(dev);
        std::vector<std::uint16_t> words;
        ASSERT_TRUE(map.read(req->address, req->count, words));
        printed([&] { reply(words); });
    }
    // Proves that the working record really has changed; otherwise the last check would pass
    // without showing anything. The 168 bytes are side A's 42 line values.
    ASSERT_NE(std::memcmp(dev.record() + 4, done.data() + 4, 168), 0);
    dev.published_time_ = boost::posix_time::ptime();  // whatever the clock, rebuild now
    // Expected from the saved copy: the new blocks must not appear until their round is complete.
    expect_snapshot(parse(snapshot_text()), expect_from(done.data()));
}
