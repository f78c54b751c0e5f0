// Writes asked for while a bus is polled: queued for that bus, and carried
// by its poll loop at the next request boundary (between two requests of a
// round, or while it waits for the next pass), not behind the whole pass.
// Any thread may ask; the loop's thread alone carries them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "standin/bus.h"

namespace ktx6host {

// What became of one write.
struct WriteDone {
    bool found = false;  // the bus polls a device of that data id
    standin::WriteOutcome write;  // accepted, how it went on the bus, the device's result
    bool verified = false;        // a read-back was asked for and made
    standin::Outcome read = standin::Outcome::Ok;  // the read-back's outcome
    standin::Failure read_failure;
    std::vector<std::uint16_t> read_back;  // the registers read back
};

struct WriteJob {
    std::uint32_t data_id = 0;
    int address = 0;
    std::vector<std::uint16_t> values;  // one: code 206; several: code 210
    bool verify = false;  // read the registers back once the write is confirmed
    // Called on the loop's thread once the write is done, or with found
    // false when the queue is closed before it was carried.
    std::function<void(const WriteDone&)> done;
};

class WriteQueue {
public:
    using Clock = std::chrono::steady_clock;
    // False (and `job.done` not called) once the queue is closed.
    bool push(WriteJob job);
    // Every job waiting, in the order asked; none if closed.
    std::deque<WriteJob> take();
    // Waits until a job is waiting or `until` has come; true for a job.
    bool wait_until(Clock::time_point until);
    bool empty() const;
    // No more jobs; those waiting are answered as not found.
    void close();

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<WriteJob> jobs_;
    bool closed_ = false;
};

}  // namespace ktx6host
