// ktx6-host --control-socket and `ktx6-host write`, end to end: a write
// asked for while a long pass runs goes on the wire at the next request
// boundary (the order of the requests the simulator saw shows it), its
// registers are read back; a bad request line gets an error; a peer of
// another user is refused even when the socket's mode would let it in; a
// site's socket, named in its file, reaches a cabinet of any of its buses.
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "sim/simulator.h"
#include "support/process.h"

namespace {

using testsupport::Process;
using testsupport::TempDir;
using namespace std::chrono_literals;

// The cabinet temperature's register, which every round reads.
constexpr int kTemperature = 0x01A8;

struct Seen {
    int unit;
    int function;
    int address;
};

// A simulator of units 1-4 over TCP that logs every request and holds each
// reply back 15 ms: a pass of the four takes some two seconds.
struct SlowBus {
    std::mutex mutex;
    std::vector<Seen> seen;
    std::unique_ptr<ktx6sim::Simulator> sim;

    SlowBus() {
        ktx6sim::SimulatorOptions o;
        o.slave.tcp_host = "127.0.0.1";
        o.slave.units = {1, 2, 3, 4};
        o.moving = false;
        o.slave.on_request = [this](const ktx6sim::SlaveRequest& r) {
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back({r.unit, r.function, r.address});
            return 15;
        };
        sim = std::make_unique<ktx6sim::Simulator>(o);
        std::string error;
        EXPECT_TRUE(sim->start(error)) << error;
    }
    std::vector<Seen> log() {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }
    std::size_t size() { return log().size(); }
};

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// One request line sent on the socket, the answer read to its end.
std::string ask(const std::string& path, const std::string& line) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        const std::string why = std::strerror(errno);
        close(fd);
        return "connect: " + why;
    }
    (void)!send(fd, line.data(), line.size(), MSG_NOSIGNAL);  // the refused are cut off at once
    shutdown(fd, SHUT_WR);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return text;
}

class ControlSocket : public testing::Test {
protected:
    void SetUp() override {
        socket_path = dir.file("ctl");
        host = std::make_unique<Process>(
            KTX6_HOST_PATH,
            std::vector<std::string>{"--tcp", "127.0.0.1:" + std::to_string(bus.sim->tcp_port()),
                                     "--unit", "1,2,3,4", "--data-id", "10", "--rounds", "0",
                                     "--interval", "0", "--output", "jsonl", "--timeout-ms", "500",
                                     "--control-socket", socket_path},
            dir, "host");
        ASSERT_TRUE(eventually([&] { return access(socket_path.c_str(), F_OK) == 0 || !host->running(); }))
            << host->err();
        ASSERT_TRUE(host->running()) << host->err();
        // A whole first pass: every unit has a round to its name.
        ASSERT_TRUE(eventually([&] { return bus.size() > kPass; }));
    }
    static constexpr std::size_t kPass = 4 * 31;
    void TearDown() override {
        host->signal(SIGTERM);
        EXPECT_EQ(host->wait(), 0) << host->err();
        EXPECT_NE(access(socket_path.c_str(), F_OK), 0) << "the socket goes with the run";
    }
    TempDir dir;
    SlowBus bus;
    std::string socket_path;
    std::unique_ptr<Process> host;
};

TEST_F(ControlSocket, AWriteDuringAPassGoesAtTheNextRequestBoundaryAndIsReadBack) {
    struct stat st {};
    ASSERT_EQ(stat(socket_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Well inside unit 2's round of the second pass.
    ASSERT_TRUE(eventually([&] { return bus.size() >= kPass + 31 + 5; }));
    const std::size_t asked = bus.size();
    Process client(KTX6_HOST_PATH,
                   {"write", "--socket", socket_path, "--data-id", "13", "--verify", "0x4000=4660"},
                   dir, "client");
    ASSERT_EQ(client.wait(), 0) << client.err();
    EXPECT_NE(client.out().find("\"data_id\":13,\"given\":\"0x4000\",\"result\":1}}\n"),
              std::string::npos) << client.out();
    EXPECT_NE(client.out().find("{\"verify\":{\"address\":16384,\"given\":\"0x4000\",\"match\":true,"
                                "\"read\":[4660],\"written\":[4660]}}\n"),
              std::string::npos) << client.out();
    const std::vector<Seen> log = bus.log();
    std::size_t at = asked;
    while (at < log.size() && log[at].function != 6) ++at;
    ASSERT_LT(at, log.size()) << "no write reached the simulator";
    EXPECT_EQ(log[at].unit, 4);
    EXPECT_EQ(log[at].address, 0x4000);
    // Asked for during unit 2's round: no read of unit 4 came before it, so
    // it did not wait for the pass to reach unit 4, nor for its end.
    for (std::size_t k = asked; k < at; ++k) EXPECT_NE(log[k].unit, 4) << k;
    EXPECT_LT(at - asked, 31u) << "within the round it was asked in";
}

TEST_F(ControlSocket, ABadRequestGetsAnErrorAndTheRunGoesOn) {
    /* Request line, the error's words. */
    const struct {
        const char* line;
        const char* error;
    } cases[] = {
        {"hello\n", "expected: write DATA_ID ADDR=V[,V...] [verify]"},
        {"write 10 16\n", "expected ADDRESS=VALUE[,VALUE...], not '16'"},
        {"write 10 0x4000=70000\n", "register value must be 0-65535, not '70000'"},
        {"write 99 0x4000=1\n", "no device of data id 99 is polled"},
        {"write 10 0x4000=1", "expected one request line"},
    };
    for (const auto& c : cases)
        EXPECT_NE(ask(socket_path, c.line).find(std::string("{\"error\":\"") + c.error), std::string::npos)
            << c.line;
    Process client(KTX6_HOST_PATH, {"write", "--socket", socket_path, "--data-id", "99", "16=1"}, dir,
                   "client");
    EXPECT_EQ(client.wait(), 1);
    EXPECT_NE(client.err().find("no device of data id 99 is polled"), std::string::npos) << client.err();
    // Still polling.
    const std::size_t before = bus.size();
    EXPECT_TRUE(eventually([&] { return bus.size() > before + 31; }));
}

// Even with the socket opened to everyone, a peer of another user is
// refused by its credentials.
TEST_F(ControlSocket, APeerOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as nobody";
    ASSERT_EQ(chmod(dir.path.c_str(), 0711), 0);
    ASSERT_EQ(chmod(socket_path.c_str(), 0666), 0);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(pipe_fds[0]);
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        const std::string answer = ask(socket_path, "write 10 0x4000=1\n");
        (void)!write(pipe_fds[1], answer.data(), answer.size());
        _exit(0);
    }
    close(pipe_fds[1]);
    std::string answer;
    char buf[256];
    for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    close(pipe_fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(answer, "{\"error\":\"refused: only the runner's user or root may write\"}\n");
    EXPECT_TRUE(eventually([&] { return host->err().find("control socket: refused a peer of uid 65534") != std::string::npos; }))
        << host->err();
    for (const Seen& s : bus.log()) EXPECT_NE(s.function, 6) << "nothing was written";
}

}  // namespace

namespace {

// A bus of the simulator over TCP whose unit u reads a cabinet temperature
// of `base` + u.
std::unique_ptr<ktx6sim::Simulator> site_bus(std::vector<int> units, int base) {
    ktx6sim::SimulatorOptions o;
    o.slave.tcp_host = "127.0.0.1";
    o.slave.units = units;
    o.moving = false;
    auto sim = std::make_unique<ktx6sim::Simulator>(o);
    for (int u : units) EXPECT_TRUE(sim->set(kTemperature, {static_cast<std::uint16_t>(base + u)}, u));
    std::string error;
    EXPECT_TRUE(sim->start(error)) << error;
    return sim;
}

// The cabinet temperature of each round of `data_id` in the jsonl so far.
std::map<int, int> temperatures(const std::string& jsonl, int data_id) {
    std::map<int, int> out;
    for (const std::string& line : testsupport::lines_of(jsonl)) {
        Json::Value v;
        Json::Reader reader;
        if (reader.parse(line, v) && v["data_id"].asInt() == data_id)
            out[v["round"].asInt()] = v["values"]["cabinet.temperature"].asInt();
    }
    return out;
}

}  // namespace

// A site names its control socket in its file: `ktx6-host write --config`
// finds it there, and a write to a cabinet of the second bus is confirmed
// and seen in that cabinet's next round, its neighbours untouched; a data
// id the site does not poll is refused.
TEST(SiteControlSocket, AWriteToACabinetOfTheSecondBusIsConfirmedAndSeenInItsNextRound) {
    TempDir dir;
    auto left = site_bus({1, 2}, 10);
    auto right = site_bus({1, 2}, 20);
    const std::string file = dir.file("site.toml");
    // Rounds more than a second apart: each has a snapshot of its own (the
    // device builds one a second at most).
    std::ofstream(file) << "interval = 1.2\ncontrol_socket = \"ctl\"\n"
                           "[[bus]]\nname = \"left\"\ntcp = \"127.0.0.1:" << left->tcp_port() << "\"\n"
                           "timeout_ms = 500\n"
                           "[[bus.unit]]\nunit = 1\ndata_id = 11\n[[bus.unit]]\nunit = 2\ndata_id = 12\n"
                           "[[bus]]\nname = \"right\"\ntcp = \"127.0.0.1:" << right->tcp_port() << "\"\n"
                           "timeout_ms = 500\n"
                           "[[bus.unit]]\nunit = 1\ndata_id = 21\n[[bus.unit]]\nunit = 2\ndata_id = 22\n";
    Process host(KTX6_HOST_PATH, {"--config", file, "--rounds", "0", "--output", "jsonl"}, dir, "site");
    const std::string socket_path = dir.file("ctl");  // beside the site file
    ASSERT_TRUE(eventually([&] { return !temperatures(host.out(), 22).empty() || !host.running(); }))
        << host.err();
    ASSERT_TRUE(host.running()) << host.err();
    struct stat st {};
    ASSERT_EQ(stat(socket_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    Process client(KTX6_HOST_PATH, {"write", "--config", file, "--data-id", "22", "0x01A8=77"}, dir, "client");
    ASSERT_EQ(client.wait(), 0) << client.err();
    EXPECT_EQ(client.out(), "{\"write\":{\"address\":424,\"count\":1,\"data_id\":22,\"given\":\"0x01A8\","
                            "\"result\":1}}\n");
    // Every pass printed so far was read before the write was confirmed, or after it.
    const int confirmed = temperatures(host.out(), 22).rbegin()->first;
    ASSERT_TRUE(eventually([&] { return temperatures(host.out(), 22).count(confirmed + 1) != 0; }));
    EXPECT_EQ(temperatures(host.out(), 22).at(confirmed + 1), 77);
    ASSERT_TRUE(eventually([&] { return temperatures(host.out(), 21).count(confirmed + 1) != 0; }));
    EXPECT_EQ(temperatures(host.out(), 21).at(confirmed + 1), 21) << "its neighbour on the bus";
    for (const auto& [round, temperature] : temperatures(host.out(), 12))
        EXPECT_EQ(temperature, 12) << round;

    Process unknown(KTX6_HOST_PATH, {"write", "--config", file, "--data-id", "99", "0x01A8=1"}, dir, "unknown");
    EXPECT_EQ(unknown.wait(), 1);
    EXPECT_EQ(unknown.err(), "ktx6-host: no device of data id 99 is polled\n");
    EXPECT_EQ(unknown.out(), "");

    // A site file that names no socket: nothing to reach.
    const std::string none = dir.file("none.toml");
    std::ofstream(none) << "[[bus]]\nname = \"b\"\ntcp = \"127.0.0.1:1\"\n[[bus.unit]]\nunit = 1\ndata_id = 1\n";
    Process nowhere(KTX6_HOST_PATH, {"write", "--config", none, "--data-id", "1", "0x01A8=1"}, dir, "nowhere");
    EXPECT_EQ(nowhere.wait(), 2);
    EXPECT_EQ(nowhere.err(), "ktx6-host: write: " + none + " names no control_socket\n");

    // Another socket takes a restart: the reload is refused, the socket in
    // force still takes writes.
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    std::string moved = text.str();
    const std::size_t at = moved.find("\"ctl\"");
    ASSERT_NE(at, std::string::npos);
    moved.replace(at, 5, "\"ctl2\"");
    std::ofstream(file) << moved;
    host.signal(SIGHUP);
    ASSERT_TRUE(eventually([&] { return host.err().find("refused") != std::string::npos; })) << host.err();
    EXPECT_NE(host.err().find(file + ": control_socket changes only with a restart\n"), std::string::npos)
        << host.err();
    Process again(KTX6_HOST_PATH, {"write", "--socket", socket_path, "--data-id", "12", "0x01A8=12"}, dir,
                  "again");
    EXPECT_EQ(again.wait(), 0) << again.err();

    host.signal(SIGTERM);
    EXPECT_EQ(host.wait(), 0) << host.err();
    EXPECT_NE(access(socket_path.c_str(), F_OK), 0) << "the socket goes with the run";
}
