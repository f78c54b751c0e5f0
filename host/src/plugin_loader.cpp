/*
 * Opens a plug-in with dlopen, keeps the address of its get_providers function, and asks that for
 * providers to make a device from. Until load() has found that function, providers() gives an
 * empty list and create_device() gives null with an error.
 */
#include "standin/plugin_loader.h"

#include <dlfcn.h>

#include <exception>

namespace standin {

bool PluginLoader::load(const std::string& path, std::string& error) {
    // A bare name would be searched on the library path; the user means a file.
    const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    // RTLD_NOW makes an unresolved function fail here, with a message, rather than at the first
    // call into the plug-in.
    handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char* why = dlerror();
        // dlerror's text starts with the file it could not load.
        error = "cannot load plug-in " + (why ? std::string(why) : file + ": unknown error");
        return false;
    }
    get_providers_ = reinterpret_cast<get_providers_fn>(dlsym(handle_, "get_providers"));
    if (!get_providers_) {
        error = "plug-in " + path + " has no get_providers";
        return false;
    }
    return true;
}

ProviderList PluginLoader::providers() const {
    return get_providers_ ? get_providers_() : ProviderList{};
}

DevicePtr PluginLoader::create_device(std::string& error) const {
    if (!get_providers_) {
        error = "no plug-in loaded";
        return nullptr;
    }
    try {
        const ProviderList list = get_providers_();
        for (const auto& p : list) {
            // Providers of another kind are passed over, and so is one whose create() gives null.
            const auto* sp = dynamic_cast<const QelSPDeviceProvider*>(p.get());
            if (!sp) continue;
            DevicePtr dev(sp->create());
            if (dev) return dev;
        }
        error = "the plug-in offers no serial-device provider";
    } catch (const std::exception& e) {
        error = std::string("the plug-in failed to create a device: ") + e.what();
    }
    return nullptr;
}

}  // namespace standin
