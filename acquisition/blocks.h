// The instrument's register blocks, the one place they are written down: the
// polling round's 31 reads, in order, each stored whole at its place in the
// record, and the groups they form (an incoming line, the circuits of a
// side, their states, ...). The plug-in polls by the plan
// (acquisition/poll_plan.h adds its checks against the record); the
// simulator's register map, ktx6-docgen and the runner's outputs read the
// same tables. Constants only: this header uses nothing else, so folders
// that must not see the framework's contract can read it.
#pragma once

#include <array>
#include <cstddef>

namespace ktx6 {

struct PollBlock {
    int first;           // first register
    int count;           // registers
    std::size_t offset;  // record offset of the first register's word
};

// Step 11 is the first block.
constexpr int kFirstStep = 11;

/* First register, registers, record offset. */
constexpr std::array<PollBlock, 31> kPollPlan = {{
    {0x0100, 84, 4},    {0x0154, 84, 172},  {0x01A8, 4, 340},   {0x01B2, 2, 348},
    {0x01B4, 2, 352},   {0x1000, 108, 356}, {0x1036, 108, 572}, {0x106C, 108, 788},
    {0x10A2, 108, 1004}, {0x10D8, 108, 1220}, {0x110E, 108, 1436}, {0x1144, 108, 1652},
    {0x117A, 108, 1868}, {0x2000, 108, 2084}, {0x2036, 108, 2300}, {0x206C, 108, 2516},
    {0x20A2, 108, 2732}, {0x20D8, 108, 2948}, {0x210E, 108, 3164}, {0x2144, 108, 3380},
    {0x217A, 108, 3596}, {0x4000, 24, 3812}, {0x4200, 24, 3860}, {0x4300, 24, 3908},
    {0x4700, 24, 3956}, {0x6000, 48, 4004}, {0x6300, 48, 4100}, {0x2C00, 24, 4196},
    {0x2D00, 24, 4244}, {0x2900, 48, 4292}, {0x2B00, 48, 4388},
}};

constexpr int kLastStep = kFirstStep + static_cast<int>(kPollPlan.size()) - 1;

// The side of the cabinet a group belongs to.
enum class Side { A, B, Cabinet };

// A group: consecutive blocks of the plan holding one part of the instrument.
struct BlockGroup {
    // "feed_a", "circuit_b.state": what catalogue::Signal::group names
    const char* id;
    const char* label;   // "Feed A incoming line"
    Side side;
    std::size_t first;   // index of its first block in kPollPlan
    std::size_t blocks;  // how many
};

/* Id, label, side, first block, blocks: the plan's blocks in order. */
constexpr BlockGroup kBlockGroups[] = {
    {"feed_a", "Feed A incoming line", Side::A, 0, 1},
    {"feed_b", "Feed B incoming line", Side::B, 1, 1},
    {"cabinet", "Cabinet climate", Side::Cabinet, 2, 1},
    {"feed_a.alarm", "Feed A alarm word", Side::A, 3, 1},
    {"feed_b.alarm", "Feed B alarm word", Side::B, 4, 1},
    {"circuit_a", "Side A circuits, three per block", Side::A, 5, 8},
    {"circuit_b", "Side B circuits, three per block", Side::B, 13, 8},
    {"circuit_a.state", "Side A circuit state words", Side::A, 21, 1},
    {"circuit_b.state", "Side B circuit state words", Side::B, 22, 1},
    {"circuit_a.energy_meter", "Side A circuit energy meters", Side::A, 23, 1},
    {"circuit_b.energy_meter", "Side B circuit energy meters", Side::B, 24, 1},
    {"circuit_a.branch_current", "Side A circuit currents", Side::A, 25, 1},
    {"circuit_b.branch_current", "Side B circuit currents", Side::B, 26, 1},
    {"circuit_a.temperature", "Side A circuit temperatures", Side::A, 27, 1},
    {"circuit_b.temperature", "Side B circuit temperatures", Side::B, 28, 1},
    {"circuit_a.switch_voltage", "Side A circuit switch voltages", Side::A, 29, 1},
    {"circuit_b.switch_voltage", "Side B circuit switch voltages", Side::B, 30, 1},
};

struct RegisterSpan {
    int first;
    int count;
};

// Registers the instrument answers that no block reads: the unused words
// between the climate block and the alarm words, so one read of 0x0100 to
// 0x01B5 is answered whole.
constexpr RegisterSpan kUnreadRegisters[] = {{0x01AC, 6}};

namespace blocks {

constexpr bool same(const char* a, const char* b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

// The group of that id; null for an id that is none.
constexpr const BlockGroup* find_group(const char* id) {
    for (const auto& g : kBlockGroups)
        if (same(g.id, id)) return &g;
    return nullptr;
}

// The first register of a group; an id that is none does not compile where
// the register is a constant.
constexpr int first_register(const char* id) {
    return find_group(id) ? kPollPlan[find_group(id)->first].first
                          : throw "no block group of that id";
}

// The register read into the record word at `offset`; -1 for a word no block reads.
constexpr int register_at(std::size_t offset) {
    for (const auto& b : kPollPlan)
        if (offset >= b.offset && offset < b.offset + 2 * static_cast<std::size_t>(b.count))
            return b.first + static_cast<int>((offset - b.offset) / 2);
    return -1;
}

// The group of the block at `index` in the plan; null past its end.
constexpr const BlockGroup* group_of_block(std::size_t index) {
    for (const auto& g : kBlockGroups)
        if (index >= g.first && index < g.first + g.blocks) return &g;
    return nullptr;
}

constexpr bool groups_tile_plan() {
    std::size_t next = 0;
    for (const auto& g : kBlockGroups) {
        if (g.first != next || g.blocks == 0) return false;
        next += g.blocks;
    }
    return next == kPollPlan.size();
}

}  // namespace blocks

static_assert(blocks::groups_tile_plan(), "the groups hold every block of the plan once, in order");

}  // namespace ktx6
