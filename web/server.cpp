#include "web/server.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <httplib.h>
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include "web/assets.h"
#include "web/iso_time.h"

namespace web {

const char* default_chart_js_path() { return KTX6_CHART_JS; }

namespace {

using Clock = std::chrono::steady_clock;

// A browser's request head is a few hundred bytes; the library bounds each
// line (8 KiB), these bound the whole.
constexpr std::size_t kMaxHeaders = 64;
constexpr std::size_t kMaxHeaderBytes = 16 * 1024;

// One thread per connection, created when the connection is accepted, with a
// small stack; at the limit the accepting thread waits for one to end, so
// further clients wait in the kernel's backlog rather than in our memory.
class ConnectionPool : public httplib::TaskQueue {
public:
    explicit ConnectionPool(std::size_t limit) : limit_(limit ? limit : 1) {}

    void enqueue(std::function<void()> fn) override {
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait(lock, [&] { return active_ < limit_ || stopping_; });
        auto* job = new Job{this, std::move(fn)};
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, kStack);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        const bool started = pthread_create(&thread, &attr, &ConnectionPool::run, job) == 0;
        pthread_attr_destroy(&attr);
        if (started) {
            ++active_;
            return;
        }
        // No thread to be had: serve it here rather than leak the socket.
        lock.unlock();
        job->fn();
        delete job;
    }

    void shutdown() override {
        std::unique_lock<std::mutex> lock(mutex_);
        stopping_ = true;
        cond_.notify_all();
        cond_.wait(lock, [&] { return active_ == 0; });
    }

    std::size_t active() {
        std::lock_guard<std::mutex> lock(mutex_);
        return active_;
    }

private:
    static constexpr std::size_t kStack = 512 * 1024;
    struct Job {
        ConnectionPool* pool;
        std::function<void()> fn;
    };
    static void* run(void* arg) {
        auto* job = static_cast<Job*>(arg);
        try {
            job->fn();
        } catch (...) {
        }
        ConnectionPool* pool = job->pool;
        delete job;
        std::lock_guard<std::mutex> lock(pool->mutex_);
        --pool->active_;
        pool->cond_.notify_all();
        return nullptr;
    }

    std::size_t limit_;
    std::mutex mutex_;
    std::condition_variable cond_;
    std::size_t active_ = 0;
    bool stopping_ = false;
};

// The events of the last rounds, for the open streams; alarm events also for
// the page's log. Publishing only appends under a short lock.
class EventHub {
public:
    struct Event {
        std::uint64_t id;
        std::string kind, json;
    };

    void publish(const std::string& kind, const std::string& json) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back({++last_, kind, json});
            if (events_.size() > kKept) events_.pop_front();
            if (kind == "alarm") {
                log_.push_back(json);
                if (log_.size() > kLog) log_.pop_front();
            }
        }
        cond_.notify_all();
    }

    // Events after `after`, waiting up to `wait` for one; false once stopped.
    bool next(std::uint64_t& after, std::vector<Event>& out, std::chrono::milliseconds wait) {
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait_for(lock, wait, [&] { return stopped_ || last_ > after; });
        if (stopped_) return false;
        for (const Event& e : events_)
            if (e.id > after) out.push_back(e);
        after = last_;
        return true;
    }

    std::uint64_t last() {
        std::lock_guard<std::mutex> lock(mutex_);
        return last_;
    }
    std::vector<std::string> log() {
        std::lock_guard<std::mutex> lock(mutex_);
        return {log_.begin(), log_.end()};
    }
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
        }
        cond_.notify_all();
    }

private:
    static constexpr std::size_t kKept = 256;
    static constexpr std::size_t kLog = 200;
    std::mutex mutex_;
    std::condition_variable cond_;
    std::deque<Event> events_;
    std::deque<std::string> log_;
    std::uint64_t last_ = 0;
    bool stopped_ = false;
};

std::string json_text(const Json::Value& v) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = true;
    return Json::writeString(b, v);
}

void answer_error(httplib::Response& res, int status, const std::string& message) {
    Json::Value v(Json::objectValue);
    v["error"] = message;
    res.status = status;
    res.set_content(json_text(v) + "\n", "application/json; charset=utf-8");
}

bool all_digits(const std::string& t) {
    return std::all_of(t.begin(), t.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

bool parse_unit(const httplib::Request& req, int& unit) {
    if (!req.has_param("unit")) return true;  // the first unit
    const std::string t = req.get_param_value("unit");
    if (t.empty() || t.size() > 3 || !all_digits(t)) return false;
    unit = std::stoi(t);
    return true;
}

Json::Value facts_json(const Facts& f) {
    Json::Value v(Json::objectValue);
    v["device"] = f.device;
    v["link"] = f.link;
    v["link_up"] = f.link_up;
    v["interval_s"] = f.interval_s;
    v["cycle_ms_median"] = f.cycle_ms_median;
    v["now"] = iso_from_unix(unix_now());
    Json::Value& units = v["units"] = Json::Value(Json::arrayValue);
    const double now = unix_now();
    for (const UnitFacts& u : f.units) {
        Json::Value j(Json::objectValue);
        j["unit"] = u.unit;
        j["data_id"] = static_cast<Json::UInt64>(u.data_id);
        j["round"] = static_cast<Json::UInt64>(u.round);
        j["last_outcome"] = u.last_outcome;
        j["have_round"] = u.have_round;
        if (u.have_round) {
            j["last_completed"] = u.last_completed;
            j["age_s"] = std::max(0.0, now - u.last_completed_unix);
        }
        j["round_ms_last"] = u.round_ms_last;
        j["round_ms_median"] = u.round_ms_median;
        Json::Value& c = j["counters"] = Json::Value(Json::objectValue);
        c["requests"] = static_cast<Json::UInt64>(u.counters.requests);
        c["replies"] = static_cast<Json::UInt64>(u.counters.replies);
        c["timeouts"] = static_cast<Json::UInt64>(u.counters.timeouts);
        c["exceptions"] = static_cast<Json::UInt64>(u.counters.exceptions);
        c["crc_errors"] = static_cast<Json::UInt64>(u.counters.crc_errors);
        c["length_errors"] = static_cast<Json::UInt64>(u.counters.length_errors);
        c["link_errors"] = static_cast<Json::UInt64>(u.counters.link_errors);
        c["rounds_completed"] = static_cast<Json::UInt64>(u.counters.rounds_completed);
        c["rounds_abandoned"] = static_cast<Json::UInt64>(u.counters.rounds_abandoned);
        Json::Value& a = j["alarms"] = Json::Value(Json::arrayValue);
        for (const ActiveAlarm& al : u.alarms) {
            Json::Value x(Json::objectValue);
            x["id"] = al.id;
            x["name"] = al.name;
            x["raised"] = al.raised;
            a.append(x);
        }
        units.append(j);
    }
    return v;
}

// Whether the last completed round of every unit is recent enough; the
// reason when it is not.
bool healthy(const Facts& f, std::string& reason) {
    const double limit = 3 * std::max(f.interval_s, f.cycle_ms_median / 1000);
    const double now = unix_now();
    for (const UnitFacts& u : f.units) {
        const std::string who = f.units.size() > 1 ? "unit " + std::to_string(u.unit) + ": " : "";
        if (!u.have_round) {
            reason = who + "no round completed yet";
            return false;
        }
        const double age = now - u.last_completed_unix;
        if (age > limit) {
            char buf[160];
            std::snprintf(buf, sizeof buf,
                          "last completed round %.1f s ago, more than three intervals (%.1f s)",
                          age, limit);
            reason = who + buf;
            return false;
        }
    }
    return true;
}

// Answers with an error; false, for a check that refuses the request.
bool refuse(httplib::Response& res, int status, const std::string& message) {
    answer_error(res, status, message);
    return false;
}

std::string history_csv(const std::vector<HistoryPoint>& points) {
    std::string body = "time,value\n";
    for (const HistoryPoint& p : points) {
        body += p.time;
        body += ',';
        if (p.has_value) {
            char buf[40];
            std::snprintf(buf, sizeof buf, "%.17g", p.value);
            body += buf;
        }
        body += '\n';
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
        x["value"] = p.has_value ? Json::Value(p.value) : Json::Value(Json::nullValue);
        arr.append(x);
    }
    return json_text(v) + "\n";
}

}  // namespace

struct Server::Impl {
    Impl(Source& s, ServerOptions o) : source(s), options(std::move(o)) {}

    Source& source;
    ServerOptions options;
    httplib::Server http;
    EventHub hub;
    std::thread thread;
    int bound_port = -1;
    std::mutex streams_mutex;
    std::size_t streams = 0;
    std::string chart;          // the Chart.js file, read once
    std::string chart_missing;  // why there is none

    void load_chart() {
        const std::string path =
            options.chart_js.empty() ? default_chart_js_path() : options.chart_js;
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        if (in) text << in.rdbuf();
        if (!in || text.str().empty())
            chart_missing = "Chart.js is not installed on this gateway (" + path +
                            " is missing); install the Debian package libjs-chart.js for charts";
        else
            chart = text.str();
    }

    void routes();
    void install_guards();
    httplib::Server::HandlerResponse pre_route(const httplib::Request& req,
                                               httplib::Response& res);
    void serve_chart(const httplib::Request& req, httplib::Response& res);
    void serve_snapshot(const httplib::Request& req, httplib::Response& res);
    void serve_signals(const httplib::Request& req, httplib::Response& res);
    void serve_status(const httplib::Request& req, httplib::Response& res);
    bool read_history_query(const httplib::Request& req, httplib::Response& res,
                            HistoryQuery& q, std::string& format);
    void serve_history(const httplib::Request& req, httplib::Response& res);
    void serve_metrics(const httplib::Request& req, httplib::Response& res);
    void serve_healthz(const httplib::Request& req, httplib::Response& res);
    void serve_events(const httplib::Request& req, httplib::Response& res);
};

void Server::Impl::routes() {
    install_guards();
    for (std::size_t i = 0; i < assets::kCount; ++i) {
        const assets::Asset& a = assets::kAll[i];
        http.Get(a.path, [&a](const httplib::Request&, httplib::Response& res) {
            res.set_header("Cache-Control", "no-cache");
            res.set_content(reinterpret_cast<const char*>(a.data), a.size, a.type);
        });
    }
    using Handler = void (Impl::*)(const httplib::Request&, httplib::Response&);
    static const std::pair<const char*, Handler> kRoutes[] = {
        {"/chart.js", &Impl::serve_chart},       {"/api/snapshot", &Impl::serve_snapshot},
        {"/api/signals", &Impl::serve_signals},  {"/api/status", &Impl::serve_status},
        {"/api/history", &Impl::serve_history},  {"/metrics", &Impl::serve_metrics},
        {"/healthz", &Impl::serve_healthz},      {"/events", &Impl::serve_events},
    };
    for (const auto& [path, handler] : kRoutes) {
        http.Get(path, [this, handler = handler](const httplib::Request& req,
                                                 httplib::Response& res) {
            (this->*handler)(req, res);
        });
    }
}

void Server::Impl::install_guards() {
    http.set_pre_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) {
            return pre_route(req, res);
        });
    // The page loads nothing from another host, and no answer is read as
    // another type than it says.
    http.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
        res.set_header("Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'");
        res.set_header("X-Content-Type-Options", "nosniff");
    });
    http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return;
        const char* what = res.status == 404 ? "no such page" : "bad request";
        answer_error(res, res.status, what);
    });
    http.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
            answer_error(res, 500, "internal error");
        });
}

httplib::Server::HandlerResponse Server::Impl::pre_route(const httplib::Request& req,
                                                         httplib::Response& res) {
    if (req.method != "GET" && req.method != "HEAD") {
        res.set_header("Allow", "GET, HEAD");
        answer_error(res, 405, "only GET and HEAD are served");
        return httplib::Server::HandlerResponse::Handled;
    }
    std::size_t header_bytes = 0;
    for (const auto& h : req.headers) header_bytes += h.first.size() + h.second.size() + 4;
    if (req.headers.size() > kMaxHeaders || header_bytes > kMaxHeaderBytes) {
        answer_error(res, 431, "request headers larger than " +
                                   std::to_string(kMaxHeaderBytes) + " bytes or " +
                                   std::to_string(kMaxHeaders) + " lines");
        return httplib::Server::HandlerResponse::Handled;
    }
    const auto q = req.target.find('?');
    if (q != std::string::npos && req.target.size() - q - 1 > options.max_query) {
        answer_error(res, 414, "query longer than " + std::to_string(options.max_query) +
                                   " bytes");
        return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
}

void Server::Impl::serve_chart(const httplib::Request&, httplib::Response& res) {
    if (chart.empty()) {
        res.status = 404;
        res.set_content(chart_missing + "\n", "text/plain; charset=utf-8");
        return;
    }
    res.set_header("Cache-Control", "max-age=3600");
    res.set_content(chart, "application/javascript");
}

void Server::Impl::serve_snapshot(const httplib::Request& req, httplib::Response& res) {
    Facts f = source.facts();
    int unit = f.units.empty() ? 1 : f.units.front().unit;
    if (!parse_unit(req, unit)) return answer_error(res, 400, "unit must be a unit id");
    if (std::none_of(f.units.begin(), f.units.end(),
                     [&](const UnitFacts& u) { return u.unit == unit; }))
        return answer_error(res, 404, "unit " + std::to_string(unit) + " is not polled");
    std::string text;
    if (!source.snapshot(unit, text))
        return answer_error(res, 503, "the device has no snapshot yet");
    res.set_content(text, "application/json; charset=utf-8");
}

void Server::Impl::serve_signals(const httplib::Request&, httplib::Response& res) {
    Json::Value v(Json::arrayValue);
    for (const std::string& s : source.signals()) v.append(s);
    res.set_content(json_text(v) + "\n", "application/json; charset=utf-8");
}

void Server::Impl::serve_status(const httplib::Request&, httplib::Response& res) {
    Json::Value v = facts_json(source.facts());
    v["chart"] = chart.empty() ? Json::Value(chart_missing) : Json::Value(Json::nullValue);
    Json::Value& log = v["log"] = Json::Value(Json::arrayValue);
    Json::CharReaderBuilder rb;
    for (const std::string& line : hub.log()) {
        Json::Value e;
        std::string why;
        std::istringstream in(line);
        if (Json::parseFromStream(rb, in, &e, &why)) log.append(e);
    }
    res.set_content(json_text(v) + "\n", "application/json; charset=utf-8");
}

// False when the query is refused, with the answer already given.
bool Server::Impl::read_history_query(const httplib::Request& req, httplib::Response& res,
                                      HistoryQuery& q, std::string& format) {
    Facts f = source.facts();
    q.unit = f.units.empty() ? 1 : f.units.front().unit;
    if (!parse_unit(req, q.unit)) return refuse(res, 400, "unit must be a unit id");
    if (!req.has_param("signal") || req.get_param_value("signal").empty())
        return refuse(res, 400, "signal is needed");
    q.signal = req.get_param_value("signal");
    const double now = unix_now();
    q.since = iso_from_unix(now - 3600);
    q.until = iso_from_unix(now);
    for (auto [key, target] : {std::pair<const char*, std::string*>{"since", &q.since},
                               {"until", &q.until}}) {
        if (!req.has_param(key)) continue;
        if (!normalise_iso(req.get_param_value(key), *target))
            return refuse(res, 400,
                          std::string(key) +
                              " must be an ISO 8601 UTC time, e.g. 2026-01-31T17:35:02Z");
    }
    if (q.until < q.since) return refuse(res, 400, "until is before since");
    if (req.has_param("points")) {
        const std::string t = req.get_param_value("points");
        if (t.empty() || t.size() > 4 || !all_digits(t) || std::stoi(t) < 1)
            return refuse(res, 400, "points must be 1-9999");
        q.max_points = static_cast<std::size_t>(std::stoi(t));
    }
    format = req.has_param("format") ? req.get_param_value("format") : "json";
    if (format != "json" && format != "csv")
        return refuse(res, 400, "format must be json or csv");
    return true;
}

void Server::Impl::serve_history(const httplib::Request& req, httplib::Response& res) {
    HistoryQuery q;
    std::string format;
    if (!read_history_query(req, res, q, format)) return;
    std::vector<HistoryPoint> points;
    std::size_t skipped = 0;
    std::string error;
    switch (source.history(q, points, skipped, error)) {
    case HistoryStatus::Ok: break;
    case HistoryStatus::NoHistory: return answer_error(res, 404, error);
    case HistoryStatus::UnknownUnit: return answer_error(res, 404, error);
    case HistoryStatus::UnknownSignal: return answer_error(res, 404, error);
    case HistoryStatus::Failed: return answer_error(res, 500, error);
    }
    // CSV has no room for it beside the rows: a header says it for both forms.
    res.set_header("X-Skipped-Records", std::to_string(skipped));
    if (format == "csv") {
        res.set_content(history_csv(points), "text/csv; charset=utf-8");
        return;
    }
    res.set_content(history_json(q, points, skipped), "application/json; charset=utf-8");
}

void Server::Impl::serve_metrics(const httplib::Request&, httplib::Response& res) {
    res.set_content(source.metrics(), "text/plain; version=0.0.4; charset=utf-8");
}

void Server::Impl::serve_healthz(const httplib::Request&, httplib::Response& res) {
    std::string reason;
    if (healthy(source.facts(), reason)) {
        res.set_content("ok\n", "text/plain; charset=utf-8");
    } else {
        res.status = 503;
        res.set_content(reason + "\n", "text/plain; charset=utf-8");
    }
}

void Server::Impl::serve_events(const httplib::Request& req, httplib::Response& res) {
    if (req.method == "HEAD") {
        res.set_header("Cache-Control", "no-cache");
        res.set_content("", "text/event-stream");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(streams_mutex);
        if (streams >= options.max_event_streams)
            return answer_error(res, 503, "too many event streams open");
        ++streams;
    }
    auto after = std::make_shared<std::uint64_t>(hub.last());
    res.set_header("Cache-Control", "no-cache");
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, after](std::size_t, httplib::DataSink& sink) {
            std::vector<EventHub::Event> events;
            // A comment now and then keeps proxies from closing a quiet stream
            // and finds clients that went away.
            if (!hub.next(*after, events, std::chrono::seconds(15))) return false;
            std::string text;
            if (events.empty()) text = ": idle\n\n";
            for (const auto& e : events)
                text += "id: " + std::to_string(e.id) + "\nevent: " + e.kind + "\ndata: " +
                        e.json + "\n\n";
            return sink.write(text.data(), text.size());
        },
        [this](bool) {
            std::lock_guard<std::mutex> lock(streams_mutex);
            --streams;
        });
}

Server::Server(Source& source, ServerOptions options)
    : impl_(std::make_unique<Impl>(source, std::move(options))) {}

Server::~Server() { stop(); }

bool Server::start(std::string& error) {
    Impl& m = *impl_;
    m.load_chart();
    const std::size_t limit = m.options.max_connections;
    m.http.new_task_queue = [limit] { return new ConnectionPool(limit); };
    m.http.set_keep_alive_timeout(m.options.idle_seconds);
    // One request a connection: the library polls a kept-alive connection
    // every few milliseconds while it waits for the next request, which costs
    // more than a new connection per request at the rates a page asks.
    m.http.set_keep_alive_max_count(1);
    m.http.set_read_timeout(m.options.io_timeout_seconds, 0);
    m.http.set_write_timeout(m.options.io_timeout_seconds, 0);
    m.http.set_payload_max_length(4096);
    m.routes();
    m.http.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    const bool ok = m.options.port == 0 ? (m.bound_port = m.http.bind_to_any_port(m.options.host)) > 0
                                        : m.http.bind_to_port(m.options.host, m.options.port);
    if (!ok) {
        error = "cannot listen on " + m.options.host + ":" + std::to_string(m.options.port) +
                ": " + std::strerror(errno);
        return false;
    }
    if (m.options.port != 0) m.bound_port = m.options.port;
    m.thread = std::thread([&m] { m.http.listen_after_bind(); });
    return true;
}

int Server::port() const { return impl_->bound_port; }

void Server::stop() {
    Impl& m = *impl_;
    m.hub.stop();
    if (m.thread.joinable()) {
        m.http.stop();
        m.thread.join();
    }
}

void Server::publish(const std::string& kind, const std::string& json) {
    impl_->hub.publish(kind, json);
}

}  // namespace web
