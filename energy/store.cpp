#include "energy/store.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include <sqlite3.h>
#include <zlib.h>

#include "energy/counters.h"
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

RecordReader g_reader;
std::size_t g_record_size = 0;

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

bool run(sqlite3* db, const char* sql, std::string& error) {
    char* why = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &why) == SQLITE_OK) return true;
    error = std::string("energy table: ") + (why ? why : sqlite3_errmsg(db));
    sqlite3_free(why);
    return false;
}

long long ms_of(const std::string& saved_at) {
    long long ms = 0;
    return ktx6out::iso_ms(saved_at, ms) ? ms : 0;
}

// The values of a stored record, or none when it is no whole record or its
// checksum fails.
bool values_of(const unsigned char* bytes, std::size_t length, bool has_crc, std::uint32_t crc,
               const RecordReader& reader, std::size_t record_size, std::vector<double>& values,
               std::string& error) {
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
        out[i] = !std::isfinite(v) ? kNoValue
                 : v >= 2147483647.0 ? 2147483647
                 : v <= -2147483647.0 ? -2147483647
                                      : static_cast<std::int32_t>(v);
    }
}

bool insert_row(sqlite3_stmt* st, std::int64_t id, std::uint32_t data_id, long long t_ms,
                const std::vector<double>& values) {
    sqlite3_reset(st);
    sqlite3_bind_int64(st, 1, id);
    sqlite3_bind_int64(st, 2, data_id);
    sqlite3_bind_int64(st, 3, t_ms);
    std::vector<std::int32_t> counts;
    encode(values, counts);
    if (values.empty())
        sqlite3_bind_null(st, 4);
    else  // the gateway and every build machine are little-endian
        sqlite3_bind_blob(st, 4, counts.data(), static_cast<int>(counts.size() * sizeof counts[0]),
                          SQLITE_TRANSIENT);
    const int rc = sqlite3_step(st);
    sqlite3_reset(st);
    return rc == SQLITE_DONE;
}

const char* kInsert =
    "INSERT OR REPLACE INTO energy_values (history_id, data_id, t_ms, vals) VALUES (?1, ?2, ?3, ?4)";

}  // namespace

std::string stored_layout() { return kEncoding + layout_text(); }

void set_record_reader(RecordReader reader, std::size_t record_size) {
    g_reader = std::move(reader);
    g_record_size = record_size;
}

bool ensure_table(sqlite3* db, std::string& error) {
    if (!run(db, kSchema, error)) return false;
    const std::string layout = stored_layout();
    Statement get(db, "SELECT layout FROM energy_layout", error);
    if (!get) return false;
    std::string stored;
    bool any = false;
    while (sqlite3_step(get.st) == SQLITE_ROW) {
        any = true;
        if (const unsigned char* t = sqlite3_column_text(get.st, 0))
            stored = reinterpret_cast<const char*>(t);
    }
    if (any && stored == layout) return true;
    // Another layout's values would be misread: they are made again.
    if (!run(db, "DELETE FROM energy_values; DELETE FROM energy_layout;", error)) return false;
    Statement put(db, "INSERT INTO energy_layout (layout) VALUES (?1)", error);
    if (!put) return false;
    sqlite3_bind_text(put.st, 1, layout.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(put.st) != SQLITE_DONE) {
        error = std::string("energy table: ") + sqlite3_errmsg(db);
        return false;
    }
    return true;
}

long long backfill(sqlite3* db, const RecordReader& reader, std::size_t record_size,
                   std::string& error) {
    Statement missing(db,
                      "SELECT h.id, h.data_id, h.saved_at, h.record, h.checksum FROM device_history h"
                      " WHERE NOT EXISTS (SELECT 1 FROM energy_values e WHERE e.history_id = h.id)"
                      " ORDER BY h.id",
                      error);
    Statement insert(db, kInsert, error);
    if (!missing || !insert) return -1;
    if (!run(db, "BEGIN IMMEDIATE", error)) return -1;
    long long filled = 0;
    std::vector<double> values;
    int rc;
    while ((rc = sqlite3_step(missing.st)) == SQLITE_ROW) {
        const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(missing.st, 3));
        const auto length = static_cast<std::size_t>(sqlite3_column_bytes(missing.st, 3));
        const bool has_crc = sqlite3_column_type(missing.st, 4) != SQLITE_NULL;
        const auto crc = static_cast<std::uint32_t>(sqlite3_column_int64(missing.st, 4));
        std::string why;
        if (!values_of(bytes, length, has_crc, crc, reader, record_size, values, why)) values.clear();
        const char* saved = reinterpret_cast<const char*>(sqlite3_column_text(missing.st, 2));
        if (!insert_row(insert.st, sqlite3_column_int64(missing.st, 0),
                        static_cast<std::uint32_t>(sqlite3_column_int64(missing.st, 1)),
                        ms_of(saved ? saved : ""), values)) {
            rc = SQLITE_ERROR;
            break;
        }
        ++filled;
    }
    if (rc != SQLITE_DONE) {
        error = std::string("energy table: cannot be filled: ") + sqlite3_errmsg(db);
        run(db, "ROLLBACK", error);
        return -1;
    }
    return run(db, "COMMIT", error) ? filled : -1;
}

void history_opened(sqlite3* db) {
    std::string error;
    if (!ensure_table(db, error)) {
        std::fprintf(stderr, "history: %s\n", error.c_str());
        return;
    }
    if (!g_reader) return;
    // An older file's records go through the plug-in once: say so first, it takes a while.
    sqlite3_stmt* st = nullptr;
    long long lacking = 0;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM device_history h WHERE NOT EXISTS"
                               " (SELECT 1 FROM energy_values e WHERE e.history_id = h.id)",
                           -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        lacking = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    if (lacking == 0) return;
    std::fprintf(stderr, "history: filling the energy table from %lld stored record%s, once\n",
                 lacking, lacking == 1 ? "" : "s");
    if (backfill(db, g_reader, g_record_size, error) < 0)
        std::fprintf(stderr, "history: %s\n", error.c_str());
}

void record_saved(sqlite3* db, std::int64_t history_id, std::uint32_t data_id,
                  const std::string& saved_at, const unsigned char* bytes, std::size_t length) {
    if (!g_reader) return;
    std::vector<double> values;
    std::string error;
    if (length == g_record_size && !g_reader(bytes, length, values, error)) values.clear();
    std::string why;
    Statement insert(db, kInsert, why);
    if (!insert || !insert_row(insert.st, history_id, data_id, ms_of(saved_at), values))
        std::fprintf(stderr, "history: energy table: row %lld not filled: %s\n",
                     static_cast<long long>(history_id), sqlite3_errmsg(db));
}

}  // namespace energy
