// A KTX6 instrument as a Modbus slave (libmodbus), serving a RegisterMap on
// TCP, a serial device or a pseudo-terminal that it creates.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/faults.h"
#include "sim/register_map.h"

namespace ktx6sim {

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
    std::vector<int> units{1};  // unit ids answered (from one map; see Slave)
    // TCP: a master's connection that brings no request for this long is
    // closed, so that a silent one does not hold its place for ever; 0: never.
    int idle_ms = 60000;

    // Hooks, called on the serving thread. on_request runs before a request
    // is answered and returns the milliseconds to hold its reply back (fault
    // injection: late replies). on_write runs after a write landed in the
    // map of `unit`.
    std::function<int(const SlaveRequest&)> on_request;
    std::function<void(int unit, int first, int count)> on_write;

    // Checked in order for each request answered; the first that matches
    // applies (a rule with `only_unit` to that unit's requests alone). on_fault
    // runs when one does, before it goes on the wire.
    std::vector<FaultRule> faults;
    std::function<void(const SlaveRequest&, const FaultRule&)> on_fault;
};

// Each unit's registers, by unit id.
using UnitMaps = std::map<int, RegisterMap*>;

struct SlaveCore;  // sim/slave_core.h

class Slave {
public:
    // Every unit of options.units answers from the one map.
    Slave(RegisterMap& map, SlaveOptions options);
    // Each unit answers from its own map: the units are the keys of `maps`,
    // and options.units is not used.
    Slave(UnitMaps maps, SlaveOptions options);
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
    std::unique_ptr<SlaveCore> impl_;
};

}  // namespace ktx6sim
