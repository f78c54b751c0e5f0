// One run of ktx6-host: the objects of the runner library the options ask
// for, made in the order a run needs them, and destroyed in the reverse one.
// A second bus would be a second BusDevices, Instrument and PollLoop.
#pragma once

#include <memory>
#include <string>

#include <json/value.h>

#include "history/history.h"
#include "runner/instrument.h"
#include "runner/polled.h"
#include "runner/stop_token.h"
#include "standin/plugin_loader.h"
#include "tools/ktx6-host/mqtt_output.h"
#include "tools/ktx6-host/options.h"
#include "tools/ktx6-host/output_registry.h"
#include "tools/ktx6-host/service_notify.h"
#include "tools/ktx6-host/streams.h"

namespace ktx6host {

// A run stopped by a failure: its exit status (the message is printed).
struct Stop {
    int status;
};
[[noreturn]] void stop(int status, const std::string& message);

struct Session {
    Options opt;
    Json::Value settings{Json::objectValue};
    CreatedFiles created;  // before every file it may remove, so destroyed after them
    Streams streams;
    HistoryStore history;
    HistoryWriter history_writer{history, fail_line};
    standin::PluginLoader plugin;
    std::string alarms_name;
    PolledList polled;
    standin::RoundTimes pass_times;
    Outputs output;
    std::unique_ptr<MqttOutput> mqtt;
    ServiceNotifier notifier;
    std::unique_ptr<Instrument> instrument;
};

// The settings, the streams, the history, the plug-in and the devices.
void open_session(Session& s, bool stdout_tty);
// The outputs on standard output and the metrics file, and --mqtt.
void start_outputs(Session& s, bool stdout_tty);
// The instrument (retried while the history's newest record is on show),
// then the web view, which shows the devices with their link.
void start_instrument(Session& s, bool showing_cache, const StopToken& stop);
// --write and --read, before any polling. Returns the exit status so far.
int run_bench_ops(Session& s);
// The exit status once records and outputs are written out: a lost record or
// alarm event, or a failed write, turns success into failure.
int finish_session(Session& s, int status);

}  // namespace ktx6host
