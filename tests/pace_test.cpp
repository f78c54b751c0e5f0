// The line time a paced simulator holds each reply back by.
#include <gtest/gtest.h>

#include "sim/pace.h"

namespace {

using ktx6sim::LineFormat;
using ktx6sim::SlaveRequest;

TEST(Pace, FrameSizes) {
    struct Case {
        SlaveRequest r;
        int request, reply;
    } cases[] = {
        {{1, 3, 0x1000, 108}, 8, 221},  // the longest block of a round
        {{1, 4, 0x0100, 1}, 8, 7},
        {{1, 6, 0x4005, 1}, 8, 8},
        {{1, 16, 0x4005, 3}, 15, 8},
        {{1, 3, 0, 126}, 8, 5},  // too many registers: an exception reply
        {{1, 0x2B, 0, 0}, 8, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("function " + std::to_string(c.r.function));
        EXPECT_EQ(ktx6sim::request_bytes(c.r), c.request);
        EXPECT_EQ(ktx6sim::reply_bytes(c.r), c.reply);
    }
}

TEST(Pace, HoldIsRequestSilenceAndReplyAtTheLineFormat) {
    const SlaveRequest read108{1, 3, 0x1000, 108};
    struct Case {
        LineFormat line;
        long long us;
    } cases[] = {
        // 229 characters of 10 bits and 3.5 characters of silence at 9600 baud.
        {{9600, 'N', 1}, 238542 + 3646},
        // Parity and two stop bits: 12 bits a character.
        {{9600, 'E', 2}, 286250 + 4375},
        {{19200, 'N', 1}, 119271 + 1823},
        // Above 19200 baud the silence is a fixed 1.75 ms.
        {{115200, 'N', 1}, 19878 + 1750},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.line.baud) + c.line.parity);
        // Each part is rounded to the microsecond on its own.
        EXPECT_NEAR(ktx6sim::reply_hold(c.line, read108).count(), c.us, 1);
    }
}

}  // namespace
