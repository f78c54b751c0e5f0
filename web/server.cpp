#include "web/server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include "catalogue/values.h"
#include "output/envelope.h"
#include "web/assets.h"
#include "web/history.h"
#include "web/query.h"
#include "web/reply.h"
#include "web/status.h"

namespace web {

const char* default_chart_js_path() { return KTX6_CHART_JS; }

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using beast::error_code;

// A browser's request head is a few hundred bytes. The parser refuses a head
// larger than kMaxHeadBytes while it reads it, so a client that keeps sending
// header lines is answered 431 at that size and its memory never grows past it.
constexpr std::size_t kMaxHeadBytes = 16 * 1024;
constexpr std::size_t kMaxHeaders = 64;
constexpr std::size_t kMaxLine = 8192;     // the request target, or one header field
constexpr std::size_t kMaxBody = 4096;     // no endpoint takes one; a small one is read and ignored
constexpr unsigned kMaxRequestsPerConnection = 100;
constexpr auto kHeartbeat = std::chrono::seconds(15);

// The page loads nothing from another host, and no answer is read as another
// type than it says.
template <class Message>
void guard_headers(Message& m) {
    m.set("Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'");
    m.set("X-Content-Type-Options", "nosniff");
}

class Session;

// The events of the last rounds, for the open streams; alarm events also for
// the page's log. Publishing appends under a short lock and wakes each stream
// on its own strand: it never waits for a client.
class EventHub {
public:
    struct Event {
        std::uint64_t id;
        std::string kind, json;
    };

    void publish(const std::string& kind, const std::string& json);

    // Appends the events after `after` to `out`; the id of the last one.
    std::uint64_t since(std::uint64_t after, std::vector<Event>& out) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Event& e : events_)
            if (e.id > after) out.push_back(e);
        return last_;
    }
    std::uint64_t last() {
        std::lock_guard<std::mutex> lock(mutex_);
        return last_;
    }
    std::vector<std::string> log() {
        std::lock_guard<std::mutex> lock(mutex_);
        return {log_.begin(), log_.end()};
    }
    void add(const std::shared_ptr<Session>& stream) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stopped_) streams_.push_back(stream);
    }
    void stop() {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        streams_.clear();
    }

private:
    static constexpr std::size_t kKept = 256;
    static constexpr std::size_t kLog = 200;
    std::mutex mutex_;
    std::deque<Event> events_;
    std::deque<std::string> log_;
    std::vector<std::weak_ptr<Session>> streams_;
    std::uint64_t last_ = 0;
    bool stopped_ = false;
};

// What every connection shares: the source, the options, the event hub and
// the I/O context.
struct Core {
    Core(Source& s, ServerOptions o) : source(s), options(std::move(o)) {}

    Source& source;
    ServerOptions options;
    EventHub hub;
    std::mutex streams_mutex;
    std::size_t streams = 0;
    std::string chart;          // the Chart.js file, read once
    std::string chart_missing;  // why there is none
    std::atomic<std::size_t> sessions{0};
    std::atomic<bool> stopping{false};
    int bound_port = -1;
    // Its own thread. Stopped before the context below: a query waiting in it
    // holds a session.
    HistoryQueue history{source, options.history_queue,
                         std::chrono::seconds(options.history_deadline_seconds)};

    // Declared last: destroying the context destroys the sessions it still
    // holds, which use the members above.
    net::io_context io;
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
    tcp::acceptor acceptor{net::make_strand(io)};
    net::steady_timer accept_retry{acceptor.get_executor()};
    bool accept_paused = false;  // on the acceptor's strand
    std::vector<std::thread> threads;

    void load_chart();
    bool listen(std::string& error);
    void accept();
    void on_accept(error_code ec, tcp::socket socket);
    void session_ended();

    void route(const Target& t, Reply& res);
    void serve_chart(const Target& t, Reply& res);
    void serve_snapshot(const Target& t, Reply& res);
    void serve_signals(const Target& t, Reply& res);
    void serve_catalogue(const Target& t, Reply& res);
    void serve_status(const Target& t, Reply& res);
    void serve_metrics(const Target& t, Reply& res);
    void serve_healthz(const Target& t, Reply& res);
    void serve_events_head(const Target& t, Reply& res);
};

// One connection: requests read and answered in turn (kept alive up to a
// limit), or, after GET /events, an event stream. Every step runs on the
// connection's strand; a deadline bounds each read and each write.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(Core& server, tcp::socket socket)
        : server_(server), stream_(std::move(socket)), heartbeat_(stream_.get_executor()) {
        ++server_.sessions;
    }

    ~Session() {
        if (counted_) {
            std::lock_guard<std::mutex> lock(server_.streams_mutex);
            --server_.streams;
        }
        server_.session_ended();
    }

    void start() {
        net::post(stream_.get_executor(), [self = shared_from_this()] { self->read(); });
    }

    // From any thread: new events for the stream.
    void wake() {
        net::post(stream_.get_executor(), [self = shared_from_this()] { self->pump(); });
    }

private:
    void read();
    void on_read(error_code ec);
    void handle();
    void answer(Reply reply, bool keep);
    void start_history(const Target& t, bool keep);
    void start_stream();
    void watch_client();
    void beat();
    void pump();
    void close();

    Core& server_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_{kMaxHeadBytes + kMaxBody};
    std::optional<http::request_parser<http::string_body>> parser_;
    unsigned version_ = 11;
    bool head_ = false;
    unsigned served_ = 0;
    // The event stream.
    net::steady_timer heartbeat_;
    bool counted_ = false, writing_ = false, closed_ = false, beat_due_ = false;
    std::uint64_t after_ = 0;
    std::string out_;
    char sink_[256];
};

void EventHub::publish(const std::string& kind, const std::string& json) {
    std::vector<std::shared_ptr<Session>> wake;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back({++last_, kind, json});
        if (events_.size() > kKept) events_.pop_front();
        if (kind == "alarm") {
            log_.push_back(json);
            if (log_.size() > kLog) log_.pop_front();
        }
        auto gone = [&](const std::weak_ptr<Session>& w) {
            auto s = w.lock();
            if (!s) return true;
            wake.push_back(s);
            return false;
        };
        streams_.erase(std::remove_if(streams_.begin(), streams_.end(), gone), streams_.end());
    }
    for (const auto& s : wake) s->wake();
}

void Session::read() {
    parser_.emplace();
    parser_->header_limit(kMaxHeadBytes);
    parser_->body_limit(kMaxBody);
    // One deadline for the whole request: a client that sends a byte now and
    // then is dropped as surely as one that sends nothing.
    stream_.expires_after(std::chrono::seconds(served_ ? server_.options.idle_seconds
                                                       : server_.options.io_timeout_seconds));
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](error_code ec, std::size_t) { self->on_read(ec); });
}

void Session::on_read(error_code ec) {
    if (!ec) return handle();
    Reply r;
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        answer_error(r, 431, "request head larger than " + std::to_string(kMaxHeadBytes) +
                                 " bytes");
    } else if (ec == http::error::body_limit) {
        answer_error(r, 413, "request body larger than " + std::to_string(kMaxBody) + " bytes");
    } else if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
        answer_error(r, 400, "bad request");
    } else {
        return close();  // gone, timed out, or ended between requests
    }
    answer(std::move(r), false);
}

void Session::handle() {
    const auto& req = parser_->get();
    version_ = req.version();
    head_ = req.method() == http::verb::head;
    const bool keep = req.keep_alive() && ++served_ < kMaxRequestsPerConnection;
    Reply r;
    Target t;
    const bool long_field = std::any_of(req.begin(), req.end(), [](const auto& f) {
        return f.name_string().size() + f.value().size() > kMaxLine;
    });
    if (req.method() != http::verb::get && !head_) {
        r.header("Allow", "GET, HEAD");
        answer_error(r, 405, "only GET and HEAD are served");
    } else if (static_cast<std::size_t>(std::distance(req.begin(), req.end())) > kMaxHeaders ||
               long_field) {
        answer_error(r, 431, "request headers longer than " + std::to_string(kMaxLine) +
                                 " bytes a line or more than " + std::to_string(kMaxHeaders) +
                                 " lines");
    } else if (req.target().size() > kMaxLine) {
        answer_error(r, 414, "request target longer than " + std::to_string(kMaxLine) + " bytes");
    } else if (!parse_target(std::string_view(req.target().data(), req.target().size()), t)) {
        answer_error(r, 400, "bad request target");
    } else if (t.query_bytes > server_.options.max_query) {
        answer_error(r, 414, "query longer than " + std::to_string(server_.options.max_query) +
                                 " bytes");
    } else if (t.path == "/events" && !head_) {
        return start_stream();
    } else if (t.path == "/api/history") {
        return start_history(t, keep);
    } else {
        server_.route(t, r);
    }
    answer(std::move(r), keep);
}

void Session::answer(Reply reply, bool keep) {
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(reply.status), version_);
    res->set(http::field::content_type, reply.type);
    for (const auto& [name, value] : reply.headers) res->set(name, value);
    guard_headers(*res);
    res->keep_alive(keep);
    res->body() = std::move(reply.body);
    res->prepare_payload();
    if (head_) {
        // The length of what GET would give, and no body.
        const std::size_t size = res->body().size();
        res->body().clear();
        res->content_length(size);
    }
    stream_.expires_after(std::chrono::seconds(server_.options.io_timeout_seconds));
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res, keep](error_code ec, std::size_t) {
                          if (ec || !keep) return self->close();
                          self->read();
                      });
}

// The query runs on the history queue's thread and its answer comes back to
// this connection's strand; nothing more is read from the connection meanwhile.
void Session::start_history(const Target& t, bool keep) {
    Reply r;
    auto back = [self = shared_from_this(), keep](Reply done) {
        net::post(self->stream_.get_executor(), [self, keep, done = std::move(done)]() mutable {
            self->answer(std::move(done), keep);
        });
    };
    try {
        if (server_.history.submit(t, r, std::move(back))) return;
    } catch (...) {
        r = Reply{};
        answer_error(r, 500, "internal error");
    }
    answer(std::move(r), keep);
}

void Session::start_stream() {
    {
        std::lock_guard<std::mutex> lock(server_.streams_mutex);
        if (server_.streams >= server_.options.max_event_streams) {
            Reply r;
            answer_error(r, 503, "too many event streams open");
            return answer(std::move(r), false);
        }
        ++server_.streams;
        counted_ = true;
    }
    after_ = server_.hub.last();
    auto res = std::make_shared<http::response<http::empty_body>>(http::status::ok, version_);
    res->set(http::field::content_type, "text/event-stream");
    res->set(http::field::cache_control, "no-cache");
    res->set("X-Accel-Buffering", "no");
    guard_headers(*res);
    res->keep_alive(false);
    res->chunked(true);
    auto sr = std::make_shared<http::response_serializer<http::empty_body>>(*res);
    stream_.expires_after(std::chrono::seconds(server_.options.io_timeout_seconds));
    http::async_write_header(stream_, *sr,
                             [self = shared_from_this(), res, sr](error_code ec, std::size_t) {
                                 if (ec) return self->close();
                                 // Reads wait for the client to go; each write has
                                 // its own deadline.
                                 self->stream_.expires_never();
                                 self->watch_client();
                                 self->server_.hub.add(self);
                                 self->beat();
                                 self->pump();
                             });
}

// A stream's client sends nothing more; what it does send is dropped, and
// its end ends the stream.
void Session::watch_client() {
    stream_.async_read_some(net::buffer(sink_),
                            [self = shared_from_this()](error_code ec, std::size_t) {
                                if (ec) return self->close();
                                self->watch_client();
                            });
}

// A comment now and then keeps proxies from closing a quiet stream and finds
// clients that went away.
void Session::beat() {
    heartbeat_.expires_after(kHeartbeat);
    heartbeat_.async_wait([self = shared_from_this()](error_code ec) {
        if (ec || self->closed_) return;
        self->beat_due_ = true;
        self->pump();
        self->beat();
    });
}

void Session::pump() {
    if (closed_ || writing_) return;  // a write in flight pumps again when it ends
    std::vector<EventHub::Event> events;
    after_ = server_.hub.since(after_, events);
    out_.clear();
    for (const auto& e : events)
        out_ += "id: " + std::to_string(e.id) + "\nevent: " + e.kind + "\ndata: " + e.json + "\n\n";
    if (out_.empty()) {
        if (!beat_due_) return;
        out_ = ": idle\n\n";
    }
    beat_due_ = false;
    writing_ = true;
    stream_.expires_after(std::chrono::seconds(server_.options.io_timeout_seconds));
    net::async_write(stream_, http::make_chunk(net::buffer(out_)),
                     [self = shared_from_this()](error_code ec, std::size_t) {
                         self->writing_ = false;
                         if (ec) return self->close();
                         self->pump();
                     });
}

void Session::close() {
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
    heartbeat_.cancel();
}

void Core::load_chart() {
    const std::string path = options.chart_js.empty() ? default_chart_js_path() : options.chart_js;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    if (!in || text.str().empty())
        chart_missing = "Chart.js is not installed on this gateway (" + path +
                        " is missing); install the Debian package libjs-chart.js for charts";
    else
        chart = text.str();
}

bool Core::listen(std::string& error) {
    const std::string where = options.host + ":" + std::to_string(options.port);
    error_code ec;
    tcp::resolver resolver(io);
    const auto found = resolver.resolve(options.host, std::to_string(options.port),
                                        tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (!ec && found.empty()) ec = net::error::host_not_found;
    if (!ec) {
        const tcp::endpoint ep = found.begin()->endpoint();
        acceptor.open(ep.protocol(), ec);
        if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor.bind(ep, ec);
        if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
        if (!ec) bound_port = acceptor.local_endpoint(ec).port();
    }
    if (ec) {
        error = "cannot listen on " + where + ": " + ec.message();
        return false;
    }
    return true;
}

// At the connection limit nothing more is accepted until one ends: further
// clients wait in the kernel's backlog rather than in our memory.
void Core::accept() {
    acceptor.async_accept(net::make_strand(io), [this](error_code ec, tcp::socket socket) {
        on_accept(ec, std::move(socket));
    });
}

void Core::on_accept(error_code ec, tcp::socket socket) {
    if (stopping) return;
    if (ec) {
        // Out of descriptors, say: try again in a moment rather than spin.
        accept_retry.expires_after(std::chrono::milliseconds(100));
        accept_retry.async_wait([this](error_code e) {
            if (!e && !stopping) accept();
        });
        return;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // Whatever becomes of this connection, the next one is still accepted.
    try {
        std::make_shared<Session>(*this, std::move(socket))->start();
    } catch (...) {
    }
    if (sessions < std::max<std::size_t>(options.max_connections, 1))
        accept();
    else
        accept_paused = true;
}

void Core::session_ended() {
    --sessions;
    if (stopping) return;
    net::post(acceptor.get_executor(), [this] {
        if (accept_paused && !stopping &&
            sessions < std::max<std::size_t>(options.max_connections, 1)) {
            accept_paused = false;
            accept();
        }
    });
}

void Core::route(const Target& t, Reply& res) {
    for (std::size_t i = 0; i < assets::kCount; ++i) {
        const assets::Asset& a = assets::kAll[i];
        if (t.path != a.path) continue;
        res.header("Cache-Control", "no-cache");
        res.set(200, std::string(reinterpret_cast<const char*>(a.data), a.size), a.type);
        return;
    }
    using Handler = void (Core::*)(const Target&, Reply&);
    static const std::pair<const char*, Handler> kRoutes[] = {
        {"/chart.js", &Core::serve_chart},       {"/api/snapshot", &Core::serve_snapshot},
        {"/api/signals", &Core::serve_signals},  {"/api/status", &Core::serve_status},
        {"/api/catalogue", &Core::serve_catalogue},
        {"/metrics", &Core::serve_metrics},      {"/healthz", &Core::serve_healthz},
        {"/events", &Core::serve_events_head},
    };
    for (const auto& [path, handler] : kRoutes) {
        if (t.path != path) continue;
        try {
            (this->*handler)(t, res);
        } catch (...) {
            res = Reply{};
            answer_error(res, 500, "internal error");
        }
        return;
    }
    answer_error(res, 404, "no such page");
}

void Core::serve_chart(const Target&, Reply& res) {
    if (chart.empty()) return res.set(404, chart_missing + "\n", kText);
    res.header("Cache-Control", "max-age=3600");
    res.set(200, chart, "application/javascript");
}

void Core::serve_snapshot(const Target& req, Reply& res) {
    Facts f = source.facts();
    int unit = f.units.empty() ? 1 : f.units.front().unit;
    if (!parse_unit(req, unit)) return answer_error(res, 400, "unit must be a unit id");
    if (std::none_of(f.units.begin(), f.units.end(),
                     [&](const UnitFacts& u) { return u.unit == unit; }))
        return answer_error(res, 404, "unit " + std::to_string(unit) + " is not polled");
    std::string text;
    if (!source.snapshot(unit, text))
        return answer_error(res, 503, "the device has no snapshot yet");
    res.set(200, std::move(text), kJson);
}

void Core::serve_signals(const Target&, Reply& res) {
    Json::Value v(Json::arrayValue);
    for (const std::string& s : source.signals()) v.append(s);
    res.set(200, json_text(v) + "\n", kJson);
}

void Core::serve_catalogue(const Target&, Reply& res) {
    // 15 digits: a scale of 0.1 reads 0.1.
    const Json::Value described = catalogue::catalogue_json(source.signals());
    res.set(200, ktx6out::compact_json(described, ktx6out::Digits::Rounded) + "\n", kJson);
}

void Core::serve_status(const Target&, Reply& res) {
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
    res.set(200, json_text(v) + "\n", kJson);
}

void Core::serve_metrics(const Target&, Reply& res) {
    res.set(200, source.metrics(), "text/plain; version=0.0.4; charset=utf-8");
}

void Core::serve_healthz(const Target&, Reply& res) {
    std::string reason;
    if (healthy(source.facts(), reason))
        res.set(200, "ok\n", kText);
    else
        res.set(503, reason + "\n", kText);
}

// HEAD /events: what a GET would start, without the stream.
void Core::serve_events_head(const Target&, Reply& res) {
    res.header("Cache-Control", "no-cache");
    res.set(200, "", "text/event-stream");
}

}  // namespace

struct Server::Impl : Core {
    using Core::Core;
};

Server::Server(Source& source, ServerOptions options)
    : impl_(std::make_unique<Impl>(source, std::move(options))) {}

Server::~Server() { stop(); }

bool Server::start(std::string& error) {
    Impl& m = *impl_;
    m.load_chart();
    if (!m.listen(error)) return false;
    m.work.emplace(m.io.get_executor());
    m.history.start();
    m.accept();
    for (unsigned i = 0; i < std::max(1u, m.options.threads); ++i)
        m.threads.emplace_back([&m] {
            // A handler that throws must not end the thread, or the server.
            for (;;) {
                try {
                    m.io.run();
                    return;
                } catch (...) {
                }
            }
        });
    return true;
}

int Server::port() const { return impl_->bound_port; }

void Server::stop() {
    Impl& m = *impl_;
    m.stopping = true;
    m.hub.stop();
    // The query running ends at its next record, not at its last.
    m.history.stop();
    m.work.reset();
    m.io.stop();
    for (std::thread& t : m.threads) t.join();
    m.threads.clear();
    error_code ignored;
    m.acceptor.close(ignored);
}

void Server::publish(const std::string& kind, const std::string& json) {
    impl_->hub.publish(kind, json);
}

}  // namespace web
