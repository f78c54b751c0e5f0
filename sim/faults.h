// Faults the simulated instrument can put on the wire instead of its proper
// reply, and their text form as the options and the control file give them.
#pragma once

#include <string>

namespace ktx6sim {

enum class Fault {
    None,
    NoReply,     // stays silent
    Late,        // the proper reply, `ms` late
    Exception,   // an exception reply with `code` (any byte, also 0 or above 11)
    BadCrc,      // the proper reply with its CRC wrong (RTU; on TCP, which has
                 // no CRC, the proper reply)
    Short,       // a whole, well-formed frame one register (or two bytes) short
    Cut,         // the proper frame cut off after half its bytes
    Echo,        // the request sent back as it came
    WrongUnit,   // the proper reply under another unit id (`unit`, 0: the next one)
    ExtraBytes,  // the proper reply followed by `bytes` bytes of its own start
    Drop,        // closes the TCP connection instead of answering (elsewhere: no reply)
    Restart,     // goes away for `ms` and comes back (TCP: the endpoint is closed
                 // and listens again on its port; RTU: silent, its input discarded)
};

// When a fault applies, and how.
struct FaultRule {
    Fault kind = Fault::None;
    int request = 0;   // only the Nth request since the rules were set (from 1); 0: any
    int address = -1;  // only requests whose first register is this; -1: any
    bool once = false; // only the first request that matches
    int code = 4;      // Exception: the exception code
    int ms = 1000;     // Late: the delay; Restart: how long the slave is away
    int unit = 0;      // WrongUnit: the unit id replied with
    int bytes = 3;     // ExtraBytes: how many
    int only_unit = 0; // only requests to this unit, counted on their own; 0: any
};

// "no-reply", "late", ...: the names the simulator's options use.
const char* fault_name(Fault kind);

// Parses KIND[:KEY=VALUE|once...] (keys request, address, code, ms, unit,
// bytes); false with a reason in `error`.
bool parse_fault(const std::string& text, FaultRule& rule, std::string& error);

// parse_fault, and whether the endpoint can carry the fault (TCP frames have
// no CRC; only TCP has a connection to drop).
bool parse_fault_for(const std::string& text, bool tcp, FaultRule& rule, std::string& error);

}  // namespace ktx6sim
