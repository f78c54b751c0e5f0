// Alarm events waiting for the broker, in SQLite: taken in order with their
// per-device sequence number, removed once the broker has confirmed them.
// The file may be the history database; the tables are the outbox's own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "mqtt/payloads.h"

struct sqlite3;
struct sqlite3_stmt;

namespace ktx6mqtt {

struct OutboxRow {
    std::int64_t id = 0;    // order of arrival, over every device
    std::int64_t seq = 0;   // the device's sequence number
    std::string payload;
};

class Outbox {
public:
    Outbox() = default;
    ~Outbox();
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    // Opens (creating when absent) the file and its tables. A file that
    // could only be read, that fails PRAGMA quick_check (skipped when `check`
    // is false: the caller has just checked it) or that cannot keep its
    // write-ahead log is refused, with a line that names it.
    bool open(const std::string& path, std::string& error, bool check = true);

    // Takes one event of the device in a single transaction: the next
    // sequence number, the payload made from it, and the bound. When more
    // than `max` events of the device wait, the oldest of those with an id
    // above `in_flight_up_to` (the ones not yet handed to the connection)
    // are dropped and counted. The event is on disk when this returns true.
    bool add(std::uint32_t data_id, const std::function<std::string(std::int64_t seq)>& payload,
             std::int64_t max, std::int64_t in_flight_up_to, OutboxRow& added,
             std::string& error);

    // Up to `limit` waiting events of the device with an id above `after`, oldest first.
    bool next(std::uint32_t data_id, std::int64_t after, int limit, std::vector<OutboxRow>& rows,
              std::string& error);

    // The broker confirmed the event.
    bool remove(std::int64_t id, std::string& error);

    bool counts(std::uint32_t data_id, OutboxCounts& counts, std::string& error);

    // The device's last sequence number (0 before its first event).
    bool last_seq(std::uint32_t data_id, std::int64_t& seq, std::string& error);

private:
    bool exec(const char* sql, std::string& error);
    bool step_done(sqlite3_stmt* st);  // a statement without rows, reset after
    std::string message(const char* what) const;
    void close();
    std::string path_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* begin_ = nullptr;
    sqlite3_stmt* commit_ = nullptr;
    sqlite3_stmt* rollback_ = nullptr;
    sqlite3_stmt* read_ = nullptr;
    sqlite3_stmt* bump_ = nullptr;
    sqlite3_stmt* seq_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* drop_ = nullptr;
    sqlite3_stmt* next_ = nullptr;
    sqlite3_stmt* remove_ = nullptr;
    sqlite3_stmt* stats_ = nullptr;
};

}  // namespace ktx6mqtt
