// How long a request and its reply keep a serial line busy: what a paced
// simulator holds each reply back by, so that a pseudo-terminal pair, which
// moves bytes at once, takes as long as a real line would.
#pragma once

#include <chrono>

#include "modbus/line.h"
#include "sim/slave.h"

namespace ktx6sim {

using LineFormat = modbus::LineFormat;

// RTU frame sizes in bytes, unit id and CRC included.
int request_bytes(const SlaveRequest& request);
int reply_bytes(const SlaveRequest& request);

// From the moment the master sends a request to the end of the reply on the
// line: the request, the silence that ends it, the reply. The master's own
// silence before its next request is the master's to keep.
std::chrono::microseconds reply_hold(const LineFormat& line, const SlaveRequest& request);

// Waits until the reply to `request`, which arrived at `arrived`, would have
// left the line.
void hold_reply(const LineFormat& line, const SlaveRequest& request,
                std::chrono::steady_clock::time_point arrived);

}  // namespace ktx6sim
