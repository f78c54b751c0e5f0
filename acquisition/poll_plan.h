// The polling round: 31 register reads, in order, each stored whole at its
// place in the record. Step 11 is the first block; the table is the only
// place where the plan is written down.
#pragma once

#include <array>
#include <cstddef>

#include "acquisition/record.h"

namespace ktx6 {

struct PollBlock {
    int first;           // first register
    int count;           // registers
    std::size_t offset;  // record offset of the first register's word
};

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

namespace detail {
constexpr bool plan_tiles_record() {
    std::size_t next = offsetof(KTX6_Data_t, inline_a);
    for (const auto& b : kPollPlan) {
        if (b.offset != next) return false;
        next += 2 * static_cast<std::size_t>(b.count);
    }
    return next == offsetof(KTX6_Data_t, time);
}
// A read reply carries at most SPModbus::kMaxReplyRegisters (125) registers.
constexpr bool plan_fits_requests() {
    for (const auto& b : kPollPlan)
        if (b.count < 1 || b.count > static_cast<int>(SPModbus::kMaxReplyRegisters) ||
            b.first + b.count > 0x10000)
            return false;
    return true;
}
constexpr int largest_block() {
    int largest = 0;
    for (const auto& b : kPollPlan) largest = b.count > largest ? b.count : largest;
    return largest;
}
}  // namespace detail

static_assert(detail::plan_tiles_record(), "blocks fill bytes 4..4483 without gap or overlap");
static_assert(detail::plan_fits_requests(),
              "every block fits one read request: 1 to 125 registers, within 0..0xFFFF");
static_assert(detail::largest_block() == 108,
              "the largest block is a circuit area of 108 registers (216 record bytes)");
static_assert(kLastStep == 41);

}  // namespace ktx6
