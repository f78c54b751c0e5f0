// Faults on the wire, end to end: the simulator program answers one request
// of a polling round with a fault, over TCP and over RTU on a pseudo-terminal,
// and the runner program polls it. Whatever the fault, the runner must not
// crash or hang, no partial or foreign record may reach the history or a
// snapshot, the round after the fault completes, and the counters name the
// fault. Every process is waited for by its pid and killed when it overstays.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include "support/json_text.h"
#include "support/process.h"
#include "acquisition/poll_plan.h"
#include "sim/readings.h"
#include "sim/register_map.h"
#include "sim/slave.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A run that takes longer has hung (an emulator and the sanitizers included).
constexpr auto kRunLimit = 40s;
// The simulator's readings: fixed, from this seed.
constexpr unsigned kSeed = 7;
constexpr std::uint32_t kDataId = 5;
// Round 2's ninth read (register 4258, 108 registers) gets the fault.
constexpr int kFaultRequest = 31 + 9;
constexpr int kFaultRegister = 4258;
constexpr int kRequestsPerRound = 31;

enum class Wire { Tcp, Pty };

using testsupport::lines_of;
using testsupport::parse_json;
using testsupport::Process;
using testsupport::slurp;
struct TempDir : testsupport::TempDir {
    TempDir() : testsupport::TempDir("ktx6-faults") {}
};

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Waits until `done` holds, at most `limit`.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = kRunLimit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The simulator program on the chosen wire; its first line names the endpoint.
struct Simulator {
    Simulator(Wire wire, const std::vector<std::string>& extra, const TempDir& dir)
        : wire(wire), process(KTX6_SIM_PATH, args(wire, extra), dir, "sim") {}

    static std::vector<std::string> args(Wire wire, const std::vector<std::string>& extra) {
        std::vector<std::string> a = wire == Wire::Tcp
                                         ? std::vector<std::string>{"--tcp", "127.0.0.1:0"}
                                         : std::vector<std::string>{"--pty", "--baud", "115200"};
        a.insert(a.end(), {"--static", "--seed", std::to_string(kSeed)});
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }

    // The runner's options that reach it; empty when it named no endpoint.
    std::vector<std::string> link() {
        std::string first;
        eventually([&] {
            first = process.out();
            return first.find('\n') != std::string::npos || !process.running();
        });
        first = first.substr(0, first.find('\n'));
        if (first.empty()) return {};
        if (wire == Wire::Tcp) return {"--tcp", "127.0.0.1:" + first};
        return {"--serial", first, "--baud", "115200"};
    }

    Wire wire;
    Process process;
};

// The registers the simulator serves with --static --seed kSeed.
const ktx6sim::RegisterMap& served() {
    static ktx6sim::RegisterMap map;
    static const bool filled = (ktx6sim::plausible_values(map, kSeed), true);
    (void)filled;
    return map;
}

// Every record in the history: exactly the record of a complete round of the
// simulator's registers, nothing partial, nothing from elsewhere.
int expect_history_whole(const std::string& db) {
    sqlite3* h = nullptr;
    EXPECT_EQ(sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(h, "SELECT data_id, record FROM device_history ORDER BY id", -1,
                                 &st, nullptr),
              SQLITE_OK);
    int records = 0;
    while (st && sqlite3_step(st) == SQLITE_ROW) {
        ++records;
        SCOPED_TRACE("record " + std::to_string(records));
        EXPECT_EQ(sqlite3_column_int64(st, 0), kDataId);
        const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(st, 1));
        const int length = sqlite3_column_bytes(st, 1);
        if (length != 4491) {
            ADD_FAILURE() << "a record of " << length << " bytes";
            continue;
        }
        std::uint32_t id = 0;
        std::memcpy(&id, bytes, sizeof id);
        EXPECT_EQ(id, kDataId);
        for (const auto& block : ktx6::kPollPlan) {
            std::vector<std::uint16_t> words(static_cast<std::size_t>(block.count));
            std::memcpy(words.data(), bytes + block.offset, 2 * words.size());
            std::vector<std::uint16_t> want;
            served().read(block.first, block.count, want);
            EXPECT_EQ(words, want) << "block at register " << block.first;
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(h);
    return records;
}

std::int32_t pair(int reg) {
    const auto& m = served();
    return static_cast<std::int32_t>((std::uint32_t{m.get(reg)} << 16) | m.get(reg + 1));
}

// Every line on the runner's standard output is a whole snapshot of the
// simulator's registers: members from the first block to the last.
int expect_snapshots_whole(const std::string& out) {
    const auto& m = served();
    int n = 0;
    for (const auto& line : lines_of(out)) {
        ++n;
        const Json::Value s = parse_json(line);
        if (!s.isObject() || !s.isMember("更新时间")) {
            ADD_FAILURE() << "not a snapshot: " << line;
            continue;
        }
        EXPECT_EQ(s["A面进线-A相电压"].asDouble(), static_cast<double>(static_cast<float>(pair(0x0100))));
        EXPECT_EQ(s["柜内温度"].asDouble(), m.get(0x01A8));
        EXPECT_EQ(s["B面出线12路回路数据-电压"].asDouble(),
                  static_cast<double>(static_cast<float>(pair(0x2000 + 0x36 * 3 + 18 * 2))));
        EXPECT_EQ(s["A面出线-第1路报警及开关状态"].asDouble(), m.get(0x4000));
        EXPECT_EQ(s["B面出线-电流24"].asDouble(), m.get(0x6300 + 23));
        EXPECT_EQ(s["B面出线-第24路开关量电压"].asDouble(), m.get(0x2B00 + 23));
    }
    return n;
}

// The runner's --stats line.
Json::Value stats_of(const std::string& err) {
    for (const auto& line : lines_of(err))
        if (line.rfind("{\"stats\":", 0) == 0) return parse_json(line)["stats"];
    return Json::Value();
}

constexpr const char* kErrorCounters[] = {"timeouts",     "exceptions",  "crc_errors",
                                          "length_errors", "link_errors"};

struct FaultCase {
    const char* name;   // the test's name
    const char* fault;  // --fault, applied to request kFaultRequest
    bool tcp, pty;      // the wires it applies to
    const char* tcp_counter;
    const char* pty_counter;
    const char* tcp_outcome;  // "round 2 abandoned: ..."
    const char* pty_outcome;
    // The request of the round that fails on each wire: the faulty one (0) or the next (1).
    int tcp_failed_request;
    int pty_failed_request;
};

/* Fault, wires, counter and outcome on each wire, failing request on each
   wire. On RTU extra bytes spoil the reply after the faulty one, which is
   whole itself; TCP refuses a reply with bytes behind it. */
const FaultCase kCases[] = {
    {"NoReply", "no-reply", true, true, "timeouts", "timeouts", "timeout", "timeout", 0, 0},
    {"LateReply", "late:ms=300", true, true, "timeouts", "timeouts", "timeout", "timeout", 0, 0},
    {"Exception", "exception:code=4", true, true, "exceptions", "exceptions",
     "exception 4 (server device failure)", "exception 4 (server device failure)", 0, 0},
    {"ExceptionCode0", "exception:code=0", true, true, "length_errors", "length_errors",
     "bad length", "bad length", 0, 0},
    {"BadCrc", "bad-crc", false, true, nullptr, "crc_errors", nullptr, "bad crc", 0, 0},
    {"ShortFrame", "short", true, true, "length_errors", "length_errors", "bad length",
     "bad length", 0, 0},
    {"CutFrame", "cut", true, true, "timeouts", "timeouts", "timeout", "timeout", 0, 0},
    {"EchoedRequest", "echo", true, true, "timeouts", "timeouts", "timeout", "timeout", 0, 0},
    {"OtherUnit", "wrong-unit", true, true, "length_errors", "length_errors", "bad length",
     "bad length", 0, 0},
    {"ExtraBytes", "extra-bytes:bytes=3", true, true, "length_errors", "crc_errors", "bad length",
     "bad crc", 0, 1},
    {"DroppedConnection", "drop", true, false, "link_errors", nullptr, "link down", nullptr, 0, 0},
    {"Restart", "restart:ms=150", true, true, "link_errors", "timeouts", "link down", "timeout", 0, 0},
};

struct Param {
    const FaultCase* c;
    Wire wire;
};

std::vector<Param> params() {
    std::vector<Param> all;
    for (const auto& c : kCases) {
        if (c.tcp) all.push_back({&c, Wire::Tcp});
        if (c.pty) all.push_back({&c, Wire::Pty});
    }
    return all;
}

void PrintTo(const Param& p, std::ostream* os) {
    *os << p.c->fault << (p.wire == Wire::Tcp ? " over TCP" : " over RTU on a pty");
}

void PrintTo(Wire w, std::ostream* os) { *os << (w == Wire::Tcp ? "TCP" : "RTU on a pty"); }

class WireFault : public testing::TestWithParam<Param> {};

TEST_P(WireFault, TheRoundAfterCompletesAndNothingPartialIsKept) {
    const FaultCase& c = *GetParam().c;
    const Wire wire = GetParam().wire;
    const bool tcp = wire == Wire::Tcp;
    TempDir dir;
    Simulator sim(wire, {"--fault", std::string(c.fault) + ":request=" + std::to_string(kFaultRequest)},
                  dir);
    auto args = sim.link();
    ASSERT_FALSE(args.empty()) << sim.process.err();
    const std::string db = dir.file("history.db");
    args.insert(args.end(), {"--rounds", "3", "--interval", "0.5", "--timeout-ms", "200", "--output",
                             "json", "--stats", "--history", db, "--data-id",
                             std::to_string(kDataId), "--log", dir.file("plugin.log")});
    Process host(KTX6_HOST_PATH, args, dir, "host");
    const int status = host.wait();
    const std::string err = host.err();
    ASSERT_EQ(status, 0) << "killed (-1) or ended by a signal (128+): " << err;

    // The fault went out once, at the request meant.
    EXPECT_TRUE(sim.process.running()) << sim.process.err();
    EXPECT_EQ(occurrences(sim.process.err(), "ktx6-sim: fault "), 1u) << sim.process.err();
    EXPECT_NE(sim.process.err().find("on function 3, register " + std::to_string(kFaultRegister)),
              std::string::npos)
        << sim.process.err();

    // Round 2 alone was abandoned, for the reason the fault gives, and the
    // message names the block that failed and its first register.
    const std::string outcome = tcp ? c.tcp_outcome : c.pty_outcome;
    const int block = kFaultRequest - 31 + (tcp ? c.tcp_failed_request : c.pty_failed_request);  // 1-based, of 31
    char where[64];
    std::snprintf(where, sizeof where, " in block %d of 31, first register 0x%04X", block,
                  ktx6::kPollPlan[block - 1].first);
    // A lost link also says when the next attempt comes.
    const std::string then = outcome == "link down" ? "; retrying in 0.5 s" : "";
    EXPECT_NE(err.find("round 2 abandoned: " + outcome + where + then + "\n"), std::string::npos)
        << err;
    EXPECT_EQ(occurrences(err, " abandoned"), 1u) << err;

    const Json::Value stats = stats_of(err);
    ASSERT_TRUE(stats.isObject()) << err;
    EXPECT_EQ(stats["rounds_completed"].asInt(), 2) << err;
    EXPECT_EQ(stats["rounds_abandoned"].asInt(), 1) << err;
    const int requests =
        2 * kRequestsPerRound + 9 + (tcp ? c.tcp_failed_request : c.pty_failed_request);
    EXPECT_EQ(stats["requests"].asInt(), requests) << err;
    EXPECT_EQ(stats["replies"].asInt(), requests - 1) << err;
    const std::string counter = tcp ? c.tcp_counter : c.pty_counter;
    for (const char* name : kErrorCounters)
        EXPECT_EQ(stats[name].asInt(), name == counter ? 1 : 0) << name << ": " << err;
    // A lost connection is opened again; anything else on the line is drained.
    if (counter == "link_errors") {
        EXPECT_EQ(stats["reconnects"].asInt(), 1) << err;
    } else if (counter != "exceptions") {
        EXPECT_EQ(stats["flushes"].asInt(), 1) << err;
    }

    EXPECT_EQ(expect_snapshots_whole(host.out()), 2) << host.out();
    EXPECT_EQ(expect_history_whole(db), 2);
}

std::string param_name(const testing::TestParamInfo<Param>& info) {
    return std::string(info.param.c->name) + (info.param.wire == Wire::Tcp ? "_Tcp" : "_Pty");
}

INSTANTIATE_TEST_SUITE_P(Faults, WireFault, testing::ValuesIn(params()), param_name);

// Writes the control file whole: the simulator never reads half a file.
void write_control(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".new";
    std::ofstream(tmp) << text;
    ASSERT_EQ(std::rename(tmp.c_str(), path.c_str()), 0);
}

class WireFaultControl : public testing::TestWithParam<Wire> {};

TEST_P(WireFaultControl, TheControlFileSwitchesAFaultOnAndOffMidRun) {
    TempDir dir;
    const std::string control = dir.file("faults");
    Simulator sim(GetParam(), {"--control", control}, dir);
    auto args = sim.link();
    ASSERT_FALSE(args.empty()) << sim.process.err();
    const std::string db = dir.file("history.db");
    args.insert(args.end(), {"--rounds", "6", "--interval", "0.4", "--timeout-ms", "200", "--output",
                             "json", "--stats", "--history", db, "--data-id",
                             std::to_string(kDataId), "--log", dir.file("plugin.log")});
    Process host(KTX6_HOST_PATH, args, dir, "host");
    // After the first snapshot the instrument falls silent; after the first
    // abandoned round it answers again.
    ASSERT_TRUE(eventually([&] { return !host.out().empty() || !host.running(); }));
    write_control(control, "# switched on by the test\nno-reply\n");
    ASSERT_TRUE(eventually([&] {
        return host.err().find(" abandoned: timeout") != std::string::npos || !host.running();
    }));
    write_control(control, "none\n");
    ASSERT_EQ(host.wait(), 0) << host.err();
    const std::string err = host.err();
    EXPECT_EQ(occurrences(sim.process.err(), "ktx6-sim: control file: 1 fault\n"), 1u)
        << sim.process.err();
    EXPECT_EQ(occurrences(sim.process.err(), "ktx6-sim: control file: no faults\n"), 1u)
        << sim.process.err();

    const Json::Value stats = stats_of(err);
    ASSERT_TRUE(stats.isObject()) << err;
    const int completed = stats["rounds_completed"].asInt();
    const int abandoned = stats["rounds_abandoned"].asInt();
    EXPECT_EQ(completed + abandoned, 6);
    EXPECT_GE(abandoned, 1);
    EXPECT_GE(completed, 2);
    EXPECT_EQ(stats["timeouts"].asInt(), abandoned) << err;
    EXPECT_EQ(err.find("round 6 abandoned"), std::string::npos) << err;
    EXPECT_EQ(expect_snapshots_whole(host.out()), completed);
    EXPECT_EQ(expect_history_whole(db), completed);
}

INSTANTIATE_TEST_SUITE_P(Wires, WireFaultControl, testing::Values(Wire::Tcp, Wire::Pty),
                         [](const testing::TestParamInfo<Wire>& info) {
                             return info.param == Wire::Tcp ? "Tcp" : "Pty";
                         });

// A reply later than the link's drain after a timeout (the timeout again and
// the longest frame) meets the next round's first read. RTU frames carry no
// transaction: two blocks of 84 registers open a round, so the late reply and
// the one behind it pass as those two, and the third block, of another size,
// ends that round. TCP refuses the late reply's transaction at once. Either
// way no record of that round leaves the device.
TEST_P(WireFaultControl, AReplyLaterThanTheDrainNeverCompletesARound) {
    TempDir dir;
    // Round 2's second read (84 registers), answered after the next round began:
    // the drain ends 800 ms after the request (820 on RTU), and the next read
    // then waits 400 ms; 1000 ms is well inside.
    Simulator sim(GetParam(), {"--fault", "late:ms=1000:request=33"}, dir);
    auto args = sim.link();
    ASSERT_FALSE(args.empty()) << sim.process.err();
    const std::string db = dir.file("history.db");
    args.insert(args.end(), {"--rounds", "4", "--interval", "0", "--timeout-ms", "400", "--output",
                             "json", "--stats", "--history", db, "--data-id",
                             std::to_string(kDataId), "--log", dir.file("plugin.log")});
    Process host(KTX6_HOST_PATH, args, dir, "host");
    ASSERT_EQ(host.wait(), 0) << host.err();
    const std::string err = host.err();
    EXPECT_NE(err.find("round 2 abandoned: timeout in block 2 of 31, first register 0x0154\n"),
              std::string::npos) << err;
    // Which of round 3's blocks meets the late reply depends on the timing.
    EXPECT_NE(err.find("round 3 abandoned: bad length in block "), std::string::npos) << err;
    const Json::Value stats = stats_of(err);
    EXPECT_EQ(stats["rounds_completed"].asInt(), 2) << err;
    EXPECT_EQ(stats["timeouts"].asInt(), 1) << err;
    EXPECT_EQ(stats["length_errors"].asInt(), 1) << err;
    // Round 3 failed at its first read (TCP) or its third (RTU).
    EXPECT_EQ(stats["requests"].asInt(),
              2 * kRequestsPerRound + 2 + (GetParam() == Wire::Tcp ? 1 : 3))
        << err;
    EXPECT_EQ(expect_snapshots_whole(host.out()), 2);
    EXPECT_EQ(expect_history_whole(db), 2);
}

TEST(WireFaultOptions, TheSimulatorRefusesFaultsItCannotPutOnItsWire) {
    TempDir dir;
    /* Endpoint, fault, what the one error line says. */
    const struct {
        Wire wire;
        const char* fault;
        const char* text;
    } cases[] = {
        {Wire::Tcp, "bad-crc", "TCP frames carry no CRC"},
        {Wire::Pty, "drop", "only TCP has a connection to drop"},
        {Wire::Tcp, "garbled", "unknown fault 'garbled'"},
        {Wire::Tcp, "late:ms=soon", "ms takes a number"},
        {Wire::Tcp, "exception:code=256", "code takes a number in 0..255"},
        {Wire::Tcp, "no-reply:sometimes", "unknown parameter 'sometimes'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        Simulator sim(c.wire, {"--fault", c.fault}, dir);
        EXPECT_EQ(sim.process.wait(20s), 2);
        EXPECT_EQ(sim.process.out(), "");
        const auto err = lines_of(sim.process.err());
        ASSERT_EQ(err.size(), 1u) << sim.process.err();
        EXPECT_NE(err[0].find(c.text), std::string::npos) << err[0];
    }
}

// A write is confirmed only by its own echo. The simulator's faults spoil it
// after the registers were written: the runner must not report it confirmed.
TEST(WireFaultWrites, AWriteWhoseEchoIsSpoiledIsNeverConfirmed) {
    /* Wire, fault, --write, what the runner says of it. */
    const struct {
        Wire wire;
        const char* fault;
        const char* write;
        const char* line;
    } cases[] = {
        // The echo of 0x06 is the request itself: a proper reply.
        {Wire::Tcp, "echo", "0x4300=7", R"({"write":{"address":17152,"count":1,"given":"0x4300","result":1}})"},
        // 0x10 sent back whole: its header counts more than an echo.
        {Wire::Tcp, "echo", "0x4300=7,8,9", R"({"write":{"address":17152,"count":3,"given":"0x4300","result":-1}})"},
        {Wire::Pty, "echo", "0x4300=7,8,9", R"({"write":{"address":17152,"count":3,"given":"0x4300","result":-1}})"},
        {Wire::Tcp, "extra-bytes", "0x4300=7", R"({"write":{"address":17152,"count":1,"given":"0x4300","result":-1}})"},
        {Wire::Tcp, "extra-bytes", "0x4300=7,8,9",
         R"({"write":{"address":17152,"count":3,"given":"0x4300","result":-1}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fault) + " on --write " + c.write +
                     (c.wire == Wire::Tcp ? " over TCP" : " over RTU"));
        TempDir dir;  // each simulator's first line in a file of its own
        Simulator sim(c.wire, {"--fault", c.fault}, dir);
        auto args = sim.link();
        ASSERT_FALSE(args.empty()) << sim.process.err();
        args.insert(args.end(), {"--write", c.write, "--timeout-ms", "200", "--log",
                                 dir.file("plugin.log")});
        Process host(KTX6_HOST_PATH, args, dir, "host");
        const int status = host.wait();
        EXPECT_EQ(lines_of(host.out()), std::vector<std::string>{c.line}) << host.err();
        EXPECT_EQ(status, std::string(c.line).find("\"result\":1") != std::string::npos ? 0 : 3)
            << host.err();
    }
}

// The live instrument: an alarm raised and cleared through the control file
// while a runner polls reaches the runner's alarm output as two events.
TEST(LiveInstrument, AnAlarmFromTheControlFileIsRaisedThenClearedInTheRunnersAlarmOutput) {
    TempDir dir;
    const std::string control = dir.file("control");
    Simulator sim(Wire::Tcp, {"--control", control}, dir);
    auto args = sim.link();
    ASSERT_FALSE(args.empty()) << sim.process.err();
    const std::string alarms = dir.file("alarms.jsonl");
    args.insert(args.end(), {"--rounds", "40", "--interval", "0.1", "--alarms", alarms, "--output",
                             "json", "--log", dir.file("plugin.log")});
    Process host(KTX6_HOST_PATH, args, dir, "host");
    // Side A's incoming-line alarm 5 ("B相欠压") and side B's circuit 12.
    const auto event = [&](const char* kind, const char* id) {
        for (const auto& line : lines_of(slurp(alarms))) {
            const Json::Value v = parse_json(line);
            if (v["event"].asString() == kind && v["id"].asString() == id) return true;
        }
        return false;
    };
    ASSERT_TRUE(eventually([&] { return !host.out().empty() || !host.running(); }));  // a round done
    write_control(control, "alarm A:5 on\ncircuit B:12 0x0100\n");
    ASSERT_TRUE(eventually([&] { return event("raised", "406400201005") || !host.running(); }))
        << slurp(alarms);
    EXPECT_TRUE(event("raised", "406400101100")) << "side B circuit 12: check 100";
    write_control(control, "alarm A:5 off\n");
    ASSERT_TRUE(eventually([&] { return event("cleared", "406400201005") || !host.running(); }))
        << slurp(alarms);
    EXPECT_FALSE(event("cleared", "406400101100")) << "a register set stays as it was set";
    kill(host.pid(), SIGTERM);
    host.wait();
    for (const char* line : {"control file: alarm A:5 on", "control file: circuit B:12 0x0100",
                             "control file: alarm A:5 off"})
        EXPECT_NE(sim.process.err().find(line), std::string::npos) << sim.process.err();
    for (const auto& line : lines_of(slurp(alarms))) {
        const Json::Value v = parse_json(line);
        if (v["id"].asString() == "406400201005" && v.isMember("event")) {
            EXPECT_EQ(v["name"].asString(), "A面进线报警状态-B相欠压");
        }
    }
}

}  // namespace
