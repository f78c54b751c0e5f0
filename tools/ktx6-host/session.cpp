/*
 * Takes one run through its stages on a shared Session: open the files, plug-in and devices, add
 * the outputs, make the link, do the one-off writes and reads, then flush and settle the exit
 * status. The order matters, because later stages use what earlier ones left in the Session.
 * Failures while opening leave through a thrown Stop that carries the exit status, whereas the
 * last two functions return theirs.
 */
#include "tools/ktx6-host/session.h"

#include <csignal>

#include "catalogue/profile.h"
#include "runner/devices.h"
#include "runner/exit_status.h"
#include "runner/reconnect.h"
#include "tools/ktx6-host/bench_ops.h"
#include "tools/ktx6-host/energy_command.h"
#include "tools/ktx6-host/instrument.h"
#include "tools/ktx6-host/plugin_path.h"
#include "tools/ktx6-host/prom_output.h"
#include "tools/ktx6-host/settings_file.h"
#include "tools/ktx6-host/signal_names.h"
#include "tools/ktx6-host/stats_output.h"
#include "tools/ktx6-host/web_output.h"

namespace ktx6host {

// The message is printed before the throw because Stop carries nothing but the status.
void stop(int status, const std::string& message) {
    fail_line(message);
    throw Stop{status};
}

namespace {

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

}  // namespace

void open_session(Session& s, bool) {
    const Options& opt = s.opt;
    std::string error;
    if (!opt.settings.empty() && read_settings(opt.settings, s.settings, error) != SettingsRead::Ok)
        stop(kUsage, error);
    // Paths are noted ahead of the calls that open them, here and for the history below: once
    // opened, a file this run created looks like one that was already there.
    s.created.note(opt.alarms);
    s.created.note(opt.log);
    if (!open_streams(opt, s.streams, error)) stop(kFailure, error);
    // A file over the size limit is an error to report, not a signal that
    // ends the run with nothing said.
    std::signal(SIGXFSZ, SIG_IGN);
    s.created.note(opt.history);
    // The energy table beside the history is filled through the plug-in.
    if (!opt.history.empty())
        install_energy_reader(opt.plugin.empty() ? default_plugin_path() : opt.plugin);
    if (!opt.history.empty() && !s.history.open(opt.history, error)) stop(kFailure, error);
    s.history_writer.keep_days(opt.history_keep_days);
    s.history_writer.max_bytes(opt.history_max_bytes);
    load_plugin(opt, s.settings, s.plugin);
    BusDevices bus;
    bus.units = opt.units;
    bus.data_id = opt.data_id;
    bus.settings = s.settings;
    bus.alarms.file = s.streams.alarms;
    // Kept in the Session too, since finish_session names the alarm stream when its flush fails:
    // "-" gives "standard error", a.log gives "alarm file a.log".
    bus.alarms.name = s.alarms_name = opt.alarms == "-" ? "standard error" : "alarm file " + opt.alarms;
    bus.alarms.checks = opt.alarm_checks;
    // The writer exists in the Session either way; the null pointer keeps the devices' records
    // from it when no history was asked for.
    bus.history = opt.history.empty() ? nullptr : &s.history_writer;
    int status = kFailure;
    if (!make_devices(bus, s.plugin, s.polled, error, status)) stop(status, error);
}

void start_outputs(Session& s, bool stdout_tty) {
    const Options& opt = s.opt;
    const OutputContext context{opt, s.plugin, s.settings, s.streams.out,
                                stdout_tty && opt.rounds == 0, s.polled.size() > 1, &s.pass_times};
    OutputFailure failure;
    std::unique_ptr<Output> out = find_output_format(opt.output)->make(context, failure);
    if (!out) stop(failure.status, failure.message);
    s.output.add(std::move(out));
    if (!opt.metrics_file.empty()) s.output.add(make_metrics_file_output(opt.metrics_file, &s.pass_times));
    // Before the history's replay, whose alarm events it forwards too; its
    // meta topic describes what the plug-in publishes.
    if (!opt.mqtt.enabled) return;
    std::string error;
    const std::vector<std::string> signals = published_signals(s.plugin, s.settings, error);
    // The names are tested first, so the forwarder is not opened without them, and error holds the
    // reason of whichever step failed.
    if (signals.empty() || !(s.mqtt = MqttOutput::open(opt, s.polled, signals, error)))
        stop(kFailure, error);
}

void start_instrument(Session& s, bool showing_cache, const StopToken& stop_token) {
    const Options& opt = s.opt;
    std::string error;
    OpenHooks hooks;
    hooks.ready = [&s] { s.notifier.ready(); };  // the first attempt was made
    hooks.alive = [&s] { s.notifier.alive(); };
    hooks.say = fail_line;
    // Retrying is asked for just when a stored record is on show and the connection is not the
    // demo one.
    s.instrument = open_with_retry(
        [&opt](std::string& why) { return open_instrument(opt, why); },
        showing_cache && opt.connection != Connection::Demo, stop_token, hooks, error);
    // Tested before the plain failure, so that an interrupted wait ends with 128 plus the stop's
    // reason, the shell's convention for signals: SIGINT, 2, gives 130.
    if (!s.instrument && stop_token.stop_requested()) {
        fail_line("interrupted before the first round");
        throw Stop{128 + stop_token.reason()};
    }
    if (!s.instrument) stop(kFailure, error);
    for (auto& p : s.polled) {
        p->link = s.instrument->description();
        if (s.polled.size() > 1) p->link += "; this device: unit " + std::to_string(p->bus.unit);
    }
    if (!s.instrument->notice().empty()) fail_line(s.instrument->notice());
    if (opt.serve) {
        auto web = start_web_output(opt, s.polled, s.plugin, s.instrument->description(),
                                    &s.pass_times, error);
        if (!web) stop(kFailure, error);
        s.output.add(std::move(web));
    }
    s.instrument->set_interrupt(stop_token.flag());  // a signal cuts a reply's wait short
}

// Writes go to the first device alone while reads get the whole list; writes come first, so a read
// in the same run comes after them.
int run_bench_ops(Session& s) {
    Instrument& instrument = *s.instrument;
    int exit_status = run_writes(s.opt, *s.polled.front(), instrument.transport(), s.streams.out);
    if (!s.opt.reads.empty()) {
        auto select = [](void* context, int unit) {
            static_cast<Instrument*>(context)->set_unit(unit);
        };
        const int read_status =
            run_reads(s.opt, s.polled, instrument.transport(), select, &instrument, s.streams.out);
        // Reads run even after a failed write, but the earlier status is kept: the first failure
        // decides.
        if (exit_status == kOk) exit_status = read_status;
    }
    return exit_status;
}

int finish_session(Session& s, int status) {
    // MQTT and the history are ended first, so that the statistics and lost counts below are read
    // after their last work.
    if (s.mqtt) s.mqtt->stop();
    s.history_writer.finish();
    const HistoryWriter* history = s.opt.history.empty() ? nullptr : &s.history_writer;
    if (s.opt.stats)
        print_stats(stderr, s.polled, s.pass_times, s.instrument->link_stats_json(), history);
    if ((s.history_writer.lost() != 0 || (s.mqtt && s.mqtt->lost() != 0)) && status == kOk)
        status = kRecordsLost;
    flush_checked(s.streams.out, "standard output");
    if (s.streams.alarms) flush_checked(s.streams.alarms, s.alarms_name);
    const std::string failed = output_error();
    if (!failed.empty()) {
        fail_line(failed);
        // A more specific status survives: with a record lost and standard output failing as well,
        // the message is printed and the status stays kRecordsLost.
        if (status == kOk || status == kNoRound) status = kFailure;
    }
    return status;
}

}  // namespace ktx6host
