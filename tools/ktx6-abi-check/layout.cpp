/*
 * Parses layout files into ordered lists of facts, compares two of them by kind and name, and
 * renders the differences as text or JSON. An empty value stands for "absent" throughout the
 * comparison and both outputs, which works because read_layout refuses a fact without a value.
 */
#include "layout.h"

#include <map>
#include <sstream>

#include "elf_file.h"

namespace abicheck {

namespace {
const char* kFormat = "ktx6-layout";
}

Layout read_layout(const std::string& path) {
    // The build writes about a kilobyte.
    std::istringstream in(read_small_file(path, "layout file"));
    Layout layout;
    layout.path = path;
    bool format_seen = false;
    std::string line;
    // The count includes skipped lines, since continue still runs the increment, so errors name
    // the line an editor shows.
    for (int number = 1; std::getline(in, line); ++number) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        LayoutFact fact;
        words >> fact.kind >> fact.name;
        // The value is the whole remainder and may contain spaces: "offset step_ 16" gives "16".
        // On a line with fewer words the value stays empty and the check below rejects it.
        std::getline(words >> std::ws, fact.value);
        if (fact.kind.empty() || fact.name.empty() || fact.value.empty()) {
            throw BadInput(path + ":" + std::to_string(number) +
                           ": not a layout line (kind name value)");
        }
        // The format line is also kept as a fact, so two files whose format values differ are
        // reported as different.
        if (fact.kind == "format") {
            if (fact.name != kFormat) throw BadInput(path + ": not a KTX6 layout file");
            format_seen = true;
        }
        layout.facts.push_back(std::move(fact));
    }
    if (!format_seen) throw BadInput(path + ": not a KTX6 layout file (no format line)");
    return layout;
}

std::vector<LayoutDifference> compare_layouts(const Layout& a, const Layout& b) {
    std::map<std::pair<std::string, std::string>, std::string> in_b;
    // If b repeats a key, its last value is the one compared.
    for (const auto& f : b.facts) in_b[{f.kind, f.name}] = f.value;
    std::vector<LayoutDifference> out;
    std::map<std::pair<std::string, std::string>, bool> in_a;
    for (const auto& f : a.facts) {
        in_a[{f.kind, f.name}] = true;
        auto it = in_b.find({f.kind, f.name});
        if (it == in_b.end()) {
            out.push_back({f.kind, f.name, f.value, ""});
        } else if (it->second != f.value) {
            out.push_back({f.kind, f.name, f.value, it->second});
        }
    }
    // The first loop cannot see facts that only b has. They follow in b's order, after the
    // differences found in a's order.
    for (const auto& f : b.facts) {
        if (!in_a.count({f.kind, f.name})) out.push_back({f.kind, f.name, "", f.value});
    }
    return out;
}

namespace {
// Takes the first "build target" fact.
std::string target_of(const Layout& layout) {
    for (const auto& f : layout.facts) {
        if (f.kind == "build" && f.name == "target") return f.value;
    }
    return "an unnamed target";
}
}  // namespace

void print_layout_text(const Layout& a, const Layout& b,
                       const std::vector<LayoutDifference>& differences, std::ostream& out) {
    out << "A: " << a.path << "\nB: " << b.path << "\n";
    const std::string ta = target_of(a), tb = target_of(b);
    // Only a note: the comparison still stands, and the differing target is itself among the
    // differences.
    if (ta != tb) {
        out << "  note: A is for " << ta << ", B for " << tb
            << ": compare the layout files of one target\n";
    }
    for (const auto& d : differences) {
        out << "  differs  " << d.kind << " " << d.name << ": " << (d.a.empty() ? "(absent)" : d.a)
            << " in A, " << (d.b.empty() ? "(absent)" : d.b) << " in B\n";
    }
    if (differences.empty()) {
        out << "SAME: " << a.facts.size() << " layout facts agree\n";
    } else {
        out << "DIFFERENT: " << differences.size() << " of the layout facts differ\n";
    }
}

Json::Value layout_json(const Layout& a, const Layout& b,
                        const std::vector<LayoutDifference>& differences) {
    Json::Value j(Json::objectValue);
    j["a"] = a.path;
    j["b"] = b.path;
    j["same"] = differences.empty();
    j["differences"] = Json::Value(Json::arrayValue);
    for (const auto& d : differences) {
        Json::Value e(Json::objectValue);
        e["kind"] = d.kind;
        e["name"] = d.name;
        // An absent side becomes JSON null, not an empty string.
        e["a"] = d.a.empty() ? Json::Value() : Json::Value(d.a);
        e["b"] = d.b.empty() ? Json::Value() : Json::Value(d.b);
        j["differences"].append(e);
    }
    return j;
}

}  // namespace abicheck
