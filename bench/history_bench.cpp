// The history's writing side on a file some days old: a round's save, the
// size query and the prune steps that keep the file within its bounds
// (HistoryWriter::kPruneStep rows for each bound after a save), against a
// whole backlog deleted at once, as a bound new to a full file would do it.
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "history/history.h"

namespace {

using ktx6host::HistoryStore;
using ktx6host::SaveResult;

constexpr int kRows = 20000;     // 93 MB: 2.3 days of one unit at a 10 s interval
constexpr int kBacklog = 10000;  // rows a bound finds over it on a full file
constexpr std::int64_t kBase = 1577836800000LL;  // 2020-01-01, 10 s between rows

// One file for the whole run, in $TMPDIR; rows added back after each deletion.
class File {
public:
    File() : record_(4491, 0x5a) {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "ktx6-history-bench-XXXXXX").string();
        dir_ = mkdtemp(tmpl.data());
        std::string error;
        if (!store_.open(dir_ + "/h.db", error)) {
            std::fprintf(stderr, "history_bench: %s\n", error.c_str());
            std::exit(1);
        }
        add(kRows);
    }
    ~File() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    HistoryStore& store() { return store_; }
    // `n` rows, each 10 s after the last; `at` instead: all at that time.
    void add(int n, const std::string& at = "") {
        std::string error;
        for (int i = 0; i < n; ++i) {
            const std::string when = at.empty() ? ktx6host::utc_text(kBase + next_++ * 10000) : at;
            if (store_.save(1, record_.data(), record_.size(), error, when) != SaveResult::Saved) {
                std::fprintf(stderr, "history_bench: %s\n", error.c_str());
                std::exit(1);
            }
        }
    }
    void save_one() { add(1); }

private:
    std::string dir_;
    HistoryStore store_;
    std::vector<unsigned char> record_;
    std::int64_t next_ = 0;
};

File& file() {
    static File f;
    return f;
}

void check(std::int64_t deleted, std::int64_t wanted) {
    if (deleted != wanted) {
        std::fprintf(stderr, "history_bench: deleted %lld rows, not %lld\n",
                     static_cast<long long>(deleted), static_cast<long long>(wanted));
        std::exit(1);
    }
}

// A round's insert of its record: what a prune step is weighed against.
void BM_Save(benchmark::State& state) {
    File& f = file();
    for (auto _ : state) f.save_one();
    std::string error;
    f.store().prune_oldest(static_cast<std::size_t>(state.iterations()), error);
}
BENCHMARK(BM_Save)->Unit(benchmark::kMicrosecond);

// The pages in use, read after every save while --history-max-size is set.
void BM_UsedBytes(benchmark::State& state) {
    std::string error;
    for (auto _ : state) benchmark::DoNotOptimize(file().store().used_bytes(error));
}
BENCHMARK(BM_UsedBytes)->Unit(benchmark::kMicrosecond);

// A step of the size bound: the N rows saved first.
void BM_PruneOldest(benchmark::State& state) {
    File& f = file();
    const auto n = static_cast<std::size_t>(state.range(0));
    std::string error;
    for (auto _ : state) {
        state.PauseTiming();
        f.add(static_cast<int>(n));
        state.ResumeTiming();
        check(f.store().prune_oldest(n, error), static_cast<std::int64_t>(n));
    }
}
BENCHMARK(BM_PruneOldest)->Arg(1)->Arg(32)->Arg(256)->Unit(benchmark::kMicrosecond);

// A step of the age bound: the N earliest rows saved before the cutoff.
void BM_PruneBefore(benchmark::State& state) {
    File& f = file();
    const auto n = static_cast<std::size_t>(state.range(0));
    std::string error;
    for (auto _ : state) {
        state.PauseTiming();
        f.add(static_cast<int>(n));
        state.ResumeTiming();
        check(f.store().prune_before("2030-01-01T00:00:00.000Z", n, error),
              static_cast<std::int64_t>(n));
    }
}
BENCHMARK(BM_PruneBefore)->Arg(1)->Arg(32)->Arg(256)->Unit(benchmark::kMicrosecond);

// The backlog in one statement, as the age bound deleted it before its steps.
void BM_WholeBacklog(benchmark::State& state) {
    File& f = file();
    std::string error;
    for (auto _ : state) {
        state.PauseTiming();
        f.add(kBacklog, "2019-06-01T00:00:00.000Z");
        state.ResumeTiming();
        check(f.store().prune_before("2020-01-01T00:00:00.000Z", 1u << 30, error), kBacklog);
    }
}
BENCHMARK(BM_WholeBacklog)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    file();  // its 20,000 rows before any timing starts
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
