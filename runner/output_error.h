// The first failed write of any output of the run (standard output, an alarm
// file). Not the state of one bus: whichever output fails first ends the run,
// whichever bus it serves, so the note is one for the process and guarded.
#pragma once

#include <cstdio>
#include <string>

namespace ktx6host {

// Flushes `f` and notes the first failure of a write to any output, named
// `name` ("standard output", "alarm file a.jsonl"). A closed pipe is not
// among them: SIGPIPE ends the run as it ends any filter.
bool flush_checked(FILE* f, const std::string& name);
// The first failure noted, or "": the run ends on it.
std::string output_error();

}  // namespace ktx6host
