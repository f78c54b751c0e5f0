/*
 * Compares a plug-in library with the framework libraries meant to load it and predicts whether
 * the load will succeed. run_check reads the ELF files into a Report, and each check_ step appends
 * findings to it. SystemClosure then looks up the NEEDED libraries on disk, and a Resolver built
 * over all those files settles each undefined symbol of the plug-in. conclude must run last, as it
 * counts what the earlier steps left in the Report. print_text and to_json only render a finished
 * Report, where string_abis[0] belongs to the plug-in and string_abis[i + 1] to library i.
 */
#include "abi_check.h"

#include <cxxabi.h>
#include <elf.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <unordered_map>

namespace abicheck {

// These words go into the JSON report as well as the text, so changing one changes the output
// format.
const char* to_string(StringAbi abi) {
    switch (abi) {
        case StringAbi::Cxx11: return "cxx11";
        case StringAbi::Old: return "old";
        case StringAbi::Both: return "both";
        case StringAbi::None: break;
    }
    return "none";
}

// Machine-readable names for the JSON report; the text report takes its own wording from
// status_label.
const char* to_string(Status status) {
    switch (status) {
        case Status::Found: return "found";
        case Status::Missing: return "missing";
        case Status::OtherStringAbi: return "other-string-abi";
        case Status::WeakUnresolved: return "weak-unresolved";
        case Status::Unverified: return "unverified";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // can warn when a new enumerator is left out.
    return "?";
}

const char* to_string(Level level) {
    switch (level) {
        case Level::Ok: return "ok";
        case Level::Note: return "note";
        case Level::Warning: return "warning";
        case Level::Error: return "error";
    }
    return "?";
}

// Gives the name back unchanged when it is not a C++ symbol or the demangler rejects it, so the
// result is always printable and callers need no error path.
std::string demangle(const std::string& name) {
    if (name.compare(0, 2, "_Z") != 0) return name;
    int status = 0;
    // __cxa_demangle returns a malloc'ed buffer, hence std::free as the deleter.
    std::unique_ptr<char, void (*)(void*)> text(
        abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), std::free);
    return status == 0 && text ? std::string(text.get()) : name;
}

namespace {

// Replaces in place from left to right. The search resumes after the inserted text, so a
// replacement that itself contains the pattern is not expanded again. The pattern must not be
// empty.
void replace_all(std::string& s, const std::string& from, const std::string& to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at)) {
        s.replace(at, from.size(), to);
        at += to.size();
    }
}

// The spelling has to match the demangler's output character for character, including the space in
// "> >"; otherwise string_abi_neutral leaves the long form standing.
const std::string kCxx11String =
    "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >";
const std::string kOldString =
    "std::basic_string<char, std::char_traits<char>, std::allocator<char> >";

}  // namespace

// Maps both ABIs' spellings of one function to the same text, which Resolver uses as a lookup key.
// "f(std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >)" and the old
// ABI's "f(std::string)" both become "f(std::string)".
std::string string_abi_neutral(const std::string& demangled) {
    std::string s = demangled;
    replace_all(s, "[abi:cxx11]", "");
    replace_all(s, kCxx11String, "std::string");
    replace_all(s, kOldString, "std::string");
    // Catches the new ABI's other types, such as std::__cxx11::basic_stringstream, which then
    // reads like the old ABI's std::basic_stringstream.
    replace_all(s, "std::__cxx11::", "std::");
    return s;
}

namespace {

bool identifier_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The old ABI's string and string streams live directly in std.
bool names_old_string(const std::string& demangled) {
    // The trailing "<" keeps std::basic_string_view out, and the new ABI's names do not match
    // because "__cxx11::" stands between "std::" and the template name.
    static const char* const templates[] = {"std::basic_string<", "std::basic_stringstream<",
                                            "std::basic_istringstream<",
                                            "std::basic_ostringstream<", "std::basic_stringbuf<"};
    for (const char* t : templates) {
        if (demangled.find(t) != std::string::npos) return true;
    }
    // "std::string" itself, not std::string_view.
    const std::string word = "std::string";
    for (auto at = demangled.find(word); at != std::string::npos;
         at = demangled.find(word, at + 1)) {
        // In "f(std::string const&)" the word is followed by a space and counts; in
        // "f(std::string_view)" it is followed by "_", so the search moves on to the next
        // occurrence.
        const auto end = at + word.size();
        if (end == demangled.size() || !identifier_char(demangled[end])) return true;
    }
    return false;
}

}  // namespace

// Judges a single demangled name. The "[abi:cxx11]" tag is tested too because it marks functions
// whose parameters need not show the new string, for instance one that only returns it. None means
// the name gives no evidence, not that the code uses no strings.
StringAbi string_abi_of(const std::string& demangled) {
    const bool cxx11 = demangled.find("std::__cxx11::") != std::string::npos ||
                       demangled.find("[abi:cxx11]") != std::string::npos;
    const bool old = names_old_string(demangled);
    if (cxx11 && old) return StringAbi::Both;
    if (cxx11) return StringAbi::Cxx11;
    if (old) return StringAbi::Old;
    return StringAbi::None;
}

namespace {

std::string base_name(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The result can be joined with "/" and a file name in each case: "plug.so" gives ".", "/plug.so"
// gives "/", and "/a/b/plug.so" gives "/a/b".
std::string dir_name(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// stat follows symbolic links, so the usual soname link to a fully versioned library file counts
// as a file. A path that cannot be read counts as absent.
bool is_file(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Merges the evidence of all C++ symbols, defined and undefined. One symbol of each kind is enough
// for Both, even when no single name mixes the two ABIs.
StringAbi file_string_abi(const ElfFile& file) {
    bool cxx11 = false, old = false;
    auto scan = [&](const std::vector<Symbol>& symbols) {
        for (const auto& s : symbols) {
            if (s.name.compare(0, 2, "_Z") != 0) continue;
            switch (string_abi_of(demangle(s.name))) {
                case StringAbi::Cxx11: cxx11 = true; break;
                case StringAbi::Old: old = true; break;
                case StringAbi::Both: cxx11 = old = true; break;
                case StringAbi::None: break;
            }
        }
    };
    scan(file.defined);
    scan(file.undefined);
    if (cxx11 && old) return StringAbi::Both;
    if (cxx11) return StringAbi::Cxx11;
    if (old) return StringAbi::Old;
    return StringAbi::None;
}

// The order matters: SystemClosure::locate takes the first directory with a matching file. The
// sysroot is a plain prefix, so an empty one yields this machine's own directories, while "/sr"
// with triplet "arm-linux-gnueabihf" starts with "/sr/lib/arm-linux-gnueabihf".
std::vector<std::string> search_dirs(const std::string& triplet, int elf_class,
                                     const Options& options) {
    std::vector<std::string> dirs;
    const std::string root = options.sysroot;
    if (!triplet.empty()) {
        dirs.push_back(root + "/lib/" + triplet);
        dirs.push_back(root + "/usr/lib/" + triplet);
        // Debian's cross toolchains keep the target's libc here.
        if (root.empty()) dirs.push_back("/usr/" + triplet + "/lib");
    }
    // The lib64 directories serve systems without multiarch directories and are left out for
    // 32-bit files.
    if (elf_class == 64) {
        dirs.push_back(root + "/lib64");
        dirs.push_back(root + "/usr/lib64");
    }
    dirs.push_back(root + "/lib");
    dirs.push_back(root + "/usr/lib");
    dirs.push_back(root + "/usr/local/lib");
    return dirs;
}

// A library family whose two copies in one process, or whose two versions on
// two sides, break the boundary.
struct Family {
    const char* name;
    const char* prefix;  // of the soname; ".so" follows, after anything for Boost's
    // True when further text may stand between the prefix and ".so", as in
    // libboost_date_time.so.1.74.0.
    bool any_stem;

    // Accepts ".so" only at the end of the name or before a dot. "libjsoncpp.so.25" belongs to
    // jsoncpp, whereas "libjsoncpp_extra.so.1" does not, because ".so" must follow the prefix
    // directly unless any_stem is set.
    bool has(const std::string& soname) const {
        if (soname.compare(0, std::strlen(prefix), prefix) != 0) return false;
        const auto so = soname.find(".so", std::strlen(prefix));
        if (so == std::string::npos) return false;
        if (!any_stem && so != std::strlen(prefix)) return false;
        return so + 3 == soname.size() || soname[so + 3] == '.';
    }
};

// The names double as the check names in the findings, and family_key compares against "boost"
// literally, so renaming that entry would change how its versions are compared.
const std::vector<Family>& families() {
    static const std::vector<Family> list = {
        {"jsoncpp", "libjsoncpp", false},
        {"libstdc++", "libstdc++", false},
        {"boost", "libboost_", true},
    };
    return list;
}

// What a soname says of its family's version: "1.74.0" of libboost_date_time.so.1.74.0
// (Boost's libraries share one version), the soname itself for the others.
std::string family_key(const Family& family, const std::string& soname) {
    if (std::string(family.name) == "boost") {
        // The 4 skips ".so." itself. A Boost soname without a version gets a fixed key, so two
        // unversioned ones count as equal and an unversioned one differs from any numbered one.
        const auto at = soname.find(".so.");
        return at == std::string::npos ? "(unversioned)" : soname.substr(at + 4);
    }
    return soname;
}

// Items come out in the set's sorted order, so messages do not depend on the order in which the
// names were found.
std::string join(const std::set<std::string>& items, const char* sep = ", ") {
    std::string out;
    for (const auto& i : items) {
        if (!out.empty()) out += sep;
        out += i;
    }
    return out;
}

// GLIBCXX_3.4.30 -> ("GLIBCXX", {3, 4, 30}); false for GLIBC_PRIVATE and the like.
bool split_version(const std::string& v, std::string& family, std::vector<int>& numbers) {
    // Splitting at the last underscore lets the family name contain underscores itself:
    // "CXXABI_TM_1" gives "CXXABI_TM" and {1}.
    const auto us = v.rfind('_');
    if (us == std::string::npos || us + 1 >= v.size()) return false;
    family = v.substr(0, us);
    numbers.clear();
    std::istringstream in(v.substr(us + 1));
    std::string part;
    while (std::getline(in, part, '.')) {
        // A part that is not all digits rejects the whole version, as "PRIVATE" does in
        // GLIBC_PRIVATE. The output arguments may already have been changed by then, so callers
        // must not use them after false.
        if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos) return false;
        numbers.push_back(std::stoi(part));
    }
    return !numbers.empty();
}

// Highest version per family (GLIBC, GLIBCXX, CXXABI, GCC) a file needs.
std::map<std::string, std::pair<std::vector<int>, std::string>> highest_needs(const ElfFile& f) {
    std::map<std::string, std::pair<std::vector<int>, std::string>> out;
    // The library a version comes from is ignored: needs of the same family from several libraries
    // are merged into one maximum.
    for (const auto& [lib, versions] : f.version_needs) {
        for (const auto& v : versions) {
            std::string family;
            std::vector<int> numbers;
            if (!split_version(v, family, numbers)) continue;
            auto it = out.find(family);
            // Vectors compare number by number, so {3, 4, 9} is below {3, 4, 30}, where a text
            // comparison of the two versions would say the opposite. The original text is kept
            // beside the numbers for the messages.
            if (it == out.end() || it->second.first < numbers) out[family] = {numbers, v};
        }
    }
    return out;
}

// Index of one file's defined symbols. A multimap, because one name can be defined under several
// versions. It holds pointers into the ElfFile, which must neither move nor change while the index
// is in use.
struct Provider {
    const ElfFile* file;
    std::unordered_multimap<std::string, const Symbol*> by_name;
};

// Decides whether a definition of the same name satisfies a reference. An unversioned definition
// serves any reference; an unversioned reference takes any definition whose version is not hidden;
// otherwise the versions must be equal, so a reference to f@V2 is not met by f@V1.
bool binds(const Symbol& ref, const Symbol& def) {
    if (def.version.empty()) return true;
    if (ref.version.empty()) return !def.hidden_version;
    return ref.version == def.version;
}

// Looks symbols up across the files in the order they were added, as a loader walks its scope. Add
// all files before the first other_abi call, because the index that call builds is not extended by
// a later add.
class Resolver {
public:
    void add(const ElfFile& file) {
        Provider p{&file, {}};
        for (const auto& s : file.defined) p.by_name.emplace(s.name, &s);
        providers_.push_back(std::move(p));
    }

    // The first file with a binding definition wins, even if later files define the symbol too.
    // Within a file, each version of the name is tried. Null means that no added file satisfies
    // the reference.
    const ElfFile* find(const Symbol& ref) const {
        for (const auto& p : providers_) {
            auto [b, e] = p.by_name.equal_range(ref.name);
            for (auto it = b; it != e; ++it) {
                if (binds(ref, *it->second)) return p.file;
            }
        }
        return nullptr;
    }

    // A symbol of the same function under the other string ABI.
    const Symbol* other_abi(const std::string& demangled, const ElfFile** where) {
        // Built on first use, since demangling every defined symbol of every file is wasted work
        // when all references resolve.
        if (neutral_.empty()) {
            for (const auto& p : providers_) {
                for (const auto& s : p.file->defined) {
                    if (s.name.compare(0, 2, "_Z") != 0) continue;
                    const std::string d = demangle(s.name);
                    // A name without strings is spelled the same under both ABIs, so it cannot be
                    // the other ABI's form of anything.
                    if (string_abi_of(d) == StringAbi::None) continue;
                    // emplace keeps the first entry for a key, so the earliest added file is
                    // reported when several define the function.
                    neutral_.emplace(string_abi_neutral(d), std::make_pair(&s, p.file));
                }
            }
        }
        // The caller has already failed to bind the exact symbol, so a hit here normally has a
        // different mangled name that reads the same once the ABI spelling is removed. The file is
        // written to the out parameter only on a hit.
        auto it = neutral_.find(string_abi_neutral(demangled));
        if (it == neutral_.end()) return nullptr;
        *where = it->second.second;
        return it->second.first;
    }

private:
    std::vector<Provider> providers_;
    // From ABI-neutral name to the symbol and the file that defines it; both pointers lead into
    // the files that were added.
    std::unordered_map<std::string, std::pair<const Symbol*, const ElfFile*>> neutral_;
};

std::string describe_arch(const ElfFile& f) {
    return "ELF" + std::to_string(f.elf_class) + " " + f.machine_name;
}

// "hard", "soft" or "any" from the ARM attribute, "" when it says nothing readable.
std::string vfp_args_abi(const ElfFile& f) {
    // An unreadable attribute must stay apart from an absent one: the empty result makes
    // check_arch ignore the attribute, while a readable file without it counts as "soft" on the
    // next line.
    if (!f.vfp_args_known) return "";
    if (f.vfp_args.empty() || f.vfp_args == "AAPCS") return "soft";
    if (f.vfp_args == "VFP registers") return "hard";
    if (f.vfp_args == "compatible") return "any";
    return f.vfp_args;
}

// Shows both sources of evidence, header flags and build attribute, because check_arch reports an
// error if either of them disagrees.
std::string describe_float(const ElfFile& f) {
    std::string s = f.float_abi + "-float (e_flags)";
    if (f.vfp_args_known) {
        s += ", Tag_ABI_VFP_args: " + (f.vfp_args.empty() ? std::string("absent") : f.vfp_args);
    }
    return s;
}

}  // namespace

namespace {

void add_finding(Report& r, const std::string& check, Level level, std::string message) {
    r.findings.push_back({check, level, std::move(message)});
}

// Class, machine and float ABI of each library against the plug-in's; true when
// every library is of the plug-in's class and machine.
bool check_arch(Report& r) {
    const ElfFile& plug = r.plugin;
    const std::string plug_name = base_name(plug.path);
    bool same_arch = true;
    // Each library adds its own finding, so one wrong file among several can be told from the
    // rest.
    for (const auto& lib : r.libraries) {
        const std::string lib_name = base_name(lib.path);
        if (lib.elf_class != plug.elf_class || lib.machine != plug.machine) {
            same_arch = false;
            add_finding(r, "machine", Level::Error,
                        "machine mismatch: " + plug_name + " is " + describe_arch(plug) + ", " +
                            lib_name + " is " + describe_arch(lib));
        } else {
            add_finding(r, "machine", Level::Ok,
                        lib_name + ": " + describe_arch(lib) + " like the plug-in");
        }
        if (plug.machine == EM_ARM && lib.machine == EM_ARM) {
            const std::string a = vfp_args_abi(plug), b = vfp_args_abi(lib);
            // "unspecified" is no evidence, so the flags count only when both files state a float
            // ABI.
            const bool flags_differ = plug.float_abi != lib.float_abi &&
                                      plug.float_abi != "unspecified" &&
                                      lib.float_abi != "unspecified";
            // The attribute is compared only when both files have a readable one, and "any" goes
            // with either side. "hard" against "soft" differs, while "hard" against "any" or
            // against an empty result does not.
            const bool attr_differ = !a.empty() && !b.empty() && a != b && a != "any" && b != "any";
            if (flags_differ || attr_differ) {
                // A float mismatch is an error but leaves same_arch true, so the versions and
                // symbols are still compared and reported.
                add_finding(r, "float-abi", Level::Error,
                            "float ABI mismatch: " + plug_name + " " + describe_float(plug) +
                                "; " + lib_name + " " + describe_float(lib));
            } else {
                add_finding(r, "float-abi", Level::Ok, lib_name + ": " + describe_float(lib));
            }
        }
    }
    return same_arch;
}

// Fills r.string_abis before comparing, the plug-in first and then the libraries in order. The
// report functions index it the same way, so this must run before either of them.
void check_string_abis(Report& r) {
    const std::string plug_name = base_name(r.plugin.path);
    r.string_abis.push_back(file_string_abi(r.plugin));
    for (const auto& lib : r.libraries) r.string_abis.push_back(file_string_abi(lib));
    for (std::size_t i = 0; i < r.libraries.size(); ++i) {
        const StringAbi a = r.string_abis[0], b = r.string_abis[i + 1];
        const std::string lib_name = base_name(r.libraries[i].path);
        // A mismatch is declared only when each side clearly uses one ABI. A side with both or
        // none is not contradicted here; the symbol check settles such cases name by name.
        const bool single = (a == StringAbi::Cxx11 || a == StringAbi::Old) &&
                            (b == StringAbi::Cxx11 || b == StringAbi::Old);
        if (single && a != b) {
            add_finding(r, "string-abi", Level::Error,
                        "string ABI mismatch: " + plug_name + " uses the " + to_string(a) +
                            " std::string, " + lib_name + " the " + to_string(b) +
                            " one (_GLIBCXX_USE_CXX11_ABI=" + (b == StringAbi::Old ? "0" : "1") +
                            ")");
        } else if (b == StringAbi::Both) {
            add_finding(r, "string-abi", Level::Note,
                        lib_name + " has symbols of both string ABIs");
        } else if (b != StringAbi::None) {
            add_finding(r, "string-abi", Level::Ok,
                        lib_name + ": " + to_string(b) + " std::string");
        }
    }
}

// Compares which copies of jsoncpp, libstdc++ and Boost each side brings into the process. Keys
// hold what must agree, and the separate name sets keep the full sonames for the messages.
void check_families(Report& r) {
    for (const auto& family : families()) {
        std::set<std::string> mine, theirs, mine_names, their_names;
        for (const auto& n : r.plugin.needed) {
            if (family.has(n)) {
                mine.insert(family_key(family, n));
                mine_names.insert(n);
            }
        }
        for (const auto& lib : r.libraries) {
            std::vector<std::string> names = lib.needed;
            // A framework library can itself be the family's member, so its own name is tested
            // along with what it needs. The file name stands in when it has no soname.
            names.push_back(lib.soname.empty() ? base_name(lib.path) : lib.soname);
            for (const auto& n : names) {
                if (family.has(n)) {
                    theirs.insert(family_key(family, n));
                    their_names.insert(n);
                }
            }
        }
        // A family the plug-in does not need cannot clash across the boundary, so it gets no
        // finding.
        if (mine.empty()) continue;
        if (theirs.empty()) {
            add_finding(r, family.name, Level::Note,
                        "the plug-in needs " + join(mine_names) + "; the framework files name no " +
                            family.name +
                            " library (a static copy in the framework would not show here)");
            continue;
        }
        // Any other copy on the framework's side is one too many in the process.
        std::set<std::string> extra;
        // With the plug-in on {1.74.0} and the framework on {1.71.0, 1.74.0}, the difference is
        // {1.71.0} and the check fails although one version is shared. Versions that only the
        // plug-in needs are not counted here.
        std::set_difference(theirs.begin(), theirs.end(), mine.begin(), mine.end(),
                            std::inserter(extra, extra.begin()));
        if (!extra.empty()) {
            add_finding(r, family.name, Level::Error,
                        std::string(family.name) + " mismatch: the plug-in needs " +
                            join(mine_names) + ", the framework " + join(their_names));
        } else {
            add_finding(r, family.name, Level::Ok, "both need " + join(mine));
        }
    }
}

// Symbol versions the plug-in needs beyond the framework's. Only for files of
// one machine: version sets of different machines do not compare (ARM's libgcc
// starts at GCC_3.5).
void check_needed_versions(Report& r) {
    auto mine = highest_needs(r.plugin);
    std::map<std::string, std::pair<std::vector<int>, std::string>> theirs;
    for (const auto& lib : r.libraries) {
        for (const auto& [family, v] : highest_needs(lib)) {
            auto it = theirs.find(family);
            // Keeps the maximum over all framework files, since the process must satisfy the most
            // demanding of them anyway.
            if (it == theirs.end() || it->second.first < v.first) theirs[family] = v;
        }
    }
    for (const auto& [family, v] : mine) {
        auto it = theirs.find(family);
        // Without a framework need in the same family there is nothing to measure against.
        if (it == theirs.end()) continue;
        // Only a warning: needing GLIBCXX_3.4.30 where the framework needs at most GLIBCXX_3.4.29
        // does not prove that the installed library lacks it. check_system reports an error when a
        // library that was found does not define the version.
        if (it->second.first < v.first) {
            add_finding(r, "versions", Level::Warning,
                        "the plug-in needs " + v.second + ", the framework no more than " +
                            it->second.second + ": the gateway's library may be too old");
        } else {
            add_finding(r, "versions", Level::Ok,
                        "the plug-in needs up to " + v.second + ", the framework up to " +
                            it->second.second);
        }
    }
}

// The system libraries the plug-in (and, on one machine, the framework files)
// need, found and read as the loader would: the NEEDED closure.
class SystemClosure {
public:
    SystemClosure(Report& r, const Options& options) : r_(r), options_(options) {
        for (const auto& lib : r.libraries) {
            // Both file name and soname are kept, because a NEEDED entry may match either. Such
            // libraries are already in the Report and must not be searched for again on disk.
            given_names_.insert(base_name(lib.path));
            if (!lib.soname.empty()) given_names_.insert(lib.soname);
        }
    }

    // Walks the dependencies breadth first from the plug-in and records each one in r.system,
    // found or not, in that order. Call it once, before files() or by_soname() is used.
    void resolve(bool same_arch) {
        enqueue(r_.plugin);
        // locate accepts only files of the plug-in's class and machine, so the needs of libraries
        // built for another machine could not be met.
        if (same_arch) {
            for (const auto& lib : r_.libraries) enqueue(lib);
        }
        while (!queue_.empty()) {
            // Copied before pop_front, because the entry is destroyed there and still needed
            // below.
            const Wanted wanted = queue_.front();
            queue_.pop_front();
            SystemLibrary sys{wanted.soname, wanted.needed_by, locate(wanted)};
            if (!sys.path.empty()) {
                try {
                    // Held by unique_ptr so that the addresses in by_soname_ and in the Resolver
                    // stay valid when the vector grows.
                    files_.push_back(std::make_unique<ElfFile>(read_elf(sys.path)));
                    by_soname_[wanted.soname] = files_.back().get();
                    enqueue(*files_.back());
                } catch (const BadInput&) {
                    // A file that cannot be read as ELF is treated like one not found, so it ends
                    // up in the not-found warning instead of aborting the check.
                    sys.path.clear();
                }
            }
            r_.system.push_back(sys);
        }
    }

    const std::vector<std::unique_ptr<ElfFile>>& files() const { return files_; }
    const std::map<std::string, const ElfFile*>& by_soname() const { return by_soname_; }

private:
    struct Wanted {
        std::string soname, needed_by;
        std::vector<std::string> runpath;  // of the file that needs it, searched first
    };

    void enqueue(const ElfFile& f) {
        std::vector<std::string> runpath;
        // Taken by value because the directory is rewritten below.
        for (std::string dir : f.runpath) {
            // $ORIGIN is where the file is on this machine; any other
            // absolute directory is the gateway's, under the sysroot.
            const bool from_origin = dir.find("$ORIGIN") != std::string::npos ||
                                     dir.find("${ORIGIN}") != std::string::npos;
            replace_all(dir, "${ORIGIN}", dir_name(f.path));
            replace_all(dir, "$ORIGIN", dir_name(f.path));
            // With sysroot "/sr", "/opt/app/lib" becomes "/sr/opt/app/lib". "$ORIGIN/../lib" of
            // "/sr/opt/app/bin/x.so" already starts from the real location, so a second prefix
            // would point to a wrong place.
            if (!from_origin && dir.compare(0, 1, "/") == 0) dir = options_.sysroot + dir;
            runpath.push_back(dir);
        }
        for (const auto& n : f.needed) {
            // The insert comes first, so each name is handled once even when libraries need each
            // other in a circle; this is what ends the loop in resolve. Only the first file to
            // need a library is recorded as needed_by, and only its runpath is searched.
            if (seen_.insert(n).second && !given_names_.count(n)) {
                queue_.push_back({n, base_name(f.path), runpath});
            }
        }
    }

    // As the loader: LD_LIBRARY_PATH (here --lib-path), RUNPATH, the system's.
    std::string locate(const Wanted& wanted) const {
        std::vector<std::string> dirs = options_.lib_paths;
        dirs.insert(dirs.end(), wanted.runpath.begin(), wanted.runpath.end());
        dirs.insert(dirs.end(), r_.search_dirs.begin(), r_.search_dirs.end());
        for (const auto& dir : dirs) {
            const std::string candidate = dir + "/" + wanted.soname;
            // A copy for another class or machine is passed over and the search goes on, so a
            // 64-bit library in an early directory does not hide the 32-bit one further on.
            if (is_file(candidate) &&
                elf_matches(candidate, r_.plugin.elf_class, r_.plugin.machine)) {
                return candidate;
            }
        }
        return "";
    }

    Report& r_;
    // A reference, like r_, so the caller's options and Report must outlive this object.
    const Options& options_;
    std::set<std::string> given_names_;
    std::deque<Wanted> queue_;
    // Every NEEDED name met so far, including those of the given libraries and those not found.
    std::set<std::string> seen_;
    std::vector<std::unique_ptr<ElfFile>> files_;
    // Filled only for libraries that were found and read; the pointers belong to files_.
    std::map<std::string, const ElfFile*> by_soname_;
};

// The system libraries not found, with a warning that names them, and an error
// for each needed version that a library found does not define.
std::set<std::string> check_system(Report& r, const SystemClosure& closure) {
    std::set<std::string> not_found;
    for (const auto& s : r.system) {
        if (s.path.empty()) not_found.insert(s.soname);
    }
    if (!not_found.empty()) {
        add_finding(r, "system-libraries", Level::Warning,
                    "not found for " + (r.triplet.empty() ? describe_arch(r.plugin) : r.triplet) +
                        ": " + join(not_found) +
                        " (give --sysroot DIR or --lib-path DIR, or name them as libraries)");
    }
    for (const auto& [lib, versions] : r.plugin.version_needs) {
        auto it = closure.by_soname().find(lib);
        // Libraries not found are covered by the warning above, and those given by the user are
        // never in this map, so neither is checked for versions here.
        if (it == closure.by_soname().end()) continue;
        std::set<std::string> lacking;
        for (const auto& v : versions) {
            if (!it->second->version_defs.count(v)) lacking.insert(v);
        }
        if (!lacking.empty()) {
            add_finding(r, "versions", Level::Error,
                        it->second->path + " does not define " + join(lacking) +
                            ", which the plug-in needs");
        }
    }
    return not_found;
}

// Classifies one undefined symbol. The order of the tests matters: an actual binding first, then
// weak references, then the other string ABI, and only then the choice between unverified and
// missing.
SymbolResult resolve_symbol(const Symbol& sym, Resolver& resolver,
                            const std::set<std::string>& not_found) {
    SymbolResult res;
    res.symbol = sym;
    res.demangled = demangle(sym.name);
    if (const ElfFile* where = resolver.find(sym)) {
        res.status = Status::Found;
        res.provider = where->path;
        return res;
    }
    // The loader leaves an unresolved weak reference at zero and carries on, so this is not a
    // failure and the later tests are skipped.
    if (sym.weak) {
        res.status = Status::WeakUnresolved;
        return res;
    }
    // Names that show no string ABI skip this search, as they have no other-ABI form.
    const ElfFile* where = nullptr;
    const Symbol* other = string_abi_of(res.demangled) != StringAbi::None
                              ? resolver.other_abi(res.demangled, &where)
                              : nullptr;
    if (other) {
        res.status = Status::OtherStringAbi;
        res.provider = where->path;
        res.other_name = other->name;
        res.other_demangled = demangle(other->name);
    } else if (!sym.version_file.empty() && not_found.count(sym.version_file)) {
        // The symbol is tied to a library that was not found, so its absence elsewhere proves
        // nothing.
        res.status = Status::Unverified;
        res.provider = sym.version_file;
    } else if (sym.version_file.empty() && !not_found.empty()) {
        // An unversioned reference names no library, so any of those not found might define it.
        // With all of them found, the same symbol is Missing.
        res.status = Status::Unverified;
    } else {
        res.status = Status::Missing;
        res.provider = sym.version_file;
    }
    return res;
}

void check_symbols(Report& r, const SystemClosure& closure,
                   const std::set<std::string>& not_found) {
    Resolver resolver;
    // The framework's files go in before the system libraries, so a symbol defined by both is
    // credited to the framework.
    for (const auto& lib : r.libraries) resolver.add(lib);
    for (const auto& f : closure.files()) resolver.add(*f);
    for (const auto& sym : r.plugin.undefined) {
        r.symbols.push_back(resolve_symbol(sym, resolver, not_found));
    }
}

// Sets the verdict and its one-line summary.
void conclude(Report& r, bool same_arch) {
    std::size_t found = 0, weak = 0, missing = 0, other = 0, unverified = 0;
    for (const auto& s : r.symbols) {
        // The comparison adds 0 or 1, and each symbol has one status, so it is counted in only one
        // of these sums.
        found += s.status == Status::Found;
        weak += s.status == Status::WeakUnresolved;
        missing += s.status == Status::Missing;
        other += s.status == Status::OtherStringAbi;
        unverified += s.status == Status::Unverified;
    }
    std::size_t errors = 0, warnings = 0;
    for (const auto& f : r.findings) {
        errors += f.level == Level::Error;
        warnings += f.level == Level::Warning;
    }
    // Warnings and unresolved weak symbols do not fail the check, but unverified symbols do: a
    // pass requires that each strong reference was actually found.
    r.pass = errors == 0 && missing == 0 && other == 0 && unverified == 0;

    const std::string plug_name = base_name(r.plugin.path);
    std::string libs;
    for (const auto& lib : r.libraries) libs += (libs.empty() ? "" : ", ") + base_name(lib.path);
    std::ostringstream sum;
    if (r.pass) {
        sum << "PASS: " << plug_name << " is expected to load into " << libs << " (" << found
            << " undefined symbols resolved";
        if (weak) sum << ", " << weak << " weak left unresolved";
        if (warnings) sum << ", " << warnings << " warning" << (warnings == 1 ? "" : "s");
        sum << ")";
    } else {
        std::vector<std::string> why;
        if (!same_arch) why.push_back("machine mismatch");
        if (missing) why.push_back(std::to_string(missing) + " missing");
        if (other) why.push_back(std::to_string(other) + " only under the other string ABI");
        if (unverified) why.push_back(std::to_string(unverified) + " not verifiable here");
        std::size_t other_errors = 0;
        for (const auto& f : r.findings) {
            // Machine mismatches are left out because the list of reasons names them already; the
            // remaining errors are those of the float, string, family and version checks.
            if (f.level == Level::Error && f.check != "machine") ++other_errors;
        }
        if (other_errors) {
            why.push_back(std::to_string(other_errors) + " ABI mismatch" +
                          (other_errors == 1 ? "" : "es"));
        }
        std::string reasons;
        for (const auto& w : why) reasons += (reasons.empty() ? "" : ", ") + w;
        sum << "FAIL: " << plug_name << " is not expected to load into " << libs << " (" << reasons
            << ")";
    }
    r.summary = sum.str();
}

}  // namespace

// Runs the whole comparison. A BadInput from the plug-in or a named library is not caught here and
// reaches the caller, unlike one from a system library. After the files are read, r.libraries must
// not grow, because the Resolver keeps pointers into its elements.
Report run_check(const std::string& plugin_path, const std::vector<std::string>& library_paths,
                 const Options& options) {
    Report r;
    r.plugin = read_elf(plugin_path);
    for (const auto& p : library_paths) r.libraries.push_back(read_elf(p));
    if (r.plugin.executable) throw BadInput(plugin_path + ": a program, not a plug-in library");

    const bool same_arch = check_arch(r);
    check_string_abis(r);
    check_families(r);
    // Skipped on a machine mismatch, as is the symbol check further down; the machine errors
    // already make the verdict a failure.
    if (same_arch) check_needed_versions(r);

    r.triplet = multiarch_triplet(r.plugin);
    // Must be set before the closure is resolved, since locate reads the directories from the
    // Report.
    r.search_dirs = search_dirs(r.triplet, r.plugin.elf_class, options);
    SystemClosure closure(r, options);
    closure.resolve(same_arch);
    const std::set<std::string> not_found = check_system(r, closure);

    // Lets the output tell symbols that were not compared from a plug-in that has no undefined
    // ones.
    r.symbols_checked = same_arch;
    if (same_arch) check_symbols(r, closure, not_found);
    conclude(r, same_arch);
    return r;
}

// --- output -----------------------------------------------------------------

namespace {

std::string versions_line(const ElfFile& f) {
    std::string out;
    for (const auto& [lib, versions] : f.version_needs) {
        std::vector<std::string> sorted(versions.begin(), versions.end());
        // Versions of one family sort by number, so GLIBCXX_3.4.9 comes before GLIBCXX_3.4.30;
        // other pairs sort as text.
        std::sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
            std::string fa, fb;
            std::vector<int> na, nb;
            if (split_version(a, fa, na) && split_version(b, fb, nb) && fa == fb) return na < nb;
            return a < b;
        });
        std::string list;
        for (const auto& v : sorted) list += (list.empty() ? "" : " ") + v;
        // Each entry opens with its own line break, so the text follows directly on the "versions
        // needed:" heading.
        out += "\n             " + lib + ": " + list;
    }
    return out;
}

void print_file(std::ostream& out, const char* role, const ElfFile& f, StringAbi abi) {
    // Pads the role to 11 columns so that the path lines up with the 13-space indent below. A role
    // must not be longer than 11 characters, because the unsigned subtraction would wrap.
    out << "  " << role << std::string(11 - std::string(role).size(), ' ') << f.path << "\n"
        << "             " << describe_arch(f);
    if (f.machine == EM_ARM) out << ", " << describe_float(f);
    out << ", string ABI: " << to_string(abi) << "\n";
    if (!f.soname.empty()) out << "             soname " << f.soname << "\n";
    std::string needed;
    for (const auto& n : f.needed) needed += " " + n;
    out << "             NEEDED" << (needed.empty() ? " (none)" : needed) << "\n";
    if (!f.version_needs.empty())
        out << "             versions needed:" << versions_line(f) << "\n";
}

// Labels for the text report; capitals mark the statuses that make the check fail.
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
        if (f.level == Level::Error) level = "ERROR";
        // Pads the level to 9 columns: "warning" gets two spaces and "ERROR" four.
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
        std::map<std::string, std::size_t> per_provider;
        for (const auto& s : r.symbols) {
            // Counts by provider path, the same string the order list holds, so the two can be
            // matched below.
            if (s.status == Status::Found) ++per_provider[s.provider];
        }
        out << "  " << r.symbols.size() << " undefined in the plug-in\n";
        for (const auto& provider : order) {
            auto it = per_provider.find(provider);
            if (it == per_provider.end()) continue;
            out << "  " << it->second << " found in " << provider << "\n";
            // Erased once printed, so a path that occurs twice in the list is not reported twice.
            per_provider.erase(it);
        }
        for (const auto& s : r.symbols) {
            if (s.status == Status::Found && !options.verbose) continue;
            out << "  " << status_label(s.status) << "  " << s.demangled;
            if (!s.symbol.version.empty()) out << " @" << s.symbol.version;
            if (s.status == Status::Found) out << "  in " << s.provider;
            out << "\n";
            // Found and weak symbols need no explanation; the lines below are for the statuses
            // that fail the check.
            if (s.status == Status::Found || s.status == Status::WeakUnresolved) continue;
            // The mangled name is added only when it differs from the one already printed, so C
            // symbols are not repeated.
            if (s.demangled != s.symbol.name) out << "      wanted: " << s.symbol.name << "\n";
            if (s.status == Status::OtherStringAbi) {
                out << "      " << s.provider << " has it for the "
                    << to_string(string_abi_of(s.other_demangled))
                    << " string ABI only: " << s.other_name << "\n"
                    << "      = " << s.other_demangled << "\n";
            } else if (s.status == Status::Unverified) {
                out << "      not in the libraries given"
                    << (s.provider.empty() ? "" : "; expected from " + s.provider)
                    << ", which is not found here\n";
            } else if (!s.provider.empty()) {
                out << "      expected from " << s.provider << "\n";
            }
        }
    }
    out << "\n" << r.summary << "\n";
}

namespace {

Json::Value file_json(const ElfFile& f, StringAbi abi) {
    Json::Value j(Json::objectValue);
    j["path"] = f.path;
    j["class"] = "ELF" + std::to_string(f.elf_class);
    j["machine"] = f.machine_name;
    j["e_machine"] = f.machine;
    j["e_flags"] = f.flags;
    if (f.machine == EM_ARM) {
        j["float_abi"] = f.float_abi;
        // Null means the attribute could not be read, an empty string that the file was read and
        // has none.
        j["tag_abi_vfp_args"] = f.vfp_args_known ? Json::Value(f.vfp_args) : Json::Value();
    }
    j["string_abi"] = to_string(abi);
    // A missing soname becomes null instead of an empty string; paths, versions and providers in
    // to_json follow the same rule.
    j["soname"] = f.soname.empty() ? Json::Value() : Json::Value(f.soname);
    j["needed"] = Json::Value(Json::arrayValue);
    for (const auto& n : f.needed) j["needed"].append(n);
    // Starts as an empty object so that a file without version needs still yields {} and not null.
    j["version_needs"] = Json::Value(Json::objectValue);
    for (const auto& [lib, versions] : f.version_needs) {
        Json::Value list(Json::arrayValue);
        for (const auto& v : versions) list.append(v);
        j["version_needs"][lib] = list;
    }
    return j;
}

}  // namespace

// Builds the same report for programs. Unlike the text form it lists every symbol, found ones
// included, and takes no options. The arrays are created before they are filled, so empty ones
// appear as [] and not null.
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
    j["symbols_checked"] = r.symbols_checked;
    j["symbols"] = Json::Value(Json::arrayValue);
    for (const auto& s : r.symbols) {
        Json::Value e(Json::objectValue);
        e["name"] = s.symbol.name;
        e["demangled"] = s.demangled;
        e["version"] = s.symbol.version.empty() ? Json::Value() : Json::Value(s.symbol.version);
        e["weak"] = s.symbol.weak;
        e["status"] = to_string(s.status);
        e["provider"] = s.provider.empty() ? Json::Value() : Json::Value(s.provider);
        // These two keys exist only for this status, so readers must not expect them on every
        // symbol.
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
