// Checks of a reply frame against its request, shared by every read and write
// a master carries: the TCP header, the function or its exception, the read's
// registers and the write's echo.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace modbus {

// Transaction, protocol, length, unit id.
constexpr std::size_t kMbapBytes = 7;

// Writes the MBAP header for `pdu_bytes` bytes of PDU after it; returns kMbapBytes.
std::size_t put_mbap(std::uint8_t* out, std::uint16_t transaction, int unit, std::size_t pdu_bytes);

// A TCP reply of n bytes, header included: its transaction and unit are the
// request's, its protocol is 0, and its length counts exactly the bytes that came.
bool mbap_matches(const std::uint8_t* adu, std::size_t n, std::uint16_t transaction, int unit);

enum class Verdict { Ok, Exception, Bad };

// A reply PDU (n bytes from its function code) to a request of `function`:
// Ok when it is that function's reply, Exception (with its code) when it is a
// whole exception reply with a defined code, Bad for anything else.
Verdict reply_head(const std::uint8_t* pdu, std::size_t n, int function, int& exception_code);

// A read reply PDU carrying exactly `count` registers; they go to `out` in host order.
bool read_reply(const std::uint8_t* pdu, std::size_t n, int count, std::vector<std::uint16_t>& out);

// The echo of a write: 0x06 sends back the address and the value, 0x10 the
// first address and the count.
struct WriteEcho {
    std::uint16_t address = 0;
    std::uint16_t value = 0;  // the value written (0x06) or the count (0x10)
};

// Reads an echo PDU (function code, address, value or count); false unless
// it is 5 bytes of 0x06 or 0x10.
bool read_write_echo(const std::uint8_t* pdu, std::size_t n, WriteEcho& echo);

// Whether the echo answers the write of `count` registers from `address`:
// the address always, the count of a multiple write. A single write's value
// is not judged here: that is the device's to confirm.
bool echo_matches(int function, const WriteEcho& echo, int address, int count);

}  // namespace modbus
