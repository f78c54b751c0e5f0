// ktx6-host: loads the KTX6 plug-in and drives its devices as the framework
// would, against a real instrument or the in-process demo. This file only
// wires the options to the runner library's objects (runner/, history/) and
// to the outputs; a subcommand is one row of subcommands.cpp, an option one
// of option_table.cpp, an output format one of output_registry.cpp.
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <ctime>
#include <iostream>

#include "runner/devices.h"
#include "runner/exit_status.h"
#include "runner/poll_loop.h"
#include "site/site.h"
#include "tools/ktx6-host/check_settings.h"
#include "tools/ktx6-host/control_socket.h"
#include "tools/ktx6-host/session.h"
#include "tools/ktx6-host/site_run.h"
#include "tools/ktx6-host/subcommands.h"

namespace {

using namespace ktx6host;

// The signal that asked the run to end: the one thing a handler may set.
std::atomic<int> g_stop{0};
// SIGHUP: a site run reads its file again.
std::atomic<int> g_reload{0};
void on_reload(int) { g_reload = 1; }
// The first signal ends the run after the round in progress; a second one at once.
void on_signal(int sig) {
    if (g_stop) {
        std::signal(sig, SIG_DFL);
        std::raise(sig);
    }
    g_stop = sig;
}

// The newest stored records on show before the first round; the second they
// were loaded in, 0 when none was.
std::time_t replay(Session& s) {
    if (s.opt.history.empty()) return 0;
    std::time_t second = 0;
    bool shown = false;
    std::string error;
    if (!replay_history(s.history, s.polled, s.opt.poll, second, shown, fail_line, error))
        stop(kFailure, error);
    if (shown) s.output.show(s.polled);
    return second;
}

// The rounds, once the instrument is open. Returns the exit status.
int poll(Session& s, const StopToken& stop_token) {
    PollSettings settings;
    settings.interval = s.opt.interval;
    settings.rounds = s.opt.rounds;
    settings.baud = s.opt.connection == Connection::Tcp ? 0 : s.opt.link.baud;
    settings.unit_backoff_max = s.opt.unit_backoff_max;
    PollHooks hooks;
    hooks.alive = [&s] { s.notifier.alive(); };
    hooks.after_round = [&s](Polled& p) {
        if (s.mqtt) s.mqtt->after_round(p, s.instrument->link_stats_json());
    };
    hooks.after_pass = [&s](const PolledList& polled) {
        s.output.show(polled);
        return output_error().empty();
    };
    // Writes asked for on the control socket go at the next request boundary.
    WriteQueue writes;
    std::unique_ptr<ControlServer> control;
    if (!s.opt.control_socket.empty()) {
        std::string error;
        control = ControlServer::open(s.opt.control_socket,
                                      [&writes](WriteJob job) { return writes.push(std::move(job)); },
                                      error);
        if (!control) stop(kFailure, error);
        settings.writes = &writes;
    }
    PollLoop loop(s.polled, *s.instrument, s.pass_times, settings, std::move(hooks),
                  isatty(STDERR_FILENO) == 1 ? stderr : nullptr);
    const int status = loop.run(stop_token);
    writes.close();
    return status;
}

int run(int argc, char** argv) {
    // `ktx6-host NAME ...`: a subcommand gets its own arguments, NAME first.
    if (const Subcommand* sub = argc > 1 ? find_subcommand(argv[1]) : nullptr)
        return sub->main(argc - 1, argv + 1);
    const bool stdout_tty = isatty(STDOUT_FILENO) == 1;
    Session s;
    std::string error;
    switch (parse_options(argc, argv, stdout_tty, s.opt, error)) {
    case ParseResult::Help: std::fputs(usage_text(), stdout); return kOk;
    case ParseResult::Version: std::puts("ktx6-host 0.1.0"); return kOk;
    case ParseResult::Error: stop(kUsage, error);
    case ParseResult::Run: break;
    }
    if (!s.opt.check_settings.empty())
        return check_settings(s.opt.check_settings, std::cout, std::cerr);
    if (!s.opt.check_config.empty()) return site::check_config(s.opt.check_config, std::cout, std::cerr);
    if (!s.opt.config.empty()) {
        std::signal(SIGINT, on_signal);
        std::signal(SIGTERM, on_signal);
        std::signal(SIGHUP, on_reload);
        return run_site(s.opt, StopToken(&g_stop), &g_reload);
    }

    open_session(s, stdout_tty);
    start_outputs(s, stdout_tty);
    const std::time_t cache_second = replay(s);
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    const StopToken stop_token(&g_stop);
    start_instrument(s, cache_second != 0, stop_token);
    s.created.keep();     // everything is open: the run has started
    s.notifier.ready();   // the first connection was tried: the rounds retry the rest

    int exit_status = run_bench_ops(s);
    if (s.opt.poll) {
        wait_past(cache_second, stop_token);
        const int polled_status = poll(s, stop_token);
        if (exit_status == kOk) exit_status = polled_status;
    }
    return finish_session(s, exit_status);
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
