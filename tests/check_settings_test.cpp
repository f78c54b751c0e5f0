// ktx6-host --check-settings: settings files against the built-in schema,
// read as --settings reads them.
#include <cctype>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "tools/ktx6-host/check_settings.h"
#include "tools/ktx6-host/settings_file.h"

namespace {

// Puts each sample settings text in a temporary file and passes it to two readers: check_settings,
// for its status and what it prints, and read_settings, for whether the text is taken at all. A
// table row carries the input and what both must answer, so a difference between the two shows up
// as a failure. The parameterised test runs once per row; a separate test covers paths that cannot
// be read, which give status 1 where a refused text gives 2.
struct Case {
    const char* what;
    std::string text;
    // 0 covers files with warnings too, 2 means refused; no row expects 1, which belongs to
    // unreadable paths.
    int status;
    const char* out;  // expected in standard output ("" for none)
    const char* err;  // expected in standard error ("" for none)
    // Not derived from status: a b_mode of "three" fails the schema and gives 2, yet is taken,
    // being valid JSON that holds an object.
    bool taken;       // by --settings
};

// Brackets nested `levels` deep around `inner`.
std::string nested(int levels, const std::string& inner) {
    // The inner text may be empty: nested(2, "1") gives [[1]], nested(2, "") gives [[]].
    return std::string(levels, '[') + inner + std::string(levels, ']');
}

// The object around x counts as a level: 64 arrays inside it make 65 and are refused, 63 make 64
// and pass, and brackets within a string add nothing. Columns count from 1, so a brace after
// twelve characters of its line is reported at column 13.
const Case kCases[] = {
    {"empty object", "{}", 0, ": ok\n", "", true},
    {"mode 1 as a number", R"({"appSetting":{"b_mode":1}})", 0, ": ok\n", "", true},
    {"mode 3 as text, with a whole rule",
     R"({"appSetting":{"b_mode":"3"},"thresholdSetting":{"r1":{"NMAlarmID":"a","ID":2,"SignalNumber":"7","SignalName":"x"}}})",
     0, ": ok\n", "", true},
    {"misspelt b_mode", R"({"appSetting":{"bmode":3}})", 0, "ok, with warnings",
     "warning: /appSetting/bmode: unknown key, not read by the plug-in (did you mean b_mode?)", true},
    {"misspelt rule member",
     R"({"thresholdSetting":{"r1":{"NMAlarmID":1,"ID":2,"SignalNumber":3,"SignalNam":"x"}}})", 0,
     "with warnings", "/thresholdSetting/r1/SignalNam: unknown key, not read by the plug-in (did you mean SignalName?)",
     true},
    {"mode text without digits", R"({"appSetting":{"b_mode":"three"}})", 2, "",
     "error: /appSetting/b_mode: fails the schema's 'pattern'", true},
    {"mode as a fraction", R"({"appSetting":{"b_mode":1.5}})", 2, "",
     "error: /appSetting/b_mode: fails the schema's 'type'", true},
    {"appSetting not an object", R"({"appSetting":[1]})", 2, "",
     "error: /appSetting: fails the schema's 'type'", true},
    {"rule without NMAlarmID", R"({"thresholdSetting":{"r1":{"ID":5,"SignalNumber":1}}})", 2, "",
     "error: /thresholdSetting/r1: fails the schema's 'required'", true},
    {"not JSON", "{\"appSetting\":\n{\"b_mode\":1,}}", 2, "",
     "is not valid JSON: Line 2, Column 13: Missing '}' or object member name", false},
    {"not an object", "[1]", 2, "", "must hold a JSON object", false},
    // What the check and a run once judged apart, now read by one reader.
    {"duplicate key", R"({"appSetting":{"b_mode":1},"appSetting":{"b_mode":3}})", 2, "",
     "is not valid JSON: Line 1, Column 28: Duplicate key: 'appSetting'", false},
    {"comment in an object", "{ // the cabinet\n\"appSetting\":{\"b_mode\":1}}", 2, "",
     "is not valid JSON: Line 1, Column 3: a comment, which JSON does not allow", false},
    {"comment in an array", "{\"x\":[1,\r\n/* two */ 2]}", 2, "",
     "is not valid JSON: Line 2, Column 1: a comment", false},
    {"6 MB", "{\"x\":\"" + std::string(6 << 20, 'a') + "\"}", 2, "",
     "larger than 1 MiB; not a settings file", false},
    {"nested 65 deep", "{\"x\":" + nested(64, "1") + "}", 2, "", "nested too deeply (line 1)", false},
    {"nested 150000 deep", nested(150000, ""), 2, "", "nested too deeply (line 1)", false},
    {"nested 64 deep around a string of brackets", "{\"x\":" + nested(63, R"("[{\"[{//")") + "}", 0,
     "ok, with warnings", "warning: /x: unknown key", true},
    {"a URL in a string is no comment",
     R"({"thresholdSetting":{"r1":{"NMAlarmID":1,"ID":2,"SignalNumber":3,"SignalName":"http://127.0.0.1/*"}}})",
     0, ": ok\n", "", true},
};

class CheckSettings : public ::testing::TestWithParam<Case> {};

TEST_P(CheckSettings, ReportsAsExpected) {
    const Case& c = GetParam();
    // ctest runs the cases at once: a file of its own for each.
    const std::string path = ::testing::TempDir() + "ktx6_settings_" +
                             std::to_string(::getpid()) + "_" +
                             std::to_string(std::hash<std::string>{}(c.what)) + ".json";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before check_settings opens it.
    std::ofstream(path, std::ios::binary) << c.text;
    std::ostringstream out, err;
    EXPECT_EQ(ktx6host::check_settings(path, out, err), c.status) << c.what << "\n" << err.str();
    // An empty expectation is strict: the stream must then be wholly empty, as a search for an
    // empty string would succeed in any output.
    if (*c.out) EXPECT_NE(out.str().find(c.out), std::string::npos) << c.what << ": " << out.str();
    else EXPECT_EQ(out.str(), "") << c.what;
    if (*c.err) EXPECT_NE(err.str().find(c.err), std::string::npos) << c.what << ": " << err.str();
    else EXPECT_EQ(err.str(), "") << c.what;
    // --settings takes what the check does not refuse as unreadable, and
    // refuses the rest with the very line the check printed.
    Json::Value settings;
    std::string error;
    const auto read = ktx6host::read_settings(path, settings, error);
    EXPECT_EQ(read == ktx6host::SettingsRead::Ok, c.taken) << c.what << ": " << error;
    if (!c.taken) {
        // Compares the whole text, so a refused file may leave no warning or second message beside
        // the error that read_settings returns without prefix or newline.
        EXPECT_EQ(err.str(), "ktx6-host: " + error + "\n") << c.what;
    }
    std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Files, CheckSettings, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             // GoogleTest wants names of letters, digits and underscores that
                             // differ from one another, so no two rows may have descriptions that
                             // become equal here: "6 MB" turns into 6_MB.
                             std::string name = info.param.what;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

TEST(CheckSettingsFile, UnreadableFileIsAFailureNotAVerdict) {
    const std::string dir = ::testing::TempDir();
    // The directory does exist, so a check for existence alone would not produce the second line.
    const struct {
        std::string path, line;
    } cases[] = {
        {"/nonexistent/settings.json",
         "cannot read settings file /nonexistent/settings.json: No such file or directory"},
        {dir, "cannot read settings file " + dir + ": Is a directory"},
    };
    for (const auto& c : cases) {
        std::ostringstream out, err;
        EXPECT_EQ(ktx6host::check_settings(c.path, out, err), 1) << c.path;
        EXPECT_EQ(err.str(), "ktx6-host: " + c.line + "\n");
        EXPECT_EQ(out.str(), "");
        Json::Value settings;
        std::string error;
        EXPECT_EQ(ktx6host::read_settings(c.path, settings, error), ktx6host::SettingsRead::Unreadable);
        EXPECT_EQ(error, c.line);
    }
}

}  // namespace
