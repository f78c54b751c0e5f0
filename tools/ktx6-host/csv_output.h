// --output csv: a header row (time, unit, data_id, then the signals), then
// one row per device and round, as RFC 4180 has it. The signals are
// published names; their columns carry engineering values at their
// resolution under "id (unit)" (or "name (unit)"), or with raw the snapshot's
// values under the names.
#pragma once

#include "catalogue/values.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "runner/polled.h"

namespace ktx6host {

// The published names of the columns: those `wanted` names, by name or by
// id, or all of them (in the plug-in's order with raw, else by id, so
// circuits come 1, 2, ... 10). False with the reason for one not published.
bool csv_columns(const std::vector<std::string>& published, const std::vector<std::string>& wanted,
                 bool raw, std::vector<std::string>& columns, std::string& error);

std::unique_ptr<Output> make_csv_output(FILE* out, std::vector<std::string> signals, bool raw,
                                        catalogue::Keys keys);

}  // namespace ktx6host
