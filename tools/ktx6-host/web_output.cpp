/*
 * Connects the polled devices to the web server. Construction builds a source over the devices,
 * then the server over that source, then hooks each device's alarm events; listening begins only
 * with start(). After that, each pass refreshes the source and publishes round events, while
 * alarms are published as they occur. The times at which alarms were raised are kept here and go
 * into the facts of the next pass.
 */
#include "tools/ktx6-host/web_output.h"

#include <cstdio>

#include <json/writer.h>

#include "output/envelope.h"
#include "tools/ktx6-host/prom_output.h"
#include "tools/ktx6-host/web_source.h"
#include "web/iso_time.h"
#include "web/server.h"

namespace ktx6host {

namespace {

class WebOutput : public Output {
public:
    WebOutput(const Options& opt, PolledList& polled, const standin::PluginLoader& plugin,
              const std::string& link, const standin::RoundTimes* pass)
        : pass_(pass) {
        web::Facts facts;
        facts.device = "KTX6";
        facts.link = link;
        facts.interval_s = opt.interval;
        std::vector<RunnerSource::Device> devices;
        for (auto& p : polled) {
            // Plain pointers into the polled entries, nothing copied. With the bus given, the
            // source can serve the tree of the last snapshot instead of parsing the device's text.
            devices.push_back({p->bus.unit, p->bus.data_id, p->device.get(), &p->bus});
            facts.units.push_back(unit_facts(*p));
        }
        source_ = std::make_unique<RunnerSource>(facts, devices, plugin, opt.history);
        web::ServerOptions so;
        so.host = opt.serve_host;
        so.port = opt.serve_port;
        so.lang = opt.lang_zh ? "zh" : "en";
        server_ = std::make_unique<web::Server>(*source_, so);
        for (auto& p : polled) {
            Polled* unit = p.get();
            unit->events.listen([this, unit](const AlarmEvent& e) { alarm(*unit, e); });
        }
    }

    bool start(const std::string& host, std::string& error) {
        if (!server_->start(error)) return false;
        const bool v6 = host.find(':') != std::string::npos;
        std::fprintf(stderr, "ktx6-host: web view on http://%s%s%s:%d/\n", v6 ? "[" : "",
                     host.c_str(), v6 ? "]" : "", server_->port());
        return true;
    }

    void show(const PolledList& polled) override {
        std::vector<web::UnitFacts> facts;
        bool link_up = true;
        for (const auto& p : polled) {
            facts.push_back(unit_facts(*p, &raised_[p->bus.unit]));
            // One unit whose last outcome is not "ok" marks the whole link as down; with no units
            // it stays up.
            link_up = link_up && facts.back().last_outcome == "ok";
        }
        // The source is updated before the events go out, so a page that asks for facts or metrics
        // on a round event gets those of this pass. Without pass times the median is given as 0.
        source_->update(facts, link_up, pass_ ? pass_->median_ms() : 0, prom_text(polled, pass_));
        for (const auto& f : facts) {
            if (f.round == 0) continue;  // the history's record, before any round
            Json::Value ev(Json::objectValue);
            ev["unit"] = f.unit;
            ev["round"] = static_cast<Json::UInt64>(f.round);
            ev["outcome"] = f.last_outcome;
            ev["time"] = web::iso_from_unix(web::unix_now());
            server_->publish("round", ktx6out::compact_json(ev));
        }
    }

    // Stopped before the members go, since the server answers its requests from source_.
    ~WebOutput() override { server_->stop(); }

private:
    // An alarm raised or cleared, as the page's event with its time.
    void alarm(const Polled& p, const AlarmEvent& e) {
        const std::string time = web::iso_from_unix(web::unix_now());
        auto& raised = raised_[p.bus.unit];
        // The map holds only alarms active now: clearing one erases its time, and raising it again
        // stores the new one. The event carries the same time string.
        if (e.raised) raised[e.id] = time;
        else raised.erase(e.id);
        server_->publish("alarm", web_alarm_json(p.bus.unit, time, e));
    }

    const standin::RoundTimes* pass_;
    std::unique_ptr<RunnerSource> source_;
    // Declared after source_, so it is destroyed first; it holds a reference to the source.
    std::unique_ptr<web::Server> server_;
    // Per unit, the time each active alarm was raised; the polling thread's alone.
    std::map<int, std::map<std::string, std::string>> raised_;
};

}  // namespace

std::unique_ptr<Output> start_web_output(const Options& options, PolledList& polled,
                                         const standin::PluginLoader& plugin,
                                         const std::string& link,
                                         const standin::RoundTimes* pass, std::string& error) {
    auto out = std::make_unique<WebOutput>(options, polled, plugin, link, pass);
    if (!out->start(options.serve_host, error)) return nullptr;
    return out;
}

}  // namespace ktx6host
