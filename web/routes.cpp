// The answers to plain requests: the page and its files, the API, /metrics
// and /healthz.
#include <algorithm>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>

#include <json/reader.h>
#include <json/value.h>

#include "catalogue/values.h"
#include "output/envelope.h"
#include "web/assets.h"
#include "web/core.h"
#include "web/alarm_view.h"
#include "web/page.h"
#include "web/site_page.h"
#include "web/status.h"

namespace web {

// False leaves `tree` untouched. True means only that there was a snapshot: text that does not
// parse gives a null tree, so callers must test the tree before they index it.
bool Source::snapshot_tree(int unit, Json::Value& tree) {
    std::string text;
    if (!snapshot(unit, text)) return false;
    Json::CharReaderBuilder rb;
    std::string why;
    std::istringstream is(text);
    if (!Json::parseFromStream(rb, is, &tree, &why)) tree = Json::Value();
    return true;
}

// Exact matches only, in order: the page, the embedded assets, then the handlers. Session takes
// /api/history, /api/energy and GET /events before it calls this, so of the event stream only HEAD
// comes here.
void Core::route(const Target& t, Reply& res) {
    if (t.path == "/") return guarded(&Core::serve_page, t, res);
    for (std::size_t i = 0; i < assets::kCount; ++i) {
        // The page template is one of these assets under the path "page"; having no leading slash,
        // it does not match an absolute request path.
        const assets::Asset& a = assets::kAll[i];
        if (t.path != a.path) continue;
        res.header("Cache-Control", "no-cache");
        res.set(200, std::string(reinterpret_cast<const char*>(a.data), a.size), a.type);
        return;
    }
    static const std::pair<const char*, Handler> kRoutes[] = {
        {"/chart.js", &Core::serve_chart},       {"/api/snapshot", &Core::serve_snapshot},
        {"/api/signals", &Core::serve_signals},  {"/api/status", &Core::serve_status},
        {"/api/catalogue", &Core::serve_catalogue}, {"/api/units", &Core::serve_units},
        {"/metrics", &Core::serve_metrics},      {"/healthz", &Core::serve_healthz},
        {"/events", &Core::serve_events_head},
    };
    for (const auto& [path, handler] : kRoutes)
        if (t.path == path) return guarded(handler, t, res);
    answer_error(res, 404, "no such page");
}

void Core::guarded(Handler handler, const Target& t, Reply& res) {
    try {
        (this->*handler)(t, res);
    } catch (...) {
        // The handler may have added headers or a body before it threw; a fresh Reply keeps them
        // out of the 500.
        res = Reply{};
        answer_error(res, 500, "internal error");
    }
}

// Built from the source's signals on the first call and kept, so later changes to that list do not
// show here. Concurrent callers wait for the first; if building throws, the next call tries again.
// The reference is good as long as the Core.
const std::vector<catalogue::Signal>& Core::described_signals() {
    std::call_once(described_once, [this] { described_list = described(source.signals()); });
    return described_list;
}

Json::Value Core::status_json(const Facts& facts) {
    Json::Value v = facts_json(facts);
    // Null tells the page that the chart script was loaded; a string is the reason it was not.
    v["chart"] = chart.empty() ? Json::Value(chart_missing) : Json::Value(Json::nullValue);
    v["log"] = hub.log();
    const auto& all = described_signals();
    for (Json::Value& u : v["units"]) describe_alarms(u["alarms"], all);
    describe_alarms(v["log"], all);
    return v;
}

// The page with the unit's snapshot in it: ?unit=N, ?lang=en|zh, ?circuit=A5.
// A site's first page lists its cabinets; ?unit=DATA_ID opens one.
void Core::serve_page(const Target& t, Reply& res) {
    // A `unit` of whatever value, even a bad one, leads past the site page to the fallback below.
    if (!t.param("unit") && source.facts().site) return serve_site_page(t, res);
    PageInput in;
    const std::string* lang = t.param("lang");
    in.lang = lang_from(lang ? *lang : "", lang_from(options.lang, Lang::En));
    in.facts = source.facts();
    const int first = in.facts.units.empty() ? 1 : in.facts.units.front().unit;
    in.unit = first;
    // The page falls back where /api/snapshot refuses: with units 1 and 2 polled, ?unit=9 and
    // ?unit=x both show unit 1. With no units none_of is true and the number is 1.
    if (!parse_unit(t, in.unit) ||
        std::none_of(in.facts.units.begin(), in.facts.units.end(),
                     [&](const UnitFacts& u) { return u.unit == in.unit; }))
        in.unit = first;
    if (const std::string* c = t.param("circuit")) in.circuit = *c;
    in.signals = &described_signals();
    in.history = source.keeps_history();
    in.energy_known = in.history && source.energy_known(in.unit, in.energy);
    in.status = status_json(in.facts);
    // The result is not needed: without a snapshot in.snapshot stays as it was and the page is
    // still rendered.
    source.snapshot_tree(in.unit, in.snapshot);
    std::string_view tmpl;
    for (std::size_t i = 0; i < assets::kCount; ++i)
        if (std::string_view(assets::kAll[i].path) == "page")
            tmpl = std::string_view(reinterpret_cast<const char*>(assets::kAll[i].data), assets::kAll[i].size);
    res.header("Cache-Control", "no-cache");
    res.set(200, render_page(tmpl, in), "text/html; charset=utf-8");
}

void Core::serve_site_page(const Target& t, Reply& res) {
    const std::string* lang = t.param("lang");
    const Lang l = lang_from(lang ? *lang : "", lang_from(options.lang, Lang::En));
    // One set of facts feeds both the cards and the banner, so their alarm counts agree.
    const Facts facts = source.facts();
    const Json::Value units = units_json(facts, source, described_signals());
    res.header("Cache-Control", "no-cache");
    res.set(200, render_site_page(units, status_json(facts), l), "text/html; charset=utf-8");
}

void Core::serve_units(const Target&, Reply& res) {
    res.set(200, json_text(units_json(source.facts(), source, described_signals())) + "\n", kJson);
}

void Core::serve_chart(const Target&, Reply& res) {
    if (chart.empty()) return res.set(404, chart_missing + "\n", kText);
    res.header("Cache-Control", "max-age=3600");
    res.set(200, chart, "application/javascript");
}

void Core::serve_snapshot(const Target& req, Reply& res) {
    Facts f = source.facts();
    int unit = f.units.empty() ? 1 : f.units.front().unit;
    // Three refusals, told apart by status: 400 for a value that is no unit id, 404 for a unit not
    // among the polled ones, 503 for a polled unit without a snapshot. With no parameter the first
    // unit stays chosen.
    if (!parse_unit(req, unit)) return answer_error(res, 400, "unit must be a unit id");
    if (std::none_of(f.units.begin(), f.units.end(),
                     [&](const UnitFacts& u) { return u.unit == unit; }))
        return answer_error(res, 404, "unit " + std::to_string(unit) + " is not polled");
    std::string text;
    if (!source.snapshot(unit, text))
        return answer_error(res, 503, "the device has no snapshot yet");
    res.set(200, std::move(text), kJson);
}

void Core::serve_signals(const Target&, Reply& res) {
    Json::Value v(Json::arrayValue);
    for (const std::string& s : source.signals()) v.append(s);
    res.set(200, json_text(v) + "\n", kJson);
}

void Core::serve_catalogue(const Target&, Reply& res) {
    // 15 digits: a scale of 0.1 reads 0.1.
    const Json::Value described = catalogue::catalogue_json(source.signals());
    res.set(200, ktx6out::compact_json(described, ktx6out::Digits::Rounded) + "\n", kJson);
}

void Core::serve_status(const Target&, Reply& res) {
    const Json::Value v = status_json(source.facts());
    res.set(200, json_text(v) + "\n", kJson);
}

void Core::serve_metrics(const Target&, Reply& res) {
    res.set(200, source.metrics(), "text/plain; version=0.0.4; charset=utf-8");
}

void Core::serve_healthz(const Target&, Reply& res) {
    std::string reason;
    // The status code alone tells a probe the outcome; the reason in the body is for people.
    if (healthy(source.facts(), reason))
        res.set(200, "ok\n", kText);
    else
        res.set(503, reason + "\n", kText);
}

// HEAD /events: what a GET would start, without the stream.
void Core::serve_events_head(const Target&, Reply& res) {
    res.header("Cache-Control", "no-cache");
    res.set(200, "", "text/event-stream");
}

}  // namespace web
