// The stand-in framework's own interface: what tests, the simulator and the
// runner use to observe a device and to carry its Modbus traffic. Plug-ins
// never include this header.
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

// Records every call, in order, and answers with results a test chooses.
class QEL_API Recorder : public HostEvents {
public:
    enum Kind {
        Request, SendSP, SaveHistory, BatchCheck, CheckBool, Reset, OpenPort, RefreshStatus,
        InitSetting, IoControl
    };
    struct Call {
        explicit Call(Kind k) : kind(k) {}
        Kind kind;
        ModbusRequest req;                 // Request
        int id = 0;                        // SendSP id, CheckBool kind, IoControl code
        std::vector<unsigned char> bytes;  // SendSP, SaveHistory, IoControl in
        unsigned length = 0;               // SendSP, SaveHistory; IoControl outLen
        bool flag = false;                 // SendSP flag, CheckBool state
        std::string id1, id2, name1, name2;
        unsigned short seq = 0;
        std::size_t rules = 0;             // BatchCheck
        int in_len = 0, written = 0;       // IoControl: inLen, written on entry
        std::vector<unsigned char> out;    // IoControl: out as the handler saw it
    };

    // Results handed back to the device.
    bool batch_result = false;
    bool check_result = false;
    int io_control_result = 7;
    int open_port_result = 1;
    int init_setting_result = 1;
    // Set to false to count calls without keeping their copies (benchmarks).
    bool keep = true;

    std::vector<Call> calls() const;
    std::size_t count(Kind kind) const;
    std::vector<Call> of(Kind kind) const;
    void clear();

    void request(QelVDevice& dev, const ModbusRequest& req) override;
    int send_sp(QelVDevice& dev, int id, const unsigned char* bytes, unsigned length,
                bool flag) override;
    int save_history(QelVDevice& dev, const unsigned char* bytes, unsigned length) override;
    bool batch_check(QelVDevice& dev, const std::vector<rule_value>& rules) override;
    bool check_bool(QelVDevice& dev, int kind, const std::string& id, const std::string& id2,
                    const std::string& name, const std::string& name2, bool state,
                    unsigned short seq) override;
    int reset(QelVDevice& dev) override;
    int open_port(QelVDevice& dev) override;
    int refresh_status(QelVDevice& dev) override;
    int init_setting(QelVDevice& dev, const Json::Value& settings) override;
    int device_io_control(QelVDevice& dev, int code, const void* in, int inLen, void* out,
                          int outLen, int& written) override;

private:
    void add(Call&& call);
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::size_t counts_[IoControl + 1] = {};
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

// Framework members that the stand-in and its tests look at.
struct QEL_API Access {
    static int& step(QelSPDevice& d) { return d.step_; }
    static bool& data_ready(QelVDevice& d) { return d.data_ready_; }
    static boost::posix_time::ptime& last_update(QelVDevice& d) { return d.last_update_; }
    static std::uint16_t& alarm_seq(QelVDevice& d) { return d.alarm_seq_; }
    static bool& alarm_flag(QelVDevice& d) { return d.alarm_flag_; }
    static std::vector<rule_value>& rules(QelVDevice& d) { return d.rules_; }
    static std::uint32_t& data_id(VDeviceInterface& d) { return d.data_id_; }
    static unsigned char& bus_flag(QelSPDevice& d) { return d.bus_flag_; }
    static int& baud_rate(QelSPDevice& d) { return d.baud_rate_; }
    static std::map<std::string, int>& threshold_levels(QelVDevice& d) {
        return d.threshold_levels_;
    }
    static std::map<std::string, float>& threshold_values(QelVDevice& d) {
        return d.threshold_values_;
    }
    static std::array<std::uint16_t, SPModbus::kMaxReplyRegisters>& reply_regs(SPModbus& d) {
        return d.reply_regs_;
    }
    static DeviceHost* host(QelVDevice& d) { return d.host_; }
};

}  // namespace standin
