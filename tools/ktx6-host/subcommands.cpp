/*
 * Keeps the subcommands in one table that both the lookup and the help text read, so a new row is
 * found and listed without further changes.
 */
#include "tools/ktx6-host/subcommands.h"

#include "tools/ktx6-host/control_socket.h"
#include "tools/ktx6-host/energy_command.h"
#include "tools/ktx6-host/history_command.h"

namespace ktx6host {

namespace {
constexpr Subcommand kSubcommands[] = {
    {"history", "FILE [--help]", "the records of a history database, decoded", history_main},
    {"energy", "FILE [--help]", "consumption per circuit, feed and period", energy_main},
    {"write", "--socket PATH --data-id N ADDR=V[,V...]", "a write by a running runner", write_main},
};
}  // namespace

// Compares the whole name, case included; the returned pointer refers to the static table and
// stays valid.
const Subcommand* find_subcommand(const std::string& name) {
    for (const Subcommand& s : kSubcommands)
        if (name == s.name) return &s;
    return nullptr;
}

std::string subcommand_help() {
    std::string text;
    for (const Subcommand& s : kSubcommands)
        text += std::string("  ktx6-host ") + s.name + " " + s.arguments + "  " + s.what + "\n";
    return text;
}

}  // namespace ktx6host
