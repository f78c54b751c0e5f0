/*
 * Sets up where alarms, diagnostics and the runner's own output go, by moving file descriptor 1
 * and handing back a stream on a duplicate of the old one. CreatedFiles separately remembers paths
 * that did not exist, so it must be told of them before they are opened.
 */
#include "tools/ktx6-host/streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ktx6host {

// A path that already exists is not recorded, so the destructor cannot remove it.
void CreatedFiles::note(const std::string& path) {
    if (!path.empty() && path != "-" && access(path.c_str(), F_OK) != 0) paths_.push_back(path);
}

CreatedFiles::~CreatedFiles() {
    // A database's log and index files go with it.
    for (const auto& p : paths_)
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((p + suffix).c_str());
}

Streams::~Streams() {
    // Only flushed here, whereas an alarm file is closed; stderr is shared with the rest of the
    // process and stays open.
    if (out) std::fflush(out);
    if (alarms && alarms != stderr) std::fclose(alarms);
}

bool open_streams(const Options& opt, Streams& streams, std::string& error) {
    if (opt.alarms == "-") {
        streams.alarms = stderr;
    } else if (!opt.alarms.empty() && !(streams.alarms = std::fopen(opt.alarms.c_str(), "a"))) {
        error = "cannot open alarm file " + opt.alarms + ": " + std::strerror(errno);
        return false;
    }
    // The plug-in's diagnostics: to --log, to standard error with -v, else dropped.
    int log_fd = STDERR_FILENO;
    // A log file wins over -v: with both given, diagnostics go to the file.
    if (opt.log.empty() && !opt.verbose) {
        log_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (log_fd < 0) {
            error = std::string("cannot open /dev/null: ") + std::strerror(errno);
            return false;
        }
    } else if (!opt.log.empty()) {
        log_fd = ::open(opt.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (log_fd < 0) {
            error = "cannot open log file " + opt.log + ": " + std::strerror(errno);
            return false;
        }
    }
    // Text still buffered in stdout would otherwise come out in the log after the switch.
    std::fflush(stdout);
    // Asking for 3 or above keeps the duplicate off descriptors 0 to 2, even if one of them is
    // closed.
    const int out_fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    streams.out = out_fd >= 0 ? fdopen(out_fd, "w") : nullptr;
    if (!streams.out || dup2(log_fd, STDOUT_FILENO) < 0) {
        error = std::string("cannot set up standard output: ") + std::strerror(errno);
        return false;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    return true;
}

FILE* redirect_stdout(const std::string& log, std::string& error) {
    std::fflush(stdout);
    const int log_fd = ::open(log.empty() ? "/dev/null" : log.c_str(),
                              O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd < 0) {
        error = "cannot open log file " + log + ": " + std::strerror(errno);
        return nullptr;
    }
    // The same swap as in open_streams, but with no choice of standard error.
    const int out_fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    FILE* out = out_fd >= 0 ? fdopen(out_fd, "w") : nullptr;
    if (!out || dup2(log_fd, STDOUT_FILENO) < 0) {
        error = std::string("cannot set up standard output: ") + std::strerror(errno);
        ::close(log_fd);
        return nullptr;
    }
    ::close(log_fd);
    return out;
}

}  // namespace ktx6host
