// The signal catalogue: every member of a real snapshot is described once,
// under an id of its own, and the descriptions say what the values are.
#include <fstream>
#include <set>
#include <sstream>

#include <json/reader.h>

#include "catalogue/catalogue.h"
#include "catalogue/profile.h"
#include "catalogue/values.h"
#include "support/process.h"
#include "support/device_fixture.h"

// Polls one full round, parses the snapshot it leaves and asks the catalogue to describe each
// member by name. The round has to succeed before the snapshot text is read. The totals tie
// together: 848 members less the two that are not signals leave 846 distinct ids, of which 64 are
// alarms and 48 are circuit states.
TEST_F(DeviceFixture, TheCatalogueDescribesEverySnapshotMemberOnce) {
    testing::internal::CaptureStdout();
    ASSERT_EQ(round(), standin::Outcome::Ok);
    testing::internal::GetCapturedStdout();
    Json::Value snap;
    std::istringstream in(snapshot_text());
    std::string why;
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &snap, &why)) << why;
    const auto names = snap.getMemberNames();
    ASSERT_EQ(names.size(), 848u);

    std::set<std::string> ids;
    std::size_t alarms = 0, states = 0;
    for (const std::string& name : names) {
        catalogue::Signal s;
        const bool known = catalogue::describe(name, s);
        // These two members are the only ones the catalogue must refuse; a new member that is no
        // signal has to be added here and to the total above.
        if (name == "AlertArray" || name == "更新时间") {
            EXPECT_FALSE(known) << name;
            continue;
        }
        ASSERT_TRUE(known) << name;
        EXPECT_EQ(s.name, name);
        EXPECT_FALSE(s.id.empty()) << name;
        // insert() reports false in its second value when the id is already there, which catches
        // two names that map to one id.
        EXPECT_TRUE(ids.insert(s.id).second) << s.id << " twice";
        // Keeps ids to printable ASCII without spaces. A byte of a UTF-8 character fails whether
        // char is signed (it is negative) or unsigned (it is above 0x7f).
        for (char c : s.id) EXPECT_TRUE(c > ' ' && c < 0x7f) << s.id;
        EXPECT_FALSE(s.label.empty()) << name;
        EXPECT_FALSE(s.prom_family.empty()) << name;
        EXPECT_GT(s.resolution, 0) << name;
        if (s.is_alarm) {
            ++alarms;
            EXPECT_EQ(s.alarm.source, "feed");
            EXPECT_FALSE(s.alarm.kind.empty()) << name;
            // Alarm members hold text in the snapshot and all other signals hold numbers, so a
            // reader has to look at is_alarm before converting a value.
            EXPECT_TRUE(snap[name].isString()) << name;
        } else {
            EXPECT_TRUE(snap[name].isNumeric()) << name;
        }
        if (s.quantity == "state") ++states;
    }
    EXPECT_EQ(ids.size(), 846u);
    EXPECT_EQ(alarms, 64u);
    // One state word per circuit, 24 on each of two sides; they are counted apart from the 64
    // alarms, 32 per feed.
    EXPECT_EQ(states, 48u);
}

// Scale and resolution are separate: circuit A3's active energy has scale 1 but resolution 0.01,
// while B12's energy meter has 0.01 for both. Circuit numbers are padded to two digits in the id
// and not in the label, as in circuit_a03 and Circuit A3.
TEST(Catalogue, NamesTellTheirIdUnitScaleAndLabel) {
    const struct {
        const char* name;
        const char* id;
        const char* label;
        const char* unit;
        double scale, resolution;
    } cases[] = {
        {"A面进线-A相电压", "feed_a.phase_a.voltage", "Feed A, phase A voltage", "V", 0.1, 0.1},
        {"B面进线-频率", "feed_b.frequency", "Feed B, frequency", "Hz", 0.01, 0.01},
        {"A面进线-合相功率因数", "feed_a.total.power_factor", "Feed A, total power factor", "", 0.001, 0.001},
        {"B面进线-总无功电能", "feed_b.total.reactive_energy", "Feed B, total reactive energy", "kvarh", 1, 1},
        {"B面出线12路回路数据-电流", "circuit_b12.current", "Circuit B12 current", "A", 0.01, 0.01},
        {"A面出线3路回路数据-有功电能", "circuit_a03.active_energy", "Circuit A3 active energy", "kWh", 1, 0.01},
        {"A面出线-第7路温度", "circuit_a07.temperature", "Circuit A7 temperature", "°C", 1, 0.1},
        {"B面出线-有功电能12", "circuit_b12.energy_meter", "Circuit B12 energy meter", "kWh", 0.01, 0.01},
        {"柜内湿度", "cabinet.humidity", "Cabinet humidity", "%RH", 1, 1},
    };
    for (const auto& c : cases) {
        catalogue::Signal s;
        ASSERT_TRUE(catalogue::describe(c.name, s)) << c.name;
        EXPECT_EQ(s.id, c.id);
        EXPECT_EQ(s.label, c.label);
        EXPECT_EQ(s.unit, c.unit) << c.name;
        EXPECT_DOUBLE_EQ(s.scale, c.scale) << c.name;
        EXPECT_DOUBLE_EQ(s.resolution, c.resolution) << c.name;
    }
    // Names have to match whole and exactly: circuits run from 1 to 24 without a leading zero,
    // sides are A or B, and nothing may follow the quantity.
    for (const char* other : {"A面出线25路回路数据-电流", "A面出线03路回路数据-电流", "C面进线-频率",
                              "A面进线-频率x", "A面出线-第0路温度", ""}) {
        catalogue::Signal s;
        EXPECT_FALSE(catalogue::describe(other, s)) << other;
    }
}

// Level 0 means the name carries no level, and an empty phase means the alarm concerns the feed as
// a whole. A level also ends the id, as in undercurrent_2, so the two levels of one kind stay
// distinct.
TEST(Catalogue, AlarmsTakeSidePhaseKindAndLevelFromTheirNames) {
    const struct {
        const char* name;
        const char* id;
        const char* label;
        const char* phase;
        const char* kind;
        int level;
    } cases[] = {
        {"A面进线报警状态-B相欠压", "feed_a.alarm.phase_b.undervoltage", "Feed A, phase B undervoltage", "B", "undervoltage", 0},
        {"B面进线报警状态-C相欠电流二级", "feed_b.alarm.phase_c.undercurrent_2", "Feed B, phase C undercurrent level 2", "C", "undercurrent", 2},
        {"A面进线报警状态-A相过电流一级", "feed_a.alarm.phase_a.overcurrent_1", "Feed A, phase A overcurrent level 1", "A", "overcurrent", 1},
        {"A面进线报警状态-电压不平衡", "feed_a.alarm.voltage_imbalance", "Feed A, voltage imbalance", "", "voltage_imbalance", 0},
        {"B面进线报警状态-接线错误", "feed_b.alarm.wiring_error", "Feed B, wiring error", "", "wiring_error", 0},
    };
    for (const auto& c : cases) {
        catalogue::Signal s;
        ASSERT_TRUE(catalogue::describe(c.name, s)) << c.name;
        EXPECT_TRUE(s.is_alarm);
        EXPECT_EQ(s.id, c.id);
        EXPECT_EQ(s.label, c.label);
        EXPECT_EQ(s.phase, c.phase) << c.name;
        EXPECT_EQ(s.alarm.kind, c.kind) << c.name;
        EXPECT_EQ(s.alarm.level, c.level) << c.name;
        EXPECT_EQ(s.prom_family, "inline_alarm");
    }
    // An alarm of a kind not known here is still its side's alarm.
    catalogue::Signal s;
    ASSERT_TRUE(catalogue::describe("A面进线报警状态-新的报警", s));
    EXPECT_TRUE(s.is_alarm);
    // describe() returns true here although the id is empty, so success alone does not promise an
    // id usable as a key.
    EXPECT_TRUE(s.id.empty());
    EXPECT_TRUE(s.alarm.kind.empty());
    // A circuit's state word is a state, of a circuit.
    ASSERT_TRUE(catalogue::describe("B面出线-第12路报警及开关状态", s));
    // s still holds the alarm described before, so this also shows that describe() overwrites the
    // flag instead of only setting it.
    EXPECT_FALSE(s.is_alarm);
    EXPECT_EQ(s.alarm.source, "circuit");
    EXPECT_EQ(s.circuit, 12);
}

// The result is the number of digits after the point. Values such as 0.001 have no exact binary
// form, so a calculation here must not lose a digit to rounding.
TEST(Catalogue, DecimalsFollowTheResolution) {
    EXPECT_EQ(catalogue::decimals(1), 0);
    EXPECT_EQ(catalogue::decimals(0.1), 1);
    EXPECT_EQ(catalogue::decimals(0.01), 2);
    EXPECT_EQ(catalogue::decimals(0.001), 3);
}

namespace {

// A profile file in a fresh folder, loaded against a few published names.
struct ProfileFile {
    // Has to be declared before path, whose initialiser uses it; members are initialised in order
    // of declaration.
    testsupport::TempDir dir{"ktx6-profile"};
    std::string path = dir.file("units.json");
    bool load(const std::string& text, std::string& error) {
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before load_profile() opens the file.
        std::ofstream(path) << text;
        // The names stand for what the device publishes. A row whose pattern matches none of their
        // ids is refused, so a test can only use rows for these four.
        return catalogue::load_profile(path, {"A面进线-A相电压", "B面进线-A相电压", "A面出线3路回路数据-电流",
                                              "B面出线-第12路报警及开关状态"},
                                       error);
    }
    // The loaded profile is shared by the whole process and would otherwise carry over into later
    // tests. The folder still exists at this point, because members are destroyed after the
    // destructor's body.
    ~ProfileFile() {
        std::string ignored;
        load("{}", ignored);  // the default profile again
    }
};

}  // namespace

TEST(CatalogueProfile, RowsReplaceScaleResolutionAndUnitByIdOrPattern) {
    ProfileFile f;
    std::string error;
    // One row is a pattern that covers both feeds, the other an exact id. A row replaces only the
    // keys it gives.
    ASSERT_TRUE(f.load(R"({"signals": {"feed_*.phase_a.voltage": {"scale": 0.01, "resolution": 0.01},
                                       "circuit_a03.current": {"unit": "mA", "scale": 10}},
                           "state_bits": {"8": "switch open", "0": "overcurrent"}})",
                       error))
        << error;
    catalogue::Signal s;
    ASSERT_TRUE(catalogue::describe("B面进线-A相电压", s));
    EXPECT_DOUBLE_EQ(s.scale, 0.01);
    EXPECT_DOUBLE_EQ(s.resolution, 0.01);
    EXPECT_DOUBLE_EQ(s.prom_scale, 0.01) << "base units follow the new scale";
    // 21980 * 0.01 = 219.8, and the resolution of 0.01 asks for two decimals, hence the trailing
    // zero.
    EXPECT_EQ(catalogue::engineering_text(21980, s), "219.80");
    ASSERT_TRUE(catalogue::describe("A面出线3路回路数据-电流", s));
    EXPECT_EQ(s.unit, "mA");
    EXPECT_DOUBLE_EQ(s.scale, 10);
    // Others keep the default profile.
    ASSERT_TRUE(catalogue::describe("A面进线-B相电压", s));
    EXPECT_DOUBLE_EQ(s.scale, 0.1);
    // 0x0101 has bits 0 and 8 set. The names come in bit order, although the profile lists bit 8
    // first.
    EXPECT_EQ(catalogue::state_bit_names(0x0101),
              (std::vector<std::string>{"bit 0: overcurrent", "bit 8: switch open"}));
    // Bit 1 is set but the profile gives it no name, so it is left out rather than shown by
    // number.
    EXPECT_TRUE(catalogue::state_bit_names(0x0002).empty());
}

// The descriptions kept for every round's values follow each profile loaded,
// and give what describe() gives.
TEST(CatalogueProfile, KeptDescriptionsFollowEachProfileLoaded) {
    ProfileFile f;
    Json::Value snapshot(Json::objectValue);
    snapshot["B面进线-A相电压"] = 21980;
    snapshot["未知信号"] = 7;
    // Converts the snapshot anew at each call, so each use below sees the profile loaded at that
    // moment: 21980 * 0.1 = 2198.0 by default, 21980 * 0.01 = 219.8 with the row.
    const auto volts = [&] {
        return catalogue::engineering_values(snapshot, catalogue::Keys::Id)["feed_b.phase_a.voltage"];
    };
    EXPECT_DOUBLE_EQ(volts().asDouble(), 2198.0);
    EXPECT_EQ(catalogue::described("未知信号"), nullptr);
    std::string error;
    ASSERT_TRUE(f.load(R"({"signals": {"feed_b.phase_a.voltage": {"scale": 0.01, "resolution": 0.01}}})", error))
        << error;
    EXPECT_DOUBLE_EQ(volts().asDouble(), 219.8);
    catalogue::Signal s;
    ASSERT_TRUE(catalogue::describe("B面进线-A相电压", s));
    // Fetched after the load and read before the next one, so the comparison is made under a
    // single profile.
    const catalogue::Signal* kept = catalogue::described("B面进线-A相电压");
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->id, s.id);
    EXPECT_EQ(kept->label, s.label);
    EXPECT_DOUBLE_EQ(kept->scale, s.scale);
    // An empty object is a valid profile and brings back the defaults; rows of the previous
    // profile do not linger.
    ASSERT_TRUE(f.load("{}", error)) << error;
    EXPECT_DOUBLE_EQ(volts().asDouble(), 2198.0);
}

TEST(CatalogueProfile, ABadProfileNamesTheFileTheLineAndTheKeyAndChangesNothing) {
    ProfileFile f;
    const struct {
        const char* text;
        const char* said;
    } cases[] = {
        {"{\n\"signals\": {\n\"feed_c.frequency\": {\"scale\": 0.1}}}", ":3: feed_c.frequency: matches no signal id"},
        {"{\"signals\": {\"feed_a.phase_a.voltage\":\n {\"scale\": 0}}}", ":2: feed_a.phase_a.voltage.scale: expected a number greater than 0"},
        {"{\"signals\": {\"feed_a.phase_a.voltage\": {\"scael\": 1}}}", ":1: feed_a.phase_a.voltage.scael: not a key of a row"},
        {"{\"units\": {}}", ":1: units: not a key of a unit profile"},
        {"{\"state_bits\": {\"16\": \"x\"}}", ":1: state_bits.16: expected a bit number 0-15"},
        {"{\"signals\": [1]}", ":1: signals: expected an object"},
        {"{\"signals\": {,}}", "is not valid JSON: * Line 1, Column 14"},
        {"{\"signals\": {}, \"signals\": {}}", "is not valid JSON"},
        // A NUL ends no key: neither text is what it would be cut at.
        {"{\"state_bits\": {\"\\u0000x\": \"x\"}}", ": expected a bit number 0-15"},
        {"{\"signals\": {\"feed_a.phase_a.voltage\\u0000x\": {\"scale\": 0.01}}}",
         ": matches no signal id"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(f.load(c.text, error)) << c.text;
        EXPECT_NE(error.find(f.path), std::string::npos) << error;
        EXPECT_NE(error.find(c.said), std::string::npos) << error;
        catalogue::Signal s;
        ASSERT_TRUE(catalogue::describe("A面进线-A相电压", s));
        // Loading is all or nothing. The last row shows why the whole key counts: cut at the NUL
        // it would name a real id and change this scale to 0.01.
        EXPECT_DOUBLE_EQ(s.scale, 0.1) << "unchanged after " << c.text;
    }
    std::string error;
    EXPECT_FALSE(catalogue::load_profile(f.dir.file("none.json"), {}, error));
    EXPECT_NE(error.find("cannot read unit profile"), std::string::npos) << error;
}

// Each '*' may take any run of a part, so a backtracking match of many of
// them tries every split of the part among them: 28 in a 40-byte file held
// the runner's start for good.
TEST(CatalogueProfile, APatternOfManyStarsIsMatchedPartByPart) {
    ProfileFile f;
    std::string error;
    const std::string stars(28, '*');
    // The stars can take any first part, but no published id has x as its second, so the answer is
    // a plain refusal that has to come quickly.
    EXPECT_FALSE(f.load("{\"signals\": {\"" + stars + ".x\": {\"scale\": 1}}}", error));
    EXPECT_NE(error.find(stars + ".x: matches no signal id"), std::string::npos) << error;
    ASSERT_TRUE(f.load("{\"signals\": {\"" + stars + "." + stars + "_a." + stars +
                           "\": {\"scale\": 0.5}}}",
                       error))
        << error;
    catalogue::Signal s;
    ASSERT_TRUE(catalogue::describe("B面进线-A相电压", s));
    // feed_b.phase_a.voltage fits part by part: the stars take feed_b, then phase before _a, then
    // voltage.
    EXPECT_DOUBLE_EQ(s.scale, 0.5);
    ASSERT_TRUE(catalogue::describe("A面出线3路回路数据-电流", s));
    EXPECT_NE(s.scale, 0.5) << "circuit_a03.current has two parts, the pattern three";
}

TEST(CatalogueProfile, AProfileIsReadUpToItsBound) {
    ProfileFile f;
    std::string error;
    const std::string doc = "{\"state_bits\": {\"3\": \"x\"}}";
    // The bound is inclusive: exactly 1048576 bytes load and one more is refused. Trailing spaces
    // are valid JSON whitespace, so only the size differs between the two files.
    EXPECT_TRUE(f.load(doc + std::string(1024 * 1024 - doc.size(), ' '), error)) << error;
    EXPECT_FALSE(f.load(doc + std::string(1024 * 1024 + 1 - doc.size(), ' '), error));
    EXPECT_NE(error.find("larger than 1 MiB"), std::string::npos) << error;
}
