#include "support/recorder.h"

#include <algorithm>

namespace support {

void Recorder::add(Call&& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    counts_[call.kind].fetch_add(1, std::memory_order_relaxed);
    if (keep) {
        calls_.push_back(std::move(call));
    } else {
        keep_buffers(call);
    }
}

// A few are enough: a round's records; the rest are freed.
void Recorder::keep_buffers(Call& call) {
    for (auto* bytes : {&call.bytes, &call.out})
        if (bytes->capacity() && spare_.size() < 8) spare_.push_back(std::move(*bytes));
}

std::vector<unsigned char> Recorder::buffer() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (spare_.empty()) return {};
    std::vector<unsigned char> bytes = std::move(spare_.back());
    spare_.pop_back();
    bytes.clear();
    return bytes;
}

std::vector<Recorder::Call> Recorder::calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

std::size_t Recorder::count(Kind kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_[kind].load(std::memory_order_relaxed);
}

std::vector<Recorder::Call> Recorder::of(Kind kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Call> out;
    for (const auto& c : calls_)
        if (c.kind == kind) out.push_back(c);
    return out;
}

void Recorder::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Call& c : calls_) keep_buffers(c);
    calls_.clear();
    for (auto& n : counts_) n.store(0, std::memory_order_relaxed);
}

void Recorder::request(QelVDevice&, const ModbusRequest& req) {
    Call c(Request);
    c.req = req;
    add(std::move(c));
}

int Recorder::send_sp(QelVDevice&, int id, const unsigned char* bytes, unsigned length,
                      bool flag) {
    Call c(SendSP);
    c.id = id;
    c.bytes = buffer();
    if (bytes) c.bytes.assign(bytes, bytes + length);
    c.length = length;
    c.flag = flag;
    add(std::move(c));
    return 1;
}

int Recorder::save_history(QelVDevice&, const unsigned char* bytes, unsigned length) {
    Call c(SaveHistory);
    c.bytes = buffer();
    if (bytes) c.bytes.assign(bytes, bytes + length);
    c.length = length;
    add(std::move(c));
    return 1;
}

bool Recorder::batch_check(QelVDevice&, const std::vector<rule_value>& rules) {
    Call c(BatchCheck);
    c.rules = rules.size();
    add(std::move(c));
    return batch_result;
}

bool Recorder::check_bool(QelVDevice&, int kind, const std::string& id, const std::string& id2,
                          const std::string& name, const std::string& name2, bool state,
                          unsigned short seq) {
    if (!keep_checks) {
        counts_[CheckBool].fetch_add(1, std::memory_order_relaxed);
        return check_result;
    }
    Call c(CheckBool);
    c.id = kind;
    c.id1 = id;
    c.id2 = id2;
    c.name1 = name;
    c.name2 = name2;
    c.flag = state;
    c.seq = seq;
    add(std::move(c));
    return check_result;
}

int Recorder::reset(QelVDevice&) {
    add(Call(Reset));
    return 1;
}

int Recorder::open_port(QelVDevice&) {
    add(Call(OpenPort));
    return open_port_result;
}

int Recorder::refresh_status(QelVDevice&) {
    add(Call(RefreshStatus));
    return 1;
}

int Recorder::init_setting(QelVDevice&, const Json::Value&) {
    add(Call(InitSetting));
    return init_setting_result;
}

int Recorder::device_io_control(QelVDevice&, int code, const void* in, int inLen, void* out,
                                int outLen, int& written) {
    Call c(IoControl);
    c.id = code;
    if (in && inLen > 0) {
        const auto* p = static_cast<const unsigned char*>(in);
        c.bytes.assign(p, p + inLen);
    }
    c.in_len = inLen;
    c.length = static_cast<unsigned>(outLen);
    c.written = written;
    if (out && outLen > 0) {
        const auto* p = static_cast<const unsigned char*>(out);
        c.out.assign(p, p + outLen);
    }
    add(std::move(c));
    return io_control_result;
}

}  // namespace support
