// The device settings the runner hands to Init: a JSON object in a file.
// --settings and --check-settings read it here, both, so that the check
// refuses exactly what a run refuses, with the same words.
#pragma once

#include <string>

#include <json/value.h>

namespace ktx6host {

enum class SettingsRead {
    Ok,
    Unreadable,  // missing, a directory, a read error
    Refused,     // read, and not a settings file
};

// Reads at most 1 MiB and one byte of the file. Refuses a larger file, one
// that nests arrays and objects deeper than 64 levels (found before the
// recursive reader runs), a comment, text that is not strict JSON (a
// duplicate key among it; jsoncpp's place and reason are kept), and a value
// other than an object. Otherwise `error` is one line naming the file and
// the cause.
SettingsRead read_settings(const std::string& path, Json::Value& settings, std::string& error);

}  // namespace ktx6host
