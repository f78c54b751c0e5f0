// ktx6-abi-check run as an integrator runs it: on the built plug-in and the
// library of ktx6-host, on framework libraries made to break loading, and on
// the build's layout facts.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include "acquisition/record.h"
#include "qel/framework.h"
#include "support/process.h"

namespace {

using testsupport::Process;
using testsupport::TempDir;

// What one run of the tool left behind. The tests expect status 0 for a pass or equal layouts, 1
// for a mismatch and 2 for input the tool refuses.
struct Outcome {
    int status;
    std::string out, err;
};

// `args` is a copy because a cross build puts its library paths in front of what the test passed.
// `limit` bounds the wait, so a test that expects a quick refusal can pass a shorter one.
Outcome run(std::vector<std::string> args,
            std::chrono::milliseconds limit = testsupport::kProcessLimit) {
#ifdef KTX6_TARGET_SYSROOT
    // A cross build's system libraries are those of its sysroot, as they are
    // the gateway's. Given as library paths, not as --sysroot, which would
    // also move the build tree's RUNPATH under it.
    if (std::find(args.begin(), args.end(), "--sysroot") == args.end()) {
        // Skipped for a caller with its own --sysroot: the test with an empty root needs the
        // system libraries out of reach, and these paths would bring them back.
        const std::string root = KTX6_TARGET_SYSROOT;
        args.insert(args.begin(), {"--lib-path", root + "/lib/arm-linux-gnueabihf", "--lib-path",
                                   root + "/usr/lib/arm-linux-gnueabihf"});
    }
#endif
    TempDir dir("ktx6-abi");
    Process p(KTX6_ABI_CHECK_PATH, args, dir, "check");
    const int status = p.wait(limit);
    return {status, p.out(), p.err()};
}

// Checks the status and parses the report in one step. It uses EXPECT because gtest's ASSERT works
// only in functions that return void; after a failed parse the test goes on, already marked as
// failed, with whatever `doc` holds.
Json::Value run_json(std::vector<std::string> args, int expected_status) {
    args.insert(args.begin(), "--json");
    const Outcome r = run(args);
    EXPECT_EQ(r.status, expected_status) << r.out << r.err;
    Json::Value doc;
    Json::Reader reader;
    EXPECT_TRUE(reader.parse(r.out, doc)) << r.out;
    return doc;
}

// The first symbol whose demangled name contains `fragment`, so a test can leave out the parameter
// list. The pointer leads into `doc` and is good only while that lives unchanged. Null when
// nothing matches, which is why callers assert before they dereference it.
const Json::Value* symbol_named(const Json::Value& doc, const std::string& fragment) {
    for (const auto& s : doc["symbols"]) {
        if (s["demangled"].asString().find(fragment) != std::string::npos) return &s;
    }
    return nullptr;
}

// Names come in the report's order. A report without symbols gives an empty list too, so "none
// missing" says something only next to a check that a symbol was found or that the run passed.
std::vector<std::string> symbols_with(const Json::Value& doc, const std::string& status) {
    std::vector<std::string> out;
    for (const auto& s : doc["symbols"]) {
        if (s["status"].asString() == status) out.push_back(s["demangled"].asString());
    }
    return out;
}

// Only findings of level "error" count; the same check at another level gives false.
bool has_error(const Json::Value& doc, const std::string& check) {
    for (const auto& f : doc["findings"]) {
        if (f["check"].asString() == check && f["level"].asString() == "error") return true;
    }
    return false;
}

TEST(AbiCheck, PluginLoadsIntoTheStandIn) {
    // Status 0 is half of the claim; the three empty lists and the lookups below show that symbols
    // were in fact resolved.
    const Json::Value doc = run_json({KTX6_PLUGIN_PATH, KTX6_QELHOST_PATH}, 0);
    EXPECT_TRUE(doc["pass"].asBool());
    EXPECT_TRUE(symbols_with(doc, "missing").empty());
    EXPECT_TRUE(symbols_with(doc, "unverified").empty());
    EXPECT_TRUE(symbols_with(doc, "other-string-abi").empty());
    EXPECT_EQ(doc["plugin"]["string_abi"].asString(), "cxx11");

    // Framework symbols from the framework, jsoncpp's and libstdc++'s from
    // the system libraries the plug-in needs.
    for (const char* fn : {"QelVDevice::SaveDeviceHistory", "SPModbus::modbus_read_registers",
                           "get_ttime", "QelVDevice::CheckThresholdBool"}) {
        // "found" alone could come from any library in the search, so the provider is compared as
        // well, with the path exactly as it was passed in.
        const Json::Value* s = symbol_named(doc, fn);
        ASSERT_NE(s, nullptr) << fn;
        EXPECT_EQ((*s)["status"].asString(), "found") << fn;
        EXPECT_EQ((*s)["provider"].asString(), KTX6_QELHOST_PATH) << fn;
    }
    const Json::Value* json = symbol_named(doc, "Json::Value::asString");
    ASSERT_NE(json, nullptr);
    // Matched by part of the name, since the folder and the version suffix depend on the system
    // the test runs on.
    EXPECT_NE((*json)["provider"].asString().find("libjsoncpp.so"), std::string::npos);

    const Json::Value& needs = doc["plugin"]["version_needs"];
    ASSERT_TRUE(needs.isMember("libc.so.6"));
    ASSERT_TRUE(needs.isMember("libstdc++.so.6"));

    // The person's view says the same in its last line.
    const Outcome text = run({KTX6_PLUGIN_PATH, KTX6_QELHOST_PATH});
    EXPECT_EQ(text.status, 0);
    // The leading newline ties PASS to the start of a line.
    EXPECT_NE(text.out.find("\nPASS: libktx6.so is expected to load into libqelhost.so"),
              std::string::npos)
        << text.out;
}

TEST(AbiCheck, FrameworkNamedByItsProgramBringsItsRunpathLibraries) {
#ifndef KTX6_HOST_PROGRAM
    GTEST_SKIP() << "the runner is not built";
#else
    // The runner is a framework program: the library it links (libqelhost.so) is
    // found through its RUNPATH, as the loader finds it.
    const Json::Value doc = run_json({KTX6_PLUGIN_PATH, KTX6_HOST_PROGRAM}, 0);
    const Json::Value* s = symbol_named(doc, "QelVDevice::SaveDeviceHistory");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ((*s)["status"].asString(), "found");
    // The provider is the library that holds the code, not the program named on the command line.
    EXPECT_NE((*s)["provider"].asString().find("libqelhost.so"), std::string::npos);
#endif
}

TEST(AbiCheck, FrameworkWithoutAFunctionFailsNamingIt) {
    const Json::Value doc = run_json({KTX6_PLUGIN_PATH, KTX6_WITHOUT_SAVE_HISTORY}, 1);
    EXPECT_FALSE(doc["pass"].asBool());
    // The whole list is compared, so a second function that goes missing fails the test as well as
    // the wrong one.
    EXPECT_EQ(symbols_with(doc, "missing"),
              std::vector<std::string>{
                  "QelVDevice::SaveDeviceHistory(unsigned char const*, unsigned int)"});

    const Outcome text = run({KTX6_PLUGIN_PATH, KTX6_WITHOUT_SAVE_HISTORY});
    EXPECT_EQ(text.status, 1);
    EXPECT_NE(text.out.find("MISSING  QelVDevice::SaveDeviceHistory(unsigned char const*, "
                            "unsigned int)"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("FAIL: libktx6.so is not expected to load"), std::string::npos);
    // The count in the text report has to agree with the list of one in the JSON report above.
    EXPECT_NE(text.out.find("1 missing"), std::string::npos);
}

TEST(AbiCheck, FunctionOnlyUnderTheOldStringAbiFailsNamingBoth) {
    // Two framework files work together here: the first lacks the function, the second exports it
    // with the old std::string. The mangled names differ, so the loader would not bind one to the
    // other, and the report gives this a status apart from "missing".
    const Json::Value doc =
        run_json({KTX6_PLUGIN_PATH, KTX6_WITHOUT_CHECK_THRESHOLD, KTX6_OLD_STRING}, 1);
    EXPECT_TRUE(symbols_with(doc, "missing").empty());
    const auto other = symbols_with(doc, "other-string-abi");
    // Asserted, because other[0] is read next.
    ASSERT_EQ(other.size(), 1u);
    // rfind() from position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(other[0].rfind("QelVDevice::CheckThresholdBool(int, std::__cxx11::basic_string<", 0),
              0u)
        << other[0];
    const Json::Value* s = symbol_named(doc, "QelVDevice::CheckThresholdBool");
    ASSERT_NE(s, nullptr);
    // The mangled form of std::__cxx11::basic_string: St is std, and each name follows its length,
    // 7 for __cxx11 and 12 for basic_string.
    EXPECT_NE((*s)["name"].asString().find("NSt7__cxx1112basic_string"), std::string::npos);
    EXPECT_EQ((*s)["other_demangled"].asString(),
              "QelVDevice::CheckThresholdBool(int, std::string const&, std::string const&, "
              "std::string const&, std::string const&, bool, unsigned short)");
    EXPECT_EQ((*s)["provider"].asString(), KTX6_OLD_STRING);
    // The library as a whole is of the other ABI too.
    EXPECT_TRUE(has_error(doc, "string-abi"));
    // Index 1 is the second framework file on the command line.
    EXPECT_EQ(doc["libraries"][1]["string_abi"].asString(), "old");

    const Outcome text = run({KTX6_PLUGIN_PATH, KTX6_WITHOUT_CHECK_THRESHOLD, KTX6_OLD_STRING});
    EXPECT_EQ(text.status, 1);
    EXPECT_NE(text.out.find("OTHER STRING ABI  QelVDevice::CheckThresholdBool(int, "
                            "std::__cxx11::basic_string<"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("only under the other string ABI"), std::string::npos);
}

TEST(AbiCheck, FrameworkWithAnotherJsoncppIsASonameMismatch) {
    const Json::Value doc = run_json({KTX6_PLUGIN_PATH, KTX6_QELHOST_PATH, KTX6_JSONCPP_STUB}, 1);
    EXPECT_TRUE(has_error(doc, "jsoncpp"));
    // No symbol is missing, so the differing soname is enough to fail the run.
    EXPECT_TRUE(symbols_with(doc, "missing").empty());

    const Outcome text = run({KTX6_PLUGIN_PATH, KTX6_QELHOST_PATH, KTX6_JSONCPP_STUB});
    EXPECT_EQ(text.status, 1);
    // The text holds the soname of the jsoncpp that the plug-in was linked with; a build against
    // another major version of it changes this line.
    EXPECT_NE(text.out.find("ERROR    jsoncpp: jsoncpp mismatch: the plug-in needs "
                            "libjsoncpp.so.25, the framework libjsoncpp.so.1"),
              std::string::npos)
        << text.out;
}

TEST(AbiCheck, LibraryForAnotherMachineIsAMachineMismatch) {
#ifndef KTX6_OTHER_MACHINE_LIB
    GTEST_SKIP() << "no compiler for another machine on this build machine";
#else
    // In a cross build the plug-in is the armhf one and the library the build
    // machine's; natively the other way round.
    const bool cross = sizeof(void*) == 4;
    const std::vector<std::string> files =
        cross ? std::vector<std::string>{KTX6_PLUGIN_PATH, KTX6_OTHER_MACHINE_LIB}
              : std::vector<std::string>{KTX6_OTHER_MACHINE_LIB, KTX6_QELHOST_PATH};
    const Json::Value doc = run_json(files, 1);
    EXPECT_TRUE(has_error(doc, "machine"));
    // Symbols are not looked up at all across machines, so the report has to say so; otherwise its
    // lack of missing symbols could pass for a good result.
    EXPECT_FALSE(doc["symbols_checked"].asBool());
    // Either way the plug-in is the ARM file.
    EXPECT_EQ(doc["plugin"]["machine"].asString(), "ARM");
    EXPECT_EQ(doc["plugin"]["float_abi"].asString(), "hard");
    EXPECT_NE(doc["libraries"][0]["machine"].asString(), "ARM");

    const Outcome text = run(files);
    EXPECT_EQ(text.status, 1) << text.out << text.err;
    const auto at = text.out.find("ERROR    machine: machine mismatch: ");
    ASSERT_NE(at, std::string::npos) << text.out;
    // Cuts out the one line, so the two machine names below are known to stand in the same
    // message. substr() clamps the length if no newline follows.
    const std::string line = text.out.substr(at, text.out.find('\n', at) - at);
    EXPECT_NE(line.find(" is ELF32 ARM, "), std::string::npos) << line;
    EXPECT_NE(line.find(" is ELF64 "), std::string::npos) << line;
    EXPECT_NE(text.out.find("FAIL: "), std::string::npos);
    EXPECT_NE(text.out.find("not expected to load"), std::string::npos);
#endif
}

TEST(AbiCheck, SoftFloatLibraryIsAFloatAbiMismatch) {
#ifndef KTX6_SOFT_FLOAT_LIB
    GTEST_SKIP() << "no compiler for ARM on this build machine";
#else
    // A hard-float ARM plug-in: the real one in a cross build, else the small one.
#ifdef KTX6_OTHER_MACHINE_LIB
    const std::string hard = sizeof(void*) == 4 ? KTX6_PLUGIN_PATH : KTX6_OTHER_MACHINE_LIB;
#else
    const std::string hard = KTX6_PLUGIN_PATH;
#endif
    const Json::Value doc = run_json({hard, KTX6_SOFT_FLOAT_LIB}, 1);
    EXPECT_TRUE(has_error(doc, "float-abi"));
    // Both files are ARM, so the calling convention has to be named as the cause and the machine
    // must not be.
    EXPECT_FALSE(has_error(doc, "machine"));
    EXPECT_EQ(doc["plugin"]["float_abi"].asString(), "hard");
    EXPECT_EQ(doc["plugin"]["tag_abi_vfp_args"].asString(), "VFP registers");
    // The soft-float library passes doubles in core registers, where the plug-in side expects VFP
    // registers: a double would be read from the wrong place though the symbol names match.
    EXPECT_EQ(doc["libraries"][0]["float_abi"].asString(), "soft");

    const Outcome text = run({hard, KTX6_SOFT_FLOAT_LIB});
    EXPECT_EQ(text.status, 1);
    EXPECT_NE(text.out.find("ERROR    float-abi: float ABI mismatch: "), std::string::npos)
        << text.out;
#endif
}

TEST(AbiCheck, UnfindableSystemLibrariesLeaveTheirSymbolsUnverifiedNotMissing) {
    TempDir empty("ktx6-abi-root");
    // Status 1 although nothing is missing: a symbol that could not be looked up does not count as
    // found.
    const Json::Value doc =
        run_json({"--sysroot", empty.path, KTX6_PLUGIN_PATH, KTX6_QELHOST_PATH}, 1);
    EXPECT_TRUE(symbols_with(doc, "missing").empty());
    const Json::Value* json = symbol_named(doc, "Json::Value::asString");
    ASSERT_NE(json, nullptr);
    EXPECT_EQ((*json)["status"].asString(), "unverified");
    // The framework's own still resolve.
    const Json::Value* fw = symbol_named(doc, "QelVDevice::SaveDeviceHistory");
    ASSERT_NE(fw, nullptr);
    EXPECT_EQ((*fw)["status"].asString(), "found");
    // A null path marks a library that was needed but not located, for each one the report lists.
    for (const auto& lib : doc["system_libraries"]) EXPECT_TRUE(lib["path"].isNull());
}

TEST(AbiCheck, BadInputIsExitTwo) {
    TempDir dir("ktx6-abi-bad");
    const std::string text_file = dir.file("not-elf.so");
    std::ofstream(text_file) << "not an ELF file\n";
    const std::string fifo = dir.file("plugin.fifo"), big_file = dir.file("big-layout.txt");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // 2 << 20 is 2097152 bytes, twice the 1 MiB limit. The proper first line leaves size as the
    // reason for the refusal.
    std::ofstream(big_file) << "format ktx6-layout 1\n" << std::string(2 << 20, '#') << "\n";
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{KTX6_PLUGIN_PATH, dir.file("absent.so")}, "No such file"},
        {{text_file, KTX6_QELHOST_PATH}, "not an ELF file"},
        {{KTX6_PLUGIN_PATH}, "at least one framework file"},
        {{"--layout", KTX6_LAYOUT_FILE}, "--layout takes two files"},
        {{"--layout", KTX6_LAYOUT_FILE, text_file}, "not a KTX6 layout file"},
        // Only regular files are opened: a FIFO's open would wait for a
        // writer, and /dev/zero never ends.
        {{fifo, KTX6_QELHOST_PATH}, fifo + ": a FIFO, not a regular file"},
        {{KTX6_PLUGIN_PATH, fifo}, fifo + ": a FIFO, not a regular file"},
        {{"--layout", fifo, KTX6_LAYOUT_FILE}, fifo + ": a FIFO, not a regular file"},
        {{"--layout", KTX6_LAYOUT_FILE, "/dev/zero"}, "/dev/zero: a character device, not a regular file"},
        {{KTX6_PLUGIN_PATH, dir.path}, dir.path + ": a directory, not a regular file"},
        {{"--layout", KTX6_LAYOUT_FILE, big_file}, big_file + ": larger than 1 MiB; not a layout file"},
    };
    for (const auto& c : cases) {
        // A refusal is at once; a blocked open is cut short.
        const Outcome r = run(c.args, std::chrono::seconds(10));
        // The last argument is printed to tell the cases apart; EXPECT lets the others run after
        // one fails.
        EXPECT_EQ(r.status, 2) << c.args.back();
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

TEST(AbiCheck, AVersionTableThatLeadsBackToItsStartEndsTheRead) {
    // tests/abi/version_loop.elf: a small x86-64 library with versions SEED_1
    // and SEED_2, its version definitions patched to claim 2^32 - 1 entries
    // and the last to step 2^32 - 0x38 bytes on, which libelf's int offset
    // turns back to the first. The reader went round them until the count
    // ran out, which takes minutes; it must stop at the step out.
    const Json::Value doc = run_json({KTX6_PLUGIN_PATH, KTX6_VERSION_LOOP_FILE}, 1);
    // As a 32-bit int, 2^32 - 0x38 is -56, a step backwards. The read has to end there and still
    // deliver a usable report.
    ASSERT_EQ(doc["libraries"].size(), 1u);
    EXPECT_EQ(doc["libraries"][0]["soname"].asString(), "libseed.so.1");
    // The needed versions are in a table apart from the definitions, and stopping in the one must
    // not lose the other.
    EXPECT_EQ(doc["libraries"][0]["version_needs"]["libc.so.6"].size(), 2u);
}

// --- layout facts ---------------------------------------------------------

std::string fact(const std::string& text, const std::string& kind, const std::string& name) {
    // The newline in front and the space behind make the match exact: "step_" is not found inside
    // a longer name. For a line "offset step_ 48" the result is "48"; "" means that the fact is
    // absent. The first line of the text cannot match, having no newline before it.
    const std::string key = "\n" + kind + " " + name + " ";
    const auto at = text.find(key);
    if (at == std::string::npos) return "";
    const auto start = at + key.size();
    return text.substr(start, text.find('\n', start) - start);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
struct Probe : SPModbus {
    static std::size_t step() { return offsetof(Probe, step_); }
    static std::size_t reply_regs() { return offsetof(Probe, reply_regs_); }
    static std::size_t data_id() { return offsetof(Probe, data_id_); }
    static std::size_t last_update() { return offsetof(Probe, last_update_); }
};
#pragma GCC diagnostic pop

TEST(LayoutFacts, FileHoldsThisTargetsNumbers) {
    const std::string text = testsupport::slurp(KTX6_LAYOUT_FILE);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find('\0'), std::string::npos);
    EXPECT_EQ(fact(text, "sizeof", "Json::Value"), std::to_string(sizeof(Json::Value)));
    EXPECT_EQ(fact(text, "alignof", "Json::Value"), std::to_string(alignof(Json::Value)));
    EXPECT_EQ(fact(text, "sizeof", "std::string"), std::to_string(sizeof(std::string)));
    EXPECT_EQ(fact(text, "sizeof", "boost::posix_time::ptime"),
              std::to_string(sizeof(boost::posix_time::ptime)));
    // A literal where the other sizes come from sizeof: those follow the build's headers, while
    // this one also fails if the struct itself gains padding or a field.
    EXPECT_EQ(fact(text, "sizeof", "TTime"), "7");
    EXPECT_EQ(fact(text, "sizeof", "SPModbus"), std::to_string(sizeof(SPModbus)));
    EXPECT_EQ(fact(text, "offset", "step_"), std::to_string(Probe::step()));
    EXPECT_EQ(fact(text, "offset", "reply_regs_"), std::to_string(Probe::reply_regs()));
    EXPECT_EQ(fact(text, "offset", "data_id_"), std::to_string(Probe::data_id()));
    EXPECT_EQ(fact(text, "offset", "last_update_"), std::to_string(Probe::last_update()));
    EXPECT_EQ(fact(text, "record", "KTX6_Data_t"), std::to_string(sizeof(KTX6_Data_t)));
    EXPECT_EQ(fact(text, "build", "pointer_size"), std::to_string(sizeof(void*)));
    // Checked for presence only; the four offsets that Probe can read are compared above.
    for (const char* m : {"data_id_", "device_type_", "data_ready_", "last_update_", "alarm_seq_",
                          "alarm_flag_", "rules_", "step_", "reply_regs_"}) {
        EXPECT_NE(fact(text, "offset", m), "") << m;
    }

    // A file against itself is the base case: any difference reported here would come from the
    // comparison, not from the facts.
    const Outcome same = run({"--layout", KTX6_LAYOUT_FILE, KTX6_LAYOUT_FILE});
    EXPECT_EQ(same.status, 0) << same.out;
    EXPECT_NE(same.out.find("SAME: "), std::string::npos);
}

TEST(LayoutFacts, OneMovedMemberIsNamed) {
    TempDir dir("ktx6-layout");
    const std::string text = testsupport::slurp(KTX6_LAYOUT_FILE);
    const std::string step = fact(text, "offset", "step_");
    ASSERT_FALSE(step.empty());
    // If step_ is at 48, the copy says 52 and nothing else in it changes, so exactly one
    // difference is expected.
    const std::string moved_offset = std::to_string(std::stoul(step) + 4);
    std::string moved = text;
    // Both newlines are part of the search, so "step_ 48" cannot match the start of "step_ 480".
    // The replace below relies on the line being there: find() must not return npos.
    const std::string from = "\noffset step_ " + step + "\n";
    moved.replace(moved.find(from), from.size(), "\noffset step_ " + moved_offset + "\n");
    const std::string other = dir.file("sdk-layout.txt");
    std::ofstream(other) << moved;

    const Outcome r = run({"--layout", KTX6_LAYOUT_FILE, other});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // A and B follow the order of the arguments, so the original offset comes first.
    EXPECT_NE(r.out.find("differs  offset step_: " + step + " in A, " + moved_offset + " in B"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("DIFFERENT: 1 of the layout facts differ"), std::string::npos) << r.out;

    const Json::Value doc = run_json({"--layout", KTX6_LAYOUT_FILE, other}, 1);
    // The size is asserted before index 0 is read, and it shows that the other facts still compare
    // as equal.
    ASSERT_EQ(doc["differences"].size(), 1u);
    EXPECT_EQ(doc["differences"][0]["name"].asString(), "step_");
    EXPECT_EQ(doc["differences"][0]["kind"].asString(), "offset");
}

}  // namespace
