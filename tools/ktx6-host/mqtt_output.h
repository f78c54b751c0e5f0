// --mqtt: each polled device's snapshot, alarm events and status to a
// broker, through the MQTT library's forwarder (one per device).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/ktx6-host/options.h"
#include "runner/polled.h"

namespace ktx6mqtt {
class Forwarder;
}

namespace ktx6host {

class MqttOutput {
public:
    // Reads the password file, finds the outbox and starts one forwarder per
    // device; the devices' alarm events go to them from then on. Never waits
    // for the broker. nullptr and a reason when something can never work.
    // `signals` are the published names the meta topic describes.
    static std::unique_ptr<MqttOutput> open(const Options& options, PolledList& polled,
                                            const std::vector<std::string>& signals,
                                            std::string& error);
    // The same for some devices: `several` gives each client id its data id,
    // as for a bus of several units.
    static std::unique_ptr<MqttOutput> open(const Options& options, const std::vector<Polled*>& devices,
                                            bool several, const std::vector<std::string>& signals,
                                            std::string& error);
    ~MqttOutput();

    // After a device's round: its status, and its snapshot when the round
    // completed. `link_stats` is the link's own counters as JSON members.
    void after_round(const Polled& p, const std::string& link_stats);

    // What waits goes out while the broker is there (a few seconds at most),
    // then "offline".
    void stop();

    // Alarm events that never got into the outbox (after stop()).
    std::int64_t lost() const;

private:
    MqttOutput() = default;
    struct Device {
        const Polled* polled;
        std::unique_ptr<ktx6mqtt::Forwarder> forwarder;
    };
    std::vector<Device> devices_;
    bool raw_ = false;
    catalogue::Keys keys_ = catalogue::Keys::Id;
};

}  // namespace ktx6host
