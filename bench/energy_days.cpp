// What the web view's energy costs: today's and yesterday's counts
// (energy::RecentDays) over a history of one-second records from yesterday's
// start to today's noon (129,600 records), read from the energy table as the
// runner fills it. Its rows are written here directly, the energy values
// rising at a steady power; the records themselves are one byte each, since
// a table with every row is all a count reads. Prints the first count (the
// page's first /api/energy), median of 3, and a count a minute later (the
// next one: the minute's 60 records since), median of 5.
//
//   energy_days PLUGIN [INTERVAL_S]   (the file in TMPDIR, removed after)
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "energy/days.h"
#include "energy/store.h"
#include "history/history.h"
#include "history/history_decode.h"
#include "output/iso_time.h"
#include "standin/plugin_loader.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr long long kYesterday = 1797634800000LL;  // 2026-12-18T00:00:00+01:00
constexpr long long kNoonToday = kYesterday + 36 * 3600 * 1000LL;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Records every `step_ms` in [from, to): ids from `id`.
void insert(sqlite3* db, const energy::Layout& layout, long long from, long long to,
            long long step_ms, long long& id) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt *h = nullptr, *e = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO device_history (id, data_id, saved_at, record) VALUES (?, 1, ?, x'00')",
                       -1, &h, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO energy_values (history_id, data_id, t_ms, vals) VALUES (?, 1, ?, ?)",
                       -1, &e, nullptr);
    std::vector<std::int32_t> vals(layout.values());
    for (long long t = from; t < to; t += step_ms, ++id) {
        const double hours = static_cast<double>(t - kYesterday) / 3.6e6;
        for (std::size_t i = 0; i < layout.counters.size(); ++i) {
            const energy::Counter& c = layout.counters[i];
            const double kw = c.scope == energy::Scope::Circuit ? 1 : 10;
            const double published = std::floor(1000 + kw * hours / c.resolution) * c.resolution;
            vals[2 * i] = static_cast<std::int32_t>(std::lround(published * 100));
            vals[2 * i + 1] = static_cast<std::int32_t>(kw * 1000 * 100);
        }
        const std::string at = ktx6out::iso_utc_ms(t);
        sqlite3_bind_int64(h, 1, id);
        sqlite3_bind_text(h, 2, at.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(h);
        sqlite3_reset(h);
        sqlite3_bind_int64(e, 1, id);
        sqlite3_bind_int64(e, 2, t);
        sqlite3_bind_blob(e, 3, vals.data(), static_cast<int>(4 * vals.size()), SQLITE_TRANSIENT);
        sqlite3_step(e);
        sqlite3_reset(e);
    }
    sqlite3_finalize(h);
    sqlite3_finalize(e);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: energy_days PLUGIN [INTERVAL_S]\n");
        return 2;
    }
    const long long step_ms = argc > 2 ? static_cast<long long>(std::atof(argv[2]) * 1000) : 1000;
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
    standin::PluginLoader plugin;
    std::string error;
    if (!plugin.load(argv[1], error)) return std::fprintf(stderr, "energy_days: %s\n", error.c_str()), 1;
    ktx6host::HistoryDecoder decoder([&plugin](std::string& e) { return plugin.create_device(e); });
    std::vector<std::string> names;
    energy::Layout layout;
    if (!decoder.signal_names(names, error) || !energy::make_layout(names, layout, error))
        return std::fprintf(stderr, "energy_days: %s\n", error.c_str()), 1;
    const char* tmp = std::getenv("TMPDIR");
    const std::string file = std::string(tmp && *tmp ? tmp : P_tmpdir) + "/energy_days." +
                             std::to_string(getpid()) + ".db";
    {
        ktx6host::HistoryStore store;  // the history's own tables and the energy table
        if (!store.open(file, error)) return std::fprintf(stderr, "energy_days: %s\n", error.c_str()), 1;
    }
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    long long id = 1;
    insert(db, layout, kYesterday, kNoonToday, step_ms, id);
    const long long records = id - 1;
    const energy::RecordReader none = [](const unsigned char*, std::size_t, std::vector<double>&,
                                         std::string& e) {
        e = "a record without its row";
        return false;
    };
    std::vector<double> first, next;
    double kwh = 0;
    for (int rep = 0; rep < 3; ++rep) {
        energy::RecentDays days(layout, 1);
        const auto t = Clock::now();
        if (!days.update(db, kNoonToday, none, 1, {}, error))
            return std::fprintf(stderr, "energy_days: %s\n", error.c_str()), 1;
        first.push_back(since(t));
        kwh = days.days().yesterday.find("cabinet")->kwh;
    }
    energy::RecentDays kept(layout, 1);
    kept.update(db, kNoonToday, none, 1, {}, error);
    long long now = kNoonToday;
    for (int rep = 0; rep < 5; ++rep) {
        insert(db, layout, now, now + 60000, step_ms, id);
        now += 60000;
        const auto t = Clock::now();
        if (!kept.update(db, now, none, 1, {}, error))
            return std::fprintf(stderr, "energy_days: %s\n", error.c_str()), 1;
        next.push_back(since(t));
    }
    std::printf("records %lld (every %lld ms), yesterday's cabinet %.3f kWh\n", records, step_ms, kwh);
    std::printf("first count, median of 3: %.3f s\n", median(first));
    std::printf("a minute later, median of 5: %.2f ms\n", 1000 * median(next));
    sqlite3_close(db);
    std::remove(file.c_str());
    std::remove((file + "-wal").c_str());
    std::remove((file + "-shm").c_str());
    return 0;
}
