/*
 * Adds up counter steps into calendar periods and turns them into report rows. add expects samples
 * in time order: it runs each counter through its tracker, and split shares the step among the
 * periods it crosses, which period_index creates as needed. rows then combines the cells of each
 * period into a cabinet, feed, phase and circuit rows. Coverage is measured against the whole
 * period, or against the part inside the limits given to bound.
 */
#include "energy/report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "output/iso_time.h"

namespace energy {

namespace {

// Rounds down for negative values too: -1 ms falls in second -1, where plain division would give
// 0.
long long floor_div(long long a, long long b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

struct tm broken_down(long long t_s, bool utc) {
    struct tm tm {};
    const std::time_t t = static_cast<std::time_t>(t_s);
    if (utc) gmtime_r(&t, &tm);
    else localtime_r(&t, &tm);
    return tm;
}

// Takes a copy because the library normalises the fields it is given. The -1 has mktime work out
// whether summer time holds at that date, rather than keep the flag of the moment the fields came
// from.
long long seconds_of(struct tm tm, bool utc) {
    tm.tm_isdst = -1;
    return static_cast<long long>(utc ? timegm(&tm) : std::mktime(&tm));
}

}  // namespace

// Each tracker keeps a pointer to its counter in the caller's layout, which must therefore outlive
// the report unchanged.
Report::Report(const Layout& layout, ReportOptions options) : layout_(layout), options_(options) {
    trackers_.reserve(layout.counters.size());
    for (const Counter& c : layout.counters) trackers_.emplace_back(c, options.limits);
}

void Report::period_of(long long t_ms, long long& start, long long& end) const {
    const long long t = floor_div(t_ms, 1000);
    struct tm tm = broken_down(t, options_.utc);
    if (options_.by == By::Hour) {
        // An hour starts where the zone's clock shows :00, across a change of offset too.
        const long long offset = options_.utc ? 0 : tm.tm_gmtoff;
        // At an offset of +05:30, 10:42 UTC is 16:12 local: 12 minutes come off and the hour
        // starts at 10:30 UTC. The second modulo keeps the remainder positive before 1970.
        const long long s = t - (((t + offset) % 3600) + 3600) % 3600;
        start = s * 1000;
        end = start + 3600 * 1000LL;
        return;
    }
    tm.tm_sec = tm.tm_min = tm.tm_hour = 0;
    if (options_.by == By::Month) tm.tm_mday = 1;
    struct tm next = tm;
    // May give month 12 or day 32; the conversion carries it into the next year or month. Going by
    // the calendar, not by adding 86400 s, keeps days right when the clocks change.
    if (options_.by == By::Month) ++next.tm_mon;
    else ++next.tm_mday;
    start = seconds_of(tm, options_.utc) * 1000;
    end = seconds_of(next, options_.utc) * 1000;
}

std::size_t Report::period_index(long long t_ms) {
    // Samples in time order mostly stay in one period, so the last one found is tried before the
    // calendar work.
    if (last_ < periods_.size() && t_ms >= periods_[last_].start && t_ms < periods_[last_].end)
        return last_;
    long long start = 0, end = 0;
    period_of(t_ms, start, end);
    auto it = by_start_.find(start);
    if (it == by_start_.end()) {
        Period p;
        p.start = start;
        p.end = end;
        p.cells.resize(layout_.counters.size());
        // May move the periods in memory. Indexes stay valid but references do not, so take a
        // reference only after the last call to period_index.
        periods_.push_back(std::move(p));
        it = by_start_.emplace(start, periods_.size() - 1).first;
    }
    return last_ = it->second;
}

const std::vector<std::pair<std::size_t, double>>& Report::split(long long from, long long to) {
    if (from == split_from_ && to == split_to_) return split_;
    split_from_ = from;
    split_to_ = to;
    split_.clear();
    // No time passed, so the whole step goes to one period and the division by zero below is
    // avoided.
    if (to <= from) {
        split_.emplace_back(period_index(to), 1.0);
        return split_;
    }
    // The last instant of the step belongs to the period it ends in.
    for (long long at = from; at < to;) {
        const std::size_t i = period_index(at);
        const long long end = std::min(periods_[i].end, to);
        split_.emplace_back(i, static_cast<double>(end - at) / static_cast<double>(to - from));
        at = end;
    }
    return split_;
}

void Report::add(const Sample& s) {
    if (s.values.size() != layout_.values()) return;  // a row that is no record
    const double t_s = static_cast<double>(s.t_ms) / 1000.0;
    for (std::size_t i = 0; i < trackers_.size(); ++i) {
        double seconds = 0;
        const Step st = trackers_[i].next(t_s, s.values[2 * i], s.values[2 * i + 1], seconds);
        if (st.kind == StepKind::Missing) continue;
        if (st.kind == StepKind::Spike || st.kind == StepKind::Gap) {
            // Charged whole to the period of the later record. Neither kind adds to kwh or
            // covered_s, so a gap lowers the coverage, while a spike's time is made up by the next
            // good step.
            Cell& c = periods_[period_index(s.t_ms)].cells[i];
            if (st.kind == StepKind::Spike) {
                ++c.flagged;
            } else {
                ++c.gaps;
                c.gap_kwh += st.kwh;
            }
            continue;
        }
        // No continue here: what the counter gathered since its restart is shared out below like
        // any consumption.
        if (st.kind == StepKind::Reset) ++periods_[period_index(s.t_ms)].cells[i].resets;
        // Adding a half rounds to the nearest millisecond, as seconds come from a difference of
        // large doubles: 999.9999 must give 1000, not 999.
        const long long from = s.t_ms - static_cast<long long>(seconds * 1000.0 + 0.5);
        for (const auto& [p, share] : split(from, s.t_ms)) {
            Cell& c = periods_[p].cells[i];
            c.kwh += st.kwh * share;
            c.covered_s += seconds * share;
        }
    }
}

Row Report::row_of(const Period& p, const std::string& what, const std::string& scope,
                   const std::vector<std::size_t>& counters) const {
    Row r;
    r.start_ms = p.start;
    r.end_ms = p.end;
    r.what = what;
    r.scope = scope;
    long long from = p.start, to = p.end;
    if (options_.bounded) {
        from = std::max(from, options_.since_ms);
        to = std::min(to, options_.until_ms);
    }
    double covered = 0;
    for (std::size_t i : counters) {
        const Cell& c = p.cells[i];
        r.kwh += c.kwh;
        covered += c.covered_s;
        r.resets += c.resets;
        r.flagged += c.flagged;
        r.gaps += c.gaps;
        r.gap_kwh += c.gap_kwh;
    }
    const double span = static_cast<double>(to - from) / 1000.0;
    // The mean over the counters: two feeds covering 1800 s and 3600 s of an hour give 5400 / 2 /
    // 3600 = 0.75. The cap holds it at 1 when a step began before the lower limit.
    r.coverage = span > 0 && !counters.empty()
                     ? std::min(1.0, covered / static_cast<double>(counters.size()) / span)
                     : 0;
    return r;
}

// Narrows only the span that coverage is divided by; samples outside it are still added. It can be
// called again as the present moves on.
void Report::bound(long long since_ms, long long until_ms) {
    options_.bounded = true;
    options_.since_ms = since_ms;
    options_.until_ms = until_ms;
}

std::vector<Row> Report::rows() const {
    // The cabinet, each feed followed by its phases, then the circuits.
    std::vector<std::size_t> feeds, order;
    for (const char* side : {"A", "B"}) {
        for (const Scope scope : {Scope::Feed, Scope::Phase})
            for (std::size_t i = 0; i < layout_.counters.size(); ++i) {
                const Counter& c = layout_.counters[i];
                if (c.side != side || c.scope != scope) continue;
                order.push_back(i);
                if (scope == Scope::Feed) feeds.push_back(i);
            }
    }
    for (std::size_t i = 0; i < layout_.counters.size(); ++i)
        if (layout_.counters[i].scope == Scope::Circuit) order.push_back(i);
    std::vector<Row> out;
    for (const auto& [start, index] : by_start_) {
        const Period& p = periods_[index];
        // Summed from the feeds alone, since adding their phases or the circuits would count the
        // same energy again.
        out.push_back(row_of(p, "cabinet", "cabinet", feeds));
        for (std::size_t i : order) {
            const Counter& c = layout_.counters[i];
            const char* scope = c.scope == Scope::Feed    ? "feed"
                                : c.scope == Scope::Phase ? "phase"
                                                          : "circuit";
            out.push_back(row_of(p, c.group, scope, {i}));
        }
    }
    return out;
}

std::string period_text(long long ms, bool utc) {
    if (utc) return ktx6out::iso_utc_ms(ms);
    const struct tm tm = broken_down(floor_div(ms, 1000), false);
    char text[48];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    const long off = tm.tm_gmtoff;
    char zone[48];
    // An offset of -12600 s gives "-03:30": the sign is written apart and the parts come from the
    // absolute value. The milliseconds are kept positive to match the floored second, so -1 ms
    // ends in .999.
    std::snprintf(zone, sizeof zone, ".%03lld%c%02ld:%02ld",
                  static_cast<long long>(((ms % 1000) + 1000) % 1000), off < 0 ? '-' : '+',
                  std::labs(off) / 3600, std::labs(off) % 3600 / 60);
    return text + std::string(zone);
}

}  // namespace energy
