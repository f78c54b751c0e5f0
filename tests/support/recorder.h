// A test double for the framework's services: records every call a device
// makes, in order, and answers with results the test chooses.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "standin/events.h"

namespace support {

using standin::HostEvents;
using standin::ModbusRequest;

class Recorder : public HostEvents {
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
    // Set to false to count alarm checks without keeping them (112 a round,
    // four texts each), for callers that only count them.
    bool keep_checks = true;

    std::vector<Call> calls() const;
    // The same without a copy (a round's calls hold two records and some
    // hundred names), for a caller on the device's own thread: valid until
    // the next call is recorded or clear().
    const std::vector<Call>& recorded() const { return calls_; }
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
    // Counts a call and, when calls are kept, records one made in place by `fill`.
    template <class Fill>
    void add(Kind kind, Fill&& fill);
    // A byte buffer of a call cleared before, capacity kept: a round sends
    // and saves two 5 kB records, which would otherwise be allocated anew.
    std::vector<unsigned char> buffer();  // under mutex_
    void keep_buffers(Call& call);        // under mutex_
    __attribute__((noinline)) void keep_check(int kind, const std::string& id,
                                              const std::string& id2, const std::string& name,
                                              const std::string& name2, bool state,
                                              unsigned short seq);
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::vector<std::vector<unsigned char>> spare_;
    // Atomic, so that an alarm check only counted takes no lock.
    std::atomic<std::size_t> counts_[IoControl + 1] = {};
};

}  // namespace support
