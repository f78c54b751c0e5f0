/*
 * Prints the snapshot text of each polled device unparsed, one after another, and flushes once per
 * pass. Devices of a site, recognised by their non-empty names, get an object that wraps the
 * snapshot instead.
 */
#include "tools/ktx6-host/json_output.h"
#include "tools/ktx6-host/output_registry.h"

#include "tools/ktx6-host/streams.h"

namespace ktx6host {

namespace {

class JsonOutput : public Output {
public:
    JsonOutput(FILE* out, bool several) : out_(out), several_(several) {}

    void show(const PolledList& polled) override {
        for (const auto& p : polled) {
            if (!p->names.empty()) {
                site_line(*p);
                continue;
            }
            // A lone device without a fresh snapshot prints nothing; only with several is a
            // placeholder needed to hold its position.
            if (!p->bus.fresh) {
                if (several_) std::fputs("null\n", out_);
                continue;
            }
            const std::string& text = p->bus.snapshot;
            std::fputs(text.c_str(), out_);
            // Adds a newline only if the text lacks one, so no blank lines appear.
            if (text.empty() || text.back() != '\n') std::fputc('\n', out_);
        }
        flush_checked(out_, "standard output");
    }

private:
    // A site's buses each have their unit 1 and their passes interleave, so
    // each line names its device and holds its snapshot (null: none this pass).
    void site_line(const Polled& p) {
        std::string text = p.bus.fresh ? p.bus.snapshot : "";
        // The closing brace must follow on the same line, so the snapshot's final newline goes.
        if (!text.empty() && text.back() == '\n') text.pop_back();
        std::fprintf(out_, "{%s,\"snapshot\":%s}\n", p.names.c_str(), text.empty() ? "null" : text.c_str());
    }

    FILE* out_;
    bool several_;
};

}  // namespace

std::unique_ptr<Output> make_json_output(FILE* out, bool several) {
    return std::make_unique<JsonOutput>(out, several);
}

// A const at namespace scope is local to its file unless first declared extern.
extern const OutputFormat kJsonFormat;
const OutputFormat kJsonFormat{
    "json", "json: the snapshot text after each completed round",
    [](const OutputContext& c, OutputFailure&) { return make_json_output(c.out, c.several); }};

}  // namespace ktx6host
