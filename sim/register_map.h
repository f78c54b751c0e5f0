// The KTX6 instrument's register map as a writable model, addressed by
// register number: what the simulator serves. Which registers it answers
// comes from the instrument's blocks (acquisition/blocks.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <vector>

#include "acquisition/blocks.h"
#include "modbus/limits.h"

namespace ktx6sim {

using RegisterRange = ktx6::RegisterSpan;

namespace detail {

constexpr std::size_t kSpans = ktx6::kPollPlan.size() + std::size(ktx6::kUnreadRegisters);

// The blocks of the plan and the registers it leaves unread, by address.
constexpr std::array<RegisterRange, kSpans> sorted_spans() {
    std::array<RegisterRange, kSpans> spans{};
    std::size_t n = 0;
    for (const auto& b : ktx6::kPollPlan) spans[n++] = {b.first, b.count};
    for (const auto& u : ktx6::kUnreadRegisters) spans[n++] = u;
    for (std::size_t i = 1; i < n; ++i)
        for (std::size_t j = i; j > 0 && spans[j].first < spans[j - 1].first; --j) {
            const RegisterRange t = spans[j];
            spans[j] = spans[j - 1];
            spans[j - 1] = t;
        }
    return spans;
}

// The spans joined where they adjoin or overlap (a side's circuit blocks
// overlap by 54 registers); with `out`, written there too. How many ranges
// they make.
template <std::size_t N>
constexpr std::size_t join(std::array<RegisterRange, N>* out) {
    const auto spans = sorted_spans();
    RegisterRange cur = spans[0];
    std::size_t n = 0;
    for (std::size_t i = 1; i <= spans.size(); ++i) {
        if (i < spans.size() && spans[i].first <= cur.first + cur.count) {
            const int end = spans[i].first + spans[i].count;
            if (end > cur.first + cur.count) cur.count = end - cur.first;
            continue;
        }
        if (out) (*out)[n] = cur;
        ++n;
        if (i < spans.size()) cur = spans[i];
    }
    return n;
}

template <std::size_t N>
constexpr std::array<RegisterRange, N> joined() {
    std::array<RegisterRange, N> out{};
    join(&out);
    return out;
}

}  // namespace detail

/* Every range the instrument answers, by address: the blocks of the poll
   plan and the registers it leaves unread, joined where they meet (the
   incoming lines with the climate and alarm words, each side's circuit
   areas, then one range per block). */
constexpr auto kMapRanges =
    detail::joined<detail::join<1>(nullptr)>();

// Register numbers of the incoming-line alarm words (two registers each, the
// first holding alarms 17-32) and of the first circuit state word, per side.
constexpr int kAlarmWords[2] = {ktx6::blocks::first_register("feed_a.alarm"),
                                ktx6::blocks::first_register("feed_b.alarm")};
constexpr int kStateWords[2] = {ktx6::blocks::first_register("circuit_a.state"),
                                ktx6::blocks::first_register("circuit_b.state")};
constexpr int kAlarmsPerSide = 32;
constexpr int kCircuitsPerSide = 24;

// Whether every register from first to first+count-1 is one the instrument answers.
bool in_map(int first, int count);

// The exception code for an address outside the map.
constexpr int kIllegalDataAddress = modbus::kIllegalDataAddress;

class RegisterMap {
public:
    RegisterMap();

    // Whether every register from first to first+count-1 is in the map.
    bool contains(int first, int count) const;
    std::uint16_t get(int reg) const;
    void set(int reg, std::uint16_t value);
    void set_pair(int reg, std::int32_t value);  // two registers, high half first

    // False (and nothing read or changed) when a register lies outside the map.
    bool read(int first, int count, std::vector<std::uint16_t>& out) const;
    bool write(int first, const std::uint16_t* values, int count);

    // Every mapped register random, reproducibly.
    void fill_random(std::uint32_t seed);

private:
    mutable std::mutex mutex_;
    std::vector<std::uint16_t> regs_;
    std::vector<bool> mapped_;
};

}  // namespace ktx6sim
