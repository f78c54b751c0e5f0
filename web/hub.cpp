/*
 * Numbers each published event, keeps the newest kKept and wakes the registered streams; since()
 * gives a reader what came after the id it names. Alarm events also go through log_alarm(), which
 * pairs a clearing with its raising through open_. One mutex guards all of this, but wake() is
 * called after its release, so a stream may call back into the hub.
 */
#include "web/hub.h"

#include <algorithm>
#include <sstream>

#include <json/reader.h>

#include "web/iso_time.h"

namespace web {

void EventHub::publish(const std::string& kind, const std::string& json) {
    std::vector<std::shared_ptr<Stream>> wake;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back({++last_, kind, json});
        if (events_.size() > kKept) events_.pop_front();
        if (kind == "alarm") log_alarm(json);
        auto gone = [&](const std::weak_ptr<Stream>& w) {
            auto s = w.lock();
            if (!s) return true;
            // The shared pointer keeps the stream alive until it is woken after the unlock.
            wake.push_back(s);
            return false;
        };
        streams_.erase(std::remove_if(streams_.begin(), streams_.end(), gone), streams_.end());
    }
    for (const auto& s : wake) s->wake();
}

// Under the lock.
void EventHub::log_alarm(const std::string& json) {
    Json::Value e;
    Json::CharReaderBuilder rb;
    std::string why;
    std::istringstream in(json);
    if (!Json::parseFromStream(rb, in, &e, &why) || !e.isObject()) return;
    const std::string key = e["unit"].asString() + "/" + e["id"].asString();
    const double at = unix_now();
    if (e["event"].asString() == "raised") {
        open_[key] = {e["time"].asString(), at};
    } else if (auto it = open_.find(key); it != open_.end()) {
        e["raised"] = it->second.first;
        // Both times come from this process's clock; max() hides a clock set back in between.
        e["lasted_s"] = std::max(0.0, at - it->second.second);
        open_.erase(it);
    }
    log_.push_back(std::move(e));
    if (log_.size() > kLog) log_.pop_front();
}

std::uint64_t EventHub::since(std::uint64_t after, std::vector<Event>& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A reader more than kKept events behind gets only those still kept.
    for (const Event& e : events_)
        if (e.id > after) out.push_back(e);
    return last_;
}

std::uint64_t EventHub::last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
}

Json::Value EventHub::log() {
    std::lock_guard<std::mutex> lock(mutex_);
    Json::Value v(Json::arrayValue);
    for (const Json::Value& e : log_) v.append(e);
    return v;
}

void EventHub::add(const std::shared_ptr<Stream>& stream) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopped_) streams_.push_back(stream);
}

void EventHub::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    streams_.clear();
}

}  // namespace web
