#include "mqtt/outbox.h"

#include "sqlite/sqlite.h"

namespace ktx6mqtt {

namespace {

// docs/mqtt.md describes these tables for other readers.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS mqtt_outbox ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " data_id INTEGER NOT NULL,"
    " seq INTEGER NOT NULL,"
    " queued_at TEXT NOT NULL,"
    " payload TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS mqtt_outbox_by_device ON mqtt_outbox (data_id, id);"
    "CREATE TABLE IF NOT EXISTS mqtt_device ("
    " data_id INTEGER PRIMARY KEY,"
    " last_seq INTEGER NOT NULL DEFAULT 0,"
    " dropped INTEGER NOT NULL DEFAULT 0);";

// The history's writer holds the lock for a moment. A longer hold by another
// process is not waited out here: the event waits in memory and is tried again.
constexpr int kBusyTimeoutMs = 2000;

using ktx6sqlite::Use;
using ktx6sqlite::single_text;

}  // namespace

Outbox::~Outbox() { close(); }

std::string Outbox::message(const char* what) const {
    return "MQTT outbox " + path_ + ": " + what + ": " + ktx6sqlite::errmsg(db_);
}

void Outbox::close() {
    ktx6sqlite::close(db_, {&begin_, &commit_, &rollback_, &read_, &bump_, &seq_, &insert_,
                            &drop_, &next_, &remove_, &stats_});
}

bool Outbox::exec(const char* sql, std::string& error) {
    std::string why;
    if (ktx6sqlite::exec(db_, sql, why)) return true;
    error = "MQTT outbox " + path_ + ": " + why;
    return false;
}

bool Outbox::step_done(sqlite3_stmt* st) {
    Use u(st);
    return sqlite3_step(st) == SQLITE_DONE;
}

bool Outbox::open(const std::string& path, std::string& error, bool check) {
    close();
    path_ = path;
    if (!ktx6sqlite::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                          kBusyTimeoutMs, db_)) {
        error = message("cannot open");
        close();
        return false;
    }
    auto refuse = [&](const std::string& why) {
        error = "MQTT outbox " + path + ": " + why;
        close();
        return false;
    };
    int rc = SQLITE_OK;
    // The whole file's structure before anything is written to it: a damaged
    // one fails every event later, each time it is tried.
    if (check) {
        // The first few problems, on one line.
        std::string result = single_text(db_, "PRAGMA quick_check(3)", rc);
        if (rc != SQLITE_OK) return refuse(std::string("cannot be checked: ") + sqlite3_errmsg(db_));
        for (auto at = result.find('\n'); at != std::string::npos; at = result.find('\n', at))
            result.replace(at, 1, "; ");
        if (result != "ok")
            return refuse("fails its check (PRAGMA quick_check: " + result +
                          "); refused, nothing is written to it");
    }
    // SQLite falls back to reading a file it may not write, without a word;
    // every event would be lost later.
    if (sqlite3_db_readonly(db_, "main") == 1)
        return refuse("cannot be written (it opens read-only); refused");
    // WAL: the history's readers and writer do not block on the outbox. FULL:
    // an event taken is on the medium, not only in the page cache, so that a
    // power cut right after an alarm keeps it too.
    const std::string journal = single_text(db_, "PRAGMA journal_mode=WAL", rc);
    if (rc != SQLITE_OK)
        return refuse(std::string("cannot keep its write-ahead log (") + sqlite3_errmsg(db_) +
                      "): can its directory be written?");
    if (journal != "wal")
        return refuse("cannot keep its write-ahead log (journal mode stays '" + journal +
                      "'): can its directory be written?");
    if (!exec("PRAGMA synchronous=FULL;", error) || !exec(kSchema, error)) {
        close();
        return false;
    }
    // The transaction's own statements too: parsed for every event, they
    // were a quarter of an event's time.
    if (!ktx6sqlite::prepare(db_, {
            {&begin_, "BEGIN IMMEDIATE"},
            {&commit_, "COMMIT"},
            {&rollback_, "ROLLBACK"},
            // The next sequence number and the events waiting before this
            // one, read in one statement; the device's row is written once,
            // after the event, with its count of dropped events.
            {&read_, "SELECT coalesce((SELECT last_seq FROM mqtt_device WHERE data_id = ?1), 0)"
                     " + 1, (SELECT count(*) FROM mqtt_outbox WHERE data_id = ?1)"},
            {&bump_, "INSERT INTO mqtt_device (data_id, last_seq, dropped) VALUES (?1, 1, ?2)"
                     " ON CONFLICT (data_id) DO UPDATE SET last_seq = last_seq + 1,"
                     " dropped = CASE WHEN ?2 = 0 THEN dropped ELSE dropped + ?2 END"},
            {&seq_, "SELECT last_seq FROM mqtt_device WHERE data_id = ?1"},
            {&insert_, "INSERT INTO mqtt_outbox (data_id, seq, queued_at, payload)"
                       " VALUES (?1, ?2, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), ?3)"},
            // The first ?3 events above ?2: those up to the ?3rd one's id. An
            // IN (... LIMIT) list would build a temporary table each time.
            {&drop_, "DELETE FROM mqtt_outbox WHERE data_id = ?1 AND id > ?2 AND id <="
                     " coalesce((SELECT id FROM mqtt_outbox WHERE data_id = ?1 AND id > ?2"
                     " ORDER BY id LIMIT 1 OFFSET ?3 - 1), 9223372036854775807)"},
            {&next_, "SELECT id, seq, payload FROM mqtt_outbox WHERE data_id = ?1 AND id > ?2"
                     " ORDER BY id LIMIT ?3"},
            {&remove_, "DELETE FROM mqtt_outbox WHERE id = ?1"},
            {&stats_, "SELECT (SELECT count(*) FROM mqtt_outbox WHERE data_id = ?1),"
                      " (SELECT dropped FROM mqtt_device WHERE data_id = ?1)"},
        })) {
        error = message("cannot prepare its statements");
        close();
        return false;
    }
    return true;
}

bool Outbox::add(std::uint32_t data_id,
                 const std::function<std::string(std::int64_t seq)>& payload, std::int64_t max,
                 std::int64_t in_flight_up_to, OutboxRow& added, std::string& error) {
    if (!db_) {
        error = "MQTT outbox " + path_ + ": not open";
        return false;
    }
    if (!step_done(begin_)) {
        error = message("cannot take the event");
        return false;
    }
    auto fail = [&](const char* what) {
        error = message(what);
        step_done(rollback_);
        return false;
    };
    // The write lock is held from BEGIN IMMEDIATE on, so the events counted
    // here are those waiting when the event is taken, but for itself.
    std::int64_t seq = 0, waiting = 0;
    {
        Use u(read_);
        sqlite3_bind_int64(read_, 1, data_id);
        if (sqlite3_step(read_) != SQLITE_ROW) return fail("cannot read the sequence");
        seq = sqlite3_column_int64(read_, 0);
        waiting = sqlite3_column_int64(read_, 1) + 1;
    }
    const std::string text = payload(seq);
    {
        Use u(insert_);
        sqlite3_bind_int64(insert_, 1, data_id);
        sqlite3_bind_int64(insert_, 2, seq);
        sqlite3_bind_text(insert_, 3, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
        if (sqlite3_step(insert_) != SQLITE_DONE) return fail("cannot take the event");
    }
    const std::int64_t id = sqlite3_last_insert_rowid(db_);
    int dropped = 0;
    if (waiting > max) {
        Use u(drop_);
        sqlite3_bind_int64(drop_, 1, data_id);
        sqlite3_bind_int64(drop_, 2, in_flight_up_to);
        sqlite3_bind_int64(drop_, 3, waiting - max);
        if (sqlite3_step(drop_) != SQLITE_DONE) return fail("cannot drop the oldest events");
        dropped = sqlite3_changes(db_);
    }
    {
        Use u(bump_);
        sqlite3_bind_int64(bump_, 1, data_id);
        sqlite3_bind_int64(bump_, 2, dropped);
        if (sqlite3_step(bump_) != SQLITE_DONE) return fail("cannot count the sequence on");
    }
    if (!step_done(commit_)) {
        error = "MQTT outbox " + path_ + ": " + ktx6sqlite::errmsg(db_);
        step_done(rollback_);
        return false;
    }
    added.id = id;
    added.seq = seq;
    added.payload = text;
    return true;
}

bool Outbox::next(std::uint32_t data_id, std::int64_t after, int limit,
                  std::vector<OutboxRow>& rows, std::string& error) {
    rows.clear();
    if (!db_) {
        error = "MQTT outbox " + path_ + ": not open";
        return false;
    }
    Use u(next_);
    sqlite3_bind_int64(next_, 1, data_id);
    sqlite3_bind_int64(next_, 2, after);
    sqlite3_bind_int(next_, 3, limit);
    int rc;
    while ((rc = sqlite3_step(next_)) == SQLITE_ROW) {
        OutboxRow r;
        r.id = sqlite3_column_int64(next_, 0);
        r.seq = sqlite3_column_int64(next_, 1);
        const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(next_, 2));
        r.payload.assign(t ? t : "", static_cast<std::size_t>(sqlite3_column_bytes(next_, 2)));
        rows.push_back(std::move(r));
    }
    if (rc != SQLITE_DONE) {
        error = message("cannot read the waiting events");
        return false;
    }
    return true;
}

bool Outbox::remove(std::int64_t id, std::string& error) {
    if (!db_) {
        error = "MQTT outbox " + path_ + ": not open";
        return false;
    }
    Use u(remove_);
    sqlite3_bind_int64(remove_, 1, id);
    if (sqlite3_step(remove_) != SQLITE_DONE) {
        error = message("cannot remove a confirmed event");
        return false;
    }
    return true;
}

bool Outbox::counts(std::uint32_t data_id, OutboxCounts& counts, std::string& error) {
    if (!db_) {
        error = "MQTT outbox " + path_ + ": not open";
        return false;
    }
    Use u(stats_);
    sqlite3_bind_int64(stats_, 1, data_id);
    if (sqlite3_step(stats_) != SQLITE_ROW) {
        error = message("cannot count the events");
        return false;
    }
    counts.waiting = sqlite3_column_int64(stats_, 0);
    counts.dropped = sqlite3_column_int64(stats_, 1);  // NULL before the first event: 0
    return true;
}

bool Outbox::last_seq(std::uint32_t data_id, std::int64_t& seq, std::string& error) {
    if (!db_) {
        error = "MQTT outbox " + path_ + ": not open";
        return false;
    }
    Use u(seq_);
    sqlite3_bind_int64(seq_, 1, data_id);
    const int rc = sqlite3_step(seq_);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        error = message("cannot read the sequence");
        return false;
    }
    seq = rc == SQLITE_ROW ? sqlite3_column_int64(seq_, 0) : 0;
    return true;
}

}  // namespace ktx6mqtt
