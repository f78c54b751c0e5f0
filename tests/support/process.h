// Scratch folders and programs started by the end-to-end tests, each with its
// output in files and stopped by its pid.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// The program has to declare this itself, as POSIX leaves it out of the headers. Process reads it
// to build a child's environment.
extern char** environ;

namespace testsupport {

// Long enough for a loaded machine or an emulator; a run that takes longer has hung.
constexpr std::chrono::seconds kProcessLimit{60};

// Owns its folder: everything in it goes when the object does. Process keeps just the paths of its
// output files, so the folder must still exist when out() or err() is called.
struct TempDir {
    std::string path;
    explicit TempDir(const std::string& prefix = "ktx6-test") {
        std::string tmpl = ::testing::TempDir() + prefix + "-XXXXXX";
        // mkdtemp writes the chosen name over the six X's, so it is given a writable string.
        path = mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ignored;
        // The overload with an error code reports a failure without throwing; an exception leaving
        // a destructor would end the test program.
        std::filesystem::remove_all(path, ignored);
    }
    std::string file(const std::string& name) const { return path + "/" + name; }
};

// A loopback TCP port that nothing listens on now.
inline int free_port() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed addr holds port 0, which asks the kernel to pick a free port; getsockname then
    // reads back the one picked.
    bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    close(s);
    return ntohs(addr.sin_port);
}

// A file that can't be opened reads as empty text, the same as a program that printed nothing.
inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A newline at the end adds no empty last line, but empty lines between are kept: "a\n\nb\n" gives
// "a", "" and "b".
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The constructor starts the program; running() and wait() collect its exit status once and keep
// it. After that done_ is set, and the pid is no longer signalled or waited for, since the system
// may give it to another process.
class Process {
public:
    static constexpr int kKilled = -1;  // overstayed its limit

    // `env`: NAME=VALUE entries added to this process's environment, or
    // replacing the variables of those names there.
    Process(const std::string& program, const std::vector<std::string>& args, const TempDir& dir,
            const std::string& tag, const std::vector<std::string>& env = {})
        : out_(dir.file(tag + ".out")), err_(dir.file(tag + ".err")) {
        // argv holds pointers into these strings, so `all` must stay unchanged until posix_spawn
        // has returned. The program's own name comes first, as argv[0].
        std::vector<std::string> all{program};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // A program that reads its input meets end of file at once and can't wait on the terminal
        // of the test run.
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<std::string> vars = env;
        for (char** e = environ; *e; ++e) {
            const std::string var = *e;
            // The '=' is part of the name compared, so that PATH=x does not replace PATHEXT=y. An
            // entry without '=' gives npos + 1, which is 0, hence an empty name, and is passed on
            // as it is.
            const std::string name = var.substr(0, var.find('=') + 1);
            bool replaced = false;
            for (const auto& v : env)
                replaced = replaced || (!name.empty() && v.compare(0, name.size(), name) == 0);
            if (!replaced) vars.push_back(var);
        }
        std::vector<char*> envp;
        for (auto& v : vars) envp.push_back(v.data());
        envp.push_back(nullptr);
        // posix_spawn does not search PATH, so `program` has to be a path. On failure the pid is
        // set back to -1, which the other methods take as never started.
        if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    // A test that fails halfway leaves no program behind; waitpid after the kill keeps it from
    // staying as a zombie.
    ~Process() {
        if (pid_ > 0 && !done_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool running() {
        if (pid_ <= 0 || done_) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == 0) return true;
        done_ = true;
        // An exit with 3 gives 3; an end by SIGTERM, signal 15, gives 143.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    // The exit status, 128 + the signal that ended it, kKilled, or -2 when it never started.
    int wait(std::chrono::milliseconds limit = kProcessLimit) {
        if (pid_ <= 0) return -2;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // The program is asked about before the clock, so one that has already ended gives its own
        // status even when the limit has passed.
        while (running()) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                done_ = true;
                return kKilled;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return status_;
    }
    void signal(int sig) const {
        if (pid_ > 0 && !done_) kill(pid_, sig);
    }
    pid_t pid() const { return pid_; }
    std::string out() const { return slurp(out_); }
    std::string err() const { return slurp(err_); }

private:
    std::string out_, err_;
    pid_t pid_ = -1;
    bool done_ = false;
    int status_ = -2;
};

}  // namespace testsupport
