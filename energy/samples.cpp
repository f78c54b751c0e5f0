// Reading the samples back: the energy table first, the records it lacks
// through the plug-in.
#include <algorithm>
#include <cmath>
#include <cstring>

#include <sqlite3.h>
#include <zlib.h>

#include "energy/store.h"
#include "output/iso_time.h"

namespace energy {

namespace {

// A table of this layout and encoding, or none to read.
bool table_usable(sqlite3* db) {
    sqlite3_stmt* st = nullptr;
    bool usable = false;
    if (sqlite3_prepare_v2(db, "SELECT layout FROM energy_layout", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
        const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        usable = t && t == stored_layout();
    }
    sqlite3_finalize(st);
    return usable;
}

// Whether any record lacks its row: a row is deleted with its record (the
// trigger), so as many rows as records means none, and the search for them
// (a look-up per record) is spared.
bool any_lacking(sqlite3* db) {
    const long long records = single_number(db, "SELECT count(*) FROM device_history");
    return records < 0 || records != single_number(db, "SELECT count(*) FROM energy_values");
}

std::string bounds(const SampleFilter& f, const char* time_column) {
    std::string where;
    if (f.has_data_id) where += " AND data_id = ?1";
    if (f.has_since) where += std::string(" AND ") + time_column + " >= ?2";
    if (f.has_until) where += std::string(" AND ") + time_column + " <= ?3";
    return where;
}

// The history's times are text (saved_at), the table's ms.
void bind(sqlite3_stmt* st, const SampleFilter& f, bool text) {
    if (f.has_data_id) sqlite3_bind_int64(st, 1, f.data_id);
    const struct {
        bool has;
        int index;
        long long ms;
    } ends[] = {{f.has_since, 2, f.since_ms}, {f.has_until, 3, f.until_ms}};
    for (const auto& e : ends) {
        if (!e.has) continue;
        if (text)
            sqlite3_bind_text(st, e.index, ktx6out::iso_utc_ms(e.ms).c_str(), -1, SQLITE_TRANSIENT);
        else
            sqlite3_bind_int64(st, e.index, e.ms);
    }
}

// Stored records, decoded, in time order: those the table lacks, or all.
bool each_record(sqlite3* db, const SampleFilter& f, bool lacking, const RecordReader& reader,
                 std::size_t record_size, const std::function<bool(Sample&&)>& each,
                 std::string& error) {
    std::string sql = "SELECT h.id, h.saved_at, h.record, h.checksum FROM device_history h WHERE 1" +
                      bounds(f, "h.saved_at");
    if (lacking)
        sql += " AND NOT EXISTS (SELECT 1 FROM energy_values e WHERE e.history_id = h.id)";
    sql += " ORDER BY h.saved_at, h.id";
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        error = std::string("history: ") + sqlite3_errmsg(db);
        return false;
    }
    bind(st, f, true);
    int rc;
    bool ok = true;
    while (ok && (rc = sqlite3_step(st)) == SQLITE_ROW) {
        Sample s;
        s.history_id = sqlite3_column_int64(st, 0);
        const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
        long long ms = 0;
        if (t) ktx6out::iso_ms(t, ms);
        s.t_ms = ms;
        const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(st, 2));
        const auto length = static_cast<std::size_t>(sqlite3_column_bytes(st, 2));
        const bool crc_ok = sqlite3_column_type(st, 3) == SQLITE_NULL ||
                            static_cast<std::uint32_t>(sqlite3_column_int64(st, 3)) ==
                                crc32(crc32(0L, Z_NULL, 0), bytes, static_cast<uInt>(length));
        if (bytes && length == record_size && crc_ok) {
            if (!reader(bytes, length, s.values, error)) {
                ok = false;
                break;
            }
            to_stored_precision(s.values);
        }
        ok = each(std::move(s));
    }
    if (ok && rc != SQLITE_DONE) {
        error = std::string("history: ") + sqlite3_errmsg(db);
        ok = false;
    }
    sqlite3_finalize(st);
    return ok;
}

// One read transaction over every query of a reading: the table's rows and
// the records it lacks seen at the same moment, however the filler (or the
// runner's saves) move rows from one to the other meanwhile, so that no
// record is read twice or not at all. A caller's own transaction is left be.
class Snapshot {
public:
    explicit Snapshot(sqlite3* db)
        : db_(db),
          own_(sqlite3_get_autocommit(db) &&
               sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK) {}
    ~Snapshot() {
        if (own_) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    }
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;

private:
    sqlite3* db_;
    bool own_;
};

}  // namespace

bool read_samples(sqlite3* db, const SampleFilter& filter, const RecordReader& reader,
                  std::size_t record_size, std::size_t values,
                  const std::function<void(const Sample&)>& each, std::string& error) {
    const Snapshot snapshot(db);
    if (!table_usable(db))
        return each_record(db, filter, false, reader, record_size,
                           [&](Sample&& s) {
                               each(s);
                               return true;
                           },
                           error);
    // Rows the table lacks: few (saved while no reader was set), held.
    std::vector<Sample> lacking;
    if (any_lacking(db) &&
        !each_record(db, filter, true, reader, record_size,
                     [&](Sample&& s) {
                         lacking.push_back(std::move(s));
                         return true;
                     },
                     error))
        return false;
    const std::string sql = "SELECT history_id, t_ms, vals FROM energy_values WHERE 1" +
                            bounds(filter, "t_ms") + " ORDER BY t_ms, history_id";
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        error = std::string("energy table: ") + sqlite3_errmsg(db);
        return false;
    }
    bind(st, filter, false);
    std::size_t next = 0;
    Sample s;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        s.history_id = sqlite3_column_int64(st, 0);
        s.t_ms = sqlite3_column_int64(st, 1);
        while (next < lacking.size() && lacking[next].t_ms <= s.t_ms) each(lacking[next++]);
        const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(st, 2));
        const auto bytes = static_cast<std::size_t>(sqlite3_column_bytes(st, 2));
        // A row of other than the layout's values is no use; it counts as no record.
        s.values.clear();
        if (blob && bytes == values * sizeof(std::int32_t)) {
            s.values.resize(values);
            for (std::size_t i = 0; i < values; ++i) {
                std::int32_t v;
                std::memcpy(&v, blob + 4 * i, sizeof v);
                s.values[i] = v == kNoValue ? NAN : v / 100.0;
            }
        }
        each(s);
    }
    while (next < lacking.size()) each(lacking[next++]);
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) {
        error = std::string("energy table: ") + sqlite3_errmsg(db);
        return false;
    }
    return true;
}

}  // namespace energy
