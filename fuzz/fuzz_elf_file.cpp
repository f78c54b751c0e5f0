// The ABI check's ELF reader, any bytes as a file: read_elf either reads it or
// throws BadInput, nothing else. What it reads must agree with the header's
// own bytes (class, machine, type), with elf_matches, and with itself (every
// version a symbol names is one the file needs or defines), and there can be
// no more symbols than the file has room for. readelf, which the reader runs
// for an ARM file's build attributes, is kept off the PATH: a process per
// input would cost more than the rest, and its text is readelf's, not the
// file's.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <set>
#include <string>

#include "fuzz_check.h"
#include "fuzz_file.h"
#include "tools/ktx6-abi-check/elf_file.h"

namespace {

unsigned header_half(const std::uint8_t* b, std::size_t at) {
    return b[5] == 2 ? (b[at] << 8) | b[at + 1] : b[at] | (b[at + 1] << 8);
}

void check_read(const abicheck::ElfFile& f, const std::string& path, const std::uint8_t* bytes,
                std::size_t size) {
    FUZZ_CHECK(size >= 20);  // an ELF header's ident, type and machine at the least
    FUZZ_CHECK(f.elf_class == (bytes[4] == 2 ? 64 : 32));
    FUZZ_CHECK(f.machine == header_half(bytes, 18));
    const unsigned type = header_half(bytes, 16);
    FUZZ_CHECK(type == 2 || type == 3);  // ET_EXEC, ET_DYN
    FUZZ_CHECK(type != 2 || f.executable);
    FUZZ_CHECK(abicheck::elf_matches(path, f.elf_class, f.machine));
    FUZZ_CHECK(!f.vfp_args_known);

    // A symbol table entry is 16 bytes in ELF32, 24 in ELF64.
    const std::size_t entry = f.elf_class == 64 ? 24 : 16;
    FUZZ_CHECK(f.defined.size() + f.undefined.size() <= size / entry);
    for (const abicheck::Symbol& s : f.defined) {
        FUZZ_CHECK(!s.name.empty() && s.version_file.empty());
        FUZZ_CHECK(s.version.empty() || f.version_defs.count(s.version) == 1);
    }
    for (const abicheck::Symbol& s : f.undefined) {
        FUZZ_CHECK(!s.name.empty());
        if (s.version.empty()) continue;
        const auto needs = f.version_needs.find(s.version_file);
        FUZZ_CHECK(needs != f.version_needs.end() && needs->second.count(s.version) == 1);
    }
    for (const std::string& dir : f.runpath)
        FUZZ_CHECK(!dir.empty() && dir.find(':') == std::string::npos);

    static const std::set<std::string> kTriplets = {
        "", "x86_64-linux-gnu", "x86_64-linux-gnux32", "i386-linux-gnu", "aarch64-linux-gnu",
        "arm-linux-gnueabihf", "arm-linux-gnueabi", "riscv64-linux-gnu", "powerpc64le-linux-gnu",
        "s390x-linux-gnu"};
    FUZZ_CHECK(kTriplets.count(abicheck::multiarch_triplet(f)) == 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("PATH", "", 1);  // no readelf: see above
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    static fuzz::ScratchFile file("ktx6-fuzz-elf");
    file.write(bytes, size);
    abicheck::ElfFile f;
    try {
        f = abicheck::read_elf(file.path());
    } catch (const abicheck::BadInput& e) {
        FUZZ_CHECK(std::string(e.what()).rfind(file.path() + ": ", 0) == 0);
        return 0;
    }
    FUZZ_CHECK(f.path == file.path());
    check_read(f, file.path(), bytes, size);
    return 0;
}
