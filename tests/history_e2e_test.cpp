// The history as a bench meets it: the built ktx6-host saving records under
// faults (a file-size limit, a lock held by another process, kill -9), the
// cached record it refuses, and `ktx6-host history` reading the file back,
// checked with jq, Python's csv reader and the sqlite3 shell.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <sqlite3.h>
#include <zlib.h>

#include "sim/readings.h"
#include "sim/register_map.h"
#include "sim/slave.h"
#include "support/json_text.h"
#include "support/process.h"
#include "history/history.h"

namespace {

using namespace std::chrono_literals;
using testsupport::lines_of;
using testsupport::parse_json;
using testsupport::Process;
using testsupport::slurp;

// The support library's directory with this suite's prefix, so that a test can make one without
// arguments.
struct TempDir : testsupport::TempDir {
    TempDir() : testsupport::TempDir("ktx6-history-e2e") {}
};

// A finished program: its exit status, or 128 plus the signal number when a signal ended it, and
// what it wrote to its two streams.
struct Ran {
    int status;
    std::string out, err;
};

// Runs a program to its end, or to the limit, and only then reads its output, so out and err are
// complete when they are returned.
Ran run(const std::string& program, const std::vector<std::string>& args, const TempDir& dir,
        std::chrono::milliseconds limit = testsupport::kProcessLimit) {
    // Counts over the whole test process, so that two runs in one directory get different names
    // (run1, run2) and do not share output files.
    static int n = 0;
    Process p(program, args, dir, "run" + std::to_string(++n));
    const int status = p.wait(limit);
    return {status, p.out(), p.err()};
}
Ran host(const std::vector<std::string>& args, const TempDir& dir,
         std::chrono::milliseconds limit = testsupport::kProcessLimit) {
    return run(KTX6_HOST_PATH, args, dir, limit);
}
// A shell line, for the tools a user would pipe the output into.
Ran shell(const std::string& line, const TempDir& dir) { return run("/bin/sh", {"-c", line}, dir); }

// Counts occurrences that do not overlap, going on after each match. The text sought must not be
// empty: the position would then stand still and the loop would not end.
std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
}

// The runner's --stats line (one unit).
Json::Value stats_of(const std::string& err) {
    // rfind with position 0 can match only at the start of the line, so this is a prefix test; the
    // first such line is used.
    for (const auto& line : lines_of(err))
        if (line.rfind("{\"stats\":", 0) == 0) return parse_json(line)["stats"];
    // A null value, whose members read as null and 0. A test that expects only zeros should check
    // isObject or another count as well.
    return Json::Value();
}

// A connection of the test's own to the history file, closed with the object. The tests keep it in
// a narrow block where the host runs next, so that it holds nothing open meanwhile.
struct Db {
    sqlite3* db = nullptr;
    explicit Db(const std::string& path) { sqlite3_open(path.c_str(), &db); }
    ~Db() { sqlite3_close(db); }
    // Runs every statement in the string, separated by semicolons, until one fails, and returns
    // SQLite's code for the caller to compare with SQLITE_OK.
    int exec(const std::string& sql) {
        return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    }
    // The first column of the rows, one a line, with NULL as an empty text. A statement that
    // cannot be prepared, for instance because its table does not exist yet, gives an empty string
    // and not a failure.
    std::string text(const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        std::string out;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
            // Any result but a row ends the loop, an error or a busy database as well as the
            // normal end.
            for (int rc; (rc = sqlite3_step(st)) == SQLITE_ROW;) {
                const unsigned char* t = sqlite3_column_text(st, 0);
                out += (out.empty() ? "" : "\n") + std::string(t ? reinterpret_cast<const char*>(t) : "");
            }
        }
        // Also reached when the prepare failed: st is null then, which sqlite3_finalize accepts as
        // a no-op.
        sqlite3_finalize(st);
        return out;
    }
    // An empty text counts as 0, so a count from a file without the table yet reads as no rows;
    // wait_rows relies on it.
    long long number(const std::string& sql) { return std::atoll(text(sql).c_str()); }
};

// Every row: whole, its checksum right, the data id in its bytes 0-3.
void expect_every_record_whole(const std::string& path, std::uint32_t data_id) {
    // Reads through the host's own store, opened read-only so that the check leaves the file as
    // the run under test left it. The ASSERTs here leave this function alone; the calling test
    // goes on.
    ktx6host::HistoryStore store;
    std::string error;
    ASSERT_TRUE(store.open(path, error, ktx6host::HistoryStore::Mode::ReadOnly)) << error;
    std::size_t rows = 0;
    ASSERT_TRUE(store.scan(
        {},
        [&](ktx6host::HistoryRecord&& r) {
            ++rows;
            EXPECT_EQ(r.record.size(), 4491u) << "row " << r.row;
            EXPECT_EQ(r.check, ktx6host::RecordCheck::Verified) << "row " << r.row;
            EXPECT_EQ(ktx6host::record_data_id(r.record), data_id) << "row " << r.row;
            return true;
        },
        error))
        << error;
    // Without this a file with no rows would pass, since the checks above run once per record.
    EXPECT_GT(rows, 0u);
}

// A simulated instrument on the loopback address, its registers set from a seed so that a test can
// compare output with the map. The slave is declared after the map it was given and so is
// destroyed before it.
struct TcpSlave {
    ktx6sim::RegisterMap map;
    std::unique_ptr<ktx6sim::Slave> slave;
    explicit TcpSlave(std::uint32_t seed, int port = 0) {
        map.fill_random(seed);
        ktx6sim::SlaveOptions o;
        o.tcp_host = "127.0.0.1";
        // Port 0 lets the system pick a free one, which address() then reports; a test passes a
        // port to bring an instrument back where an earlier one listened.
        o.tcp_port = port;
        slave = std::make_unique<ktx6sim::Slave>(map, o);
        std::string error;
        // An EXPECT, because a fatal assertion returns from its function and cannot be used in a
        // constructor.
        EXPECT_TRUE(slave->start(error)) << error;
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(slave->tcp_port()); }
};

// Waits until the file holds `n` rows, or the limit passes.
bool wait_rows(const std::string& path, long long n, std::chrono::seconds limit = 30s) {
    // The steady clock, so that a change of the system's time neither shortens nor stretches the
    // wait.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        {
            // A new connection for each look, closed before the sleep, so that the polling does
            // not stay in the way of the process that writes.
            Db db(path);
            if (db.number("SELECT count(*) FROM device_history") >= n) return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

}  // namespace

// A write past the limit raises SIGXFSZ, which by default ends a process. Status 5 and the stats
// line show that the host instead went on through its rounds and reported the losses at its end.
TEST(HistoryEndToEnd, AFileSizeLimitLosesRecordsAndEveryLossCountsAndFailsTheRun) {
    TempDir dir;
    const std::string db = dir.file("h.db");
    // 200 blocks of 512 bytes: the file and its log fill up after a few records.
    Ran r = shell("ulimit -f 200; exec '" KTX6_HOST_PATH "' --rounds 20 --interval 0 --history '" +
                      db + "' --stats --log /dev/null >/dev/null",
                  dir);
    EXPECT_EQ(r.status, 5) << r.err;
    const Json::Value stats = stats_of(r.err);
    ASSERT_TRUE(stats.isObject()) << r.err;
    // A record that cannot be saved does not stop the acquisition: the 20 rounds complete all the
    // same.
    EXPECT_EQ(stats["rounds_completed"].asUInt64(), 20u) << r.err;
    const auto saved = stats["records_saved"].asUInt64(), lost = stats["records_lost"].asUInt64();
    // At least one of either kind, so that the run is known to have met the limit, and to have
    // saved something before it did.
    EXPECT_GE(lost, 1u) << r.err;
    EXPECT_GE(saved, 1u) << r.err;
    // Every round's record must be in exactly one of the two counts, and every lost one must have
    // its own message.
    EXPECT_EQ(saved + lost, 20u) << r.err;
    EXPECT_EQ(count_of(r.err, "record lost"), lost) << r.err;
    Db check(db);
    EXPECT_EQ(check.text("PRAGMA integrity_check"), "ok");
    // The file must agree with the report: a record counted as saved is there, and one counted as
    // lost did not slip in.
    EXPECT_EQ(check.number("SELECT count(*) FROM device_history"), static_cast<long long>(saved));
}

TEST(HistoryEndToEnd, ALockHeldByAnotherProcessDelaysRecordsButLosesNone) {
    TempDir dir;
    const std::string db = dir.file("h.db");
    Process runner(KTX6_HOST_PATH,
                   {"--rounds", "12", "--interval", "0.2", "--history", db, "--stats", "--log",
                    "/dev/null", "--output", "json"},
                   dir, "runner");
    // The first row shows that the table exists and the run is under way; a lock taken earlier
    // could meet the creation of the file instead of the saving of records.
    ASSERT_TRUE(wait_rows(db, 1));
    {
        // Longer than the busy timeout several times over.
        Db other(db);
        // IMMEDIATE takes the write lock at once, where a plain BEGIN would wait for the first
        // write. The 12 rounds at 0.2 s are planned for about 2.4 s, so the 6 s lock outlasts
        // them.
        ASSERT_EQ(other.exec("BEGIN IMMEDIATE"), SQLITE_OK);
        std::this_thread::sleep_for(6s);
        ASSERT_EQ(other.exec("COMMIT"), SQLITE_OK);
    }
    // The exit must wait for the records still unsaved: ending as soon as the rounds are over
    // would lose those held back by the lock.
    EXPECT_EQ(runner.wait(), 0) << runner.err();
    const Json::Value stats = stats_of(runner.err());
    EXPECT_EQ(stats["records_saved"].asUInt64(), 12u) << runner.err();
    EXPECT_EQ(stats["records_lost"].asUInt64(), 0u) << runner.err();
    // These two messages prove that the runner really met the lock; the counts alone would also be
    // right if it never had.
    EXPECT_NE(runner.err().find("waits for a retry"), std::string::npos) << runner.err();
    EXPECT_NE(runner.err().find("saved after waiting for the database"), std::string::npos)
        << runner.err();
    Db check(db);
    EXPECT_EQ(check.number("SELECT count(*) FROM device_history"), 12);
    // No --data-id was given, so the records carry the default, 1.
    expect_every_record_whole(db, 1);
}

TEST(HistoryEndToEnd, KilledMidRunTheFileStaysSoundAndEveryRecordWhole) {
    TempDir dir;
    const std::string db = dir.file("h.db");
    // The rows found after the last kill. The three runs share one file, so the second and third
    // start on what a killed process left behind.
    long long before = 0;
    for (int kill_no = 1; kill_no <= 3; ++kill_no) {
        SCOPED_TRACE("kill " + std::to_string(kill_no));
        Process runner(KTX6_HOST_PATH,
                       {"--rounds", "0", "--interval", "0", "--history", db, "--data-id", "9",
                        "--log", "/dev/null", "--output", "json"},
                       dir, "killed" + std::to_string(kill_no));
        // Five rows more than before, so that this run, not an earlier one, is writing when it is
        // killed. With --rounds 0 it would not stop by itself.
        ASSERT_TRUE(wait_rows(db, before + 5)) << runner.err();
        // SIGKILL cannot be caught, so the host gets no chance to finish a transaction or close
        // the file; soundness must come from how it writes.
        runner.signal(SIGKILL);
        EXPECT_EQ(runner.wait(), 128 + SIGKILL);
        Db check(db);
        EXPECT_EQ(check.text("PRAGMA integrity_check"), "ok");
        // Counted after the kill, since more rows may have been saved between the end of the wait
        // and the signal.
        before = check.number("SELECT count(*) FROM device_history");
    }
    expect_every_record_whole(db, 9);
    // And it reads back through the plug-in, every row of it.
    Ran r = host({"history", db, "--format", "jsonl"}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    // One jsonl line a record, so equal numbers mean that no row was skipped.
    EXPECT_EQ(static_cast<long long>(lines_of(r.out).size()), before);
}

TEST(HistoryEndToEnd, ACachedRecordOfAnotherDataIdOrWithAFailedChecksumIsNotLoaded) {
    TempDir dir;
    const std::string db = dir.file("h.db");
    const std::vector<std::string> args{"--history", db, "--data-id", "1", "--log", "/dev/null",
                                        "--output", "json"};
    // One round, the default: it saves row 1, a good record of data id 1.
    ASSERT_EQ(host(args, dir).status, 0);
    {
        // A newest row for data id 1 whose record says data id 7, checksum and all.
        Db d(db);
        // As long as a real record, with filler behind the id. The checksum stored below is right
        // for these bytes, so only the id in bytes 0-3 can give the record away.
        std::vector<unsigned char> rec(4491, 0x5A);
        const std::uint32_t seven = 7;
        std::memcpy(rec.data(), &seven, 4);
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(d.db, "INSERT INTO device_history (data_id, saved_at, record,"
                                           " checksum) VALUES (1, '2026-12-18T00:00:00.000Z', ?1, ?2)",
                                     -1, &st, nullptr),
                  SQLITE_OK);
        sqlite3_bind_blob(st, 1, rec.data(), static_cast<int>(rec.size()), SQLITE_TRANSIENT);
        // The inner call returns zlib's starting value, the outer one runs over the record. Bound
        // as 64 bits, because an unsigned 32-bit checksum may exceed what a signed int holds.
        sqlite3_bind_int64(st, 2, crc32(crc32(0, Z_NULL, 0), rec.data(), static_cast<uInt>(rec.size())));
        ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
        sqlite3_finalize(st);
    }
    // The second run refuses row 2, makes its round and saves row 3. Had the cached record been
    // loaded, its snapshot would have been another line of output.
    Ran r = host(args, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("holds data id 7 in its bytes 0-3; not loaded"), std::string::npos) << r.err;
    EXPECT_EQ(lines_of(r.out).size(), 1u) << "the round's snapshot only";
    {
        Db d(db);
        // The run's own record carries its own data id.
        EXPECT_EQ(d.number("SELECT count(*) FROM device_history"), 3);
        // The id is stored low byte first, so 1 reads as 01000000.
        EXPECT_EQ(d.text("SELECT hex(substr(record, 1, 4)) FROM device_history ORDER BY id DESC LIMIT 1"),
                  "01000000");
        // 500 bytes of the newest record overwritten; the file itself stays sound.
        ASSERT_EQ(d.exec("UPDATE device_history SET record = substr(record, 1, 1000) ||"
                         " randomblob(500) || substr(record, 1501) WHERE id = 3"),
                  SQLITE_OK);
        // integrity_check looks at the structure of the database and not at what a record means,
        // so SQLite finds nothing wrong here.
        EXPECT_EQ(d.text("PRAGMA integrity_check"), "ok");
    }
    // The third run meets the damaged row 3 as its cached record, refuses it, and saves row 4 from
    // its own round.
    r = host(args, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("(row 3, saved"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("fails its checksum"), std::string::npos) << r.err;
    EXPECT_EQ(lines_of(r.out).size(), 1u) << "nothing published from the cache";
    // The reader names it, skips it, and says so in its status.
    r = host({"history", db, "--format", "jsonl"}, dir);
    // Skipping a record is not silent: the readable ones are still written, but the status is 5.
    // Row 2 is among them, as its checksum holds.
    EXPECT_EQ(r.status, 5) << r.err;
    EXPECT_NE(r.err.find("row 3 (data id 1, saved"), std::string::npos) << r.err;
    EXPECT_EQ(lines_of(r.out).size(), 3u);  // rows 1, 2 and 4
}

TEST(HistoryEndToEnd, HistoryKeepPrunesOlderRecordsAsRoundsAreSaved) {
    TempDir dir;
    const std::string db = dir.file("h.db");
    // Leaves one row, id 1, which the statements below copy. The first of them needs no WHERE,
    // being run while that row is alone in the table.
    ASSERT_EQ(host({"--history", db, "--log", "/dev/null"}, dir).status, 0);
    {
        Db d(db);
        // Two rows from long ago, one from an hour ago, as other runs left them.
        ASSERT_EQ(d.exec("INSERT INTO device_history (data_id, saved_at, record, checksum)"
                         " SELECT data_id, '2020-01-01T00:00:00.000Z', record, checksum FROM device_history;"
                         "INSERT INTO device_history (data_id, saved_at, record, checksum)"
                         " SELECT data_id, '2021-06-01T00:00:00.000Z', record, checksum FROM device_history WHERE id = 1;"
                         "INSERT INTO device_history (data_id, saved_at, record, checksum)"
                         " SELECT data_id, strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-1 hour'), record,"
                         " checksum FROM device_history WHERE id = 1"),
                  SQLITE_OK);
        ASSERT_EQ(d.number("SELECT count(*) FROM device_history"), 4);
    }
    Ran r = host({"--history", db, "--history-keep", "1", "--rounds", "2", "--interval", "0",
                  "--log", "/dev/null"},
                 dir);
    ASSERT_EQ(r.status, 0) << r.err;
    Db d(db);
    // ISO 8601 times of one form sort as text, so comparing with '2022' finds the 2020 and 2021
    // rows.
    EXPECT_EQ(d.number("SELECT count(*) FROM device_history WHERE saved_at < '2022'"), 0);
    // Four rows before, less the two old ones, plus one for each of the two rounds. The hour-old
    // row shows that pruning goes by age and does not simply clear what other runs left.
    EXPECT_EQ(d.number("SELECT count(*) FROM device_history"), 4) << "the first run's, the hour-old and two new";
    // WAL mode is recorded in the file itself, so a new connection sees the mode the host set.
    EXPECT_EQ(d.text("PRAGMA journal_mode"), "wal");
}

// The bound a gateway's flash needs: a run that saves twice the cap leaves a
// file within it, holding the newest records, every one of them whole.
TEST(HistoryEndToEnd, HistoryMaxSizeKeepsTheFileWithinItsCap) {
    TempDir dir;
    TcpSlave slave(61);
    const std::string db = dir.file("h.db");
    // 460 records of 4491 bytes are 2065860 bytes, nearly twice the cap of 1048576, so old records
    // have to go for the file to stay within it.
    constexpr long long kCap = 1 << 20, kRounds = 460;  // about 2.1 MB of records
    Ran r = host({"--tcp", slave.address(), "--history", db, "--history-max-size", "1M",
                  "--rounds", std::to_string(kRounds), "--interval", "0", "--output", "csv",
                  "--signals", "柜内温度", "--stats", "--log", "/dev/null"},
                 dir, std::chrono::minutes(4));  // 460 rounds, each record decoded for its energy row: slow under an emulator
    // (One column of output: what the run writes is not what this test reads.)
    ASSERT_EQ(r.status, 0) << r.err;
    // Saving succeeds for every round: the cap is kept by removing old rows, not by refusing new
    // ones.
    EXPECT_EQ(stats_of(r.err)["records_saved"].asInt64(), kRounds) << r.err;
    // The file may pass the cap by up to 64 KiB.
    EXPECT_LE(static_cast<long long>(std::filesystem::file_size(db)), kCap + 64 * 1024);
    Db d(db);
    EXPECT_EQ(d.text("PRAGMA integrity_check"), "ok");
    const long long rows = d.number("SELECT count(*) FROM device_history");
    // The newest record is there, and ids were not started again after rows were removed.
    EXPECT_EQ(d.number("SELECT max(id) FROM device_history"), kRounds);
    // The rows left must be the last ones without a hole: with 200 rows, say, the lowest id has to
    // be 460 - 200 + 1 = 261.
    EXPECT_EQ(d.number("SELECT min(id) FROM device_history"), kRounds - rows + 1);
    // The other side of the bound: pruning must not empty the file. More than half the cap in
    // records means at least 117 rows, 117 * 4491 = 525447 bytes against 524288.
    EXPECT_GT(rows * 4491, kCap / 2) << rows;
    expect_every_record_whole(db, 1);
}

TEST(HistoryEndToEnd, TheHistoryCommandDecodesEachRecordThroughThePlugin) {
    TempDir dir;
    const std::string db = dir.file("h.db");
    TcpSlave sim(31);  // static registers: every record holds them
    Ran r = host({"--tcp", sim.address(), "--rounds", "3", "--interval", "0.3", "--history", db,
                  "--data-id", "5", "--log", "/dev/null"},
                 dir);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> saved_at;
    {
        Db d(db);
        saved_at = lines_of(d.text("SELECT saved_at FROM device_history ORDER BY id"));
        ASSERT_EQ(saved_at.size(), 3u);
    }
    const auto& m = sim.map;
    // A 32-bit signed value with the high word at the lower address: 0x0001 and 0x86A0 make
    // 100000. The cast to float gives it the single precision the published value has, so that it
    // can be compared exactly.
    const double pair_a = static_cast<float>(
        static_cast<std::int32_t>((std::uint32_t{m.get(0x0100)} << 16) | m.get(0x0101)));
    // Circuit 24 is the 24th register from 0x2D00, hence + 23. It holds tenths of a degree in
    // two's complement, so the cast to int16_t must come before the division or a negative
    // temperature would read as thousands.
    const double temp24 =
        static_cast<float>(static_cast<std::int16_t>(m.get(0x2D00 + 23))) / 10.0f;

    // jsonl, read with jq: time, data id and values against the registers.
    r = shell("'" KTX6_HOST_PATH "' history '" + db +
                  "' --format jsonl --raw | jq -r '[.time, .data_id, .verified, .values[\"柜内温度\"],"
                  " .values[\"A面进线-A相电压\"], .values[\"B面出线-第24路温度\"]] | @tsv'",
              dir);
    ASSERT_EQ(r.status, 0) << r.err;
    auto rows = lines_of(r.out);
    // A pipeline's status is that of its last command, here jq, so it is the number of rows that
    // shows the host did its part.
    ASSERT_EQ(rows.size(), 3u) << r.out;
    // Records come out in the order they were saved, since row k is held against the k-th saved_at
    // by id.
    for (std::size_t k = 0; k < rows.size(); ++k) {
        std::vector<std::string> f;
        std::istringstream in(rows[k]);
        for (std::string x; std::getline(in, x, '\t');) f.push_back(x);
        ASSERT_EQ(f.size(), 6u) << rows[k];
        EXPECT_EQ(f[0], saved_at[k]);
        EXPECT_EQ(f[1], "5");
        EXPECT_EQ(f[2], "true");
        EXPECT_EQ(std::stod(f[3]), m.get(0x01A8));
        EXPECT_EQ(std::stod(f[4]), pair_a);
        EXPECT_EQ(std::stod(f[5]), temp24);
    }

    // csv, read with Python's csv module, one signal, the middle record by time.
    r = shell("'" KTX6_HOST_PATH "' history '" + db + "' --raw --format csv --signals 柜内湿度,B面出线-电流24"
              " --since " + saved_at[1] + " --until " + saved_at[1] +
                  " | python3 -c 'import csv,sys\n"
                  "for row in csv.DictReader(sys.stdin): print(row[\"time\"], row[\"data_id\"],"
                  " row[\"柜内湿度\"], row[\"B面出线-电流24\"], len(row))'",
              dir);
    ASSERT_EQ(r.status, 0) << r.err;
    rows = lines_of(r.out);
    // --since and --until are the same instant, that of the second record. One row means that both
    // bounds include their own time.
    ASSERT_EQ(rows.size(), 1u) << r.out;
    // Split at white space, which works because none of the five printed values contains a space.
    std::istringstream in(rows[0]);
    std::string time, id, humidity, current, columns;
    in >> time >> id >> humidity >> current >> columns;
    EXPECT_EQ(time, saved_at[1]);
    EXPECT_EQ(id, "5");
    EXPECT_EQ(std::stod(humidity), m.get(0x01A9));
    EXPECT_EQ(std::stod(current), m.get(0x6300 + 23));
    EXPECT_EQ(columns, "5");  // time, data_id, verified and the two signals

    // The table, and what it refuses.
    r = host({"history", db, "--format", "table", "--data-id", "5", "--raw"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    rows = lines_of(r.out);
    // A heading and one line for each of the three records.
    ASSERT_EQ(rows.size(), 4u) << r.out;
    EXPECT_NE(rows[0].find("柜内温度"), std::string::npos) << rows[0];
    EXPECT_EQ(rows[1].rfind(saved_at[0], 0), 0u) << rows[1];
    EXPECT_EQ(host({"history", db, "--data-id", "6", "--format", "csv"}, dir).out.find('\n') + 1,
              host({"history", db, "--data-id", "6", "--format", "csv"}, dir).out.size())
        << "another device: the header only";
    // Bounds far from now: the rows they hold, counted from the CSV.
    const struct {
        const char* option;
        const char* time;
        // The records expected inside the bound; the CSV has one line more, its header.
        std::size_t rows;
    } bounds[] = {
        {"--since", "1600-01-01", 3},          {"--until", "2262-04-12", 3},
        {"--until", "9999-12-31T23:59Z", 3},   {"--since", "0000-01-01", 3},
        {"--since", "2262-04-12", 0},          {"--until", "1600-01-01", 0},
    };
    // A signed 64-bit count of nanoseconds from 1970 reaches only from 1677 to 11 April 2262.
    // These times lie beyond it, so a bound held that way would overflow and pick the wrong rows.
    for (const auto& b : bounds) {
        SCOPED_TRACE(std::string(b.option) + " " + b.time);
        Ran x = host({"history", db, "--format", "csv", b.option, b.time}, dir);
        EXPECT_EQ(x.status, 0) << x.err;
        EXPECT_EQ(lines_of(x.out).size(), 1 + b.rows) << x.out;
    }
    const struct {
        std::vector<std::string> args;
        int status;
        std::string text;
    } refused[] = {
        {{"history"}, 2, "a history database FILE is needed"},
        {{"history", db, "--since", "yesterday"}, 2, "--since: expected an ISO 8601 time"},
        {{"history", db, "--until", "9999-12-31T23:30-01:00"}, 2,
         "--until: expected an ISO 8601 time in the years 0000-9999"},
        {{"history", db, "--since", "2026-12-19", "--until", "2026-12-18T23:59:59.999+00:00"}, 2,
         "--since 2026-12-19T00:00:00.000Z is later than --until 2026-12-18T23:59:59.999Z"},
        {{"history", db, "--signals", "没有这个"}, 2, "publishes no signal '没有这个'"},
        {{"history", db, "--format", "xml"}, 2, "expected table, csv or jsonl"},
        {{"history", dir.file("none.db")}, 1, "cannot open history database " + dir.file("none.db")},
        {{"history", db, "--plugin", dir.file("none.so")}, 1, "cannot load plug-in"},
    };
    // Wrong arguments give 2, a file or plug-in that cannot be opened gives 1. 23:30-01:00 on the
    // last day of 9999 is 00:30 UTC in year 10000 and so out of range; a bare date means midnight
    // UTC, one millisecond after the --until it is paired with.
    for (const auto& c : refused) {
        SCOPED_TRACE(c.text);
        Ran x = host(c.args, dir);
        EXPECT_EQ(x.status, c.status) << x.err;
        EXPECT_NE(x.err.find(c.text), std::string::npos) << x.err;
        // Nothing on standard output, so that a tool reading the pipe is not handed an error
        // message as data.
        EXPECT_EQ(x.out, "");
    }
    EXPECT_FALSE(std::ifstream(dir.file("none.db")).good()) << "a reader creates nothing";
}

// By default the history reads as the runner's outputs do: engineering
// values under ids (jsonl), "id (unit)" columns (csv), labels with units
// (table), and an alarm count that counts the circuits in alarm too.
TEST(HistoryEndToEnd, TheHistoryShowsEngineeringValuesAndCountsEveryAlarm) {
    TempDir dir;
    const std::string db = dir.file("h.db");
    TcpSlave sim(33);
    ktx6sim::plausible_values(sim.map, 0);
    // The 24 circuit states of both sides and the feed alarm words are cleared first, so that the
    // two alarms set below are the only ones the count can find.
    for (int n = 0; n < 24; ++n) sim.map.set(0x4000 + n, 0), sim.map.set(0x4200 + n, 0);
    for (int reg = 0x01B2; reg <= 0x01B5; ++reg) sim.map.set(reg, 0);
    sim.map.set(0x01B3, 1 << 4);      // feed A, phase B undervoltage
    sim.map.set(0x4200 + 11, 0x0100);  // circuit B12
    ASSERT_EQ(host({"--tcp", sim.address(), "--history", db, "--log", "/dev/null"}, dir).status, 0);
    const auto& m = sim.map;
    // The register pair holds tenths of a volt; this test expects volts, where the one above, run
    // with --raw, expects the undivided number.
    const double volts = static_cast<std::int32_t>((std::uint32_t{m.get(0x0100)} << 16) | m.get(0x0101)) / 10.0;

    Ran r = shell("'" KTX6_HOST_PATH "' history '" + db + "' --format jsonl | jq -c .values", dir);
    ASSERT_EQ(r.status, 0) << r.err;
    // One record was saved, so jq prints a single object and the whole output parses as one.
    const Json::Value v = parse_json(r.out);
    EXPECT_DOUBLE_EQ(v["feed_a.phase_a.voltage"].asDouble(), volts);
    EXPECT_TRUE(v["feed_a.alarm.phase_b.undervoltage"].asBool());
    // A circuit's state is shown as the register's number, unlike a feed alarm, which is a true or
    // false of its own.
    EXPECT_EQ(v["circuit_b12.state"].asInt(), 0x0100);

    r = shell("'" KTX6_HOST_PATH "' history '" + db +
                  "' --format csv --signals feed_a.phase_a.voltage | python3 -c 'import csv,sys\n"
                  "for row in csv.DictReader(sys.stdin): print(row[\"feed_a.phase_a.voltage (V)\"])'",
              dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_DOUBLE_EQ(std::stod(r.out), volts) << r.out;

    r = host({"history", db, "--format", "table"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto rows = lines_of(r.out);
    ASSERT_EQ(rows.size(), 2u) << r.out;
    EXPECT_NE(rows[0].find("Cabinet temperature (°C)"), std::string::npos) << rows[0];
    EXPECT_NE(rows[0].find("Feed A, total active power (W)"), std::string::npos) << rows[0];
    // One feed alarm and one circuit: 2.
    EXPECT_EQ(rows[1].substr(rows[1].find_last_of(' ') + 1), "2") << rows[1];

    // In Chinese the headings are the published names, which the framework shows.
    r = host({"history", db, "--format", "table", "--lang", "zh"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string head = lines_of(r.out).at(0);
    for (const char* word : {"时间 (UTC)", "柜内温度 (°C)", "A面进线-总有功功率 (W)", "告警数"})
        EXPECT_NE(head.find(word), std::string::npos) << word << "\n" << head;
    EXPECT_EQ(host({"history", db, "--lang", "fr"}, dir).status, 2);
}

// A row's saved_at is whatever text the file holds: it must reach jq as one
// string member and a spreadsheet as text, never as a key or a formula.
TEST(HistoryEndToEnd, AStoredTimeTextStaysTextInJsonlAndCsv) {
    TempDir dir;
    const std::string db = dir.file("h.db");
    TcpSlave sim(31);
    // 0xFF9C is 65436, or -100 as a signed word: tenths of a degree. A negative reading is wanted
    // because its CSV cell starts with the same sign as some formulas, yet must stay a number.
    sim.map.set(0x2D00 + 23, 0xFF9C);  // B side's circuit 24 at -10.0 °C
    ASSERT_EQ(host({"--tcp", sim.address(), "--history", db, "--log", "/dev/null"}, dir).status, 0);
    // The connection is a temporary and closes at the end of this statement.
    const std::string first = Db(db).text("SELECT saved_at FROM device_history");
    // Each crafted text, and the CSV cell a spreadsheet should be given for it.
    const std::string injected = "2026-12-18T00:00:00.000Z\",\"injected\":true,\"x\":\"";
    // The first text tries to close its JSON string and add members. This one holds a quote, a
    // backslash, a line feed, a tab and a control character, which JSON requires to be escaped; a
    // bare line feed would also split the record into two jsonl lines.
    const std::string forged = "a\"b\\c\n{\"time\":\"forged\"}\t\x01";
    // A text that starts with =, +, -, @ or a tab gets an apostrophe in front, which makes it text
    // to a spreadsheet. "-10.5" is a plain number and goes out as it is, while "-2+3" would be
    // calculated.
    const std::vector<std::pair<std::string, std::string>> texts{
        {first, first},   {injected, injected},    {forged, forged},
        {"=1+1", "'=1+1"}, {"-2+3", "'-2+3"},       {"+1", "'+1"},
        {"\t=1", "'\t=1"}, {"@SUM(A1)", "'@SUM(A1)"}, {"-10.5", "-10.5"},
    };
    {
        Db d(db);
        sqlite3_stmt* st = nullptr;
        // Copies row 1 with another time, so the record and its checksum stay valid and only
        // saved_at differs. The text is bound as a parameter and needs no SQL quoting.
        ASSERT_EQ(sqlite3_prepare_v2(d.db, "INSERT INTO device_history (data_id, saved_at, record,"
                                           " checksum) SELECT data_id, ?1, record, checksum"
                                           " FROM device_history WHERE id = 1",
                                     -1, &st, nullptr),
                  SQLITE_OK);
        // From 1, as the text at 0 is that of the row the host saved itself.
        for (std::size_t k = 1; k < texts.size(); ++k) {
            sqlite3_bind_text(st, 1, texts[k].first.c_str(), -1, SQLITE_TRANSIENT);
            ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
            // A statement must be reset before it can be bound and stepped again.
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
    }

    // jsonl through jq: every line parses, with the five members alone and
    // the stored text as its time.
    Ran r = shell("'" KTX6_HOST_PATH "' history '" + db +
                      "' --format jsonl | jq -c '[.time, (keys_unsorted | join(\",\"))]'",
                  dir);
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    auto rows = lines_of(r.out);
    // As many lines as rows: the line feed inside the forged text must not have started one of its
    // own.
    ASSERT_EQ(rows.size(), texts.size()) << r.out;
    std::set<std::string> seen;
    for (const auto& row : rows) {
        const Json::Value v = parse_json(row);
        // keys_unsorted keeps the order of the line, so this checks the order of the members as
        // well as that no "injected" or "x" has joined them.
        EXPECT_EQ(v[1].asString(), "time,data_id,row,verified,values") << row;
        seen.insert(v[0].asString());
    }
    for (const auto& [text, csv] : texts) EXPECT_EQ(seen.count(text), 1u) << text;

    // csv through Python's reader: formula signs made text, the negative
    // number left a number.
    r = shell("'" KTX6_HOST_PATH "' history '" + db + "' --format csv --raw --signals B面出线-第24路温度"
              " | python3 -c 'import csv,json,sys\n"
              "for row in csv.DictReader(sys.stdin): print(json.dumps([row[\"time\"],"
              " float(row[\"B面出线-第24路温度\"])]))'",
              dir);
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    rows = lines_of(r.out);
    // A quoted CSV cell may contain a line feed; the csv module puts it back together and
    // json.dumps prints each row on one line, so the lines can be counted again.
    ASSERT_EQ(rows.size(), texts.size()) << r.out;
    std::set<std::string> cells;
    for (const auto& row : rows) {
        const Json::Value v = parse_json(row);
        cells.insert(v[0].asString());
        // The temperature begins with a minus sign too, and float() in the script would have
        // failed on an apostrophe.
        EXPECT_EQ(v[1].asDouble(), -10.0) << row;
    }
    for (const auto& [text, csv] : texts) EXPECT_EQ(cells.count(csv), 1u) << csv;
}

// A copy of a history in a directory the reader cannot write: SQLite can
// make no -wal beside it. Root writes any directory, so as root the reader
// runs as nobody (setpriv), as a user reading an operator's copy would.
TEST(HistoryEndToEnd, TheHistoryCommandReadsACopyInADirectoryItCannotWrite) {
    const bool root = geteuid() == 0;
    const std::string setpriv = "/usr/bin/setpriv";
    // As root without setpriv the directory would stay writable to the reader, and the test would
    // prove nothing.
    if (root && access(setpriv.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << setpriv;
    TempDir dir;
    const std::string ro = dir.file("ro"), db = ro + "/h.db";
    // Lets another user pass through the temporary directory, so that the reader can reach the
    // copy when it runs as nobody.
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(ro.c_str(), 0755), 0);
    ASSERT_EQ(host({"--history", db, "--rounds", "3", "--interval", "0", "--log", "/dev/null"}, dir)
                  .status,
              0);
    // Checked because a file in another journal mode needs no -wal, and reading it here would not
    // meet the difficulty.
    ASSERT_EQ(Db(db).text("PRAGMA journal_mode"), "wal");
    // Only now, since the host above had to create the database in it.
    ASSERT_EQ(chmod(ro.c_str(), 0555), 0);
    std::vector<std::string> args{"history", db, "--format", "jsonl"};
    // setpriv takes its own options first and then the program to run, so these go in front of the
    // host's arguments. The extra groups are dropped as well, as one of them might give access.
    if (root)
        args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups",
                                   KTX6_HOST_PATH});
    Ran r = run(root ? setpriv : KTX6_HOST_PATH, args, dir);
    // Writable again before the checks, so that the temporary directory can be removed whatever
    // they find.
    chmod(ro.c_str(), 0755);
    EXPECT_EQ(r.status, 0) << r.err;
    const auto lines = lines_of(r.out);
    EXPECT_EQ(lines.size(), 3u) << r.out;
    for (const auto& line : lines) EXPECT_TRUE(parse_json(line)["verified"].asBool()) << line;
    EXPECT_FALSE(std::ifstream(db + "-wal").good()) << "nothing made beside it";
}

TEST(HistoryEndToEnd, WithNoInstrumentTheNewestRecordIsShownAndTheLinkTriedUntilItAnswers) {
    TempDir dir;
    const std::string db = dir.file("h.db");
    std::string address;
    int port = 0;
    {
        TcpSlave first(41);
        address = first.address();
        // Kept so that an instrument can later come back at the address the runner goes on trying.
        // This one stops at the end of the block.
        port = first.slave->tcp_port();
        ASSERT_EQ(host({"--tcp", address, "--history", db, "--log", "/dev/null"}, dir).status, 0);
    }
    // Nothing listens there now.
    Process runner(KTX6_HOST_PATH,
                   {"--tcp", address, "--history", db, "--rounds", "0", "--interval", "0.2",
                    "--output", "json", "--log", "/dev/null"},
                   dir, "waiting");
    // A single deadline for all the waits of this test. A wait that runs out does not fail by
    // itself; the checks after it do.
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (runner.out().find('\n') == std::string::npos && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    // The first attempt comes once the cache load's second is over.
    while (runner.err().find("retrying") == std::string::npos &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(runner.running()) << runner.err();
    // The instrument is gone, so this one line can come only from the record saved before.
    EXPECT_EQ(lines_of(runner.out()).size(), 1u) << "the cached snapshot";
    EXPECT_NE(runner.err().find("retrying"), std::string::npos) << runner.err();
    // The instrument comes up: its rounds follow the cached snapshot.
    {
        // The same port but another seed, so that the registers it serves differ from those in the
        // cached record.
        TcpSlave back(42, port);
        // Three lines: the cached snapshot and two rounds from the instrument.
        while (lines_of(runner.out()).size() < 3 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(20ms);
        runner.signal(SIGTERM);
        // Stopped after completed rounds, the run counts as a success, status 0, although a signal
        // ended it.
        EXPECT_EQ(runner.wait(), 0) << runner.err();
        const auto lines = lines_of(runner.out());
        ASSERT_GE(lines.size(), 3u) << runner.err();
        // The last line must show the new instrument's value, not the cached one repeated.
        EXPECT_EQ(parse_json(lines.back())["柜内温度"].asDouble(), back.map.get(0x01A8));
    }

    // Signalled while it waits for the link: the signal's status, and why.
    Process waiting(KTX6_HOST_PATH,
                    {"--tcp", address, "--history", db, "--rounds", "0", "--output", "json",
                     "--log", "/dev/null"},
                    dir, "interrupted");
    while (waiting.err().find("retrying") == std::string::npos &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    waiting.signal(SIGTERM);
    // No round was completed, so the status is 128 + 15 = 143, where the runner above, stopped by
    // the same signal after its rounds, gave 0.
    EXPECT_EQ(waiting.wait(), 128 + SIGTERM) << waiting.err();
    EXPECT_NE(waiting.err().find("interrupted before the first round"), std::string::npos)
        << waiting.err();
}
