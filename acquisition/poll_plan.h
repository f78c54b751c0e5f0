// The polling round's plan (acquisition/blocks.h), checked against the
// record it fills and the read limit of one request.
#pragma once

#include <cstddef>

#include "acquisition/blocks.h"
#include "acquisition/record.h"

namespace ktx6 {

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
