#include "history/history.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sqlite/sqlite.h"
#include <zlib.h>

#include "energy/fill.h"
#include "energy/store.h"
#include "output/iso_time.h"

namespace ktx6host {

namespace {

// Layout of the history table; docs/tools.md describes it for other readers.
// `checksum` is the CRC-32 of `record`; rows written before it existed hold NULL.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS device_history ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " data_id INTEGER NOT NULL,"
    " saved_at TEXT NOT NULL,"
    " record BLOB NOT NULL,"
    " checksum INTEGER);"
    "CREATE INDEX IF NOT EXISTS device_history_by_data_id ON device_history (data_id, id);";
// Readings by time and pruning by age.
constexpr const char* kTimeIndex =
    "CREATE INDEX IF NOT EXISTS device_history_by_time ON device_history (saved_at);";

// Another process (a second runner, a reader) may hold the lock briefly; a
// longer hold is waited out by retrying at the next round, not by blocking this one.
constexpr int kBusyTimeoutMs = 2000;

std::uint32_t crc_of(const unsigned char* bytes, std::size_t length) {
    uLong crc = crc32(0L, Z_NULL, 0);
    // zlib takes lengths as uInt; a record is far below that.
    return static_cast<std::uint32_t>(crc32(crc, bytes, static_cast<uInt>(length)));
}

using ktx6sqlite::has_column;
using ktx6sqlite::single_text;

// The bytes a row's record holds. A blob's length is in its row's header, so
// length() reads none of its bytes; text (only another program writes it) is
// counted as bytes by reading it.
constexpr const char* kRecordBytes =
    "CASE WHEN typeof(record) = 'blob' THEN length(record)"
    " ELSE length(CAST(record AS BLOB)) END";

// SQLite's progress handler: a nonzero result interrupts the statement.
int ask_stop(void* stop) { return (*static_cast<const std::function<bool()>*>(stop))() ? 1 : 0; }

// The columns read_row reads: the record itself only when it has the size
// asked for (?9; 0 asks for any), so a row of any other size, however large,
// costs its header alone.
std::string select_columns(bool has_checksum) {
    return std::string("SELECT id, data_id, saved_at, CASE WHEN ?9 = 0 OR ") + kRecordBytes +
           " = ?9 THEN record END, " + (has_checksum ? "checksum" : "NULL") + ", " +
           kRecordBytes + " FROM device_history";
}

HistoryRecord read_row(sqlite3_stmt* st, std::size_t record_size) {
    HistoryRecord r;
    r.row = sqlite3_column_int64(st, 0);
    r.data_id = static_cast<std::uint32_t>(sqlite3_column_int64(st, 1));
    if (const unsigned char* t = sqlite3_column_text(st, 2))
        r.saved_at = reinterpret_cast<const char*>(t);
    r.size = sqlite3_column_int64(st, 5);
    if (record_size && r.size != static_cast<std::int64_t>(record_size)) return r;  // unread
    const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(st, 3));
    const int size = sqlite3_column_bytes(st, 3);
    if (blob && size > 0) r.record.assign(blob, blob + size);
    if (sqlite3_column_type(st, 4) == SQLITE_NULL) {
        r.check = RecordCheck::Unverified;
    } else {
        const auto stored = static_cast<std::uint32_t>(sqlite3_column_int64(st, 4));
        r.check = stored == crc_of(r.record.data(), r.record.size()) ? RecordCheck::Verified
                                                                     : RecordCheck::Failed;
    }
    return r;
}

}  // namespace

std::string utc_text(std::int64_t ms_since_epoch) { return ktx6out::iso_utc_ms(ms_since_epoch); }

std::string utc_now_text() {
    using namespace std::chrono;
    return utc_text(
        duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

std::uint32_t record_data_id(const std::vector<unsigned char>& record) {
    std::uint32_t id = 0;
    if (record.size() >= sizeof id) std::memcpy(&id, record.data(), sizeof id);
    return id;
}

std::string HistoryStore::message(const char* what) const {
    return "history database " + path_ + ": " + what + ": " + ktx6sqlite::errmsg(db_);
}

bool HistoryStore::open(const std::string& path, std::string& error, Mode mode) {
    close();
    path_ = path;
    created_ = mode == Mode::Append && access(path.c_str(), F_OK) != 0;
    const int flags = mode == Mode::Append ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE
                                           : SQLITE_OPEN_READONLY;
    if (!ktx6sqlite::open(path, flags, kBusyTimeoutMs, db_)) {
        error = "cannot open history database " + path + ": " + ktx6sqlite::errmsg(db_);
        close();
        return false;
    }
    auto fail = [&](const std::string& why) {
        error = "history database " + path + ": " + why;
        close();
        return false;
    };
    // The whole file's structure, before anything is written to it. A file
    // that is no database fails here too.
    int rc = SQLITE_OK;
    std::string check = single_text(db_, "PRAGMA quick_check", rc);
    const int primary = rc & 0xff;
    if (mode == Mode::ReadOnly && (primary == SQLITE_READONLY || primary == SQLITE_CANTOPEN)) {
        // A WAL file whose -wal or -shm cannot be made beside it: a directory
        // this user cannot write.
        std::string why;
        if (!reopen_immutable(why)) return fail(why);
        check = single_text(db_, "PRAGMA quick_check", rc);
    }
    if (rc != SQLITE_OK) return fail(std::string("cannot be checked: ") + sqlite3_errmsg(db_));
    if (check != "ok")
        return fail("fails its check (PRAGMA quick_check: " + check +
                    "); refused, nothing is written to it");
    if (mode == Mode::Append) {
        // Readers (sqlite3, a second runner) never block the runner's writes, a
        // kill leaves whole transactions, and a round's insert does not wait for
        // a full sync of the card. No log, no safe append: refuse.
        const std::string journal = single_text(db_, "PRAGMA journal_mode=WAL", rc);
        if (rc != SQLITE_OK)
            return fail(std::string("cannot keep its write-ahead log (") + sqlite3_errmsg(db_) +
                        "): can its directory be written?");
        if (journal != "wal")
            return fail("cannot keep its write-ahead log (journal mode stays '" + journal +
                        "'): can its directory be written?");
        sqlite3_exec(db_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
        char* err = nullptr;
        if (sqlite3_exec(db_, kSchema, nullptr, nullptr, &err) != SQLITE_OK) {
            const std::string why = err ? err : "cannot create its table";
            sqlite3_free(err);
            return fail(why);
        }
        if (!has_column(db_, "device_history", "checksum") &&
            sqlite3_exec(db_, "ALTER TABLE device_history ADD COLUMN checksum INTEGER", nullptr,
                         nullptr, nullptr) != SQLITE_OK)
            return fail(std::string("cannot add the checksum column: ") + sqlite3_errmsg(db_));
        if (sqlite3_exec(db_, kTimeIndex, nullptr, nullptr, nullptr) != SQLITE_OK)
            return fail(std::string("cannot index it by time: ") + sqlite3_errmsg(db_));
        energy_filler_ = energy::history_opened(db_, kBusyTimeoutMs);
    } else if (!has_column(db_, "device_history", "record")) {
        return fail("holds no device history");
    }
    has_checksum_ = has_column(db_, "device_history", "checksum");
    return prepare(error);
}

bool HistoryStore::reopen_immutable(std::string& why) {
    // With no log beside it, or an empty one, the file alone holds every
    // record: SQLite reads it as immutable, with no -wal or -shm to make.
    // Records in a log can only be read through a -shm, which only a
    // writable directory can hold.
    struct stat wal_stat {};
    const std::string wal = path_ + "-wal";
    if (stat(wal.c_str(), &wal_stat) == 0 && wal_stat.st_size > 0) {
        why = "its write-ahead log " + wal + " holds records that can only be read with " +
              path_ + "-shm beside it, which cannot be created: the directory must be "
              "writable for this user, or the file and its -wal copied to one that is";
        return false;
    }
    char* real = realpath(path_.c_str(), nullptr);
    if (!real) {
        why = std::string("cannot be opened read-only: ") + std::strerror(errno);
        return false;
    }
    // A URI names the file; every byte but the plain ones escaped.
    std::string uri = "file:";
    for (const char* c = real; *c; ++c) {
        const auto b = static_cast<unsigned char>(*c);
        if ((b >= '0' && b <= '9') || ((b | 0x20) >= 'a' && (b | 0x20) <= 'z') ||
            std::strchr("/._-~", b)) {
            uri += *c;
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", b);
            uri += hex;
        }
    }
    std::free(real);
    uri += "?immutable=1";
    sqlite3_close(db_);
    db_ = nullptr;
    if (sqlite3_open_v2(uri.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) !=
        SQLITE_OK) {
        why = std::string("cannot be opened read-only: ") + ktx6sqlite::errmsg(db_);
        return false;
    }
    return true;
}

bool HistoryStore::prepare(std::string& error) {
    const std::string newest =
        select_columns(has_checksum_) + " WHERE data_id = ?1 ORDER BY id DESC LIMIT 1";
    const bool read = ktx6sqlite::prepare(db_, {
        {&newest_, newest.c_str()},
        {&count_, "SELECT count(*) FROM device_history WHERE data_id = ?1"},
        // By the order of saving: a clock set wrong cannot keep rows from it.
        {&prune_oldest_, "DELETE FROM device_history WHERE id IN"
                         " (SELECT id FROM device_history ORDER BY id LIMIT ?1)"},
        {&used_, "SELECT (c.page_count - f.freelist_count) * s.page_size"
                 " FROM pragma_page_count() c, pragma_freelist_count() f, pragma_page_size() s"},
    });
    // A reader of an older file has no checksum column to insert into.
    if (!read || (has_checksum_ && !ktx6sqlite::prepare(db_, {
        {&insert_, "INSERT INTO device_history (data_id, saved_at, record, checksum)"
                   " VALUES (?1, ?2, ?3, ?4)"},
        // By the time index, the earliest first, a step at a time.
        {&prune_, "DELETE FROM device_history WHERE id IN (SELECT id FROM device_history"
                  " WHERE saved_at < ?1 ORDER BY saved_at LIMIT ?2)"},
    }))) {
        error = message("cannot be read");
        close();
        return false;
    }
    return true;
}

HistoryStore::HistoryStore() = default;
HistoryStore::~HistoryStore() { close(); }

void HistoryStore::set_busy_timeout(int ms) {
    if (db_) sqlite3_busy_timeout(db_, ms);
}

bool HistoryStore::filling_energy() const { return energy_filler_ && energy_filler_->running(); }

void HistoryStore::close() {
    // The filler first: it works on the same file, and stops between two records.
    energy_filler_.reset();
    ktx6sqlite::close(db_, {&insert_, &newest_, &count_, &prune_, &prune_oldest_, &used_});
}

SaveResult HistoryStore::save(std::uint32_t data_id, const unsigned char* bytes,
                              std::size_t length, std::string& error,
                              const std::string& saved_at) {
    if (!db_ || !insert_) {
        error = "history database not open for writing";
        return SaveResult::Failed;
    }
    const std::string when = saved_at.empty() ? utc_now_text() : saved_at;
    sqlite3_reset(insert_);
    sqlite3_bind_int64(insert_, 1, data_id);
    sqlite3_bind_text(insert_, 2, when.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob64(insert_, 3, length ? bytes : static_cast<const void*>(""), length,
                        SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert_, 4, crc_of(bytes, length));
    const int rc = sqlite3_step(insert_);
    sqlite3_reset(insert_);
    if (rc == SQLITE_DONE) {
        energy::record_saved(db_, sqlite3_last_insert_rowid(db_), data_id, when, bytes, length);
        return SaveResult::Saved;
    }
    error = sqlite3_errmsg(db_);
    const int primary = rc & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED ? SaveResult::Busy
                                                              : SaveResult::Failed;
}

std::optional<HistoryRecord> HistoryStore::newest(std::uint32_t data_id, std::string& error,
                                                  std::size_t record_size) {
    if (!db_) {
        error = "history database not open";
        return std::nullopt;
    }
    sqlite3_reset(newest_);
    sqlite3_bind_int64(newest_, 1, data_id);
    sqlite3_bind_int64(newest_, 9, static_cast<sqlite3_int64>(record_size));
    const int rc = sqlite3_step(newest_);
    std::optional<HistoryRecord> out;
    if (rc == SQLITE_ROW)
        out = read_row(newest_, record_size);
    else if (rc != SQLITE_DONE)
        error = message("cannot read history");
    sqlite3_reset(newest_);
    return out;
}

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
        error = message("cannot count history");
    sqlite3_reset(count_);
    return n;
}

bool HistoryStore::scan(const HistoryFilter& filter,
                        const std::function<bool(HistoryRecord&&)>& each, std::string& error) {
    if (!db_) {
        error = "history database not open";
        return false;
    }
    // Fixed clauses for the bounds given; the values are bound, never spliced in.
    std::string where = " WHERE 1";
    if (filter.data_id) where += " AND data_id = ?1";
    if (!filter.since.empty()) where += " AND saved_at >= ?2";
    if (!filter.until.empty()) where += " AND saved_at <= ?3";
    std::string sql = select_columns(has_checksum_);
    if (filter.max_rows == 0) {
        sql += where;
    } else {
        // Of the n rows selected, counted back from the newest (j = 0), row j is
        // kept when j·m mod n < m: exactly min(n, m) rows, evenly apart. The
        // numbering reads ids only; the records are read for the rows kept.
        sql += " WHERE id IN (SELECT id FROM (SELECT id, row_number() OVER"
               " (ORDER BY saved_at DESC, id DESC) - 1 AS j, count(*) OVER () AS n"
               " FROM device_history" + where + ") WHERE (j * ?4) % n < ?4)";
    }
    sql += " ORDER BY saved_at, id";
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        error = message("cannot read history");
        return false;
    }
    if (filter.data_id) sqlite3_bind_int64(st, 1, *filter.data_id);
    if (!filter.since.empty())
        sqlite3_bind_text(st, 2, filter.since.c_str(), -1, SQLITE_TRANSIENT);
    if (!filter.until.empty())
        sqlite3_bind_text(st, 3, filter.until.c_str(), -1, SQLITE_TRANSIENT);
    if (filter.max_rows)
        // Bounded so that j·m stays far inside 64 bits; more rows than that are all rows.
        sqlite3_bind_int64(st, 4, static_cast<sqlite3_int64>(
                                      std::min<std::size_t>(filter.max_rows, 1u << 30)));
    sqlite3_bind_int64(st, 9, static_cast<sqlite3_int64>(filter.record_size));
    // The thinning's numbering of a long range takes a while before the first
    // row: a stop is heard then too.
    if (filter.stop)
        sqlite3_progress_handler(db_, 1000, ask_stop,
                                 const_cast<std::function<bool()>*>(&filter.stop));
    int rc;
    bool stopped = false;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        if ((stopped = filter.stop && filter.stop())) break;
        if (!each(read_row(st, filter.record_size))) {
            rc = SQLITE_DONE;
            break;
        }
    }
    if (filter.stop) sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    stopped = stopped || (rc & 0xff) == SQLITE_INTERRUPT;
    const bool ok = rc == SQLITE_DONE && !stopped;
    if (stopped) error = "history reading stopped";
    else if (!ok) error = message("cannot read history");
    sqlite3_finalize(st);
    return ok;
}

namespace {
// Runs a DELETE already bound; the rows it deleted, or -1.
std::int64_t run_delete(sqlite3* db, sqlite3_stmt* st) {
    const int rc = sqlite3_step(st);
    sqlite3_reset(st);
    return rc == SQLITE_DONE ? sqlite3_changes(db) : -1;
}
sqlite3_int64 row_limit(std::size_t limit) {
    return static_cast<sqlite3_int64>(std::min<std::size_t>(limit, 1u << 30));
}
}  // namespace

std::int64_t HistoryStore::prune_before(const std::string& cutoff, std::size_t limit,
                                        std::string& error) {
    if (!db_ || !prune_) {
        error = "history database not open for writing";
        return -1;
    }
    sqlite3_reset(prune_);
    sqlite3_bind_text(prune_, 1, cutoff.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(prune_, 2, row_limit(limit));
    const std::int64_t n = run_delete(db_, prune_);
    if (n < 0) error = message("cannot delete old records");
    return n;
}

std::int64_t HistoryStore::prune_oldest(std::size_t limit, std::string& error) {
    if (!db_ || !prune_oldest_) {
        error = "history database not open for writing";
        return -1;
    }
    sqlite3_reset(prune_oldest_);
    sqlite3_bind_int64(prune_oldest_, 1, row_limit(limit));
    const std::int64_t n = run_delete(db_, prune_oldest_);
    if (n < 0) error = message("cannot delete the oldest records");
    return n;
}

std::int64_t HistoryStore::used_bytes(std::string& error) {
    if (!db_ || !used_) {
        error = "history database not open for writing";
        return -1;
    }
    sqlite3_reset(used_);
    std::int64_t n = -1;
    if (sqlite3_step(used_) == SQLITE_ROW)
        n = sqlite3_column_int64(used_, 0);
    else
        error = message("cannot read its size");
    sqlite3_reset(used_);
    return n;
}

HistoryWriter::HistoryWriter(HistoryStore& store, std::function<void(const std::string&)> report)
    : store_(store), report_(std::move(report)) {}

namespace {
std::string which(std::uint32_t data_id, unsigned long round) {
    return "history: round " + std::to_string(round) + " of data id " + std::to_string(data_id);
}
}  // namespace

void HistoryWriter::lose(const Waiting& w, const std::string& why) {
    ++counts_[w.data_id].lost;
    lost_now_ = true;
    report_(which(w.data_id, w.round) + ": record lost: " + why);
}

bool HistoryWriter::drain(bool last_try) {
    // Records that had waited before this attempt, saved by it.
    const std::size_t waited = last_try ? waiting_.size() : waiting_.size() - 1;
    std::size_t saved = 0;
    while (!waiting_.empty()) {
        Waiting& w = waiting_.front();
        std::string error;
        const SaveResult r = store_.save(w.data_id, w.bytes.data(), w.bytes.size(), error,
                                         w.saved_at);
        if (r == SaveResult::Busy && !last_try) {
            report_(which(w.data_id, w.round) + ": " + error + "; the record waits for a retry (" +
                    std::to_string(waiting_.size()) + " waiting)");
            return false;
        }
        if (r == SaveResult::Saved) {
            ++counts_[w.data_id].saved;
            if (saved < waited) ++saved;
        } else {
            lose(w, error);
        }
        waiting_.pop_front();
    }
    if (saved)
        report_("history: " + std::to_string(saved) + " record" + (saved == 1 ? "" : "s") +
                " saved after waiting for the database");
    return true;
}

bool HistoryWriter::save(std::uint32_t data_id, unsigned long round, const unsigned char* bytes,
                         std::size_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    lost_now_ = false;
    if (waiting_.size() >= kMaxWaiting) {
        lose(waiting_.front(), "the database stayed busy for " + std::to_string(kMaxWaiting) +
                                   " records");
        waiting_.pop_front();
    }
    waiting_.push_back({data_id, round, utc_now_text(), {bytes, bytes + length}});
    if (drain(false)) prune();
    return !lost_now_;
}

void HistoryWriter::finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    drain(true);
}

std::size_t HistoryWriter::waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_.size();
}

void HistoryWriter::prune() {
    std::string error;
    if (keep_days_ > 0) {
        using namespace std::chrono;
        const auto now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
        const std::string cutoff =
            utc_text(now - static_cast<std::int64_t>(keep_days_ * 86400000.0));
        if (store_.prune_before(cutoff, kPruneStep, error) < 0) report_(error);
    }
    if (max_bytes_ > 0) {
        const std::int64_t used = store_.used_bytes(error);
        if (used < 0)
            report_(error);
        else if (used > max_bytes_ && store_.prune_oldest(kPruneStep, error) < 0)
            report_(error);
    }
}

HistoryWriter::Counts HistoryWriter::counts(std::uint32_t data_id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = counts_.find(data_id);
    return it == counts_.end() ? Counts{} : it->second;
}

std::uint64_t HistoryWriter::lost() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::uint64_t n = 0;
    for (const auto& c : counts_) n += c.second.lost;
    return n;
}

std::optional<HistoryRecord> cached_record(HistoryStore& store, std::uint32_t data_id,
                                           std::size_t record_size, std::string& notice,
                                           std::string& error) {
    notice.clear();
    error.clear();
    auto r = store.newest(data_id, error, record_size);
    if (!r) return std::nullopt;
    const std::string what = "history: the newest record of data id " + std::to_string(data_id) +
                              " (row " + std::to_string(r->row) + ", saved " + r->saved_at + ")";
    if (r->size != static_cast<std::int64_t>(record_size)) {
        notice = what + " has " + std::to_string(r->size) + " bytes, not a record; not loaded";
        return std::nullopt;
    }
    if (r->check == RecordCheck::Failed) {
        notice = what + " fails its checksum: its bytes are not those saved; not loaded";
        return std::nullopt;
    }
    const std::uint32_t held = record_data_id(r->record);
    if (held != data_id) {
        notice = what + " holds data id " + std::to_string(held) + " in its bytes 0-3; not loaded";
        return std::nullopt;
    }
    if (r->check == RecordCheck::Unverified)
        notice = what + " has no checksum (an older database); loaded unverified";
    return r;
}

}  // namespace ktx6host
