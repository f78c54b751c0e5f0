// The instrument the options ask for: a real link (serial or TCP), or the
// demo, a simulated instrument inside the process on a pseudo-terminal pair.
#pragma once

#include <memory>
#include <string>

#include "runner/instrument.h"
#include "tools/ktx6-host/options.h"

namespace ktx6host {

// Opens what the options ask for; nullptr and a one-line reason on failure.
std::unique_ptr<Instrument> open_instrument(const Options& options, std::string& error);

}  // namespace ktx6host
