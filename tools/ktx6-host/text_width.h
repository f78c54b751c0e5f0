// Columns a text takes on a terminal: UTF-8, East Asian wide characters two
// columns, SGR colour sequences none.
#pragma once

#include <string>

namespace ktx6host {

int display_width(const std::string& text);

// The text cut to `width` columns (a colour left on is reset at the cut).
std::string fit_width(const std::string& text, int width);

}  // namespace ktx6host
