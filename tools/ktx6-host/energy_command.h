// The energy subcommand, `ktx6-host energy FILE [OPTIONS]`, and the reader
// that fills the history's energy table through the plug-in.
#pragma once

#include <string>

namespace ktx6host {

// argv[0] is "energy"; returns the exit status.
int energy_main(int argc, char** argv);

// Lets the history's energy table be filled as records are saved (and a
// file's older records behind the runner once it is opened), through the
// plug-in at `plugin_path`, loaded when first needed; the reader may be
// used from several threads at once.
void install_energy_reader(const std::string& plugin_path);

}  // namespace ktx6host
