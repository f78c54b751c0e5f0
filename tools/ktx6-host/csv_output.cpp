/*
 * Writes polled snapshots as CSV under a header fixed at the start. The format entry asks the
 * plug-in for its signal names, csv_columns picks and orders them, and CsvOutput prints the header
 * when constructed. After that, show() adds a row for each device with fresh data. The same column
 * list drives header and rows, which keeps them aligned.
 */
#include "tools/ktx6-host/csv_output.h"
#include "tools/ktx6-host/output_registry.h"

#include <algorithm>

#include "output/csv.h"
#include "tools/ktx6-host/signal_names.h"

namespace ktx6host {

namespace {

class CsvOutput : public Output {
public:
    CsvOutput(FILE* out, std::vector<std::string> signals, bool raw, catalogue::Keys keys)
        : out_(out), signals_(std::move(signals)), raw_(raw) {
        std::vector<std::string> header{"time", "unit", "data_id"};
        // Reads the member `signals_`, as the parameter of similar name has been moved from.
        for (const auto& name : signals_) header.push_back(raw ? name : catalogue::column_heading(name, keys));
        std::fputs(ktx6out::csv_row(header).c_str(), out_);
        std::fflush(out_);
    }

    void show(const PolledList& polled) override {
        for (const auto& p : polled) {
            // A device without fresh data gets no row, so an old snapshot is not repeated.
            if (!p->bus.fresh) continue;
            // Held for the whole iteration, because the values looked up below point into this
            // tree.
            const auto tree = snapshot_tree(p->bus);
            const Json::Value& snapshot = *tree;
            std::vector<std::string> row{p->snapshot_time, std::to_string(p->bus.unit),
                                         std::to_string(p->bus.data_id)};
            for (const auto& name : signals_) {
                // Null when the snapshot lacks the signal. A cell is added even so, which keeps
                // later values under their own headings: 5 signals give 8 cells in each row.
                const Json::Value* v =
                    snapshot.isObject() ? snapshot.find(name.data(), name.data() + name.size())
                                        : nullptr;
                row.push_back(raw_ ? ktx6out::csv_field(v) : engineering_cell(name, v));
            }
            std::fputs(ktx6out::csv_row(row).c_str(), out_);
        }
        std::fflush(out_);
    }

private:
    FILE* out_;
    std::vector<std::string> signals_;
    bool raw_;
};

}  // namespace

// With nothing wanted, raw output keeps the plug-in's order and the other form sorts by Id key.
// Otherwise the columns follow the order of `wanted`, and a name given twice yields two columns.
bool csv_columns(const std::vector<std::string>& published, const std::vector<std::string>& wanted,
                 bool raw, std::vector<std::string>& columns, std::string& error) {
    columns.clear();
    if (wanted.empty()) {
        columns = published;
        if (!raw)
            std::stable_sort(columns.begin(), columns.end(), [](const auto& a, const auto& b) {
                return catalogue::key_of(a, catalogue::Keys::Id) <
                       catalogue::key_of(b, catalogue::Keys::Id);
            });
        return true;
    }
    for (const auto& w : wanted) {
        auto it = std::find_if(published.begin(), published.end(), [&](const std::string& name) {
            // Accepts either spelling of a signal; the first match in the published order is
            // taken.
            return name == w || catalogue::key_of(name, catalogue::Keys::Id) == w;
        });
        if (it == published.end()) {
            error = "the plug-in publishes no signal named '" + w + "'";
            return false;
        }
        // Stores the published name, not the spelling asked for, since show() looks values up by
        // that name.
        columns.push_back(*it);
    }
    return true;
}

std::unique_ptr<Output> make_csv_output(FILE* out, std::vector<std::string> signals, bool raw,
                                        catalogue::Keys keys) {
    return std::make_unique<CsvOutput>(out, std::move(signals), raw, keys);
}

// A const object at namespace scope has internal linkage in C++; this declaration makes the
// definition visible to other source files.
extern const OutputFormat kCsvFormat;
const OutputFormat kCsvFormat{
    "csv", "csv: a header row, then one row per device and round",
    [](const OutputContext& c, OutputFailure& failure) -> std::unique_ptr<Output> {
        // The columns are known before the first round: the plug-in names them.
        std::string error;
        const std::vector<std::string> published = published_signals(c.plugin, c.settings, error);
        if (published.empty()) {
            // Code 1 stands for a plug-in that yielded no names, code 2 below for a --signals
            // entry that matches none.
            failure = {1, error};
            return nullptr;
        }
        std::vector<std::string> columns;
        if (!csv_columns(published, c.options.signals, c.options.raw, columns, error)) {
            failure = {2, "--signals: " + error};
            return nullptr;
        }
        return make_csv_output(c.out, columns, c.options.raw, c.options.keys);
    }};

}  // namespace ktx6host
