#include "tools/ktx6-host/instrument.h"

#include "sim/register_map.h"

#ifdef KTX6_HOST_HAVE_LINK
#include "host/runtime/link.h"
#endif
#ifdef KTX6_HOST_HAVE_SLAVE
#include "sim/slave.h"
#endif

namespace ktx6host {

namespace {

std::string line_settings(const standin::LinkOptions& o) {
    return std::to_string(o.baud) + " " + std::to_string(o.data_bits) + o.parity +
           std::to_string(o.stop_bits);
}

#ifdef KTX6_HOST_HAVE_LINK
class LinkInstrument : public Instrument {
public:
    LinkInstrument(std::unique_ptr<standin::ModbusLink> link, std::string description)
        : link_(std::move(link)), description_(std::move(description)) {}
    standin::Transport& transport() override { return *link_; }
    std::string description() const override { return description_; }
    std::string link_stats_json() const override {
        const standin::LinkStats& s = link_->stats();
        return ",\"reconnects\":" + std::to_string(s.reconnects) +
               ",\"flushes\":" + std::to_string(s.flushes);
    }

protected:
    std::unique_ptr<standin::ModbusLink> link_;
    std::string description_;
};
#endif

#if defined(KTX6_HOST_HAVE_LINK) && defined(KTX6_HOST_HAVE_SLAVE)
// The simulator's slave on a pty, the runner's link on its other end.
class DemoInstrument : public Instrument {
public:
    bool open(const Options& options, std::string& error) {
        ktx6sim::plausible_values(map_, 0);
        ktx6sim::SlaveOptions so;
        so.pty = true;
        so.baud = options.link.baud;
        so.units = {options.link.unit};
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
    void before_round(unsigned long round) override {
        ktx6sim::plausible_values(map_, static_cast<unsigned>(round));
    }
    std::string link_stats_json() const override {
        const standin::LinkStats& s = link_->stats();
        return ",\"reconnects\":" + std::to_string(s.reconnects) +
               ",\"flushes\":" + std::to_string(s.flushes);
    }

private:
    ktx6sim::RegisterMap map_;
    std::unique_ptr<ktx6sim::Slave> slave_;
    std::unique_ptr<standin::ModbusLink> link_;
    std::string description_;
};
#else
// Until the Modbus link and the slave are built: the demo on an ideal wire.
class DemoInstrument : public Instrument {
public:
    bool open(const Options& options, std::string&) {
        (void)options;
        map_.fill_random(1);
        return true;
    }
    standin::Transport& transport() override { return instrument_; }
    std::string description() const override { return "demo: in-memory instrument"; }
    void before_round(unsigned long round) override {
        map_.fill_random(static_cast<std::uint32_t>(round));
    }

private:
    ktx6sim::RegisterMap map_;
    ktx6sim::MemoryInstrument instrument_{map_};
};
#endif

}  // namespace

std::unique_ptr<Instrument> open_instrument(const Options& options, std::string& error) {
    if (options.connection == Connection::Demo) {
        auto demo = std::make_unique<DemoInstrument>();
        if (!demo->open(options, error)) return nullptr;
        return demo;
    }
#ifdef KTX6_HOST_HAVE_LINK
    auto link = standin::ModbusLink::open(options.link, error);
    const std::string unit = ", unit " + std::to_string(options.link.unit);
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
#else
    error = "this ktx6-host was built without the Modbus link; only the demo runs";
    return nullptr;
#endif
}

}  // namespace ktx6host
