/*
 * Opens the instrument the options select and hides behind one interface whether it is a serial
 * line, a TCP connection or a simulator in this process. Each variant owns a Modbus link and
 * forwards transport, unit, interrupt and statistics calls to it; the demo also owns the simulator
 * at the other end of its pty. An instrument is handed out only once its link is open, which is
 * why the forwarding methods use the link without a null test. On failure the caller gets nullptr
 * and a reason that names the device.
 */
#include "tools/ktx6-host/instrument.h"

#include "host/runtime/link.h"
#include "sim/simulator.h"

namespace ktx6host {

namespace {

// Baud rate, then data bits, parity and stop bits run together: 9600, 8, E and 1 give "9600 8E1".
std::string line_settings(const standin::LinkOptions& o) {
    return std::to_string(o.baud) + " " + std::to_string(o.data_bits) + o.parity +
           std::to_string(o.stop_bits);
}

// A fragment, not a whole object: it starts with a comma and has no braces, so it must be placed
// after an existing member.
std::string stats_json(const standin::LinkStats& s) {
    return ",\"reconnects\":" + std::to_string(s.reconnects) +
           ",\"reconnect_failures\":" + std::to_string(s.reconnect_failures) +
           ",\"link_losses\":" + std::to_string(s.link_losses) +
           ",\"flushes\":" + std::to_string(s.flushes) +
           ",\"drains_skipped\":" + std::to_string(s.drains_skipped);
}

// "what NAME: why", naming the device once: the link's own reasons often
// start with its name already.
std::string failure(const std::string& what, const std::string& name, const std::string& why) {
    // With name "/dev/ttyS0" and why "/dev/ttyS0: busy", the 12-character prefix "/dev/ttyS0: " is
    // cut from why and the name appears once. The match must be at position 0; a name further on
    // in the reason stays.
    const std::string named = name + ": ";
    return what + " " + named + (why.rfind(named, 0) == 0 ? why.substr(named.size()) : why);
}

// HOST:PORT, an IPv6 host in brackets.
std::string tcp_address(const standin::LinkOptions& o) {
    // A colon in the host is what marks it as IPv6; the brackets then keep the port's colon apart
    // from the host's own.
    const bool v6 = o.tcp_host.find(':') != std::string::npos;
    return (v6 ? "[" + o.tcp_host + "]" : o.tcp_host) + ":" + std::to_string(o.tcp_port);
}

class LinkInstrument : public Instrument {
public:
    LinkInstrument(std::unique_ptr<standin::ModbusLink> link, std::string description)
        : link_(std::move(link)), description_(std::move(description)) {}
    standin::Transport& transport() override { return *link_; }
    std::string description() const override { return description_; }
    void set_unit(int unit) override { link_->set_unit(unit); }
    void set_interrupt(const std::atomic<int>* flag) override { link_->set_interrupt(flag); }
    std::string link_stats_json() const override { return stats_json(link_->stats()); }
    // Empty when there is nothing to warn about. The flag is read from the link's statistics at
    // each call, not stored here.
    std::string notice() const override {
        return link_->stats().rs485_unsupported
                   ? "warning: " + description_ + ": the device has no RS-485 mode; --rs485 ignored"
                   : "";
    }

protected:
    std::unique_ptr<standin::ModbusLink> link_;
    std::string description_;
};

// The simulated instrument on a pty, paced as a line at the demo's speed,
// and the runner's link on its other end. Its readings move on at each
// round's first read, and registers written keep their values.
class DemoInstrument : public Instrument {
public:
    // The simulator has to start first, because the pty path that the link opens is known only
    // from it. If the link then fails, the destructor still stops the simulator.
    bool open(const Options& options, std::string& error) {
        ktx6sim::SimulatorOptions so;
        so.slave.pty = true;
        so.slave.baud = options.link.baud;
        so.slave.parity = options.link.parity;
        so.slave.stop_bits = options.link.stop_bits;
        so.slave.units = options.units;
        so.pace = true;
        sim_ = std::make_unique<ktx6sim::Simulator>(so);
        if (!sim_->start(error)) {
            error = "demo: cannot start the simulated instrument: " + error;
            return false;
        }
        // A copy of the caller's options with only the device replaced, so both ends of the pty
        // share the same baud rate, parity and stop bits.
        standin::LinkOptions lo = options.link;
        lo.serial_device = sim_->pty_path();
        link_ = standin::ModbusLink::open(lo, error);
        if (!link_) {
            error = failure("demo: cannot open", lo.serial_device, error);
            return false;
        }
        description_ = "demo: simulated instrument, RTU " + line_settings(lo) + " on " +
                       lo.serial_device;
        return true;
    }
    // The reset must be explicit: members are destroyed only after this body, so the link would
    // otherwise still be open during stop(). Both pointers may be null here, as open() can fail
    // early.
    ~DemoInstrument() override {
        link_.reset();  // the master lets go of the pty before the slave closes it
        if (sim_) sim_->stop();
    }
    standin::Transport& transport() override { return *link_; }
    std::string description() const override { return description_; }
    void set_unit(int unit) override { link_->set_unit(unit); }
    void set_interrupt(const std::atomic<int>* flag) override { link_->set_interrupt(flag); }
    std::string link_stats_json() const override { return stats_json(link_->stats()); }

private:
    std::unique_ptr<ktx6sim::Simulator> sim_;
    std::unique_ptr<standin::ModbusLink> link_;
    std::string description_;
};

}  // namespace

std::unique_ptr<Instrument> open_instrument(const Options& options, std::string& error) {
    if (options.connection == Connection::Demo) {
        auto demo = std::make_unique<DemoInstrument>();
        if (!demo->open(options, error)) return nullptr;
        return demo;
    }
    // Tried before the connection type is looked at; a null link is reported in the branches
    // below, where the device or address to name is known.
    auto link = standin::ModbusLink::open(options.link, error);
    // Units 1, 2 and 3 give ", units 1,2,3"; a single unit 1 gives ", unit 1".
    std::string unit = options.units.size() > 1 ? ", units " : ", unit ";
    for (std::size_t i = 0; i < options.units.size(); ++i)
        unit += (i ? "," : "") + std::to_string(options.units[i]);
    if (options.connection == Connection::Serial) {
        if (!link) {
            error = failure("cannot open serial device", options.link.serial_device, error);
            return nullptr;
        }
        return std::make_unique<LinkInstrument>(
            std::move(link),
            "RTU " + line_settings(options.link) + " on " + options.link.serial_device + unit);
    }
    if (!link) {
        error = failure("cannot reach", tcp_address(options.link), error);
        return nullptr;
    }
    return std::make_unique<LinkInstrument>(
        std::move(link),
        "TCP " + tcp_address(options.link) + unit);
}

}  // namespace ktx6host
