// Command line of ktx6-host, parsed into one plain structure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "catalogue/values.h"
#include "host/runtime/link.h"
#include "mqtt/settings.h"

namespace ktx6host {

// What the table shows (--view).
enum class View { All, Summary, Feeds, Circuits, Alarms };

// How the runner reaches the instrument.
enum class Connection { Demo, Serial, Tcp };

// Baud rate of the in-process demo instrument: a round at 9600 baud spends
// about five seconds on the wire, at this rate a fraction of one.
constexpr int kDemoBaud = 115200;

// Protocol limit of one multiple-register write.
constexpr int kMaxWriteValues = standin::kMaxWriteRegisters;
// And of one read.
constexpr int kMaxReadValues = standin::kMaxReadRegisters;

struct WriteRequest {
    int address = 0;
    std::string address_text;           // as given on the command line
    std::vector<std::uint16_t> values;  // one: code 206; several: code 210
};

// --read ADDR[,COUNT]: raw registers, not through the plug-in.
struct ReadRequest {
    int address = 0;
    int count = 1;
};

struct Options {
    std::string plugin;     // empty: the plug-in built beside the runner
    std::string settings;   // empty: no settings (an empty JSON object)
    std::string check_settings;  // a settings file to validate, instead of a run
    std::string config;          // a site file (TOML): its buses instead of one
    std::string check_config;    // a site file to check, instead of a run
    std::uint32_t data_id = 1;
    unsigned long rounds = 1;   // 0: for ever
    bool rounds_given = false;
    bool poll = true;           // false: --write alone, no rounds
    double interval = 1.0;      // seconds between round starts
    // The longest wait before a unit of several that stopped answering is
    // tried again; 0: every unit every round. Given, it outranks the site file's.
    double unit_backoff_max = 60.0;
    bool unit_backoff_given = false;
    bool output_given = false;
    std::string output = "json";  // the name of a format of output_registry.h
    std::vector<std::string> signals;  // --output csv: the columns; empty: every signal
    View view = View::All;
    bool view_given = false;
    std::string alarms;         // empty: none; "-": standard error
    bool alarm_checks = false;  // every check line, not only raised and cleared
    std::string log;            // the plug-in's diagnostics; empty: dropped (or -v)
    bool verbose = false;       // -v: the plug-in's diagnostics on standard error
    std::string history;        // empty: no history database
    double history_keep_days = 0;  // 0: keep every record
    std::int64_t history_max_bytes = 0;  // the rows' pages at most; 0: no bound
    bool stats = false;
    bool raw = false;           // the plug-in's numbers as published, no units
    catalogue::Keys keys = catalogue::Keys::Id;  // what jsonl and CSV key values by
    std::string unit_profile;   // --units: a unit profile file; empty: the default one
    bool lang_zh = false;       // --lang zh (default: from the locale)
    std::string metrics_file;   // empty: none; the Prometheus text, replaced after each pass
    bool serve = false;         // the web view
    std::string serve_host = "127.0.0.1";
    int serve_port = 0;
    std::vector<WriteRequest> writes;
    std::string control_socket;  // empty: none; writes asked for while polling
    bool verify = false;        // read the written registers back
    std::vector<ReadRequest> reads;

    Connection connection = Connection::Demo;
    bool baud_given = false;
    standin::LinkOptions link;  // link.unit: the first of `units`
    // The instruments polled on the link, one device each, in this order;
    // device k has data id data_id + k.
    std::vector<int> units{1};

    ktx6mqtt::Settings mqtt;  // --mqtt and its options
};

enum class ParseResult { Run, Help, Version, Error };

// Fills `options` from the arguments; on Error, `error` holds one line.
// `stdout_is_terminal` chooses the default output (table on a terminal).
ParseResult parse_options(int argc, const char* const* argv, bool stdout_is_terminal,
                          Options& options, std::string& error);

// "ADDRESS=VALUE[,VALUE...]", decimal or 0x-hexadecimal numbers.
bool parse_write(const std::string& text, WriteRequest& write, std::string& error);

const char* usage_text();

// Chinese words when the locale asks for them, as gettext reads it.
bool locale_is_chinese();

// The MQTT settings and the history's limits against --mqtt and --history
// (with --config, against the site file's, once read).
bool check_outputs(const Options& o, std::string& error);

}  // namespace ktx6host
