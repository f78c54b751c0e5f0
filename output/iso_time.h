// Times as every output of the runner writes them: ISO 8601, UTC, with
// milliseconds ("2026-12-18T17:35:02.123Z"), the form the history keeps too.
#pragma once

#include <chrono>
#include <string>

namespace ktx6out {

std::string iso_utc(std::chrono::system_clock::time_point time);
std::string iso_utc_now();
// A time in milliseconds since 1970 in that form, any year (a year past the
// four digits takes more).
std::string iso_utc_ms(long long ms_since_epoch);

// Reads an ISO 8601 time a person or a tool gives: a date, or a date and a
// time to the minute, second or fraction ("T" or a space between them; a
// fraction's digits past the millisecond dropped), with "Z", "+HH:MM",
// "+HHMM" or no zone for UTC. Writes it in the form above; false when it is
// none, a date that does not exist included, or when its zone takes it out
// of the years 0000-9999.
bool parse_iso(const std::string& text, std::string& out);
// The same time in milliseconds since 1970.
bool iso_ms(const std::string& text, long long& at_ms);

// "17:35:02" of an ISO text as above (its time of day, as a display pads it),
// or the text itself when it is not of that form.
std::string clock_of(const std::string& iso);

}  // namespace ktx6out
