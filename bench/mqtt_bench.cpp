// What --mqtt costs a round: the polling thread's publish work (CPU), the
// whole process's CPU per round, and the time from the end of a round to the
// snapshot's arrival at a subscriber, against a mosquitto on the loopback.
//
//   mqtt_bench PORT MODE ROUNDS INTERVAL_MS
//     MODE none: rounds and their 801 text only, as the runner without --mqtt
//          qos0, qos1: the same, then the envelope, the status record and the
//          hand-over to the forwarder, as the runner does with --mqtt-qos 0|1
//
// The subscriber is a child process (forked before any thread starts), so
// that its CPU is not the publisher's; both stamp CLOCK_REALTIME. Prints one
// line of JSON.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <json/reader.h>
#include <mosquitto.h>

#include "bench/bench_device.h"
#include "mqtt/forwarder.h"
#include "mqtt/payloads.h"

namespace {

using namespace ktx6bench;

std::int64_t now_ns(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

double cpu_s() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

// The child: every snapshot's round and its arrival time, one line each on `fd`.
[[noreturn]] void subscribe(int port, int ready_fd, int fd, unsigned long rounds) {
    mosquitto_lib_init();
    struct State {
        int fd;
        int ready;
        unsigned long rounds, seen = 0;
    } st{fd, ready_fd, rounds};
    mosquitto* m = mosquitto_new(nullptr, true, &st);
    mosquitto_connect_callback_set(m, [](mosquitto* mq, void*, int) {
        mosquitto_subscribe(mq, nullptr, "bench/+/snapshot", 1);
    });
    mosquitto_subscribe_callback_set(m, [](mosquitto*, void* s, int, int, const int*) {
        auto* me = static_cast<State*>(s);
        if (write(me->ready, "r", 1) != 1) std::_Exit(3);
    });
    mosquitto_message_callback_set(m, [](mosquitto* mq, void* s, const mosquitto_message* msg) {
        auto* me = static_cast<State*>(s);
        const std::int64_t at = now_ns(CLOCK_REALTIME);
        if (msg->retain) return;  // the previous run's, handed out on subscribing
        const char* p = static_cast<const char*>(msg->payload);
        const char* r = static_cast<const char*>(memmem(p, static_cast<std::size_t>(msg->payloadlen),
                                                        "\"round\":", 8));
        if (!r) return;
        char line[64];
        const int n = std::snprintf(line, sizeof line, "%lu %lld\n", std::strtoul(r + 8, nullptr, 10),
                                    static_cast<long long>(at));
        if (write(me->fd, line, static_cast<std::size_t>(n)) != n) std::_Exit(3);
        if (++me->seen == me->rounds) mosquitto_disconnect(mq);
    });
    if (mosquitto_connect(m, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) std::_Exit(2);
    mosquitto_loop_forever(m, 1000, 1);
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: mqtt_bench PORT none|qos0|qos1 ROUNDS INTERVAL_MS\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const std::string mode = argv[2];
    const unsigned long rounds = std::strtoul(argv[3], nullptr, 10);
    const auto interval = std::chrono::milliseconds(std::atoi(argv[4]));
    const bool mqtt = mode != "none";

    int ready[2], arrivals[2];
    if (pipe(ready) != 0 || pipe(arrivals) != 0) return 1;
    pid_t child = -1;
    if (mqtt) {
        child = fork();
        if (child == 0) {
            close(ready[0]);
            close(arrivals[0]);
            subscribe(port, ready[1], arrivals[1], rounds);
        }
        close(ready[1]);
        close(arrivals[1]);
        char c;
        if (read(ready[0], &c, 1) != 1) return 1;
    }

    QuietCout quiet;
    BenchKTX6 dev;
    dev.Init(std::weak_ptr<QelController>(), 1, Json::Value(Json::objectValue));
    const auto replies = read_round(1);
    std::vector<char> buffer(1 << 20);
    std::string text;

    // What making one envelope costs, on whichever thread makes it.
    double envelope_us = 0;
    {
        run_round(dev, replies);
        int written = 0;
        dev.DeviceIoControl(KTX6::kCodeSnapshotText, nullptr, 0, buffer.data(),
                            static_cast<int>(buffer.size()), written);
        const ktx6mqtt::SnapshotText probe{ktx6mqtt::utc_now(), {1, 1}, 1,
                                           std::string(buffer.data(), static_cast<std::size_t>(written))};
        std::vector<double> us;
        std::string envelope;
        for (int i = 0; i < 21; ++i) {
            const std::int64_t a = now_ns(CLOCK_THREAD_CPUTIME_ID);
            ktx6mqtt::envelope_from_text(probe, envelope);
            us.push_back(static_cast<double>(now_ns(CLOCK_THREAD_CPUTIME_ID) - a) / 1000.0);
        }
        envelope_us = quantile(us, 0.5);
    }

    std::unique_ptr<ktx6mqtt::Forwarder> fwd;
    if (mqtt) {
        ktx6mqtt::ForwarderConfig c;
        c.settings.enabled = true;
        c.settings.broker.host = "127.0.0.1";
        c.settings.broker.port = port;
        c.settings.topic_prefix = "bench";
        c.settings.qos = mode == "qos1" ? 1 : 0;
        c.client_id = "ktx6-bench-" + std::to_string(getpid());
        c.device = {1, 1};
        char tmpl[] = "/tmp/ktx6-mqtt-bench-XXXXXX";
        const int fd = mkstemp(tmpl);
        if (fd < 0) return 1;
        close(fd);
        c.outbox_path = tmpl;
        std::string error;
        fwd = ktx6mqtt::Forwarder::start(std::move(c), error);
        unlink(tmpl);  // the open connection keeps it
        if (!fwd) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // connected
    }

    std::vector<double> round_us, publish_us;
    std::map<unsigned long, std::int64_t> ended;
    const double cpu_before = cpu_s();
    auto next = std::chrono::steady_clock::now();
    for (unsigned long r = 1; r <= rounds; ++r) {
        std::this_thread::sleep_until(next);
        next += interval;
        // The round and its 801 text, as the runner fetches it every round.
        dev.forget_snapshot();
        const std::int64_t t0 = now_ns(CLOCK_THREAD_CPUTIME_ID);
        run_round(dev, replies);
        int written = 0;
        dev.DeviceIoControl(KTX6::kCodeSnapshotText, nullptr, 0, buffer.data(),
                            static_cast<int>(buffer.size()), written);
        text.assign(buffer.data(), static_cast<std::size_t>(written));
        const std::int64_t t1 = now_ns(CLOCK_THREAD_CPUTIME_ID);
        round_us.push_back(static_cast<double>(t1 - t0) / 1000.0);
        if (!mqtt) continue;
        ended[r] = now_ns(CLOCK_REALTIME);
        // What the runner does with --mqtt after a completed round.
        const std::string time = ktx6mqtt::utc_now();
        fwd->snapshot(ktx6mqtt::SnapshotText{time, {1, 1}, r, text});
        ktx6mqtt::StatusRecord st;
        st.time = time;
        st.device = {1, 1};
        st.round = r;
        st.round_completed = true;
        st.last_outcome = "ok";
        st.bus["requests"] = Json::UInt64(31 * r);
        st.bus["replies"] = Json::UInt64(31 * r);
        fwd->status(std::move(st));
        publish_us.push_back(static_cast<double>(now_ns(CLOCK_THREAD_CPUTIME_ID) - t1) / 1000.0);
    }
    std::vector<double> latency_ms;
    if (mqtt) {
        // Arrivals come in while the last rounds run. A snapshot that the
        // forwarder coalesced away never arrives: the child is given 2 s.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        int status = 0;
        while (waitpid(child, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                kill(child, SIGKILL);
                waitpid(child, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::string got;
        char buf[4096];
        for (ssize_t n; (n = read(arrivals[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
        std::istringstream in(got);
        unsigned long r;
        long long at;
        while (in >> r >> at)
            if (auto it = ended.find(r); it != ended.end())
                latency_ms.push_back(static_cast<double>(at - it->second) / 1e6);
    }
    const double cpu = cpu_s() - cpu_before;
    if (fwd) fwd->stop();
    std::printf("{\"mode\":\"%s\",\"rounds\":%lu,\"round_cpu_us_median\":%.1f,"
                "\"publish_cpu_us_median\":%.1f,\"publish_cpu_us_p99\":%.1f,"
                "\"process_cpu_us_per_round\":%.1f,\"arrived\":%zu,"
                "\"latency_ms_median\":%.3f,\"latency_ms_p99\":%.3f,\"snapshot_bytes\":%zu,"
                "\"envelope_cpu_us\":%.1f}\n",
                mode.c_str(), rounds, quantile(round_us, 0.5), quantile(publish_us, 0.5),
                quantile(publish_us, 0.99), cpu * 1e6 / static_cast<double>(rounds),
                latency_ms.size(), quantile(latency_ms, 0.5), quantile(latency_ms, 0.99),
                text.size(), envelope_us);
    return 0;
}
