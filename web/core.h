// What every connection of the web view shares: the source, the options, the
// event hub, the history queue and the I/O context; and the routes that
// answer a plain request (web/routes.cpp).
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "catalogue/catalogue.h"
#include "web/history.h"
#include "web/hub.h"
#include "web/query.h"
#include "web/reply.h"
#include "web/server.h"

namespace web {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// The page loads nothing from another host, and no answer is read as another
// type than it says.
template <class Message>
void guard_headers(Message& m) {
    m.set("Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'");
    m.set("X-Content-Type-Options", "nosniff");
}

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
    void on_accept(boost::system::error_code ec, tcp::socket socket);
    void session_ended();

    // The catalogue's descriptions of the source's signals, made once.
    std::once_flag described_once;
    std::vector<catalogue::Signal> described_list;
    const std::vector<catalogue::Signal>& described_signals();
    // /api/status: the facts, each alarm described, the alarm log.
    Json::Value status_json(const Facts& facts);

    // A request that is neither /events nor /api/history.
    using Handler = void (Core::*)(const Target&, Reply&);
    void route(const Target& t, Reply& res);
    void guarded(Handler handler, const Target& t, Reply& res);
    void serve_page(const Target& t, Reply& res);
    void serve_site_page(const Target& t, Reply& res);
    void serve_units(const Target& t, Reply& res);
    void serve_chart(const Target& t, Reply& res);
    void serve_snapshot(const Target& t, Reply& res);
    void serve_signals(const Target& t, Reply& res);
    void serve_catalogue(const Target& t, Reply& res);
    void serve_status(const Target& t, Reply& res);
    void serve_metrics(const Target& t, Reply& res);
    void serve_healthz(const Target& t, Reply& res);
    void serve_events_head(const Target& t, Reply& res);
};

}  // namespace web
