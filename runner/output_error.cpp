/*
 * Flushes outputs and keeps the first failure for the whole process under a mutex, since several
 * threads may write.
 */
#include "runner/output_error.h"

#include <cerrno>
#include <cstring>
#include <mutex>

namespace ktx6host {

namespace {
std::mutex g_mutex;
std::string g_output_error;
}  // namespace

bool flush_checked(FILE* f, const std::string& name) {
    if (std::fflush(f) == 0 && !std::ferror(f)) return true;
    // A stream's error flag can be set while errno is zero; EIO then supplies the reason.
    const int why = errno ? errno : EIO;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_output_error.empty()) g_output_error = "cannot write " + name + ": " + std::strerror(why);
    return false;
}

std::string output_error() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_output_error;
}

}  // namespace ktx6host
