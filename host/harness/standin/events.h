// ktx6-host's own interface to its library: what tests, the simulator and the
// runner use to observe a device and to carry its Modbus traffic. It is no
// part of the framework's contract: plug-ins never see this folder.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qel/framework.h"

namespace standin {

// One Modbus request that a device has issued and that awaits its reply.
struct ModbusRequest {
    enum Kind { Read, WriteSingle, WriteMultiple };
    Kind kind = Read;
    int address = 0;
    int count = 0;                       // registers read or written
    std::vector<std::uint16_t> values;   // WriteSingle: one value; WriteMultiple: count values
    const unsigned short* source = nullptr;  // WriteMultiple: the values' address as handed over
};

// Everything the framework does on a device's behalf reaches one of these.
// The defaults do what a framework with no services attached would.
class QEL_API HostEvents {
public:
    virtual ~HostEvents();
    virtual void request(QelVDevice& dev, const ModbusRequest& req);
    virtual int send_sp(QelVDevice& dev, int id, const unsigned char* bytes, unsigned length,
                        bool flag);
    virtual int save_history(QelVDevice& dev, const unsigned char* bytes, unsigned length);
    virtual bool batch_check(QelVDevice& dev, const std::vector<rule_value>& rules);
    virtual bool check_bool(QelVDevice& dev, int kind, const std::string& id,
                            const std::string& id2, const std::string& name,
                            const std::string& name2, bool state, unsigned short seq);
    virtual int reset(QelVDevice& dev);
    virtual int open_port(QelVDevice& dev);
    virtual int refresh_status(QelVDevice& dev);
    virtual int init_setting(QelVDevice& dev, const Json::Value& settings);
    virtual int device_io_control(QelVDevice& dev, int code, const void* in, int inLen, void* out,
                                  int outLen, int& written);
};

// Routes a device's framework calls to `events` (nullptr: the defaults).
QEL_API void attach(QelVDevice& dev, HostEvents* events);

// The request the device issued last and that has no reply yet, taken off it.
QEL_API std::optional<ModbusRequest> take_request(QelVDevice& dev);
QEL_API bool has_request(QelVDevice& dev);

// Hands a reply to the device as the framework's Modbus master does: read
// replies fill reply_regs_ with the registers in host order; a single write
// echo puts the value in word 0 and the address in word 1; a multiple write
// reply puts 16 in word 0 and the count in word 1. Then process_payload runs.
// `words` is what the slave sent: registers, or the echoed (address, value)
// or (address, count) pair. Returns process_payload's result.
QEL_API int deliver(SPModbus& dev, const ModbusRequest& req, const std::uint16_t* words,
                    std::size_t count);
// Fills reply_regs_ with exactly these words (the rest zero) and calls process_payload.
QEL_API int deliver_words(SPModbus& dev, const std::uint16_t* words, std::size_t count);

// Framework members that ktx6-host and its tests look at. The framework
// grants no friend: a class derived from a base may name the base's protected
// members, and a pointer to such a member then reaches them in any device.
struct Access {
    static int& step(QelSPDevice& d) { return d.*(&SP::step_); }
    static bool& data_ready(QelVDevice& d) { return d.*(&V::data_ready_); }
    static boost::posix_time::ptime& last_update(QelVDevice& d) { return d.*(&V::last_update_); }
    static std::uint16_t& alarm_seq(QelVDevice& d) { return d.*(&V::alarm_seq_); }
    static bool& alarm_flag(QelVDevice& d) { return d.*(&V::alarm_flag_); }
    static std::vector<rule_value>& rules(QelVDevice& d) { return d.*(&V::rules_); }
    static std::uint32_t& data_id(VDeviceInterface& d) { return d.*(&I::data_id_); }
    static unsigned char& bus_flag(QelSPDevice& d) { return d.*(&SP::bus_flag_); }
    static int& baud_rate(QelSPDevice& d) { return d.*(&SP::baud_rate_); }
    static std::map<std::string, int>& threshold_levels(QelVDevice& d) {
        return d.*(&V::threshold_levels_);
    }
    static std::map<std::string, float>& threshold_values(QelVDevice& d) {
        return d.*(&V::threshold_values_);
    }
    static std::array<std::uint16_t, SPModbus::kMaxReplyRegisters>& reply_regs(SPModbus& d) {
        return d.*(&M::reply_regs_);
    }

private:
    // Never made: only their names open the bases' protected members.
    struct I : VDeviceInterface {
        using VDeviceInterface::data_id_;
    };
    struct V : QelVDevice {
        using QelVDevice::alarm_flag_;
        using QelVDevice::alarm_seq_;
        using QelVDevice::data_ready_;
        using QelVDevice::last_update_;
        using QelVDevice::rules_;
        using QelVDevice::threshold_levels_;
        using QelVDevice::threshold_values_;
    };
    struct SP : QelSPDevice {
        using QelSPDevice::baud_rate_;
        using QelSPDevice::bus_flag_;
        using QelSPDevice::step_;
    };
    struct M : SPModbus {
        using SPModbus::reply_regs_;
    };
};

}  // namespace standin
