// The year of history bench/energy.sh reports over: one cabinet's one-minute
// records, saved the way the runner saves them (the energy table filled
// through the plug-in as each is saved), from the simulator's readings with
// energies that follow its power and a wrap, a reset and a spike on the way.
//
//   energy_year fill FILE PLUGIN [ROWS]   ROWS records (525600) into a new FILE
//   energy_year strip FILE                FILE as an older runner left it (no energy table)
//   energy_year migrate FILE PLUGIN       opens FILE for writing, saves while its energy table fills
// Each prints the seconds it took on standard error (the plug-in talks on
// standard output); migrate its three figures.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/poll_plan.h"
#include "acquisition/record.h"
#include "output/iso_time.h"
#include "sim/readings.h"
#include "tools/ktx6-host/energy_command.h"
#include "history/history.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr long long kStart = 1767225600000LL;  // 2026-01-01T00:00:00Z

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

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

int fill(const std::string& file, const std::string& plugin, long rows) {
    ktx6host::install_energy_reader(plugin);
    ktx6host::HistoryStore store;
    std::string error;
    if (!store.open(file, error)) {
        std::fprintf(stderr, "energy_year: %s\n", error.c_str());
        return 1;
    }
    ktx6sim::RegisterMap map;
    ktx6sim::plausible_values(map, 0);
    ktx6sim::EnergyMeters meters;
    meters.take_from(map);
    using Action = ktx6sim::EnergyMeters::Action;
    const auto t0 = Clock::now();
    for (long m = 0; m < rows; ++m) {
        if (m == rows / 4) meters.apply(Action::NearWrap, 0, 0);
        if (m == rows / 2) meters.apply(Action::Reset, 1, 5);
        if (m == 3 * rows / 4) meters.apply(Action::Spike, 0, 7);
        ktx6sim::plausible_values(map, static_cast<unsigned>(m + 1));
        meters.advance(map, m ? 60 : 0);
        const auto r = record_from(map);
        if (store.save(1, r.data(), r.size(), error, ktx6out::iso_utc_ms(kStart + 60000LL * m)) !=
            ktx6host::SaveResult::Saved) {
            std::fprintf(stderr, "energy_year: record %ld: %s\n", m, error.c_str());
            return 1;
        }
    }
    std::fprintf(stderr, "%.1f\n", since(t0));
    return 0;
}

int strip(const std::string& file) {
    sqlite3* db = nullptr;
    const auto t0 = Clock::now();
    const int rc = sqlite3_open(file.c_str(), &db) == SQLITE_OK
                       ? sqlite3_exec(db,
                                      "DROP TRIGGER IF EXISTS energy_values_pruned;"
                                      " DROP TABLE IF EXISTS energy_values;"
                                      " DROP TABLE IF EXISTS energy_layout; VACUUM;",
                                      nullptr, nullptr, nullptr)
                       : SQLITE_ERROR;
    if (rc != SQLITE_OK) std::fprintf(stderr, "energy_year: %s\n", sqlite3_errmsg(db));
    sqlite3_close(db);
    std::fprintf(stderr, "%.1f\n", since(t0));
    return rc == SQLITE_OK ? 0 : 1;
}

// Opens FILE for writing as the runner does, saves a first round's record
// at once and one every 100 ms while the energy table fills behind them;
// prints the seconds to the first round's record saved, the seconds until
// the table is filled, and the median and slowest of the saves after the
// first in ms.
int migrate(const std::string& file, const std::string& plugin) {
    ktx6host::install_energy_reader(plugin);
    const auto t0 = Clock::now();
    ktx6host::HistoryStore store;
    std::string error;
    if (!store.open(file, error)) {
        std::fprintf(stderr, "energy_year: %s\n", error.c_str());
        return 1;
    }
    ktx6sim::RegisterMap map;
    ktx6sim::plausible_values(map, 0);
    const auto r = record_from(map);
    double first = 0;
    std::vector<double> saves;  // ms, after the first
    for (long n = 0; n == 0 || store.filling_energy(); ++n) {
        if (n) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto t = Clock::now();
        if (store.save(1, r.data(), r.size(), error) != ktx6host::SaveResult::Saved) {
            std::fprintf(stderr, "energy_year: a save while filling: %s\n", error.c_str());
            return 1;
        }
        // The first makes the shared decoder (the plug-in loaded): counted in `first`.
        if (n == 0)
            first = since(t0);
        else
            saves.push_back(since(t) * 1000);
    }
    const double filled = since(t0);
    std::sort(saves.begin(), saves.end());
    const double median = saves.empty() ? 0 : saves[saves.size() / 2];
    const double slowest = saves.empty() ? 0 : saves.back();
    std::fprintf(stderr, "%.3f %.1f %.2f %.1f\n", first, filled, median, slowest);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 2 ? argv[1] : "";
    if (mode == "fill" && argc >= 4)
        return fill(argv[2], argv[3], argc > 4 ? std::strtol(argv[4], nullptr, 10) : 525600);
    if (mode == "strip" && argc == 3) return strip(argv[2]);
    if (mode == "migrate" && argc == 4) return migrate(argv[2], argv[3]);
    std::fprintf(stderr, "usage: energy_year fill FILE PLUGIN [ROWS] | strip FILE | migrate FILE PLUGIN\n");
    return 2;
}
