// What the device targets share: a device on the stand-in framework with its
// calls recorded, a view of its own members, and the checks of what it hands
// the framework.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "acquisition/poll_plan.h"
#include "acquisition/record.h"
#include "device/ktx6.h"
#include "fuzz_check.h"
#include "standin/events.h"
#include "standin/transport.h"
#include "support/recorder.h"

namespace fuzz {

using standin::ModbusRequest;
using support::Recorder;

// The device's own members, for checks.
struct ProbedKTX6 : KTX6 {
    int& write_result() { return write_result_; }
    int& write_expect() { return write_expect_; }
    int b_mode() const { return b_mode_; }
    const Json::Value* values() const { return &values_; }
    const unsigned char* record() const { return reinterpret_cast<const unsigned char*>(&data_); }
};

// One device per process, made anew for every input: reset() destroys it and
// constructs it again in the same storage, so every member, the framework's
// and the plug-in's, starts as in a device just created, and the stand-in
// forgets it (its table entry goes with the destructor). Nothing an input did
// to the device reaches the next one. What carries over is the recorder
// object, cleared, and the capacity of its list of calls, which a round fills
// with a hundred entries. Alarm checks are counted, not kept: no target reads
// them, and keeping 112 a round was most of a round's cost. The recorder is
// declared first so that it outlives the device that reports to it.
class Rig {
public:
    Recorder rec;

    Rig() {
        rec.keep_checks = false;  // counted only: no target reads them
        keep_texts();
        make();
    }
    ~Rig() { standin::attach(*dev_, nullptr); }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    void reset() {
        standin::attach(*dev_, nullptr);
        rec.clear();
        make();
    }
    ProbedKTX6& dev() { return *dev_; }
    int& step() { return standin::Access::step(*dev_); }

private:
    void make() {
        dev_.emplace();
        standin::attach(*dev_, &rec);
    }
    // The names of the alarm checks and of the snapshot never change, and
    // the devices of a process share them while one holds them: a device of
    // the process's own that has made both keeps them for the devices made
    // for each input, which would otherwise make them anew, at 40 % of a
    // loaded record's cost. It reports to a recorder of its own.
    static void keep_texts() {
        static Recorder quiet;
        static KTX6* keeper = [] {
            quiet.keep = false;
            auto* dev = new KTX6;  // never destroyed, as the stand-in's own table
            standin::attach(*dev, &quiet);
            std::vector<unsigned char> zero(ktx6::kRecordSize, 0);
            FUZZ_CHECK(dev->LoadFromCache(zero.data(), static_cast<int>(zero.size())) == 1);
            const Json::Value* tree = nullptr;
            int written = 0;
            FUZZ_CHECK(dev->DeviceIoControl(803, nullptr, 0, &tree, sizeof tree, written) == 0);
            return dev;
        }();
        (void)keeper;
    }
    std::optional<ProbedKTX6> dev_;
};

// An input's use of a rig: however the input ends, the device is made anew
// before it returns, so that what the input allocated is freed within it (as
// libFuzzer's leak check expects) and the next input finds a new device.
class Fresh {
public:
    explicit Fresh(Rig& rig) : rig_(rig) {}
    ~Fresh() { rig_.reset(); }
    Fresh(const Fresh&) = delete;
    Fresh& operator=(const Fresh&) = delete;

private:
    Rig& rig_;
};

// The calls of one kind among those a recorder kept.
inline std::vector<const Recorder::Call*> of_kind(const std::vector<Recorder::Call>& calls,
                                                  Recorder::Kind kind) {
    std::vector<const Recorder::Call*> out;
    for (const auto& c : calls)
        if (c.kind == kind) out.push_back(&c);
    return out;
}

// The one call of a kind among those kept; null when there is none or more
// than one. No list is made, as of_kind makes one for every check.
inline const Recorder::Call* only_of_kind(const std::vector<Recorder::Call>& calls,
                                          Recorder::Kind kind) {
    const Recorder::Call* found = nullptr;
    for (const auto& c : calls) {
        if (c.kind != kind) continue;
        if (found) return nullptr;
        found = &c;
    }
    return found;
}

// The device's diagnostic lines are not under test and cost most of the time;
// KTX6_FUZZ_STDOUT=1 keeps them for a reproduction.
inline void quiet_stdout() {
    const char* keep = std::getenv("KTX6_FUZZ_STDOUT");
    if (!keep || !*keep || *keep == '0') std::cout.setstate(std::ios_base::badbit);
}

inline bool same_request(const ModbusRequest& a, const ModbusRequest& b) {
    return a.kind == b.kind && a.address == b.address && a.count == b.count &&
           a.values == b.values;
}

// Holds for every request the device issues, whatever its input.
inline void check_request_shape(const ModbusRequest& r) {
    FUZZ_CHECK(r.address >= 0 && r.address <= 0xffff);
    FUZZ_CHECK(r.address + r.count <= 0x10000);
    switch (r.kind) {
    case ModbusRequest::Read:
        FUZZ_CHECK(r.count >= 1 && r.count <= standin::kMaxReadRegisters);
        FUZZ_CHECK(r.values.empty());
        break;
    case ModbusRequest::WriteSingle:
        FUZZ_CHECK(r.count == 1 && r.values.size() == 1);
        break;
    case ModbusRequest::WriteMultiple:
        FUZZ_CHECK(r.count >= 1 && r.count <= KTX6::kMaxWriteRegisters);
        FUZZ_CHECK(r.values.size() == static_cast<std::size_t>(r.count));
        break;
    }
}

// Whether a read request is one of the poll plan's, and which step asks it.
inline int plan_step_of(const ModbusRequest& r) {
    for (std::size_t i = 0; i < ktx6::kPollPlan.size(); ++i)
        if (r.kind == ModbusRequest::Read && r.address == ktx6::kPollPlan[i].first &&
            r.count == ktx6::kPollPlan[i].count)
            return ktx6::kFirstStep + static_cast<int>(i);
    return -1;
}

// Every record handed to the framework is whole and of the right type.
inline void check_record_calls(const std::vector<Recorder::Call>& calls) {
    for (const auto& c : calls) {
        if (c.kind == Recorder::SendSP) {
            FUZZ_CHECK(c.id == ktx6::kRecordType);
            FUZZ_CHECK(c.length == ktx6::kRecordSize && c.bytes.size() == ktx6::kRecordSize);
            FUZZ_CHECK(!c.flag);
        } else if (c.kind == Recorder::SaveHistory) {
            FUZZ_CHECK(c.length == ktx6::kRecordSize && c.bytes.size() == ktx6::kRecordSize);
        } else if (c.kind == Recorder::Request) {
            check_request_shape(c.req);
        }
    }
}

}  // namespace fuzz
