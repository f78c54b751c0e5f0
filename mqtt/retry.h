// When to try again: the broker connection's backoff and what its drops
// mean, and the outbox refusing work. Plain state over a clock the caller
// reads, so that the rules are the same in the forwarder and in a test.
#pragma once

#include <chrono>
#include <string>

namespace ktx6mqtt {

using Clock = std::chrono::steady_clock;

// The Modbus link's backoff: 100 ms doubling up to 5 s.
constexpr std::chrono::milliseconds kBackoffFirst{100};
constexpr std::chrono::milliseconds kBackoffMax{5000};
// A broker that takes the connection but never answers CONNECT (stopped, or
// not MQTT at all) is given up after this, and tried again with backoff.
constexpr std::chrono::seconds kConnackWait{10};
// Only a connection that lasted this long counts as one that worked: the
// backoff starts again at 100 ms and earlier drops are forgotten.
constexpr std::chrono::seconds kStable{10};
// Drops soon after the connection was accepted, each followed by a connection
// accepted at the first try, that mean another client with the same id: the
// broker closes the older connection whenever the newer one connects. One
// such drop may be a broker restarted within the backoff.
constexpr int kTakeoverDrops = 2;

class Backoff {
public:
    // The wait now; the next one is twice as long, up to the most.
    std::chrono::milliseconds next();
    void reset() { wait_ = kBackoffFirst; }

private:
    std::chrono::milliseconds wait_ = kBackoffFirst;
};

// The life of the connection, one socket after another.
class SessionWatch {
public:
    void opened(Clock::time_point now);    // a socket, CONNECT on its way
    void accepted(Clock::time_point now);  // CONNACK with success
    void closed(Clock::time_point now);    // that socket is gone, accepted or not
    void failed();                         // an attempt that got no socket

    bool up() const { return up_; }
    // Opened, no CONNACK, and kConnackWait has passed.
    bool connack_overdue(Clock::time_point now) const;
    // Up for kStable: the backoff starts over, the drops are forgotten.
    bool stable(Clock::time_point now);
    // Another client with this id keeps taking the session over.
    bool taken_over() const { return drops_ >= kTakeoverDrops; }

private:
    Clock::time_point opened_at_{}, up_at_{};
    bool open_ = false;
    bool up_ = false;
    bool quick_drop_ = false;    // the last connection ended soon after it was accepted
    bool failed_since_ = false;  // an attempt failed after that drop
    int drops_ = 0;              // quick drops in a row, each followed by an accepted connection
};

// A store refusing work: said once until it works again, and tried again
// with the backoff, so that a locked or damaged file is neither a line nor a
// wasted turn on every wake.
class Trouble {
public:
    bool failing() const { return failing_; }
    const std::string& reason() const { return reason_; }
    bool may_try(Clock::time_point now) const { return !failing_ || now >= retry_at_; }
    // True on the first failure since the last success: the one to tell.
    bool failed(const std::string& why, Clock::time_point now);
    // True when it had failed before: the recovery to tell.
    bool worked();

private:
    bool failing_ = false;
    std::string reason_;
    Clock::time_point retry_at_{};
    Backoff backoff_;
};

}  // namespace ktx6mqtt
