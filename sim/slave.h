// A KTX6 instrument as a Modbus slave (libmodbus), serving a RegisterMap on
// TCP, a serial device or a pseudo-terminal that it creates.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sim/register_map.h"

namespace ktx6sim {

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
};

// Fills the map with plausible readings of a working cabinet; `round` moves
// the values on, so successive rounds differ.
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

    std::string pty_path() const;  // the path a master opens, with `pty`
    int tcp_port() const;          // the port bound, with `tcp_host`

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ktx6sim
