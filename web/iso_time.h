// Times as the history stores them: ISO 8601, UTC, milliseconds.
#pragma once

#include <string>

namespace web {

double unix_now();
// "2026-01-31T17:35:02.123Z"
std::string iso_from_unix(double seconds);
// Accepts YYYY-MM-DDTHH:MM[:SS[.fff]] with Z, +00:00 or nothing (UTC), a space
// for the T; writes the stored form. False for anything else.
bool normalise_iso(const std::string& text, std::string& out);
// Seconds since the epoch of a time in the stored form; false when it is not one.
bool unix_from_iso(const std::string& text, double& seconds);

}  // namespace web
