// The checks: each undefined symbol resolved as the dynamic loader would, the
// files' machines, float ABIs, string ABIs, library families and versions.
#include "abi_check.h"
#include "facts.h"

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

namespace {

// Returns the part after the last slash, or the whole string when there is none. Findings and the
// summary name files by this short form, and check_families falls back on it for a library that
// carries no soname.
std::string base_name(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Directory that replaces $ORIGIN in a RUNPATH: "/opt/p/a.so" gives "/opt/p", "/a.so" gives "/"
// and a bare "a.so" gives ".", so the result is never empty and a path can be appended to it.
std::string dir_name(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// stat follows symbolic links, so the usual soname link to a fully versioned library counts as a
// file, while a dangling link or a directory does not.
bool is_file(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Folds the string ABI of each mangled C++ name, defined or undefined, into one value for the
// file. Names without the "_Z" prefix are skipped, so a file with only C symbols yields None. One
// Cxx11 name plus one Old name is enough for Both.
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

// Builds the system directories in the order locate() tries them, so the first match wins:
// multiarch directories, then lib64 for 64-bit files, then the plain ones. With sysroot "/sr" and
// triplet "x86_64-linux-gnu" the list starts at "/sr/lib/x86_64-linux-gnu". An empty triplet
// leaves the multiarch directories out. Directories are not checked for existence here.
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
    // True lets other text stand between prefix and ".so", as a family of many libraries needs;
    // false demands that ".so" follow the prefix at once.
    bool any_stem;

    // Matches on the soname's shape. For prefix "libjsoncpp" (10 characters), "libjsoncpp.so.25"
    // has ".so" at 10 and a dot at 13, so it belongs; "libjsoncpp_x.so.1" fails because its ".so"
    // comes later. The last test rejects names where ".so" merely begins a longer word, such as
    // "libjsoncpp.sock".
    bool has(const std::string& soname) const {
        if (soname.compare(0, std::strlen(prefix), prefix) != 0) return false;
        const auto so = soname.find(".so", std::strlen(prefix));
        if (so == std::string::npos) return false;
        if (!any_stem && so != std::strlen(prefix)) return false;
        return so + 3 == soname.size() || soname[so + 3] == '.';
    }
};

// The name serves as the check's label in findings, and family_key compares it with "boost", so
// renaming that entry means changing the comparison too.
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
        const auto at = soname.find(".so.");
        return at == std::string::npos ? "(unversioned)" : soname.substr(at + 4);
    }
    return soname;
}

// Items come out sorted and without duplicates because the input is a set; an empty set gives an
// empty string.
std::string join(const std::set<std::string>& items, const char* sep = ", ") {
    std::string out;
    for (const auto& i : items) {
        if (!out.empty()) out += sep;
        out += i;
    }
    return out;
}


// Highest version per family (GLIBC, GLIBCXX, CXXABI, GCC) a file needs.
std::map<std::string, std::pair<std::vector<int>, std::string>> highest_needs(const ElfFile& f) {
    std::map<std::string, std::pair<std::vector<int>, std::string>> out;
    for (const auto& [lib, versions] : f.version_needs) {
        for (const auto& v : versions) {
            std::string family;
            std::vector<int> numbers;
            // A version string that split_version cannot take apart is left out of the comparison
            // instead of counting as lowest or highest.
            if (!split_version(v, family, numbers)) continue;
            auto it = out.find(family);
            // Numbers compare as vectors, element by element, not as text: {3, 4, 9} is below {3,
            // 4, 30}, although "3.4.9" sorts after "3.4.30" as a string. The original string is
            // kept beside the numbers for the messages.
            if (it == out.end() || it->second.first < numbers) out[family] = {numbers, v};
        }
    }
    return out;
}

// One file with its defined symbols indexed by name. A multimap is needed because a library may
// define one name under several versions. The entries point into the file's own symbol list.
struct Provider {
    const ElfFile* file;
    std::unordered_multimap<std::string, const Symbol*> by_name;
};

// Version rule for a reference and a definition of the same name. An unversioned definition takes
// any reference; an unversioned reference takes any definition not marked hidden; otherwise the
// versions must be equal, so a reference to V1 does not bind to a definition of V2.
bool binds(const Symbol& ref, const Symbol& def) {
    if (def.version.empty()) return true;
    if (ref.version.empty()) return !def.hidden_version;
    return ref.version == def.version;
}

// Finds the file that satisfies a symbol among the files added, searched in the order of the add()
// calls. It stores pointers to the files and their symbols, so these must outlive it and their
// lists must not change meanwhile.
class Resolver {
public:
    void add(const ElfFile& file) {
        Provider p{&file, {}};
        for (const auto& s : file.defined) p.by_name.emplace(s.name, &s);
        providers_.push_back(std::move(p));
    }

    // Returns the first file with a definition that binds, or null. A file that has the name only
    // under an unsuitable version does not end the search; later files still get their turn.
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
        // The index is filled on first use, from the providers known by then, so all add() calls
        // belong before the first lookup here. Building it demangles the defined C++ names of all
        // providers, work that is spared when no symbol needs it.
        if (neutral_.empty()) {
            for (const auto& p : providers_) {
                for (const auto& s : p.file->defined) {
                    if (s.name.compare(0, 2, "_Z") != 0) continue;
                    const std::string d = demangle(s.name);
                    // Only functions whose signature shows a string ABI can exist in two forms, so
                    // the others stay out of the index.
                    if (string_abi_of(d) == StringAbi::None) continue;
                    // emplace keeps the entry already there, so when several files define the same
                    // function, the earliest provider is the one reported.
                    neutral_.emplace(string_abi_neutral(d), std::make_pair(&s, p.file));
                }
            }
        }
        auto it = neutral_.find(string_abi_neutral(demangled));
        if (it == neutral_.end()) return nullptr;
        *where = it->second.second;
        return it->second.first;
    }

private:
    std::vector<Provider> providers_;
    std::unordered_map<std::string, std::pair<const Symbol*, const ElfFile*>> neutral_;
};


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
    for (const auto& lib : r.libraries) {
        const std::string lib_name = base_name(lib.path);
        // A mismatch does not end the loop: each library gets its own finding, while one mismatch
        // is enough to make the result false and thereby turn off the symbol and version
        // comparisons in run_check.
        if (lib.elf_class != plug.elf_class || lib.machine != plug.machine) {
            same_arch = false;
            add_finding(r, "machine", Level::Error,
                        "machine mismatch: " + plug_name + " is " + describe_arch(plug) + ", " +
                            lib_name + " is " + describe_arch(lib));
        } else {
            add_finding(r, "machine", Level::Ok,
                        lib_name + ": " + describe_arch(lib) + " like the plug-in");
        }
        // The float ABI decides whether floating-point arguments travel in VFP or core registers,
        // a question only for ARM. A mismatch here is an error but leaves same_arch alone, so
        // symbols are still resolved.
        if (plug.machine == EM_ARM && lib.machine == EM_ARM) {
            const std::string a = vfp_args_abi(plug), b = vfp_args_abi(lib);
            // Two sources are compared separately, the file's float_abi and its VFP argument
            // attribute, and either can prove a mismatch. A side that says nothing, or "any",
            // cannot conflict: "hard" against "unspecified" does not count as a difference.
            const bool flags_differ = plug.float_abi != lib.float_abi &&
                                      plug.float_abi != "unspecified" &&
                                      lib.float_abi != "unspecified";
            const bool attr_differ = !a.empty() && !b.empty() && a != b && a != "any" && b != "any";
            if (flags_differ || attr_differ) {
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

void check_string_abis(Report& r) {
    const std::string plug_name = base_name(r.plugin.path);
    // The order is fixed: the plug-in at index 0, library i at i + 1. The loop below relies on
    // that shift, and since results are appended, this must run once per report.
    r.string_abis.push_back(file_string_abi(r.plugin));
    for (const auto& lib : r.libraries) r.string_abis.push_back(file_string_abi(lib));
    for (std::size_t i = 0; i < r.libraries.size(); ++i) {
        const StringAbi a = r.string_abis[0], b = r.string_abis[i + 1];
        const std::string lib_name = base_name(r.libraries[i].path);
        // Only two files that each use exactly one string ABI can contradict each other. With None
        // or Both on either side no mismatch is claimed here; resolve_symbol then judges the
        // individual symbols.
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

// Compares, family by family, the sonames the plug-in needs with those the framework needs or is.
// The key sets decide the outcome; the name sets only supply full sonames for the messages.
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
            // A framework file may itself be the library in question, so its own name is tested
            // along with what it needs.
            names.push_back(lib.soname.empty() ? base_name(lib.path) : lib.soname);
            for (const auto& n : names) {
                if (family.has(n)) {
                    theirs.insert(family_key(family, n));
                    their_names.insert(n);
                }
            }
        }
        // A family the plug-in does not need gives no finding, whatever the framework uses.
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
        // set_difference needs sorted input, which std::set gives. With mine {libjsoncpp.so.24}
        // and theirs {libjsoncpp.so.24, libjsoncpp.so.25}, extra holds libjsoncpp.so.25 and the
        // check fails, even though one copy matches.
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
    // Reduces both sides to the highest version per family, the framework's taken over all its
    // files.
    auto mine = highest_needs(r.plugin);
    std::map<std::string, std::pair<std::vector<int>, std::string>> theirs;
    for (const auto& lib : r.libraries) {
        for (const auto& [family, v] : highest_needs(lib)) {
            auto it = theirs.find(family);
            if (it == theirs.end() || it->second.first < v.first) theirs[family] = v;
        }
    }
    for (const auto& [family, v] : mine) {
        auto it = theirs.find(family);
        // A family that no framework file needs offers nothing to compare with, so it is passed
        // over.
        if (it == theirs.end()) continue;
        // Only a warning, because what the framework needs is a lower limit for the installed
        // library, not its actual version. A plug-in needing GLIBC_2.34 beside a framework needing
        // GLIBC_2.31 may still load where the library is newer.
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
    // Records the files given as libraries under both file name and soname, so that enqueue does
    // not look for them again among the system's. The report and the options are held by reference
    // and must outlive this object.
    SystemClosure(Report& r, const Options& options) : r_(r), options_(options) {
        for (const auto& lib : r.libraries) {
            given_names_.insert(base_name(lib.path));
            if (!lib.soname.empty()) given_names_.insert(lib.soname);
        }
    }

    // Walks the needed libraries breadth first, the plug-in's own before the framework's,
    // appending one entry per soname to the report. The report's search_dirs must be set
    // beforehand, since locate() reads them. Framework files of another machine are left out
    // because locate() accepts only files of the plug-in's class and machine.
    void resolve(bool same_arch) {
        enqueue(r_.plugin);
        if (same_arch) {
            for (const auto& lib : r_.libraries) enqueue(lib);
        }
        while (!queue_.empty()) {
            // A copy, since pop_front destroys the element.
            const Wanted wanted = queue_.front();
            queue_.pop_front();
            SystemLibrary sys{wanted.soname, wanted.needed_by, locate(wanted)};
            if (!sys.path.empty()) {
                try {
                    // Each file lives in its own allocation, so the pointers in by_soname_ stay
                    // valid while the vector grows.
                    files_.push_back(std::make_unique<ElfFile>(read_elf(sys.path)));
                    by_soname_[wanted.soname] = files_.back().get();
                    enqueue(*files_.back());
                } catch (const BadInput&) {
                    // A file that was located but cannot be read counts as not found; the empty
                    // path is how check_system recognises it.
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
        // Each directory is copied because it is rewritten. With sysroot "/sr", "$ORIGIN/../lib"
        // of /opt/p/a.so becomes "/opt/p/../lib" without the prefix, while "/usr/lib/x" becomes
        // "/sr/usr/lib/x".
        for (std::string dir : f.runpath) {
            // $ORIGIN is where the file is on this machine; any other
            // absolute directory is the gateway's, under the sysroot.
            const bool from_origin = dir.find("$ORIGIN") != std::string::npos ||
                                     dir.find("${ORIGIN}") != std::string::npos;
            replace_all(dir, "${ORIGIN}", dir_name(f.path));
            replace_all(dir, "$ORIGIN", dir_name(f.path));
            if (!from_origin && dir.compare(0, 1, "/") == 0) dir = options_.sysroot + dir;
            runpath.push_back(dir);
        }
        for (const auto& n : f.needed) {
            // The insert comes first, so a soname is queued at most once and libraries that need
            // each other cannot loop forever. The first file to need it thus determines both
            // needed_by and the RUNPATH used for the search.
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
            // A library of the right name but another class or machine is passed over and the
            // search goes on, so a host's x86-64 copy does not hide an ARM one in a later
            // directory.
            if (is_file(candidate) &&
                elf_matches(candidate, r_.plugin.elf_class, r_.plugin.machine)) {
                return candidate;
            }
        }
        return "";
    }

    Report& r_;
    const Options& options_;
    // File names and sonames of the framework files, which the search skips.
    std::set<std::string> given_names_;
    std::deque<Wanted> queue_;
    // Sonames met so far, including the given ones that were never queued.
    std::set<std::string> seen_;
    // Owns the files read, in the order found; check_symbols adds them to the resolver in this
    // order.
    std::vector<std::unique_ptr<ElfFile>> files_;
    // Keyed by the soname asked for, not the one the file states, so it can be looked up with the
    // library names in version_needs.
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
        // A library that was not found, or that was given as a framework file, has no entry here,
        // so no statement is made about its versions.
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

// The order of the cases matters: a binding definition wins, then a weak symbol is excused, then
// the other string ABI is tried, and only then is the failure split into Unverified and Missing.
// The set of libraries not found decides that split.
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
    // An undefined weak symbol without a definition does not stop loading; the loader gives it
    // address zero. Hence it is counted apart and never fails the check.
    if (sym.weak) {
        res.status = Status::WeakUnresolved;
        return res;
    }
    // Set by other_abi only when it returns a symbol, so it may be dereferenced only inside the
    // branch where other is not null.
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
        res.status = Status::Unverified;
        res.provider = sym.version_file;
    } else if (sym.version_file.empty() && !not_found.empty()) {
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
    // Framework files go in before system libraries, so a symbol defined in both is credited to
    // the framework. The resolver keeps pointers into r.libraries and the closure's files; only
    // r.symbols grows while it is in use.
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
        // Each comparison adds 0 or 1 to its counter.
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
    // Warnings and unresolved weak symbols do not prevent a pass, but unverified symbols do, since
    // a pass claims that the strong symbols were resolved. When machines differ the symbol list is
    // empty and the machine error alone fails the check.
    r.pass = errors == 0 && missing == 0 && other == 0 && unverified == 0;

    const std::string plug_name = base_name(r.plugin.path);
    std::string libs;
    for (const auto& lib : r.libraries) libs += (libs.empty() ? "" : ", ") + base_name(lib.path);
    std::ostringstream sum;
    if (r.pass) {
        // With 120 found, 2 weak and 1 warning the bracket reads "(120 undefined symbols resolved,
        // 2 weak left unresolved, 1 warning)"; zero counts of the last two are left out.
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
            // Machine errors are already covered by the "machine mismatch" reason above and would
            // otherwise be counted twice.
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

// Runs the checks in the order their data requires and returns a report that owns its contents, so
// it stays valid after the local closure is gone. A BadInput raised while reading the plug-in or a
// given library goes to the caller; only system libraries may fail to read without ending the run.
Report run_check(const std::string& plugin_path, const std::vector<std::string>& library_paths,
                 const Options& options) {
    Report r;
    r.plugin = read_elf(plugin_path);
    for (const auto& p : library_paths) r.libraries.push_back(read_elf(p));
    if (r.plugin.executable) throw BadInput(plugin_path + ": a program, not a plug-in library");

    // Decides which later steps make sense: with mixed machines the version and symbol comparisons
    // are skipped, while string ABIs, families and the plug-in's own system libraries are still
    // examined.
    const bool same_arch = check_arch(r);
    check_string_abis(r);
    check_families(r);
    if (same_arch) check_needed_versions(r);

    r.triplet = multiarch_triplet(r.plugin);
    // Must be filled before closure.resolve, which searches these directories after --lib-path and
    // RUNPATH.
    r.search_dirs = search_dirs(r.triplet, r.plugin.elf_class, options);
    SystemClosure closure(r, options);
    closure.resolve(same_arch);
    // Reads r.system, which resolve has just filled, and yields the set that separates Unverified
    // from Missing symbols.
    const std::set<std::string> not_found = check_system(r, closure);

    r.symbols_checked = same_arch;
    if (same_arch) check_symbols(r, closure, not_found);
    // Comes last because it counts the findings and symbol results of all the steps above.
    conclude(r, same_arch);
    return r;
}

}  // namespace abicheck
