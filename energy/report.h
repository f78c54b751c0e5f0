// Consumption per period: the samples of a history stepped through counter
// by counter (energy/integrity.h), each step's consumption put in the
// periods it spans, per circuit, per feed and phase, per feed and for the
// cabinet (both feeds), with each row's coverage.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "energy/counters.h"
#include "energy/integrity.h"
#include "energy/store.h"

namespace energy {

enum class By { Hour, Day, Month };

struct ReportOptions {
    By by = By::Day;
    bool utc = false;  // periods of the local zone (TZ) unless set
    Limits limits;
    bool bounded = false;  // coverage over [since, until] where a period passes them
    long long since_ms = 0, until_ms = 0;
};

struct Row {
    long long start_ms = 0, end_ms = 0;  // the period
    std::string what;    // "cabinet", "feed_a", "feed_a.phase_b", "circuit_a01"
    std::string scope;   // "cabinet", "feed", "phase", "circuit"
    double kwh = 0;      // consumption in the period
    double coverage = 0; // the share of the period with records, 0..1
    long resets = 0;     // steps back that were no wrap
    long flagged = 0;    // steps left out as implausible
    long gaps = 0;       // gaps that ended in the period
    double gap_kwh = 0;  // what the counter moved across them, in no period
};

class Report {
public:
    Report(const Layout& layout, ReportOptions options);
    void add(const Sample& s);
    // Period by period; in each, the cabinet, the feeds with their phases,
    // then the circuits.
    std::vector<Row> rows() const;
    // Coverage from now on over [since, until] where a period passes them:
    // a report kept up to date moves `until` to the present.
    void bound(long long since_ms, long long until_ms);

    // The period holding `t_ms` in the report's zone: [start, end).
    void period_of(long long t_ms, long long& start, long long& end) const;

private:
    struct Cell {
        double kwh = 0, covered_s = 0, gap_kwh = 0;
        long resets = 0, flagged = 0, gaps = 0;
    };
    struct Period {
        long long start = 0, end = 0;
        std::vector<Cell> cells;  // one per counter
    };
    std::size_t period_index(long long t_ms);
    // The periods [from, to] spans, with the share of it in each.
    const std::vector<std::pair<std::size_t, double>>& split(long long from, long long to);
    Row row_of(const Period& p, const std::string& what, const std::string& scope,
               const std::vector<std::size_t>& counters) const;

    const Layout& layout_;
    ReportOptions options_;
    std::vector<Tracker> trackers_;
    std::vector<Period> periods_;
    std::map<long long, std::size_t> by_start_;
    std::size_t last_ = static_cast<std::size_t>(-1);
    long long split_from_ = -1, split_to_ = -1;
    std::vector<std::pair<std::size_t, double>> split_;
};

// Each row as the formats write it; `utc` as the report's.
std::string period_text(long long ms, bool utc);
std::string format_table(const std::vector<Row>& rows, By by, bool utc);
std::string format_csv_header();
std::string format_csv(const Row& r, bool utc);
std::string format_jsonl(const Row& r, bool utc);

}  // namespace energy
