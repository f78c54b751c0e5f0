#include "runner/poll_loop.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "output/iso_time.h"
#include "runner/exit_status.h"
#include "runner/failure_text.h"
#include "runner/repeated_lines.h"

namespace ktx6host {

using Clock = std::chrono::steady_clock;

namespace {
double unix_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

double steady_now() {
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}
}  // namespace

// What the loop does around each device's round of a pass.
class PollLoop::Wiring : public standin::PassHooks {
public:
    Wiring(PollLoop& loop, const StopToken& stop) : loop_(loop), stop_(stop) {
        const PolledList& polled = loop_.polled_;
        for (const auto& p : polled)
            failures_.push_back(std::make_unique<RepeatedLines>(
                [this](const std::string& line) { loop_.say(line); },
                polled.size() > 1 ? "unit " + std::to_string(p->bus.unit) + ": " : ""));
        // One unit has no others to keep pace for: it is tried every round.
        const double max_s = polled.size() > 1 ? loop_.settings_.unit_backoff_max : 0;
        if (max_s > 0) backoffs_.assign(polled.size(), UnitBackoff(max_s));
    }

    // Whether device k is left out of the pass starting now; if so it is
    // counted, and its values are not live.
    bool skip(std::size_t k, double now) {
        if (backoffs_.empty() || !backoffs_[k].skipped(now)) return false;
        standin::Unit& unit = loop_.polled_[k]->bus;
        unit.fresh = false;
        ++unit.counters.rounds_skipped;
        return true;
    }

    // What a lost link's line says comes next ("retrying in 0.4 s").
    std::string then;
    // Whether a round of the last pass found the link down.
    bool link_down = false;
    // The end of the run: runs of failures still open are summed up.
    void finish() {
        for (auto& f : failures_) f->ended();
    }

    void before_round(standin::Unit& unit, unsigned long round) override {
        Polled& p = of(unit);
        loop_.instrument_.set_unit(unit.unit);
        loop_.instrument_.before_round(round);
        p.events.round = round;
        p.events.requests = 0;
        p.round = round;
        p.events.progress = loop_.progress_;
    }

    void after_round(standin::Unit& unit, unsigned long round) override {
        // A round that ended, whatever its outcome (a lost link's round is its retry).
        if (loop_.hooks_.alive) loop_.hooks_.alive();
        Polled& p = of(unit);
        if (p.events.progress) std::fputs("\r\x1b[K", p.events.progress);  // the progress line goes
        p.events.progress = nullptr;
        const bool several = loop_.polled_.size() > 1;
        const std::string who = several ? "unit " + std::to_string(unit.unit) + ": round " : "round ";
        RepeatedLines& failures = *failures_[index(unit)];
        const bool interrupted = unit.last != standin::Outcome::Ok && stop_.stop_requested();
        if (!interrupted) p.ended_round = round;
        if (interrupted) {
            loop_.say(who + std::to_string(round) + " interrupted");
        } else if (unit.last != standin::Outcome::Ok) {
            const bool down = unit.last == standin::Outcome::LinkDown;
            link_down = link_down || down;
            failures.failed(round, describe_failure(unit.failure), down ? then : "");
        } else {
            failures.ended();
            p.completed_at = unix_now();
            p.snapshot_time = ktx6out::iso_utc_now();
            p.events.end_round();
            if (!unit.fresh) loop_.say(who + std::to_string(round) + ": the device gave no snapshot");
        }
        if (loop_.hooks_.after_round) loop_.hooks_.after_round(p);
        if (!stop_.stop_requested()) track(p, index(unit));
    }

    bool stop() override { return stop_.stop_requested(); }

    bool between_requests(standin::Unit& unit) override {
        WriteQueue* writes = loop_.settings_.writes;
        if (!writes || writes->empty()) return false;
        const bool took = carry_writes();
        // The round goes on with its own unit.
        loop_.instrument_.set_unit(unit.unit);
        return took && std::find(carried_.begin(), carried_.end(), &unit) != carried_.end();
    }

    // Carries every write waiting, each through its device's I/O control as
    // the framework would; true when there was one.
    bool carry_writes() {
        carried_.clear();
        std::deque<WriteJob> jobs = loop_.settings_.writes->take();
        for (WriteJob& job : jobs) carry(job);
        return !jobs.empty();
    }

private:
    // A lost link is the link's backoff, not the unit's: it leaves the run
    // of failed rounds as it was.
    void track(Polled& p, std::size_t k) {
        if (backoffs_.empty() || p.bus.last == standin::Outcome::LinkDown) return;
        UnitBackoff& b = backoffs_[k];
        const double now = steady_now();
        const double since = b.down_since();
        const UnitBackoff::Change change = b.round_ended(p.bus.last == standin::Outcome::Ok, now);
        p.down = b.down();
        char line[96];
        if (change == UnitBackoff::Change::Down)
            std::snprintf(line, sizeof line, ": down after %u failed rounds; next try in %g s",
                          b.failures(), b.wait());
        else if (change == UnitBackoff::Change::Up)
            std::snprintf(line, sizeof line, ": answers again in round %lu, after %.0f s down",
                          p.round, now - since);
        else
            return;
        if (loop_.hooks_.unit_line)
            loop_.hooks_.unit_line(p, line);
        else
            loop_.say("unit " + std::to_string(p.bus.unit) + line);
    }

    std::size_t index(const standin::Unit& unit) const {
        const PolledList& polled = loop_.polled_;
        for (std::size_t k = 0; k < polled.size(); ++k)
            if (&polled[k]->bus == &unit) return k;
        throw std::logic_error("a unit the runner does not poll");
    }
    Polled& of(const standin::Unit& unit) { return *loop_.polled_[index(unit)]; }

    void carry(WriteJob& job) {
        WriteDone done;
        Polled* target = nullptr;
        for (const auto& p : loop_.polled_)
            if (p->bus.data_id == job.data_id) target = p.get();
        if (target) {
            done.found = true;
            standin::Unit& unit = target->bus;
            loop_.instrument_.set_unit(unit.unit);
            standin::Transport& transport = loop_.instrument_.transport();
            done.write = standin::write_registers(*unit.device, transport, unit.counters,
                                                  job.address, job.values);
            carried_.push_back(&unit);
            if (job.verify && done.write.result == standin::kWriteConfirmed) read_back(job, done);
        }
        if (job.done) job.done(done);
    }

    // The written registers read through the link, not the plug-in.
    void read_back(const WriteJob& job, WriteDone& done) {
        standin::ModbusRequest req;
        req.kind = standin::ModbusRequest::Read;
        req.address = job.address;
        req.count = static_cast<int>(job.values.size());
        int exception_code = 0;
        done.verified = true;
        done.read = loop_.instrument_.transport().transact(req, done.read_back, exception_code);
        if (done.read == standin::Outcome::Ok && done.read_back.size() != job.values.size())
            done.read = standin::Outcome::BadLength;
        done.read_failure = standin::Failure{req, done.read, exception_code};
    }

    PollLoop& loop_;
    const StopToken& stop_;
    std::vector<std::unique_ptr<RepeatedLines>> failures_;
    std::vector<UnitBackoff> backoffs_;  // empty: every unit every round
    std::vector<const standin::Unit*> carried_;  // the units the last writes went to
};

PollLoop::PollLoop(PolledList& polled, Instrument& instrument, standin::RoundTimes& pass_times,
                   PollSettings settings, PollHooks hooks, FILE* progress)
    : polled_(polled), instrument_(instrument), pass_times_(pass_times),
      settings_(settings), hooks_(std::move(hooks)), progress_(progress) {}

void PollLoop::say(const std::string& line) const {
    if (hooks_.say)
        hooks_.say(line);
    else
        fail_line(line);
}

// Said once, after the first round: rounds then follow each other with no
// pause, not at the interval asked for.
void PollLoop::warn_if_interval_short(double round_ms) const {
    const double interval = settings_.interval;
    if (interval <= 0 || settings_.rounds == 1 || round_ms <= interval * 1000) return;
    char line[160];
    if (settings_.baud == 0)
        std::snprintf(line, sizeof line, "interval %g s is shorter than a round (%.1f s)",
                      interval, round_ms / 1000);
    else
        std::snprintf(line, sizeof line, "interval %g s is shorter than a round at %d baud (%.1f s)",
                      interval, settings_.baud, round_ms / 1000);
    say(line);
}

int PollLoop::run(const StopToken& stop) {
    std::vector<standin::Unit*> units;
    Wiring wiring(*this, stop);
    const auto interval = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(settings_.interval));
    const unsigned long rounds = settings_.rounds;
    // While the link is down a pass waits for its reconnection backoff,
    // doubling as the link's does, whatever the interval: no spinning.
    constexpr std::chrono::milliseconds kBackoffFirst{100}, kBackoffMax{5000};
    std::chrono::milliseconds backoff = kBackoffFirst;
    const unsigned long first = settings_.first_round;
    const unsigned long last = rounds == 0 ? 0 : first + rounds - 1;
    for (unsigned long round = first; !stop.stop_requested() && (rounds == 0 || round <= last); ++round) {
        const auto start = Clock::now();
        char then[48];
        std::snprintf(then, sizeof then, "retrying in %g s",
                      std::max(settings_.interval, static_cast<double>(backoff.count()) / 1000.0));
        wiring.then = then;
        wiring.link_down = false;
        units.clear();
        bool skipped = false;
        const double now = steady_now();
        for (std::size_t k = 0; k < polled_.size(); ++k) {
            if (wiring.skip(k, now))
                skipped = true;
            else
                units.push_back(&polled_[k]->bus);
        }
        const standin::TimedRound pass = standin::run_pass(units, instrument_.transport(), round, wiring);
        // A pass that left a unit out did not read every unit: not a whole one.
        pass_times_.add(pass.ms, pass.outcome == standin::Outcome::Ok && !skipped);
        if (round == first && pass.outcome == standin::Outcome::Ok) warn_if_interval_short(pass.ms);
        if (hooks_.after_pass && !hooks_.after_pass(polled_)) break;
        if (rounds != 0 && round == last) break;
        auto next = start + interval;
        if (wiring.link_down) {
            next = std::max(next, Clock::now() + backoff);
            backoff = std::min(backoff * 2, kBackoffMax);
        } else {
            backoff = kBackoffFirst;
        }
        // An interval longer than the watchdog's period is waited out by the
        // loop itself, which keeps feeding it.
        while (!stop.stop_requested() && Clock::now() < next) {
            if (hooks_.alive) hooks_.alive();
            const auto slice = std::min(next, Clock::now() + std::chrono::milliseconds(50));
            // Between passes every moment is a request boundary.
            if (!settings_.writes)
                std::this_thread::sleep_until(slice);
            else if (settings_.writes->wait_until(slice))
                wiring.carry_writes();
        }
    }
    wiring.finish();
    return status(stop);
}

int PollLoop::status(const StopToken& stop) const {
    bool none = true;
    for (const auto& p : polled_) none = none && p->bus.completed == 0;
    if (stop.stop_requested() && none) {
        // Ended by the user, not by the instrument: the status a signal gets.
        say("interrupted before the first round");
        return 128 + stop.reason();
    }
    bool silent = false;
    for (const auto& p : polled_) {
        if (p->bus.completed != 0) continue;
        say(std::string(polled_.size() > 1 ? "unit " + std::to_string(p->bus.unit) + ": " : "") +
            "no round completed (" + standin::outcome_name(p->bus.last) + ")");
        silent = true;
    }
    return silent ? kNoRound : kOk;
}

}  // namespace ktx6host
