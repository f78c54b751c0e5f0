// The events of the last rounds, for the open /events streams, and the alarm
// log the page shows. Publishing appends under a short lock and wakes each
// stream, which writes on its own: it never waits for a client.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

namespace web {

// An open event stream, woken from any thread when events are new.
class Stream {
public:
    virtual ~Stream() = default;
    virtual void wake() = 0;
};

class EventHub {
public:
    struct Event {
        std::uint64_t id;
        std::string kind, json;
    };

    // `json`: the event's data on one line. An alarm event also goes to the
    // log; a cleared one there gains when it was raised and how long it
    // lasted ("raised", "lasted_s"), when its raising was seen.
    void publish(const std::string& kind, const std::string& json);

    // Appends the events after `after` to `out`; the id of the last one.
    std::uint64_t since(std::uint64_t after, std::vector<Event>& out);
    std::uint64_t last();
    // The alarm log, oldest first.
    Json::Value log();
    void add(const std::shared_ptr<Stream>& stream);
    void stop();

private:
    void log_alarm(const std::string& json);

    static constexpr std::size_t kKept = 256;
    static constexpr std::size_t kLog = 200;
    std::mutex mutex_;
    std::deque<Event> events_;
    std::deque<Json::Value> log_;
    // "unit/id" of each alarm raised and not cleared: its raised time.
    std::map<std::string, std::pair<std::string, double>> open_;
    std::vector<std::weak_ptr<Stream>> streams_;
    std::uint64_t last_ = 0;
    bool stopped_ = false;
};

}  // namespace web
