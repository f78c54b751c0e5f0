// The simulated KTX6 as both front ends run it (ktx6-sim, and the runner's
// demo): its register map, readings that move on from round to round while
// every register set or written keeps its value, the faults, the pacing of
// a serial line and the control file, served by a slave.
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

// Register numbers of the incoming-line alarm words (two registers each, the
// first holding alarms 17-32) and of the first circuit state word, per side.
constexpr int kAlarmWords[2] = {0x01B2, 0x01B4};
constexpr int kStateWords[2] = {0x4000, 0x4200};
constexpr int kAlarmsPerSide = 32;
constexpr int kCircuitsPerSide = 24;

struct SimulatorOptions {
    SlaveOptions slave;      // endpoint, line format, units and faults
    unsigned first_round = 0;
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

    // These set registers that then keep their values while the readings
    // move. False, and nothing changed, for a register outside the map or
    // a side, alarm or circuit that does not exist.
    bool set(int first, const std::vector<std::uint16_t>& values);
    bool set_alarm(int side, int alarm, bool on);  // side 0 (A) or 1 (B), alarm 1-32
    bool set_circuit_state(int side, int circuit, std::uint16_t value);  // circuit 1-24

    bool start(std::string& error);
    void stop();

    std::string pty_path() const;
    int tcp_port() const;
    const RegisterMap& map() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ktx6sim
