// Counter integrity, step by step and record by record, and the periods a
// report puts consumption in.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "energy/counters.h"
#include "energy/integrity.h"
#include "energy/report.h"

namespace {

using energy::Counter;
using energy::StepKind;

// A circuit's energy word (16 bits, 0.01 kWh, published in kWh) and an
// incoming line's total (32 bits signed, 0.01 kWh, published in whole kWh).
Counter circuit_word() {
    Counter c;
    c.width_bits = 16;
    c.kwh = 1;
    c.step = 0.01;
    c.resolution = 0.01;
    // 2^16 counts of 0.01 kWh: the published value turns back to 0 at 655.36. From 655.30 to 0.05
    // is therefore 0.06 up to the turn and 0.05 after it, 0.11 kWh.
    c.modulus = 655.36;
    c.floor_w = 32 * 230.0;
    return c;
}
Counter feed_total() {
    Counter c;
    c.scope = energy::Scope::Feed;
    c.width_bits = 32;
    c.kwh = 1;
    c.step = 0.01;
    c.resolution = 1;
    // 2^32 counts of 0.01 kWh. A turn seen as +21474836 to -21474836 is a difference of -42949672,
    // and adding the modulus leaves 0.96 kWh.
    c.modulus = 42949672.96;
    c.floor_w = 3 * 100 * 230.0;
    return c;
}

// One pair of readings: from and to are in kWh, seconds is the time between them and power_w the
// load classify is told of; kind and kwh are what it must answer.
struct StepCase {
    const char* what;
    Counter counter;
    double from, to, seconds, power_w;
    StepKind kind;
    double kwh;
};

TEST(EnergyIntegrity, EachStepIsNamedAndNeverNegative) {
    // The load sets what a step may be: 3000 W for 60 s is 0.05 kWh, so 2.00 kWh in a minute (120
    // kW) is a spike, while 3.00 kWh in 3600 s is just 3 kW and stands as a gap's consumption.
    const StepCase cases[] = {
        {"forward", circuit_word(), 100.00, 100.10, 60, 3000, StepKind::Forward, 0.10},
        {"no change", circuit_word(), 100.00, 100.00, 60, 0, StepKind::Forward, 0},
        {"wrap of the word", circuit_word(), 655.30, 0.05, 60, 3000, StepKind::Wrap, 0.11},
        // The feed's register is signed: its turn shows from +21474836 to -21474836.
        {"wrap of the pair", feed_total(), 21474836, -21474836, 60, 20000, StepKind::Wrap, 0.96},
        {"reset, then counting", circuit_word(), 500.00, 0.02, 60, 1000, StepKind::Reset, 0.02},
        {"reset to a value no step explains", circuit_word(), 300.00, 10.00, 60, 1000,
         StepKind::Reset, 0},
        {"spike of a bad read", feed_total(), 1234, 429496728, 60, 20000, StepKind::Spike, 0},
        {"spike beyond the power", circuit_word(), 100.00, 102.00, 60, 3000, StepKind::Spike, 0},
        {"gap, counter moved", circuit_word(), 100.00, 103.00, 3600, 3000, StepKind::Gap, 3.00},
        {"gap, moved implausibly", circuit_word(), 100.00, 400.00, 3600, 3000, StepKind::Gap, 0},
        {"missing value", circuit_word(), 100.00, NAN, 60, 3000, StepKind::Missing, 0},
    };
    for (const StepCase& c : cases) {
        SCOPED_TRACE(c.what);
        const energy::Step s =
            energy::classify(c.counter, c.from, c.to, c.seconds, c.power_w, energy::Limits{});
        // Compared by name so that a failure prints words; the std::string on one side makes it a
        // comparison of text, not of two pointers.
        EXPECT_EQ(energy::kind_name(s.kind), std::string(energy::kind_name(c.kind)));
        EXPECT_NEAR(s.kwh, c.kwh, 1e-6);
        EXPECT_GE(s.kwh, 0);
    }
}

// One reading at t seconds and the step it must give. The last field is the time that step
// accounts for: 0 for a first reading and for a spike, which consume nothing.
struct Point {
    double t, v;
    StepKind kind;
    double kwh, seconds;
};

// Feeds the points to a single tracker, so each expected step depends on the readings before it as
// well as on its own.
void follow(const char* what, const std::vector<Point>& points) {
    SCOPED_TRACE(what);
    const Counter c = circuit_word();
    energy::Tracker tracker(c);
    for (const Point& p : points) {
        // No point expects a negative time, so a call that leaves this unset fails the check
        // below.
        double seconds = -1;
        const energy::Step s = tracker.next(p.t, p.v, 3000, seconds);
        SCOPED_TRACE(p.t);
        EXPECT_EQ(std::string(energy::kind_name(s.kind)), energy::kind_name(p.kind));
        EXPECT_NEAR(s.kwh, p.kwh, 1e-6);
        EXPECT_DOUBLE_EQ(seconds, p.seconds);
    }
}

TEST(EnergyIntegrity, ASpikeIsLeftOutAndTheNextStepCoversItsTime) {
    // The last step is measured from the good reading at 60 s, not from the spike: 100.15 - 100.05
    // = 0.10 kWh over 120 s.
    follow("a bad read between good ones",
           {{0, 100.00, StepKind::Missing, 0, 0},
            {60, 100.05, StepKind::Forward, 0.05, 60},
            {120, 9000.00, StepKind::Spike, 0, 0},
            {180, 100.15, StepKind::Forward, 0.10, 120}});
    // 400.05 fits the reading taken as a spike, so counting goes on from 400.00; the 300 kWh of
    // the jump enter no step.
    follow("a counter that really jumped is taken up from the jump",
           {{0, 100.00, StepKind::Missing, 0, 0},
            {60, 400.00, StepKind::Spike, 0, 0},
            {120, 400.05, StepKind::Forward, 0.05, 60},
            {180, 400.10, StepKind::Forward, 0.05, 60}});
    follow("a jump to just below the turn, then the turn",
           {{0, 100.00, StepKind::Missing, 0, 0},
            {60, 655.30, StepKind::Spike, 0, 0},
            {120, 0.04, StepKind::Wrap, 0.10, 60}});
    // The reset to 0.00 adds no energy but still covers its 60 s, unlike a spike, whose time is
    // left to the next step.
    follow("a wrap then a reset",
           {{0, 655.30, StepKind::Missing, 0, 0},
            {60, 0.04, StepKind::Wrap, 0.10, 60},
            {120, 0.09, StepKind::Forward, 0.05, 60},
            {180, 0.00, StepKind::Reset, 0, 60},
            {240, 0.05, StepKind::Forward, 0.05, 60}});
}

energy::Layout one_circuit() {
    energy::Layout l;
    Counter c = circuit_word();
    c.group = "circuit_a01";
    c.side = "A";
    c.circuit = 1;
    l.counters.push_back(c);
    return l;
}

// The values follow the layout's single counter: its energy first, then its power.
energy::Sample sample(long long t_ms, double kwh, double watts = 3000) {
    energy::Sample s;
    s.t_ms = t_ms;
    s.values = {kwh, watts};
    return s;
}

// 2026-12-18T00:00:00Z.
constexpr long long kDay = 1797552000000LL;
constexpr long long kHour = 3600 * 1000LL;

TEST(EnergyReport, AStepAcrossPeriodsIsSharedAndAGapIsInNone) {
    energy::ReportOptions o;
    o.by = energy::By::Hour;
    o.utc = true;
    const energy::Layout layout = one_circuit();
    energy::Report r(layout, o);
    // 00:59 → 01:01 consumes 0.10 kWh, half in each hour; then the runner
    // stops for two hours; from 03:00 one more step.
    r.add(sample(kDay + kHour - 60000, 10.00));
    r.add(sample(kDay + kHour + 60000, 10.10));
    // 1.90 kWh over 1 h 59 min: too long between samples to share among the hours, so it is kept
    // apart as a gap.
    r.add(sample(kDay + 3 * kHour, 12.00));
    r.add(sample(kDay + 3 * kHour + 60000, 12.05));
    const auto rows = r.rows();
    std::map<long long, energy::Row> circuit;
    for (const auto& row : rows)
        if (row.scope == "circuit") circuit[row.start_ms] = row;
    // Hours 00, 01 and 03 have rows; 02, wholly inside the gap, has none. Checked before the
    // lookups below, since operator[] would insert an empty row for a missing hour.
    ASSERT_EQ(circuit.size(), 3u);
    EXPECT_NEAR(circuit[kDay].kwh, 0.05, 1e-9);
    EXPECT_NEAR(circuit[kDay + kHour].kwh, 0.05, 1e-9);
    EXPECT_NEAR(circuit[kDay].coverage, 60.0 / 3600, 1e-9);
    // The gap is booked to the hour in which it ends, beside that hour's own 0.05 kWh and not in
    // it.
    const energy::Row& after = circuit[kDay + 3 * kHour];
    EXPECT_EQ(after.gaps, 1);
    EXPECT_NEAR(after.gap_kwh, 1.90, 1e-9);
    EXPECT_NEAR(after.kwh, 0.05, 1e-9);
    EXPECT_NEAR(after.coverage, 60.0 / 3600, 1e-9);
}

// POSIX counts TZ offsets westward, so "CST-8" is eight hours ahead of UTC. TZ belongs to the
// whole process and is removed at the end; the checks are EXPECTs, so a failed one does not skip
// that.
TEST(EnergyReport, DaysAndMonthsFollowTheLocalZone) {
    ::setenv("TZ", "CST-8", 1);  // no zone files needed
    ::tzset();
    energy::ReportOptions o;
    o.by = energy::By::Day;
    const energy::Layout layout = one_circuit();
    energy::Report local(layout, o);
    long long start = 0, end = 0;
    // 17:00 UTC is 01:00 the next day in UTC+8.
    local.period_of(kDay + 17 * kHour, start, end);
    // Midnight that begins 19 December in UTC+8 is 16:00 UTC on the 18th.
    EXPECT_EQ(start, kDay + 16 * kHour);
    EXPECT_EQ(end - start, 24 * kHour);
    EXPECT_EQ(energy::period_text(start, false), "2026-12-19T00:00:00.000+08:00");
    o.by = energy::By::Month;
    energy::Report month(layout, o);
    month.period_of(kDay, start, end);
    EXPECT_EQ(energy::period_text(start, false), "2026-12-01T00:00:00.000+08:00");
    EXPECT_EQ(energy::period_text(end, false), "2027-01-01T00:00:00.000+08:00");
    // TZ still says UTC+8 here, so the option alone has to move the month's start to midnight UTC.
    o.utc = true;
    energy::Report utc(layout, o);
    utc.period_of(kDay, start, end);
    EXPECT_EQ(energy::period_text(start, true), "2026-12-01T00:00:00.000Z");
    ::unsetenv("TZ");
    ::tzset();
}

}  // namespace
