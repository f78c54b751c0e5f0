#include "web/iso_time.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace web {

double unix_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string iso_from_unix(double seconds) {
    double whole = std::floor(seconds);
    int ms = static_cast<int>(std::lround((seconds - whole) * 1000));
    if (ms == 1000) {
        whole += 1;
        ms = 0;
    }
    const std::time_t t = static_cast<std::time_t>(whole);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    return buf;
}

bool normalise_iso(const std::string& text, std::string& out) {
    if (text.size() < 16 || text.size() > 40) return false;
    int y, mo, d, h, mi, s = 0, ms = 0;
    auto digits = [&](std::size_t at, std::size_t n, int& v) {
        if (at + n > text.size()) return false;
        v = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (text[i] < '0' || text[i] > '9') return false;
            v = v * 10 + (text[i] - '0');
        }
        return true;
    };
    if (!digits(0, 4, y) || text[4] != '-' || !digits(5, 2, mo) || text[7] != '-' ||
        !digits(8, 2, d) || (text[10] != 'T' && text[10] != ' ') || !digits(11, 2, h) ||
        text[13] != ':' || !digits(14, 2, mi))
        return false;
    std::size_t at = 16;
    if (at < text.size() && text[at] == ':') {
        if (!digits(at + 1, 2, s)) return false;
        at += 3;
        if (at < text.size() && text[at] == '.') {
            std::size_t n = 0;
            int scale = 100;
            ++at;
            while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
                if (n < 3) ms += (text[at] - '0') * scale;
                scale /= 10;
                ++n;
                ++at;
            }
            if (n == 0) return false;
        }
    }
    const std::string zone = text.substr(at);
    if (!zone.empty() && zone != "Z" && zone != "+00:00" && zone != "-00:00") return false;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    const std::time_t t = timegm(&tm);
    // timegm moves 31 February on; a date it changed was not a date.
    std::tm back{};
    gmtime_r(&t, &back);
    if (back.tm_year != y - 1900 || back.tm_mon != mo - 1 || back.tm_mday != d ||
        back.tm_hour != h || back.tm_min != mi || back.tm_sec != s)
        return false;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", y, mo, d, h, mi, s, ms);
    out = buf;
    return true;
}

bool unix_from_iso(const std::string& text, double& seconds) {
    std::string norm;
    if (!normalise_iso(text, norm)) return false;
    std::tm tm{};
    int ms = 0;
    if (std::sscanf(norm.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &tm.tm_year, &tm.tm_mon,
                    &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms) != 7)
        return false;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    seconds = static_cast<double>(timegm(&tm)) + ms / 1000.0;
    return true;
}

}  // namespace web
