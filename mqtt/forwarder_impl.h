// The forwarder's inside, shared by its two halves: forwarder_link.cpp (the
// connection: libmosquitto's callbacks and network thread, what the user
// hears of the broker, the way out) and forwarder.cpp (the worker: the
// outbox, what is published and confirmed, the public calls).
#pragma once

#include "mqtt/forwarder.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <mosquitto.h>

#include "mqtt/outbox.h"
#include "mqtt/retry.h"

namespace ktx6mqtt {
namespace forwarder_detail {

// How long one turn of the network loop waits for the socket; a publish
// from the worker wakes it at once.
constexpr int kLoopMs = 100;
// The network thread may sit in a connect() to a host that does not answer;
// on the way out it is not waited for longer than this.
constexpr auto kNetworkExitWait = std::chrono::seconds(2);
// How long the broker may be away before the user hears of it.
constexpr auto kQuietOutage = std::chrono::seconds(3);
// Waiting for "offline" to be confirmed on the way out.
constexpr auto kOfflineWait = std::chrono::seconds(1);
// How often a sleeping worker looks again (the outbox's retries).
constexpr auto kWorkerTurn = std::chrono::milliseconds(500);

inline void init_library() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

// libmosquitto's text for a code, with ours where it has none ("Unknown error.").
inline std::string reason_of(int rc, int keepalive) {
    if (rc == MOSQ_ERR_KEEPALIVE)
        return "no answer from the broker within the keepalive (" + std::to_string(keepalive) + " s)";
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
    const std::string text = mosquitto_strerror(rc);
    return text == "Unknown error." ? "libmosquitto error " + std::to_string(rc) : text;
}

inline std::string alarm_events(std::int64_t n) {
    return std::to_string(n) + (n == 1 ? " alarm event" : " alarm events");
}

}  // namespace forwarder_detail

struct Forwarder::Impl {
    ForwarderConfig cfg;
    std::string where;  // HOST:PORT, for the notices
    std::string snapshot_topic, alarm_topic, status_topic, meta_topic;
    mosquitto* mosq = nullptr;
    Outbox outbox;

    // Shared with the caller and libmosquitto's thread, under `mu`.
    std::mutex mu;
    std::condition_variable cv;
    std::deque<AlarmEvent> alarms_in;
    std::optional<std::string> snapshot_in;
    std::optional<SnapshotText> snapshot_text_in;
    std::optional<StatusRecord> status_in;
    std::vector<int> acks;
    bool connected = false;
    unsigned long connections = 0;  // CONNACKs accepted so far
    std::string last_error;
    unsigned long log_errors = 0;   // lines libmosquitto logged as errors
    bool taken_over = false;        // another client with this id keeps taking the session
    bool stopping = false;
    Clock::time_point stop_by{};
    std::atomic<std::int64_t> lost{0};

    bool net_stop = false;
    bool net_done = false;

    std::thread worker;
    std::thread network;

    // The worker's own.
    std::deque<AlarmEvent> unsaved;   // the outbox refused them; tried again
    std::vector<std::int64_t> unremoved;  // confirmed, but the outbox refused the delete
    Trouble writes, reads;            // of the outbox
    bool stop_seen = false;
    bool takeover_told = false;
    std::int64_t handed_up_to = 0;    // outbox ids handed to the connection
    std::map<int, std::int64_t> alarm_mids;
    std::optional<std::string> snapshot_wait;
    int snapshot_mid = -1;            // QoS 1 snapshot not yet confirmed
    std::optional<StatusRecord> status_wait;
    std::optional<StatusRecord> status_last;
    int status_mid = -1;
    int offline_mid = -1;
    bool offline_done = false;
    unsigned long announced = 0;      // connection for which "online" went out
    bool up = false;
    Clock::time_point down_since = Clock::now();
    bool outage_told = false;
    OutboxCounts counts;

    ~Impl() {
        if (mosq) mosquitto_destroy(mosq);
    }

    void tell(const std::string& line);

    static void on_connect(mosquitto*, void* self, int rc);
    static void on_disconnect(mosquitto*, void* self, int rc);
    static void on_publish(mosquitto*, void* self, int mid);
    static void on_log(mosquitto*, void* self, int level, const char* text);

    bool setup(std::string& error);

    int set_tls(std::string& error);

    static void start_threads(const std::shared_ptr<Impl>& self);

    void net_run();

    bool watch_turn(SessionWatch& watch, Backoff& backoff, unsigned long& seen);

    // QoS 1 messages stay with libmosquitto once it has given them a number,
    // connected or not (it sends them again on the next connection).
    static bool queued(int rc) { return rc == MOSQ_ERR_SUCCESS || rc == MOSQ_ERR_NO_CONN; }

    int publish(const std::string& topic, const std::string& payload, int qos, bool retain,
                int& rc) {
        int mid = -1;
        rc = mosquitto_publish(mosq, &mid, topic.c_str(), static_cast<int>(payload.size()),
                               payload.data(), qos, retain);
        return mid;
    }

    void take_alarms(bool last_try = false);

    void settle(const std::vector<int>& done);

    std::string status_text() const;

    void send(unsigned long connection);

    bool drained() const;

    void run();

    void note_link(bool now_up, const std::string& why, bool taken);

    void leave(const std::string& why);

    void finish(bool connected_now);
};

}  // namespace ktx6mqtt
