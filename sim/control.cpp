#include "sim/control.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace ktx6sim {

bool ControlFile::changed(std::vector<FaultRule>& rules, std::string& error) {
    error.clear();
    struct stat st {};
    const bool present = ::stat(path_.c_str(), &st) == 0;
    if (present == present_ &&
        (!present || (st.st_ino == inode_ && st.st_size == size_ &&
                      st.st_mtim.tv_sec == mtime_.tv_sec && st.st_mtim.tv_nsec == mtime_.tv_nsec)))
        return false;
    present_ = present;
    rules.clear();
    if (!present) return true;
    inode_ = st.st_ino;
    size_ = st.st_size;
    mtime_ = st.st_mtim;
    std::ifstream in(path_);
    if (!in) {
        error = "cannot read " + path_;
        return false;
    }
    int n = 0;
    for (std::string line; std::getline(in, line);) {
        ++n;
        line = line.substr(0, line.find('#'));
        const auto first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos) continue;
        line = line.substr(first, line.find_last_not_of(" \t\r") + 1 - first);
        FaultRule rule;
        std::string why;
        if (!parse_fault_for(line, tcp_, rule, why)) {
            error = path_ + " line " + std::to_string(n) + ": " + why;
            return false;
        }
        if (rule.kind != Fault::None) rules.push_back(rule);
    }
    return true;
}

}  // namespace ktx6sim
