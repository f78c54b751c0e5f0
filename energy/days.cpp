/*
 * Keeps a running day-by-day count of stored energy samples and hands out the rows of today and
 * yesterday. update has to run first: it fixes the day bounds, feeds new samples to a Report kept
 * between calls and remembers how far it got. days then sorts that report's rows into the two
 * days, and cabinet_day reduces one of them to its cabinet row.
 */
#include "energy/days.h"

#include <cstdlib>
#include <ctime>

namespace energy {

// The pointer is into rows, so it lasts only while this Day lives and its rows are left alone.
const Row* Day::find(const std::string& what) const {
    for (const Row& r : rows)
        if (r.what == what) return &r;
    return nullptr;
}

RecentDays::RecentDays(const Layout& layout, std::uint32_t data_id, Limits limits, bool utc)
    : layout_(layout) {
    options_.by = By::Day;
    options_.utc = utc;
    options_.limits = limits;
    filter_.has_data_id = true;
    filter_.data_id = data_id;
}

RecentDays::~RecentDays() = default;

bool RecentDays::update(sqlite3* db, long long now_ms, const RecordReader& reader,
                        std::size_t record_size, const std::function<bool()>& stop,
                        std::string& error) {
    // A clock set back before today's midnight starts a new report too, not just the passing of
    // the day's end.
    if (!report_ || now_ms < today_start_ || now_ms >= today_end_) {
        report_ = std::make_unique<Report>(layout_, options_);
        report_->period_of(now_ms, today_start_, today_end_);
        long long end = 0;
        // The last millisecond before today lies in yesterday whatever that day's length, so a day
        // of 23 or 25 hours comes out right.
        report_->period_of(today_start_ - 1, yesterday_start_, end);
        // The record before yesterday's first, if within a gap of it, is the
        // base of the step across midnight.
        last_t_ms_ = yesterday_start_ - static_cast<long long>(options_.limits.gap_s * 1000) - 1;
        any_ = false;
    }
    now_ms_ = now_ms;
    report_->bound(yesterday_start_, now_ms);
    SampleFilter f = filter_;
    f.has_since = true;
    f.since_ms = last_t_ms_ + 1;
    bool stopped = false;
    // Asks stop before a record is decoded, and notes it in stopped, since read_samples gives
    // false for a stop and for a real failure alike.
    const RecordReader checked = [&](const unsigned char* bytes, std::size_t length,
                                     std::vector<double>& values, std::string& e) {
        if (stop && stop()) {
            stopped = true;
            e = "stopped";
            return false;
        }
        return reader(bytes, length, values, e);
    };
    Report& rep = *report_;
    long long last = last_t_ms_;
    bool any = any_;
    const bool ok = read_samples(db, f, checked, record_size, layout_.values(),
                                 [&](const Sample& s) {
                                     rep.add(s);
                                     if (s.t_ms > last) last = s.t_ms;
                                     any = true;
                                 },
                                 error);
    // Stopped, what was added is every sample up to `last`, in time order:
    // the next update goes on from there. Failed otherwise, it starts afresh.
    if (!ok && !stopped) {
        // With the report gone the next update rebuilds it; last and any are dropped, as samples
        // already added went with it.
        report_.reset();
        return false;
    }
    last_t_ms_ = last;
    any_ = any;
    return ok;
}

Days RecentDays::days() const {
    Days d;
    d.at_ms = now_ms_;
    d.today.start_ms = today_start_;
    d.today.end_ms = today_end_;
    d.yesterday.start_ms = yesterday_start_;
    d.yesterday.end_ms = d.yesterday.until_ms = today_start_;
    d.today.until_ms = now_ms_;
    if (!report_ || !any_) return d;
    for (Row& r : report_->rows()) {
        // A step across yesterday's midnight also leaves a share in the day before; that row
        // matches neither start and is dropped.
        if (r.start_ms == today_start_) d.today.rows.push_back(std::move(r));
        else if (r.start_ms == yesterday_start_) d.yesterday.rows.push_back(std::move(r));
    }
    return d;
}

CabinetDay cabinet_day(const Day& day) {
    CabinetDay c;
    c.start_ms = day.start_ms;
    c.end_ms = day.end_ms;
    const Row* r = day.find("cabinet");
    if (!r) return c;
    c.known = true;
    c.kwh = r->kwh;
    c.coverage = r->coverage;
    c.gap_kwh = r->gap_kwh;
    c.resets = r->resets;
    c.flagged = r->flagged;
    c.gaps = r->gaps;
    return c;
}

// A leading colon, which POSIX allows in TZ, is skipped. With TZ unset or empty the abbreviation
// depends on at_ms, as summer and winter time differ.
std::string zone_name(long long at_ms, bool utc) {
    if (utc) return "UTC";
    const char* tz = std::getenv("TZ");
    if (tz && *tz == ':') ++tz;
    if (tz && *tz) return tz;
    const std::time_t t = static_cast<std::time_t>(at_ms / 1000);
    struct tm tm {};
    localtime_r(&t, &tm);
    return tm.tm_zone ? tm.tm_zone : "local";
}

}  // namespace energy
