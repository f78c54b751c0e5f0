// The TCP backend: several masters at once, each on its own connection,
// served in turn one request at a time.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>

#include <algorithm>
#include <cerrno>

#include "modbus/words.h"
#include "sim/slave_core.h"

namespace ktx6sim {

namespace {

// Masters served at once; more wait in the listen backlog.
constexpr std::size_t kMaxMasters = 16;
constexpr int kListenBacklog = 16;
// A master reads each reply before its next request: a send that blocks this
// long means one that does not read, and its connection is closed.
constexpr int kSendTimeoutMs = 250;
// Bytes a master may have sent ahead of our replies.
constexpr std::size_t kMaxPending = 64 * 1024;

using modbus::be16;
using Connection = SlaveCore::Connection;

bool listen_tcp(SlaveCore& s, std::string& error) {
    // A restart keeps the port it was given or picked first.
    const SlaveOptions& o = s.options;
    const std::string service = std::to_string(o.tcp_port ? o.tcp_port : s.port);
    s.ctx = modbus_new_tcp_pi(o.tcp_host.c_str(), service.c_str());
    if (!s.ctx) {
        error = std::string("TCP: ") + modbus_strerror(errno);
        return false;
    }
    s.listen_fd = modbus_tcp_pi_listen(s.ctx, kListenBacklog);
    if (s.listen_fd == -1) {
        error = "cannot listen on " + o.tcp_host + ":" + service + ": " + modbus_strerror(errno);
        modbus_free(s.ctx);
        s.ctx = nullptr;
        return false;
    }
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        s.port = ntohs(addr.ss_family == AF_INET6
                           ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                           : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    return true;
}

void close_masters(SlaveCore& s) {
    for (auto& c : s.clients)
        if (c.fd != -1) ::close(c.fd);
    s.clients.clear();
    if (s.ctx) modbus_set_socket(s.ctx, -1);
}

void accept_master(SlaveCore& s) {
    const int fd = ::accept4(s.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd == -1) return;
    const timeval limit{kSendTimeoutMs / 1000, (kSendTimeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    s.clients.push_back({fd, {}, SlaveClock::now()});
}

// Reads what the master sent; false when it hung up, failed, or sent more
// than any master waiting for its replies would.
bool take_input(Connection& c) {
    std::uint8_t chunk[512];
    const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) c.rx.insert(c.rx.end(), chunk, chunk + n);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
    return c.rx.size() <= kMaxPending;
}

// Length of the TCP request at the front of `rx`: 0 while it is not whole,
// -1 when its header is no Modbus header.
int request_length(const std::vector<std::uint8_t>& rx) {
    if (rx.size() < 7) return 0;
    const int length = be16(rx.data() + 4);  // unit id and PDU
    if (be16(rx.data() + 2) != 0 || length < 2 || length > MODBUS_TCP_MAX_ADU_LENGTH - 6) return -1;
    return rx.size() < static_cast<std::size_t>(6 + length) ? 0 : 6 + length;
}

// One master's turn: its input read, and its first whole request answered.
// False when its connection is to be closed.
bool serve_master(SlaveCore& s, Connection& c, short revents) {
    bool keep = !(revents & (POLLIN | POLLHUP | POLLERR)) || take_input(c);
    const int length = keep ? request_length(c.rx) : 0;
    if (length < 0) return false;
    if (length > 0) {
        std::vector<std::uint8_t> req(c.rx.begin(), c.rx.begin() + length);
        c.rx.erase(c.rx.begin(), c.rx.begin() + length);
        c.last_heard = SlaveClock::now();
        s.drop_client = false;
        modbus_set_socket(s.ctx, c.fd);
        s.answer(req.data(), length);
        if (s.ctx) modbus_set_socket(s.ctx, -1);
        return !s.drop_client;
    }
    if (s.options.idle_ms > 0 &&
        SlaveClock::now() - c.last_heard > std::chrono::milliseconds(s.options.idle_ms))
        return false;
    return keep;
}

// Every master in turn, one request each, so that none can starve another;
// a master that hangs up, sends garbage, stops reading its replies or stays
// silent past the idle limit loses its connection, and the others go on.
void serve_tcp(SlaveCore& s) {
    std::vector<pollfd> fds;
    while (!s.stopping) {
        bool ready_request = false;
        const short listen_events = s.clients.size() < kMaxMasters ? POLLIN : 0;
        fds.assign(1, pollfd{s.listen_fd, listen_events, 0});
        for (const auto& c : s.clients) {
            fds.push_back({c.fd, POLLIN, 0});
            ready_request = ready_request || request_length(c.rx) != 0;
        }
        if (poll(fds.data(), fds.size(), ready_request ? 0 : kSlavePollMs) < 0) continue;
        const int listening = s.listen_fd;
        for (std::size_t i = 0; i < s.clients.size() && !s.stopping; ++i) {
            Connection& c = s.clients[i];
            if (c.fd == -1) continue;  // closed by a restart
            const bool keep = serve_master(s, c, fds[i + 1].revents);
            if (s.clients.empty()) break;  // a restart closed every connection
            if (!keep) {
                ::close(c.fd);
                c.fd = -1;
            }
        }
        s.clients.erase(std::remove_if(s.clients.begin(), s.clients.end(),
                                       [](const Connection& c) { return c.fd == -1; }),
                        s.clients.end());
        if (s.listen_fd != -1 && s.listen_fd == listening && (fds[0].revents & POLLIN))
            accept_master(s);
    }
}

void frame_tcp(const std::uint8_t* req, bool, std::vector<std::uint8_t>& adu) {
    // The request's transaction and protocol ids, the length of unit id and PDU.
    const std::size_t n = adu.size();
    adu.insert(adu.begin(), {req[0], req[1], req[2], req[3], static_cast<std::uint8_t>(n >> 8),
                             static_cast<std::uint8_t>(n)});
}

ssize_t send_tcp(int fd, const std::uint8_t* data, std::size_t size) {
    return ::send(fd, data, size, MSG_NOSIGNAL);
}

void close_tcp(SlaveCore& s) {
    close_masters(s);
    if (s.listen_fd != -1) ::close(s.listen_fd);
    s.listen_fd = -1;
}

// The endpoint closes and listens again on the same port.
void restart_tcp(SlaveCore& s, int ms) {
    close_tcp(s);
    modbus_free(s.ctx);
    s.ctx = nullptr;
    sleep_ms(ms, s.stopping);
    std::string error;
    while (!s.stopping && !listen_tcp(s, error)) sleep_ms(kSlavePollMs, s.stopping);
}

}  // namespace

const SlaveBackend kTcpBackend = {
    "TCP", 7, 0, listen_tcp, serve_tcp, frame_tcp, send_tcp, restart_tcp, close_tcp,
};

}  // namespace ktx6sim
