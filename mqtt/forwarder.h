// One device's messages to the broker. The caller (the polling loop) only
// hands over plain data and never waits: a worker thread takes alarm events
// into the outbox and publishes, and a network thread runs libmosquitto's
// loop, reconnecting with the Modbus link's backoff.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "mqtt/payloads.h"
#include "mqtt/settings.h"

namespace ktx6mqtt {

// Alarm events handed to the connection at a time and not yet confirmed.
constexpr int kInFlightWindow = 20;

struct ForwarderConfig {
    Settings settings;
    std::string password;       // read from the password file; never logged
    std::string client_id;
    DeviceRef device;
    std::string outbox_path;
    bool outbox_checked = false;  // the caller ran PRAGMA quick_check on it already
    // Retained on PREFIX/DATA_ID/meta at each connection, before the status:
    // what the values of the snapshots are (meta_json). None when empty.
    std::string meta;
    // Lines for the user (connected, lost, refused...), from the forwarder's thread.
    std::function<void(const std::string&)> notice;
};

// PREFIX/DATA_ID/KIND
std::string topic_for(const Settings& settings, std::uint32_t data_id, const char* kind);

class Forwarder {
public:
    // Opens the outbox and starts connecting; returns at once, broker or not.
    static std::unique_ptr<Forwarder> start(ForwarderConfig config, std::string& error);
    ~Forwarder();
    Forwarder(const Forwarder&) = delete;
    Forwarder& operator=(const Forwarder&) = delete;

    // The round's envelope; only the newest waits while the broker is away.
    void snapshot(std::string envelope);
    // The same from the device's snapshot text: the envelope is made on the
    // forwarder's thread (parsing and writing ~900 values is the dearest
    // part of a publish), and only for the newest snapshot that goes out.
    void snapshot(SnapshotText snapshot);
    // Into the outbox, then to the broker in order.
    void alarm(AlarmEvent event);
    // The round's status; only the newest waits.
    void status(StatusRecord status);

    // Sends what waits while the broker is there, for at most `grace`, then
    // "offline" and a clean disconnect. Events still waiting stay in the outbox.
    // Events still only in memory are tried once more; those the outbox
    // would not take are lost, said in one line and counted in lost().
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(3));

    // Alarm events that never got into the outbox: pushed out of the memory
    // bound while it refused them, or still refused at stop().
    std::int64_t lost() const;

    struct Impl;

private:
    explicit Forwarder(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace ktx6mqtt
