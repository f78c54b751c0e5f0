/*
 * Converts between milliseconds since 1970 and ISO 8601 UTC text, with 64-bit integer arithmetic.
 * Writing splits a count into a day number and the milliseconds within that day, then turns the
 * day into a calendar date. Reading goes the other way in iso_ms(), and parse_iso() chains both
 * directions to normalise text. No state is shared between calls.
 */
#include "output/iso_time.h"

#include <cstdio>

namespace ktx6out {

namespace {

constexpr long long kMsPerDay = 86400000;

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar, and
// back, in plain integers: time_t is 32 bits on the gateway and
// system_clock counts nanoseconds, so neither reaches every four-digit year.
long long days_from_civil(long long y, int m, int d) {
    // Counting years from March puts the leap day last, so month lengths before it never shift.
    // 1970-01-01 becomes year 1969, day 306, and ends as 719468 - 719468 = 0.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted first: January of year 0 is
    // year -1 here and must land in era -1.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;                           // 0..399
    const long long doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // 0..365
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;   // 0..146096
    return era * 146097 + doe - 719468;
}

struct Civil {
    long long year;
    int month, day;
};

Civil civil_from_days(long long z) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    // Takes the leap days back out before dividing by 365; day 0 gives doe 135080 and yoe 369.
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (month <= 2), month, day};
}

int days_in_month(long long y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
    return m == 2 && leap ? 29 : days[m - 1];
}

// Floor division: a time before 1970 still gets a remainder in 0..b-1.
long long floor_div(long long a, long long b, long long& rem) {
    long long q = a / b;
    rem = a % b;
    // For -1 ms the remainder becomes 86399999 and the day -1, which prints as
    // 1969-12-31T23:59:59.999Z.
    if (rem < 0) {
        rem += b;
        --q;
    }
    return q;
}

}  // namespace

std::string iso_utc_ms(long long ms) {
    long long in_day = 0;
    const Civil c = civil_from_days(floor_div(ms, kMsPerDay, in_day));
    const int s = static_cast<int>(in_day / 1000);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d.%03dZ", c.year, c.month,
                  c.day, s / 3600, s / 60 % 60, s % 60, static_cast<int>(in_day % 1000));
    return buf;
}

std::string iso_utc(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // floor, unlike duration_cast, also rounds times before 1970 down.
    return iso_utc_ms(floor<milliseconds>(time.time_since_epoch()).count());
}

std::string iso_utc_now() { return iso_utc(std::chrono::system_clock::now()); }

bool parse_iso(const std::string& text, std::string& out) {
    long long at = 0;
    if (!iso_ms(text, at)) return false;
    out = iso_utc_ms(at);
    return true;
}

bool iso_ms(const std::string& text, long long& at_ms) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    const char* p = text.c_str();
    auto digits = [&p](int n, int& value) {
        value = 0;
        for (int i = 0; i < n; ++i, ++p) {
            if (*p < '0' || *p > '9') return false;
            value = value * 10 + (*p - '0');
        }
        return true;
    };
    // The terminating NUL fails every test here, and short-circuiting stops further reads after
    // it.
    if (!digits(4, y) || *p++ != '-' || !digits(2, mo) || *p++ != '-' || !digits(2, d))
        return false;
    if (*p == 'T' || *p == ' ') {
        ++p;
        if (!digits(2, h) || *p++ != ':' || !digits(2, mi)) return false;
        if (*p == ':') {
            ++p;
            if (!digits(2, s)) return false;
            if (*p == '.') {
                ++p;
                int n = 0;
                for (; *p >= '0' && *p <= '9'; ++p, ++n)
                    if (n < 3) ms = ms * 10 + (*p - '0');
                if (n == 0) return false;
                // Pads short fractions: ".5" gives 500, not 5.
                for (; n < 3; ++n) ms *= 10;
            }
        }
    }
    long long offset_min = 0;
    if (*p == 'Z') {
        ++p;
    } else if (*p == '+' || *p == '-') {
        const int sign = *p++ == '-' ? -1 : 1;
        int oh = 0, om = 0;
        if (!digits(2, oh)) return false;
        if (*p == ':') ++p;
        if (!digits(2, om) || oh > 23 || om > 59) return false;
        // Minutes ahead of UTC, subtracted below: 17:35+05:30 becomes 12:05Z.
        offset_min = sign * (oh * 60 + om);
    }
    // The end of the text, and no NUL inside it.
    if (p != text.c_str() + text.size()) return false;
    // The month range is tested first because days_in_month() indexes its table with it.
    if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo) || h > 23 || mi > 59 || s > 59)
        return false;
    const long long at =
        days_from_civil(y, mo, d) * kMsPerDay + ((h * 60 + mi - offset_min) * 60 + s) * 1000LL + ms;
    // A zone can move a time at either end out of the four-digit years, where
    // the text form, and its order, ends.
    if (at < days_from_civil(0, 1, 1) * kMsPerDay || at >= days_from_civil(10000, 1, 1) * kMsPerDay)
        return false;
    // Written only on success, so a failed parse leaves the caller's value alone.
    at_ms = at;
    return true;
}

std::string clock_of(const std::string& iso) {
    const auto t = iso.find('T');
    // Eight characters must follow the T; "2026-12-18T17:35" comes back whole.
    if (t == std::string::npos || iso.size() < t + 9) return iso;
    return iso.substr(t + 1, 8);
}

}  // namespace ktx6out
