// The simulated instrument on a real link. libmodbus builds and sends the
// replies; requests are framed here for RTU, because libmodbus's RTU
// receiver answers only one unit id and swallows the frame after a request
// for any other, which a multi-unit bus simulator cannot have.
#include "sim/slave.h"

#include <fcntl.h>
#include <modbus.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "modbus/crc.h"
#include "modbus/limits.h"
#include "modbus/line.h"
#include "modbus/number.h"
#include "modbus/words.h"

namespace ktx6sim {

namespace {

// How often the serving thread looks for a stop request.
constexpr int kPollMs = 100;
// A partial frame is given up after this much silence (never shorter than
// 3.5 characters; a pseudo-terminal has no character time).
constexpr int kMinGapMs = 10;
// TCP: masters served at once; more wait in the listen backlog.
constexpr std::size_t kMaxMasters = 16;
constexpr int kListenBacklog = 16;
// A master reads each reply before its next request: a send that blocks this
// long means one that does not read, and its connection is closed.
constexpr int kSendTimeoutMs = 250;
// Bytes a master may have sent ahead of our replies.
constexpr std::size_t kMaxPending = 64 * 1024;

using Clock = std::chrono::steady_clock;

using modbus::be16;
using modbus::crc_ok;
using modbus::crc16;

// Length of the RTU request at `p` (n bytes there): 0 while it cannot be told
// yet, -1 for a function whose frame only silence can end.
int request_length(const std::uint8_t* p, std::size_t n) {
    if (n < 2) return 0;
    switch (p[1]) {
    case 0x01: case 0x02: case 0x03: case 0x04: case 0x05: case 0x06:
        return 8;
    case 0x0F: case 0x10:
        return n < 7 ? 0 : 9 + p[6];
    default:
        return -1;
    }
}

bool set_raw(int fd) {
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) return false;
    cfmakeraw(&tio);
    return tcsetattr(fd, TCSANOW, &tio) == 0;
}

void sleep_ms(int ms, const std::atomic<bool>& stopping) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stopping && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 5)));
}

}  // namespace

struct Slave::Impl {
    Impl(UnitMaps m, SlaveOptions o) : maps(std::move(m)), options(std::move(o)) {}

    UnitMaps maps;
    SlaveOptions options;
    modbus_t* ctx = nullptr;
    modbus_mapping_t* mapping = nullptr;
    int listen_fd = -1;
    // TCP: one connection per master, served in turn one request at a time.
    struct Connection {
        int fd = -1;
        std::vector<std::uint8_t> rx;  // bytes received, not yet answered
        Clock::time_point last_heard;  // its last request, or when it connected
    };
    std::vector<Connection> clients;
    bool drop_client = false;  // the reply could not be sent, or the fault drops the master
    int pty_master = -1;
    int pty_hold = -1;  // our own open slave side: the master never sees a hang-up
    std::string pty_path;
    int port = 0;
    int gap_ms = kMinGapMs;
    std::vector<std::uint8_t> rx;
    std::atomic<bool> stopping{false};
    std::thread thread;

    std::mutex fault_mutex;  // the rules, their firing and the count
    std::vector<FaultRule> faults;
    std::vector<bool> fired;
    unsigned long requests_seen = 0;
    std::map<int, unsigned long> unit_requests_seen;  // for the rules of one unit
    std::atomic<unsigned long> applied{0};

    bool open(std::string& error);
    bool listen_tcp(std::string& error);
    bool is_tcp() const { return !options.tcp_host.empty(); }
    FaultRule fault_for(const SlaveRequest& r);
    void send_adu(const std::vector<std::uint8_t>& adu);
    void reply(const std::uint8_t* req, int length);
    void reply_exception(const std::uint8_t* req, int code);
    void faulty_reply(const std::uint8_t* req, int length, const FaultRule& f,
                      std::vector<std::uint8_t> pdu);
    void restart(int ms);
    void close_masters();
    void close_all();
    void serve_tcp();
    void accept_master();
    bool take_input(Connection& c);
    void serve_rtu();
    int take_frame(std::uint8_t* frame);
    int read_rtu_frame(std::uint8_t* frame);
    // A request being answered.
    struct Incoming {
        const std::uint8_t* req;  // the whole frame
        int length;
        const std::uint8_t* pdu;  // from its function code
        int pdu_length;
        RegisterMap* map;         // the unit's registers
        SlaveRequest request;
        FaultRule fault;
        // Its reply goes on the wire as the fault makes it.
        bool mangled() const { return fault.kind != Fault::None && fault.kind != Fault::Late; }
    };
    void answer(const std::uint8_t* req, int length);
    // 0 when answered, otherwise the exception code to answer with.
    int answer_read(const Incoming& in);
    int answer_write(const Incoming& in);
    RegisterMap* map_of(int unit) const {
        const auto it = maps.find(unit);
        return it == maps.end() ? nullptr : it->second;
    }
};

bool Slave::Impl::open(std::string& error) {
    const auto fail = [&](const std::string& what) {
        error = what;
        close_all();
        return false;
    };
    mapping = modbus_mapping_new(0, 0, 0x10000, 0x10000);
    if (!mapping) return fail("out of memory");
    const int modes = !options.tcp_host.empty() + !options.serial_device.empty() + options.pty;
    if (modes != 1) return fail("give exactly one of a TCP address, a serial device and a pty");
    if (is_tcp()) {
        std::string why;
        return listen_tcp(why) || fail(why);
    }
    const auto silence = modbus::frame_silence({options.baud, options.parity, options.stop_bits});
    gap_ms = std::max(kMinGapMs, static_cast<int>(silence.count() / 1000) + 1);
    if (options.pty) {
        pty_master = posix_openpt(O_RDWR | O_NOCTTY);
        char name[128];
        if (pty_master == -1 || grantpt(pty_master) != 0 || unlockpt(pty_master) != 0 ||
            ptsname_r(pty_master, name, sizeof name) != 0)
            return fail(std::string("cannot create a pseudo-terminal: ") + std::strerror(errno));
        pty_path = name;
        pty_hold = ::open(name, O_RDWR | O_NOCTTY);
        if (pty_hold == -1 || !set_raw(pty_hold) || !set_raw(pty_master))
            return fail("cannot set up " + pty_path + ": " + std::strerror(errno));
        ctx = modbus_new_rtu(name, options.baud, options.parity, 8, options.stop_bits);
        if (!ctx) return fail(std::string("RTU: ") + modbus_strerror(errno));
        modbus_set_socket(ctx, pty_master);
        return true;
    }
    ctx = modbus_new_rtu(options.serial_device.c_str(), options.baud, options.parity, 8,
                         options.stop_bits);
    if (!ctx) return fail(std::string("RTU: ") + modbus_strerror(errno));
    if (modbus_connect(ctx) == -1)
        return fail("cannot open " + options.serial_device + ": " + modbus_strerror(errno));
    return true;
}

bool Slave::Impl::listen_tcp(std::string& error) {
    // A restart keeps the port it was given or picked first.
    const std::string service = std::to_string(options.tcp_port ? options.tcp_port : port);
    ctx = modbus_new_tcp_pi(options.tcp_host.c_str(), service.c_str());
    if (!ctx) {
        error = std::string("TCP: ") + modbus_strerror(errno);
        return false;
    }
    listen_fd = modbus_tcp_pi_listen(ctx, kListenBacklog);
    if (listen_fd == -1) {
        error = "cannot listen on " + options.tcp_host + ":" + service + ": " +
                modbus_strerror(errno);
        modbus_free(ctx);
        ctx = nullptr;
        return false;
    }
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.ss_family == AF_INET6
                         ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                         : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    return true;
}

void Slave::Impl::close_all() {
    close_masters();
    if (listen_fd != -1) ::close(listen_fd);
    listen_fd = -1;
    if (ctx) {
        if (!options.serial_device.empty()) {
            modbus_close(ctx);
        } else {
            // The descriptors are ours: keep libmodbus from restoring settings it never saved.
            modbus_set_socket(ctx, -1);
        }
        modbus_free(ctx);
        ctx = nullptr;
    }
    if (pty_hold != -1) ::close(pty_hold);
    if (pty_master != -1) ::close(pty_master);
    pty_hold = pty_master = -1;
    if (mapping) modbus_mapping_free(mapping);
    mapping = nullptr;
}

void Slave::Impl::close_masters() {
    for (auto& c : clients)
        if (c.fd != -1) ::close(c.fd);
    clients.clear();
    if (ctx) modbus_set_socket(ctx, -1);
}

void Slave::Impl::accept_master() {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd == -1) return;
    const timeval limit{kSendTimeoutMs / 1000, (kSendTimeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    clients.push_back({fd, {}, Clock::now()});
}

// Reads what the master sent; false when it hung up, failed, or sent more
// than any master waiting for its replies would.
bool Slave::Impl::take_input(Connection& c) {
    std::uint8_t chunk[512];
    const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) c.rx.insert(c.rx.end(), chunk, chunk + n);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
    return c.rx.size() <= kMaxPending;
}

// Length of the TCP request at the front of `rx`: 0 while it is not whole,
// -1 when its header is no Modbus header.
static int tcp_request_length(const std::vector<std::uint8_t>& rx) {
    if (rx.size() < 7) return 0;
    const int length = be16(rx.data() + 4);  // unit id and PDU
    if (be16(rx.data() + 2) != 0 || length < 2 || length > MODBUS_TCP_MAX_ADU_LENGTH - 6) return -1;
    return rx.size() < static_cast<std::size_t>(6 + length) ? 0 : 6 + length;
}

// Every master in turn, one request each, so that none can starve another;
// a master that hangs up, sends garbage, stops reading its replies or stays
// silent past the idle limit loses its connection, and the others go on.
void Slave::Impl::serve_tcp() {
    std::vector<pollfd> fds;
    while (!stopping) {
        bool ready_request = false;
        fds.assign(1, pollfd{listen_fd, static_cast<short>(clients.size() < kMaxMasters ? POLLIN : 0), 0});
        for (const auto& c : clients) {
            fds.push_back({c.fd, POLLIN, 0});
            ready_request = ready_request || tcp_request_length(c.rx) != 0;
        }
        if (poll(fds.data(), fds.size(), ready_request ? 0 : kPollMs) < 0) continue;
        const int listening = listen_fd;
        for (std::size_t i = 0; i < clients.size() && !stopping; ++i) {
            Connection& c = clients[i];
            if (c.fd == -1) continue;  // closed by a restart
            bool keep = !(fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) || take_input(c);
            const int length = keep ? tcp_request_length(c.rx) : 0;
            if (length < 0) keep = false;
            if (length > 0) {
                std::vector<std::uint8_t> req(c.rx.begin(), c.rx.begin() + length);
                c.rx.erase(c.rx.begin(), c.rx.begin() + length);
                c.last_heard = Clock::now();
                drop_client = false;
                modbus_set_socket(ctx, c.fd);
                answer(req.data(), length);
                if (ctx) modbus_set_socket(ctx, -1);
                if (clients.empty()) break;  // a restart closed every connection
                keep = !drop_client;
            } else if (options.idle_ms > 0 &&
                       Clock::now() - c.last_heard > std::chrono::milliseconds(options.idle_ms)) {
                keep = false;
            }
            if (!keep) {
                ::close(c.fd);
                c.fd = -1;
            }
        }
        clients.erase(std::remove_if(clients.begin(), clients.end(),
                                     [](const Connection& c) { return c.fd == -1; }),
                      clients.end());
        if (listen_fd != -1 && listen_fd == listening && (fds[0].revents & POLLIN)) accept_master();
    }
}

// Takes the first whole frame with a good CRC out of `rx` into `frame`.
// Bytes before it (noise, another slave's reply on the bus) are dropped with
// it. 0 when there is none yet: a frame may still be arriving.
int Slave::Impl::take_frame(std::uint8_t* frame) {
    for (std::size_t off = 0; off + 4 <= rx.size(); ++off) {
        const std::uint8_t* at = rx.data() + off;
        const std::size_t left = rx.size() - off;
        const int want = request_length(at, left);
        if (want <= 0) continue;
        // Not yet whole, or not a frame: a later offset may hold one.
        if (left < static_cast<std::size_t>(want) || !crc_ok(at, static_cast<std::size_t>(want)))
            continue;
        std::copy(at, at + want, frame);
        rx.erase(rx.begin(), rx.begin() + static_cast<long>(off) + want);
        return want;
    }
    return 0;
}

int Slave::Impl::read_rtu_frame(std::uint8_t* frame) {
    const int fd = modbus_get_socket(ctx);
    while (!stopping) {
        if (const int n = take_frame(frame)) return n;
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, rx.empty() ? kPollMs : gap_ms);
        if (ready == 0) {
            // Silence ends a burst: whole, it is a request of a function whose
            // length only the silence tells; otherwise it was noise.
            const std::size_t n = rx.size();
            const bool whole = n >= 4 && n <= MODBUS_RTU_MAX_ADU_LENGTH && crc_ok(rx.data(), n);
            if (whole) std::copy(rx.begin(), rx.end(), frame);
            rx.clear();
            if (whole) return static_cast<int>(n);
            continue;
        }
        if (ready < 0) continue;
        std::uint8_t chunk[512];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            rx.insert(rx.end(), chunk, chunk + n);
            // Nothing longer than one frame is worth keeping unframed.
            if (rx.size() > 2 * MODBUS_RTU_MAX_ADU_LENGTH)
                rx.erase(rx.begin(), rx.end() - MODBUS_RTU_MAX_ADU_LENGTH);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            sleep_ms(kPollMs, stopping);  // no master on the line yet
        }
    }
    return 0;
}

void Slave::Impl::serve_rtu() {
    std::uint8_t frame[MODBUS_RTU_MAX_ADU_LENGTH];
    while (!stopping) {
        const int n = read_rtu_frame(frame);
        if (n >= 4) answer(frame, n);
    }
}

FaultRule Slave::Impl::fault_for(const SlaveRequest& r) {
    std::lock_guard<std::mutex> lock(fault_mutex);
    ++requests_seen;
    const unsigned long unit_seen = ++unit_requests_seen[r.unit];
    for (std::size_t i = 0; i < faults.size(); ++i) {
        const FaultRule& f = faults[i];
        if (f.kind == Fault::None || (f.once && fired[i])) continue;
        if (f.only_unit != 0 && f.only_unit != r.unit) continue;
        const unsigned long seen = f.only_unit != 0 ? unit_seen : requests_seen;
        if (f.request != 0 && static_cast<unsigned long>(f.request) != seen) continue;
        if (f.address != -1 && f.address != r.address) continue;
        fired[i] = true;
        ++applied;
        return f;
    }
    return FaultRule{};
}

void Slave::Impl::send_adu(const std::vector<std::uint8_t>& adu) {
    const int fd = modbus_get_socket(ctx);
    for (std::size_t sent = 0; fd != -1 && sent < adu.size();) {
        const ssize_t rc = is_tcp() ? ::send(fd, adu.data() + sent, adu.size() - sent, MSG_NOSIGNAL)
                                    : ::write(fd, adu.data() + sent, adu.size() - sent);
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) {
            drop_client = true;
            return;
        }
        sent += static_cast<std::size_t>(rc);
    }
}

void Slave::Impl::reply(const std::uint8_t* req, int length) {
    if (modbus_reply(ctx, req, length, mapping) == -1) drop_client = true;
}

void Slave::Impl::reply_exception(const std::uint8_t* req, int code) {
    if (modbus_reply_exception(ctx, req, static_cast<unsigned>(code)) == -1) drop_client = true;
}

// Frames `pdu` (the proper reply's) as the fault wants it, and sends it.
// libmodbus builds only well-formed replies, so these frames are built here.
void Slave::Impl::faulty_reply(const std::uint8_t* req, int length, const FaultRule& f,
                               std::vector<std::uint8_t> pdu) {
    const int h = modbus_get_header_length(ctx);
    if (f.kind == Fault::Echo) {
        send_adu(std::vector<std::uint8_t>(req, req + length));
        return;
    }
    if (f.kind == Fault::Short && pdu.size() >= 4) {
        pdu.resize(pdu.size() - 2);
        // A read's byte count says what is there: the frame is whole, only short.
        if (pdu[0] == 0x03 || pdu[0] == 0x04) pdu[1] = static_cast<std::uint8_t>(pdu[1] - 2);
    }
    int unit = req[h - 1];
    if (f.kind == Fault::WrongUnit) unit = f.unit ? f.unit : unit % 247 + 1;
    std::vector<std::uint8_t> adu;
    if (is_tcp()) {
        const std::size_t n = pdu.size() + 1;
        adu = {req[0], req[1], req[2], req[3], static_cast<std::uint8_t>(n >> 8),
               static_cast<std::uint8_t>(n)};
    }
    adu.push_back(static_cast<std::uint8_t>(unit));
    adu.insert(adu.end(), pdu.begin(), pdu.end());
    if (!is_tcp()) {
        std::uint16_t crc = crc16(adu.data(), adu.size());
        if (f.kind == Fault::BadCrc) crc ^= 0x5AA5;
        adu.push_back(static_cast<std::uint8_t>(crc));
        adu.push_back(static_cast<std::uint8_t>(crc >> 8));
    }
    if (f.kind == Fault::Cut) adu.resize(adu.size() / 2);
    if (f.kind == Fault::ExtraBytes) {
        const std::vector<std::uint8_t> proper = adu;
        for (int i = 0; i < f.bytes; ++i) adu.push_back(proper[static_cast<std::size_t>(i) % proper.size()]);
    }
    send_adu(adu);
}

// The slave goes away and comes back: TCP closes its endpoint and listens
// again on the same port; a serial line or pty cannot vanish, so the slave
// stays silent and forgets what reached it meanwhile.
void Slave::Impl::restart(int ms) {
    if (is_tcp()) {
        close_masters();
        if (listen_fd != -1) ::close(listen_fd);
        listen_fd = -1;
        modbus_free(ctx);
        ctx = nullptr;
        sleep_ms(ms, stopping);
        std::string error;
        while (!stopping && !listen_tcp(error)) sleep_ms(kPollMs, stopping);
        return;
    }
    sleep_ms(ms, stopping);
    const int fd = modbus_get_socket(ctx);
    std::uint8_t chunk[512];
    for (pollfd p{fd, POLLIN, 0}; poll(&p, 1, 0) > 0 && ::read(fd, chunk, sizeof chunk) > 0;) {
    }
    rx.clear();
}

void Slave::Impl::answer(const std::uint8_t* req, int length) {
    const int h = modbus_get_header_length(ctx);
    if (length < h + 1) return;
    const int unit = req[h - 1];
    RegisterMap* map = map_of(unit);
    if (!map) return;  // another instrument's request: stay silent
    Incoming in{req, length, req + h, length - h - (is_tcp() ? 0 : 2), map, {}, {}};
    const int function = req[h];
    const int address = in.pdu_length >= 3 ? be16(in.pdu + 1) : 0;
    int count = 0;
    if ((function == 0x03 || function == 0x04 || function == 0x10) && in.pdu_length >= 5)
        count = be16(in.pdu + 3);
    else if (function == 0x06)
        count = 1;
    in.request = {unit, function, address, count};
    if (options.on_request) {
        const int delay = options.on_request(in.request);
        if (delay > 0) sleep_ms(delay, stopping);
        if (stopping) return;
    }
    in.fault = fault_for(in.request);
    if (in.fault.kind != Fault::None && options.on_fault) options.on_fault(in.request, in.fault);
    // These answer nothing: the request is not carried out either.
    switch (in.fault.kind) {
    case Fault::NoReply:
        return;
    case Fault::Drop:
        drop_client = is_tcp();
        return;
    case Fault::Restart:
        restart(in.fault.ms);
        return;
    case Fault::Late:
        sleep_ms(in.fault.ms, stopping);
        if (stopping) return;
        break;
    default:
        break;
    }
    if (in.fault.kind == Fault::Exception) {
        faulty_reply(req, length, in.fault,
                     {static_cast<std::uint8_t>(function | 0x80), static_cast<std::uint8_t>(in.fault.code)});
        return;
    }
    int exception = MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
    if (function == 0x03 || function == 0x04)
        exception = answer_read(in);
    else if (function == 0x06 || function == 0x10)
        exception = answer_write(in);
    if (!exception) return;  // answered
    if (in.mangled()) {
        faulty_reply(req, length, in.fault,
                     {static_cast<std::uint8_t>(function | 0x80), static_cast<std::uint8_t>(exception)});
        return;
    }
    reply_exception(req, exception);
}

int Slave::Impl::answer_read(const Incoming& in) {
    const SlaveRequest& r = in.request;
    if (in.pdu_length != 5 || r.count < 1 || r.count > modbus::kMaxReadRegisters)
        return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    std::vector<std::uint16_t> values;
    if (!in.map->read(r.address, r.count, values)) return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
    if (in.mangled()) {
        std::vector<std::uint8_t> pdu{static_cast<std::uint8_t>(r.function),
                                      static_cast<std::uint8_t>(2 * r.count)};
        for (std::uint16_t v : values) {
            pdu.push_back(static_cast<std::uint8_t>(v >> 8));
            pdu.push_back(static_cast<std::uint8_t>(v));
        }
        faulty_reply(in.req, in.length, in.fault, std::move(pdu));
        return 0;
    }
    std::uint16_t* table = r.function == 0x03 ? mapping->tab_registers : mapping->tab_input_registers;
    std::copy(values.begin(), values.end(), table + r.address);
    reply(in.req, in.length);
    return 0;
}

int Slave::Impl::answer_write(const Incoming& in) {
    const SlaveRequest& r = in.request;
    const std::uint8_t* pdu = in.pdu;
    std::vector<std::uint16_t> values;
    if (r.function == 0x06) {
        if (in.pdu_length != 5) return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
        values.push_back(be16(pdu + 3));
    } else {
        if (in.pdu_length < 6 || r.count < 1 || r.count > modbus::kMaxWriteRegisters ||
            pdu[5] != 2 * r.count || in.pdu_length != 6 + 2 * r.count)
            return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
        for (int i = 0; i < r.count; ++i) values.push_back(be16(pdu + 6 + 2 * i));
    }
    if (!in.map->write(r.address, values.data(), r.count)) return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
    if (options.on_write) options.on_write(r.unit, r.address, r.count);
    if (in.mangled())
        faulty_reply(in.req, in.length, in.fault, std::vector<std::uint8_t>(pdu, pdu + 5));
    else
        reply(in.req, in.length);  // the echo
    return 0;
}

namespace {

UnitMaps one_map(RegisterMap& map, const std::vector<int>& units) {
    UnitMaps maps;
    for (int unit : units) maps[unit] = &map;
    return maps;
}

}  // namespace

Slave::Slave(RegisterMap& map, SlaveOptions options) : Slave(one_map(map, options.units), options) {}

Slave::Slave(UnitMaps maps, SlaveOptions options)
    : impl_(std::make_unique<Impl>(std::move(maps), std::move(options))) {
    set_faults(impl_->options.faults);
}

Slave::~Slave() { stop(); }

void Slave::set_faults(std::vector<FaultRule> faults) {
    std::lock_guard<std::mutex> lock(impl_->fault_mutex);
    impl_->fired.assign(faults.size(), false);
    impl_->faults = std::move(faults);
    impl_->requests_seen = 0;
    impl_->unit_requests_seen.clear();
}

unsigned long Slave::faults_applied() const { return impl_->applied; }

bool Slave::start(std::string& error) {
    if (impl_->thread.joinable()) return true;
    if (!impl_->open(error)) return false;
    impl_->stopping = false;
    Impl* impl = impl_.get();
    impl_->thread = std::thread([impl] {
        if (impl->listen_fd != -1)
            impl->serve_tcp();
        else
            impl->serve_rtu();
    });
    return true;
}

void Slave::stop() {
    if (!impl_->thread.joinable()) return;
    impl_->stopping = true;
    impl_->thread.join();
    impl_->close_all();
    impl_->rx.clear();
}

std::string Slave::pty_path() const { return impl_->pty_path; }
int Slave::tcp_port() const { return impl_->port; }

}  // namespace ktx6sim
