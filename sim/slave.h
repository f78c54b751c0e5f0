// A KTX6 instrument as a Modbus slave (libmodbus), serving a RegisterMap on
// TCP, a serial device or a pseudo-terminal that it creates.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/register_map.h"

namespace ktx6sim {

// Faults the slave can put on the wire instead of its proper reply.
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
};

// "no-reply", "late", ...: the names the simulator's options use.
const char* fault_name(Fault kind);
// Parses KIND[:KEY=VALUE|once...] (keys request, address, code, ms, unit,
// bytes); false with a reason in `error`.
bool parse_fault(const std::string& text, FaultRule& rule, std::string& error);

// A request addressed to the slave, as the hooks see it.
struct SlaveRequest {
    int unit;
    int function;
    int address;
    int count;  // registers read or written (1 for function 6)
};

struct SlaveOptions {
    // One of: tcp_host (with tcp_port, 0 to pick a free port), serial_device, pty.
    std::string tcp_host;
    int tcp_port = 0;
    std::string serial_device;
    bool pty = false;
    int baud = 9600;
    char parity = 'N';
    int stop_bits = 1;
    std::vector<int> units{1};  // unit ids answered

    // Hooks, called on the serving thread. on_request runs before a request
    // is answered and returns the milliseconds to hold its reply back (fault
    // injection: late replies). on_write runs after a write landed in the map.
    std::function<int(const SlaveRequest&)> on_request;
    std::function<void(int first, int count)> on_write;

    // Checked in order for each request answered; the first that matches
    // applies. on_fault runs when one does, before it goes on the wire.
    std::vector<FaultRule> faults;
    std::function<void(const SlaveRequest&, const FaultRule&)> on_fault;
};

// Fills the map with plausible readings of a working cabinet; `round` moves
// the values on, so successive rounds differ. Alarm words and circuit state
// words are left as they are (a fresh map: no alarm, every circuit normal).
void plausible_values(RegisterMap& map, unsigned round);

class Slave {
public:
    Slave(RegisterMap& map, SlaveOptions options);
    ~Slave();
    Slave(const Slave&) = delete;
    Slave& operator=(const Slave&) = delete;

    // Opens the endpoint and serves it on a thread of its own.
    bool start(std::string& error);
    void stop();

    // Replaces the fault rules, from any thread; the request count of
    // FaultRule::request starts again.
    void set_faults(std::vector<FaultRule> faults);
    // Requests answered with a fault since start.
    unsigned long faults_applied() const;

    std::string pty_path() const;  // the path a master opens, with `pty`
    int tcp_port() const;          // the port bound, with `tcp_host`

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ktx6sim
