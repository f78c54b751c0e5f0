// The energy table beside the history, filled through the plug-in as records
// are saved and behind the runner for an older file; and consumption from the simulator's
// registers, wrap, reset and spike among them, against its power.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "acquisition/poll_plan.h"
#include "acquisition/record.h"
#include "energy/counters.h"
#include "energy/integrity.h"
#include "energy/live.h"
#include "energy/report.h"
#include "energy/store.h"
#include "output/iso_time.h"
#include "sim/readings.h"
#include "standin/plugin_loader.h"
#include "support/process.h"
#include "tools/ktx6-host/energy_command.h"
#include "history/history.h"
#include "history/history_decode.h"
#include "web/prom.h"

using namespace ktx6host;

namespace {

struct TempDir : testsupport::TempDir {
    TempDir() : testsupport::TempDir("ktx6-energy-test") {}
};

// A record as a round of the plug-in lays the registers out.
std::vector<unsigned char> record_from(const ktx6sim::RegisterMap& map) {
    std::vector<unsigned char> r(ktx6::kRecordSize, 0);
    const std::uint32_t id = 1;
    std::memcpy(r.data(), &id, sizeof id);
    for (const auto& block : ktx6::kPollPlan) {
        std::vector<std::uint16_t> words;
        map.read(block.first, block.count, words);
        std::memcpy(r.data() + block.offset, words.data(), 2 * words.size());
    }
    return r;
}

std::string minute(int m) { return ktx6out::iso_utc_ms(1797552000000LL + 60000LL * m); }

energy::Layout plugin_layout() {
    standin::PluginLoader loader;
    std::string error;
    EXPECT_TRUE(loader.load(KTX6_PLUGIN_PATH, error)) << error;
    HistoryDecoder decoder([&loader](std::string& e) { return loader.create_device(e); });
    std::vector<std::string> names;
    EXPECT_TRUE(decoder.signal_names(names, error)) << error;
    energy::Layout layout;
    EXPECT_TRUE(energy::make_layout(names, layout, error)) << error;
    return layout;
}

std::size_t index_of(const energy::Layout& l, const std::string& group) {
    for (std::size_t i = 0; i < l.counters.size(); ++i)
        if (l.counters[i].group == group) return i;
    ADD_FAILURE() << "no counter " << group;
    return 0;
}

std::vector<energy::Sample> samples_of(const std::string& path, const energy::Layout& layout) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    std::vector<energy::Sample> out;
    std::string error;
    const energy::RecordReader none = [](const unsigned char*, std::size_t, std::vector<double>&,
                                         std::string& e) {
        e = "a record the table lacks";
        return false;
    };
    EXPECT_TRUE(energy::read_samples(db, {}, none, ktx6::kRecordSize, layout.values(),
                                     [&](const energy::Sample& s) { out.push_back(s); }, error))
        << error;
    sqlite3_close(db);
    return out;
}

std::string dump(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    std::string out;
    sqlite3_exec(
        db, sql,
        [](void* o, int n, char** v, char**) {
            for (int i = 0; i < n; ++i) *static_cast<std::string*>(o) += (v[i] ? v[i] : "NULL") + std::string("|");
            *static_cast<std::string*>(o) += "\n";
            return 0;
        },
        &out, nullptr);
    sqlite3_close(db);
    return out;
}

constexpr int kLineA = 0x0100;
constexpr int kCircuitA1 = 0x1000;

TEST(EnergyTable, TheRegistersTurnOverWhereTheLayoutSays) {
    install_energy_reader(KTX6_PLUGIN_PATH);
    const energy::Layout layout = plugin_layout();
    const energy::Counter& feed = layout.counters[index_of(layout, "feed_a")];
    const energy::Counter& circuit = layout.counters[index_of(layout, "circuit_a01")];
    EXPECT_DOUBLE_EQ(feed.modulus, 42949672.96);
    EXPECT_DOUBLE_EQ(circuit.modulus, 655.36);
    TempDir dir;
    const std::string db = dir.file("h.db");
    ktx6sim::RegisterMap map;
    ktx6sim::plausible_values(map, 1);
    HistoryStore store;
    std::string error;
    ASSERT_TRUE(store.open(db, error)) << error;
    // The largest values the registers hold, then the turn.
    map.set_pair(kLineA + 2 * 29, 0x7FFFFFFF);
    map.set(kCircuitA1 + 12, 0xFFFF);
    auto r = record_from(map);
    ASSERT_EQ(store.save(1, r.data(), r.size(), error, minute(0)), SaveResult::Saved) << error;
    map.set_pair(kLineA + 2 * 29, static_cast<std::int32_t>(0x80000000u));
    map.set(kCircuitA1 + 12, 0);
    r = record_from(map);
    ASSERT_EQ(store.save(1, r.data(), r.size(), error, minute(1)), SaveResult::Saved) << error;
    const auto samples = samples_of(db, layout);
    ASSERT_EQ(samples.size(), 2u);
    for (const energy::Counter* c : {&feed, &circuit}) {
        SCOPED_TRACE(c->group);
        const std::size_t i = index_of(layout, c->group);
        const energy::Step s = energy::classify(*c, samples[0].values[2 * i],
                                                samples[1].values[2 * i], 60, 0, energy::Limits{});
        EXPECT_EQ(std::string(energy::kind_name(s.kind)), "wrap");
        EXPECT_GE(s.kwh, 0);
        EXPECT_LE(s.kwh, 2 * c->resolution * c->kwh);
    }
}

// Whether the store's filler is done within a bound no run comes near.
bool filled_in_time(const HistoryStore& store) {
    for (int i = 0; i < 12000 && store.filling_energy(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !store.filling_energy();
}

TEST(EnergyTable, AnOlderFileIsFilledOnceOpenedAndKeepsEveryRecord) {
    TempDir dir;
    const std::string db = dir.file("old.db");
    ktx6sim::RegisterMap map;
    ktx6sim::plausible_values(map, 1);
    ktx6sim::EnergyMeters meters;
    meters.take_from(map);
    std::string error;
    energy::set_record_reader(nullptr, 0);  // the runner before the energy table
    {
        HistoryStore old;
        ASSERT_TRUE(old.open(db, error)) << error;
        for (int m = 0; m < 30; ++m) {
            meters.advance(map, 60);
            const auto r = record_from(map);
            ASSERT_EQ(old.save(1, r.data(), r.size(), error, minute(m)), SaveResult::Saved);
        }
        const std::vector<unsigned char> stray(10, 0);  // a row that is no record
        ASSERT_EQ(old.save(1, stray.data(), stray.size(), error, minute(30)), SaveResult::Saved);
    }
    {
        sqlite3* h = nullptr;
        sqlite3_open(db.c_str(), &h);
        ASSERT_EQ(sqlite3_exec(h, "DROP TRIGGER energy_values_pruned; DROP TABLE energy_values;"
                                  " DROP TABLE energy_layout;", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(h);
    }
    const char* records = "SELECT id, data_id, saved_at, hex(record), checksum FROM device_history";
    const std::string before = dump(db, records);
    install_energy_reader(KTX6_PLUGIN_PATH);
    HistoryStore store;
    ASSERT_TRUE(store.open(db, error)) << error;
    ASSERT_TRUE(filled_in_time(store));
    EXPECT_EQ(dump(db, records), before);
    EXPECT_EQ(dump(db, "SELECT count(*), count(vals) FROM energy_values"), "31|30|\n");
    // Once: nothing is lacking the next time.
    sqlite3* h = nullptr;
    sqlite3_open(db.c_str(), &h);
    energy::RecordReader reader = [](const unsigned char*, std::size_t, std::vector<double>&,
                                     std::string&) { return false; };
    EXPECT_EQ(energy::backfill(h, reader, ktx6::kRecordSize, error), 0) << error;
    sqlite3_close(h);
    // The table's values are the plug-in's: 29 steps of circuit A3's power.
    const energy::Layout layout = plugin_layout();
    energy::ReportOptions o;
    o.utc = true;
    energy::Report rep(layout, o);
    for (const auto& s : samples_of(db, layout)) rep.add(s);
    double kwh = 0;
    for (const auto& row : rep.rows())
        if (row.what == "circuit_a03") kwh += row.kwh;
    const double watts = static_cast<double>(map.get(kCircuitA1 + 36 + 5));
    EXPECT_NEAR(kwh, watts * 29 * 60 / 3.6e6, 0.015);
    // A record pruned takes its values with it.
    ASSERT_EQ(store.prune_oldest(5, error), 5) << error;
    EXPECT_EQ(dump(db, "SELECT count(*) FROM energy_values"), "26|\n");
}

// A report that reads while a save is between its record and its row takes
// that record through the plug-in, whose tree carries a float's digits: the
// same values as the row would give, or every counter steps back (a "reset"
// on the page for each, seen under load in the web view's count).
TEST(EnergyTable, ARecordTheTableLacksReadsAsItsRowWould) {
    TempDir dir;
    const std::string db = dir.file("h.db");
    ktx6sim::RegisterMap map;
    ktx6sim::plausible_values(map, 1);
    install_energy_reader(KTX6_PLUGIN_PATH);
    std::string error;
    {
        HistoryStore store;
        ASSERT_TRUE(store.open(db, error)) << error;
        for (int m = 0; m < 2; ++m) {
            const auto r = record_from(map);
            ASSERT_EQ(store.save(1, r.data(), r.size(), error, minute(m)), SaveResult::Saved);
        }
    }
    const energy::Layout layout = plugin_layout();
    const auto from_rows = samples_of(db, layout);
    ASSERT_EQ(from_rows.size(), 2u);
    {
        sqlite3* h = nullptr;
        sqlite3_open(db.c_str(), &h);
        ASSERT_EQ(sqlite3_exec(h, "DELETE FROM energy_values WHERE history_id = 2", nullptr,
                               nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(h);
    }
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    std::vector<energy::Sample> mixed;
    ASSERT_TRUE(energy::read_samples(h, {}, energy::record_reader(), ktx6::kRecordSize,
                                     layout.values(),
                                     [&](const energy::Sample& s) { mixed.push_back(s); }, error))
        << error;
    sqlite3_close(h);
    ASSERT_EQ(mixed.size(), 2u);
    ASSERT_EQ(mixed[1].values.size(), from_rows[1].values.size());
    for (std::size_t i = 0; i < mixed[1].values.size(); ++i) {
        const double a = mixed[1].values[i], b = from_rows[1].values[i];
        EXPECT_TRUE(a == b || (std::isnan(a) && std::isnan(b))) << i << ": " << a << " " << b;
    }
    energy::ReportOptions o;
    o.utc = true;
    energy::Report rep(layout, o);
    for (const auto& s : mixed) rep.add(s);
    for (const auto& row : rep.rows()) EXPECT_EQ(row.resets, 0) << row.what;
}

// The installed reader is one decoder of the plug-in shared by the threads
// that save (a bus each) and the energy table's filler: used from several
// at once, each gets the values a lone reading gives.
TEST(EnergyTable, TheReaderGivesEachThreadItsRecordsValues) {
    // The plug-in by another name: a reader of its own, whose decoder the
    // threads' first records make.
    std::string path = KTX6_PLUGIN_PATH;
    path.insert(path.rfind('/') + 1, "./");
    install_energy_reader(path);
    const energy::RecordReader reader = energy::record_reader();
    ASSERT_TRUE(reader);
    ktx6sim::RegisterMap map;
    std::vector<std::vector<unsigned char>> records;
    for (unsigned i = 0; i < 4; ++i) {
        ktx6sim::plausible_values(map, i + 1);
        records.push_back(record_from(map));
    }
    std::vector<std::vector<std::vector<double>>> got(records.size());
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < records.size(); ++t)
        threads.emplace_back([&, t] {
            for (int n = 0; n < 25; ++n) {
                std::vector<double> v;
                std::string error;
                if (!reader(records[t].data(), records[t].size(), v, error)) v.clear();
                got[t].push_back(v);
            }
        });
    for (auto& t : threads) t.join();
    // Not published reads as NaN, the same in both.
    const auto same = [](const std::vector<double>& a, const std::vector<double>& b) {
        return a.size() == b.size() &&
               std::equal(a.begin(), a.end(), b.begin(), [](double x, double y) {
                   return x == y || (std::isnan(x) && std::isnan(y));
               });
    };
    std::vector<std::vector<double>> alone(records.size());
    for (std::size_t t = 0; t < records.size(); ++t) {
        std::string error;
        ASSERT_TRUE(reader(records[t].data(), records[t].size(), alone[t], error)) << error;
    }
    ASSERT_FALSE(same(alone[0], alone[1]));
    std::vector<int> wrong(records.size(), 0);
    for (std::size_t t = 0; t < records.size(); ++t)
        for (const auto& v : got[t]) wrong[t] += !same(v, alone[t]);
    EXPECT_EQ(wrong, std::vector<int>(records.size(), 0));
    install_energy_reader(KTX6_PLUGIN_PATH);
}

// Two hours of one-minute rounds of the simulator: circuit A24 and feed A
// turn over at the start, circuit A24 is reset and spikes later; feed B is
// reset. What each counter's report sums is what its power delivered.
struct Simulated {
    double circuit_kwh = 0, feed_a_kwh = 0, feed_b_kwh = 0;  // the power, integrated
};

Simulated fill_simulated(const std::string& db) {
    install_energy_reader(KTX6_PLUGIN_PATH);
    ktx6sim::RegisterMap map;
    ktx6sim::plausible_values(map, 1);
    ktx6sim::EnergyMeters meters;
    meters.take_from(map);
    meters.advance(map, 1);
    using Action = ktx6sim::EnergyMeters::Action;
    meters.apply(Action::NearWrap, 0, 24);
    meters.apply(Action::NearWrap, 0, 0);
    HistoryStore store;
    std::string error;
    EXPECT_TRUE(store.open(db, error)) << error;
    Simulated sim;
    const int circuit_w = 0x1000 + 18 * 23 + 5;
    for (int m = 0; m <= 120; ++m) {
        if (m == 40) meters.apply(Action::Reset, 0, 24);
        if (m == 80) meters.apply(Action::Spike, 0, 24);
        if (m == 60) meters.apply(Action::Reset, 1, 0);
        ktx6sim::plausible_values(map, static_cast<unsigned>(m + 2));
        if (m > 0) {
            sim.circuit_kwh += map.get(circuit_w) * 60 / 3.6e6;
            for (int k = 0; k < 3; ++k) {
                sim.feed_a_kwh += map.get(0x0100 + 2 * (10 + k) + 1) * 60 / 3.6e6;
                sim.feed_b_kwh += map.get(0x0100 + 84 + 2 * (10 + k) + 1) * 60 / 3.6e6;
            }
        }
        meters.advance(map, m > 0 ? 60 : 0);
        const auto r = record_from(map);
        EXPECT_EQ(store.save(1, r.data(), r.size(), error, minute(m)), SaveResult::Saved) << error;
    }
    return sim;
}

std::map<std::string, energy::Row> totals(const std::vector<energy::Row>& rows) {
    std::map<std::string, energy::Row> out;
    for (const energy::Row& r : rows) {
        energy::Row& t = out[r.what];
        t.kwh += r.kwh;
        t.resets += r.resets;
        t.flagged += r.flagged;
        t.gaps += r.gaps;
    }
    return out;
}

TEST(EnergyReport, TheSimulatorsWrapResetAndSpikeSumToItsPower) {
    TempDir dir;
    const std::string db = dir.file("sim.db");
    const Simulated sim = fill_simulated(db);
    const energy::Layout layout = plugin_layout();
    energy::ReportOptions o;
    o.by = energy::By::Hour;
    o.utc = true;
    energy::Report rep(layout, o);
    for (const auto& s : samples_of(db, layout)) rep.add(s);
    const auto t = totals(rep.rows());
    const energy::Row& circuit = t.at("circuit_a24");
    EXPECT_NEAR(circuit.kwh, sim.circuit_kwh, 0.01 * sim.circuit_kwh);
    EXPECT_EQ(circuit.resets, 1);
    EXPECT_EQ(circuit.flagged, 1);
    EXPECT_EQ(circuit.gaps, 0);
    // The feeds are published in whole kWh: within one of them, and one
    // more for feed B, whose part of a kWh before its reset is never shown.
    EXPECT_NEAR(t.at("feed_a").kwh, sim.feed_a_kwh, 1.0);
    EXPECT_EQ(t.at("feed_a").flagged, 0);
    EXPECT_NEAR(t.at("feed_b").kwh, sim.feed_b_kwh, 2.0);
    EXPECT_EQ(t.at("feed_b").resets, 1);
    EXPECT_NEAR(t.at("cabinet").kwh, t.at("feed_a").kwh + t.at("feed_b").kwh, 1e-9);
    EXPECT_EQ(t.at("circuit_a23").resets + t.at("circuit_a23").flagged, 0);
}

TEST(EnergyCommand, ItsCsvIsReadBackByPythonsCsvModule) {
    TempDir dir;
    const std::string db = dir.file("sim.db");
    const Simulated sim = fill_simulated(db);
    if (std::system("python3 -c '' 2>/dev/null") != 0) GTEST_SKIP() << "no python3";
    // Sums circuit A24's rows, counts all, and checks every row has the columns.
    const std::string script =
        "import csv, sys\n"
        "rows = list(csv.DictReader(sys.stdin))\n"
        "assert all(len(r) == 10 and r['coverage'] for r in rows)\n"
        "a24 = [r for r in rows if r['what'] == 'circuit_a24']\n"
        "print(len(rows), len(a24), sum(float(r['kwh']) for r in a24),"
        " sum(int(r['resets']) for r in a24), sum(int(r['flagged']) for r in a24))\n";
    std::FILE* f = std::fopen(dir.file("read.py").c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs(script.c_str(), f);
    std::fclose(f);
    testsupport::Process p("/bin/sh",
                           {"-c", "'" KTX6_HOST_PATH "' energy '" + db + "' --by hour --utc"
                                  " --format csv --plugin '" KTX6_PLUGIN_PATH "' | python3 '" +
                                      dir.file("read.py") + "'"},
                           dir, "csv");
    ASSERT_EQ(p.wait(), 0) << p.err();
    int rows = 0, a24 = 0, resets = 0, flagged = 0;
    double kwh = 0;
    ASSERT_EQ(std::sscanf(p.out().c_str(), "%d %d %lf %d %d", &rows, &a24, &kwh, &resets, &flagged), 5)
        << p.out();
    // Two hours (the last record, at 02:00, ends the second); 57 rows an hour.
    EXPECT_EQ(rows, 2 * 57);
    EXPECT_EQ(a24, 2);
    EXPECT_NEAR(kwh, sim.circuit_kwh, 0.01 * sim.circuit_kwh);
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(flagged, 1);
}

// The live export: a wrap goes on counting, a reset goes down, as
// Prometheus reads counters; the text passes promtool.
TEST(EnergyLive, AWrapContinuesTheTotalAndAResetGoesDown) {
    standin::PluginLoader loader;
    std::string error;
    ASSERT_TRUE(loader.load(KTX6_PLUGIN_PATH, error)) << error;
    HistoryDecoder decoder([&loader](std::string& e) { return loader.create_device(e); });
    Json::Value zero;
    ASSERT_TRUE(decoder.decode(std::vector<unsigned char>(ktx6::kRecordSize, 0), zero, error));
    const std::string word = "A面出线1路回路数据-有功电能", feed = "A面进线-总有功电能";
    struct Round {
        double word, feed;        // as published
        double word_out, feed_out;  // as exported, in the same units
    } rounds[] = {
        {655.34, 21474835, 655.34, 21474835},
        {655.35, 21474836, 655.35, 21474836},
        {0.00, -21474836, 655.36, 21474836.96},  // both registers turned over
        {0.01, -21474836, 655.37, 21474836.96},
        {0.00, -21474835, 0.00, 21474837.96},    // the circuit's meter was reset
        {0.02, -21474835, 0.02, 21474837.96},
    };
    energy::forget_totals();
    web::PromUnit unit;
    for (std::size_t i = 0; i < std::size(rounds); ++i) {
        SCOPED_TRACE(i);
        Json::Value s = zero;
        s[word] = rounds[i].word;
        s[feed] = rounds[i].feed;
        s["A面出线1路回路数据-有功功率"] = 1000;
        energy::continue_totals("1/1", i + 1, 1000.0 + static_cast<double>(i), s);
        EXPECT_NEAR(s[word].asDouble(), rounds[i].word_out, 1e-6);
        EXPECT_NEAR(s[feed].asDouble(), rounds[i].feed_out, 1e-6);
        // The same round asked for again (another output) is not stepped again.
        Json::Value again = zero;
        again[word] = rounds[i].word;
        again[feed] = rounds[i].feed;
        energy::continue_totals("1/1", i + 1, 1000.0 + static_cast<double>(i), again);
        EXPECT_EQ(again[word], s[word]);
        if (i == 3) unit.snapshot = s;
    }
    unit.facts.have_round = true;
    unit.facts.last_outcome = "ok";
    unit.facts.data_id = 1;
    const std::string text = web::format_prom({unit});
    // 655.37 kWh in joules, and feed A's 21474836.96 kWh.
    EXPECT_NE(text.find("circuit=\"1\",name=\"" + word + "\"} 2359332000\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("name=\"" + feed + "\"} 77309413056000\n"), std::string::npos);
    if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "no promtool";
    TempDir dir;
    std::FILE* f = std::fopen(dir.file("metrics.txt").c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs(text.c_str(), f);
    std::fclose(f);
    testsupport::Process p("/bin/sh", {"-c", "promtool check metrics < '" + dir.file("metrics.txt") + "'"},
                           dir, "promtool");
    EXPECT_EQ(p.wait(), 0) << p.out() << p.err();
}

}  // namespace
