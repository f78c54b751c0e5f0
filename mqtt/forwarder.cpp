/*
 * Publishes a device's snapshots, statuses and alarm events over MQTT from one worker thread. The
 * public methods only fill slots guarded by mu and wake the worker; run() empties the slots under
 * the lock and does the rest without it. For snapshots and statuses a newer one replaces one still
 * waiting, while alarm events are queued, stored in the outbox and removed from it once their
 * message is settled. stop() ends the worker first and then gives the network thread a limited
 * time.
 */
#include "mqtt/forwarder_impl.h"

namespace ktx6mqtt {

using namespace forwarder_detail;

// Prefix "plant", data_id 7 and kind "alarm" give plant/7/alarm.
std::string topic_for(const Settings& s, std::uint32_t data_id, const char* kind) {
    return s.topic_prefix + "/" + std::to_string(data_id) + "/" + kind;
}

// Into the outbox, oldest first, what it refused before and what came
// since; a refusal keeps them in memory (bounded) for a later try.
void Forwarder::Impl::take_alarms(bool last_try) {
    if (writes.failing()) {
        // Still bounded: the oldest go first, and are lost.
        const auto over = static_cast<std::int64_t>(unsaved.size()) - cfg.settings.outbox_max;
        // With outbox_max at 100 and 103 events held, 3 are dropped and counted as lost.
        for (std::int64_t i = 0; i < over; ++i) unsaved.pop_front();
        if (over > 0) lost += over;
    }
    // last_try skips the pause between retries, because leave() has no later turn to wait for.
    if ((unsaved.empty() && unremoved.empty()) || (!last_try && !writes.may_try(Clock::now())))
        return;
    std::string error;
    while (!unremoved.empty() && outbox.remove(unremoved.back(), error)) unremoved.pop_back();
    // Nothing new is added while a settled event still waits for its removal.
    while (unremoved.empty() && !unsaved.empty()) {
        const AlarmEvent& e = unsaved.front();
        OutboxRow row;
        // The payload carries the sequence number, which is known only inside add(), so the JSON
        // is built in a callback.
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

void Forwarder::Impl::settle(const std::vector<int>& done) {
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
            // -1 means none in flight, which lets send() publish the next snapshot.
            snapshot_mid = -1;
        } else if (mid == status_mid) {
            status_mid = -1;
        } else if (mid == offline_mid) {
            offline_done = true;
        }
    }
    if (removed) outbox.counts(cfg.device.data_id, counts, error);
}

std::string Forwarder::Impl::status_text() const {
    // status_last is kept after sending so that a new connection can repeat it; before the first
    // record a plain online message takes its place.
    return status_last ? status_json(*status_last, counts)
                       : online_json(cfg.device, utc_now(), counts);
}

void Forwarder::Impl::send(unsigned long connection) {
    int rc = 0;
    // Each new connection gets the meta data and the status again, but not while an earlier status
    // is still unsettled.
    if (announced != connection && status_mid < 0) {
        // A subscriber learns what the values are before any of them.
        if (!cfg.meta.empty()) publish(meta_topic, cfg.meta, 1, true, rc);
        // The will may stand in the retained status: say "online" again.
        if (status_wait) status_last = std::move(status_wait), status_wait.reset();
        const int mid = publish(status_topic, status_text(), 1, true, rc);
        // announced moves only when the status was queued, so a refused one is announced again on
        // a later turn.
        if (queued(rc)) status_mid = mid, announced = connection;
    }
    // One status is in flight at a time. An announcement queued just above has set status_mid, so
    // this step is then skipped.
    if (status_wait && status_mid < 0) {
        status_last = std::move(status_wait);
        status_wait.reset();
        const int mid = publish(status_topic, status_text(), 1, true, rc);
        if (queued(rc)) status_mid = mid;
    }
    // At QoS 0 no acknowledgement is awaited, so nothing holds the next snapshot back; otherwise
    // it waits for the one in flight, and a newer one may replace it meanwhile.
    if (snapshot_wait && (cfg.settings.qos == 0 || snapshot_mid < 0)) {
        const int mid = publish(snapshot_topic, *snapshot_wait, cfg.settings.qos, true, rc);
        // A snapshot that was not accepted stays in snapshot_wait for another try.
        if (cfg.settings.qos == 0 ? rc == MOSQ_ERR_SUCCESS : queued(rc)) {
            snapshot_wait.reset();
            if (cfg.settings.qos == 1) snapshot_mid = mid;
        }
    }
    std::string error;
    std::vector<OutboxRow> rows;
    while (static_cast<int>(alarm_mids.size()) < kInFlightWindow &&
           reads.may_try(Clock::now())) {
        // If the window were 20 with 15 messages unsettled, at most 5 rows would be asked for.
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
            // The message id leads settle() back to the row to remove. Both lines run only for a
            // queued event, so a refused one is not skipped by the next read.
            alarm_mids[mid] = r.id;
            handed_up_to = r.id;
        }
    }
}

bool Forwarder::Impl::drained() const {
    // While connected, the worker leaves before its deadline only when nothing waits in memory, in
    // the outbox or for an acknowledgement.
    return unsaved.empty() && alarm_mids.empty() && !snapshot_wait && snapshot_mid < 0 &&
           !status_wait && status_mid < 0 && counts.waiting == 0;
}

void Forwarder::Impl::run() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
        // The stop itself wakes it once; then only what happens, the
        // deadline, or a turn for the outbox's retries.
        auto wake_at = Clock::now() + kWorkerTurn;
        // Without this a stop with a short grace could overstay by up to a whole turn.
        if (stop_seen) wake_at = std::min(wake_at, stop_by);
        cv.wait_until(lock, wake_at, [&] {
            return (stopping && !stop_seen) || !alarms_in.empty() || snapshot_in ||
                   snapshot_text_in || status_in || !acks.empty() || connected != up ||
                   (connected && announced != connections) || (taken_over && !takeover_told);
        });
        std::deque<AlarmEvent> alarms;
        alarms.swap(alarms_in);
        // A moved-from optional still holds a value, so each slot is reset; otherwise the wait
        // above would return at once on every turn.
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
        // Callers can hand over more while the outbox and the publishing take their time. The
        // order below matters: alarms are stored before send() reads the outbox, and settled
        // messages first make room in its window.
        lock.unlock();

        if (snapshot_text) {
            std::string envelope;
            // The conversion runs here, off the caller's thread and outside the lock; if it fails,
            // a snapshot already waiting stays.
            if (envelope_from_text(*snapshot_text, envelope)) snapshot_wait = std::move(envelope);
        }
        for (auto& e : alarms) unsaved.push_back(std::move(e));
        take_alarms();
        settle(done);
        note_link(now_up, why, taken);
        if (up) send(connection);

        // With the link down nothing more can be sent, so waiting for the deadline would gain
        // nothing.
        if (leaving && (drained() || !up || Clock::now() >= deadline)) {
            leave(why);
            return;
        }
        lock.lock();
    }
}

// The end of the worker: events still only in memory get one more try,
// those the outbox still refuses are lost and said to be.
void Forwarder::Impl::leave(const std::string& why) {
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

Forwarder::Forwarder(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<Forwarder> Forwarder::start(ForwarderConfig config, std::string& error) {
    // Shared, because a network thread detached by stop() can outlive the Forwarder and still
    // needs this state.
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
    // Only one of the two snapshot slots may be filled: run() takes the text last, so an older
    // text would override this newer envelope.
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
    // A second call finds the worker already joined and returns, so the destructor may follow an
    // explicit stop().
    if (!impl_ || !impl_->worker.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        impl_->stopping = true;
        // Set under the same lock as stopping, so the worker cannot see the stop without its
        // deadline.
        impl_->stop_by = Clock::now() + grace;
        impl_->cv.notify_all();
    }
    // mu is released by now: the worker needs it to wake and see the stop, and joining with it
    // held would deadlock.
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
