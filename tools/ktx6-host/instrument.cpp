#include "tools/ktx6-host/instrument.h"

#include "host/runtime/link.h"
#include "sim/register_map.h"
#include "sim/slave.h"

namespace ktx6host {

namespace {

std::string line_settings(const standin::LinkOptions& o) {
    return std::to_string(o.baud) + " " + std::to_string(o.data_bits) + o.parity +
           std::to_string(o.stop_bits);
}

std::string stats_json(const standin::LinkStats& s) {
    return ",\"reconnects\":" + std::to_string(s.reconnects) +
           ",\"reconnect_failures\":" + std::to_string(s.reconnect_failures) +
           ",\"link_losses\":" + std::to_string(s.link_losses) +
           ",\"flushes\":" + std::to_string(s.flushes);
}

class LinkInstrument : public Instrument {
public:
    LinkInstrument(std::unique_ptr<standin::ModbusLink> link, std::string description)
        : link_(std::move(link)), description_(std::move(description)) {}
    standin::Transport& transport() override { return *link_; }
    std::string description() const override { return description_; }
    void set_unit(int unit) override { link_->set_unit(unit); }
    std::string link_stats_json() const override { return stats_json(link_->stats()); }
    std::string notice() const override {
        return link_->stats().rs485_unsupported
                   ? "warning: " + description_ + ": the device has no RS-485 mode; --rs485 ignored"
                   : "";
    }

protected:
    std::unique_ptr<standin::ModbusLink> link_;
    std::string description_;
};

// The simulator's slave on a pty, the runner's link on its other end.
class DemoInstrument : public Instrument {
public:
    bool open(const Options& options, std::string& error) {
        ktx6sim::plausible_values(map_, 0);
        ktx6sim::SlaveOptions so;
        so.pty = true;
        so.baud = options.link.baud;
        so.units = options.units;
        slave_ = std::make_unique<ktx6sim::Slave>(map_, so);
        if (!slave_->start(error)) {
            error = "demo: cannot start the simulated instrument: " + error;
            return false;
        }
        standin::LinkOptions lo = options.link;
        lo.serial_device = slave_->pty_path();
        link_ = standin::ModbusLink::open(lo, error);
        if (!link_) {
            error = "demo: cannot open " + lo.serial_device + ": " + error;
            return false;
        }
        description_ = "demo: simulated instrument, RTU " + line_settings(lo) + " on " +
                       lo.serial_device;
        return true;
    }
    ~DemoInstrument() override {
        link_.reset();  // the master lets go of the pty before the slave closes it
        if (slave_) slave_->stop();
    }
    standin::Transport& transport() override { return *link_; }
    std::string description() const override { return description_; }
    void set_unit(int unit) override { link_->set_unit(unit); }
    void before_round(unsigned long round) override {
        ktx6sim::plausible_values(map_, static_cast<unsigned>(round));
    }
    std::string link_stats_json() const override { return stats_json(link_->stats()); }

private:
    ktx6sim::RegisterMap map_;
    std::unique_ptr<ktx6sim::Slave> slave_;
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
    auto link = standin::ModbusLink::open(options.link, error);
    std::string unit = options.units.size() > 1 ? ", units " : ", unit ";
    for (std::size_t i = 0; i < options.units.size(); ++i)
        unit += (i ? "," : "") + std::to_string(options.units[i]);
    if (options.connection == Connection::Serial) {
        if (!link) {
            error = "cannot open serial device " + options.link.serial_device + ": " + error;
            return nullptr;
        }
        return std::make_unique<LinkInstrument>(
            std::move(link),
            "RTU " + line_settings(options.link) + " on " + options.link.serial_device + unit);
    }
    if (!link) {
        error = "cannot reach " + options.link.tcp_host + ":" +
                std::to_string(options.link.tcp_port) + ": " + error;
        return nullptr;
    }
    return std::make_unique<LinkInstrument>(
        std::move(link),
        "TCP " + options.link.tcp_host + ":" + std::to_string(options.link.tcp_port) + unit);
}

}  // namespace ktx6host
