// ktx6-abi-check: will this plug-in load into that framework? Reads both
// sides' ELF files on the integrator's machine, no gateway needed.
#include <getopt.h>
#include <json/writer.h>

#include <iostream>
#include <memory>

#include "abi_check.h"
#include "layout.h"

namespace {

// The exit statuses promised at the end of the usage text; scripts may rely on them, so change
// both together. Layout comparison reuses 0 and 1 for same and different.
constexpr int kLoads = 0, kWillNotLoad = 1, kBadInput = 2;

const char* kUsage =
    "Usage: ktx6-abi-check [--json] [--verbose] [--sysroot DIR] [--lib-path DIR]...\n"
    "                      PLUGIN.so FRAMEWORK.so [MORE.so...]\n"
    "       ktx6-abi-check [--json] --layout A B\n"
    "\n"
    "Checks that PLUGIN.so can be loaded into the framework made of FRAMEWORK.so\n"
    "and MORE.so (libraries or the framework's program): every symbol the plug-in\n"
    "leaves undefined, the libraries both sides need, ELF class, machine, float ABI,\n"
    "string ABI and symbol versions. Symbols of the system libraries the files need\n"
    "(libc, libstdc++, jsoncpp, ...) are looked up in this machine's libraries for\n"
    "the plug-in's architecture, or under --sysroot (a copy of the gateway's root).\n"
    "\n"
    "  --json          machine-readable output\n"
    "  --verbose       list every symbol, not only the problems\n"
    "  --sysroot DIR   look up the system libraries under DIR\n"
    "  --lib-path DIR  look there first (repeatable)\n"
    "  --layout A B    compare two layout files of the plug-in's boundary\n"
    "  --help, --version\n"
    "\n"
    "Exit status: 0 expected to load (layouts: the same), 1 not expected to load\n"
    "(layouts: they differ), 2 bad input.\n";

// newStreamWriter hands over ownership, hence the unique_ptr. The writer does not end its output
// with a newline, so one is added.
void write_json(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
    writer->write(value, &std::cout);
    std::cout << "\n";
}

}  // namespace

// Parses the options, tidies the directories, then runs one of two modes: comparing layout files
// or checking a plug-in against a framework. Results go to standard output and complaints to
// standard error, so --json output stays parseable.
int main(int argc, char** argv) {
    abicheck::Options options;
    bool json = false, layout = false;
    // Values from 1000 up cannot collide with the character codes that the other options return.
    enum { kSysroot = 1000, kLibPath };
    const option long_options[] = {
        {"json", no_argument, nullptr, 'j'},
        {"verbose", no_argument, nullptr, 'v'},
        {"layout", no_argument, nullptr, 'l'},
        {"sysroot", required_argument, nullptr, kSysroot},
        {"lib-path", required_argument, nullptr, kLibPath},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    int c;
    // The leading "+" stops parsing at the first word that is not an option, so options have to
    // come before the files: in "PLUGIN.so --json" the second word is taken as a file name. Of the
    // short forms only -h is accepted.
    while ((c = getopt_long(argc, argv, "+h", long_options, nullptr)) != -1) {
        switch (c) {
            case 'j': json = true; break;
            case 'v': options.verbose = true; break;
            case 'l': layout = true; break;
            case kSysroot: options.sysroot = optarg; break;
            // Repeated options add up in the order given, whereas a second --sysroot replaces the
            // first.
            case kLibPath: options.lib_paths.emplace_back(optarg); break;
            case 'h': std::cout << kUsage; return kLoads;
            case 'V': std::cout << "ktx6-abi-check " KTX6_VERSION "\n"; return kLoads;
            default: std::cerr << kUsage; return kBadInput;
        }
    }
    // optind now points at the first word that is not an option; the rest are file names.
    std::vector<std::string> files(argv + optind, argv + argc);
    // A trailing slash would double up when joined with a file name.
    for (auto& dir : options.lib_paths) {
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    }
    while (options.sysroot.size() > 1 && options.sysroot.back() == '/') options.sysroot.pop_back();
    // The loop above stops at one character, so "///" arrives here as "/". That is this machine's
    // own root, the same as giving no sysroot, and clearing it keeps joined paths from starting
    // with two slashes.
    if (options.sysroot == "/") options.sysroot.clear();

    try {
        // This mode uses only --json; the search directories and --verbose have no effect on it.
        if (layout) {
            if (files.size() != 2) {
                std::cerr << "ktx6-abi-check: --layout takes two files\n" << kUsage;
                return kBadInput;
            }
            const auto a = abicheck::read_layout(files[0]);
            const auto b = abicheck::read_layout(files[1]);
            const auto differences = abicheck::compare_layouts(a, b);
            if (json) {
                write_json(abicheck::layout_json(a, b, differences));
            } else {
                abicheck::print_layout_text(a, b, differences, std::cout);
            }
            return differences.empty() ? kLoads : kWillNotLoad;
        }
        // The plug-in comes first and everything after it belongs to the framework, so a single
        // file leaves nothing to check against.
        if (files.size() < 2) {
            std::cerr << "ktx6-abi-check: give the plug-in and at least one framework file\n"
                      << kUsage;
            return kBadInput;
        }
        const std::vector<std::string> libraries(files.begin() + 1, files.end());
        const auto report = abicheck::run_check(files[0], libraries, options);
        if (json) {
            write_json(abicheck::to_json(report));
        } else {
            abicheck::print_text(report, options, std::cout);
        }
        // The status follows the report in both output forms, so a caller need not parse the text.
        return report.pass ? kLoads : kWillNotLoad;
    } catch (const abicheck::BadInput& e) {
        // Unusable input gets status 2, which keeps it apart from a check that ran and failed.
        std::cerr << "ktx6-abi-check: " << e.what() << "\n";
        return kBadInput;
    }
}
