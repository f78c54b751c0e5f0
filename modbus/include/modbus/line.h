// The time a serial line takes: characters and the silence that ends an RTU frame.
#pragma once

#include <chrono>

namespace modbus {

struct LineFormat {
    int baud = 9600;
    char parity = 'N';  // 'N', 'E' or 'O'
    int stop_bits = 1;
    int data_bits = 8;
};

// Start bit, data bits, parity bit, stop bits.
int bits_per_char(const LineFormat& line);

// The time of `chars` characters on the line, to the nearest microsecond.
std::chrono::microseconds char_time(const LineFormat& line, double chars);

// The silence that ends an RTU frame: 3.5 characters, a fixed 1.75 ms above 19200 baud.
std::chrono::microseconds frame_silence(const LineFormat& line);

}  // namespace modbus
