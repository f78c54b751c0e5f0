// The harness's bus operations, called directly as the runner calls them.
#include <gtest/gtest.h>
#include <json/reader.h>

#include <functional>
#include <memory>
#include <sstream>

#include "acquisition/record.h"
#include "standin/bus.h"
#include "support/device_fixture.h"

namespace {

// The text parsed; null when it does not parse.
Json::Value parsed(const std::string& text) {
    Json::CharReaderBuilder rb;
    Json::Value v;
    std::string why;
    std::istringstream in(text);
    if (!Json::parseFromStream(rb, in, &v, &why)) return Json::Value();
    return v;
}

bool parses(const std::string& text) { return parsed(text).isObject(); }

}  // namespace

// The text after a round is far larger than the first buffer: the reader
// grows it to what the device asks for and returns the same text a buffer
// big enough at once gets.
TEST_F(DeviceFixture, TheSnapshotReaderGrowsItsBufferToTheText) {
    map.fill_random(7);
    standin::Outcome outcome = standin::Outcome::LinkDown;
    printed([&] { outcome = round(); });
    ASSERT_EQ(outcome, standin::Outcome::Ok);
    standin::SnapshotReader reader;
    std::string text;
    ASSERT_TRUE(reader.fetch(dev, text));
    EXPECT_GT(text.size(), standin::SnapshotReader::kFirstBuffer);
    EXPECT_EQ(text, snapshot_text());
    EXPECT_TRUE(parses(text));
}

// The tree a unit keeps beside its text is that text's: the same members and
// values (types too: every digit is written), before the first round (null),
// after a round and after a record loaded from a cache; each snapshot gets a
// tree of its own, which the next one leaves as it was.
TEST_F(DeviceFixture, AUnitsTreeIsThatOfItsSnapshotText) {
    standin::Unit u;
    map.fill_random(5);
    ProbeKTX6 cached;
    std::vector<unsigned char> record(ktx6::kRecordSize);
    for (std::size_t i = 0; i < record.size(); ++i) record[i] = static_cast<unsigned char>(i * 37);
    std::vector<std::shared_ptr<const Json::Value>> trees;
    const std::pair<const char*, std::function<void()>> steps[] = {
        {"no round", [] {}},
        {"a round", [&] { ASSERT_EQ(round(), standin::Outcome::Ok); }},
        {"a cache load", [&] { ASSERT_EQ(cached.LoadFromCache(record.data(), record.size()), 1); }},
    };
    for (const auto& [what, step] : steps) {
        SCOPED_TRACE(what);
        QelVDevice& device = trees.size() == 2 ? static_cast<QelVDevice&>(cached) : dev;
        bool taken = false;
        // A structured binding is captured by name: C++17 has no implicit
        // capture of one (GCC takes it, clang refuses).
        printed([&, &step = step] {
            step();
            taken = u.take_snapshot(device);
        });
        ASSERT_TRUE(taken);
        const auto tree = u.tree();
        ASSERT_TRUE(tree);
        EXPECT_EQ(*tree, parsed(u.snapshot));
        EXPECT_EQ(u.snapshot == "null\n", trees.empty());
        EXPECT_EQ(tree->isNull(), trees.empty());
        if (!trees.empty()) {
            EXPECT_GT(tree->size(), 800u);
        }
        trees.push_back(tree);
    }
    EXPECT_TRUE(trees[0]->isNull());
    EXPECT_NE(*trees[1], *trees[2]);
    EXPECT_EQ(*trees[1], parsed(snapshot_text()));  // the device's, unchanged by the load
}

// 206 for one value, 210 for several; the reply carried; then 900 tells the
// outcome. The registers change on the instrument and a confirmed write says 1.
TEST_F(DeviceFixture, AWriteGoesThroughItsCodeAndReportsTheOutcome) {
    using standin::ModbusRequest;
    const std::pair<std::vector<std::uint16_t>, ModbusRequest::Kind> cases[] = {
        {{1234}, ModbusRequest::WriteSingle}, {{11, 22, 33}, ModbusRequest::WriteMultiple}};
    for (const auto& [values, kind] : cases) {
        rec.clear();
        standin::BusCounters counters;
        const standin::WriteOutcome w =
            standin::write_registers(dev, instrument, counters, 0x1001, values);
        EXPECT_TRUE(w.accepted);
        EXPECT_EQ(w.link, standin::Outcome::Ok);
        EXPECT_EQ(w.result, standin::kWriteConfirmed);
        for (std::size_t i = 0; i < values.size(); ++i)
            EXPECT_EQ(map.get(0x1001 + static_cast<int>(i)), values[i]);
        const auto requests = rec.of(support::Recorder::Request);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].req.kind, kind);
        EXPECT_EQ(requests[0].req.address, 0x1001);
        EXPECT_EQ(counters.requests, 1u);
        EXPECT_EQ(counters.replies, 1u);
    }
}

// A write to a register the instrument lacks: the exception reaches the
// counters and the device reports no confirmation.
TEST_F(DeviceFixture, AWriteTheInstrumentRefusesIsNotConfirmed) {
    standin::BusCounters counters;
    const standin::WriteOutcome w = standin::write_registers(dev, instrument, counters, 0xFFF0, {1});
    EXPECT_TRUE(w.accepted);
    EXPECT_EQ(w.link, standin::Outcome::Exception);
    EXPECT_NE(w.result, standin::kWriteConfirmed);
    EXPECT_EQ(counters.exceptions, 1u);
}

namespace {

// Two devices on one instrument; the hooks see each unit in order.
struct Hooks : standin::PassHooks {
    std::vector<std::pair<int, unsigned long>> before, after;
    int stop_after = -1;  // units started before stop() says so
    void before_round(standin::Unit& u, unsigned long round) override {
        before.emplace_back(u.unit, round);
    }
    void after_round(standin::Unit& u, unsigned long round) override {
        after.emplace_back(u.unit, round);
    }
    bool stop() override { return stop_after >= 0 && static_cast<int>(before.size()) >= stop_after; }
};

}  // namespace

TEST(Harness, APassRunsEveryUnitInTurnAndFetchesEachSnapshot) {
    ProbeKTX6 one, two;
    ktx6sim::RegisterMap map;
    map.fill_random(11);
    standin::MemoryTransport instrument(map);
    standin::Unit u1, u2;
    u1.unit = 3;
    u1.device = &one;
    u2.unit = 5;
    u2.device = &two;
    std::vector<standin::Unit*> units{&u1, &u2};
    Hooks hooks;
    standin::TimedRound pass;
    printed([&] {
        one.Init({}, 1, Json::Value());
        two.Init({}, 2, Json::Value());
        pass = standin::run_pass(units, instrument, 1, hooks);
    });
    EXPECT_EQ(pass.outcome, standin::Outcome::Ok);
    const std::vector<std::pair<int, unsigned long>> order{{3, 1}, {5, 1}};
    EXPECT_EQ(hooks.before, order);
    EXPECT_EQ(hooks.after, order);
    for (standin::Unit* u : units) {
        EXPECT_EQ(u->completed, 1u);
        EXPECT_EQ(u->counters.rounds_completed, 1u);
        EXPECT_EQ(u->counters.requests, 31u);
        EXPECT_TRUE(u->fresh);
        EXPECT_TRUE(parses(u->snapshot));
    }

    // stop() is asked before each unit: the pass ends there.
    Hooks stopping;
    stopping.stop_after = 1;
    printed([&] { standin::run_pass(units, instrument, 2, stopping); });
    EXPECT_EQ(stopping.before.size(), 1u);
    EXPECT_EQ(u1.completed, 2u);
    EXPECT_EQ(u2.completed, 1u);
}

// The median of the completed rounds; an even count takes the mean of the
// two middle ones. Abandoned rounds count only as the last.
TEST(Harness, RoundTimesKeepTheMedianAndMaximumOfCompletedRounds) {
    struct Case {
        std::vector<std::pair<double, bool>> rounds;
        double last, median, max;
    };
    const Case cases[] = {
        {{{5, true}}, 5, 5, 5},
        {{{5, true}, {1, true}}, 1, 3, 5},
        {{{5, true}, {1, true}, {3, true}}, 3, 3, 5},
        {{{4, true}, {1, true}, {3, true}, {2, true}}, 2, 2.5, 4},
        {{{4, true}, {90, false}, {2, true}}, 2, 3, 4},
    };
    for (const auto& c : cases) {
        standin::RoundTimes t;
        for (const auto& [ms, done] : c.rounds) t.add(ms, done);
        EXPECT_EQ(t.last_ms(), c.last);
        EXPECT_EQ(t.median_ms(), c.median);
        EXPECT_EQ(t.max_ms(), c.max);
    }
}
