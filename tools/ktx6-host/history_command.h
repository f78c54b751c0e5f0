// The history subcommand: `ktx6-host history FILE [OPTIONS]`.
#pragma once

namespace ktx6host {

// argv[0] is "history"; returns the exit status.
int history_main(int argc, char** argv);

}  // namespace ktx6host
