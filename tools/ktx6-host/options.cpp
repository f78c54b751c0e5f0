#include "tools/ktx6-host/options.h"

#include "modbus/number.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <utility>

#include "web/server.h"

namespace ktx6host {

namespace {

// A whole number within [lo, hi], read as every number of both programs is.
bool parse_integer(const std::string& text, long long lo, long long hi, long long& value) {
    std::string error;
    return modbus::read_number(text, lo, hi, value, error);
}

bool parse_seconds(const std::string& text, double& value) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < 0 || v > 86400) return false;
    value = v;
    return true;
}

// A number with one of the suffixes given (an empty one for none), scaled by
// the suffix's factor; false when the text is anything else or not above 0.
bool parse_scaled(const std::string& text, const std::pair<const char*, double>* suffixes,
                  std::size_t n, double& value) {
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || end == text.c_str() || errno != 0 || !std::isfinite(v) || v <= 0)
        return false;
    for (std::size_t k = 0; k < n; ++k)
        if (std::strcmp(end, suffixes[k].first) == 0) {
            value = v * suffixes[k].second;
            return true;
        }
    return false;
}

// "7d", "12h", "30m", "90s", "2w", or a bare number of days: in days.
bool parse_age_days(const std::string& text, double& days) {
    static const std::pair<const char*, double> kUnits[] = {
        {"", 1}, {"d", 1}, {"w", 7}, {"h", 1 / 24.0}, {"m", 1 / 1440.0}, {"s", 1 / 86400.0}};
    double d = 0;
    if (!parse_scaled(text, kUnits, std::size(kUnits), d) || d > 36500) return false;
    days = d;
    return true;
}

// Bytes, or K, M, G, T as powers of 1024 (as journald's sizes): at least 1 MiB,
// below which the history could not hold a day at any interval.
bool parse_size(const std::string& text, std::int64_t& bytes) {
    static const std::pair<const char*, double> kUnits[] = {
        {"", 1}, {"K", 1024.0}, {"M", 1048576.0}, {"G", 1073741824.0}, {"T", 1099511627776.0}};
    double b = 0;
    if (!parse_scaled(text, kUnits, std::size(kUnits), b) || b < 1048576.0 || b > 1e18) return false;
    bytes = static_cast<std::int64_t>(b);
    return true;
}

// Option names, whether each takes a value.
struct OptionDef {
    const char* name;
    bool has_value;
};
constexpr OptionDef kOptionDefs[] = {
    {"plugin", true},   {"settings", true}, {"data-id", true},    {"rounds", true},
    {"interval", true}, {"output", true},   {"alarms", true},     {"log", true},
    {"history", true},  {"stats", false},   {"write", true},      {"serial", true},
    {"baud", true},     {"parity", true},   {"stop-bits", true},  {"rs485", false},
    {"tcp", true},      {"unit", true},     {"timeout-ms", true}, {"function", true},
    {"metrics-file", true}, {"serve", true}, {"history-keep", true},
    {"history-max-size", true},
    {"help", false},    {"version", false}, {"check-settings", true},
    {"verbose", false},   {"alarm-checks", false},
    {"signals", true},  {"view", true},     {"read", true},       {"verify", false},
    {"raw", false},     {"keys", true},     {"units", true},      {"lang", true},
};

const OptionDef* find_option(const std::string& name) {
    for (const auto& s : kOptionDefs)
        if (name == s.name) return &s;
    // The --mqtt options are the MQTT library's.
    static const OptionDef kMqttValue{"mqtt", true}, kMqttFlag{"mqtt", false};
    bool has_value = false;
    if (ktx6mqtt::is_option(name, has_value)) return has_value ? &kMqttValue : &kMqttFlag;
    return nullptr;
}

// "a,b,c" as its items, empty ones kept.
std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> items;
    std::size_t start = 0;
    for (;;) {
        const auto comma = text.find(',', start);
        items.push_back(text.substr(start, comma == std::string::npos ? comma : comma - start));
        if (comma == std::string::npos) return items;
        start = comma + 1;
    }
}

// "ADDR[,COUNT]", as mbpoll reads a start and a count.
bool parse_read(const std::string& text, ReadRequest& r, std::string& error) {
    const std::vector<std::string> parts = split_list(text);
    long long n = 0;
    if (parts.size() > 2 || !parse_integer(parts[0], 0, 0xffff, n)) {
        error = "expected ADDR[,COUNT] with a register address 0-65535, not '" + text + "'";
        return false;
    }
    r.address = static_cast<int>(n);
    r.count = 1;
    if (parts.size() == 2) {
        if (!parse_integer(parts[1], 1, kMaxReadValues, n)) {
            error = "the count must be 1-" + std::to_string(kMaxReadValues) + ", not '" + parts[1] + "'";
            return false;
        }
        r.count = static_cast<int>(n);
    }
    if (r.address + r.count > 0x10000) {
        error = "the registers run past 65535";
        return false;
    }
    return true;
}

bool parse_view(const std::string& text, View& view) {
    const std::pair<const char*, View> views[] = {{"all", View::All},
                                                  {"summary", View::Summary},
                                                  {"feeds", View::Feeds},
                                                  {"circuits", View::Circuits},
                                                  {"alarms", View::Alarms}};
    for (const auto& [name, v] : views)
        if (text == name) {
            view = v;
            return true;
        }
    return false;
}

// "--name: what, not 'value'".
bool bad_value(const std::string& name, const std::string& value, const char* what,
               std::string& error) {
    error = "--" + name + ": " + what + ", not '" + value + "'";
    return false;
}

// The options of the instrument's link.
bool set_link_option(const std::string& name, const std::string& value, Options& o,
                     std::string& error);

// The options whose value is one of a few words.
bool set_choice(const std::string& name, const std::string& value, Options& o,
                std::string& error) {
    if (name == "keys") {
        if (value == "id") o.keys = catalogue::Keys::Id;
        else if (value == "name") o.keys = catalogue::Keys::Name;
        else return bad_value(name, value, "expected id or name", error);
        return true;
    }
    if (name == "lang") {
        if (value != "en" && value != "zh") return bad_value(name, value, "expected en or zh", error);
        o.lang_zh = value == "zh";
        return true;
    }
    const std::pair<const char*, OutputMode> modes[] = {
        {"json", OutputMode::Json}, {"jsonl", OutputMode::Jsonl}, {"csv", OutputMode::Csv},
        {"table", OutputMode::Table}, {"prom", OutputMode::Prom}};
    for (const auto& [word, mode] : modes)
        if (value == word) {
            o.output = mode;
            o.output_given = true;
            return true;
        }
    return bad_value(name, value, "expected json, jsonl, csv, table or prom", error);
}

bool set_option(const std::string& name, const std::string& value, Options& o,
                std::string& error) {
    if (name.rfind("mqtt", 0) == 0) return ktx6mqtt::set_option(name, value, o.mqtt, error);
    long long n = 0;
    auto bad = [&](const char* what) { return bad_value(name, value, what, error); };
    // Options that name a file.
    static const struct {
        const char* name;
        std::string Options::*path;
        const char* needed;
    } kPaths[] = {
        {"plugin", &Options::plugin, "a path is needed"},
        {"settings", &Options::settings, "a path is needed"},
        {"check-settings", &Options::check_settings, "a path is needed"},
        {"alarms", &Options::alarms, "a path or - is needed"},
        {"log", &Options::log, "a path is needed"},
        {"history", &Options::history, "a path is needed"},
        {"metrics-file", &Options::metrics_file, "a path is needed"},
        {"units", &Options::unit_profile, "a path is needed"},
    };
    for (const auto& p : kPaths) {
        if (name != p.name) continue;
        if (value.empty()) return bad(p.needed);
        o.*p.path = value;
        return true;
    }
    if (name == "data-id") {
        if (!parse_integer(value, 0, 0xffffffffLL, n)) return bad("expected a number 0-4294967295");
        o.data_id = static_cast<std::uint32_t>(n);
    } else if (name == "rounds") {
        if (!parse_integer(value, 0, 1000000000LL, n)) return bad("expected a count (0: for ever)");
        o.rounds = static_cast<unsigned long>(n);
        o.rounds_given = true;
    } else if (name == "interval") {
        if (!parse_seconds(value, o.interval)) return bad("expected seconds, 0 to 86400");
    } else if (name == "output" || name == "keys" || name == "lang") {
        return set_choice(name, value, o, error);
    } else if (name == "signals") {
        o.signals = split_list(value);
        for (const auto& s : o.signals)
            if (s.empty()) return bad("expected signal names separated by commas");
    } else if (name == "view") {
        if (!parse_view(value, o.view)) return bad("expected all, summary, feeds, circuits or alarms");
        o.view_given = true;
    } else if (name == "read") {
        ReadRequest r;
        std::string why;
        if (!parse_read(value, r, why)) {
            error = "--read: " + why;
            return false;
        }
        o.reads.push_back(r);
    } else if (name == "serve") {
        std::string why;
        if (!web::parse_listen_address(value, o.serve_host, o.serve_port, why)) {
            error = "--serve: " + why;
            return false;
        }
        o.serve = true;
    } else if (name == "history-keep") {
        if (!parse_age_days(value, o.history_keep_days))
            return bad("expected days, more than 0, or an age: 7d, 12h, 30m");
    } else if (name == "history-max-size") {
        if (!parse_size(value, o.history_max_bytes))
            return bad("expected a size of 1M or more: bytes, or K, M, G, T (powers of 1024)");
    } else if (name == "write") {
        WriteRequest w;
        std::string why;
        if (!parse_write(value, w, why)) {
            error = "--write: " + why;
            return false;
        }
        o.writes.push_back(std::move(w));
    } else {
        return set_link_option(name, value, o, error);
    }
    return true;
}

// HOST, HOST:PORT, [IPV6] or [IPV6]:PORT; the port defaults to Modbus's 502.
bool parse_tcp_target(const std::string& value, std::string& host, int& port_number,
                      std::string& error) {
    auto bad = [&](const char* what) { return bad_value("tcp", value, what, error); };
    std::string port = "502";
    host = value;
    if (!value.empty() && value.front() == '[') {
        const auto close = value.find(']');
        if (close == std::string::npos || close == 1) return bad("expected [IPV6] or [IPV6]:PORT");
        host = value.substr(1, close - 1);
        const std::string rest = value.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return bad("expected [IPV6] or [IPV6]:PORT");
            port = rest.substr(1);
        }
    } else if (std::count(value.begin(), value.end(), ':') > 1) {
        error = "--tcp: '" + value + "' looks like an IPv6 address: write it [" + value +
                "] or [" + value + "]:502";
        return false;
    } else if (const auto colon = value.find(':'); colon != std::string::npos) {
        host = value.substr(0, colon);
        port = value.substr(colon + 1);
    }
    long long n = 0;
    if (host.empty()) return bad("expected HOST[:PORT]");
    if (!parse_integer(port, 1, 65535, n)) return bad("expected a port 1-65535");
    port_number = static_cast<int>(n);
    return true;
}

// One unit id, or several separated by commas: one device each on the same link.
bool parse_units(const std::string& value, std::vector<int>& units, std::string& error) {
    auto bad = [&](const char* what) { return bad_value("unit", value, what, error); };
    units.clear();
    long long n = 0;
    std::size_t start = 0;
    for (;;) {
        const auto comma = value.find(',', start);
        const std::string item =
            value.substr(start, comma == std::string::npos ? comma : comma - start);
        // 0 is the broadcast address: nothing answers a read there.
        if (comma == std::string::npos && start == 0) {
            if (!parse_integer(item, 1, 247, n)) return bad("expected a unit id 1-247");
        } else if (!parse_integer(item, 1, 247, n)) {
            return bad("expected unit ids 1-247, separated by commas");
        }
        if (std::find(units.begin(), units.end(), n) != units.end()) {
            error = "--unit: unit " + item + " is given twice";
            return false;
        }
        units.push_back(static_cast<int>(n));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return true;
}

bool set_link_option(const std::string& name, const std::string& value, Options& o,
                     std::string& error) {
    long long n = 0;
    auto bad = [&](const char* what) { return bad_value(name, value, what, error); };
    if (name == "serial") {
        if (value.empty()) return bad("a device path is needed");
        if (o.connection == Connection::Tcp) {
            error = "--serial and --tcp exclude each other";
            return false;
        }
        o.connection = Connection::Serial;
        o.link.serial_device = value;
    } else if (name == "tcp") {
        std::string host;
        int port = 0;
        if (!parse_tcp_target(value, host, port, error)) return false;
        if (o.connection == Connection::Serial) {
            error = "--serial and --tcp exclude each other";
            return false;
        }
        o.connection = Connection::Tcp;
        o.link.tcp_host = host;
        o.link.tcp_port = port;
    } else if (name == "baud") {
        if (!parse_integer(value, 50, 4000000, n)) return bad("expected a baud rate");
        o.link.baud = static_cast<int>(n);
        o.baud_given = true;
    } else if (name == "parity") {
        if (value != "N" && value != "E" && value != "O") return bad("expected N, E or O");
        o.link.parity = value[0];
    } else if (name == "stop-bits") {
        if (value != "1" && value != "2") return bad("expected 1 or 2");
        o.link.stop_bits = value[0] - '0';
    } else if (name == "unit") {
        if (!parse_units(value, o.units, error)) return false;
        o.link.unit = o.units.front();
    } else if (name == "timeout-ms") {
        if (!parse_integer(value, 1, 600000, n)) return bad("expected milliseconds, 1 to 600000");
        o.link.timeout_ms = static_cast<int>(n);
    } else if (name == "function") {
        if (value != "3" && value != "4") return bad("expected 3 or 4");
        o.link.read_function = value[0] - '0';
    }
    return true;
}

}  // namespace

bool parse_write(const std::string& text, WriteRequest& write, std::string& error) {
    const auto eq = text.find('=');
    if (eq == std::string::npos) {
        error = "expected ADDRESS=VALUE[,VALUE...], not '" + text + "'";
        return false;
    }
    long long n = 0;
    const std::string address = text.substr(0, eq);
    if (!parse_integer(address, 0, 0xffff, n)) {
        error = "register address must be 0-65535, not '" + address + "'";
        return false;
    }
    write.address = static_cast<int>(n);
    write.address_text = address;
    write.values.clear();
    std::string rest = text.substr(eq + 1);
    std::size_t start = 0;
    while (true) {
        const auto comma = rest.find(',', start);
        const std::string item = rest.substr(start, comma == std::string::npos ? comma : comma - start);
        if (!parse_integer(item, 0, 0xffff, n)) {
            error = "register value must be 0-65535, not '" + item + "'";
            return false;
        }
        write.values.push_back(static_cast<std::uint16_t>(n));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (static_cast<int>(write.values.size()) > kMaxWriteValues) {
        error = "at most " + std::to_string(kMaxWriteValues) + " values fit one write";
        return false;
    }
    if (write.address + static_cast<long long>(write.values.size()) > 0x10000) {
        error = "the values run past register 65535";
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
    if (!ktx6mqtt::check(o.mqtt, error)) return false;
    if (o.history_keep_days > 0 && o.history.empty()) {
        error = "--history-keep needs --history";
        return false;
    }
    if (o.history_max_bytes > 0 && o.history.empty()) {
        error = "--history-max-size needs --history";
        return false;
    }
    if (!o.signals.empty() && o.output != OutputMode::Csv) {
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
    if (!o.output_given) o.output = stdout_is_terminal ? OutputMode::Table : OutputMode::Jsonl;
    if (o.view_given && o.output != OutputMode::Table) {
        error = "--view chooses what --output table shows";
        return false;
    }
    return true;
}

}  // namespace

namespace {

// Chinese words when the locale asks for them, as gettext reads it.
bool locale_is_chinese() {
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(var);
        if (v && *v) return std::strncmp(v, "zh", 2) == 0;
    }
    return false;
}

}  // namespace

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
        const OptionDef* def = find_option(name);
        if (!def) {
            error = "unknown option --" + name + " (see --help)";
            return ParseResult::Error;
        }
        if (!def->has_value) {
            if (inline_value) {
                error = "--" + name + " takes no value";
                return ParseResult::Error;
            }
            if (name == "help") return ParseResult::Help;
            if (name == "version") return ParseResult::Version;
            if (name == "stats") o.stats = true;
            if (name == "rs485") o.link.rs485 = true;
            if (name.rfind("mqtt", 0) == 0 && !ktx6mqtt::set_option(name, "", o.mqtt, error))
                return ParseResult::Error;
            if (name == "verbose") o.verbose = true;
            if (name == "alarm-checks") o.alarm_checks = true;
            if (name == "verify") o.verify = true;
            if (name == "raw") o.raw = true;
            continue;
        }
        if (!inline_value) {
            if (i + 1 >= argc) {
                error = "--" + name + " needs a value";
                return ParseResult::Error;
            }
            value = argv[++i];
        }
        if (!set_option(name, value, o, error)) return ParseResult::Error;
    }

    return finish(o, stdout_is_terminal, error) ? ParseResult::Run : ParseResult::Error;
}

const char* usage_text() {
    static const std::string text = std::string(R"(Usage: ktx6-host [OPTIONS]

Loads the KTX6 plug-in, creates one device and polls the instrument as the
framework does. With no transport option it runs the demo: a simulated
instrument inside the process, polled over RTU on a pseudo-terminal pair at
115200 baud (--baud changes it).

Device:
  --plugin PATH         plug-in to load (default: the one built beside ktx6-host)
  --settings FILE       JSON settings with appSetting and thresholdSetting
                        (at most 1 MiB, nested at most 64 deep)
  --data-id N           the device's data id (default 1)
  --check-settings FILE
                        check a settings file against the settings schema,
                        warn about keys the plug-in does not read, and exit
Polling:
  --rounds N            rounds to run (default 1; 0: for ever)
  --interval SECONDS    time between round starts (default 1)
Output (standard output carries nothing else):
  --output MODE         json: the snapshot text after each completed round;
                        jsonl: one object per device and round, {"time",
                        "unit","data_id","round","values"} (default when
                        piped); csv: a header row, then one row per device
                        and round; table: a readable view (default on a
                        terminal); prom: the Prometheus text exposition
                        after each pass
  --signals NAME,...    the columns of --output csv, by name or id (default:
                        every signal)
  --view WHAT           what the table shows: all (default), summary, feeds,
                        circuits or alarms
  --raw                 the plug-in's numbers and names as published (register
                        counts, no units) in the table, jsonl and CSV, instead
                        of engineering values in their units (docs/signals.md)
  --keys id|name        what jsonl and CSV name values by: the signal's id
                        (default, feed_a.phase_a.voltage) or its published name
  --lang en|zh          the table's words in English or Chinese (default: zh
                        when the locale, LC_ALL, LC_MESSAGES or LANG, is zh_*)
  --units FILE          a unit profile (JSON) that replaces the default scales,
                        resolutions and units of signals by id or pattern, and
                        names the bits of the circuit state word
  --metrics-file FILE   the Prometheus text, replaced atomically after each
                        pass (for node_exporter's textfile collector)
  --serve [HOST:]PORT   the web view, its API and /metrics (HOST default
                        127.0.0.1); polls for ever unless --rounds is given
  --alarms FILE         one JSON line per alarm raised or cleared; - for
                        standard error
  --alarm-checks        with --alarms, also a line per alarm check
  --stats               bus counters on standard error at the end
  --log FILE            the plug-in's diagnostics (default: dropped)
  -v, --verbose         the plug-in's diagnostics on standard error
  --history FILE        SQLite database of every saved record; the newest one
                        is loaded into the device on start
  --history-keep AGE    delete records saved more than AGE ago as new ones
                        are saved: 7d, 12h, 30m, or days (fractions allowed)
  --history-max-size SIZE
                        keep the records within SIZE of the database (bytes,
                        or K, M, G: powers of 1024), deleting the oldest
)") + ktx6mqtt::usage_lines() + R"(Writes:
  --write ADDR=V[,V...] write one register (code 206) or several (code 210)
                        and print the outcome; without --rounds, no polling
  --verify              read the written registers back; exit 3 if they differ
Bench:
  --read ADDR[,COUNT]   read COUNT raw registers (default 1) from each unit and
                        print them in decimal and hex; without --rounds, no
                        polling
Transport:
  --serial DEVICE       RTU on a serial device
    --baud N            (default 9600)  --parity N|E|O (default N)
    --stop-bits 1|2     (default 1)     --rs485  switch the port to RS-485 mode
  --tcp HOST[:PORT]     Modbus TCP (port 502 by default); IPv6 as [::1]:502
  --unit N[,N...]       unit id (default 1); several: one device each on the
                        same link, polled in turn, data ids --data-id, +1, ...
  --timeout-ms N        reply timeout (default 1000)
  --function 3|4        read holding (3, default) or input (4) registers
  -h, --help, --version

  ktx6-host history FILE [--help]  the records of a history database, decoded
  ktx6-host energy FILE [--help]   consumption per circuit, feed and period

Exit status: 0 success; 1 runtime failure (plug-in, link, history, files);
2 bad options or settings; 3 a write not confirmed or not read back;
4 no round completed (or a --read failed); 5 a record could not be saved to
the history, or an alarm event could not be taken into the MQTT outbox. When
several apply, the first in this list.
)";
    return text.c_str();
}

}  // namespace ktx6host
