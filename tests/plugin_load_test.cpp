// The built plug-in, loaded and driven only through the framework's interface.
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "acquisition/poll_plan.h"
#include "qel/provider.h"
#include "standin/events.h"
#include "standin/plugin_loader.h"
#include "standin/transport.h"
#include "host/runtime/memory_transport.h"
#include "sim/register_map.h"
#include "support/recorder.h"

namespace {

// The runner's loader. Loaded once and never closed: devices may outlive any one test.
struct Plugin {
    standin::PluginLoader loader;
    // The text load() leaves here is printed by the loaded() assertions below, so a failed load
    // says why.
    std::string error;
    // The result of load() is not checked here, so a test calls loaded() before it uses the
    // loader.
    Plugin() { loader.load(KTX6_PLUGIN_PATH, error); }
};

// The function-local static loads the plug-in on the first call, and later calls in this process
// get the same loader.
Plugin& plugin() {
    static Plugin p;
    return p;
}

// Gives null when the provider is not a QelSPDeviceProvider. Otherwise the raw pointer from
// create() passes straight into the unique_ptr, and the caller owns the device.
std::unique_ptr<QelSPDevice> make_device(const std::shared_ptr<Provider>& provider) {
    auto* sp = dynamic_cast<QelSPDeviceProvider*>(provider.get());
    if (!sp) return nullptr;
    return std::unique_ptr<QelSPDevice>(sp->create());
}

// Swallows standard output from construction to the end of the scope. GoogleTest allows one stdout
// capture at a time, so two of these must not overlap.
struct Quiet {
    Quiet() { testing::internal::CaptureStdout(); }
    ~Quiet() { testing::internal::GetCapturedStdout(); }
};

}  // namespace

TEST(PluginLoad, LoadsWithEverySymbolResolvedAndMakesADevice) {
    ASSERT_TRUE(plugin().loader.loaded()) << plugin().error;
    std::string error;
    EXPECT_TRUE(plugin().loader.create_device(error)) << error;
}

TEST(PluginLoad, EveryCallMakesANewProvider) {
    ASSERT_TRUE(plugin().loader.loaded()) << plugin().error;
    ProviderList a = plugin().loader.providers();
    ProviderList b = plugin().loader.providers();
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_NE(a[0].get(), b[0].get());
    EXPECT_EQ(a[0].use_count(), 1) << "the plug-in keeps no reference";
}

TEST(PluginLoad, DevicesAreIndependentAndOutliveTheirProvider) {
    ASSERT_TRUE(plugin().loader.loaded()) << plugin().error;
    // Declared outside the block so that both devices are still alive after the provider list is
    // gone.
    std::unique_ptr<QelSPDevice> one, two;
    {
        ProviderList providers = plugin().loader.providers();
        one = make_device(providers[0]);
        two = make_device(providers[0]);
    }
    ASSERT_TRUE(one && two);
    EXPECT_NE(one.get(), two.get());
    EXPECT_EQ(one->DeviceType(), "ktx6");

    support::Recorder rec_one, rec_two;
    standin::attach(*one, &rec_one);
    standin::attach(*two, &rec_two);
    Quiet quiet;
    one->Init({}, 11, Json::Value());
    two->Init({}, 22, Json::Value());
    EXPECT_EQ(one->DataId(), 11u);
    EXPECT_EQ(two->DataId(), 22u);

    // 4491 bytes are a whole record: 4 of data id, 4480 of registers and 7 of time.
    std::string record(4491, '\x5A');
    EXPECT_EQ(one->LoadFromCache(record), 1);
    EXPECT_EQ(rec_one.count(support::Recorder::SendSP), 1u);
    EXPECT_EQ(rec_two.count(support::Recorder::SendSP), 0u);
    // The recorders are declared after the devices and so are destroyed first; detaching keeps the
    // devices from holding dead pointers.
    standin::attach(*one, nullptr);
    standin::attach(*two, nullptr);
}

TEST(PluginLoad, ARoundThroughTheLoadedPlugin) {
    ASSERT_TRUE(plugin().loader.loaded()) << plugin().error;
    // The provider list is a temporary that ends with this statement, while the device lives on.
    auto device = make_device(plugin().loader.providers()[0]);
    ASSERT_TRUE(device);
    auto* bus = static_cast<SPModbus*>(device.get());

    ktx6sim::RegisterMap map;
    map.fill_random(2024);
    standin::MemoryTransport instrument(map);
    support::Recorder rec;
    standin::attach(*device, &rec);
    Quiet quiet;
    device->Init({}, 0x01020304, Json::Value());

    ASSERT_EQ(standin::run_round(*bus, instrument), standin::Outcome::Ok);
    ASSERT_EQ(rec.count(support::Recorder::Request), 31u);
    const auto sent = rec.of(support::Recorder::SendSP);
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].bytes.size(), 4491u);
    std::uint32_t id;
    std::memcpy(&id, sent[0].bytes.data(), 4);
    EXPECT_EQ(id, 0x01020304u);
    for (const auto& b : ktx6::kPollPlan)
        for (int i = 0; i < b.count; ++i) {
            // Offsets count bytes and a register takes two, so register b.first + i lies at
            // b.offset + 2 * i.
            std::uint16_t w;
            std::memcpy(&w, sent[0].bytes.data() + b.offset + 2 * i, 2);
            ASSERT_EQ(w, map.get(b.first + i)) << "register " << b.first + i;
        }

    // Mode 1: every instrument alarm bit and circuit state reaches the check.
    const auto checks = rec.of(support::Recorder::CheckBool);
    // Two sides of 32 alarm bits come first, then two sides of 24 circuit states: 64 + 48 = 112.
    // Circuit 1 of side A is therefore at index 64.
    ASSERT_EQ(checks.size(), 112u);
    // The first register is the high half, so bit 0 of 0x01B3 is alarm 1 and bit 0 of 0x01B2 is
    // alarm 17.
    const std::uint32_t alarm_a = (std::uint32_t{map.get(0x01B2)} << 16) | map.get(0x01B3);
    for (int k = 1; k <= 32; ++k) EXPECT_EQ(checks[k - 1].flag, ((alarm_a >> (k - 1)) & 1) != 0);
    for (int n = 1; n <= 24; ++n) EXPECT_EQ(checks[63 + n].flag, map.get(0x4000 + n - 1) != 0);
    EXPECT_EQ(rec.of(support::Recorder::SaveHistory).at(0).bytes, sent[0].bytes);

    // The snapshot through the same interface.
    std::vector<char> out(1 << 20);
    int written = 0;
    EXPECT_EQ(device->DeviceIoControl(801, nullptr, 0, out.data(), out.size(), written), 0);
    EXPECT_GT(written, 10000);
    standin::attach(*device, nullptr);
}
