// ktx6-host --check-settings: settings files against the built-in schema.
#include <cctype>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "tools/ktx6-host/check_settings.h"

namespace {

struct Case {
    const char* what;
    const char* text;
    int status;
    const char* out;  // expected in standard output ("" for none)
    const char* err;  // expected in standard error ("" for none)
};

const Case kCases[] = {
    {"empty object", "{}", 0, ": ok\n", ""},
    {"mode 1 as a number", R"({"appSetting":{"b_mode":1}})", 0, ": ok\n", ""},
    {"mode 3 as text, with a whole rule",
     R"({"appSetting":{"b_mode":"3"},"thresholdSetting":{"r1":{"NMAlarmID":"a","ID":2,"SignalNumber":"7","SignalName":"x"}}})",
     0, ": ok\n", ""},
    {"misspelt b_mode", R"({"appSetting":{"bmode":3}})", 0, "ok, with warnings",
     "warning: /appSetting/bmode: unknown key, not read by the plug-in (did you mean b_mode?)"},
    {"misspelt rule member",
     R"({"thresholdSetting":{"r1":{"NMAlarmID":1,"ID":2,"SignalNumber":3,"SignalNam":"x"}}})", 0,
     "with warnings", "/thresholdSetting/r1/SignalNam: unknown key, not read by the plug-in (did you mean SignalName?)"},
    {"mode text without digits", R"({"appSetting":{"b_mode":"three"}})", 2, "",
     "error: /appSetting/b_mode: fails the schema's 'pattern'"},
    {"mode as a fraction", R"({"appSetting":{"b_mode":1.5}})", 2, "",
     "error: /appSetting/b_mode: fails the schema's 'type'"},
    {"appSetting not an object", R"({"appSetting":[1]})", 2, "",
     "error: /appSetting: fails the schema's 'type'"},
    {"rule without NMAlarmID", R"({"thresholdSetting":{"r1":{"ID":5,"SignalNumber":1}}})", 2, "",
     "error: /thresholdSetting/r1: fails the schema's 'required'"},
    {"not JSON", "{\"appSetting\":\n{\"b_mode\":1,}}", 2, "", ":2: not JSON:"},
};

class CheckSettings : public ::testing::TestWithParam<Case> {};

TEST_P(CheckSettings, ReportsAsExpected) {
    const Case& c = GetParam();
    // ctest runs the cases at once: a file of its own for each.
    const std::string path = ::testing::TempDir() + "ktx6_settings_" +
                             std::to_string(::getpid()) + "_" +
                             std::to_string(std::hash<std::string>{}(c.what)) + ".json";
    std::ofstream(path) << c.text;
    std::ostringstream out, err;
    EXPECT_EQ(ktx6host::check_settings(path, out, err), c.status) << c.what << "\n" << err.str();
    if (*c.out) EXPECT_NE(out.str().find(c.out), std::string::npos) << c.what << ": " << out.str();
    else EXPECT_EQ(out.str(), "") << c.what;
    if (*c.err) EXPECT_NE(err.str().find(c.err), std::string::npos) << c.what << ": " << err.str();
    else EXPECT_EQ(err.str(), "") << c.what;
    std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Files, CheckSettings, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string name = info.param.what;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

TEST(CheckSettingsFile, UnreadableFileIsAFailureNotAVerdict) {
    std::ostringstream out, err;
    EXPECT_EQ(ktx6host::check_settings("/nonexistent/settings.json", out, err), 1);
    EXPECT_NE(err.str().find("cannot read /nonexistent/settings.json"), std::string::npos);
}

}  // namespace
