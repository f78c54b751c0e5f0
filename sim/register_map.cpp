/*
 * Holds all 65536 register words in one flat array beside a mask of the ones the instrument
 * answers. The single-register calls check nothing but the array's bounds, while the block calls
 * refuse a range that touches an unmapped register. One mutex guards the words.
 */
#include "sim/register_map.h"

#include <random>

namespace ktx6sim {

RegisterMap::RegisterMap() : regs_(0x10000, 0), mapped_(0x10000, false) {
    for (const auto& r : kMapRanges)
        for (int i = 0; i < r.count; ++i) mapped_[r.first + i] = true;
}

bool RegisterMap::contains(int first, int count) const {
    if (first < 0 || count < 1 || first + count > 0x10000) return false;
    for (int i = 0; i < count; ++i)
        if (!mapped_[first + i]) return false;
    return true;
}

std::uint16_t RegisterMap::get(int reg) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return regs_.at(reg);
}

void RegisterMap::set(int reg, std::uint16_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    regs_.at(reg) = value;
}

// Takes the lock twice through set, so it must not be called with mutex_ held.
void RegisterMap::set_pair(int reg, std::int32_t value) {
    const auto v = static_cast<std::uint32_t>(value);
    set(reg, static_cast<std::uint16_t>(v >> 16));
    set(reg + 1, static_cast<std::uint16_t>(v & 0xffff));
}

bool RegisterMap::read(int first, int count, std::vector<std::uint16_t>& out) const {
    // Runs before the lock: mapped_ does not change after the constructor.
    if (!contains(first, count)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    out.assign(regs_.begin() + first, regs_.begin() + first + count);
    return true;
}

bool RegisterMap::write(int first, const std::uint16_t* values, int count) {
    if (!contains(first, count)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    std::copy(values, values + count, regs_.begin() + first);
    return true;
}

void RegisterMap::fill_random(std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::lock_guard<std::mutex> lock(mutex_);
    // Unmapped registers draw no number, so the sequence depends on the ranges.
    for (int reg = 0; reg < 0x10000; ++reg)
        if (mapped_[reg]) regs_[reg] = static_cast<std::uint16_t>(rng());
}

}  // namespace ktx6sim
