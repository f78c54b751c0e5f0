// A unit of a bus that stops answering is left out of the passes after two
// failed rounds and tried again after a backoff, while the others on its bus
// answer every round; it comes back by itself when it answers again.
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "sim/simulator.h"
#include "support/process.h"

namespace {

using testsupport::TempDir;
using namespace std::chrono_literals;

// A simulator serving units 1..3 over TCP, watching `control`.
std::unique_ptr<ktx6sim::Simulator> three_units(const std::string& control) {
    ktx6sim::SimulatorOptions o;
    o.slave.tcp_host = "127.0.0.1";
    o.slave.units = {1, 2, 3};
    o.moving = false;
    o.control = control;
    auto sim = std::make_unique<ktx6sim::Simulator>(o);
    std::string error;
    EXPECT_TRUE(sim->start(error)) << error;
    return sim;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Waits until standard error holds `what`; false after `limit`.
bool wait_for(const testsupport::Process& p, const std::string& what,
              std::chrono::milliseconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (p.err().find(what) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Each data id's rounds in the jsonl lines of a running process's output,
// each whole line parsed once: the test reads the output again every 100 ms,
// and parsing all of it each time was most of the test's own work under an
// emulator. Only whole lines count: the process may be half-way through its
// last.
class RoundsSeen {
public:
    const std::map<int, std::set<int>>& update(const std::string& text) {
        const std::size_t end = text.rfind('\n');
        if (end == std::string::npos || end < parsed_) return rounds_;
        for (const std::string& line : testsupport::lines_of(text.substr(parsed_, end + 1 - parsed_))) {
            Json::Value v;
            Json::Reader reader;
            if (!reader.parse(line, v)) {
                ADD_FAILURE() << "not JSON: " << line;
                continue;
            }
            rounds_[v["data_id"].asInt()].insert(v["round"].asInt());
        }
        parsed_ = end + 1;
        return rounds_;
    }

private:
    std::size_t parsed_ = 0;
    std::map<int, std::set<int>> rounds_;
};

TEST(DeadUnit, ASiteBusBacksOffTheDeadUnitAndTakesItBackWhenItAnswers) {
    TempDir dir;
    const std::string control = dir.file("control.txt");
    std::ofstream(control) << "unit 2: no-reply\n";
    auto sim = three_units(control);
    const std::string file = dir.file("site.toml");
    std::ofstream(file) << "interval = 0.1\nunit_backoff_max_s = 1\n"
                           "[[bus]]\nname = \"right\"\ntcp = \"127.0.0.1:" << sim->tcp_port() << "\"\n"
                           "timeout_ms = 150\n"
                           "[[bus.unit]]\nunit = 1\ndata_id = 21\n"
                           "[[bus.unit]]\nunit = 2\ndata_id = 22\ncabinet = \"Row 2 / Rack 2\"\n"
                           "[[bus.unit]]\nunit = 3\ndata_id = 23\n";
    testsupport::Process host(KTX6_HOST_PATH, {"--config", file, "--output", "jsonl", "--rounds", "60"},
                              dir, "site");
    const std::string who = "ktx6-host: data id 22 (Row 2 / Rack 2) on bus right, unit 2: ";
    const std::string down = who + "down after 2 failed rounds; next try in 1 s\n";
    ASSERT_TRUE(wait_for(host, down)) << host.err();
    // Ten rounds of the others (at 0.1 s, two or three tries of unit 2 at 1 s),
    // counted rather than timed, so that a slow machine only takes longer.
    const auto deadline = std::chrono::steady_clock::now() + 40s;
    RoundsSeen seen;
    auto backed_off = seen.update(host.out());
    while ((backed_off.count(21) == 0 || backed_off.at(21).size() < 10) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        backed_off = seen.update(host.out());
    }
    std::remove(control.c_str());
    const std::string up = who + "answers again in round ";
    ASSERT_TRUE(wait_for(host, up)) << host.err();
    // 60 rounds of at least 0.1 s: a second or more after it came back.
    EXPECT_EQ(host.wait(), 0) << host.err();

    // Units 1 and 3 answered every round, unit 2 none while it was away.
    ASSERT_EQ(backed_off.count(21), 1u);
    const int rounds = *backed_off.at(21).rbegin();
    EXPECT_GE(rounds, 10) << "ten rounds of the others while it was down";
    EXPECT_EQ(backed_off.at(21).size(), static_cast<std::size_t>(rounds));
    ASSERT_EQ(backed_off.count(23), 1u);
    EXPECT_GE(backed_off.at(23).size() + 1, static_cast<std::size_t>(rounds));
    EXPECT_EQ(backed_off.count(22), 0u);
    // Back in every round once it answers.
    const auto all = seen.update(host.out());
    ASSERT_EQ(all.count(22), 1u) << host.out();
    EXPECT_GE(all.at(22).size(), 3u);

    const std::string err = host.err();
    EXPECT_EQ(occurrences(err, down), 1u) << err;
    EXPECT_EQ(occurrences(err, up), 1u) << err;
    EXPECT_EQ(occurrences(err, "no answer in round 1: timeout"), 1u) << err;
    EXPECT_EQ(occurrences(err, "data id 21"), 0u) << err;
    EXPECT_EQ(occurrences(err, "data id 23"), 0u) << err;
}

// The command line's bus of several units: the counters say how few
// requests went to the dead unit, and how many rounds left it out.
TEST(DeadUnit, TheDeadUnitGetsFewerRequestsThanRoundsAndItsSkippedRoundsAreCounted) {
    TempDir dir;
    const std::string control = dir.file("control.txt");
    std::ofstream(control) << "unit 2: no-reply\n";
    auto sim = three_units(control);
    const int rounds = 20;
    testsupport::Process host(KTX6_HOST_PATH,
                              {"--tcp", "127.0.0.1:" + std::to_string(sim->tcp_port()), "--unit", "1,2,3",
                               "--timeout-ms", "150", "--interval", "0.1", "--unit-backoff-max", "1",
                               "--rounds", std::to_string(rounds), "--output", "jsonl", "--stats"},
                              dir, "cli");
    EXPECT_EQ(host.wait(), 4) << "unit 2 completed no round\n" << host.err();
    const std::string err = host.err();
    EXPECT_EQ(occurrences(err, "ktx6-host: unit 2: down after 2 failed rounds; next try in 1 s\n"), 1u)
        << err;
    std::map<int, Json::Value> stats;
    Json::Value link;  // the pass's line, with the link the units share
    std::string link_line;
    for (const std::string& line : testsupport::lines_of(err)) {
        Json::Value v;
        Json::Reader reader;
        if (line.rfind("{\"stats\"", 0) != 0 || !reader.parse(line, v)) continue;
        if (v["stats"].isMember("unit")) {
            stats[v["stats"]["unit"].asInt()] = v["stats"];
        } else {
            link = v["stats"];
            link_line = line;
        }
    }
    ASSERT_EQ(stats.size(), 3u) << err;
    for (int healthy : {1, 3}) {
        EXPECT_EQ(stats[healthy]["rounds_completed"].asInt(), rounds) << healthy;
        EXPECT_EQ(stats[healthy]["rounds_skipped"].asInt(), 0) << healthy;
    }
    const Json::Value& dead = stats[2];
    EXPECT_LT(dead["requests"].asInt(), rounds / 2) << dead;
    EXPECT_EQ(dead["rounds_completed"].asInt(), 0);
    EXPECT_GT(dead["rounds_skipped"].asInt(), rounds / 2);
    EXPECT_EQ(dead["rounds_abandoned"].asInt() + dead["rounds_skipped"].asInt(), rounds) << dead;
    EXPECT_EQ(dead["requests"].asInt(), dead["timeouts"].asInt()) << "one request per try";
    // Each try's timeout is drained, but only the first is waited out: the
    // unit proved silent then. The link's counters keep their order.
    ASSERT_TRUE(link.isObject()) << err;
    const int tries = dead["timeouts"].asInt();
    ASSERT_GE(tries, 2) << dead;
    EXPECT_EQ(link["flushes"].asInt(), tries) << link_line;
    EXPECT_EQ(link["drains_skipped"].asInt(), tries - 1) << link_line;
    EXPECT_NE(link_line.find(",\"reconnects\":0,\"reconnect_failures\":0,\"link_losses\":0,\"flushes\":" +
                             std::to_string(tries) + ",\"drains_skipped\":" + std::to_string(tries - 1) + "}}"),
              std::string::npos)
        << link_line;
}

}  // namespace
