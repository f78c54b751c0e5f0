// A framework that still uses a device while the process exits: a static
// object of the host, made before main, drives the loaded plug-in during main
// and again from its destructor. Whatever the plug-in made while main ran is
// torn down before that destructor runs, so the checks' names and the
// snapshot read at exit show whether the plug-in kept anything in statics of
// its own. Exit status 0 when both runs agree; under ASan a use of freed
// memory aborts.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include <json/reader.h>
#include <json/value.h>

#include "acquisition/record.h"
#include "standin/events.h"
#include "standin/plugin_loader.h"
#include "support/recorder.h"

namespace {

struct Run {
    std::string checks;    // id, name and state of each check, one a line
    std::string snapshot;  // the 801 text
};

// One round from the cache with alarm 32 of side A set, then the snapshot.
Run drive(QelSPDevice& device) {
    support::Recorder rec;
    standin::attach(device, &rec);
    KTX6_Data_t record{};
    const std::uint16_t high_word = 0x8000;  // the alarm word's top bit: alarm 32
    std::memcpy(record.inline_alarm_a, &high_word, sizeof high_word);
    device.LoadFromCache(reinterpret_cast<const unsigned char*>(&record), sizeof record);
    Run run;
    for (const auto& c : rec.of(support::Recorder::CheckBool))
        run.checks += c.id1 + ' ' + c.name1 + ' ' + (c.flag ? '1' : '0') + '\n';
    std::string out(1 << 20, '\0');
    int written = 0;
    Json::Value tree;
    if (device.DeviceIoControl(801, nullptr, 0, &out[0], static_cast<int>(out.size()),
                               written) == 0 &&
        Json::Reader().parse(out.data(), out.data() + written, tree)) {
        tree.removeMember("更新时间");  // the time of the round, which moves on
        run.snapshot = tree.toStyledString();
    }
    standin::attach(device, nullptr);
    return run;
}

standin::DevicePtr make_device(const standin::PluginLoader& loader) {
    std::string error;
    standin::DevicePtr device = loader.create_device(error);
    if (!device) {
        std::fprintf(stderr, "exit probe: no device: %s\n", error.c_str());
        std::_Exit(2);
    }
    device->Init({}, 7, Json::Value());
    return device;
}

struct ExitProbe {
    standin::PluginLoader loader;
    standin::DevicePtr device;
    Run in_main;

    ~ExitProbe() {
        if (!device) return;
        // The device made during main, and one made now.
        const Run old_device = drive(*device);
        standin::DevicePtr fresh = make_device(loader);
        const Run new_device = drive(*fresh);
        int status = 0;
        for (const Run* r : {&old_device, &new_device}) {
            if (r->checks != in_main.checks) {
                std::fprintf(stderr, "exit probe: the checks at exit differ:\n%s\nduring main:\n%s",
                             r->checks.c_str(), in_main.checks.c_str());
                status = 1;
            }
        }
        // The old device's snapshot is the text made at its first 801, kept;
        // the new one rebuilds its tree at exit.
        if (new_device.snapshot != in_main.snapshot) {
            std::fprintf(stderr, "exit probe: the snapshot at exit differs (%zu bytes, %zu during main)\n",
                         new_device.snapshot.size(), in_main.snapshot.size());
            status = 1;
        }
        std::fflush(stderr);
        if (status) std::_Exit(status);
    }
};

ExitProbe probe;

}  // namespace

int main() {
    std::string error;
    if (!probe.loader.load(KTX6_PLUGIN_PATH, error)) {
        std::fprintf(stderr, "exit probe: %s\n", error.c_str());
        return 2;
    }
    // Its diagnostics go to standard output; ctest shows them only on failure.
    probe.device = make_device(probe.loader);
    probe.in_main = drive(*probe.device);
    const std::size_t lines =
        static_cast<std::size_t>(std::count(probe.in_main.checks.begin(), probe.in_main.checks.end(), '\n'));
    if (lines != 112 || probe.in_main.checks.find("406400201032 A面进线报警状态-接线错误 1\n") ==
                            std::string::npos ||
        probe.in_main.snapshot.size() < 10000) {
        std::fprintf(stderr, "exit probe: the run during main is not as expected (%zu checks):\n%s",
                     lines, probe.in_main.checks.c_str());
        return 1;
    }
    return 0;
}
