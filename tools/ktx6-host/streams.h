// The runner's streams. The plug-in prints its diagnostics on standard
// output, so fd 1 goes to the log (--log; standard error with -v; otherwise
// nowhere) and the runner's own output to a duplicate of the real one.
#pragma once

#include <cstdio>
#include <string>

#include "tools/ktx6-host/options.h"

namespace ktx6host {

struct Streams {
    FILE* out = nullptr;     // what --output asks for
    FILE* alarms = nullptr;  // alarm lines: a file, standard error, or none
    Streams() = default;
    Streams(const Streams&) = delete;
    Streams& operator=(const Streams&) = delete;
    ~Streams();
};

// Files are opened before standard output is redirected, so that
// /dev/stdout still names the real one. False and a reason on failure.
bool open_streams(const Options& options, Streams& streams, std::string& error);

}  // namespace ktx6host
