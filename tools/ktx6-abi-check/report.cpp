// The report: the verdict and its facts as text or JSON.
#include "abi_check.h"
#include "facts.h"

#include <elf.h>

#include <algorithm>
#include <sstream>

namespace abicheck {

namespace {

// Each library's entry begins with its own line break, so print_file can append the result
// straight to its heading.
std::string versions_line(const ElfFile& f) {
    std::string out;
    for (const auto& [lib, versions] : f.version_needs) {
        std::vector<std::string> sorted(versions.begin(), versions.end());
        std::sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
            std::string fa, fb;
            std::vector<int> na, nb;
            // Within one family, versions compare number by number: {3, 4, 9} comes before {3, 4,
            // 30}, where text order would put GLIBCXX_3.4.30 first. Different families and
            // unreadable versions fall back to text order.
            if (split_version(a, fa, na) && split_version(b, fb, nb) && fa == fb) return na < nb;
            return a < b;
        });
        std::string list;
        for (const auto& v : sorted) list += (list.empty() ? "" : " ") + v;
        out += "\n             " + lib + ": " + list;
    }
    return out;
}

void print_file(std::ostream& out, const char* role, const ElfFile& f, StringAbi abi) {
    // Pads the role to 11 columns, in line with the 13-space indent below: "plug-in" gets 4
    // spaces, "framework" 2. A role longer than 11 characters would wrap the unsigned subtraction
    // round to a huge count.
    out << "  " << role << std::string(11 - std::string(role).size(), ' ') << f.path << "\n"
        << "             " << describe_arch(f);
    if (f.machine == EM_ARM) out << ", " << describe_float(f);
    out << ", string ABI: " << to_string(abi) << "\n";
    if (!f.soname.empty()) out << "             soname " << f.soname << "\n";
    std::string needed;
    // Each name brings its own leading space, so the heading is written without one.
    for (const auto& n : f.needed) needed += " " + n;
    out << "             NEEDED" << (needed.empty() ? " (none)" : needed) << "\n";
    if (!f.version_needs.empty())
        out << "             versions needed:" << versions_line(f) << "\n";
}

// Wording for the text report only; the JSON uses to_string. The capitals mark the statuses for
// which print_text can add detail lines below the symbol.
const char* status_label(Status s) {
    switch (s) {
        case Status::Found: return "found";
        case Status::Missing: return "MISSING";
        case Status::OtherStringAbi: return "OTHER STRING ABI";
        case Status::WeakUnresolved: return "weak, unresolved";
        case Status::Unverified: return "UNVERIFIED";
    }
    return "?";
}

}  // namespace

void print_text(const Report& r, const Options& options, std::ostream& out) {
    out << "Files\n";
    // string_abis runs parallel to the files: entry 0 is the plug-in, entry i + 1 is libraries[i].
    // It must therefore hold one more entry than `libraries`.
    print_file(out, "plug-in", r.plugin, r.string_abis[0]);
    for (std::size_t i = 0; i < r.libraries.size(); ++i) {
        print_file(out, "framework", r.libraries[i], r.string_abis[i + 1]);
    }
    if (!r.system.empty()) {
        out << "\nSystem libraries (" << (r.triplet.empty() ? "this machine" : r.triplet)
            << (options.sysroot.empty() ? "" : ", under " + options.sysroot) << ")\n";
        for (const auto& s : r.system) {
            out << "  " << s.soname << "  " << (s.path.empty() ? "NOT FOUND" : s.path)
                << "  (needed by " << s.needed_by << ")\n";
        }
    }
    out << "\nChecks\n";
    for (const auto& f : r.findings) {
        std::string level = to_string(f.level);
        // Only errors are put in capitals, so they stand out in the list; the JSON keeps the
        // lower-case word.
        if (f.level == Level::Error) level = "ERROR";
        // The level fills 9 columns: "warning" gets 2 spaces, "ERROR" 4, "ok" 7.
        out << "  " << level << std::string(9 - level.size(), ' ') << f.check << ": " << f.message
            << "\n";
    }
    out << "\nSymbols\n";
    if (!r.symbols_checked) {
        out << "  not compared: the files are built for different machines\n";
    } else {
        // The framework's files first, then the system libraries, in load order.
        std::vector<std::string> order;
        for (const auto& lib : r.libraries) order.push_back(lib.path);
        for (const auto& s : r.system) order.push_back(s.path);
        // Counts are keyed by the provider's text and looked up by file path below, so a symbol is
        // counted in the output only if its provider is spelled exactly like a path in `order`.
        std::map<std::string, std::size_t> per_provider;
        for (const auto& s : r.symbols) {
            if (s.status == Status::Found) ++per_provider[s.provider];
        }
        out << "  " << r.symbols.size() << " undefined in the plug-in\n";
        for (const auto& provider : order) {
            auto it = per_provider.find(provider);
            if (it == per_provider.end()) continue;
            out << "  " << it->second << " found in " << provider << "\n";
            // Erased once printed, so a path that occurs twice in `order` does not report its
            // count twice.
            per_provider.erase(it);
        }
        for (const auto& s : r.symbols) {
            // Resolved symbols are already covered by the counts above; they are listed singly
            // only in verbose mode.
            if (s.status == Status::Found && !options.verbose) continue;
            out << "  " << status_label(s.status) << "  " << s.demangled;
            if (!s.symbol.version.empty()) out << " @" << s.symbol.version;
            if (s.status == Status::Found) out << "  in " << s.provider;
            out << "\n";
            // Neither status needs an explanation, so the detail lines below are for the remaining
            // three.
            if (s.status == Status::Found || s.status == Status::WeakUnresolved) continue;
            // The mangled name is shown only when it adds something; for a C symbol both are the
            // same.
            if (s.demangled != s.symbol.name) out << "      wanted: " << s.symbol.name << "\n";
            if (s.status == Status::OtherStringAbi) {
                // The ABI named here is worked out from the library's own variant of the symbol,
                // not from the one the plug-in wants.
                out << "      " << s.provider << " has it for the "
                    << to_string(string_abi_of(s.other_demangled))
                    << " string ABI only: " << s.other_name << "\n"
                    << "      = " << s.other_demangled << "\n";
            } else if (s.status == Status::Unverified) {
                out << "      not in the libraries given"
                    << (s.provider.empty() ? "" : "; expected from " + s.provider)
                    << ", which is not found here\n";
            } else if (!s.provider.empty()) {
                // Only Missing gets this far: the other statuses have been skipped or handled
                // above. Without a known provider nothing is added.
                out << "      expected from " << s.provider << "\n";
            }
        }
    }
    out << "\n" << r.summary << "\n";
}

namespace {

Json::Value file_json(const ElfFile& f, StringAbi abi) {
    // Objects and arrays are created with their type, so an empty one is written as {} or [] and
    // not as null.
    Json::Value j(Json::objectValue);
    j["path"] = f.path;
    j["class"] = "ELF" + std::to_string(f.elf_class);
    j["machine"] = f.machine_name;
    j["e_machine"] = f.machine;
    j["e_flags"] = f.flags;
    if (f.machine == EM_ARM) {
        j["float_abi"] = f.float_abi;
        // Null means the attribute could not be determined; an empty string means it is known to
        // be absent, which the text report prints as "absent".
        j["tag_abi_vfp_args"] = f.vfp_args_known ? Json::Value(f.vfp_args) : Json::Value();
    }
    j["string_abi"] = to_string(abi);
    j["soname"] = f.soname.empty() ? Json::Value() : Json::Value(f.soname);
    j["needed"] = Json::Value(Json::arrayValue);
    for (const auto& n : f.needed) j["needed"].append(n);
    j["version_needs"] = Json::Value(Json::objectValue);
    for (const auto& [lib, versions] : f.version_needs) {
        Json::Value list(Json::arrayValue);
        // Versions keep the order of their container here; the numeric sort of versions_line
        // applies to the text report alone.
        for (const auto& v : versions) list.append(v);
        j["version_needs"][lib] = list;
    }
    return j;
}

}  // namespace

// Takes no Options, so the content does not depend on verbose. Fields with no value are written as
// null rather than left out, which keeps the keys of an entry stable for a reader.
Json::Value to_json(const Report& r) {
    Json::Value j(Json::objectValue);
    j["plugin"] = file_json(r.plugin, r.string_abis[0]);
    j["libraries"] = Json::Value(Json::arrayValue);
    for (std::size_t i = 0; i < r.libraries.size(); ++i) {
        j["libraries"].append(file_json(r.libraries[i], r.string_abis[i + 1]));
    }
    j["system_libraries"] = Json::Value(Json::arrayValue);
    for (const auto& s : r.system) {
        Json::Value e(Json::objectValue);
        e["soname"] = s.soname;
        e["needed_by"] = s.needed_by;
        e["path"] = s.path.empty() ? Json::Value() : Json::Value(s.path);
        j["system_libraries"].append(e);
    }
    j["findings"] = Json::Value(Json::arrayValue);
    for (const auto& f : r.findings) {
        Json::Value e(Json::objectValue);
        e["check"] = f.check;
        e["level"] = to_string(f.level);
        e["message"] = f.message;
        j["findings"].append(e);
    }
    // A reader should look at this before `symbols`: when it is false, the text report prints no
    // symbol results at all.
    j["symbols_checked"] = r.symbols_checked;
    j["symbols"] = Json::Value(Json::arrayValue);
    // Every symbol is written, the found ones included, unlike the default text listing.
    for (const auto& s : r.symbols) {
        Json::Value e(Json::objectValue);
        e["name"] = s.symbol.name;
        e["demangled"] = s.demangled;
        e["version"] = s.symbol.version.empty() ? Json::Value() : Json::Value(s.symbol.version);
        e["weak"] = s.symbol.weak;
        e["status"] = to_string(s.status);
        e["provider"] = s.provider.empty() ? Json::Value() : Json::Value(s.provider);
        // These two keys exist only for this status, so a reader must test `status` or the key's
        // presence first.
        if (s.status == Status::OtherStringAbi) {
            e["other_name"] = s.other_name;
            e["other_demangled"] = s.other_demangled;
        }
        j["symbols"].append(e);
    }
    j["pass"] = r.pass;
    j["summary"] = r.summary;
    return j;
}

}  // namespace abicheck
