// Will this plug-in load into that framework? The facts of both sides, each
// undefined symbol of the plug-in resolved as the dynamic loader would, and
// the verdict.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include <json/value.h>

#include "elf_file.h"

namespace abicheck {

struct Options {
    std::string sysroot;                 // prefix for the system library directories
    std::vector<std::string> lib_paths;  // searched first, as given
    bool verbose = false;                // text: list every symbol, not only the problems
};

// Which of libstdc++'s two string ABIs a file's symbols use.
enum class StringAbi { None, Cxx11, Old, Both };
const char* to_string(StringAbi abi);

struct SystemLibrary {
    std::string soname;
    std::string needed_by;  // file name of the first file that needs it
    std::string path;       // empty when not found
};

enum class Status { Found, Missing, OtherStringAbi, WeakUnresolved, Unverified };
const char* to_string(Status status);

struct SymbolResult {
    Symbol symbol;
    std::string demangled;
    Status status = Status::Missing;
    std::string provider;  // the file that resolves it, or the one it was expected from
    // OtherStringAbi: the symbol the libraries have instead.
    std::string other_name;
    std::string other_demangled;
};

enum class Level { Ok, Note, Warning, Error };
const char* to_string(Level level);

struct Finding {
    std::string check;  // "machine", "float-abi", "jsoncpp", ...
    Level level = Level::Ok;
    std::string message;
};

struct Report {
    ElfFile plugin;
    std::vector<ElfFile> libraries;
    std::vector<StringAbi> string_abis;  // plug-in first, then the libraries
    std::string triplet;                 // the plug-in's, for the system library search
    std::vector<std::string> search_dirs;  // the system's, after --lib-path and RUNPATH
    std::vector<SystemLibrary> system;
    std::vector<SymbolResult> symbols;
    bool symbols_checked = false;  // false when the files are of different machines
    std::vector<Finding> findings;
    bool pass = false;
    std::string summary;
};

Report run_check(const std::string& plugin, const std::vector<std::string>& libraries,
                 const Options& options);

void print_text(const Report& report, const Options& options, std::ostream& out);
Json::Value to_json(const Report& report);

// "QelVDevice::Reset()" for "_ZN10QelVDevice5ResetEv"; the name itself otherwise.
std::string demangle(const std::string& name);
// The demangled name with the string ABI left out, so that the two forms of
// one function compare equal.
std::string string_abi_neutral(const std::string& demangled);
StringAbi string_abi_of(const std::string& demangled);

}  // namespace abicheck
