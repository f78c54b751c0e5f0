// The simulator's control file: what a person changes while it serves.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "sim/faults.h"
#include "sim/readings.h"

namespace ktx6sim {

// A line of the control file that changes registers.
struct ControlCommand {
    enum Kind { Set, Alarm, Circuit, Energy };
    Kind kind = Set;
    int unit = 0;                       // the one unit it is for; 0: every unit
    int side = 0;                       // Alarm, Circuit: 0 for side A, 1 for B
    int number = 0;                     // Set: the first register; Alarm 1-32; Circuit 1-24
    std::vector<std::uint16_t> values;  // Set: the values; Circuit: the state word
    bool on = false;                    // Alarm: raised or cleared
    EnergyMeters::Action energy = EnergyMeters::Action::Reset;  // Energy: what to do
    std::string text;                   // the line as written
};

// "energy SIDE[:N] wrap|reset|spike": the energy registers of circuit N
// (1-24) of side A or B, or with no N its incoming line's; false with a reason.
bool parse_energy_command(const std::vector<std::string>& words, ControlCommand& c,
                          std::string& error);

// What the file holds: the faults in force, then commands in their order.
struct ControlContent {
    std::vector<FaultRule> faults;
    std::vector<ControlCommand> commands;
};

// "A:5", "b:12": a side and a number in 1..last; false with a reason.
bool parse_side_item(const std::string& text, int last, int& side, int& number, std::string& error);

// One line of the file, comments and blanks already taken off:
//   set REG=V[,V...]     registers from REG on (values -32768..65535)
//   alarm SIDE:N on|off  incoming-line alarm N (1-32) of side A or B
//   circuit SIDE:N V     the state word of outgoing circuit N (1-24)
//   energy SIDE[:N] wrap|reset|spike   a circuit's (or the line's) energy
//                        registers near their turn, back to 0, or one bogus read
//   anything else        a fault, as --fault takes it ("none" adds none)
// Each may follow "unit N:" (N 1-247), for unit N alone: its registers, or
// its requests, counted apart from the others' (no drop or restart: those
// act on the whole endpoint).
bool parse_control_line(const std::string& line, bool tcp, ControlContent& into, std::string& error);

// The control file, looked at on every request. When it appears, changes or
// goes away, its faults replace those in force (none once it is gone), and
// its commands are to be carried out again, in order. A file with a line
// that does not parse changes nothing.
class ControlFile {
public:
    ControlFile(std::string path, bool tcp) : path_(std::move(path)), tcp_(tcp) {}

    // True when the file changed since the last look and parsed: `content`
    // then holds what it asks for. False otherwise, with `error` set when it
    // did not parse.
    bool changed(ControlContent& content, std::string& error);

private:
    std::string path_;
    bool tcp_;
    bool present_ = false;
    ino_t inode_ = 0;
    off_t size_ = 0;
    timespec mtime_{};
};

}  // namespace ktx6sim
