#include "modbus/line.h"

#include <algorithm>

namespace modbus {

namespace {

// Above this speed the silence no longer scales with the character time.
constexpr int kFixedSilenceBaud = 19200;
constexpr std::chrono::microseconds kFixedSilence{1750};
constexpr double kSilenceChars = 3.5;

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

}  // namespace modbus
