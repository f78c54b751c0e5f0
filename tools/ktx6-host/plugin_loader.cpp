/*
 * Finds the plug-in's shared library beside or relative to the executable, opens it and makes
 * devices through its entry point. A successful load has to come before create_device, which calls
 * the function pointer that load stored. Failures come back as false or a null pointer, with a
 * line in `error`.
 */
#include "tools/ktx6-host/plugin_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>

#ifndef KTX6_PLUGIN_RELATIVE_DIR
#define KTX6_PLUGIN_RELATIVE_DIR "."
#endif
#ifndef KTX6_PLUGIN_INSTALLED_DIR
#define KTX6_PLUGIN_INSTALLED_DIR "."
#endif

namespace ktx6host {

namespace {
constexpr const char* kPluginFile = "libktx6.so";

std::string executable_dir() {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    // readlink adds no terminating zero, so the length it returned bounds the string.
    std::string path(buf, static_cast<std::size_t>(n));
    const auto slash = path.rfind('/');
    // "/usr/bin/host" gives "/usr/bin"; "/host" gives an empty string, which still works because
    // the caller appends a slash.
    return slash == std::string::npos ? "." : path.substr(0, slash);
}
}  // namespace

std::string default_plugin_path() {
    const std::string dir = executable_dir();
    // Beside the runner, in the build tree, installed: the first that exists.
    const std::string candidates[] = {
        dir + "/" + kPluginFile,
        dir + "/" KTX6_PLUGIN_RELATIVE_DIR "/" + kPluginFile,
        dir + "/" KTX6_PLUGIN_INSTALLED_DIR "/" + kPluginFile,
    };
    for (const auto& path : candidates)
        if (access(path.c_str(), F_OK) == 0) return path;
    return candidates[1];  // its error names the build tree's place
}

bool PluginLoader::load(const std::string& path, std::string& error) {
    // A bare name would be searched on the library path; the user means a file.
    const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    // RTLD_NOW makes an unresolved function fail here, with a message, and not in the middle of a
    // later call; RTLD_LOCAL keeps the plug-in's symbols from resolving those of libraries loaded
    // after it.
    handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        // dlerror clears its message when read, so it is called once and the result kept.
        const char* why = dlerror();
        error = "cannot load plug-in " + path + ": " + (why ? why : "unknown error");
        return false;
    }
    get_providers_ = reinterpret_cast<get_providers_fn>(dlsym(handle_, "get_providers"));
    if (!get_providers_) {
        error = "plug-in " + path + " has no get_providers";
        return false;
    }
    return true;
}

DevicePtr PluginLoader::create_device(std::string& error) {
    if (!get_providers_) {
        error = "no plug-in loaded";
        return nullptr;
    }
    try {
        const ProviderList providers = get_providers_();
        for (const auto& p : providers) {
            // A provider of another kind casts to null and is passed over; one whose create()
            // gives null also lets the search go on to the next.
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

}  // namespace ktx6host
