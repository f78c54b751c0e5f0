// The device history in an SQLite database: every record the plug-in saves,
// with its data id, the time it was saved and a CRC-32 of its bytes.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace energy {
class Filler;
}

namespace ktx6host {

// What a row's checksum says about its record.
enum class RecordCheck {
    Verified,    // the CRC-32 matches the bytes
    Unverified,  // a row from a database without checksums
    Failed,      // the bytes are not what was saved
};

struct HistoryRecord {
    std::int64_t row = 0;
    std::uint32_t data_id = 0;
    std::string saved_at;  // UTC, ISO 8601 with milliseconds
    // The bytes the stored record holds. A reading that asks for one size of
    // record leaves `record` empty (and `check` Unverified) for any other.
    std::int64_t size = 0;
    std::vector<unsigned char> record;
    RecordCheck check = RecordCheck::Unverified;
};

// Which rows a reading of the history wants; empty bounds are open.
struct HistoryFilter {
    std::optional<std::uint32_t> data_id;
    std::string since;  // saved_at >= since (same text form as saved_at)
    std::string until;  // saved_at <= until
    // At most this many of the rows the bounds select, spread evenly over
    // them, the newest always among them (a chart's points); 0: every row.
    std::size_t max_rows = 0;
    // Only rows whose record has exactly this many bytes are read whole; the
    // others come with their size and no bytes. 0: every row is read.
    std::size_t record_size = 0;
    // Asked between rows and while the database works: true ends the reading
    // (scan gives false, "history reading stopped").
    std::function<bool()> stop;
};

enum class SaveResult {
    Saved,
    Busy,    // another connection holds the lock beyond the busy timeout: worth a retry
    Failed,  // anything else (disk full, read-only, I/O error): the record is lost
};

class HistoryStore {
public:
    enum class Mode {
        Append,    // the runner: creates the file and its table, WAL journal, appends
        ReadOnly,  // a reader: opens an existing file as it is, no table, column,
                   // index or journal mode added, and never writes to it; in a
                   // directory it cannot write, a file with no log is read as
                   // immutable
    };
    // Opens the database and checks it (PRAGMA quick_check); false and a
    // reason naming the file on failure. Append also fails when the database
    // cannot keep its write-ahead log.
    bool open(const std::string& path, std::string& error, Mode mode = Mode::Append);
    HistoryStore();
    ~HistoryStore();

    // `saved_at` empty: now.
    SaveResult save(std::uint32_t data_id, const unsigned char* bytes, std::size_t length,
                    std::string& error, const std::string& saved_at = "");
    // The newest record stored for the data id, if any; `record_size` as
    // HistoryFilter's.
    std::optional<HistoryRecord> newest(std::uint32_t data_id, std::string& error,
                                        std::size_t record_size = 0);
    std::int64_t count(std::uint32_t data_id, std::string& error);
    // Every row the filter selects, in the order saved, until `each` returns false.
    bool scan(const HistoryFilter& filter, const std::function<bool(HistoryRecord&&)>& each,
              std::string& error);
    // Deletes at most `limit` of the rows saved before `cutoff` (saved_at
    // text), the earliest first; the number deleted, or -1.
    std::int64_t prune_before(const std::string& cutoff, std::size_t limit, std::string& error);
    // Deletes the `limit` rows saved first (lowest ids, whatever their
    // saved_at says); the number deleted, or -1.
    std::int64_t prune_oldest(std::size_t limit, std::string& error);
    // The bytes of the database's pages in use (its free pages left out, which
    // new rows take before the file grows), or -1.
    std::int64_t used_bytes(std::string& error);

    const std::string& path() const { return path_; }
    bool is_open() const { return db_ != nullptr; }
    // How long a write waits for another connection's lock (default 2 s).
    void set_busy_timeout(int ms);
    // Whether this open created the file (a run that fails before its first
    // round removes what it created).
    bool created() const { return created_; }
    // Whether the energy table's rows an older file lacked are still being
    // filled in behind the runner (energy/fill.h).
    bool filling_energy() const;

private:
    void close();
    // A reader's second try, for a file in a directory it cannot write.
    bool reopen_immutable(std::string& why);
    bool prepare(std::string& error);
    std::string message(const char* what) const;
    sqlite3* db_ = nullptr;
    std::string path_;
    bool has_checksum_ = true;
    bool created_ = false;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* newest_ = nullptr;
    sqlite3_stmt* count_ = nullptr;
    sqlite3_stmt* prune_ = nullptr;
    sqlite3_stmt* prune_oldest_ = nullptr;
    sqlite3_stmt* used_ = nullptr;
    std::unique_ptr<energy::Filler> energy_filler_;
};

// The runner's saving of records: a record the database is too busy to take
// waits and is tried again before the next one; a record that cannot be
// saved counts as lost, and each loss is reported. The buses of a site save
// through one writer from their own threads: each call takes its lock.
class HistoryWriter {
public:
    struct Counts {
        std::uint64_t saved = 0;
        std::uint64_t lost = 0;
    };
    // Records kept for a retry while the database stays busy.
    static constexpr std::size_t kMaxWaiting = 64;
    // Rows deleted at most for each bound after a save: a backlog (a bound
    // new to a full file) goes in steps that never hold a round up, and is
    // still caught up with, as a save adds one row.
    static constexpr std::size_t kPruneStep = 32;

    HistoryWriter(HistoryStore& store, std::function<void(const std::string&)> report);
    // Rows saved more than `days` ago are deleted as new ones are saved; 0: never.
    void keep_days(double days) { keep_days_ = days; }
    // The oldest rows are deleted as new ones are saved while the database's
    // pages in use exceed `bytes`; 0: no bound.
    void max_bytes(std::int64_t bytes) { max_bytes_ = bytes; }

    // Saves the round's record; false when it, or an earlier one, was lost now.
    bool save(std::uint32_t data_id, unsigned long round, const unsigned char* bytes,
              std::size_t length);
    // A last try for the records still waiting; those left count as lost.
    void finish();

    Counts counts(std::uint32_t data_id) const;
    std::uint64_t lost() const;
    std::size_t waiting() const;

private:
    struct Waiting {
        std::uint32_t data_id;
        unsigned long round;
        std::string saved_at;
        std::vector<unsigned char> bytes;
    };
    // Tries the waiting records, oldest first; false when the database is still busy.
    bool drain(bool last_try);
    void lose(const Waiting& w, const std::string& why);
    void prune();

    mutable std::mutex mutex_;
    HistoryStore& store_;
    std::function<void(const std::string&)> report_;
    std::deque<Waiting> waiting_;
    std::map<std::uint32_t, Counts> counts_;
    double keep_days_ = 0;
    std::int64_t max_bytes_ = 0;
    bool lost_now_ = false;
};

// The current time as HistoryRecord::saved_at writes it.
std::string utc_now_text();
// A time in ms since the epoch in that form.
std::string utc_text(std::int64_t ms_since_epoch);

// The data id a record holds in its first four bytes (host order).
std::uint32_t record_data_id(const std::vector<unsigned char>& record);

// The record to hand to a device with `data_id` before its first round: the
// newest stored under that data id, if it is whole and really that device's.
// `notice` gets a line for the user when that record is refused or has no
// checksum; `error` the database's failure.
std::optional<HistoryRecord> cached_record(HistoryStore& store, std::uint32_t data_id,
                                           std::size_t record_size, std::string& notice,
                                           std::string& error);

}  // namespace ktx6host
