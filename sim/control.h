// The simulator's control file: what a person changes while it serves.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>
#include <vector>

#include "sim/faults.h"

namespace ktx6sim {

// The control file: one fault per line, as --fault takes it; "none", blank
// lines and '#' comments add none. Looked at on every request; when it
// appears, changes or goes away, its faults replace those in force (none
// once it is gone). A file that does not parse leaves them as they were.
class ControlFile {
public:
    ControlFile(std::string path, bool tcp) : path_(std::move(path)), tcp_(tcp) {}

    // True when the file changed since the last look and parsed: `rules`
    // then holds its faults. False otherwise, with `error` set when it did
    // not parse.
    bool changed(std::vector<FaultRule>& rules, std::string& error);

private:
    std::string path_;
    bool tcp_;
    bool present_ = false;
    ino_t inode_ = 0;
    off_t size_ = 0;
    timespec mtime_{};
};

}  // namespace ktx6sim
