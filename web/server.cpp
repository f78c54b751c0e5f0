/*
 * Runs the listening side of the web view: start() reads the chart script, binds, then puts
 * threads to work on one io context. Each accepted socket becomes a Session that keeps itself
 * alive, and on_accept() then asks for the next socket or, at the connection limit, pauses; the
 * end of a session resumes it. stop() sets `stopping` first, so that handlers still running do not
 * start new accepts.
 */
#include "web/server.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <utility>

#include "web/core.h"
#include "web/session.h"

namespace web {

const char* default_chart_js_path() { return KTX6_CHART_JS; }

using error_code = boost::system::error_code;

// Leaves either `chart` or `chart_missing` filled; an empty file counts as missing. start() calls
// it before the threads exist, so requests read both without a lock.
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
        // Only the first address found is tried. Each step runs only if the one before it
        // succeeded, so `ec` holds the first failure.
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
    // Each socket gets a strand of its own, so one connection's handlers do not overlap although
    // several threads run them.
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
    // The new session has counted itself already: with a limit of 256 the 256th pauses accepting.
    // A limit of 0 is taken as 1.
    if (sessions < std::max<std::size_t>(options.max_connections, 1))
        accept();
    else
        accept_paused = true;
}

void Core::session_ended() {
    --sessions;
    if (stopping) return;
    // Called from a Session destructor, on whatever thread that runs; the flag and the acceptor
    // are touched on the acceptor's executor.
    net::post(acceptor.get_executor(), [this] {
        if (accept_paused && !stopping &&
            sessions < std::max<std::size_t>(options.max_connections, 1)) {
            accept_paused = false;
            accept();
        }
    });
}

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
    // Keeps run() from returning while there is nothing to do.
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
    // Joined before the acceptor is closed, so no worker is using it. A worker must not call
    // stop(): it would join itself. A second call finds no threads to join.
    for (std::thread& t : m.threads) t.join();
    m.threads.clear();
    error_code ignored;
    m.acceptor.close(ignored);
}

void Server::publish(const std::string& kind, const std::string& json) {
    impl_->hub.publish(kind, json);
}

}  // namespace web
