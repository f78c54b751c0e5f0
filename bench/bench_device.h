// What the benchmark programs share: a device with its snapshot state open,
// one round of replies read ahead from the in-memory instrument, and a quiet
// standard output for the plug-in's per-call diagnostics.
#pragma once

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/lexical_cast.hpp>

#include "acquisition/poll_plan.h"
#include "publish/alarm_table.h"
#include "device/ktx6.h"
#include "publish/names.h"
#include "publish/signal_tables.h"
#include "standin/events.h"
#include "sim/register_map.h"

namespace ktx6bench {

// Opens the members a benchmark needs to force a rebuild.
struct BenchKTX6 : KTX6 {
    // The next snapshot request rebuilds the tree, as the first one after a round does.
    void forget_snapshot() { published_time_ = boost::posix_time::not_a_date_time; }
    const Json::Value& values() const { return values_; }
};

// Register contents of one round, in request order: the instrument is read
// once here so that its cost stays out of every figure.
inline std::vector<std::vector<std::uint16_t>> read_round(std::uint32_t seed) {
    ktx6sim::RegisterMap map;
    map.fill_random(seed);
    std::vector<std::vector<std::uint16_t>> replies;
    for (const auto& block : ktx6::kPollPlan) {
        std::vector<std::uint16_t> words;
        if (!map.read(block.first, block.count, words))
            throw std::runtime_error("register map does not cover the poll plan");
        replies.push_back(std::move(words));
    }
    return replies;
}

// One polling round as the framework drives it: RefreshStatus, then each
// reply handed to process_payload; the last one ends in RoundDone.
// Returns process_payload's result for the last reply (0 when the round ended).
inline int run_round(KTX6& dev, const std::vector<std::vector<std::uint16_t>>& replies) {
    dev.RefreshStatus();
    int result = 1;
    for (const auto& words : replies) result = standin::deliver_words(dev, words.data(), words.size());
    return result;
}

// A stream buffer that drops everything: the plug-in prints a line every
// round and every control call, and a terminal must not be timed with it.
class NullBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// Sends std::cout to a NullBuffer for the guard's lifetime.
class QuietCout {
public:
    QuietCout() : saved_(std::cout.rdbuf(&null_)) {}
    ~QuietCout() { std::cout.rdbuf(saved_); }
    QuietCout(const QuietCout&) = delete;
    QuietCout& operator=(const QuietCout&) = delete;

private:
    NullBuffer null_;
    std::streambuf* saved_;
};

// Snapshot request with the device's own control codes.
inline int snapshot(KTX6& dev, int code, std::vector<char>& out, int& written) {
    return dev.DeviceIoControl(code, nullptr, 0, out.data(), static_cast<int>(out.size()),
                               written);
}

// The length of the device's current 801 text, found as a caller does: a
// request with no room reports the size it needs.
inline std::size_t text_length(KTX6& dev) {
    int written = 0;
    dev.DeviceIoControl(KTX6::kCodeSnapshotText, nullptr, 0, nullptr, 0, written);
    if (written <= 0) throw std::runtime_error("801 reported no text length");
    return static_cast<std::size_t>(written);
}

// Every member name that a rebuild formats, made with the same helpers in
// the same way, each handed to `use`; returns how many.
template <typename Use>
std::size_t rebuild_names(Use use) {
    const char* sides[2] = {"A", "B"};
    const ktx6::CircuitWordSignal* words[4] = {
        &ktx6::kCircuitStateSignal, &ktx6::kCircuitCurrentSignal, &ktx6::kCircuitTempSignal,
        &ktx6::kCircuitSwitchSignal};
    std::size_t names = 0;
    auto put = [&](const std::string& s) {
        use(s);
        ++names;
    };
    for (int s = 0; s < 2; ++s) {
        for (const char* f : ktx6::kInlineFormats) put(ktx6::format_name(f, "", sides[s]));
        for (const char* f : ktx6::kInlineEnergyFormats) put(ktx6::format_name(f, "", sides[s]));
        for (const char* f : ktx6::kInlineStatusFormats) put(ktx6::format_name(f, "", sides[s]));
        for (int k = 1; k <= ktx6::kLineAlarms; ++k) put(ktx6::line_alarm_name(k, *sides[s]));
        for (int n = 1; n <= ktx6::kCircuits; ++n) {
            const std::string number = boost::lexical_cast<std::string>(n);
            for (const char* f : ktx6::kOutlineMeasureFormats)
                put(ktx6::format_name(f, sides[s], number.c_str()));
            for (const char* f : ktx6::kOutlineEnergyFormats)
                put(ktx6::format_name(f, sides[s], number.c_str()));
            for (const char* f : ktx6::kOutlineLoadFormats)
                put(ktx6::format_name(f, sides[s], number.c_str()));
        }
        for (int n = 1; n <= 12; ++n) {  // the energy area holds circuits 1 to 12
            const std::string number = boost::lexical_cast<std::string>(n);
            put(ktx6::format_name(ktx6::kOutlineKwhFormat, sides[s], number.c_str()));
        }
        for (const auto* w : words)
            for (int n = 1; n <= ktx6::kCircuits; ++n)
                put(ktx6::format_circuit(s == 0 ? w->format_a : w->format_b, n));
    }
    return names;
}

// The identifiers and names of a mode-1 round's 112 alarm checks, made as the
// evaluation makes them; returns how many texts.
template <typename Use>
std::size_t round_names(Use use) {
    const char* formats[2] = {ktx6::kCircuitStateSignal.format_a,
                              ktx6::kCircuitStateSignal.format_b};
    std::size_t texts = 0;
    unsigned seq = 1;
    char buf[24];
    for (int s = 0; s < 2; ++s)
        for (int k = 1; k <= ktx6::kLineAlarms; ++k, ++seq) {
            std::snprintf(buf, sizeof buf, "406400201%03d", s * ktx6::kLineAlarms + k);
            use(std::string(buf));
            use(ktx6::line_alarm_name(k, s == 0 ? 'A' : 'B'));
            texts += 2;
        }
    for (int s = 0; s < 2; ++s)
        for (int n = 1; n <= ktx6::kCircuits; ++n, ++seq) {
            use(ktx6::format_circuit(formats[s], n));
            std::snprintf(buf, sizeof buf, "406400101%03u", seq);
            use(std::string(buf));
            texts += 2;
        }
    return texts;
}

constexpr std::uint32_t kSeed = 20240305;

}  // namespace ktx6bench
