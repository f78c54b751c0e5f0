/*
 * Opens and reads input files while refusing whatever is not a regular file. The type is checked
 * by name before the open and again on the descriptor after it, and failures surface as BadInput
 * carrying the path.
 */
#include "input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace abicheck {

namespace {

const char* kind_of(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "a special file";
}

}  // namespace

// The caller owns the descriptor and must close it.
int open_regular_file(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) throw BadInput(path + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        throw BadInput(path + ": " + kind_of(st.st_mode) + ", not a regular file");
    // Should it have been swapped for a FIFO since, the open does not wait.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw BadInput(path + ": " + std::strerror(errno));
    // fstat looks at what was really opened, whatever the name referred to a moment earlier.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw BadInput(path + ": not a regular file");
    }
    return fd;
}

std::string read_small_file(const std::string& path, const std::string& what) {
    constexpr std::size_t limit = 1024 * 1024;
    const int fd = open_regular_file(path);
    // One byte above the limit is enough to notice an oversized file without reading the rest:
    // 1048576 bytes pass, 1048577 do not.
    std::string text(limit + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, &text[got], text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first because close may overwrite errno.
            const int error = errno;
            ::close(fd);
            throw BadInput(path + ": " + std::strerror(error));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got > limit) throw BadInput(path + ": larger than 1 MiB; not a " + what);
    text.resize(got);
    return text;
}

}  // namespace abicheck
