// ktx6-sim: a KTX6 instrument on a Modbus link, for the runner and for
// bench tests without the cabinet.
#include <getopt.h>
#include <signal.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

#include "modbus/number.h"
#include "sim/control.h"
#include "sim/register_map.h"
#include "sim/simulator.h"

namespace {

// Printed only by --help; a bad option gets a one-line message that points here. The text is
// separate from the getopt table in parse(), so a new option has to be added here, to enum Option,
// to that table and to set_option().
constexpr const char* kUsage =
    "Usage: ktx6-sim (--tcp HOST:PORT | --serial DEVICE | --pty) [options]\n"
    "Serves a simulated KTX6 instrument as a Modbus slave until SIGINT or SIGTERM.\n"
    "The first line on standard output is the port bound (--tcp), the\n"
    "pseudo-terminal's path (--pty) or the device (--serial).\n"
    "\n"
    "  --tcp HOST:PORT         listen on HOST (empty: every address); PORT 0 picks one\n"
    "  --serial DEVICE         serve RTU on a serial device\n"
    "  --pty                   create a pseudo-terminal and serve RTU on it\n"
    "  --baud N                serial speed (default 9600)\n"
    "  --parity N|E|O          serial parity (default N)\n"
    "  --stop-bits 1|2         serial stop bits (default 1)\n"
    "  --pace                  hold each reply back for the time the request, the\n"
    "                          reply and the silence after the request take on the\n"
    "                          line at --baud, --parity and --stop-bits\n"
    "  --unit LIST             unit ids answered, e.g. 1,2,3 (default 1): each one an\n"
    "                          instrument of its own, with its own registers and\n"
    "                          readings; the options below set every unit alike\n"
    "  --idle-timeout S        TCP: close a master's connection after S seconds\n"
    "                          without a request (default 60; 0: never)\n"
    "  --alarm SIDE:N          set incoming-line alarm N (1-32) of side A or B; repeatable\n"
    "  --circuit-state SIDE:N=VALUE\n"
    "                          state word of circuit N (1-24) of side A or B; repeatable\n"
    "  --registers FILE        register values from a JSON object: {\"256\": 2200,\n"
    "                          \"0x01B2\": 1}; keys decimal or 0x-hex register numbers\n"
    "                          inside the map, values -32768..65535 (negatives as\n"
    "                          two's complement)\n"
    "  --seed N                the readings' starting point (default: random)\n"
    "  --static                readings do not move from round to round\n"
    "  --fault KIND[:PARAM...] answer with a fault instead (repeatable; the first that\n"
    "                          matches a request applies): no-reply, late, exception,\n"
    "                          bad-crc (RTU), short, cut, echo, wrong-unit, extra-bytes,\n"
    "                          drop (TCP), restart; PARAM: request=N, address=REG,\n"
    "                          once, code=N, ms=N, unit=N, bytes=N\n"
    "  --control FILE          looked at on every request; each time it changes, its\n"
    "                          lines apply at once: faults as --fault takes them\n"
    "                          (they replace those in force), and\n"
    "                            set REG=V[,V...]      registers from REG on\n"
    "                            alarm SIDE:N on|off   incoming-line alarm N (1-32)\n"
    "                            circuit SIDE:N V      state word of circuit N (1-24)\n"
    "                          each may follow \"unit N:\", for unit N alone\n"
    "  -h, --help              this text\n"
    "  --version               the version\n"
    "\n"
    "Readings move on each time a read of register 256 (the first block of a\n"
    "polling round) arrives. Registers set by --registers, --alarm,\n"
    "--circuit-state or written by the master keep their values.\n";

// What the command line leaves for main(): `sim` is handed to the Simulator's constructor, while
// registers and alarms are set on the finished object before it starts to serve.
struct Options {
    ktx6sim::SimulatorOptions sim;
    // The order matters when a register is named twice: main() sets them one by one, so the value
    // set last is the later entry. finish() appends the --circuit-state words, which puts them
    // after those of --registers.
    std::vector<std::pair<int, std::uint16_t>> registers;  // in the order given
    std::vector<std::pair<int, int>> alarms;                // side, alarm 1..32
    // Tells --seed 0 from no --seed at all; only without one does main() draw a random start.
    bool seed_given = false;
};

// Thrown by the option helpers down to load_registers() and caught in main(), which prints the
// message and exits with status 2. Nothing has been started by then, so a half-filled Options
// needs no undoing.
struct BadOption {
    std::string message;
};

// A whole number within [low, high], read as every number of both programs is.
long number(const std::string& text, long low, long high, const std::string& what) {
    // Both bounds are inclusive and are themselves of type long, so a value accepted between them
    // fits the narrower return type. `what` opens the message and tells the user which option was
    // wrong.
    long long v = 0;
    std::string error;
    if (!modbus::read_number(text, low, high, v, error)) throw BadOption{what + ": " + error};
    return static_cast<long>(v);
}

// SIDE:N, as the control file takes it too.
std::pair<int, int> side_item(const std::string& text, int last, const std::string& what) {
    // `last` is the highest N accepted, which differs between alarms and circuits. The N returned
    // still counts from 1, while the side serves as an index into kStateWords in finish().
    int side = 0, n = 0;
    std::string error;
    if (!ktx6sim::parse_side_item(text, last, side, n, error)) throw BadOption{what + ": " + error};
    return {side, n};
}

// Appends the file's registers to o.registers, to be set later by main(). A repeated --registers
// adds to the earlier ones. The first bad entry ends the run through BadOption, so a file is never
// applied in part.
void load_registers(const std::string& path, Options& o) {
    std::ifstream in(path);
    if (!in) throw BadOption{"--registers: cannot read " + path};
    Json::CharReaderBuilder builder;
    Json::Value root;
    std::string errors;
    if (!Json::parseFromStream(builder, in, &root, &errors)) {
        // The parser's report can run over several lines, but main() prints one line per error.
        // Without a line break find() gives npos and substr() keeps the whole text.
        std::string line = errors.substr(0, errors.find('\n'));
        throw BadOption{"--registers: " + path + ": " + line};
    }
    if (!root.isObject()) throw BadOption{"--registers: " + path + " is not a JSON object"};
    // Used only to ask which registers exist; the values in it are not read.
    const ktx6sim::RegisterMap probe;
    for (auto it = root.begin(); it != root.end(); ++it) {
        const std::string key = it.name();
        // JSON keys are strings, so they pass through number() like an option's value, which lets
        // the key \"0x01B2\" stand for register 434. The range check comes first, so the cast to
        // int loses nothing.
        const int reg = static_cast<int>(number(key, 0, 0xFFFF, "--registers: register"));
        if (!probe.contains(reg, 1))
            throw BadOption{"--registers: register " + key + " is outside the map"};
        // The type is tested before the range: a string has no integer to ask for, and a fraction
        // such as 1.5 would otherwise be cut to 1 without a word.
        if (!it->isIntegral() || it->asLargestInt() < -32768 || it->asLargestInt() > 65535)
            throw BadOption{"--registers: the value of " + key +
                            " is not an integer in -32768..65535"};
        // The cast stores a negative value as its two's complement: -1 becomes 65535 and -32768
        // becomes 32768. Values from 0 to 65535 pass unchanged.
        o.registers.emplace_back(reg, static_cast<std::uint16_t>(it->asLargestInt()));
    }
}

// Keeps empty parts, so that a stray separator reaches the caller's own check instead of
// vanishing. Empty text gives no parts at all, which finish() reports for --unit.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, sep)) parts.push_back(part);
    // getline() gives no part after a final separator: \"1,2,\" would come out as \"1\" and \"2\".
    // The empty third part is added here.
    if (!text.empty() && text.back() == sep) parts.emplace_back();
    return parts;
}

// Starts at 256, above every character code getopt_long can return ('h', 'V', ':' and '?').
// parse() takes a code below kTcp that it has not handled as an unknown option, so kTcp has to
// stay the first and lowest.
enum Option {
    kTcp = 256, kSerial, kPty, kBaud, kParity, kStopBits, kUnit, kAlarm, kCircuitState,
    kRegisters, kSeed, kStatic, kFault, kControl, kPace, kIdleTimeout
};

// What the options give that is checked once all of them are read.
struct Given {
    // A count and not a flag, so that finish() can refuse both no endpoint and more than one, the
    // same option given twice included.
    int endpoints = 0;
    // Only noted while reading, since --baud may come before the option that names the endpoint.
    bool serial_options = false;
    std::vector<std::string> states;  // --circuit-state, applied after --registers
    std::vector<std::string> faults;  // checked against the endpoint
};

// Takes the three endpoint options. The fields it fills also tell later code which kind was
// chosen: finish() takes a non-empty tcp_host as TCP, and main() looks at pty and serial_device to
// choose what to print.
void set_endpoint(int c, const std::string& arg, Options& o, Given& g) {
    ++g.endpoints;
    if (c == kPty) {
        o.sim.slave.pty = true;
    } else if (c == kSerial) {
        // An empty device would look like no --serial at all to the code that tests
        // serial_device.empty().
        if (arg.empty()) throw BadOption{"--serial: the device is missing"};
        o.sim.slave.serial_device = arg;
    } else {
        // The last colon is the separator, because an IPv6 host has colons of its own:
        // \"[::1]:502\" splits into \"[::1]\" and \"502\", and the brackets are then taken off to
        // leave \"::1\".
        const auto colon = arg.rfind(':');
        if (colon == std::string::npos) throw BadOption{"--tcp: expected HOST:PORT"};
        std::string host = arg.substr(0, colon);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        // An empty host must not stay empty: besides meaning every IPv4 address, the text put in
        // its place is what marks the endpoint as TCP in finish().
        o.sim.slave.tcp_host = host.empty() ? "0.0.0.0" : host;
        o.sim.slave.tcp_port = static_cast<int>(number(arg.substr(colon + 1), 0, 65535, "--tcp port"));
    }
}

void set_line(int c, const std::string& arg, Options& o, Given& g) {
    g.serial_options = true;
    if (c == kBaud) {
        o.sim.slave.baud = static_cast<int>(number(arg, 1, 4000000, "--baud"));
    } else if (c == kStopBits) {
        o.sim.slave.stop_bits = static_cast<int>(number(arg, 1, 2, "--stop-bits"));
    } else {
        // Compares the whole argument, so \"Even\" is refused and arg[0] below is one of the three
        // letters.
        if (arg != "N" && arg != "E" && arg != "O")
            throw BadOption{"--parity: N, E or O, not '" + arg + "'"};
        o.sim.slave.parity = arg[0];
    }
}

// Each --unit replaces the list before it, the default included, rather than adding to it. A unit
// named twice is kept once, at its first place: \"2,1,2\" gives 2, 1.
void set_units(const std::string& arg, Options& o) {
    std::set<int> seen;
    o.sim.slave.units.clear();
    for (const auto& part : split(arg, ',')) {
        const int unit = static_cast<int>(number(part, 1, 247, "--unit"));
        if (seen.insert(unit).second) o.sim.slave.units.push_back(unit);
    }
}

// Handles one option as getopt_long delivers it. What depends on other options is only collected
// here and settled in finish(), so the order on the command line does not matter for those checks.
void set_option(int c, const std::string& arg, Options& o, Given& g) {
    switch (c) {
    case kTcp: case kSerial: case kPty: set_endpoint(c, arg, o, g); break;
    case kBaud: case kParity: case kStopBits: set_line(c, arg, o, g); break;
    case kUnit: set_units(arg, o); break;
    case kAlarm: o.alarms.push_back(side_item(arg, ktx6sim::kAlarmsPerSide, "--alarm")); break;
    // Kept as text until finish(): turned into a register here, it could land ahead of a
    // --registers file given later and lose to it.
    case kCircuitState: g.states.push_back(arg); break;
    case kRegisters: load_registers(arg, o); break;
    case kSeed:
        // The upper bound is half the unsigned range, the same one the random start in main()
        // keeps to by its shift.
        o.sim.first_round = static_cast<unsigned>(number(arg, 0, UINT_MAX >> 1, "--seed"));
        o.seed_given = true;
        break;
    case kStatic: o.sim.moving = false; break;
    case kFault: g.faults.push_back(arg); break;
    case kControl:
        if (arg.empty()) throw BadOption{"--control: the file is missing"};
        o.sim.control = arg;
        break;
    case kPace: o.sim.pace = true; break;
    case kIdleTimeout:
        // Seconds become milliseconds. The largest value, 86400, gives 86400000, which fits an
        // int, and 0 stays 0, the value for no limit.
        o.sim.slave.idle_ms = static_cast<int>(number(arg, 0, 86400, "--idle-timeout")) * 1000;
        break;
    }
}

// Runs once all options are read and checks what depends on more than one of them. The endpoint
// count comes first, because the tests after it take for granted that exactly one kind was given.
void finish(Options& o, const Given& g) {
    if (g.endpoints != 1) throw BadOption{"give exactly one of --tcp, --serial and --pty"};
    // Reached when --unit was given an empty list: set_units() clears the default before it splits
    // the text.
    if (o.sim.slave.units.empty()) throw BadOption{"--unit: no unit id given"};
    if (g.serial_options && !o.sim.slave.tcp_host.empty())
        throw BadOption{"--baud, --parity and --stop-bits are for --serial and --pty"};
    // A real line paces itself.
    if (o.sim.pace && !o.sim.slave.pty) throw BadOption{"--pace is for --pty"};
    // Faults wait until here because the check needs to know whether the endpoint is TCP. One that
    // parses to Fault::None is dropped, and the others keep their order, which decides which of
    // them applies to a request.
    for (const auto& arg : g.faults) {
        ktx6sim::FaultRule rule;
        std::string error;
        if (!ktx6sim::parse_fault_for(arg, !o.sim.slave.tcp_host.empty(), rule, error))
            throw BadOption{"--fault: " + error};
        if (rule.kind != ktx6sim::Fault::None) o.sim.slave.faults.push_back(rule);
    }
    for (const auto& arg : g.states) {
        const auto eq = arg.find('=');
        if (eq == std::string::npos)
            throw BadOption{"--circuit-state: expected SIDE:N=VALUE, e.g. B:12=0x0100"};
        // Circuits count from 1 and the state words of a side lie in a row, hence the - 1 below:
        // B:12 is the word 11 registers after the first one of side B.
        const auto [side, n] = side_item(arg.substr(0, eq), ktx6sim::kCircuitsPerSide, "--circuit-state");
        const auto value = number(arg.substr(eq + 1), 0, 0xFFFF, "--circuit-state value");
        o.registers.emplace_back(ktx6sim::kStateWords[side] + n - 1, static_cast<std::uint16_t>(value));
    }
}

// Returns false for --help and --version, which it answers.
bool parse(int argc, char** argv, Options& o) {
    // The third field is nullptr throughout, so getopt_long returns the fourth one, the code that
    // set_option() switches on. The row of zeros ends the table.
    static const option kLong[] = {
        {"tcp", required_argument, nullptr, kTcp},
        {"serial", required_argument, nullptr, kSerial},
        {"pty", no_argument, nullptr, kPty},
        {"baud", required_argument, nullptr, kBaud},
        {"parity", required_argument, nullptr, kParity},
        {"stop-bits", required_argument, nullptr, kStopBits},
        {"unit", required_argument, nullptr, kUnit},
        {"alarm", required_argument, nullptr, kAlarm},
        {"circuit-state", required_argument, nullptr, kCircuitState},
        {"registers", required_argument, nullptr, kRegisters},
        {"seed", required_argument, nullptr, kSeed},
        {"static", no_argument, nullptr, kStatic},
        {"fault", required_argument, nullptr, kFault},
        {"control", required_argument, nullptr, kControl},
        {"pace", no_argument, nullptr, kPace},
        {"idle-timeout", required_argument, nullptr, kIdleTimeout},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    // Keeps getopt_long from printing messages of its own; errors go out through BadOption in this
    // program's form.
    opterr = 0;
    Given given;
    // The leading ':' in \":h\" makes a missing value come back as ':' instead of '?', so the two
    // errors below can be told apart.
    for (int c; (c = getopt_long(argc, argv, ":h", kLong, nullptr)) != -1;) {
        // Answered on the spot, before finish(), so --help needs no endpoint. Options ahead of it
        // have been handled already, and an error in one of them is reported instead.
        if (c == 'h' || c == 'V') {
            std::cout << (c == 'h' ? kUsage : "ktx6-sim " KTX6_VERSION "\n");
            return false;
        }
        if (c == ':') throw BadOption{std::string(argv[optind - 1]) + ": a value is missing"};
        if (c < kTcp) throw BadOption{std::string("unknown option ") + argv[optind - 1]};
        // optarg is null for options without a value, and a std::string must not be built from a
        // null pointer.
        set_option(c, optarg ? optarg : "", o, given);
    }
    if (optind < argc) throw BadOption{std::string("unexpected argument ") + argv[optind]};
    finish(o, given);
    return true;
}

}  // namespace

// Exits with 2 for a bad command line, 1 when the simulator cannot start, and 0 after --help,
// --version or a stop by signal. The order in between matters: set the registers, block the
// signals, start, print the endpoint, then wait.
int main(int argc, char** argv) {
    Options options;
    try {
        if (!parse(argc, argv, options)) return 0;
    } catch (const BadOption& e) {
        std::cerr << "ktx6-sim: " << e.message << " (see --help)\n";
        return 2;
    }
    if (!options.seed_given) options.sim.first_round = std::random_device{}() >> 1;
    options.sim.notice = [](const std::string& line) {
        std::cerr << "ktx6-sim: " << line << std::endl;
    };
    // Registers and alarms are set before start(), so the first request a master sends already
    // finds them.
    ktx6sim::Simulator sim(options.sim);
    for (const auto& [reg, value] : options.registers) sim.set(reg, {value});
    for (const auto& [side, alarm] : options.alarms) sim.set_alarm(side, alarm, true);

    // Signals are taken by sigwait below; the serving thread inherits the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // Blocking comes before start() also for the main thread: a SIGINT that arrives during startup
    // stays pending and is picked up by sigwait(), rather than killing the process before stop()
    // has run.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    std::string error;
    if (!sim.start(error)) {
        std::cerr << "ktx6-sim: " << error << '\n';
        return 1;
    }
    // Printed only after a successful start, since port 0 and --pty have no real port or path
    // until then. std::endl flushes, so a program reading this line through a pipe gets it at once
    // and can take it as the sign to connect.
    if (options.sim.slave.pty)
        std::cout << sim.pty_path() << std::endl;
    else if (!options.sim.slave.serial_device.empty())
        std::cout << options.sim.slave.serial_device << std::endl;
    else
        std::cout << sim.tcp_port() << std::endl;

    int signal = 0;
    // The main thread sleeps here for the whole run; either signal ends the wait, and stop() then
    // shuts the simulator down in an orderly way.
    sigwait(&stop_signals, &signal);
    sim.stop();
    return 0;
}
