// The history store on its own: what it refuses to open, what it refuses to
// hand back, and how a record it cannot save is counted.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "acquisition/record.h"
#include "output/iso_time.h"
#include "standin/plugin_loader.h"
#include "support/process.h"
#include "history/history.h"
#include "history/history_decode.h"

using namespace ktx6host;

namespace {

// Tests that use it declare it before their stores and connections. Locals are destroyed in
// reverse order, so each database is closed before the directory object goes.
struct TempDir : testsupport::TempDir {
    TempDir() : testsupport::TempDir("ktx6-history-test") {}
};

// Builds a 4491-byte record, the size the tests give cached_record as the expected length. The
// whole buffer gets the fill byte first, then data_id is copied over bytes 0-3 in the machine's
// own byte order. On a little-endian machine record_of(7, 0x77) starts 07 00 00 00 and goes on
// with 4487 bytes of 0x77.
std::vector<unsigned char> record_of(std::uint32_t data_id, unsigned char fill) {
    std::vector<unsigned char> r(4491, fill);
    std::memcpy(r.data(), &data_id, sizeof data_id);
    return r;
}

// A second connection, as another process would hold one.
struct Sql {
    sqlite3* db = nullptr;
    // sqlite3_open creates the file if there is none. The tests that build an older database by
    // hand rely on this, since no store has been opened on that path before.
    explicit Sql(const std::string& path) { sqlite3_open(path.c_str(), &db); }
    // SQLite will not close a connection that still has an unfinalized statement, so a test that
    // prepares one on db must finalize it before this runs. Used as a temporary,
    // Sql(path).exec(...) closes at the end of its statement, which frees any lock before the next
    // line.
    ~Sql() { sqlite3_close(db); }
    // Returns SQLite's result code for the caller to compare with SQLITE_OK. One string may hold
    // several statements separated by semicolons; they run in order and stop at the first that
    // fails.
    int exec(const std::string& sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr); }
};

struct Reports {
    std::vector<std::string> lines;
    // The returned function keeps a pointer to this object, so a Reports must outlive the writer
    // that holds its sink and must stay where it is. The tests declare it just before the
    // HistoryWriter for that reason.
    std::function<void(const std::string&)> sink() {
        return [this](const std::string& l) { lines.push_back(l); };
    }
    // Counts lines, not occurrences: a line that has the text twice adds 1, because the comparison
    // yields a bool.
    std::size_t containing(const std::string& text) const {
        std::size_t n = 0;
        for (const auto& l : lines) n += l.find(text) != std::string::npos;
        return n;
    }
};

}  // namespace

TEST(HistoryStore, RefusesADatabaseThatFailsItsCheckAndWritesNothing) {
    TempDir dir;
    const std::string db = dir.file("h.db");
    std::string error;
    {
        // The inner scope closes the store before the file is read as bytes. While it is open,
        // saved rows can still be in the write-ahead log, and the main file would then be too
        // short to damage.
        HistoryStore h;
        ASSERT_TRUE(h.open(db, error)) << error;
        for (int i = 0; i < 20; ++i) {
            const auto r = record_of(1, static_cast<unsigned char>(i));
            ASSERT_EQ(h.save(1, r.data(), r.size(), error), SaveResult::Saved) << error;
        }
    }
    // Scribble over the interior of the table's b-tree: page 2 holds its root.
    std::string bytes = testsupport::slurp(db);
    // Twenty records of 4491 bytes need far more than three pages, so this guards the overwriting
    // below: page 2 begins at byte 4096 when pages are 4096 bytes, and bytes 4096 to 4595 must
    // exist.
    ASSERT_GT(bytes.size(), 3u * 4096);
    for (std::size_t i = 4096; i < 4096 + 500; ++i) bytes[i] = '\x55';
    { std::ofstream(db, std::ios::binary | std::ios::trunc) << bytes; }
    HistoryStore h;
    EXPECT_FALSE(h.open(db, error));
    // The message must name the database by its full path and say it was refused, so that an
    // operator with several files knows which one is meant.
    EXPECT_NE(error.find("history database " + db), std::string::npos) << error;
    EXPECT_NE(error.find("refused"), std::string::npos) << error;
    EXPECT_EQ(testsupport::slurp(db), bytes) << "nothing may be written to it";
    // Reading is refused as well: the read-only mode does not get round the check.
    HistoryStore reader;
    EXPECT_FALSE(reader.open(db, error, HistoryStore::Mode::ReadOnly));
}

// Root writes any directory, so what a directory that cannot be written
// does is seen in a child that gives up root first and reports by its exit
// status: 0 as it should be, 1 otherwise.
int as_other_user(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        // The group goes first, because once the user id is given up the process may no longer
        // change its group. A run that is not root skips this and keeps its own user. Status 3
        // tells a failed change of user from a failed body.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
        // _exit ends the child without running the exit handlers and static destructors it
        // inherited from the test program. The messages printed by the bodies still come out,
        // because stderr is not buffered.
        _exit(body());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A database that can be written in a directory that cannot: no log, no append.
TEST(HistoryStore, RefusesToAppendWithoutAWriteAheadLog) {
    TempDir dir;
    const std::string ro = dir.file("ro");
    // The other user must be able to pass through the outer directory, or the open would fail for
    // a reason this test is not about.
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(ro.c_str(), 0755), 0);
    { Sql(ro + "/h.db").exec("CREATE TABLE t (x)"); }  // a rollback-journal database
    // The file itself is made writable for everyone, so the one obstacle left is the directory, in
    // which SQLite would have to create the -wal and -shm files.
    ASSERT_EQ(chmod((ro + "/h.db").c_str(), 0666), 0);
    ASSERT_EQ(chmod(ro.c_str(), 0555), 0);
    EXPECT_EQ(as_other_user([&] {
                  HistoryStore h;
                  std::string error;
                  const bool opened = h.open(ro + "/h.db", error);
                  std::fprintf(stderr, "%s\n", error.c_str());
                  return !opened && error.find("write-ahead log") != std::string::npos &&
                                 error.find(ro + "/h.db") != std::string::npos
                             ? 0
                             : 1;
              }),
              0);
    // Deleting a file needs write permission on its directory, so the permission is given back
    // before the temporary directory goes.
    chmod(ro.c_str(), 0755);
}

// A reader in a directory it cannot write, where SQLite can make neither a
// -wal nor a -shm: a file with no log is read whole; a log with records in it
// cannot be, and the refusal says what would read it.
TEST(HistoryStore, AReaderReadsAFileInADirectoryItCannotWrite) {
    TempDir dir;
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    // A name that a file: URI must escape.
    const std::string whole = dir.file("a copy?#%41"), logged = dir.file("logged");
    ASSERT_EQ(mkdir(whole.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(logged.c_str(), 0755), 0);
    std::string error;
    const auto r = record_of(1, 0x11);
    {
        // Both directories are filled from this one store: the copy in logged is taken while it is
        // open, and whole keeps what is left once the scope has closed it. The -shm file is left
        // out of the copy, so a reader of logged would have to build it anew.
        HistoryStore h;
        ASSERT_TRUE(h.open(whole + "/h.db", error)) << error;
        for (int i = 0; i < 4; ++i) {
            ASSERT_EQ(h.save(1, r.data(), r.size(), error), SaveResult::Saved) << error;
        }
        // A copy taken while the runner is open: its rows in the log.
        for (const char* f : {"/h.db", "/h.db-wal"})
            std::filesystem::copy_file(whole + f, logged + f);
    }
    // The runner's last close took the log into the file and removed it.
    ASSERT_FALSE(std::filesystem::exists(whole + "/h.db-wal"));
    ASSERT_EQ(chmod(whole.c_str(), 0555), 0);
    ASSERT_EQ(chmod(logged.c_str(), 0555), 0);
    EXPECT_EQ(as_other_user([&] {
                  HistoryStore h;
                  std::string e;
                  // In a file: URI an unescaped ? would start the query, # the fragment, and %41
                  // would be read as the letter A, so this open succeeds only if the path reaches
                  // SQLite as it is spelled.
                  if (!h.open(whole + "/h.db", e, HistoryStore::Mode::ReadOnly)) {
                      std::fprintf(stderr, "%s\n", e.c_str());
                      return 1;
                  }
                  std::size_t rows = 0;
                  const bool ok = h.scan({}, [&](HistoryRecord&& x) {
                      // The comparison adds 1 for a verified row and 0 for another, so the total
                      // of 4 below also proves the contents and not just the number of rows.
                      rows += x.check == RecordCheck::Verified;
                      return true;
                  }, e);
                  std::fprintf(stderr, "%zu rows %s\n", rows, e.c_str());
                  return ok && rows == 4 && h.count(1, e) == 4 ? 0 : 1;
              }),
              0);
    EXPECT_EQ(as_other_user([&] {
                  HistoryStore h;
                  std::string e;
                  const bool opened = h.open(logged + "/h.db", e, HistoryStore::Mode::ReadOnly);
                  std::fprintf(stderr, "%s\n", e.c_str());
                  return !opened && e.find(logged + "/h.db-wal") != std::string::npos &&
                                 e.find(logged + "/h.db-shm") != std::string::npos &&
                                 e.find("writable") != std::string::npos
                             ? 0
                             : 1;
              }),
              0);
    // The refused open must leave nothing behind. A stray -shm would also change what the next
    // open finds.
    EXPECT_FALSE(std::filesystem::exists(logged + "/h.db-shm"));
    // Where it can be written, the same copy reads whole, log and all.
    ASSERT_EQ(chmod(logged.c_str(), 0755), 0);
    // The four rows are in the copied log, so a count of 4 shows that it was read along with the
    // file. SQLite can do so now because it may create the missing -shm in the directory.
    HistoryStore h;
    ASSERT_TRUE(h.open(logged + "/h.db", error, HistoryStore::Mode::ReadOnly)) << error;
    EXPECT_EQ(h.count(1, error), 4);
    chmod(whole.c_str(), 0755);
}

TEST(HistoryStore, ChecksumsMarkRowsVerifiedUnverifiedOrFailed) {
    TempDir dir;
    const std::string db = dir.file("h.db");
    const auto a = record_of(1, 0xA1), b = record_of(1, 0xB2);
    {
        // A database from before the checksum column.
        Sql old(db);
        // The table has no checksum column, so its row 1 has nothing to be checked against. Two
        // more saves below become rows 2 and 3.
        ASSERT_EQ(old.exec("CREATE TABLE device_history (id INTEGER PRIMARY KEY AUTOINCREMENT,"
                           " data_id INTEGER NOT NULL, saved_at TEXT NOT NULL, record BLOB NOT NULL);"
                           "INSERT INTO device_history (data_id, saved_at, record) VALUES"
                           " (1, '2026-01-01T00:00:00.000Z', zeroblob(4491))"),
                  SQLITE_OK);
    }
    std::string error, notice;
    {
        HistoryStore reader;
        ASSERT_TRUE(reader.open(db, error, HistoryStore::Mode::ReadOnly)) << error;
        EXPECT_EQ(reader.newest(1, error)->check, RecordCheck::Unverified);
    }
    HistoryStore h;
    ASSERT_TRUE(h.open(db, error)) << error;
    // Opening for writing does not give the old row a checksum after the fact: it stays
    // Unverified, while the rows saved from here on can be verified.
    EXPECT_EQ(h.newest(1, error)->check, RecordCheck::Unverified);
    ASSERT_EQ(h.save(1, a.data(), a.size(), error), SaveResult::Saved) << error;
    ASSERT_EQ(h.save(1, b.data(), b.size(), error), SaveResult::Saved) << error;
    EXPECT_EQ(h.newest(1, error)->check, RecordCheck::Verified);

    // 500 bytes of the newest record overwritten: the file is sound, the record is not.
    Sql other(db);
    // substr counts from 1, so bytes 1-1000 stay, 500 zeros replace the next ones, and the rest
    // follows from byte 1501: 1000 + 500 + 2991 = 4491. The length is unchanged, which leaves the
    // checksum as the one thing that can give the row away. The checksum column is not touched.
    ASSERT_EQ(other.exec("UPDATE device_history SET record = substr(record, 1, 1000) ||"
                         " zeroblob(500) || substr(record, 1501) WHERE id = 3"),
              SQLITE_OK);
    auto newest = h.newest(1, error);
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->record.size(), 4491u);
    EXPECT_EQ(newest->check, RecordCheck::Failed);
    // Row 2 is verified and belongs to the same device, yet it is not used instead: the newest row
    // decides, and if it fails there is no cached record.
    EXPECT_FALSE(cached_record(h, 1, 4491, notice, error));
    EXPECT_NE(notice.find("fails its checksum"), std::string::npos) << notice;
    EXPECT_NE(notice.find("row 3"), std::string::npos) << notice;

    std::vector<RecordCheck> checks;
    // A scan hands failed rows over with their mark and does not drop them, so each caller has to
    // look at check before it uses the bytes.
    ASSERT_TRUE(h.scan({}, [&](HistoryRecord&& r) { checks.push_back(r.check); return true; }, error));
    EXPECT_EQ(checks, (std::vector<RecordCheck>{RecordCheck::Unverified, RecordCheck::Verified,
                                                RecordCheck::Failed}));
}

TEST(HistoryStore, TheCachedRecordMustBeWholeAndTheDevicesOwn) {
    TempDir dir;
    HistoryStore h;
    std::string error, notice;
    ASSERT_TRUE(h.open(dir.file("h.db"), error)) << error;
    // An empty table is an ordinary first start: no record, but also no notice and no error. A
    // caller must therefore test the result itself and not wait for a message.
    EXPECT_FALSE(cached_record(h, 1, 4491, notice, error));
    EXPECT_EQ(notice, "");
    EXPECT_EQ(error, "");

    const auto mine = record_of(1, 0x11), foreign = record_of(7, 0x77), shorter = record_of(1, 0);
    ASSERT_EQ(h.save(1, mine.data(), mine.size(), error), SaveResult::Saved);
    auto r = cached_record(h, 1, 4491, notice, error);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->record, mine);
    EXPECT_EQ(notice, "");

    // Stored under data id 1, but bytes 0-3 say 7.
    ASSERT_EQ(h.save(1, foreign.data(), foreign.size(), error), SaveResult::Saved);
    // Row 1 still holds a good record for device 1, but the search does not go back past the
    // newest row.
    EXPECT_FALSE(cached_record(h, 1, 4491, notice, error));
    EXPECT_NE(notice.find("holds data id 7 in its bytes 0-3; not loaded"), std::string::npos)
        << notice;
    // Selection stays by the data id column: device 7 has no record.
    EXPECT_FALSE(cached_record(h, 7, 4491, notice, error));
    // The call before left a notice in this same string, so an empty one here shows that
    // cached_record clears it. A caller may reuse the string from call to call.
    EXPECT_EQ(notice, "");

    // The buffer has 4491 bytes, and one fewer is passed as the length. The row gets a correct
    // checksum for its 4490 bytes, so the length must be checked on its own.
    ASSERT_EQ(h.save(1, shorter.data(), 4490, error), SaveResult::Saved);
    EXPECT_FALSE(cached_record(h, 1, 4491, notice, error));
    EXPECT_NE(notice.find("has 4490 bytes"), std::string::npos) << notice;
}

TEST(HistoryWriter, ABusyDatabaseIsRetriedAndAFailedSaveIsLostAndReported) {
    TempDir dir;
    const std::string db = dir.file("h.db");
    HistoryStore h;
    std::string error;
    ASSERT_TRUE(h.open(db, error)) << error;
    // A locked database holds up each save for about 50 milliseconds, which keeps the test short:
    // the lock is never released while a save is in progress.
    h.set_busy_timeout(50);
    Reports reports;
    HistoryWriter w(h, reports.sink());
    const auto r = record_of(1, 0x42);

    EXPECT_TRUE(w.save(1, 1, r.data(), r.size()));
    Sql other(db);
    // BEGIN IMMEDIATE takes the write lock at once, without waiting for a first write, so the
    // saves that follow find the database busy until COMMIT.
    ASSERT_EQ(other.exec("BEGIN IMMEDIATE"), SQLITE_OK);
    EXPECT_TRUE(w.save(1, 2, r.data(), r.size()));  // waits, not lost
    EXPECT_TRUE(w.save(1, 3, r.data(), r.size()));
    EXPECT_EQ(w.waiting(), 2u);
    EXPECT_EQ(reports.containing("waits for a retry"), 2u);
    ASSERT_EQ(other.exec("COMMIT"), SQLITE_OK);
    // With the lock gone, this save also brings in rounds 2 and 3, which were waiting. Together
    // with round 1 that makes four saved rows, and the two late ones share a single report.
    EXPECT_TRUE(w.save(1, 4, r.data(), r.size()));
    EXPECT_EQ(w.waiting(), 0u);
    EXPECT_EQ(reports.containing("2 records saved after waiting"), 1u);
    EXPECT_EQ(w.counts(1).saved, 4u);
    EXPECT_EQ(h.count(1, error), 4);

    // Still locked at the end of the run: the waiting record is lost, and said so.
    ASSERT_EQ(other.exec("BEGIN IMMEDIATE"), SQLITE_OK);
    EXPECT_TRUE(w.save(1, 5, r.data(), r.size()));
    // finish is the last chance for what still waits. The lock is still held, so round 5 moves
    // from waiting to lost, although its save had returned true: true means not lost so far, and
    // the final figure is in counts.
    w.finish();
    EXPECT_EQ(w.counts(1).lost, 1u);
    EXPECT_EQ(reports.containing("round 5 of data id 1: record lost"), 1u);
    ASSERT_EQ(other.exec("COMMIT"), SQLITE_OK);

    // Every insert refused: every record lost, each one reported.
    ASSERT_EQ(other.exec("CREATE TRIGGER refuse BEFORE INSERT ON device_history"
                         " BEGIN SELECT RAISE(ABORT, 'refused by the test'); END"),
              SQLITE_OK);
    // A refusal by the trigger is not a busy database, so waiting would not help: the save returns
    // false and the record is counted as lost straight away. The id passed to save decides the
    // count, here 2, though the record's own bytes say 1.
    for (unsigned long round = 6; round <= 8; ++round)
        EXPECT_FALSE(w.save(2, round, r.data(), r.size()));
    EXPECT_EQ(w.counts(2).lost, 3u);
    EXPECT_EQ(w.counts(2).saved, 0u);
    // The total runs over the data ids: one lost for id 1 at finish and three for id 2.
    EXPECT_EQ(w.lost(), 4u);
    EXPECT_EQ(reports.containing("record lost: refused by the test"), 3u);
}

TEST(HistoryWriter, KeepDaysPrunesOlderRecordsAsRoundsAreSaved) {
    TempDir dir;
    const std::string db = dir.file("h.db");
    HistoryStore h;
    std::string error;
    ASSERT_TRUE(h.open(db, error)) << error;
    const auto r = record_of(1, 0x42);
    const std::string old_times[] = {"2020-01-01T00:00:00.000Z", utc_text(0)};
    // The optional last argument sets saved_at in place of the current time. The two rows are
    // dated 2020 and 1970, both far older than one day.
    for (const auto& t : old_times) ASSERT_EQ(h.save(1, r.data(), r.size(), error, t), SaveResult::Saved);
    Reports reports;
    HistoryWriter w(h, reports.sink());
    w.keep_days(1);
    EXPECT_TRUE(w.save(1, 1, r.data(), r.size()));
    // Two old rows plus the new one make three; both old ones go with this single save and the new
    // one stays. Pruning is routine, so it reports nothing.
    EXPECT_EQ(h.count(1, error), 1);
    EXPECT_TRUE(reports.lines.empty());
}

// A bound new to a full file, or a backlog, goes in steps of a few rows per
// save, the earliest first, and is caught up with all the same.
TEST(HistoryWriter, PruningByAgeGoesInStepsEarliestFirst) {
    TempDir dir;
    HistoryStore h;
    std::string error;
    ASSERT_TRUE(h.open(dir.file("h.db"), error)) << error;
    const auto r = record_of(1, 0x42);
    constexpr int kOld = 100;
    // Saved in an order other than their times': a row's age is its saved_at.
    for (int i = 0; i < kOld; ++i) {
        // 37 and 100 have no common factor, so i * 37 % 100 takes each value from 0 to 99 exactly
        // once: 0, 37, 74, 11 and so on. Pruning by row number in place of time would delete the
        // wrong rows here.
        const int second = (i * 37) % kOld;
        ASSERT_EQ(h.save(1, r.data(), r.size(), error, utc_text(1577836800000LL + second * 1000LL)),
                  SaveResult::Saved);
    }
    Reports reports;
    HistoryWriter w(h, reports.sink());
    w.keep_days(1);
    constexpr auto kStep = static_cast<int>(HistoryWriter::kPruneStep);
    ASSERT_TRUE(w.save(1, 1, r.data(), r.size()));
    EXPECT_EQ(h.count(1, error), kOld - kStep + 1) << "one step deleted, not the whole backlog";
    std::string earliest_left;
    // Returning false ends the scan after its first row. Scans go by time, so that row is the
    // earliest one left; with seconds 0 to kStep - 1 deleted it must be second kStep.
    ASSERT_TRUE(h.scan({}, [&](HistoryRecord&& row) { earliest_left = row.saved_at; return false; },
                       error));
    EXPECT_EQ(earliest_left, utc_text(1577836800000LL + kStep * 1000LL));
    unsigned long round = 1;
    // After n saves there are n new rows, so a count above n means old ones remain. The limit of
    // 10 rounds ends the loop if pruning stalls, and it also means that kPruneStep must be at
    // least 10 for a backlog of 100.
    while (h.count(1, error) > static_cast<std::int64_t>(round) && round < 10)
        ASSERT_TRUE(w.save(1, ++round, r.data(), r.size()));
    // Rounds needed are the backlog divided by the step, rounded up. With a step of 30, for
    // example, (100 + 29) / 30 gives 4 rounds.
    EXPECT_EQ(round, static_cast<unsigned long>((kOld + kStep - 1) / kStep)) << "caught up";
    EXPECT_EQ(h.count(1, error), static_cast<std::int64_t>(round)) << "only the new rows are left";
    EXPECT_TRUE(reports.lines.empty());
}

// The file stays within its cap: the oldest rows go first, by the order they
// were saved in (a clock that was ahead cannot keep its rows), and the pages
// they free are taken by new rows before the file grows.
TEST(HistoryWriter, MaxBytesKeepsTheNewestRowsWithinTheCap) {
    TempDir dir;
    const std::string db = dir.file("h.db");
    constexpr std::int64_t kCap = 512 * 1024;
    constexpr int kRounds = 300;  // 1.4 MB of rows unbounded
    {
        HistoryStore h;
        std::string error;
        ASSERT_TRUE(h.open(db, error)) << error;
        const auto r = record_of(1, 0x42);
        // These five rows get the lowest ids and the latest times. Pruning by saved_at would keep
        // them to the end, pruning by id removes them first.
        for (int i = 0; i < 5; ++i)
            ASSERT_EQ(h.save(1, r.data(), r.size(), error, "2099-01-01T00:00:00.000Z"),
                      SaveResult::Saved);
        Reports reports;
        HistoryWriter w(h, reports.sink());
        w.max_bytes(kCap);
        for (unsigned long round = 1; round <= kRounds; ++round) {
            ASSERT_TRUE(w.save(1, round, r.data(), r.size()));
            // Checked after each round, because the cap has to hold throughout the run and not
            // just at its end.
            ASSERT_LE(h.used_bytes(error), kCap) << "round " << round;
        }
        EXPECT_TRUE(reports.lines.empty());
    }
    // Read back as another process would, after the runner has closed it.
    Sql sql(db);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(sql.db,
                                 "SELECT count(*), min(id), max(id),"
                                 " sum(saved_at LIKE '2099%') FROM device_history",
                                 -1, &st, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    const auto rows = sqlite3_column_int64(st, 0), first = sqlite3_column_int64(st, 1),
               last = sqlite3_column_int64(st, 2), ahead = sqlite3_column_int64(st, 3);
    // The statement must be finalized before sql is destroyed, or its connection could not be
    // closed.
    sqlite3_finalize(st);
    EXPECT_EQ(last, kRounds + 5);
    // Ids without gaps from first to last number last - first + 1. With 100 rows left, for
    // instance, last is 305 and first must be 206; a hole in the middle would make first smaller
    // than that.
    EXPECT_EQ(first, last - rows + 1) << "the rows left are the newest, none missing";
    EXPECT_EQ(ahead, 0) << "the rows of a clock ahead went first";
    // At least half the cap holds rows: pruning keeps up, it does not empty the file.
    EXPECT_GT(rows * 4491, kCap / 2) << rows;
    // The file itself, what the flash holds.
    EXPECT_LE(static_cast<std::int64_t>(std::filesystem::file_size(db)), kCap + 64 * 1024);
}

TEST(HistoryStore, ScanSelectsByDataIdAndTime) {
    TempDir dir;
    HistoryStore h;
    std::string error;
    ASSERT_TRUE(h.open(dir.file("h.db"), error)) << error;
    const auto r = record_of(1, 0);
    const struct {
        std::uint32_t id;
        const char* at;
    } rows[] = {{1, "2026-12-18T10:00:00.000Z"}, {2, "2026-12-18T10:00:01.000Z"},
                {1, "2026-12-18T11:00:00.000Z"}, {1, "2026-12-19T00:00:00.000Z"}};
    for (const auto& row : rows) ASSERT_EQ(h.save(row.id, r.data(), r.size(), error, row.at), SaveResult::Saved);
    // Gives the row ids a filter selects, in scan order. A new table numbers its rows from 1, so
    // the ids expected below are the positions in the list above.
    auto rows_of = [&](const HistoryFilter& f) {
        std::vector<std::int64_t> out;
        EXPECT_TRUE(h.scan(f, [&](HistoryRecord&& x) { out.push_back(x.row); return true; }, error));
        return out;
    };
    HistoryFilter f;
    EXPECT_EQ(rows_of(f), (std::vector<std::int64_t>{1, 2, 3, 4}));
    f.data_id = 1;
    EXPECT_EQ(rows_of(f), (std::vector<std::int64_t>{1, 3, 4}));
    // One millisecond after row 1, which drops it, while until is exactly the time of row 4, which
    // stays. Times are kept in one fixed-width UTC form, so their text order is their time order.
    f.since = "2026-12-18T10:00:00.001Z";
    f.until = "2026-12-19T00:00:00.000Z";  // both bounds included
    EXPECT_EQ(rows_of(f), (std::vector<std::int64_t>{3, 4}));
    f.data_id = 3;
    // No match is not a failure: scan still returns true, which rows_of checks.
    EXPECT_TRUE(rows_of(f).empty());
}

TEST(HistoryTime, Iso8601FormsReadAsUtcWithMilliseconds) {
    // An offset is subtracted to reach UTC: 18:35:02+01:00 becomes 17:35:02, and 00:10:00-0030
    // becomes 00:40:00. The range applies to the result, so 9999-12-31T23:30-01:00 is refused
    // because it would fall in year 10000, and 0000-01-01T00:30+01:00 because it would fall before
    // year 0.
    const struct {
        const char* text;
        const char* want;  // nullptr: refused
    } cases[] = {
        {"2026-12-18", "2026-12-18T00:00:00.000Z"},
        {"2026-12-18T17:35", "2026-12-18T17:35:00.000Z"},
        {"2026-12-18 17:35:02", "2026-12-18T17:35:02.000Z"},
        {"2026-12-18T17:35:02.123Z", "2026-12-18T17:35:02.123Z"},
        {"2026-12-18T17:35:02.5", "2026-12-18T17:35:02.500Z"},
        {"2026-12-18T18:35:02+01:00", "2026-12-18T17:35:02.000Z"},
        {"2026-12-18T00:10:00-0030", "2026-12-18T00:40:00.000Z"},
        {"2026-01-31T17:35:02.123456Z", "2026-01-31T17:35:02.123Z"},
        {"2026-01-31T17:35:02+08:00", "2026-01-31T09:35:02.000Z"},
        {"2026-01-31T17:35:02+00:00", "2026-01-31T17:35:02.000Z"},
        // Every four-digit year, past the nanosecond clock's 1677-2262 and a
        // 32-bit time_t's 1901-2038; leap days as the Gregorian calendar has them.
        {"1600-01-01", "1600-01-01T00:00:00.000Z"},
        {"2262-04-12", "2262-04-12T00:00:00.000Z"},
        {"1901-12-13T20:45:51Z", "1901-12-13T20:45:51.000Z"},
        {"2038-01-19T03:14:08Z", "2038-01-19T03:14:08.000Z"},
        {"1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59.999Z"},
        {"0000-01-01", "0000-01-01T00:00:00.000Z"},
        {"9999-12-31T23:59:59.999Z", "9999-12-31T23:59:59.999Z"},
        {"2000-01-01T00:30+01:00", "1999-12-31T23:30:00.000Z"},
        {"2400-02-29", "2400-02-29T00:00:00.000Z"},
        {"2024-02-29", "2024-02-29T00:00:00.000Z"},
        {"2100-02-29", nullptr},
        {"1900-02-29", nullptr},
        {"2026-04-31", nullptr},
        {"9999-12-31T23:30-01:00", nullptr},
        {"0000-01-01T00:30+01:00", nullptr},
        {"2026-12-18T17", nullptr},
        {"2026-01-31T24:00:00Z", nullptr},
        {"2026-12-18T17:35:60Z", nullptr},
        {"2026-12-18T17:35:02+24:00", nullptr},
        {"yesterday", nullptr},
        {"2026-01-31T17:35:02Z' OR 1=1", nullptr},
        {"2026-02-30", nullptr},
        {"2026-13-01", nullptr},
        {"18.12.2026", nullptr},
        {"2026-12-18T17:35:02.", nullptr},
        {"2026-12-18T17:35:02.Z", nullptr},
        {"2026-12-18Tnoon", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string out;
        EXPECT_EQ(ktx6out::parse_iso(c.text, out), c.want != nullptr);
        if (c.want) {
            EXPECT_EQ(out, c.want);
        }
    }
    // Times before 1970 must round down. Plain C++ division would make -1 / 1000 zero with a
    // remainder of -1; the right answer is one second before the epoch plus 999 milliseconds.
    EXPECT_EQ(utc_text(-1), "1969-12-31T23:59:59.999Z");
    EXPECT_EQ(utc_text(-62167219200000), "0000-01-01T00:00:00.000Z");
    EXPECT_EQ(utc_text(253402300799999), "9999-12-31T23:59:59.999Z");
    EXPECT_EQ(utc_text(4102444800000), "2100-01-01T00:00:00.000Z");
}

// ---- Reading for a chart: a long range thinned, a reader that leaves the
// file as it is, one signal decoded through the device's value tree.

TEST(HistoryStore, ThinsARangeEvenlyKeepingItsNewestRow) {
    TempDir dir;
    HistoryStore h;
    std::string error;
    ASSERT_TRUE(h.open(dir.file("h.db"), error)) << error;
    const auto r = record_of(1, 0);
    // Data id 1 at seconds 0-9, data id 2 between them: thinned apart.
    for (int s = 0; s < 10; ++s) {
        const std::string at = "2026-12-18T10:00:0" + std::to_string(s) + ".000Z";
        ASSERT_EQ(h.save(1, r.data(), r.size(), error, at), SaveResult::Saved) << error;
        // Data id 2 gets rows at seconds 0, 3, 6 and 9. If thinning counted them too, the rows
        // picked for data id 1 would shift.
        if (s % 3 == 0) {
            ASSERT_EQ(h.save(2, r.data(), r.size(), error, at), SaveResult::Saved);
        }
    }
    // With n rows in range and a limit of m, the expected picks are the rows at floor(k * n / m) -
    // 1 for k from 1 to m, counted from 0. For n = 10 and m = 3 that gives 2, 5 and 9; for the six
    // rows of seconds 2 to 7 and m = 2 it gives positions 2 and 5, seconds 4 and 7. The last pick
    // is always the newest row. A limit of 0 means no thinning.
    const struct {
        std::size_t max_rows;
        const char *since, *until;
        std::vector<int> seconds;
    } cases[] = {
        {0, "", "", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {10, "", "", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {500, "", "", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {3, "", "", {2, 5, 9}},
        {5, "", "", {1, 3, 5, 7, 9}},
        {1, "", "", {9}},
        {2, "2026-12-18T10:00:02Z", "2026-12-18T10:00:07Z", {4, 7}},
        {4, "2026-12-18T10:00:20Z", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.max_rows);
        HistoryFilter f;
        f.data_id = 1;
        f.max_rows = c.max_rows;
        if (*c.since) {
            ASSERT_TRUE(ktx6out::parse_iso(c.since, f.since));
        }
        if (*c.until) {
            ASSERT_TRUE(ktx6out::parse_iso(c.until, f.until));
        }
        std::vector<int> seconds;
        ASSERT_TRUE(h.scan(f,
                           [&](HistoryRecord&& x) {
                               EXPECT_EQ(x.data_id, 1u);
                               EXPECT_EQ(x.check, RecordCheck::Verified);
                               // In 2026-12-18T10:00:05.000Z the characters at 17 and 18 are the
                               // seconds.
                               seconds.push_back(std::stoi(x.saved_at.substr(17, 2)));
                               return true;
                           },
                           error))
            << error;
        EXPECT_EQ(seconds, c.seconds);
    }
}

namespace {
std::string query_text(const std::string& db, const std::string& sql) {
    Sql s(db);
    std::string out;
    sqlite3_exec(
        s.db, sql.c_str(),
        [](void* to, int n, char** values, char**) {
            // A C callback cannot capture, so the string arrives through the void pointer.
            // Returning 0 lets sqlite3_exec go on to the next row.
            for (int i = 0; i < n; ++i)
                *static_cast<std::string*>(to) += std::string(values[i] ? values[i] : "") + "|";
            return 0;
        },
        &out, nullptr);
    return out;
}
}  // namespace

TEST(HistoryStore, ReadOnlyLeavesTheFileAsItIs) {
    TempDir dir;
    const std::string db = dir.file("old.db");
    {
        // An older file: rollback journal, no checksum column, no time index.
        Sql old(db);
        ASSERT_EQ(old.exec("CREATE TABLE device_history (id INTEGER PRIMARY KEY AUTOINCREMENT,"
                           " data_id INTEGER NOT NULL, saved_at TEXT NOT NULL, record BLOB NOT NULL);"
                           "INSERT INTO device_history (data_id, saved_at, record) VALUES"
                           " (1, '2026-01-01T00:00:00.000Z', zeroblob(4491)),"
                           " (1, '2026-01-01T00:00:01.000Z', zeroblob(4491))"),
                  SQLITE_OK);
    }
    // The bytes and the schema are taken before the reader opens the file and compared after it
    // has closed, so anything written on opening, reading or closing would show.
    const std::string bytes = testsupport::slurp(db);
    const std::string schema = query_text(db, "SELECT sql FROM sqlite_master ORDER BY name");
    std::string error;
    {
        HistoryStore r;
        ASSERT_TRUE(r.open(db, error, HistoryStore::Mode::ReadOnly)) << error;
        EXPECT_FALSE(r.created());
        EXPECT_EQ(r.count(1, error), 2);
        HistoryFilter f;
        f.max_rows = 1;
        std::size_t n = 0;
        EXPECT_TRUE(r.scan(f,
                           [&](HistoryRecord&& x) {
                               EXPECT_EQ(x.check, RecordCheck::Unverified);
                               ++n;
                               return true;
                           },
                           error))
            << error;
        EXPECT_EQ(n, 1u);
        const auto r1 = record_of(1, 1);
        // A save through a reader must come back as Failed, and the byte comparison below shows
        // that it left no trace.
        EXPECT_EQ(r.save(1, r1.data(), r1.size(), error), SaveResult::Failed);
    }
    EXPECT_EQ(testsupport::slurp(db), bytes);
    EXPECT_EQ(query_text(db, "SELECT sql FROM sqlite_master ORDER BY name"), schema);
    EXPECT_EQ(query_text(db, "PRAGMA journal_mode"), "delete|");
    for (const char* side : {"-wal", "-shm", "-journal"})
        EXPECT_NE(access((db + side).c_str(), F_OK), 0) << side;

    // No file: refused, and none made.
    HistoryStore none;
    // A plain sqlite3_open would create the file here, so the read-only open must ask SQLite for
    // an existing one.
    EXPECT_FALSE(none.open(dir.file("none.db"), error, HistoryStore::Mode::ReadOnly));
    EXPECT_NE(error.find("none.db"), std::string::npos) << error;
    EXPECT_NE(access(dir.file("none.db").c_str(), F_OK), 0);
}

TEST(HistoryStore, AReaderKeptOpenSeesWhatTheWriterSavesAfterIt) {
    TempDir dir;
    const std::string db = dir.file("h.db");
    std::string error;
    HistoryStore w;
    ASSERT_TRUE(w.open(db, error)) << error;
    const auto r = record_of(1, 7);
    ASSERT_EQ(w.save(1, r.data(), r.size(), error), SaveResult::Saved) << error;
    HistoryStore reader;
    ASSERT_TRUE(reader.open(db, error, HistoryStore::Mode::ReadOnly)) << error;
    EXPECT_EQ(reader.count(1, error), 1);
    ASSERT_EQ(w.save(1, r.data(), r.size(), error), SaveResult::Saved) << error;
    // In a write-ahead log a read transaction sees the database as it was when the transaction
    // began. The new row shows up here because the reader keeps no transaction open between calls.
    EXPECT_EQ(reader.count(1, error), 2);
    std::size_t n = 0;
    EXPECT_TRUE(reader.scan({}, [&](HistoryRecord&&) { ++n; return true; }, error)) << error;
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(query_text(db, "PRAGMA journal_mode"), "wal|");
}

#ifdef KTX6_PLUGIN_PATH
namespace {
// Records of data id 1 whose every other byte is random: readings of every kind.
std::vector<unsigned char> random_record(std::mt19937& rng) {
    std::vector<unsigned char> r(ktx6::kRecordSize);
    for (auto& b : r) b = static_cast<unsigned char>(rng());
    const std::uint32_t id = 1;
    std::memcpy(r.data(), &id, sizeof id);
    return r;
}

struct Plugin {
    standin::PluginLoader loader;
    // gtest's ASSERT macros return from the function and cannot be used in a constructor, so a
    // failed load is recorded by EXPECT and the test goes on.
    Plugin() {
        std::string error;
        EXPECT_TRUE(loader.load(KTX6_PLUGIN_PATH, error)) << error;
    }
    // The decoder makes its devices through this object's loader, by a captured pointer. The
    // Plugin must therefore outlive the decoder, and the tests declare it first.
    HistoryDecoder decoder() {
        return HistoryDecoder([this](std::string& e) { return loader.create_device(e); });
    }
};
}  // namespace

TEST(HistoryDecoder, MembersFromTheTreeAreThoseOfTheSnapshotText) {
    Plugin plugin;
    HistoryDecoder decoder = plugin.decoder();
    std::mt19937 rng(13);
    for (int i = 0; i < 3; ++i) {
        const auto record = random_record(rng);
        Json::Value text, tree;
        std::string error;
        ASSERT_TRUE(decoder.decode(record, text, error)) << error;
        const std::vector<std::string> names = text.getMemberNames();
        ASSERT_GT(names.size(), 800u);
        // The same record is decoded both ways, once whole and once by asking for each name the
        // whole text had, so the two results must agree member by member.
        ASSERT_TRUE(decoder.decode_members(record, names, tree, error)) << error;
        text.removeMember("更新时间");  // the time of each loading
        tree.removeMember("更新时间");
        EXPECT_EQ(tree, text);
        // An unknown name is left out of the result without failing the call, and a tree filled by
        // an earlier call keeps none of its old members.
        ASSERT_TRUE(decoder.decode_members(record, {"A面进线-A相电压", "no such signal"}, tree, error));
        EXPECT_EQ(tree.getMemberNames(), std::vector<std::string>{"A面进线-A相电压"});
        EXPECT_EQ(tree["A面进线-A相电压"], text["A面进线-A相电压"]);
    }
}

TEST(HistoryPoints, ARowThatFailsItsChecksumIsNoPointAndIsCounted) {
    TempDir dir;
    const std::string db = dir.file("h.db");
    Plugin plugin;
    HistoryDecoder decoder = plugin.decoder();
    const std::string signal = "A面进线-A相电压";
    std::mt19937 rng(15);
    std::vector<Json::Value> want;  // the signal of each row, as the snapshot text has it
    std::string error;
    {
        HistoryStore w;
        ASSERT_TRUE(w.open(db, error)) << error;
        for (int s = 0; s < 6; ++s) {
            const auto r = random_record(rng);
            Json::Value all;
            ASSERT_TRUE(decoder.decode(r, all, error)) << error;
            want.push_back(all[signal]);
            ASSERT_EQ(w.save(1, r.data(), r.size(), error,
                             "2026-12-18T10:00:0" + std::to_string(s) + ".000Z"),
                      SaveResult::Saved);
        }
        // Row 3's voltage bytes (4-7) changed after it was saved.
        ASSERT_EQ(Sql(db).exec("UPDATE device_history SET record = substr(record, 1, 4) ||"
                               " x'0FFF0FFF' || substr(record, 9) WHERE id = 3"),
                  SQLITE_OK);
    }
    // Reopened to read after the change to row 3. That change kept the length, 4 + 4 + 4483 =
    // 4491, and the data id in bytes 0-3, so the checksum alone can tell.
    HistoryStore h;
    ASSERT_TRUE(h.open(db, error, HistoryStore::Mode::ReadOnly)) << error;
    HistoryFilter f;
    f.data_id = 1;
    std::vector<HistoryPoint> points;
    std::size_t skipped = 0;
    ASSERT_TRUE(history_points(h, decoder, signal, f, points, skipped, error)) << error;
    EXPECT_EQ(skipped, 1u);
    std::vector<std::string> times;
    for (std::size_t k = 0; k < points.size(); ++k) {
        times.push_back(points[k].time);
        // Character 18 is the last digit of the seconds, which equals the index into want.
        // Matching by time and not by position keeps the comparison right across the gap at second
        // 2.
        const std::size_t row = std::stoul(points[k].time.substr(18, 1));
        EXPECT_EQ(points[k].value, want[row]) << points[k].time;
        EXPECT_EQ(points[k].data_id, 1u);
    }
    EXPECT_EQ(times, (std::vector<std::string>{"2026-12-18T10:00:00.000Z", "2026-12-18T10:00:01.000Z",
                                               "2026-12-18T10:00:03.000Z", "2026-12-18T10:00:04.000Z",
                                               "2026-12-18T10:00:05.000Z"}));
    // Thinned first, then checked: of the two rows kept (seconds 2 and 5),
    // the older is the failed one.
    f.max_rows = 2;
    ASSERT_TRUE(history_points(h, decoder, signal, f, points, skipped, error)) << error;
    // Still 1 and not 2: the count starts again with each call, and points is replaced, not added
    // to. The failed row leaves a gap; no neighbouring row is taken in its place.
    EXPECT_EQ(skipped, 1u);
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(points[0].time, "2026-12-18T10:00:05.000Z");
    // The time of loading is no chart: no points, and nothing failed.
    ASSERT_TRUE(history_points(h, decoder, "更新时间", {}, points, skipped, error)) << error;
    EXPECT_TRUE(points.empty());
}

// A row far larger than a record is told by its length alone: the store never
// reads its bytes, in the cache's load, the history command's reading or the
// chart's, and it is skipped and counted as before. SQLite's own allocations
// stay far below the row's size.
TEST(HistoryStore, ARowThatIsNoRecordIsSkippedWithoutReadingItsBytes) {
    TempDir dir;
    const std::string db = dir.file("h.db");
    constexpr int kHuge = 32 << 20;
    const auto good = record_of(1, 0x11);
    std::string error, notice;
    {
        HistoryStore w;
        ASSERT_TRUE(w.open(db, error)) << error;
        ASSERT_EQ(w.save(1, good.data(), good.size(), error, "2026-12-18T10:00:00.000Z"),
                  SaveResult::Saved);
        // Written past the store by a second connection, since the row is to have a length no
        // record has. The stored checksum of 0 is never reached: the length is looked at first.
        ASSERT_EQ(Sql(db).exec("INSERT INTO device_history (data_id, saved_at, record, checksum)"
                               " VALUES (1, '2026-12-18T10:00:01.000Z', zeroblob(" +
                               std::to_string(kHuge) + "), 0)"),
                  SQLITE_OK);
    }
    HistoryStore h;
    ASSERT_TRUE(h.open(db, error, HistoryStore::Mode::ReadOnly)) << error;
    Plugin plugin;
    HistoryDecoder decoder = plugin.decoder();
    // Resets SQLite's peak to what is in use now, so the large insert above does not count. The
    // figure covers the whole process, not one connection.
    sqlite3_memory_highwater(1);

    // The good record in row 1 is not used in place of the newest row, and the refusal is a
    // notice, not an error.
    EXPECT_FALSE(cached_record(h, 1, 4491, notice, error));
    EXPECT_EQ(error, "");
    EXPECT_NE(notice.find("(row 2, saved 2026-12-18T10:00:01.000Z) has 33554432 bytes, not a "
                          "record; not loaded"),
              std::string::npos)
        << notice;

    std::vector<std::string> skipped_lines;
    std::size_t decoded = 0;
    // The empty filter takes in both rows. The good one goes to the first callback, which returns
    // true to go on, and the oversized one to the second as a line of text; a skipped row does not
    // make the call fail.
    ASSERT_TRUE(decode_history(
        h, decoder, {}, {"A面进线-A相电压"},
        [&](const DecodedRecord&) {
            ++decoded;
            return true;
        },
        [&](const std::string& line) { skipped_lines.push_back(line); }, error))
        << error;
    EXPECT_EQ(decoded, 1u);
    EXPECT_EQ(skipped_lines, std::vector<std::string>{
                                 "row 2 (data id 1, saved 2026-12-18T10:00:01.000Z) has 33554432 "
                                 "bytes, not a record; skipped"});

    std::vector<HistoryPoint> points;
    std::size_t skipped = 0;
    ASSERT_TRUE(history_points(h, decoder, "A面进线-A相电压", {}, points, skipped, error)) << error;
    EXPECT_EQ(points.size(), 1u);
    EXPECT_EQ(skipped, 1u);

    // If SQLite kept no memory statistics the peak would read 0 and the limit on the next line
    // would pass without proving anything.
    EXPECT_GT(sqlite3_memory_highwater(0), 0);  // SQLite keeps the count
    // A quarter of the row is 8 MiB. Loading the row even once in any of the three readings above
    // would take at least 32 MiB.
    EXPECT_LT(sqlite3_memory_highwater(0), kHuge / 4);
}
#endif
