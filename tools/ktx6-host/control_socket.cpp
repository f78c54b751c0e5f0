/*
 * Serves register-write requests on a Unix-domain socket from a thread of its own.
 * ControlServer::open prepares the path, binds and listens, then hands the descriptor to a
 * SocketServer, whose constructor starts the thread. That thread takes one peer at a time: it
 * checks the credentials, reads one line, parses it into a WriteJob and passes the job to the
 * submit callback. It then waits until the job's `done` callback delivers the answer or the server
 * is told to stop. The stop flag is shared between threads under a mutex, and a pipe cuts the poll
 * short at shutdown.
 */
#include "tools/ktx6-host/control_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include "output/envelope.h"
#include "runner/failure_text.h"
#include "runner/runner_events.h"
#include "tools/ktx6-host/bench_ops.h"
#include "tools/ktx6-host/option_values.h"

namespace ktx6host {

namespace {

// A request line longer than this is no request of ours.
constexpr std::size_t kMaxLine = 1024;
// A peer that connects and says nothing is dropped after this.
constexpr int kRequestSeconds = 2;
// The client's wait for the write's outcome: a bus with long timeouts
// carries it at its next request boundary, well within.
constexpr int kAnswerSeconds = 60;

std::string error_line(const std::string& text) {
    Json::Value v;
    v["error"] = text;
    return ktx6out::compact_json(v) + "\n";
}

bool fill_address(const std::string& path, sockaddr_un& addr, std::string& error) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // The path needs room for its terminating zero, which the memset above provides.
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        error = "control socket " + path + ": the path must be 1 to " +
                std::to_string(sizeof addr.sun_path - 1) + " bytes";
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    return true;
}

int set_timeout(int fd, int seconds) {
    timeval tv{seconds, 0};
    return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) |
           setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Repeats after partial sends and interrupted calls. On an error or timeout it gives up quietly:
// the peer loses its answer, and the server goes on with the next one.
void send_all(int fd, const std::string& text) {
    for (std::size_t sent = 0; sent < text.size();) {
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

// One line up to '\n' (not kept); false when none came whole.
bool read_line(int fd, std::string& line) {
    line.clear();
    char c = 0;
    // Reads a byte at a time, so nothing after the newline is consumed. A line of exactly 1024
    // bytes still passes, because its newline is read while the size is 1024; the 1025th byte ends
    // the loop.
    while (line.size() <= kMaxLine) {
        const ssize_t n = ::recv(fd, &c, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (c == '\n') return true;
        line += c;
    }
    return false;
}

// "write DATA_ID ADDR=V[,V...] [verify]" into a job; false with the reason.
bool parse_request(const std::string& line, WriteJob& job, std::string& given, std::string& error) {
    std::istringstream in(line);
    std::string verb, id, write, extra, rest;
    in >> verb >> id >> write >> extra >> rest;
    // Words that are absent stay empty. `rest` catches a fifth word, so "write 7 100=5 verify now"
    // is refused.
    if (verb != "write" || write.empty() || !rest.empty() || (!extra.empty() && extra != "verify")) {
        error = "expected: write DATA_ID ADDR=V[,V...] [verify]";
        return false;
    }
    long long n = 0;
    if (!parse_integer(id, 0, 0xffffffffLL, n)) {
        error = "data id must be 0-4294967295, not '" + id + "'";
        return false;
    }
    WriteRequest w;
    if (!parse_write(write, w, error)) return false;
    // The range check above makes this narrowing lossless.
    job.data_id = static_cast<std::uint32_t>(n);
    job.address = w.address;
    job.values = w.values;
    job.verify = extra == "verify";
    given = w.address_text;
    return true;
}

// The answer to a write that was carried: the lines --write prints.
std::string answer(const WriteJob& job, const std::string& given, const WriteDone& d) {
    if (!d.found) return error_line("no device of data id " + std::to_string(job.data_id) + " is polled");
    std::string text;
    // An error line goes ahead of the write line and does not replace it, so the client still sees
    // the result.
    if (!d.write.accepted) text += error_line("the device refused the write to register " + given);
    else if (d.write.link != standin::Outcome::Ok)
        text += error_line("write to register " + given + ": " + describe_failure(d.write.failure));
    Json::Value v;
    v["data_id"] = static_cast<Json::UInt>(job.data_id);
    v["address"] = job.address;
    v["given"] = given;
    v["count"] = static_cast<Json::UInt>(job.values.size());
    v["result"] = d.write.result;
    text += "{\"write\":" + ktx6out::compact_json(v) + "}\n";
    if (!d.verified) return text;
    // A failed read-back gives an error line in place of the verify line. The client treats an
    // error beside a confirmed write as not confirmed.
    if (d.read != standin::Outcome::Ok)
        return text + error_line("verify " + given + ": " + describe_failure(d.read_failure));
    Json::Value r;
    r["address"] = job.address;
    r["given"] = given;
    r["written"] = words_json(job.values);
    r["read"] = words_json(d.read_back);
    r["match"] = d.read_back == job.values;
    return text + "{\"verify\":" + ktx6out::compact_json(r) + "}\n";
}

// Owns the listening descriptor, the wake pipe, the thread and the socket's file; the destructor
// gives them up in that thread's wake.
class SocketServer final : public ControlServer {
public:
    SocketServer(std::string path, Submit submit, int fd, ino_t inode)
        : path_(std::move(path)), submit_(std::move(submit)), fd_(fd), inode_(inode) {
        // Without a pipe the server still works: poll then watches one descriptor, and a stop is
        // noticed at its next timeout.
        if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
        // Started last, because serve() uses the descriptor and the pipe at once.
        thread_ = std::thread([this] { serve(); });
    }

    ~SocketServer() override {
        {
            // The order matters: the flag is set before the wake byte, so the woken thread sees
            // it, and the descriptors are closed only after the join, when the thread no longer
            // uses them.
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
        thread_.join();
        ::close(fd_);
        for (int fd : wake_)
            if (fd >= 0) ::close(fd);
        // Only our own socket: another runner may have taken the path since.
        struct stat st {};
        // The inode recorded when the socket was bound tells whether the path still leads to the
        // same file.
        if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == inode_)
            ::unlink(path_.c_str());
    }

private:
    void serve() {
        for (;;) {
            pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            const int rc = ::poll(p, wake_[0] >= 0 ? 2 : 1, 200);
            // Looked at before accepting, so a peer that arrives together with the stop is not
            // taken on.
            if (stopping()) return;
            if (rc <= 0 || !(p[0].revents & POLLIN)) continue;
            const int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer < 0) continue;
            set_timeout(peer, kRequestSeconds);
            // Blocks until this peer is answered; others meanwhile wait in the listen queue.
            serve_peer(peer);
            ::close(peer);
        }
    }

    bool stopping() {
        std::lock_guard<std::mutex> lock(mutex_);
        return stopping_;
    }

    // The runner's own user and root may write; nobody else.
    bool allowed(int peer) const {
        // The kernel supplies these credentials, not the peer. If they cannot be had, the peer is
        // turned away.
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
        if (cred.uid == ::geteuid() || cred.uid == 0) return true;
        fail_line("control socket: refused a peer of uid " + std::to_string(cred.uid) +
                  " (pid " + std::to_string(cred.pid) + ")");
        return false;
    }

    void serve_peer(int peer) {
        if (!allowed(peer)) {
            send_all(peer, error_line("refused: only the runner's user or root may write"));
            return;
        }
        std::string line, given, error;
        WriteJob job;
        if (!read_line(peer, line)) {
            send_all(peer, error_line("expected one request line of at most " +
                                      std::to_string(kMaxLine) + " bytes"));
            return;
        }
        if (!parse_request(line, job, given, error)) {
            send_all(peer, error_line(error));
            return;
        }
        send_all(peer, carry(std::move(job), given));
    }

    // Hands the job to its bus and waits for its answer, or the run's end.
    // The answer is written by the bus's thread into a state of its own,
    // which outlives this server if the bus answers after it has gone.
    std::string carry(WriteJob job, const std::string& given) {
        struct Waiting {
            std::mutex mutex;
            std::condition_variable answered;
            bool done = false;
            std::string text;
        };
        auto waiting = std::make_shared<Waiting>();
        // The job is moved into submit_ below, so the callback and the error text need a copy of
        // their own.
        const WriteJob copy = job;
        // Captures the shared state and copies but not `this`, so the callback may run after the
        // server is destroyed. The text is built before the lock is taken, which keeps the locked
        // part short.
        job.done = [waiting, copy, given](const WriteDone& d) {
            std::string text = answer(copy, given, d);
            std::lock_guard<std::mutex> lock(waiting->mutex);
            waiting->text = std::move(text);
            waiting->done = true;
            waiting->answered.notify_all();
        };
        if (!submit_(std::move(job)))
            return error_line("no device of data id " + std::to_string(copy.data_id) + " is polled");
        std::unique_lock<std::mutex> lock(waiting->mutex);
        // `done` is tested under the lock, so an answer that came before the wait began is not
        // missed. The 200 ms limit lets the loop notice a stop, for which nobody notifies this
        // condition.
        while (!waiting->done && !stopping())
            waiting->answered.wait_for(lock, std::chrono::milliseconds(200));
        // An answer that arrived wins over a stop seen at the same moment.
        return waiting->done ? waiting->text : error_line("the run ended before the write was made");
    }

    std::string path_;
    Submit submit_;
    int fd_;
    ino_t inode_;
    int wake_[2] = {-1, -1};
    std::mutex mutex_;
    bool stopping_ = false;
    std::thread thread_;
};

// A socket at `path` that nothing listens on is a runner's that is gone.
bool clear_stale(const std::string& path, const sockaddr_un& addr, std::string& error) {
    struct stat st {};
    // With nothing to be found at the path there is nothing to clear. lstat does not follow a
    // symbolic link, so a link counts as a file that is not a socket.
    if (::lstat(path.c_str(), &st) != 0) return true;
    if (!S_ISSOCK(st.st_mode)) {
        error = "control socket " + path + ": the path exists and is not a socket";
        return false;
    }
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A successful connect proves a listener. The connection is closed at once, and a live server
    // sees it as a peer that sent no line.
    const bool live = probe >= 0 &&
                      ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    if (probe >= 0) ::close(probe);
    if (live) {
        error = "control socket " + path + ": another process listens on it";
        return false;
    }
    ::unlink(path.c_str());
    return true;
}

}  // namespace

std::unique_ptr<ControlServer> ControlServer::open(const std::string& path, Submit submit,
                                                   std::string& error) {
    sockaddr_un addr{};
    // The address comes first because clear_stale uses it to probe.
    if (!fill_address(path, addr, error) || !clear_stale(path, addr, error)) return nullptr;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = "control socket " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    // Made 0600 from the start: bound under a umask that leaves only the owner.
    const mode_t old = ::umask(0177);
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    // Saved at once, so that a later call cannot replace the reason bind failed.
    const int saved = errno;
    ::umask(old);
    struct stat st {};
    // Listening comes last: until then connections are refused, so no client gets in before the
    // mode is set and the inode is known.
    if (bound != 0 || ::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &st) != 0 ||
        ::listen(fd, 8) != 0) {
        error = "control socket " + path + ": " + std::strerror(bound != 0 ? saved : errno);
        ::close(fd);
        // The file is removed only if this call created it; after a failed bind the path may
        // belong to somebody else.
        if (bound == 0) ::unlink(path.c_str());
        return nullptr;
    }
    return std::make_unique<SocketServer>(path, std::move(submit), fd, st.st_ino);
}

}  // namespace ktx6host
