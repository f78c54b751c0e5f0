// The runtime's Modbus master against the simulator's slave, over TCP on
// the loopback and over a pseudo-terminal, and the plug-in driven through them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <modbus.h>

#include "acquisition/poll_plan.h"
#include "device/ktx6.h"
#include "host/runtime/link.h"
#include "modbus/crc.h"
#include "sim/readings.h"
#include "standin/events.h"
#include "sim/register_map.h"
#include "sim/slave.h"
#include "support/recorder.h"

using standin::LinkOptions;
using standin::ModbusLink;
using standin::ModbusRequest;
using standin::Outcome;

namespace {

// Short enough to keep the tests fast, long enough for a loaded machine or an emulator.
constexpr int kTimeoutMs = 200;

// The parameter of LinkTest: each of its tests runs once over each wire.
enum class Wire { Tcp, Pty };

// Reads from fd until `count` bytes have come or none come for `timeout_ms`.
std::vector<std::uint8_t> read_bytes(int fd, std::size_t count, int timeout_ms) {
    std::vector<std::uint8_t> got;
    while (got.size() < count) {
        pollfd p{fd, POLLIN, 0};
        // The timeout starts afresh with every chunk, so the whole call may last longer than
        // timeout_ms. On silence or an error the bytes gathered so far are returned, and callers
        // must check the size.
        if (poll(&p, 1, timeout_ms) <= 0) break;
        std::uint8_t buf[300];
        // One read takes whatever is there, up to 300 bytes, so the result can be longer than
        // count. That lets a comparison with the expected answer catch surplus bytes.
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.insert(got.end(), buf, buf + n);
    }
    return got;
}

// The request carries no unit id: that belongs to the link, through LinkOptions::unit or
// set_unit().
ModbusRequest read_req(int address, int count) {
    ModbusRequest r;
    r.kind = ModbusRequest::Read;
    r.address = address;
    r.count = count;
    return r;
}

ModbusRequest write_req(int address, std::vector<std::uint16_t> values, bool single) {
    ModbusRequest r;
    r.kind = single ? ModbusRequest::WriteSingle : ModbusRequest::WriteMultiple;
    r.address = address;
    // The size has to be taken before the move below empties the vector.
    r.count = static_cast<int>(values.size());
    r.values = std::move(values);
    return r;
}

// Reads the simulator's map directly, past the link, to give the expected side of a comparison. A
// range the map does not hold fails the test here instead of comparing as an empty list.
std::vector<std::uint16_t> regs(const ktx6sim::RegisterMap& map, int first, int count) {
    std::vector<std::uint16_t> out;
    EXPECT_TRUE(map.read(first, count, out));
    return out;
}

// A slave on the chosen wire and a link to it.
class LinkTest : public testing::TestWithParam<Wire> {
protected:
    // The fixed seed makes runs repeatable, and random contents make neighbouring blocks differ,
    // so a reply delivered for the wrong address shows up as a mismatch.
    void SetUp() override { map_.fill_random(20261218); }

    // Takes the test's own units, faults and callbacks and adds only the wire. The ASSERT leaves
    // this function alone, not the test that called it.
    void start_slave(ktx6sim::SlaveOptions options = {}) {
        if (GetParam() == Wire::Tcp) {
            options.tcp_host = "127.0.0.1";
        } else {
            options.pty = true;
            options.baud = 115200;
        }
        slave_ = std::make_unique<ktx6sim::Slave>(map_, std::move(options));
        std::string error;
        ASSERT_TRUE(slave_->start(error)) << error;
    }

    // Valid only after start_slave(): the TCP port and the pseudo-terminal's path are asked of the
    // running slave.
    LinkOptions link_options() const {
        LinkOptions o;
        if (GetParam() == Wire::Tcp) {
            o.tcp_host = "127.0.0.1";
            o.tcp_port = slave_->tcp_port();
        } else {
            o.serial_device = slave_->pty_path();
            o.baud = 115200;
            o.rs485 = true;  // a pty has no RS-485 mode: the link must run without it
        }
        o.timeout_ms = kTimeoutMs;
        return o;
    }

    // Returns null on failure. The EXPECT records the reason without stopping the test, so each
    // caller asserts on the link before using it.
    std::unique_ptr<ModbusLink> open_link(LinkOptions o) {
        std::string error;
        auto link = ModbusLink::open(o, error);
        EXPECT_TRUE(link) << error;
        return link;
    }

    Outcome transact(ModbusLink& link, const ModbusRequest& req,
                     std::vector<std::uint16_t>* reply = nullptr, int* code = nullptr) {
        // Stands in when the caller wants no reply, so that tests interested in the outcome alone
        // can leave the last two arguments out.
        std::vector<std::uint16_t> scratch;
        int exception = 0;
        const Outcome o = link.transact(req, reply ? *reply : scratch, exception);
        if (code) *code = exception;
        return o;
    }

    // Shared with the slave, which serves reads from it and stores writes in it. Declared before
    // slave_, so it is destroyed after it.
    ktx6sim::RegisterMap map_;
    std::unique_ptr<ktx6sim::Slave> slave_;
};

TEST_P(LinkTest, ReadsReturnTheMapsRegistersWithEitherFunction) {
    std::vector<int> functions;
    ktx6sim::SlaveOptions options;
    options.on_request = [&](const ktx6sim::SlaveRequest& r) {
        // Runs for every request the slave takes. The value returned is the number of milliseconds
        // to hold the reply back; 0 answers at once.
        functions.push_back(r.function);
        return 0;
    };
    start_slave(options);
    /* First register, registers. */
    const struct {
        // 125 registers, the last entry's count, is the most one Modbus read may ask for.
        int first, count;
    } reads[] = {{0x0100, 84}, {0x01B4, 2}, {0x1000, 108}, {0x217A, 108}, {0x6300, 48}, {0x0100, 125}};
    // Function 3 reads holding registers and 4 input registers. The slave must give the same
    // contents for both, and the link takes the function from its options, hence a new link for
    // each.
    for (int function : {3, 4}) {
        LinkOptions o = link_options();
        o.read_function = function;
        auto link = open_link(o);
        ASSERT_TRUE(link);
        for (const auto& r : reads) {
            std::vector<std::uint16_t> reply;
            ASSERT_EQ(transact(*link, read_req(r.first, r.count), &reply), Outcome::Ok)
                << std::hex << r.first;
            EXPECT_EQ(reply, regs(map_, r.first, r.count)) << std::hex << r.first;
        }
    }
    // The slave is stopped before the list is read, so its callback can no longer append to it.
    slave_->stop();
    // Two functions times six reads is exactly 12 requests: a read that was silently repeated
    // would show here.
    ASSERT_EQ(functions.size(), 2 * std::size(reads));
    EXPECT_EQ(functions.front(), 3);
    EXPECT_EQ(functions.back(), 4);
}

TEST_P(LinkTest, WritesLandAndTheEchoComesBack) {
    std::vector<std::pair<int, int>> written;
    ktx6sim::SlaveOptions options;
    options.on_write = [&](int, int first, int count) { written.emplace_back(first, count); };
    start_slave(options);
    auto link = open_link(link_options());
    ASSERT_TRUE(link);
    std::vector<std::uint16_t> reply;
    ASSERT_EQ(transact(*link, write_req(0x4000, {0x0100}, true), &reply), Outcome::Ok);
    // A write's reply is delivered as two words. For a single write they are the address and the
    // value, for a multiple write the address and the number of registers, as in {0x4215, 3}
    // below.
    EXPECT_EQ(reply, (std::vector<std::uint16_t>{0x4000, 0x0100}));
    EXPECT_EQ(map_.get(0x4000), 0x0100);

    const std::vector<std::uint16_t> values{1, 0x8000, 0xFFFF};
    ASSERT_EQ(transact(*link, write_req(0x4215, values, false), &reply), Outcome::Ok);
    EXPECT_EQ(reply, (std::vector<std::uint16_t>{0x4215, 3}));
    EXPECT_EQ(regs(map_, 0x4215, 3), values);

    // The longest write one request carries.
    std::vector<std::uint16_t> longest(123);
    // Every register gets a different value, so a block stored one place off cannot compare equal.
    for (std::size_t i = 0; i < longest.size(); ++i) longest[i] = static_cast<std::uint16_t>(0x5000 + i);
    ASSERT_EQ(transact(*link, write_req(0x1000, longest, false), &reply), Outcome::Ok);
    EXPECT_EQ(reply, (std::vector<std::uint16_t>{0x1000, 123}));
    EXPECT_EQ(regs(map_, 0x1000, 123), longest);
    slave_->stop();
    // One entry per write, in order: a multiple write reaches on_write as a single call with its
    // full count, and nothing is written twice.
    EXPECT_EQ(written, (std::vector<std::pair<int, int>>{{0x4000, 1}, {0x4215, 3}, {0x1000, 123}}));
}

TEST_P(LinkTest, RegistersOutsideTheMapAnswerException2AndTheLinkGoesOn) {
    start_slave();
    auto link = open_link(link_options());
    ASSERT_TRUE(link);
    // The alarm words end at 0x01B5, so three registers from 0x01B4 run one too far. 0x6300 + 47
    // is the last register of its block: the first value of that write has a place, the second
    // does not.
    const ModbusRequest outside[] = {
        read_req(0x01B6, 2),          // just past the alarm words
        read_req(0x01B4, 3),          // runs past them
        read_req(0x0000, 1),
        read_req(0x11E5, 2),          // straddles the end of side A's circuits
        write_req(0x01B6, {1}, true),
        write_req(0x6300 + 47, {1, 2}, false),
    };
    // This register does lie in the map, so it would change if the slave stored values one by one
    // and noticed the end of the block only afterwards.
    const auto before = map_.get(0x6300 + 47);
    for (const auto& req : outside) {
        int code = 0;
        EXPECT_EQ(transact(*link, req, nullptr, &code), Outcome::Exception) << std::hex << req.address;
        EXPECT_EQ(code, ktx6sim::kIllegalDataAddress);
        std::vector<std::uint16_t> reply;
        // A good read after every refusal shows that the link is still in step: the next reply
        // belongs to the next request.
        ASSERT_EQ(transact(*link, read_req(0x2C00, 24), &reply), Outcome::Ok);
        EXPECT_EQ(reply, regs(map_, 0x2C00, 24));
    }
    EXPECT_EQ(map_.get(0x6300 + 47), before) << "a refused write changes nothing";
    EXPECT_EQ(link->stats().flushes, 0u) << "an exception is a whole reply: nothing to drain";
}

TEST_P(LinkTest, OnlyTheConfiguredUnitsAnswer) {
    ktx6sim::SlaveOptions options;
    options.units = {1, 3};
    start_slave(options);
    auto link = open_link(link_options());
    ASSERT_TRUE(link);
    /* Unit, outcome. */
    const struct {
        int unit;
        Outcome outcome;
    } cases[] = {{3, Outcome::Ok}, {2, Outcome::Timeout}, {1, Outcome::Ok}, {7, Outcome::Timeout},
                 {3, Outcome::Ok}};
    for (const auto& c : cases) {
        // The unit changes on an open link, and each silent unit is followed by one that answers,
        // so a timeout must leave nothing behind that spoils the next exchange.
        link->set_unit(c.unit);
        std::vector<std::uint16_t> reply;
        EXPECT_EQ(transact(*link, read_req(0x4300, 24), &reply), c.outcome) << c.unit;
        if (c.outcome == Outcome::Ok) {
            EXPECT_EQ(reply, regs(map_, 0x4300, 24));
        }
    }
    // One flush for each of the two timeouts, units 2 and 7.
    EXPECT_EQ(link->stats().flushes, 2u);
}

// A unit that is not there: its first timeout is drained in full, for a
// reply that might come late; nothing came, so its next timeouts go on to
// the next request at once. Each try of a dead unit then costs the bus one
// timeout, not two. The others' reads are untouched.
TEST_P(LinkTest, ADeadUnitsTimeoutsAreDrainedInFullOnlyUntilItProvesSilent) {
    ktx6sim::SlaveOptions options;
    options.units = {1, 3};
    start_slave(options);
    auto link = open_link(link_options());
    ASSERT_TRUE(link);
    for (int pass = 0; pass < 4; ++pass) {
        link->set_unit(2);
        EXPECT_EQ(transact(*link, read_req(0x4300, 24)), Outcome::Timeout) << pass;
        // Units 1 and 3 answer between the tries of unit 2, yet its later drains are still
        // skipped: silence is remembered for each unit, not for the link as a whole.
        for (int unit : {1, 3}) {
            link->set_unit(unit);
            std::vector<std::uint16_t> reply;
            EXPECT_EQ(transact(*link, read_req(0x4300, 24), &reply), Outcome::Ok) << pass;
            EXPECT_EQ(reply, regs(map_, 0x4300, 24)) << pass;
        }
    }
    // Every timeout counts as a flush, whether its drain is waited out or skipped: four passes
    // make 4 flushes, of which 3 are skipped.
    EXPECT_EQ(link->stats().flushes, 4u);
    EXPECT_EQ(link->stats().drains_skipped, 3u) << "only the first timeout is waited out";
}

// A unit that answers between its timeouts is one that may answer late:
// each of its timeouts is drained in full again.
TEST_P(LinkTest, AUnitThatAnswersIsWaitedForAfterEachTimeout) {
    ktx6sim::SlaveOptions options;
    ktx6sim::FaultRule silent;
    // Only requests for 0x4000 go unanswered. The same unit still answers at 0x4300, which makes
    // it a unit that is alive but sometimes silent.
    silent.kind = ktx6sim::Fault::NoReply;
    silent.address = 0x4000;
    options.faults = {silent};
    start_slave(options);
    auto link = open_link(link_options());
    ASSERT_TRUE(link);
    for (int pass = 0; pass < 3; ++pass) {
        EXPECT_EQ(transact(*link, read_req(0x4000, 24)), Outcome::Timeout) << pass;
        EXPECT_EQ(transact(*link, read_req(0x4300, 24)), Outcome::Ok) << pass;
    }
    // Each timeout here is followed by an answer, which clears the unit's record of silence before
    // the next timeout comes.
    EXPECT_EQ(link->stats().drains_skipped, 0u);
    // Two timeouts in a row: the first found nothing late.
    EXPECT_EQ(transact(*link, read_req(0x4000, 24)), Outcome::Timeout);
    EXPECT_EQ(transact(*link, read_req(0x4000, 24)), Outcome::Timeout);
    EXPECT_EQ(transact(*link, read_req(0x4300, 24)), Outcome::Ok);
    // Three timeouts in the loop and two after it make 5 flushes. Only the last one follows
    // another timeout with no answer in between, so only that drain is skipped.
    EXPECT_EQ(link->stats().flushes, 5u);
    EXPECT_EQ(link->stats().drains_skipped, 1u);
}

TEST_P(LinkTest, ALateReplyIsNeverTakenForTheNextBlockOfTheSameSize) {
    // The first read of 0x1000 is answered only after the master gave up on it.
    bool held = false;
    ktx6sim::SlaveOptions options;
    options.on_request = [&](const ktx6sim::SlaveRequest& r) {
        // held limits the delay to the first read of 0x1000; the second one, at the end of the
        // test, is answered at once.
        if (r.address != 0x1000 || held) return 0;
        held = true;
        // 250 ms against a timeout of 200: the reply arrives about 50 ms after the master gave up,
        // while the link is still draining.
        return kTimeoutMs + 50;
    };
    start_slave(options);
    auto link = open_link(link_options());
    ASSERT_TRUE(link);
    EXPECT_EQ(transact(*link, read_req(0x1000, 108)), Outcome::Timeout);
    std::vector<std::uint16_t> reply;
    // Both reads ask for 108 registers, and an RTU reply names neither its address nor its
    // request. Without the drain, the late frame would pass every check here and deliver the
    // contents of 0x1000 as those of 0x1036.
    ASSERT_EQ(transact(*link, read_req(0x1036, 108), &reply), Outcome::Ok);
    EXPECT_EQ(reply, regs(map_, 0x1036, 108));
    ASSERT_EQ(transact(*link, read_req(0x1000, 108), &reply), Outcome::Ok);
    EXPECT_EQ(reply, regs(map_, 0x1000, 108));
    EXPECT_EQ(link->stats().flushes, 1u);
}

TEST_P(LinkTest, AReplyUnderAnotherUnitIdIsRefusedForReadsAndWrites) {
    // Every reply carries unit 7; the link talks to unit 1.
    ktx6sim::SlaveOptions options;
    ktx6sim::FaultRule other;
    other.kind = ktx6sim::Fault::WrongUnit;
    other.unit = 7;
    options.faults = {other};
    start_slave(options);
    auto link = open_link(link_options());
    ASSERT_TRUE(link);
    std::vector<std::uint16_t> reply;
    // A foreign unit id is reported as BadLength, like other frames that do not fit the request,
    // and none of its registers reach the caller.
    EXPECT_EQ(transact(*link, read_req(0x0100, 84), &reply), Outcome::BadLength);
    EXPECT_TRUE(reply.empty());
    EXPECT_EQ(transact(*link, write_req(0x4001, {0x0100}, true), &reply), Outcome::BadLength);
    EXPECT_TRUE(reply.empty());
    // The faults are lifted while the slave runs and the same link is used again, so the refused
    // replies must have left no bytes on the wire.
    slave_->set_faults({});
    ASSERT_EQ(transact(*link, read_req(0x0100, 84), &reply), Outcome::Ok);
    EXPECT_EQ(reply, regs(map_, 0x0100, 84));
}

TEST_P(LinkTest, AStoppedSlaveIsALostLinkAndARestartedOneIsReachedAgain) {
    start_slave();
    auto link = open_link(link_options());
    ASSERT_TRUE(link);
    ASSERT_EQ(transact(*link, read_req(0x0100, 84)), Outcome::Ok);
    slave_->stop();
    const Outcome lost = transact(*link, read_req(0x0100, 84));
    // Which of the two comes first depends on whether the link notices the closed connection or
    // merely hears no answer.
    EXPECT_TRUE(lost == Outcome::LinkDown || lost == Outcome::Timeout) << static_cast<int>(lost);
    if (GetParam() == Wire::Pty) {
        // By the second request the loss must be certain: a pseudo-terminal whose other side is
        // closed gives errors, not silence.
        EXPECT_EQ(transact(*link, read_req(0x0100, 84)), Outcome::LinkDown);
        return;  // a new pseudo-terminal has a new path
    }
    // While the slave is away, requests fail at once and the attempts to
    // reconnect thin out: 100 ms, then 200, 400... apart, not one per request.
    const auto failures_before = link->stats().reconnect_failures;
    // The loop lasts a little over 500 ms. With waits of 100, 200 and 400 ms the attempts fall
    // near 100, 300 and 700 ms, so about two are expected; the bounds of 1 and 5 leave room for a
    // slow machine.
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(transact(*link, read_req(0x0100, 84)), Outcome::LinkDown);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto attempts = link->stats().reconnect_failures - failures_before;
    EXPECT_GE(attempts, 1u);
    EXPECT_LE(attempts, 5u);
    std::string error;
    // The link keeps the port it was opened with, so it can find the slave again only if the
    // restart listens on that same port.
    ASSERT_TRUE(slave_->start(error)) << error;  // same port
    Outcome outcome = Outcome::LinkDown;
    // Up to 100 tries 20 ms apart give about two seconds, enough to outlast the wait between
    // attempts that has built up by now.
    for (int i = 0; i < 100 && outcome != Outcome::Ok; ++i) {
        outcome = transact(*link, read_req(0x0100, 84));
        if (outcome != Outcome::Ok) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(outcome, Outcome::Ok);
    EXPECT_GE(link->stats().reconnects, 1u);
    std::vector<std::uint16_t> reply;
    ASSERT_EQ(transact(*link, read_req(0x0154, 84), &reply), Outcome::Ok);
    EXPECT_EQ(reply, regs(map_, 0x0154, 84));
}

TEST(LinkRtu, KeepsTheLinesSilenceBetweenFramesAndRunsWithoutRs485) {
    // At 9600 baud 8N1, 3.5 characters last 3.646 ms; a pty carries the frames in
    // microseconds, so only the master's own wait can space the requests out.
    using Clock = std::chrono::steady_clock;
    ktx6sim::RegisterMap map;
    std::vector<Clock::time_point> arrivals;
    ktx6sim::SlaveOptions options;
    options.pty = true;
    options.on_request = [&](const ktx6sim::SlaveRequest&) {
        arrivals.push_back(Clock::now());
        return 0;
    };
    ktx6sim::Slave slave(map, options);
    std::string error;
    ASSERT_TRUE(slave.start(error)) << error;
    LinkOptions o;
    o.serial_device = slave.pty_path();
    // A character at 8N1 is 10 bits, so 3.5 characters are 35 / 9600 s = 3645.8 us, rounded up to
    // the 3646 checked below.
    o.baud = 9600;
    o.rs485 = true;
    o.timeout_ms = kTimeoutMs;
    auto link = ModbusLink::open(o, error);
    ASSERT_TRUE(link) << error;
    // RS-485 mode was asked for and the terminal has none: the link opens all the same and reports
    // it in its statistics.
    EXPECT_TRUE(link->stats().rs485_unsupported);
    EXPECT_EQ(link->stats().silence_us, 3646u);
    for (int i = 0; i < 10; ++i) {
        std::vector<std::uint16_t> reply;
        int code = 0;
        ASSERT_EQ(link->transact(read_req(0x2C00, 24), reply, code), Outcome::Ok);
    }
    // Stopping the slave ends its callbacks, so arrivals can be read without a lock.
    slave.stop();
    ASSERT_EQ(arrivals.size(), 10u);
    // Ten arrivals have nine gaps, so the loop starts at 1. Each gap also contains a whole
    // exchange, which can only lengthen it; the silence is the lower bound.
    for (std::size_t i = 1; i < arrivals.size(); ++i)
        EXPECT_GE(arrivals[i] - arrivals[i - 1], std::chrono::microseconds(3646)) << i;
}

TEST(SlaveTcp, OtherFunctionsAnswerException1) {
    ktx6sim::RegisterMap map;
    ktx6sim::SlaveOptions options;
    options.tcp_host = "127.0.0.1";
    ktx6sim::Slave slave(map, options);
    std::string error;
    ASSERT_TRUE(slave.start(error)) << error;
    // Uses libmodbus directly, because the requests sent here are of none of the kinds a
    // ModbusRequest takes in these tests.
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", slave.tcp_port());
    ASSERT_NE(ctx, nullptr);
    modbus_set_response_timeout(ctx, 0, 500000);
    modbus_set_slave(ctx, 1);
    ASSERT_EQ(modbus_connect(ctx), 0);
    std::uint8_t bits[8];
    std::uint8_t id[64];
    EXPECT_EQ(modbus_read_bits(ctx, 0x0100, 8, bits), -1);
    // EMBXILFUN is how libmodbus reports exception 1, illegal function. errno has to be looked at
    // before the next call can overwrite it.
    EXPECT_EQ(errno, EMBXILFUN);
    EXPECT_EQ(modbus_write_bit(ctx, 0x0100, 1), -1);
    EXPECT_EQ(errno, EMBXILFUN);
    EXPECT_EQ(modbus_report_slave_id(ctx, sizeof id, id), -1);
    EXPECT_EQ(errno, EMBXILFUN);
    EXPECT_EQ(modbus_mask_write_register(ctx, 0x4000, 0, 1), -1);
    EXPECT_EQ(errno, EMBXILFUN);
    std::uint16_t value = 0;
    EXPECT_EQ(modbus_read_registers(ctx, 0x4000, 1, &value), 1) << "and reads still work";
    modbus_close(ctx);
    modbus_free(ctx);
}

// A raw TCP connection to the slave on the loopback, for masters that misbehave.
int connect_raw(int port) {
    // Returns the connected socket, which the caller closes, or -1.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (fd == -1 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    return fd;
}

// Serves several masters at once: a second one is answered while the first
// is connected, whatever the first does.
struct TwoMasters : testing::Test {
    // idle_ms is how long the slave keeps a connection on which nothing arrives. Each test picks
    // it so that only the rule it examines can close one.
    void start(int idle_ms) {
        map.fill_random(99);
        ktx6sim::SlaveOptions o;
        o.tcp_host = "127.0.0.1";
        o.idle_ms = idle_ms;
        slave = std::make_unique<ktx6sim::Slave>(map, o);
        std::string error;
        ASSERT_TRUE(slave->start(error)) << error;
    }
    // The well-behaved master connects after the other one.
    void connect_good() {
        // start() must have run, since the port comes from the slave. The longer timeout of 500 ms
        // allows for the load the other master puts on it.
        std::string error;
        LinkOptions lo;
        lo.tcp_host = "127.0.0.1";
        lo.tcp_port = slave->tcp_port();
        lo.timeout_ms = 500;
        good = ModbusLink::open(lo, error);
        ASSERT_TRUE(good) << error;
    }
    // The well-behaved master: one read that must come back whole.
    void good_read() {
        std::vector<std::uint16_t> reply;
        int code = 0;
        ASSERT_EQ(good->transact(read_req(0x1000, 108), reply, code), Outcome::Ok);
        EXPECT_EQ(reply, regs(map, 0x1000, 108));
    }
    // stop() returns without waiting on any master.
    void stop_promptly() {
        const auto before = std::chrono::steady_clock::now();
        // Called while both masters are still connected, so a stop that waited for either to hang
        // up would go over the limit.
        slave->stop();
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
    }

    // Members are destroyed in reverse order: the link first, then the slave, and last the map
    // that the slave serves.
    ktx6sim::RegisterMap map;
    std::unique_ptr<ktx6sim::Slave> slave;
    std::unique_ptr<ModbusLink> good;
};

TEST_F(TwoMasters, OneThatNeverReadsItsRepliesStallsNoOtherAndIsCutOff) {
    // A minute of allowed idleness keeps the idle limit out of this test: a connection closed here
    // was closed for its unread replies.
    start(60000);
    const int greedy = connect_raw(slave->tcp_port());
    ASSERT_NE(greedy, -1);
    // Read 125 registers from 0x1000: the first reply is taken, then none.
    const std::uint8_t request[] = {0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x10, 0x00, 0x00, 0x7D};
    ASSERT_EQ(send(greedy, request, sizeof request, MSG_NOSIGNAL), 12);
    // Seven header bytes, the function and the byte count make 9, and 125 registers make 250.
    // Taking this reply proves the connection is being served before its replies start to pile up.
    ASSERT_EQ(read_bytes(greedy, 9 + 250, 1000).size(), 9u + 250u);
    connect_good();
    bool cut_off = false;
    // However many requests it takes to fill the kernel's buffers, which grow
    // with the machine's load: bounded by time, not by a count that a large
    // send buffer can outlast.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int i = 0; !cut_off && std::chrono::steady_clock::now() < give_up; ++i) {
        // MSG_DONTWAIT turns a full buffer into EAGAIN instead of blocking the test, and
        // MSG_NOSIGNAL turns a closed connection into EPIPE instead of a signal that would end the
        // process.
        const ssize_t n = send(greedy, request, sizeof request, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) cut_off = true;
        if (n < 0 && errno == EAGAIN) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The other master reads on the very first pass and then after every 500 sends, so it is
        // checked while the replies pile up and not only afterwards.
        if (i % 500 == 0) good_read();
    }
    EXPECT_TRUE(cut_off) << "the slave closes a connection whose replies pile up";
    good_read();
    stop_promptly();
    close(greedy);
}

TEST_F(TwoMasters, OneThatStaysSilentShutsOutNoOtherAndIsClosedWhenIdle) {
    // The limit of 300 ms is longer than the gaps between the good master's reads below, which
    // keep its own connection busy.
    start(300);
    const int silent = connect_raw(slave->tcp_port());
    ASSERT_NE(silent, -1);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // taken before the other
    connect_good();
    good_read();
    // The silent connection is closed after its idle limit; the busy one is not.
    bool closed = false;
    for (int i = 0; i < 30 && !closed; ++i) {
        pollfd p{silent, POLLIN, 0};
        char byte;
        // recv returns 0 for an orderly close and -1 for a reset, and either counts. If poll
        // merely times out after 100 ms, closed stays false and the loop goes on, for about three
        // seconds at most.
        closed = poll(&p, 1, 100) == 1 && recv(silent, &byte, 1, 0) <= 0;
        good_read();
    }
    EXPECT_TRUE(closed);
    good_read();
    stop_promptly();
    close(silent);
}

// A scripted RTU slave on a pseudo-terminal: reads each request whole and
// answers with the bytes a case gives, so every kind of bad reply can be sent.
class ScriptedRtuSlave {
public:
    ScriptedRtuSlave() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        char name[128];
        // On any failure the constructor returns with path_ still empty, which the test checks
        // before using the object.
        if (master_ == -1 || grantpt(master_) || unlockpt(master_) ||
            ptsname_r(master_, name, sizeof name))
            return;
        path_ = name;
        termios tio{};
        tcgetattr(master_, &tio);
        // Raw mode stops the terminal from echoing, translating or holding back bytes: a frame may
        // contain any value, including those of carriage return or Ctrl-C.
        cfmakeraw(&tio);
        tcsetattr(master_, TCSANOW, &tio);
    }
    ~ScriptedRtuSlave() {
        // The thread uses master_, so it is joined before the descriptor is closed. Destroying a
        // std::thread that is still joinable would also end the program.
        if (thread_.joinable()) thread_.join();
        if (master_ != -1) close(master_);
    }
    const std::string& path() const { return path_; }

    // Answers the next request (of `request_bytes`) with `reply` (CRC appended,
    // then XORed with `crc_xor`); an empty reply sends nothing.
    void answer_next(std::vector<std::uint8_t> reply, std::uint16_t crc_xor = 0,
                     std::size_t request_bytes = 8) {
        // At most one request is awaited at a time. Waiting for the previous thread also lets
        // last_request_ do without a lock.
        if (thread_.joinable()) thread_.join();
        if (!reply.empty()) {
            const std::uint16_t crc = crc16(reply) ^ crc_xor;
            // Modbus RTU sends the CRC with its low byte first, unlike the registers, which go
            // high byte first.
            reply.push_back(static_cast<std::uint8_t>(crc & 0xFF));
            reply.push_back(static_cast<std::uint8_t>(crc >> 8));
        }
        // reply is captured by value, since answer_next() returns long before the request arrives.
        thread_ = std::thread([this, reply, request_bytes] {
            const auto req = read_bytes(master_, request_bytes, 2000);
            // A request that stays short gets no answer and leaves last_request_ as it was; the
            // master then sees a timeout.
            if (req.size() < request_bytes) return;
            last_request_ = req;
            if (!reply.empty()) {
                EXPECT_EQ(write(master_, reply.data(), reply.size()),
                          static_cast<ssize_t>(reply.size()));
            }
        });
    }
    std::vector<std::uint8_t> last_request() {
        // The join makes sure the thread has stored the request and written its reply before the
        // bytes are copied.
        if (thread_.joinable()) thread_.join();
        return last_request_;
    }

    // Static, so that SlaveRtu's test can build its frames without a scripted slave.
    static std::uint16_t crc16(const std::vector<std::uint8_t>& bytes) {
        return modbus::crc16(bytes.data(), bytes.size());
    }

private:
    int master_ = -1;
    std::string path_;
    std::thread thread_;
    std::vector<std::uint8_t> last_request_;
};

TEST(LinkRtu, EveryBadReplyHasItsOutcomeAndNoneIsDelivered) {
    ScriptedRtuSlave fake;
    ASSERT_FALSE(fake.path().empty());
    LinkOptions o;
    o.serial_device = fake.path();
    o.baud = 115200;
    o.timeout_ms = kTimeoutMs;
    std::string error;
    auto link = ModbusLink::open(o, error);
    ASSERT_TRUE(link) << error;
    /* Case, reply to "read 1 register at 0x4000" before its CRC, CRC damage, outcome, code. */
    const struct {
        const char* name;
        // Unit, function, byte count, data: 01 03 02 12 34 delivers 0x1234. An exception sets the
        // function's top bit, 0x03 becoming 0x83, and carries a code instead of the count. The
        // reply with too big a count is a whole frame with a good CRC; it is refused because two
        // registers answer a request for one.
        std::vector<std::uint8_t> reply;
        std::uint16_t crc_xor;
        Outcome outcome;
        int code;
    } cases[] = {
        {"good", {0x01, 0x03, 0x02, 0x12, 0x34}, 0, Outcome::Ok, 0},
        {"bad crc", {0x01, 0x03, 0x02, 0x12, 0x34}, 0x0001, Outcome::BadCrc, 0},
        {"byte count too big", {0x01, 0x03, 0x04, 0x12, 0x34, 0x56, 0x78}, 0, Outcome::BadLength, 0},
        {"other function", {0x01, 0x04, 0x02, 0x12, 0x34}, 0, Outcome::BadLength, 0},
        {"other unit", {0x02, 0x03, 0x02, 0x12, 0x34}, 0, Outcome::BadLength, 0},
        {"exception 2", {0x01, 0x83, 0x02}, 0, Outcome::Exception, 2},
        {"exception 6", {0x01, 0x83, 0x06}, 0, Outcome::Exception, 6},
        {"exception 0", {0x01, 0x83, 0x00}, 0, Outcome::BadLength, 0},    // no such code
        {"exception 12", {0x01, 0x83, 0x0C}, 0, Outcome::BadLength, 0},
        {"no reply", {}, 0, Outcome::Timeout, 0},
        {"good again", {0x01, 0x03, 0x02, 0xAB, 0xCD}, 0, Outcome::Ok, 0},
    };
    for (const auto& c : cases) {
        // The answer has to be set up before the request is sent, because transact() blocks until
        // the reply or the timeout.
        fake.answer_next(c.reply, c.crc_xor);
        std::vector<std::uint16_t> reply;
        int code = 0;
        EXPECT_EQ(link->transact(read_req(0x4000, 1), reply, code), c.outcome) << c.name;
        EXPECT_EQ(code, c.code) << c.name;
        if (c.outcome == Outcome::Ok) {
            EXPECT_EQ(reply, (std::vector<std::uint16_t>{
                                 static_cast<std::uint16_t>(c.reply[3] << 8 | c.reply[4])}))
                << c.name;
        } else {
            EXPECT_TRUE(reply.empty()) << c.name;
        }
        // Unit 1, function 3, address 0x4000, count 1, then the CRC. It must be the same in every
        // case: a bad reply before it changes nothing in the next request.
        EXPECT_EQ(fake.last_request(),
                  (std::vector<std::uint8_t>{0x01, 0x03, 0x40, 0x00, 0x00, 0x01, 0x91, 0xCA}))
            << c.name;
    }
    // One bad CRC, five replies of BadLength and one timeout make 7. The two real exceptions, 2
    // and 6, add none.
    EXPECT_EQ(link->stats().flushes, 7u) << "each bad or missing frame is drained, exceptions not";

    // A single write's echoed value is passed on as the slave sent it: the
    // device judges it. An echo of other registers answers no write of ours.
    /* Case, write, echo before its CRC, outcome. */
    const struct {
        const char* name;
        ModbusRequest write;
        // Unit, function, address, then the value for 0x06 or the register count for 0x10. Only a
        // differing value is let through; a differing address, count or function is BadLength.
        std::vector<std::uint8_t> echo;
        Outcome outcome;
    } writes[] = {
        {"0x06, another value", write_req(0x4000, {0x0008}, true),
         {0x01, 0x06, 0x40, 0x00, 0x00, 0x09}, Outcome::Ok},
        {"0x06, the next register", write_req(0x4000, {0x0008}, true),
         {0x01, 0x06, 0x40, 0x01, 0x00, 0x08}, Outcome::BadLength},
        {"0x10", write_req(0x4300, {1, 2}, false), {0x01, 0x10, 0x43, 0x00, 0x00, 0x02}, Outcome::Ok},
        {"0x10, the next register", write_req(0x4300, {1, 2}, false),
         {0x01, 0x10, 0x43, 0x01, 0x00, 0x02}, Outcome::BadLength},
        {"0x10, another count", write_req(0x4300, {1, 2}, false),
         {0x01, 0x10, 0x43, 0x00, 0x00, 0x01}, Outcome::BadLength},
        {"0x06 answered as 0x10", write_req(0x4000, {0x0008}, true),
         {0x01, 0x10, 0x40, 0x00, 0x00, 0x01}, Outcome::BadLength},
    };
    for (const auto& w : writes) {
        // The slave has to know when the request is complete. A single write has 8 bytes; a
        // multiple write of two registers has unit, function, address, count, byte count, four
        // data bytes and CRC, 1 + 1 + 2 + 2 + 1 + 4 + 2 = 13.
        fake.answer_next(w.echo, 0, w.write.kind == ModbusRequest::WriteSingle ? 8 : 13);
        std::vector<std::uint16_t> reply;
        int code = 0;
        EXPECT_EQ(link->transact(w.write, reply, code), w.outcome) << w.name;
        if (w.outcome == Outcome::Ok) {
            EXPECT_EQ(reply, (std::vector<std::uint16_t>{static_cast<std::uint16_t>(w.echo[2] << 8 | w.echo[3]),
                                                         static_cast<std::uint16_t>(w.echo[4] << 8 | w.echo[5])}))
                << w.name;
        } else {
            EXPECT_TRUE(reply.empty()) << w.name;
        }
        // The bytes are not needed here; the call waits until the scripted slave has finished with
        // this case.
        fake.last_request();
    }
}

// Reads one whole Modbus TCP request (header and PDU) from s.
std::vector<std::uint8_t> read_tcp_request(int s) {
    // The first six header bytes are the transaction, the protocol and the length, which must be
    // known before the rest can be read.
    std::vector<std::uint8_t> req(6);
    const auto fill = [&](std::size_t from) {
        // TCP may deliver a request in pieces, so the loop goes on until the vector is full. It
        // gives up when the peer closes or an error occurs, and the caller then gets an empty
        // request.
        for (std::size_t got = from; got < req.size();) {
            const ssize_t n = recv(s, req.data() + got, req.size() - got, 0);
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    };
    if (!fill(0)) return {};
    // The length in bytes 4 and 5 counts everything after itself, from the unit id on: a single
    // write says 6 and is 12 bytes long.
    req.resize(6 + static_cast<std::size_t>(req[4] << 8 | req[5]));
    return fill(6) ? req : std::vector<std::uint8_t>{};
}

TEST(LinkTcp, AWritesReplyMustBeItsOwnEchoAndNothingMore) {
    // A scripted TCP slave: takes one connection and answers each write with
    // the proper echo of its request, changed as a case says.
    const int server = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(server, -1);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port was left at 0, so the kernel picks a free one; getsockname() below reads it back
    // for the link.
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Once the socket listens, the kernel completes a connection on its own, so the link can open
    // before the thread reaches accept().
    ASSERT_EQ(listen(server, 1), 0);
    ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len), 0);

    enum Change { None, EarlierTransaction, NextAddress, NextCount, LengthPlus1, TrailingBytes };
    /* Case, single or multiple write, change to the echo, outcome. */
    const struct {
        const char* name;
        bool single;
        Change change;
        Outcome outcome;
    } cases[] = {
        {"its own", true, None, Outcome::Ok},
        {"an earlier transaction", true, EarlierTransaction, Outcome::BadLength},
        {"its own again", true, None, Outcome::Ok},
        {"0x06 echo of the next register", true, NextAddress, Outcome::BadLength},
        {"0x10 echo", false, None, Outcome::Ok},
        {"0x10 echo of the next register", false, NextAddress, Outcome::BadLength},
        {"0x10 echo of one register more", false, NextCount, Outcome::BadLength},
        {"header length one more than came", true, LengthPlus1, Outcome::BadLength},
        {"bytes after the echo", false, TrailingBytes, Outcome::BadLength},
        {"its own at the end", false, None, Outcome::Ok},
    };
    std::thread fake([&] {
        // Only one connection is accepted for all cases. A link that reconnected after a refused
        // echo would get no more answers, so the later good cases also show that it stays on this
        // one.
        const int s = accept(server, nullptr, nullptr);
        for (const auto& c : cases) {
            std::vector<std::uint8_t> echo = read_tcp_request(s);
            // Also taken when the link has closed the connection: the thread ends, and the join
            // below does not hang.
            if (echo.size() < 12) break;
            // A multiple write of three registers is 19 bytes long, and its first 12 are already
            // its proper echo once the length is set back from 13 to 6.
            echo.resize(12);  // header, unit, function, address, value or count
            echo[5] = 6;
            // Adds one to the big-endian word at this place, carrying into the high byte: at 8 it
            // is the address, at 10 the value or count.
            const auto bump = [&](std::size_t at) {
                const int v = (echo[at] << 8 | echo[at + 1]) + 1;
                echo[at] = static_cast<std::uint8_t>(v >> 8);
                echo[at + 1] = static_cast<std::uint8_t>(v);
            };
            switch (c.change) {
            case None: break;
            // One less in the transaction id makes the echo look like the answer to the request
            // before this one, although everything else in it fits.
            case EarlierTransaction: echo[1] = static_cast<std::uint8_t>(echo[1] - 1); break;
            case NextAddress: bump(8); break;
            case NextCount: bump(10); break;
            case LengthPlus1: echo[5] = 7; break;
            // The header still says 6, so the three extra bytes belong to no frame. They must make
            // this reply fail and must not be read as the start of the next one.
            case TrailingBytes: echo.insert(echo.end(), {0x00, 0x00, 0x00}); break;
            }
            EXPECT_EQ(send(s, echo.data(), echo.size(), MSG_NOSIGNAL), static_cast<ssize_t>(echo.size()));
        }
        close(s);
    });
    LinkOptions o;
    o.tcp_host = "127.0.0.1";
    o.tcp_port = ntohs(addr.sin_port);
    o.timeout_ms = kTimeoutMs;
    std::string error;
    auto link = ModbusLink::open(o, error);
    ASSERT_TRUE(link) << error;
    for (const auto& c : cases) {
        const auto req = c.single ? write_req(0x4001, {0x0100}, true)
                                  : write_req(0x4300, {1, 2, 3}, false);
        std::vector<std::uint16_t> reply;
        int code = 0;
        EXPECT_EQ(link->transact(req, reply, code), c.outcome) << c.name;
        if (c.outcome == Outcome::Ok) {
            EXPECT_EQ(reply, (std::vector<std::uint16_t>{static_cast<std::uint16_t>(req.address),
                                                         c.single ? req.values[0] : std::uint16_t{3}}))
                << c.name;
        } else {
            EXPECT_TRUE(reply.empty()) << c.name;
        }
    }
    // The thread refers to cases and server, so it has to end before either goes away.
    fake.join();
    close(server);
}

TEST(SlaveRtu, FindsRequestsAfterNoiseAndAnswersUnknownFunctionsWithException1) {
    ktx6sim::RegisterMap map;
    map.set(0x4000, 0xBEEF);
    ktx6sim::SlaveOptions options;
    options.pty = true;
    ktx6sim::Slave slave(map, options);
    std::string error;
    ASSERT_TRUE(slave.start(error)) << error;
    const int fd = open(slave.pty_path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_NE(fd, -1);
    termios tio{};
    tcgetattr(fd, &tio);
    // Without raw mode, the terminal would alter or echo some of the bytes exchanged below.
    cfmakeraw(&tio);
    tcsetattr(fd, TCSANOW, &tio);
    const auto with_crc = [](std::vector<std::uint8_t> f) {
        const std::uint16_t crc = ScriptedRtuSlave::crc16(f);
        f.push_back(static_cast<std::uint8_t>(crc & 0xFF));
        f.push_back(static_cast<std::uint8_t>(crc >> 8));
        return f;
    };
    // Sends the bytes as they are and returns what comes back, stopping after a second of silence.
    // The number expected only ends the wait early.
    const auto reply_to = [&](const std::vector<std::uint8_t>& bytes, std::size_t expect) {
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        return read_bytes(fd, expect, 1000);
    };
    const auto request = with_crc({0x01, 0x03, 0x40, 0x00, 0x00, 0x01});
    // The register set to 0xBEEF at the top, high byte first: 5 bytes and the CRC, 7 in all.
    const auto answer = with_crc({0x01, 0x03, 0x02, 0xBE, 0xEF});
    /* Case, bytes on the line before the request. */
    const struct {
        const char* name;
        std::vector<std::uint8_t> before;
    } cases[] = {
        {"nothing", {}},
        {"noise", {0x00, 0xFF, 0x10, 0x7E}},
        {"another slave's reply", with_crc({0x02, 0x03, 0x04, 0x01, 0x02, 0x03, 0x04})},
        {"a request for another unit", with_crc({0x05, 0x03, 0x40, 0x00, 0x00, 0x01})},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> bytes = c.before;
        // Noise and request go out in one write, with no pause to mark where the frame begins, so
        // the slave has to find it in the bytes themselves. The frames for units 2 and 5 have a
        // good CRC and must be passed over without a reply.
        bytes.insert(bytes.end(), request.begin(), request.end());
        EXPECT_EQ(reply_to(bytes, answer.size()), answer) << c.name;
    }
    // Report slave id (0x11): a function only silence can end.
    EXPECT_EQ(reply_to(with_crc({0x01, 0x11}), 5), with_crc({0x01, 0x91, 0x01}));
    close(fd);
    slave.stop();
}

// --- the plug-in over the wire ---------------------------------------------------

struct Quiet {
    // Captures what the plug-in prints for as long as the object lives and then throws it away.
    // GoogleTest allows one capture of standard output at a time, so none may be started
    // meanwhile.
    Quiet() { testing::internal::CaptureStdout(); }
    ~Quiet() { testing::internal::GetCapturedStdout(); }
};

TEST_P(LinkTest, APollingRoundOfThePluginRecordsTheMapsRegisters) {
    // Replaces the random contents with believable readings. This and the two settings below come
    // before the slave starts, so that nothing changes the map while it is being served.
    ktx6sim::plausible_values(map_, 7);
    map_.set_pair(0x01B2, 0x00010004);  // a few alarm bits and circuit states
    map_.set(0x4200 + 11, 0x0100);
    start_slave();
    auto link = open_link(link_options());
    ASSERT_TRUE(link);
    KTX6 dev;
    support::Recorder rec;
    // The plug-in needs its framework before the round: the finished record is handed over through
    // the recorder.
    standin::attach(dev, &rec);
    standin::BusCounters counters;
    Quiet quiet;
    ASSERT_EQ(standin::run_round(dev, *link, &counters), Outcome::Ok);
    // A full round is 31 requests. Equal counts of requests and replies mean that no block was
    // asked for twice.
    EXPECT_EQ(counters.requests, 31u);
    EXPECT_EQ(counters.replies, 31u);
    EXPECT_EQ(counters.rounds_completed, 1u);
    const auto sent = rec.of(support::Recorder::SendSP);
    // The whole round ends in one record, the size of KTX6_Data_t, and not in one for each block.
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].bytes.size(), sizeof(KTX6_Data_t));
    for (const auto& block : ktx6::kPollPlan) {
        const auto expected = regs(map_, block.first, block.count);
        std::vector<std::uint16_t> stored(static_cast<std::size_t>(block.count));
        // The plan gives each block's place in the record, where its registers lie in host byte
        // order. They are copied out because a byte buffer promises no alignment for 16-bit
        // access.
        std::memcpy(stored.data(), sent[0].bytes.data() + block.offset, 2 * stored.size());
        EXPECT_EQ(stored, expected) << "block at " << std::hex << block.first;
    }
}

TEST_P(LinkTest, ASilentInstrumentCostsOneTimeoutPerRound) {
    start_slave();
    LinkOptions o = link_options();
    o.unit = 9;  // nobody answers
    auto link = open_link(o);
    ASSERT_TRUE(link);
    KTX6 dev;
    support::Recorder rec;
    standin::attach(dev, &rec);
    standin::BusCounters counters;
    Quiet quiet;
    for (int round = 0; round < 2; ++round)
        EXPECT_EQ(standin::run_round(dev, *link, &counters), Outcome::Timeout);
    // One request a round: the first timeout abandons the round, so the other 30 blocks do not
    // cost a timeout each, and no partly filled record is sent.
    EXPECT_EQ(counters.requests, 2u);
    EXPECT_EQ(counters.timeouts, 2u);
    EXPECT_EQ(counters.rounds_abandoned, 2u);
    EXPECT_EQ(rec.count(support::Recorder::SendSP), 0u);

    link->set_unit(1);  // the next round starts afresh and completes
    EXPECT_EQ(standin::run_round(dev, *link, &counters), Outcome::Ok);
    // 31 more requests, not 30: the new round begins again at the first block and does not resume
    // where the last one gave up.
    EXPECT_EQ(counters.requests, 2u + 31u);
    EXPECT_EQ(rec.count(support::Recorder::SendSP), 1u);
}

INSTANTIATE_TEST_SUITE_P(Wires, LinkTest, testing::Values(Wire::Tcp, Wire::Pty),
                         [](const testing::TestParamInfo<Wire>& info) {
                             // Becomes the end of the test's name, as in Wires/LinkTest.X/Tcp.
                             // GoogleTest wants these names distinct and made of letters, digits
                             // and underscores.
                             return info.param == Wire::Tcp ? "Tcp" : "Pty";
                         });

TEST(LinkOpen, RefusesOptionsItCannotRun) {
    const auto tcp = [] {
        LinkOptions o;
        o.tcp_host = "127.0.0.1";
        return o;
    };
    // Seven copies of options that are otherwise usable, each spoiled in one way only, so that a
    // refusal can be put down to that one setting.
    std::vector<LinkOptions> bad(7, tcp());
    bad[0].tcp_host.clear();                 // no endpoint
    bad[1].serial_device = "/dev/null";      // two endpoints
    bad[2].unit = 0;
    // Modbus gives single units the ids 1 to 247, so 0 and 248 are the nearest values outside.
    bad[3].unit = 248;
    // Function 6 writes a register; reads go out as 3 or 4.
    bad[4].read_function = 6;
    bad[5].timeout_ms = 0;
    bad[6].tcp_port = 0;
    for (std::size_t i = 0; i < bad.size(); ++i) {
        std::string error;
        EXPECT_FALSE(ModbusLink::open(bad[i], error)) << i;
        EXPECT_FALSE(error.empty()) << i;
        // The message has to stay on a single line.
        EXPECT_EQ(error.find('\n'), std::string::npos) << i;
    }
    LinkOptions serial;
    serial.serial_device = "/nonexistent/tty";
    std::string error;
    // These options are well formed, and opening fails only at the device itself. The message must
    // then name the path, so that a user can tell which setting to correct.
    EXPECT_FALSE(ModbusLink::open(serial, error));
    EXPECT_NE(error.find("/nonexistent/tty"), std::string::npos) << error;
}

}  // namespace
