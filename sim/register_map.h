// The KTX6 instrument's register map as a writable model, addressed by
// register number: what the simulator serves.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "modbus/limits.h"

namespace ktx6sim {

struct RegisterRange {
    int first;
    int count;
};

/* First register, registers: every range the instrument answers. */
constexpr RegisterRange kMapRanges[] = {
    {0x0100, 182},  // incoming lines, climate, unused 428-433, alarm words
    {0x1000, 486},  // side A circuits 1-24 and the 54 registers after them
    {0x2000, 486},  // side B circuits
    {0x2900, 48},   // side A switch voltages
    {0x2B00, 48},   // side B switch voltages
    {0x2C00, 24},   // side A temperatures
    {0x2D00, 24},   // side B temperatures
    {0x4000, 24},   // side A circuit states
    {0x4200, 24},   // side B circuit states
    {0x4300, 24},   // side A circuit energies
    {0x4700, 24},   // side B circuit energies
    {0x6000, 48},   // side A circuit currents
    {0x6300, 48},   // side B circuit currents
};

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
