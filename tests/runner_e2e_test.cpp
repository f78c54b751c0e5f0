// The built ktx6-host as a separate process, against the simulator's slave
// on the loopback or a pseudo-terminal pair. Every process a test starts is
// waited for by its pid and killed when it overstays.
#include <arpa/inet.h>
#include <fcntl.h>
#include <modbus.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include "support/json_text.h"
#include "support/process.h"
#include "sim/readings.h"
#include "sim/register_map.h"
#include "sim/slave.h"
#include "history/history.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

using testsupport::lines_of;
using testsupport::free_port;
using testsupport::parse_json;
using testsupport::Process;
using testsupport::slurp;
struct TempDir : testsupport::TempDir {
    TempDir() : testsupport::TempDir("ktx6-e2e") {}
};

struct HostRun {
    int status;
    std::string out, err;
};

HostRun run_host(const std::vector<std::string>& args, const TempDir& dir) {
    static int n = 0;
    Process p(KTX6_HOST_PATH, args, dir, "host" + std::to_string(++n));
    const int status = p.wait();
    return {status, p.out(), p.err()};
}

// "2026-12-18T17:35:02.123Z"
// (a pattern, not std::regex: GCC 12 warns inside <regex> under ASan).
bool is_iso_utc_ms(const std::string& text) {
    const std::string form = "dddd-dd-ddTdd:dd:dd.dddZ";
    if (text.size() != form.size()) return false;
    for (std::size_t i = 0; i < form.size(); ++i)
        if (form[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != form[i])
            return false;
    return true;
}

// A snapshot line's members against the registers it came from.
void expect_snapshot_matches(const Json::Value& s, const ktx6sim::RegisterMap& m) {
    ASSERT_TRUE(s.isObject());
    auto pair = [&](int reg) {
        return static_cast<std::int32_t>((std::uint32_t{m.get(reg)} << 16) | m.get(reg + 1));
    };
    const char* sides[] = {"A", "B"};
    const int inline_base[] = {0x0100, 0x0154}, circuit_base[] = {0x1000, 0x2000},
              state_base[] = {0x4000, 0x4200}, current_base[] = {0x6000, 0x6300},
              temp_base[] = {0x2C00, 0x2D00}, switch_base[] = {0x2900, 0x2B00},
              kwh_base[] = {0x4300, 0x4700};
    EXPECT_EQ(s["柜内温度"].asDouble(), m.get(0x01A8));
    EXPECT_EQ(s["柜内湿度"].asDouble(), m.get(0x01A9));
    for (int side = 0; side < 2; ++side) {
        const std::string x = sides[side];
        EXPECT_EQ(s[x + "面进线-A相电压"].asDouble(),
                  static_cast<double>(static_cast<float>(pair(inline_base[side]))));
        EXPECT_EQ(s[x + "面进线-零地电压"].asDouble(),
                  static_cast<double>(static_cast<float>(pair(inline_base[side] + 68))));
        for (int n = 1; n <= 24; ++n) {
            const std::string k = std::to_string(n);
            SCOPED_TRACE(x + " circuit " + k);
            EXPECT_EQ(s[x + "面出线-第" + k + "路报警及开关状态"].asDouble(),
                      m.get(state_base[side] + n - 1));
            EXPECT_EQ(s[x + "面出线-电流" + k].asDouble(), m.get(current_base[side] + n - 1));
            EXPECT_EQ(s[x + "面出线-第" + k + "路开关量电压"].asDouble(),
                      m.get(switch_base[side] + n - 1));
            const float t = static_cast<float>(static_cast<std::int16_t>(m.get(temp_base[side] + n - 1)));
            EXPECT_EQ(s[x + "面出线-第" + k + "路温度"].asDouble(), static_cast<double>(t / 10.0f));
            // Circuit n: area (n-1)/3 of 54 registers' stride, 18 registers per circuit.
            const int entry = circuit_base[side] + 0x36 * ((n - 1) / 3) + 18 * ((n - 1) % 3);
            EXPECT_EQ(s[x + "面出线" + k + "路回路数据-电压"].asDouble(),
                      static_cast<double>(static_cast<float>(pair(entry))));
            if (n <= 12) {
                EXPECT_EQ(s[x + "面出线-有功电能" + k].asInt(), pair(kwh_base[side] + 2 * (n - 1)));
            }
        }
    }
}

// The snapshot lines of a run's standard output; every line must be one.
std::vector<Json::Value> snapshots(const std::string& out) {
    std::vector<Json::Value> all;
    for (const auto& line : lines_of(out)) {
        Json::Value v = parse_json(line);
        EXPECT_TRUE(v.isObject() && v.isMember("更新时间")) << "not a snapshot: " << line;
        all.push_back(v);
    }
    return all;
}

struct TcpSlave {
    ktx6sim::RegisterMap map;
    std::atomic<int> requests{0};
    std::function<int(int)> on_request;  // by request number, from 1: reply delay in ms
    std::unique_ptr<ktx6sim::Slave> slave;

    explicit TcpSlave(std::uint32_t seed) {
        map.fill_random(seed);
        ktx6sim::SlaveOptions o;
        o.tcp_host = "127.0.0.1";
        o.on_request = [this](const ktx6sim::SlaveRequest&) {
            const int n = ++requests;
            return on_request ? on_request(n) : 0;
        };
        slave = std::make_unique<ktx6sim::Slave>(map, o);
        std::string error;
        EXPECT_TRUE(slave->start(error)) << error;
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(slave->tcp_port()); }
};

// A slave that answers from a register map and, for one request, with an exception.
class ExceptionSlave {
public:
    ExceptionSlave(const ktx6sim::RegisterMap& map, int failing_request) : failing_(failing_request) {
        mapping_ = modbus_mapping_new(0, 0, 0x10000, 0);
        for (int r = 0; r < 0x10000; ++r) mapping_->tab_registers[r] = map.get(r);
        ctx_ = modbus_new_tcp("127.0.0.1", 0);
        listen_ = modbus_tcp_listen(ctx_, 1);
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ExceptionSlave() {
        shutdown(listen_, SHUT_RDWR);  // ends an accept still waiting
        thread_.join();
        close(listen_);
        modbus_free(ctx_);
        modbus_mapping_free(mapping_);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    void serve() {
        int s = listen_;
        if (modbus_tcp_accept(ctx_, &s) < 0) return;
        std::uint8_t req[MODBUS_TCP_MAX_ADU_LENGTH];
        int n = 0;
        for (int rc; (rc = modbus_receive(ctx_, req)) > 0;) {
            if (++n == failing_)
                modbus_reply_exception(ctx_, req, MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE);
            else
                modbus_reply(ctx_, req, rc, mapping_);
        }
        close(s);
    }
    int failing_;
    modbus_mapping_t* mapping_;
    modbus_t* ctx_;
    int listen_ = -1, port_ = 0;
    std::thread thread_;
};

}  // namespace

TEST(RunnerEndToEnd, TcpSnapshotsMatchTheRegistersAndAlarmLinesFollowChanges) {
    TempDir dir;
    TcpSlave sim(2024);
    // Side A alarm k=1 and side B circuit 12 active; k=17 too, cleared in round 2.
    sim.map.set(0x01B2, 0x0001);
    sim.map.set(0x01B3, 0x0001);
    for (int n = 0; n < 24; ++n) sim.map.set(0x4000 + n, 0), sim.map.set(0x4200 + n, 0);
    sim.map.set(0x4200 + 11, 0x0100);
    sim.map.set(0x01B4, 0), sim.map.set(0x01B5, 0);
    sim.on_request = [&](int n) {
        if (n == 32) sim.map.set(0x01B2, 0);  // round 2's first read: before its alarm block
        return 0;
    };
    ktx6sim::RegisterMap& m = sim.map;
    const std::string alarms = dir.file("alarms.jsonl");
    HostRun r = run_host({"--tcp", sim.address(), "--rounds", "2", "--interval", "0", "--alarms",
                      alarms, "--alarm-checks", "--output", "json", "-v"},
                     dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto snaps = snapshots(r.out);
    ASSERT_EQ(snaps.size(), 2u) << r.out;
    expect_snapshot_matches(snaps[1], m);
    // -v: the plug-in's own lines went to standard error.
    EXPECT_NE(r.err.find("KTX6::DeviceIoControl 801"), std::string::npos) << r.err;

    std::vector<Json::Value> checks, events;
    for (const auto& line : lines_of(slurp(alarms))) {
        Json::Value v = parse_json(line);
        ASSERT_TRUE(v.isObject()) << line;
        EXPECT_TRUE(is_iso_utc_ms(v["time"].asString())) << line;
        EXPECT_EQ(v["unit"].asInt(), 1) << line;
        (v.isMember("event") ? events : checks).push_back(v);
    }
    ASSERT_EQ(checks.size(), 224u);
    for (std::size_t i = 0; i < checks.size(); ++i) {
        EXPECT_EQ(checks[i]["round"].asUInt(), i / 112 + 1);
        EXPECT_EQ(checks[i]["seq"].asUInt(), i % 112 + 1);
    }
    EXPECT_EQ(checks[0]["id"].asString(), "406400201001");
    EXPECT_EQ(checks[0]["name"].asString(), "A面进线报警状态-C相缺相");
    EXPECT_TRUE(checks[0]["state"].asBool());
    EXPECT_EQ(checks[99]["id"].asString(), "406400101100");  // side B circuit 12
    EXPECT_TRUE(checks[99]["state"].asBool());
    // Round 1 raises the three; round 2 clears k=17 and changes nothing else.
    ASSERT_EQ(events.size(), 4u) << slurp(alarms);
    const char* expected[][3] = {{"1", "raised", "406400201001"},
                                 {"1", "raised", "406400201017"},
                                 {"1", "raised", "406400101100"},
                                 {"2", "cleared", "406400201017"}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(events[i]["round"].asString(), expected[i][0]);
        EXPECT_EQ(events[i]["event"].asString(), expected[i][1]);
        EXPECT_EQ(events[i]["id"].asString(), expected[i][2]);
    }
    EXPECT_EQ(events[1]["name"].asString(), "A面进线报警状态-B相过电流一级");

    // By default: no check lines, only what changed; the plug-in's lines go
    // to --log and nowhere else. k=17 stays clear now, so two alarms rise.
    const std::string quiet_alarms = dir.file("quiet-alarms.jsonl");
    const std::string log = dir.file("plugin.log");
    r = run_host({"--tcp", sim.address(), "--alarms", quiet_alarms, "--log", log, "--output",
                  "json"},
                 dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(slurp(log).find("KTX6::DeviceIoControl 801"), std::string::npos);
    std::vector<std::string> raised;
    for (const auto& line : lines_of(slurp(quiet_alarms))) {
        const Json::Value v = parse_json(line);
        EXPECT_EQ(v["event"].asString(), "raised") << line;
        EXPECT_TRUE(is_iso_utc_ms(v["time"].asString())) << line;
        EXPECT_EQ(v["unit"].asInt(), 1) << line;
        raised.push_back(v["id"].asString());
    }
    EXPECT_EQ(raised, (std::vector<std::string>{"406400201001", "406400101100"}));
    // Without --log or -v the plug-in's lines are dropped.
    r = run_host({"--tcp", sim.address(), "--output", "json"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(snapshots(r.out).size(), 1u);
}

TEST(RunnerEndToEnd, RtuOnAPtyPairPollsAndWrites) {
    TempDir dir;
    ktx6sim::RegisterMap map;
    map.fill_random(77);
    ktx6sim::SlaveOptions o;
    o.pty = true;
    o.baud = 115200;
    ktx6sim::Slave slave(map, o);
    std::string error;
    ASSERT_TRUE(slave.start(error)) << error;
    HostRun r = run_host({"--serial", slave.pty_path(), "--baud", "115200", "--rs485", "--write",
                          "0x4005=0x0100", "--rounds", "1", "--output", "json"},
                         dir);
    ASSERT_EQ(r.status, 0) << r.err;
    // A pty has no RS-485 mode: said once, and the run goes on.
    EXPECT_NE(r.err.find("no RS-485 mode; --rs485 ignored"), std::string::npos) << r.err;
    const auto out = lines_of(r.out);
    ASSERT_EQ(out.size(), 2u) << r.out;
    EXPECT_EQ(out[0], R"({"write":{"address":16389,"count":1,"given":"0x4005","result":1}})");
    EXPECT_EQ(map.get(0x4005), 0x0100);
    expect_snapshot_matches(parse_json(out[1]), map);
}

TEST(RunnerEndToEnd, WritesLandAndAreConfirmedOrReportedUnconfirmed) {
    TempDir dir;
    TcpSlave sim(5);
    HostRun r = run_host({"--tcp", sim.address(), "--write", "0x4300=1,2,3", "--write", "0x2C00=253"},
                     dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_of(r.out),
              (std::vector<std::string>{
                  R"({"write":{"address":17152,"count":3,"given":"0x4300","result":1}})",
                  R"({"write":{"address":11264,"count":1,"given":"0x2C00","result":1}})"}));
    EXPECT_EQ(sim.map.get(0x4300), 1);
    EXPECT_EQ(sim.map.get(0x4301), 2);
    EXPECT_EQ(sim.map.get(0x4302), 3);
    EXPECT_EQ(sim.map.get(0x2C00), 253);
    EXPECT_EQ(sim.requests.load(), 2) << "a write alone does not poll";

    // The instrument refuses a register outside its map: no confirmation.
    r = run_host({"--tcp", sim.address(), "--write", "0x0000=1"}, dir);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.out, "{\"write\":{\"address\":0,\"count\":1,\"given\":\"0x0000\",\"result\":-1}}\n");
}

TEST(RunnerEndToEnd, ASlaveThatFallsSilentMidRoundLeavesTheNextRoundComplete) {
    TempDir dir;
    TcpSlave sim(9);
    sim.on_request = [](int n) { return n == 10 ? 700 : 0; };  // past the runner's timeout
    HostRun r = run_host({"--output", "json", "--tcp", sim.address(), "--rounds", "2", "--interval", "1.5",
                      "--timeout-ms", "200", "--stats"},
                     dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("round 1 abandoned: timeout"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("round 2 abandoned"), std::string::npos) << r.err;
    const auto snaps = snapshots(r.out);
    ASSERT_EQ(snaps.size(), 1u);
    expect_snapshot_matches(snaps[0], sim.map);
    EXPECT_NE(r.err.find("\"timeouts\":1,"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\"rounds_completed\":1,\"rounds_abandoned\":1"), std::string::npos);
}

TEST(RunnerEndToEnd, AnExceptionMidRoundLeavesTheNextRoundComplete) {
    TempDir dir;
    ktx6sim::RegisterMap map;
    map.fill_random(11);
    ExceptionSlave slave(map, 7);
    HostRun r = run_host({"--output", "json", "--tcp", slave.address(), "--rounds", "2", "--interval", "0", "--stats"},
                     dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("round 1 abandoned: exception"), std::string::npos) << r.err;
    const auto snaps = snapshots(r.out);
    ASSERT_EQ(snaps.size(), 1u);
    expect_snapshot_matches(snaps[0], map);
    EXPECT_NE(r.err.find("\"exceptions\":1,"), std::string::npos) << r.err;
}

TEST(RunnerEndToEnd, ARestartedSlaveIsPolledAgain) {
    TempDir dir;
    TcpSlave sim(13);
    Process host(KTX6_HOST_PATH,
                 {"--output", "json", "--tcp", sim.address(), "--rounds", "8", "--interval", "0.3", "--timeout-ms",
                  "200", "--stats"},
                 dir, "restart");
    // After the first round, the slave goes away for a while and comes back.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (sim.requests < 31 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    sim.slave->stop();
    std::this_thread::sleep_for(700ms);
    std::string error;
    ASSERT_TRUE(sim.slave->start(error)) << error;
    ASSERT_EQ(host.wait(), 0) << host.err();
    const auto snaps = snapshots(host.out());
    EXPECT_GE(snaps.size(), 2u) << host.err();
    EXPECT_LT(snaps.size(), 8u) << "some round must have met the missing slave";
    EXPECT_EQ(host.err().find("round 8 abandoned"), std::string::npos) << host.err();
    expect_snapshot_matches(snaps.back(), sim.map);
}

TEST(RunnerEndToEnd, HistorySurvivesARestartAndServesTheCachedRecord) {
    TempDir dir;
    const std::string db = dir.file("history.db");
    std::string first;
    {
        TcpSlave sim(21);
        HostRun r = run_host({"--output", "json", "--tcp", sim.address(), "--history", db, "--data-id", "42"}, dir);
        ASSERT_EQ(r.status, 0) << r.err;
        first = r.out;
        ASSERT_EQ(snapshots(first).size(), 1u);
    }
    // A second run against an instrument that never answers still has the snapshot.
    TcpSlave silent(22);
    silent.on_request = [](int) { return 500; };
    HostRun r = run_host({"--output", "json", "--tcp", silent.address(), "--history", db, "--data-id", "42",
                      "--timeout-ms", "100"},
                     dir);
    EXPECT_EQ(r.status, 4) << r.err;  // no round completed
    const auto snaps = snapshots(r.out);
    ASSERT_EQ(snaps.size(), 1u) << r.out;
    Json::Value cached = snaps[0], live = parse_json(first);
    cached.removeMember("更新时间");  // the device stamps a loaded record anew
    live.removeMember("更新时间");
    EXPECT_EQ(cached, live);

    // Another data id has no record; the loaded one was not stored twice.
    r = run_host({"--output", "json", "--tcp", silent.address(), "--history", db, "--data-id", "43", "--timeout-ms",
                  "100"},
                 dir);
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.out, "");
    ktx6host::HistoryStore store;
    std::string error;
    ASSERT_TRUE(store.open(db, error)) << error;
    EXPECT_EQ(store.count(42, error), 1);
    EXPECT_EQ(store.count(43, error), 0);
    EXPECT_EQ(store.newest(42, error)->record.size(), 4491u);

    // With the instrument back: the cached snapshot first, then the round's, which is stored.
    TcpSlave back(23);
    r = run_host({"--output", "json", "--tcp", back.address(), "--history", db, "--data-id", "42"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto both = snapshots(r.out);
    ASSERT_EQ(both.size(), 2u);
    expect_snapshot_matches(both[1], back.map);
    EXPECT_EQ(store.count(42, error), 2);
}

TEST(RunnerEndToEnd, TheDemoShowsAFullTableWithoutATerminal) {
    TempDir dir;
    HostRun r = run_host({"--rounds", "2", "--interval", "0", "--output", "table"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "no cursor control off a terminal";
    std::size_t tables = 0;
    for (std::size_t at = 0; (at = r.out.find("Circuits, side A", at)) != std::string::npos; ++at)
        ++tables;
    EXPECT_EQ(tables, 2u);
    for (const char* text : {"demo: simulated instrument, RTU 115200 8N1", "Phase voltage",
                             "Cabinet   temperature", "Active alarms: 0", "\n24 ",
                             "rounds 1 completed / 0 abandoned", "rounds 2 completed"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text;
    EXPECT_EQ(r.out.find("KTX6::DeviceIoControl"), std::string::npos);
}

TEST(RunnerEndToEnd, BadInputGivesOneLineAndANonZeroStatus) {
    TempDir dir;
    {
        std::ofstream(dir.file("bad.json")) << "{\"appSetting\": {\"b_mode\": 1},}";
        std::ofstream(dir.file("list.json")) << "[1, 2]";
    }
    const std::string closed = "127.0.0.1:" + std::to_string(free_port());
    // Arguments, exit status, text of the one error line.
    const struct {
        std::vector<std::string> args;
        int status;
        const char* text;
    } cases[] = {
        {{"--rounds", "many"}, 2, "--rounds"},
        {{"--frobnicate"}, 2, "unknown option --frobnicate"},
        {{"--settings", dir.file("missing.json")}, 2, "cannot read settings file"},
        {{"--settings", dir.file("bad.json")}, 2, "is not valid JSON"},
        {{"--settings", dir.file("list.json")}, 2, "must hold a JSON object"},
        {{"--serial", dir.file("no-such-tty")}, 1, "cannot open serial device"},
        {{"--tcp", closed, "--timeout-ms", "300"}, 1, "cannot reach"},
        {{"--plugin", dir.file("bad.json")}, 1, "cannot load plug-in"},
        {{"--history", dir.file("no/such/dir/h.db")}, 1, "cannot open history database"},
        {{"--unit", "0"}, 2, "expected a unit id 1-247"},
    };
    for (const auto& c : cases) {
        HostRun r = run_host(c.args, dir);
        SCOPED_TRACE(c.args[0]);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, "");
        const auto err = lines_of(r.err);
        ASSERT_EQ(err.size(), 1u) << r.err;
        EXPECT_EQ(err[0].rfind("ktx6-host: ", 0), 0u) << err[0];
        EXPECT_NE(err[0].find(c.text), std::string::npos) << err[0];
        // The file, host or value it names is named no more than once.
        const std::string& named = c.args.size() > 1 ? c.args[1] : c.args[0];
        std::size_t times = 0;
        for (std::size_t at = 0; (at = err[0].find(named, at)) != std::string::npos; at += named.size())
            ++times;
        EXPECT_LE(times, 1u) << err[0];
    }
    // The device that cannot be opened or reached is named once.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--serial", dir.file("no-such-tty")},
          std::vector<std::string>{"--tcp", closed, "--timeout-ms", "300"}}) {
        const std::string err = run_host(args, dir).err;
        const auto first = err.find(args[1]);
        EXPECT_NE(first, std::string::npos) << err;
        EXPECT_EQ(err.find(args[1], first + 1), std::string::npos) << err;
    }
}

// --check-settings says what a run with --settings would do with the file,
// and refuses it with the run's own line.
TEST(RunnerEndToEnd, TheSettingsCheckRefusesWhatARunRefusesInTheSameWords) {
    TempDir dir;
    {
        std::ofstream(dir.file("dup.json")) << R"({"appSetting":{"b_mode":1},"appSetting":{"b_mode":3}})";
        std::ofstream(dir.file("comment.json")) << "{\"appSetting\": {\"b_mode\": 1 // mode\n}}";
        std::ofstream(dir.file("big.json")) << "{\"x\": \"" << std::string(6 << 20, 'a') << "\"}";
        std::ofstream(dir.file("deep.json")) << std::string(150000, '[') << std::string(150000, ']');
        std::ofstream(dir.file("fine.json")) << R"({"appSetting": {"b_mode": 3}})";
    }
    mkdir(dir.file("a-dir").c_str(), 0755);
    const struct {
        std::string file;
        int check_status;  // the run's is 2 for any refusal
        std::string text;
    } cases[] = {
        {dir.file("dup.json"), 2, "is not valid JSON: Line 1, Column 28: Duplicate key: 'appSetting'"},
        {dir.file("comment.json"), 2, "is not valid JSON: Line 1, Column 29: a comment"},
        {dir.file("big.json"), 2, ": larger than 1 MiB; not a settings file"},
        {"/dev/zero", 2, "settings /dev/zero: larger than 1 MiB; not a settings file"},
        {dir.file("deep.json"), 2, ": nested too deeply (line 1)"},
        {dir.file("a-dir"), 1, "cannot read settings file " + dir.file("a-dir") + ": Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const HostRun check = run_host({"--check-settings", c.file}, dir);
        const HostRun run = run_host(
            {"--settings", c.file, "--rounds", "1", "--interval", "0", "--log", "/dev/null"}, dir);
        EXPECT_EQ(check.status, c.check_status) << check.err;
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_EQ(check.out, "");
        EXPECT_EQ(lines_of(check.err).size(), 1u) << check.err;
        EXPECT_NE(check.err.find(c.text), std::string::npos) << check.err;
        EXPECT_EQ(check.err, run.err);
    }
    const std::string fine = dir.file("fine.json");
    const HostRun check = run_host({"--check-settings", fine}, dir);
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_EQ(check.out, fine + ": ok\n");
    const HostRun run =
        run_host({"--settings", fine, "--rounds", "1", "--interval", "0", "--log", "/dev/null"}, dir);
    EXPECT_EQ(run.status, 0) << run.err;
}

#ifdef KTX6_SIM_PATH
// The simulator's first line, the port it bound; "" when none comes in 20 s.
std::string first_line(const Process& sim) {
    std::string first;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (first.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        first = sim.out();
    }
    return first.substr(0, first.find('\n'));
}

TEST(RunnerEndToEnd, AgainstTheSimulatorProgram) {
    TempDir dir;
    Process sim(KTX6_SIM_PATH, {"--tcp", "127.0.0.1:0"}, dir, "sim");
    const std::string first = first_line(sim);
    const std::string port = first.substr(first.find_last_not_of("0123456789") + 1);
    ASSERT_FALSE(port.empty()) << "first line: " << first << "\n" << sim.err();
    HostRun r = run_host({"--tcp", "127.0.0.1:" + port, "--output", "json", "--rounds", "3",
                      "--interval", "0"},
                     dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(snapshots(r.out).size(), 3u);
    kill(sim.pid(), SIGTERM);
    EXPECT_NE(sim.wait(10s), -2);
}

// The demo and ktx6-sim are the same instrument: a confirmed write stays in
// the registers while the readings move on, and every later round reads it.
TEST(RunnerEndToEnd, AConfirmedWriteIsReadBackInTheNextRoundOfTheDemoAndTheSimulator) {
    TempDir dir;
    Process sim(KTX6_SIM_PATH, {"--tcp", "127.0.0.1:0"}, dir, "sim");
    const std::string port = first_line(sim);
    ASSERT_FALSE(port.empty()) << sim.err();
    // A snapshot is rebuilt only for a round that ends in a later second: two
    // seconds apart, the second round's does even if the first round was slow.
    const std::vector<std::string> run = {"--write", "0x1001=1234", "--rounds", "2", "--interval",
                                          "2", "--output", "json"};
    for (const std::vector<std::string>& link :
         {std::vector<std::string>{}, std::vector<std::string>{"--tcp", "127.0.0.1:" + port}}) {
        SCOPED_TRACE(link.empty() ? "the demo" : "ktx6-sim");
        std::vector<std::string> args = link;
        args.insert(args.end(), run.begin(), run.end());
        HostRun r = run_host(args, dir);
        ASSERT_EQ(r.status, 0) << r.err;
        const auto out = lines_of(r.out);
        ASSERT_EQ(out.size(), 3u) << r.out;
        EXPECT_EQ(out[0], R"({"write":{"address":4097,"count":1,"given":"0x1001","result":1}})");
        for (int round = 1; round <= 2; ++round) {
            const Json::Value s = parse_json(out[static_cast<std::size_t>(round)]);
            // Registers 0x1000-0x1001: side A circuit 1's voltage, 0 in its high half.
            EXPECT_EQ(s["A面出线1路回路数据-电压"].asDouble(), 1234.0) << "round " << round;
            EXPECT_NE(s["A面出线2路回路数据-电压"].asDouble(), 1234.0);
        }
        // The other readings move on (the energies only as their power
        // adds up, which a second does not show at a circuit's 0.01 kWh).
        Json::Value first = parse_json(out[1]), second = parse_json(out[2]);
        for (Json::Value* s : {&first, &second}) {
            s->removeMember("更新时间");
            s->removeMember("A面出线1路回路数据-电压");
        }
        EXPECT_NE(first, second) << "the other readings move on";
    }
    kill(sim.pid(), SIGTERM);
    EXPECT_NE(sim.wait(10s), -2);
}
#endif

TEST(RunnerEndToEnd, SeveralUnitsOnOneLinkTakeTurnsAndKeepTheirOwnValues) {
    TempDir dir;
    ktx6sim::RegisterMap map;
    map.fill_random(31);
    std::mutex mu;
    std::vector<int> units_seen;  // the unit of every request, in order
    ktx6sim::SlaveOptions o;
    o.tcp_host = "127.0.0.1";
    o.units = {1, 2, 3, 7};  // unit 7 answers too, but is not polled
    o.on_request = [&](const ktx6sim::SlaveRequest& r) {
        // One map serves every unit: each sees its own cabinet temperature.
        map.set(0x01A8, static_cast<std::uint16_t>(10 * r.unit));
        std::lock_guard<std::mutex> lock(mu);
        units_seen.push_back(r.unit);
        return 0;
    };
    ktx6sim::Slave slave(map, o);
    std::string error;
    ASSERT_TRUE(slave.start(error)) << error;
    const std::string alarms = dir.file("alarms.jsonl");
    HostRun r = run_host({"--tcp", "127.0.0.1:" + std::to_string(slave.tcp_port()), "--unit",
                          "2,1,3", "--data-id", "40", "--rounds", "2", "--interval", "0",
                          "--output", "json", "--stats", "--alarms", alarms, "--alarm-checks"},
                         dir);
    ASSERT_EQ(r.status, 0) << r.err;

    // A pass is one device's whole round after the other's, in --unit order.
    std::vector<int> expected;
    for (int round = 0; round < 2; ++round)
        for (int unit : {2, 1, 3}) expected.insert(expected.end(), 31, unit);
    {
        std::lock_guard<std::mutex> lock(mu);
        EXPECT_EQ(units_seen, expected);
    }
    const auto snaps = snapshots(r.out);
    ASSERT_EQ(snaps.size(), 6u) << r.out;
    const int order[] = {2, 1, 3};
    for (std::size_t i = 0; i < snaps.size(); ++i)
        EXPECT_EQ(snaps[i]["柜内温度"].asInt(), 10 * order[i % 3]) << "line " << i;
    expect_snapshot_matches(snaps[5], map);  // unit 3's, the last set

    // Stats: one line per device with its unit and data id, then the pass.
    std::vector<Json::Value> stats;
    for (const auto& line : lines_of(r.err))
        if (line.rfind("{\"stats\"", 0) == 0) stats.push_back(parse_json(line)["stats"]);
    ASSERT_EQ(stats.size(), 4u) << r.err;
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(stats[k]["unit"].asInt(), order[k]);
        EXPECT_EQ(stats[k]["data_id"].asInt(), 40 + k);
        EXPECT_EQ(stats[k]["requests"].asInt(), 62);
        EXPECT_EQ(stats[k]["rounds_completed"].asInt(), 2);
    }
    EXPECT_EQ(stats[3]["units"].asInt(), 3);
    EXPECT_GE(stats[3]["cycle_ms_median"].asDouble(), stats[0]["round_ms_median"].asDouble());

    // Alarm lines name their unit: 112 checks per device and round.
    std::map<int, int> checks;
    for (const auto& line : lines_of(slurp(alarms))) {
        Json::Value v = parse_json(line);
        ASSERT_TRUE(v.isObject() && v.isMember("unit")) << line;
        if (!v.isMember("event")) ++checks[v["unit"].asInt()];
    }
    EXPECT_EQ(checks, (std::map<int, int>{{1, 224}, {2, 224}, {3, 224}}));
}

TEST(RunnerEndToEnd, AUnitThatNeverAnswersKeepsItsPlaceAndFailsTheRun) {
    TempDir dir;
    TcpSlave sim(5);  // answers unit 1 only
    HostRun r = run_host({"--tcp", sim.address(), "--unit", "1,9", "--rounds", "2", "--interval",
                          "0", "--timeout-ms", "100", "--output", "json"},
                         dir);
    EXPECT_EQ(r.status, 4) << r.err;
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    for (int i = 0; i < 4; ++i) {
        if (i % 2 == 0)
            EXPECT_TRUE(parse_json(lines[i]).isMember("更新时间")) << lines[i];
        else
            EXPECT_EQ(lines[i], "null");
    }
    EXPECT_NE(r.err.find("ktx6-host: unit 9: no round completed (timeout)"), std::string::npos)
        << r.err;
}

namespace {

// Runs a shell command line, returning its standard output; the test fails
// when it exits non-zero.
std::string shell(const std::string& command, const TempDir& dir) {
    static int n = 0;
    Process p("/bin/sh", {"-c", command}, dir, "sh" + std::to_string(++n));
    EXPECT_EQ(p.wait(), 0) << command << "\n" << p.err();
    return p.out();
}

std::string put_file(const TempDir& dir, const std::string& name, const std::string& text) {
    const std::string path = dir.file(name);
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// A CSV file as rows of fields, read by Python's csv module.
Json::Value csv_rows(const std::string& path, const TempDir& dir) {
    return parse_json(shell(
        "python3 -c 'import csv, json, sys; "
        "print(json.dumps(list(csv.reader(open(sys.argv[1], newline=\"\", encoding=\"utf-8\")))))' " +
            path,
        dir));
}

// A TCP slave that serves units 1 to 3 from one map, each with its own
// cabinet temperature (10 × unit).
struct UnitsSlave {
    ktx6sim::RegisterMap map;
    std::unique_ptr<ktx6sim::Slave> slave;
    explicit UnitsSlave(std::uint32_t seed) {
        map.fill_random(seed);
        ktx6sim::SlaveOptions o;
        o.tcp_host = "127.0.0.1";
        o.units = {1, 2, 3};
        o.on_request = [this](const ktx6sim::SlaveRequest& r) {
            map.set(0x01A8, static_cast<std::uint16_t>(10 * r.unit));
            return 0;
        };
        slave = std::make_unique<ktx6sim::Slave>(map, o);
        std::string error;
        EXPECT_TRUE(slave->start(error)) << error;
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(slave->tcp_port()); }
};

}  // namespace

// jsonl with --raw: one envelope per device and round, read back with jq;
// UTF-8 as is; the values are the registers' as the snapshot has them.
TEST(RunnerOutputs, JsonlIsOneEnvelopePerDeviceAndRound) {
    TempDir dir;
    UnitsSlave sim(41);
    HostRun r = run_host({"--tcp", sim.address(), "--unit", "2,1", "--data-id", "7", "--rounds",
                          "2", "--interval", "0", "--output", "jsonl", "--raw"},
                         dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("\"A面进线-A相电压\":"), std::string::npos) << "UTF-8 written as is";
    EXPECT_EQ(r.out.find("\\u"), std::string::npos);
    const std::string file = put_file(dir, "out.jsonl", r.out);
    EXPECT_EQ(lines_of(shell("jq -r '[.time, .unit, .data_id, .round, .values[\"柜内温度\"]] | "
                             "@tsv' " + file + " | cut -f2-",
                             dir)),
              (std::vector<std::string>{"2\t7\t1\t20", "1\t8\t1\t10", "2\t7\t2\t20",
                                        "1\t8\t2\t10"}));
    for (const auto& time : lines_of(shell("jq -r .time " + file, dir)))
        EXPECT_TRUE(is_iso_utc_ms(time)) << time;
    EXPECT_EQ(shell("jq -r 'keys_unsorted | join(\",\")' " + file + " | sort -u", dir),
              "time,unit,data_id,round,values\n");
    // The last envelope's values, through jq, against the registers (unit 1: 10).
    Json::Value values = parse_json(shell("jq -c 'select(.unit == 1 and .round == 2) | .values' " +
                                          file, dir));
    sim.map.set(0x01A8, 10);
    expect_snapshot_matches(values, sim.map);
}

// --units: a profile replaces the default scales and names the state word's
// bits; a bad one is refused before any round, naming the file, line and key.
TEST(RunnerOutputs, AUnitProfileRescalesValuesAndNamesStateBits) {
    TempDir dir;
    TcpSlave sim(46);
    ktx6sim::plausible_values(sim.map, 0);
    sim.map.set(0x4000 + 2, 0x0100);  // circuit A3
    const std::string good = put_file(dir, "units.json",
        R"({"signals": {"feed_a.phase_*.voltage": {"scale": 0.01, "resolution": 0.01}},
            "state_bits": {"8": "switch open"}})");
    HostRun r = run_host({"--tcp", sim.address(), "--units", good, "--output", "jsonl"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const Json::Value v = parse_json(r.out)["values"];
    const auto pair = [&](int reg) {
        return static_cast<std::int32_t>((std::uint32_t{sim.map.get(reg)} << 16) | sim.map.get(reg + 1));
    };
    EXPECT_DOUBLE_EQ(v["feed_a.phase_a.voltage"].asDouble(), pair(0x0100) / 100.0);
    EXPECT_DOUBLE_EQ(v["feed_b.phase_a.voltage"].asDouble(), pair(0x0154) / 10.0);
    r = run_host({"--tcp", sim.address(), "--units", good, "--output", "table", "--view", "alarms"},
                 dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("A3 alarm (0x0100: switch open)"), std::string::npos) << r.out;

    const std::string bad = put_file(dir, "bad.json", "{\n  \"signals\": {\n    \"feed_a.phase_a.volt\": {}}}");
    r = run_host({"--tcp", sim.address(), "--units", bad}, dir);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(bad + ":3: feed_a.phase_a.volt: matches no signal id"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

// Values kept from the last complete round never read as live: once a
// round fails, every view says so, with the time its values are from.
TEST(RunnerOutputs, TheTableSaysNotLiveOnceARoundFails) {
    TempDir dir;
    for (const char* view : {"all", "summary"}) {
        TcpSlave sim(47);
        ktx6sim::plausible_values(sim.map, 0);
        sim.on_request = [](int n) { return n > 31 ? 400 : 0; };  // the second round times out
        HostRun r = run_host({"--tcp", sim.address(), "--rounds", "2", "--interval", "0",
                              "--timeout-ms", "100", "--output", "table", "--view", view},
                             dir);
        const std::size_t second = r.out.find("round 2");
        ASSERT_NE(second, std::string::npos) << r.out << r.err;
        EXPECT_EQ(r.out.substr(0, second).find("NOT LIVE"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("NOT LIVE: the last round failed (timeout); values as of ", second),
                  std::string::npos)
            << view << "\n" << r.out;
    }
}

// An interval shorter than a round is said once, after the first round.
TEST(RunnerOutputs, AnIntervalShorterThanARoundIsSaidOnce) {
    TempDir dir;
    TcpSlave sim(45);
    sim.on_request = [](int) { return 10; };  // 31 requests: over 0.3 s a round
    HostRun r = run_host({"--tcp", sim.address(), "--rounds", "3", "--interval", "0.1",
                          "--output", "jsonl"},
                         dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string said = "ktx6-host: interval 0.1 s is shorter than a round (";
    const auto at = r.err.find(said);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(said, at + 1), std::string::npos) << "once: " << r.err;
    r = run_host({"--tcp", sim.address(), "--rounds", "2", "--interval", "2", "--output", "jsonl"},
                 dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("shorter than a round"), std::string::npos) << r.err;
}

// jsonl by default: engineering values at their resolution under the
// signals' ids, an alarm true or false; --keys name keeps the names.
TEST(RunnerOutputs, JsonlCarriesEngineeringValuesUnderIds) {
    TempDir dir;
    TcpSlave sim(44);
    ktx6sim::plausible_values(sim.map, 0);
    sim.map.set(0x01B2, 0), sim.map.set(0x01B3, 1 << 4);  // A: alarm 5, phase B undervoltage
    HostRun r = run_host({"--tcp", sim.address(), "--output", "jsonl"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string file = put_file(dir, "eng.jsonl", r.out);
    // The envelope says how old its values are; a round just taken is fresh.
    EXPECT_EQ(shell("jq -r 'keys_unsorted | join(\",\")' " + file, dir),
              "time,unit,data_id,round,age_s,values\n");
    const double age = std::stod(shell("jq -r .age_s " + file, dir));
    EXPECT_GE(age, 0);
    EXPECT_LT(age, 60);
    const Json::Value v = parse_json(shell("jq -c .values " + file, dir));
    const auto pair = [&](int reg) {
        return static_cast<std::int32_t>((std::uint32_t{sim.map.get(reg)} << 16) | sim.map.get(reg + 1));
    };
    EXPECT_DOUBLE_EQ(v["feed_a.phase_a.voltage"].asDouble(), std::round(pair(0x0100)) / 10.0);
    EXPECT_DOUBLE_EQ(v["feed_a.frequency"].asDouble(), pair(0x010C) / 100.0);
    EXPECT_TRUE(v["feed_a.alarm.phase_b.undervoltage"].asBool());
    EXPECT_FALSE(v["feed_a.alarm.phase_a.undervoltage"].asBool());
    EXPECT_TRUE(v["cabinet.temperature"].isIntegral());
    EXPECT_FALSE(v.isMember("AlertArray"));
    EXPECT_TRUE(v["update_time"].isString());
    // The numbers read as their decimals, with no float noise: 219.8, not 219.80000000000001.
    const std::string text = shell("jq -c .values " + file, dir);
    EXPECT_EQ(text.find("0000000"), std::string::npos) << text.substr(0, 400);
    EXPECT_EQ(text.find("9999999"), std::string::npos) << text.substr(0, 400);

    r = run_host({"--tcp", sim.address(), "--output", "jsonl", "--keys", "name"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const Json::Value named = parse_json(shell("jq -c .values " + put_file(dir, "n.jsonl", r.out), dir));
    EXPECT_DOUBLE_EQ(named["A面进线-A相电压"].asDouble(), v["feed_a.phase_a.voltage"].asDouble());
    EXPECT_TRUE(named["A面进线报警状态-B相欠压"].asBool());
}

// csv: a header row, then one row per device and round; read back with a CSV
// reader, the values are the registers'.
TEST(RunnerOutputs, CsvHasAHeaderAndOneRowPerDeviceAndRound) {
    TempDir dir;
    UnitsSlave sim(43);
    const std::string voltage = "A面出线1路回路数据-电压";
    HostRun r = run_host({"--tcp", sim.address(), "--unit", "1,3", "--rounds", "2", "--interval",
                          "0", "--output", "csv", "--raw", "--signals",
                          "柜内温度," + voltage + ",更新时间"},
                         dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
              "time,unit,data_id,柜内温度," + voltage + ",更新时间\r\n")
        << "UTF-8 as is, rows end in CRLF";
    const Json::Value rows = csv_rows(put_file(dir, "out.csv", r.out), dir);
    ASSERT_EQ(rows.size(), 5u) << r.out;
    const std::vector<std::string> header{"time", "unit", "data_id", "柜内温度", voltage, "更新时间"};
    for (std::size_t i = 0; i < header.size(); ++i) EXPECT_EQ(rows[0][int(i)].asString(), header[i]);
    const auto pair = [&](int reg) {
        return static_cast<std::int32_t>((std::uint32_t{sim.map.get(reg)} << 16) | sim.map.get(reg + 1));
    };
    const int units[] = {1, 3, 1, 3};
    for (int k = 1; k <= 4; ++k) {
        const Json::Value& row = rows[k];
        ASSERT_EQ(row.size(), header.size());
        EXPECT_TRUE(is_iso_utc_ms(row[0].asString())) << row[0].asString();
        EXPECT_EQ(row[1].asString(), std::to_string(units[k - 1]));
        EXPECT_EQ(row[2].asString(), std::to_string(units[k - 1] == 1 ? 1 : 2));
        EXPECT_EQ(std::stod(row[3].asString()), 10 * units[k - 1]);  // "10.0", as the snapshot
        EXPECT_EQ(std::stod(row[4].asString()), static_cast<double>(static_cast<float>(pair(0x1000))));
        EXPECT_FALSE(row[5].asString().empty());
    }

    // Without --signals: every signal the plug-in publishes, the same in each row.
    r = run_host({"--tcp", sim.address(), "--output", "csv", "--raw"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const Json::Value all = csv_rows(put_file(dir, "all.csv", r.out), dir);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_GT(all[0].size(), 800u);
    EXPECT_EQ(all[1].size(), all[0].size());

    // By default: engineering values under "id (unit)", signals named by id or
    // name, and every column in the ids' order, circuits 1, 2, ... 10.
    r = run_host({"--tcp", sim.address(), "--unit", "1", "--output", "csv", "--signals",
                  "feed_a.phase_a.voltage," + voltage + ",柜内温度"},
                 dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const Json::Value eng = csv_rows(put_file(dir, "eng.csv", r.out), dir);
    ASSERT_EQ(eng.size(), 2u) << r.out;
    EXPECT_EQ(eng[0][3].asString(), "feed_a.phase_a.voltage (V)");
    EXPECT_EQ(eng[0][4].asString(), "circuit_a01.voltage (V)");
    EXPECT_EQ(eng[0][5].asString(), "cabinet.temperature (°C)");
    char volts[32];
    std::snprintf(volts, sizeof volts, "%.1f", static_cast<float>(pair(0x0100)) * 0.1);
    EXPECT_EQ(eng[1][3].asString(), volts);
    EXPECT_EQ(eng[1][5].asString(), "10");
    r = run_host({"--tcp", sim.address(), "--unit", "1", "--output", "csv"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const Json::Value every = csv_rows(put_file(dir, "every.csv", r.out), dir);
    std::vector<std::string> currents;
    for (const auto& h : every[0])
        if (h.asString().rfind("circuit_a", 0) == 0 &&
            h.asString().find(".current (A)") != std::string::npos)
            currents.push_back(h.asString());
    ASSERT_EQ(currents.size(), 24u);
    EXPECT_EQ(currents[1], "circuit_a02.current (A)");
    EXPECT_EQ(currents[9], "circuit_a10.current (A)");

    // A name the plug-in does not publish is a bad option, before any round.
    r = run_host({"--tcp", sim.address(), "--output", "csv", "--signals", "电压"}, dir);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("no signal named '电压'"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

// --read: raw registers in decimal and hex from each unit, as mbpoll shows
// them; a register the instrument lacks names the exception.
TEST(RunnerBench, ReadShowsRawRegistersOfEachUnit) {
    TempDir dir;
    UnitsSlave sim(47);
    sim.map.set(0x1001, 0xBEEF);
    HostRun r = run_host({"--tcp", sim.address(), "--unit", "1,2", "--read", "0x01A8,2", "--read",
                          "4097"},
                         dir);
    ASSERT_EQ(r.status, 0) << r.err;
    char line[6][80];
    int k = 0;
    for (int unit : {1, 2}) {
        std::snprintf(line[k++], sizeof line[0], "unit %3d  register 0x01A8   424:  %5u  0x%04X",
                      unit, 10u * unit, 10u * unit);
        std::snprintf(line[k++], sizeof line[0], "unit %3d  register 0x01A9   425:  %5u  0x%04X",
                      unit, unsigned{sim.map.get(0x01A9)}, unsigned{sim.map.get(0x01A9)});
        std::snprintf(line[k++], sizeof line[0], "unit %3d  register 0x1001  4097:  48879  0xBEEF",
                      unit);
    }
    EXPECT_EQ(lines_of(r.out), std::vector<std::string>(line, line + 6));

    r = run_host({"--tcp", sim.address(), "--read", "0x0000,4"}, dir);
    EXPECT_EQ(r.status, 4);
    EXPECT_NE(r.err.find("unit 1: read 0x0000,4: exception 2 (illegal data address) reading 4 "
                         "from register 0x0000"),
              std::string::npos)
        << r.err;
}

// --write ... --verify reads the registers back in the same run; a write the
// instrument confirms but does not keep fails the run.
TEST(RunnerBench, WriteVerifyReadsTheRegistersBack) {
    TempDir dir;
    TcpSlave sim(53);
    HostRun r = run_host({"--tcp", sim.address(), "--write", "0x1001=1234,5678", "--verify"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto out = lines_of(r.out);
    ASSERT_EQ(out.size(), 2u) << r.out;
    EXPECT_EQ(parse_json(out[0])["write"]["given"].asString(), "0x1001");
    const Json::Value v = parse_json(out[1])["verify"];
    EXPECT_TRUE(v["match"].asBool()) << out[1];
    EXPECT_EQ(v["read"][0].asInt(), sim.map.get(0x1001));
    EXPECT_EQ(v["read"][1].asInt(), 5678);

    // The instrument answers the write but puts something else there.
    sim.on_request = [&](int) {
        sim.map.set(0x1005, 1);
        return 0;
    };
    r = run_host({"--tcp", sim.address(), "--write", "4101=77", "--verify"}, dir);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_FALSE(parse_json(lines_of(r.out).at(1))["verify"]["match"].asBool()) << r.out;
    EXPECT_NE(r.err.find("verify 4101: the registers read back differ"), std::string::npos) << r.err;
}

// Under --rounds 0 a first connection that fails is not fatal: the link is
// tried again with its backoff, and polls once the instrument is there.
TEST(RunnerBench, ForeverRetriesAFirstConnectionThatFails) {
    TempDir dir;
    const int port = free_port();
    Process host(KTX6_HOST_PATH,
                 {"--tcp", "127.0.0.1:" + std::to_string(port), "--rounds", "0", "--interval",
                  "0.2", "--output", "jsonl", "--raw", "--timeout-ms", "300"},
                 dir, "forever");
    std::this_thread::sleep_for(700ms);
    ASSERT_TRUE(host.running()) << host.err();
    ktx6sim::RegisterMap map;
    map.fill_random(59);
    ktx6sim::SlaveOptions o;
    o.tcp_host = "127.0.0.1";
    o.tcp_port = port;
    ktx6sim::Slave slave(map, o);
    std::string error;
    ASSERT_TRUE(slave.start(error)) << error;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (host.out().find("\"round\"") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait(), 0) << host.err();
    EXPECT_NE(host.err().find("abandoned: link down"), std::string::npos) << host.err();
    const auto lines = lines_of(host.out());
    ASSERT_FALSE(lines.empty()) << host.err();
    expect_snapshot_matches(parse_json(lines.back())["values"], map);
}

namespace {

// A tmux server of the test's own, on its own socket, for one pane of a
// given size; taken down with the test.
class TmuxPane {
public:
    TmuxPane(const TempDir& dir, int width, int height, const std::string& command)
        : dir_(dir), socket_("ktx6-test-" + std::to_string(getpid()) + "-" + std::to_string(++n_)) {
        shell(tmux() + " -f /dev/null new-session -d -x " + std::to_string(width) + " -y " +
                  std::to_string(height) + " " + quoted(command),
              dir_);
    }
    ~TmuxPane() {
        Process p("/bin/sh", {"-c", tmux() + " kill-server"}, dir_, "tmux-kill");
        p.wait();
    }
    // The pane's text; with escapes, the colours as well.
    std::string capture(bool escapes = false) const {
        return shell(tmux() + " capture-pane -p" + (escapes ? " -e" : "") + " -t 0", dir_);
    }
    // Waits until the pane shows `text`.
    bool wait_for(const std::string& text) const {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (capture().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

private:
    std::string tmux() const { return "tmux -L " + socket_; }
    static std::string quoted(const std::string& s) { return "'" + s + "'"; }
    const TempDir& dir_;
    std::string socket_;
    static inline int n_ = 0;
};

std::vector<std::string> words_of(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// Columns a captured line takes: East Asian wide characters count two.
int columns_of(const std::string& line) {
    int columns = 0;
    for (std::size_t i = 0; i < line.size();) {
        const auto b = static_cast<unsigned char>(line[i]);
        const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        columns += n == 3 && b >= 0xE3 ? 2 : 1;  // U+3000 and up: CJK
        i += n;
    }
    return columns;
}

}  // namespace

// The table in a terminal of 80×24 and 120×40: no line wider than the pane,
// every circuit row still splits into its fields, red where a circuit is not
// ok unless NO_COLOR is set.
TEST(RunnerView, FitsThePaneAndKeepsItsFieldsApart) {
    TempDir dir;
    TcpSlave sim(61);
    // Random readings, wide as they come; of the states, only side A circuit
    // 3 is not ok, and one feed alarm is on (its name in Chinese).
    for (int n = 0; n < 24; ++n) sim.map.set(0x4000 + n, 0), sim.map.set(0x4200 + n, 0);
    sim.map.set(0x4000 + 2, 0x0100);
    sim.map.set(0x01B2, 0), sim.map.set(0x01B3, 0x0001);
    sim.map.set(0x01B4, 0), sim.map.set(0x01B5, 0);
    // The plug-in's own numbers, as wide as registers make them.
    const std::string host = std::string(KTX6_HOST_PATH) + " --tcp " + sim.address() +
                             " --output table --raw --rounds 0 --interval 0.3";
    const struct {
        int width, height;
        const char* view;
    } panes[] = {{80, 24, "all"},   {80, 24, "summary"}, {80, 24, "circuits"}, {80, 24, "feeds"},
                 {120, 40, "all"}, {120, 40, "circuits"}, {120, 40, "alarms"}};
    for (const auto& pane : panes) {
        SCOPED_TRACE(std::to_string(pane.width) + "x" + std::to_string(pane.height) + " " +
                     pane.view);
        TmuxPane tmux(dir, pane.width, pane.height, host + " --view " + pane.view);
        ASSERT_TRUE(tmux.wait_for("round 2")) << tmux.capture();
        const std::string screen = tmux.capture();
        const auto lines = lines_of(screen);
        EXPECT_LE(lines.size(), static_cast<std::size_t>(pane.height));
        EXPECT_EQ(lines.at(0).rfind("KTX6 data id 1", 0), 0u) << screen;
        std::size_t circuit_rows = 0;
        for (const auto& line : lines) {
            EXPECT_LE(columns_of(line), pane.width) << line;
            const auto bar = line.find("│");
            for (const std::string& half :
                 {line.substr(0, bar), bar == std::string::npos ? "" : line.substr(bar + 3)}) {
                const auto w = words_of(half);
                // A circuit row: its number first, then its state.
                if (w.size() < 2 || w[0].find_first_not_of("0123456789") != std::string::npos ||
                    (w[1] != "ok" && w[1] != "0100"))
                    continue;
                ++circuit_rows;
                EXPECT_EQ(w.size(), 8u) << line;
            }
        }
        if (std::string(pane.view) == "circuits") {
            EXPECT_GT(circuit_rows, 10u) << screen;
        }
        if (std::string(pane.view) == "alarms") {
            EXPECT_NE(screen.find("A面进线报警状态-C相缺相"), std::string::npos) << screen;
            EXPECT_NE(screen.find("A3 0100"), std::string::npos) << screen;
            EXPECT_NE(tmux.capture(true).find("\x1b[31m"), std::string::npos) << "red";
        }
    }
    TmuxPane plain(dir, 120, 40, "env NO_COLOR=1 " + host + " --view alarms");
    ASSERT_TRUE(plain.wait_for("round 2")) << plain.capture();
    EXPECT_NE(plain.capture().find("A3 0100"), std::string::npos);
    EXPECT_EQ(plain.capture(true).find("\x1b[31m"), std::string::npos) << "NO_COLOR honoured";
}

// What a person reads by default: engineering values with their units, at
// 80×24 and 160×50, from an instrument with plausible readings.
TEST(RunnerView, ShowsEngineeringValuesWithUnitsInThePane) {
    TempDir dir;
    TcpSlave sim(62);
    ktx6sim::plausible_values(sim.map, 0);
    for (int n = 0; n < 24; ++n) sim.map.set(0x4000 + n, 0), sim.map.set(0x4200 + n, 0);
    for (int r = 0x01B2; r <= 0x01B5; ++r) sim.map.set(r, 0);
    sim.map.set(0x4000 + 2, 0x0100);  // circuit A3 not ok
    const std::string host = std::string(KTX6_HOST_PATH) + " --tcp " + sim.address() +
                             " --output table --rounds 0 --interval 0.3";
    {
        TmuxPane tmux(dir, 160, 50, host);
        ASSERT_TRUE(tmux.wait_for("round 2")) << tmux.capture();
        const std::string screen = tmux.capture();
        for (const char* text : {"Phase voltage (V)", "Frequency (Hz)", "Power factor",
                                 "temperature", " °C", " %RH", "Active alarms: 1"})
            EXPECT_NE(screen.find(text), std::string::npos) << text << "\n" << screen;
    }
    for (const auto& [width, height] : {std::pair{80, 24}, std::pair{160, 50}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        TmuxPane tmux(dir, width, height, host + " --view circuits");
        ASSERT_TRUE(tmux.wait_for("round 2")) << tmux.capture();
        const std::string screen = tmux.capture();
        for (const char* text : {"U/V", "I/A", "P/W", "Temp/°C", "3 alarm (0x0100)"})
            EXPECT_NE(screen.find(text), std::string::npos) << text << "\n" << screen;
        std::size_t rows = 0;
        for (const auto& line : lines_of(screen)) {
            EXPECT_LE(columns_of(line), width) << line;
            const auto bar = line.find("│");
            for (const std::string& half :
                 {line.substr(0, bar), bar == std::string::npos ? "" : line.substr(bar + 3)}) {
                const auto w = words_of(half);
                if (w.size() < 2 || w[0].find_first_not_of("0123456789") != std::string::npos ||
                    (w[1] != "ok" && w[1] != "alarm"))
                    continue;
                ++rows;
                // n, state ("alarm (0x0100)" is two words), U, I, P, PF, Temp, kWh.
                const std::size_t u = w[1] == "alarm" ? 3 : 2;
                ASSERT_EQ(w.size(), u + 6) << line;
                const double volts = std::stod(w[u]);
                EXPECT_GT(volts, 150) << line;
                EXPECT_LT(volts, 300) << line;
                EXPECT_NE(w[u].find('.'), std::string::npos) << "0.1 V: " << line;
            }
        }
        EXPECT_GT(rows, 10u) << screen;
    }
}
