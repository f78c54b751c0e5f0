// The Prometheus text: every published signal becomes one series of its own,
// label values are escaped, and the history's time bounds are read strictly.
#include <set>
#include <sstream>
#include <tuple>

#include <json/reader.h>

#include "counters/bus_counters.h"
#include "support/device_fixture.h"
#include "web/iso_time.h"
#include "web/prom.h"

namespace {

Json::Value parse(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder rb;
    std::string why;
    std::istringstream in(text);
    EXPECT_TRUE(Json::parseFromStream(rb, in, &v, &why)) << why;
    return v;
}

// A unit whose last round completed: its readings are served.
web::PromUnit live_unit() {
    web::PromUnit u;
    u.facts.have_round = true;
    u.facts.last_outcome = "ok";
    u.facts.last_completed_unix = 1797595200;
    return u;
}

}  // namespace

TEST_F(DeviceFixture, EverySignalIsOneSeriesOfItsOwn) {
    testing::internal::CaptureStdout();
    ASSERT_EQ(round(), standin::Outcome::Ok);
    testing::internal::GetCapturedStdout();
    const Json::Value snap = parse(snapshot_text());
    ASSERT_TRUE(snap.isObject());
    std::set<std::tuple<std::string, std::string, std::string, int>> series;
    std::size_t mapped = 0;
    for (const std::string& name : snap.getMemberNames()) {
        web::PromSignal s;
        const bool known = web::prom_signal(name, s);
        if (name == "AlertArray" || name == "更新时间") {
            EXPECT_FALSE(known) << name;
            continue;
        }
        ASSERT_TRUE(known) << name << " has no metric";
        ++mapped;
        // The series is told apart by its English labels, not only by the name.
        if (s.metric != "inline_alarm") {
            EXPECT_TRUE(series.insert({s.metric, s.side, s.phase, s.circuit}).second)
                << name << " shares its series";
        }
    }
    EXPECT_EQ(mapped, snap.getMemberNames().size() - 2);

    web::PromUnit u = live_unit();
    u.facts.unit = 3;
    u.facts.data_id = 7;
    u.snapshot = snap;
    const std::string text = web::format_prom({u});
    std::size_t samples = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != '#') {
            ++samples;
            EXPECT_NE(line.find("unit=\"3\",data_id=\"7\""), std::string::npos) << line;
        }
    // Every signal, and the device's round figures with its time stamp, and
    // one sample of each bus counter.
    EXPECT_EQ(samples, mapped + 4 + ktx6counters::kBusCounterCount);

    // With the link down, or before any round (the snapshot a cached record),
    // no reading is served as live: up 0, the time stamp and the bus figures only.
    for (const char* outcome : {"timeout", "ok"}) {
        web::PromUnit down = u;
        down.facts.last_outcome = outcome;
        down.facts.have_round = std::string(outcome) != "ok";
        const std::string t = web::format_prom({down});
        EXPECT_EQ(t.find("ktx6_inline_phase_voltage_volts"), std::string::npos) << outcome;
        EXPECT_EQ(t.find("ktx6_circuit_state"), std::string::npos) << outcome;
        EXPECT_NE(t.find("ktx6_up{unit=\"3\",data_id=\"7\"} 0\n"), std::string::npos) << t;
        EXPECT_NE(t.find("ktx6_bus_requests_total"), std::string::npos) << outcome;
        EXPECT_EQ(t.find("ktx6_last_round_timestamp_seconds") != std::string::npos,
                  down.facts.have_round)
            << outcome;
    }
}

TEST(Prom, LabelValuesAreEscaped) {
    web::PromUnit u = live_unit();
    u.snapshot = Json::Value(Json::objectValue);
    u.snapshot["A面进线报警状态-\"x\\y\nz"] = "告警";
    const std::string text = web::format_prom({u});
    EXPECT_NE(text.find("name=\"A面进线报警状态-\\\"x\\\\y\\nz\"} 1\n"), std::string::npos) << text;
}

// A site's cabinet: bus and cabinet on every series, the cabinet's name
// escaped as any label value; one bus's text has neither.
TEST(Prom, ASiteCabinetNamesItsBusAndCabinetOnEverySeries) {
    web::PromUnit u = live_unit();
    u.facts.unit = 2;
    u.facts.data_id = 302;
    u.facts.bus = "row-3";
    u.facts.cabinet = "Row 3 / \"Rack\" 12";
    u.snapshot = Json::Value(Json::objectValue);
    u.snapshot["A面进线-A相电压"] = 2202.0;
    std::istringstream lines(web::format_prom({u}));
    std::size_t samples = 0;
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != '#') {
            ++samples;
            EXPECT_NE(line.find("{bus=\"row-3\",unit=\"2\",data_id=\"302\",cabinet=\"Row 3 / \\\"Rack\\\" 12\""),
                      std::string::npos)
                << line;
        }
    EXPECT_EQ(samples, 1 + 4 + ktx6counters::kBusCounterCount);
    u.facts.bus.clear();
    EXPECT_EQ(web::format_prom({u}).find("bus="), std::string::npos);
}

TEST(Prom, ScaledReadingsKeepTheirDecimals) {
    web::PromUnit u = live_unit();
    u.snapshot = Json::Value(Json::objectValue);
    u.snapshot["A面进线-A相电压"] = 2202.0;                        // 0.1 V
    u.snapshot["B面出线-第3路温度"] = static_cast<double>(25.3f);  // as the device publishes it
    const std::string text = web::format_prom({u});
    EXPECT_NE(text.find("phase=\"A\",name=\"A面进线-A相电压\"} 220.2\n"), std::string::npos) << text;
    EXPECT_NE(text.find("name=\"B面出线-第3路温度\"} 25.3\n"), std::string::npos) << text;
}

TEST(IsoTime, SecondsSinceTheEpochToTheNearestMillisecond) {
    EXPECT_EQ(web::iso_from_unix(86401.25), "1970-01-02T00:00:01.250Z");
    EXPECT_EQ(web::iso_from_unix(86401.2496), "1970-01-02T00:00:01.250Z");
    EXPECT_EQ(web::iso_from_unix(-0.001), "1969-12-31T23:59:59.999Z");
    // Past what a nanosecond clock holds, not wrapped round.
    EXPECT_EQ(web::iso_from_unix(-11676096000.0), "1600-01-01T00:00:00.000Z");
    EXPECT_EQ(web::iso_from_unix(10413792000.5), "2300-01-01T00:00:00.500Z");
}
