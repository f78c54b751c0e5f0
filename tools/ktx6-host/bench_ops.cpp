/*
 * Carries register writes and raw register reads for a bench session and reports them line by
 * line. Writes pass through the device object of one polled entry, while reads, including the
 * read-back that checks a write, go straight to the transport by way of read_raw. Both entry
 * points keep going after a failed request and remember the failure in the status they return.
 * Each write gives a JSON line on `out`, and each register read gives a text line.
 */
#include "tools/ktx6-host/bench_ops.h"

#include "acquisition/poll_plan.h"
#include "modbus/limits.h"
#include "output/envelope.h"
#include "runner/failure_text.h"
#include "runner/runner_events.h"
#include "tools/ktx6-host/streams.h"

namespace ktx6host {

namespace {

constexpr int kNotConfirmed = 3;
constexpr int kReadFailed = 4;

// Reads `count` registers through the transport, not the plug-in.
standin::Outcome read_raw(standin::Transport& transport, int address, int count,
                          std::vector<std::uint16_t>& words, standin::Failure& failure) {
    standin::ModbusRequest req;
    req.kind = standin::ModbusRequest::Read;
    req.address = address;
    req.count = count;
    int exception_code = 0;
    standin::Outcome outcome = transport.transact(req, words, exception_code);
    if (outcome == standin::Outcome::Ok && words.size() != static_cast<std::size_t>(count))
        outcome = standin::Outcome::BadLength;
    // Filled in on success too; callers look at it only when the outcome is not Ok. A reply of 3
    // words to a request for 4 has become BadLength by now, so after Ok `words` holds exactly
    // `count` entries.
    failure = standin::Failure{req, outcome, exception_code};
    return outcome;
}

// Reads the written registers back; true when they hold the values.
bool verify_write(const WriteRequest& w, standin::Transport& transport, FILE* out) {
    std::vector<std::uint16_t> read;
    standin::Failure failure;
    const int count = static_cast<int>(w.values.size());
    if (read_raw(transport, w.address, count, read, failure) != standin::Outcome::Ok) {
        fail_line("verify " + w.address_text + ": " + describe_failure(failure));
        return false;
    }
    // Compares length and contents; the verify line is printed either way, so a mismatch shows
    // both lists.
    const bool same = read == w.values;
    Json::Value v;
    v["address"] = w.address;
    v["given"] = w.address_text;
    v["written"] = words_json(w.values);
    v["read"] = words_json(read);
    v["match"] = same;
    std::fprintf(out, "{\"verify\":%s}\n", ktx6out::compact_json(v).c_str());
    flush_checked(out, "standard output");
    if (!same) fail_line("verify " + w.address_text + ": the registers read back differ");
    return same;
}

}  // namespace

Json::Value words_json(const std::vector<std::uint16_t>& words) {
    // Starting from arrayValue makes an empty list print as [] and not as null.
    Json::Value a(Json::arrayValue);
    for (std::uint16_t w : words) a.append(w);
    return a;
}

int run_writes(const Options& opt, Polled& p, standin::Transport& transport, FILE* out) {
    int status = 0;
    for (const WriteRequest& w : opt.writes) {
        const standin::WriteOutcome r =
            standin::write_registers(*p.bus.device, transport, p.bus.counters, w.address, w.values);
        // Refusal is tested first, so a refused write is not also reported as a link failure. In
        // both cases the JSON line below is still printed.
        if (!r.accepted)
            fail_line("the device refused the write to register " + w.address_text);
        else if (r.link != standin::Outcome::Ok)
            fail_line("write to register " + w.address_text + ": " + describe_failure(r.failure));
        Json::Value v;
        v["address"] = w.address;
        v["given"] = w.address_text;
        v["count"] = static_cast<Json::UInt>(w.values.size());
        v["result"] = r.result;
        std::fprintf(out, "{\"write\":%s}\n", ktx6out::compact_json(v).c_str());
        flush_checked(out, "standard output");
        if (r.result != standin::kWriteConfirmed) status = kNotConfirmed;
        // Only a confirmed write is read back. The status is never set back to 0, so one bad write
        // among several decides the result.
        if (opt.verify && r.result == standin::kWriteConfirmed && !verify_write(w, transport, out))
            status = kNotConfirmed;
        std::fflush(out);
    }
    return status;
}

int run_reads(const Options& opt, const PolledList& polled, standin::Transport& transport,
              void (*select_unit)(void*, int), void* context, FILE* out) {
    int status = 0;
    for (const auto& p : polled) {
        // The link must be on this unit before its first read, because the request built by
        // read_raw carries no unit number.
        select_unit(context, p->bus.unit);
        for (const ReadRequest& r : opt.reads) {
            std::vector<std::uint16_t> words;
            standin::Failure failure;
            if (read_raw(transport, r.address, r.count, words, failure) != standin::Outcome::Ok) {
                fail_line("unit " + std::to_string(p->bus.unit) + ": read " + hex4(r.address) +
                          "," + std::to_string(r.count) + ": " + describe_failure(failure));
                status = kReadFailed;
                // Skips the printing, since `words` may be short here, and goes on with the next
                // range.
                continue;
            }
            for (int i = 0; i < r.count; ++i) {
                const int reg = r.address + i;
                // A word of 42 ends its line as "   42  0x002A".
                std::fprintf(out, "unit %3d  register %s %5d:  %5u  0x%04X\n", p->bus.unit,
                             hex4(reg).c_str(), reg, static_cast<unsigned>(words[i]),
                             static_cast<unsigned>(words[i]));
            }
        }
    }
    flush_checked(out, "standard output");
    return status;
}

}  // namespace ktx6host
