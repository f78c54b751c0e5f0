// Modbus exception codes as people read them.
#pragma once

#include <string>

namespace ktx6host {

// "exception 2 (illegal data address)"; codes Modbus does not define get no name.
inline std::string exception_text(int code) {
    static const char* const kNames[] = {
        nullptr,
        "illegal function",
        "illegal data address",
        "illegal data value",
        "server device failure",
        "acknowledge",
        "server device busy",
        nullptr,
        "memory parity error",
        nullptr,
        "gateway path unavailable",
        "gateway target device failed to respond",
    };
    const bool named = code >= 0 && code < static_cast<int>(sizeof kNames / sizeof *kNames) &&
                       kNames[code] != nullptr;
    return "exception " + std::to_string(code) + (named ? std::string(" (") + kNames[code] + ")" : "");
}

}  // namespace ktx6host
