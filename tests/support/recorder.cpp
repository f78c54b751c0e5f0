/*
 * Answers a device's calls to the framework at once, with a fixed 1 or with the result a test has
 * set, and notes what was asked. A call passes through add(), which counts it under the lock and,
 * if calls are kept, appends an entry that the caller's lambda fills. Alarm checks that are not
 * kept go round this path and touch just their counter. The byte buffers of cleared calls become
 * spares, which later calls take up again.
 */
#include "support/recorder.h"

#include <algorithm>

namespace support {

// The call is made in place in the list, and only when it is kept: a call
// built on the stack and moved in (four texts, three lists) cost more than
// what it records.
template <class Fill>
void Recorder::add(Kind kind, Fill&& fill) {
    // Held while `fill` runs, which is why the lambdas may call buffer() without locking. They
    // must not call a member that takes the mutex, as it is not recursive.
    std::lock_guard<std::mutex> lock(mutex_);
    counts_[kind].fetch_add(1, std::memory_order_relaxed);
    // The count is already raised here, so count() stays right when no calls are kept.
    if (!keep) return;
    calls_.emplace_back(kind);
    fill(calls_.back());
}

// A few are enough: a round's records; the rest are freed.
void Recorder::keep_buffers(Call& call) {
    // A vector without capacity would save no allocation, so it takes none of the eight places.
    for (auto* bytes : {&call.bytes, &call.out})
        if (bytes->capacity() && spare_.size() < 8) spare_.push_back(std::move(*bytes));
}

// clear() empties the vector but leaves its capacity, so the assign() that follows can do without
// allocating. With no spare left the caller gets a new, empty one.
std::vector<unsigned char> Recorder::buffer() {
    if (spare_.empty()) return {};
    std::vector<unsigned char> bytes = std::move(spare_.back());
    spare_.pop_back();
    bytes.clear();
    return bytes;
}

// The copy is made under the lock and stays valid whatever is recorded or cleared later.
std::vector<Recorder::Call> Recorder::calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

std::size_t Recorder::count(Kind kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_[kind].load(std::memory_order_relaxed);
}

// Copies the calls of one kind in the order in which they were made.
std::vector<Recorder::Call> Recorder::of(Kind kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Call> out;
    for (const auto& c : calls_)
        if (c.kind == kind) out.push_back(c);
    return out;
}

// The buffers are moved out before the calls holding them are destroyed. The results and the keep
// switches set by the test stay as they are.
void Recorder::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Call& c : calls_) keep_buffers(c);
    calls_.clear();
    for (auto& n : counts_) n.store(0, std::memory_order_relaxed);
}

void Recorder::request(QelVDevice&, const ModbusRequest& req) {
    add(Request, [&](Call& c) { c.req = req; });
}

int Recorder::send_sp(QelVDevice&, int id, const unsigned char* bytes, unsigned length,
                      bool flag) {
    add(SendSP, [&](Call& c) {
        c.id = id;
        c.bytes = buffer();
        // Without bytes the entry's list stays empty, while its length still shows what the device
        // passed.
        if (bytes) c.bytes.assign(bytes, bytes + length);
        c.length = length;
        c.flag = flag;
    });
    return 1;
}

int Recorder::save_history(QelVDevice&, const unsigned char* bytes, unsigned length) {
    add(SaveHistory, [&](Call& c) {
        c.bytes = buffer();
        if (bytes) c.bytes.assign(bytes, bytes + length);
        c.length = length;
    });
    return 1;
}

bool Recorder::batch_check(QelVDevice&, const std::vector<rule_value>& rules) {
    add(BatchCheck, [&](Call& c) { c.rules = rules.size(); });
    return batch_result;
}

bool Recorder::check_bool(QelVDevice&, int kind, const std::string& id, const std::string& id2,
                          const std::string& name, const std::string& name2, bool state,
                          unsigned short seq) {
    // This way round add() takes no lock and copies none of the four texts.
    if (!keep_checks) {
        counts_[CheckBool].fetch_add(1, std::memory_order_relaxed);
        return check_result;
    }
    keep_check(kind, id, id2, name, name2, state, seq);
    return check_result;
}

// Apart from check_bool, so that a check only counted sets up no frame for
// what a kept one records.
void Recorder::keep_check(int kind, const std::string& id, const std::string& id2,
                          const std::string& name, const std::string& name2, bool state,
                          unsigned short seq) {
    add(CheckBool, [&](Call& c) {
        c.id = kind;
        c.id1 = id;
        c.id2 = id2;
        c.name1 = name;
        c.name2 = name2;
        c.flag = state;
        c.seq = seq;
    });
}

int Recorder::reset(QelVDevice&) {
    add(Reset, [](Call&) {});
    return 1;
}

int Recorder::open_port(QelVDevice&) {
    add(OpenPort, [](Call&) {});
    return open_port_result;
}

int Recorder::refresh_status(QelVDevice&) {
    add(RefreshStatus, [](Call&) {});
    return 1;
}

int Recorder::init_setting(QelVDevice&, const Json::Value&) {
    add(InitSetting, [](Call&) {});
    return init_setting_result;
}

int Recorder::device_io_control(QelVDevice&, int code, const void* in, int inLen, void* out,
                                int outLen, int& written) {
    // The sizes are noted as given, even where a null pointer or a size of 0 or less means that no
    // bytes are copied. Neither `out` nor `written` is changed, so the caller finds in them what
    // it had put there.
    add(IoControl, [&](Call& c) {
        c.id = code;
        if (in && inLen > 0) {
            const auto* p = static_cast<const unsigned char*>(in);
            c.bytes = buffer();
            c.bytes.assign(p, p + inLen);
        }
        c.in_len = inLen;
        c.length = static_cast<unsigned>(outLen);
        c.written = written;
        if (out && outLen > 0) {  // up to 64 kB: into a buffer kept from an earlier call
            const auto* p = static_cast<const unsigned char*>(out);
            c.out = buffer();
            c.out.assign(p, p + outLen);
        }
    });
    return io_control_result;
}

}  // namespace support
