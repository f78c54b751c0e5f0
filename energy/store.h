// The energy table beside the device history: each stored record's energy
// counters and powers (energy/counters.h's layout), filled as records are
// saved, so that a report over a year reads a few hundred bytes a record
// instead of decoding each one through the plug-in. It is derived data: a
// file without it, or with rows it lacks, is filled from the stored records
// when opened for writing, and every reader falls back to the records for
// rows it does not hold.
//
//   energy_values (history_id INTEGER PRIMARY KEY  -- device_history.id
//                  data_id INTEGER, t_ms INTEGER    -- saved_at in ms since 1970
//                  vals BLOB)                       -- little-endian int32 hundredths, NULL: no record
//   energy_layout (layout TEXT)                     -- stored_layout(): the encoding and ids of vals
#pragma once

#include <cstddef>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct sqlite3;

namespace energy {

class Filler;

// A stored record's values in layout order (NaN: not published), through
// the plug-in. False and `error` when the plug-in refuses the record.
using RecordReader = std::function<bool(const unsigned char* bytes, std::size_t length,
                                        std::vector<double>& values, std::string& error)>;

// The reader the history's hooks use, and the size of a whole record; none
// set: the hooks only keep the table's structure. The reader may be called
// from the filler's thread and the runner's at once.
void set_record_reader(RecordReader reader, std::size_t record_size);
RecordReader record_reader();

// The history's hooks. At an open for writing: the table, and when stored
// records lack their rows a line on standard error and the filler that
// fills them in behind the runner (on a connection of its own, with this
// busy timeout), which the history owns and ends before it closes; null
// when none lack. After a save: that record's row. Failures are said on
// standard error, never fail the history's own work.
std::unique_ptr<Filler> history_opened(sqlite3* db, int busy_timeout_ms);
void record_saved(sqlite3* db, std::int64_t history_id, std::uint32_t data_id,
                  const std::string& saved_at, const unsigned char* bytes, std::size_t length);

// The value a table holds for one not published.
constexpr std::int32_t kNoValue = INT32_MIN;
// Values as the table holds them, in hundredths: a record read through the
// plug-in (its tree carries a float's digits, 0.0599999986 for 0.06) must
// read the same as its row, or a step between the two is a step back.
void to_stored_precision(std::vector<double>& values);
// What energy_layout holds: the encoding, then layout_text().
std::string stored_layout();

// Makes the table (and its layout, a trigger that deletes a row with its
// record); a table of another layout is emptied to be filled again.
bool ensure_table(sqlite3* db, std::string& error);
// The stored records whose rows the table lacks, or -1.
long long lacking_rows(sqlite3* db);

// A query's one integer result, -1 when it gives none.
long long single_number(sqlite3* db, const char* sql);

// One step of the filling: the newest `limit` records below id `below`
// that lack their rows, decoded outside any transaction (`stop` asked
// before each), then their rows inserted in one short one; `below` moves
// down to the last of them and `filled` counts them.
enum class FillStep {
    Filled,   // a batch inserted: there may be more
    Done,     // none lacking below `below`
    Busy,     // the lock was not had within the busy timeout: worth a retry
    Stopped,  // `stop` said so (or the statement was interrupted)
    Failed,   // `error` says why
};
constexpr std::size_t kFillBatch = 64;
FillStep fill_batch(sqlite3* db, const RecordReader& reader, std::size_t record_size,
                    std::size_t limit, std::int64_t& below, const std::function<bool()>& stop,
                    long long& filled, std::string& error);
// Every lacking row filled in, here and now; the number filled, or -1.
long long backfill(sqlite3* db, const RecordReader& reader, std::size_t record_size,
                   std::string& error);

// One record's values, as a report reads them.
struct Sample {
    std::int64_t history_id = 0;
    std::int64_t t_ms = 0;
    std::vector<double> values;  // empty: the row is no record
};

struct SampleFilter {
    bool has_data_id = false;
    std::uint32_t data_id = 0;
    bool has_since = false, has_until = false;  // open ends otherwise
    long long since_ms = 0, until_ms = 0;       // both included
};

// Every sample the filter selects in time order: from the table, and for
// records it lacks (a file never opened for writing since, or opened
// read-only), through `reader` from the records themselves.
bool read_samples(sqlite3* db, const SampleFilter& filter, const RecordReader& reader,
                  std::size_t record_size, std::size_t values,
                  const std::function<void(const Sample&)>& each, std::string& error);

}  // namespace energy
