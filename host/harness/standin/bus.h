// What the framework does with a Modbus device on its bus, for tests and
// tools to call directly: a timed round, a register write through the
// device's I/O control, the snapshot text with a buffer that grows, and a
// pass over several units that share one link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "standin/transport.h"

namespace standin {

// I/O control codes that the framework uses on a device.
constexpr int kCodeWriteSingle = 206;    // address, one value
constexpr int kCodeWriteMultiple = 210;  // address, then every value
constexpr int kCodeSnapshotText = 801;
constexpr int kCodeSnapshotTree = 803;  // the address of the device's value tree
// Any code the device does not handle itself answers with the write outcome.
constexpr int kCodeWriteOutcome = 900;
// The write outcome of a confirmed write.
constexpr int kWriteConfirmed = 1;

// Round durations: the last one, and the median and maximum of the
// completed ones (the newest kRoundsKept of them for the median).
class QEL_API RoundTimes {
public:
    static constexpr std::size_t kRoundsKept = 1000;
    void add(double ms, bool completed);
    double last_ms() const { return last_ms_; }
    double median_ms() const { return median_ms_; }
    double max_ms() const { return max_ms_; }

private:
    double last_ms_ = 0, median_ms_ = 0, max_ms_ = 0;
    std::vector<double> kept_;
};

// run_round, timed.
struct TimedRound {
    Outcome outcome = Outcome::Ok;
    double ms = 0;
};
QEL_API TimedRound run_timed_round(SPModbus& dev, Transport& transport, BusCounters& counters,
                                   Failure* failure = nullptr);

// One write as the framework makes it: the request through 206 (one value)
// or 210 (several), its reply carried, then the outcome asked for with 900.
struct WriteOutcome {
    bool accepted = false;            // the device took the request
    Outcome link = Outcome::Ok;       // how the request went on the bus
    int result = -1;                  // the device's write outcome (1: confirmed)
    Failure failure;                  // when `link` is not Ok
};
QEL_API WriteOutcome write_registers(SPModbus& dev, Transport& transport, BusCounters& counters,
                                     int address, const std::vector<std::uint16_t>& values);

// The 801 text, into a buffer that grows to what the device asks for.
class QEL_API SnapshotReader {
public:
    static constexpr std::size_t kFirstBuffer = 16 * 1024;
    static constexpr std::size_t kMaxBuffer = 64 * 1024 * 1024;
    // False when the device gives no text (or asks for more than kMaxBuffer).
    bool fetch(QelVDevice& dev, std::string& text);
    // The device's value tree (803), brought up to date as 801 does; null
    // when the device hands out none. The tree is the device's own and its
    // next rebuild changes it: only the thread that rounds the device may
    // read it, until that thread's next round.
    static const Json::Value* tree(QelVDevice& dev);
    // A copy of that tree; false when there is none.
    static bool fetch_tree(QelVDevice& dev, Json::Value& tree);

private:
    std::vector<char> buffer_ = std::vector<char>(kFirstBuffer);
};

// One instrument on the link and the device that polls it.
struct QEL_API Unit {
    int unit = 1;
    std::uint32_t data_id = 0;
    SPModbus* device = nullptr;
    BusCounters counters;
    RoundTimes times;
    Outcome last = Outcome::Ok;   // of its last round
    Failure failure;              // the request its last abandoned round failed on
    unsigned long completed = 0;  // rounds completed
    std::string snapshot;         // its last 801 text
    bool fresh = false;           // snapshot taken in the last pass
    SnapshotReader reader;

    // The tree of that same snapshot, what the outputs read in place of
    // parsing the text; null when none was taken with it (the text set by
    // hand). Never changed once shared: a new snapshot gets a new tree.
    // Safe to call from other threads while the poll thread sets it.
    std::shared_ptr<const Json::Value> tree() const;
    void set_tree(std::shared_ptr<const Json::Value> tree);
    // The 801 text and the tree of the device's snapshot now, as after a
    // completed round; false when the device gives no text.
    bool take_snapshot(QelVDevice& dev);

private:
    std::shared_ptr<const Json::Value> tree_;
};

// What the caller does around each unit's round in a pass.
class QEL_API PassHooks {
public:
    virtual ~PassHooks();
    // Before the unit's round: select its unit id on the link, for one.
    virtual void before_round(Unit& unit, unsigned long round);
    // After the round and, when it completed, its snapshot.
    virtual void after_round(Unit& unit, unsigned long round);
    // Checked before each unit: true ends the pass there.
    virtual bool stop();
    // Before each request of `unit`'s round, the bus free: the caller may put
    // requests of its own on it (a write asked for meanwhile). True when it
    // took `unit`'s own step machine (a write to that unit), which leaves the
    // round unfinished: the round then starts again at its first block.
    virtual bool between_requests(Unit& unit);
};

// A pass: every unit's round in turn, never two requests on the bus at once;
// each completed round is followed by its 801 text. Returns whether every
// unit's round completed, and the whole pass's duration.
QEL_API TimedRound run_pass(std::vector<Unit*>& units, Transport& transport, unsigned long round,
                            PassHooks& hooks);

}  // namespace standin
