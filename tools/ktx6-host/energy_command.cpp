// ktx6-host energy FILE: consumption per period from a history database.
#include "tools/ktx6-host/energy_command.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include <sqlite3.h>

#include "acquisition/record.h"
#include "energy/counters.h"
#include "energy/report.h"
#include "energy/store.h"
#include "output/iso_time.h"
#include "standin/plugin_loader.h"
#include "history/history_decode.h"
#include "tools/ktx6-host/plugin_path.h"
#include "tools/ktx6-host/streams.h"

namespace ktx6host {

namespace {

// Used as the process status: kUsage covers arguments that parse refuses, kFailure covers what
// goes wrong after parsing, from opening the database to writing the report.
enum Exit { kOk = 0, kFailure = 1, kUsage = 2 };
enum class Format { Table, Csv, Jsonl };

constexpr const char* kUsageText = R"(Usage: ktx6-host energy FILE [OPTIONS]

Consumption per period from a history database (--history FILE of a run):
per circuit, per feed and phase, per feed and for the cabinet (both feeds),
from the instrument's active-energy counters, record to record. A wrap of a
register counts across the wrap; a step back that is no wrap is a reset
(counted, never negative consumption); a step beyond what the power read
allows over its time is flagged and left out; records further apart than
--gap are a gap, whose energy goes in no period. Each row has its coverage,
the share of the period with records. Values come from the energy table the
runner fills as it saves records; records it lacks are decoded by the
plug-in. Never writes to FILE.

  --by hour|day|month     the periods (default day)
  --since TIME            records saved at or after TIME
  --until TIME            records saved at or before TIME
                          TIME: ISO 8601 as `ktx6-host history` takes it
  --utc                   periods of UTC (default: of the local time zone, TZ)
  --data-id N             this device's records (needed when FILE holds several)
  --what LIST             cabinet,feed,phase,circuit: the rows wanted (default all)
  --gap SECONDS           records further apart are a gap (default 300)
  --format table|csv|jsonl  default: table on a terminal, jsonl otherwise
  --plugin PATH           plug-in to decode with (default: the one built
                          beside ktx6-host)
  --log FILE              the plug-in's diagnostic lines (default: dropped)

Exit status: 0 done; 1 the database or the plug-in could not be opened;
2 bad options.
)";

// Goes to stderr, so a message never mixes with the rows of a report piped from stdout.
void fail_line(const std::string& message) {
    std::fprintf(stderr, "ktx6-host energy: %s\n", message.c_str());
}

// What parse fills from the command line. The defaults stand for options not given: what starts
// with the four scopes, and format_given tells an explicit --format table from the initial value,
// so that energy_main picks by terminal only when nobody chose.
struct EnergyOptions {
    std::string file, plugin, log;
    energy::ReportOptions report;
    energy::SampleFilter filter;
    std::set<std::string> what{"cabinet", "feed", "phase", "circuit"};
    bool format_given = false;
    Format format = Format::Table;
};

// The plug-in, the decoder and the layout a reader needs.
struct Decoding {
    // Declared before decoder on purpose. Members are destroyed in reverse order, so the decoder
    // goes while the plug-in that creates its devices is still loaded.
    standin::PluginLoader plugin;
    std::unique_ptr<HistoryDecoder> decoder;
    energy::Layout layout;
    std::vector<std::string> names;

    // Loads the plug-in, asks it for its published signal names, builds the layout from them and
    // keeps the names that layout wants. The steps depend on each other in this order, and the
    // first to fail leaves its reason in error. The decoder's factory captures this, so a Decoding
    // has to stay at its address once opened.
    bool open(const std::string& path, std::string& error) {
        if (!plugin.load(path, error)) return false;
        decoder = std::make_unique<HistoryDecoder>(
            [this](std::string& e) { return plugin.create_device(e); });
        std::vector<std::string> published;
        if (!decoder->signal_names(published, error)) return false;
        if (!energy::make_layout(published, layout, error)) return false;
        // The order of names is the contract with the layout: read puts the value of names[i] at
        // values[i].
        names = energy::layout_names(layout);
        return true;
    }
    // Decodes one record into numbers, one for each name of the layout and in the same order.
    // Needs a successful open first, since it goes through decoder and names. On a failed decode
    // values is left as it was.
    bool read(const unsigned char* bytes, std::size_t length, std::vector<double>& values,
              std::string& error) {
        Json::Value members;
        if (!decoder->decode_members(std::vector<unsigned char>(bytes, bytes + length), names,
                                     members, error))
            return false;
        // Sized to the names whatever the caller passed in, so a vector reused from one record to
        // the next carries nothing over.
        values.resize(names.size());
        for (std::size_t i = 0; i < names.size(); ++i) {
            const Json::Value& v = members[names[i]];
            // A member that is absent or not a number becomes NAN rather than 0, because a zero
            // would look like a real counter reading.
            values[i] = v.isNumeric() ? v.asDouble() : NAN;
        }
        return true;
    }
};

}  // namespace

void install_energy_reader(const std::string& plugin_path) {
    // One decoder (a scratch device of the plug-in) made when first needed,
    // shared by every thread that saves records and by the energy table's
    // filler: used under its lock, a record at a time, so that a save waits
    // at most for one record of the filler.
    struct Lazy {
        explicit Lazy(std::string p) : path(std::move(p)) {}
        // Const, so the comparison at the next installation can read it without taking the mutex.
        const std::string path;
        std::mutex mutex;
        std::unique_ptr<Decoding> decoding;
        // Set once when opening fails and not cleared. Later reads then return false at once,
        // without loading the plug-in again or printing the message for every record saved.
        bool failed = false;

        bool read(const unsigned char* bytes, std::size_t length, std::vector<double>& values,
                  std::string& error) {
            // Held over the first load as well as the decoding, so two threads that arrive
            // together cannot both open the plug-in, and the one decoder works on one record at a
            // time.
            std::lock_guard<std::mutex> lock(mutex);
            if (failed) return false;
            if (!decoding) {
                // The Decoding is built on the heap and opened in place, which keeps the address
                // its factory lambda captured.
                decoding = std::make_unique<Decoding>();
                if (!decoding->open(path, error)) {
                    std::fprintf(stderr, "history: energy table not filled: %s\n", error.c_str());
                    failed = true;
                    return false;
                }
            }
            return decoding->read(bytes, length, values, error);
        }
    };
    // Kept for the process's life from a plain pointer that outlives every
    // destructor: the history saves through it to the end. Installed again
    // (a test, a second file), the same plug-in's is kept; another's is
    // let go when no reader (a filler still running) holds it.
    static auto* current = new std::shared_ptr<Lazy>();
    // Only the path decides whether the reader is kept: installing twice with the same path keeps
    // the loaded plug-in, and also a failure already met. The pointer has no lock of its own, so
    // installations must come one after another.
    if (!*current || (*current)->path != plugin_path) *current = std::make_shared<Lazy>(plugin_path);
    std::shared_ptr<Lazy> lazy = *current;
    // The lambda holds its own reference to lazy, so a reader still in use keeps its decoder alive
    // after another plug-in has been installed.
    energy::set_record_reader(
        [lazy](const unsigned char* bytes, std::size_t length, std::vector<double>& values,
               std::string& error) { return lazy->read(bytes, length, values, error); },
        ktx6::kRecordSize);
}

namespace {

// The whole text has to be one finite number from low to high, both included. With the limits 1
// and 1e9, "300" and "3e2" both give 300, while "300s" fails on the text left over and "0.5" on
// the range. out may be written even when the result is false.
bool parse_number(const std::string& text, double low, double high, double& out) {
    char* end = nullptr;
    // strtod reports overflow through errno and does not clear it on success, so an older error
    // would otherwise refuse a good number.
    errno = 0;
    out = std::strtod(text.c_str(), &end);
    return !text.empty() && !*end && !errno && std::isfinite(out) && out >= low && out <= high;
}

// One option with its value; -1 on a usage error (said).
int take_option(const std::string& name, const std::string& value, EnergyOptions& o) {
    // Prints the message and yields -1, so that a branch can refuse its value in a single return.
    auto bad = [&](const char* what) {
        fail_line("--" + name + ": " + what + ", not '" + value + "'");
        return -1;
    };
    double n = 0;
    if (name == "by") {
        if (value == "hour") o.report.by = energy::By::Hour;
        else if (value == "day") o.report.by = energy::By::Day;
        else if (value == "month") o.report.by = energy::By::Month;
        else return bad("expected hour, day or month");
    } else if (name == "since" || name == "until") {
        // Both limits are kept as milliseconds with a flag beside them, because every number is a
        // possible time and none could mean "not given".
        long long ms = 0;
        if (!ktx6out::iso_ms(value, ms))
            return bad("expected an ISO 8601 time in the years 0000-9999");
        (name == "since" ? o.filter.has_since : o.filter.has_until) = true;
        (name == "since" ? o.filter.since_ms : o.filter.until_ms) = ms;
    } else if (name == "data-id") {
        // A double holds every whole number up to 4294967295 exactly, so the later cast loses
        // nothing. The floor test refuses fractions: 7.5 is an error and is not cut to 7.
        if (!parse_number(value, 0, 4294967295.0, n) || n != std::floor(n))
            return bad("expected a number 0-4294967295");
        o.filter.has_data_id = true;
        o.filter.data_id = static_cast<std::uint32_t>(n);
    } else if (name == "what") {
        // The set starts with the four scopes, so it is emptied before the ones named go in. A
        // scope named twice counts once.
        o.what.clear();
        // For "feed,phase" the first comma is at 4, which gives "feed" and moves at to 5. The next
        // search finds none and is capped to the size 10, which gives "phase", and at becomes 11,
        // past the end. The test is <= so that an empty last piece is seen too: "feed," is refused
        // rather than read as "feed".
        for (std::size_t at = 0; at <= value.size();) {
            const auto comma = std::min(value.find(',', at), value.size());
            const std::string w = value.substr(at, comma - at);
            if (w != "cabinet" && w != "feed" && w != "phase" && w != "circuit")
                return bad("expected cabinet, feed, phase or circuit, separated by commas");
            o.what.insert(w);
            at = comma + 1;
        }
    } else if (name == "gap") {
        // The lower limit of 1 keeps a zero or negative gap out of the report's limits.
        if (!parse_number(value, 1, 1e9, n)) return bad("expected seconds, 1 or more");
        o.report.limits.gap_s = n;
    } else if (name == "format") {
        if (value == "table") o.format = Format::Table;
        else if (value == "csv") o.format = Format::Csv;
        else if (value == "jsonl") o.format = Format::Jsonl;
        else return bad("expected table, csv or jsonl");
        o.format_given = true;
    } else if (name == "plugin") {
        o.plugin = value;
    } else if (name == "log") {
        o.log = value;
    } else {
        fail_line("unknown option --" + name + " (see --help)");
        return -1;
    }
    return 0;
}

// -1: usage error (said), 0: run, 1: help.
int parse(int argc, char** argv, EnergyOptions& o) {
    // Starts at 1 because argv[0] is the subcommand's name. Help returns at once, so options after
    // it are not looked at, but a bad one before it is still an error.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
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
        // The one option without a value, handled before the code below would take the next
        // argument for it.
        if (name == "utc") {
            o.report.utc = true;
            continue;
        }
        // Both --by=hour and --by hour are taken. In the first, name is "by=hour" and is cut at
        // the first '=', so a value may itself contain '=', as a path can.
        const auto eq = name.find('=');
        if (eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        } else if (i + 1 < argc) {
            // The next argument is the value whatever it looks like, even with leading dashes; the
            // increment keeps the loop from reading it again as an option.
            value = argv[++i];
        } else {
            fail_line("--" + name + " needs a value (see --help)");
            return -1;
        }
        if (take_option(name, value, o) < 0) return -1;
    }
    if (o.file.empty()) {
        fail_line("a history database FILE is needed (see --help)");
        return -1;
    }
    const energy::SampleFilter& f = o.filter;
    // Checked after the loop because the two options may come in either order. Equal limits are
    // allowed, as both ends are included.
    if (f.has_since && f.has_until && f.since_ms > f.until_ms) {
        fail_line("--since is later than --until: no record can be between them");
        return -1;
    }
    // The report gets the same limits as the filter. An end not given becomes the extreme of long
    // long, so both fields hold a usable number, and bounded says whether either was asked for.
    o.report.bounded = f.has_since || f.has_until;
    o.report.since_ms = f.has_since ? f.since_ms : LLONG_MIN;
    o.report.until_ms = f.has_until ? f.until_ms : LLONG_MAX;
    return 0;
}


// The one device whose records to report: the one asked for, or the only one.
bool choose_device(sqlite3* db, energy::SampleFilter& f, std::string& error) {
    // A data id that was asked for is not looked up here, so one without records goes on to the
    // report.
    if (f.has_data_id) return true;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT DISTINCT data_id FROM device_history", -1, &st, nullptr) !=
        SQLITE_OK) {
        error = std::string("holds no device history: ") + sqlite3_errmsg(db);
        return false;
    }
    std::vector<long long> ids;
    while (sqlite3_step(st) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);
    // With one device the filter can stay without a data id, since it selects the same records.
    // With no rows at all the result is also true, and a file without records is not an error.
    if (ids.size() > 1) {
        error = "holds the records of " + std::to_string(ids.size()) +
                " devices: choose one with --data-id (data ids";
        // The ids are listed so the user can pick one without opening the database by other means.
        for (long long id : ids) error += " " + std::to_string(id);
        error += ")";
        return false;
    }
    return true;
}

// Keeps the rows whose scope is named by --what, then writes them in the chosen format. The words
// accepted by take_option and the scope texts of the rows have to stay the same, or rows vanish
// without a message.
void write_rows(FILE* out, const EnergyOptions& o, const std::vector<energy::Row>& all) {
    std::vector<energy::Row> rows;
    for (const energy::Row& r : all)
        if (o.what.count(r.scope)) rows.push_back(r);
    const bool utc = o.report.utc;
    if (o.format == Format::Table) {
        // The table is formatted from the rows together, while csv and jsonl go out a row at a
        // time.
        std::fputs(energy::format_table(rows, o.report.by, utc).c_str(), out);
        return;
    }
    // Written before the loop, so a csv without rows still has its heading; jsonl has none.
    if (o.format == Format::Csv) std::fputs(energy::format_csv_header().c_str(), out);
    for (const energy::Row& r : rows)
        std::fputs((o.format == Format::Csv ? energy::format_csv(r, utc)
                                            : energy::format_jsonl(r, utc))
                       .c_str(),
                   out);
}

// Settles the device, passes the samples from the database through Report::add, and writes the
// finished rows. The reader given to read_samples decodes a record's bytes through decoding, which
// must already be open.
int report(const EnergyOptions& o, Decoding& decoding, sqlite3* db, FILE* out) {
    // A copy, because choose_device takes the filter by a reference it may change and the options
    // are const here.
    energy::SampleFilter filter = o.filter;
    std::string error;
    if (!choose_device(db, filter, error)) {
        fail_line("history database " + o.file + ": " + error);
        return kFailure;
    }
    energy::Report rep(decoding.layout, o.report);
    const energy::RecordReader reader = [&decoding](const unsigned char* b, std::size_t n,
                                                    std::vector<double>& v, std::string& e) {
        return decoding.read(b, n, v, e);
    };
    if (!energy::read_samples(db, filter, reader, ktx6::kRecordSize, decoding.layout.values(),
                              [&rep](const energy::Sample& s) { rep.add(s); }, error)) {
        fail_line("history database " + o.file + ": " + error);
        return kFailure;
    }
    // Rows are asked for only after read_samples has succeeded, so a read that breaks off prints
    // no partial report.
    write_rows(out, o, rep.rows());
    // Flushed before the check: text still in the buffer has not met a full disk or a closed pipe
    // yet.
    std::fflush(out);
    if (std::ferror(out)) {
        fail_line("cannot write the report: " + std::string(std::strerror(errno)));
        return kFailure;
    }
    return kOk;
}

}  // namespace

int energy_main(int argc, char** argv) {
    EnergyOptions o;
    switch (parse(argc, argv, o)) {
    case 1: std::fputs(kUsageText, stdout); return kOk;
    case -1: return kUsage;
    default: break;
    }
    // Asked before redirect_stdout is called, while descriptor 1 is still the caller's own output.
    if (!o.format_given) o.format = isatty(STDOUT_FILENO) == 1 ? Format::Table : Format::Jsonl;
    sqlite3* db = nullptr;
    // Opened before the plug-in is loaded, so a wrong file name is reported without that work.
    // SQLITE_OPEN_READONLY also keeps SQLite from creating a file that does not exist.
    if (sqlite3_open_v2(o.file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        fail_line("cannot open history database " + o.file + ": " +
                  (db ? sqlite3_errmsg(db) : "out of memory"));
        // SQLite usually hands out a handle even when opening fails, for its error text, and it
        // has to be closed. Closing a null one does nothing.
        sqlite3_close(db);
        return kFailure;
    }
    std::string redirect_error;
    FILE* out = redirect_stdout(o.log, redirect_error);
    // Only reported here and not returned, so that the failure passes through the closing of the
    // database below.
    if (!out) fail_line(redirect_error);
    // Lives in this function and not in report, so the plug-in stays loaded until the reader and
    // the Report that use it are gone.
    Decoding decoding;
    std::string error;
    int status = kFailure;
    if (!out) {
        status = kFailure;
    } else if (!decoding.open(o.plugin.empty() ? default_plugin_path() : o.plugin, error)) {
        fail_line(error);
    } else {
        status = report(o, decoding, db, out);
    }
    if (out) std::fclose(out);
    sqlite3_close(db);
    return status;
}

}  // namespace ktx6host
