/*
 * Writes one JSON line per device with a fresh snapshot: a header of time, unit, data id and
 * round, with the snapshot's values. Raw mode passes the parsed snapshot on as it is; otherwise
 * the catalogue first converts it to engineering values under the chosen keys.
 */
#include "tools/ktx6-host/jsonl_output.h"
#include "tools/ktx6-host/output_registry.h"

#include "output/envelope.h"
#include "tools/ktx6-host/signal_names.h"

namespace ktx6host {

namespace {

class JsonlOutput : public Output {
public:
    JsonlOutput(FILE* out, bool raw, catalogue::Keys keys) : out_(out), raw_(raw), keys_(keys) {}

    void show(const PolledList& polled) override {
        for (const auto& p : polled) {
            // No placeholder is printed, so a line's position says nothing about its unit; the
            // header does.
            if (!p->bus.fresh) continue;
            ktx6out::RoundHeader header{p->snapshot_time, p->bus.unit, p->bus.data_id, p->round};
            // Keep tree alive for the whole iteration: snapshot only refers to what it holds.
            const auto tree = snapshot_tree(p->bus);
            const Json::Value& snapshot = *tree;
            // How old the values are: a record from the history can be days.
            if (!raw_) header.age_s = ktx6out::age_of(p->snapshot_time);
            // Only converted values are written with rounded digits, and only their header carries
            // an age.
            const std::string line =
                raw_ ? ktx6out::round_envelope(header, snapshot)
                     : ktx6out::round_envelope(header, catalogue::engineering_values(snapshot, keys_),
                                               ktx6out::Digits::Rounded);
            std::fprintf(out_, "%s\n", line.c_str());
        }
        std::fflush(out_);
    }

private:
    FILE* out_;
    bool raw_;
    catalogue::Keys keys_;
};

}  // namespace

std::unique_ptr<Output> make_jsonl_output(FILE* out, bool raw, catalogue::Keys keys) {
    return std::make_unique<JsonlOutput>(out, raw, keys);
}

extern const OutputFormat kJsonlFormat;
const OutputFormat kJsonlFormat{
    "jsonl",
    "jsonl: one object per device and round, {\"time\", \"unit\",\"data_id\",\"round\",\"values\"} "
    "(default when piped)",
    [](const OutputContext& c, OutputFailure&) {
        return make_jsonl_output(c.out, c.options.raw, c.options.keys);
    }};

}  // namespace ktx6host
