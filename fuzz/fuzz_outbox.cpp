// The MQTT outbox, driven by a sequence of operations: events taken for a few
// devices with any payload bytes and any bound, waiting events read, removed
// and counted, and rows put into its table behind its back (as another writer
// of the file could), with any payload as text or as a blob. A model of the
// table says what each operation must give: ids and sequence numbers in
// order, payloads byte for byte, the bound kept by dropping the oldest events
// not yet handed on, and a failed event leaving nothing behind.
//
// One outbox per process, on a file of its own (the outbox wants a
// write-ahead log, which a memory database has not; on /dev/shm where there
// is one, so a sync costs nothing) that a second connection of the harness
// shares. Before each input the harness empties its tables, and
// SQLite's counter of the largest id, when the input before may have written
// to them: that is all the state an outbox has beside its statements, which
// it resets before every use.
#include <sqlite3.h>

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_check.h"
#include "fuzz_memory_vfs.h"
#include "mqtt/outbox.h"

namespace {

using ktx6mqtt::Outbox;
using ktx6mqtt::OutboxRow;

// The outbox file, in a folder made for this process and removed at its exit.
const std::string& database() {
    static const std::string path = [] {
        std::string dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string tmpl = dir + "/ktx6-fuzz-outbox-XXXXXX";
        FUZZ_CHECK(mkdtemp(&tmpl[0]) != nullptr);
        static const std::string folder = tmpl;
        std::atexit([] { std::filesystem::remove_all(folder); });
        return folder + "/outbox.db";
    }();
    return path;
}

struct Row {
    std::int64_t id;
    std::uint32_t data_id;
    std::int64_t seq;
    std::string payload;
};

struct Model {
    std::vector<Row> rows;  // by id
    std::map<std::uint32_t, std::int64_t> last_seq, dropped;
    std::int64_t largest_id = 0;  // AUTOINCREMENT never hands out an id again

    bool has(std::int64_t id) const {
        return std::any_of(rows.begin(), rows.end(), [&](const Row& r) { return r.id == id; });
    }
    void insert(Row r) {
        largest_id = std::max(largest_id, r.id);
        rows.insert(std::upper_bound(rows.begin(), rows.end(), r.id,
                                     [](std::int64_t id, const Row& x) { return id < x.id; }),
                    std::move(r));
    }
    std::vector<const Row*> waiting(std::uint32_t d, std::int64_t after, int limit) const {
        std::vector<const Row*> out;
        for (const Row& r : rows)
            if (r.data_id == d && r.id > after && (limit < 0 || out.size() < std::size_t(limit)))
                out.push_back(&r);
        return out;
    }
};

struct Harness {
    Outbox box;
    sqlite3* db = nullptr;
    sqlite3_stmt* raw = nullptr;
    // Emptying the tables, prepared once: one transaction, so one commit to
    // the log where three statements on their own made three.
    std::vector<sqlite3_stmt*> emptying;
    // Whether an input may have left a row: only an event taken or a row put
    // writes one (a removal finds only those, and reads write nothing).
    bool written = true;

    Harness() {
        std::string error;
        // The files' bytes in memory, and the locks of one process only
        // (unix-excl: the shared memory of the log in the heap, no fcntl
        // after the first lock); see fuzz_memory_vfs.h.
        fuzz::memory_vfs::install("unix-excl");
        FUZZ_CHECK(box.open(database(), error));
        FUZZ_CHECK(sqlite3_open_v2(database().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) ==
                   SQLITE_OK);
        sqlite3_busy_timeout(db, 2000);
        const char* insert = "INSERT INTO mqtt_outbox (id, data_id, seq, queued_at, payload)"
                             " VALUES (?1, ?2, ?3, '', ?4)";
        FUZZ_CHECK(sqlite3_prepare_v2(db, insert, -1, &raw, nullptr) == SQLITE_OK);
        for (const char* sql : {"BEGIN IMMEDIATE", "DELETE FROM mqtt_outbox",
                                "DELETE FROM mqtt_device", "DELETE FROM sqlite_sequence",
                                "COMMIT"}) {
            emptying.emplace_back();
            FUZZ_CHECK(sqlite3_prepare_v2(db, sql, -1, &emptying.back(), nullptr) == SQLITE_OK);
        }
    }
    void empty() {
        if (!written) return;
        for (sqlite3_stmt* st : emptying) {
            FUZZ_CHECK(sqlite3_step(st) == SQLITE_DONE);
            sqlite3_reset(st);
        }
        written = false;
    }
    // A row written by another hand; false when its id is taken.
    bool put(const Row& r, bool blob) {
        sqlite3_reset(raw);
        sqlite3_bind_int64(raw, 1, r.id);
        sqlite3_bind_int64(raw, 2, r.data_id);
        sqlite3_bind_int64(raw, 3, r.seq);
        if (blob)
            sqlite3_bind_blob(raw, 4, r.payload.data(), static_cast<int>(r.payload.size()),
                              SQLITE_STATIC);
        else
            sqlite3_bind_text(raw, 4, r.payload.data(), static_cast<int>(r.payload.size()),
                              SQLITE_STATIC);
        const int rc = sqlite3_step(raw);
        sqlite3_reset(raw);
        FUZZ_CHECK(rc == SQLITE_DONE || rc == SQLITE_CONSTRAINT);
        return rc == SQLITE_DONE;
    }
};

std::uint32_t pick_device(FuzzedDataProvider& data) {
    return data.ConsumeIntegralInRange<int>(0, 7) == 0 ? data.ConsumeIntegral<std::uint32_t>()
                                                       : data.ConsumeIntegralInRange<int>(1, 3);
}

std::int64_t pick_id(FuzzedDataProvider& data, const Model& m) {
    switch (data.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: return data.ConsumeIntegralInRange<std::int64_t>(1, INT64_MAX);
    case 1: return m.rows.empty() ? 1 : m.rows[data.ConsumeIntegralInRange<std::size_t>(
                                            0, m.rows.size() - 1)].id;
    default:
        return m.largest_id >= INT64_MAX - 3 ? INT64_MAX
                                             : m.largest_id + data.ConsumeIntegralInRange(0, 3);
    }
}

void add(Harness& h, Model& m, FuzzedDataProvider& data) {
    const std::uint32_t d = pick_device(data);
    const std::int64_t max = data.ConsumeIntegralInRange<std::int64_t>(-1, 6);
    const std::int64_t in_flight =
        data.ConsumeIntegralInRange<std::int64_t>(-1, std::min(m.largest_id, INT64_MAX - 1) + 1);
    const std::string payload = data.ConsumeRandomLengthString(64);
    std::int64_t seq_given = -1;
    OutboxRow added;
    std::string error;
    const bool ok = h.box.add(
        d, [&](std::int64_t seq) { return seq_given = seq, payload; }, max, in_flight, added,
        error);
    if (m.largest_id == INT64_MAX) {  // no id left: the event is refused whole
        FUZZ_CHECK(!ok && !error.empty());
        return;
    }
    FUZZ_CHECK(ok);
    const std::int64_t seq = m.last_seq[d] + 1;
    FUZZ_CHECK(seq_given == seq && added.seq == seq && added.payload == payload);
    FUZZ_CHECK(added.id == m.largest_id + 1);
    m.last_seq[d] = seq;
    m.insert({added.id, d, seq, payload});
    const std::int64_t count = static_cast<std::int64_t>(m.waiting(d, INT64_MIN, -1).size());
    if (count <= max) return;
    std::vector<std::int64_t> drop;
    for (const Row* r : m.waiting(d, in_flight, static_cast<int>(count - max)))
        drop.push_back(r->id);
    m.dropped[d] += static_cast<std::int64_t>(drop.size());
    m.rows.erase(std::remove_if(m.rows.begin(), m.rows.end(),
                                [&](const Row& r) {
                                    return std::count(drop.begin(), drop.end(), r.id) > 0;
                                }),
                 m.rows.end());
}

void check_waiting(Harness& h, const Model& m, std::uint32_t d, std::int64_t after, int limit) {
    std::vector<OutboxRow> rows;
    std::string error;
    FUZZ_CHECK(h.box.next(d, after, limit, rows, error));
    const auto want = m.waiting(d, after, limit);
    FUZZ_CHECK(rows.size() == want.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        FUZZ_CHECK(rows[i].id == want[i]->id && rows[i].seq == want[i]->seq);
        FUZZ_CHECK(rows[i].payload == want[i]->payload);
    }
}

void check_counts(Harness& h, const Model& m, std::uint32_t d) {
    ktx6mqtt::OutboxCounts c;
    std::int64_t seq = -1;
    std::string error;
    FUZZ_CHECK(h.box.counts(d, c, error) && h.box.last_seq(d, seq, error));
    FUZZ_CHECK(c.waiting == static_cast<std::int64_t>(m.waiting(d, INT64_MIN, -1).size()));
    const auto dropped = m.dropped.find(d), last = m.last_seq.find(d);
    FUZZ_CHECK(c.dropped == (dropped == m.dropped.end() ? 0 : dropped->second));
    FUZZ_CHECK(seq == (last == m.last_seq.end() ? 0 : last->second));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    static Harness h;
    h.empty();
    Model m;
    FuzzedDataProvider data(bytes, size);
    for (int ops = 0; ops < 32 && data.remaining_bytes() > 0; ++ops) {
        switch (data.ConsumeIntegralInRange<int>(0, 5)) {
        case 0:
        case 1: h.written = true; add(h, m, data); break;
        case 2: {
            const std::uint32_t d = pick_device(data);
            const std::int64_t after = data.ConsumeIntegralInRange<std::int64_t>(-1, m.largest_id);
            check_waiting(h, m, d, after, data.ConsumeIntegralInRange<int>(-1, 8));
            break;
        }
        case 3: {
            const std::int64_t id = pick_id(data, m);
            std::string error;
            FUZZ_CHECK(h.box.remove(id, error));
            m.rows.erase(std::remove_if(m.rows.begin(), m.rows.end(),
                                        [&](const Row& r) { return r.id == id; }),
                         m.rows.end());
            break;
        }
        case 4: check_counts(h, m, pick_device(data)); break;
        default: {
            Row r{pick_id(data, m), pick_device(data), data.ConsumeIntegral<std::int64_t>(), ""};
            const bool blob = data.ConsumeBool();
            r.payload = data.ConsumeRandomLengthString(64);
            h.written = true;
            FUZZ_CHECK(h.put(r, blob) == !m.has(r.id));
            if (!m.has(r.id)) m.insert(r);
            break;
        }
        }
    }
    // Whatever happened, every device's events and counts are the model's.
    std::vector<std::uint32_t> devices;
    for (const Row& r : m.rows) devices.push_back(r.data_id);
    for (const auto& [d, seq] : m.last_seq) devices.push_back(d);
    std::sort(devices.begin(), devices.end());
    devices.erase(std::unique(devices.begin(), devices.end()), devices.end());
    for (std::uint32_t d : devices) {
        check_waiting(h, m, d, INT64_MIN, -1);
        check_counts(h, m, d);
    }
    return 0;
}
