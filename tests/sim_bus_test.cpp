// The simulator as a bus of several instruments: each unit with its own
// registers and readings, and one unit failed through the control file while
// the framework's pass polls them all over a pseudo-terminal.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "acquisition/poll_plan.h"
#include "host/runtime/link.h"
#include "sim/simulator.h"
#include "standin/bus.h"
#include "support/device_fixture.h"

namespace {

using standin::Outcome;

// Replaces the control file whole, as docs/ktx6-sim.md asks, so that the
// simulator sees a new file.
void put_control(const std::string& path, const std::string& text) {
    const std::string part = path + ".part";
    std::ofstream(part) << text;
    ASSERT_EQ(std::rename(part.c_str(), path.c_str()), 0);
}

// The record's register blocks, as a round over `map` leaves them.
std::vector<unsigned char> blocks_of(const ktx6sim::RegisterMap& map) {
    std::vector<unsigned char> out(ktx6::kRecordSize, 0);
    for (const auto& b : ktx6::kPollPlan)
        for (int i = 0; i < b.count; ++i) {
            const std::uint16_t w = map.get(b.first + i);
            std::memcpy(out.data() + b.offset + 2 * i, &w, 2);
        }
    return out;
}

std::vector<unsigned char> blocks_of(const ProbeKTX6& dev) {
    std::vector<unsigned char> out(ktx6::kRecordSize, 0);
    for (const auto& b : ktx6::kPollPlan)
        std::memcpy(out.data() + b.offset, dev.record() + b.offset, 2 * static_cast<std::size_t>(b.count));
    return out;
}

// The pass selects each unit's id on the one link.
struct SelectUnit : standin::PassHooks {
    explicit SelectUnit(standin::ModbusLink& l) : link(l) {}
    void before_round(standin::Unit& u, unsigned long) override { link.set_unit(u.unit); }
    standin::ModbusLink& link;
};

struct Bus : ::testing::Test {
    // One of its own: CTest runs the tests side by side.
    std::string control = testing::TempDir() + "ktx6-sim-bus-control-" + std::to_string(getpid());
    std::vector<std::string> notices;
    std::unique_ptr<ktx6sim::Simulator> sim;
    std::unique_ptr<standin::ModbusLink> link;
    ProbeKTX6 dev1, dev3;
    standin::Unit u1, u3;
    std::vector<standin::Unit*> units{&u1, &u3};

    void SetUp() override {
        std::remove(control.c_str());
        ktx6sim::SimulatorOptions o;
        o.slave.pty = true;
        o.slave.baud = 115200;
        o.slave.units = {1, 3};
        o.first_round = 17;
        o.control = control;
        o.notice = [this](const std::string& line) { notices.push_back(line); };
        sim = std::make_unique<ktx6sim::Simulator>(o);
        std::string error;
        ASSERT_TRUE(sim->start(error)) << error;
        standin::LinkOptions lo;
        lo.serial_device = sim->pty_path();
        lo.baud = 115200;
        lo.timeout_ms = 300;
        link = standin::ModbusLink::open(lo, error);
        ASSERT_TRUE(link) << error;
        u1.unit = 1;
        u1.device = &dev1;
        u3.unit = 3;
        u3.device = &dev3;
        printed([&] {
            dev1.Init({}, 11, Json::Value());
            dev3.Init({}, 13, Json::Value());
        });
    }
    void TearDown() override {
        link.reset();
        if (sim) sim->stop();
        std::remove(control.c_str());
    }
    standin::TimedRound pass(unsigned long round) {
        SelectUnit hooks(*link);
        standin::TimedRound t;
        printed([&] { t = standin::run_pass(units, *link, round, hooks); });
        return t;
    }
};

TEST_F(Bus, EachUnitIsAnInstrumentOfItsOwn) {
    ASSERT_EQ(pass(1).outcome, Outcome::Ok);
    EXPECT_EQ(blocks_of(dev1), blocks_of(*sim->map_of(1)));
    EXPECT_EQ(blocks_of(dev3), blocks_of(*sim->map_of(3)));
    EXPECT_NE(blocks_of(dev1), blocks_of(dev3)) << "two units, two sets of readings";

    // A write to unit 3 lands in unit 3 alone, and stays there as its readings move.
    standin::BusCounters counters;
    link->set_unit(3);
    standin::WriteOutcome w;
    printed([&] { w = standin::write_registers(dev3, *link, counters, 0x1000, {0, 1234}); });
    EXPECT_EQ(w.result, standin::kWriteConfirmed);
    ASSERT_EQ(pass(2).outcome, Outcome::Ok);
    EXPECT_EQ(sim->map_of(3)->get(0x1001), 1234);
    EXPECT_NE(sim->map_of(1)->get(0x1001), 1234);
    EXPECT_EQ(blocks_of(dev1), blocks_of(*sim->map_of(1)));
    EXPECT_EQ(blocks_of(dev3), blocks_of(*sim->map_of(3)));

    // So does a control line for one unit; one for no unit sets every unit.
    put_control(control, "unit 1: alarm A:5 on\nset 0x01A8=40\n");
    ASSERT_EQ(pass(3).outcome, Outcome::Ok);
    EXPECT_EQ(sim->map_of(1)->get(ktx6sim::kAlarmWords[0] + 1) & 0x10, 0x10);
    EXPECT_EQ(sim->map_of(3)->get(ktx6sim::kAlarmWords[0] + 1) & 0x10, 0);
    EXPECT_EQ(sim->map_of(1)->get(0x01A8), 40);
    EXPECT_EQ(sim->map_of(3)->get(0x01A8), 40);
}

// A unit failed alone: its rounds are abandoned on the failure the control
// file names, the other unit's rounds complete as before, and it comes back
// once the line is gone.
TEST_F(Bus, OneFailedUnitLeavesTheOtherPolling) {
    const struct {
        const char* line;
        Outcome outcome;
        int code;
    } cases[] = {
        {"unit 3: no-reply", Outcome::Timeout, 0},
        {"unit 3: exception:code=6", Outcome::Exception, 6},
        {"unit 3: exception:address=0x2C00", Outcome::Exception, 4},
    };
    unsigned long round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        put_control(control, std::string(c.line) + "\n");
        const unsigned long done1 = u1.completed, done3 = u3.completed;
        const standin::TimedRound t = pass(++round);
        EXPECT_NE(t.outcome, Outcome::Ok);
        EXPECT_EQ(u1.last, Outcome::Ok);
        EXPECT_EQ(u1.completed, done1 + 1);
        EXPECT_EQ(blocks_of(dev1), blocks_of(*sim->map_of(1)));
        EXPECT_EQ(u3.last, c.outcome);
        EXPECT_EQ(u3.completed, done3);
        EXPECT_EQ(u3.failure.exception_code, c.code);
    }
    EXPECT_EQ(u1.counters.timeouts + u1.counters.exceptions, 0u);
    EXPECT_EQ(u1.counters.rounds_completed, 3u);

    std::remove(control.c_str());
    EXPECT_EQ(pass(++round).outcome, Outcome::Ok);
    EXPECT_EQ(u3.completed, 1u);
    EXPECT_EQ(blocks_of(dev3), blocks_of(*sim->map_of(3)));
    EXPECT_NE(std::find(notices.begin(), notices.end(), "control file: 1 fault"), notices.end());
}

}  // namespace
