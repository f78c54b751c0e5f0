/*
 * Reads a typed number in steps: sign and base first, then the digits as an unsigned magnitude,
 * then the range. Keeping the magnitude unsigned until it is known to fit lets both ends of long
 * long be read without overflow.
 */
#include "modbus/number.h"

#include <cctype>
#include <charconv>

namespace modbus {

namespace {

bool digit_of(char c, int base) {
    // The character functions are undefined for a negative char, hence the cast.
    const auto u = static_cast<unsigned char>(c);
    return base == 16 ? std::isxdigit(u) != 0 : std::isdigit(u) != 0;
}

std::string range_of(long long low, long long high) {
    return std::to_string(low) + ".." + std::to_string(high);
}

}  // namespace

bool read_number(const std::string& text, long long low, long long high, long long& value,
                 std::string& error) {
    if (text.empty()) {
        error = "empty value, expected a number in " + range_of(low, high);
        return false;
    }
    const bool negative = text[0] == '-';
    std::size_t at = negative ? 1 : 0;
    int base = 10;
    if (!negative && text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        at = 2;
    }
    // Catches a lone "-" or "0x", and a second sign as in "--5".
    if (at >= text.size() || !digit_of(text[at], base)) {
        error = "'" + text + "' is not a number";
        return false;
    }
    unsigned long long magnitude = 0;
    const char* first = text.data() + at;
    const char* last = text.data() + text.size();
    const auto [end, ec] = std::from_chars(first, last, magnitude, base);
    if (end != last) {
        // Digits running past the range still leave the trailing text to name.
        std::size_t stop = static_cast<std::size_t>(end - text.data());
        while (stop < text.size() && digit_of(text[stop], base)) ++stop;
        if (stop < text.size()) {
            error = "'" + text + "' has '" + text.substr(stop) + "' after the number";
            return false;
        }
    }
    // Negating low directly would overflow for the smallest long long; low = -5 gives 4 + 1 = 5.
    const unsigned long long limit =
        negative ? static_cast<unsigned long long>(-(low + 1)) + 1 : static_cast<unsigned long long>(high);
    const bool in_range = ec == std::errc() && (negative ? low < 0 && magnitude <= limit
                                                         : high >= 0 && magnitude <= limit);
    long long v = 0;
    if (in_range) v = negative ? static_cast<long long>(0ull - magnitude) : static_cast<long long>(magnitude);
    // The limit covers only the end on the sign's side: 3 in 5..10 passes it and is refused here.
    if (!in_range || v < low || v > high) {
        error = text + " is outside " + range_of(low, high);
        return false;
    }
    value = v;
    return true;
}

}  // namespace modbus
