// --output table: each device's view after each pass, drawn over the last
// one in place on a terminal that polls for ever.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>

#include "tools/ktx6-host/output_registry.h"
#include "tools/ktx6-host/signal_names.h"
#include "tools/ktx6-host/streams.h"
#include "tools/ktx6-host/table_view.h"
#include "tools/ktx6-host/text_width.h"

namespace ktx6host {

namespace {

class TableOutput : public Output {
public:
    TableOutput(FILE* out, bool redraw, TableStyle style)
        : out_(out), redraw_(redraw), style_(style) {}

    void show(const PolledList& polled) override {
        int rows = 0;
        if (redraw_) window(style_.width, rows);
        shown_.resize(polled.size());
        std::vector<std::string> lines;
        for (std::size_t k = 0; k < polled.size(); ++k) {
            if (k) lines.push_back("");
            const std::vector<std::string> view = render(*polled[k], shown_[k]);
            lines.insert(lines.end(), view.begin(), view.end());
        }
        if (!redraw_) {
            for (const auto& line : lines) std::fprintf(out_, "%s\n", line.c_str());
            std::fputc('\n', out_);
        } else {
            draw(lines, rows);
        }
        flush_checked(out_, "standard output");
    }

private:
    void window(int& columns, int& rows) const {
        winsize ws{};
        if (ioctl(fileno(out_), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
            columns = ws.ws_col;
            rows = ws.ws_row;
        }
    }

    // Over the last view from the top left: each line cleared to its end and
    // what is below cleared at the end, so nothing flickers. The last row
    // stays free for the progress line.
    void draw(std::vector<std::string>& lines, int rows) {
        if (rows > 1 && static_cast<int>(lines.size()) > rows - 1) {
            const std::size_t keep = static_cast<std::size_t>(rows - 2);
            const std::size_t more = lines.size() - keep;
            lines.resize(keep);
            lines.push_back(fit_width("... " + std::to_string(more) +
                                          " more lines: a larger window, or --view "
                                          "summary|feeds|circuits|alarms",
                                      style_.width));
        }
        std::string frame = "\x1b[H";
        for (const auto& line : lines) frame += line + "\x1b[K\n";
        frame += "\x1b[J";
        std::fputs(frame.c_str(), out_);
    }

    // Each device's last snapshot that parsed: a pass without one shows it again.
    std::vector<std::string> render(const Polled& p, Json::Value& shown) const {
        if (p.bus.fresh) {
            const auto tree = snapshot_tree(p.bus);
            if (tree->isObject()) shown = *tree;
        }
        TableStatus st;
        st.data_id = p.bus.data_id;
        st.round = p.round;
        st.link = p.link;
        st.last_outcome = standin::outcome_name(p.bus.last);
        st.counters = p.bus.counters;
        st.times = p.bus.times;
        st.alarms = p.events.tracker.active();
        st.alarm_checks = p.events.tracker.last_round_checks();
        if (shown.isObject() && !shown.empty()) {
            if (p.round == 0) st.not_live = "from the history, no round yet";
            else if (!p.bus.fresh || p.bus.last != standin::Outcome::Ok) st.not_live = "the last round failed";
        }
        return table_lines(shown, st, style_);
    }

    FILE* out_;
    bool redraw_;
    TableStyle style_;
    std::vector<Json::Value> shown_;
};

}  // namespace

std::unique_ptr<Output> make_table_output(FILE* out, bool redraw, TableStyle style) {
    if (!redraw) style.width = 0;  // a view that stays is printed whole
    return std::make_unique<TableOutput>(out, redraw, style);
}

extern const OutputFormat kTableFormat;
const OutputFormat kTableFormat{
    "table", "table: a readable view (default on a terminal)",
    [](const OutputContext& c, OutputFailure&) {
        TableStyle style;
        style.view = c.options.view;
        style.raw = c.options.raw;
        style.lang = c.options.lang_zh ? Lang::Zh : Lang::En;
        const char* no_colour = std::getenv("NO_COLOR");
        style.colour = isatty(fileno(c.out)) == 1 && !(no_colour && *no_colour);
        // Only a live view is fitted to the window and drawn over in place; a
        // run that ends leaves every round's whole view on the terminal.
        return make_table_output(c.out, c.live, style);
    }};

}  // namespace ktx6host
