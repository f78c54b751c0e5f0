// The site file: what it reads into, every fault named by its line and key,
// and ktx6-host --check-config on the sample file and on a bad one.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "sim/simulator.h"
#include "site/site.h"
#include "support/process.h"

namespace {

using testsupport::TempDir;

// The errors of `text`, each as "LINE: KEY: message".
std::vector<std::string> errors_of(const std::string& text) {
    site::Site s;
    std::vector<site::Error> errors;
    const bool ok = site::parse_site(text, "", s, errors);
    EXPECT_EQ(ok, errors.empty());
    std::vector<std::string> out;
    for (const auto& e : errors) out.push_back(site::describe("", e).substr(1));
    return out;
}

// A bus of one unit, with `bus` and `unit` lines added to its tables.
std::string one_bus(const std::string& bus, const std::string& unit = "") {
    return "[[bus]]\nname = \"b\"\n" + bus + "\n[[bus.unit]]\nunit = 1\ndata_id = 1\n" + unit;
}

// A [[bus]] table of the runs below: its name, its link's lines, and each
// unit with its data id and cabinet (TOML text within the quotes; none when
// empty).
struct SiteUnit {
    int unit;
    int data_id;
    std::string cabinet;
};
std::string bus_table(const std::string& name, const std::string& link,
                      const std::vector<SiteUnit>& units) {
    std::string t = "[[bus]]\nname = \"" + name + "\"\n" + link;
    for (const auto& u : units) {
        t += "[[bus.unit]]\nunit = " + std::to_string(u.unit) + "\ndata_id = " + std::to_string(u.data_id) + "\n";
        if (!u.cabinet.empty()) t += "cabinet = \"" + u.cabinet + "\"\n";
    }
    return t;
}
std::string tcp_link(int port) { return "tcp = \"127.0.0.1:" + std::to_string(port) + "\"\n"; }

TEST(SiteFile, ReadsTheBusesTheirUnitsAndTheOutputs) {
    const std::string text = R"(interval = 0.5
serve = 8080
mqtt = "mqtts://broker.example.net"
history = "history.db"
metrics-file = "/run/ktx6.prom"
control_socket = "ctl.sock"
[[bus]]
name = "left"
tcp = "127.0.0.1:1502"
timeout_ms = 200
  [[bus.unit]]
  unit = 1
  data_id = 11
  cabinet = "Row 1 / Rack 1"
  [[bus.unit]]
  unit = 247
  data_id = 4294967295
  settings = "cabinets/12.json"
  profile = "/etc/ktx6/units.json"
[[bus]]
name = "right"
serial = "/dev/ttyUSB1"
baud = 19200
parity = "E"
stop_bits = 2
  [[bus.unit]]
  unit = 3
  data_id = 0
[[bus]]
name = "v6"
tcp = "[::1]:502"
  [[bus.unit]]
  unit = 1
  data_id = 7
)";
    site::Site s;
    std::vector<site::Error> errors;
    ASSERT_TRUE(site::parse_site(text, "/etc/ktx6", s, errors)) << site::describe("", errors[0]);
    EXPECT_EQ(s.interval, 0.5);
    EXPECT_EQ(s.serve, "8080");
    EXPECT_EQ(s.mqtt, "mqtts://broker.example.net");
    EXPECT_EQ(s.history, "/etc/ktx6/history.db") << "relative to the site file's folder";
    EXPECT_EQ(s.metrics_file, "/run/ktx6.prom");
    EXPECT_EQ(s.control_socket, "/etc/ktx6/ctl.sock");
    ASSERT_EQ(s.buses.size(), 3u);

    const site::Bus& left = s.buses[0];
    EXPECT_EQ(left.name, "left");
    EXPECT_EQ(left.kind, site::Bus::Kind::Tcp);
    EXPECT_EQ(left.tcp_host, "127.0.0.1");
    EXPECT_EQ(left.tcp_port, 1502);
    EXPECT_EQ(left.timeout_ms, 200);
    EXPECT_EQ(left.line, 7);
    ASSERT_EQ(left.units.size(), 2u);
    EXPECT_EQ(left.units[0].unit, 1);
    EXPECT_EQ(left.units[0].data_id, 11u);
    EXPECT_EQ(left.units[0].cabinet, "Row 1 / Rack 1");
    EXPECT_EQ(left.units[0].settings, "");
    EXPECT_EQ(left.units[0].line, 11);
    EXPECT_EQ(left.units[1].unit, 247);
    EXPECT_EQ(left.units[1].data_id, 4294967295u);
    EXPECT_EQ(left.units[1].settings, "/etc/ktx6/cabinets/12.json");
    EXPECT_EQ(left.units[1].profile, "/etc/ktx6/units.json");

    const site::Bus& right = s.buses[1];
    EXPECT_EQ(right.kind, site::Bus::Kind::Serial);
    EXPECT_EQ(right.serial, "/dev/ttyUSB1");
    EXPECT_EQ(right.baud, 19200);
    EXPECT_EQ(right.parity, 'E');
    EXPECT_EQ(right.stop_bits, 2);
    EXPECT_EQ(right.timeout_ms, 1000) << "the runner's default";
    EXPECT_EQ(s.buses[2].tcp_host, "::1");

    EXPECT_EQ(site::summary(s),
              "3 buses, 4 units: left (tcp 127.0.0.1:1502, 2 units), right (serial /dev/ttyUSB1 "
              "19200 8E2, 1 unit), v6 (tcp [::1]:502, 1 unit)");
}

TEST(SiteFile, EveryFaultIsNamedByItsLineAndKey) {
    /* File, its errors as "LINE: KEY: message". */
    const struct {
        std::string text;
        std::vector<std::string> errors;
    } cases[] = {
        {"interval = 1\n", {" bus: no [[bus]]: a site has at least one bus"}},
        {"bus = 3\n", {"1: bus: expected [[bus]] tables"}},
        {"interval = \"fast\"\n" + one_bus("tcp = \"h:1\""),
         {"1: interval: expected seconds, a number 0-86400"}},
        {"interval = -1\n" + one_bus("tcp = \"h:1\""), {"1: interval: expected seconds, a number 0-86400"}},
        {"colour = 3\n" + one_bus("tcp = \"h:1\""), {"1: colour: not a key of the site file"}},
        {"serve = 70000\n" + one_bus("tcp = \"h:1\""), {"1: serve: expected a port 0-65535, not 70000"}},
        {"serve = \":80\"\n" + one_bus("tcp = \"h:1\""),
         {"1: serve: expected [HOST:]PORT with a port 0-65535, not ':80'"}},
        {"mqtt = \"http://x\"\n" + one_bus("tcp = \"h:1\""),
         {"1: mqtt: expected mqtt://HOST[:PORT] or mqtts://HOST[:PORT]"}},
        {"history = \"\"\n" + one_bus("tcp = \"h:1\""), {"1: history: expected a string, not an empty one"}},
        {"control_socket = 1\n" + one_bus("tcp = \"h:1\""), {"1: control_socket: expected a string"}},
        {"interval = 1\ncontrol_socket = \"/run/" + std::string(104, 's') + "\"\n" + one_bus("tcp = \"h:1\""),
         {"2: control_socket: expected a socket's path of at most 107 bytes, not 109"}},
        {one_bus("tcp = \"h:1\"\nserial = \"/dev/ttyS0\""),
         {"3: bus[0].tcp: a bus is on serial or on tcp, not both"}},
        {one_bus(""), {"1: bus[0]: expected serial = \"DEVICE\" or tcp = \"HOST:PORT\""}},
        {one_bus("tcp = \"host\""), {"3: bus[0].tcp: expected HOST:PORT with a port 1-65535, not 'host'"}},
        {one_bus("tcp = \"h:0\""), {"3: bus[0].tcp: expected HOST:PORT with a port 1-65535, not 'h:0'"}},
        {one_bus("tcp = 502"), {"3: bus[0].tcp: expected a string"}},
        {one_bus("tcp = \"h:1\"\nbaud = 9600"), {"4: bus[0].baud: is for a serial bus, not tcp"}},
        {one_bus("serial = \"/dev/ttyS0\"\nbaud = 10"), {"4: bus[0].baud: expected an integer 50-4000000, not 10"}},
        {one_bus("serial = \"/dev/ttyS0\"\nbaud = 9600.0"), {"4: bus[0].baud: expected an integer 50-4000000"}},
        {one_bus("serial = \"/dev/ttyS0\"\nparity = \"X\""), {"4: bus[0].parity: expected \"N\", \"E\" or \"O\", not \"X\""}},
        {one_bus("serial = \"/dev/ttyS0\"\nstop_bits = 3"), {"4: bus[0].stop_bits: expected an integer 1-2, not 3"}},
        {one_bus("serial = \"/dev/ttyS0\"\ntimeout_ms = 0"), {"4: bus[0].timeout_ms: expected an integer 1-600000, not 0"}},
        {one_bus("serial = \"/dev/ttyS0\"\nspeed = 1"), {"4: bus[0].speed: not a key of a [[bus]]"}},
        {"[[bus]]\ntcp = \"h:1\"\n[[bus.unit]]\nunit = 1\ndata_id = 1\n", {"1: bus[0].name: is missing"}},
        {"[[bus]]\nname = \"b\"\ntcp = \"h:1\"\n", {"1: bus[0].unit: a bus without [[bus.unit]]: it has at least one unit"}},
        {"[[bus]]\nname = \"b\"\ntcp = \"h:1\"\nunit = 1\n", {"4: bus[0].unit: expected [[bus.unit]] tables"}},
        {one_bus("tcp = \"h:1\"", "cabinet = 5\n"), {"7: bus[0].unit[0].cabinet: expected a string"}},
        {one_bus("tcp = \"h:1\"", "rack = 5\n"), {"7: bus[0].unit[0].rack: not a key of a [[bus.unit]]"}},
        {"[[bus]]\nname = \"b\"\ntcp = \"h:1\"\n[[bus.unit]]\nunit = 248\n",
         {"4: bus[0].unit[0].data_id: is missing", "5: bus[0].unit[0].unit: expected an integer 1-247, not 248"}},
        {"[[bus]]\nname = \"b\"\ntcp = \"h:1\"\n[[bus.unit]]\nunit = 1\ndata_id = 4294967296\n",
         {"6: bus[0].unit[0].data_id: expected an integer 0-4294967295, not 4294967296"}},
        {"a = [\n", {"1: not TOML: Error while parsing array: encountered end-of-file"}},
        {"a = 1\na = 2\n", {"2: not TOML: Error while parsing key-value pair: cannot redefine existing integer 'a'"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(errors_of(c.text), c.errors);
    }
}

// Faults between tables: the same data id, unit id, bus name or serial
// line twice, each named where it is given again and where it was first.
TEST(SiteFile, RepeatsAcrossTablesAreNamedWithBothLinesAndEveryErrorIsKept) {
    const std::string text = R"(colour = "red"
[[bus]]
name = "left"
serial = "/dev/ttyS0"
  [[bus.unit]]
  unit = 1
  data_id = 11
  [[bus.unit]]
  unit = 1
  data_id = 12
[[bus]]
name = "left"
serial = "/dev/ttyS0"
  [[bus.unit]]
  unit = 1
  data_id = 11
  typo = true
)";
    EXPECT_EQ(errors_of(text), (std::vector<std::string>{
                                   "1: colour: not a key of the site file",
                                   "9: bus[0].unit[1].unit: 1 is another unit's id on this bus (line 6)",
                                   "12: bus[1].name: 'left' is the name of another bus (line 3)",
                                   "13: bus[1].serial: /dev/ttyS0 is the line of another bus (line 4)",
                                   "16: bus[1].unit[0].data_id: 11 is another unit's data id (line 7)",
                                   "17: bus[1].unit[0].typo: not a key of a [[bus.unit]]",
                               }));
}

// read_site: names relative to the file's folder, and the files a unit
// reads must be there.
TEST(SiteFile, TheFilesAUnitNamesAreFoundBesideTheSiteFile) {
    TempDir dir;
    std::ofstream(dir.file("12.json")) << "{}";
    const std::string path = dir.file("site.toml");
    std::ofstream(path) << one_bus("tcp = \"h:1\"", "settings = \"12.json\"\nprofile = \"none.json\"\n");
    site::Site s;
    std::vector<site::Error> errors;
    EXPECT_FALSE(site::read_site(path, s, errors));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(site::describe(path, errors[0]),
              path + ":8: bus[0].unit[0].profile: cannot read " + dir.file("none.json"));
    EXPECT_EQ(s.buses.at(0).units.at(0).settings, dir.file("12.json"));
}

// The site files that docs/site.md shows are good ones.
TEST(SiteFile, TheExamplesOfTheDocumentAreGoodFiles) {
    std::ifstream in(KTX6_SOURCE_DIR "/docs/site.md");
    ASSERT_TRUE(in);
    int examples = 0;
    std::string line, block;
    bool inside = false;
    while (std::getline(in, line)) {
        if (!inside && line == "```toml") {
            inside = true;
            block.clear();
        } else if (inside && line == "```") {
            inside = false;
            ++examples;
            SCOPED_TRACE(block);
            EXPECT_EQ(errors_of(block), std::vector<std::string>{});
        } else if (inside) {
            block += line + "\n";
        }
    }
    EXPECT_GE(examples, 2);
}

#ifdef KTX6_HOST_PATH
std::pair<int, std::pair<std::string, std::string>> check(const std::string& path, const TempDir& dir) {
    static int n = 0;
    testsupport::Process p(KTX6_HOST_PATH, {"--check-config", path}, dir, "check" + std::to_string(++n));
    const int status = p.wait();
    return {status, {p.out(), p.err()}};
}

// --check-config on the sample that packaging/ ships, on a bad file and on none.
TEST(SiteCheck, SaysWhatAGoodFileHoldsAndEveryErrorOfABadOne) {
    TempDir dir;
    const std::string sample = KTX6_SOURCE_DIR "/packaging/examples/site.toml";
    auto [status, text] = check(sample, dir);
    EXPECT_EQ(status, 0) << text.second;
    EXPECT_EQ(text.first, sample + ": 2 buses, 4 units: row-3 (serial /dev/ttyUSB0 9600 8N1, 2 units), "
                                   "row-4 (tcp 192.0.2.40:502, 2 units)\n");
    EXPECT_EQ(text.second, "");

    const std::string bad = dir.file("bad.toml");
    std::ofstream(bad) << "interval = 1\n[[bus]]\nname = \"b\"\ntcp = \"h:1\"\nserial = \"/dev/ttyS0\"\n"
                          "[[bus.unit]]\nunit = 0\ndata_id = 1\n";
    std::tie(status, text) = check(bad, dir);
    EXPECT_EQ(status, 2);
    EXPECT_EQ(text.first, "");
    EXPECT_EQ(text.second, bad + ":4: bus[0].tcp: a bus is on serial or on tcp, not both\n" + bad +
                               ":7: bus[0].unit[0].unit: expected an integer 1-247, not 0\n");

    std::tie(status, text) = check(dir.file("none.toml"), dir);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(text.second, "ktx6-host: cannot read " + dir.file("none.toml") + "\n");
}

// The lines of a jq program over a file.
std::vector<std::string> jq(const std::string& program, const std::string& file, const TempDir& dir) {
    testsupport::Process p("/bin/sh", {"-c", "jq -r '" + program + "' " + file}, dir, "jq");
    EXPECT_EQ(p.wait(), 0) << p.err();
    return testsupport::lines_of(p.out());
}

// A bus of the simulator: its units with their own cabinet temperature
// (`base` + unit), a control file, still readings.
std::unique_ptr<ktx6sim::Simulator> bus_sim(bool pty, std::vector<int> units, int base,
                                            const std::string& control) {
    ktx6sim::SimulatorOptions o;
    o.slave.pty = pty;
    o.slave.tcp_host = pty ? "" : "127.0.0.1";
    o.slave.baud = 115200;
    o.slave.units = units;
    o.moving = false;
    o.control = control;
    auto sim = std::make_unique<ktx6sim::Simulator>(o);
    for (int u : units) EXPECT_TRUE(sim->set(0x01A8, {static_cast<std::uint16_t>(base + u)}, u));
    std::string error;
    EXPECT_TRUE(sim->start(error)) << error;
    return sim;
}

// The --stats lines of a site run's standard error, parsed back: each
// device's by its bus and data id, each bus's pass by the bus's name.
struct SiteStats {
    std::map<std::pair<std::string, int>, Json::Value> devices;
    std::map<std::string, Json::Value> passes;
};

// One line of JSON output; a line that does not parse fails the test and
// gives null.
Json::Value json_line(const std::string& line) {
    Json::Value v;
    std::string why;
    std::istringstream in(line);
    if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &v, &why)) {
        ADD_FAILURE() << why << ": " << line;
        return Json::Value();
    }
    return v;
}

SiteStats site_stats(const std::string& err) {
    SiteStats s;
    for (const std::string& line : testsupport::lines_of(err)) {
        if (line.rfind("{\"stats\":", 0) != 0) continue;
        const Json::Value v = json_line(line);
        const Json::Value& st = v["stats"];
        EXPECT_TRUE(st["bus"].isString()) << line;
        const bool fresh = st.isMember("units")
                               ? s.passes.emplace(st["bus"].asString(), st).second
                               : s.devices.emplace(std::pair{st["bus"].asString(), st["data_id"].asInt()}, st).second;
        EXPECT_TRUE(fresh) << "one line each: " << line;
    }
    return s;
}

// Two buses, a TCP one of two units and a serial one (a pty) of three whose
// third is dead: one jsonl line per cabinet and round, each cabinet's own
// values, and the dead unit named by its data id and cabinet. --stats then
// gives each cabinet's counters under the names the file gives it, and
// each bus's pass with its own link's.
TEST(SiteRun, TwoBusesAreEachPolledAndADeadUnitIsNamed) {
    TempDir dir;
    const std::string control = dir.file("right.txt");
    std::ofstream(control) << "unit 3: no-reply\n";
    auto left = bus_sim(false, {1, 2}, 10, "");
    auto right = bus_sim(true, {1, 2, 3}, 20, control);
    const std::string file = dir.file("site.toml");
    std::ofstream(file) << "interval = 0\n"
                        << bus_table("left", tcp_link(left->tcp_port()) + "timeout_ms = 300\n",
                                     {{1, 11, "Row 1 / Rack 1"}, {2, 12, ""}})
                        << bus_table("right", "serial = \"" + right->pty_path() + "\"\nbaud = 115200\ntimeout_ms = 300\n",
                                     {{1, 21, ""}, {2, 22, ""}, {3, 23, "Row 2 / Rack 3"}});
    testsupport::Process host(KTX6_HOST_PATH, {"--config", file, "--output", "jsonl", "--keys", "name",
                                               "--raw", "--rounds", "3", "--stats"},
                              dir, "site");
    EXPECT_EQ(host.wait(), 4) << "a unit completed no round\n" << host.err();
    const std::string out = dir.file("site.out");
    std::vector<std::string> lines = jq("[.data_id, .unit, .round, .values[\"柜内温度\"]] | @tsv", out, dir);
    std::sort(lines.begin(), lines.end());
    std::vector<std::string> expected;
    for (const auto& [data_id, unit, temperature] :
         {std::make_tuple(11, 1, 11), std::make_tuple(12, 2, 12), std::make_tuple(21, 1, 21),
          std::make_tuple(22, 2, 22)})
        for (int round = 1; round <= 3; ++round)
            expected.push_back(std::to_string(data_id) + "\t" + std::to_string(unit) + "\t" +
                               std::to_string(round) + "\t" + std::to_string(temperature));
    EXPECT_EQ(lines, expected);

    const std::string err = host.err();
    const std::string named =
        "ktx6-host: data id 23 (Row 2 / Rack 3) on bus right, unit 3: no answer in round 1: timeout";
    EXPECT_NE(err.find(named), std::string::npos) << err;
    EXPECT_EQ(err.find(named, err.find(named) + 1), std::string::npos) << "told once: " << err;
    for (const char* healthy : {"data id 11", "data id 12", "data id 21", "data id 22"})
        EXPECT_EQ(err.find(healthy), std::string::npos) << err;

    const SiteStats stats = site_stats(err);
    const std::map<std::pair<std::string, int>, std::pair<int, std::string>> cabinets{
        {{"left", 11}, {1, "Row 1 / Rack 1"}}, {{"left", 12}, {2, ""}}, {{"right", 21}, {1, ""}},
        {{"right", 22}, {2, ""}}, {{"right", 23}, {3, "Row 2 / Rack 3"}}};
    ASSERT_EQ(stats.devices.size(), cabinets.size()) << err;
    for (const auto& [key, st] : stats.devices) {
        ASSERT_EQ(cabinets.count(key), 1u) << st;
        EXPECT_EQ(st["unit"].asInt(), cabinets.at(key).first) << st;
        EXPECT_EQ(st["cabinet"].asString(), cabinets.at(key).second) << st;
        if (key.second == 23) continue;
        EXPECT_EQ(st["rounds_completed"].asInt(), 3) << st;
        EXPECT_GT(st["requests"].asInt(), 0) << st;
        EXPECT_EQ(st["replies"], st["requests"]) << st;
    }
    const Json::Value& dead = stats.devices.at({"right", 23});
    EXPECT_EQ(dead["rounds_completed"].asInt(), 0) << dead;
    EXPECT_EQ(dead["rounds_abandoned"].asInt() + dead["rounds_skipped"].asInt(), 3) << dead;
    EXPECT_EQ(dead["timeouts"], dead["requests"]) << dead;

    ASSERT_EQ(stats.passes.size(), 2u) << err;
    const Json::Value& left_pass = stats.passes.at("left");
    const Json::Value& right_pass = stats.passes.at("right");
    EXPECT_EQ(left_pass["units"].asInt(), 2);
    EXPECT_EQ(right_pass["units"].asInt(), 3);
    EXPECT_GT(left_pass["cycle_ms_median"].asDouble(), 0) << left_pass;
    // Each bus counts its own link: only the dead unit's timeouts were
    // drained, and once it proved silent they were not waited out again.
    EXPECT_EQ(left_pass["flushes"].asInt(), 0) << left_pass;
    EXPECT_EQ(left_pass["drains_skipped"].asInt(), 0) << left_pass;
    EXPECT_EQ(right_pass["drains_skipped"].asInt(), dead["timeouts"].asInt() - 1) << right_pass;
}

bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kProcessLimit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Ended by SIGTERM while it polls for ever, a site run still gives its
// counters: each cabinet's completed rounds are its lines of output, and a
// bus of one unit has its pass's line too.
TEST(SiteRun, StatsAreGivenWhenASignalEndsTheRun) {
    TempDir dir;
    auto left = bus_sim(false, {1, 2}, 10, "");
    auto right = bus_sim(false, {4}, 20, "");
    const std::string file = dir.file("site.toml");
    std::ofstream(file) << "interval = 0.05\n"
                        << bus_table("feed-a", tcp_link(left->tcp_port()),
                                     {{1, 301, "Row 3 / Rack 1"}, {2, 302, "Row 3 / Rack 2"}})
                        << bus_table("feed-b", tcp_link(right->tcp_port()), {{4, 404, "Row 4 / Rack 4"}});
    testsupport::Process host(KTX6_HOST_PATH, {"--config", file, "--rounds", "0", "--output", "jsonl", "--stats"},
                              dir, "term");
    const std::string out = dir.file("term.out");
    auto rounds_of = [&](int data_id) {
        const std::string text = testsupport::slurp(out), key = "\"data_id\":" + std::to_string(data_id) + ",";
        int n = 0;
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) ++n;
        return n;
    };
    ASSERT_TRUE(eventually([&] { return rounds_of(301) >= 2 && rounds_of(302) >= 2 && rounds_of(404) >= 2; }))
        << host.err();
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait(), 0) << host.err();

    const SiteStats stats = site_stats(host.err());
    ASSERT_EQ(stats.devices.size(), 3u) << host.err();
    for (const auto& [bus, data_id] : {std::pair{"feed-a", 301}, {"feed-a", 302}, {"feed-b", 404}}) {
        ASSERT_EQ(stats.devices.count({bus, data_id}), 1u) << bus << " " << data_id << "\n" << host.err();
        const Json::Value& st = stats.devices.at({bus, data_id});
        EXPECT_EQ(st["rounds_completed"].asInt(), rounds_of(data_id)) << st;
        EXPECT_EQ(st["cabinet"].asString(), "Row " + std::to_string(data_id / 100) + " / Rack " +
                                                std::to_string(data_id % 100))
            << st;
    }
    ASSERT_EQ(stats.passes.size(), 2u) << host.err();
    EXPECT_EQ(stats.passes.at("feed-a")["units"].asInt(), 2);
    EXPECT_EQ(stats.passes.at("feed-b")["units"].asInt(), 1);
    EXPECT_TRUE(stats.passes.at("feed-b").isMember("drains_skipped")) << stats.passes.at("feed-b");
}

// Both buses have a unit 1, and side A's alarm 5 comes up on the right
// bus's alone. Every alarm line names its device as the stats lines do,
// right after the time: the event is the right bus's cabinet's, and the
// left bus's unit 1 checked the same alarm clear in every round. So does
// each line of --output json, around the device's snapshot.
TEST(SiteRun, AlarmLinesAndSnapshotsNameTheBusAndCabinetOfTheirUnit) {
    TempDir dir;
    const std::string control = dir.file("right.txt");
    std::ofstream(control) << "unit 1: alarm A:5 on\n";
    auto left = bus_sim(false, {1, 2}, 10, "");
    auto right = bus_sim(false, {1}, 20, control);
    const std::string file = dir.file("site.toml");
    std::ofstream(file) << "interval = 0\n"
                        << bus_table("left", tcp_link(left->tcp_port()), {{1, 11, "Row 1 / Rack 1"}, {2, 12, ""}})
                        << bus_table("right", tcp_link(right->tcp_port()), {{1, 21, "2号机柜 \\\"东\\\""}});
    const std::string alarms = dir.file("alarms.jsonl");
    testsupport::Process host(KTX6_HOST_PATH, {"--config", file, "--rounds", "2", "--output", "json",
                                               "--alarms", alarms, "--alarm-checks"},
                              dir, "alarms");
    ASSERT_EQ(host.wait(), 0) << host.err();

    const std::map<int, std::tuple<std::string, int, std::string>> devices{
        {11, {"left", 1, "Row 1 / Rack 1"}}, {12, {"left", 2, ""}}, {21, {"right", 1, "2号机柜 \"东\""}}};
    const std::string alarm_id = "406400201005";  // side A's alarm 5
    // Each line names the bus, unit and cabinet of its data id; its data id,
    // or 0 for a line that names none of the devices.
    const auto device_named = [&](const std::string& line, Json::Value& v) {
        v = json_line(line);
        const int data_id = v["data_id"].asInt();
        if (devices.count(data_id) == 0) {
            ADD_FAILURE() << "no device of the file: " << line;
            return 0;
        }
        const auto& [bus, unit, cabinet] = devices.at(data_id);
        EXPECT_EQ(v["bus"].asString(), bus) << line;
        EXPECT_EQ(v["unit"].asInt(), unit) << line;
        EXPECT_EQ(v["cabinet"].asString(), cabinet) << line;
        return data_id;
    };
    std::map<int, int> checks, raised_checks;
    std::vector<Json::Value> events;
    for (const std::string& line : testsupport::lines_of(testsupport::slurp(alarms))) {
        Json::Value v;
        const int data_id = device_named(line, v);
        if (data_id == 0) continue;
        if (v.isMember("event")) {
            events.push_back(v);
            continue;
        }
        ++checks[data_id];
        if (v["id"].asString() == alarm_id && v["state"].asBool()) ++raised_checks[data_id];
    }
    ASSERT_EQ(events.size(), 1u) << testsupport::slurp(alarms);
    // The cabinet's UTF-8 as it is, its quotes escaped.
    EXPECT_NE(testsupport::slurp(alarms).find(",\"cabinet\":\"2号机柜 \\\"东\\\"\",\"round\":1,\"event\":\"raised\""),
              std::string::npos);
    EXPECT_EQ(events[0]["event"].asString(), "raised");
    EXPECT_EQ(events[0]["data_id"].asInt(), 21);
    EXPECT_EQ(events[0]["id"].asString(), alarm_id);
    EXPECT_EQ(events[0]["name"].asString(), "A面进线报警状态-B相欠压");
    EXPECT_EQ(checks.size(), 3u);
    for (const auto& [data_id, n] : checks) EXPECT_EQ(n, checks.at(11)) << data_id << " checks every round";
    EXPECT_GT(checks.at(11), 0);
    EXPECT_EQ(raised_checks, (std::map<int, int>{{21, 2}}));
    std::map<int, int> snapshots;
    for (const std::string& line : testsupport::lines_of(testsupport::slurp(dir.file("alarms.out")))) {
        Json::Value v;
        const int data_id = device_named(line, v);
        if (data_id == 0) continue;
        const Json::Value& alarm = v["snapshot"]["AlertArray"]["A面进线报警状态-B相欠压"];
        ASSERT_TRUE(alarm.isBool()) << data_id;
        EXPECT_EQ(alarm.asBool(), data_id == 21) << data_id;
        ++snapshots[data_id];
    }
    EXPECT_EQ(snapshots, (std::map<int, int>{{11, 2}, {12, 2}, {21, 2}}));
    // As a reader's jq sees them: the device's names come first, in the stats lines' order.
    EXPECT_EQ(jq("keys_unsorted[:5] | join(\",\")", alarms, dir),
              std::vector<std::string>(static_cast<std::size_t>(checks.at(11)) * 3 + 1,
                                       "time,bus,unit,data_id,cabinet"));
}

// A file's text with each `from` replaced by its `to`.
std::string replaced(std::string text, const std::vector<std::pair<std::string, std::string>>& edits) {
    for (const auto& [from, to] : edits) {
        const std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) text.replace(at, from.size(), to);
    }
    return text;
}

// The sample that packaging/ ships, run as it stands but for its lines and
// folders: a pty for its serial bus, a TCP simulator for the other, with
// its web view, one history file and the metrics file. Every cabinet's
// rounds are in the history under its data id, read back by `ktx6-host
// history` and counted by --stats, and every series of the metrics file
// names its cabinet.
TEST(SiteRun, TheSampleRunsWithItsHistoryMetricsFileAndWebView) {
    TempDir dir;
    auto row3 = bus_sim(true, {1, 2}, 30, "");
    auto row4 = bus_sim(false, {1, 7}, 40, "");
    std::ifstream in(KTX6_SOURCE_DIR "/packaging/examples/site.toml");
    std::stringstream sample;
    sample << in.rdbuf();
    const std::string file = dir.file("site.toml");
    std::ofstream(file) << replaced(sample.str(),
                                    {{"interval = 10", "interval = 0.2"},
                                     {"127.0.0.1:8080", "127.0.0.1:0"},
                                     {"/var/lib/ktx6/site/history.db", dir.file("history.db")},
                                     {"/var/lib/ktx6/site/ktx6.prom", dir.file("ktx6.prom")},
                                     {"/run/ktx6/site/control.sock", dir.file("control.sock")},
                                     {"/dev/ttyUSB0", row3->pty_path()},
                                     {"baud = 9600", "baud = 115200"},
                                     {"192.0.2.40:502", "127.0.0.1:" + std::to_string(row4->tcp_port())}});
    testsupport::Process host(KTX6_HOST_PATH, {"--config", file, "--rounds", "3", "--output", "jsonl", "--stats"},
                              dir, "sample");
    ASSERT_EQ(host.wait(), 0) << host.err();
    EXPECT_NE(host.err().find("web view on http://127.0.0.1:"), std::string::npos) << host.err();
    // The one history file counts each cabinet's records apart.
    const SiteStats stats = site_stats(host.err());
    ASSERT_EQ(stats.devices.size(), 4u) << host.err();
    for (const auto& [key, st] : stats.devices) {
        EXPECT_EQ(st["records_saved"].asInt(), 3) << st;
        EXPECT_EQ(st["records_lost"].asInt(), 0) << st;
    }

    testsupport::Process history(KTX6_HOST_PATH, {"history", dir.file("history.db"), "--format", "jsonl"}, dir,
                                 "history");
    ASSERT_EQ(history.wait(), 0) << history.err();
    std::vector<std::string> rows = jq("[.data_id, .values[\"cabinet.temperature\"]] | @tsv",
                                       dir.file("history.out"), dir);
    std::sort(rows.begin(), rows.end());
    std::vector<std::string> expected;
    for (const auto& [data_id, temperature] : {std::pair{301, 31}, {302, 32}, {401, 41}, {407, 47}})
        for (int round = 1; round <= 3; ++round)
            expected.push_back(std::to_string(data_id) + "\t" + std::to_string(temperature));
    EXPECT_EQ(rows, expected);

    std::ifstream prom(dir.file("ktx6.prom"));
    std::vector<std::string> up;
    for (std::string line; std::getline(prom, line);) {
        if (line.empty() || line[0] == '#') continue;
        EXPECT_NE(line.find("{bus=\"row-"), std::string::npos) << line;
        EXPECT_NE(line.find("\",cabinet=\"Row "), std::string::npos) << line;
        if (line.rfind("ktx6_up{", 0) == 0) up.push_back(line);
    }
    EXPECT_EQ(up, (std::vector<std::string>{
                      "ktx6_up{bus=\"row-3\",unit=\"1\",data_id=\"301\",cabinet=\"Row 3 / Rack 11\"} 1",
                      "ktx6_up{bus=\"row-3\",unit=\"2\",data_id=\"302\",cabinet=\"Row 3 / Rack 12\"} 1",
                      "ktx6_up{bus=\"row-4\",unit=\"1\",data_id=\"401\",cabinet=\"Row 4 / Rack 1\"} 1",
                      "ktx6_up{bus=\"row-4\",unit=\"7\",data_id=\"407\",cabinet=\"Row 4 / Rack 7\"} 1"}));

    // Started again with both buses gone: each cabinet's newest record is
    // on show (round 0) before its first round, which never comes.
    row3.reset();
    row4.reset();
    testsupport::Process again(KTX6_HOST_PATH, {"--config", file, "--rounds", "1", "--output", "jsonl"}, dir,
                               "again");
    EXPECT_NE(again.wait(), 0) << again.err();
    std::vector<std::string> cached = jq("[.data_id, .round] | @tsv", dir.file("again.out"), dir);
    std::sort(cached.begin(), cached.end());
    EXPECT_EQ(cached, (std::vector<std::string>{"301\t0", "302\t0", "401\t0", "407\t0"}));
}

// A bad site file stops the run before any round, with each of its errors;
// the options of one bus are refused beside it.
TEST(SiteRun, ABadFileOrAnOptionOfOneBusIsRefused) {
    TempDir dir;
    const std::string file = dir.file("bad.toml");
    std::ofstream(file) << "[[bus]]\nname = \"b\"\ntcp = \"h\"\n[[bus.unit]]\nunit = 1\n";
    testsupport::Process bad(KTX6_HOST_PATH, {"--config", file}, dir, "bad");
    EXPECT_EQ(bad.wait(), 2);
    EXPECT_EQ(bad.err(), "ktx6-host: " + file + ":3: bus[0].tcp: expected HOST:PORT with a port 1-65535, not 'h'\n"
                         "ktx6-host: " + file + ":4: bus[0].unit[0].data_id: is missing\n");
    EXPECT_EQ(bad.out(), "");

    const std::string sample = KTX6_SOURCE_DIR "/packaging/examples/site.toml";
    testsupport::Process both(KTX6_HOST_PATH, {"--config", sample, "--tcp", "127.0.0.1:1502"}, dir, "both");
    EXPECT_EQ(both.wait(), 2);
    EXPECT_NE(both.err().find("--tcp and --serial are for one bus"), std::string::npos) << both.err();
}
#endif

}  // namespace
