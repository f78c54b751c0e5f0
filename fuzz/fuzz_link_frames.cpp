// The runtime's Modbus link over TCP, answered by a fake slave on 127.0.0.1
// that sends the input's bytes as its reply (the whole ADU: MBAP header and
// PDU) and then closes, so that a short reply fails at once instead of
// waiting for the timeout. The request is chosen by the input too. Whatever
// the bytes, the link may only report Ok for a frame that is exactly the
// request's reply, with the registers or the echo of the registers written
// that it really carries, and an exception only with the slave's code.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fuzz_common.h"
#include "modbus/words.h"
#include "host/runtime/link.h"

namespace {

using standin::ModbusRequest;
using standin::Outcome;

// In the order of standin::Outcome, for the trace.
constexpr const char* kOutcomeNames[] = {"ok", "timeout", "exception", "bad crc", "bad length",
                                         "link down"};

int listener(int& port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(fd >= 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    FUZZ_CHECK(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
    FUZZ_CHECK(listen(fd, 4) == 0);
    // The slave never waits longer than this for a connection or a request;
    // the connections it accepts take the bound with them.
    const timeval bound{2, 0};
    FUZZ_CHECK(setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) == 0);
    FUZZ_CHECK(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0);
    port = ntohs(addr.sin_port);
    return fd;
}

using modbus::be16;

int function_of(const ModbusRequest& req) {
    switch (req.kind) {
    case ModbusRequest::Read: return 0x03;
    case ModbusRequest::WriteSingle: return 0x06;
    case ModbusRequest::WriteMultiple: return 0x10;
    }
    return 0;
}

void check_outcome(const ModbusRequest& req, const std::vector<unsigned char>& r, int tid,
                   Outcome outcome, const std::vector<std::uint16_t>& reply, int exception_code) {
    const int fn = function_of(req);
    // A frame that answers this request carries its transaction id, protocol
    // 0 and a length that counts exactly the bytes sent: nothing may follow
    // it. It also comes from the unit asked (1 in this harness).
    const bool answers = tid >= 0 && r.size() >= 8 && be16(r.data()) == tid && be16(&r[2]) == 0 &&
                         be16(&r[4]) == r.size() - 6 && r[6] == 1;
    if (outcome == Outcome::Ok) {
        FUZZ_CHECK(answers && r[7] == fn);
        if (req.kind == ModbusRequest::Read) {
            FUZZ_CHECK(r.size() >= 9 && r[8] == 2 * req.count && r.size() == 9u + r[8]);
            FUZZ_CHECK(reply.size() == static_cast<std::size_t>(req.count));
            for (int i = 0; i < req.count; ++i) FUZZ_CHECK(reply[i] == be16(&r[9 + 2 * i]));
        } else {
            // The echo names the registers written: the address, and a multiple write's count.
            FUZZ_CHECK(r.size() == 12 && be16(&r[8]) == req.address);
            FUZZ_CHECK(req.kind == ModbusRequest::WriteSingle || be16(&r[10]) == req.count);
            FUZZ_CHECK(reply.size() == 2 && reply[0] == be16(&r[8]) && reply[1] == be16(&r[10]));
        }
        return;
    }
    FUZZ_CHECK(reply.empty());
    if (outcome == Outcome::Exception) {
        FUZZ_CHECK(answers && r.size() == 9 && r[7] == (fn | 0x80));
        FUZZ_CHECK(exception_code == r[8]);
    }
}

// The fake slave, on the fuzzer's own thread: the master's connection is
// taken from the listener's queue as soon as the link has opened it (the
// kernel has completed it by then), and the reply is queued on it, with
// the sending side closed behind it, before the request goes out. On TCP the
// link cannot tell a reply queued early from one sent at once, and nothing
// waits on another thread: a thread of the slave's own made each input two
// hand-overs and as many switches on the fuzzer's core. The first request of
// a link made anew carries the transaction id after kFirstTid, which the
// reply copies when the input asks it to; the request as it came is read
// after the exchange, so the checks use the id really sent.
constexpr int kFirstTid = 0x8000;

class Slave {
public:
    explicit Slave(int lfd) : lfd_(lfd) {}
    ~Slave() { hang_up(); }
    // After the link has connected: takes its connection and queues `reply`,
    // as much of it as the socket takes without waiting (all of it, but for
    // an input larger than the kernel's buffers); returns how much.
    std::size_t answer(std::vector<unsigned char> reply, bool match_id) {
        fd_ = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        FUZZ_CHECK(fd_ >= 0);
        if (match_id && reply.size() >= 2) {
            reply[0] = static_cast<unsigned char>((kFirstTid + 1) >> 8);
            reply[1] = static_cast<unsigned char>(kFirstTid + 1);
        }
        std::size_t sent = 0;
        while (sent < reply.size()) {
            const ssize_t n = send(fd_, reply.data() + sent, reply.size() - sent,
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        shutdown(fd_, SHUT_WR);
        return sent;
    }
    // After the master has hung up: the transaction id of the request that
    // came, or -1 when none did.
    // Everything up to the master's end comes in one read: a request is at
    // most 260 bytes, and the master has closed its side.
    int request_tid() {
        unsigned char buf[512];
        const ssize_t n = recv(fd_, buf, sizeof buf, MSG_WAITALL);
        hang_up();
        return n >= 7 ? (buf[0] << 8) | buf[1] : -1;
    }

private:
    void hang_up() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    int lfd_;
    int fd_ = -1;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    static int port = 0;
    static const int lfd = listener(port);

    FuzzedDataProvider data(bytes, size);
    ModbusRequest req;
    switch (data.ConsumeIntegralInRange<int>(0, 2)) {
    case 0:
        req.kind = ModbusRequest::Read;
        req.count = data.ConsumeIntegralInRange<int>(1, standin::kMaxReadRegisters);
        break;
    case 1:
        req.kind = ModbusRequest::WriteSingle;
        req.count = 1;
        req.values = {data.ConsumeIntegral<std::uint16_t>()};
        break;
    default:
        req.kind = ModbusRequest::WriteMultiple;
        req.count = data.ConsumeIntegralInRange<int>(1, standin::kMaxWriteRegisters);
        for (int i = 0; i < req.count; ++i)
            req.values.push_back(data.ConsumeIntegral<std::uint16_t>());
        break;
    }
    req.address = data.ConsumeIntegralInRange<int>(0, 0x10000 - req.count);
    const bool match_id = data.ConsumeIntegralInRange<int>(0, 7) != 0;
    const std::vector<unsigned char> frame = data.ConsumeRemainingBytes<unsigned char>();

    static Slave slave(lfd);
    standin::LinkOptions options;
    options.tcp_host = "127.0.0.1";
    options.tcp_port = port;
    options.timeout_ms = 500;
    std::string error;
    std::unique_ptr<standin::ModbusLink> link = standin::ModbusLink::open(options, error);
    FUZZ_CHECK(link != nullptr);
    const std::size_t queued = slave.answer(frame, match_id);
    std::vector<std::uint16_t> reply;
    int exception_code = -1;
    const Outcome outcome = link->transact(req, reply, exception_code);
    link.reset();  // hangs up: the slave reads the request up to the end
    const int tid = slave.request_tid();
    // A link made anew starts its transaction ids where the reply expects.
    FUZZ_CHECK(tid == -1 || tid == kFirstTid + 1);
    std::vector<unsigned char> sent(frame.begin(), frame.begin() + queued);  // as the slave sent it
    if (match_id && sent.size() >= 2) {
        sent[0] = static_cast<unsigned char>((kFirstTid + 1) >> 8);
        sent[1] = static_cast<unsigned char>(kFirstTid + 1);
    }
    if (std::getenv("KTX6_FUZZ_TRACE"))
        std::fprintf(stderr, "outcome: %s, exception %d, %zu words, transaction %d\n",
                     kOutcomeNames[static_cast<int>(outcome)], exception_code, reply.size(), tid);
    check_outcome(req, sent, tid, outcome, reply, exception_code);
    return 0;
}
