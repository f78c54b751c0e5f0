/*
 * Turns option names and values into fields of Options, and prints the help, from one table of
 * rows. A caller finds a row by name with find_option_row and calls its set, which parses the
 * value, often through the helpers of option_values, and writes the result or returns false with a
 * message in error. Several options share one setter, which then picks its branch by name.
 * option_help walks the same rows, so their order in kRows is the order of the printed text.
 * Fields ending in _given record that an option was given, apart from its value.
 */
#include "tools/ktx6-host/option_table.h"

#include <vector>

#include "tools/ktx6-host/option_values.h"
#include "tools/ktx6-host/output_registry.h"
#include "tools/ktx6-host/subcommands.h"
#include "web/server.h"

namespace ktx6host {

namespace {

using Layout = OptionRow::Layout;
using Setter = bool (*)(const std::string&, const std::string&, Options&, std::string&);

// The help's columns: options from 2, their help from 24.
constexpr std::size_t kHelpColumn = 24;
// Handed to output_formats_help with an indent of 0, because option_help adds the indent to column
// 24 itself. Counted from there, 52 characters end at column 76. The rows written out by hand
// carry their own line breaks and do not use it.
constexpr std::size_t kHelpWidth = 52;

// A path that may not be empty.
template <std::string Options::*field>
bool set_path(const std::string& name, const std::string& value, Options& o, std::string& error) {
    // An empty string in such a field can mean that the option was not given: MqttOutput::open,
    // for one, reads an empty history that way. So an empty path must not pass as a value.
    if (value.empty()) return bad_value(name, value, "a path is needed", error);
    // The field is a template argument, so set_path<&Options::log> and set_path<&Options::history>
    // are two plain functions that fit the row's function pointer. Given twice, an option keeps
    // its last path.
    o.*field = value;
    return true;
}

template <bool Options::*field>
bool set_flag(const std::string&, const std::string&, Options& o, std::string&) {
    // The value is ignored, since a flag's setter is handed an empty one. The setter can turn a
    // flag on but not off again.
    o.*field = true;
    return true;
}

bool set_mqtt(const std::string& name, const std::string& value, Options& o, std::string& error) {
    // The name goes on unchanged, prefix included, as in "mqtt-qos". A new MQTT row therefore also
    // needs set_option to know its name; nothing in this table maps names to the fields of o.mqtt.
    return ktx6mqtt::set_option(name, value, o.mqtt, error);
}

// A row that only prints.
OptionRow text(const char* lines) { return {nullptr, nullptr, lines, nullptr, Layout::Text}; }

// Shared by the rows whose value is a number, a duration or a size. The branch is chosen by name,
// and a name that no branch tests falls through to true with nothing set, so a new row using this
// setter needs a branch here as well.
bool set_number(const std::string& name, const std::string& value, Options& o, std::string& error) {
    long long n = 0;
    if (name == "data-id") {
        // The upper bound is the largest 32-bit value, so the cast below loses nothing. n has to
        // be wider than 32 bits for the range check to come before the narrowing.
        if (!parse_integer(value, 0, 0xffffffffLL, n))
            return bad_value(name, value, "expected a number 0-4294967295", error);
        o.data_id = static_cast<std::uint32_t>(n);
    } else if (name == "rounds") {
        if (!parse_integer(value, 0, 1000000000LL, n))
            return bad_value(name, value, "expected a count (0: for ever)", error);
        // The limit of 1000000000 fits even where unsigned long has 32 bits, so this cast keeps
        // the value.
        o.rounds = static_cast<unsigned long>(n);
        // Recorded apart from the number, because --rounds 1 and no --rounds at all leave the same
        // count. The help promises different behaviour for --serve, --read and --write when the
        // option is given.
        o.rounds_given = true;
    } else if (name == "interval") {
        // parse_seconds writes its result on success alone, so a refused value leaves the interval
        // as it was. The same holds for the backoff, age and size parsers used below.
        if (!parse_seconds(value, o.interval)) return bad_value(name, value, "expected seconds, 0 to 86400", error);
    } else if (name == "unit-backoff-max") {
        if (!parse_seconds(value, o.unit_backoff_max))
            return bad_value(name, value, "expected seconds, 0 to 86400", error);
        o.unit_backoff_given = true;
    } else if (name == "history-keep") {
        if (!parse_age_days(value, o.history_keep_days))
            return bad_value(name, value, "expected days, more than 0, or an age: 7d, 12h, 30m", error);
    } else if (name == "history-max-size") {
        if (!parse_size(value, o.history_max_bytes))
            return bad_value(name, value,
                             "expected a size of 1M or more: bytes, or K, M, G, T (powers of 1024)", error);
    }
    return true;
}

bool set_output(const std::string& name, const std::string& value, Options& o, std::string& error) {
    // The text for the error is a temporary string. Its c_str() stays valid until the whole call
    // has returned, and by then bad_value has copied it into error.
    if (!find_output_format(value))
        return bad_value(name, value, ("expected " + output_format_names()).c_str(), error);
    o.output = value;
    o.output_given = true;
    return true;
}

bool set_view(const std::string& name, const std::string& value, Options& o, std::string& error) {
    if (name == "signals") {
        // split_list keeps empty items, which is what lets the loop catch "a,,b" and a trailing
        // comma. An empty value gives one empty item and is refused too. Names are not checked
        // against the known signals here. The list is stored before the check, so a false return
        // can leave a refused list in o.signals.
        o.signals = split_list(value);
        for (const auto& s : o.signals)
            if (s.empty()) return bad_value(name, value, "expected signal names separated by commas", error);
        return true;
    }
    if (name == "keys") {
        if (value == "id") o.keys = catalogue::Keys::Id;
        else if (value == "name") o.keys = catalogue::Keys::Name;
        else return bad_value(name, value, "expected id or name", error);
        return true;
    }
    if (name == "lang") {
        if (value != "en" && value != "zh") return bad_value(name, value, "expected en or zh", error);
        // Written for both values, so --lang en also clears a true that was there before, whether
        // from an earlier --lang or from a default.
        o.lang_zh = value == "zh";
        return true;
    }
    // Reached by any name not handled above, which in the table is "view" alone. A new row that
    // uses this setter needs its own branch before this point, or its value is read as a view.
    if (!parse_view(value, o.view))
        return bad_value(name, value, "expected all, summary, feeds, circuits or alarms", error);
    o.view_given = true;
    return true;
}

// --read, --write and --serve: a reader of their own says what is wrong.
bool set_request(const std::string& name, const std::string& value, Options& o, std::string& error) {
    // The parsers called here put their reason in why without the option's name. The name is added
    // once, at the end, giving for example "--read: the registers run past 65535".
    std::string why;
    bool ok = false;
    if (name == "read") {
        ReadRequest r;
        // Requests are appended, so --read may be repeated and the requests keep the order of the
        // command line. parse_read may have filled r in part when it fails, which does no harm
        // because r is then dropped.
        if ((ok = parse_read(value, r, why))) o.reads.push_back(r);
    } else if (name == "write") {
        WriteRequest w;
        if ((ok = parse_write(value, w, why))) o.writes.push_back(std::move(w));
    } else if ((ok = web::parse_listen_address(value, o.serve_host, o.serve_port, why))) {
        // Set after the address has parsed. This branch takes whatever is neither "read" nor
        // "write", so it relies on "serve" being the one other name that uses this setter.
        o.serve = true;
    }
    if (!ok) error = "--" + name + ": " + why;
    return ok;
}

// Chooses the link. Each branch looks at o.connection, which the other one sets, so the two
// options exclude each other in either order on the command line. The same option given twice is
// allowed, and the later value replaces the earlier one.
bool set_transport(const std::string& name, const std::string& value, Options& o, std::string& error) {
    if (name == "serial") {
        if (value.empty()) return bad_value(name, value, "a device path is needed", error);
        if (o.connection == Connection::Tcp) {
            error = "--serial and --tcp exclude each other";
            return false;
        }
        o.connection = Connection::Serial;
        o.link.serial_device = value;
        return true;
    }
    // Parsed into locals, because parse_tcp_target writes the host before it has checked the port.
    // o.link changes once the target is valid and no serial device was chosen. A malformed target
    // is reported ahead of the conflict with --serial.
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
    return true;
}

bool set_line(const std::string& name, const std::string& value, Options& o, std::string& error) {
    long long n = 0;
    // Carries the four arguments that stay the same, so each check below gives just its own
    // wording. It returns false, as bad_value does, and can be returned directly.
    auto bad = [&](const char* what) { return bad_value(name, value, what, error); };
    if (name == "baud") {
        if (!parse_integer(value, 50, 4000000, n)) return bad("expected a baud rate");
        o.link.baud = static_cast<int>(n);
        // Lets --baud 9600 be told apart from no --baud. The help gives the demo a speed of its
        // own, 115200, which --baud changes.
        o.baud_given = true;
    } else if (name == "parity") {
        if (value != "N" && value != "E" && value != "O") return bad("expected N, E or O");
        // The check above has left a string of exactly one letter, so its first character is the
        // whole value.
        o.link.parity = value[0];
    } else if (name == "stop-bits") {
        if (value != "1" && value != "2") return bad("expected 1 or 2");
        // The text is "1" or "2" by now, so subtracting '0' gives the number: '2' - '0' is 2. The
        // read function below is converted in the same way.
        o.link.stop_bits = value[0] - '0';
    } else if (name == "rs485") {
        o.link.rs485 = true;
    } else if (name == "unit") {
        // The whole list is kept in o.units, while o.link.unit takes its first entry: --unit 3,7
        // gives the units 3 and 7 and the link unit 3. front() needs a list that is not empty, and
        // parse_units returns true after adding at least one.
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

// Indented by option_help, as every row's lines are.
std::string output_help() { return output_formats_help(0, kHelpWidth); }
// A blank line, the subcommands, and the blank line before the exit status.
std::string subcommand_lines() { return "\n" + subcommand_help(); }


// The rows, in the help's order.
const std::vector<OptionRow> kRows = {
    text("Usage: ktx6-host [OPTIONS]\n"
         "\n"
         "Loads the KTX6 plug-in, creates one device and polls the instrument as the\n"
         "framework does. With no transport option it runs the demo: a simulated\n"
         "instrument inside the process, polled over RTU on a pseudo-terminal pair at\n"
         "115200 baud (--baud changes it).\n"
         "\n"
         "Device:"),
    {"plugin", "PATH", "plug-in to load (default: the one built beside ktx6-host)", set_path<&Options::plugin>},
    {"settings", "FILE", "JSON settings with appSetting and thresholdSetting\n"
                         "(at most 1 MiB, nested at most 64 deep)", set_path<&Options::settings>},
    {"data-id", "N", "the device's data id (default 1)", set_number},
    {"check-settings", "FILE", "check a settings file against the settings schema,\n"
                               "warn about keys the plug-in does not read, and exit",
     set_path<&Options::check_settings>, Layout::Below},
    {"config", "FILE", "a site file (TOML, docs/site.md): its buses polled side\n"
                       "by side, one thread each, in place of one bus, with\n"
                       "its outputs (serve, mqtt, history, metrics-file)",
     set_path<&Options::config>},
    {"check-config", "FILE", "check a site file, say what it holds, and exit",
     set_path<&Options::check_config>, Layout::Below},
    text("Polling:"),
    {"rounds", "N", "rounds to run (default 1; 0: for ever)", set_number},
    {"interval", "SECONDS", "time between round starts (default 1)", set_number},
    {"unit-backoff-max", "SECONDS", "with several units, one that failed 2 rounds in a row\n"
                                    "is left out and tried again after 2 s, then 4 s, ...\n"
                                    "at most this long (default 60; 0: never left out)",
     set_number, Layout::Below},
    text("Output (standard output carries nothing else):"),
    {"output", "MODE", "", set_output, Layout::Column, 0, output_help},
    {"signals", "NAME,...", "the columns of --output csv, by name or id (default:\n"
                            "every signal)", set_view},
    {"view", "WHAT", "what the table shows: all (default), summary, feeds,\n"
                     "circuits or alarms", set_view},
    {"raw", nullptr, "the plug-in's numbers and names as published (register\n"
                     "counts, no units) in the table, jsonl and CSV, instead\n"
                     "of engineering values in their units (docs/signals.md)", set_flag<&Options::raw>},
    {"keys", "id|name", "what jsonl and CSV name values by: the signal's id\n"
                        "(default, feed_a.phase_a.voltage) or its published name", set_view},
    {"lang", "en|zh", "the table's words in English or Chinese (default: zh\n"
                      "when the locale, LC_ALL, LC_MESSAGES or LANG, is zh_*)", set_view},
    {"units", "FILE", "a unit profile (JSON) that replaces the default scales,\n"
                      "resolutions and units of signals by id or pattern, and\n"
                      "names the bits of the circuit state word", set_path<&Options::unit_profile>},
    {"metrics-file", "FILE", "the Prometheus text, replaced atomically after each\n"
                             "pass (for node_exporter's textfile collector)", set_path<&Options::metrics_file>},
    {"serve", "[HOST:]PORT", "the web view, its API and /metrics (HOST default\n"
                             "127.0.0.1); polls for ever unless --rounds is given", set_request},
    {"alarms", "FILE", "one JSON line per alarm raised or cleared; - for\n"
                       "standard error", [](const std::string& name, const std::string& value, Options& o,
                                            std::string& error) {
         // A lambda without captures converts to the plain function pointer that a row holds; one
         // with a capture would not compile here. It differs from set_path in its message alone,
         // which also mentions "-".
         if (value.empty()) return bad_value(name, value, "a path or - is needed", error);
         o.alarms = value;
         return true;
     }},
    {"alarm-checks", nullptr, "with --alarms, also a line per alarm check", set_flag<&Options::alarm_checks>},
    {"stats", nullptr, "bus counters on standard error at the end", set_flag<&Options::stats>},
    {"log", "FILE", "the plug-in's diagnostics (default: dropped)", set_path<&Options::log>},
    {"verbose", nullptr, "the plug-in's diagnostics on standard error", set_flag<&Options::verbose>,
     Layout::Column, 'v'},
    {"history", "FILE", "SQLite database of every saved record; the newest one\n"
                        "is loaded into the device on start", set_path<&Options::history>},
    {"history-keep", "AGE", "delete records saved more than AGE ago as new ones\n"
                            "are saved: 7d, 12h, 30m, or days (fractions allowed)", set_number},
    {"history-max-size", "SIZE", "keep the records within SIZE of the database (bytes,\n"
                                 "or K, M, G: powers of 1024), deleting the oldest", set_number},
    text("MQTT (snapshots, alarm events and status to a broker; docs/mqtt.md):"),
    {"mqtt", "URL", "mqtt://HOST[:PORT] (1883) or mqtts://HOST[:PORT] (8883)", set_mqtt},
    {"mqtt-topic", "PREFIX", "topics PREFIX/DATA_ID/snapshot|alarm|status (default ktx6)", set_mqtt},
    {"mqtt-qos", "0|1", "QoS of the snapshots (default 0); alarm events and\n"
                        "status always QoS 1", set_mqtt},
    {"mqtt-user", "NAME", "user name for the broker", set_mqtt},
    {"mqtt-password-file", "FILE", "the password, on the file's first line", set_mqtt},
    {"mqtt-ca", "FILE", "CA certificate that the mqtts:// broker's must chain to\n"
                        "(default: the system's certificate store)", set_mqtt},
    {"mqtt-insecure", nullptr, "mqtts:// without checking the broker's certificate", set_mqtt},
    {"mqtt-client-id", "ID", "(default ktx6-HOSTNAME-MACHINE-DATA_ID, MACHINE a\n"
                             "hash of /etc/machine-id)", set_mqtt},
    {"mqtt-outbox", "FILE", "SQLite file of the events waiting for the broker\n"
                            "(default: the --history database, else\n"
                            "~/.local/state/ktx6-host/mqtt-outbox.db)", set_mqtt},
    {"mqtt-outbox-max", "N", "events kept waiting per device (default 10000); the\n"
                             "oldest beyond it are dropped and counted", set_mqtt},
    // Refused with a pointer to the file: a password on the command line is
    // visible to every user of the machine.
    {"mqtt-password", "PASSWORD", "", set_mqtt, Layout::Hidden},
    text("Writes:"),
    {"write", "ADDR=V[,V...]", "write one register (code 206) or several (code 210)\n"
                               "and print the outcome; without --rounds, no polling", set_request},
    {"verify", nullptr, "read the written registers back; exit 3 if they differ", set_flag<&Options::verify>},
    {"control-socket", "PATH", "take writes while polling on this Unix socket (0600,\n"
                               "the runner's user and root only): ktx6-host write", set_path<&Options::control_socket>},
    text("Bench:"),
    {"read", "ADDR[,COUNT]", "read COUNT raw registers (default 1) from each unit and\n"
                             "print them in decimal and hex; without --rounds, no\n"
                             "polling", set_request},
    text("Transport:"),
    {"serial", "DEVICE", "RTU on a serial device", set_transport},
    {"baud", "N",
     "    --baud N            (default 9600)  --parity N|E|O (default N)\n"
     "    --stop-bits 1|2     (default 1)     --rs485  switch the port to RS-485 mode",
     set_line, Layout::Text},
    {"parity", "N|E|O", "", set_line, Layout::Hidden},
    {"stop-bits", "1|2", "", set_line, Layout::Hidden},
    {"rs485", nullptr, "", set_line, Layout::Hidden},
    {"tcp", "HOST[:PORT]", "Modbus TCP (port 502 by default); IPv6 as [::1]:502", set_transport},
    {"unit", "N[,N...]", "unit id (default 1); several: one device each on the\n"
                         "same link, polled in turn, data ids --data-id, +1, ...", set_line},
    {"timeout-ms", "N", "reply timeout (default 1000)", set_line},
    {"function", "3|4", "read holding (3, default) or input (4) registers", set_line},
    {"help", nullptr, "  -h, --help, --version", nullptr, Layout::Text},
    {"version", nullptr, "", nullptr, Layout::Hidden},
    {nullptr, nullptr, "", nullptr, Layout::Text, 0, subcommand_lines},
    text("Exit status: 0 success; 1 runtime failure (plug-in, link, history, files);\n"
         "2 bad options or settings; 3 a write not confirmed or not read back;\n"
         "4 no round completed (or a --read failed); 5 a record could not be saved to\n"
         "the history, or an alarm event could not be taken into the MQTT outbox. When\n"
         "several apply, the first in this list."),
};

// kRows is a vector filled while the program's static objects are initialised, so the table must
// not be used from a static initialiser in another source file, where it may still be empty. It is
// const afterwards, which keeps pointers to its rows valid until the program ends.
const std::vector<OptionRow>& rows() { return kRows; }

}  // namespace

const OptionRow* find_option_row(const std::string& name) {
    // Rows that are just printed have a null name and must be skipped before the comparison, since
    // comparing a string with a null pointer is undefined. Hidden rows are found like the rest. If
    // two rows had the same name, the first would win.
    for (const OptionRow& row : rows())
        if (row.name && name == row.name) return &row;
    return nullptr;
}

// Builds the whole text in one pass. A row in the Column or Below layout must have a name, because
// it is joined to "--" below; a Text row needs none.
std::string option_help() {
    std::string out;
    const std::string indent(kHelpColumn, ' ');
    for (const OptionRow& row : rows()) {
        // Tested first, so a hidden row's help is not looked at and its generator, if it had one,
        // would not run.
        if (row.layout == Layout::Hidden) continue;
        // A generator takes the place of the fixed text, and runs again at each call. A row
        // without one needs a help pointer that is not null, if only to "", because a string is
        // made from it.
        std::string help = row.generated ? row.generated() : std::string(row.help);
        if (row.layout == Layout::Text) {
            // Text goes out with one newline added and no indent, so such a row's own string has
            // to carry any leading spaces, as the one for --baud does.
            out += help + "\n";
            continue;
        }
        std::string head = "  ";
        // The short name comes before the long one, so --verbose has the head "  -v, --verbose":
        // 15 characters, with 9 spaces to follow up to column 24.
        if (row.short_name) head += std::string("-") + row.short_name + ", ";
        head += std::string("--") + row.name + (row.value ? std::string(" ") + row.value : "");
        // Generated help may end in a newline. Left in, it would make the loop below add one more
        // line holding nothing but the indent.
        if (!help.empty() && help.back() == '\n') help.pop_back();
        // Each line of the help after the first starts at the help's column.
        std::string body;
        // Splits the help at its newlines. "a\nb" becomes "a", a newline, 24 spaces, "b" and a
        // newline. The indent is added after a line that has a successor, so the first line has
        // none and its place is filled below. An empty help still gives one newline, which ends
        // the head's line.
        for (std::size_t start = 0;;) {
            const auto end = help.find('\n', start);
            body += help.substr(start, end == std::string::npos ? end : end - start) + "\n";
            if (end == std::string::npos) break;
            start = end + 1;
            body += indent;
        }
        // A head of 23 characters, such as "  --control-socket PATH", still leaves one space
        // before the help. At 24 the two would touch, and beyond that the subtraction below would
        // wrap round to a huge count, so those heads get their help on the next line: "
        // --history-max-size SIZE" has 25.
        if (row.layout == Layout::Below || head.size() >= kHelpColumn)
            out += head + "\n" + indent + body;
        else
            out += head + std::string(kHelpColumn - head.size(), ' ') + body;
    }
    return out;
}

}  // namespace ktx6host
