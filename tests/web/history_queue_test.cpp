// The history queue on its own, against a source whose queries run until
// they are told to stop: a full queue refuses at once, a query past its
// deadline is stopped and answered 503, and stopping the queue ends the query
// running and drops those waiting.
#include <gtest/gtest.h>

#include <json/reader.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "web/history.h"

namespace {

using namespace std::chrono_literals;

// Every query runs until its stop() says so (unless told to ignore it), or
// until release().
class EndlessSource : public web::Source {
public:
    bool snapshot(int, std::string&) override { return false; }
    std::vector<std::string> signals() override { return {"s"}; }
    std::string metrics() override { return ""; }
    web::Facts facts() override {
        web::Facts f;
        f.units.resize(1);
        return f;
    }
    // Each query is counted and announced before it blocks, so wait_started() returns while the
    // query is still running. It then ends in one of two ways: Stopped when its stop() says so, or
    // one point and Ok after release().
    web::HistoryStatus history(const web::HistoryQuery& q, std::vector<web::HistoryPoint>& points,
                               std::size_t&, std::string&) override {
        std::unique_lock<std::mutex> lock(mutex_);
        ++started_;
        changed_.notify_all();
        while (!released_) {
            if (honour_stop_ && q.stop && q.stop()) return web::HistoryStatus::Stopped;
            // Waiting gives up the mutex, so release(), ignore_stop() and started() can get in
            // from the test's thread. The 1 ms limit brings the loop back to ask stop() again, as
            // nothing notifies it when a deadline passes.
            changed_.wait_for(lock, 1ms);
        }
        points.push_back({"2026-12-18T10:00:00.000Z", true, 1});
        return web::HistoryStatus::Ok;
    }
    // No notification is needed, as the loop looks again within about 1 ms. The flag stays set, so
    // queries that come later end at once.
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
    }
    void ignore_stop() {
        std::lock_guard<std::mutex> lock(mutex_);
        honour_stop_ = false;
    }
    // The 60 s only bound a hang. A failed ASSERT here leaves this helper, not the test that
    // called it.
    void wait_started(int n) {
        std::unique_lock<std::mutex> lock(mutex_);
        ASSERT_TRUE(changed_.wait_for(lock, 60s, [&] { return started_ >= n; }));
    }
    int started() {
        std::lock_guard<std::mutex> lock(mutex_);
        return started_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int started_ = 0;
    bool released_ = false;
    bool honour_stop_ = true;
};

web::Target target(const std::string& text) {
    web::Target t;
    EXPECT_TRUE(web::parse_target(text, t)) << text;
    return t;
}

const std::string kQuery = "/api/history?signal=s";

// Collects replies by the order of next(): the callback from its first call fills answer 0, the
// second answer 1, and so on.
struct Answers {
    std::vector<std::shared_ptr<std::promise<web::Reply>>> promised;
    std::vector<std::future<web::Reply>> futures;
    web::HistoryQueue::Done next() {
        // The list and the callback share the promise, so the reply can arrive on the queue's
        // thread after the callback's other copies are gone. Answering the same query twice would
        // throw, as a promise takes one value.
        auto p = std::make_shared<std::promise<web::Reply>>();
        promised.push_back(p);
        futures.push_back(p->get_future());
        return [p](web::Reply r) { p->set_value(std::move(r)); };
    }
    // An answer can be taken once, since get() empties its future.
    web::Reply get(std::size_t k) {
        EXPECT_EQ(futures[k].wait_for(60s), std::future_status::ready) << "answer " << k;
        return futures[k].get();
    }
};

std::string error_of(const web::Reply& r) {
    Json::Value v;
    std::string why;
    Json::CharReaderBuilder b;
    const std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    EXPECT_TRUE(reader->parse(r.body.data(), r.body.data() + r.body.size(), &v, &why)) << r.body;
    return v["error"].asString();
}

// Names are compared with their case. A missing header gives "", on which the std::stoi of the
// callers throws and so fails the test.
std::string header(const web::Reply& r, const std::string& name) {
    for (const auto& [k, v] : r.headers)
        if (k == name) return v;
    return "";
}

TEST(WebHistoryQueue, AFullQueueAnswers503WithRetryAfterAtOnce) {
    EndlessSource source;
    // Room for two queries and a deadline of an hour, so that no deadline plays a part here.
    web::HistoryQueue queue(source, 2, 3600s);
    queue.start();
    Answers answers;
    web::Reply res;
    ASSERT_TRUE(queue.submit(target(kQuery), res, answers.next()));
    ASSERT_TRUE(queue.submit(target(kQuery), res, answers.next()));
    // Now one query runs and the other waits. The third is still refused, so the running query
    // counts towards the limit of 2.
    source.wait_started(1);
    web::Reply busy;
    // A refusal is told by the return value and the reply filled in; the callback must then stay
    // uncalled.
    EXPECT_FALSE(queue.submit(target(kQuery), busy, [](web::Reply) { FAIL() << "queued"; }));
    EXPECT_EQ(busy.status, 503u);
    EXPECT_EQ(error_of(busy), "busy with 2 history queries; try again shortly");
    // By the newest query's deadline, an hour away, every query taken is answered.
    const int after = std::stoi(header(busy, "Retry-After"));
    // The 10 s of slack are for the time a slow machine takes between the submits and this one.
    EXPECT_GE(after, 3590);
    EXPECT_LE(after, 3600);
    // A refused query takes no place in the queue.
    web::Reply bad;
    // The queue is still full here, yet the answer is 400 and not 503: a request without a signal
    // is turned down for its own fault first.
    EXPECT_FALSE(queue.submit(target("/api/history"), bad, [](web::Reply) { FAIL() << "queued"; }));
    EXPECT_EQ(bad.status, 400u);

    source.release();
    for (std::size_t k = 0; k < 2; ++k) {
        const web::Reply r = answers.get(k);
        EXPECT_EQ(r.status, 200u) << r.body;
        EXPECT_EQ(header(r, "X-Skipped-Records"), "0");
    }
    // Room again once they are answered.
    ASSERT_TRUE(queue.submit(target(kQuery + "&format=csv"), res, answers.next()));
    // The source is already released, so this query ends by itself; its one point becomes the one
    // row below the heading.
    const web::Reply csv = answers.get(2);
    EXPECT_EQ(csv.body, "time,value\r\n2026-12-18T10:00:00.000Z,1\r\n");
}

TEST(WebHistoryQueue, AQueryPastItsDeadlineIsStoppedAndAnswered503) {
    EndlessSource source;
    web::HistoryQueue queue(source, 4, 50ms);
    queue.start();
    Answers answers;
    web::Reply res;
    ASSERT_TRUE(queue.submit(target(kQuery), res, answers.next()));
    // The source has not been released, so this answer can only come from stop() turning true at
    // the deadline.
    const web::Reply late = answers.get(0);
    EXPECT_EQ(late.status, 503u);
    EXPECT_EQ(error_of(late), "the history query did not end within 0.05 s of its request: ask "
                              "for a shorter range or fewer points");
    // The header is in whole seconds, and 50 ms must not become 0, which would invite a retry at
    // once.
    EXPECT_GE(std::stoi(header(late, "Retry-After")), 1);

    // One that waits out its deadline behind another is never begun; one that
    // ends after its deadline all the same is answered.
    source.ignore_stop();
    ASSERT_TRUE(queue.submit(target(kQuery), res, answers.next()));
    ASSERT_TRUE(queue.submit(target(kQuery), res, answers.next()));
    // The count runs on from the query above, so 2 means that the first of this pair has begun.
    // The other waits behind it.
    source.wait_started(2);
    // A deadline runs from the request and not from the start of the query, so it also passes for
    // the one still waiting.
    std::this_thread::sleep_for(100ms);  // past both deadlines
    source.release();
    EXPECT_EQ(answers.get(1).status, 200u);
    const web::Reply waited = answers.get(2);
    EXPECT_EQ(waited.status, 503u);
    EXPECT_NE(error_of(waited).find("did not end within 0.05 s"), std::string::npos);
    // Two and not three: the query that waited too long was answered without being passed to the
    // source.
    EXPECT_EQ(source.started(), 2);
}

TEST(WebHistoryQueue, StoppingEndsTheQueryRunningAndDropsThoseWaiting) {
    EndlessSource source;
    auto queue = std::make_unique<web::HistoryQueue>(source, 4, 3600s);
    queue->start();
    Answers answers;
    web::Reply res;
    ASSERT_TRUE(queue->submit(target(kQuery), res, answers.next()));
    bool dropped_called = false;
    // Serves to show when the queue lets go of the callback: the lambda's copy makes the count 2,
    // and it falls to 1 once the lambda is destroyed.
    auto dropped = std::make_shared<int>(0);
    ASSERT_TRUE(queue->submit(target(kQuery), res,
                              [&dropped_called, dropped](web::Reply) { dropped_called = true; }));
    // Without this, stop() could come before the first query has begun, and the test would not
    // show that a running one is ended.
    source.wait_started(1);
    // The source is not released and the deadline is an hour away, so stop() can return only if it
    // makes the query's own stop() true.
    auto stopped = std::async(std::launch::async, [&] { queue->stop(); });
    ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready) << "stop() waits for the query";
    const web::Reply r = answers.get(0);
    EXPECT_EQ(r.status, 503u);
    EXPECT_EQ(error_of(r), "the web view is stopping");
    EXPECT_FALSE(dropped_called);
    EXPECT_EQ(dropped.use_count(), 1) << "the waiting query's answer is still held";
    // A stopped queue takes nothing more: the refusal is written to `res`, as for a full one.
    EXPECT_FALSE(queue->submit(target(kQuery), res, [](web::Reply) { FAIL() << "queued"; }));
    EXPECT_EQ(res.status, 503u);
}

}  // namespace
