// Rounds on one thread while others ask for snapshots: every snapshot must
// show a single round, and (under ThreadSanitizer) nothing may race.
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include <json/reader.h>

#include "support/device_fixture.h"

namespace {

// Runs polling rounds on one thread while three others fetch and parse snapshots and a fourth asks
// for the address of the value tree. Before each round the poller sets every register in the map's
// ranges to one new number, so a snapshot mixing two rounds shows two numbers. Only the poller
// sets the stop flag that ends the other threads; the counters are atomic, and a mutex guards the
// collected texts and the first failure's reason.
void fill_all(ktx6sim::RegisterMap& map, std::uint16_t tag) {
    for (const auto& r : ktx6sim::kMapRanges)
        for (int i = 0; i < r.count; ++i) map.set(r.first + i, tag);
}

// A snapshot of a round whose every register held `tag` shows `tag` everywhere.
bool from_one_round(const Json::Value& tree, std::string& why) {
    if (!tree.isObject()) return true;  // before the first round
    const double tag = tree["柜内温度"].asDouble();
    const char* same[] = {"A面出线-第1路报警及开关状态", "B面出线-第24路开关量电压",
                          "A面出线-电流12", "B面出线7路回路数据-负荷百分比"};
    for (const char* name : same)
        if (tree[name].asDouble() != tag) {
            why = std::string(name) + " differs from the cabinet temperature";
            return false;
        }
    // Two registers joined into 32 bits, then rounded to float as the snapshot's value is: tag 257
    // gives 16843009, which a float holds as 16843008, so the unrounded sum would not match.
    const double pair = static_cast<float>(tag * 65536 + tag);
    if (tree["A面进线-A相电压"].asDouble() != pair || tree["B面进线-C相负载百分比3"].asDouble() != pair) {
        why = "incoming-line values of another round";
        return false;
    }
    return true;
}

}  // namespace

TEST_F(DeviceFixture, SnapshotsDuringRoundsShowOneRoundEach) {
    using Clock = std::chrono::steady_clock;
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    testing::internal::CaptureStdout();

    std::thread poller([&] {
        const auto end = Clock::now() + std::chrono::milliseconds(2500);
        // The bound keeps the 16-bit tag from wrapping, so no two rounds share a number.
        for (std::uint16_t tag = 1; Clock::now() < end && tag < 60000; ++tag) {
            fill_all(map, tag);
            if (standin::run_round(dev, instrument) == standin::Outcome::Ok) ++rounds;
        }
        stop = true;
    });

    std::atomic<int> snapshots{0}, bad{0};
    std::mutex why_mutex;
    std::string first_why;
    std::set<std::string> texts;
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&] {
            std::vector<char> buf(1 << 20);
            Json::Reader reader;
            while (!stop) {
                int written = 0;
                if (dev.DeviceIoControl(801, nullptr, 0, buf.data(), buf.size(), written) != 0) {
                    ++bad;
                    continue;
                }
                Json::Value tree;
                std::string why;
                if (!reader.parse(buf.data(), buf.data() + written, tree) ||
                    !from_one_round(tree, why)) {
                    std::lock_guard<std::mutex> lock(why_mutex);
                    // An empty reason means the parse failed: from_one_round is then skipped, and
                    // it gives a reason whenever it returns false.
                    if (first_why.empty()) first_why = why.empty() ? "text does not parse" : why;
                    ++bad;
                }
                {
                    std::lock_guard<std::mutex> lock(why_mutex);
                    texts.insert(tree["更新时间"].asString());
                }
                ++snapshots;
            }
        });
    readers.emplace_back([&] {
        while (!stop) {
            void* tree = nullptr;
            int written = 0;
            if (dev.DeviceIoControl(803, nullptr, 0, &tree, sizeof tree, written) != 0 ||
                tree != &dev.values_)
                ++bad;
        }
    });

    poller.join();
    for (auto& r : readers) r.join();
    // Ends the capture only after the joins, so that nothing the threads print escapes it.
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(bad, 0) << first_why;
    // Without a successful round, snapshots that are not objects would pass from_one_round and
    // nothing would have been compared.
    EXPECT_GT(rounds, 0);
    EXPECT_GT(snapshots, 0);
    EXPECT_GE(texts.size(), 2u) << "rounds in more than one second were published";
}
