// The values of ktx6-host's options, read and checked: numbers, ages and
// sizes, register reads and writes, TCP targets and unit lists. Each false
// leaves the option untouched; `error` gets the line to print.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/ktx6-host/options.h"

namespace ktx6host {

// A whole number within [lo, hi], read as every number of both programs is.
bool parse_integer(const std::string& text, long long lo, long long hi, long long& value);
// Seconds, 0 to 86400, fractions allowed.
bool parse_seconds(const std::string& text, double& value);
// "7d", "12h", "30m", "90s", "2w", or a bare number of days: in days.
bool parse_age_days(const std::string& text, double& days);
// Bytes, or K, M, G, T as powers of 1024: at least 1 MiB.
bool parse_size(const std::string& text, std::int64_t& bytes);
// "a,b,c" as its items, empty ones kept.
std::vector<std::string> split_list(const std::string& text);
// "ADDR[,COUNT]".
bool parse_read(const std::string& text, ReadRequest& r, std::string& error);
bool parse_view(const std::string& text, View& view);
// HOST, HOST:PORT, [IPV6] or [IPV6]:PORT; the port defaults to Modbus's 502.
bool parse_tcp_target(const std::string& value, std::string& host, int& port_number,
                      std::string& error);
// One unit id, or several separated by commas.
bool parse_units(const std::string& value, std::vector<int>& units, std::string& error);
// "--name: what, not 'value'"; returns false.
bool bad_value(const std::string& name, const std::string& value, const char* what,
               std::string& error);

}  // namespace ktx6host
