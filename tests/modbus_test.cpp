// The Modbus core: the number reader, the line's timing and the checks of a
// reply frame against its request.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modbus/crc.h"
#include "modbus/frame.h"
#include "modbus/line.h"
#include "modbus/number.h"

namespace {

// read_number takes both bounds as allowed values and checks the syntax before the range:
// 99999999999999999999x against 0..10 is refused for its x, not for its size. A sign rules out the
// hex form, so -0x5 reads the 0 and stops at x5.
TEST(ModbusNumber, ReadsDecimalAndHexAndSaysWhyItRefuses) {
    /* Text, low, high, value read (when ok), words the error holds (when not). */
    const struct {
        // The error is a piece to find in the message, not the whole message; rows that are read
        // well leave it empty and it is not looked at.
        const char* text;
        long long low, high;
        bool ok;
        long long value;
        const char* error;
    } cases[] = {
        {"0", 0, 10, true, 0, ""},
        {"7", 0, 10, true, 7, ""},
        {"010", 0, 247, true, 10, ""},  // a leading zero is decimal, never octal
        {"08", 0, 247, true, 8, ""},
        {"0x10", 0, 247, true, 16, ""},
        {"0X1a", 0, 247, true, 26, ""},
        {"0x00ff", 0, 0xffff, true, 255, ""},
        {"65535", 0, 0xffff, true, 65535, ""},
        {"4294967295", 0, 0xffffffffLL, true, 4294967295LL, ""},
        {"-32768", -32768, 65535, true, -32768, ""},
        {"-0", -1, 1, true, 0, ""},
        {"", 0, 10, false, 0, "empty value"},
        {"x", 0, 10, false, 0, "'x' is not a number"},
        {"0x", 0, 10, false, 0, "'0x' is not a number"},
        {"+5", 0, 10, false, 0, "'+5' is not a number"},
        {" 5", 0, 10, false, 0, "' 5' is not a number"},
        {"-", -5, 5, false, 0, "'-' is not a number"},
        {"-0x5", -10, 10, false, 0, "'-0x5' has 'x5' after the number"},
        {"12abc", 0, 100, false, 0, "'12abc' has 'abc' after the number"},
        {"5 ", 0, 10, false, 0, "'5 ' has ' ' after the number"},
        {"0x1g", 0, 100, false, 0, "'0x1g' has 'g' after the number"},
        {"1.5", 0, 10, false, 0, "has '.5' after the number"},
        {"99999999999999999999x", 0, 10, false, 0, "has 'x' after the number"},
        {"248", 1, 247, false, 0, "248 is outside 1..247"},
        {"0", 1, 247, false, 0, "0 is outside 1..247"},
        {"0x10000", 0, 0xffff, false, 0, "0x10000 is outside 0..65535"},
        {"-1", 0, 10, false, 0, "-1 is outside 0..10"},
        {"99999999999999999999", 0, 10, false, 0, "is outside 0..10"},
        {"-99999999999999999999", -10, 10, false, 0, "is outside -10..10"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "'");
        // A value that no row expects, so that a write to the output on a refused text shows.
        long long value = -12345;
        std::string error;
        EXPECT_EQ(modbus::read_number(c.text, c.low, c.high, value, error), c.ok) << error;
        if (c.ok) {
            EXPECT_EQ(value, c.value);
        } else {
            EXPECT_EQ(value, -12345) << "untouched on failure";
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
}

// A character is a start bit, the data bits, a parity bit unless the parity is N, and the stop
// bits: 8E2 gives 1 + 8 + 1 + 2 = 12. At 9600 baud 3.5 of them last 42 / 9600 s = 4375 µs. Cutting
// off fractions would fail here: 3645.8 must come out as 3646.
TEST(ModbusLine, CharacterTimeAndTheSilenceThatEndsAFrame) {
    /* Line, microseconds of 3.5 characters' silence. */
    const struct {
        modbus::LineFormat line;
        long long silence_us;
    } cases[] = {
        {{9600, 'N', 1, 8}, 3646},   // 10 bits a character: 3645.8 µs
        {{9600, 'E', 2, 8}, 4375},   // 12 bits
        {{19200, 'N', 1, 8}, 1823},
        {{38400, 'N', 1, 8}, 1750},  // fixed above 19200 baud
        {{115200, 'O', 1, 8}, 1750},
        {{1200, 'N', 1, 7}, 26250},  // 9 bits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.line.baud) + c.line.parity);
        EXPECT_EQ(modbus::frame_silence(c.line).count(), c.silence_us);
    }
    // 256 characters of 10 bits take 266666.7 µs. Multiplying one character's time already rounded
    // to 1042 µs would give 266752, so the rounding has to come last.
    EXPECT_EQ(modbus::char_time({9600, 'N', 1, 8}, 256).count(), 266667);
}

TEST(ModbusCrc, KnownFrames) {
    // Read 1 register at 0x4000 of unit 1, and its reply.
    const std::vector<std::uint8_t> request{0x01, 0x03, 0x40, 0x00, 0x00, 0x01, 0x91, 0xCA};
    // The CRC covers the six bytes before it and travels low byte first, so 0xCA91 stands in the
    // frame as 91 CA.
    EXPECT_EQ(modbus::crc16(request.data(), 6), 0xCA91);
    EXPECT_TRUE(modbus::crc_ok(request.data(), request.size()));
    auto damaged = request;
    // One flipped bit makes the address 0x4001 while the CRC is still that of 0x4000.
    damaged[3] ^= 1;
    EXPECT_FALSE(modbus::crc_ok(damaged.data(), damaged.size()));
    EXPECT_FALSE(modbus::crc_ok(request.data(), 3));
}

// An exception reply carries the request's function with the top bit set, 0x03 as 0x83 and 0x10 as
// 0x90, and exactly one code byte. Codes 2, 4 and 11 pass, while 0 and 12 make the reply Bad.
TEST(ModbusFrame, ReplyHeadFunctionOrItsException) {
    /* Reply PDU, request's function, verdict, exception code. */
    const struct {
        std::vector<std::uint8_t> pdu;
        int function;
        modbus::Verdict verdict;
        int code;
    } cases[] = {
        {{0x03, 0x02, 0x12, 0x34}, 0x03, modbus::Verdict::Ok, 0},
        {{0x04, 0x02, 0x12, 0x34}, 0x03, modbus::Verdict::Bad, 0},
        {{0x83, 0x02}, 0x03, modbus::Verdict::Exception, 2},
        {{0x83, 0x0B}, 0x03, modbus::Verdict::Exception, 11},
        {{0x83, 0x00}, 0x03, modbus::Verdict::Bad, 0},
        {{0x83, 0x0C}, 0x03, modbus::Verdict::Bad, 0},
        {{0x83, 0x02, 0x00}, 0x03, modbus::Verdict::Bad, 0},
        {{0x90, 0x04}, 0x10, modbus::Verdict::Exception, 4},
        {{0x86, 0x04}, 0x10, modbus::Verdict::Bad, 0},
        {{0x06}, 0x06, modbus::Verdict::Bad, 0},
    };
    for (const auto& c : cases) {
        int code = 0;
        EXPECT_EQ(modbus::reply_head(c.pdu.data(), c.pdu.size(), c.function, code), c.verdict)
            << std::hex << int(c.pdu[0]);
        // The code stays 0 unless the verdict is Exception, even for 83 0C, where a code byte did
        // arrive.
        EXPECT_EQ(code, c.code);
    }
    std::vector<std::uint16_t> regs;
    // The second byte counts the data bytes: 4 for two registers, each with its high byte first.
    const std::uint8_t two[] = {0x03, 0x04, 0x12, 0x34, 0xAB, 0xCD};
    ASSERT_TRUE(modbus::read_reply(two, sizeof two, 2, regs));
    EXPECT_EQ(regs, (std::vector<std::uint16_t>{0x1234, 0xABCD}));
    EXPECT_FALSE(modbus::read_reply(two, sizeof two, 1, regs)) << "a count the request did not ask";
    EXPECT_FALSE(modbus::read_reply(two, sizeof two - 1, 2, regs)) << "a frame shorter than its count";
}

TEST(ModbusFrame, TheTcpHeaderIsTheRequestsAndCountsWhatCame) {
    std::uint8_t adu[12] = {};
    const std::uint8_t pdu[] = {0x06, 0x40, 0x01, 0x01, 0x00};
    // The length field counts the unit byte and the PDU but not what stands before them: 1 + 5 =
    // 6. With the 7 header bytes the whole frame is 12 bytes, the size of adu.
    ASSERT_EQ(modbus::put_mbap(adu, 0x8001, 1, sizeof pdu), modbus::kMbapBytes);
    std::copy(pdu, pdu + sizeof pdu, adu + modbus::kMbapBytes);
    EXPECT_EQ(std::vector<std::uint8_t>(adu, adu + 7),
              (std::vector<std::uint8_t>{0x80, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01}));
    EXPECT_TRUE(modbus::mbap_matches(adu, 12, 0x8001, 1));
    EXPECT_FALSE(modbus::mbap_matches(adu, 12, 0x8000, 1)) << "another transaction";
    EXPECT_FALSE(modbus::mbap_matches(adu, 12, 0x8001, 2)) << "another unit";
    auto protocol = std::vector<std::uint8_t>(adu, adu + 12);
    // Bytes 2 and 3 are the protocol id, which is 0 for Modbus.
    protocol[3] = 1;
    EXPECT_FALSE(modbus::mbap_matches(protocol.data(), 12, 0x8001, 1)) << "another protocol";
}

}  // namespace
