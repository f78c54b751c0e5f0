// The runner library's objects as a second bus would use them: two sets of
// devices, instruments and poll loops in one process, each on its own
// in-memory instrument, each stopped by its own token.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/runtime/memory_transport.h"
#include "runner/devices.h"
#include "runner/exit_status.h"
#include "runner/poll_loop.h"
#include "sim/register_map.h"

namespace {

using namespace ktx6host;

standin::PluginLoader& plugin() {
    static standin::PluginLoader loader;
    static bool loaded = [] {
        std::string error;
        return loader.load(KTX6_PLUGIN_PATH, error);
    }();
    EXPECT_TRUE(loaded);
    return loader;
}

// An instrument on an ideal wire, counting the unit ids it was pointed at.
class MemoryInstrument : public Instrument {
public:
    explicit MemoryInstrument(ktx6sim::RegisterMap& map) : transport_(map) {
        transport_.keep_log = true;
    }
    standin::Transport& transport() override { return transport_; }
    std::string description() const override { return "memory"; }
    void set_unit(int unit) override { units.push_back(unit); }
    void set_interrupt(const std::atomic<int>*) override {}
    std::size_t requests() const { return transport_.log.size(); }
    std::vector<int> units;

private:
    standin::MemoryTransport transport_;
};

// One bus: its map, instrument, devices, pass times and alarm events.
struct Bus {
    ktx6sim::RegisterMap map;
    std::unique_ptr<MemoryInstrument> instrument;
    PolledList polled;
    standin::RoundTimes pass_times;
    std::vector<std::string> events;  // "data id: raised|cleared alarm id"
    int passes = 0;

    Bus(std::uint32_t seed, std::vector<int> units, std::uint32_t data_id, int alarm_a_bits) {
        map.fill_random(seed);
        // Only the alarms asked for are raised: the other words are clear.
        for (int side = 0; side < 2; ++side) {
            map.set_pair(ktx6sim::kAlarmWords[side], side == 0 ? alarm_a_bits : 0);
            for (int c = 0; c < ktx6sim::kCircuitsPerSide; ++c) map.set(ktx6sim::kStateWords[side] + c, 0);
        }
        instrument = std::make_unique<MemoryInstrument>(map);
        BusDevices devices;
        devices.units = std::move(units);
        devices.data_id = data_id;
        std::string error;
        int status = 0;
        EXPECT_TRUE(make_devices(devices, plugin(), polled, error, status)) << error;
        for (auto& p : polled) {
            const std::uint32_t id = p->bus.data_id;
            p->events.listen([this, id](const AlarmEvent& e) {
                events.push_back(std::to_string(id) + ": " + (e.raised ? "raised " : "cleared ") + e.id);
            });
        }
    }

    PollLoop loop(unsigned long rounds, std::function<bool()> more = nullptr) {
        PollSettings settings;
        settings.interval = 0;
        settings.rounds = rounds;
        PollHooks hooks;
        hooks.after_pass = [this, more](const PolledList&) {
            ++passes;
            return more ? more() : true;
        };
        hooks.say = [](const std::string& line) { ADD_FAILURE() << line; };
        return PollLoop(polled, *instrument, pass_times, settings, std::move(hooks));
    }
};

TEST(RunnerLibrary, TwoBusesPollInTwoThreadsEachWithItsOwnState) {
    testing::internal::CaptureStdout();  // the plug-in's diagnostics
    Bus a(1, {1, 2}, 1, 0x1);            // two units, alarm 1 of side A raised
    Bus b(2, {7}, 100, 0);               // one unit, nothing raised
    StopSource stop_a, stop_b;
    int status_a = -1, status_b = -1;
    // Bus A polls for ever and is stopped by its own token after its 4th pass.
    std::thread ta([&] {
        status_a = a.loop(0, [&] {
            if (a.passes == 4) stop_a.request_stop();
            return true;
        }).run(stop_a.token());
    });
    std::thread tb([&] { status_b = b.loop(3).run(stop_b.token()); });
    ta.join();
    tb.join();
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(status_a, kOk);
    EXPECT_EQ(status_b, kOk);
    EXPECT_EQ(a.passes, 4);
    EXPECT_EQ(b.passes, 3);
    ASSERT_EQ(a.polled.size(), 2u);
    ASSERT_EQ(b.polled.size(), 1u);
    EXPECT_EQ(a.polled[0]->bus.completed, 4u);
    EXPECT_EQ(a.polled[1]->bus.completed, 4u);
    EXPECT_EQ(b.polled[0]->bus.completed, 3u);
    EXPECT_EQ(a.polled[1]->bus.data_id, 2u);
    EXPECT_EQ(b.polled[0]->bus.data_id, 100u);
    // Each loop drove its own instrument only: 31 blocks per device and round.
    EXPECT_EQ(a.instrument->requests(), 4u * 2u * 31u);
    EXPECT_EQ(b.instrument->requests(), 3u * 31u);
    EXPECT_EQ(a.instrument->units, (std::vector<int>{1, 2, 1, 2, 1, 2, 1, 2}));
    EXPECT_EQ(b.instrument->units, (std::vector<int>{7, 7, 7}));
    // Each device's alarm events are its own: one raise per unit of bus A, in
    // its first round, and none on bus B.
    ASSERT_EQ(a.events.size(), 2u);
    EXPECT_EQ(a.events[0].rfind("1: ", 0), 0u) << a.events[0];
    EXPECT_EQ(a.events[1].rfind("2: ", 0), 0u) << a.events[1];
    EXPECT_NE(a.events[0].find(": raised "), std::string::npos) << a.events[0];
    EXPECT_TRUE(b.events.empty());
}

TEST(RunnerLibrary, AStopBeforeTheFirstRoundGivesTheSignalsStatus) {
    testing::internal::CaptureStdout();
    Bus a(3, {1}, 1, 0);
    StopSource stop;
    stop.request_stop(SIGTERM);
    std::vector<std::string> said;
    PollSettings settings;
    settings.rounds = 0;
    PollHooks hooks;
    hooks.say = [&said](const std::string& line) { said.push_back(line); };
    PollLoop loop(a.polled, *a.instrument, a.pass_times, settings, std::move(hooks));
    EXPECT_EQ(loop.run(stop.token()), 128 + SIGTERM);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(said, (std::vector<std::string>{"interrupted before the first round"}));
    EXPECT_EQ(a.instrument->requests(), 0u);
}

}  // namespace
