// The boundary's layout facts, as the plug-in's build writes them (one
// "kind name value" line each), and the comparison of two such files.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include <json/value.h>

namespace abicheck {

struct LayoutFact {
    std::string kind;   // sizeof, alignof, offset, build
    std::string name;   // Json::Value, step_, string_abi, ...
    std::string value;  // the rest of the line
};

struct Layout {
    std::string path;
    std::vector<LayoutFact> facts;
};

// Throws BadInput when the file is missing or is not a layout file.
Layout read_layout(const std::string& path);

struct LayoutDifference {
    std::string kind, name;
    std::string a, b;  // empty: absent on that side
};

std::vector<LayoutDifference> compare_layouts(const Layout& a, const Layout& b);

void print_layout_text(const Layout& a, const Layout& b,
                       const std::vector<LayoutDifference>& differences, std::ostream& out);
Json::Value layout_json(const Layout& a, const Layout& b,
                        const std::vector<LayoutDifference>& differences);

}  // namespace abicheck
