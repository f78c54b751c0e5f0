// The runner's pieces on their own: options, history store, alarm tracker
// and table view.
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>

#include "output/csv.h"
#include "support/process.h"
#include "runner/alarm_log.h"
#include "history/history.h"
#include "tools/ktx6-host/options.h"
#include "tools/ktx6-host/service_notify.h"
#include "tools/ktx6-host/table_view.h"
#include "tools/ktx6-host/text_width.h"

using namespace ktx6host;

namespace {

// Takes the arguments by value, so that the program name can go in front without touching the
// caller's list. The vector holds bare pointers: the strings behind them must outlive the call.
// With tty left at false, a test sees the same defaults whether or not it runs in a terminal.
ParseResult parse(std::vector<const char*> args, Options& o, std::string& error,
                  bool tty = false) {
    args.insert(args.begin(), "ktx6-host");
    return parse_options(static_cast<int>(args.size()), args.data(), tty, o, error);
}

// Fixes the base's argument, so that a test needs no more than a plain local; the tests build
// their file names from its path member.
struct TempDir : testsupport::TempDir {
    TempDir() : testsupport::TempDir("ktx6-runner-test") {}
};

}  // namespace

TEST(RunnerOptions, DefaultsAreTheDemoOneRoundAndOutputByTerminal) {
    Options o;
    std::string error;
    // An empty command line is a valid one. The two parses here differ in the tty flag alone,
    // which turns the default output from jsonl to table.
    ASSERT_EQ(parse({}, o, error, false), ParseResult::Run);
    EXPECT_EQ(o.connection, Connection::Demo);
    EXPECT_EQ(o.link.baud, kDemoBaud);
    EXPECT_EQ(o.rounds, 1u);
    EXPECT_TRUE(o.poll);
    EXPECT_EQ(o.output, "jsonl");
    EXPECT_EQ(o.data_id, 1u);
    Options t;
    ASSERT_EQ(parse({}, t, error, true), ParseResult::Run);
    EXPECT_EQ(t.output, "table");
}

TEST(RunnerOptions, TransportsAndSettings) {
    Options o;
    std::string error;
    // Mixes the two spellings of an option, --baud=19200 in one argument and --parity E in two,
    // and gives the data id in hexadecimal. --rounds 0 is accepted as a count, the same value that
    // --serve has by default.
    ASSERT_EQ(parse({"--serial", "/dev/ttyUSB0", "--baud=19200", "--parity", "E", "--stop-bits",
                     "2", "--unit", "7", "--timeout-ms", "250", "--function", "4", "--rs485",
                     "--data-id", "0x01020304", "--rounds", "0", "--interval", "2.5"},
                    o, error),
              ParseResult::Run)
        << error;
    EXPECT_EQ(o.connection, Connection::Serial);
    EXPECT_EQ(o.link.serial_device, "/dev/ttyUSB0");
    EXPECT_EQ(o.link.baud, 19200);
    EXPECT_EQ(o.link.parity, 'E');
    EXPECT_EQ(o.link.stop_bits, 2);
    EXPECT_EQ(o.link.unit, 7);
    EXPECT_EQ(o.link.timeout_ms, 250);
    EXPECT_EQ(o.link.read_function, 4);
    EXPECT_TRUE(o.link.rs485);
    EXPECT_EQ(o.data_id, 0x01020304u);
    EXPECT_EQ(o.rounds, 0u);
    EXPECT_DOUBLE_EQ(o.interval, 2.5);

    Options t;
    // The brackets tell the colons of an IPv6 address from the one before the port. They are not
    // part of the host that is stored: [::1]:1502 becomes ::1 and 1502.
    ASSERT_EQ(parse({"--tcp", "[::1]:1502"}, t, error), ParseResult::Run) << error;
    EXPECT_EQ(t.link.tcp_host, "::1");
    EXPECT_EQ(t.link.tcp_port, 1502);
    EXPECT_EQ(t.link.baud, 9600) << "the demo's speed is for the demo only";
    // Host, then port, 502 when none is given.
    const struct {
        const char* arg;
        const char* host;
        int port;
    } tcp[] = {{"[::1]", "::1", 502}, {"[fe80::1]:5020", "fe80::1", 5020},
               {"localhost", "localhost", 502}, {"10.0.0.7:1502", "10.0.0.7", 1502}};
    // A fresh Options for each case, so that a port from the case before cannot pass for the
    // default of 502.
    for (const auto& c : tcp) {
        Options x;
        ASSERT_EQ(parse({"--tcp", c.arg}, x, error), ParseResult::Run) << c.arg << ": " << error;
        EXPECT_EQ(x.link.tcp_host, c.host);
        EXPECT_EQ(x.link.tcp_port, c.port);
    }
}

// The round count alone cannot tell a run that just writes from one that polls, since its default
// is 1. The poll flag carries that: --write clears it, and an explicit --rounds next to --write
// keeps it set.
TEST(RunnerOptions, WriteAloneDoesNotPollWithRoundsItDoes) {
    Options o;
    std::string error;
    // Address and values each take hexadecimal or decimal, and a comma list writes consecutive
    // registers: 16=1,2,3 is one write of three values from address 16. A repeated --write adds an
    // entry, in the order given.
    ASSERT_EQ(parse({"--write", "0x4000=0x100", "--write", "16=1,2,3"}, o, error),
              ParseResult::Run);
    EXPECT_FALSE(o.poll);
    ASSERT_EQ(o.writes.size(), 2u);
    EXPECT_EQ(o.writes[0].address, 0x4000);
    EXPECT_EQ(o.writes[0].values, std::vector<std::uint16_t>{0x100});
    // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
    // commas in the list would otherwise split it into several macro arguments.
    EXPECT_EQ(o.writes[1].values, (std::vector<std::uint16_t>{1, 2, 3}));
    Options p;
    ASSERT_EQ(parse({"--write", "1=2", "--rounds", "2"}, p, error), ParseResult::Run);
    EXPECT_TRUE(p.poll);
    EXPECT_EQ(p.rounds, 2u);
}

TEST(RunnerOptions, SeveralUnitsInTheOrderGiven) {
    Options o;
    std::string error;
    // The list keeps the order given, unsorted, and takes hexadecimal, so 0x10 is unit 16. The
    // link starts with the first unit of the list, here 5. A single --unit fills both places too,
    // so code that walks the list needs no special case for one unit.
    ASSERT_EQ(parse({"--tcp", "h:1", "--unit", "5,2,0x10"}, o, error), ParseResult::Run) << error;
    EXPECT_EQ(o.units, (std::vector<int>{5, 2, 16}));
    EXPECT_EQ(o.link.unit, 5);
    Options one;
    ASSERT_EQ(parse({"--unit", "3"}, one, error), ParseResult::Run);
    EXPECT_EQ(one.units, std::vector<int>{3});
    EXPECT_EQ(one.link.unit, 3);
}

TEST(RunnerOptions, ServeBindsTheLoopbackAndPollsForEver) {
    std::string error;
    Options o;
    ASSERT_EQ(parse({"--serve", "8080"}, o, error), ParseResult::Run) << error;
    EXPECT_TRUE(o.serve);
    EXPECT_EQ(o.serve_host, "127.0.0.1");
    EXPECT_EQ(o.serve_port, 8080);
    EXPECT_EQ(o.rounds, 0u);
    Options v6;
    // Port 0 is valid for a listening socket, where the system picks a free port, while --tcp
    // takes 1-65535, as a client needs a real port to connect to.
    ASSERT_EQ(parse({"--serve", "[::1]:0", "--rounds", "5"}, v6, error), ParseResult::Run);
    EXPECT_EQ(v6.serve_host, "::1");
    EXPECT_EQ(v6.serve_port, 0);
    EXPECT_EQ(v6.rounds, 5u);
}

// --tcp HOST is port 502, as every Modbus TCP tool has it.
TEST(RunnerOptions, TcpHostsWithAndWithoutAPort) {
    const std::tuple<const char*, const char*, int> cases[] = {
        {"localhost", "localhost", 502},   {"10.0.0.7:1502", "10.0.0.7", 1502},
        {"[::1]", "::1", 502},             {"[::1]:15020", "::1", 15020},
        {"[fe80::1]", "fe80::1", 502},     {"gw.example:502", "gw.example", 502},
    };
    for (const auto& [arg, host, port] : cases) {
        Options o;
        std::string error;
        ASSERT_EQ(parse({"--tcp", arg}, o, error), ParseResult::Run) << arg << ": " << error;
        EXPECT_EQ(o.link.tcp_host, host) << arg;
        EXPECT_EQ(o.link.tcp_port, port) << arg;
    }
}

TEST(RunnerOptions, BadOptionsGiveOneLineErrors) {
    // Arguments, a text the error must hold.
    const std::vector<std::pair<std::vector<const char*>, const char*>> cases = {
        {{"--bogus"}, "unknown option --bogus"},
        {{"stray"}, "unexpected argument"},
        {{"--rounds"}, "needs a value"},
        {{"--rounds", "-1"}, "--rounds"},
        {{"--rounds", "3x"}, "--rounds"},
        {{"--interval", "nan"}, "--interval"},
        {{"--output", "xml"}, "json, jsonl, csv, table or prom"},
        {{"--serve", "70000"}, "--serve: expected [HOST:]PORT"},
        {{"--serve", ":8080"}, "--serve: expected [HOST:]PORT"},
        {{"--serve", "0.0.0.0:"}, "--serve: expected [HOST:]PORT"},
        {{"--serve", "localhost:http"}, "--serve: expected [HOST:]PORT"},
        {{"--metrics-file", ""}, "a path is needed"},
        {{"--history-keep", "7"}, "--history-keep needs --history"},
        {{"--history", "h.db", "--history-keep", "0"}, "expected days, more than 0"},
        {{"--history", "h.db", "--history-keep", "a week"}, "expected days"},
        {{"--history", "h.db", "--history-keep", "7x"}, "or an age: 7d, 12h, 30m"},
        {{"--history", "h.db", "--history-keep", "0d"}, "expected days, more than 0"},
        {{"--history", "h.db", "--history-keep", "d"}, "expected days"},
        {{"--history", "h.db", "--history-keep", "-1d"}, "expected days"},
        {{"--history-max-size", "512M"}, "--history-max-size needs --history"},
        {{"--history", "h.db", "--history-max-size", "0"}, "a size of 1M or more"},
        {{"--history", "h.db", "--history-max-size", "1023K"}, "a size of 1M or more"},
        {{"--history", "h.db", "--history-max-size", "5Q"}, "K, M, G, T (powers of 1024)"},
        {{"--history", "h.db", "--history-max-size", "-1G"}, "a size of 1M or more"},
        {{"--history", "h.db", "--history-max-size", "M"}, "a size of 1M or more"},
        {{"--signals", "柜内温度"}, "--output csv"},
        {{"--output", "csv", "--signals", "a,,b"}, "signal names"},
        {{"--view", "feeds", "--output", "json"}, "--output table"},
        {{"--view", "everything"}, "summary, feeds, circuits or alarms"},
        {{"--verify"}, "give --write"},
        {{"--read", "x"}, "ADDR[,COUNT]"},
        {{"--read", "16,0"}, "count must be 1-125"},
        {{"--read", "16,126"}, "count must be 1-125"},
        {{"--read", "65535,2"}, "past 65535"},
        {{"--read", "1,2,3"}, "ADDR[,COUNT]"},
        {{"--unit", "0"}, "unit id 1-247"},
        {{"--parity", "X", "--serial", "/dev/ttyS0"}, "N, E or O"},
        {{"--stop-bits", "3"}, "1 or 2"},
        {{"--function", "6"}, "3 or 4"},
        {{"--unit", "248"}, "--unit"},
        {{"--unit", "1,2,1"}, "unit 1 is given twice"},
        {{"--unit", "1,0"}, "unit ids 1-247"},
        {{"--unit", "1,"}, "unit ids 1-247"},
        {{"--unit", "1,2", "--write", "1=2"}, "give one --unit"},
        {{"--unit", "1,2", "--data-id", "4294967295"}, "run past"},
        {{"--tcp", "::1"}, "looks like an IPv6 address: write it [::1] or [::1]:502"},
        {{"--tcp", "[::1"}, "expected [IPV6] or [IPV6]:PORT"},
        {{"--tcp", "[::1]502"}, "expected [IPV6] or [IPV6]:PORT"},
        {{"--tcp", ":502"}, "expected HOST[:PORT]"},
        {{"--tcp", "localhost:70000"}, "a port 1-65535"},
        {{"--tcp", ""}, "HOST"},
        {{"--tcp", "h:1", "--serial", "/dev/ttyS0"}, "exclude"},
        {{"--tcp", "h:1", "--baud", "9600"}, "--serial only"},
        {{"--parity", "E"}, "need --serial"},
        {{"--stats=1"}, "takes no value"},
        {{"--data-id", "4294967296"}, "--data-id"},
        {{"--write", "16"}, "ADDRESS=VALUE"},
        {{"--write", "16=65536"}, "0-65535"},
        {{"--write", "65536=1"}, "address"},
        {{"--write", "65535=1,2"}, "past register 65535"},
        {{"--write", "1=2,,3"}, "value"},
        {{"--write", "0x=1"}, "address"},
    };
    // Each case must fail, name its cause and stay on one line. The checks are EXPECT, not ASSERT,
    // so one wrong message does not hide the cases after it. The label is just the first argument,
    // so cases that start with the same option are told apart by the error text printed with it.
    for (const auto& [args, text] : cases) {
        Options o;
        std::string error;
        EXPECT_EQ(parse(args, o, error), ParseResult::Error) << args[0];
        EXPECT_NE(error.find(text), std::string::npos) << args[0] << ": " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
    std::string many = "0=";
    // The loop includes its upper bound, so it builds one value more than the limit: for a limit
    // of 123 the text is 0= followed by 124 ones. The first value goes without a comma, since an
    // empty value is an error of its own and would hide the one tested here.
    for (int i = 0; i <= kMaxWriteValues; ++i) many += (i ? ",1" : "1");
    Options o;
    std::string error;
    // The pointer from c_str() stays valid through the call because the string outlives it and is
    // not changed in between.
    EXPECT_EQ(parse({"--write", many.c_str()}, o, error), ParseResult::Error);
    EXPECT_NE(error.find("at most 123"), std::string::npos) << error;
}

TEST(RunnerHistory, SavesAndServesTheNewestPerDataIdAcrossReopen) {
    TempDir dir;
    const std::string db = dir.path + "/history.db";
    std::string error;
    {
        // This store lives in a block of its own, so it is destroyed before the second one opens
        // the same file. What is read later therefore comes from the file, not from the first
        // store's memory.
        HistoryStore h;
        ASSERT_TRUE(h.open(db, error)) << error;
        const std::vector<unsigned char> a(4491, 0xA1), b(4491, 0xB2), c(10, 0xC3);
        ASSERT_EQ(h.save(7, a.data(), a.size(), error), SaveResult::Saved) << error;
        ASSERT_EQ(h.save(8, c.data(), c.size(), error), SaveResult::Saved) << error;
        // The second record for id 7 comes after the one for id 8, so the order of saving is 7, 8,
        // 7. A lookup that ignored the id, or returned the first match, would give the wrong
        // bytes: a is filled with 0xA1, b with 0xB2. The count is per id too, 2 and not 3.
        ASSERT_EQ(h.save(7, b.data(), b.size(), error), SaveResult::Saved) << error;
        EXPECT_EQ(h.count(7, error), 2);
    }
    HistoryStore h;
    ASSERT_TRUE(h.open(db, error)) << error;
    auto newest = h.newest(7, error);
    ASSERT_TRUE(newest) << error;
    EXPECT_EQ(newest->data_id, 7u);
    EXPECT_EQ(newest->record, std::vector<unsigned char>(4491, 0xB2));
    // Ten characters of date, the T, twelve of time down to the milliseconds, and the Z make 24. A
    // fixed width in UTC lets the stamps sort as text.
    EXPECT_EQ(newest->saved_at.size(), 24u) << newest->saved_at;  // 2026-01-02T03:04:05.678Z
    EXPECT_EQ(newest->saved_at.back(), 'Z');
    EXPECT_EQ(h.newest(8, error)->record.size(), 10u);
    // An id with no records gives an empty result and leaves the error text empty. That is how a
    // caller tells nothing saved yet from a failed read, so both must be looked at.
    EXPECT_FALSE(h.newest(9, error));
    EXPECT_TRUE(error.empty()) << error;
}

TEST(RunnerHistory, UnopenableDatabaseIsAnError) {
    TempDir dir;
    HistoryStore h;
    std::string error;
    EXPECT_FALSE(h.open(dir.path + "/no/such/dir/history.db", error));
    EXPECT_NE(error.find("cannot open history database " + dir.path + "/no/such/dir/history.db"), std::string::npos) << error;
    const std::string junk = dir.path + "/junk.db";
    // The file exists and can be read but is no database, so this open fails for another reason
    // than the missing directory above. The quotes keep the shell from splitting the path.
    ASSERT_EQ(std::system(("printf 'not a database at all, just text.......' > '" + junk + "'")
                              .c_str()),
              0);
    // Without this the message of the first failure would still be there, and the last check would
    // pass whatever the second open does.
    error.clear();
    EXPECT_FALSE(h.open(junk, error));
    EXPECT_FALSE(error.empty());
}

// The events of a round as the alarm log writes them.
std::vector<std::string> lines(const std::vector<AlarmEvent>& events) {
    std::vector<std::string> out;
    // Keeps the tracker's order, so a comparison with a list checks the sequence of the events as
    // well as their text.
    for (const AlarmEvent& e : events) out.push_back(alarm_event_json(e));
    return out;
}

TEST(RunnerAlarms, LinesAndEventsAcrossRounds) {
    AlarmTracker t;
    // check() returns its own line at once, for each alarm whatever its state. Changes come later,
    // from end_round(), which compares the round with the state kept from before.
    EXPECT_EQ(t.check(1, 1, "406400201001", "A面进线报警状态-C相缺相", true),
              R"({"round":1,"seq":1,"id":"406400201001","name":"A面进线报警状态-C相缺相","state":true})");
    t.check(1, 2, "406400201002", "two", false);
    t.check(1, 3, "406400201003", "three", true);
    // Before the first round every alarm counts as clear: only the raised ones are events.
    EXPECT_EQ(lines(t.end_round(1)),
              (std::vector<std::string>{
                  R"({"round":1,"event":"raised","id":"406400201001","name":"A面进线报警状态-C相缺相","label":"Feed A, phase C phase loss","side":"A","source":"feed","phase":"C","kind":"phase_loss"})",
                  R"({"round":1,"event":"raised","id":"406400201003","name":"three"})"}));
    EXPECT_EQ(t.last_round_checks(), 3u);

    // The second round holds the three cases: 001 stays raised and gives no event, 002 goes from
    // clear to raised, 003 from raised to clear. Events come in the order of the checks. Names
    // such as two, which do not parse into parts, give an event without a label or the fields
    // after it.
    t.check(2, 1, "406400201001", "A面进线报警状态-C相缺相", true);
    t.check(2, 2, "406400201002", "two", true);
    t.check(2, 3, "406400201003", "three", false);
    EXPECT_EQ(lines(t.end_round(2)),
              (std::vector<std::string>{R"({"round":2,"event":"raised","id":"406400201002","name":"two"})",
                                        R"({"round":2,"event":"cleared","id":"406400201003","name":"three"})"}));
    const auto on = t.active();
    ASSERT_EQ(on.size(), 2u);
    EXPECT_EQ(on[0].id, "406400201001");
    EXPECT_EQ(on[1].id, "406400201002");

    // A round that checks nothing (another mode) changes nothing.
    EXPECT_TRUE(t.end_round(3).empty());
    EXPECT_EQ(t.active().size(), 2u);
    // The check count belongs to the last round and drops to 0, while the set of active alarms is
    // carried over. An alarm that was not checked is thus not taken for cleared.
    EXPECT_EQ(t.last_round_checks(), 0u);
}

// An event says what the alarm is about, from the parts of its name.
TEST(RunnerAlarms, EventsCarryTheAlarmsSideSourcePhaseKindAndLevel) {
    AlarmTracker t;
    // The name is taken apart: B面 gives the side, A相 the phase, 二级 level 2, and 第12路 in the next
    // one circuit 12. Parts that a name lacks are left out of the event, not written as null: the
    // circuit has no phase and the feed no circuit. The sequence numbers 12 and 77 are not in the
    // event.
    t.check(1, 12, "406400201012", "B面进线报警状态-A相欠电流二级", true);
    t.check(1, 77, "406400101077", "B面出线-第12路报警及开关状态", true);
    const auto events = lines(t.end_round(1));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0],
              R"({"round":1,"event":"raised","id":"406400201012","name":"B面进线报警状态-A相欠电流二级","label":"Feed B, phase A undercurrent level 2","side":"B","source":"feed","phase":"A","kind":"undercurrent","level":2})");
    EXPECT_EQ(events[1],
              R"({"round":1,"event":"raised","id":"406400101077","name":"B面出线-第12路报警及开关状态","label":"Circuit B12 alarm and switch state","side":"B","source":"circuit","circuit":12,"kind":"circuit_state"})");
}

TEST(RunnerAlarms, JsonQuoteEscapesOnlyWhatJsonNeeds) {
    EXPECT_EQ(json_quote("a\"b\\c\n\x01 面"), "\"a\\\"b\\\\c\\n\\u0001 面\"");
    Json::Value v;
    Json::Reader r;
    // Reads the text back with a real parser, which shows that the escapes mean the bytes that
    // went in, not just that they look as expected.
    ASSERT_TRUE(r.parse(json_quote("x\"\t\x1f y"), v));
    EXPECT_EQ(v.asString(), "x\"\t\x1f y");
}

TEST(RunnerTable, ShowsValuesAlarmsAndAllCircuits) {
    Json::Value s(Json::objectValue);
    // The snapshot holds raw register values. The same input is drawn twice below: 2201 stays 2201
    // in the raw view and becomes 220.1 V in the other, 5012 becomes 50.12 Hz, and 65536 becomes
    // 655.36. The state word 256 is 0x0100.
    s["A面进线-A相电压"] = 2201.0;
    s["B面进线-频率"] = 5012.0;
    s["柜内温度"] = 27.0;
    s["柜内湿度"] = 44.0;
    // The time comes without leading zeros and is shown padded, as 2024-03-05 07:04:09.
    s["更新时间"] = "2024-3-5 7:4:9";
    s["A面出线-第1路报警及开关状态"] = 256.0;
    s["B面出线-第24路温度"] = 25.299999237060547;
    s["B面出线24路回路数据-电压"] = 2199.0;
    s["A面出线-有功电能7"] = 65536;
    TableStatus st;
    st.data_id = 9;
    st.round = 3;
    st.link = "TCP 127.0.0.1:1502, unit 1";
    st.alarms = {{"406400101065", "A面出线-第1路报警及开关状态", true}};
    st.alarm_checks = 112;
    st.counters.requests = 93;
    st.counters.timeouts = 2;
    const std::string view = render_table(s, st, true);
    for (const char* text : {"data id 9", "round 3", "2024-03-05 07:04:09", "TCP 127.0.0.1:1502",
                             "2201", "5012", "temperature 27", "humidity 44",
                             "Active alarms: 1", "406400101065  A面出线-第1路报警及开关状态",
                             "0100", "25.3", "65536", "requests 93", "timeouts 2"})
        EXPECT_NE(view.find(text), std::string::npos) << text << "\n" << view;
    // One line per circuit number, both sides on it.
    for (int n = 1; n <= 24; ++n) {
        // The number is right-aligned in two columns, so circuit 1 is looked for as a space, 1 and
        // a space. The newline put in front of it ties the match to the start of a row; a bare
        // number would also be found inside values.
        const std::string row = (n < 10 ? " " : "") + std::to_string(n) + " ";
        EXPECT_NE(view.find("\n" + row), std::string::npos) << n;
    }
    EXPECT_NE(view.find("2199"), std::string::npos);
    // Before any snapshot: no update time, and dashes where values would be.
    const std::string empty = render_table(Json::Value(), st, true);
    EXPECT_NE(empty.find("updated never"), std::string::npos);
    EXPECT_NE(empty.find("  Phase voltage                 - - -          - - -\n"), std::string::npos)
        << empty;

    // Without --raw: engineering values at their resolution, with units.
    const std::string eng = render_table(s, st);
    for (const char* text : {"  Phase voltage (V)", "220.1", "  Frequency (Hz)", "50.12",
                             "temperature 27 °C", "humidity 44 %RH", "U/V", "I/A", "Temp/°C",
                             " 1 alarm (0x0100)", "25.3", "219.9", "655.36"})
        EXPECT_NE(eng.find(text), std::string::npos) << text << "\n" << eng;
    // These raw texts must be gone once values are scaled. The space after 0100 matters: this view
    // still shows the word as (0x0100), where a bracket follows, so the shorter text would be
    // found there.
    for (const char* raw_only : {"2201", "5012", "2199", "65536", "0100 "})
        EXPECT_EQ(eng.find(raw_only), std::string::npos) << raw_only << "\n" << eng;
}

// --lang zh: the table's words in Chinese; values, units and names as they are.
TEST(RunnerTable, WordsInChineseWithLangZh) {
    Json::Value s(Json::objectValue);
    s["A面进线-A相电压"] = 2201.0;
    s["柜内温度"] = 27.0;
    // Circuit 1 has a state word set, yet the view says 当前告警: 0. That count comes from the alarms
    // in the status, which is empty here, and not from the state words of the snapshot.
    s["A面出线-第1路报警及开关状态"] = 256.0;
    s["A面出线-第2路报警及开关状态"] = 0.0;
    TableStatus st;
    TableStyle style;
    style.lang = Lang::Zh;
    std::string view;
    for (const auto& line : table_lines(s, st, style)) view += line + "\n";
    for (const char* text : {"  相电压 (V)", "220.1", "柜内   温度 27 °C", "当前告警: 0", "出线, A面",
                             " 1 告警 (0x0100)", "正常   -"})
        EXPECT_NE(view.find(text), std::string::npos) << text << "\n" << view;
    EXPECT_EQ(view.find("Phase voltage"), std::string::npos) << view;
    style.view = View::Summary;
    view.clear();
    for (const auto& line : table_lines(s, st, style)) view += line + "\n";
    // The summary names just the circuits whose state word is not 0: A1 is listed and counted, A2
    // with 0 is not.
    EXPECT_NE(view.find("异常出线: 1  A1 告警 (0x0100)"), std::string::npos) << view;

    Options o;
    std::string error;
    ASSERT_EQ(parse({"--lang", "zh"}, o, error), ParseResult::Run) << error;
    EXPECT_TRUE(o.lang_zh);
    // Parses into the Options that zh has just set, so the flag must be put back to false and not
    // merely left alone.
    ASSERT_EQ(parse({"--lang", "en"}, o, error), ParseResult::Run) << error;
    EXPECT_FALSE(o.lang_zh);
    EXPECT_EQ(parse({"--lang", "fr"}, o, error), ParseResult::Error);
    EXPECT_NE(error.find("--lang: expected en or zh, not 'fr'"), std::string::npos) << error;
}

namespace {

// Splits on runs of white space. Two cells that touch come out as one field, and an empty cell as
// none, so the number of fields shows whether the columns are still apart.
std::vector<std::string> fields_of(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string f; in >> f;) out.push_back(f);
    return out;
}

}  // namespace

// Every column fits the widest value of its type: with 4294967295 in every
// numeric member, each half of a circuit row still splits into its fields,
// and so does every row of the incoming lines.
TEST(RunnerTable, TheWidestValuesKeepTheirColumnsApart) {
    Json::Value s(Json::objectValue);
    for (const char* side : {"A", "B"}) {
        const std::string x = side;
        for (const char* q : {"A相电压", "B相电压", "C相电压", "A相电流", "频率", "总有功功率"})
            s[x + "面进线-" + q] = 4294967295.0;
        for (int n = 1; n <= 24; ++n) {
            const std::string k = std::to_string(n);
            s[x + "面出线-第" + k + "路报警及开关状态"] = 4294967295.0;
            s[x + "面出线-第" + k + "路温度"] = 4294967295.0;
            s[x + "面出线-有功电能" + k] = 4294967295.0;
            for (const char* q : {"电压", "电流", "有功功率", "功率因数"})
                s[x + "面出线" + k + "路回路数据-" + q] = 4294967295.0;
        }
    }
    const TableStatus st;
    for (View view : {View::All, View::Circuits}) {
        // Width 0 sets no limit, so the length check below is skipped for it; 80 and 120 are
        // window widths that no line may exceed.
        for (int width : {0, 80, 120}) {
            TableStyle style;
            style.view = view;
            style.width = width;
            style.raw = true;
            std::size_t rows = 0;
            for (const auto& line : table_lines(s, st, style)) {
                if (width) {
                    EXPECT_LE(display_width(line), width) << line;
                }
                // A circuit row: number, state, U, I, P, PF, Temp, kWh per side.
                const auto bar = line.find("│");
                // The bar between the sides is one character but three bytes in UTF-8, hence the 3
                // below. A line without a bar is kept whole, as substr takes npos for the rest of
                // the string.
                std::vector<std::string> halves{line.substr(0, bar)};
                if (bar != std::string::npos) halves.push_back(line.substr(bar + 3));
                for (const auto& half : halves) {
                    const auto f = fields_of(half);
                    // Picks out the circuit rows by their second field, the state word, which
                    // shows as FFFF for this input. Headings and other lines fall through. The
                    // size is tested first, so f[1] exists when it is read.
                    if (f.size() < 2 || f[1] != "FFFF") continue;
                    ++rows;
                    // An ASSERT, because the lines after it read up to f[7]. If two columns ran
                    // together there would be 7 fields.
                    ASSERT_EQ(f.size(), 8u) << line;
                    EXPECT_EQ(f[2], "4294967295") << line;
                    EXPECT_EQ(f[6], "4294967295.0") << line;
                    EXPECT_EQ(f[7], "4294967295") << line;
                }
                // A row cut at the window's width loses whole values only.
                if (line.rfind("  Phase voltage", 0) == 0) {
                    const auto f = fields_of(line);
                    // Two words of label and three phases for each of two sides make 8 fields. At
                    // 80 columns the last value does not fit and is dropped whole, which leaves 7;
                    // a value cut in the middle would fail the comparison below.
                    EXPECT_EQ(f.size(), width == 80 ? 7u : 8u) << line;
                    for (std::size_t i = 2; i < f.size(); ++i) EXPECT_EQ(f[i], "4294967295") << line;
                }
            }
            // 24 circuits on two sides make 48 halves. Without this count the test would also pass
            // if no row were recognised at all.
            EXPECT_EQ(rows, 48u) << "view " << int(view) << " width " << width;
        }
    }
}

TEST(RunnerTable, NumberFormats) {
    // Value, text shown.
    const std::pair<double, const char*> cases[] = {
        {2200, "2200"}, {-100, "-100"}, {25.299999237060547, "25.3"}, {0.009999999776482582, "0.01"},
        {123.44999694824219, "123.45"}, {-0.001, "0"}, {2147483647.0, "2147483647"},
    };
    // Noise from single-precision values is rounded off, so 25.299999237060547 shows as 25.3, and
    // trailing zeros go. A small negative such as -0.001 rounds to 0 and loses its sign. The
    // largest 32-bit signed value is written out in digits, with no exponent.
    for (const auto& [v, text] : cases) EXPECT_EQ(format_number(v), text) << v;
}

TEST(RunnerOptions, HistoryKeepTakesDaysWithFractions) {
    Options o;
    std::string error;
    ASSERT_EQ(parse({"--history", "h.db", "--history-keep", "0.5"}, o, error), ParseResult::Run)
        << error;
    EXPECT_DOUBLE_EQ(o.history_keep_days, 0.5);
    Options none;
    ASSERT_EQ(parse({"--history", "h.db"}, none, error), ParseResult::Run) << error;
    EXPECT_EQ(none.history_keep_days, 0.0) << "every record is kept by default";
    EXPECT_EQ(none.history_max_bytes, 0) << "and the file has no bound";
}

TEST(RunnerOptions, HistoryBoundsTakeAnAgeAndASize) {
    // --history-keep as given, in days.
    const std::pair<const char*, double> ages[] = {
        {"7d", 7}, {"2w", 14}, {"12h", 0.5}, {"30m", 30 / 1440.0}, {"90s", 90 / 86400.0},
        {"1.5", 1.5}, {"0.5d", 0.5},
    };
    // A number without a unit counts days. The others are converted: 12h is 0.5, 30m is 30/1440
    // and 90s is 90/86400 of a day.
    for (const auto& [text, days] : ages) {
        Options o;
        std::string error;
        ASSERT_EQ(parse({"--history", "h.db", "--history-keep", text}, o, error), ParseResult::Run)
            << text << ": " << error;
        EXPECT_DOUBLE_EQ(o.history_keep_days, days) << text;
    }
    // --history-max-size as given, in bytes.
    const std::pair<const char*, std::int64_t> sizes[] = {
        {"512M", 512LL << 20}, {"1G", 1LL << 30}, {"1.5G", 3LL << 29}, {"1048576", 1 << 20},
        {"2048K", 2 << 20}, {"1T", 1LL << 40},
    };
    // Units are powers of 1024 and may have fractions: 1.5G is 3 << 29, or 1610612736 bytes. A
    // bare number is bytes, and 1048576 is exactly the 1M minimum, the accepted side of the limit
    // that 1023K misses. The 64-bit literals are needed, as 1 << 40 would overflow an int.
    for (const auto& [text, bytes] : sizes) {
        Options o;
        std::string error;
        ASSERT_EQ(parse({"--history", "h.db", "--history-max-size", text}, o, error),
                  ParseResult::Run)
            << text << ": " << error;
        EXPECT_EQ(o.history_max_bytes, bytes) << text;
    }
    // The service's bounds, with a later one given in its options winning.
    Options o;
    std::string error;
    // A repeated option replaces the value before it: 7d, then 30, leaves 30 days. The size given
    // between the two is not disturbed.
    ASSERT_EQ(parse({"--history", "h.db", "--history-keep", "7d", "--history-max-size", "512M",
                     "--history-keep", "30"},
                    o, error),
              ParseResult::Run)
        << error;
    EXPECT_DOUBLE_EQ(o.history_keep_days, 30);
    EXPECT_EQ(o.history_max_bytes, 512LL << 20);
}

// RFC 4180: a field with a comma, a quote or a line break is quoted, its
// quotes doubled; every row ends in CRLF.
TEST(RunnerCsv, FieldsAreQuotedOnlyWhenTheyMustBe) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"time", "unit", "A面进线-A相电压"}, "time,unit,A面进线-A相电压\r\n"},
        {{"a,b", "say \"hi\"", "two\nlines", ""}, "\"a,b\",\"say \"\"hi\"\"\",\"two\nlines\",\r\n"},
        {{"2026-12-18 17:35:2"}, "2026-12-18 17:35:2\r\n"},
    };
    // An empty field is written as nothing, without quotes, so the second row ends in a comma
    // before its CRLF. The line break inside a field stays a bare LF; just the row's own end is
    // CRLF.
    for (const auto& [fields, row] : cases) EXPECT_EQ(ktx6out::csv_row(fields), row);
    const Json::Value number(228.5), text("告警");
    EXPECT_EQ(ktx6out::csv_field(&number), "228.5");
    EXPECT_EQ(ktx6out::csv_field(&text), "告警");
    // A null pointer stands for a value that is absent and gives an empty cell.
    EXPECT_EQ(ktx6out::csv_field(nullptr), "");
}

// A cell a spreadsheet would run as a formula is made text with a leading ';
// a number, negative ones included, stays a number.
TEST(RunnerCsv, AFormulaSignStartsTextButNotNumbers) {
    const std::pair<const char*, const char*> cases[] = {
        {"=1+1", "'=1+1"},
        {"+1", "'+1"},
        {"-2+3", "'-2+3"},
        {"@SUM(A1:A9)", "'@SUM(A1:A9)"},
        {"\t=1", "'\t=1"},
        {"\r=1", "\"'\r=1\""},
        {"=HYPERLINK(\"http://127.0.0.1/\",\"x\")", "\"'=HYPERLINK(\"\"http://127.0.0.1/\"\",\"\"x\"\")\""},
        {"-", "'-"},
        {"-1e", "'-1e"},
        {"-.5", "'-.5"},
        {"-01", "'-01"},
        {"-10.0", "-10.0"},
        {"-0", "-0"},
        {"-2.5e-3", "-2.5e-3"},
        {"-1E+20", "-1E+20"},
        {"a=b", "a=b"},
        {"2026-12-18T17:35:02.123Z", "2026-12-18T17:35:02.123Z"},
    };
    // The apostrophe goes in first and quoting follows, so a leading CR ends up as a quoted cell
    // with the apostrophe inside. Whether a minus starts a number goes by the strict form that
    // JSON uses: -10.0 and -2.5e-3 pass, while -.5, -01 and -1e are taken as text. A sign further
    // in, as in a=b, changes nothing.
    for (const auto& [field, cell] : cases)
        EXPECT_EQ(ktx6out::csv_row({field}), std::string(cell) + "\r\n") << field;
    const Json::Value negative(-12.25);
    EXPECT_EQ(ktx6out::csv_row({ktx6out::csv_field(&negative)}), "-12.25\r\n");
}

// Several loops behind one watchdog: fed only while every loop watched has
// gone on within the period; a new loop has a period of grace, a forgotten
// one no longer counts.
TEST(RunnerWatchdog, EveryLoopWatchedMustGoOnWithinThePeriod) {
    using namespace std::chrono_literals;
    int fed = 0;
    LoopWatch watch(1s, [&fed] { ++fed; });
    // Times are passed in, counted from a fixed start, so the test needs no sleeping and a slow
    // machine cannot change its result.
    const LoopWatch::Clock::time_point t0{};
    const int a = watch.watch(t0), b = watch.watch(t0);
    // alive() records the time for its own loop, then feeds if each loop still watched was last
    // heard within the period. Registration counts as a first sign of life: b has been silent for
    // 500 ms of its 1000 here, but for 1200 ms at the next call.
    watch.alive(a, t0 + 500ms);
    EXPECT_EQ(fed, 1) << "b has had less than a period";
    watch.alive(a, t0 + 1200ms);
    EXPECT_EQ(fed, 1) << "b showed nothing for more than a period";
    watch.alive(b, t0 + 1300ms);
    EXPECT_EQ(fed, 2) << "a went on 100 ms ago";
    // b was last heard at 1300 ms, 1200 ms ago, so a going on is not enough by itself.
    watch.alive(a, t0 + 2500ms);
    EXPECT_EQ(fed, 2);
    const int c = watch.watch(t0 + 2600ms);
    watch.forget(b);
    watch.alive(a, t0 + 2700ms);
    EXPECT_EQ(fed, 3) << "b is forgotten, c is new";
    watch.alive(b, t0 + 2800ms);
    EXPECT_EQ(fed, 3) << "a forgotten loop feeds nothing";
    // c was registered at 2600 ms and has been silent for 1100 ms, so its grace is over. Its own
    // first call at 3750 ms feeds again at once, since a was heard 50 ms before: a late loop is
    // not shut out.
    watch.alive(a, t0 + 3700ms);
    EXPECT_EQ(fed, 3) << "c showed nothing since its start";
    watch.alive(c, t0 + 3750ms);
    EXPECT_EQ(fed, 4);

    int never = 0;
    // A period of zero turns the feeding off, so callers can register loops and report on them
    // without asking whether a watchdog is set.
    LoopWatch none(LoopWatch::Clock::duration::zero(), [&never] { ++never; });
    none.alive(none.watch(t0), t0);
    EXPECT_EQ(never, 0) << "no watchdog, nothing sent";
}
