// The web view: one page, a small read-only API, /metrics and Server-Sent
// Events, served from a Source over HTTP.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "web/source.h"

namespace web {

struct ServerOptions {
    std::string host = "127.0.0.1";
    int port = 8080;                      // 0: the system picks one
    std::size_t max_connections = 256;    // beyond this, new ones wait in the kernel's backlog
    unsigned threads = 4;                 // serving every connection; history queries have their own
    std::size_t max_event_streams = 32;   // beyond this, /events answers 503
    int idle_seconds = 5;                 // a kept-alive connection with no request is closed
    int io_timeout_seconds = 5;           // to read a whole request, or write an answer
    std::size_t max_query = 2048;         // bytes of the query string
    std::size_t history_queue = 4;        // history queries running or waiting; beyond, 503
    int history_deadline_seconds = 10;    // from a history query's request to its answer
    std::string chart_js;                 // the one file the server reads; empty: Debian's
    std::string lang = "en";              // the page's language unless it asks for one: en or zh
};

class Server {
public:
    Server(Source& source, ServerOptions options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and serves on a thread of its own; false and a reason when the
    // address cannot be bound.
    bool start(std::string& error);
    // The port bound (useful with port 0).
    int port() const;
    void stop();

    // Hands an event to every open /events stream: `kind` is the SSE event
    // name ("round" or "alarm"), `json` its data on one line. Never waits for
    // a client; alarm events are also kept for the page's log.
    void publish(const std::string& kind, const std::string& json);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Where Debian's libjs-chart.js puts Chart.js.
const char* default_chart_js_path();

// Reads "[HOST:]PORT" ("8080", "0.0.0.0:8080", "[::1]:8080"); false and a
// reason when it is not one.
bool parse_listen_address(const std::string& text, std::string& host, int& port,
                          std::string& error);

}  // namespace web
