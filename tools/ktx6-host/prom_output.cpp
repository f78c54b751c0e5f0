/*
 * Turns polled devices into Prometheus text and delivers it to a stream or to a file replaced as a
 * whole. For each device, unit_facts gathers identity, timings, counters and active alarms, and
 * prom_unit adds a copy of the snapshot with its energies continued; prom_text hands the collected
 * list to web::format_prom. The two Output classes both call prom_text on each show and differ in
 * delivery and in how they treat a failure.
 */
#include "tools/ktx6-host/prom_output.h"
#include "tools/ktx6-host/output_registry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "energy/live.h"
#include "runner/runner_events.h"
#include "tools/ktx6-host/signal_names.h"
#include "web/iso_time.h"

namespace ktx6host {

web::UnitFacts unit_facts(const Polled& p, const std::map<std::string, std::string>* raised) {
    web::UnitFacts f;
    f.unit = p.bus.unit;
    f.data_id = p.bus.data_id;
    f.round = p.round;
    f.last_outcome = p.round ? standin::outcome_name(p.bus.last) : "";
    // Separate from `round`: a device that has been tried but has not completed a round has an
    // outcome and no completion time.
    f.have_round = p.completed_at > 0;
    if (f.have_round) {
        f.last_completed = web::iso_from_unix(p.completed_at);
        f.last_completed_unix = p.completed_at;
    }
    f.round_ms_last = p.bus.times.last_ms();
    f.round_ms_median = p.bus.times.median_ms();
    f.round_ms_max = p.bus.times.max_ms();
    f.counters = p.bus.counters;
    for (const AlarmState& a : p.events.tracker.active()) {
        // Stays empty when the caller passes no map or the map lacks this id; the alarm is listed
        // all the same.
        std::string when;
        if (raised) {
            const auto at = raised->find(a.id);
            if (at != raised->end()) when = at->second;
        }
        f.alarms.push_back({a.id, a.name, when});
    }
    return f;
}

// Unit 1 with data id 5 continues its totals under the key "1/5", so devices that differ in either
// number keep separate totals. Until a round has completed, the totals are not stepped and the
// snapshot goes out as copied.
web::PromUnit prom_unit(const Polled& p) {
    web::PromUnit u;
    u.facts = unit_facts(p);
    // A copy: the energies below are stepped in it.
    u.snapshot = *snapshot_tree(p.bus);
    // Energies as counters that go on across a register's wrap, stepped
    // once per completed round (the snapshot's).
    if (p.completed_at > 0)
        energy::continue_totals(std::to_string(p.bus.unit) + "/" + std::to_string(p.bus.data_id),
                                static_cast<unsigned long>(p.bus.counters.rounds_completed),
                                p.completed_at, u.snapshot);
    return u;
}

std::string prom_text(const PolledList& polled, const standin::RoundTimes* pass) {
    std::vector<web::PromUnit> units;
    for (const auto& p : polled) units.push_back(prom_unit(*p));
    // With a single device the pass time is left out, and -1, which no real duration can be, is
    // passed instead. Otherwise the median goes from milliseconds to seconds.
    const bool cycle = pass && polled.size() > 1;
    return web::format_prom(units, cycle ? pass->median_ms() / 1000 : -1);
}

namespace {

// Borrows the stream and the pass times: it closes neither, and both must outlive it.
class PromOutput : public Output {
public:
    PromOutput(FILE* out, const standin::RoundTimes* pass) : out_(out), pass_(pass) {}
    void show(const PolledList& polled) override {
        std::fputs(prom_text(polled, pass_).c_str(), out_);
        // Without the flush, a reader on a pipe would get the text only when the stdio buffer
        // filled.
        std::fflush(out_);
    }

private:
    FILE* out_;
    const standin::RoundTimes* pass_;
};

class MetricsFileOutput : public Output {
public:
    MetricsFileOutput(std::string path, const standin::RoundTimes* pass)
        : path_(std::move(path)), pass_(pass) {}
    void show(const PolledList& polled) override {
        std::string why;
        const bool ok = write_file_atomically(path_, prom_text(polled, pass_), why);
        if (!ok && !failed_) fail_line(why);  // once, not every pass
        // Holds the last pass's result: after fail, fail, success, fail, the first and the last
        // failure are printed, so a new failure after a recovery is reported again.
        failed_ = !ok;
    }

private:
    std::string path_;
    const standin::RoundTimes* pass_;
    bool failed_ = false;
};

}  // namespace

std::unique_ptr<Output> make_prom_output(FILE* out, const standin::RoundTimes* pass) {
    return std::make_unique<PromOutput>(out, pass);
}

std::unique_ptr<Output> make_metrics_file_output(std::string path, const standin::RoundTimes* pass) {
    return std::make_unique<MetricsFileOutput>(std::move(path), pass);
}

bool write_file_atomically(const std::string& path, const std::string& text, std::string& error) {
    const std::string temp = path + ".tmp";
    // O_TRUNC drops whatever an interrupted run left under the temporary name.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot write " + temp + ": " + std::strerror(errno);
        return false;
    }
    std::size_t done = 0;
    while (done < text.size()) {
        // A write may take less than asked: if 4096 of 10000 bytes go out, the next call sends the
        // remaining 5904. Empty text skips the loop and yields an empty file.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Composed before the clean-up calls, which may change errno.
            error = "cannot write " + temp + ": " + std::strerror(errno);
            ::close(fd);
            ::unlink(temp.c_str());
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // close comes first because it can still report a failed write; in that case the rename is
    // skipped and the old file stays in place.
    if (::close(fd) != 0 || std::rename(temp.c_str(), path.c_str()) != 0) {
        error = "cannot replace " + path + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

// A const object at namespace scope is local to its file unless declared extern first; without
// this line the registry's reference would not link.
extern const OutputFormat kPromFormat;
const OutputFormat kPromFormat{
    "prom", "prom: the Prometheus text exposition after each pass",
    [](const OutputContext& c, OutputFailure&) { return make_prom_output(c.out, c.pass_times); }};

}  // namespace ktx6host
