// The ktx6-sim program, run as a test would run it: first line, served
// values, settings from the command line and a file, clean stop, errors.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/runtime/link.h"

// Runs the program at KTX6_SIM_PATH as a child process and talks to it as a Modbus master would.
// spawn starts it with both outputs on pipes held by a Process, and read_line takes the first
// line, which is the TCP port or the pty path and shows that the simulator is up. connect and
// read_regs then go through a ModbusLink to that endpoint. A serving simulator is ended by a
// signal, and wait_exit must see status 0. The child gets this process's environment through
// environ.
extern char** environ;

using standin::ModbusRequest;
using standin::Outcome;

namespace {

// Owns one child and the read ends of its two pipes. An ASSERT that fails returns from the test
// early, and the destructor then ends the child that would otherwise keep serving.
struct Process {
    pid_t pid = -1;
    int out = -1;  // its standard output
    int err = -1;  // its standard error

    ~Process() {
        // The guard matters: kill with pid -1 would signal every process this user may signal. The
        // waitpid after it reaps the child so that no zombie stays.
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out != -1) close(out);
        if (err != -1) close(err);
    }

    // Exit status, or -1 if it does not end within two seconds.
    int wait_exit() {
        // 200 tries 10 ms apart make the two seconds.
        for (int i = 0; i < 200; ++i) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                // Once reaped, the pid may be given to another process, so it is cleared before
                // the destructor could signal it.
                pid = -1;
                // Death by a signal gives 128 plus its number, as in a shell: a SIGTERM that was
                // not handled would show as 143, not as the 0 a clean stop gives.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The pid is kept, so the destructor still kills a child that did not end.
        return -1;
    }
};

// Returns false if a pipe or the process cannot be made. On success p holds the pid and both read
// ends, which its destructor closes.
bool spawn(const std::vector<std::string>& args, Process& p) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    std::vector<char*> argv;
    std::string program = KTX6_SIM_PATH;
    argv.push_back(program.data());
    // argv needs writable strings and args is const. The copy is complete before pointers into it
    // are taken, so they stay valid for the call.
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&p.pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write ends must go, or read_line would not see the end of the output when the
    // child exits and would wait out its two seconds.
    close(out[1]);
    close(err[1]);
    p.out = out[0];
    p.err = err[0];
    return rc == 0;
}

// Everything up to the first newline (or end), waiting at most two seconds.
std::string read_line(int fd) {
    std::string line;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        // Waiting in slices of 50 ms lets the loop look at its deadline again; a poll that fails
        // is tried again too.
        if (poll(&p, 1, 50) <= 0) continue;
        char c;
        // One byte at a time leaves what follows the newline in the pipe for the next call. An
        // empty result can mean an empty line, the end of the output or no output in time.
        if (read(fd, &c, 1) != 1 || c == '\n') break;
        line += c;
    }
    return line;
}

// An outcome other than Ok is recorded as a failure but does not end the test, so callers also
// compare the contents or size of the reply.
std::vector<std::uint16_t> read_regs(standin::ModbusLink& link, int first, int count) {
    ModbusRequest r;
    r.address = first;
    r.count = count;
    std::vector<std::uint16_t> reply;
    int code = 0;
    EXPECT_EQ(link.transact(r, reply, code), Outcome::Ok) << std::hex << first;
    return reply;
}

// Port is the text the simulator printed. std::stoi throws on an empty one, so callers assert that
// it is not empty first.
std::unique_ptr<standin::ModbusLink> connect(const std::string& port, int unit = 1) {
    standin::LinkOptions o;
    o.tcp_host = "127.0.0.1";
    o.tcp_port = std::stoi(port);
    o.unit = unit;
    o.timeout_ms = 500;
    std::string error;
    auto link = standin::ModbusLink::open(o, error);
    EXPECT_TRUE(link) << error;
    return link;
}

// mkstemp fills in the X's in place, so path holds the real name afterwards. The caller removes
// the file.
std::string write_file(const std::string& text) {
    std::string path = testing::TempDir() + "ktx6-sim-registers-XXXXXX";
    const int fd = mkstemp(path.data());
    EXPECT_NE(fd, -1);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    return path;
}

TEST(SimTool, ServesWhatItWasToldAndStopsOnSigterm) {
    const std::string file = write_file(R"({"256": 2200, "0x01A9": 55, "0x01B3": 2})");
    Process sim;
    ASSERT_TRUE(spawn({"--tcp", "127.0.0.1:0", "--unit", "1,010", "--seed", "5", "--registers", file,
                       "--alarm", "A:32", "--alarm", "A:1", "--alarm", "B:17",
                       "--circuit-state", "B:12=0x0100"},
                      sim));
    const std::string port = read_line(sim.out);
    ASSERT_FALSE(port.empty()) << read_line(sim.err);
    auto link = connect(port);
    ASSERT_TRUE(link);

    // Alarm N is bit N-1 of a side's 32 bits, high word first. A:32 gives 0x8000; A:1 adds bit 0
    // to the 2 from the file at 0x01B3, giving 3. B:17 is bit 16, so 1 in B's high word and 0 in
    // its low one.
    EXPECT_EQ(read_regs(*link, 0x01B2, 4), (std::vector<std::uint16_t>{0x8000, 3, 1, 0}));
    // Circuit B:12 is the twelfth word from 0x4200, hence + 11; the next check shows that its
    // neighbour is untouched.
    EXPECT_EQ(read_regs(*link, 0x4200 + 11, 1), (std::vector<std::uint16_t>{0x0100}));
    EXPECT_EQ(read_regs(*link, 0x4200 + 10, 1), (std::vector<std::uint16_t>{0}));

    // Each round's first read moves the readings on; what was set stays.
    ModbusRequest w;
    w.kind = ModbusRequest::WriteSingle;
    w.address = 0x4000;
    w.count = 1;
    w.values = {7};
    std::vector<std::uint16_t> reply;
    int code = 0;
    ASSERT_EQ(link->transact(w, reply, code), Outcome::Ok);
    const auto first = read_regs(*link, 0x0100, 84);
    const auto second = read_regs(*link, 0x0100, 84);
    EXPECT_NE(first, second);
    for (const auto& round : {first, second}) {
        ASSERT_EQ(round.size(), 84u);
        // Register 256 is 0x0100, the first of the block, and keeps the 2200 from the file while
        // other readings move.
        EXPECT_EQ(round[0], 2200);
    }
    EXPECT_EQ(read_regs(*link, 0x01A8, 2)[1], 55);
    EXPECT_EQ(read_regs(*link, 0x4000, 1), (std::vector<std::uint16_t>{7}));

    // A second master is served while the first stays connected, and sees
    // its write.
    auto master2 = connect(port);
    ASSERT_TRUE(master2);
    EXPECT_EQ(read_regs(*master2, 0x4000, 1), (std::vector<std::uint16_t>{7}));
    // 010 is unit ten, as the runner reads it: no octal. It is an instrument
    // of its own: what the options set, not unit 1's write.
    auto unit10 = connect(port, 10);
    ASSERT_TRUE(unit10);
    EXPECT_EQ(read_regs(*unit10, 0x01B2, 2), (std::vector<std::uint16_t>{0x8000, 3}));
    EXPECT_EQ(read_regs(*unit10, 0x4200 + 11, 1), (std::vector<std::uint16_t>{0x0100}));
    EXPECT_EQ(read_regs(*unit10, 0x01A8, 2)[1], 55);
    EXPECT_EQ(read_regs(*unit10, 0x4000, 1), (std::vector<std::uint16_t>{0}));
    EXPECT_EQ(read_regs(*link, 0x01A8, 2)[1], 55);

    kill(sim.pid, SIGTERM);
    EXPECT_EQ(sim.wait_exit(), 0);
    std::remove(file.c_str());
}

// A control file fails one unit of the bus: it stays silent or answers
// with an exception, while the other unit answers every request.
TEST(SimTool, TheControlFileFailsOneUnitAndTheOtherAnswers) {
    const std::string control = testing::TempDir() + "ktx6-sim-unit-control-" + std::to_string(getpid());
    // The simulator starts without a control file; one left by an earlier run would set its faults
    // at once.
    std::remove(control.c_str());
    Process sim;
    ASSERT_TRUE(spawn({"--tcp", "127.0.0.1:0", "--unit", "1,2", "--control", control}, sim));
    const std::string port = read_line(sim.out);
    ASSERT_FALSE(port.empty()) << read_line(sim.err);
    auto one = connect(port, 1);
    auto two = connect(port, 2);
    ASSERT_TRUE(one && two);
    EXPECT_NE(read_regs(*one, 0x0100, 84), read_regs(*two, 0x0100, 84)) << "readings of their own";
    /* Control file, outcome for unit 2, its exception code. */
    const struct {
        const char* text;
        Outcome outcome;
        int code;
    } cases[] = {
        {"unit 2: no-reply\n", Outcome::Timeout, 0},
        {"unit 2: exception:code=11\n", Outcome::Exception, 11},
        {"", Outcome::Ok, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string part = control + ".part";
        // The temporary stream is closed at the end of this statement, so the text is complete
        // before the rename puts it in place in one step. The simulator cannot read half a file.
        std::ofstream(part) << c.text;
        ASSERT_EQ(std::rename(part.c_str(), control.c_str()), 0);
        // Two rounds show that a fault lasts beyond one request, and that unit 1 still answers
        // after unit 2 has failed.
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(read_regs(*one, 0x2C00, 24).size(), 24u);
            ModbusRequest r;
            r.address = 0x2C00;
            r.count = 24;
            std::vector<std::uint16_t> reply;
            int code = 0;
            EXPECT_EQ(two->transact(r, reply, code), c.outcome);
            EXPECT_EQ(code, c.code);
        }
    }
    kill(sim.pid, SIGTERM);
    EXPECT_EQ(sim.wait_exit(), 0);
    std::remove(control.c_str());
}

TEST(SimTool, SigtermEndsItAtOnceWhileAMasterNeverReadsItsReplies) {
    Process sim;
    ASSERT_TRUE(spawn({"--tcp", "127.0.0.1:0", "--static"}, sim));
    const std::string port = read_line(sim.out);
    ASSERT_FALSE(port.empty()) << read_line(sim.err);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
    // The sockaddr argument brings the system's connect into the lookup, although this namespace
    // has a connect of its own.
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Reads of 125 registers, sent until the slave's replies fill both buffers.
    const std::uint8_t request[] = {0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x10, 0x00, 0x00, 0x7D};
    // A 12-byte request asks for 250 bytes of register data, so unread replies pile up far faster
    // than requests. MSG_DONTWAIT ends the loop once nothing more can be sent, and MSG_NOSIGNAL
    // turns a closed connection into an error instead of SIGPIPE.
    for (int i = 0; i < 5000; ++i)
        if (send(fd, request, sizeof request, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) break;
    auto other = connect(port);  // and a master that reads is still answered
    ASSERT_TRUE(other);
    EXPECT_EQ(read_regs(*other, 0x4000, 24).size(), 24u);
    kill(sim.pid, SIGTERM);
    EXPECT_EQ(sim.wait_exit(), 0) << "ends within two seconds";
    // Closed only after the exit, so the simulator has to stop while this connection is still
    // stuck.
    close(fd);
}

TEST(SimTool, StaticReadingsStayAndAPtyPathComesFirst) {
    Process sim;
    ASSERT_TRUE(spawn({"--pty", "--baud", "115200", "--static", "--seed", "9"}, sim));
    const std::string path = read_line(sim.out);
    ASSERT_EQ(path.rfind("/dev/", 0), 0u) << path << read_line(sim.err);
    standin::LinkOptions o;
    o.serial_device = path;
    o.baud = 115200;
    o.timeout_ms = 500;
    std::string error;
    auto link = standin::ModbusLink::open(o, error);
    ASSERT_TRUE(link) << error;
    const auto first = read_regs(*link, 0x0100, 84);
    EXPECT_EQ(read_regs(*link, 0x0100, 84), first);
    // Without this, a block of zeros would pass as readings that stay.
    EXPECT_NE(first, std::vector<std::uint16_t>(84, 0));
    kill(sim.pid, SIGINT);
    EXPECT_EQ(sim.wait_exit(), 0);
}

TEST(SimTool, HelpAndVersionGoToStandardOutputWithStatus0) {
    for (const char* option : {"--help", "--version"}) {
        Process sim;
        ASSERT_TRUE(spawn({option}, sim));
        const std::string first = read_line(sim.out);
        EXPECT_EQ(sim.wait_exit(), 0) << option;
        EXPECT_EQ(read_line(sim.err), "") << option;
        // rfind from position 0 can match only at the start, so this tests a prefix.
        EXPECT_EQ(first.rfind(std::string(option) == "--help" ? "Usage: ktx6-sim" : "ktx6-sim 0.", 0),
                  0u)
            << first;
    }
}

TEST(SimTool, BadOptionsGiveOneLineAndExitStatus2) {
    // The first file is JSON cut off after a key, the second names a register outside the map.
    const std::string bad_json = write_file("{\"256\": ");
    const std::string hole = write_file(R"({"0x0050": 1})");
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--tcp", "127.0.0.1:0", "--pty"},
        {"--tcp", "127.0.0.1"},
        {"--tcp", "127.0.0.1:70000"},
        {"--pty", "--parity", "X"},
        {"--pty", "--stop-bits", "3"},
        {"--pty", "--unit", "1,,2"},
        {"--pty", "--unit", "248"},
        {"--pty", "--alarm", "A:33"},
        {"--pty", "--circuit-state", "C:1=1"},
        {"--pty", "--circuit-state", "A:25=1"},
        {"--pty", "--circuit-state", "A:1=0x10000"},
        {"--pty", "--registers", bad_json},
        {"--pty", "--registers", hole},
        {"--pty", "--registers", testing::TempDir() + "no-such-file.json"},
        {"--pty", "--seed", "x"},
        {"--pty", "--frobnicate"},
        {"--pty", "extra"},
    };
    for (const auto& args : cases) {
        Process sim;
        ASSERT_TRUE(spawn(args, sim));
        const std::string message = read_line(sim.err);
        EXPECT_EQ(sim.wait_exit(), 2) << message;
        EXPECT_EQ(message.rfind("ktx6-sim: ", 0), 0u) << message;
        // The child has ended, so this read meets the end of the pipe at once unless a second line
        // was written.
        EXPECT_EQ(read_line(sim.err), "") << "one line only";
        EXPECT_EQ(read_line(sim.out), "") << message;
    }
    std::remove(bad_json.c_str());
    std::remove(hole.c_str());
}

}  // namespace
