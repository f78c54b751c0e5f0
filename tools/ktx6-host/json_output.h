// --output json: each device's 801 text as it is, one line per device.
#pragma once

#include <cstdio>
#include <memory>

#include "runner/polled.h"

namespace ktx6host {

// With several devices, one that has no snapshot this time prints null in
// its place, so that the n-th line of a pass is always the n-th unit.
std::unique_ptr<Output> make_json_output(FILE* out, bool several);

}  // namespace ktx6host
