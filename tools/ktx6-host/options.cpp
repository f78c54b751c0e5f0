#include "tools/ktx6-host/options.h"

#include <cstdlib>
#include <cstring>

#include "tools/ktx6-host/option_table.h"

namespace ktx6host {

bool check_outputs(const Options& o, std::string& error) {
    if (!ktx6mqtt::check(o.mqtt, error)) return false;
    if (o.history_keep_days > 0 && o.history.empty()) {
        error = "--history-keep needs --history";
        return false;
    }
    if (o.history_max_bytes > 0 && o.history.empty()) {
        error = "--history-max-size needs --history";
        return false;
    }
    return true;
}

namespace {

// The options that only make sense together, and what follows from them.
bool finish(Options& o, bool stdout_is_terminal, std::string& error) {
    const bool serial_only = o.link.parity != 'N' || o.link.stop_bits != 1 || o.link.rs485;
    if (o.connection == Connection::Tcp && (serial_only || o.baud_given)) {
        error = "--baud, --parity, --stop-bits and --rs485 apply to --serial only";
        return false;
    }
    if (o.connection == Connection::Demo) {
        if (serial_only) {
            error = "--parity, --stop-bits and --rs485 need --serial";
            return false;
        }
        if (!o.baud_given) o.link.baud = kDemoBaud;
    }
    if (o.units.size() > 1 && !o.writes.empty()) {
        error = "--write goes to one instrument: give one --unit";
        return false;
    }
    if (o.units.size() > 1 &&
        o.data_id + static_cast<unsigned long long>(o.units.size() - 1) > 0xffffffffULL) {
        error = "--data-id: the data ids of the " + std::to_string(o.units.size()) +
                " devices run past 4294967295";
        return false;
    }
    // With --config the broker and the history come from the site file,
    // and are checked with it.
    if (o.config.empty() && !check_outputs(o, error)) return false;
    if (!o.signals.empty() && o.output != "csv") {
        error = "--signals chooses the columns of --output csv";
        return false;
    }
    if (o.verify && o.writes.empty()) {
        error = "--verify reads back what --write wrote: give --write";
        return false;
    }
    // A write or a read alone does its job and exits; with --rounds it polls afterwards.
    o.poll = (o.writes.empty() && o.reads.empty()) || o.rounds_given;
    // A page that stops after one round is of no use: serve until stopped.
    if (o.serve && !o.rounds_given) o.rounds = 0;
    // Polling for ever outlasts an instrument that is not up yet.
    o.link.keep_trying = o.poll && o.rounds == 0;
    // Piped, one line of engineering values per round reads better than the
    // plug-in's escaped text: --output json keeps that.
    if (!o.output_given) o.output = stdout_is_terminal ? "table" : "jsonl";
    if (o.view_given && o.output != "table") {
        error = "--view chooses what --output table shows";
        return false;
    }
    return true;
}

}  // namespace

bool locale_is_chinese() {
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(var);
        if (v && *v) return std::strncmp(v, "zh", 2) == 0;
    }
    return false;
}

ParseResult parse_options(int argc, const char* const* argv, bool stdout_is_terminal,
                          Options& o, std::string& error) {
    o.lang_zh = locale_is_chinese();
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h") arg = "--help";
        if (arg == "-v") arg = "--verbose";
        if (arg.size() < 3 || arg.compare(0, 2, "--") != 0) {
            error = "unexpected argument '" + arg + "' (see --help)";
            return ParseResult::Error;
        }
        std::string name = arg.substr(2), value;
        bool inline_value = false;
        const auto eq = name.find('=');
        if (eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            inline_value = true;
        }
        const OptionRow* row = find_option_row(name);
        if (!row) {
            error = "unknown option --" + name + " (see --help)";
            return ParseResult::Error;
        }
        if (!row->value) {
            if (inline_value) {
                error = "--" + name + " takes no value";
                return ParseResult::Error;
            }
            if (name == "help") return ParseResult::Help;
            if (name == "version") return ParseResult::Version;
        } else if (!inline_value) {
            if (i + 1 >= argc) {
                error = "--" + name + " needs a value";
                return ParseResult::Error;
            }
            value = argv[++i];
        }
        if (row->set && !row->set(name, value, o, error)) return ParseResult::Error;
    }

    return finish(o, stdout_is_terminal, error) ? ParseResult::Run : ParseResult::Error;
}


const char* usage_text() {
    static const std::string text = option_help();  // the same text on every call
    return text.c_str();
}

}  // namespace ktx6host
