#include "output/iso_time.h"

#include <cstdio>
#include <ctime>

namespace ktx6out {

std::string iso_utc(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(time.time_since_epoch()).count();
    // Floor division: a time before 1970 still gets a millisecond in 0..999.
    long long seconds = ms / 1000, milli = ms % 1000;
    if (milli < 0) {
        milli += 1000;
        --seconds;
    }
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[80];  // room for any int the format may meet
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(milli));
    return buf;
}

std::string iso_utc_now() { return iso_utc(std::chrono::system_clock::now()); }

bool parse_iso(const std::string& text, std::string& out) {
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
                for (; n < 3; ++n) ms *= 10;
            }
        }
    }
    long offset_min = 0;
    if (*p == 'Z') {
        ++p;
    } else if (*p == '+' || *p == '-') {
        const int sign = *p++ == '-' ? -1 : 1;
        int oh = 0, om = 0;
        if (!digits(2, oh)) return false;
        if (*p == ':') ++p;
        if (!digits(2, om) || oh > 23 || om > 59) return false;
        offset_min = sign * (oh * 60 + om);
    }
    // The end of the text, and no NUL inside it.
    if (p != text.c_str() + text.size()) return false;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return false;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    const std::time_t t = timegm(&tm);
    // timegm carries 31 February into March; such a date is no date.
    std::tm back{};
    gmtime_r(&t, &back);
    if (back.tm_mday != d || back.tm_mon != mo - 1) return false;
    using namespace std::chrono;
    out = iso_utc(system_clock::time_point(
        milliseconds((static_cast<long long>(t) - offset_min * 60) * 1000 + ms)));
    return true;
}

std::string clock_of(const std::string& iso) {
    const auto t = iso.find('T');
    if (t == std::string::npos || iso.size() < t + 9) return iso;
    return iso.substr(t + 1, 8);
}

}  // namespace ktx6out
