/*
 * Exports get_providers() under an unmangled name, returning one provider whose create() allocates
 * KTX6 devices.
 */
#include "plugin/provider.h"

#include "device/ktx6.h"

QelSPDevice* KTX6Provider::create() const { return new KTX6(); }

extern "C" __attribute__((visibility("default"))) ProviderList get_providers() {
    ProviderList providers;
    providers.push_back(std::make_shared<KTX6Provider>());
    return providers;
}
