// What a bench engineer does besides polling: writes through the device,
// read back on request, raw register reads, and failures named by block,
// register and exception.
#pragma once

#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

#include "standin/bus.h"
#include "tools/ktx6-host/options.h"
#include "runner/failure_text.h"
#include "runner/polled.h"

namespace ktx6host {

// Register words as a JSON array, as the --write and --read lines give them.
Json::Value words_json(const std::vector<std::uint16_t>& words);

// --write (and --verify) through the first device; one JSON line each on
// `out`. Returns 0, or 3 when a write was not confirmed or read back different.
int run_writes(const Options& options, Polled& polled, standin::Transport& transport, FILE* out);

// --read on each unit in turn (select_unit(context, unit) picks it on the
// link), one line per register on `out`. Returns 0, or 4 when a read failed.
int run_reads(const Options& options, const PolledList& polled, standin::Transport& transport,
              void (*select_unit)(void*, int), void* context, FILE* out);

}  // namespace ktx6host
