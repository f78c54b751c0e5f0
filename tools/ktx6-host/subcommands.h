// `ktx6-host NAME ...`: the subcommands, one row each. main() dispatches by
// this table and the help lists it.
#pragma once

#include <string>

namespace ktx6host {

struct Subcommand {
    const char* name;       // "history"
    const char* arguments;  // "FILE [--help]"
    const char* what;       // one line for the help
    int (*main)(int argc, char** argv);  // argv[0] is the name
};

// nullptr when there is none by that name.
const Subcommand* find_subcommand(const std::string& name);
// Their lines of the help.
std::string subcommand_help();

}  // namespace ktx6host
