// A file that every input is written to, for code that takes a path: a
// memory file of this process (memfd), named by its /proc/self/fd path, which
// stat and open follow to a regular file. Rewritten in place for each input;
// no disk is involved, so the rate does not depend on one.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "fuzz_check.h"

namespace fuzz {

class ScratchFile {
public:
    explicit ScratchFile(const char* name) : fd_(::memfd_create(name, MFD_CLOEXEC)) {
        FUZZ_CHECK(fd_ >= 0);
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    ~ScratchFile() { ::close(fd_); }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    // Over the last input's bytes, cut to this one's length only when it is
    // shorter: emptying the file first gave its pages back to be taken again
    // for every input.
    void write(const std::uint8_t* bytes, std::size_t size) {
        for (std::size_t done = 0; done < size;) {
            const ssize_t n = ::pwrite(fd_, bytes + done, size - done, static_cast<off_t>(done));
            FUZZ_CHECK(n > 0);
            done += static_cast<std::size_t>(n);
        }
        if (size < size_) FUZZ_CHECK(::ftruncate(fd_, static_cast<off_t>(size)) == 0);
        size_ = size;
    }
    const std::string& path() const { return path_; }

private:
    int fd_;
    std::string path_;
    std::size_t size_ = 0;  // the file's length
};

}  // namespace fuzz
