// ktx6-host's options as one table: each row names an option, its value,
// its lines of the help and what it sets. The parser, the help text (and so
// the man page, which help2man makes from it, and the bash completion, which
// reads it) and the "unknown option" and "needs a value" errors come from it.
// A new option is one row here and its field in Options.
#pragma once

#include <string>

#include "tools/ktx6-host/options.h"

namespace ktx6host {

struct OptionRow {
    enum class Layout {
        Column,  // "  --name VALUE" then the help from column 24, or below when too long
        Below,   // the help on the lines below, from column 24
        Text,    // `help` as it stands: a heading, a paragraph, a line of several options
        Hidden,  // no line of its own (another row's text shows it, or none)
    };
    const char* name;   // without "--"; nullptr: a line of the help only
    const char* value;  // the value's name in the help; nullptr: a flag
    const char* help;   // lines separated by '\n', without the last one's
    // Sets the option from its value ("" for a flag); false and `error`.
    bool (*set)(const std::string& name, const std::string& value, Options& o, std::string& error);
    Layout layout = Layout::Column;
    char short_name = 0;               // "-v" for "--verbose"
    std::string (*generated)() = nullptr;  // the help made at run time, instead of `help`
};

// nullptr when no row has that name.
const OptionRow* find_option_row(const std::string& name);

// The help, row by row.
std::string option_help();

}  // namespace ktx6host
