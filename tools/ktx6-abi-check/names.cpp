// Names: the statuses and levels in words, demangled symbols and their
// string ABI, and what a file's machine and float ABI are called.
#include "abi_check.h"
#include "facts.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <sstream>

namespace abicheck {

// No default label, so a compiler that checks switches can warn when an enumerator is added but
// not named here. None shares the final return with values outside the enumeration.
const char* to_string(StringAbi abi) {
    switch (abi) {
        case StringAbi::Cxx11: return "cxx11";
        case StringAbi::Old: return "old";
        case StringAbi::Both: return "both";
        case StringAbi::None: break;
    }
    return "none";
}

const char* to_string(Status status) {
    switch (status) {
        case Status::Found: return "found";
        case Status::Missing: return "missing";
        case Status::OtherStringAbi: return "other-string-abi";
        case Status::WeakUnresolved: return "weak-unresolved";
        case Status::Unverified: return "unverified";
    }
    // Reached only by a value that is none of the enumerators.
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

// Names that do not start with _Z, such as plain C symbols, come back unchanged, and so do those
// the demangler rejects. The result can always be printed.
std::string demangle(const std::string& name) {
    if (name.compare(0, 2, "_Z") != 0) return name;
    int status = 0;
    // The demangler returns a malloc'd buffer, or null on failure, so the owner must release it
    // with free, not delete.
    std::unique_ptr<char, void (*)(void*)> text(
        abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), std::free);
    return status == 0 && text ? std::string(text.get()) : name;
}

// `from` must not be empty, since an empty pattern matches at every position.
void replace_all(std::string& s, const std::string& from, const std::string& to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at)) {
        s.replace(at, from.size(), to);
        // Resume after the inserted text, so a `to` that contains `from` is not replaced again.
        at += to.size();
    }
}

// GLIBCXX_3.4.30 -> ("GLIBCXX", {3, 4, 30}); false for GLIBC_PRIVATE and the like.
bool split_version(const std::string& v, std::string& family, std::vector<int>& numbers) {
    // Split at the last underscore, as a family can hold one itself: CXXABI_ARM_1.3.3 gives
    // CXXABI_ARM and {1, 3, 3}.
    const auto us = v.rfind('_');
    if (us == std::string::npos || us + 1 >= v.size()) return false;
    family = v.substr(0, us);
    numbers.clear();
    std::istringstream in(v.substr(us + 1));
    std::string part;
    while (std::getline(in, part, '.')) {
        // stoi would read "4a" as 4, so anything but digits is refused first. By now `family` and
        // perhaps some numbers are already written; use them only when the result is true.
        if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos) return false;
        numbers.push_back(std::stoi(part));
    }
    return !numbers.empty();
}

std::string describe_arch(const ElfFile& f) {
    return "ELF" + std::to_string(f.elf_class) + " " + f.machine_name;
}

// "hard", "soft" or "any" from the ARM attribute, "" when it says nothing readable.
std::string vfp_args_abi(const ElfFile& f) {
    if (!f.vfp_args_known) return "";
    // An attribute known to be absent counts as the base AAPCS, which passes floating-point
    // arguments in core registers.
    if (f.vfp_args.empty() || f.vfp_args == "AAPCS") return "soft";
    if (f.vfp_args == "VFP registers") return "hard";
    if (f.vfp_args == "compatible") return "any";
    // Other texts pass through as they are, so a caller can see more than the three words.
    return f.vfp_args;
}

std::string describe_float(const ElfFile& f) {
    std::string s = f.float_abi + "-float (e_flags)";
    if (f.vfp_args_known) {
        s += ", Tag_ABI_VFP_args: " + (f.vfp_args.empty() ? std::string("absent") : f.vfp_args);
    }
    return s;
}

namespace {

// Both spellings must match the demangler's output to the character, including the space in "> >",
// or string_abi_neutral leaves the long form in place.
const std::string kCxx11String =
    "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >";
const std::string kOldString =
    "std::basic_string<char, std::char_traits<char>, std::allocator<char> >";

}  // namespace

// Names that differ only in string ABI become equal: f(std::__cxx11::basic_string<char, ...>) and
// f(std::basic_string<char, ...>) both end as f(std::string).
std::string string_abi_neutral(const std::string& demangled) {
    std::string s = demangled;
    replace_all(s, "[abi:cxx11]", "");
    replace_all(s, kCxx11String, "std::string");
    replace_all(s, kOldString, "std::string");
    replace_all(s, "std::__cxx11::", "std::");
    return s;
}

namespace {

bool identifier_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The old ABI's string and string streams live directly in std.
bool names_old_string(const std::string& demangled) {
    // A name inside std::__cxx11:: does not match, because there "std::" is followed by
    // "__cxx11::" and not by the template's name.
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
        const auto end = at + word.size();
        // "std::string_view" goes on with '_' and is passed over, while "std::string&" or the end
        // of the text counts. The search then continues, so an early string_view does not hide a
        // later string.
        if (end == demangled.size() || !identifier_char(demangled[end])) return true;
    }
    return false;
}

}  // namespace

// Pass the name as demangled, not the output of string_abi_neutral: that writes std::string for
// either ABI, which would read as Old here.
StringAbi string_abi_of(const std::string& demangled) {
    const bool cxx11 = demangled.find("std::__cxx11::") != std::string::npos ||
                       demangled.find("[abi:cxx11]") != std::string::npos;
    const bool old = names_old_string(demangled);
    if (cxx11 && old) return StringAbi::Both;
    if (cxx11) return StringAbi::Cxx11;
    if (old) return StringAbi::Old;
    return StringAbi::None;
}

}  // namespace abicheck
