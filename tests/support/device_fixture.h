// A KTX6 device on ktx6-host's library, with every framework call recorded
// and an in-memory instrument to answer its requests.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "acquisition/poll_plan.h"
#include "device/ktx6.h"
#include "standin/events.h"
#include "standin/transport.h"
#include "host/runtime/memory_transport.h"
#include "sim/register_map.h"
#include "support/recorder.h"

// Opens the device's own members to the tests.
struct ProbeKTX6 : KTX6 {
    using KTX6::b_mode_;
    using KTX6::completed_;
    using KTX6::completed_time_;
    using KTX6::data_;
    using KTX6::published_time_;
    using KTX6::values_;
    using KTX6::write_expect_;
    using KTX6::write_result_;

    const unsigned char* record() const { return reinterpret_cast<const unsigned char*>(&data_); }
    unsigned char* record() { return reinterpret_cast<unsigned char*>(&data_); }
};

struct DeviceFixture : ::testing::Test {
    ProbeKTX6 dev;
    support::Recorder rec;
    ktx6sim::RegisterMap map;
    standin::MemoryTransport instrument{map};

    DeviceFixture() { standin::attach(dev, &rec); }
    ~DeviceFixture() override { standin::attach(dev, nullptr); }

    int& step() { return standin::Access::step(dev); }

    standin::Outcome round() { return standin::run_round(dev, instrument); }

    // Answers the pending request with `words`, as a reply of the instrument.
    int reply(const std::vector<std::uint16_t>& words) {
        return standin::deliver_words(dev, words.data(), words.size());
    }

    // The record bytes a round over `map` must leave at [4, 4484).
    std::vector<unsigned char> expected_blocks() const {
        std::vector<unsigned char> out(ktx6::kRecordSize, 0);
        for (const auto& b : ktx6::kPollPlan)
            for (int i = 0; i < b.count; ++i) {
                const std::uint16_t w = map.get(b.first + i);
                std::memcpy(out.data() + b.offset + 2 * i, &w, 2);
            }
        return out;
    }

    // Calls DeviceIoControl, returning (result, written), written preset to `written`.
    int io(int code, const void* in, int inLen, void* out, int outLen, int& written) {
        return dev.DeviceIoControl(code, in, inLen, out, outLen, written);
    }

    // The 801 text of the device.
    std::string snapshot_text() {
        std::vector<char> buf(1 << 20);
        int written = 0;
        testing::internal::CaptureStdout();
        const int r = dev.DeviceIoControl(801, nullptr, 0, buf.data(), buf.size(), written);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, 0);
        return std::string(buf.data(), written > 0 ? written : 0);
    }
};

// Quiet: runs f with standard output captured, returns what it printed.
template <typename F>
std::string printed(F&& f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}
