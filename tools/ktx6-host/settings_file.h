// The device settings the runner hands to Init: a JSON object in a file.
#pragma once

#include <string>

#include <json/value.h>

namespace ktx6host {

// False and a one-line reason when the file cannot be read, is larger than
// 1 MiB, nests deeper than 64 levels, is not strict JSON, or holds something
// other than an object.
bool read_settings(const std::string& path, Json::Value& settings, std::string& error);

}  // namespace ktx6host
