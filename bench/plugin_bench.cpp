// The plug-in's own cost per operation: a polling round from pre-read
// replies, a snapshot rebuild, the snapshot codes, and the yardsticks they
// are judged against (copying the 801 text, serialising the tree again).
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <json/writer.h>

#include "bench/bench_device.h"
#include "publish/compact_text.h"
#include "support/recorder.h"

namespace {

using namespace ktx6bench;

const std::vector<std::vector<std::uint16_t>>& replies() {
    static const auto r = read_round(kSeed);
    return r;
}

// A device after one round and its first snapshot, with an 801 buffer that
// holds the text exactly.
struct Ready {
    std::unique_ptr<BenchKTX6> dev = std::make_unique<BenchKTX6>();
    std::vector<char> out;
    Ready() {
        run_round(*dev, replies());
        out.resize(text_length(*dev));
    }
};

void BM_Round(benchmark::State& state) {
    QuietCout quiet;
    BenchKTX6 dev;
    const auto& r = replies();
    for (auto _ : state) benchmark::DoNotOptimize(run_round(dev, r));
}
BENCHMARK(BM_Round);

// The rebuild itself, the tree only: forced, then the address handed out
// (803); the 801 text is left for the first 801 that asks for it.
void BM_Rebuild(benchmark::State& state) {
    QuietCout quiet;
    Ready d;
    int written = 0;
    for (auto _ : state) {
        d.dev->forget_snapshot();
        benchmark::DoNotOptimize(snapshot(*d.dev, KTX6::kCodeSnapshotTree, d.out, written));
    }
}
BENCHMARK(BM_Rebuild);

// The first 801 after a completed round: rebuild, the compact text made,
// then copied out.
void BM_801_AfterRebuild(benchmark::State& state) {
    QuietCout quiet;
    Ready d;
    int written = 0;
    for (auto _ : state) {
        d.dev->forget_snapshot();
        benchmark::DoNotOptimize(snapshot(*d.dev, KTX6::kCodeSnapshotText, d.out, written));
        benchmark::ClobberMemory();
    }
    state.counters["text_bytes"] = static_cast<double>(d.out.size());
}
BENCHMARK(BM_801_AfterRebuild);

void BM_801_NothingNew(benchmark::State& state) {
    QuietCout quiet;
    Ready d;
    int written = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(snapshot(*d.dev, KTX6::kCodeSnapshotText, d.out, written));
        benchmark::ClobberMemory();
    }
    state.counters["text_bytes"] = static_cast<double>(d.out.size());
}
BENCHMARK(BM_801_NothingNew);

void BM_803(benchmark::State& state) {
    QuietCout quiet;
    Ready d;
    int written = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(snapshot(*d.dev, KTX6::kCodeSnapshotTree, d.out, written));
}
BENCHMARK(BM_803);

// The yardstick of 801 with nothing new: copying a text of the same size.
void BM_CopyText(benchmark::State& state) {
    QuietCout quiet;
    Ready d;
    const std::string text(d.out.size(), 'x');
    std::vector<char> out(text.size());
    for (auto _ : state) {
        std::memcpy(out.data(), text.data(), text.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.counters["text_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_CopyText);

// The compact writer over the tree alone: the text that the first 801 after
// a round makes, and what 801 with nothing new would cost if it made it again.
void BM_Serialise(benchmark::State& state) {
    QuietCout quiet;
    Ready d;
    for (auto _ : state) {
        std::string text = Json::FastWriter().write(d.dev->values());
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_Serialise);

// The plug-in's own compact text of the same tree, which 801 hands out: the
// writer's bytes without its list of names, its lookups and snprintf.
void BM_CompactText(benchmark::State& state) {
    QuietCout quiet;
    Ready d;
    for (auto _ : state) {
        std::string text = ktx6::compact_text(d.dev->values());
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_CompactText);

// The diagnostic line that every control call prints, into a dropped stream.
void BM_DiagLine(benchmark::State& state) {
    QuietCout quiet;
    for (auto _ : state) std::cout << "KTX6::DeviceIoControl " << 801 << '\n';
}
BENCHMARK(BM_DiagLine);

// The names of a rebuild and of a round's checks, formatted with the plug-in's
// own helpers as every rebuild and round once did; both are now made once per
// process, so these are what keeping them saves each time.
void BM_RebuildNames(benchmark::State& state) {
    std::size_t names = 0;
    for (auto _ : state) names = rebuild_names([](const std::string& s) {
        benchmark::DoNotOptimize(s.data());
    });
    state.counters["names"] = static_cast<double>(names);
}
BENCHMARK(BM_RebuildNames);

void BM_RoundNames(benchmark::State& state) {
    std::size_t names = 0;
    for (auto _ : state) names = round_names([](const std::string& s) {
        benchmark::DoNotOptimize(s.data());
    });
    state.counters["names"] = static_cast<double>(names);
}
BENCHMARK(BM_RoundNames);

// The benchmarks above are only worth their figures if the paths they time
// do what a round and a snapshot do: checked once before any is run.
bool paths_hold() {
    QuietCout quiet;
    bool ok = true;
    auto fail = [&ok](const char* what) {
        std::fprintf(stderr, "plugin_bench: %s\n", what);
        ok = false;
    };

    BenchKTX6 dev;
    support::Recorder rec;
    rec.keep = false;
    standin::attach(dev, &rec);
    if (run_round(dev, replies()) != 0) fail("the last reply did not end the round");
    if (rec.count(support::Recorder::Request) != ktx6::kPollPlan.size())
        fail("a round did not issue 31 requests");
    if (rec.count(support::Recorder::CheckBool) != 112) fail("a round did not make 112 checks");
    if (rec.count(support::Recorder::SendSP) != 1 || rec.count(support::Recorder::SaveHistory) != 1)
        fail("a round did not hand over its record once");
    standin::attach(dev, nullptr);

    std::vector<char> out(text_length(dev));
    int written = 0;
    if (snapshot(dev, KTX6::kCodeSnapshotText, out, written) != 0) fail("801 refused");
    const std::string first(out.data(), out.size());
    if (first != Json::FastWriter().write(dev.values()))
        fail("801 text is not the compact writer's text of the tree");

    // New replies in the same second as the last round: only a forced
    // rebuild may show them.
    run_round(dev, read_round(kSeed + 1));
    dev.forget_snapshot();
    std::vector<char> big(1 << 20);
    if (snapshot(dev, KTX6::kCodeSnapshotText, big, written) != 0) fail("801 refused");
    const std::string rebuilt(big.data(), static_cast<std::size_t>(written));
    if (rebuilt == first) fail("a forced rebuild did not publish the new round");
    if (rebuilt != Json::FastWriter().write(dev.values())) fail("rebuilt text differs from the tree");

    // A rebuild taken through 803 leaves the text to the next 801, which
    // must then still make it from the new tree.
    run_round(dev, read_round(kSeed + 2));
    dev.forget_snapshot();
    if (snapshot(dev, KTX6::kCodeSnapshotTree, big, written) != 0) fail("803 refused");
    if (snapshot(dev, KTX6::kCodeSnapshotText, big, written) != 0) fail("801 refused");
    const std::string after_803(big.data(), static_cast<std::size_t>(written));
    if (after_803 == rebuilt) fail("801 after a rebuild via 803 served the old text");
    if (after_803 != Json::FastWriter().write(dev.values()))
        fail("801 after a rebuild via 803 differs from the tree");
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!paths_hold()) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
