// The page as the server writes it, from a real snapshot: the values with
// their units, the reading each alarm is about, and every text from outside
// escaped.
#include <sstream>

#include <json/reader.h>

#include "catalogue/values.h"
#include "support/device_fixture.h"
#include "web/alarm_view.h"
#include "web/energy_view.h"
#include "web/page.h"
#include "web/status.h"

namespace {

// A text that does not parse fails the test with the reader's reason but does not end it.
Json::Value parse(const std::string& text) {
    Json::Value v;
    std::istringstream in(text);
    std::string why;
    EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &v, &why)) << why;
    return v;
}

// Starts each test from a device that has completed one round, with its snapshot parsed and the
// signals named there described. The tests thus work on names and values the device itself
// produced.
class PageFixture : public DeviceFixture {
protected:
    void SetUp() override {
        DeviceFixture::SetUp();
        // The first capture has to end before snapshot_text() begins its own, as googletest allows
        // one capture of standard output at a time. The round comes first, since the snapshot is
        // to hold its values.
        testing::internal::CaptureStdout();
        ASSERT_EQ(round(), standin::Outcome::Ok);
        testing::internal::GetCapturedStdout();
        snap = parse(snapshot_text());
        // Described from the names in the snapshot, so `snap` must be filled before this.
        all = web::described(snap.getMemberNames());
    }
    // Gives the readings an alarm is about, picked from the signals of the snapshot. A name the
    // catalogue can't describe is reported by the EXPECT.
    std::vector<std::string> subjects(const std::string& alarm) {
        catalogue::Signal s;
        EXPECT_TRUE(catalogue::describe(alarm, s)) << alarm;
        return web::alarm_subjects(s, all);
    }
    Json::Value snap;
    std::vector<catalogue::Signal> all;
};

using Names = std::vector<std::string>;

TEST_F(PageFixture, AnAlarmMarksTheReadingsOfItsSidePhaseAndKind) {
    const struct {
        const char* alarm;
        Names about;
    } cases[] = {
        {"A面进线报警状态-B相欠压", {"A面进线-B相电压"}},
        {"B面进线报警状态-C相缺相", {"B面进线-C相电压"}},
        {"A面进线报警状态-A相过电流二级", {"A面进线-A相电流"}},
        {"B面进线报警状态-B相功率过载", {"B面进线-B相有功功率"}},
        {"A面进线报警状态-欠频率", {"A面进线-频率"}},
        {"B面进线报警状态-电流不平衡", {"B面进线-电流不平衡"}},
        {"A面进线报警状态-零序电流高", {"A面进线-零线电流"}},
        {"B面进线报警状态-漏电流高", {"B面进线-漏电"}},
        {"A面进线报警状态-接线错误", {}},  // the feed as a whole: no one reading
        {"B面出线-第12路报警及开关状态", {"B面出线-第12路报警及开关状态"}},
    };
    // The whole list is compared, so a reading too many fails as much as one missing.
    for (const auto& c : cases) EXPECT_EQ(subjects(c.alarm), c.about) << c.alarm;
    // Every incoming-line alarm but a wiring error is about a reading of its own side.
    for (const catalogue::Signal& a : all) {
        if (!a.is_alarm) continue;
        const Names about = web::alarm_subjects(a, all);
        // Checked both ways: a wiring error must have no reading, and any other alarm in the
        // snapshot at least one.
        EXPECT_EQ(about.empty(), a.alarm.kind == "wiring_error") << a.name;
        // The side is a single ASCII letter at the front of the name, so one byte is enough
        // although the rest of the name is in multibyte UTF-8.
        for (const std::string& n : about) EXPECT_EQ(n.substr(0, 1), a.side) << a.name << " " << n;
    }
}

// The device name and the link carry markup and quotes, and one alarm is active. The same input is
// then written in both languages.
TEST_F(PageFixture, ThePageCarriesTheValuesWithUnitsAndEscapesWhatComesFromOutside) {
    web::Facts f;
    f.device = "KTX6 <b>\"&'";
    f.link = "TCP <script>alert(1)</script>";
    web::UnitFacts u;
    u.have_round = true;
    u.last_outcome = "ok";
    u.last_completed = "2026-12-19T05:00:00.000Z";
    u.last_completed_unix = 1e12;  // not stale
    // This one alarm accounts for the (1) in the title and for the mark on the phase B voltage of
    // feed A.
    u.alarms.push_back({"406400201005", "A面进线报警状态-B相欠压", "2026-12-19T04:59:58.000Z"});
    f.units.push_back(u);
    web::PageInput in;
    in.facts = f;
    in.status = web::facts_json(f);
    // Works on the status in place, through references, so it has to come before the page is
    // written from it.
    for (Json::Value& unit : in.status["units"]) web::describe_alarms(unit["alarms"], all);
    in.snapshot = snap;
    // The input holds a pointer to the fixture's list, which must outlive the calls of
    // render_page.
    in.signals = &all;
    // A small template in place of the real page: it has just the placeholders that the checks
    // below look at.
    const std::string tmpl =
        "<title>{{title}}</title><h1>{{device}}</h1><span title=\"{{link_title}}\"></span>"
        "{{banner}}{{feeds}}<h2>{{t:Incoming feeds}}</h2><script>{{page_data}}</script>";
    const std::string page = web::render_page(tmpl, in);

    EXPECT_NE(page.find("<title>(1) KTX6 cabinet</title>"), std::string::npos) << page.substr(0, 200);
    EXPECT_NE(page.find("<h1>KTX6 &lt;b&gt;&quot;&amp;&#39;</h1>"), std::string::npos);
    EXPECT_NE(page.find("TCP &lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    // Searched in the whole page, so it also covers the link text where it may appear in the
    // script's data.
    EXPECT_EQ(page.find("<script>alert"), std::string::npos);
    // The alarm's reading marked, the others not; values in their units.
    EXPECT_NE(page.find("class=\"num alarm\" data-signal=\"A面进线-B相电压\""), std::string::npos);
    // The quote right after num shows that the alarm class is absent: phase A of the same feed
    // must not be marked for an alarm on phase B.
    EXPECT_NE(page.find("class=\"num\" data-signal=\"A面进线-A相电压\""), std::string::npos);
    catalogue::Signal v;
    ASSERT_TRUE(catalogue::describe("A面进线-A相电压", v));
    // The expected text is made from the snapshot's value with the catalogue's own rounding, so
    // the test does not depend on what the instrument holds. The closing tag ties the unit to the
    // end of its cell.
    const std::string shown =
        catalogue::engineering_text(snap["A面进线-A相电压"].asDouble(), v) + " V</td>";
    EXPECT_NE(page.find(shown), std::string::npos) << shown;
    EXPECT_NE(page.find("Feed A, phase B undervoltage"), std::string::npos);

    // The heading written as {{t:...}} is now translated, and the alarm appears under its Chinese
    // name. The rest of the input is unchanged.
    in.lang = web::Lang::Zh;
    const std::string zh = web::render_page(tmpl, in);
    EXPECT_NE(zh.find("<h2>进线</h2>"), std::string::npos);
    EXPECT_NE(zh.find("A面进线报警状态-B相欠压"), std::string::npos);
}

// Energy per day: the feed's, the cabinet's, a circuit cell's and view's
// figures at the catalogue's resolution, the part of the day recorded and the
// flags in words, a day without records said so; without a history, one line.
TEST_F(PageFixture, EnergyIsWrittenWithItsFlagsOrSaysItNeedsTheHistory) {
    // The page is written first without a history and then with one, from the same input. The
    // circuit is chosen as A5, while its row is named circuit_a05.
    web::PageInput in;
    web::UnitFacts u;
    in.facts.units.push_back(u);
    in.status = web::facts_json(in.facts);
    in.snapshot = snap;
    in.signals = &all;
    in.circuit = "A5";
    const std::string tmpl = "{{feeds}}|{{energy}}|{{circuits}}|{{circuit_view}}|{{page_data}}";
    // No history has been set yet, so the note must stand in place of the figures, with no element
    // left that carries energy data.
    const std::string without = web::render_page(tmpl, in);
    EXPECT_NE(without.find("energy-days none\" id=\"energy-note\">Energy per day needs the history: "
                           "start the runner with --history FILE.<"),
              std::string::npos);
    EXPECT_EQ(without.find("data-energy"), std::string::npos);

    // Both are set: there is a history, and its energy has been counted.
    in.history = true;
    in.energy_known = true;
    in.energy.zone = "Europe/Berlin";
    auto& rows = in.energy.today.rows;
    rows["cabinet"] = {1234.4, 1, 0, 0, 0, 0};
    rows["feed_a"] = {617.2, 1, 0, 0, 0, 0};
    // As the texts below show, a row begins with the energy in kWh and the part of the day
    // recorded, followed by the resets, the steps left out and the gaps. Here 0.834 and one gap
    // become 83 % and "1 gap in the records"; the full rows above get no words at all.
    rows["feed_b"] = {617.2, 0.834, 0, 0, 1, 2.5};
    // 0.996 is written as 99 %, cut and not rounded, so that a day with something missing does not
    // read as 100 %. The script's data keeps 0.996.
    rows["circuit_a05"] = {12.345, 0.996, 1, 2, 0, 0};
    const std::string page = web::render_page(tmpl, in);
    // Each text runs up to its closing tag or quote where it can, so an extra flag behind a figure
    // would fail too.
    const char* want[] = {
        "data-what=\"feed_a\" data-decimals=\"0\">617 kWh</span>",
        "data-what=\"feed_b\" data-decimals=\"0\">617 kWh (83 % of the day so far recorded, "
        "1 gap in the records)</span>",
        "data-what=\"cabinet\" data-decimals=\"0\">1234 kWh</span>",
        // The cell: the number, marked for the reset; the words in its tooltip.
        "data-compact=\"\" title=\"Energy today: 12.35 kWh (99 % of the day so far recorded, "
        "1 meter reset, 2 implausible steps left out)\">! 12.35 kWh</span>",
        // The view: yesterday without records.
        "data-what=\"circuit_a05\" data-decimals=\"2\">no records</span>",
        ", Europe/Berlin</span>",
    };
    for (const char* w : want) EXPECT_NE(page.find(w), std::string::npos) << w;
    // With figures to show, the note about the missing history must be gone.
    EXPECT_EQ(page.find("energy-days none"), std::string::npos);
    // The script starts from the same count.
    EXPECT_NE(page.find("\"circuits\":{\"A5\":{\"coverage\":0.996"), std::string::npos);

    // Comes from the one reset in the row of circuit_a05, now in Chinese words.
    in.lang = web::Lang::Zh;
    EXPECT_NE(web::render_page(tmpl, in).find("1次电表复位"), std::string::npos);
}

// The flat row names become a tree: feed_b.phase_c is found under feeds, B, phases, C, and
// circuit_b24 under circuits as B24, in capitals.
TEST(EnergyJson, FeedsPhasesAndCircuitsByTheirNames) {
    web::EnergyDays d;
    d.today.rows["cabinet"] = {3, 0.5, 0, 0, 0, 0};
    d.today.rows["feed_b"] = {3, 0.5, 0, 0, 0, 0};
    d.today.rows["feed_b.phase_c"] = {1, 0.5, 1, 0, 0, 0};
    d.today.rows["circuit_b24"] = {0.25, 0.5, 0, 0, 0, 0};
    const Json::Value v = web::energy_value(d);
    EXPECT_EQ(v["today"]["coverage"].asDouble(), 0.5);
    EXPECT_EQ(v["today"]["feeds"]["B"]["kwh"].asDouble(), 3);
    EXPECT_EQ(v["today"]["feeds"]["B"]["phases"]["C"]["resets"].asInt(), 1);
    EXPECT_EQ(v["today"]["circuits"]["B24"]["kwh"].asDouble(), 0.25);
    // No rows were given for yesterday. The checks pass for a member that is null as well as for
    // one left out, as JsonCpp reads both as null.
    EXPECT_TRUE(v["yesterday"]["cabinet"].isNull());
    EXPECT_TRUE(v["yesterday"]["circuits"].empty());
}

// A source that has counted unit 2 only.
class CountedSource : public web::Source {
public:
    bool snapshot(int, std::string&) override { return false; }
    std::vector<std::string> signals() override { return {}; }
    web::HistoryStatus history(const web::HistoryQuery&, std::vector<web::HistoryPoint>&,
                               std::size_t&, std::string&) override {
        return web::HistoryStatus::NoHistory;
    }
    std::string metrics() override { return ""; }
    web::Facts facts() override { return {}; }
    // For any unit but 2 it returns false and leaves `out` as it was. Unit 2 has rows for today
    // and none for yesterday.
    bool energy_known(int unit, web::EnergyDays& out) override {
        if (unit != 2) return false;
        out.zone = "UTC";
        out.today.rows["cabinet"] = {7.5, 0.25, 1, 0, 0, 0};
        out.today.rows["feed_a"] = {7.5, 0.25, 1, 0, 0, 0};
        return true;
    }
};

TEST(EnergyJson, ACabinetsTotalsFromTheLastCount) {
    CountedSource s;
    EXPECT_FALSE(web::cabinet_energy(s, 1).known);
    const web::CabinetEnergy c = web::cabinet_energy(s, 2);
    // One day is enough for the whole to be known; each day has a flag of its own, so the absence
    // of yesterday is not taken for 0 kWh.
    EXPECT_TRUE(c.known && c.today_known && !c.yesterday_known);
    EXPECT_EQ(c.today.kwh, 7.5);
    EXPECT_EQ(c.today.resets, 1);
    EXPECT_EQ(c.zone, "UTC");
}

TEST(PageScriptJson, NothingInItEndsItsElement) {
    Json::Value v(Json::objectValue);
    // Holds what could end a script element or open a comment in it, a bare ampersand, and some
    // UTF-8 text beyond ASCII.
    v["x"] = "</script><!-- & \xe5\x91\x8a\xe8\xad\xa6";
    const std::string text = web::script_json(v);
    EXPECT_EQ(text.find_first_of("<>&"), std::string::npos) << text;
    EXPECT_EQ(parse(text), v);
}

}  // namespace
