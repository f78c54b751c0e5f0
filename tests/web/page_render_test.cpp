// The page as the server writes it, from a real snapshot: the values with
// their units, the reading each alarm is about, and every text from outside
// escaped.
#include <sstream>

#include <json/reader.h>

#include "catalogue/values.h"
#include "support/device_fixture.h"
#include "web/alarm_view.h"
#include "web/page.h"
#include "web/status.h"

namespace {

Json::Value parse(const std::string& text) {
    Json::Value v;
    std::istringstream in(text);
    std::string why;
    EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &v, &why)) << why;
    return v;
}

class PageFixture : public DeviceFixture {
protected:
    void SetUp() override {
        DeviceFixture::SetUp();
        testing::internal::CaptureStdout();
        ASSERT_EQ(round(), standin::Outcome::Ok);
        testing::internal::GetCapturedStdout();
        snap = parse(snapshot_text());
        all = web::described(snap.getMemberNames());
    }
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
    for (const auto& c : cases) EXPECT_EQ(subjects(c.alarm), c.about) << c.alarm;
    // Every incoming-line alarm but a wiring error is about a reading of its own side.
    for (const catalogue::Signal& a : all) {
        if (!a.is_alarm) continue;
        const Names about = web::alarm_subjects(a, all);
        EXPECT_EQ(about.empty(), a.alarm.kind == "wiring_error") << a.name;
        for (const std::string& n : about) EXPECT_EQ(n.substr(0, 1), a.side) << a.name << " " << n;
    }
}

TEST_F(PageFixture, ThePageCarriesTheValuesWithUnitsAndEscapesWhatComesFromOutside) {
    web::Facts f;
    f.device = "KTX6 <b>\"&'";
    f.link = "TCP <script>alert(1)</script>";
    web::UnitFacts u;
    u.have_round = true;
    u.last_outcome = "ok";
    u.last_completed = "2026-12-19T05:00:00.000Z";
    u.last_completed_unix = 1e12;  // not stale
    u.alarms.push_back({"406400201005", "A面进线报警状态-B相欠压", "2026-12-19T04:59:58.000Z"});
    f.units.push_back(u);
    web::PageInput in;
    in.facts = f;
    in.status = web::facts_json(f);
    for (Json::Value& unit : in.status["units"]) web::describe_alarms(unit["alarms"], all);
    in.snapshot = snap;
    in.signals = &all;
    const std::string tmpl =
        "<title>{{title}}</title><h1>{{device}}</h1><span title=\"{{link_title}}\"></span>"
        "{{banner}}{{feeds}}<h2>{{t:Incoming feeds}}</h2><script>{{page_data}}</script>";
    const std::string page = web::render_page(tmpl, in);

    EXPECT_NE(page.find("<title>(1) KTX6 cabinet</title>"), std::string::npos) << page.substr(0, 200);
    EXPECT_NE(page.find("<h1>KTX6 &lt;b&gt;&quot;&amp;&#39;</h1>"), std::string::npos);
    EXPECT_NE(page.find("TCP &lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    EXPECT_EQ(page.find("<script>alert"), std::string::npos);
    // The alarm's reading marked, the others not; values in their units.
    EXPECT_NE(page.find("class=\"num alarm\" data-signal=\"A面进线-B相电压\""), std::string::npos);
    EXPECT_NE(page.find("class=\"num\" data-signal=\"A面进线-A相电压\""), std::string::npos);
    catalogue::Signal v;
    ASSERT_TRUE(catalogue::describe("A面进线-A相电压", v));
    const std::string shown =
        catalogue::engineering_text(snap["A面进线-A相电压"].asDouble(), v) + " V</td>";
    EXPECT_NE(page.find(shown), std::string::npos) << shown;
    EXPECT_NE(page.find("Feed A, phase B undervoltage"), std::string::npos);

    in.lang = web::Lang::Zh;
    const std::string zh = web::render_page(tmpl, in);
    EXPECT_NE(zh.find("<h2>进线</h2>"), std::string::npos);
    EXPECT_NE(zh.find("A面进线报警状态-B相欠压"), std::string::npos);
}

TEST(PageScriptJson, NothingInItEndsItsElement) {
    Json::Value v(Json::objectValue);
    v["x"] = "</script><!-- & \xe5\x91\x8a\xe8\xad\xa6";
    const std::string text = web::script_json(v);
    EXPECT_EQ(text.find_first_of("<>&"), std::string::npos) << text;
    EXPECT_EQ(parse(text), v);
}

}  // namespace
