/*
 * Keeps the energy table in step with the stored device history, so that reports can read small
 * fixed-point rows instead of decoding whole records. Opening a history creates or empties the
 * table to match the current layout, then hands back a filler if records lack rows. Each save
 * encodes and inserts its own row, while older records are filled batch by batch, newest first,
 * decoding between a short read and a short write transaction. Both paths turn values into
 * hundredths through the same encoder, and a record without usable values still gets a row, with
 * NULL values, so it is not looked up again.
 */
#include "energy/store.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include <sqlite3.h>
#include <zlib.h>

#include "energy/counters.h"
#include "energy/fill.h"
#include "output/iso_time.h"

namespace energy {

namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS energy_values ("
    " history_id INTEGER PRIMARY KEY, data_id INTEGER NOT NULL, t_ms INTEGER NOT NULL,"
    " vals BLOB);"
    "CREATE INDEX IF NOT EXISTS energy_values_by_time ON energy_values (t_ms, history_id);"
    "CREATE TABLE IF NOT EXISTS energy_layout (layout TEXT NOT NULL);"
    // A pruned record takes its values with it.
    "CREATE TRIGGER IF NOT EXISTS energy_values_pruned AFTER DELETE ON device_history"
    " BEGIN DELETE FROM energy_values WHERE history_id = old.id; END;";

// Shared by the hooks below. history_opened looks at the reader once, so one set later starts no
// filling for a history already open, while record_saved looks at it on every save.
RecordReader g_reader;
std::size_t g_record_size = 0;

// Owns one prepared statement and finalizes it at the end of its scope. When preparing fails,
// `error` is set and the object tests false; finalizing the null pointer does nothing.
struct Statement {
    sqlite3_stmt* st = nullptr;
    Statement(sqlite3* db, const std::string& sql, std::string& error) {
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
            error = std::string("energy table: ") + sqlite3_errmsg(db);
            st = nullptr;
        }
    }
    ~Statement() { sqlite3_finalize(st); }
    explicit operator bool() const { return st != nullptr; }
};

// Runs several statements separated by semicolons and stops at the first that fails; without a
// surrounding transaction the earlier ones stay done.
bool run(sqlite3* db, const char* sql, std::string& error) {
    char* why = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &why) == SQLITE_OK) return true;
    error = std::string("energy table: ") + (why ? why : sqlite3_errmsg(db));
    sqlite3_free(why);
    return false;
}

// An unreadable time becomes 0, so the record still gets a row, dated 1970.
long long ms_of(const std::string& saved_at) {
    long long ms = 0;
    return ktx6out::iso_ms(saved_at, ms) ? ms : 0;
}

// The values of a stored record, or none when it is no whole record or its
// checksum fails.
bool values_of(const unsigned char* bytes, std::size_t length, bool has_crc, std::uint32_t crc,
               const RecordReader& reader, std::size_t record_size, std::vector<double>& values,
               std::string& error) {
    // An empty result with true means "no usable record"; false is kept for a reader that refuses
    // the bytes. Length is checked first, so the reader only sees whole records.
    values.clear();
    if (length != record_size || !bytes) return true;
    if (has_crc && crc32(crc32(0L, Z_NULL, 0), bytes, static_cast<uInt>(length)) != crc)
        return true;
    return reader(bytes, length, values, error);
}

// Each value a little-endian int32 of hundredths: the published energies
// (whole kWh of a line, kWh to 0.01 of a circuit) and powers (whole W) are
// exact in it, half the bytes of a double, and a year reads twice as fast.
// INT32_MIN: not published.
constexpr const char* kEncoding = "int32/100;";

void encode(const std::vector<double>& values, std::vector<std::int32_t>& out) {
    out.resize(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double v = std::round(values[i] * 100);
        // The finite check comes first because NaN passes neither comparison and casting it is
        // undefined. The lower clamp stops one above INT32_MIN, so a huge negative value cannot
        // turn into kNoValue. The limits are plus and minus 21474836.47.
        out[i] = !std::isfinite(v) ? kNoValue
                 : v >= 2147483647.0 ? 2147483647
                 : v <= -2147483647.0 ? -2147483647
                                      : static_cast<std::int32_t>(v);
    }
}

}  // namespace

// Sends the values through encode and back: 1234.5600586 becomes 123456 and then 1234.56, while
// NaN and infinities come back as NaN.
void to_stored_precision(std::vector<double>& values) {
    std::vector<std::int32_t> counts;
    encode(values, counts);
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = counts[i] == kNoValue ? NAN : counts[i] / 100.0;
}

namespace {

// Serves both insert statements, which number their parameters alike. The reset before binding
// lets one statement run for a whole batch; after a failed step the second reset leaves the error
// on the connection for the caller to read.
bool insert_row(sqlite3_stmt* st, std::int64_t id, std::uint32_t data_id, long long t_ms,
                const std::vector<double>& values) {
    sqlite3_reset(st);
    sqlite3_bind_int64(st, 1, id);
    sqlite3_bind_int64(st, 2, data_id);
    sqlite3_bind_int64(st, 3, t_ms);
    std::vector<std::int32_t> counts;
    encode(values, counts);
    // NULL rather than no row: the record then counts as filled and is not found lacking again.
    if (values.empty())
        sqlite3_bind_null(st, 4);
    else  // the gateway and every build machine are little-endian
        sqlite3_bind_blob(st, 4, counts.data(), static_cast<int>(counts.size() * sizeof counts[0]),
                          SQLITE_TRANSIENT);
    const int rc = sqlite3_step(st);
    sqlite3_reset(st);
    return rc == SQLITE_DONE;
}

// Replaces a row already there, so the saved record wins; the filler's insert ignores instead, and
// leaves a row written by a save while it was decoding.
const char* kInsert =
    "INSERT OR REPLACE INTO energy_values (history_id, data_id, t_ms, vals) VALUES (?1, ?2, ?3, ?4)";

}  // namespace

// A failed query and one without rows both give -1, so callers comparing counts must check for a
// negative first.
long long single_number(sqlite3* db, const char* sql) {
    sqlite3_stmt* st = nullptr;
    long long n = -1;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return n;
}

// A change of either part alters the text, which makes ensure_table empty the table.
std::string stored_layout() { return kEncoding + layout_text(); }

void set_record_reader(RecordReader reader, std::size_t record_size) {
    g_reader = std::move(reader);
    g_record_size = record_size;
}

RecordReader record_reader() { return g_reader; }

bool ensure_table(sqlite3* db, std::string& error) {
    if (!run(db, kSchema, error)) return false;
    const std::string layout = stored_layout();
    Statement get(db, "SELECT layout FROM energy_layout", error);
    if (!get) return false;
    std::string stored;
    bool any = false;
    // A new table has no layout row, so `any` stays false and the code goes on to the clearing,
    // which then finds nothing to delete.
    while (sqlite3_step(get.st) == SQLITE_ROW) {
        any = true;
        if (const unsigned char* t = sqlite3_column_text(get.st, 0))
            stored = reinterpret_cast<const char*>(t);
    }
    if (any && stored == layout) return true;
    // Another layout's values would be misread: they are made again.
    if (!run(db, "DELETE FROM energy_values; DELETE FROM energy_layout;", error)) return false;
    // If this insert fails, the table is left without a layout: read_samples then goes to the
    // records, and the next call here starts over.
    Statement put(db, "INSERT INTO energy_layout (layout) VALUES (?1)", error);
    if (!put) return false;
    sqlite3_bind_text(put.st, 1, layout.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(put.st) != SQLITE_DONE) {
        error = std::string("energy table: ") + sqlite3_errmsg(db);
        return false;
    }
    return true;
}

namespace {

// A stored record lacking its row, read out of the transaction that found it.
struct Lacking {
    std::int64_t id = 0;
    std::uint32_t data_id = 0;
    long long t_ms = 0;
    std::vector<unsigned char> bytes;  // empty: no whole record
    // Tells a NULL checksum, which reads as 0, from a real checksum of 0.
    bool has_crc = false;
    std::uint32_t crc = 0;
};

FillStep failed_step(sqlite3* db, int rc, std::string& error) {
    // Extended codes carry the primary one in the low byte: SQLITE_BUSY_SNAPSHOT, 517, gives 517 &
    // 0xff = 5, SQLITE_BUSY. Busy leaves `error` untouched.
    const int primary = rc & 0xff;
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return FillStep::Busy;
    error = std::string("energy table: cannot be filled: ") + sqlite3_errmsg(db);
    return primary == SQLITE_INTERRUPT ? FillStep::Stopped : FillStep::Failed;
}

// The newest `limit` records below `below` that lack their row.
int read_lacking(sqlite3* db, std::size_t record_size, std::size_t limit, std::int64_t below,
                 std::vector<Lacking>& out, std::string& error) {
    // The statement is finalized on return, which ends its read before any decoding starts.
    Statement st(db,
                 "SELECT h.id, h.data_id, h.saved_at, h.record, h.checksum FROM device_history h"
                 " WHERE h.id < ?1 AND NOT EXISTS"
                 " (SELECT 1 FROM energy_values e WHERE e.history_id = h.id)"
                 " ORDER BY h.id DESC LIMIT ?2",
                 error);
    if (!st) return sqlite3_errcode(db);
    sqlite3_bind_int64(st.st, 1, below);
    sqlite3_bind_int64(st.st, 2, static_cast<sqlite3_int64>(limit));
    int rc;
    while ((rc = sqlite3_step(st.st)) == SQLITE_ROW) {
        Lacking l;
        l.id = sqlite3_column_int64(st.st, 0);
        l.data_id = static_cast<std::uint32_t>(sqlite3_column_int64(st.st, 1));
        const char* saved = reinterpret_cast<const char*>(sqlite3_column_text(st.st, 2));
        l.t_ms = ms_of(saved ? saved : "");
        const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(st.st, 3));
        const auto length = static_cast<std::size_t>(sqlite3_column_bytes(st.st, 3));
        // Copied, because SQLite's pointer lasts only until the next step. A record of the wrong
        // size is still listed, with empty bytes, so that it gets its NULL row.
        if (bytes && length == record_size) l.bytes.assign(bytes, bytes + length);
        l.has_crc = sqlite3_column_type(st.st, 4) != SQLITE_NULL;
        l.crc = static_cast<std::uint32_t>(sqlite3_column_int64(st.st, 4));
        out.push_back(std::move(l));
    }
    // Success is turned into SQLITE_OK, which is 0, so the caller can take any nonzero result as a
    // failure.
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Only a record still stored gets its row: one pruned while its batch was
// decoded would leave a row that no trigger deletes.
const char* kInsertIfStored =
    "INSERT OR IGNORE INTO energy_values (history_id, data_id, t_ms, vals)"
    " SELECT ?1, ?2, ?3, ?4 WHERE EXISTS (SELECT 1 FROM device_history WHERE id = ?1)";

}  // namespace

// With ids 1 to 150 lacking and a limit of 64, successive calls fill 150 to 87, 86 to 23 and 22 to
// 1, leaving `below` at 87, 23 and 1; the fourth finds nothing and returns Done.
FillStep fill_batch(sqlite3* db, const RecordReader& reader, std::size_t record_size,
                    std::size_t limit, std::int64_t& below, const std::function<bool()>& stop,
                    long long& filled, std::string& error) {
    std::vector<Lacking> batch;
    if (const int rc = read_lacking(db, record_size, limit, below, batch, error))
        return failed_step(db, rc, error);
    if (batch.empty()) return FillStep::Done;
    // Decoded outside any transaction: the runner's saves never wait on the plug-in here.
    std::vector<std::vector<double>> values(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
        // Stopping here has written nothing and not moved `below`, so the same batch can be read
        // again.
        if (stop && stop()) return FillStep::Stopped;
        const Lacking& l = batch[i];
        std::string why;
        // A refused record gets empty values and its reason is dropped; one bad record must not
        // hold up the rest.
        if (!values_of(l.bytes.empty() ? nullptr : l.bytes.data(), l.bytes.size(), l.has_crc,
                       l.crc, reader, record_size, values[i], why))
            values[i].clear();
    }
    Statement insert(db, kInsertIfStored, error);
    if (!insert) return failed_step(db, sqlite3_errcode(db), error);
    // IMMEDIATE takes the write lock at once, so a busy database shows here and not halfway
    // through the inserts.
    int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return failed_step(db, rc, error);
    for (std::size_t i = 0; i < batch.size() && rc == SQLITE_OK; ++i)
        if (!insert_row(insert.st, batch[i].id, batch[i].data_id, batch[i].t_ms, values[i]))
            rc = sqlite3_errcode(db);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        // Worked out before the ROLLBACK, which would overwrite the connection's error message.
        const FillStep step = failed_step(db, rc, error);
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return step;
    }
    // Counts the records handled, including those whose insert was passed over because they were
    // pruned or already had a row.
    filled += static_cast<long long>(batch.size());
    // The batch is in descending order, so its last id is the lowest. Moving only after the commit
    // keeps a failed batch available for a retry.
    below = batch.back().id;
    return FillStep::Filled;
}

long long backfill(sqlite3* db, const RecordReader& reader, std::size_t record_size,
                   std::string& error) {
    std::int64_t below = std::numeric_limits<std::int64_t>::max();
    long long filled = 0;
    FillStep step;
    while ((step = fill_batch(db, reader, record_size, kFillBatch, below, nullptr, filled,
                              error)) == FillStep::Filled) {
    }
    if (step == FillStep::Done) return filled;
    // failed_step sets no message for Busy, and there is no retry here, so the caller gets one.
    if (step == FillStep::Busy) error = std::string("energy table: cannot be filled: ") + sqlite3_errmsg(db);
    return -1;
}

long long lacking_rows(sqlite3* db) {
    // A row goes with its record (the trigger) and none is made for a record
    // no longer stored, so as many rows as records means none is lacking:
    // the search for them, a look-up per record, is spared.
    // An empty table (an older file) lacks them all.
    const long long records = single_number(db, "SELECT count(*) FROM device_history");
    // With 1000 records, 0 rows gives 1000 and 1000 rows gives 0, both without a search; 990 rows
    // needs the search, which finds 10.
    const long long rows = single_number(db, "SELECT count(*) FROM energy_values");
    if (records >= 0 && rows == 0) return records;
    if (records >= 0 && records == rows) return 0;
    return single_number(db, "SELECT count(*) FROM device_history h WHERE NOT EXISTS"
                             " (SELECT 1 FROM energy_values e WHERE e.history_id = h.id)");
}

std::unique_ptr<Filler> history_opened(sqlite3* db, int busy_timeout_ms) {
    std::string error;
    if (!ensure_table(db, error)) {
        std::fprintf(stderr, "history: %s\n", error.c_str());
        return nullptr;
    }
    if (!g_reader) return nullptr;
    const long long lacking = lacking_rows(db);
    // Also covers -1, a count that failed: no filler is started then.
    if (lacking <= 0) return nullptr;
    // An older file's records go through the plug-in once, behind the runner's rounds.
    std::fprintf(stderr, "history: filling the energy table from %lld stored record%s in the background\n",
                 lacking, lacking == 1 ? "" : "s");
    const char* file = sqlite3_db_filename(db, "main");
    return std::make_unique<Filler>(file ? file : "", g_reader, g_record_size, busy_timeout_ms);
}

void record_saved(sqlite3* db, std::int64_t history_id, std::uint32_t data_id,
                  const std::string& saved_at, const unsigned char* bytes, std::size_t length) {
    if (!g_reader) return;
    std::vector<double> values;
    std::string error;
    // A record of another length skips the reader and keeps empty values; a refusal clears
    // whatever the reader had already put in.
    if (length == g_record_size && !g_reader(bytes, length, values, error)) values.clear();
    std::string why;
    Statement insert(db, kInsert, why);
    // A failure is only reported: the record stays lacking, so read_samples decodes it directly
    // and the next history_opened can have it filled.
    if (!insert || !insert_row(insert.st, history_id, data_id, ms_of(saved_at), values))
        std::fprintf(stderr, "history: energy table: row %lld not filled: %s\n",
                     static_cast<long long>(history_id), sqlite3_errmsg(db));
}

}  // namespace energy
