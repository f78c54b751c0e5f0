// Loading a device plug-in as the framework does: dlopen with every symbol
// resolved at once, get_providers, and a device from its serial-device provider.
#pragma once

#include <memory>
#include <string>

#include "qel/provider.h"

namespace standin {

struct DeviceDeleter {
    void operator()(QelSPDevice* dev) const { delete dev; }  // the virtual deleting destructor
};
using DevicePtr = std::unique_ptr<QelSPDevice, DeviceDeleter>;

class QEL_API PluginLoader {
public:
    // The library stays loaded for the life of the process: devices and
    // providers made by it must never outlive its code.
    bool load(const std::string& path, std::string& error);
    bool loaded() const { return get_providers_ != nullptr; }
    // A new provider list, as each call of get_providers makes.
    ProviderList providers() const;
    // A new device from the plug-in's serial-device provider.
    DevicePtr create_device(std::string& error) const;

private:
    void* handle_ = nullptr;
    get_providers_fn get_providers_ = nullptr;
};

}  // namespace standin
