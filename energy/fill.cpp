/*
 * Runs one background thread that calls fill_batch over its own SQLite connection until nothing is
 * lacking, a batch fails or stop is called. The flag stop_ reaches the work in three ways: the
 * progress handler cuts a running statement short, the stopping callback is handed to fill_batch,
 * and the wait between busy tries wakes early.
 */
#include "energy/fill.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>

#include <sqlite3.h>

namespace energy {

namespace {

// SQLite's progress handler: a scan for lacking rows over a year's file is
// cut short when the history closes.
int ask_stop(void* stop) { return static_cast<const std::atomic<bool>*>(stop)->load() ? 1 : 0; }

// How long a batch whose lock was not had waits before it is tried again.
constexpr int kBusyRetryMs = 1000;

}  // namespace

// The thread is the class's last member, so the flags, mutex and condition variable that run uses
// are built before it starts.
Filler::Filler(std::string path, RecordReader reader, std::size_t record_size,
               int busy_timeout_ms)
    : path_(std::move(path)),
      reader_(std::move(reader)),
      record_size_(record_size),
      busy_timeout_ms_(busy_timeout_ms),
      thread_([this] { run(); }) {}

Filler::~Filler() {
    stop();
    if (thread_.joinable()) thread_.join();
}

void Filler::stop() {
    {
        // Set under the mutex, so that pause cannot test the flag, miss the notification and sleep
        // its full time.
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
}

bool Filler::pause(int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return !wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_.load(); });
}

void Filler::run() {
    sqlite3* db = nullptr;
    std::string error;
    long long filled = 0;
    // Starts as Failed so that an open that fails is reported by the same branch as a failed
    // batch.
    FillStep step = FillStep::Failed;
    if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        error = std::string("energy table: cannot be filled: ") +
                (db ? sqlite3_errmsg(db) : "out of memory");
    } else {
        sqlite3_busy_timeout(db, busy_timeout_ms_);
        sqlite3_progress_handler(db, 1000, ask_stop, &stop_);
        std::int64_t below = std::numeric_limits<std::int64_t>::max();
        const std::function<bool()> stopping = [this] { return stop_.load(); };
        do {
            step = fill_batch(db, reader_, record_size_, kFillBatch, below, stopping, filled,
                              error);
        } while (!stop_ && (step == FillStep::Filled ||
                            (step == FillStep::Busy && pause(kBusyRetryMs))));
    }
    // Closed even after a failed open, which may still leave a handle; closing null does nothing.
    sqlite3_close(db);
    if (step == FillStep::Done)
        std::fprintf(stderr, "history: energy table filled from %lld stored record%s\n", filled,
                     filled == 1 ? "" : "s");
    else if (step == FillStep::Failed)
        std::fprintf(stderr, "history: %s\n", error.c_str());
    // Set last, so whoever sees running() false knows the connection is closed.
    running_ = false;
}

}  // namespace energy
