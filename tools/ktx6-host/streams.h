// The runner's streams. The plug-in prints its diagnostics on standard
// output, so fd 1 goes to the log (--log; standard error with -v; otherwise
// nowhere) and the runner's own output to a duplicate of the real one.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "runner/output_error.h"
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

// The plug-in prints diagnostics on standard output: for a subcommand they go
// to `log` or nowhere, and its rows to the duplicate of the real standard
// output this returns; null, with the reason, when that cannot be set up.
FILE* redirect_stdout(const std::string& log, std::string& error);

// The files this run created (--history, --alarms, --log); removed when it
// fails before its first round, so that a run that never started leaves
// nothing behind. Files that were there before are left alone.
class CreatedFiles {
public:
    // Call before opening `path` for writing.
    void note(const std::string& path);
    // The run has started: keep them.
    void keep() { paths_.clear(); }
    ~CreatedFiles();

private:
    std::vector<std::string> paths_;
};

}  // namespace ktx6host
