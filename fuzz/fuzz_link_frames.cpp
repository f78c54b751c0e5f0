// The runtime's Modbus link over TCP, answered by a fake slave on 127.0.0.1
// that sends the input's bytes as its reply (the whole ADU: MBAP header and
// PDU) and then closes, so that a short reply fails at once instead of
// waiting for the timeout. The request is chosen by the input too. Whatever
// the bytes, the link may only report Ok for a frame that is exactly the
// request's reply, with the registers or the echo of the registers written
// that it really carries, and an exception only with the slave's code.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <semaphore.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "fuzz_common.h"
#include "modbus/words.h"
#include "host/runtime/link.h"

namespace {

using standin::ModbusRequest;
using standin::Outcome;

constexpr int kPollMs = 2000;  // the fake slave never waits longer than this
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
    FUZZ_CHECK(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0);
    port = ntohs(addr.sin_port);
    return fd;
}

bool wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, kPollMs) == 1;
}

// Reads n bytes, or fewer when the peer closes or goes quiet.
std::size_t read_some(int fd, unsigned char* buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n && wait_readable(fd)) {
        const ssize_t r = read(fd, buf + got, n - got);
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

// One connection: take the request, send `reply` (with the request's
// transaction id when `match_id`), close the sending side, wait for the
// master to hang up. `tid` gets the request's transaction id.
void serve_once(int lfd, std::vector<unsigned char> reply, bool match_id, int& tid) {
    tid = -1;
    if (!wait_readable(lfd)) return;
    const int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    unsigned char head[7];
    if (read_some(fd, head, sizeof head) == sizeof head) {
        tid = (head[0] << 8) | head[1];
        const std::size_t rest = ((head[4] << 8) | head[5]) - 1u;
        std::vector<unsigned char> body(rest);
        read_some(fd, body.data(), rest);
        if (match_id && reply.size() >= 2) {
            reply[0] = head[0];
            reply[1] = head[1];
        }
        if (!reply.empty()) {
            const ssize_t sent = send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            (void)sent;
        }
    }
    shutdown(fd, SHUT_WR);
    unsigned char drain[64];
    while (wait_readable(fd) && read(fd, drain, sizeof drain) > 0) {
    }
    close(fd);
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

// The slave's thread, one for the process, serving one connection per
// input when asked. A thread started and joined per input allocated out of
// step with the input, so that libFuzzer took every input for a possible
// leak and scanned the heap for it.
class Slave {
public:
    struct Job {
        std::vector<unsigned char> frame;
        bool match_id = false;
        int tid = -1;
    };

    explicit Slave(int lfd) : lfd_(lfd) {
        FUZZ_CHECK(sem_init(&go_, 0, 0) == 0 && sem_init(&done_, 0, 0) == 0);
        std::thread(&Slave::loop, this).detach();  // waits for the next input until the process ends
    }
    void start(Job& job) {
        job_ = &job;
        sem_post(&go_);
    }
    void finish() {
        while (sem_wait(&done_) != 0) {
        }
    }

private:
    void loop() {
        for (;;) {
            while (sem_wait(&go_) != 0) {
            }
            serve_once(lfd_, job_->frame, job_->match_id, job_->tid);
            sem_post(&done_);
        }
    }
    int lfd_;
    sem_t go_, done_;
    Job* job_ = nullptr;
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
    Slave::Job job;
    job.frame = frame;
    job.match_id = match_id;
    slave.start(job);

    standin::LinkOptions options;
    options.tcp_host = "127.0.0.1";
    options.tcp_port = port;
    options.timeout_ms = 500;
    std::string error;
    std::unique_ptr<standin::ModbusLink> link = standin::ModbusLink::open(options, error);
    FUZZ_CHECK(link != nullptr);
    std::vector<std::uint16_t> reply;
    int exception_code = -1;
    const Outcome outcome = link->transact(req, reply, exception_code);
    link.reset();  // hangs up, which ends the slave's side
    slave.finish();
    const int tid = job.tid;
    std::vector<unsigned char> sent = frame;  // the reply as the slave sent it
    if (match_id && sent.size() >= 2 && tid >= 0) {
        sent[0] = static_cast<unsigned char>(tid >> 8);
        sent[1] = static_cast<unsigned char>(tid);
    }
    if (std::getenv("KTX6_FUZZ_TRACE"))
        std::fprintf(stderr, "outcome: %s, exception %d, %zu words, transaction %d\n",
                     kOutcomeNames[static_cast<int>(outcome)], exception_code, reply.size(), tid);
    check_outcome(req, sent, tid, outcome, reply, exception_code);
    return 0;
}
