/*
 * Reads the text of option values into numbers, lists, addresses and requests, and checks their
 * ranges. The parsers return false for bad input. Those that take an error string fill it with a
 * reason; the others leave the wording to their caller. Lists are cut at commas with empty items
 * kept, so that each item goes through the same check as a single value. Some parsers write part
 * of their result before they fail, so a caller should use the output after true alone.
 */
#include "tools/ktx6-host/option_values.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <utility>

#include "modbus/number.h"

namespace ktx6host {

// A whole number within [lo, hi], read as every number of both programs is.
bool parse_integer(const std::string& text, long long lo, long long hi, long long& value) {
    std::string error;
    // The reader's own message is dropped, because callers word the error for their option.
    return modbus::read_number(text, lo, hi, value, error);
}

bool parse_seconds(const std::string& text, double& value) {
    // strtod would turn an empty string into 0 with its end pointer on the terminator, which the
    // test below would accept as zero seconds.
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // The end pointer has to be at the terminator, which refuses "5s". strtod also reads "inf" and
    // "nan"; a NaN would slip through both comparisons, so isfinite is needed. 0 and 86400 are
    // both allowed.
    if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < 0 || v > 86400) return false;
    value = v;
    return true;
}

namespace {

// A number with one of the suffixes given (an empty one for none), scaled by
// the suffix's factor; false when the text is anything else or not above 0.
bool parse_scaled(const std::string& text, const std::pair<const char*, double>* suffixes,
                  std::size_t n, double& value) {
    // strtod sets errno on a range error but does not clear it on success, so an old value would
    // make a good number look bad.
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || end == text.c_str() || errno != 0 || !std::isfinite(v) || v <= 0)
        return false;
    // The whole remainder must equal a suffix, case included: "7d" matches "d", "7days" and "1k"
    // match nothing. The empty suffix in both tables is what accepts a bare number.
    for (std::size_t k = 0; k < n; ++k)
        if (std::strcmp(end, suffixes[k].first) == 0) {
            value = v * suffixes[k].second;
            return true;
        }
    return false;
}

}  // namespace

// "7d", "12h", "30m", "90s", "2w", or a bare number of days: in days.
bool parse_age_days(const std::string& text, double& days) {
    static const std::pair<const char*, double> kUnits[] = {
        {"", 1}, {"d", 1}, {"w", 7}, {"h", 1 / 24.0}, {"m", 1 / 1440.0}, {"s", 1 / 86400.0}};
    double d = 0;
    // The limit applies to the scaled value in days, so "12h" is tested as 0.5 and "2w" as 14.
    // Parsing into d first keeps a refused value out of days.
    if (!parse_scaled(text, kUnits, std::size(kUnits), d) || d > 36500) return false;
    days = d;
    return true;
}

// Bytes, or K, M, G, T as powers of 1024 (as journald's sizes): at least 1 MiB,
// below which the history could not hold a day at any interval.
bool parse_size(const std::string& text, std::int64_t& bytes) {
    static const std::pair<const char*, double> kUnits[] = {
        {"", 1}, {"K", 1024.0}, {"M", 1048576.0}, {"G", 1073741824.0}, {"T", 1099511627776.0}};
    double b = 0;
    // "1024K" is exactly 1048576 and passes, while "1000K" is 1024000 and is refused. The upper
    // limit of 1e18 keeps the cast below within 64 bits.
    if (!parse_scaled(text, kUnits, std::size(kUnits), b) || b < 1048576.0 || b > 1e18) return false;
    bytes = static_cast<std::int64_t>(b);
    return true;
}

// "a,b,c" as its items, empty ones kept.
std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> items;
    std::size_t start = 0;
    for (;;) {
        const auto comma = text.find(',', start);
        // With no comma left, npos as the length takes the rest of the text. The result has at
        // least one item, even for an empty text, which is why parse_read may use parts[0]
        // unchecked.
        items.push_back(text.substr(start, comma == std::string::npos ? comma : comma - start));
        if (comma == std::string::npos) return items;
        start = comma + 1;
    }
}

// "ADDR[,COUNT]", as mbpoll reads a start and a count.
bool parse_read(const std::string& text, ReadRequest& r, std::string& error) {
    const std::vector<std::string> parts = split_list(text);
    long long n = 0;
    if (parts.size() > 2 || !parse_integer(parts[0], 0, 0xffff, n)) {
        error = "expected ADDR[,COUNT] with a register address 0-65535, not '" + text + "'";
        return false;
    }
    r.address = static_cast<int>(n);
    r.count = 1;
    if (parts.size() == 2) {
        if (!parse_integer(parts[1], 1, kMaxReadValues, n)) {
            error = "the count must be 1-" + std::to_string(kMaxReadValues) + ", not '" + parts[1] + "'";
            return false;
        }
        r.count = static_cast<int>(n);
    }
    // The sum is one past the last register read, so it may equal 65536: "65535,1" passes and
    // "65535,2" is refused.
    if (r.address + r.count > 0x10000) {
        error = "the registers run past 65535";
        return false;
    }
    return true;
}

bool parse_view(const std::string& text, View& view) {
    const std::pair<const char*, View> views[] = {{"all", View::All},
                                                  {"summary", View::Summary},
                                                  {"feeds", View::Feeds},
                                                  {"circuits", View::Circuits},
                                                  {"alarms", View::Alarms}};
    for (const auto& [name, v] : views)
        if (text == name) {
            view = v;
            return true;
        }
    return false;
}

// "--name: what, not 'value'".
bool bad_value(const std::string& name, const std::string& value, const char* what,
               std::string& error) {
    // The result is false in all cases, so a caller can report and fail in one return statement.
    error = "--" + name + ": " + what + ", not '" + value + "'";
    return false;
}

// HOST, HOST:PORT, [IPV6] or [IPV6]:PORT; the port defaults to Modbus's 502.
bool parse_tcp_target(const std::string& value, std::string& host, int& port_number,
                      std::string& error) {
    auto bad = [&](const char* what) { return bad_value("tcp", value, what, error); };
    std::string port = "502";
    host = value;
    if (!value.empty() && value.front() == '[') {
        // For "[::1]:502" the bracket closes at 4, so the host is the 3 characters from 1, "::1",
        // and the rest is ":502". A bracket closing at 1 means an empty address.
        const auto close = value.find(']');
        if (close == std::string::npos || close == 1) return bad("expected [IPV6] or [IPV6]:PORT");
        host = value.substr(1, close - 1);
        const std::string rest = value.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return bad("expected [IPV6] or [IPV6]:PORT");
            port = rest.substr(1);
        }
    } else if (std::count(value.begin(), value.end(), ':') > 1) {
        // Without brackets, two or more colons leave it unclear which one starts the port, so the
        // user is shown both ways to write it.
        error = "--tcp: '" + value + "' looks like an IPv6 address: write it [" + value +
                "] or [" + value + "]:502";
        return false;
    } else if (const auto colon = value.find(':'); colon != std::string::npos) {
        host = value.substr(0, colon);
        port = value.substr(colon + 1);
    }
    long long n = 0;
    if (host.empty()) return bad("expected HOST[:PORT]");
    if (!parse_integer(port, 1, 65535, n)) return bad("expected a port 1-65535");
    port_number = static_cast<int>(n);
    return true;
}

// One unit id, or several separated by commas: one device each on the same link.
bool parse_units(const std::string& value, std::vector<int>& units, std::string& error) {
    auto bad = [&](const char* what) { return bad_value("unit", value, what, error); };
    // A repeated --unit replaces the earlier list instead of adding to it.
    units.clear();
    long long n = 0;
    std::size_t start = 0;
    for (;;) {
        const auto comma = value.find(',', start);
        const std::string item =
            value.substr(start, comma == std::string::npos ? comma : comma - start);
        // 0 is the broadcast address: nothing answers a read there.
        if (comma == std::string::npos && start == 0) {
            if (!parse_integer(item, 1, 247, n)) return bad("expected a unit id 1-247");
        } else if (!parse_integer(item, 1, 247, n)) {
            return bad("expected unit ids 1-247, separated by commas");
        }
        // Compared as numbers, after parsing, so two spellings of one unit count as the same.
        if (std::find(units.begin(), units.end(), n) != units.end()) {
            error = "--unit: unit " + item + " is given twice";
            return false;
        }
        units.push_back(static_cast<int>(n));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return true;
}

bool parse_write(const std::string& text, WriteRequest& write, std::string& error) {
    const auto eq = text.find('=');
    if (eq == std::string::npos) {
        error = "expected ADDRESS=VALUE[,VALUE...], not '" + text + "'";
        return false;
    }
    long long n = 0;
    const std::string address = text.substr(0, eq);
    if (!parse_integer(address, 0, 0xffff, n)) {
        error = "register address must be 0-65535, not '" + address + "'";
        return false;
    }
    write.address = static_cast<int>(n);
    // The address is also kept as it was typed, beside its number.
    write.address_text = address;
    write.values.clear();
    std::string rest = text.substr(eq + 1);
    std::size_t start = 0;
    while (true) {
        const auto comma = rest.find(',', start);
        const std::string item = rest.substr(start, comma == std::string::npos ? comma : comma - start);
        if (!parse_integer(item, 0, 0xffff, n)) {
            error = "register value must be 0-65535, not '" + item + "'";
            return false;
        }
        write.values.push_back(static_cast<std::uint16_t>(n));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    // Counted once all values have parsed, so a bad value is reported before a list that is too
    // long.
    if (static_cast<int>(write.values.size()) > kMaxWriteValues) {
        error = "at most " + std::to_string(kMaxWriteValues) + " values fit one write";
        return false;
    }
    // The last register is the address plus the count minus one: "65534=1,2" ends at 65535 and
    // fits, while a third value would not.
    if (write.address + static_cast<long long>(write.values.size()) > 0x10000) {
        error = "the values run past register 65535";
        return false;
    }
    return true;
}

}  // namespace ktx6host
