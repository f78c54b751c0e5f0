#include "tools/ktx6-host/csv_output.h"

#include "output/csv.h"
#include "tools/ktx6-host/signal_names.h"

namespace ktx6host {

namespace {

class CsvOutput : public Output {
public:
    CsvOutput(FILE* out, std::vector<std::string> signals)
        : out_(out), signals_(std::move(signals)) {
        std::vector<std::string> header{"time", "unit", "data_id"};
        header.insert(header.end(), signals_.begin(), signals_.end());
        std::fputs(ktx6out::csv_row(header).c_str(), out_);
        std::fflush(out_);
    }

    void show(const PolledList& polled) override {
        for (const auto& p : polled) {
            if (!p->bus.fresh) continue;
            const Json::Value snapshot = parse_snapshot(p->bus.snapshot);
            std::vector<std::string> row{p->snapshot_time, std::to_string(p->bus.unit),
                                         std::to_string(p->bus.data_id)};
            for (const auto& name : signals_)
                row.push_back(ktx6out::csv_field(
                    snapshot.isObject() ? snapshot.find(name.data(), name.data() + name.size())
                                        : nullptr));
            std::fputs(ktx6out::csv_row(row).c_str(), out_);
        }
        std::fflush(out_);
    }

private:
    FILE* out_;
    std::vector<std::string> signals_;
};

}  // namespace

std::unique_ptr<Output> make_csv_output(FILE* out, std::vector<std::string> signals) {
    return std::make_unique<CsvOutput>(out, std::move(signals));
}

}  // namespace ktx6host
