// The built ktx6-host as a service manager runs it: what it says on a
// NOTIFY_SOCKET of the test's own (READY=1, WATCHDOG=1), received as systemd
// receives it, on a unix datagram socket named in the runner's environment;
// for one bus, and for a site whose buses must all go on.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sim/faults.h"
#include "sim/register_map.h"
#include "sim/slave.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::free_port;
using testsupport::lines_of;
using testsupport::Process;

struct TempDir : testsupport::TempDir {
    TempDir() : testsupport::TempDir("ktx6-service") {}
};

// The manager's end: a datagram socket bound in the test's folder.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        bound_ = path.size() < sizeof a.sun_path &&
                 bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~NotifySocket() {
        close(fd_);
        unlink(path_.c_str());
    }
    bool bound() const { return bound_; }
    // The variables a manager with a watchdog of `watchdog` gives the service.
    std::vector<std::string> env(std::chrono::milliseconds watchdog) const {
        return {"NOTIFY_SOCKET=" + path_,
                "WATCHDOG_USEC=" + std::to_string(watchdog.count() * 1000)};
    }
    // The messages that come within `window` (at most 10000), in order.
    std::vector<std::string> receive(Clock::duration window) {
        std::vector<std::string> got;
        const auto end = Clock::now() + window;
        for (auto now = Clock::now(); now < end && got.size() < 10000; now = Clock::now()) {
            pollfd p{fd_, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
            if (poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
            char buf[512];
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n > 0) got.emplace_back(buf, static_cast<std::size_t>(n));
        }
        return got;
    }
    // Waits up to `limit` for `message`; the messages before it are dropped.
    bool wait_for(const std::string& message, Clock::duration limit) {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end)
            for (const auto& m : receive(100ms))
                if (m == message) return true;
        return false;
    }

private:
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
};

std::size_t count(const std::vector<std::string>& messages, const std::string& what) {
    std::size_t n = 0;
    for (const auto& m : messages) n += m == what;
    return n;
}

std::string joined(const std::vector<std::string>& messages) {
    std::string out;
    for (const auto& m : messages) out += m + " ";
    return out;
}

}  // namespace

// READY=1 once, first; WATCHDOG=1 while the loop goes on, also through an
// interval longer than the watchdog's period; none while a round hangs on a
// silent instrument; again once the loop goes on.
TEST(RunnerService, TheWatchdogIsFedByTheLoopsProgressAndStarvesWhileItHangs) {
    TempDir dir;
    NotifySocket manager(dir.file("notify"));
    ASSERT_TRUE(manager.bound());
    ktx6sim::RegisterMap map;
    map.fill_random(71);
    ktx6sim::SlaveOptions so;
    so.tcp_host = "127.0.0.1";
    ktx6sim::Slave slave(map, so);
    std::string error;
    ASSERT_TRUE(slave.start(error)) << error;
    // A round hangs for the 6 s reply timeout: 15 periods of a 400 ms watchdog.
    Process host(KTX6_HOST_PATH,
                 {"--tcp", "127.0.0.1:" + std::to_string(slave.tcp_port()), "--rounds", "0",
                  "--interval", "1", "--timeout-ms", "6000", "--output", "jsonl", "--log",
                  "/dev/null"},
                 dir, "host", manager.env(400ms));

    const auto polling = manager.receive(2500ms);
    ASSERT_FALSE(polling.empty()) << host.err();
    EXPECT_EQ(polling.front(), "READY=1") << joined(polling);
    EXPECT_EQ(count(polling, "READY=1"), 1u) << joined(polling);
    const std::size_t rounds = lines_of(host.out()).size();
    ASSERT_GE(rounds, 1u) << host.err();
    // The rounds are a second apart: the wait between them feeds it too.
    EXPECT_GT(count(polling, "WATCHDOG=1"), 2 * rounds) << joined(polling);

    ktx6sim::FaultRule silent;
    silent.kind = ktx6sim::Fault::NoReply;
    slave.set_faults({silent});
    // Within the interval the next round starts and waits for its first reply.
    manager.receive(2000ms);
    const auto hung = manager.receive(2500ms);
    EXPECT_EQ(count(hung, "WATCHDOG=1"), 0u) << joined(hung);
    ASSERT_TRUE(host.running()) << host.err();

    slave.set_faults({});
    EXPECT_TRUE(manager.wait_for("WATCHDOG=1", 15s)) << host.err();
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait(), 0) << host.err();
    EXPECT_NE(host.err().find("abandoned: timeout"), std::string::npos) << host.err();
}

// With the cabinet down the service still starts: ready after the first
// connection attempt, and each retry of the link feeds the watchdog.
TEST(RunnerService, ACabinetThatIsDownStillStartsAndItsRetriesFeedTheWatchdog) {
    TempDir dir;
    NotifySocket manager(dir.file("notify"));
    ASSERT_TRUE(manager.bound());
    Process host(KTX6_HOST_PATH,
                 {"--tcp", "127.0.0.1:" + std::to_string(free_port()), "--rounds", "0",
                  "--interval", "0.2", "--timeout-ms", "300", "--output", "jsonl", "--log",
                  "/dev/null"},
                 dir, "down", manager.env(1000ms));
    const auto got = manager.receive(2000ms);
    ASSERT_FALSE(got.empty()) << host.err();
    EXPECT_EQ(got.front(), "READY=1") << joined(got);
    EXPECT_GE(count(got, "WATCHDOG=1"), 2u) << joined(got);
    EXPECT_TRUE(host.out().empty()) << "no round completed";
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait(), 128 + SIGTERM) << host.err();
    EXPECT_NE(host.err().find("abandoned: link down"), std::string::npos) << host.err();
}

namespace {

// A Modbus TCP slave of its own for each bus of a site.
struct BusSlave {
    ktx6sim::RegisterMap map;
    std::unique_ptr<ktx6sim::Slave> slave;
    explicit BusSlave(unsigned seed) {
        map.fill_random(seed);
        ktx6sim::SlaveOptions so;
        so.tcp_host = "127.0.0.1";
        slave = std::make_unique<ktx6sim::Slave>(map, so);
        std::string error;
        EXPECT_TRUE(slave->start(error)) << error;
    }
    void silent(bool on) {
        ktx6sim::FaultRule rule;
        rule.kind = ktx6sim::Fault::NoReply;
        slave->set_faults(on ? std::vector<ktx6sim::FaultRule>{rule} : std::vector<ktx6sim::FaultRule>{});
    }
    // A [[bus]] of one unit on it; a round hangs for `timeout_ms` once it is silent.
    std::string bus(const std::string& name, int data_id, int timeout_ms) const {
        return "[[bus]]\nname = \"" + name + "\"\ntcp = \"127.0.0.1:" + std::to_string(slave->tcp_port()) +
               "\"\ntimeout_ms = " + std::to_string(timeout_ms) + "\n[[bus.unit]]\nunit = 1\ndata_id = " +
               std::to_string(data_id) + "\n";
    }
};

// The jsonl lines of one cabinet so far.
std::size_t lines_of_data_id(const Process& host, int data_id) {
    std::size_t n = 0;
    for (const auto& line : lines_of(host.out()))
        n += line.find("\"data_id\":" + std::to_string(data_id) + ",") != std::string::npos;
    return n;
}

// Waits until the runner's standard error holds `what`.
bool err_says(const Process& host, const std::string& what, Clock::duration limit = 15s) {
    const auto end = Clock::now() + limit;
    while (host.err().find(what) == std::string::npos) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

}  // namespace

// A site of two buses: one bus whose round hangs starves the watchdog while
// the other polls on, and it is fed again once the hung round is given up.
TEST(RunnerService, ASiteFeedsTheWatchdogOnlyWhileEveryBusGoesOn) {
    TempDir dir;
    NotifySocket manager(dir.file("notify"));
    ASSERT_TRUE(manager.bound());
    BusSlave left(71), right(72);
    const std::string file = dir.file("site.toml");
    std::ofstream(file) << "interval = 1\n" << left.bus("left", 11, 300) << right.bus("right", 21, 6000);
    Process host(KTX6_HOST_PATH, {"--config", file, "--rounds", "0", "--output", "jsonl"}, dir, "site",
                 manager.env(400ms));

    const auto polling = manager.receive(2500ms);
    ASSERT_FALSE(polling.empty()) << host.err();
    EXPECT_EQ(polling.front(), "READY=1") << joined(polling);
    EXPECT_GT(count(polling, "WATCHDOG=1"), 2u) << joined(polling);

    right.silent(true);
    // Within the interval the right bus's next round waits for its first reply.
    manager.receive(2000ms);
    const std::size_t before = lines_of_data_id(host, 11);
    const auto hung = manager.receive(2500ms);
    EXPECT_EQ(count(hung, "WATCHDOG=1"), 0u) << joined(hung);
    EXPECT_GT(lines_of_data_id(host, 11), before) << "the left bus polls on";
    ASSERT_TRUE(host.running()) << host.err();

    right.silent(false);
    EXPECT_TRUE(manager.wait_for("WATCHDOG=1", 15s)) << host.err();
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait(), 0) << host.err();
    EXPECT_NE(host.err().find("bus right: round "), std::string::npos) << host.err();
}

// A bus that a reload adds is watched from its start, and one that a reload
// removes no longer counts.
TEST(RunnerService, ABusAReloadAddsIsWatchedAndOneItRemovesIsNot) {
    TempDir dir;
    NotifySocket manager(dir.file("notify"));
    ASSERT_TRUE(manager.bound());
    BusSlave left(73), right(74);
    right.silent(true);
    const std::string file = dir.file("site.toml");
    std::ofstream(file) << "interval = 0.5\n" << left.bus("left", 11, 300);
    Process host(KTX6_HOST_PATH, {"--config", file, "--rounds", "0", "--output", "jsonl"}, dir, "site",
                 manager.env(400ms));
    ASSERT_TRUE(manager.wait_for("WATCHDOG=1", 15s)) << host.err();

    std::ofstream(file) << "interval = 0.5\n" << left.bus("left", 11, 300) << right.bus("right", 21, 6000);
    host.signal(SIGHUP);
    ASSERT_TRUE(err_says(host, "started: right; stopped: none")) << host.err();
    // Its first round waits 6 s for a reply that never comes.
    manager.receive(1500ms);
    const std::size_t before = lines_of_data_id(host, 11);
    const auto hung = manager.receive(2500ms);
    EXPECT_EQ(count(hung, "WATCHDOG=1"), 0u) << joined(hung);
    EXPECT_GT(lines_of_data_id(host, 11), before) << "the left bus polls on";

    std::ofstream(file) << "interval = 0.5\n" << left.bus("left", 11, 300);
    host.signal(SIGHUP);
    ASSERT_TRUE(err_says(host, "started: none; stopped: right")) << host.err();
    manager.receive(1000ms);
    // Fed steadily, not once: the removed bus's frozen time no longer counts.
    const auto fed = manager.receive(2000ms);
    EXPECT_GE(count(fed, "WATCHDOG=1"), 4u) << joined(fed);
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait(), 0) << host.err();
}
