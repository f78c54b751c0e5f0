// Writes asked for while a bus is polled go at the next request boundary:
// between two requests of the round in progress, or while the loop waits
// for its next pass, through the plug-in's I/O control as the framework's
// own writes, and the plug-in's confirmation decides.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/runtime/memory_transport.h"
#include "acquisition/blocks.h"
#include "runner/devices.h"
#include "runner/exit_status.h"
#include "runner/poll_loop.h"
#include "sim/register_map.h"

namespace {

using namespace ktx6host;
using standin::ModbusRequest;

standin::PluginLoader& plugin() {
    static standin::PluginLoader loader;
    static bool loaded = [] {
        std::string error;
        return loader.load(KTX6_PLUGIN_PATH, error);
    }();
    EXPECT_TRUE(loaded);
    return loader;
}

// One request on the wire, with the unit it went to.
struct Logged {
    int unit;
    ModbusRequest::Kind kind;
    int address;
};

// An ideal wire that logs each request with its unit, and calls `on_request`
// with the count so far before answering (where a test asks for a write).
class LoggingInstrument : public Instrument, public standin::Transport {
public:
    explicit LoggingInstrument(ktx6sim::RegisterMap& map) : memory_(map) {}
    standin::Transport& transport() override { return *this; }
    std::string description() const override { return "memory"; }
    void set_unit(int unit) override { unit_ = unit; }
    void set_interrupt(const std::atomic<int>*) override {}
    standin::Outcome transact(const ModbusRequest& req, std::vector<std::uint16_t>& reply,
                              int& exception_code) override {
        log.push_back({unit_, req.kind, req.address});
        if (on_request) on_request(log.size());
        return memory_.transact(req, reply, exception_code);
    }
    std::vector<Logged> log;
    std::function<void(std::size_t)> on_request;

private:
    standin::MemoryTransport memory_;
    int unit_ = 0;
};

struct WriteBus {
    ktx6sim::RegisterMap map;
    LoggingInstrument instrument{map};
    PolledList polled;
    standin::RoundTimes pass_times;
    WriteQueue writes;
    int passes = 0;

    explicit WriteBus(std::vector<int> units) {
        map.fill_random(7);
        BusDevices devices;
        devices.units = std::move(units);
        devices.data_id = 10;  // units 1, 2, 3 are data ids 10, 11, 12
        std::string error;
        int status = 0;
        EXPECT_TRUE(make_devices(devices, plugin(), polled, error, status)) << error;
    }

    int run(unsigned long rounds, double interval, std::function<bool()> after_pass = nullptr) {
        PollSettings settings;
        settings.interval = interval;
        settings.rounds = rounds;
        settings.writes = &writes;
        PollHooks hooks;
        hooks.after_pass = [this, after_pass](const PolledList&) {
            ++passes;
            return after_pass ? after_pass() : true;
        };
        hooks.say = [](const std::string& line) { ADD_FAILURE() << line; };
        StopSource stop;
        stop_ = &stop;
        PollLoop loop(polled, instrument, pass_times, settings, std::move(hooks));
        const int status = loop.run(stop.token());
        writes.close();
        return status;
    }

    WriteJob job(std::uint32_t data_id, int address, std::vector<std::uint16_t> values,
                 std::vector<WriteDone>& done, bool stop_after = false) {
        WriteJob j;
        j.data_id = data_id;
        j.address = address;
        j.values = std::move(values);
        j.verify = true;
        j.done = [this, &done, stop_after](const WriteDone& d) {
            done.push_back(d);
            if (stop_after) stop_->request_stop();
        };
        return j;
    }

    StopSource* stop_ = nullptr;
};

constexpr int kRegister = 0x4000;

TEST(BusWrites, AWriteAskedMidRoundGoesAtTheNextRequestBoundary) {
    testing::internal::CaptureStdout();  // the plug-in's diagnostics
    /* The unit written (data id), and whether it is the one whose round runs. */
    const struct {
        const char* name;
        std::uint32_t data_id;
        int unit;
    } cases[] = {{"another unit", 12, 3}, {"the unit whose round runs", 10, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBus bus({1, 2, 3});
        std::vector<WriteDone> done;
        // Asked for while unit 1's fifth read is on the wire.
        bus.instrument.on_request = [&](std::size_t n) {
            if (n == 5) {
                EXPECT_TRUE(bus.writes.push(bus.job(c.data_id, kRegister, {4660}, done)));
            }
        };
        EXPECT_EQ(bus.run(1, 0), kOk);
        ASSERT_EQ(done.size(), 1u);
        EXPECT_TRUE(done[0].found);
        EXPECT_EQ(done[0].write.result, standin::kWriteConfirmed);
        EXPECT_EQ(done[0].read_back, (std::vector<std::uint16_t>{4660}));
        EXPECT_EQ(bus.map.get(kRegister), 4660);
        const auto& log = bus.instrument.log;
        // Right after the fifth read's reply, the write, to its unit, then
        // its read-back: not behind the pass.
        ASSERT_GT(log.size(), 7u);
        EXPECT_EQ(log[5].kind, ModbusRequest::WriteSingle);
        EXPECT_EQ(log[5].unit, c.unit);
        EXPECT_EQ(log[5].address, kRegister);
        EXPECT_EQ(log[6].kind, ModbusRequest::Read);
        EXPECT_EQ(log[6].address, kRegister);
        // Unit 1's round goes on, or, its step machine taken by the write,
        // starts again at its first block; every unit completes the pass.
        EXPECT_EQ(log[7].unit, 1);
        EXPECT_EQ(log[7].address, c.unit == 1 ? 0x0100 : ktx6::kPollPlan[5].first);
        const std::size_t reads = 3 * 31 + (c.unit == 1 ? 5 : 0);
        EXPECT_EQ(log.size(), reads + 2);
        for (const auto& p : bus.polled) {
            EXPECT_EQ(p->bus.completed, 1u) << p->bus.unit;
            EXPECT_EQ(p->bus.counters.rounds_abandoned, 0u) << p->bus.unit;
        }
    }
    testing::internal::GetCapturedStdout();
}

TEST(BusWrites, BetweenPassesAWriteGoesAtOnceNotAtTheNextPass) {
    testing::internal::CaptureStdout();
    WriteBus bus({1, 2});
    std::vector<WriteDone> done;
    // Asked for after the first pass, with the next one an hour away; the
    // write stops the run once done.
    const int status = bus.run(2, 3600, [&] {
        if (bus.passes == 1) {
            EXPECT_TRUE(bus.writes.push(bus.job(11, kRegister, {1, 2, 3}, done, true)));
        }
        return true;
    });
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, kOk);
    EXPECT_EQ(bus.passes, 1);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].write.result, standin::kWriteConfirmed);
    EXPECT_EQ(done[0].read_back, (std::vector<std::uint16_t>{1, 2, 3}));
    ASSERT_EQ(bus.instrument.log.size(), 2u * 31 + 2);
    EXPECT_EQ(bus.instrument.log[62].kind, ModbusRequest::WriteMultiple);
    EXPECT_EQ(bus.instrument.log[62].unit, 2);
}

TEST(BusWrites, AWriteToADataIdTheBusDoesNotPollIsAnsweredNotFound) {
    testing::internal::CaptureStdout();
    WriteBus bus({1});
    std::vector<WriteDone> done;
    bus.instrument.on_request = [&](std::size_t n) {
        if (n == 1) bus.writes.push(bus.job(99, kRegister, {1}, done));
    };
    EXPECT_EQ(bus.run(1, 0), kOk);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_FALSE(done[0].found);
    EXPECT_EQ(bus.instrument.log.size(), 31u) << "nothing went on the wire for it";
    // A closed queue takes no more.
    EXPECT_FALSE(bus.writes.push(bus.job(10, kRegister, {1}, done)));
}

// A pass stopped part way shows only the rounds it made: a unit it did
// not reach has no fresh snapshot (the last pass's is not shown again).
TEST(PassStop, AUnitThePassDidNotReachIsNotShownAgain) {
    testing::internal::CaptureStdout();
    WriteBus bus({1, 2});
    std::vector<std::vector<bool>> fresh;  // each pass's units
    bus.instrument.on_request = [&](std::size_t n) {
        if (n == 2 * 31 + 5) bus.stop_->request_stop();  // in unit 1's round of pass 2
    };
    bus.run(0, 0, [&] {
        fresh.push_back({bus.polled[0]->bus.fresh, bus.polled[1]->bus.fresh});
        return true;
    });
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(fresh.size(), 2u);
    EXPECT_EQ(fresh[0], (std::vector<bool>{true, true}));
    EXPECT_EQ(fresh[1], (std::vector<bool>{true, false})) << "unit 2 was not polled in pass 2";
}

}  // namespace
