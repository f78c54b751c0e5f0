// The simulator's energies follow its power, and the control file moves them.
#include <gtest/gtest.h>

#include <cstdint>

#include "sim/control.h"
#include "sim/readings.h"

using namespace ktx6sim;

namespace {

std::int32_t pair(const RegisterMap& m, int reg) {
    return static_cast<std::int32_t>(std::uint32_t{m.get(reg)} << 16 | m.get(reg + 1));
}
constexpr int kLineA = 0x0100;
constexpr int circuit(int n) { return 0x1000 + 18 * (n - 1); }

TEST(SimEnergy, EachEnergyIsItsPowerOverTheTime) {
    RegisterMap map;
    plausible_values(map, 1);
    EnergyMeters meters;
    meters.take_from(map);
    const std::int32_t phase_a = pair(map, kLineA + 2 * 26);
    const std::uint16_t word = map.get(circuit(7) + 12);
    const std::int32_t meter = pair(map, 0x4300 + 2 * 6);
    meters.advance(map, 3600);  // an hour: W × 3600 s in 0.01 kWh is W / 10
    const double line_w = pair(map, kLineA + 2 * 10);
    const double circuit_w = pair(map, circuit(7) + 4);
    EXPECT_NEAR(pair(map, kLineA + 2 * 26) - phase_a, line_w / 10, 1);
    EXPECT_NEAR(map.get(circuit(7) + 12) - word, circuit_w / 10, 1);
    EXPECT_NEAR(pair(map, 0x4300 + 2 * 6) - meter, circuit_w / 10, 1);
    std::int64_t sum = 0;
    for (int k = 0; k < 3; ++k) sum += pair(map, kLineA + 2 * (26 + k));
    EXPECT_EQ(pair(map, kLineA + 2 * 29), sum);
}

TEST(SimEnergy, WrapResetAndSpikeFromTheControlFile) {
    ControlContent content;
    std::string error;
    for (const char* line : {"energy A:3 wrap", "energy b:3 reset", "energy A spike"})
        ASSERT_TRUE(parse_control_line(line, true, content, error)) << line << ": " << error;
    ASSERT_EQ(content.commands.size(), 3u);
    for (const char* bad : {"energy C:3 wrap", "energy A:25 reset", "energy A:3", "energy A:3 melt"}) {
        ControlContent none;
        EXPECT_FALSE(parse_control_line(bad, true, none, error)) << bad;
        EXPECT_NE(error.find("energy"), std::string::npos) << error;
    }
    RegisterMap map;
    plausible_values(map, 1);
    EnergyMeters meters;
    meters.take_from(map);
    meters.advance(map, 1);  // the power to count on
    for (const auto& c : content.commands) ASSERT_TRUE(meters.apply(c.energy, c.side, c.number));
    meters.advance(map, 0);
    // A minute of its power short of the turn of the word, which then turns over.
    EXPECT_GT(map.get(circuit(3) + 12), 65500);
    meters.advance(map, 600);
    EXPECT_LT(map.get(circuit(3) + 12), 100);
    // Reset: what 600 s of its power counted since 0.
    const double b3_w = pair(map, 0x2000 + 18 * 2 + 4);
    EXPECT_NEAR(map.get(0x2000 + 18 * 2 + 12), b3_w * 600 / 36000, 1);
    // The spike was served once (at the first advance); the second shows the true count.
    EXPECT_NEAR(pair(map, kLineA + 2 * 26), meters.line_count(0, 26), 1);
}

TEST(SimEnergy, ASpikeIsServedOnceAndTheTrueCountAfter) {
    RegisterMap map;
    plausible_values(map, 1);
    EnergyMeters meters;
    meters.take_from(map);
    const std::uint16_t before = map.get(circuit(5) + 12);
    ASSERT_TRUE(meters.apply(EnergyMeters::Action::Spike, 0, 5));
    meters.advance(map, 1);
    EXPECT_GT(map.get(circuit(5) + 12) - before, 20000);
    meters.advance(map, 1);
    EXPECT_LE(map.get(circuit(5) + 12) - before, 1);
    EXPECT_FALSE(meters.apply(EnergyMeters::Action::Reset, 2, 1));
    EXPECT_FALSE(meters.apply(EnergyMeters::Action::Reset, 0, 25));
}

}  // namespace
