// A file that every input is written to, for code that takes a path: made
// once per process in the temporary directory, rewritten in place for each
// input (nothing is synced: it stays in the page cache), removed at exit.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz_check.h"

namespace fuzz {

class ScratchFile {
public:
    explicit ScratchFile(const char* stem) {
        path_ = (std::filesystem::temp_directory_path() / stem).string() + "-XXXXXX";
        fd_ = ::mkstemp(&path_[0]);
        FUZZ_CHECK(fd_ >= 0);
    }
    ~ScratchFile() {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    void write(const std::uint8_t* bytes, std::size_t size) {
        FUZZ_CHECK(::ftruncate(fd_, 0) == 0);
        for (std::size_t done = 0; done < size;) {
            const ssize_t n = ::pwrite(fd_, bytes + done, size - done, static_cast<off_t>(done));
            FUZZ_CHECK(n > 0);
            done += static_cast<std::size_t>(n);
        }
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
};

}  // namespace fuzz
