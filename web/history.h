// /api/history and /api/energy, the requests that read the history file. A
// query is read from its request on the server's thread and run on a thread
// of its own, one at a time, so that however long it takes it holds no
// thread that /healthz, /metrics or a snapshot needs. Each has a deadline
// from its request to its answer; a full queue answers 503.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "web/query.h"
#include "web/reply.h"
#include "web/source.h"

namespace web {

class HistoryQueue {
public:
    using Clock = std::chrono::steady_clock;
    using Done = std::function<void(Reply)>;

    // `capacity`: queries running or waiting; `deadline`: from a query's
    // request to its answer.
    HistoryQueue(Source& source, std::size_t capacity, std::chrono::milliseconds deadline);
    ~HistoryQueue();
    HistoryQueue(const HistoryQueue&) = delete;
    HistoryQueue& operator=(const HistoryQueue&) = delete;

    void start();
    // Reads the query of `req` and queues it: `done` then gets the answer, on
    // the queue's thread. False when it is refused or the queue is full,
    // with the answer in `res` (a 400, or a 503 with Retry-After).
    bool submit(const Target& req, Reply& res, Done done);
    // The query running is told to stop (it ends at its next record) and
    // those waiting are dropped unanswered; returns once the thread has ended.
    void stop();

private:
    struct Job {
        bool energy = false;  // /api/energy for query.unit, else /api/history
        HistoryQuery query;
        std::string format;
        Clock::time_point deadline;
        Done done;
    };
    void run();
    Reply answer(Job& job);
    Reply answer_energy(Job& job);
    // 503 with Retry-After: `what` stopped at its deadline (or the view stopping).
    Reply out_of_time(const char* what, const char* advice);
    // Seconds until the newest query taken is answered or out of time: by
    // then every one before it is too.
    std::string retry_after(Clock::time_point now);

    Source& source_;
    const std::size_t capacity_;
    const std::chrono::milliseconds deadline_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> waiting_;
    bool running_ = false;
    Clock::time_point last_deadline_{};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// The answer's body: JSON {"unit","signal","since","until","skipped","points"},
// or CSV time,value.
std::string history_json(const HistoryQuery& q, const std::vector<HistoryPoint>& points,
                         std::size_t skipped);
std::string history_csv(const std::vector<HistoryPoint>& points);

}  // namespace web
