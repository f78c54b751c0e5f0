#include "tools/ktx6-host/jsonl_output.h"

#include "output/envelope.h"
#include "tools/ktx6-host/signal_names.h"

namespace ktx6host {

namespace {

class JsonlOutput : public Output {
public:
    explicit JsonlOutput(FILE* out) : out_(out) {}

    void show(const PolledList& polled) override {
        for (const auto& p : polled) {
            if (!p->bus.fresh) continue;
            const ktx6out::RoundHeader header{p->snapshot_time, p->bus.unit, p->bus.data_id,
                                              p->round};
            const std::string line =
                ktx6out::round_envelope(header, parse_snapshot(p->bus.snapshot));
            std::fprintf(out_, "%s\n", line.c_str());
        }
        std::fflush(out_);
    }

private:
    FILE* out_;
};

}  // namespace

std::unique_ptr<Output> make_jsonl_output(FILE* out) { return std::make_unique<JsonlOutput>(out); }

}  // namespace ktx6host
