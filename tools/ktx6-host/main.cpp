// ktx6-host: loads the KTX6 plug-in and drives its devices as the framework
// would, against a real instrument or the in-process demo. This file only
// wires the options to the harness (standin/) and to the outputs.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <thread>

#include "acquisition/record.h"
#include "standin/bus.h"
#include "standin/plugin_loader.h"
#include "catalogue/profile.h"
#include "output/iso_time.h"
#include "tools/ktx6-host/bench_ops.h"
#include "tools/ktx6-host/check_settings.h"
#include "tools/ktx6-host/csv_output.h"
#include "tools/ktx6-host/history.h"
#include "tools/ktx6-host/energy_command.h"
#include "tools/ktx6-host/history_command.h"
#include "tools/ktx6-host/instrument.h"
#include "tools/ktx6-host/json_output.h"
#include "tools/ktx6-host/jsonl_output.h"
#include "tools/ktx6-host/mqtt_output.h"
#include "tools/ktx6-host/options.h"
#include "tools/ktx6-host/plugin_path.h"
#include "tools/ktx6-host/polled.h"
#include "tools/ktx6-host/prom_output.h"
#include "tools/ktx6-host/repeated_lines.h"
#include "tools/ktx6-host/service_notify.h"
#include "tools/ktx6-host/settings_file.h"
#include "tools/ktx6-host/signal_names.h"
#include "tools/ktx6-host/stats_output.h"
#include "tools/ktx6-host/streams.h"
#include "tools/ktx6-host/table_view.h"
#include "tools/ktx6-host/web_output.h"
#include "web/iso_time.h"

namespace {

using namespace ktx6host;
using Clock = std::chrono::steady_clock;

// Exit statuses, as the usage text lists them.
enum Exit { kOk = 0, kFailure = 1, kUsage = 2, kNotConfirmed = 3, kNoRound = 4, kRecordsLost = 5 };

volatile std::sig_atomic_t g_stop = 0;  // the signal that asked the run to end
// The first signal ends the run after the round in progress; a second one at once.
void on_signal(int sig) {
    if (g_stop) {
        std::signal(sig, SIG_DFL);
        std::raise(sig);
    }
    g_stop = sig;
}

// A run stopped by a failure: its exit status (the message is printed).
struct Stop {
    int status;
};

[[noreturn]] void stop(int status, const std::string& message) {
    fail_line(message);
    throw Stop{status};
}

// The instrument's transport, keeping the code of the last exception reply so
// that a failure can name it.
// One device per instrument on the link, polled in the order given; device
// k has data id data_id + k.
PolledList make_devices(const Options& opt, const standin::PluginLoader& plugin,
                        const Json::Value& settings, AlarmLog alarms, HistoryWriter* history) {
    PolledList polled;
    std::string error;
    for (std::size_t k = 0; k < opt.units.size(); ++k) {
        auto p = std::make_unique<Polled>();
        p->bus.unit = opt.units[k];
        p->bus.data_id = opt.data_id + static_cast<std::uint32_t>(k);
        p->device = plugin.create_device(error);
        if (!p->device) stop(kFailure, error);
        // SPModbus's type identity lives in the framework library, so the cast
        // works across the plug-in's boundary although the plug-in hides its own.
        p->bus.device = dynamic_cast<SPModbus*>(p->device.get());
        if (!p->bus.device) stop(kFailure, "the plug-in's device is not a Modbus device");
        p->events.data_id = p->bus.data_id;
        p->events.alarms = alarms;
        p->events.alarms.unit = p->bus.unit;
        p->events.history = history;
        standin::attach(*p->device, &p->events);
        try {
            p->device->Init(std::weak_ptr<QelController>(), p->bus.data_id, settings);
        } catch (const std::exception& e) {
            stop(kUsage, std::string("the device refused its settings: ") + e.what());
        }
        polled.push_back(std::move(p));
    }
    return polled;
}

// The newest stored record of each device serves a snapshot before the first
// round, when it is whole and that device's. Returns the second it was loaded
// in, 0 when none was.
std::time_t replay_history(const Options& opt, HistoryStore& history, PolledList& polled,
                           Output& output) {
    std::time_t loaded_second = 0;
    bool any = false;
    std::string error, notice;
    for (auto& p : polled) {
        p->bus.fresh = false;
        auto cached = cached_record(history, p->bus.data_id, ktx6::kRecordSize, notice, error);
        if (!error.empty()) stop(kFailure, error);
        if (!notice.empty()) fail_line(notice);
        if (!cached) continue;
        p->events.saving = false;
        p->events.round = 0;
        const int loaded = p->device->LoadFromCache(cached->record.data(),
                                                    static_cast<int>(cached->record.size()));
        p->events.saving = true;
        if (loaded != 1) {
            fail_line("history: the plug-in refused the newest record of data id " +
                      std::to_string(p->bus.data_id));
            continue;
        }
        loaded_second = std::time(nullptr);
        p->snapshot_time = cached->saved_at;
        p->events.end_round();
        p->bus.fresh = opt.poll && p->bus.reader.fetch(*p->device, p->bus.snapshot);
        any = any || p->bus.fresh;
    }
    if (any) output.show(polled);
    return loaded_second;
}

// What the runner does around each device's round of a pass.
class PassWiring : public standin::PassHooks {
public:
    PassWiring(Instrument& instrument, std::vector<Polled*> by_unit, FILE* progress,
               MqttOutput* mqtt, ServiceNotifier& notifier)
        : instrument_(instrument), by_unit_(std::move(by_unit)),
          progress_(progress), mqtt_(mqtt), notifier_(notifier) {
        for (const Polled* p : by_unit_)
            failures_.push_back(std::make_unique<RepeatedLines>(
                fail_line, by_unit_.size() > 1 ? "unit " + std::to_string(p->bus.unit) + ": " : ""));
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
        instrument_.set_unit(unit.unit);
        instrument_.before_round(round);
        p.events.round = round;
        p.events.requests = 0;
        p.round = round;
        p.events.progress = progress_;
    }

    void after_round(standin::Unit& unit, unsigned long round) override {
        // A round that ended, whatever its outcome (a lost link's round is its retry).
        notifier_.alive();
        Polled& p = of(unit);
        if (p.events.progress) std::fputs("\r\x1b[K", p.events.progress);  // the progress line goes
        p.events.progress = nullptr;
        const std::string who = by_unit_.size() > 1
                                    ? "unit " + std::to_string(unit.unit) + ": round "
                                    : "round ";
        RepeatedLines& failures = *failures_[index(unit)];
        if (unit.last != standin::Outcome::Ok && g_stop) {
            fail_line(who + std::to_string(round) + " interrupted");
        } else if (unit.last != standin::Outcome::Ok) {
            const bool down = unit.last == standin::Outcome::LinkDown;
            link_down = link_down || down;
            failures.failed(round, describe_failure(unit.failure), down ? then : "");
        } else {
            failures.ended();
            p.completed_at = web::unix_now();
            p.snapshot_time = ktx6out::iso_utc_now();
            p.events.end_round();
            if (!unit.fresh) fail_line(who + std::to_string(round) + ": the device gave no snapshot");
        }
        if (mqtt_) mqtt_->after_round(p, instrument_.link_stats_json());
    }

    bool stop() override { return g_stop != 0; }

private:
    std::size_t index(const standin::Unit& unit) const {
        for (std::size_t k = 0; k < by_unit_.size(); ++k)
            if (&by_unit_[k]->bus == &unit) return k;
        throw std::logic_error("a unit the runner does not poll");
    }
    Polled& of(const standin::Unit& unit) { return *by_unit_[index(unit)]; }
    Instrument& instrument_;
    std::vector<Polled*> by_unit_;
    std::vector<std::unique_ptr<RepeatedLines>> failures_;
    FILE* progress_;
    MqttOutput* mqtt_;
    ServiceNotifier& notifier_;
};

// The output --output asks for.
std::unique_ptr<Output> make_output(const Options& opt, const standin::PluginLoader& plugin,
                                    const Json::Value& settings, FILE* out, bool redraw,
                                    bool several, const standin::RoundTimes* pass_times) {
    switch (opt.output) {
    case OutputMode::Table: {
        TableStyle style;
        style.view = opt.view;
        style.raw = opt.raw;
        style.lang = opt.lang_zh ? Lang::Zh : Lang::En;
        const char* no_colour = std::getenv("NO_COLOR");
        style.colour = isatty(fileno(out)) == 1 && !(no_colour && *no_colour);
        return make_table_output(out, redraw, style);
    }
    case OutputMode::Prom: return make_prom_output(out, pass_times);
    case OutputMode::Json: return make_json_output(out, several);
    case OutputMode::Jsonl: return make_jsonl_output(out, opt.raw, opt.keys);
    case OutputMode::Csv: break;
    }
    // The columns are known before the first round: the plug-in names them.
    std::string error;
    const std::vector<std::string> published = published_signals(plugin, settings, error);
    if (published.empty()) stop(kFailure, error);
    std::vector<std::string> columns;
    if (!csv_columns(published, opt.signals, opt.raw, columns, error)) stop(kUsage, "--signals: " + error);
    return make_csv_output(out, columns, opt.raw, opt.keys);
}

// Said once, after the first round: rounds then follow each other with no
// pause, not at the interval asked for.
void warn_if_interval_short(const Options& opt, double round_ms) {
    if (opt.interval <= 0 || opt.rounds == 1 || round_ms <= opt.interval * 1000) return;
    char line[160];
    if (opt.connection == Connection::Tcp)
        std::snprintf(line, sizeof line, "interval %g s is shorter than a round (%.1f s)",
                      opt.interval, round_ms / 1000);
    else
        std::snprintf(line, sizeof line, "interval %g s is shorter than a round at %d baud (%.1f s)",
                      opt.interval, opt.link.baud, round_ms / 1000);
    fail_line(line);
}

// The rounds: a pass over the devices every interval. Returns the exit status.
int poll(const Options& opt, PolledList& polled, Instrument& instrument,
         standin::Transport& transport, Output& output, FILE* progress, MqttOutput* mqtt,
         standin::RoundTimes& pass_times, ServiceNotifier& notifier) {
    std::vector<standin::Unit*> units;
    std::vector<Polled*> by_unit;
    for (auto& p : polled) {
        units.push_back(&p->bus);
        by_unit.push_back(p.get());
    }
    PassWiring wiring(instrument, by_unit, progress, mqtt, notifier);
    const auto interval = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(opt.interval));
    // While the link is down a pass waits for its reconnection backoff,
    // doubling as the link's does, whatever the interval: no spinning.
    constexpr std::chrono::milliseconds kBackoffFirst{100}, kBackoffMax{5000};
    std::chrono::milliseconds backoff = kBackoffFirst;
    for (unsigned long round = 1; !g_stop && (opt.rounds == 0 || round <= opt.rounds); ++round) {
        const auto start = Clock::now();
        char then[48];
        std::snprintf(then, sizeof then, "retrying in %g s",
                      std::max(opt.interval, static_cast<double>(backoff.count()) / 1000.0));
        wiring.then = then;
        wiring.link_down = false;
        const standin::TimedRound pass = standin::run_pass(units, transport, round, wiring);
        pass_times.add(pass.ms, pass.outcome == standin::Outcome::Ok);
        if (round == 1 && pass.outcome == standin::Outcome::Ok) warn_if_interval_short(opt, pass.ms);
        output.show(polled);
        if (!output_error().empty()) break;
        if (opt.rounds != 0 && round == opt.rounds) break;
        auto next = start + interval;
        if (wiring.link_down) {
            next = std::max(next, Clock::now() + backoff);
            backoff = std::min(backoff * 2, kBackoffMax);
        } else {
            backoff = kBackoffFirst;
        }
        // An interval longer than the watchdog's period is waited out by the
        // loop itself, which keeps feeding it.
        while (!g_stop && Clock::now() < next) {
            notifier.alive();
            std::this_thread::sleep_for(
                std::min<Clock::duration>(next - Clock::now(), std::chrono::milliseconds(50)));
        }
    }
    wiring.finish();
    bool none = true;
    for (const auto& p : polled) none = none && p->bus.completed == 0;
    if (g_stop && none) {
        // Ended by the user, not by the instrument: the status a signal gets.
        fail_line("interrupted before the first round");
        return 128 + g_stop;
    }
    bool silent = false;
    for (const auto& p : polled) {
        if (p->bus.completed != 0) continue;
        fail_line(std::string(polled.size() > 1 ? "unit " + std::to_string(p->bus.unit) + ": " : "") +
                  "no round completed (" + standin::outcome_name(p->bus.last) + ")");
        silent = true;
    }
    return silent ? kNoRound : kOk;
}

// Every output asked for, in turn after each pass.
class Outputs : public Output {
public:
    void add(std::unique_ptr<Output> o) { all_.push_back(std::move(o)); }
    void show(const PolledList& polled) override {
        for (auto& o : all_) o->show(polled);
    }

private:
    std::vector<std::unique_ptr<Output>> all_;
};

// With a cached record on show, an instrument that cannot be reached yet is
// tried again, as a lost link is, until it answers or a signal comes.
std::unique_ptr<Instrument> open_or_wait(const Options& opt, bool showing_cache,
                                         ServiceNotifier& notifier) {
    std::string error;
    std::unique_ptr<Instrument> instrument = open_instrument(opt, error);
    if (!instrument && showing_cache && opt.connection != Connection::Demo) {
        fail_line(error + "; showing the history's newest record, retrying");
        // Set up: the first attempt was made and the cached record is on show.
        notifier.ready();
        auto wait = std::chrono::milliseconds(100);
        while (!instrument && !g_stop) {
            const auto until = Clock::now() + wait;
            while (!g_stop && Clock::now() < until) {
                notifier.alive();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (g_stop) break;
            instrument = open_instrument(opt, error);
            notifier.alive();
            wait = std::min<std::chrono::milliseconds>(wait * 2, std::chrono::seconds(5));
        }
        if (instrument) fail_line("the instrument answers: " + instrument->description());
    }
    if (!instrument && g_stop) {
        fail_line("interrupted before the first round");
        throw Stop{128 + g_stop};
    }
    if (!instrument) stop(kFailure, error);
    return instrument;
}

// The outputs the options ask for before the instrument is open: standard
// output's and the metrics file (the web view comes once the instrument is known).
std::unique_ptr<Outputs> make_outputs(const Options& opt, const standin::PluginLoader& plugin,
                                      const Json::Value& settings, PolledList& polled,
                                      FILE* out, bool redraw,
                                      const standin::RoundTimes* pass_times) {
    auto output = std::make_unique<Outputs>();
    output->add(make_output(opt, plugin, settings, out, redraw, polled.size() > 1, pass_times));
    if (!opt.metrics_file.empty())
        output->add(make_metrics_file_output(opt.metrics_file, pass_times));
    return output;
}

// The instrument, once the history's newest record is on show; the web view
// starts then, as it shows the polled devices with their link.
std::unique_ptr<Instrument> start_instrument(const Options& opt, PolledList& polled,
                                             const standin::PluginLoader& plugin,
                                             bool showing_cache, Outputs& output,
                                             standin::RoundTimes& pass_times,
                                             ServiceNotifier& notifier) {
    std::unique_ptr<Instrument> instrument = open_or_wait(opt, showing_cache, notifier);
    for (auto& p : polled) {
        p->link = instrument->description();
        if (polled.size() > 1) p->link += "; this device: unit " + std::to_string(p->bus.unit);
    }
    if (!instrument->notice().empty()) fail_line(instrument->notice());
    if (opt.serve) {
        std::string error;
        auto web = start_web_output(opt, polled, plugin, instrument->description(), &pass_times, error);
        if (!web) stop(kFailure, error);
        output.add(std::move(web));
    }
    instrument->set_interrupt(&g_stop);  // a signal cuts a reply's wait short
    return instrument;
}

// --write and --read, before any polling. Returns the exit status so far.
int run_bench_ops(const Options& opt, PolledList& polled, Instrument& instrument, FILE* out) {
    int exit_status = run_writes(opt, *polled.front(), instrument.transport(), out);
    if (!opt.reads.empty()) {
        auto select = [](void* context, int unit) {
            static_cast<Instrument*>(context)->set_unit(unit);
        };
        const int read_status = run_reads(opt, polled, instrument.transport(), select, &instrument, out);
        if (exit_status == kOk) exit_status = read_status;
    }
    return exit_status;
}

// The run's exit status once its records and outputs are written out: a lost
// record or alarm event, or a failed write, turns success into failure.
int final_status(int status, const HistoryWriter& history, const MqttOutput* mqtt,
                 const Streams& streams, const std::string& alarms_name) {
    if ((history.lost() != 0 || (mqtt && mqtt->lost() != 0)) && status == kOk) status = kRecordsLost;
    flush_checked(streams.out, "standard output");
    if (streams.alarms) flush_checked(streams.alarms, alarms_name);
    if (!output_error().empty()) {
        fail_line(output_error());
        if (status == kOk || status == kNoRound) status = kFailure;
    }
    return status;
}

// The plug-in, and the unit profile checked against what it publishes,
// before any output starts.
void load_plugin(const Options& opt, const Json::Value& settings, standin::PluginLoader& plugin) {
    std::string error;
    if (!plugin.load(opt.plugin.empty() ? default_plugin_path() : opt.plugin, error))
        stop(kFailure, error);
    if (opt.unit_profile.empty()) return;
    const std::vector<std::string> names = published_signals(plugin, settings, error);
    if (names.empty()) stop(kFailure, error);
    if (!catalogue::load_profile(opt.unit_profile, names, error)) stop(kUsage, error);
}

// The MQTT output when asked for; its meta topic describes what the plug-in publishes.
std::unique_ptr<MqttOutput> open_mqtt(const Options& opt, const standin::PluginLoader& plugin,
                                      const Json::Value& settings, PolledList& polled) {
    if (!opt.mqtt.enabled) return nullptr;
    std::string error;
    const std::vector<std::string> signals = published_signals(plugin, settings, error);
    std::unique_ptr<MqttOutput> mqtt;
    if (signals.empty() || !(mqtt = MqttOutput::open(opt, polled, signals, error)))
        stop(kFailure, error);
    return mqtt;
}

int run(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "history") return history_main(argc - 1, argv + 1);
    if (argc > 1 && std::string(argv[1]) == "energy") return energy_main(argc - 1, argv + 1);
    const bool stdout_tty = isatty(STDOUT_FILENO) == 1;
    Options opt;
    std::string error;
    switch (parse_options(argc, argv, stdout_tty, opt, error)) {
    case ParseResult::Help: std::fputs(usage_text(), stdout); return kOk;
    case ParseResult::Version: std::puts("ktx6-host 0.1.0"); return kOk;
    case ParseResult::Error: stop(kUsage, error);
    case ParseResult::Run: break;
    }
    if (!opt.check_settings.empty()) return check_settings(opt.check_settings, std::cout, std::cerr);

    Json::Value settings(Json::objectValue);
    if (!opt.settings.empty() && read_settings(opt.settings, settings, error) != SettingsRead::Ok)
        stop(kUsage, error);
    // Before every file it may remove, so that it is destroyed after them.
    CreatedFiles created;
    created.note(opt.alarms);
    created.note(opt.log);
    Streams streams;
    if (!open_streams(opt, streams, error)) stop(kFailure, error);
    const bool table = opt.output == OutputMode::Table;
    // Only a live view is fitted to the window and drawn over in place; a
    // run that ends leaves every round's whole view on the terminal.
    const bool redraw = table && stdout_tty && opt.rounds == 0;

    // A file over the size limit is an error to report, not a signal that
    // ends the run with nothing said.
    std::signal(SIGXFSZ, SIG_IGN);
    created.note(opt.history);
    HistoryStore history;
    if (!opt.history.empty())
        install_energy_reader(opt.plugin.empty() ? default_plugin_path() : opt.plugin);
    if (!opt.history.empty() && !history.open(opt.history, error)) stop(kFailure, error);
    HistoryWriter history_writer(history, fail_line);
    history_writer.keep_days(opt.history_keep_days);
    history_writer.max_bytes(opt.history_max_bytes);
    standin::PluginLoader plugin;
    load_plugin(opt, settings, plugin);
    AlarmLog alarms;
    alarms.file = streams.alarms;
    alarms.name = opt.alarms == "-" ? "standard error" : "alarm file " + opt.alarms;
    alarms.checks = opt.alarm_checks;
    PolledList polled = make_devices(opt, plugin, settings, alarms,
                                     opt.history.empty() ? nullptr : &history_writer);
    standin::RoundTimes pass_times;
    std::unique_ptr<Outputs> output =
        make_outputs(opt, plugin, settings, polled, streams.out, redraw, &pass_times);
    // Before the history's replay, whose alarm events it forwards too.
    std::unique_ptr<MqttOutput> mqtt = open_mqtt(opt, plugin, settings, polled);

    const std::time_t cache_second =
        opt.history.empty() ? 0 : replay_history(opt, history, polled, *output);
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    ServiceNotifier notifier;
    std::unique_ptr<Instrument> instrument =
        start_instrument(opt, polled, plugin, cache_second != 0, *output, pass_times, notifier);
    standin::Transport& transport = instrument->transport();
    created.keep();  // everything is open: the run has started
    notifier.ready();  // the first connection was tried: the rounds retry the rest

    int exit_status = run_bench_ops(opt, polled, *instrument, streams.out);

    // The device rebuilds its snapshot only when a round ends in a later second
    // than the last one: the first round must not end in the cache load's second,
    // or its snapshot would still show the cached record.
    while (opt.poll && cache_second != 0 && !g_stop && std::time(nullptr) <= cache_second)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (opt.poll) {
        const int polled_status =
            poll(opt, polled, *instrument, transport, *output,
                 isatty(STDERR_FILENO) == 1 ? stderr : nullptr, mqtt.get(), pass_times, notifier);
        if (exit_status == kOk) exit_status = polled_status;
    }
    if (mqtt) mqtt->stop();
    history_writer.finish();
    if (opt.stats)
        print_stats(stderr, polled, pass_times, instrument->link_stats_json(),
                    opt.history.empty() ? nullptr : &history_writer);
    return final_status(exit_status, history_writer, mqtt.get(), streams, alarms.name);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const Stop& s) {
        return s.status;
    } catch (const std::exception& e) {
        fail_line(e.what());
        return kFailure;
    }
}
