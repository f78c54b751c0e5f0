/*
 * Ties the instruments' registers to the slave that serves them. A request passes through a hook
 * before it is answered: the hook applies a changed control file, moves the unit's readings on if
 * the request opens a polling round, then waits out the line time when pacing is on. Registers set
 * by a caller, the control file or a master are remembered per unit, and a new round merges them
 * from the live map into the generated values. One mutex covers those sets, the rounds and the
 * energy counts, since setters may run on another thread than the slave's.
 */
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
// How far apart the units' readings start, in rounds, so that no two units
// on a bus read alike.
constexpr unsigned kUnitRoundSpacing = 1009;

bool is_read(int function) {
    return function == modbus::kReadHolding || function == modbus::kReadInput;
}

}  // namespace

// One instrument on the bus: what it serves and what it keeps.
struct Instrument {
    Instrument(int id, unsigned first_round) : unit(id), round(first_round) {
        plausible_values(map, round);
        meters.take_from(map);
    }
    int unit;
    RegisterMap map;
    RegisterMap next;    // the next round's readings, before the kept registers
    std::set<int> kept;  // registers set or written
    unsigned round;
    EnergyMeters meters;  // the energies, from the power served over the time between rounds
    // When the energies were last counted; the first round adds the time since construction.
    std::chrono::steady_clock::time_point moved = std::chrono::steady_clock::now();
};

struct Simulator::Impl {
    explicit Impl(SimulatorOptions o) : options(std::move(o)) {
        unsigned round = options.first_round;
        for (int unit : options.slave.units) {
            // A repeated unit is skipped without using up a spacing: units 5, 5, 7 from round 0
            // start at 0 and 1009.
            if (find(unit)) continue;
            // On the heap, so the address of its map, which the slave is given, stays put while
            // the vector grows.
            instruments.push_back(std::make_unique<Instrument>(unit, round));
            round += kUnitRoundSpacing;
        }
    }

    void on_request(const SlaveRequest& r);
    void move_on(Instrument& u);
    void look_at_control();
    void carry_out(const ControlCommand& c);
    bool set(int first, const std::vector<std::uint16_t>& values, int unit);
    bool set_alarm(int side, int alarm, bool on, int unit);
    Instrument* find(int unit) const {
        for (const auto& u : instruments)
            if (u->unit == unit) return u.get();
        return nullptr;
    }
    // The units a setting is for: one, or every unit for 0; none for a unit not served.
    std::vector<Instrument*> chosen(int unit) const {
        std::vector<Instrument*> out;
        for (const auto& u : instruments)
            if (unit == 0 || u->unit == unit) out.push_back(u.get());
        return out;
    }
    void notice(const std::string& line) const {
        if (options.notice) options.notice(line);
    }

    SimulatorOptions options;
    std::vector<std::unique_ptr<Instrument>> instruments;  // in the slave's unit order
    RegisterMap none;  // map() of a simulator that serves no unit
    std::mutex mutex;  // the kept registers and the rounds
    std::unique_ptr<ControlFile> control;
    // Declared last, so destroyed first: its thread is joined while the instruments and the
    // control file that its hooks use still exist.
    std::unique_ptr<Slave> slave;
};

void Simulator::Impl::on_request(const SlaveRequest& r) {
    // Taken before any work, so time spent on the control file and the new round counts towards
    // the hold.
    const auto arrived = std::chrono::steady_clock::now();
    // The control file first, so that a change applies to this request.
    if (control) look_at_control();
    Instrument* u = find(r.unit);
    // Done before the slave reads the registers, so this read already carries the new round. A
    // read that starts elsewhere leaves the round alone.
    if (u && options.moving && r.address == kFirstRoundRegister && is_read(r.function)) move_on(*u);
    if (options.pace) {
        const LineFormat line{options.slave.baud, options.slave.parity, options.slave.stop_bits};
        hold_reply(line, r, arrived);
    }
}

// The round is generated in next and merged range by range, so plausible_values does not overwrite
// a kept register in the live map, where a reader could see it.
void Simulator::Impl::move_on(Instrument& u) {
    std::lock_guard<std::mutex> lock(mutex);
    plausible_values(u.next, ++u.round);
    for (const auto& range : kMapRanges) {
        std::vector<std::uint16_t> values;
        u.next.read(range.first, range.count, values);
        for (int i = 0; i < range.count; ++i)
            if (u.kept.count(range.first + i))
                values[static_cast<std::size_t>(i)] = u.map.get(range.first + i);
        u.map.write(range.first, values.data(), range.count);
    }
    const auto now = std::chrono::steady_clock::now();
    // Comes after the merge, because advance reads the power from the live map: a power register
    // set by hand drives the energies too. It also replaces the energies plausible_values made up.
    u.meters.advance(u.map, std::chrono::duration<double>(now - u.moved).count());
    u.moved = now;
}

void Simulator::Impl::look_at_control() {
    ControlContent content;
    std::string error;
    if (control->changed(content, error)) {
        const std::size_t n = content.faults.size();
        // Starts the request counts again. This runs before the slave matches the current request
        // against the faults, so that request counts as number 1.
        slave->set_faults(std::move(content.faults));
        notice("control file: " + (n ? std::to_string(n) + (n == 1 ? " fault" : " faults") : "no faults"));
        for (const auto& c : content.commands) carry_out(c);
    } else if (!error.empty()) {
        notice(error + "; nothing changed");
    }
}

void Simulator::Impl::carry_out(const ControlCommand& c) {
    if (c.unit != 0 && !find(c.unit)) {
        notice("control file: " + c.text + ": unit " + std::to_string(c.unit) + " is not served");
        return;
    }
    switch (c.kind) {
    case ControlCommand::Set:
        set(c.number, c.values, c.unit);
        break;
    case ControlCommand::Alarm:
        set_alarm(c.side, c.number, c.on, c.unit);
        break;
    case ControlCommand::Circuit:
        set(kStateWords[c.side] + c.number - 1, c.values, c.unit);
        break;
    // Locks here because apply works on the counts directly; set and set_alarm lock for
    // themselves, and the mutex is not recursive. The block releases it before the notice runs.
    case ControlCommand::Energy: {
        std::lock_guard<std::mutex> lock(mutex);
        for (Instrument* u : chosen(c.unit)) u->meters.apply(c.energy, c.side, c.number);
        break;
    }
    }
    notice("control file: " + c.text);
}

bool Simulator::Impl::set(int first, const std::vector<std::uint16_t>& values, int unit) {
    const auto units = chosen(unit);
    // Everything is checked before the first write, so a refused call changes no unit.
    if (values.empty() || units.empty() || !in_map(first, static_cast<int>(values.size())))
        return false;
    std::lock_guard<std::mutex> lock(mutex);
    for (Instrument* u : units) {
        u->map.write(first, values.data(), static_cast<int>(values.size()));
        for (std::size_t i = 0; i < values.size(); ++i) u->kept.insert(first + static_cast<int>(i));
    }
    return true;
}

bool Simulator::Impl::set_alarm(int side, int alarm, bool on, int unit) {
    const auto units = chosen(unit);
    if (side < 0 || side > 1 || alarm < 1 || alarm > kAlarmsPerSide || units.empty()) return false;
    // Alarm k is bit k-1 of the word pair, the first register the high half.
    const int reg = kAlarmWords[side] + (alarm <= 16 ? 1 : 0);
    // Alarm 17 is bit 0 of the first register, alarm 16 bit 15 of the second.
    const auto bit = static_cast<std::uint16_t>(1u << ((alarm - 1) % 16));
    // Held over reading and writing the word, so two calls for alarms in one word do not lose a
    // bit.
    std::lock_guard<std::mutex> lock(mutex);
    for (Instrument* u : units) {
        const std::uint16_t word = u->map.get(reg);
        u->map.set(reg, static_cast<std::uint16_t>(on ? word | bit : word & ~bit));
        // A cleared alarm is kept too, and so are the 15 others in the same word.
        u->kept.insert(reg);
    }
    return true;
}

Simulator::Simulator(SimulatorOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
    Impl* impl = impl_.get();
    // A copy to hook into: impl->options.slave keeps the caller's settings, which pacing reads
    // later.
    SlaveOptions slave = impl->options.slave;
    // The caller's own hook (a test's log, its delay) still runs.
    slave.on_request = [impl, outer = slave.on_request](const SlaveRequest& r) {
        impl->on_request(r);
        return outer ? outer(r) : 0;
    };
    // A master's write is kept like any other register set.
    slave.on_write = [impl](int unit, int first, int count) {
        Instrument* u = impl->find(unit);
        if (!u) return;
        std::lock_guard<std::mutex> lock(impl->mutex);
        for (int i = 0; i < count; ++i) u->kept.insert(first + i);
    };
    slave.on_fault = [impl](const SlaveRequest& r, const FaultRule& f) {
        impl->notice(std::string("fault ") + fault_name(f.kind) + " on function " +
                     std::to_string(r.function) + ", register " + std::to_string(r.address) +
                     (f.only_unit ? ", unit " + std::to_string(r.unit) : std::string()));
    };
    if (!impl->options.control.empty())
        impl->control = std::make_unique<ControlFile>(impl->options.control, !slave.tcp_host.empty());
    UnitMaps maps;
    for (const auto& u : impl->instruments) maps[u->unit] = &u->map;
    impl->slave = std::make_unique<Slave>(std::move(maps), std::move(slave));
}

Simulator::~Simulator() { stop(); }

bool Simulator::set(int first, const std::vector<std::uint16_t>& values, int unit) {
    return impl_->set(first, values, unit);
}

bool Simulator::set_alarm(int side, int alarm, bool on, int unit) {
    return impl_->set_alarm(side, alarm, on, unit);
}

bool Simulator::set_circuit_state(int side, int circuit, std::uint16_t value, int unit) {
    // Checked before kStateWords is indexed; set then checks the unit.
    if (side < 0 || side > 1 || circuit < 1 || circuit > kCircuitsPerSide) return false;
    return set(kStateWords[side] + circuit - 1, {value}, unit);
}

bool Simulator::start(std::string& error) { return impl_->slave->start(error); }
void Simulator::stop() { impl_->slave->stop(); }
std::string Simulator::pty_path() const { return impl_->slave->pty_path(); }
int Simulator::tcp_port() const { return impl_->slave->tcp_port(); }
const RegisterMap& Simulator::map() const {
    return impl_->instruments.empty() ? impl_->none : impl_->instruments.front()->map;
}

const RegisterMap* Simulator::map_of(int unit) const {
    const Instrument* u = impl_->find(unit);
    return u ? &u->map : nullptr;
}

}  // namespace ktx6sim
