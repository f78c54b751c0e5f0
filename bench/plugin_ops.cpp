// One operation of the plug-in, run N times after the same set-up, for
// counting instructions under callgrind (a run with N = 0 is the baseline
// to subtract) and heap bytes under massif.
//
//   plugin_ops OP N
//     round        a polling round of pre-read replies, RoundDone included
//     rebuild      snapshot rebuild, the tree only, address handed out (803)
//     801-rebuild  the first 801 after a round: rebuild, text made and copied out
//     801-cached   801 with nothing new
//     803          803 with nothing new
//     copy         memcpy of a text the size of the 801 text
//     names        the member names of one rebuild, made apart from the tree
//     round-names  the identifiers and names of one round's 112 checks
//     facts        (N ignored) sizes of the device, its tree and its text
//     devices      N devices, each after one round and its first 801; with
//                  a third argument FILE, massif writes the heap as it stands
//                  then to FILE (a no-op outside valgrind)
#include <malloc.h>
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
#define VALGRIND_MONITOR_COMMAND(command) 0
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_device.h"

namespace {

using namespace ktx6bench;

// The caller's 801 buffer, outside the heap so that it is not counted as the device's.
char g_out[1 << 20];

int text_request(KTX6& dev, int& written) {
    return dev.DeviceIoControl(KTX6::kCodeSnapshotText, nullptr, 0, g_out, sizeof g_out,
                               written);
}
int tree_request(KTX6& dev, int& written) {
    return dev.DeviceIoControl(KTX6::kCodeSnapshotTree, nullptr, 0, g_out, sizeof g_out,
                               written);
}

// Keeps the compiler from dropping a result.
volatile int g_sink;

int usage() {
    std::fprintf(stderr,
                 "usage: plugin_ops round|rebuild|801-rebuild|801-cached|803|copy|names|round-names|facts N\n"
                 "       plugin_ops devices N [MASSIF-SNAPSHOT-FILE]\n");
    return 2;
}

std::size_t heap_in_use() { return mallinfo2().uordblks; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) return usage();
    const std::string op = argv[1];
    char* end = nullptr;
    const long n = std::strtol(argv[2], &end, 10);
    if (*end != '\0' || n < 0 || n > 1000000) return usage();

    QuietCout quiet;
    const auto replies = read_round(kSeed);
    int written = 0;

    if (op == "devices") {
        // One device made and dropped first, so that one-time allocations of
        // the libraries (time zone, locale, stream state) are in the baseline.
        {
            BenchKTX6 warm;
            run_round(warm, replies);
            text_request(warm, written);
        }
        const std::size_t before = heap_in_use();
        std::vector<std::unique_ptr<BenchKTX6>> devices;
        devices.reserve(static_cast<std::size_t>(n));
        for (long i = 0; i < n; ++i) {
            devices.push_back(std::make_unique<BenchKTX6>());
            run_round(*devices.back(), replies);
            g_sink = text_request(*devices.back(), written);
        }
        const std::size_t after = heap_in_use();
        std::printf("devices %ld: malloc in use %zu -> %zu bytes\n", n, before, after);
        if (argc == 4) {
            const std::string command = std::string("snapshot ") + argv[3];
            VALGRIND_MONITOR_COMMAND(command.c_str());
        }
        return 0;
    }

    BenchKTX6 dev;
    run_round(dev, replies);
    text_request(dev, written);
    const std::string text(static_cast<std::size_t>(written), 'x');

    if (op == "round") {
        for (long i = 0; i < n; ++i) g_sink = run_round(dev, replies);
    } else if (op == "rebuild") {
        for (long i = 0; i < n; ++i) {
            dev.forget_snapshot();
            g_sink = tree_request(dev, written);
        }
    } else if (op == "801-rebuild") {
        for (long i = 0; i < n; ++i) {
            dev.forget_snapshot();
            g_sink = text_request(dev, written);
        }
    } else if (op == "801-cached") {
        for (long i = 0; i < n; ++i) g_sink = text_request(dev, written);
    } else if (op == "803") {
        for (long i = 0; i < n; ++i) g_sink = tree_request(dev, written);
    } else if (op == "copy") {
        for (long i = 0; i < n; ++i) {
            std::memcpy(g_out, text.data(), text.size());
            __asm__ __volatile__("" : : "r"(g_out) : "memory");
        }
    } else if (op == "names") {
        for (long i = 0; i < n; ++i)
            rebuild_names([](const std::string& s) { g_sink = static_cast<int>(s.size()); });
    } else if (op == "round-names") {
        for (long i = 0; i < n; ++i)
            round_names([](const std::string& s) { g_sink = static_cast<int>(s.size()); });
    } else if (op == "facts") {
        const std::string made(g_out, static_cast<std::size_t>(written));
        std::size_t escapes = 0;
        for (std::size_t p = made.find("\\u"); p != std::string::npos; p = made.find("\\u", p + 6))
            ++escapes;
        std::printf("device_object_bytes %zu\n", sizeof(BenchKTX6));
        std::printf("text_bytes %zu\n", made.size());
        std::printf("text_escape_bytes %zu\n", 6 * escapes);
        std::printf("tree_members %u\n", dev.values().size());
        std::printf("alert_members %u\n", dev.values()["AlertArray"].size());
        std::printf("rebuild_names %zu\n", rebuild_names([](const std::string&) {}));
    } else {
        return usage();
    }
    std::fprintf(stderr, "%s x %ld, text %zu bytes\n", op.c_str(), n, text.size());
    return 0;
}
