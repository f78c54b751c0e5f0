// ktx6-host write: asks a running runner, through its control socket, for
// a register write on one of its devices, and prints the outcome as --write
// does. The runner carries it at its bus's next request boundary.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <json/json.h>

#include "runner/exit_status.h"
#include "runner/runner_events.h"
#include "site/site.h"
#include "tools/ktx6-host/control_socket.h"
#include "tools/ktx6-host/option_values.h"

namespace ktx6host {

namespace {

// The exit statuses listed at the end must agree with what show_answer, send_request and
// write_main return.
constexpr const char* kUsageText = R"(Usage: ktx6-host write --socket PATH --data-id N [--verify] ADDR=V[,V...]
       ktx6-host write --config FILE --data-id N [--verify] ADDR=V[,V...]

Asks the runner that serves PATH (--control-socket, or control_socket in
the site file FILE) to write one register (code 206) or several (code 210)
of the device with data id N, on whichever bus of the site polls it. The
write goes through the plug-in at the bus's next request boundary, between
two requests of a round in progress, and the plug-in's own confirmation
decides. Prints {"write":...} with the device's result (1: confirmed,
3: not confirmed, -1: no reply), and with --verify {"verify":...} with the
registers read back.

  --socket PATH   the runner's control socket
  --config FILE   the site file whose control_socket the runner serves
  --data-id N     the device to write, by its data id
  --verify        read the written registers back once confirmed
  --help          this text

Exit status: 0 confirmed (and read back alike); 1 no runner, or the request
refused; 2 bad options, or a site file that names no control_socket; 3 not
confirmed or not read back alike.
)";

// Its answer's lines: write and verify on standard output, errors on standard error.
int show_answer(int fd) {
    // Gathers the whole answer first, then goes through it line by line. The status starts as a
    // failure, and only a write line with result 1 turns it into success; a later verify mismatch
    // or error line takes that back.
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        // The peer's close, a receive timeout and an error all end the loop, and whatever has
        // arrived by then is still examined.
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    int status = kFailure;
    bool wrote = false, error = false;
    std::size_t start = 0;
    // Takes complete lines only; a tail without its newline is not looked at.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = text.substr(start, end - start);
        Json::Value v;
        Json::Reader reader;
        // Anything that is not a JSON object is skipped, because looking up a member by name needs
        // an object.
        if (!reader.parse(line, v, false) || !v.isObject()) continue;
        if (v.isMember("error")) {
            fail_line(v["error"].asString());
            error = true;
            continue;
        }
        // Passes the line on as it was received, without writing it anew from the parsed value.
        std::printf("%s\n", line.c_str());
        if (v.isMember("write")) {
            wrote = true;
            // A missing result reads as 0 and therefore counts as not confirmed.
            status = v["write"]["result"].asInt() == 1 ? kOk : kNotConfirmed;
        } else if (v.isMember("verify") && !v["verify"]["match"].asBool()) {
            fail_line("verify " + v["verify"]["given"].asString() +
                      ": the registers read back differ");
            status = kNotConfirmed;
        }
    }
    std::fflush(stdout);
    // A read-back that failed is a write not read back.
    if (wrote && error && status == kOk) status = kNotConfirmed;
    // Tells silence apart from a refusal, whose reason has already been printed. Both leave the
    // status at kFailure.
    if (!wrote && !error) fail_line("the runner gave no answer");
    return status;
}

// Makes one connection for one request and returns the exit status for the whole exchange.
int send_request(const std::string& path, const std::string& request) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // One byte of sun_path is kept for the terminating zero, which the zeroed structure supplies.
    // On Linux the array has 108 bytes, so the longest path is 107.
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        fail_line("--socket: the path must be 1 to " + std::to_string(sizeof addr.sun_path - 1) +
                  " bytes");
        return kUsage;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        fail_line("cannot reach a runner at " + path + ": " + std::strerror(errno));
        // The descriptor is valid when only connect failed, and must then be closed here.
        if (fd >= 0) ::close(fd);
        return kFailure;
    }
    timeval tv{60, 0};
    // The limit holds for each recv in show_answer. It has to leave the runner time to reach the
    // bus's next request boundary, since nothing is sent back before the write has been tried.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string line = request + "\n";
    // MSG_NOSIGNAL turns a runner that has closed the connection into an error return instead of a
    // SIGPIPE that would end the process.
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
        fail_line("cannot send to the runner at " + path + ": " + std::strerror(errno));
        ::close(fd);
        return kFailure;
    }
    ::shutdown(fd, SHUT_WR);
    // Only the sending half has been shut down, so the answer can still be received.
    const int status = show_answer(fd);
    ::close(fd);
    return status;
}

// The control socket the site file names; "" with the reason said.
std::string socket_of_site(const std::string& path) {
    // Each path that returns an empty string has already printed why, so the caller adds no
    // message of its own.
    site::Site s;
    std::vector<site::Error> errors;
    if (!site::read_site(path, s, errors)) {
        for (const auto& e : errors) fail_line(site::describe(path, e));
        return "";
    }
    if (s.control_socket.empty()) fail_line("write: " + path + " names no control_socket");
    return s.control_socket;
}

}  // namespace

// Checks the whole command line before it touches the socket, so a malformed request ends with
// kUsage and no connection.
int write_main(int argc, char** argv) {
    std::string socket_path, config, data_id, write;
    bool verify = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help") {
            std::fputs(kUsageText, stdout);
            return kOk;
        }
        // An option that comes last without its value fails this test and ends up in the
        // "unexpected" branch, as does a second ADDR=V argument.
        if ((a == "--socket" || a == "--config" || a == "--data-id") && i + 1 < argc) {
            (a == "--socket" ? socket_path : a == "--config" ? config : data_id) = argv[++i];
        } else if (a == "--verify") {
            verify = true;
        } else if (!a.empty() && a[0] != '-' && write.empty()) {
            write = a;
        } else {
            fail_line("write: unexpected '" + a + "' (see ktx6-host write --help)");
            return kUsage;
        }
    }
    long long id = 0;
    WriteRequest w;
    std::string error;
    // The two emptiness tests are equal when both --socket and --config are given or neither is;
    // exactly one is required.
    if ((socket_path.empty() == config.empty()) || data_id.empty() || write.empty()) {
        fail_line("write: give --socket PATH or --config FILE, --data-id N and ADDR=V[,V...] (see --help)");
        return kUsage;
    }
    if (!parse_integer(data_id, 0, 0xffffffffLL, id)) {
        fail_line("--data-id: expected 0-4294967295, not '" + data_id + "'");
        return kUsage;
    }
    // `w` serves only to validate. The text itself is sent, and the runner parses it again with
    // the same function.
    if (!parse_write(write, w, error)) {
        fail_line("write: " + error);
        return kUsage;
    }
    if (!config.empty() && (socket_path = socket_of_site(config)).empty()) return kUsage;
    return send_request(socket_path,
                        "write " + std::to_string(id) + " " + write + (verify ? " verify" : ""));
}

}  // namespace ktx6host
