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

std::string clock_of(const std::string& iso) {
    const auto t = iso.find('T');
    if (t == std::string::npos || iso.size() < t + 9) return iso;
    return iso.substr(t + 1, 8);
}

}  // namespace ktx6out
