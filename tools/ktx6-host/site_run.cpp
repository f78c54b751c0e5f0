#include "tools/ktx6-host/site_run.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "catalogue/profile.h"
#include "runner/devices.h"
#include "runner/exit_status.h"
#include "runner/failure_text.h"
#include "runner/output_error.h"
#include "runner/poll_loop.h"
#include "runner/reconnect.h"
#include "site/site.h"
#include "tools/ktx6-host/instrument.h"
#include "tools/ktx6-host/output_registry.h"
#include "tools/ktx6-host/plugin_path.h"
#include "tools/ktx6-host/session.h"
#include "tools/ktx6-host/service_notify.h"
#include "tools/ktx6-host/settings_file.h"
#include "tools/ktx6-host/site_outputs.h"
#include "tools/ktx6-host/signal_names.h"
#include "tools/ktx6-host/streams.h"

namespace ktx6host {

namespace {

// One bus of the site: its devices, its instrument and its loop's state.
struct SiteBus {
    const site::Bus* config = nullptr;
    Options options;  // the run's, with this bus's link
    PolledList polled;
    std::vector<const site::Unit*> units;  // beside `polled`
    std::vector<bool> down;                // a unit's failure already told
    standin::RoundTimes pass_times;
    std::unique_ptr<Instrument> instrument;
    int status = kOk;
};

// What every bus shares: the plug-in, the outputs and their lock.
struct SiteRun {
    SiteRun(const Options& o, const site::Site& s)
        : opt(o), interval(s.interval),
          unit_backoff_max(o.unit_backoff_given ? o.unit_backoff_max : s.unit_backoff_max_s),
          outputs(o, plugin, s.interval) {}
    // Before the buses' devices go, also when the start failed.
    ~SiteRun() { outputs.finish(); }
    const Options& opt;  // with the site file's outputs
    double interval;  // the site file's
    double unit_backoff_max;  // the command line's, else the site file's
    standin::PluginLoader plugin;
    Streams streams;
    std::mutex output_mutex;  // the outputs see one bus's pass at a time
    Outputs output;
    SiteOutputs outputs;  // the site's own, fed by every bus; outlives their devices
    std::mutex notify_mutex;
    ServiceNotifier notifier;
    std::vector<std::unique_ptr<SiteBus>> buses;
    std::time_t cache_second = 0;  // when the history's records were put on show
};

void say_line(const std::string& line) {
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    fail_line(line);
}

Options bus_options(const Options& opt, const site::Bus& b) {
    Options o = opt;
    o.link = standin::LinkOptions{};
    o.link.timeout_ms = b.timeout_ms;
    o.link.keep_trying = opt.link.keep_trying;
    o.link.read_function = opt.link.read_function;
    if (b.kind == site::Bus::Kind::Tcp) {
        o.connection = Connection::Tcp;
        o.link.tcp_host = b.tcp_host;
        o.link.tcp_port = b.tcp_port;
    } else {
        o.connection = Connection::Serial;
        o.link.serial_device = b.serial;
        o.link.baud = b.baud;
        o.link.parity = b.parity;
        o.link.stop_bits = b.stop_bits;
    }
    o.units.clear();
    for (const auto& u : b.units) o.units.push_back(u.unit);
    o.link.unit = o.units.front();
    return o;
}

// What the file asks for that a site run does not do yet: refused, not
// left undone without a word.
bool refuse_unsupported(const std::string& path, const site::Site& s) {
    bool refused = false;
    std::string profile;
    for (const auto& b : s.buses)
        for (const auto& u : b.units) {
            if (!profile.empty() && !u.profile.empty() && u.profile != profile) {
                say_line(path + ":" + std::to_string(u.line) +
                         ": profile: one unit profile serves the whole site for now");
                refused = true;
            }
            if (profile.empty()) profile = u.profile;
        }
    return refused;
}

void make_bus_devices(SiteRun& run, SiteBus& bus) {
    std::string error;
    for (const site::Unit& u : bus.config->units) {
        BusDevices devices;
        devices.units = {u.unit};
        devices.data_id = u.data_id;
        if (!u.settings.empty() && read_settings(u.settings, devices.settings, error) != SettingsRead::Ok)
            stop(kUsage, error);
        devices.alarms.file = run.streams.alarms;
        devices.alarms.name = run.opt.alarms == "-" ? "standard error" : "alarm file " + run.opt.alarms;
        devices.alarms.checks = run.opt.alarm_checks;
        devices.history = run.outputs.history_writer();
        int status = kFailure;
        if (!make_devices(devices, run.plugin, bus.polled, error, status)) stop(status, error);
        if (!run.outputs.attach({u.data_id, u.cabinet, bus.config->name, u.unit, bus.polled.back().get()}, error))
            stop(kUsage, error);
        bus.units.push_back(&u);
    }
    bus.down.assign(bus.units.size(), false);
}

// A unit that does not answer is named by its data id and cabinet, once
// when it stops answering and once when it answers again.
// A unit that was backed off is said to be back by the poll loop instead.
std::string unit_name(const SiteBus& bus, std::size_t k) {
    const site::Unit& u = *bus.units[k];
    return "data id " + std::to_string(u.data_id) + (u.cabinet.empty() ? "" : " (" + u.cabinet + ")") +
           " on bus " + bus.config->name + ", unit " + std::to_string(u.unit);
}

std::size_t unit_index(const SiteBus& bus, const Polled& p) {
    for (std::size_t k = 0; k < bus.polled.size(); ++k)
        if (bus.polled[k].get() == &p) return k;
    throw std::logic_error("a unit the bus does not poll");
}

void tell_unit(SiteBus& bus, const Polled& p) {
    const std::size_t k = unit_index(bus, p);
    const std::string who = unit_name(bus, k);
    const bool failed = p.bus.last != standin::Outcome::Ok;
    if (failed && !bus.down[k])
        say_line(who + ": no answer in round " + std::to_string(p.round) + ": " +
                 describe_failure(p.bus.failure));
    else if (!failed && bus.down[k] && !p.down)
        say_line(who + ": answers again in round " + std::to_string(p.round));
    bus.down[k] = failed;
}

void poll_bus_rounds(SiteRun& run, SiteBus& bus, const StopToken& stop_token);

// A bus's thread: its instrument opened (retried while the run polls for
// ever), then its rounds.
void poll_bus(SiteRun& run, SiteBus& bus, const StopToken& stop_token) {
    try {
        poll_bus_rounds(run, bus, stop_token);
    } catch (const std::exception& e) {
        say_line("bus " + bus.config->name + ": " + e.what());
        bus.status = kFailure;
    }
}

void poll_bus_rounds(SiteRun& run, SiteBus& bus, const StopToken& stop_token) {
    const std::string prefix = "bus " + bus.config->name + ": ";
    OpenHooks open_hooks;
    open_hooks.say = [prefix](const std::string& line) { say_line(prefix + line); };
    std::string error;
    const Options& o = bus.options;
    bus.instrument = open_with_retry([&o](std::string& why) { return open_instrument(o, why); },
                                     o.link.keep_trying, stop_token, open_hooks, error);
    if (!bus.instrument) {
        if (!error.empty()) say_line(prefix + error);
        bus.status = stop_token.stop_requested() ? 128 + stop_token.reason() : kFailure;
        return;
    }
    for (auto& p : bus.polled) p->link = prefix + bus.instrument->description();
    bus.instrument->set_interrupt(stop_token.flag());
    PollSettings settings;
    settings.interval = run.interval;
    settings.rounds = run.opt.rounds;
    settings.baud = o.connection == Connection::Tcp ? 0 : o.link.baud;
    settings.unit_backoff_max = run.unit_backoff_max;
    PollHooks hooks;
    hooks.after_round = [&run, &bus](Polled& p) {
        tell_unit(bus, p);
        run.outputs.after_round(p, bus.instrument->link_stats_json());
    };
    hooks.alive = [&run] {
        std::lock_guard<std::mutex> lock(run.notify_mutex);
        run.notifier.alive();
    };
    hooks.unit_line = [&bus](const Polled& p, const std::string& line) {
        say_line(unit_name(bus, unit_index(bus, p)) + line);
    };
    hooks.after_pass = [&run, &bus](const PolledList& polled) {
        run.outputs.after_pass(polled, bus.config->name, bus.pass_times);
        std::lock_guard<std::mutex> lock(run.output_mutex);
        run.output.show(polled);
        return output_error().empty();
    };
    hooks.say = open_hooks.say;
    PollLoop loop(bus.polled, *bus.instrument, bus.pass_times, settings, std::move(hooks));
    bus.status = loop.run(stop_token);
}

void start_site(SiteRun& run, const site::Site& s) {
    std::string error;
    if (!run.plugin.load(run.opt.plugin.empty() ? default_plugin_path() : run.opt.plugin, error))
        stop(kFailure, error);
    for (const auto& b : s.buses)
        for (const auto& u : b.units)
            if (!u.profile.empty()) {
                const auto names = published_signals(run.plugin, Json::Value(Json::objectValue), error);
                if (names.empty()) stop(kFailure, error);
                if (!catalogue::load_profile(u.profile, names, error)) stop(kUsage, error);
                break;
            }
    if (!open_streams(run.opt, run.streams, error)) stop(kFailure, error);
    if (!run.outputs.open_history(error)) stop(kFailure, error);
    for (const auto& b : s.buses) {
        auto bus = std::make_unique<SiteBus>();
        bus->config = &b;
        bus->options = bus_options(run.opt, b);
        make_bus_devices(run, *bus);
        run.buses.push_back(std::move(bus));
    }
    const Json::Value no_settings(Json::objectValue);
    const OutputContext context{run.opt, run.plugin, no_settings, run.streams.out,
                                false, true, &run.buses.front()->pass_times};
    OutputFailure failure;
    std::unique_ptr<Output> out = find_output_format(run.opt.output)->make(context, failure);
    if (!out) stop(failure.status, failure.message);
    run.output.add(std::move(out));
    if (!run.outputs.start(error)) stop(kFailure, error);
    // Each cabinet's newest stored record on show until its first round.
    for (auto& bus : run.buses) {
        std::time_t second = 0;
        bool shown = false;
        if (!run.outputs.replay(bus->polled, second, shown, error)) stop(kFailure, error);
        if (!shown) continue;
        run.outputs.after_pass(bus->polled, bus->config->name, bus->pass_times);
        run.output.show(bus->polled);
        run.cache_second = std::max(run.cache_second, second);
    }
}

// The options of one bus, which the site file gives for each of its own.
const char* one_bus_option(const Options& o) {
    if (o.connection != Connection::Demo) return "--tcp and --serial";
    if (o.units != std::vector<int>{1} || o.data_id != 1) return "--unit and --data-id";
    if (!o.settings.empty() || !o.unit_profile.empty()) return "--settings and --units";
    if (!o.writes.empty() || !o.reads.empty()) return "--write and --read";
    if (o.serve || o.mqtt.enabled || !o.history.empty() || !o.metrics_file.empty())
        return "--serve, --mqtt, --history and --metrics-file";
    return nullptr;
}

}  // namespace

int run_site(const Options& opt, const StopToken& stop_token) {
    if (const char* given = one_bus_option(opt)) {
        say_line(std::string("--config gives the buses and their units: ") + given +
                 " are for one bus (see --help)");
        return kUsage;
    }
    site::Site s;
    std::vector<site::Error> errors;
    if (!site::read_site(opt.config, s, errors)) {
        for (const auto& e : errors) say_line(site::describe(opt.config, e));
        return kUsage;
    }
    if (refuse_unsupported(opt.config, s)) return kUsage;
    Options with_outputs = opt;
    std::string error;
    if (!site_output_options(s, with_outputs, error)) {
        say_line(opt.config + ": " + error);
        return kUsage;
    }
    SiteRun run(with_outputs, s);
    start_site(run, s);
    run.notifier.ready();
    wait_past(run.cache_second, stop_token);
    std::vector<std::thread> threads;
    for (auto& bus : run.buses)
        threads.emplace_back([&run, &bus, &stop_token] { poll_bus(run, *bus, stop_token); });
    for (auto& t : threads) t.join();
    run.outputs.finish();
    int status = kOk;
    for (const auto& bus : run.buses)
        if (status == kOk) status = bus->status;
    if (run.outputs.lost() != 0 && status == kOk) status = kRecordsLost;
    flush_checked(run.streams.out, "standard output");
    const std::string failed = output_error();
    if (!failed.empty()) {
        say_line(failed);
        if (status == kOk || status == kNoRound) status = kFailure;
    }
    return status;
}

}  // namespace ktx6host
