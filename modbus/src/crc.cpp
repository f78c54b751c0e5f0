/*
 * Computes CRC-16/MODBUS bit by bit, without a table, to check received frames.
 */
#include "modbus/crc.h"

namespace modbus {

std::uint16_t crc16(const std::uint8_t* p, std::size_t n) {
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

bool crc_ok(const std::uint8_t* p, std::size_t n) {
    // The length test comes first, so n - 2 cannot wrap.
    return n >= 4 && crc16(p, n - 2) == static_cast<std::uint16_t>(p[n - 2] | (p[n - 1] << 8));
}

}  // namespace modbus
