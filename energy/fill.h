// The energy table's lacking rows filled in behind the runner: an older
// history file holds a year of records that each take the plug-in a
// millisecond or two, far too long to keep the runner from its first
// round. A thread and an SQLite connection of its own fill them, newest
// first (recent periods are whole soonest), a short insert at a time; the
// runner's saves wait on it no longer than SQLite's lock of one such insert.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

#include "energy/store.h"

namespace energy {

class Filler {
public:
    // Starts filling the rows the energy table of the database at `path`
    // lacks (it must exist, in WAL mode, with the table). A failure is said
    // once on standard error and ends the filling; the next open goes on.
    Filler(std::string path, RecordReader reader, std::size_t record_size, int busy_timeout_ms);
    // Stops it between two records and waits for its thread.
    ~Filler();
    Filler(const Filler&) = delete;
    Filler& operator=(const Filler&) = delete;

    // False once every lacking row is filled, or the filling failed or stopped.
    bool running() const { return running_.load(); }
    void stop();

private:
    void run();
    // Waits `ms` or until stopped; false when stopped.
    bool pause(int ms);

    const std::string path_;
    const RecordReader reader_;
    const std::size_t record_size_;
    const int busy_timeout_ms_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> running_{true};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
};

}  // namespace energy
