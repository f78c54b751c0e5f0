// The ISO 8601 reader and writer of output/: any text through parse_iso, and
// any millisecond through iso_utc. A text it accepts must come out in the one
// form the outputs write, as the same instant: both are counted in days here
// by a method of their own (whole 400-year cycles from year 0), and the
// written text must read back to itself.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_check.h"
#include "output/iso_time.h"

namespace {

constexpr long long kMsPerDay = 86400000;

bool leap(long long y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// Days from 0000-01-01 to the date, for years 0 and on.
long long days_since_year_0(long long y, int m, int d) {
    static const int before[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    const long long years = y;  // 0 .. y-1
    long long days = 365 * years + (years + 3) / 4 - (years + 99) / 100 + (years + 399) / 400;
    return days + before[m - 1] + (m > 2 && leap(y)) + d - 1;
}

bool digits(const char* p, int n, int& value) {
    value = 0;
    for (int i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9') return false;
        value = value * 10 + (p[i] - '0');
    }
    return true;
}

// The fields of an accepted text, read again: date, optional time and
// fraction, zone. Only the shapes parse_iso takes need reading here.
struct Fields {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0, offset_min = 0;
};

Fields fields_of(const std::string& text) {
    Fields f;
    const char* p = text.c_str();
    FUZZ_CHECK(digits(p, 4, f.y) && p[4] == '-' && digits(p + 5, 2, f.mo) && p[7] == '-' &&
               digits(p + 8, 2, f.d));
    p += 10;
    if (*p == 'T' || *p == ' ') {
        FUZZ_CHECK(digits(p + 1, 2, f.h) && p[3] == ':' && digits(p + 4, 2, f.mi));
        p += 6;
        if (*p == ':') {
            FUZZ_CHECK(digits(p + 1, 2, f.s));
            p += 3;
            if (*p == '.') {
                int n = 0;
                for (++p; *p >= '0' && *p <= '9'; ++p, ++n)
                    if (n < 3) f.ms = f.ms * 10 + (*p - '0');
                for (; n < 3; ++n) f.ms *= 10;
            }
        }
    }
    if (*p == '+' || *p == '-') {
        int oh = 0, om = 0;
        FUZZ_CHECK(digits(p + 1, 2, oh));
        const char* m = p[3] == ':' ? p + 4 : p + 3;
        FUZZ_CHECK(digits(m, 2, om));
        f.offset_min = (*p == '-' ? -1 : 1) * (oh * 60 + om);
    }
    return f;
}

long long ms_since_year_0(const Fields& f) {
    return days_since_year_0(f.y, f.mo, f.d) * kMsPerDay +
           ((f.h * 60LL + f.mi - f.offset_min) * 60 + f.s) * 1000 + f.ms;
}

// "YYYY-MM-DDTHH:MM:SS.mmmZ", the form every output writes.
bool written_form(const std::string& t) {
    static const char kShape[] = "dddd-dd-ddTdd:dd:dd.dddZ";
    if (t.size() != sizeof kShape - 1) return false;
    for (std::size_t i = 0; i < t.size(); ++i)
        if (kShape[i] == 'd' ? (t[i] < '0' || t[i] > '9') : t[i] != kShape[i]) return false;
    return true;
}

void check_written(const std::string& out) {
    FUZZ_CHECK(written_form(out));
    std::string again;
    FUZZ_CHECK(ktx6out::parse_iso(out, again) && again == out);
    FUZZ_CHECK(ktx6out::clock_of(out) == out.substr(11, 8));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    // Text: any bytes, NUL included.
    const std::string text(reinterpret_cast<const char*>(bytes), size);
    std::string out = "unchanged";
    if (ktx6out::parse_iso(text, out)) {
        check_written(out);
        FUZZ_CHECK(ms_since_year_0(fields_of(out)) == ms_since_year_0(fields_of(text)));
    }
    const std::string clock = ktx6out::clock_of(text);
    FUZZ_CHECK(clock == text || clock.size() == 8);

    // Any millisecond a system_clock time can hold (its nanoseconds reach
    // some 292 years either side of 1970), from the input's first 8 bytes.
    if (size >= 8) {
        using namespace std::chrono;
        std::int64_t raw;
        std::memcpy(&raw, bytes, sizeof raw);
        const long long last = duration_cast<milliseconds>(
                                   system_clock::time_point::max().time_since_epoch()).count() - 1;
        const long long ms = static_cast<long long>(static_cast<std::uint64_t>(raw) %
                                                    (2 * static_cast<std::uint64_t>(last) + 1)) -
                             last;
        const std::string t = ktx6out::iso_utc(system_clock::time_point(milliseconds(ms)));
        check_written(t);
        FUZZ_CHECK(ms_since_year_0(fields_of(t)) - days_since_year_0(1970, 1, 1) * kMsPerDay ==
                   ms);
    }
    return 0;
}
