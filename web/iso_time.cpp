/*
 * Reads the system clock as fractional Unix seconds and formats such seconds as ISO text, rounded
 * to whole milliseconds.
 */
#include "web/iso_time.h"

#include <chrono>
#include <cmath>

#include "output/iso_time.h"

namespace web {

double unix_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string iso_from_unix(double seconds) {
    return ktx6out::iso_utc_ms(std::llround(seconds * 1000));
}

}  // namespace web
