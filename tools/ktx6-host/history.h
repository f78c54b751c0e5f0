// The device history in an SQLite database: every record the plug-in saves,
// with its data id and the time it was saved.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace ktx6host {

struct HistoryRecord {
    std::int64_t row = 0;
    std::uint32_t data_id = 0;
    std::string saved_at;  // UTC, ISO 8601 with milliseconds
    std::vector<unsigned char> record;
};

class HistoryStore {
public:
    // Opens (creating when absent) the database; false and a reason on failure.
    bool open(const std::string& path, std::string& error);
    ~HistoryStore();

    bool save(std::uint32_t data_id, const unsigned char* bytes, std::size_t length,
              std::string& error);
    // The newest record stored for the data id, if any.
    std::optional<HistoryRecord> newest(std::uint32_t data_id, std::string& error);
    std::int64_t count(std::uint32_t data_id, std::string& error);

private:
    void close();
    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* newest_ = nullptr;
    sqlite3_stmt* count_ = nullptr;
};

// The current time as HistoryRecord::saved_at writes it.
std::string utc_now_text();

}  // namespace ktx6host
