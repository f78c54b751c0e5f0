// --serve: the web view over the live devices. After each pass it hands the
// server the facts and the metrics text and a round event per device; each
// raised or cleared alarm becomes an event as it happens.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "standin/bus.h"
#include "standin/plugin_loader.h"
#include "tools/ktx6-host/options.h"
#include "runner/polled.h"

namespace ktx6host {

// Starts the server (the address from the options) and hooks the devices'
// alarm events to it; nullptr and a reason when it cannot listen. The
// output must go before the devices: it serves from them.
std::unique_ptr<Output> start_web_output(const Options& options, PolledList& polled,
                                         const standin::PluginLoader& plugin,
                                         const std::string& link,
                                         const standin::RoundTimes* pass, std::string& error);

}  // namespace ktx6host
