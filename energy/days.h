// Today's and yesterday's consumption of one device, from its history file:
// the days of the local zone (TZ) unless told UTC, counted as `ktx6-host
// energy --by day` counts them (energy/report.h), and kept up to date by
// reading only what was saved since the last update, so that a page can ask
// for them every minute of a day of one-second records.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "energy/counters.h"
#include "energy/integrity.h"
#include "energy/report.h"
#include "energy/store.h"

struct sqlite3;

namespace energy {

struct Day {
    long long start_ms = 0, end_ms = 0;  // the day, [start, end)
    long long until_ms = 0;              // coverage is over [start, min(end, until)]
    // As Report::rows gives a period's: the cabinet, each feed and its
    // phases, the circuits. Empty: no record in the day.
    std::vector<Row> rows;
    const Row* find(const std::string& what) const;
};

struct Days {
    Day today, yesterday;
    long long at_ms = 0;  // the present they were counted to
};

class RecentDays {
public:
    // The samples of `data_id` only; `layout` must outlive this.
    RecentDays(const Layout& layout, std::uint32_t data_id, Limits limits = {}, bool utc = false);
    ~RecentDays();
    RecentDays(const RecentDays&) = delete;
    RecentDays& operator=(const RecentDays&) = delete;

    // Brings the days up to `now_ms`: what was saved since the last update,
    // or at the first and once the day has changed everything from shortly
    // before yesterday (the step across yesterday's midnight is shared as the
    // report shares it). Records the energy table lacks are decoded through
    // `reader`, with `stop` asked before each (false and "stopped" then:
    // the next update goes on from the last record counted). After another
    // failure the next update starts afresh.
    bool update(sqlite3* db, long long now_ms, const RecordReader& reader, std::size_t record_size,
                const std::function<bool()>& stop, std::string& error);
    Days days() const;

private:
    const Layout& layout_;
    ReportOptions options_;
    SampleFilter filter_;
    std::unique_ptr<Report> report_;
    long long today_start_ = 0, today_end_ = 0, yesterday_start_ = 0;
    long long last_t_ms_ = 0;
    bool any_ = false;
    long long now_ms_ = 0;
};

// One cabinet's day, both feeds: what a page listing several cabinets shows
// of each. `known` false when the day holds no record.
struct CabinetDay {
    bool known = false;
    long long start_ms = 0, end_ms = 0;
    double kwh = 0, coverage = 0, gap_kwh = 0;
    long resets = 0, flagged = 0, gaps = 0;
};
CabinetDay cabinet_day(const Day& day);

// The zone the days are of, for people: TZ as set ("Europe/Berlin"), or the
// zone's abbreviation at `at_ms` ("CET", "UTC").
std::string zone_name(long long at_ms, bool utc = false);

}  // namespace energy
