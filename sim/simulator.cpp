#include "sim/simulator.h"

#include <chrono>
#include <mutex>

#include "modbus/limits.h"
#include "sim/control.h"
#include "sim/pace.h"
#include "sim/readings.h"

namespace ktx6sim {

namespace {

// The first block of a polling round: its read moves the readings on.
constexpr int kFirstRoundRegister = 0x0100;

bool is_read(int function) {
    return function == modbus::kReadHolding || function == modbus::kReadInput;
}

}  // namespace

struct Simulator::Impl {
    explicit Impl(SimulatorOptions o) : options(std::move(o)), round(options.first_round) {
        plausible_values(map, round);
        meters.take_from(map);
    }

    void on_request(const SlaveRequest& r);
    void move_on();
    void look_at_control();
    void carry_out(const ControlCommand& c);
    bool set(int first, const std::vector<std::uint16_t>& values);
    bool set_alarm(int side, int alarm, bool on);
    void notice(const std::string& line) const {
        if (options.notice) options.notice(line);
    }

    SimulatorOptions options;
    RegisterMap map;
    RegisterMap next;              // the next round's readings, before the kept registers
    std::mutex mutex;              // the kept registers and the round
    std::set<int> kept;
    unsigned round;
    std::unique_ptr<ControlFile> control;
    std::unique_ptr<Slave> slave;
    EnergyMeters meters;  // the energies, from the power served over the time between rounds
    std::chrono::steady_clock::time_point moved = std::chrono::steady_clock::now();
};

void Simulator::Impl::on_request(const SlaveRequest& r) {
    const auto arrived = std::chrono::steady_clock::now();
    // The control file first, so that a change applies to this request.
    if (control) look_at_control();
    if (options.moving && r.address == kFirstRoundRegister && is_read(r.function)) move_on();
    if (options.pace) {
        const LineFormat line{options.slave.baud, options.slave.parity, options.slave.stop_bits};
        hold_reply(line, r, arrived);
    }
}

void Simulator::Impl::move_on() {
    std::lock_guard<std::mutex> lock(mutex);
    plausible_values(next, ++round);
    for (const auto& range : kMapRanges) {
        std::vector<std::uint16_t> values;
        next.read(range.first, range.count, values);
        for (int i = 0; i < range.count; ++i)
            if (kept.count(range.first + i)) values[static_cast<std::size_t>(i)] = map.get(range.first + i);
        map.write(range.first, values.data(), range.count);
    }
    const auto now = std::chrono::steady_clock::now();
    meters.advance(map, std::chrono::duration<double>(now - moved).count());
    moved = now;
}

void Simulator::Impl::look_at_control() {
    ControlContent content;
    std::string error;
    if (control->changed(content, error)) {
        const std::size_t n = content.faults.size();
        slave->set_faults(std::move(content.faults));
        notice("control file: " + (n ? std::to_string(n) + (n == 1 ? " fault" : " faults") : "no faults"));
        for (const auto& c : content.commands) carry_out(c);
    } else if (!error.empty()) {
        notice(error + "; nothing changed");
    }
}

void Simulator::Impl::carry_out(const ControlCommand& c) {
    switch (c.kind) {
    case ControlCommand::Set:
        set(c.number, c.values);
        break;
    case ControlCommand::Alarm:
        set_alarm(c.side, c.number, c.on);
        break;
    case ControlCommand::Circuit:
        set(kStateWords[c.side] + c.number - 1, c.values);
        break;
    case ControlCommand::Energy: {
        std::lock_guard<std::mutex> lock(mutex);
        meters.apply(c.energy, c.side, c.number);
        break;
    }
    }
    notice("control file: " + c.text);
}

bool Simulator::Impl::set(int first, const std::vector<std::uint16_t>& values) {
    std::lock_guard<std::mutex> lock(mutex);
    if (values.empty() || !map.write(first, values.data(), static_cast<int>(values.size())))
        return false;
    for (std::size_t i = 0; i < values.size(); ++i) kept.insert(first + static_cast<int>(i));
    return true;
}

bool Simulator::Impl::set_alarm(int side, int alarm, bool on) {
    if (side < 0 || side > 1 || alarm < 1 || alarm > kAlarmsPerSide) return false;
    // Alarm k is bit k-1 of the word pair, the first register the high half.
    const int reg = kAlarmWords[side] + (alarm <= 16 ? 1 : 0);
    const auto bit = static_cast<std::uint16_t>(1u << ((alarm - 1) % 16));
    std::lock_guard<std::mutex> lock(mutex);
    const std::uint16_t word = map.get(reg);
    map.set(reg, static_cast<std::uint16_t>(on ? word | bit : word & ~bit));
    kept.insert(reg);
    return true;
}

Simulator::Simulator(SimulatorOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
    Impl* impl = impl_.get();
    SlaveOptions slave = impl->options.slave;
    slave.on_request = [impl](const SlaveRequest& r) {
        impl->on_request(r);
        return 0;
    };
    // A master's write is kept like any other register set.
    slave.on_write = [impl](int first, int count) {
        std::lock_guard<std::mutex> lock(impl->mutex);
        for (int i = 0; i < count; ++i) impl->kept.insert(first + i);
    };
    slave.on_fault = [impl](const SlaveRequest& r, const FaultRule& f) {
        impl->notice(std::string("fault ") + fault_name(f.kind) + " on function " +
                     std::to_string(r.function) + ", register " + std::to_string(r.address));
    };
    if (!impl->options.control.empty())
        impl->control = std::make_unique<ControlFile>(impl->options.control, !slave.tcp_host.empty());
    impl->slave = std::make_unique<Slave>(impl->map, std::move(slave));
}

Simulator::~Simulator() { stop(); }

bool Simulator::set(int first, const std::vector<std::uint16_t>& values) {
    return impl_->set(first, values);
}

bool Simulator::set_alarm(int side, int alarm, bool on) { return impl_->set_alarm(side, alarm, on); }

bool Simulator::set_circuit_state(int side, int circuit, std::uint16_t value) {
    if (side < 0 || side > 1 || circuit < 1 || circuit > kCircuitsPerSide) return false;
    return set(kStateWords[side] + circuit - 1, {value});
}

bool Simulator::start(std::string& error) { return impl_->slave->start(error); }
void Simulator::stop() { impl_->slave->stop(); }
std::string Simulator::pty_path() const { return impl_->slave->pty_path(); }
int Simulator::tcp_port() const { return impl_->slave->tcp_port(); }
const RegisterMap& Simulator::map() const { return impl_->map; }

}  // namespace ktx6sim
