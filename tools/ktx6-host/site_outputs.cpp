/*
 * Gathers the cabinets polled on several buses into one set of outputs. Each attached cabinet has
 * a slot, found by data id, with its latest metrics samples, web facts, raised alarms and MQTT
 * forwarder; the bus threads refresh the slots, and publish_facts joins them into one text and one
 * list of facts. The private helpers that touch the slots expect the caller to hold mutex_, except
 * alarm(), which takes it itself. The history is opened first, cabinets are attached, start()
 * follows, and finish() comes once polling has ended.
 */
#include "tools/ktx6-host/site_outputs.h"

#include <climits>
#include <cstdio>

#include <json/writer.h>

#include "output/envelope.h"
#include "mqtt/settings.h"
#include "runner/devices.h"
#include "runner/runner_events.h"
#include "site/site.h"
#include "tools/ktx6-host/energy_command.h"
#include "tools/ktx6-host/plugin_path.h"
#include "tools/ktx6-host/prom_output.h"
#include "tools/ktx6-host/signal_names.h"
#include "tools/ktx6-host/web_source.h"
#include "web/iso_time.h"
#include "web/server.h"

namespace ktx6host {

namespace {

// A cabinet's facts as the web view keys them: by its data id, since unit
// ids repeat from bus to bus.
void as_cabinet(web::UnitFacts& f, const SiteCabinet& c, bool web_key) {
    f.bus = c.bus;
    f.cabinet = c.cabinet;
    f.bus_unit = c.unit;
    // The cast keeps the value while the web view is on, because attach() then refuses ids above
    // INT_MAX. Metrics pass false and keep the unit that prom_unit set.
    if (web_key) f.unit = static_cast<int>(c.data_id);
}

}  // namespace

bool site_output_options(const site::Site& s, Options& opt, std::string& error) {
    if (!s.serve.empty()) {
        std::string why;
        if (!web::parse_listen_address(s.serve, opt.serve_host, opt.serve_port, why)) {
            error = "serve: " + why;
            return false;
        }
        opt.serve = true;
    }
    if (!s.mqtt.empty() && !ktx6mqtt::set_option("mqtt", s.mqtt, opt.mqtt, error)) return false;
    // Unlike serve and mqtt, which leave the options alone when empty, these three overwrite what
    // was there even with an empty value. The check comes last, on the merged result.
    opt.history = s.history;
    opt.metrics_file = s.metrics_file;
    opt.interval = s.interval;
    return check_outputs(opt, error);
}

// Options and plug-in are held by reference, so both must outlive this object.
SiteOutputs::SiteOutputs(const Options& opt, const standin::PluginLoader& plugin, double interval)
    : opt_(opt), plugin_(plugin), interval_(interval), writer_(store_, fail_line) {
    writer_.keep_days(opt.history_keep_days);
    writer_.max_bytes(opt.history_max_bytes);
}

SiteOutputs::~SiteOutputs() {
    // Covers a teardown without finish(): the server must stop serving before the source and slots
    // it reads from are destroyed.
    if (server_) server_->stop();
}

bool SiteOutputs::open_history(std::string& error) {
    // From here on this path, not the option, tells the other methods whether there is a history;
    // before this call they act as if there were none.
    history_path_ = opt_.history;
    if (history_path_.empty()) return true;
    // The energy table beside the history is filled through the plug-in.
    install_energy_reader(opt_.plugin.empty() ? default_plugin_path() : opt_.plugin);
    return store_.open(history_path_, error);
}

bool SiteOutputs::replay(PolledList& polled, std::time_t& second, bool& shown, std::string& error) {
    // Set before the early return, so a run without a history reports success with nothing loaded
    // and nothing on show.
    second = 0;
    shown = false;
    if (history_path_.empty()) return true;
    return replay_history(store_, polled, true, second, shown, fail_line, error);
}

// Slots are held by pointer, so one stays in place when the vector grows; the result is good while
// the lock is held, as detach() may remove the slot afterwards.
SiteOutputs::Slot* SiteOutputs::find(std::uint32_t data_id) {
    for (auto& s : slots_)
        if (s->cabinet.data_id == data_id) return s.get();
    return nullptr;
}

bool SiteOutputs::attach(const SiteCabinet& c, std::string& error) {
    // With the web view on, 2147483647 is the last id accepted; without it, larger ids pass.
    if (opt_.serve && c.data_id > static_cast<std::uint32_t>(INT_MAX)) {
        error = "data id " + std::to_string(c.data_id) + ": the web view names a cabinet by a data id up to " +
                std::to_string(INT_MAX);
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    auto slot = std::make_unique<Slot>();
    slot->cabinet = c;
    // First samples and facts are made here, so the cabinet can be published before its first
    // round. The metrics labels keep the bus's unit id, and the web copy is then keyed by data id.
    web::PromUnit prom = prom_unit(*c.polled);
    as_cabinet(prom.facts, c, false);
    slot->prom = web::prom_samples(prom);
    slot->web = prom.facts;
    as_cabinet(slot->web, c, true);
    // Before start() the forwarder is left for start() to open. A failure here comes before the
    // listener and the slot are added, so the refused cabinet does not appear in the outputs.
    if (started_ && !start_mqtt(*slot, error)) return false;
    const std::uint32_t id = c.data_id;
    // The listener holds the id rather than the slot, so an event that comes after detach() finds
    // no slot and is dropped.
    c.polled->events.listen([this, id](const AlarmEvent& e) { alarm(id, e); });
    slots_.push_back(std::move(slot));
    if (started_) serve_devices();
    return true;
}

void SiteOutputs::detach(std::uint32_t data_id) {
    std::unique_ptr<Slot> gone;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = slots_.begin(); it != slots_.end(); ++it)
            if ((*it)->cabinet.data_id == data_id) {
                gone = std::move(*it);
                slots_.erase(it);
                break;
            }
        // The web view's device list is replaced before the return, since the caller may destroy
        // the device after that.
        if (started_) {
            serve_devices();
            publish_facts();
        }
    }
    // Its MQTT session's last events go out (a few seconds at most) without
    // holding up the other buses.
    if (!gone || !gone->mqtt) return;
    gone->mqtt->stop();
    std::lock_guard<std::mutex> lock(mutex_);
    // Added to a running total because the slot goes away here, and lost() can ask just the
    // forwarders still in slots.
    lost_mqtt_ += static_cast<std::uint64_t>(gone->mqtt->lost());
}

bool SiteOutputs::start_mqtt(Slot& slot, std::string& error) {
    if (!opt_.mqtt.enabled) return true;
    // One forwarder per cabinet, as for a bus of several units: each is the
    // session of one data id, with its own client id and its own will.
    slot.mqtt = MqttOutput::open(opt_, {slot.cabinet.polled}, true, signals_, error);
    return slot.mqtt != nullptr;
}

// The web view serves each cabinet's device under its data id.
void SiteOutputs::serve_devices() {
    if (!source_) return;
    std::vector<RunnerSource::Device> devices;
    // The list is rebuilt whole from the slots, so attaching and detaching need no separate
    // update. It holds plain pointers into the polled devices.
    for (const auto& s : slots_)
        devices.push_back({static_cast<int>(s->cabinet.data_id), s->cabinet.data_id,
                           s->cabinet.polled->device.get(), &s->cabinet.polled->bus});
    source_->set_devices(std::move(devices));
}

bool SiteOutputs::start(std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (opt_.mqtt.enabled) {
        signals_ = published_signals(plugin_, Json::Value(Json::objectValue), error);
        if (signals_.empty()) return false;
        for (auto& s : slots_)
            if (!start_mqtt(*s, error)) return false;
    }
    // Set even without a web view, because attach() goes by it to open the forwarder of a cabinet
    // added later.
    started_ = true;
    if (!opt_.serve) return true;
    web::Facts facts;
    facts.device = "KTX6";
    facts.link = "site of " + std::to_string(slots_.size()) + " cabinets";
    facts.interval_s = interval_;
    facts.site = true;
    source_ = std::make_unique<RunnerSource>(facts, std::vector<RunnerSource::Device>{}, plugin_, history_path_);
    // Devices and facts are in the source before the server starts, so the first request already
    // finds them.
    serve_devices();
    publish_facts();
    web::ServerOptions so;
    so.host = opt_.serve_host;
    so.port = opt_.serve_port;
    so.lang = opt_.lang_zh ? "zh" : "en";
    server_ = std::make_unique<web::Server>(*source_, so);
    if (!server_->start(error)) return false;
    // An IPv6 host has colons of its own, so it is put in brackets to keep the port apart.
    const bool v6 = opt_.serve_host.find(':') != std::string::npos;
    std::fprintf(stderr, "ktx6-host: web view on http://%s%s%s:%d/\n", v6 ? "[" : "", opt_.serve_host.c_str(),
                 v6 ? "]" : "", server_->port());
    return true;
}

void SiteOutputs::after_round(const Polled& p, const std::string& link_stats) {
    std::lock_guard<std::mutex> lock(mutex_);
    Slot* slot = find(p.bus.data_id);
    if (slot && slot->mqtt) slot->mqtt->after_round(p, link_stats);
}

void SiteOutputs::after_pass(const PolledList& polled, const std::string& bus,
                             const standin::RoundTimes& pass) {
    // The bus's own cabinets made ready outside the lock, which the other
    // buses wait for: their labels and alarm times copied first.
    struct Fresh {
        const Polled* polled;
        SiteCabinet cabinet;
        std::map<std::string, std::string> raised;
        web::PromSamples prom;
        web::UnitFacts web;
    };
    std::vector<Fresh> fresh;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The raised times are copied because alarm() can change them under the lock while the
        // facts are being made without it.
        for (const auto& p : polled)
            if (const Slot* slot = find(p->bus.data_id)) fresh.push_back({p.get(), slot->cabinet, slot->raised, {}, {}});
    }
    for (Fresh& f : fresh) {
        web::PromUnit prom = prom_unit(*f.polled);
        as_cabinet(prom.facts, f.cabinet, false);
        f.prom = web::prom_samples(prom);
        f.web = unit_facts(*f.polled, &f.raised);
        as_cabinet(f.web, f.cabinet, true);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    pass_ms_[bus] = pass.median_ms();
    for (Fresh& f : fresh)
        if (Slot* slot = find(f.cabinet.data_id)) {
            slot->prom = std::move(f.prom);
            slot->web = f.web;  // and f.web still for its event below
        }
    publish_facts();
    if (!server_) return;
    // Events follow publish_facts, so a page that fetches on an event finds this round's facts.
    for (const Fresh& f : fresh) {
        if (f.web.round == 0) continue;  // the history's record, before any round
        Json::Value ev(Json::objectValue);
        ev["unit"] = f.web.unit;
        ev["round"] = static_cast<Json::UInt64>(f.web.round);
        ev["outcome"] = f.web.last_outcome;
        ev["time"] = web::iso_from_unix(web::unix_now());
        server_->publish("round", ktx6out::compact_json(ev));
    }
}

// The Prometheus text of every cabinet to the metrics file and the web
// view, and the web view's facts. Under the lock.
void SiteOutputs::publish_facts() {
    if (opt_.metrics_file.empty() && !source_) return;
    std::vector<const web::PromSamples*> units;
    std::vector<web::UnitFacts> facts;
    // One cabinet whose last outcome is not "ok" makes the whole site's link count as down; with
    // no cabinets it stays up.
    bool link_up = true;
    for (const auto& s : slots_) {
        units.push_back(&s->prom);
        facts.push_back(s->web);
        link_up = link_up && s->web.last_outcome == "ok";
    }
    // Each bus has its own pass time: the series without labels is left out.
    const std::string text = web::join_prom(units);
    if (!opt_.metrics_file.empty()) {
        std::string why;
        const bool ok = write_file_atomically(opt_.metrics_file, text, why);
        if (!ok && !metrics_failed_) fail_line(why);  // once, not every pass
        // Cleared by a write that succeeds, so a later failure is reported again.
        metrics_failed_ = !ok;
    }
    double slowest = 0;
    // The site's pass time is its slowest bus: medians of 120 and 300 ms give 300.
    for (const auto& [name, ms] : pass_ms_) slowest = std::max(slowest, ms);
    if (source_) source_->update(facts, link_up, slowest, text);
}

void SiteOutputs::alarm(std::uint32_t data_id, const AlarmEvent& e) {
    std::lock_guard<std::mutex> lock(mutex_);
    Slot* slot = find(data_id);
    if (!slot) return;
    const std::string time = web::iso_from_unix(web::unix_now());
    // Raising an id again replaces its time with the newer one; clearing one that was not raised
    // changes nothing.
    if (e.raised) slot->raised[e.id] = time;
    else slot->raised.erase(e.id);
    if (!server_) return;
    server_->publish("alarm", web_alarm_json(data_id, time, e));
}

void SiteOutputs::finish() {
    // The web view serves from the devices: it stops before they go.
    if (server_) server_->stop();
    std::lock_guard<std::mutex> lock(mutex_);
    // Forwarders are stopped but stay in their slots, so lost() can still count what they dropped.
    for (auto& s : slots_)
        if (s->mqtt) s->mqtt->stop();
    if (!history_path_.empty()) writer_.finish();
}

std::uint64_t SiteOutputs::lost() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::uint64_t n = lost_mqtt_ + (history_path_.empty() ? 0 : writer_.lost());
    for (const auto& s : slots_)
        if (s->mqtt) n += static_cast<std::uint64_t>(s->mqtt->lost());
    return n;
}

}  // namespace ktx6host
