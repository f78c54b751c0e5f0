/*
 * Turns one ELF file into a plain ElfFile record whose strings are copies, so it outlives the
 * libelf handle. read_elf keeps the file open through an ElfHandle and fills the record in passes:
 * the header, one sweep over the sections, then the dynamic symbols. The sweep gathers version
 * names by index in a Sections value, and the symbol pass looks each symbol's index up there, so
 * it has to come second. The GElf calls widen 32-bit records, which lets both classes share one
 * path. ARM files take a further step that runs readelf as a child process.
 */
#include "elf_file.h"

#include <fcntl.h>
#include <gelf.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <sstream>

extern char** environ;

namespace abicheck {
namespace {

// An open file and its libelf handle, closed together.
class ElfHandle {
public:
    explicit ElfHandle(const std::string& path) {
        // libelf wants its version agreed before other calls; elf_begin fails without this.
        if (elf_version(EV_CURRENT) == EV_NONE) throw BadInput("libelf is out of date");
        fd_ = open_regular_file(path);
        elf_ = elf_begin(fd_, ELF_C_READ, nullptr);
        if (!elf_ || elf_kind(elf_) != ELF_K_ELF) {
            // A constructor that throws gets no destructor call, so the descriptor and handle are
            // released here. When open_regular_file throws instead, fd_ is still -1 and there is
            // nothing to release.
            close();
            throw BadInput(path + ": not an ELF file");
        }
    }
    ~ElfHandle() { close(); }
    ElfHandle(const ElfHandle&) = delete;
    ElfHandle& operator=(const ElfHandle&) = delete;
    Elf* get() const { return elf_; }

private:
    // The Elf goes first because it works through the descriptor. Resetting both fields makes a
    // second call do nothing.
    void close() {
        if (elf_) elf_end(elf_);
        if (fd_ >= 0) ::close(fd_);
        elf_ = nullptr;
        fd_ = -1;
    }
    int fd_ = -1;
    Elf* elf_ = nullptr;
};

// elf_strptr returns null for an offset or section it cannot resolve, and a std::string must not
// be built from null. Callers therefore see a bad name and an empty one alike, as "".
std::string str_at(Elf* elf, std::size_t section, std::size_t offset) {
    const char* s = elf_strptr(elf, section, offset);
    return s ? s : "";
}

std::string machine_name(unsigned machine) {
    switch (machine) {
        case EM_386: return "Intel 80386";
        case EM_X86_64: return "x86-64";
        case EM_ARM: return "ARM";
        case EM_AARCH64: return "AArch64";
        case EM_MIPS: return "MIPS";
        case EM_PPC: return "PowerPC";
        case EM_PPC64: return "PowerPC64";
        case EM_RISCV: return "RISC-V";
        case EM_S390: return "S/390";
        // A machine without a name here still gets a distinct text: 258 becomes "machine 258".
        default: return "machine " + std::to_string(machine);
    }
}

// Runs a program without a shell and returns what it printed, or false when
// it could not be started or failed.
bool run_program(const std::vector<std::string>& args, std::string& out) {
    int pipe_fds[2];
    // Close-on-exec keeps both pipe ends out of the child. The copy that dup2 puts on its standard
    // output does not inherit the flag, so that is the one end it holds.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    std::vector<char*> argv;
    // The pointers lead into the strings of args, which must stay unchanged until the spawn. The
    // cast only satisfies the signature of posix_spawnp.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // readelf's texts are read back: keep them untranslated.
    std::vector<std::string> env_strings{"LC_ALL=C"};
    // An inherited LC_ALL is left out so that the environment holds just the one set above.
    for (char** e = environ; e && *e; ++e) {
        if (std::strncmp(*e, "LC_ALL=", 7) != 0) env_strings.emplace_back(*e);
    }
    std::vector<char*> envp;
    // Pointers are taken only once env_strings is complete: growing the vector moves its strings
    // and would leave earlier pointers dangling.
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    // posix_spawnp returns the error number itself. On failure there is no child, so nothing may
    // be waited for and only the read end remains to be closed.
    if (rc != 0) {
        ::close(pipe_fds[0]);
        return false;
    }
    char buf[4096];
    ssize_t n;
    // Reading ends when the last write end closes, which is why the parent gave up its own copy
    // first. The output is drained before waitpid, since a child with more to say than the pipe
    // holds would block in write and never exit. An interrupted read is simply repeated.
    while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Tag_ABI_VFP_args from binutils' readelf: the ARM build attributes are a
// format of their own that libelf leaves to its users.
void read_vfp_args(ElfFile& file) {
    std::string out;
    if (!run_program({"readelf", "--arch-specific", "--wide", file.path}, out)) return;
    // Set once readelf has succeeded, even if the tag never turns up. That lets a reader tell an
    // absent attribute (known, empty) from one that could not be looked up.
    file.vfp_args_known = true;
    std::istringstream lines(out);
    std::string line;
    const std::string tag = "Tag_ABI_VFP_args:";
    while (std::getline(lines, line)) {
        const auto at = line.find(tag);
        if (at == std::string::npos) continue;
        std::string value = line.substr(at + tag.size());
        // Trims both ends, so "  Tag_ABI_VFP_args: VFP registers" yields "VFP registers". A value
        // of blanks alone becomes empty: the first erase then gets npos and removes everything.
        value.erase(0, value.find_first_not_of(' '));
        value.erase(value.find_last_not_of(" \r") + 1);
        file.vfp_args = value;
    }
}

// The header's class, machine and type; a program is one with PT_INTERP too.
void read_header(Elf* elf, ElfFile& file) {
    const std::string& path = file.path;
    GElf_Ehdr ehdr;
    if (!gelf_getehdr(elf, &ehdr)) throw BadInput(path + ": unreadable ELF header");
    file.elf_class = gelf_getclass(elf) == ELFCLASS64 ? 64 : 32;
    file.machine = ehdr.e_machine;
    file.machine_name = machine_name(ehdr.e_machine);
    file.flags = ehdr.e_flags;
    // ET_DYN covers shared libraries and position-independent programs alike, so false is only
    // provisional here; the program header loop below may still turn it to true.
    file.executable = ehdr.e_type == ET_EXEC;
    if (ehdr.e_type != ET_EXEC && ehdr.e_type != ET_DYN) {
        throw BadInput(path + ": not a shared library or program (an object file or core?)");
    }
    std::size_t phnum = 0;
    if (elf_getphdrnum(elf, &phnum) == 0) {
        for (std::size_t i = 0; i < phnum; ++i) {
            GElf_Phdr phdr;
            if (gelf_getphdr(elf, static_cast<int>(i), &phdr) && phdr.p_type == PT_INTERP) {
                file.executable = true;
            }
        }
    }
}

// What the section pass gathers for the symbol pass that follows it.
struct Sections {
    std::string runpath, rpath;
    Elf_Scn* dynsym = nullptr;
    GElf_Shdr dynsym_hdr{};
    Elf_Data* versym = nullptr;
    std::map<unsigned, std::string> need_names;  // version index -> name
    std::map<unsigned, std::string> need_files;  // version index -> library
    std::map<unsigned, std::string> def_names;
};

void read_dynamic(Elf* elf, const GElf_Shdr& shdr, Elf_Data* data, ElfFile& file,
                  Sections& s) {
    // An entry size of 0 would divide by zero; such a table counts as empty. Names are offsets
    // into the string table that sh_link designates.
    const std::size_t count = shdr.sh_entsize ? shdr.sh_size / shdr.sh_entsize : 0;
    for (std::size_t i = 0; i < count; ++i) {
        GElf_Dyn dyn;
        if (!gelf_getdyn(data, static_cast<int>(i), &dyn)) break;
        if (dyn.d_tag == DT_NEEDED) {
            file.needed.push_back(str_at(elf, shdr.sh_link, dyn.d_un.d_val));
        } else if (dyn.d_tag == DT_SONAME) {
            file.soname = str_at(elf, shdr.sh_link, dyn.d_un.d_val);
        } else if (dyn.d_tag == DT_RUNPATH) {
            s.runpath = str_at(elf, shdr.sh_link, dyn.d_un.d_val);
        } else if (dyn.d_tag == DT_RPATH) {
            s.rpath = str_at(elf, shdr.sh_link, dyn.d_un.d_val);
        }
    }
}

// Where a version table's entries lie: each entry names the next by a step
// from itself. A step must lead forward and stay inside the section's data,
// and no walk reads more entries than the data has room for. libelf takes
// offsets as int, so a step that wrapped round could lead back to an earlier
// entry, and a count of up to 2^32 - 1 in sh_info would go round it for
// minutes; a crafted file ended the check that way.
class EntryWalk {
public:
    explicit EntryWalk(const Elf_Data* data)
        : size_(std::min<std::size_t>(data->d_size, INT_MAX)), room_(size_ / 8) {}

    // The offset `step` bytes on from `from`, or false: the end of a chain
    // (a step of 0), a step out of the data, or no room left.
    bool next(std::size_t from, std::size_t step, std::size_t& to) {
        // The step is compared with what remains instead of being added first, so the sum cannot
        // overflow. With 64 bytes of data and from at 16, a step of 47 lands on 63 and is
        // accepted, while 48 is refused. Those 64 bytes also allow 8 steps in all. On false, `to`
        // keeps its value.
        if (step == 0 || room_ == 0 || from >= size_ || step >= size_ - from) return false;
        --room_;
        to = from + step;
        return true;
    }

private:
    std::size_t size_;
    std::size_t room_;
};

// Walks two nested chains: one entry per needed library and, under each, one per version wanted
// from it. Both draw on the same EntryWalk, so its limit covers the whole table and not each
// library anew. Whatever was gathered before a broken link is kept.
void read_verneed(Elf* elf, const GElf_Shdr& shdr, Elf_Data* data, ElfFile& file,
                  Sections& s) {
    EntryWalk walk(data);
    std::size_t offset = 0;
    for (std::size_t n = 0; n < shdr.sh_info; ++n) {
        GElf_Verneed need;
        if (!gelf_getverneed(data, static_cast<int>(offset), &need)) break;
        const std::string needed_file = str_at(elf, shdr.sh_link, need.vn_file);
        std::size_t aux_offset = 0;
        bool more = walk.next(offset, need.vn_aux, aux_offset);
        for (unsigned a = 0; more && a < need.vn_cnt; ++a) {
            GElf_Vernaux aux;
            if (!gelf_getvernaux(data, static_cast<int>(aux_offset), &aux)) break;
            const std::string name = str_at(elf, shdr.sh_link, aux.vna_name);
            // The top bit is masked off so the key matches the 15-bit index that read_symbols
            // takes from the version table.
            s.need_names[aux.vna_other & 0x7fff] = name;
            s.need_files[aux.vna_other & 0x7fff] = needed_file;
            file.version_needs[needed_file].insert(name);
            // The offset may be both source and target because next takes `from` by value.
            more = walk.next(aux_offset, aux.vna_next, aux_offset);
        }
        if (!walk.next(offset, need.vn_next, offset)) break;
    }
}

void read_verdef(Elf* elf, const GElf_Shdr& shdr, Elf_Data* data, ElfFile& file,
                 Sections& s) {
    EntryWalk walk(data);
    std::size_t offset = 0;
    for (std::size_t n = 0; n < shdr.sh_info; ++n) {
        GElf_Verdef def;
        if (!gelf_getverdef(data, static_cast<int>(offset), &def)) break;
        GElf_Verdaux aux;
        std::size_t aux_offset = 0;
        // Only the first auxiliary entry is read: it holds the version's own name, and later ones
        // name the versions it inherits from. The limit of the walk is shared with the outer chain
        // here too.
        if (def.vd_cnt > 0 && walk.next(offset, def.vd_aux, aux_offset) &&
            gelf_getverdaux(data, static_cast<int>(aux_offset), &aux)) {
            const std::string name = str_at(elf, shdr.sh_link, aux.vda_name);
            // The base entry names the file itself, not a version.
            if (!(def.vd_flags & VER_FLG_BASE)) {
                s.def_names[def.vd_ndx] = name;
                file.version_defs.insert(name);
            }
        }
        if (!walk.next(offset, def.vd_next, offset)) break;
    }
}

// Sections may come in whatever order the file has them, as nothing here looks at another
// section's result. Symbols are left for later for that reason: their version tables might follow
// them.
Sections read_sections(Elf* elf, ElfFile& file) {
    Sections s;
    for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn; scn = elf_nextscn(elf, scn)) {
        GElf_Shdr shdr;
        if (!gelf_getshdr(scn, &shdr)) continue;
        Elf_Data* data = elf_getdata(scn, nullptr);
        // A dynamic symbol table without data is thus never recorded, and read_symbols reports it
        // as missing.
        if (!data) continue;
        switch (shdr.sh_type) {
            case SHT_DYNSYM:
                s.dynsym = scn;
                s.dynsym_hdr = shdr;
                break;
            case SHT_GNU_versym: s.versym = data; break;
            case SHT_DYNAMIC: read_dynamic(elf, shdr, data, file, s); break;
            case SHT_GNU_verneed: read_verneed(elf, shdr, data, file, s); break;
            case SHT_GNU_verdef: read_verdef(elf, shdr, data, file, s); break;
            default: break;
        }
    }
    // The loader ignores DT_RPATH when DT_RUNPATH is there.
    std::istringstream dirs(s.runpath.empty() ? s.rpath : s.runpath);
    // Splits at colons and drops empty parts: "$ORIGIN/../lib::/opt/lib" gives two directories.
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (!dir.empty()) file.runpath.push_back(dir);
    }
    return s;
}

void read_symbols(Elf* elf, Sections& sections, ElfFile& file) {
    if (!sections.dynsym) {
        throw BadInput(file.path + ": no dynamic symbol table (a static program?)");
    }
    Elf_Data* symbols = elf_getdata(sections.dynsym, nullptr);
    const GElf_Shdr& hdr = sections.dynsym_hdr;
    const std::size_t count = hdr.sh_entsize ? hdr.sh_size / hdr.sh_entsize : 0;
    // Entry 0 of a symbol table is the reserved null symbol.
    for (std::size_t i = 1; i < count; ++i) {
        GElf_Sym sym;
        if (!gelf_getsym(symbols, static_cast<int>(i), &sym)) break;
        const unsigned bind = GELF_ST_BIND(sym.st_info);
        const unsigned type = GELF_ST_TYPE(sym.st_info);
        // Local symbols take no part in binding between files, so only these three bindings
        // matter.
        if (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE) continue;
        if (type == STT_SECTION || type == STT_FILE) continue;
        Symbol s;
        s.name = str_at(elf, hdr.sh_link, sym.st_name);
        if (s.name.empty()) continue;
        s.weak = bind == STB_WEAK;
        // Stays 0 when the file has no version table. Index 0 stands for a local symbol and is not
        // a version, so the lookups below normally find nothing and the symbol remains
        // unversioned.
        GElf_Versym vs = 0;
        if (sections.versym && gelf_getversym(sections.versym, static_cast<int>(i), &vs)) {
            // The top bit marks a non-default version and the other 15 hold the index: 0x8003 is
            // hidden, index 3.
            s.hidden_version = (vs & 0x8000) != 0;
        }
        const unsigned index = vs & 0x7fff;
        if (sym.st_shndx == SHN_UNDEF) {
            if (auto it = sections.need_names.find(index); it != sections.need_names.end()) {
                s.version = it->second;
                s.version_file = sections.need_files[index];
            }
            file.undefined.push_back(std::move(s));
        } else {
            const unsigned vis = GELF_ST_VISIBILITY(sym.st_other);
            // Hidden and internal definitions cannot be bound from another file, so listing them
            // as exports would let a missing symbol look resolved.
            if (vis != STV_DEFAULT && vis != STV_PROTECTED) continue;
            if (auto it = sections.def_names.find(index); it != sections.def_names.end()) {
                s.version = it->second;
            }
            file.defined.push_back(std::move(s));
        }
    }
}

// Called for ARM files only, as these flag bits mean something else on other machines. Hard is
// tested first and wins if both bits are set.
void read_float_abi(ElfFile& file) {
    if (file.flags & EF_ARM_ABI_FLOAT_HARD) {
        file.float_abi = "hard";
    } else if (file.flags & EF_ARM_ABI_FLOAT_SOFT) {
        file.float_abi = "soft";
    } else {
        file.float_abi = "unspecified";
    }
    read_vfp_args(file);
}

}  // namespace

// The path is stored before any pass runs, because the passes put it in their errors and hand it
// to readelf. The handle is declared before sections and so outlives the pointers in it.
ElfFile read_elf(const std::string& path) {
    ElfHandle handle(path);
    Elf* elf = handle.get();
    ElfFile file;
    file.path = path;
    read_header(elf, file);
    Sections sections = read_sections(elf, file);
    read_symbols(elf, sections, file);
    if (file.machine == EM_ARM) read_float_abi(file);
    return file;
}

// A candidate that cannot be opened or is not ELF counts as no match, so a search can go on to the
// next one.
bool elf_matches(const std::string& path, int elf_class, unsigned machine) {
    try {
        ElfHandle handle(path);
        GElf_Ehdr ehdr;
        if (!gelf_getehdr(handle.get(), &ehdr)) return false;
        const int cls = gelf_getclass(handle.get()) == ELFCLASS64 ? 64 : 32;
        return cls == elf_class && ehdr.e_machine == machine;
    } catch (const BadInput&) {
        return false;
    }
}

std::string multiarch_triplet(const ElfFile& file) {
    switch (file.machine) {
        // The x32 ABI pairs this machine with 32-bit ELF files, so the class has to decide.
        case EM_X86_64: return file.elf_class == 64 ? "x86_64-linux-gnu" : "x86_64-linux-gnux32";
        case EM_386: return "i386-linux-gnu";
        case EM_AARCH64: return "aarch64-linux-gnu";
        // Needs float_abi, which read_elf fills in; "unspecified" falls to the soft-float name.
        case EM_ARM: return file.float_abi == "hard" ? "arm-linux-gnueabihf" : "arm-linux-gnueabi";
        case EM_RISCV: return "riscv64-linux-gnu";
        case EM_PPC64: return "powerpc64le-linux-gnu";
        case EM_S390: return "s390x-linux-gnu";
        default: return "";
    }
}

}  // namespace abicheck
