#include "mqtt/forwarder_impl.h"

namespace ktx6mqtt {

using namespace forwarder_detail;

void Forwarder::Impl::tell(const std::string& line) {
    if (cfg.notice) cfg.notice("mqtt: " + line);
}

// libmosquitto's thread: note what happened, wake the worker.
void Forwarder::Impl::on_connect(mosquitto*, void* self, int rc) {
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

void Forwarder::Impl::on_disconnect(mosquitto*, void* self, int rc) {
    auto* me = static_cast<Impl*>(self);
    std::lock_guard<std::mutex> lock(me->mu);
    me->connected = false;
    if (rc != 0 && me->last_error.empty())
        me->last_error = reason_of(rc, me->cfg.settings.keepalive);
    me->cv.notify_all();
}

void Forwarder::Impl::on_publish(mosquitto*, void* self, int mid) {
    auto* me = static_cast<Impl*>(self);
    std::lock_guard<std::mutex> lock(me->mu);
    me->acks.push_back(mid);
    me->cv.notify_all();
}

void Forwarder::Impl::on_log(mosquitto*, void* self, int level, const char* text) {
    if (!(level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) || !text) return;
    auto* me = static_cast<Impl*>(self);
    std::lock_guard<std::mutex> lock(me->mu);
    me->last_error = text;
    ++me->log_errors;
}

bool Forwarder::Impl::setup(std::string& error) {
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

int Forwarder::Impl::set_tls(std::string& error) {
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
void Forwarder::Impl::start_threads(const std::shared_ptr<Impl>& self) {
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
void Forwarder::Impl::net_run() {
    const Settings& s = cfg.settings;
    Backoff backoff;
    SessionWatch watch;
    bool initialised = false, have_socket = false;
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
                // The reason if no answer comes (any other replaces it). A
                // reason the last attempt left (OpenSSL's, say) is kept: the
                // outage is told once, and a retry racing the telling must
                // not put this guess in place of what is known.
                if (last_error.empty())
                    last_error = "the broker took the connection but has not answered it yet";
            } else {
                // Host and port are kept for mosquitto_reconnect.
                if (rc != MOSQ_ERR_INVAL) initialised = true;
                watch.failed();
            }
        }
        if (have_socket) {
            rc = mosquitto_loop(mosq, kLoopMs, 1);
            if (rc == MOSQ_ERR_SUCCESS) {
                if (!watch_turn(watch, backoff, seen)) continue;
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
bool Forwarder::Impl::watch_turn(SessionWatch& watch, Backoff& backoff, unsigned long& seen) {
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

// What the user hears of the connection: up, away for a while, back, or
// taken over by another client with this id (said once; while it lasts
// the drops it causes are not told one by one).
void Forwarder::Impl::note_link(bool now_up, const std::string& why, bool taken) {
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

// On the way out: "offline" in place of the will, then a clean disconnect.
void Forwarder::Impl::finish(bool connected_now) {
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

}  // namespace ktx6mqtt
