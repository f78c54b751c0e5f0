// A bounded soak: rounds back to back while other threads ask for snapshots
// and issue writes. Run under ThreadSanitizer and AddressSanitizer too.
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <json/reader.h>

#include "support/device_fixture.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator replaces malloc's own bookkeeping.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
static std::size_t heap_in_use() { return __sanitizer_get_current_allocated_bytes(); }
#else
// Counts bytes currently allocated, so memory that malloc has been given back but still keeps for
// reuse does not look like growth.
static std::size_t heap_in_use() { return mallinfo2().uordblks; }
#endif

namespace {

using Clock = std::chrono::steady_clock;

// Every register but the two unpublished climate words holds the round's tag.
void fill_round(ktx6sim::RegisterMap& map, std::uint16_t tag) {
    // The writer thread addresses 426, so skipping 426 and 427 keeps its values apart from the
    // tags the readers compare.
    for (const auto& r : ktx6sim::kMapRanges)
        for (int i = 0; i < r.count; ++i)
            if (r.first + i != 426 && r.first + i != 427) map.set(r.first + i, tag);
}

struct Soak {
    DeviceFixture& f;
    std::atomic<bool> stop{false};
    // Not reset between runs, so the test's final checks cover the warm-up as well.
    std::atomic<long> snapshots{0}, inconsistent{0}, writes{0};

    // The threads capture this, so they must be joined before the Soak goes away; run() does that.
    void readers(std::vector<std::thread>& threads) {
        for (int t = 0; t < 3; ++t)
            threads.emplace_back([this] {
                std::vector<char> buf(1 << 20);
                Json::Reader reader;
                while (!stop) {
                    int written = 0;
                    // A nonzero result is retried and not counted as a snapshot.
                    if (f.dev.DeviceIoControl(801, nullptr, 0, buf.data(), buf.size(), written))
                        continue;
                    Json::Value tree;
                    reader.parse(buf.data(), buf.data() + written, tree);
                    if (tree.isObject()) {
                        // All three values must carry one round's tag: 7, 7, 7 passes, while 7, 7,
                        // 6 means the snapshot mixed two rounds. A missing key reads as 0 and so
                        // fails against a nonzero tag.
                        const double tag = tree["柜内温度"].asDouble();
                        if (tree["B面出线-第24路开关量电压"].asDouble() != tag ||
                            tree["A面出线1路回路数据-负荷百分比"].asDouble() != tag)
                            ++inconsistent;
                    }
                    ++snapshots;
                }
            });
        threads.emplace_back([this] {
            while (!stop) {
                void* tree = nullptr;
                int written = 0;
                f.dev.DeviceIoControl(803, nullptr, 0, &tree, sizeof tree, written);
                // Only the address is compared; the tree is not read here while rounds are
                // running.
                if (tree != &f.dev.values_) ++inconsistent;
            }
        });
        threads.emplace_back([this] {
            std::uint16_t n = 0;
            while (!stop) {
                // The first pass sends 0, then 1 and 2; the next sends 1, then 2 and 3. n wraps to
                // 0 after 65535.
                const std::uint16_t single[2] = {426, n++};
                const std::uint16_t multiple[3] = {426, n, static_cast<std::uint16_t>(n + 1)};
                int written = 0;
                f.dev.DeviceIoControl(206, single, sizeof single, nullptr, 0, written);
                f.dev.DeviceIoControl(210, multiple, sizeof multiple, nullptr, 0, written);
                // Counts attempts, since both results are ignored.
                writes += 2;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }

    // Runs rounds until `rounds` have been tried or `limit` has passed.
    long run(long rounds, std::chrono::milliseconds limit, std::uint16_t& tag) {
        std::vector<std::thread> threads;
        // Must come before readers(): an earlier run leaves stop true, and new threads would exit
        // at once.
        stop = false;
        readers(threads);
        const auto end = Clock::now() + limit;
        long done = 0;
        // The deadline is checked only between rounds, so a round already started may overrun it.
        for (long i = 0; i < rounds && Clock::now() < end; ++i) {
            // The caller's tag carries on across runs, so consecutive rounds always differ and a
            // mix of them shows.
            fill_round(f.map, ++tag);
            done += standin::run_round(f.dev, f.instrument) == standin::Outcome::Ok;
        }
        stop = true;
        // Joining also frees each reader's 1 MiB buffer before the caller measures the heap.
        for (auto& t : threads) t.join();
        return done;
    }
};

}  // namespace

TEST_F(DeviceFixture, SoakKeepsSnapshotsWholeAndMemoryFlat) {
    rec.keep = false;  // count the framework calls, keep no copies
    testing::internal::CaptureStdout();
    Soak soak{*this};
    std::uint16_t tag = 0;
    // Lets one-time allocations happen before the baseline is taken.
    const long warm = soak.run(100, std::chrono::seconds(30), tag);
    const std::size_t after_warm_up = heap_in_use();
    const long more = soak.run(200000, std::chrono::milliseconds(3000), tag);
    const std::size_t at_end = heap_in_use();
    testing::internal::GetCapturedStdout();

    EXPECT_GT(warm, 0);
    EXPECT_GT(more, 0);
    EXPECT_GT(soak.snapshots, 0);
    EXPECT_GT(soak.writes, 0);
    EXPECT_EQ(soak.inconsistent, 0);
    // The 65536 bytes of slack cover the whole second run: a 16-byte leak per round would exceed
    // them after 4096 rounds.
    EXPECT_LE(at_end, after_warm_up + 64 * 1024)
        << "heap grew from " << after_warm_up << " to " << at_end << " bytes over " << more
        << " rounds";
    std::printf("soak: %ld + %ld rounds, %ld snapshots, %ld writes, heap %zu -> %zu bytes\n", warm,
                more, soak.snapshots.load(), soak.writes.load(), after_warm_up, at_end);
}
