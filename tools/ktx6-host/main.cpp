// ktx6-host: loads the KTX6 plug-in and drives one device as the framework
// would, against a real instrument or the in-process demo.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <json/reader.h>
#include <json/value.h>

#include "acquisition/poll_plan.h"
#include "host/runtime/link.h"
#include "standin/events.h"
#include "standin/transport.h"
#include "tools/ktx6-host/alarm_log.h"
#include "tools/ktx6-host/history.h"
#include "tools/ktx6-host/instrument.h"
#include "tools/ktx6-host/options.h"
#include "tools/ktx6-host/plugin_loader.h"
#include "tools/ktx6-host/table_view.h"

namespace {

using namespace ktx6host;
using Clock = std::chrono::steady_clock;

// Exit statuses, as the usage text lists them.
enum Exit { kOk = 0, kFailure = 1, kUsage = 2, kNotConfirmed = 3, kNoRound = 4 };

// I/O control codes the runner uses.
constexpr int kCodeWriteSingle = 206;
constexpr int kCodeWriteMultiple = 210;
constexpr int kCodeSnapshotText = 801;
// Any code the device does not handle itself answers with the write outcome.
constexpr int kCodeWriteOutcome = 900;
// Outcomes of a write as the device reports them.
constexpr int kWriteConfirmed = 1;
// The snapshot buffer grows to what the device asks for, within reason.
constexpr std::size_t kSnapshotFirstBuffer = 16 * 1024;
constexpr std::size_t kSnapshotMaxBuffer = 64 * 1024 * 1024;
// Round durations kept for the median.
constexpr std::size_t kTimesKept = 1000;

volatile std::sig_atomic_t g_stop = 0;
// The first signal ends the run after the round in progress; a second one at once.
void on_signal(int sig) {
    if (g_stop) {
        std::signal(sig, SIG_DFL);
        std::raise(sig);
    }
    g_stop = 1;
}

void fail_line(const std::string& message) {
    std::fprintf(stderr, "ktx6-host: %s\n", message.c_str());
}

// Every framework service of the device lands here.
class RunnerEvents : public standin::HostEvents {
public:
    unsigned long round = 0;
    std::uint32_t data_id = 0;
    HistoryStore* history = nullptr;
    bool saving = true;  // off while a cached record is loaded: it is stored already
    FILE* alarms = nullptr;
    std::string tag;  // with several devices: "\"unit\":N," at the front of each alarm line
    AlarmTracker tracker;
    FILE* progress = nullptr;  // the terminal, while a round runs
    int requests = 0;
    std::uint64_t saved = 0;
    bool history_failed = false;

    void request(QelVDevice&, const standin::ModbusRequest&) override {
        ++requests;
        if (!progress) return;
        constexpr int kSteps = static_cast<int>(ktx6::kPollPlan.size());
        constexpr int kBar = 31;
        const int done = std::min(requests, kSteps);
        std::string bar(static_cast<std::size_t>(kBar * done / kSteps), '#');
        bar.resize(kBar, '.');
        std::fprintf(progress, "\r\x1b[Kround %lu  [%s] block %d/%d", round, bar.c_str(),
                     requests, kSteps);
        std::fflush(progress);
    }

    int save_history(QelVDevice&, const unsigned char* bytes, unsigned length) override {
        if (!history || !saving) return 1;
        std::string error;
        if (!history->save(data_id, bytes, length, error)) {
            if (!history_failed) fail_line(error);  // once, not every round
            history_failed = true;
            return 0;
        }
        history_failed = false;
        ++saved;
        return 1;
    }

    bool check_bool(QelVDevice&, int, const std::string& id, const std::string&,
                    const std::string& name, const std::string&, bool state,
                    unsigned short seq) override {
        const std::string line = tracker.check(round, seq, id, name, state);
        if (alarms) emit(line);
        return false;
    }

    void end_round() {
        for (const auto& line : tracker.end_round(round))
            if (alarms) emit(line);
        if (alarms) std::fflush(alarms);
    }

private:
    void emit(const std::string& line) {
        if (tag.empty() || line.empty())
            std::fprintf(alarms, "%s\n", line.c_str());
        else
            std::fprintf(alarms, "{%s%s\n", tag.c_str(), line.c_str() + 1);
    }
};

bool read_settings(const std::string& path, Json::Value& settings, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read settings file " + path + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        error = "cannot read settings file " + path;
        return false;
    }
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    std::string why;
    std::istringstream source(text.str());
    if (!Json::parseFromStream(builder, source, &settings, &why)) {
        // jsoncpp's message spans lines; its first line says where and what.
        why = why.substr(0, why.find('\n'));
        error = "settings file " + path + " is not valid JSON: " + why;
        return false;
    }
    if (!settings.isObject()) {
        error = "settings file " + path + " must hold a JSON object";
        return false;
    }
    return true;
}

// The text code 801 hands out, with the buffer grown when the device asks.
bool fetch_snapshot(QelSPDevice& dev, std::vector<char>& buffer, std::string& text) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        int written = 0;
        const int result = dev.DeviceIoControl(kCodeSnapshotText, nullptr, 0, buffer.data(),
                                               static_cast<int>(buffer.size()), written);
        if (result == 0 && written >= 0 && static_cast<std::size_t>(written) <= buffer.size()) {
            text.assign(buffer.data(), static_cast<std::size_t>(written));
            return true;
        }
        if (result != -1 || written <= 0 || static_cast<std::size_t>(written) <= buffer.size() ||
            static_cast<std::size_t>(written) > kSnapshotMaxBuffer)
            return false;
        buffer.resize(static_cast<std::size_t>(written));
    }
    return false;
}

// One write as the framework makes it: the request through 206 or 210, its
// reply carried, then the outcome asked for. Returns the device's outcome.
int write_registers(SPModbus& device, standin::Transport& transport,
                    standin::BusCounters& counters, const WriteRequest& w) {
    std::vector<std::uint16_t> words;
    words.push_back(static_cast<std::uint16_t>(w.address));
    words.insert(words.end(), w.values.begin(), w.values.end());
    const int code = w.values.size() == 1 ? kCodeWriteSingle : kCodeWriteMultiple;
    // 206 reads the address and one value; 210 the address and every value.
    const int in_len = static_cast<int>(2 * words.size());
    int written = 0;
    if (device.DeviceIoControl(code, words.data(), in_len, nullptr, 0, written) != 0) {
        fail_line("the device refused the write to register " + std::to_string(w.address));
        return -1;
    }
    const standin::Outcome outcome =
        standin::run_pending(device, transport, &counters);
    if (outcome != standin::Outcome::Ok)
        fail_line("write to register " + std::to_string(w.address) + ": " + standin::outcome_name(outcome));
    std::int32_t result = -1;
    written = 0;
    device.DeviceIoControl(kCodeWriteOutcome, nullptr, 0, &result, sizeof result, written);
    return written == sizeof result ? result : -1;
}

std::string counters_json(const standin::BusCounters& c, const RoundTimes& t,
                          const std::string& link_extra, const std::string& tag = "") {
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "{\"stats\":{%s\"requests\":%llu,\"replies\":%llu,\"timeouts\":%llu,"
                  "\"exceptions\":%llu,\"crc_errors\":%llu,\"length_errors\":%llu,"
                  "\"link_errors\":%llu,\"rounds_completed\":%llu,\"rounds_abandoned\":%llu,"
                  "\"round_ms_last\":%.3f,\"round_ms_median\":%.3f,\"round_ms_max\":%.3f",
                  tag.c_str(), static_cast<unsigned long long>(c.requests),
                  static_cast<unsigned long long>(c.replies),
                  static_cast<unsigned long long>(c.timeouts),
                  static_cast<unsigned long long>(c.exceptions),
                  static_cast<unsigned long long>(c.crc_errors),
                  static_cast<unsigned long long>(c.length_errors),
                  static_cast<unsigned long long>(c.link_errors),
                  static_cast<unsigned long long>(c.rounds_completed),
                  static_cast<unsigned long long>(c.rounds_abandoned), t.last_ms, t.median_ms,
                  t.max_ms);
    return std::string(buf) + link_extra + "}}";
}

// The runtime's round times, with the median of the completed rounds.
class RoundClock {
public:
    void add(double ms, bool completed) {
        times_.last_ms = ms;
        if (!completed) return;
        times_.max_ms = std::max(times_.max_ms, ms);
        if (kept_.size() == kTimesKept) kept_.erase(kept_.begin());
        kept_.push_back(ms);
        std::vector<double> sorted = kept_;
        std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
        times_.median_ms = sorted[sorted.size() / 2];
    }
    const RoundTimes& times() const { return times_; }

private:
    RoundTimes times_;
    std::vector<double> kept_;
};

// One device on the link and what the runner keeps for it.
struct Polled {
    int unit = 1;
    std::uint32_t data_id = 0;
    DevicePtr device;
    SPModbus* bus = nullptr;
    RunnerEvents events;
    RoundClock clock;
    standin::RoundTimer timer;
    TableStatus status;
    std::vector<char> buffer = std::vector<char>(kSnapshotFirstBuffer);
    std::string snapshot_text;
    Json::Value snapshot;
    unsigned long completed = 0;
    standin::Outcome last = standin::Outcome::Ok;

    Polled() = default;
    Polled(const Polled&) = delete;
    Polled& operator=(const Polled&) = delete;
    ~Polled() {
        if (device) standin::attach(*device, nullptr);  // before the device goes
    }
};

int run(int argc, char** argv) {
    const bool stdout_tty = isatty(STDOUT_FILENO) == 1;
    Options opt;
    std::string error;
    switch (parse_options(argc, argv, stdout_tty, opt, error)) {
    case ParseResult::Help: std::fputs(usage_text(), stdout); return kOk;
    case ParseResult::Version: std::puts("ktx6-host 0.1.0"); return kOk;
    case ParseResult::Error: fail_line(error); return kUsage;
    case ParseResult::Run: break;
    }

    Json::Value settings(Json::objectValue);
    if (!opt.settings.empty() && !read_settings(opt.settings, settings, error)) {
        fail_line(error);
        return kUsage;
    }

    // Files are opened before standard output is redirected, so that
    // /dev/stdout still names the real one.
    FILE* alarms = nullptr;
    if (opt.alarms == "-") {
        alarms = stderr;
    } else if (!opt.alarms.empty() && !(alarms = std::fopen(opt.alarms.c_str(), "a"))) {
        fail_line("cannot open alarm file " + opt.alarms + ": " + std::strerror(errno));
        return kFailure;
    }
    int log_fd = STDERR_FILENO;
    if (!opt.log.empty()) {
        log_fd = ::open(opt.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (log_fd < 0) {
            fail_line("cannot open log file " + opt.log + ": " + std::strerror(errno));
            return kFailure;
        }
    }

    // The plug-in prints its diagnostics on standard output: fd 1 goes to the
    // log, and the runner's own output to a duplicate of the real stdout.
    std::fflush(stdout);
    const int out_fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    FILE* out = out_fd >= 0 ? fdopen(out_fd, "w") : nullptr;
    if (!out || dup2(log_fd, STDOUT_FILENO) < 0) {
        fail_line(std::string("cannot set up standard output: ") + std::strerror(errno));
        return kFailure;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const bool table = opt.output == OutputMode::Table;
    const bool cursor_tricks = table && stdout_tty;

    HistoryStore history;
    if (!opt.history.empty() && !history.open(opt.history, error)) {
        fail_line(error);
        return kFailure;
    }

    PluginLoader plugin;
    if (!plugin.load(opt.plugin.empty() ? default_plugin_path() : opt.plugin, error)) {
        fail_line(error);
        return kFailure;
    }
    // One device per instrument on the link, polled in the order given.
    const bool several = opt.units.size() > 1;
    std::vector<std::unique_ptr<Polled>> polled;
    for (std::size_t k = 0; k < opt.units.size(); ++k) {
        auto p = std::make_unique<Polled>();
        p->unit = opt.units[k];
        p->data_id = opt.data_id + static_cast<std::uint32_t>(k);
        p->device = plugin.create_device(error);
        if (!p->device) {
            fail_line(error);
            return kFailure;
        }
        // SPModbus's type identity lives in the framework library, so the cast
        // works across the plug-in's boundary although the plug-in hides its own.
        p->bus = dynamic_cast<SPModbus*>(p->device.get());
        if (!p->bus) {
            fail_line("the plug-in's device is not a Modbus device");
            return kFailure;
        }
        p->events.data_id = p->data_id;
        p->events.alarms = alarms;
        p->events.history = opt.history.empty() ? nullptr : &history;
        if (several) p->events.tag = "\"unit\":" + std::to_string(p->unit) + ",";
        standin::attach(*p->device, &p->events);
        try {
            p->device->Init(std::weak_ptr<QelController>(), p->data_id, settings);
        } catch (const std::exception& e) {
            fail_line(std::string("the device refused its settings: ") + e.what());
            return kUsage;
        }
        p->status.data_id = p->data_id;
        polled.push_back(std::move(p));
    }

    std::unique_ptr<Instrument> instrument = open_instrument(opt, error);
    if (!instrument) {
        fail_line(error);
        return kFailure;
    }
    for (auto& p : polled) {
        p->status.link = instrument->description();
        if (several) p->status.link += "; this device: unit " + std::to_string(p->unit);
    }
    if (!instrument->notice().empty()) fail_line(instrument->notice());
    standin::Transport& transport = instrument->transport();

    auto render = [&](Polled& p, bool have_snapshot) {
        if (have_snapshot) {
            Json::CharReaderBuilder rb;
            std::string why;
            std::istringstream src(p.snapshot_text);
            Json::Value parsed;
            if (Json::parseFromStream(rb, src, &parsed, &why)) p.snapshot = std::move(parsed);
        }
        p.status.times = p.clock.times();
        p.status.alarms = p.events.tracker.active();
        p.status.alarm_checks = p.events.tracker.last_round_checks();
        std::fputs(render_table(p.snapshot, p.status).c_str(), out);
        if (!cursor_tricks) std::fputc('\n', out);
    };
    // After a pass over the devices: each one's table, or each one's snapshot
    // line in --unit order; with several devices one that has none this time
    // prints null in its place, so that the n-th line is always the n-th unit.
    auto show = [&](const std::vector<int>& have) {
        if (table) {
            if (cursor_tricks) std::fputs("\r\x1b[H\x1b[2J", out);
            for (std::size_t k = 0; k < polled.size(); ++k) render(*polled[k], have[k]);
        } else {
            for (std::size_t k = 0; k < polled.size(); ++k) {
                const std::string& text = polled[k]->snapshot_text;
                if (!have[k]) {
                    if (several) std::fputs("null\n", out);
                    continue;
                }
                std::fputs(text.c_str(), out);
                if (text.empty() || text.back() != '\n') std::fputc('\n', out);
            }
        }
        std::fflush(out);
    };

    // The newest stored record serves a snapshot before the first round.
    std::time_t cache_second = 0;
    if (!opt.history.empty()) {
        std::vector<int> have(polled.size(), 0);
        bool any = false;
        for (std::size_t k = 0; k < polled.size(); ++k) {
            Polled& p = *polled[k];
            auto cached = history.newest(p.data_id, error);
            if (!cached && !error.empty()) {
                fail_line(error);
                return kFailure;
            }
            if (!cached) continue;
            p.events.saving = false;
            p.events.round = 0;
            const int loaded = p.device->LoadFromCache(
                cached->record.data(), static_cast<int>(cached->record.size()));
            p.events.saving = true;
            if (loaded == 1) {
                cache_second = std::time(nullptr);
                p.events.end_round();
                have[k] = opt.poll && fetch_snapshot(*p.device, p.buffer, p.snapshot_text);
                any = any || have[k];
            } else {
                fail_line("history: the newest record of data id " + std::to_string(p.data_id) +
                          " has " + std::to_string(cached->record.size()) +
                          " bytes, not a record; not loaded");
            }
        }
        if (any) show(have);
    }


    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

    int exit_status = kOk;
    for (const WriteRequest& w : opt.writes) {
        Polled& p = *polled.front();
        const int result = write_registers(*p.bus, transport, p.status.counters, w);
        std::fprintf(out, "{\"write\":{\"address\":%d,\"count\":%zu,\"result\":%d}}\n",
                     w.address, w.values.size(), result);
        std::fflush(out);
        if (result != kWriteConfirmed) exit_status = kNotConfirmed;
    }

    // The device rebuilds its snapshot only when a round ends in a later second
    // than the last one: the first round must not end in the cache load's second,
    // or its snapshot would still show the cached record.
    while (opt.poll && cache_second != 0 && !g_stop && std::time(nullptr) <= cache_second)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    // A pass: every device's round in turn, never two requests on the bus at once.
    RoundClock cycle_clock;
    if (opt.poll) {
        const auto interval = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(opt.interval));
        std::vector<int> have(polled.size());
        for (unsigned long round = 1; !g_stop && (opt.rounds == 0 || round <= opt.rounds);
             ++round) {
            const auto start = Clock::now();
            bool all_ok = true;
            for (std::size_t k = 0; k < polled.size() && !g_stop; ++k) {
                Polled& p = *polled[k];
                instrument->set_unit(p.unit);
                instrument->before_round(round);
                p.events.round = round;
                p.events.requests = 0;
                p.status.round = round;
                p.events.progress = cursor_tricks ? out : nullptr;
                const standin::RoundTimer::Sample sample =
                    p.timer.run(*p.bus, transport, p.status.counters);
                p.last = sample.outcome;
                p.events.progress = nullptr;
                p.clock.add(static_cast<double>(sample.us) / 1000.0, p.last == standin::Outcome::Ok);
                p.status.last_outcome = standin::outcome_name(p.last);
                const std::string who =
                    several ? "unit " + std::to_string(p.unit) + ": round " : "round ";
                have[k] = 0;
                if (p.last == standin::Outcome::Ok) {
                    ++p.completed;
                    p.events.end_round();
                    have[k] = fetch_snapshot(*p.device, p.buffer, p.snapshot_text);
                    if (!have[k])
                        fail_line(who + std::to_string(round) + ": the device gave no snapshot");
                } else {
                    all_ok = false;
                    fail_line(who + std::to_string(round) + " abandoned: " +
                              standin::outcome_name(p.last));
                }
            }
            cycle_clock.add(
                std::chrono::duration<double, std::milli>(Clock::now() - start).count(), all_ok);
            show(have);
            if (opt.rounds != 0 && round == opt.rounds) break;
            const auto next = start + interval;
            while (!g_stop && Clock::now() < next)
                std::this_thread::sleep_for(
                    std::min<Clock::duration>(next - Clock::now(), std::chrono::milliseconds(50)));
        }
        bool silent = false;
        for (const auto& p : polled) {
            if (p->completed != 0) continue;
            fail_line(std::string(several ? "unit " + std::to_string(p->unit) + ": " : "") +
                      "no round completed (" + standin::outcome_name(p->last) + ")");
            silent = true;
        }
        if (silent && exit_status == kOk) exit_status = kNoRound;
    }

    if (opt.stats) {
        for (const auto& p : polled) {
            const std::string tag = several ? "\"unit\":" + std::to_string(p->unit) +
                                                  ",\"data_id\":" + std::to_string(p->data_id) + ","
                                            : "";
            std::fprintf(stderr, "%s\n",
                         counters_json(p->status.counters, p->clock.times(),
                                       several ? "" : instrument->link_stats_json(), tag)
                             .c_str());
        }
        if (several) {
            // The whole pass over the devices, and the link they share.
            const RoundTimes& t = cycle_clock.times();
            std::fprintf(stderr,
                         "{\"stats\":{\"units\":%zu,\"cycle_ms_last\":%.3f,"
                         "\"cycle_ms_median\":%.3f,\"cycle_ms_max\":%.3f%s}}\n",
                         polled.size(), t.last_ms, t.median_ms, t.max_ms,
                         instrument->link_stats_json().c_str());
        }
    }
    std::fflush(out);
    if (alarms && alarms != stderr) std::fclose(alarms);
    return exit_status;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        fail_line(e.what());
        return kFailure;
    }
}
