// The one reader of a number that a person types: on a command line, in the
// simulator's fault texts, control file and register file.
#pragma once

#include <string>

namespace modbus {

// Reads all of `text` as a whole number within [low, high]: decimal, or
// hexadecimal after 0x or 0X; a leading zero is still decimal (010 is ten);
// a minus sign only before decimal digits. On failure `value` is untouched
// and `error` says why in a few words naming the text: empty, not a number,
// text after the number, or out of range.
bool read_number(const std::string& text, long long low, long long high, long long& value,
                 std::string& error);

}  // namespace modbus
