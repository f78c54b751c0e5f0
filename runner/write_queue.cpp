/*
 * Hands writes from any thread to a bus's poll loop through a deque under one mutex: push() wakes
 * wait_until(), take() empties the deque, and close() refuses new jobs and answers those waiting.
 */
#include "runner/write_queue.h"

namespace ktx6host {

bool WriteQueue::push(WriteJob job) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return false;
        jobs_.push_back(std::move(job));
    }
    changed_.notify_all();
    return true;
}

std::deque<WriteJob> WriteQueue::take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::deque<WriteJob> taken;
    taken.swap(jobs_);
    return taken;
}

bool WriteQueue::wait_until(Clock::time_point until) {
    std::unique_lock<std::mutex> lock(mutex_);
    // False at the deadline, and also on closing, which leaves jobs_ empty.
    return changed_.wait_until(lock, until, [this] { return !jobs_.empty() || closed_; }) &&
           !jobs_.empty();
}

bool WriteQueue::empty() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return jobs_.empty();
}

void WriteQueue::close() {
    std::deque<WriteJob> left;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        left.swap(jobs_);
    }
    changed_.notify_all();
    // Called with the mutex released, so a callback may use the queue without deadlock.
    for (WriteJob& job : left)
        if (job.done) job.done(WriteDone{});
}

}  // namespace ktx6host
