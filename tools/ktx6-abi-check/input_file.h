// The files the check is given, opened only when they are regular files.
#pragma once

#include <stdexcept>
#include <string>

namespace abicheck {

// A file that cannot be read as the check needs it: a usage error, not a
// failed check.
struct BadInput : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A descriptor open for reading `path`, which must be a regular file. Anything
// else (a FIFO, whose open would wait for a writer; a device, a socket, a
// directory) is refused before it is opened. Throws BadInput naming the file
// and what it is, or the system's reason.
int open_regular_file(const std::string& path);

// The whole of the regular file `path`, a text of ours: refused past 1 MiB
// as no `what` ("layout file").
std::string read_small_file(const std::string& path, const std::string& what);

}  // namespace abicheck
