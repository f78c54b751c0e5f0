#include "sim/pace.h"

#include <algorithm>

namespace ktx6sim {

namespace {

// Above this speed the line's silence no longer scales with the character time.
constexpr int kFixedSilenceBaud = 19200;
constexpr std::chrono::microseconds kFixedSilence{1750};
constexpr double kSilenceChars = 3.5;
// Unit id, function code, CRC.
constexpr int kFrameOverhead = 4;
// Exception reply: overhead and the exception code.
constexpr int kExceptionBytes = kFrameOverhead + 1;
constexpr int kMaxReadRegisters = 125;

}  // namespace

int bits_per_char(const LineFormat& line) {
    return 1 + line.data_bits + (line.parity == 'N' ? 0 : 1) + line.stop_bits;
}

std::chrono::microseconds char_time(const LineFormat& line, double chars) {
    return std::chrono::microseconds(static_cast<long long>(
        chars * 1e6 * bits_per_char(line) / std::max(1, line.baud) + 0.5));
}

std::chrono::microseconds frame_silence(const LineFormat& line) {
    return line.baud > kFixedSilenceBaud ? kFixedSilence : char_time(line, kSilenceChars);
}

int request_bytes(const SlaveRequest& r) {
    switch (r.function) {
    case 0x0F:
        return kFrameOverhead + 5 + (r.count + 7) / 8;
    case 0x10:
        return kFrameOverhead + 5 + 2 * r.count;
    default:  // reads, single writes: address and quantity or value
        return kFrameOverhead + 4;
    }
}

int reply_bytes(const SlaveRequest& r) {
    switch (r.function) {
    case 0x03:
    case 0x04:
        if (r.count < 1 || r.count > kMaxReadRegisters) return kExceptionBytes;
        return kFrameOverhead + 1 + 2 * r.count;
    case 0x05:
    case 0x06:
    case 0x0F:
    case 0x10:
        return kFrameOverhead + 4;  // the echo
    default:
        return kExceptionBytes;
    }
}

std::chrono::microseconds reply_hold(const LineFormat& line, const SlaveRequest& r) {
    return char_time(line, request_bytes(r) + reply_bytes(r)) + frame_silence(line);
}

}  // namespace ktx6sim
