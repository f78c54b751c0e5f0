// Building signal names from their format strings.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>

namespace ktx6 {

// The format with its first %s replaced by text1 and its second by text2.
inline std::string format_name(const char* format, const char* text1, const char* text2) {
    std::string name;
    name.reserve(64);
    const char* texts[2] = {text1, text2};
    int used = 0;
    for (const char* p = format; *p; ++p) {
        if (p[0] == '%' && p[1] == 's' && used < 2) {
            name += texts[used++];
            ++p;
        } else {
            name += *p;
        }
    }
    return name;
}

// A per-circuit name: the format's one %d replaced by n.
inline std::string format_circuit(const char* format, int n) {
    char buf[96];
    const int len = std::snprintf(buf, sizeof buf, format, n);
    return std::string(buf, len > 0 && static_cast<std::size_t>(len) < sizeof buf ? len : 0);
}

}  // namespace ktx6
