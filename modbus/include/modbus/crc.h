// The CRC of an RTU frame (CRC-16/MODBUS), sent low byte first.
#pragma once

#include <cstddef>
#include <cstdint>

namespace modbus {

std::uint16_t crc16(const std::uint8_t* p, std::size_t n);

// Whether the n bytes at p are a frame whose last two bytes are its CRC.
bool crc_ok(const std::uint8_t* p, std::size_t n);

}  // namespace modbus
