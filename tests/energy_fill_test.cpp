// The energy table's rows an older history file lacks, filled behind the
// runner: the open does not wait for them, a round's save does not wait on
// the filler, a record pruned meanwhile gets no row, and closing the store
// stops it between two records. A reader of small records stands in for
// the plug-in: each record's value is the number it holds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "energy/store.h"
#include "history/history.h"
#include "output/iso_time.h"
#include "support/process.h"

using namespace ktx6host;

namespace {

constexpr std::size_t kSize = 16;

std::vector<unsigned char> record(std::int32_t n) {
    std::vector<unsigned char> r(kSize, 0);
    const std::uint32_t id = 1;
    std::memcpy(r.data(), &id, sizeof id);
    std::memcpy(r.data() + 4, &n, sizeof n);
    return r;
}

bool number_of(const unsigned char* bytes, std::size_t, std::vector<double>& values, std::string&) {
    std::int32_t n;
    std::memcpy(&n, bytes + 4, sizeof n);
    values.assign(1, n);
    return true;
}

std::string minute(int m) { return ktx6out::iso_utc_ms(1797552000000LL + 60000LL * m); }

// `records` records (and a row that is no record) saved by a runner with
// no reader: the table is there, every row lacking.
void older_file(const std::string& path, int records) {
    energy::set_record_reader(nullptr, 0);
    HistoryStore old;
    std::string error;
    ASSERT_TRUE(old.open(path, error)) << error;
    for (int m = 0; m < records; ++m) {
        const auto r = record(m);
        ASSERT_EQ(old.save(1, r.data(), r.size(), error, minute(m)), SaveResult::Saved) << error;
    }
    const std::vector<unsigned char> stray(10, 0);
    ASSERT_EQ(old.save(1, stray.data(), stray.size(), error, minute(records)), SaveResult::Saved);
}

long long number(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    long long n = -1;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
}

long long rows(const std::string& path) { return number(path, "SELECT count(*) FROM energy_values"); }

// Rows whose value is not their record's: none (or another) for a whole
// record, or one for the row that is none.
long long wrong_rows(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    long long wrong = -1;
    if (sqlite3_prepare_v2(db, "SELECT h.record, e.vals FROM energy_values e"
                               " JOIN device_history h ON h.id = e.history_id",
                           -1, &st, nullptr) == SQLITE_OK) {
        wrong = 0;
        while (sqlite3_step(st) == SQLITE_ROW) {
            const auto* rec = static_cast<const unsigned char*>(sqlite3_column_blob(st, 0));
            const auto* vals = static_cast<const unsigned char*>(sqlite3_column_blob(st, 1));
            const int vals_size = sqlite3_column_bytes(st, 1);
            if (sqlite3_column_bytes(st, 0) != static_cast<int>(kSize)) {
                wrong += vals != nullptr;
                continue;
            }
            std::int32_t n = 0, hundredths = 0;
            std::memcpy(&n, rec + 4, sizeof n);
            if (vals && vals_size == 4) std::memcpy(&hundredths, vals, sizeof hundredths);
            wrong += !vals || vals_size != 4 || hundredths != 100 * n;
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return wrong;
}

// What the history holds, row by row.
std::string records_of(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    std::string out;
    sqlite3_exec(
        db, "SELECT id, data_id, saved_at, hex(record), checksum FROM device_history ORDER BY id",
        [](void* o, int n, char** v, char**) {
            for (int i = 0; i < n; ++i) *static_cast<std::string*>(o) += (v[i] ? v[i] : "NULL") + std::string("|");
            *static_cast<std::string*>(o) += "\n";
            return 0;
        },
        &out, nullptr);
    sqlite3_close(db);
    return out;
}

// Whether the store's filler is done within a bound no run comes near.
bool filled_in_time(const HistoryStore& store) {
    for (int i = 0; i < 12000 && store.filling_energy(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !store.filling_energy();
}

// A reader that holds every thread but the test's at its first record
// until opened: the filler, caught in the middle of its first batch.
struct Gate {
    const std::thread::id test = std::this_thread::get_id();
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int held = 0;

    energy::RecordReader reader() {
        return [this](const unsigned char* b, std::size_t n, std::vector<double>& v, std::string& e) {
            if (std::this_thread::get_id() != test) {
                std::unique_lock<std::mutex> lock(m);
                ++held;
                cv.notify_all();
                cv.wait(lock, [this] { return open; });
            }
            return number_of(b, n, v, e);
        };
    }
    bool wait_held() {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(60), [this] { return held > 0; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(m);
        open = true;
        cv.notify_all();
    }
};

TEST(EnergyFill, AnOlderFileOpensAtOnceAndItsRowsAreFilledBehindTheRounds) {
    testsupport::TempDir dir("ktx6-energy-fill");
    const std::string db = dir.file("old.db");
    const int kRecords = 300;
    older_file(db, kRecords);
    const std::string before = records_of(db);
    Gate gate;
    energy::set_record_reader(gate.reader(), kSize);
    HistoryStore store;
    std::string error;
    ASSERT_TRUE(store.open(db, error)) << error;
    // Open, with every row still lacking: the filler is held at its first record.
    ASSERT_TRUE(gate.wait_held());
    EXPECT_TRUE(store.filling_energy());
    EXPECT_EQ(rows(db), 0);
    // A round's save meanwhile neither waits for it nor lacks its row.
    const auto r = record(kRecords + 1);
    ASSERT_EQ(store.save(1, r.data(), r.size(), error, minute(kRecords + 1)), SaveResult::Saved)
        << error;
    EXPECT_EQ(rows(db), 1);
    gate.release();
    ASSERT_TRUE(filled_in_time(store));
    EXPECT_EQ(rows(db), kRecords + 2);
    EXPECT_EQ(wrong_rows(db), 0);
    EXPECT_EQ(records_of(db).substr(0, before.size()), before);
    EXPECT_EQ(number(db, "SELECT count(*) FROM device_history"), kRecords + 2);
    EXPECT_EQ(number(db, "SELECT count(*) FROM energy_values WHERE vals IS NULL"), 1);
}

TEST(EnergyFill, ARecordPrunedWhileItsBatchIsDecodedGetsNoRow) {
    testsupport::TempDir dir("ktx6-energy-fill");
    const std::string db = dir.file("old.db");
    older_file(db, 200);
    Gate gate;
    energy::set_record_reader(gate.reader(), kSize);
    HistoryStore store;
    std::string error;
    ASSERT_TRUE(store.open(db, error)) << error;
    ASSERT_TRUE(gate.wait_held());
    // The runner's pruning goes on while the filler decodes: it holds no lock.
    ASSERT_EQ(store.prune_oldest(150, error), 150) << error;
    gate.release();
    ASSERT_TRUE(filled_in_time(store));
    EXPECT_EQ(number(db, "SELECT count(*) FROM device_history"), 51);
    EXPECT_EQ(rows(db), 51);
    EXPECT_EQ(number(db, "SELECT count(*) FROM energy_values WHERE history_id NOT IN"
                         " (SELECT id FROM device_history)"),
              0);
    EXPECT_EQ(wrong_rows(db), 0);
}

TEST(EnergyFill, ClosingTheStoreStopsTheFillerBetweenTwoRecords) {
    testsupport::TempDir dir("ktx6-energy-fill");
    const std::string db = dir.file("old.db");
    const int kRecords = 3000;
    older_file(db, kRecords);
    // About as slow as the plug-in's decoding, which a close must not wait out.
    std::atomic<int> calls{0};
    energy::set_record_reader(
        [&calls](const unsigned char* b, std::size_t n, std::vector<double>& v, std::string& e) {
            ++calls;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return number_of(b, n, v, e);
        },
        kSize);
    {
        HistoryStore store;
        std::string error;
        ASSERT_TRUE(store.open(db, error)) << error;
        for (int i = 0; i < 6000 && calls < 100; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_GE(calls.load(), 100);
    }
    // Stopped, not finished, and no longer running.
    const int at_close = calls;
    EXPECT_LT(at_close, kRecords);
    EXPECT_LT(rows(db), kRecords);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(calls.load(), at_close);
    // What it filled is right, and the next open fills the rest.
    EXPECT_EQ(wrong_rows(db), 0);
    energy::set_record_reader(number_of, kSize);
    HistoryStore again;
    std::string error;
    ASSERT_TRUE(again.open(db, error)) << error;
    ASSERT_TRUE(filled_in_time(again));
    EXPECT_EQ(rows(db), kRecords + 1);
    EXPECT_EQ(wrong_rows(db), 0);
}

}  // namespace
