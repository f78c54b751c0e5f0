// Error lines that repeat round after round, told once: the first as it is,
// then one summary while it lasts and one when it ends.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace ktx6host {

class RepeatedLines {
public:
    using Clock = std::chrono::steady_clock;
    // `prefix` goes before each line ("unit 2: " with several devices).
    RepeatedLines(std::function<void(const std::string&)> out, std::string prefix,
                  Clock::duration summary_every = std::chrono::seconds(60))
        : out_(std::move(out)), prefix_(std::move(prefix)), every_(summary_every) {}

    // Round `round` failed with `what` (e.g. "link down"); `then` says what
    // happens next ("retrying in 5 s").
    void failed(unsigned long round, const std::string& what, const std::string& then);
    // Anything else happened: a run of repeats is summed up.
    void ended();

private:
    void summary();
    std::function<void(const std::string&)> out_;
    std::string prefix_;
    Clock::duration every_;
    std::string what_, then_;
    unsigned long first_ = 0, last_ = 0, unreported_ = 0;
    Clock::time_point last_summary_{};
};

}  // namespace ktx6host
