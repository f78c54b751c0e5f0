/*
 * Stores device records as blobs in one SQLite table and reads back the newest record or the count
 * for a data id. Opening sets up the connection, makes the table and prepares three statements
 * that are then reused; a failure on the way closes everything again. The connection handle
 * doubles as the "is open" flag that saving and reading check first. Each use resets its statement
 * before and after, so no query stays active between calls.
 */
#include "tools/ktx6-host/history.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include <sqlite3.h>

namespace ktx6host {

namespace {

// Layout of the history table; docs/tools.md describes it for other readers.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS device_history ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " data_id INTEGER NOT NULL,"
    " saved_at TEXT NOT NULL,"
    " record BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS device_history_by_data_id ON device_history (data_id, id);";

// Another process (a second runner, a reader) may hold the lock briefly.
constexpr int kBusyTimeoutMs = 5000;

// SQLite leaves the handle null only when it had no memory for one, and then there is no
// connection to ask for a text.
std::string message(sqlite3* db, const char* what) {
    return std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
}

}  // namespace

// Fixed-width fields from year to millisecond make these texts sort in the order of their times.
// Half past five and 7 ms reads as T17:30:00.007Z.
std::string utc_now_text() {
    using namespace std::chrono;
    // Read once, so the milliseconds belong to the same second as the rest of the text.
    const auto now = system_clock::now();
    const std::time_t secs = system_clock::to_time_t(now);
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms));
    return buf;
}

bool HistoryStore::open(const std::string& path, std::string& error) {
    // Opening an open store starts afresh; without this the old connection and its statements
    // would leak.
    close();
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK) {
        // The text is taken before close, which frees the connection it comes from.
        error = message(db_, "cannot open history database");
        close();
        return false;
    }
    // Set before the first statements, so they too wait for another process's lock instead of
    // failing at once.
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    // Readers (sqlite3, a second runner) never block the runner's writes, and a
    // round's insert does not wait for a full sync of the card.
    sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr,
                 nullptr);
    char* err = nullptr;
    if (sqlite3_exec(db_, kSchema, nullptr, nullptr, &err) != SQLITE_OK) {
        error = std::string("history database: ") + (err ? err : "cannot create its table");
        // SQLite allocates this text for the caller, and freeing a null one is allowed.
        sqlite3_free(err);
        close();
        return false;
    }
    const struct {
        sqlite3_stmt** stmt;
        const char* sql;
    } statements[] = {
        {&insert_, "INSERT INTO device_history (data_id, saved_at, record) VALUES (?1, ?2, ?3)"},
        {&newest_, "SELECT id, data_id, saved_at, record FROM device_history"
                   " WHERE data_id = ?1 ORDER BY id DESC LIMIT 1"},
        {&count_, "SELECT count(*) FROM device_history WHERE data_id = ?1"},
    };
    // Prepared only after the schema has run, because SQLite cannot prepare a statement on a table
    // that does not exist yet.
    for (const auto& s : statements)
        if (sqlite3_prepare_v2(db_, s.sql, -1, s.stmt, nullptr) != SQLITE_OK) {
            error = message(db_, "history database");
            close();
            return false;
        }
    return true;
}

HistoryStore::~HistoryStore() { close(); }

// Statements go first: sqlite3_close refuses to close a connection that still has some. Finalizing
// null does nothing, so this also suits an open that stopped halfway, or a second call.
void HistoryStore::close() {
    for (sqlite3_stmt** s : {&insert_, &newest_, &count_}) {
        sqlite3_finalize(*s);
        *s = nullptr;
    }
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
}

bool HistoryStore::save(std::uint32_t data_id, const unsigned char* bytes, std::size_t length,
                        std::string& error) {
    if (!db_) {
        error = "history database not open";
        return false;
    }
    const std::string now = utc_now_text();
    sqlite3_reset(insert_);
    sqlite3_bind_int64(insert_, 1, data_id);
    sqlite3_bind_text(insert_, 2, now.c_str(), -1, SQLITE_TRANSIENT);
    // A null pointer would bind as SQL NULL, which the NOT NULL column refuses. An empty record
    // therefore passes the address of an empty text with length 0 and is stored as a blob of no
    // bytes.
    sqlite3_bind_blob64(insert_, 3, length ? bytes : static_cast<const void*>(""), length,
                        SQLITE_TRANSIENT);
    const int rc = sqlite3_step(insert_);
    // Reset before the result is judged, so a failed insert does not stay active either. The error
    // text is still the insert's, since the reset reports the same failure again.
    sqlite3_reset(insert_);
    if (rc != SQLITE_DONE) {
        error = message(db_, "cannot save record");
        return false;
    }
    return true;
}

// An empty result has two meanings: no record for this id, with error untouched, or a failure,
// with error set. Callers who tell them apart must pass in an empty error.
std::optional<HistoryRecord> HistoryStore::newest(std::uint32_t data_id, std::string& error) {
    if (!db_) {
        error = "history database not open";
        return std::nullopt;
    }
    sqlite3_reset(newest_);
    sqlite3_bind_int64(newest_, 1, data_id);
    const int rc = sqlite3_step(newest_);
    std::optional<HistoryRecord> out;
    if (rc == SQLITE_ROW) {
        HistoryRecord r;
        r.row = sqlite3_column_int64(newest_, 0);
        r.data_id = static_cast<std::uint32_t>(sqlite3_column_int64(newest_, 1));
        if (const unsigned char* t = sqlite3_column_text(newest_, 2))
            r.saved_at = reinterpret_cast<const char*>(t);
        // This pointer belongs to the statement and ends with its reset, so the bytes are copied
        // into the record before that.
        const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(newest_, 3));
        const int size = sqlite3_column_bytes(newest_, 3);
        if (blob && size > 0) r.record.assign(blob, blob + size);
        out = std::move(r);
    } else if (rc != SQLITE_DONE) {
        error = message(db_, "cannot read history");
    }
    sqlite3_reset(newest_);
    return out;
}

// Gives 0 for an id without records and -1 with a reason on failure. An SQL count yields a row
// even when nothing matches, so no row means an error.
std::int64_t HistoryStore::count(std::uint32_t data_id, std::string& error) {
    if (!db_) {
        error = "history database not open";
        return -1;
    }
    sqlite3_reset(count_);
    sqlite3_bind_int64(count_, 1, data_id);
    std::int64_t n = -1;
    if (sqlite3_step(count_) == SQLITE_ROW)
        n = sqlite3_column_int64(count_, 0);
    else
        error = message(db_, "cannot count history");
    sqlite3_reset(count_);
    return n;
}

}  // namespace ktx6host
