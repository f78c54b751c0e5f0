// One connection of the web view: requests read and answered in turn (kept
// alive up to a limit), or, after GET /events, an event stream. Every step
// runs on the connection's strand; a deadline bounds each read and each write.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "web/core.h"

namespace web {

// A browser's request head is a few hundred bytes. The parser refuses a head
// larger than kMaxHeadBytes while it reads it, so a client that keeps sending
// header lines is answered 431 at that size and its memory never grows past it.
constexpr std::size_t kMaxHeadBytes = 16 * 1024;
constexpr std::size_t kMaxBody = 4096;  // no endpoint takes one; a small one is read and ignored

class Session : public Stream, public std::enable_shared_from_this<Session> {
public:
    Session(Core& server, tcp::socket socket);
    ~Session() override;

    void start();
    // From any thread: new events for the stream.
    void wake() override;

private:
    using error_code = boost::system::error_code;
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
    boost::beast::tcp_stream stream_;
    boost::beast::flat_buffer buffer_{kMaxHeadBytes + kMaxBody};
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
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

}  // namespace web
