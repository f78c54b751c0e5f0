#include "sim/pace.h"

#include <thread>

#include "modbus/limits.h"

namespace ktx6sim {

namespace {

// Unit id, function code, CRC.
constexpr int kFrameOverhead = 4;
// Exception reply: overhead and the exception code.
constexpr int kExceptionBytes = kFrameOverhead + 1;
// How much of a hold is waited out awake.
constexpr std::chrono::microseconds kAwake{500};

}  // namespace

int request_bytes(const SlaveRequest& r) {
    switch (r.function) {
    case 0x0F:
        return kFrameOverhead + 5 + (r.count + 7) / 8;
    case modbus::kWriteMultiple:
        return kFrameOverhead + 5 + 2 * r.count;
    default:  // reads, single writes: address and quantity or value
        return kFrameOverhead + 4;
    }
}

int reply_bytes(const SlaveRequest& r) {
    switch (r.function) {
    case modbus::kReadHolding:
    case modbus::kReadInput:
        if (r.count < 1 || r.count > modbus::kMaxReadRegisters) return kExceptionBytes;
        return kFrameOverhead + 1 + 2 * r.count;
    case 0x05:
    case modbus::kWriteSingle:
    case 0x0F:
    case modbus::kWriteMultiple:
        return kFrameOverhead + 4;  // the echo
    default:
        return kExceptionBytes;
    }
}

std::chrono::microseconds reply_hold(const LineFormat& line, const SlaveRequest& r) {
    return modbus::char_time(line, request_bytes(r) + reply_bytes(r)) + modbus::frame_silence(line);
}

void hold_reply(const LineFormat& line, const SlaveRequest& request,
                std::chrono::steady_clock::time_point arrived) {
    using Clock = std::chrono::steady_clock;
    // A sleep overshoots by a tenth of a millisecond or more on a busy
    // machine, a visible share of a reply at 115200 baud: the last stretch is
    // waited out awake.
    const auto due = arrived + reply_hold(line, request);
    if (due - Clock::now() > kAwake) std::this_thread::sleep_until(due - kAwake);
    while (Clock::now() < due) std::this_thread::yield();
}

}  // namespace ktx6sim
