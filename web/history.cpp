/*
 * Turns history and energy requests into jobs on the caller's thread and answers them one at a
 * time on the queue's own thread. submit() checks the request and appends a job under mutex_;
 * run() takes the oldest, builds its reply without the lock and hands it to the job's callback.
 * waiting_, running_ and last_deadline_ are guarded by mutex_, while stopping_ is atomic so that a
 * running query can poll it without the lock. Nothing is answered before start(), and stop() is
 * final.
 */
#include "web/history.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "output/csv.h"
#include "output/iso_time.h"
#include "web/energy_view.h"
#include "web/iso_time.h"

namespace web {

namespace {

// Answers with an error; false, for a check that refuses the request.
bool refuse(Reply& res, unsigned status, const std::string& message) {
    answer_error(res, status, message);
    return false;
}

// False when the query is refused, with the answer already given.
bool read_query(Source& source, const Target& req, Reply& res, HistoryQuery& q,
                std::string& format) {
    Facts f = source.facts();
    q.unit = f.units.empty() ? 1 : f.units.front().unit;
    if (!parse_unit(req, q.unit)) return refuse(res, 400, "unit must be a unit id");
    const std::string* signal = req.param("signal");
    if (!signal || signal->empty()) return refuse(res, 400, "signal is needed");
    q.signal = *signal;
    const double now = unix_now();
    q.since = iso_from_unix(now - 3600);
    q.until = iso_from_unix(now);
    // A bound not given keeps its default. At 12:00 a lone until of 10:00 meets the default since
    // of 11:00 and is refused below.
    for (auto [key, target] : {std::pair<const char*, std::string*>{"since", &q.since},
                               {"until", &q.until}}) {
        const std::string* given = req.param(key);
        if (!given) continue;
        if (!ktx6out::parse_iso(*given, *target))
            return refuse(res, 400,
                          std::string(key) + " must be an ISO 8601 time, e.g. 2026-01-31T17:35:02Z");
    }
    // Compares strings, which orders times only while both have the same fixed-width UTC form;
    // equal bounds pass.
    if (q.until < q.since) return refuse(res, 400, "until is before since");
    if (const std::string* t = req.param("points")) {
        // Length and digits are checked before std::stoi, so it cannot throw: "0" is refused,
        // "007" is taken as 7.
        if (t->empty() || t->size() > 4 || !all_digits(*t) || std::stoi(*t) < 1)
            return refuse(res, 400, "points must be 1-9999");
        q.max_points = static_cast<std::size_t>(std::stoi(*t));
    }
    const std::string* given = req.param("format");
    format = given ? *given : "json";
    if (format != "json" && format != "csv") return refuse(res, 400, "format must be json or csv");
    return true;
}

}  // namespace

std::string history_csv(const std::vector<HistoryPoint>& points) {
    // Rows as the runner's other CSV writes them (RFC 4180, CRLF).
    std::string body = ktx6out::csv_row({"time", "value"});
    for (const HistoryPoint& p : points) {
        // A point without a value keeps its row, with an empty field. 17 significant digits read
        // back as the same double.
        char value[40] = "";
        if (p.has_value) std::snprintf(value, sizeof value, "%.17g", p.value);
        body += ktx6out::csv_row({p.time, value});
    }
    return body;
}

std::string history_json(const HistoryQuery& q, const std::vector<HistoryPoint>& points,
                         std::size_t skipped) {
    Json::Value v(Json::objectValue);
    v["unit"] = q.unit;
    v["signal"] = q.signal;
    v["since"] = q.since;
    v["until"] = q.until;
    v["skipped"] = static_cast<Json::UInt64>(skipped);
    Json::Value& arr = v["points"] = Json::Value(Json::arrayValue);
    for (const HistoryPoint& p : points) {
        Json::Value x(Json::objectValue);
        x["time"] = p.time;
        // Null keeps a gap apart from a measured zero.
        x["value"] = p.has_value ? Json::Value(p.value) : Json::Value(Json::nullValue);
        arr.append(x);
    }
    return json_text(v) + "\n";
}

// A capacity of 0 is raised to 1, as submit() would otherwise refuse every query.
HistoryQueue::HistoryQueue(Source& source, std::size_t capacity,
                           std::chrono::milliseconds deadline)
    : source_(source), capacity_(std::max<std::size_t>(capacity, 1)), deadline_(deadline) {}

// The thread uses this object's members, so it must have ended before they are destroyed.
HistoryQueue::~HistoryQueue() { stop(); }

void HistoryQueue::start() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A second call finds the thread joinable and does nothing; after stop() no new one is
    // started.
    if (!thread_.joinable() && !stopping_) thread_ = std::thread([this] { run(); });
}

bool HistoryQueue::submit(const Target& req, Reply& res, Done done) {
    Job job;
    job.energy = req.path == "/api/energy";
    if (job.energy) {
        Facts f = source_.facts();
        job.query.unit = f.units.empty() ? 1 : f.units.front().unit;
        if (!parse_unit(req, job.query.unit)) return refuse(res, 400, "unit must be a unit id");
    } else if (!read_query(source_, req, res, job.query, job.format)) {
        return false;
    }
    // Read before the lock, so that waiting for the mutex counts against the deadline.
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    // Tested under the lock that stop() holds to set it, so no job can slip in after the queue was
    // emptied.
    if (stopping_) return refuse(res, 503, "the web view is stopping");
    // The running query takes a place too: at capacity 4, one running and three waiting refuse the
    // next.
    if (waiting_.size() + (running_ ? 1 : 0) >= capacity_) {
        answer_error(res, 503,
                     "busy with " + std::to_string(capacity_) + " history queries; try again shortly");
        res.header("Retry-After", retry_after(now));
        return false;
    }
    job.deadline = now + deadline_;
    job.done = std::move(done);
    last_deadline_ = job.deadline;
    waiting_.push_back(std::move(job));
    wake_.notify_one();
    return true;
}

// Call with mutex_ held. Rounds up to whole seconds, at least 1: 2300 ms left gives 3299 / 1000 =
// 3, a deadline already past gives 1.
std::string HistoryQueue::retry_after(Clock::time_point now) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(last_deadline_ - now);
    return std::to_string(std::max<long long>(1, (ms.count() + 999) / 1000));
}

void HistoryQueue::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
        if (stopping_) return;
        Job job = std::move(waiting_.front());
        waiting_.pop_front();
        // Set before the unlock, so submit() never misses the job between the queue and its run.
        // The lock must be free during answer(), since out_of_time() takes it itself and the mutex
        // is not recursive.
        running_ = true;
        lock.unlock();
        Reply res = answer(job);
        // Called without the lock: it may be a new query's turn meanwhile.
        // A hand-over that fails loses this answer (its connection is
        // dropped), not the thread.
        try {
            job.done(std::move(res));
        } catch (...) {
        }
        // Frees the callback and what it holds before the lock is taken again.
        job.done = nullptr;
        lock.lock();
        running_ = false;
    }
}

// Call without mutex_. A source reports Stopped both for a stop and for a deadline, so stopping_
// decides which answer is given.
Reply HistoryQueue::out_of_time(const char* what, const char* advice) {
    Reply res;
    if (stopping_) {
        answer_error(res, 503, "the web view is stopping");
        return res;
    }
    char limit[32];
    std::snprintf(limit, sizeof limit, "%g", deadline_.count() / 1000.0);
    answer_error(res, 503, std::string(what) + " did not end within " + limit +
                               " s of its request: " + advice);
    std::lock_guard<std::mutex> lock(mutex_);
    res.header("Retry-After", retry_after(Clock::now()));
    return res;
}

Reply HistoryQueue::answer_energy(Job& job) {
    Reply res;
    const auto over = [this, &job] { return stopping_ || Clock::now() >= job.deadline; };
    EnergyDays days;
    std::string error;
    // Stays Stopped when the deadline passed in the queue, which leads to out_of_time() without a
    // count begun.
    HistoryStatus status = HistoryStatus::Stopped;
    try {
        if (!over()) status = source_.energy(job.query.unit, over, days, error);
        switch (status) {
        case HistoryStatus::Ok: res.set(200, energy_json(days) + "\n", kJson); break;
        case HistoryStatus::Stopped:
            return out_of_time("the energy count", "try again shortly, it goes on from there");
        case HistoryStatus::Failed: answer_error(res, 500, error); break;
        default: answer_error(res, 404, error); break;
        }
    } catch (...) {
        res = Reply{};
        answer_error(res, 500, "internal error");
    }
    return res;
}

Reply HistoryQueue::answer(Job& job) {
    if (job.energy) return answer_energy(job);
    Reply res;
    const auto over = [this, &job] { return stopping_ || Clock::now() >= job.deadline; };
    // The predicate refers to this job, so the job must stay where it is, in run(), until the
    // answer is made.
    job.query.stop = over;
    std::vector<HistoryPoint> points;
    std::size_t skipped = 0;
    std::string error;
    HistoryStatus status = HistoryStatus::Stopped;
    try {
        // One that waited out its deadline is not begun: its client has waited long enough.
        if (!over()) status = source_.history(job.query, points, skipped, error);
    } catch (...) {
        answer_error(res, 500, "internal error");
        return res;
    }
    switch (status) {
    case HistoryStatus::Ok: break;
    case HistoryStatus::NoHistory:
    case HistoryStatus::UnknownUnit:
    case HistoryStatus::UnknownSignal: answer_error(res, 404, error); return res;
    case HistoryStatus::Failed: answer_error(res, 500, error); return res;
    case HistoryStatus::Stopped:
        return out_of_time("the history query", "ask for a shorter range or fewer points");
    }
    // CSV has no room for it beside the rows: a header says it for both forms.
    res.header("X-Skipped-Records", std::to_string(skipped));
    if (job.format == "csv") res.set(200, history_csv(points), "text/csv; charset=utf-8");
    else res.set(200, history_json(job.query, points, skipped), kJson);
    return res;
}

void HistoryQueue::stop() {
    // Declared outside the locked block, so the dropped callbacks are destroyed after the mutex is
    // released.
    std::deque<Job> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        dropped.swap(waiting_);
    }
    wake_.notify_all();
    // Joined without the lock, which run() needs to leave its loop. Never call stop() from a Done
    // callback: that runs on this very thread, which cannot join itself.
    if (thread_.joinable()) thread_.join();
}

}  // namespace web
