// --output csv: a header row (time, unit, data_id, then the signals), then
// one row per device and round, as RFC 4180 has it.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tools/ktx6-host/polled.h"

namespace ktx6host {

std::unique_ptr<Output> make_csv_output(FILE* out, std::vector<std::string> signals);

}  // namespace ktx6host
