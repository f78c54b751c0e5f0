// The simulator's faults as its options and its control file give them.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>
#include <vector>

#include "sim/slave.h"

namespace ktx6sim {

// Parses one fault as --fault takes it and checks that the endpoint can
// carry it (TCP frames have no CRC; only TCP has a connection to drop).
bool parse_fault_for(const std::string& text, bool tcp, FaultRule& rule, std::string& error);

// The control file: one fault per line, as --fault takes it; "none", blank
// lines and '#' comments add none. Looked at on every request; when it
// appears, changes or goes away, its faults replace those in force (none
// once it is gone). A file that does not parse leaves them as they were.
class FaultControl {
public:
    FaultControl(std::string path, bool tcp) : path_(std::move(path)), tcp_(tcp) {}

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
