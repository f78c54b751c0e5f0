// How long a request and its reply keep a serial line busy: what a paced
// simulator holds each reply back by, so that a pseudo-terminal pair, which
// moves bytes at once, takes as long as a real line would.
#pragma once

#include <chrono>

#include "sim/slave.h"

namespace ktx6sim {

struct LineFormat {
    int baud = 9600;
    char parity = 'N';  // 'N', 'E' or 'O'
    int stop_bits = 1;
    int data_bits = 8;
};

// Start bit, data bits, parity bit, stop bits.
int bits_per_char(const LineFormat& line);

// The time of `chars` characters on the line.
std::chrono::microseconds char_time(const LineFormat& line, double chars);

// The silence that ends an RTU frame: 3.5 characters, a fixed 1.75 ms above 19200 baud.
std::chrono::microseconds frame_silence(const LineFormat& line);

// RTU frame sizes in bytes, unit id and CRC included.
int request_bytes(const SlaveRequest& request);
int reply_bytes(const SlaveRequest& request);

// From the moment the master sends a request to the end of the reply on the
// line: the request, the silence that ends it, the reply. The master's own
// silence before its next request is the master's to keep.
std::chrono::microseconds reply_hold(const LineFormat& line, const SlaveRequest& request);

}  // namespace ktx6sim
