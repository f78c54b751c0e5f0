// SIGHUP to a site run: the file read again. A bus whose line changed
// starts anew, a bus the file no longer has stops, a bus whose units
// changed starts the new ones and stops the removed ones while the units
// it kept poll on, and the other buses poll on undisturbed; a bad file is refused with the errors --check-config
// gives, and the running configuration stays in force.
#include <csignal>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sim/simulator.h"
#include "support/process.h"

namespace {

using testsupport::Process;
using testsupport::TempDir;
using namespace std::chrono_literals;

std::unique_ptr<ktx6sim::Simulator> tcp_sim(std::vector<int> units) {
    ktx6sim::SimulatorOptions o;
    o.slave.tcp_host = "127.0.0.1";
    o.slave.units = std::move(units);
    o.moving = false;
    auto sim = std::make_unique<ktx6sim::Simulator>(o);
    std::string error;
    EXPECT_TRUE(sim->start(error)) << error;
    return sim;
}

std::string bus(const std::string& name, int port, int timeout_ms,
                const std::vector<std::pair<int, int>>& units) {
    std::string text = "[[bus]]\nname = \"" + name + "\"\ntcp = \"127.0.0.1:" + std::to_string(port) +
                       "\"\ntimeout_ms = " + std::to_string(timeout_ms) + "\n";
    for (const auto& [unit, data_id] : units)
        text += "[[bus.unit]]\nunit = " + std::to_string(unit) + "\ndata_id = " + std::to_string(data_id) + "\n";
    return text;
}

// Replaced whole, as an editor or a deployment does.
void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path + ".new") << text;
    ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::size_t lines_of_data_id(const Process& p, int data_id) {
    const std::string out = p.out();
    const std::string key = "\"data_id\":" + std::to_string(data_id) + ",";
    std::size_t n = 0;
    for (auto at = out.find(key); at != std::string::npos; at = out.find(key, at + 1)) ++n;
    return n;
}

// [data id, round] of each jsonl line, in order, through jq.
std::vector<std::pair<int, int>> rounds(const std::string& file, const TempDir& dir) {
    Process jq("/bin/sh", {"-c", "jq -r '[.data_id, .round] | @tsv' " + file}, dir, "jq");
    EXPECT_EQ(jq.wait(), 0) << jq.err();
    std::vector<std::pair<int, int>> out;
    for (const std::string& line : testsupport::lines_of(jq.out())) {
        const auto tab = line.find('\t');
        out.emplace_back(std::stoi(line.substr(0, tab)), std::stoi(line.substr(tab + 1)));
    }
    return out;
}

TEST(SiteReload, AReloadStartsAndStopsWhatChangedAndABadFileIsRefused) {
    TempDir dir;
    auto a = tcp_sim({1, 2, 3});
    auto b = tcp_sim({1});
    auto c = tcp_sim({1});
    const std::string file = dir.file("site.toml");
    const std::string head = "interval = 0.05\n";
    const std::string bus_c = bus("c", c->tcp_port(), 300, {{1, 31}});
    write_file(file, head + bus("a", a->tcp_port(), 300, {{1, 11}, {2, 12}}) +
                         bus("b", b->tcp_port(), 300, {{1, 21}}) + bus_c);
    Process host(KTX6_HOST_PATH, {"--config", file, "--output", "jsonl", "--rounds", "0"}, dir, "site");
    ASSERT_TRUE(eventually([&] { return lines_of_data_id(host, 12) >= 3 && lines_of_data_id(host, 21) >= 3; }))
        << host.err();

    // Bus a: unit 3 in, unit 2 out; bus b: another timeout; bus c as it was.
    write_file(file, head + bus("a", a->tcp_port(), 300, {{1, 11}, {3, 13}}) +
                         bus("b", b->tcp_port(), 400, {{1, 21}}) + bus_c);
    host.signal(SIGHUP);
    ASSERT_TRUE(eventually([&] { return host.err().find("reloaded") != std::string::npos; })) << host.err();
    EXPECT_NE(host.err().find("ktx6-host: reloaded " + file + ": 3 buses, 4 units: a (tcp 127.0.0.1:" +
                              std::to_string(a->tcp_port()) + ", 2 units), b "),
              std::string::npos) << host.err();
    EXPECT_NE(host.err().find("; started: a, b; stopped: a, b\n"), std::string::npos) << host.err();
    ASSERT_TRUE(eventually([&] { return lines_of_data_id(host, 13) >= 3; })) << host.err();

    // A bad file: its errors as --check-config says them, and the run goes on.
    const std::string bad = head + bus("a", a->tcp_port(), 300, {{0, 11}}) + bus_c;
    write_file(file, bad);
    Process check(KTX6_HOST_PATH, {"--check-config", file}, dir, "check");
    ASSERT_EQ(check.wait(), 2);
    const std::string error = check.err();
    ASSERT_FALSE(error.empty());
    host.signal(SIGHUP);
    ASSERT_TRUE(eventually([&] { return host.err().find("refused") != std::string::npos; })) << host.err();
    const std::size_t at_refusal = lines_of_data_id(host, 13);
    EXPECT_NE(host.err().find("ktx6-host: " + error + "ktx6-host: reload of " + file +
                              " refused: the running configuration stays in force\n"),
              std::string::npos) << host.err() << "\n--check-config: " << error;
    ASSERT_TRUE(eventually([&] {
        return lines_of_data_id(host, 13) >= at_refusal + 3 && lines_of_data_id(host, 21) >= 6;
    })) << "the running buses poll on";
    host.signal(SIGTERM);
    ASSERT_EQ(host.wait(), 0) << host.err();

    const auto seen = rounds(dir.file("site.out"), dir);
    std::map<int, std::vector<int>> by_id;
    std::size_t last_12 = 0, first_13 = seen.size();
    for (std::size_t k = 0; k < seen.size(); ++k) {
        by_id[seen[k].first].push_back(seen[k].second);
        if (seen[k].first == 12) last_12 = k;
        if (seen[k].first == 13) first_13 = std::min(first_13, k);
    }
    EXPECT_LT(last_12, first_13) << "unit 2 stopped before unit 3 started";
    // Bus c polled on through both reloads: its rounds 1, 2, 3, ... each once.
    const std::vector<int>& c_rounds = by_id[31];
    for (std::size_t k = 0; k < c_rounds.size(); ++k)
        ASSERT_EQ(c_rounds[k], static_cast<int>(k) + 1) << testsupport::slurp(dir.file("site.out"))
                                                       << host.err();
    // Unit 1 of bus a, kept through both reloads, as well; unit 3 came in
    // at the pass the bus had reached, and the bad file stopped nothing.
    const std::vector<int>& kept = by_id[11];
    for (std::size_t k = 0; k < kept.size(); ++k) EXPECT_EQ(kept[k], static_cast<int>(k) + 1);
    const std::vector<int>& added = by_id[13];
    ASSERT_FALSE(added.empty());
    EXPECT_GT(added.front(), 3);
    for (std::size_t k = 1; k < added.size(); ++k)
        EXPECT_EQ(added[k], added[k - 1] + 1) << k << "\n" << testsupport::slurp(dir.file("site.out"));
    // Bus b's line changed: a new loop, its rounds counted from 1 again, once.
    EXPECT_EQ(std::count(by_id[21].begin(), by_id[21].end(), 1), 2);
}

// The web view's list of cabinets, read with Python's json module.
std::string units_listed(const TempDir& dir, const std::string& base) {
    Process py("/usr/bin/python3",
               {"-c", "import json, urllib.request; print(' '.join(str(u['data_id']) for u in "
                      "json.load(urllib.request.urlopen('" + base + "api/units', timeout=5))))"},
               dir, "units");
    return py.wait() == 0 ? testsupport::lines_of(py.out()).front() : "";
}

// The site's outputs follow a reload: the web view lists the cabinets in
// force, and the one history file keeps a removed unit's records beside an
// added one's.
TEST(SiteReload, TheWebViewAndTheHistoryFollowTheUnitsAReloadAddsAndRemoves) {
    TempDir dir;
    auto a = tcp_sim({1, 2, 3});
    const std::string file = dir.file("site.toml");
    const std::string head = "interval = 0.05\nserve = \"127.0.0.1:0\"\nhistory = \"" +
                             dir.file("h.db") + "\"\n";
    write_file(file, head + bus("a", a->tcp_port(), 300, {{1, 11}, {2, 12}}));
    Process host(KTX6_HOST_PATH, {"--config", file, "--output", "jsonl", "--rounds", "0"}, dir, "site");
    std::string base;
    ASSERT_TRUE(eventually([&] {
        const std::string err = host.err();
        const auto at = err.find("web view on ");
        if (at == std::string::npos) return false;
        base = err.substr(at + 12, err.find('\n', at) - at - 12);
        return lines_of_data_id(host, 12) >= 3;
    })) << host.err();
    EXPECT_EQ(units_listed(dir, base), "11 12");

    write_file(file, head + bus("a", a->tcp_port(), 300, {{1, 11}, {3, 13}}));
    host.signal(SIGHUP);
    ASSERT_TRUE(eventually([&] { return lines_of_data_id(host, 13) >= 3; })) << host.err();
    EXPECT_EQ(units_listed(dir, base), "11 13");
    host.signal(SIGTERM);
    ASSERT_EQ(host.wait(), 0) << host.err();

    std::set<int> stored;
    Process history(KTX6_HOST_PATH, {"history", dir.file("h.db"), "--format", "jsonl"}, dir, "history");
    ASSERT_EQ(history.wait(), 0) << history.err();
    for (const std::string& line : testsupport::lines_of(history.out())) {
        const auto at = line.find("\"data_id\":");
        if (at != std::string::npos) stored.insert(std::atoi(line.c_str() + at + 10));
    }
    EXPECT_EQ(stored, (std::set<int>{11, 12, 13}));
}

}  // namespace
