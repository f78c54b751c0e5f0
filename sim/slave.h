// A KTX6 instrument as a Modbus slave (libmodbus), serving a RegisterMap on
// TCP, a serial device or a pseudo-terminal that it creates.
#pragma once

#include <functional>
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
