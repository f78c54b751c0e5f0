// What the checks and the report both say of a file: its machine and float
// ABI in words, and the parts of a symbol version.
#pragma once

#include <string>
#include <vector>

#include "elf_file.h"

namespace abicheck {

void replace_all(std::string& s, const std::string& from, const std::string& to);
// GLIBCXX_3.4.30 -> ("GLIBCXX", {3, 4, 30}); false for GLIBC_PRIVATE and the like.
bool split_version(const std::string& v, std::string& family, std::vector<int>& numbers);
std::string describe_arch(const ElfFile& f);
// "hard", "soft" or "any" from the ARM attribute, "" when it says nothing readable.
std::string vfp_args_abi(const ElfFile& f);
std::string describe_float(const ElfFile& f);

}  // namespace abicheck
