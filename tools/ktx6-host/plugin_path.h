// Where the runner finds the plug-in when --plugin is not given.
#pragma once

#include <string>

namespace ktx6host {

// The plug-in built beside the runner: next to the executable, or where the
// build tree or an install puts it relative to the executable.
std::string default_plugin_path();

}  // namespace ktx6host
