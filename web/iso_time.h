// Times as the history stores them: ISO 8601, UTC, milliseconds.
#pragma once

#include <string>

namespace web {

double unix_now();
// "2026-01-31T17:35:02.123Z", to the nearest millisecond (output/iso_time.h).
std::string iso_from_unix(double seconds);

}  // namespace web
