/*
 * Drives devices over a Transport: takes a device's requests one at a time, carries each, then
 * delivers the reply or reports the error, and stops at the first failure. Rounds put a status
 * refresh in front of that loop and add counts and times, while a register write feeds it through
 * a control code instead. A pass runs one round per unit and, after a completed one, takes the
 * unit's snapshot text and tree on the same thread. The tree is published through an atomically
 * swapped shared pointer.
 */
#include "standin/bus.h"

#include <algorithm>
#include <atomic>
#include <chrono>

namespace standin {

Transport::~Transport() = default;

const char* outcome_name(Outcome outcome) {
    switch (outcome) {
    case Outcome::Ok: return "ok";
    case Outcome::Timeout: return "timeout";
    case Outcome::Exception: return "exception";
    case Outcome::BadCrc: return "bad crc";
    case Outcome::BadLength: return "bad length";
    case Outcome::LinkDown: return "link down";
    }
    return "unknown";
}

namespace {

// run_pending, asking `boundary` before each request whether the round must
// start again (true: RefreshStatus, and its first request is carried next).
template <typename Boundary>
Outcome carry_pending(SPModbus& dev, Transport& transport, BusCounters* counters,
                      Failure* failure, Boundary boundary) {
    // Without counters from the caller, counts go to a throwaway object, so the loop needs no null
    // checks.
    BusCounters scratch;
    BusCounters& c = counters ? *counters : scratch;
    std::vector<std::uint16_t> reply;
    reply.reserve(kMaxReadRegisters);
    for (;;) {
        // The boundary is also asked before the take that would find nothing left, so a restart
        // can still extend a round whose last reply is already in.
        if (boundary()) dev.RefreshStatus();
        auto req = take_request(dev);
        if (!req) break;
        int exception_code = 0;
        reply.clear();
        ++c.requests;
        const Outcome outcome = transport.transact(*req, reply, exception_code);
        if (outcome == Outcome::Ok) {
            // A read must bring exactly the words it asked for, a write its two echoed words. A
            // read of 10 answered with 9 is a length error here, even though the transport said
            // Ok.
            const std::size_t expected = req->kind == ModbusRequest::Read
                                             ? static_cast<std::size_t>(req->count)
                                             : 2u;
            if (reply.size() == expected) {
                ++c.replies;
                deliver(dev, *req, reply.data(), reply.size());
                continue;
            }
            ++c.length_errors;
            if (failure) *failure = Failure{*req, Outcome::BadLength, 0};
            dev.on_error();
            return Outcome::BadLength;
        }
        switch (outcome) {
        case Outcome::Timeout: ++c.timeouts; break;
        case Outcome::Exception: ++c.exceptions; break;
        case Outcome::BadCrc: ++c.crc_errors; break;
        case Outcome::BadLength: ++c.length_errors; break;
        default: ++c.link_errors; break;
        }
        // Written only when a request fails: after a success it still holds what it held before,
        // so go by the returned outcome.
        if (failure) *failure = Failure{*req, outcome, exception_code};
        dev.on_error();
        return outcome;
    }
    return Outcome::Ok;
}

void count_round(BusCounters* counters, Outcome outcome) {
    if (counters) {
        if (outcome == Outcome::Ok)
            ++counters->rounds_completed;
        else
            ++counters->rounds_abandoned;
    }
}

}  // namespace

// Carries what the device already has pending, with no refresh. Requests are counted but no round
// is, which keeps writes out of the round totals.
Outcome run_pending(SPModbus& dev, Transport& transport, BusCounters* counters,
                    Failure* failure) {
    return carry_pending(dev, transport, counters, failure, [] { return false; });
}

Outcome run_round(SPModbus& dev, Transport& transport, BusCounters* counters, Failure* failure) {
    dev.RefreshStatus();
    const Outcome outcome = run_pending(dev, transport, counters, failure);
    count_round(counters, outcome);
    return outcome;
}

// An abandoned round updates only the last time. The maximum covers every completed round, the
// median just the latest kRoundsKept, so the maximum can outlast the round that set it.
void RoundTimes::add(double ms, bool completed) {
    last_ms_ = ms;
    if (!completed) return;
    max_ms_ = std::max(max_ms_, ms);
    if (kept_.size() == kRoundsKept) kept_.erase(kept_.begin());
    kept_.push_back(ms);
    // Works on a copy because kept_ must stay in arrival order for the oldest to be dropped first.
    // With 4, 9, 5, 8, mid lands on 8, the lower half holds 4 and 5, and the median is (5 + 8) / 2
    // = 6.5.
    std::vector<double> sorted = kept_;
    const auto mid = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
    std::nth_element(sorted.begin(), mid, sorted.end());
    median_ms_ = *mid;
    // An even count: the mean of the two middle values; the lower one is the
    // largest of the half before `mid`.
    if (sorted.size() % 2 == 0) median_ms_ = (*std::max_element(sorted.begin(), mid) + *mid) / 2;
}

namespace {
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}
}  // namespace

TimedRound run_timed_round(SPModbus& dev, Transport& transport, BusCounters& counters,
                           Failure* failure) {
    const auto start = Clock::now();
    TimedRound r;
    r.outcome = run_round(dev, transport, &counters, failure);
    r.ms = ms_since(start);
    return r;
}

// Hands the address and values to the device as one word array, then carries the requests this
// leaves pending. Address 100 with values 7 and 8 gives three words, 6 bytes, under the
// multiple-write code. If the device refuses, accepted stays false and nothing is sent.
WriteOutcome write_registers(SPModbus& dev, Transport& transport, BusCounters& counters,
                             int address, const std::vector<std::uint16_t>& values) {
    WriteOutcome w;
    std::vector<std::uint16_t> words;
    words.push_back(static_cast<std::uint16_t>(address));
    words.insert(words.end(), values.begin(), values.end());
    const int code = values.size() == 1 ? kCodeWriteSingle : kCodeWriteMultiple;
    // 206 reads the address and one value; 210 the address and every value.
    const int in_len = static_cast<int>(2 * words.size());
    int written = 0;
    if (dev.DeviceIoControl(code, words.data(), in_len, nullptr, 0, written) != 0) return w;
    w.accepted = true;
    w.link = run_pending(dev, transport, &counters, &w.failure);
    // The device's own result is asked for even after a link failure, and stays -1 unless the call
    // succeeds in filling all four bytes.
    std::int32_t result = -1;
    written = 0;
    dev.DeviceIoControl(kCodeWriteOutcome, nullptr, 0, &result, sizeof result, written);
    w.result = written == sizeof result ? result : -1;
    return w;
}

// The buffer grows to the size the device asks for and is kept for later calls. The text can grow
// again between two calls, hence several attempts, but at most four. On failure the caller's text
// is untouched.
bool SnapshotReader::fetch(QelVDevice& dev, std::string& text) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        int written = 0;
        const int result = dev.DeviceIoControl(kCodeSnapshotText, nullptr, 0, buffer_.data(),
                                               static_cast<int>(buffer_.size()), written);
        const auto size = static_cast<std::size_t>(written);
        if (result == 0 && written >= 0 && size <= buffer_.size()) {
            text.assign(buffer_.data(), size);
            return true;
        }
        // -1 with the size it needs in `written`: grow and ask again.
        if (result != -1 || written <= 0 || size <= buffer_.size() || size > kMaxBuffer)
            return false;
        buffer_.resize(size);
    }
    return false;
}

// The device hands over a pointer, not a copy, so the tree must be used or copied before the
// device rebuilds it.
const Json::Value* SnapshotReader::tree(QelVDevice& dev) {
    const Json::Value* tree = nullptr;
    int written = 0;
    if (dev.DeviceIoControl(kCodeSnapshotTree, nullptr, 0, &tree, sizeof tree, written) != 0 ||
        written != static_cast<int>(sizeof tree))
        return nullptr;
    return tree;
}

bool SnapshotReader::fetch_tree(QelVDevice& dev, Json::Value& tree) {
    const Json::Value* in = SnapshotReader::tree(dev);
    if (!in) return false;
    tree = *in;
    return true;
}

std::shared_ptr<const Json::Value> Unit::tree() const { return std::atomic_load(&tree_); }

// Each snapshot publishes a new object and leaves the old one unmodified, so a reader holding the
// previous tree can finish with it.
void Unit::set_tree(std::shared_ptr<const Json::Value> tree) {
    std::atomic_store(&tree_, std::move(tree));
}

bool Unit::take_snapshot(QelVDevice& dev) {
    if (!reader.fetch(dev, snapshot)) return false;  // both left as they were
    // Right after the text, on the thread that rounds the device: no rebuild
    // comes between the two, so the tree is the text's.
    auto copy = std::make_shared<Json::Value>();
    // When no tree can be had, the old one is cleared, since it would not match the new text.
    set_tree(SnapshotReader::fetch_tree(dev, *copy) ? std::move(copy) : nullptr);
    return true;
}

PassHooks::~PassHooks() = default;
void PassHooks::before_round(Unit&, unsigned long) {}
void PassHooks::after_round(Unit&, unsigned long) {}
bool PassHooks::stop() { return false; }
bool PassHooks::between_requests(Unit&) { return false; }

// A failing unit does not end the pass: the next one still gets its round, and the pass outcome
// keeps the last failure seen.
TimedRound run_pass(std::vector<Unit*>& units, Transport& transport, unsigned long round,
                    PassHooks& hooks) {
    const auto start = Clock::now();
    TimedRound pass;
    // A unit the pass does not reach (it was stopped) has no snapshot of it.
    for (Unit* u : units) u->fresh = false;
    for (Unit* u : units) {
        // Stop is asked only between units, so a unit once begun also gets its after_round call.
        if (hooks.stop()) break;
        hooks.before_round(*u, round);
        const auto round_start = Clock::now();
        // The unit's time starts just before this refresh, so before_round counts towards the pass
        // time but not the unit's.
        u->device->RefreshStatus();
        TimedRound r;
        r.outcome = carry_pending(*u->device, transport, &u->counters, &u->failure,
                                  [&] { return hooks.between_requests(*u); });
        count_round(&u->counters, r.outcome);
        r.ms = ms_since(round_start);
        u->last = r.outcome;
        u->times.add(r.ms, r.outcome == Outcome::Ok);
        u->fresh = false;
        if (r.outcome == Outcome::Ok) {
            ++u->completed;
            // Fresh needs both a completed round and a fetched text. Otherwise the older snapshot
            // stays in place, marked as not from this pass.
            u->fresh = u->take_snapshot(*u->device);
        } else {
            pass.outcome = r.outcome;
        }
        hooks.after_round(*u, round);
    }
    pass.ms = ms_since(start);
    return pass;
}

}  // namespace standin
