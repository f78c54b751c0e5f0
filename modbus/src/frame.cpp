/*
 * Writes the TCP header of a request and checks the parts of a reply. The checks of raw bytes test
 * the length before they read what it covers, so a short reply is refused.
 */
#include "modbus/frame.h"

#include "modbus/limits.h"
#include "modbus/words.h"

namespace modbus {

std::size_t put_mbap(std::uint8_t* out, std::uint16_t transaction, int unit, std::size_t pdu_bytes) {
    put_be16(out, transaction);
    put_be16(out + 2, 0);
    // The length field counts the unit byte as well: a 5-byte PDU gives 6.
    put_be16(out + 4, static_cast<std::uint16_t>(pdu_bytes + 1));
    out[6] = static_cast<std::uint8_t>(unit);
    return kMbapBytes;
}

bool mbap_matches(const std::uint8_t* adu, std::size_t n, std::uint16_t transaction, int unit) {
    return n > kMbapBytes && be16(adu) == transaction && be16(adu + 2) == 0 &&
           be16(adu + 4) == n - 6 && adu[6] == unit;
}

Verdict reply_head(const std::uint8_t* pdu, std::size_t n, int function, int& exception_code) {
    if (n < 2) return Verdict::Bad;
    if (pdu[0] == (function | kExceptionBit)) {
        if (n != 2 || !is_exception_code(pdu[1])) return Verdict::Bad;
        exception_code = pdu[1];
        return Verdict::Exception;
    }
    return pdu[0] == function ? Verdict::Ok : Verdict::Bad;
}

bool read_reply(const std::uint8_t* pdu, std::size_t n, int count, std::vector<std::uint16_t>& out) {
    // Two registers need a byte count of 4 and 6 bytes in all; the function code is left to
    // reply_head().
    if (count < 1 || count > kMaxReadRegisters || n < 2 || pdu[1] != 2 * count ||
        n != 2 + 2 * static_cast<std::size_t>(count))
        return false;
    out.resize(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = be16(pdu + 2 + 2 * i);
    return true;
}

bool read_write_echo(const std::uint8_t* pdu, std::size_t n, WriteEcho& echo) {
    if (n != 5 || (pdu[0] != kWriteSingle && pdu[0] != kWriteMultiple)) return false;
    echo.address = be16(pdu + 1);
    echo.value = be16(pdu + 3);
    return true;
}

bool echo_matches(int function, const WriteEcho& echo, int address, int count) {
    if (echo.address != address) return false;
    return function != kWriteMultiple || echo.value == count;
}

}  // namespace modbus
