/*
 * Feeds each polled device's rounds and alarms to an MQTT forwarder of its own. open settles the
 * shared password and outbox path first, then starts the forwarders one by one and hooks each to
 * its device's alarm events, so alarms flow without further calls. Snapshots and status need
 * after_round, called with the device whose round has just ended. stop ends the forwarders, and
 * the destructor calls it too; lost adds up their counts.
 */
#include "tools/ktx6-host/mqtt_output.h"

#include <json/reader.h>
#include <json/value.h>

#include "mqtt/forwarder.h"
#include "mqtt/payloads.h"

namespace ktx6host {

std::unique_ptr<MqttOutput> MqttOutput::open(const Options& opt, PolledList& polled,
                                             const std::vector<std::string>& signals,
                                             std::string& error) {
    std::vector<Polled*> devices;
    for (auto& p : polled) devices.push_back(p.get());
    return open(opt, devices, polled.size() > 1, signals, error);
}

std::unique_ptr<MqttOutput> MqttOutput::open(const Options& opt, const std::vector<Polled*>& polled,
                                             bool several, const std::vector<std::string>& signals,
                                             std::string& error) {
    // Waiting events go to the file named for MQTT, else to the history database, else to the
    // library's default path, which is asked for when both of the others are empty.
    std::string password, outbox = opt.mqtt.outbox.empty() ? opt.history : opt.mqtt.outbox;
    if (!opt.mqtt.password_file.empty() &&
        !ktx6mqtt::read_password(opt.mqtt.password_file, password, error))
        return nullptr;
    if (!opt.mqtt.ca_file.empty() && !ktx6mqtt::check_ca_file(opt.mqtt.ca_file, error))
        return nullptr;
    if (outbox.empty() && !ktx6mqtt::default_outbox_path(outbox, error)) return nullptr;
    std::unique_ptr<MqttOutput> out(new MqttOutput);
    out->raw_ = opt.raw;
    out->keys_ = opt.keys;
    for (auto& p : polled) {
        ktx6mqtt::ForwarderConfig config;
        config.settings = opt.mqtt;
        config.password = password;
        config.client_id = ktx6mqtt::client_id_for(opt.mqtt, p->bus.data_id, several);
        config.device = {p->bus.data_id, p->bus.unit};
        config.outbox_path = outbox;
        // The history's open has just run the same check on the whole file.
        config.outbox_checked = outbox == opt.history;
        config.notice = fail_line;
        config.meta = ktx6mqtt::meta_json(config.device, signals);
        auto forwarder = ktx6mqtt::Forwarder::start(std::move(config), error);
        if (!forwarder) return nullptr;
        // Taken before the forwarder is moved into devices_. The move hands over ownership and
        // leaves the object at its address, even when the vector grows, so the listener's copy of
        // this pointer goes on pointing at it.
        ktx6mqtt::Forwarder* f = forwarder.get();
        const Polled* device = p;
        p->events.listen([f, device](const AlarmEvent& event) {
            ktx6mqtt::AlarmEvent e;
            e.raised = event.raised;
            e.id = event.id;
            e.name = event.name;
            e.time = ktx6mqtt::utc_now();
            e.device = {device->bus.data_id, device->bus.unit};
            e.round = device->events.round;
            f->alarm(std::move(e));
        });
        out->devices_.push_back({p, std::move(forwarder)});
    }
    return out;
}

MqttOutput::~MqttOutput() { stop(); }

void MqttOutput::after_round(const Polled& p, const std::string& link_stats) {
    for (auto& d : devices_) {
        // Devices are matched by address, so p has to be the very object that open was given; a
        // copy of it would match nothing and send nothing.
        if (d.polled != &p) continue;
        const std::string now = ktx6mqtt::utc_now();
        const ktx6mqtt::DeviceRef ref{p.bus.data_id, p.bus.unit};
        // The envelope is made on the forwarder's thread, not in the round.
        if (p.bus.last == standin::Outcome::Ok && p.bus.fresh) {
            // The tree when the round took one: no text copied, none parsed.
            auto tree = p.bus.tree();
            const std::string text = tree ? std::string() : p.bus.snapshot;
            d.forwarder->snapshot(ktx6mqtt::SnapshotText{now, ref, p.round, text, raw_, keys_,
                                                         std::move(tree)});
        }
        ktx6mqtt::StatusRecord st;
        st.time = now;
        st.device = ref;
        st.round = p.round;
        st.round_completed = p.bus.last == standin::Outcome::Ok;
        st.last_outcome = standin::outcome_name(p.bus.last);
        const standin::BusCounters& c = p.bus.counters;
        // field is a pointer to member, so a counter added to kBusCounters shows up in the status
        // with no change here.
        for (const auto& counter : ktx6counters::kBusCounters)
            st.bus[counter.name] = Json::UInt64(c.*counter.field);
        // An empty string must not reach substr(1), which would throw, and a lone comma holds no
        // members. Otherwise the leading comma goes and braces come on: ,"reconnects":0 becomes
        // {"reconnects":0}.
        if (link_stats.size() > 1) {  // ",\"reconnects\":0,..."
            Json::Reader reader;
            reader.parse("{" + link_stats.substr(1) + "}", st.link, false);
        }
        d.forwarder->status(std::move(st));
    }
}

void MqttOutput::stop() {
    // After an explicit stop() the destructor's call is a second one, so Forwarder::stop has to
    // bear being called again.
    for (auto& d : devices_)
        if (d.forwarder) d.forwarder->stop();
}

std::int64_t MqttOutput::lost() const {
    std::int64_t n = 0;
    for (const auto& d : devices_)
        if (d.forwarder) n += d.forwarder->lost();
    return n;
}

}  // namespace ktx6host
