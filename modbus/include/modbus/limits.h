// What one Modbus request may carry, and the codes this tree speaks.
#pragma once

namespace modbus {

// Registers in one read (0x03, 0x04) and one multiple write (0x10).
constexpr int kMaxReadRegisters = 125;
constexpr int kMaxWriteRegisters = 123;

// Function codes.
constexpr int kReadHolding = 0x03;
constexpr int kReadInput = 0x04;
constexpr int kWriteSingle = 0x06;
constexpr int kWriteMultiple = 0x10;
// An exception reply's function code: the request's with this bit set.
constexpr int kExceptionBit = 0x80;

// Exception codes.
constexpr int kIllegalFunction = 1;
constexpr int kIllegalDataAddress = 2;
constexpr int kIllegalDataValue = 3;
// The highest code the protocol defines (gateway target failed to respond).
constexpr int kLastExceptionCode = 11;

constexpr bool is_exception_code(int code) { return code >= 1 && code <= kLastExceptionCode; }

// The standard name of an exception code ("illegal data address"), or "".
constexpr const char* exception_name(int code) {
    switch (code) {
    case kIllegalFunction: return "illegal function";
    case kIllegalDataAddress: return "illegal data address";
    case kIllegalDataValue: return "illegal data value";
    case 4: return "server device failure";
    case 5: return "acknowledge";
    case 6: return "server device busy";
    case 8: return "memory parity error";
    case 10: return "gateway path unavailable";
    case 11: return "gateway target device failed to respond";
    }
    return "";
}

}  // namespace modbus
