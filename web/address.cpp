#include <algorithm>
#include <cctype>
#include <string>

#include "web/server.h"

namespace web {

bool parse_listen_address(const std::string& text, std::string& host, int& port,
                          std::string& error) {
    std::string h = "127.0.0.1", p = text;
    const auto colon = text.rfind(':');
    if (colon != std::string::npos) {
        h = text.substr(0, colon);
        p = text.substr(colon + 1);
        if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
        if (h.empty()) {
            error = "expected [HOST:]PORT, not '" + text + "'";
            return false;
        }
    }
    // The first two tests guard std::stoi: one to five digits can neither throw nor overflow.
    // 65536 fails by value, 655360 by length.
    if (p.empty() || p.size() > 5 ||
        !std::all_of(p.begin(), p.end(), [](unsigned char c) { return std::isdigit(c); }) ||
        std::stoi(p) > 65535) {
        error = "expected [HOST:]PORT with a port 0-65535, not '" + text + "'";
        return false;
    }
    host = h;
    port = std::stoi(p);
    return true;
}

}  // namespace web
