// The built ktx6-host under the faults a bench meets: a silent slave and a
// signal, a dead link, output that cannot be written, bad settings files and
// unclear messages. Each case runs the program as a user would.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sim/register_map.h"
#include "sim/slave.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::lines_of;
using testsupport::Process;

struct TempDir : testsupport::TempDir {
    TempDir() : testsupport::TempDir("ktx6-runner-faults") {}
};

// A TCP listener that accepts and never answers.
class SilentListener {
public:
    SilentListener() {
        // The address is zero-initialised, so the port is 0 and bind takes a free one from the
        // kernel.
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        // No accept() follows: the kernel completes up to the backlog of connections by itself, so
        // a client connects and sends its request normally, then waits for a reply that never
        // comes.
        listen(fd_, 8);
        socklen_t len = sizeof addr;
        // Reads back the port the kernel chose; until this call, addr still holds 0.
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~SilentListener() { close(fd_); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A pseudo-terminal whose other end nobody answers on.
class SilentPty {
public:
    SilentPty() {
        // O_NOCTTY keeps the terminal from becoming the test's controlling terminal. The master
        // stays open for the object's life, because closing it would hang up the other end and the
        // runner would see an error instead of silence.
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        grantpt(master_);
        unlockpt(master_);
        // ptsname returns a static buffer that a later call may overwrite, so the path is copied
        // into a string.
        path_ = ptsname(master_);
    }
    ~SilentPty() { close(master_); }
    const std::string& path() const { return path_; }

private:
    int master_ = -1;
    std::string path_;
};

// Waits until the runner has sent its first request (its stderr is quiet
// until then) by giving it a moment; then signals and times the end.
std::chrono::milliseconds stop_time(Process& p, int sig) {
    // Half a second is far below the 20 s reply timeout the caller sets, so the signal lands while
    // the runner is still waiting.
    std::this_thread::sleep_for(500ms);
    const auto start = std::chrono::steady_clock::now();
    p.signal(sig);
    p.wait();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
}

}  // namespace

// Runs the program against a silent TCP peer and a silent serial line, with a reply timeout much
// longer than the allowed stop time. Only a wait that the signal itself breaks can pass, and the
// exit status must name that signal because no round had completed.
TEST(RunnerFaults, ASignalEndsAWaitForASilentSlaveWhateverTheTimeout) {
    TempDir dir;
    SilentListener tcp;
    SilentPty pty;
    const struct {
        std::vector<std::string> link;
        int sig;
    } cases[] = {
        {{"--tcp", tcp.address()}, SIGTERM},
        {{"--tcp", tcp.address()}, SIGINT},
        {{"--serial", pty.path(), "--baud", "115200"}, SIGTERM},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link[1] + " signal " + std::to_string(c.sig));
        std::vector<std::string> args = c.link;
        // With 0 rounds the run has no end of its own, so the signal is what ends it.
        for (const char* a : {"--timeout-ms", "20000", "--rounds", "0", "--log", "/dev/null"})
            args.push_back(a);
        Process p(KTX6_HOST_PATH, args, dir, "stop" + std::to_string(++n));
        const auto took = stop_time(p, c.sig);
        // The reply timeout is 20 s; a wait that observes the signal ends far sooner.
        EXPECT_LT(took, 5s);
        // stop_time has already waited; this second wait reads the same exit status, 143 for
        // SIGTERM (128 + 15) and 130 for SIGINT (128 + 2).
        EXPECT_EQ(p.wait(), 128 + c.sig) << p.err();
        EXPECT_NE(p.err().find("round 1 interrupted"), std::string::npos) << p.err();
        EXPECT_NE(p.err().find("interrupted before the first round"), std::string::npos) << p.err();
        EXPECT_EQ(p.err().find("no round completed"), std::string::npos) << p.err();
    }
}

// CPU time of the children waited for so far.
std::chrono::milliseconds children_cpu() {
    rusage u{};
    // RUSAGE_CHILDREN leaves out a child that is still running, so a process's time shows up only
    // after its wait() has returned.
    getrusage(RUSAGE_CHILDREN, &u);
    // Adds user and system time: 1 s and 250000 us in total become 1250 ms.
    return std::chrono::milliseconds((u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000 +
                                     (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000);
}

// Lets some rounds succeed, takes the slave away for good, and then checks two things about the
// retries: the error output stays at a few lines however many rounds are skipped, and the process
// sleeps between attempts rather than spinning, although the interval is 0.
TEST(RunnerFaults, ADeadLinkAtIntervalZeroWaitsForTheBackoffAndSumsUpItsLines) {
    TempDir dir;
    ktx6sim::RegisterMap map;
    map.fill_random(3);
    ktx6sim::SlaveOptions o;
    o.tcp_host = "127.0.0.1";
    auto slave = std::make_unique<ktx6sim::Slave>(map, o);
    std::string error;
    ASSERT_TRUE(slave->start(error)) << error;
    const std::string address = "127.0.0.1:" + std::to_string(slave->tcp_port());
    // The counter is cumulative over the whole test program, so children of earlier tests are
    // subtracted through this starting value.
    const auto cpu_before = children_cpu();
    Process p(KTX6_HOST_PATH,
              {"--tcp", address, "--rounds", "0", "--interval", "0", "--output", "json", "--log",
               "/dev/null", "--timeout-ms", "200"},
              dir, "dead");
    const auto end = std::chrono::steady_clock::now() + 20s;
    // Three output lines prove that rounds completed before the link dies; the exit status of 0
    // below depends on that. The deadline keeps a runner that prints nothing from hanging the
    // test.
    while (lines_of(p.out()).size() < 3 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
    slave->stop();
    slave.reset();
    std::this_thread::sleep_for(3s);  // the link stays dead
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0) << p.err();
    // Must come after the wait above, or the runner's time would be missing and the difference
    // near 0.
    const auto cpu = children_cpu() - cpu_before;
    const auto err = lines_of(p.err());
    // One line when the link goes, one summing up the rounds skipped since.
    EXPECT_LE(err.size(), 4u) << p.err();
    // An ASSERT, since err[0] is read next.
    ASSERT_GE(err.size(), 2u) << p.err();
    EXPECT_NE(err[0].find("abandoned: link down in block "), std::string::npos) << err[0];
    EXPECT_NE(err[0].find("; retrying in 0.1 s"), std::string::npos) << err[0];
    EXPECT_NE(p.err().find("more rounds abandoned (rounds "), std::string::npos) << p.err();
    // Spinning would take the whole 3 s; waiting takes next to nothing.
    EXPECT_LT(cpu, 1500ms);
}

TEST(RunnerFaults, BadInputIsRefusedWithOneLineAndNothingLeftBehind) {
    TempDir dir;
    const std::string deep = dir.file("deep.json"), big = dir.file("big.json"),
                      fine = dir.file("fine.json");
    {
        std::ofstream(deep) << "{\n\"appSetting\":\n" << std::string(5000, '[')
                            << std::string(5000, ']') << "}\n";
        // Padded with 2 MiB of spaces, so it is valid JSON and only its size can be the reason for
        // refusal.
        std::ofstream(big) << "{\"appSetting\": {}" << std::string(2 * 1024 * 1024, ' ') << "}";
        // Deep, but within the bound; a string full of brackets does not count.
        std::ofstream(fine) << "{\"x\": " << std::string(60, '[') << "\"[[[[{{{{\""
                            << std::string(60, ']') << "}";
    }
    const struct {
        std::vector<std::string> args;
        int status;
        std::string text;
    } cases[] = {
        {{"--settings", "/dev/zero"}, 2, "settings /dev/zero: larger than 1 MiB"},
        {{"--settings", big}, 2, "settings " + big + ": larger than 1 MiB"},
        {{"--settings", deep}, 2, "settings " + deep + ": nested too deeply (line 3)"},
        {{"--history", "/nonexistent/h.db"}, 1,
         "cannot open history database /nonexistent/h.db: unable to open database file"},
        {{"--tcp", "::1"}, 2, "write it [::1] or [::1]:502"},
        // A run that never starts creates none of its files.
        {{"--plugin", dir.file("none.so"), "--history", dir.file("h.db"), "--alarms",
          dir.file("a.jsonl"), "--log", dir.file("l.log")},
         1, "cannot load plug-in"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Process p(KTX6_HOST_PATH, c.args, dir, "bad" + std::to_string(++n));
        EXPECT_EQ(p.wait(), c.status) << p.err();
        const auto err = lines_of(p.err());
        ASSERT_EQ(err.size(), 1u) << p.err();
        EXPECT_NE(err[0].find(c.text), std::string::npos) << err[0];
        EXPECT_EQ(p.out(), "");
    }
    // SQLite keeps the -wal and -shm files beside a database in write-ahead mode, so they are
    // looked for too.
    for (const char* f : {"h.db", "h.db-wal", "h.db-shm", "a.jsonl", "l.log"})
        EXPECT_NE(access(dir.file(f).c_str(), F_OK), 0) << f << " was left behind";

    // The counterpart to the refusals: 61 levels, the object and 60 arrays, must still be
    // accepted.
    Process ok(KTX6_HOST_PATH, {"--settings", fine, "--log", "/dev/null"}, dir, "fine");
    EXPECT_EQ(ok.wait(), 0) << ok.err();
}

TEST(RunnerFaults, AnExceptionIsNamedByItsCodeAndStandardName) {
    TempDir dir;
    ktx6sim::RegisterMap map;
    map.fill_random(4);
    ktx6sim::SlaveOptions o;
    o.tcp_host = "127.0.0.1";
    ktx6sim::Slave slave(map, o);
    std::string error;
    ASSERT_TRUE(slave.start(error)) << error;
    // Register 0 is outside the instrument's map.
    Process p(KTX6_HOST_PATH,
              {"--tcp", "127.0.0.1:" + std::to_string(slave.tcp_port()), "--write", "0x0000=1",
               "--log", "/dev/null"},
              dir, "exception");
    // A refused write has its own status, 3, distinct from the 1 and 2 of the failures above.
    EXPECT_EQ(p.wait(), 3) << p.err();
    EXPECT_NE(p.err().find("write to register 0x0000: exception 2 (illegal data address)"),
              std::string::npos)
        << p.err();
    slave.stop();
}

// Writes to /dev/full fail with ENOSPC, which stands in for a full disk: the run must report it
// and exit with 1. A closed pipe is different: the run ends quietly by SIGPIPE's status.
TEST(RunnerFaults, OutputThatCannotBeWrittenFailsTheRunAndAClosedPipeEndsIt) {
    TempDir dir;
    const std::string host = KTX6_HOST_PATH;
    const struct {
        std::string line;
        std::string text;
    } full[] = {
        {"exec '" + host + "' --output json --log /dev/null >/dev/full",
         "cannot write standard output: No space left on device"},
        {"exec '" + host + "' --output table --log /dev/null >/dev/full",
         "cannot write standard output: No space left on device"},
        {"exec '" + host + "' --write 0x4300=1 --log /dev/null >/dev/full",
         "cannot write standard output: No space left on device"},
        {"exec '" + host + "' --rounds 3 --interval 0 --alarms /dev/full --alarm-checks --log /dev/null >/dev/null",
         "cannot write alarm file /dev/full: No space left on device"},
    };
    int n = 0;
    for (const auto& c : full) {
        SCOPED_TRACE(c.line);
        // The shell is there for the redirections; exec replaces it with the runner, so the status
        // waited for is the runner's own.
        Process p("/bin/sh", {"-c", c.line}, dir, "full" + std::to_string(++n));
        EXPECT_EQ(p.wait(), 1) << p.err();
        EXPECT_NE(p.err().find(c.text), std::string::npos) << p.err();
    }
    // A reader that stops reading ends the run as SIGPIPE ends any filter.
    Process pipe("/bin/sh",
                 {"-c", "{ '" + host + "' --rounds 0 --interval 0 --output json --log /dev/null;"
                        " echo $? > '" + dir.file("status") + "'; } | head -1 > /dev/null"},
                 dir, "pipe");
    // A pipeline's status is that of its last command, here head, so the runner's own status goes
    // through the file instead.
    EXPECT_EQ(pipe.wait(), 0) << pipe.err();
    // 141 is 128 + 13, the shell's status for a process ended by SIGPIPE.
    EXPECT_EQ(testsupport::slurp(dir.file("status")), "141\n");
    EXPECT_EQ(pipe.err().find("cannot write"), std::string::npos) << pipe.err();
}
