// The simulated KTX6 as both front ends run it (ktx6-sim, and the runner's
// demo): its register map, readings that move on from round to round while
// every register set or written keeps its value, the faults, the pacing of
// a serial line and the control file, served by a slave. Each unit id of the
// slave's list is an instrument of its own on the bus: its own registers,
// readings and rounds.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sim/register_map.h"
#include "sim/slave.h"

namespace ktx6sim {

struct SimulatorOptions {
    SlaveOptions slave;      // endpoint, line format, units and faults
    unsigned first_round = 0;  // the first unit's; each next unit starts further on
    bool moving = true;      // readings move on at each round's first read
    bool pace = false;       // each reply held back for its time on the line
    std::string control;     // a control file, looked at on every request; "" for none
    // Lines for the person running it (faults applied, control file read).
    std::function<void(const std::string&)> notice;
};

class Simulator {
public:
    explicit Simulator(SimulatorOptions options);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // These set registers of `unit` (0: of every unit) that then keep their
    // values while the readings move. False, and nothing changed, for a
    // register outside the map, a unit not served, or a side, alarm or
    // circuit that does not exist.
    bool set(int first, const std::vector<std::uint16_t>& values, int unit = 0);
    bool set_alarm(int side, int alarm, bool on, int unit = 0);  // side 0 (A) or 1 (B), alarm 1-32
    bool set_circuit_state(int side, int circuit, std::uint16_t value, int unit = 0);  // circuit 1-24

    bool start(std::string& error);
    void stop();

    std::string pty_path() const;
    int tcp_port() const;
    const RegisterMap& map() const;             // the first unit's
    const RegisterMap* map_of(int unit) const;  // nullptr for a unit not served

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ktx6sim
