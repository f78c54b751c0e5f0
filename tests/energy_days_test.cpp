// Today's and yesterday's energy as the web view counts them: the report's
// day rows, kept up to date from what was saved since the last count, on a
// small history whose records carry their values as plain numbers (no
// plug-in): across the local midnight, a meter reset and gaps.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "energy/days.h"
#include "energy/report.h"
#include "output/iso_time.h"
#include "support/process.h"

namespace {

// Europe/Berlin's rule written out, so no zone files are needed (the cross
// build's sysroot has none): UTC+1 in December.
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";

energy::Layout feed_and_circuit() {
    energy::Layout l;
    energy::Counter feed;
    feed.group = "feed_a";
    feed.scope = energy::Scope::Feed;
    feed.side = "A";
    feed.step = 0.01;
    feed.resolution = 1;
    feed.modulus = 42949672.96;
    feed.floor_w = 3 * 100 * 230.0;
    energy::Counter circuit;
    circuit.group = "circuit_a01";
    circuit.side = "A";
    circuit.circuit = 1;
    circuit.width_bits = 16;
    circuit.step = 0.01;
    circuit.resolution = 0.01;
    circuit.modulus = 655.36;
    circuit.floor_w = 32 * 230.0;
    l.counters = {feed, circuit};
    return l;
}

long long at(const char* iso) {
    long long ms = 0;
    EXPECT_TRUE(ktx6out::iso_ms(iso, ms)) << iso;
    return ms;
}

// A history whose records are the layout's values as doubles; the table of
// energy values is absent, so every record goes through the reader.
class History {
public:
    explicit History(const std::string& path) {
        EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
        sqlite3_exec(db_,
                     "CREATE TABLE device_history (id INTEGER PRIMARY KEY AUTOINCREMENT,"
                     " data_id INTEGER NOT NULL, saved_at TEXT NOT NULL, record BLOB NOT NULL,"
                     " checksum INTEGER)",
                     nullptr, nullptr, nullptr);
    }
    ~History() { sqlite3_close(db_); }
    sqlite3* db() { return db_; }

    // A record every minute from `from`: the feed's kWh and the circuit's,
    // 60 kW and 6 kW.
    void minutes(long long from, const std::vector<std::pair<double, double>>& values,
                 std::uint32_t data_id = 1) {
        for (std::size_t i = 0; i < values.size(); ++i) {
            const double v[4] = {values[i].first, 60000, values[i].second, 6000};
            sqlite3_stmt* st = nullptr;
            sqlite3_prepare_v2(db_, "INSERT INTO device_history (data_id, saved_at, record) "
                               "VALUES (?, ?, ?)", -1, &st, nullptr);
            sqlite3_bind_int64(st, 1, data_id);
            const std::string t = ktx6out::iso_utc_ms(from + 60000LL * static_cast<long long>(i));
            sqlite3_bind_text(st, 2, t.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_blob(st, 3, v, sizeof v, SQLITE_TRANSIENT);
            EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
            sqlite3_finalize(st);
        }
    }

private:
    sqlite3* db_ = nullptr;
};

constexpr std::size_t kRecord = 4 * sizeof(double);

bool plain(const unsigned char* bytes, std::size_t length, std::vector<double>& values,
           std::string&) {
    values.resize(length / sizeof(double));
    std::memcpy(values.data(), bytes, length);
    return true;
}

// Counter values rising 1 kWh (feed) and 0.1 kWh (circuit) a minute from
// these; the circuit's meter reset to 0.05 at `reset` (-1: never).
std::vector<std::pair<double, double>> rising(int n, double feed, double circuit, int reset = -1) {
    std::vector<std::pair<double, double>> out;
    for (int k = 0; k < n; ++k) {
        const double c = reset >= 0 && k >= reset ? 0.05 + 0.1 * (k - reset) : circuit + 0.1 * k;
        out.emplace_back(feed + k, std::round(c * 100) / 100);
    }
    return out;
}

const energy::Row* row_of(const std::vector<energy::Row>& rows, long long start,
                          const std::string& what) {
    for (const energy::Row& r : rows)
        if (r.start_ms == start && r.what == what) return &r;
    return nullptr;
}

void expect_same(const energy::Day& day, const std::vector<energy::Row>& report, bool coverage) {
    ASSERT_FALSE(day.rows.empty());
    for (const energy::Row& r : day.rows) {
        SCOPED_TRACE(r.what);
        const energy::Row* want = row_of(report, day.start_ms, r.what);
        ASSERT_NE(want, nullptr);
        EXPECT_NEAR(r.kwh, want->kwh, 1e-9);
        EXPECT_EQ(r.resets, want->resets);
        EXPECT_EQ(r.flagged, want->flagged);
        EXPECT_EQ(r.gaps, want->gaps);
        EXPECT_NEAR(r.gap_kwh, want->gap_kwh, 1e-9);
        if (coverage) {
            EXPECT_NEAR(r.coverage, want->coverage, 1e-9);
        }
    }
}

class EnergyDays : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TZ", kBerlin, 1);
        ::tzset();
    }
    void TearDown() override {
        ::unsetenv("TZ");
        ::tzset();
    }
    testsupport::TempDir dir{"ktx6-energy-days"};
    energy::Layout layout = feed_and_circuit();
};

// Yesterday (local) is 2026-12-17T23:00Z to 2026-12-18T23:00Z.
TEST_F(EnergyDays, TheLocalDaysAsTheReportCountsThemAcrossMidnightAResetAndGaps) {
    History h(dir.file("h.db"));
    // Into yesterday across its midnight; a gap of a day; across today's
    // midnight with a reset at 23:05:30Z; a gap of ten minutes.
    h.minutes(at("2026-12-17T22:50:30Z"), rising(30, 1000, 100));
    h.minutes(at("2026-12-18T22:50:30Z"), rising(20, 1100, 110, 15));
    h.minutes(at("2026-12-18T23:19:30Z"), rising(5, 1130, 0.5));
    h.minutes(at("2026-12-18T23:00:30Z"), rising(40, 5000, 300), 2);  // another device's
    energy::RecentDays days(layout, 1);
    std::string error;
    const long long now = at("2026-12-19T00:00:00Z");  // 01:00 local
    ASSERT_TRUE(days.update(h.db(), now, plain, kRecord, {}, error)) << error;
    const energy::Days d = days.days();
    EXPECT_EQ(energy::period_text(d.today.start_ms, false), "2026-12-19T00:00:00.000+01:00");
    EXPECT_EQ(energy::period_text(d.yesterday.start_ms, false), "2026-12-18T00:00:00.000+01:00");
    const energy::Row* y = d.yesterday.find("circuit_a01");
    const energy::Row* t = d.today.find("circuit_a01");
    ASSERT_TRUE(y && t);
    // Yesterday: 19.5 steps of 0.1 after its midnight, then 9.5 before the
    // next; the day between in a gap.
    EXPECT_NEAR(y->kwh, 2.90, 1e-9);
    EXPECT_EQ(y->gaps, 1);
    EXPECT_EQ(y->resets, 0);
    // Today: half a step, four, the reset's 0.05 (what the meter shows since),
    // four, and after the gap four more.
    EXPECT_NEAR(t->kwh, 0.05 + 0.4 + 0.05 + 0.4 + 0.4, 1e-9);
    EXPECT_EQ(t->resets, 1);
    EXPECT_EQ(t->gaps, 1);
    EXPECT_NEAR(t->gap_kwh, 0.5 - 0.45, 1e-9);
    // 570 s to 23:09:30Z and 240 s after the gap, of the hour so far.
    EXPECT_NEAR(t->coverage, 810.0 / 3600, 1e-9);
    EXPECT_NEAR(d.today.find("cabinet")->kwh, d.today.find("feed_a")->kwh, 1e-9);
    // The report over the device's records, as `ktx6-host energy --data-id 1 --by day`.
    energy::Report mine(layout, {});
    energy::SampleFilter one;
    one.has_data_id = true;
    one.data_id = 1;
    ASSERT_TRUE(energy::read_samples(h.db(), one, plain, kRecord, layout.values(),
                                     [&](const energy::Sample& s) { mine.add(s); }, error));
    expect_same(d.yesterday, mine.rows(), true);
    expect_same(d.today, mine.rows(), false);
}

TEST_F(EnergyDays, ACountKeptUpToDateEqualsOneCountedAfreshAndTheDayMovesOn) {
    History h(dir.file("h.db"));
    h.minutes(at("2026-12-18T22:50:30Z"), rising(12, 1100, 110));
    energy::RecentDays kept(layout, 1);
    std::string error;
    ASSERT_TRUE(kept.update(h.db(), at("2026-12-18T23:02:00Z"), plain, kRecord, {}, error));
    h.minutes(at("2026-12-18T23:02:30Z"), rising(20, 1112, 111.2, 6));
    const long long now = at("2026-12-18T23:30:00Z");
    ASSERT_TRUE(kept.update(h.db(), now, plain, kRecord, {}, error)) << error;
    energy::RecentDays fresh(layout, 1);
    ASSERT_TRUE(fresh.update(h.db(), now, plain, kRecord, {}, error));
    const energy::Days a = kept.days(), b = fresh.days();
    for (const energy::Row& r : b.today.rows) {
        const energy::Row* k = a.today.find(r.what);
        ASSERT_NE(k, nullptr);
        EXPECT_NEAR(k->kwh, r.kwh, 1e-9) << r.what;
        EXPECT_NEAR(k->coverage, r.coverage, 1e-9) << r.what;
        EXPECT_EQ(k->resets, r.resets) << r.what;
    }
    EXPECT_EQ(a.today.find("circuit_a01")->resets, 1);
    // A count stopped after every 7th record goes on from there, and is whole.
    energy::RecentDays stopped(layout, 1);
    int asked = 0, stops = 0;
    const auto every7 = [&] { return ++asked % 7 == 0; };
    while (!stopped.update(h.db(), now, plain, kRecord, every7, error)) {
        ASSERT_EQ(error, "stopped");
        ASSERT_LT(++stops, 100);
    }
    EXPECT_GE(stops, 4);
    for (const energy::Row& r : b.today.rows) {
        EXPECT_NEAR(stopped.days().today.find(r.what)->kwh, r.kwh, 1e-9) << r.what;
        EXPECT_EQ(stopped.days().today.find(r.what)->resets, r.resets) << r.what;
    }
    // The next local day: today's count is yesterday's, and today has none yet.
    ASSERT_TRUE(kept.update(h.db(), at("2026-12-19T23:30:00Z"), plain, kRecord, {}, error));
    const energy::Days next = kept.days();
    EXPECT_TRUE(next.today.rows.empty());
    ASSERT_FALSE(next.yesterday.rows.empty());
    EXPECT_NEAR(next.yesterday.find("circuit_a01")->kwh, b.today.find("circuit_a01")->kwh, 1e-9);
    const energy::CabinetDay cab = energy::cabinet_day(next.yesterday);
    EXPECT_TRUE(cab.known);
    EXPECT_NEAR(cab.kwh, b.today.find("feed_a")->kwh, 1e-9);
    EXPECT_FALSE(energy::cabinet_day(next.today).known);
}

}  // namespace
