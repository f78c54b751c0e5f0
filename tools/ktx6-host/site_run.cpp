#include "tools/ktx6-host/site_run.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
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
#include "runner/write_queue.h"
#include "tools/ktx6-host/control_socket.h"
#include "tools/ktx6-host/instrument.h"
#include "tools/ktx6-host/output_registry.h"
#include "tools/ktx6-host/plugin_path.h"
#include "tools/ktx6-host/service_notify.h"
#include "tools/ktx6-host/session.h"
#include "tools/ktx6-host/settings_file.h"
#include "tools/ktx6-host/signal_names.h"
#include "tools/ktx6-host/site_outputs.h"
#include "tools/ktx6-host/site_run_config.h"
#include "tools/ktx6-host/stats_output.h"
#include "tools/ktx6-host/streams.h"

namespace ktx6host {

namespace {

// One bus of the site: its own copy of its part of the file, its devices,
// its instrument, its writes and its thread, stopped by a flag of its own
// (the run's end or a reload that removes or changes it).
struct SiteBus {
    site::Bus config;
    Options options;  // the run's, with this bus's link
    double interval = 1.0;          // the site file's, when the bus was made
    double unit_backoff_max = 0;    // the command line's, else the site file's
    PolledList polled;  // beside config.units
    std::vector<bool> down;                // a unit's failure already told
    standin::RoundTimes pass_times;
    std::unique_ptr<Instrument> instrument;
    WriteQueue writes;
    std::atomic<int> stop{0};
    std::atomic<bool> finished{false};
    std::atomic<bool> first{false};  // the site's first bus: its passes are the outputs' pass times
    unsigned long next_round = 1;  // of its first pass: a bus that took units over counts on
    // Beside `polled`: the device made for this bus (true), or one to take
    // over from the bus it replaces, which polled that unit alike (false).
    std::vector<bool> made;
    bool attached = false;  // its made units handed to the site's outputs
    int watch_id = -1;      // its loop, as the site's watchdog watches it
    std::thread thread;
    int status = kOk;
};

// What every bus shares: the plug-in, the outputs and their lock.
struct SiteRun {
    SiteRun(const Options& o, const site::Site& s, const SiteHooks& h)
        : opt(o), site(s), hooks(h), outputs(o, plugin, s.interval) {}
    // Before the buses' devices go, also when the start failed.
    ~SiteRun() { outputs.finish(); }
    const Options& opt;  // with the site file's outputs
    site::Site site;  // the configuration in force
    const SiteHooks& hooks;
    standin::PluginLoader plugin;
    Streams streams;
    std::mutex output_mutex;  // the outputs see one bus's pass at a time
    Outputs output;
    standin::RoundTimes pass_times;  // the first bus's, under output_mutex
    SiteOutputs outputs;  // the site's own, fed by every bus; outlives their devices
    ServiceNotifier notifier;
    // WATCHDOG=1 only while every bus's loop goes on.
    LoopWatch watch{notifier.watchdog_period(), [this] { notifier.alive(); }};
    std::time_t cache_second = 0;  // when the history's records were put on show
    std::mutex buses_mutex;  // `buses` as the control socket's writes find them
    std::vector<std::unique_ptr<SiteBus>> buses;
};

void say_line(const std::string& line) {
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    fail_line(line);
}

// What the file asks for that a site run does not do yet: refused, not
// left undone without a word.
bool refuse_unsupported(const std::string& path, const site::Site& s) {
    bool refused = false;
    const std::string profile = site_profile(s);
    for (const auto& b : s.buses)
        for (const auto& u : b.units)
            if (!u.profile.empty() && u.profile != profile) {
                say_line(path + ":" + std::to_string(u.line) +
                         ": profile: one unit profile serves the whole site for now");
                refused = true;
            }
    return refused;
}

void make_unit(SiteRun& run, SiteBus& bus, const site::Unit& u) {
    std::string error;
    {
        BusDevices devices;
        devices.units = {u.unit};
        devices.data_id = u.data_id;
        if (!u.settings.empty() && read_settings(u.settings, devices.settings, error) != SettingsRead::Ok)
            stop(kUsage, error);
        devices.alarms.file = run.streams.alarms;
        devices.alarms.name = run.opt.alarms == "-" ? "standard error" : "alarm file " + run.opt.alarms;
        devices.alarms.checks = run.opt.alarm_checks;
        // Unit ids repeat from bus to bus: its lines name it as its stats line does.
        devices.alarms.device = site_device_members(bus.config.name, u.unit, u.data_id, u.cabinet);
        devices.history = run.outputs.history_writer();
        int status = kFailure;
        if (!make_devices(devices, run.plugin, bus.polled, error, status)) stop(status, error);
        bus.polled.back()->names = devices.alarms.device;
    }
}

// `before`: the bus of that name now polled, whose units polled alike are
// taken over rather than made again (nullptr: every unit made).
void make_bus_devices(SiteRun& run, SiteBus& bus, const site::Bus* before) {
    for (const site::Unit& u : bus.config.units) {
        const bool kept = before && std::any_of(before->units.begin(), before->units.end(),
                                                [&](const site::Unit& v) { return same_unit(u, v); });
        bus.made.push_back(!kept);
        if (kept)
            bus.polled.emplace_back();
        else
            make_unit(run, bus, u);
    }
    bus.down.assign(bus.polled.size(), false);
}

// A bus of the site `s` (the one in force, or the one a reload reads).
std::unique_ptr<SiteBus> make_bus(SiteRun& run, const site::Site& s, const site::Bus& b,
                                  const site::Bus* before = nullptr) {
    auto bus = std::make_unique<SiteBus>();
    bus->config = b;
    bus->options = bus_options(run.opt, b);
    bus->interval = s.interval;
    bus->unit_backoff_max = run.opt.unit_backoff_given ? run.opt.unit_backoff_max : s.unit_backoff_max_s;
    make_bus_devices(run, *bus, before);
    return bus;
}

// The units a reload kept on a bus whose other units changed: their
// devices, with their state, the link and the writes waiting go on in the
// new bus's loop, which counts its passes on from the old one's.
void take_over(SiteRun& run, SiteBus& bus, SiteBus& old) {
    for (std::size_t k = 0; k < bus.polled.size(); ++k) {
        if (bus.made[k]) continue;
        for (std::size_t j = 0; j < old.polled.size() && !bus.polled[k]; ++j)
            if (old.polled[j] && same_unit(old.config.units[j], bus.config.units[k])) {
                bus.polled[k] = std::move(old.polled[j]);
                // A round the reload's stop interrupted did not happen: its
                // number goes to the new loop's first.
                bus.next_round = std::max(bus.next_round, bus.polled[k]->ended_round + 1);
            }
        if (bus.polled[k]) continue;
        // Not there after all: made after all.
        PolledList one;
        std::swap(one, bus.polled);
        make_unit(run, bus, bus.config.units[k]);
        one[k] = std::move(bus.polled.front());
        std::swap(one, bus.polled);
        bus.made[k] = true;
    }
    bus.instrument = std::move(old.instrument);
    for (WriteJob& job : old.writes.take()) bus.writes.push(std::move(job));
}

// A unit that does not answer is named by its data id and cabinet, once
// when it stops answering and once when it answers again.
// A unit that was backed off is said to be back by the poll loop instead.
std::string unit_name(const SiteBus& bus, std::size_t k) {
    const site::Unit& u = bus.config.units[k];
    return "data id " + std::to_string(u.data_id) + (u.cabinet.empty() ? "" : " (" + u.cabinet + ")") +
           " on bus " + bus.config.name + ", unit " + std::to_string(u.unit);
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
// ever), then its rounds. A bus whose rounds are done, or that was stopped,
// leaves the watchdog; one that died of a fault is not polled any more, and
// starves it.
void poll_bus(SiteRun& run, SiteBus& bus) {
    const StopToken stop_token(&bus.stop);
    try {
        poll_bus_rounds(run, bus, stop_token);
        run.watch.forget(bus.watch_id);
    } catch (const std::exception& e) {
        say_line("bus " + bus.config.name + ": " + e.what());
        bus.status = kFailure;
    }
    bus.finished = true;
}

PollHooks bus_hooks(SiteRun& run, SiteBus& bus, const std::string& prefix) {
    PollHooks hooks;
    hooks.after_round = [&run, &bus](Polled& p) {
        tell_unit(bus, p);
        run.outputs.after_round(p, bus.instrument->link_stats_json());
    };
    hooks.alive = [&run, &bus] { run.watch.alive(bus.watch_id); };
    hooks.unit_line = [&bus](const Polled& p, const std::string& line) {
        say_line(unit_name(bus, unit_index(bus, p)) + line);
    };
    hooks.after_pass = [&run, &bus](const PolledList& polled) {
        run.outputs.after_pass(polled, bus.config.name, bus.pass_times);
        std::lock_guard<std::mutex> lock(run.output_mutex);
        // A pass is whole when every unit's round gave its snapshot.
        const bool whole = std::all_of(polled.begin(), polled.end(), [](const auto& p) { return p->bus.fresh; });
        if (bus.first) run.pass_times.add(bus.pass_times.last_ms(), whole);
        run.output.show(polled);
        return output_error().empty();
    };
    hooks.say = [prefix](const std::string& line) { say_line(prefix + line); };
    return hooks;
}

void poll_bus_rounds(SiteRun& run, SiteBus& bus, const StopToken& stop_token) {
    const std::string prefix = "bus " + bus.config.name + ": ";
    OpenHooks open_hooks;
    open_hooks.say = [prefix](const std::string& line) { say_line(prefix + line); };
    open_hooks.alive = [&run, &bus] { run.watch.alive(bus.watch_id); };
    std::string error;
    const Options& o = bus.options;
    // A bus that took units over keeps their link.
    if (!bus.instrument)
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
    settings.interval = bus.interval;
    settings.rounds = run.opt.rounds;
    settings.baud = o.connection == Connection::Tcp ? 0 : o.link.baud;
    settings.unit_backoff_max = bus.unit_backoff_max;
    settings.writes = &bus.writes;
    settings.first_round = bus.next_round;
    PollLoop loop(bus.polled, *bus.instrument, bus.pass_times, settings, bus_hooks(run, bus, prefix));
    bus.status = loop.run(stop_token);
}

// The bus's new units to the site's outputs (those taken over are there
// already), before its first round.
void attach_units(SiteRun& run, SiteBus& bus) {
    std::string error;
    for (std::size_t k = 0; k < bus.polled.size() && !bus.attached; ++k) {
        const site::Unit& u = bus.config.units[k];
        if (bus.made[k] &&
            !run.outputs.attach({u.data_id, u.cabinet, bus.config.name, u.unit, bus.polled[k].get()}, error))
            stop(kUsage, error);
    }
    bus.attached = true;
}

// The bus's new units handed to the outputs, then its thread started.
void start_bus(SiteRun& run, SiteBus& bus) {
    attach_units(run, bus);
    for (std::size_t k = 0; k < bus.polled.size(); ++k)
        if (bus.made[k] && run.hooks.unit_started)
            run.hooks.unit_started(bus.config, bus.config.units[k], *bus.polled[k]);
    bus.watch_id = run.watch.watch();
    bus.thread = std::thread([&run, &bus] { poll_bus(run, bus); });
}

// Once its thread has ended (its stop flag set, or its rounds done): its
// writes still waiting answered, its units (those not taken over) taken
// from the outputs. At the run's end they stay, for the outputs' finish()
// to end them all at once.
void retire_bus(SiteRun& run, SiteBus& bus, bool run_ends = false) {
    bus.writes.close();
    run.watch.forget(bus.watch_id);
    for (std::size_t k = 0; k < bus.polled.size(); ++k) {
        if (!bus.polled[k]) continue;  // taken over by the bus that replaces it
        if (bus.attached && !run_ends) run.outputs.detach(bus.config.units[k].data_id);
        if (run.hooks.unit_stopped) run.hooks.unit_stopped(bus.config, bus.config.units[k], *bus.polled[k]);
    }
}

void stop_bus(SiteRun& run, SiteBus& bus) {
    if (bus.thread.joinable()) bus.thread.join();
    retire_bus(run, bus, true);
}

// The first bus of the file feeds the outputs' pass times.
void mark_first(SiteRun& run) {
    std::lock_guard<std::mutex> lock(run.output_mutex);
    for (std::size_t k = 0; k < run.buses.size(); ++k) run.buses[k]->first = k == 0;
}

void start_site(SiteRun& run) {
    std::string error;
    if (!run.plugin.load(run.opt.plugin.empty() ? default_plugin_path() : run.opt.plugin, error))
        stop(kFailure, error);
    const std::string profile = site_profile(run.site);
    if (!profile.empty()) {
        const auto names = published_signals(run.plugin, Json::Value(Json::objectValue), error);
        if (names.empty()) stop(kFailure, error);
        if (!catalogue::load_profile(profile, names, error)) stop(kUsage, error);
    }
    if (!open_streams(run.opt, run.streams, error)) stop(kFailure, error);
    if (!run.outputs.open_history(error)) stop(kFailure, error);
    for (const auto& b : run.site.buses) run.buses.push_back(make_bus(run, run.site, b));
    const Json::Value no_settings(Json::objectValue);
    const OutputContext context{run.opt, run.plugin, no_settings, run.streams.out,
                                false, true, &run.pass_times};
    OutputFailure failure;
    std::unique_ptr<Output> out = find_output_format(run.opt.output)->make(context, failure);
    if (!out) stop(failure.status, failure.message);
    run.output.add(std::move(out));
    mark_first(run);
    for (auto& bus : run.buses) attach_units(run, *bus);
    if (!run.outputs.start(error)) stop(kFailure, error);
    // Each cabinet's newest stored record on show until its first round.
    for (auto& bus : run.buses) {
        std::time_t second = 0;
        bool shown = false;
        if (!run.outputs.replay(bus->polled, second, shown, error)) stop(kFailure, error);
        if (!shown) continue;
        run.outputs.after_pass(bus->polled, bus->config.name, bus->pass_times);
        run.output.show(bus->polled);
        run.cache_second = std::max(run.cache_second, second);
    }
}

// A write asked for on the control socket, to the bus that polls its data id.
bool submit_write(SiteRun& run, WriteJob job) {
    std::lock_guard<std::mutex> lock(run.buses_mutex);
    for (auto& bus : run.buses)
        for (const auto& u : bus->config.units)
            if (u.data_id == job.data_id) return bus->writes.push(std::move(job));
    return false;
}

// The file read again, or refused with its errors and the running
// configuration left as it is. Where it differs: the buses that are gone
// or changed stop, those new or changed start, and the others, with their
// threads, links and devices, go on as they were.
// The file read again into `s`, with its errors said; false when it cannot
// replace the running configuration.
bool read_again(const SiteRun& run, site::Site& s) {
    const std::string& path = run.opt.config;
    std::vector<site::Error> errors;
    if (!site::read_site(path, s, errors)) {
        for (const auto& e : errors) say_line(site::describe(path, e));
        return false;
    }
    if (refuse_unsupported(path, s)) return false;
    if (site_profile(s) != site_profile(run.site)) {
        say_line(path + ": profile: the unit profile changes only with a restart");
        return false;
    }
    const std::string restart = restart_only_change(run.site, s);
    if (!restart.empty()) {
        say_line(path + ": " + restart);
        return false;
    }
    return true;
}

void reload_site(SiteRun& run) {
    const std::string& path = run.opt.config;
    site::Site s;
    bool good = read_again(run, s);
    // Every bus has a new loop when the timing of all of them changes.
    const bool timing = s.interval != run.site.interval || s.unit_backoff_max_s != run.site.unit_backoff_max_s;
    std::vector<std::unique_ptr<SiteBus>> started;
    std::vector<SiteBus*> from;  // beside `started`: the bus whose units it takes over
    std::vector<std::string> started_names, stopped_names;
    try {
        for (const auto& b : good ? s.buses : std::vector<site::Bus>{}) {
            auto old = std::find_if(run.buses.begin(), run.buses.end(),
                                    [&](const auto& o) { return same_bus(o->config, b); });
            if (!timing && old != run.buses.end()) continue;
            old = std::find_if(run.buses.begin(), run.buses.end(),
                               [&](const auto& o) { return same_line(o->config, b); });
            SiteBus* before = old == run.buses.end() ? nullptr : old->get();
            started.push_back(make_bus(run, s, b, before ? &before->config : nullptr));
            from.push_back(before);
        }
    } catch (const Stop&) {
        good = false;  // a unit's settings file that does not read, said already
    }
    if (!good) {
        say_line("reload of " + path + " refused: the running configuration stays in force");
        return;
    }
    std::vector<std::unique_ptr<SiteBus>> stopping;
    {
        std::lock_guard<std::mutex> lock(run.buses_mutex);
        for (auto it = run.buses.begin(); it != run.buses.end();) {
            const bool kept = !timing && std::any_of(s.buses.begin(), s.buses.end(), [&](const site::Bus& b) {
                return same_bus((*it)->config, b);
            });
            if (kept) {
                ++it;
                continue;
            }
            stopped_names.push_back((*it)->config.name);
            stopping.push_back(std::move(*it));
            it = run.buses.erase(it);
        }
    }
    for (auto& bus : stopping) bus->stop = 1;  // all at once, then waited for
    for (auto& bus : stopping)
        if (bus->thread.joinable()) bus->thread.join();
    for (std::size_t k = 0; k < started.size(); ++k)
        if (from[k]) take_over(run, *started[k], *from[k]);
    for (auto& bus : stopping) retire_bus(run, *bus);
    stopping.clear();
    run.site = s;
    for (auto& bus : started) {
        started_names.push_back(bus->config.name);
        start_bus(run, *bus);
        std::lock_guard<std::mutex> lock(run.buses_mutex);
        run.buses.push_back(std::move(bus));
    }
    {
        // In the file's order again.
        std::lock_guard<std::mutex> lock(run.buses_mutex);
        auto rank = [&](const std::unique_ptr<SiteBus>& b) {
            for (std::size_t k = 0; k < s.buses.size(); ++k)
                if (s.buses[k].name == b->config.name) return k;
            return s.buses.size();
        };
        std::stable_sort(run.buses.begin(), run.buses.end(),
                         [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
    }
    mark_first(run);
    say_line("reloaded " + path + ": " + site::summary(s) + "; started: " + names_of(started_names) +
             "; stopped: " + names_of(stopped_names));
}

bool all_finished(SiteRun& run) {
    std::lock_guard<std::mutex> lock(run.buses_mutex);
    return std::all_of(run.buses.begin(), run.buses.end(), [](const auto& b) { return b->finished.load(); });
}

// The run's own thread: reloads when asked, until the run is stopped or
// every bus has polled its rounds.
void supervise(SiteRun& run, const StopToken& stop_token, std::atomic<int>* reload) {
    while (!stop_token.stop_requested() && !all_finished(run)) {
        if (reload && reload->exchange(0) != 0) reload_site(run);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// --stats: every bus in force, in the file's order, its devices' lines and
// then its pass's, once every bus has stopped and the history is written out.
// A bus whose link never opened has no link counters to give.
void print_site_stats(SiteRun& run) {
    for (const auto& bus : run.buses) {
        SiteStatsNames names{bus->config.name, {}};
        for (const auto& u : bus->config.units) names.cabinets.push_back(u.cabinet);
        const std::string link = bus->instrument ? bus->instrument->link_stats_json() : "";
        print_stats(stderr, bus->polled, bus->pass_times, link, run.outputs.history_writer(), &names);
    }
}

}  // namespace

int run_site(const Options& opt, const StopToken& stop_token, std::atomic<int>* reload,
             const SiteHooks& hooks) {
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
    SiteRun run(with_outputs, s, hooks);
    start_site(run);
    std::unique_ptr<ControlServer> control;
    const std::string control_socket = control_socket_of(opt, s);
    if (!control_socket.empty()) {
        control = ControlServer::open(control_socket,
                                      [&run](WriteJob job) { return submit_write(run, std::move(job)); },
                                      error);
        if (!control) stop(kFailure, error);
    }
    run.notifier.ready();
    wait_past(run.cache_second, stop_token);
    for (auto& bus : run.buses) start_bus(run, *bus);
    supervise(run, stop_token, reload);
    control.reset();  // no more writes
    for (auto& bus : run.buses) bus->stop = stop_token.reason();
    for (auto& bus : run.buses) stop_bus(run, *bus);
    run.outputs.finish();
    if (run.opt.stats) print_site_stats(run);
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
