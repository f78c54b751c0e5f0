// ktx6-host --check-settings FILE: a device settings file against the
// settings schema (docs/settings.schema.json, built into the runner).
#pragma once

#include <iosfwd>
#include <string>

namespace ktx6host {

// Reads the file as --settings does (read_settings), then prints "FILE: ok",
// each warning and the first error; returns 0 when the file is valid
// (warnings or not), 2 when it is not or --settings would refuse it (with
// --settings' own line), 1 when it cannot be read.
int check_settings(const std::string& path, std::ostream& out, std::ostream& err);

// The schema text itself.
const char* settings_schema();

}  // namespace ktx6host
