// ktx6-host history FILE: the stored records, decoded by the plug-in, as a
// table, CSV or JSON lines.
#include "tools/ktx6-host/history_command.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "catalogue/values.h"
#include "output/csv.h"
#include "output/envelope.h"
#include "output/iso_time.h"
#include "history/history.h"
#include "history/history_decode.h"
#include "standin/plugin_loader.h"
#include "tools/ktx6-host/options.h"
#include "tools/ktx6-host/plugin_path.h"
#include "tools/ktx6-host/streams.h"
#include "tools/ktx6-host/signal_names.h"

namespace ktx6host {

namespace {

// kSkipped is for a run that finished but left rows out, so a script can tell it from a complete
// one and from a failure.
enum Exit { kOk = 0, kFailure = 1, kUsage = 2, kSkipped = 5 };
enum class Format { Table, Csv, Jsonl };

// The table's columns when no --signals are given: the climate and each feed's
// total power; the rest of a record is one --signals or --format away.
const char* const kTableDefault[] = {"柜内温度", "柜内湿度", "A面进线-总有功功率",
                                     "B面进线-总有功功率"};
// The column counting what is in alarm in a record: the incoming-line alarms
// that are "告警" and the circuits whose state word is not 0.
constexpr const char* kAlarmColumn = "alarms";

constexpr const char* kUsageText = R"(Usage: ktx6-host history FILE [OPTIONS]

Shows the records of a history database (--history FILE of a run), each
decoded by the plug-in itself: a scratch device loads the record
(LoadFromCache) and hands out its snapshot (code 801). Opens no link and
never writes to FILE. Each row's time is when the record was saved (UTC).

  --data-id N             only this device's records
  --since TIME            records saved at or after TIME
  --until TIME            records saved at or before TIME
                          TIME: ISO 8601, 2026-12-18, 2026-12-18T17:35,
                          2026-12-18T17:35:02.123Z, ...+01:00; no zone: UTC;
                          years 0000-9999; --since no later than --until
  --signals NAME[,NAME...]  these signals only, by name or id (default:
                          every signal for csv and jsonl; the climate, the
                          feeds' total power and the count of alarms, the
                          circuits' among them, for table)
  --format table|csv|jsonl  default: table on a terminal, jsonl otherwise
  --raw                   the plug-in's numbers and names as published,
                          instead of engineering values in their units
  --keys id|name          what jsonl and csv name values by (default id)
  --lang en|zh            the table's headings: English labels, or the
                          published Chinese names (default: from the locale)
  --plugin PATH           plug-in to decode with (default: the one built
                          beside ktx6-host)
  --log FILE              the plug-in's diagnostic lines (default: dropped)

Exit status: 0 done; 1 the database or the plug-in could not be opened;
2 bad options; 5 some rows were skipped (not a whole record, or the
checksum failed), each named on standard error.
)";

void fail_line(const std::string& message) {
    std::fprintf(stderr, "ktx6-host history: %s\n", message.c_str());
}

// What parse fills. signals holds the texts as typed, names or ids, until history_main has the
// plug-in's list to match them against. format_given separates a chosen table from the initial
// value.
struct HistoryOptions {
    std::string file, plugin, log;
    HistoryFilter filter;
    std::vector<std::string> signals;
    bool format_given = false;
    Format format = Format::Table;
    bool raw = false;
    catalogue::Keys keys = catalogue::Keys::Id;
    bool zh = locale_is_chinese();  // --lang
};

// --since after --until selects nothing: said, rather than an empty answer.
bool bounds_in_order(const HistoryFilter& f) {
    // Both in the one text form, so their order is that of the texts.
    if (f.since.empty() || f.until.empty() || f.since <= f.until) return true;
    fail_line("--since " + f.since + " is later than --until " + f.until +
              ": no record can be between them");
    return false;
}

// Keeps empty pieces so that the caller can refuse them: "a,,b" gives "a", "" and "b", and an
// empty text gives one empty piece. For the last piece the count is npos, which takes the rest of
// the text.
std::vector<std::string> split_commas(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const auto comma = text.find(',', start);
        out.push_back(text.substr(start, comma == std::string::npos ? comma : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

// -1: usage error (message printed), 0: run, 1: help printed.
int parse(int argc, char** argv, HistoryOptions& o) {
    // Starts after the subcommand's name. An argument without two leading dashes is the database,
    // and a second one is refused rather than replacing the first.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") return 1;
        if (arg.compare(0, 2, "--") != 0) {
            if (!o.file.empty()) {
                fail_line("one FILE only, not also '" + arg + "' (see --help)");
                return -1;
            }
            o.file = arg;
            continue;
        }
        std::string name = arg.substr(2), value;
        // Takes no value, so it is handled before the next argument could be read as one.
        if (name == "raw") {
            o.raw = true;
            continue;
        }
        // Splits --keys=name at the first '=', so the value may contain more of them; otherwise
        // the next argument is the value and is stepped over.
        const auto eq = name.find('=');
        if (eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            fail_line("--" + name + " needs a value (see --help)");
            return -1;
        }
        // Defined inside the loop so that it can quote the current option and value.
        auto bad = [&](const char* what) {
            fail_line("--" + name + ": " + what + ", not '" + value + "'");
            return -1;
        };
        if (name == "data-id") {
            char* end = nullptr;
            errno = 0;
            // Base 0 lets the id be written in hexadecimal too: 0x10 is 16. By the same rule a
            // leading zero means octal, so 010 is 8.
            const unsigned long long n = std::strtoull(value.c_str(), &end, 0);
            // The sign is tested because strtoull accepts a minus and wraps the number round to a
            // large positive one. errno catches what is too long for 64 bits, and the last test
            // what is too long for a data id.
            if (value.empty() || value[0] == '-' || *end || errno || n > 0xffffffffULL)
                return bad("expected a number 0-4294967295");
            o.filter.data_id = static_cast<std::uint32_t>(n);
        } else if (name == "since" || name == "until") {
            // The filter gets the text parse_iso made and not the one typed, which gives both
            // limits the same form for the comparison in bounds_in_order.
            std::string t;
            if (!ktx6out::parse_iso(value, t))
                return bad("expected an ISO 8601 time in the years 0000-9999");
            (name == "since" ? o.filter.since : o.filter.until) = t;
        } else if (name == "signals") {
            // Only empty names are refused here. Whether a name exists is known once the plug-in
            // is loaded, in history_main.
            o.signals = split_commas(value);
            for (const auto& s : o.signals)
                if (s.empty()) return bad("expected signal names separated by commas");
        } else if (name == "format") {
            if (value == "table") o.format = Format::Table;
            else if (value == "csv") o.format = Format::Csv;
            else if (value == "jsonl") o.format = Format::Jsonl;
            else return bad("expected table, csv or jsonl");
            o.format_given = true;
        } else if (name == "keys") {
            if (value == "id") o.keys = catalogue::Keys::Id;
            else if (value == "name") o.keys = catalogue::Keys::Name;
            else return bad("expected id or name");
        } else if (name == "lang") {
            if (value == "en" || value == "zh") o.zh = value == "zh";
            else return bad("expected en or zh");
        } else if (name == "plugin") {
            o.plugin = value;
        } else if (name == "log") {
            o.log = value;
        } else {
            fail_line("unknown option --" + name + " (see --help)");
            return -1;
        }
    }
    if (o.file.empty()) {
        fail_line("a history database FILE is needed (see --help)");
        return -1;
    }
    // The order is checked last, as --until may come before --since on the command line.
    return bounds_in_order(o.filter) ? 0 : -1;
}

// One scalar as JSON writes it: numbers exactly, strings as they are.
std::string scalar_text(const Json::Value& v) { return ktx6out::csv_field(&v); }

// Terminal columns of UTF-8 text: CJK and full-width characters take two.
std::size_t display_width(const std::string& s) {
    // Counts characters by the lead byte of each. "A面" is four bytes but three columns: 'A' takes
    // one, and the lead byte 0xE9 starts a three-byte character that decodes to U+9762, inside the
    // range 2E80 to A4CF, and takes two.
    std::size_t w = 0;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        // A text cut off in the middle of a character must not make the loop or the decoding below
        // read past its end.
        if (i + len > s.size()) len = s.size() - i;
        bool wide = false;
        if (len == 3) {
            // Four bits come from the lead byte and six from each of the two that follow, which is
            // how UTF-8 packs a three-byte character.
            const unsigned cp = ((c & 0x0Fu) << 12) |
                                ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
                                (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
            wide = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
                   (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                   (cp >= 0xFF00 && cp <= 0xFF60) || (cp >= 0xFFE0 && cp <= 0xFFE6);
        }
        w += wide ? 2 : 1;
        i += len;
    }
    return w;
}

// Pads by columns on the terminal, which printf's field width cannot do because it counts bytes,
// and Chinese headings would then push the columns out of line.
std::string pad(const std::string& s, std::size_t width, bool right) {
    const std::size_t w = display_width(s);
    // Both widths are unsigned, so a text wider than its column is compared first; the bare
    // difference would wrap round to a huge count.
    const std::string fill(width > w ? width - w : 0, ' ');
    return right ? fill + s : s + fill;
}

// A table cell: whole numbers as they are, others to three decimals.
std::string table_text(const Json::Value& v) {
    // JsonCpp's isDouble is also true for integers, so numbers of either kind come through here:
    // 230.0 prints as 230 and 21.5 as 21.500. Texts and other values go to scalar_text.
    if (v.isDouble()) {
        const double d = v.asDouble();
        char buf[64];
        if (d == static_cast<double>(static_cast<long long>(d)) && d > -1e15 && d < 1e15)
            std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(d));
        else
            std::snprintf(buf, sizeof buf, "%.3f", d);
        return buf;
    }
    return scalar_text(v);
}

bool write_ok(FILE* out) { return !std::ferror(out); }


// The columns of csv and table (jsonl carries the members as they are), and
// the members to decode.
struct Columns {
    // Shown and wanted differ when a column is computed: the alarm count needs members that are
    // decoded but have no column of their own. The same Columns serves the headings and the rows,
    // which is what keeps them in step.
    std::vector<std::string> shown;   // published names
    std::vector<std::string> wanted;  // what to decode; empty: all
    bool alarm_count = false;  // the table's default: a count of what is in alarm
    std::vector<std::string> circuit_states;  // the state words counted with it
    bool raw = false;
    catalogue::Keys keys = catalogue::Keys::Id;
    bool zh = false;
};

// Signals given by the user are shown as they are, in their order, for each format. Without them a
// table gets its short default and the alarm count, and csv gets every published name but
// AlertArray. For jsonl only wanted matters, and there an empty list leaves the record whole.
Columns choose_columns(const HistoryOptions& o, const std::vector<std::string>& names,
                       const std::vector<std::string>& signals) {
    Columns c;
    c.raw = o.raw;
    c.keys = o.keys;
    c.zh = o.zh;
    c.shown = signals;
    if (c.shown.empty() && o.format == Format::Table) {
        c.shown.assign(std::begin(kTableDefault), std::end(kTableDefault));
        c.alarm_count = true;
    } else if (c.shown.empty()) {
        for (const auto& n : names)
            if (n != "AlertArray") c.shown.push_back(n);  // an object, in jsonl only
        // With raw the plug-in's own order is kept.
        if (!o.raw)  // in the ids' order: circuits 1, 2, ... 10
            std::stable_sort(c.shown.begin(), c.shown.end(), [](const auto& a, const auto& b) {
                return catalogue::key_of(a, catalogue::Keys::Id) <
                       catalogue::key_of(b, catalogue::Keys::Id);
            });
    }
    // Equal to what the user chose, so an empty choice decodes everything. Only the default table
    // replaces it below.
    c.wanted = signals;
    if (c.alarm_count) {
        // The circuits are found through the catalogue, by the quantity "state", so their number
        // is not fixed here.
        for (const auto& n : names) {
            catalogue::Signal s;
            if (catalogue::describe(n, s) && s.quantity == "state") c.circuit_states.push_back(n);
        }
        // The default table decodes its own columns and what the alarm count reads, and leaves the
        // rest of the record alone.
        c.wanted = c.shown;
        c.wanted.push_back("AlertArray");
        c.wanted.insert(c.wanted.end(), c.circuit_states.begin(), c.circuit_states.end());
    }
    return c;
}

// Members in this order, for a reader's eye; every text through the JSON
// writer, since a row's saved_at is whatever the file holds.
void write_jsonl_row(FILE* out, const Columns& c, const DecodedRecord& d) {
    // Any other outcome of the check counts as unverified here.
    const bool verified = d.check == RecordCheck::Verified;
    const std::string values =
        c.raw ? ktx6out::compact_json(d.values)
              : ktx6out::compact_json(catalogue::engineering_values(d.values, c.keys),
                                      ktx6out::Digits::Rounded);
    // Put together by hand because a Json::Value object writes its members sorted by name, which
    // would lose this order. The numbers need no escaping, and values is JSON already.
    const std::string line = "{\"time\":" + ktx6out::compact_json(Json::Value(d.time)) +
                             ",\"data_id\":" + std::to_string(d.data_id) +
                             ",\"row\":" + std::to_string(d.row) +
                             ",\"verified\":" + (verified ? "true" : "false") +
                             ",\"values\":" + values + "}\n";
    std::fputs(line.c_str(), out);
}

// Rows as --output csv writes them (RFC 4180, CRLF).
void write_csv_head(FILE* out, const Columns& c) {
    // These three columns and then the shown ones: write_csv_row fills its cells in the same
    // order, so a change here needs the same change there.
    std::vector<std::string> head{"time", "data_id", "verified"};
    for (const auto& name : c.shown)
        head.push_back(c.raw ? name : catalogue::column_heading(name, c.keys));
    std::fputs(ktx6out::csv_row(head).c_str(), out);
}

void write_csv_row(FILE* out, const Columns& c, const DecodedRecord& d) {
    std::vector<std::string> row{d.time, std::to_string(d.data_id),
                                 d.check == RecordCheck::Verified ? "true" : "false"};
    for (const auto& name : c.shown) {
        // find returns null for a member the record lacks and adds nothing to the values.
        // engineering_cell is handed that null and decides the cell.
        const Json::Value* v = d.values.find(name.data(), name.data() + name.size());
        row.push_back(c.raw ? scalar_text(d.values[name]) : engineering_cell(name, v));
    }
    std::fputs(ktx6out::csv_row(row).c_str(), out);
}

// Builds the cells without widths, as those depend on rows still to come. The order matches the
// headings in write_table: time, data id, the shown signals, then the alarm count.
std::vector<std::string> table_row(const Columns& c, const DecodedRecord& d) {
    const bool verified = d.check == RecordCheck::Verified;
    // The question mark is also a signal to write_table, which looks for it at the end of the
    // first cell to decide on its footnote.
    std::vector<std::string> row{d.time + (verified ? "" : " ?"), std::to_string(d.data_id)};
    for (const auto& name : c.shown) {
        const Json::Value* v = d.values.find(name.data(), name.data() + name.size());
        // An absent member goes through table_text as JSON null; on a const value the lookup by
        // name gives null and inserts nothing.
        row.push_back(c.raw || !v ? table_text(d.values[name]) : engineering_cell(name, v));
    }
    if (c.alarm_count) {
        int n = 0;
        const Json::Value& alerts = d.values["AlertArray"];
        // Adds one for each member that is true. A record without AlertArray gives a null value,
        // whose loop runs no times.
        for (auto it = alerts.begin(); it != alerts.end(); ++it) n += it->asBool();
        // A state word adds one however large it is, so two true alerts and one circuit with the
        // word 4 make 3. A word that is missing or not a number adds nothing.
        for (const auto& state : c.circuit_states)
            n += d.values[state].isNumeric() && d.values[state].asDouble() != 0;
        row.push_back(std::to_string(n));
    }
    return row;
}

// A column's heading: the published name as it is with --raw; else its label
// in English, or in Chinese the published name itself, with the unit.
std::string heading(const Columns& c, const std::string& name) {
    if (c.raw) return name;
    if (!c.zh) return catalogue::label_heading(name);
    // A name the catalogue does not know, or one without a unit, is shown bare, with no empty
    // brackets.
    catalogue::Signal s;
    return catalogue::describe(name, s) && !s.unit.empty() ? name + " (" + s.unit + ")" : name;
}

// Needs the whole set of rows, because a column is as wide as its widest cell, heading included.
// No row may have more cells than the heading, since width has one entry per heading; rows from
// table_row with the same Columns keep to that.
void write_table(FILE* out, const Columns& c, const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::string> head{c.zh ? "时间 (UTC)" : "time (UTC)", c.zh ? "数据ID" : "data id"};
    for (const auto& name : c.shown) head.push_back(heading(c, name));
    if (c.alarm_count) head.push_back(c.zh ? "告警数" : kAlarmColumn);
    std::vector<std::size_t> width(head.size());
    // Starts from the headings, so a table without rows is still laid out.
    for (std::size_t k = 0; k < head.size(); ++k) width[k] = display_width(head[k]);
    for (const auto& r : rows)
        for (std::size_t k = 0; k < r.size(); ++k)
            width[k] = std::max(width[k], display_width(r[k]));
    // The time is aligned left and the other columns right, with two spaces between them. Trailing
    // spaces are removed so that a line does not wrap on a narrow terminal for nothing.
    auto line = [&](const std::vector<std::string>& r) {
        std::string s;
        for (std::size_t k = 0; k < r.size(); ++k)
            s += (k ? "  " : "") + pad(r[k], width[k], k > 0);
        while (!s.empty() && s.back() == ' ') s.pop_back();
        std::fprintf(out, "%s\n", s.c_str());
    };
    line(head);
    for (const auto& r : rows) line(r);
    // Said in words, so that an empty selection does not look like output that was cut short.
    if (rows.empty()) std::fputs("(no records)\n", out);
    else if (std::any_of(rows.begin(), rows.end(),
                         [](const auto& r) { return r[0].back() == '?'; }))
        std::fputs("? no checksum: a row of an older database, unverified\n", out);
}

// Decodes the selected records and writes them to `out`; the exit code.
int write_records(const HistoryOptions& o, HistoryStore& store, HistoryDecoder& decoder,
                  const Columns& c, FILE* out) {
    // Filled only for a table. The other formats write each row as it is decoded and keep none in
    // memory.
    std::vector<std::vector<std::string>> table_rows;
    std::size_t skipped = 0;
    std::string error;
    // Written before any record is read, so a selection without records still gives a valid csv
    // with its heading.
    if (o.format == Format::Csv) write_csv_head(out, c);
    // The first callback takes a decoded record, the second a message about a row left out. Both
    // run while decode_history is working, so the counts and rows they collect are complete once
    // it returns.
    const bool ok = decode_history(
        store, decoder, o.filter, c.wanted,
        [&](const DecodedRecord& d) {
            if (o.format == Format::Jsonl) write_jsonl_row(out, c, d);
            else if (o.format == Format::Csv) write_csv_row(out, c, d);
            else table_rows.push_back(table_row(c, d));
            // Tells decode_history after each row whether the output still takes data, as it may
            // not when a pipe has been closed.
            return write_ok(out);
        },
        [&](const std::string& line) {
            // A skipped row is named and counted but does not end the run; it only changes the
            // exit status at the end.
            ++skipped;
            fail_line(line);
        },
        error);
    // Rows of csv or jsonl written so far stay written, while a table prints nothing, as it would
    // come only after this.
    if (!ok) {
        fail_line(error);
        return kFailure;
    }
    if (o.format == Format::Table) write_table(out, c, table_rows);
    // The flush brings out errors that buffered text has not met yet, and ferror catches one from
    // an earlier write.
    if (std::fflush(out) != 0 || std::ferror(out)) {
        fail_line(std::string("cannot write the output: ") + std::strerror(errno));
        return kFailure;
    }
    std::fclose(out);
    return skipped ? kSkipped : kOk;
}

}  // namespace

// Opens things from cheap to costly: options, database, plug-in, output, then the decoder. The
// signals can be checked only at the end, because their names come from the plug-in.
int history_main(int argc, char** argv) {
    HistoryOptions o;
    switch (parse(argc, argv, o)) {
    case 1: std::fputs(kUsageText, stdout); return kOk;
    case -1: return kUsage;
    default: break;
    }
    // Decided before redirect_stdout is called, while descriptor 1 is still the caller's own
    // output.
    if (!o.format_given) o.format = isatty(STDOUT_FILENO) == 1 ? Format::Table : Format::Jsonl;

    HistoryStore store;
    std::string error;
    // Read-only mode belongs to the promise in the help text that FILE is not written to.
    if (!store.open(o.file, error, HistoryStore::Mode::ReadOnly)) {
        fail_line(error);
        return kFailure;
    }
    // Declared before the decoder, whose factory refers to it, so that it is destroyed after it
    // and the devices are not left without their code.
    standin::PluginLoader plugin;
    if (!plugin.load(o.plugin.empty() ? default_plugin_path() : o.plugin, error)) {
        fail_line(error);
        return kFailure;
    }
    std::string redirect_error;
    // From here on the rows go to out and not to stdout.
    FILE* out = redirect_stdout(o.log, redirect_error);
    if (!out) {
        fail_line(redirect_error);
        return kFailure;
    }

    HistoryDecoder decoder([&plugin](std::string& e) { return plugin.create_device(e); });
    std::vector<std::string> names;
    // The list serves three ends: checking --signals, the default columns and finding the
    // circuits' state words.
    if (!decoder.signal_names(names, error)) {
        fail_line(error);
        return kFailure;
    }
    // Signals by name or by id, as published names.
    std::vector<std::string> signals;
    for (const auto& s : o.signals) {
        // A signal matches by its exact published name or its exact id. The search follows the
        // plug-in's order and takes the first match.
        const auto it = std::find_if(names.begin(), names.end(), [&](const std::string& n) {
            return n == s || catalogue::key_of(n, catalogue::Keys::Id) == s;
        });
        if (it == names.end()) {
            fail_line("--signals: the plug-in publishes no signal '" + s + "'");
            // A usage error although the plug-in has loaded, because the mistake is in the
            // arguments.
            return kUsage;
        }
        // Stores the published name even if the id was typed, since the decoded members are looked
        // up by published name. The order typed is the order of the columns.
        signals.push_back(*it);
    }
    return write_records(o, store, decoder, choose_columns(o, names, signals), out);
}

}  // namespace ktx6host
