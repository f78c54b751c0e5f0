// Loading the plug-in as the framework does: dlopen, get_providers, create().
#pragma once

#include <memory>
#include <string>

#include "qel/provider.h"

namespace ktx6host {

struct DeviceDeleter {
    void operator()(QelSPDevice* dev) const { delete dev; }  // the virtual deleting destructor
};
using DevicePtr = std::unique_ptr<QelSPDevice, DeviceDeleter>;

class PluginLoader {
public:
    // The library stays loaded for the life of the process: devices and
    // providers made by it must never outlive its code.
    bool load(const std::string& path, std::string& error);
    // A new device from the plug-in's serial-device provider.
    DevicePtr create_device(std::string& error);

private:
    void* handle_ = nullptr;
    get_providers_fn get_providers_ = nullptr;
};

// The plug-in built beside the runner: next to the executable, or where the
// build tree puts it relative to the executable.
std::string default_plugin_path();

}  // namespace ktx6host
