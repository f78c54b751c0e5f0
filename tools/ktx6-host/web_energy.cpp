// The web view's energy: today's and yesterday's consumption of each unit,
// counted by energy/'s report from the history file the runner writes, on
// the history queries' thread, and kept for a minute.
#include <sys/time.h>

#include <algorithm>
#include <cmath>

#include <json/value.h>
#include <sqlite3.h>

#include "acquisition/record.h"
#include "energy/report.h"
#include "output/iso_time.h"
#include "tools/ktx6-host/web_source.h"

namespace ktx6host {

namespace {

long long now_ms() {
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    return static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

web::EnergyDay day_of(const energy::Day& d) {
    web::EnergyDay out;
    out.since = energy::period_text(d.start_ms, false);
    out.until = energy::period_text(d.end_ms, false);
    // The smaller of the two, so the time shown as counted never passes the day's end even where
    // until_ms lies beyond it.
    out.counted_to = energy::period_text(std::min(d.end_ms, d.until_ms), false);
    for (const energy::Row& r : d.rows) {
        web::EnergyAmount& a = out.rows[r.what];
        a.kwh = r.kwh;
        a.coverage = r.coverage;
        a.resets = r.resets;
        a.flagged = r.flagged;
        a.gaps = r.gaps;
        a.gap_kwh = r.gap_kwh;
    }
    return out;
}

}  // namespace

RunnerSource::~RunnerSource() {
    if (energy_db_) sqlite3_close(energy_db_);
}

// Runs with history_mutex_ held by energy(). The layout is made once and outlives the connection,
// so after a failed count only the file is opened again.
bool RunnerSource::open_energy(std::string& error) {
    if (!energy_layout_made_) {
        std::vector<std::string> published;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Copied so that mutex_ is not held while the layout is made; metrics() and facts()
            // need the same lock.
            published = signals_;
        }
        if (!energy::make_layout(published, energy_layout_, error)) return false;
        energy_names_ = energy::layout_names(energy_layout_);
        energy_layout_made_ = true;
    }
    if (energy_db_) return true;
    if (sqlite3_open_v2(history_path_.c_str(), &energy_db_, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK) {
        // SQLite leaves a handle even when opening fails, unless it had no memory for one. The
        // message belongs to that handle, so it is read before the close, and the pointer is then
        // cleared so that the next call tries again.
        error = "cannot open the history " + history_path_ + ": " +
                (energy_db_ ? sqlite3_errmsg(energy_db_) : "out of memory");
        sqlite3_close(energy_db_);
        energy_db_ = nullptr;
        return false;
    }
    // The runner's saves hold the lock for a moment; a query waits that long.
    sqlite3_busy_timeout(energy_db_, 2000);
    return true;
}

// A record the energy table lacks, through the plug-in (under history_mutex_).
bool RunnerSource::read_energy_values(const unsigned char* bytes, std::size_t length,
                                      std::vector<double>& values, std::string& error) {
    Json::Value members;
    if (!decoder_.decode_members(std::vector<unsigned char>(bytes, bytes + length), energy_names_,
                                 members, error))
        return false;
    values.resize(energy_names_.size());
    for (std::size_t i = 0; i < energy_names_.size(); ++i) {
        const Json::Value& v = members[energy_names_[i]];
        // Values stand at the index of their name in energy_names_. A member that is missing or
        // not a number becomes NAN rather than 0, which would pass for a real reading.
        values[i] = v.isNumeric() ? v.asDouble() : NAN;
    }
    return true;
}

web::HistoryStatus RunnerSource::energy(int unit, const std::function<bool()>& stop,
                                        web::EnergyDays& out, std::string& error) {
    if (history_path_.empty()) return web::Source::energy(unit, stop, out, error);
    const auto d = std::find_if(devices_.begin(), devices_.end(),
                                [&](const Device& x) { return x.unit == unit; });
    if (d == devices_.end()) {
        error = "unit " + std::to_string(unit) + " is not polled";
        return web::HistoryStatus::UnknownUnit;
    }
    // Held through the whole count, as history() holds it for its queries: both use decoder_. The
    // clocks are read after the wait, so a second request for the same unit can be answered from
    // the count the first one left.
    std::lock_guard<std::mutex> lock(history_mutex_);
    UnitEnergy& e = energy_[unit];
    const auto now = std::chrono::steady_clock::now();
    const long long wall = now_ms();
    // Age goes by the steady clock, which setting the system time does not move; the day's end
    // needs the wall clock. A count made 30 s before the day ends and asked for 40 s later is
    // under the 60 s limit, yet is made again because its today is over.
    if (e.have && now - e.counted < kEnergyRefresh && wall < e.day_end_ms) {
        out = e.last;
        return web::HistoryStatus::Ok;
    }
    if (!open_energy(error)) return web::HistoryStatus::Failed;
    // Kept per unit from one count to the next. It takes energy_layout_, so open_energy() has to
    // succeed first.
    if (!e.days) e.days = std::make_unique<energy::RecentDays>(energy_layout_, d->data_id);
    const energy::RecordReader reader = [this](const unsigned char* b, std::size_t n,
                                               std::vector<double>& v, std::string& err) {
        return read_energy_values(b, n, v, err);
    };
    if (!e.days->update(energy_db_, wall, reader, ktx6::kRecordSize, stop, error)) {
        // update() returns false both when told to stop and on an error, so stop is asked again to
        // tell them apart. A stopped count keeps the connection for the next one.
        if (stop && stop()) return web::HistoryStatus::Stopped;
        sqlite3_close(energy_db_);  // opened again by the next count
        energy_db_ = nullptr;
        return web::HistoryStatus::Failed;
    }
    const energy::Days days = e.days->days();
    web::EnergyDays counted;
    counted.unit = unit;
    counted.data_id = d->data_id;
    counted.zone = energy::zone_name(wall);
    counted.computed = ktx6out::iso_utc_ms(wall);
    counted.today = day_of(days.today);
    counted.yesterday = day_of(days.yesterday);
    // The time from before the count, so the minute of reuse includes however long the counting
    // took.
    e.counted = now;
    e.day_end_ms = days.today.end_ms;
    e.have = true;
    e.last = counted;
    {
        // A lock of its own, held just for the copy: energy_known() can then answer at once while
        // another count holds history_mutex_.
        std::lock_guard<std::mutex> held(energy_mutex_);
        energy_known_[unit] = {counted, e.day_end_ms};
    }
    out = std::move(counted);
    return web::HistoryStatus::Ok;
}

bool RunnerSource::energy_known(int unit, web::EnergyDays& out) {
    std::lock_guard<std::mutex> lock(energy_mutex_);
    auto it = energy_known_.find(unit);
    // A count of a day that is over is not today's: the page asks anew.
    if (it == energy_known_.end() || now_ms() >= it->second.second) return false;
    out = it->second.first;
    return true;
}

}  // namespace ktx6host
