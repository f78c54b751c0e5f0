// --output jsonl: one object per device and round, the round envelope of
// output/envelope.h with the snapshot's members as "values": engineering
// values under the signals' ids (or names), or with raw the snapshot as the
// plug-in gives it.
#pragma once

#include "catalogue/values.h"

#include <cstdio>
#include <memory>

#include "runner/polled.h"

namespace ktx6host {

std::unique_ptr<Output> make_jsonl_output(FILE* out, bool raw, catalogue::Keys keys);

}  // namespace ktx6host
