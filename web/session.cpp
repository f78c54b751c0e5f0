/*
 * Drives one connection as a chain of asynchronous steps: read() fills the parser, on_read() sorts
 * failures from requests, handle() picks the answer, and answer() writes it and either reads again
 * or closes. GET /events leaves that loop for good: start_stream() sends the head, then a read
 * watching the client, the heartbeat timer and the writes of pump() run side by side. Each pending
 * handler holds a shared pointer to the session, which can therefore be destroyed only when
 * close() has ended them.
 */
#include "web/session.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

namespace web {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using beast::error_code;

constexpr std::size_t kMaxHeaders = 64;
constexpr std::size_t kMaxLine = 8192;  // the request target, or one header field
constexpr unsigned kMaxRequestsPerConnection = 100;
constexpr auto kHeartbeat = std::chrono::seconds(15);

}  // namespace

Session::Session(Core& server, tcp::socket socket)
    : server_(server), stream_(std::move(socket)), heartbeat_(stream_.get_executor()) {
    ++server_.sessions;
}

Session::~Session() {
    if (counted_) {
        std::lock_guard<std::mutex> lock(server_.streams_mutex);
        --server_.streams;
    }
    server_.session_ended();
}

void Session::start() {
    // The first read must run on the strand, and shared_from_this() works only once a shared
    // pointer owns the session, so this cannot be done in the constructor.
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->read(); });
}

void Session::wake() {
    // Several wakes may find one batch: pump() takes everything after `after_`, and with nothing
    // new and no heartbeat due it writes nothing.
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->pump(); });
}

void Session::read() {
    // A parser serves one message; buffer_ stays, for it may already hold the start of the next
    // request.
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
    // The hundredth kept-alive request is answered with the connection closed: ++served_ gives
    // 100, which is not below the limit. The count also tells read() which deadline to use.
    const bool keep = req.keep_alive() && ++served_ < kMaxRequestsPerConnection;
    Reply r;
    Target t;
    const bool long_field = std::any_of(req.begin(), req.end(), [](const auto& f) {
        return f.name_string().size() + f.value().size() > kMaxLine;
    });
    // The whole request has been read by now, so a refusal here can leave the connection open for
    // the next one.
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
    } else if (t.path == "/api/history" || t.path == "/api/energy") {
        return start_history(t, keep);
    } else {
        server_.route(t, r);
    }
    answer(std::move(r), keep);
}

void Session::answer(Reply reply, bool keep) {
    // Shared with the completion handler because async_write uses the message until it ends.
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

// The query (/api/history or /api/energy) runs on the history queue's thread
// and its answer comes back to this connection's strand; nothing more is read
// from the connection meanwhile.
void Session::start_history(const Target& t, bool keep) {
    Reply r;
    auto back = [self = shared_from_this(), keep](Reply done) {
        // `back` may run on the queue's thread; the post returns to the strand before the session
        // is touched.
        net::post(self->stream_.get_executor(), [self, keep, done = std::move(done)]() mutable {
            self->answer(std::move(done), keep);
        });
    };
    try {
        // On false, `r` is sent as submit() left it; after an exception it may be half filled and
        // is replaced.
        if (server_.history.submit(t, r, std::move(back))) return;
    } catch (...) {
        r = Reply{};
        answer_error(r, 500, "internal error");
    }
    answer(std::move(r), keep);
}

void Session::start_stream() {
    {
        // The limit test and the increment share one lock, or two connections could both take the
        // last slot.
        std::lock_guard<std::mutex> lock(server_.streams_mutex);
        if (server_.streams >= server_.options.max_event_streams) {
            Reply r;
            answer_error(r, 503, "too many event streams open");
            return answer(std::move(r), false);
        }
        ++server_.streams;
        counted_ = true;
    }
    // Taken before the head is written and the session joins the hub: an event published in
    // between is still newer than this mark and goes out with the first pump().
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
    // At most one write is in flight, since it reads straight from out_, which the next lines
    // refill. A heartbeat that falls due meanwhile stays in beat_due_ until a later pump.
    if (closed_ || writing_) return;  // a write in flight pumps again when it ends
    std::vector<EventHub::Event> events;
    after_ = server_.hub.since(after_, events);
    out_.clear();
    // Event 7 of kind round with data {} becomes the lines "id: 7", "event: round" and "data: {}"
    // and a blank line, which ends it for the client.
    for (const auto& e : events)
        out_ += "id: " + std::to_string(e.id) + "\nevent: " + e.kind + "\ndata: " + e.json + "\n\n";
    if (out_.empty()) {
        if (!beat_due_) return;
        // A line that starts with a colon is a comment in an event stream. Events also count as a
        // sign of life, so it is sent only when there are none.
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
    // Closing makes the pending read, write and timer finish with an error; their handlers may
    // call this again and stop at this test.
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
    heartbeat_.cancel();
}

}  // namespace web
