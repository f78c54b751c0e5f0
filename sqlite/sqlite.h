// The few things every SQLite file of ours does the same way, over the C
// API: open with a busy timeout, a one-value query, a table's columns, the
// statements prepared from a list and finalized with the handle, and a
// statement reset however its scope is left. Return codes, not exceptions:
// the callers' messages carry SQLite's own text.
#pragma once

#include <initializer_list>
#include <string>

#include <sqlite3.h>

namespace ktx6sqlite {

// SQLite's message for the handle's last failure; "out of memory" when
// there is no handle at all (sqlite3_open_v2 could not allocate one).
std::string errmsg(sqlite3* db);

// Opens `path` with `flags` and the busy timeout. False leaves `db` open
// when SQLite made a handle, so that errmsg() can tell why; close() it.
bool open(const std::string& path, int flags, int busy_timeout_ms, sqlite3*& db);

// A query's single text result ("ok", "wal"), or "" with `rc` set.
std::string single_text(sqlite3* db, const char* sql, int& rc);

// Whether `table` has a column named `column`.
bool has_column(sqlite3* db, const char* table, const char* column);

// sqlite3_exec; false and SQLite's message in `error`.
bool exec(sqlite3* db, const char* sql, std::string& error);

struct StatementSql {
    sqlite3_stmt** stmt;
    const char* sql;
};
// Prepares each statement of the list; stops at the first failure.
bool prepare(sqlite3* db, std::initializer_list<StatementSql> statements);

// Finalizes the statements, then closes the handle; every pointer is null after.
void close(sqlite3*& db, std::initializer_list<sqlite3_stmt**> statements);

// Resets a statement and clears its bindings on entry, resets it again
// however the scope is left.
class Use {
public:
    explicit Use(sqlite3_stmt* st) : s_(st) {
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }
    ~Use() { sqlite3_reset(s_); }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

private:
    sqlite3_stmt* s_;
};

}  // namespace ktx6sqlite
