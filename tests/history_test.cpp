// The history store on its own: what it refuses to open, what it refuses to
// hand back, and how a record it cannot save is counted.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "support/process.h"
#include "tools/ktx6-host/history.h"

using namespace ktx6host;

namespace {

struct TempDir : testsupport::TempDir {
    TempDir() : testsupport::TempDir("ktx6-history-test") {}
};

std::vector<unsigned char> record_of(std::uint32_t data_id, unsigned char fill) {
    std::vector<unsigned char> r(4491, fill);
    std::memcpy(r.data(), &data_id, sizeof data_id);
    return r;
}

// A second connection, as another process would hold one.
struct Sql {
    sqlite3* db = nullptr;
    explicit Sql(const std::string& path) { sqlite3_open(path.c_str(), &db); }
    ~Sql() { sqlite3_close(db); }
    int exec(const std::string& sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr); }
};

struct Reports {
    std::vector<std::string> lines;
    std::function<void(const std::string&)> sink() {
        return [this](const std::string& l) { lines.push_back(l); };
    }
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
        HistoryStore h;
        ASSERT_TRUE(h.open(db, error)) << error;
        for (int i = 0; i < 20; ++i) {
            const auto r = record_of(1, static_cast<unsigned char>(i));
            ASSERT_EQ(h.save(1, r.data(), r.size(), error), SaveResult::Saved) << error;
        }
    }
    // Scribble over the interior of the table's b-tree: page 2 holds its root.
    std::string bytes = testsupport::slurp(db);
    ASSERT_GT(bytes.size(), 3u * 4096);
    for (std::size_t i = 4096; i < 4096 + 500; ++i) bytes[i] = '\x55';
    { std::ofstream(db, std::ios::binary | std::ios::trunc) << bytes; }
    HistoryStore h;
    EXPECT_FALSE(h.open(db, error));
    EXPECT_NE(error.find("history database " + db), std::string::npos) << error;
    EXPECT_NE(error.find("refused"), std::string::npos) << error;
    EXPECT_EQ(testsupport::slurp(db), bytes) << "nothing may be written to it";
    HistoryStore reader;
    EXPECT_FALSE(reader.open(db, error, HistoryStore::Mode::ReadOnly));
}

// A database that can be written in a directory that cannot: no log, no append.
// Root writes any directory, so a child gives up root first and reports by
// its exit status: 0 refused as it should be, 1 opened or refused otherwise.
int open_in_read_only_directory(const std::string& dir) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
        HistoryStore h;
        std::string error;
        const bool opened = h.open(dir + "/h.db", error);
        std::fprintf(stderr, "%s\n", error.c_str());
        _exit(!opened && error.find("write-ahead log") != std::string::npos &&
                      error.find(dir + "/h.db") != std::string::npos
                  ? 0
                  : 1);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(HistoryStore, RefusesToAppendWithoutAWriteAheadLog) {
    TempDir dir;
    const std::string ro = dir.file("ro");
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(ro.c_str(), 0755), 0);
    { Sql(ro + "/h.db").exec("CREATE TABLE t (x)"); }  // a rollback-journal database
    ASSERT_EQ(chmod((ro + "/h.db").c_str(), 0666), 0);
    ASSERT_EQ(chmod(ro.c_str(), 0555), 0);
    EXPECT_EQ(open_in_read_only_directory(ro), 0);
    chmod(ro.c_str(), 0755);
}

TEST(HistoryStore, ChecksumsMarkRowsVerifiedUnverifiedOrFailed) {
    TempDir dir;
    const std::string db = dir.file("h.db");
    const auto a = record_of(1, 0xA1), b = record_of(1, 0xB2);
    {
        // A database from before the checksum column.
        Sql old(db);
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
    EXPECT_EQ(h.newest(1, error)->check, RecordCheck::Unverified);
    ASSERT_EQ(h.save(1, a.data(), a.size(), error), SaveResult::Saved) << error;
    ASSERT_EQ(h.save(1, b.data(), b.size(), error), SaveResult::Saved) << error;
    EXPECT_EQ(h.newest(1, error)->check, RecordCheck::Verified);

    // 500 bytes of the newest record overwritten: the file is sound, the record is not.
    Sql other(db);
    ASSERT_EQ(other.exec("UPDATE device_history SET record = substr(record, 1, 1000) ||"
                         " zeroblob(500) || substr(record, 1501) WHERE id = 3"),
              SQLITE_OK);
    auto newest = h.newest(1, error);
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->record.size(), 4491u);
    EXPECT_EQ(newest->check, RecordCheck::Failed);
    EXPECT_FALSE(cached_record(h, 1, 4491, notice, error));
    EXPECT_NE(notice.find("fails its checksum"), std::string::npos) << notice;
    EXPECT_NE(notice.find("row 3"), std::string::npos) << notice;

    std::vector<RecordCheck> checks;
    ASSERT_TRUE(h.scan({}, [&](HistoryRecord&& r) { checks.push_back(r.check); return true; }, error));
    EXPECT_EQ(checks, (std::vector<RecordCheck>{RecordCheck::Unverified, RecordCheck::Verified,
                                                RecordCheck::Failed}));
}

TEST(HistoryStore, TheCachedRecordMustBeWholeAndTheDevicesOwn) {
    TempDir dir;
    HistoryStore h;
    std::string error, notice;
    ASSERT_TRUE(h.open(dir.file("h.db"), error)) << error;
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
    EXPECT_FALSE(cached_record(h, 1, 4491, notice, error));
    EXPECT_NE(notice.find("holds data id 7 in its bytes 0-3; not loaded"), std::string::npos)
        << notice;
    // Selection stays by the data id column: device 7 has no record.
    EXPECT_FALSE(cached_record(h, 7, 4491, notice, error));
    EXPECT_EQ(notice, "");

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
    h.set_busy_timeout(50);
    Reports reports;
    HistoryWriter w(h, reports.sink());
    const auto r = record_of(1, 0x42);

    EXPECT_TRUE(w.save(1, 1, r.data(), r.size()));
    Sql other(db);
    ASSERT_EQ(other.exec("BEGIN IMMEDIATE"), SQLITE_OK);
    EXPECT_TRUE(w.save(1, 2, r.data(), r.size()));  // waits, not lost
    EXPECT_TRUE(w.save(1, 3, r.data(), r.size()));
    EXPECT_EQ(w.waiting(), 2u);
    EXPECT_EQ(reports.containing("waits for a retry"), 2u);
    ASSERT_EQ(other.exec("COMMIT"), SQLITE_OK);
    EXPECT_TRUE(w.save(1, 4, r.data(), r.size()));
    EXPECT_EQ(w.waiting(), 0u);
    EXPECT_EQ(reports.containing("2 records saved after waiting"), 1u);
    EXPECT_EQ(w.counts(1).saved, 4u);
    EXPECT_EQ(h.count(1, error), 4);

    // Still locked at the end of the run: the waiting record is lost, and said so.
    ASSERT_EQ(other.exec("BEGIN IMMEDIATE"), SQLITE_OK);
    EXPECT_TRUE(w.save(1, 5, r.data(), r.size()));
    w.finish();
    EXPECT_EQ(w.counts(1).lost, 1u);
    EXPECT_EQ(reports.containing("round 5 of data id 1: record lost"), 1u);
    ASSERT_EQ(other.exec("COMMIT"), SQLITE_OK);

    // Every insert refused: every record lost, each one reported.
    ASSERT_EQ(other.exec("CREATE TRIGGER refuse BEFORE INSERT ON device_history"
                         " BEGIN SELECT RAISE(ABORT, 'refused by the test'); END"),
              SQLITE_OK);
    for (unsigned long round = 6; round <= 8; ++round)
        EXPECT_FALSE(w.save(2, round, r.data(), r.size()));
    EXPECT_EQ(w.counts(2).lost, 3u);
    EXPECT_EQ(w.counts(2).saved, 0u);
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
    for (const auto& t : old_times) ASSERT_EQ(h.save(1, r.data(), r.size(), error, t), SaveResult::Saved);
    Reports reports;
    HistoryWriter w(h, reports.sink());
    w.keep_days(1);
    EXPECT_TRUE(w.save(1, 1, r.data(), r.size()));
    EXPECT_EQ(h.count(1, error), 1);
    EXPECT_TRUE(reports.lines.empty());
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
    auto rows_of = [&](const HistoryFilter& f) {
        std::vector<std::int64_t> out;
        EXPECT_TRUE(h.scan(f, [&](HistoryRecord&& x) { out.push_back(x.row); return true; }, error));
        return out;
    };
    HistoryFilter f;
    EXPECT_EQ(rows_of(f), (std::vector<std::int64_t>{1, 2, 3, 4}));
    f.data_id = 1;
    EXPECT_EQ(rows_of(f), (std::vector<std::int64_t>{1, 3, 4}));
    f.since = "2026-12-18T10:00:00.001Z";
    f.until = "2026-12-19T00:00:00.000Z";  // both bounds included
    EXPECT_EQ(rows_of(f), (std::vector<std::int64_t>{3, 4}));
    f.data_id = 3;
    EXPECT_TRUE(rows_of(f).empty());
}

TEST(HistoryTime, Iso8601FormsReadAsUtcWithMilliseconds) {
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
        {"2026-12-18T17", nullptr},
        {"2026-02-30", nullptr},
        {"2026-13-01", nullptr},
        {"18.12.2026", nullptr},
        {"2026-12-18T17:35:02.", nullptr},
        {"2026-12-18Tnoon", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string out;
        EXPECT_EQ(parse_utc_time(c.text, out), c.want != nullptr);
        if (c.want) {
            EXPECT_EQ(out, c.want);
        }
    }
    EXPECT_EQ(utc_text(-1), "1969-12-31T23:59:59.999Z");
}
