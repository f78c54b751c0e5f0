// --output jsonl: one object per device and round, the round envelope of
// output/envelope.h with the snapshot's members as "values".
#pragma once

#include <cstdio>
#include <memory>

#include "tools/ktx6-host/polled.h"

namespace ktx6host {

std::unique_ptr<Output> make_jsonl_output(FILE* out);

}  // namespace ktx6host
