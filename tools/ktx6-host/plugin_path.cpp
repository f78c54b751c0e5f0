#include "tools/ktx6-host/plugin_path.h"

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
    std::string path(buf, static_cast<std::size_t>(n));
    const auto slash = path.rfind('/');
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

}  // namespace ktx6host
