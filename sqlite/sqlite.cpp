/*
 * Wraps the SQLite calls that open a handle, run or prepare SQL on it and close it again. Failures
 * come back as return values; where no text is handed out, it stays on the handle for errmsg() to
 * read before another call replaces it.
 */
#include "sqlite/sqlite.h"

#include <cstring>

namespace ktx6sqlite {

std::string errmsg(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

bool open(const std::string& path, int flags, int busy_timeout_ms, sqlite3*& db) {
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) return false;
    sqlite3_busy_timeout(db, busy_timeout_ms);
    return true;
}

std::string single_text(sqlite3* db, const char* sql, int& rc) {
    sqlite3_stmt* st = nullptr;
    std::string out;
    rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(st);
        if (rc == SQLITE_ROW) {
            if (const unsigned char* t = sqlite3_column_text(st, 0))
                out = reinterpret_cast<const char*>(t);
            // A query that ends without a row leaves SQLITE_DONE in `rc`, which tells it from a
            // NULL value: both return "".
            rc = SQLITE_OK;
        }
    }
    sqlite3_finalize(st);
    return out;
}

bool has_column(sqlite3* db, const char* table, const char* column) {
    sqlite3_stmt* st = nullptr;
    const std::string sql = std::string("PRAGMA table_info(") + table + ")";
    bool found = false;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK)
        while (sqlite3_step(st) == SQLITE_ROW)
            if (const unsigned char* t = sqlite3_column_text(st, 1))
                found = found || std::strcmp(reinterpret_cast<const char*>(t), column) == 0;
    sqlite3_finalize(st);
    return found;
}

bool exec(sqlite3* db, const char* sql, std::string& error) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) == SQLITE_OK) return true;
    // `err` can be null if SQLite had no memory for the message; sqlite3_free() accepts that.
    error = err ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    return false;
}

bool prepare(sqlite3* db, std::initializer_list<StatementSql> statements) {
    for (const StatementSql& s : statements)
        if (sqlite3_prepare_v2(db, s.sql, -1, s.stmt, nullptr) != SQLITE_OK) return false;
    return true;
}

void close(sqlite3*& db, std::initializer_list<sqlite3_stmt**> statements) {
    for (sqlite3_stmt** s : statements) {
        sqlite3_finalize(*s);
        *s = nullptr;
    }
    // sqlite3_close() fails with SQLITE_BUSY while a statement is unfinalized, so the list has to
    // name each one still held on `db`.
    if (db) sqlite3_close(db);
    db = nullptr;
}

}  // namespace ktx6sqlite
