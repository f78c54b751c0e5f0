// What the dynamic loader sees of one ELF file: its header facts, the
// libraries it needs, the symbols it exports and the ones it leaves undefined,
// and the symbol versions it needs and defines. Read with elfutils' libelf.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "input_file.h"

namespace abicheck {

struct Symbol {
    std::string name;          // as in the symbol table (mangled)
    std::string version;       // empty when unversioned
    std::string version_file;  // undefined only: the library the version is needed from
    bool weak = false;
    bool hidden_version = false;  // name@VER, not name@@VER: only versioned references bind to it
};

struct ElfFile {
    std::string path;
    int elf_class = 0;  // 32 or 64
    unsigned machine = 0;
    std::string machine_name;
    bool executable = false;  // ET_EXEC, or ET_DYN with an interpreter
    unsigned flags = 0;       // e_flags
    // ARM only: "hard", "soft" or "unspecified" from e_flags, and the
    // Tag_ABI_VFP_args build attribute as readelf prints it ("" when absent).
    std::string float_abi;
    std::string vfp_args;
    bool vfp_args_known = false;  // false when readelf could not be run

    std::string soname;
    std::vector<std::string> needed;
    std::vector<std::string> runpath;  // DT_RUNPATH, else DT_RPATH, as written ($ORIGIN kept)
    std::vector<Symbol> defined;
    std::vector<Symbol> undefined;
    std::map<std::string, std::set<std::string>> version_needs;  // file -> versions
    std::set<std::string> version_defs;
};

// Reads `path`; throws BadInput when it is missing, unreadable, not a regular
// file or not ELF.
ElfFile read_elf(const std::string& path);

// True when `path` is an ELF file of the given class and machine (a library
// of another architecture found while searching is skipped, as the loader does).
bool elf_matches(const std::string& path, int elf_class, unsigned machine);

// Multiarch triplet of a file's architecture ("arm-linux-gnueabihf"), or "".
std::string multiarch_triplet(const ElfFile& file);

}  // namespace abicheck
