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

namespace {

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

void init_library() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

// libmosquitto's text for a code, with ours where it has none ("Unknown error.").
std::string reason_of(int rc, int keepalive) {
    if (rc == MOSQ_ERR_KEEPALIVE)
        return "no answer from the broker within the keepalive (" + std::to_string(keepalive) + " s)";
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
    const std::string text = mosquitto_strerror(rc);
    return text == "Unknown error." ? "libmosquitto error " + std::to_string(rc) : text;
}

std::string alarm_events(std::int64_t n) {
    return std::to_string(n) + (n == 1 ? " alarm event" : " alarm events");
}

}  // namespace

std::string topic_for(const Settings& s, std::uint32_t data_id, const char* kind) {
    return s.topic_prefix + "/" + std::to_string(data_id) + "/" + kind;
}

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

    void tell(const std::string& line) {
        if (cfg.notice) cfg.notice("mqtt: " + line);
    }

    // libmosquitto's thread: note what happened, wake the worker.
    static void on_connect(mosquitto*, void* self, int rc) {
        auto* me = static_cast<Impl*>(self);
        std::lock_guard<std::mutex> lock(me->mu);
        if (rc == 0) {
            me->connected = true;
            ++me->connections;
            me->last_error.clear();
        } else {
            me->last_error = mosquitto_connack_string(rc);
        }
        me->cv.notify_all();
    }
    static void on_disconnect(mosquitto*, void* self, int rc) {
        auto* me = static_cast<Impl*>(self);
        std::lock_guard<std::mutex> lock(me->mu);
        me->connected = false;
        if (rc != 0 && me->last_error.empty())
            me->last_error = reason_of(rc, me->cfg.settings.keepalive);
        me->cv.notify_all();
    }
    static void on_publish(mosquitto*, void* self, int mid) {
        auto* me = static_cast<Impl*>(self);
        std::lock_guard<std::mutex> lock(me->mu);
        me->acks.push_back(mid);
        me->cv.notify_all();
    }
    static void on_log(mosquitto*, void* self, int level, const char* text) {
        if (!(level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) || !text) return;
        auto* me = static_cast<Impl*>(self);
        std::lock_guard<std::mutex> lock(me->mu);
        me->last_error = text;
        ++me->log_errors;
    }

    bool setup(std::string& error) {
        init_library();
        const Settings& s = cfg.settings;
        where = (s.broker.host.find(':') != std::string::npos ? "[" + s.broker.host + "]"
                                                               : s.broker.host) +
                ":" + std::to_string(s.broker.port);
        snapshot_topic = topic_for(s, cfg.device.data_id, "snapshot");
        alarm_topic = topic_for(s, cfg.device.data_id, "alarm");
        status_topic = topic_for(s, cfg.device.data_id, "status");
        meta_topic = topic_for(s, cfg.device.data_id, "meta");
        if (!outbox.open(cfg.outbox_path, error, !cfg.outbox_checked)) return false;
        std::string ignored;  // the status says 0 waiting until a count works
        outbox.counts(cfg.device.data_id, counts, ignored);
        mosq = mosquitto_new(cfg.client_id.c_str(), true, this);
        if (!mosq) {
            error = "mqtt: cannot create the client";
            return false;
        }
        mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        // A snapshot is tens of kilobytes once a round: its last segment must
        // not wait for the previous one's ACK (Nagle against delayed ACK).
        mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
        const std::string will = offline_json(cfg.device, "");
        int rc = mosquitto_will_set(mosq, status_topic.c_str(), static_cast<int>(will.size()),
                                    will.data(), 1, true);
        if (rc == MOSQ_ERR_SUCCESS && !s.user.empty())
            rc = mosquitto_username_pw_set(mosq, s.user.c_str(),
                                           cfg.password.empty() ? nullptr : cfg.password.c_str());
        if (rc == MOSQ_ERR_SUCCESS && s.broker.tls) rc = set_tls(error);
        if (rc != MOSQ_ERR_SUCCESS) {
            if (error.empty()) error = "mqtt: " + std::string(mosquitto_strerror(rc));
            return false;
        }
        mosquitto_threaded_set(mosq, true);  // our own threads, not mosquitto_loop_start
        mosquitto_max_inflight_messages_set(mosq, kInFlightWindow + 4);
        mosquitto_connect_callback_set(mosq, on_connect);
        mosquitto_disconnect_callback_set(mosq, on_disconnect);
        mosquitto_publish_callback_set(mosq, on_publish);
        mosquitto_log_callback_set(mosq, on_log);
        return true;
    }

    int set_tls(std::string& error) {
        const Settings& s = cfg.settings;
        int rc = MOSQ_ERR_SUCCESS;
        if (!s.ca_file.empty()) {
            rc = mosquitto_tls_set(mosq, s.ca_file.c_str(), nullptr, nullptr, nullptr, nullptr);
            if (rc == MOSQ_ERR_INVAL) error = "mqtt: cannot read the MQTT CA file " + s.ca_file;
        } else {
            rc = mosquitto_int_option(mosq, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
            // libmosquitto refuses to reconnect with the system store alone
            // ("MOSQ_OPT_SSL_CTX_WITH_DEFAULTS used without specifying
            // cafile, capath or psk"): the store's folder named as the CA
            // path lets every later connection through.
            const std::string dir = system_ca_dir();
            if (rc == MOSQ_ERR_SUCCESS)
                rc = mosquitto_tls_set(mosq, nullptr, dir.c_str(), nullptr, nullptr, nullptr);
        }
        if (rc == MOSQ_ERR_SUCCESS && s.insecure) {
            // 0: SSL_VERIFY_NONE; the host name is not checked either.
            rc = mosquitto_tls_opts_set(mosq, 0, nullptr, nullptr);
            if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(mosq, true);
        }
        return rc;
    }

    // A broker that closes a TLS connection must not end the runner with
    // SIGPIPE: the two threads started here never take it (a write then
    // fails with EPIPE, which libmosquitto handles as a lost connection).
    static void start_threads(const std::shared_ptr<Impl>& self) {
        sigset_t pipe_only, before;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
        self->worker = std::thread([me = self.get()] { me->run(); });
        // It holds the state too: on the way out it may be left behind in a
        // connect() that takes its time.
        self->network = std::thread([self] { self->net_run(); });
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }

    // The network thread: connects, reconnects with backoff and runs
    // libmosquitto's loop; the broker being away is never an error here.
    void net_run() {
        const Settings& s = cfg.settings;
        Backoff backoff;
        SessionWatch watch;
        bool initialised = false, have_socket = false;
        bool unanswered = false;  // the last socket was given up for want of a CONNACK
        unsigned long seen = 0;   // connections accepted when last looked
        for (;;) {
            unsigned long logged = 0;
            {
                std::lock_guard<std::mutex> lock(mu);
                if (net_stop) break;
                logged = log_errors;
            }
            int rc = MOSQ_ERR_SUCCESS;
            std::string why;  // ours, when libmosquitto has none
            if (!have_socket) {
                rc = initialised ? mosquitto_reconnect(mosq)
                                 : mosquitto_connect(mosq, s.broker.host.c_str(), s.broker.port,
                                                     s.keepalive);
                if (rc == MOSQ_ERR_SUCCESS) {
                    have_socket = true;
                    initialised = true;
                    watch.opened(Clock::now());
                    std::lock_guard<std::mutex> lock(mu);
                    // The reason if no answer comes (any other replaces it),
                    // unless the last socket went unanswered too.
                    if (!unanswered)
                        last_error = "the broker took the connection but has not answered it yet";
                } else {
                    // Host and port are kept for mosquitto_reconnect.
                    if (rc != MOSQ_ERR_INVAL) initialised = true;
                    watch.failed();
                }
            }
            if (have_socket) {
                rc = mosquitto_loop(mosq, kLoopMs, 1);
                unanswered = false;
                if (rc == MOSQ_ERR_SUCCESS) {
                    if (!watch_turn(watch, backoff, seen)) continue;
                    unanswered = true;
                    // No CONNACK in time: give the socket up and try again.
                    why = "the broker took the connection but did not answer it within " +
                          std::to_string(kConnackWait.count()) + " s";
                    mosquitto_disconnect(mosq);
                    mosquitto_loop(mosq, 0, 1);  // writes the DISCONNECT, closes
                }
                have_socket = false;
                watch.closed(Clock::now());
            }
            std::unique_lock<std::mutex> lock(mu);
            // libmosquitto's own line (OpenSSL's reason, say) says more than its code.
            if (!why.empty())
                last_error = why;
            else if (log_errors == logged && rc != MOSQ_ERR_CONN_REFUSED)
                last_error = reason_of(rc, s.keepalive);
            cv.wait_for(lock, backoff.next(), [&] { return net_stop; });
        }
        std::lock_guard<std::mutex> lock(mu);
        net_done = true;
        cv.notify_all();
    }

    // After a turn of the loop that kept the socket: the connection's news
    // for the watch and the worker. True when CONNACK is overdue.
    bool watch_turn(SessionWatch& watch, Backoff& backoff, unsigned long& seen) {
        const auto now = Clock::now();
        std::lock_guard<std::mutex> lock(mu);
        if (connections != seen) {
            seen = connections;
            watch.accepted(now);
        }
        if (watch.stable(now)) backoff.reset();
        if (watch.taken_over() != taken_over) {
            taken_over = watch.taken_over();
            cv.notify_all();
        }
        return watch.connack_overdue(now);
    }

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

    // Into the outbox, oldest first, what it refused before and what came
    // since; a refusal keeps them in memory (bounded) for a later try.
    void take_alarms(bool last_try = false) {
        if (writes.failing()) {
            // Still bounded: the oldest go first, and are lost.
            const auto over = static_cast<std::int64_t>(unsaved.size()) - cfg.settings.outbox_max;
            for (std::int64_t i = 0; i < over; ++i) unsaved.pop_front();
            if (over > 0) lost += over;
        }
        if ((unsaved.empty() && unremoved.empty()) || (!last_try && !writes.may_try(Clock::now())))
            return;
        std::string error;
        while (!unremoved.empty() && outbox.remove(unremoved.back(), error)) unremoved.pop_back();
        while (unremoved.empty() && !unsaved.empty()) {
            const AlarmEvent& e = unsaved.front();
            OutboxRow row;
            if (!outbox.add(cfg.device.data_id, [&](std::int64_t seq) { return alarm_json(e, seq); },
                            cfg.settings.outbox_max, handed_up_to, row, error))
                break;
            unsaved.pop_front();
        }
        if (unremoved.empty() && unsaved.empty()) {
            if (writes.worked()) tell("the MQTT outbox " + cfg.outbox_path + " takes events again");
        } else {
            if (writes.failed(error, Clock::now()))
                tell(error + "; " + (unsaved.empty() ? "tried again" : "alarm events wait in memory"));
        }
        outbox.counts(cfg.device.data_id, counts, error);
    }

    void settle(const std::vector<int>& done) {
        std::string error;
        bool removed = false;
        for (int mid : done) {
            if (auto it = alarm_mids.find(mid); it != alarm_mids.end()) {
                // Left in the outbox it would go out again in the next run.
                if (!unremoved.empty() || !outbox.remove(it->second, error))
                    unremoved.push_back(it->second);
                alarm_mids.erase(it);
                removed = true;
            } else if (mid == snapshot_mid) {
                snapshot_mid = -1;
            } else if (mid == status_mid) {
                status_mid = -1;
            } else if (mid == offline_mid) {
                offline_done = true;
            }
        }
        if (removed) outbox.counts(cfg.device.data_id, counts, error);
    }

    std::string status_text() const {
        return status_last ? status_json(*status_last, counts)
                           : online_json(cfg.device, utc_now(), counts);
    }

    void send(unsigned long connection) {
        int rc = 0;
        if (announced != connection && status_mid < 0) {
            // A subscriber learns what the values are before any of them.
            if (!cfg.meta.empty()) publish(meta_topic, cfg.meta, 1, true, rc);
            // The will may stand in the retained status: say "online" again.
            if (status_wait) status_last = std::move(status_wait), status_wait.reset();
            const int mid = publish(status_topic, status_text(), 1, true, rc);
            if (queued(rc)) status_mid = mid, announced = connection;
        }
        if (status_wait && status_mid < 0) {
            status_last = std::move(status_wait);
            status_wait.reset();
            const int mid = publish(status_topic, status_text(), 1, true, rc);
            if (queued(rc)) status_mid = mid;
        }
        if (snapshot_wait && (cfg.settings.qos == 0 || snapshot_mid < 0)) {
            const int mid = publish(snapshot_topic, *snapshot_wait, cfg.settings.qos, true, rc);
            if (cfg.settings.qos == 0 ? rc == MOSQ_ERR_SUCCESS : queued(rc)) {
                snapshot_wait.reset();
                if (cfg.settings.qos == 1) snapshot_mid = mid;
            }
        }
        std::string error;
        std::vector<OutboxRow> rows;
        while (static_cast<int>(alarm_mids.size()) < kInFlightWindow &&
               reads.may_try(Clock::now())) {
            const int room = kInFlightWindow - static_cast<int>(alarm_mids.size());
            if (!outbox.next(cfg.device.data_id, handed_up_to, room, rows, error)) {
                if (reads.failed(error, Clock::now())) tell(error + "; tried again");
                break;
            }
            if (reads.worked()) tell("the MQTT outbox " + cfg.outbox_path + " is read again");
            if (rows.empty()) break;
            for (const OutboxRow& r : rows) {
                const int mid = publish(alarm_topic, r.payload, 1, false, rc);
                if (!queued(rc)) return;  // tried again on the next wake
                alarm_mids[mid] = r.id;
                handed_up_to = r.id;
            }
        }
    }

    bool drained() const {
        return unsaved.empty() && alarm_mids.empty() && !snapshot_wait && snapshot_mid < 0 &&
               !status_wait && status_mid < 0 && counts.waiting == 0;
    }

    void run() {
        std::unique_lock<std::mutex> lock(mu);
        for (;;) {
            // The stop itself wakes it once; then only what happens, the
            // deadline, or a turn for the outbox's retries.
            auto wake_at = Clock::now() + kWorkerTurn;
            if (stop_seen) wake_at = std::min(wake_at, stop_by);
            cv.wait_until(lock, wake_at, [&] {
                return (stopping && !stop_seen) || !alarms_in.empty() || snapshot_in ||
                       snapshot_text_in || status_in || !acks.empty() || connected != up ||
                       (connected && announced != connections) || (taken_over && !takeover_told);
            });
            std::deque<AlarmEvent> alarms;
            alarms.swap(alarms_in);
            if (snapshot_in) snapshot_wait = std::move(snapshot_in), snapshot_in.reset();
            std::optional<SnapshotText> snapshot_text;
            if (snapshot_text_in) snapshot_text = std::move(snapshot_text_in), snapshot_text_in.reset();
            if (status_in) status_wait = std::move(status_in), status_in.reset();
            std::vector<int> done;
            done.swap(acks);
            const bool now_up = connected;
            const unsigned long connection = connections;
            const std::string why = last_error;
            const bool leaving = stopping, taken = taken_over;
            const Clock::time_point deadline = stop_by;
            stop_seen = stopping;
            lock.unlock();

            if (snapshot_text) {
                std::string envelope;
                if (envelope_from_text(*snapshot_text, envelope)) snapshot_wait = std::move(envelope);
            }
            for (auto& e : alarms) unsaved.push_back(std::move(e));
            take_alarms();
            settle(done);
            note_link(now_up, why, taken);
            if (up) send(connection);

            if (leaving && (drained() || !up || Clock::now() >= deadline)) {
                leave(why);
                return;
            }
            lock.lock();
        }
    }

    // What the user hears of the connection: up, away for a while, back, or
    // taken over by another client with this id (said once; while it lasts
    // the drops it causes are not told one by one).
    void note_link(bool now_up, const std::string& why, bool taken) {
        if (taken && !takeover_told) {
            tell("another client with the id " + cfg.client_id + " took the session on " + where +
                 ": the broker drops this connection whenever the other connects; retrying with "
                 "backoff (give each runner its own --mqtt-client-id)");
            std::lock_guard<std::mutex> lock(mu);
            takeover_told = true;
        }
        if (now_up != up) {
            up = now_up;
            if (up) {
                if (!taken)
                    tell((outage_told ? "connected again to " : "connected to ") + where + " as " +
                         cfg.client_id);
                outage_told = false;
            } else {
                down_since = Clock::now();
            }
        }
        if (!up && !outage_told && !taken && Clock::now() - down_since > kQuietOutage) {
            tell("no connection to " + where + (why.empty() ? "" : " (" + why + ")") +
                 "; retrying, alarm events wait in the outbox");
            outage_told = true;
        }
    }

    // The end of the worker: events still only in memory get one more try,
    // those the outbox still refuses are lost and said to be.
    void leave(const std::string& why) {
        if (!unsaved.empty() || !unremoved.empty()) take_alarms(true);
        lost += static_cast<std::int64_t>(unsaved.size());
        unsaved.clear();
        if (lost > 0)
            tell(alarm_events(lost) + " lost, never taken into the outbox (" + writes.reason() + ")");
        if (!up)
            tell("leaving with no connection to " + where + (why.empty() ? "" : " (" + why + ")") +
                 "; " + std::to_string(counts.waiting) + " alarm events wait in the outbox " +
                 cfg.outbox_path);
        finish(up);
    }

    // On the way out: "offline" in place of the will, then a clean disconnect.
    void finish(bool connected_now) {
        if (connected_now) {
            int rc = 0;
            offline_mid = publish(status_topic, offline_json(cfg.device, utc_now()), 1, true, rc);
            const auto until = Clock::now() + kOfflineWait;
            std::unique_lock<std::mutex> lock(mu);
            while (!offline_done && Clock::now() < until) {
                cv.wait_until(lock, until, [&] { return !acks.empty() || !connected; });
                std::vector<int> done;
                done.swap(acks);
                lock.unlock();
                settle(done);
                lock.lock();
                if (!connected) break;
            }
        }
        mosquitto_disconnect(mosq);
        std::unique_lock<std::mutex> lock(mu);
        // The network thread writes the DISCONNECT; then it may end.
        if (connected_now) cv.wait_for(lock, kOfflineWait, [&] { return !connected; });
        net_stop = true;
        cv.notify_all();
    }
};

Forwarder::Forwarder(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<Forwarder> Forwarder::start(ForwarderConfig config, std::string& error) {
    auto impl = std::make_shared<Impl>();
    impl->cfg = std::move(config);
    if (impl->cfg.settings.broker.tls && impl->cfg.settings.insecure)
        impl->tell("warning: --mqtt-insecure: the broker's certificate is not checked; anyone "
                   "on the way can pose as the broker");
    if (!impl->setup(error)) return nullptr;
    Impl::start_threads(impl);
    return std::unique_ptr<Forwarder>(new Forwarder(std::move(impl)));
}

Forwarder::~Forwarder() { stop(); }

void Forwarder::snapshot(std::string envelope) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->snapshot_text_in.reset();
    impl_->snapshot_in = std::move(envelope);
    impl_->cv.notify_all();
}

void Forwarder::snapshot(SnapshotText snapshot) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->snapshot_in.reset();
    impl_->snapshot_text_in = std::move(snapshot);
    impl_->cv.notify_all();
}

void Forwarder::alarm(AlarmEvent event) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->alarms_in.push_back(std::move(event));
    impl_->cv.notify_all();
}

void Forwarder::status(StatusRecord status) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->status_in = std::move(status);
    impl_->cv.notify_all();
}

std::int64_t Forwarder::lost() const { return impl_ ? impl_->lost.load() : 0; }

void Forwarder::stop(std::chrono::milliseconds grace) {
    if (!impl_ || !impl_->worker.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        impl_->stopping = true;
        impl_->stop_by = Clock::now() + grace;
        impl_->cv.notify_all();
    }
    impl_->worker.join();
    std::unique_lock<std::mutex> lock(impl_->mu);
    if (impl_->cv.wait_for(lock, kNetworkExitWait, [&] { return impl_->net_done; })) {
        lock.unlock();
        impl_->network.join();
    } else {
        // Still in a connect(): it keeps its share of the state and ends on its own.
        lock.unlock();
        impl_->network.detach();
    }
}

}  // namespace ktx6mqtt
