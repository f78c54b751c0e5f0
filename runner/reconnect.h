// Opening a bus's instrument: once, or, with a cached record on show, again
// and again with a doubling wait until it answers or the run is stopped.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "runner/instrument.h"
#include "runner/stop_token.h"

namespace ktx6host {

using OpenInstrument = std::function<std::unique_ptr<Instrument>(std::string& error)>;

struct OpenHooks {
    std::function<void()> ready;  // the first attempt failed and the cache is on show
    std::function<void()> alive;  // while it waits (a watchdog)
    std::function<void(const std::string&)> say;
};

// nullptr and `error` when it cannot be opened, or when `stop` ended the wait
// (`error` is then empty). `retry`: keep trying after the first failure.
std::unique_ptr<Instrument> open_with_retry(const OpenInstrument& open, bool retry,
                                            const StopToken& stop, const OpenHooks& hooks,
                                            std::string& error);

}  // namespace ktx6host
