// ktx6-docgen: writes the integrator's lists of published signals and alarm
// checks by asking the plug-in itself. Each register word of the record is
// set alone in a scratch device, the record is loaded as from the cache, and
// the snapshot members and alarm checks that move name the word they come
// from, its value form and its bit. Nothing here restates a decoding rule, so
// the lists follow the code.
//   ktx6-docgen SIGNALS.md ALARMS.md
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include "acquisition/poll_plan.h"
#include "catalogue/catalogue.h"
#include "device/ktx6.h"
#include "standin/events.h"

namespace {

constexpr std::size_t kFirstWord = offsetof(KTX6_Data_t, inline_a);
constexpr std::size_t kEndWords = offsetof(KTX6_Data_t, time);
constexpr std::uint16_t kAllOnes = 0xFFFF;

using Record = std::vector<unsigned char>;

Record blank() { return Record(ktx6::kRecordSize, 0); }

void put_word(Record& r, std::size_t offset, std::uint16_t w) { std::memcpy(&r[offset], &w, 2); }

// One alarm check as the device makes it.
struct Check {
    std::string id1, name1;
    bool flag = false;
    unsigned short seq = 0;
};

// The framework's side of a scratch device: keeps its alarm checks.
struct Checks : standin::HostEvents {
    std::vector<Check> made;
    bool check_bool(QelVDevice&, int, const std::string& id, const std::string&,
                    const std::string& name, const std::string&, bool state,
                    unsigned short seq) override {
        made.push_back(Check{id, name, state, seq});
        return false;
    }
};

// What one loaded record gives: the snapshot tree and the 112 checks.
struct Outcome {
    Json::Value tree;
    std::vector<Check> checks;
};

Outcome load(const Record& r) {
    KTX6 dev;
    Checks host;
    standin::attach(dev, &host);
    dev.LoadFromCache(r.data(), static_cast<int>(r.size()));
    Json::Value* tree = nullptr;
    int written = 0;
    dev.DeviceIoControl(KTX6::kCodeSnapshotTree, nullptr, 0, &tree, sizeof tree, written);
    Outcome out{tree ? *tree : Json::Value(), std::move(host.made)};
    standin::attach(dev, nullptr);
    return out;
}

// fn(0) .. fn(count - 1) on a few threads: each call has its own device.
template <typename Fn>
void parallel_for(std::size_t count, Fn fn) {
    const std::size_t threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    std::vector<std::thread> pool;
    for (std::size_t t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (std::size_t i = t; i < count; i += threads) fn(i);
        });
    for (auto& th : pool) th.join();
}

// The register read into the record word at `offset`, from the instrument's blocks.
using ktx6::blocks::register_at;

std::string hex(int reg) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%04X", reg);
    return buf;
}

// One published member and where its value comes from.
struct Signal {
    std::string name;
    std::vector<std::size_t> words;  // record offsets of the words it moves with
    int bit = -1;                    // a text of one alarm bit: that bit of the word
    std::string form;
};

// The value form, from the member's answers to all-ones in its first word
// (the high half of a two-register value) and in its last word.
std::string value_form(const Json::Value& base, const Json::Value& high, const Json::Value& low,
                       std::size_t words) {
    if (low.isString()) return "text";
    if (low.isBool()) return "boolean";
    const bool integer = low.type() == Json::intValue || low.type() == Json::uintValue;
    // A one-word value answers all-ones with 65535 (unsigned) or -1 (signed); a
    // two-register one with 65535 in its low word and a negative number in
    // its high word when signed.
    const double raw = 65535.0;
    double v = low.asDouble() - base.asDouble();
    bool is_signed = words == 2 ? high.asDouble() < 0 : v < 0;
    double ratio = words == 1 && is_signed ? -v : v / raw;
    const int decimals = static_cast<int>(std::lround(-std::log10(ratio)));
    std::string form = words == 2 ? (is_signed ? "s32" : "u32") : (is_signed ? "s16" : "u16");
    if (decimals > 0) form += " / " + std::to_string(static_cast<long>(std::pow(10, decimals)));
    form += integer ? ", integer" : ", number";
    return form;
}

std::string offsets_text(const std::vector<std::size_t>& words) {
    return std::to_string(words.front()) + "-" + std::to_string(words.back() + 1);
}

std::string registers_text(const std::vector<std::size_t>& words, int bit) {
    std::string t = hex(register_at(words.front()));
    if (words.size() > 1) t += "-" + hex(register_at(words.back()));
    if (bit >= 0) t += " bit " + std::to_string(bit);
    return t;
}

// Markdown table cell: a name in code style, pipes escaped.
std::string cell(const std::string& s) {
    std::string out;
    for (char c : s) out += c == '|' ? std::string("\\|") : std::string(1, c);
    return out;
}

// The record words' effects: a blank load, the members that move with the
// clock alone, and what each word set to all ones moves.
struct Probe {
    Outcome base;
    std::vector<std::string> names, clock_driven;
    // Which members and which checks one word moves, with the values the
    // members take.
    struct Moved {
        std::map<std::string, Json::Value> members;
        std::vector<std::size_t> checks;  // indices into base.checks
    };
    std::vector<Moved> moved;
    std::map<std::string, std::vector<std::size_t>> words_of;
    std::map<std::size_t, std::vector<std::size_t>> checks_of_word;

    // The value of member `n` with the word at offset `o` all ones.
    const Json::Value& probed(std::size_t o, const std::string& n) const {
        return moved[(o - kFirstWord) / 2].members.at(n);
    }
};

// A member that moves with the clock alone comes from the round's time
// stamp, which every load writes anew: two blank loads a second apart find
// it, and the probes leave it out.
void find_clock_driven(Probe& p) {
    const Outcome earlier = load(blank());
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    p.base = load(blank());
    for (const auto& n : p.base.tree.getMemberNames())
        (earlier.tree[n] == p.base.tree[n] ? p.names : p.clock_driven).push_back(n);
}

void probe_words(Probe& p) {
    const std::size_t word_count = (kEndWords - kFirstWord) / 2;
    p.moved.resize(word_count);
    parallel_for(word_count, [&](std::size_t w) {
        Record r = blank();
        put_word(r, kFirstWord + 2 * w, kAllOnes);
        const Outcome out = load(r);
        for (const auto& n : p.names)
            if (out.tree[n] != p.base.tree[n]) p.moved[w].members.emplace(n, out.tree[n]);
        for (std::size_t i = 0; i < out.checks.size() && i < p.base.checks.size(); ++i)
            if (out.checks[i].flag != p.base.checks[i].flag) p.moved[w].checks.push_back(i);
    });
    for (std::size_t w = 0; w < word_count; ++w) {
        const std::size_t o = kFirstWord + 2 * w;
        for (const auto& m : p.moved[w].members) p.words_of[m.first].push_back(o);
        if (!p.moved[w].checks.empty()) p.checks_of_word[o] = p.moved[w].checks;
    }
}

// seen(b, outcome) for each bit b of the word at offset `o` set alone.
template <typename Seen>
void bits_of(std::size_t o, Seen&& seen) {
    std::vector<Outcome> outs(16);
    parallel_for(outs.size(), [&](std::size_t b) {
        Record r = blank();
        put_word(r, o, static_cast<std::uint16_t>(1u << b));
        outs[b] = load(r);
    });
    for (int b = 0; b < 16; ++b) seen(b, outs[b]);
}

// The bit of its word that each text member answers to.
std::map<std::string, int> text_bits(const Probe& p) {
    std::map<std::string, int> bit_of;
    std::set<std::size_t> text_words;
    for (const auto& [n, ws] : p.words_of)
        if (p.base.tree[n].isString() && ws.size() == 1) text_words.insert(ws.front());
    for (std::size_t o : text_words)
        bits_of(o, [&](int b, const Outcome& out) {
            for (const auto& n : p.names)
                if (p.base.tree[n].isString() && out.tree[n] != p.base.tree[n]) bit_of[n] = b;
        });
    return bit_of;
}

// The register, bit and record offset each check answers to, as table cells.
std::map<std::size_t, std::string> check_sources(const Probe& p) {
    std::map<std::size_t, std::string> check_source;
    for (const auto& word : p.checks_of_word) {
        // Named, not bound: C++17 lambdas cannot capture structured bindings.
        const std::size_t o = word.first;
        const auto& checks = word.second;
        std::map<std::size_t, std::set<int>> bits;
        bits_of(o, [&](int b, const Outcome& out) {
            for (std::size_t i : checks)
                if (out.checks[i].flag != p.base.checks[i].flag) bits[i].insert(b);
        });
        for (std::size_t i : checks) {
            const std::string reg = hex(register_at(o));
            check_source[i] = bits[i].size() == 1
                                  ? reg + " bit " + std::to_string(*bits[i].begin())
                                  : reg + " not 0";
            check_source[i] += " | " + std::to_string(o);
        }
    }
    return check_source;
}

// Every published member with its words and form, in record order.
std::vector<Signal> collect_signals(const Probe& p) {
    std::map<std::string, int> bit_of = text_bits(p);
    std::vector<Signal> signals;
    for (const auto& n : p.clock_driven)
        signals.push_back(Signal{n, {}, -1, "text, the round's time stamp"});
    for (const auto& n : p.names) {
        Signal s{n, {}, -1, {}};
        auto found = p.words_of.find(n);
        if (found == p.words_of.end()) {
            s.form = "constant";  // moved by no register
            signals.push_back(std::move(s));
            continue;
        }
        s.words = found->second;
        const Json::Value& base = p.base.tree[n];
        if (base.isObject()) {
            s.form = "object";
            signals.push_back(std::move(s));
            continue;
        }
        const Json::Value& high = p.probed(s.words.front(), n);
        const Json::Value& low = p.probed(s.words.back(), n);
        s.form = value_form(base, high, low, s.words.size());
        if (base.isString()) {
            s.bit = bit_of.count(n) ? bit_of[n] : -1;
            s.form = "text: \"" + p.probed(s.words.front(), n).asString() + "\" when set, \"" +
                     base.asString() + "\" when clear";
        }
        signals.push_back(std::move(s));
    }
    std::stable_sort(signals.begin(), signals.end(), [](const Signal& a, const Signal& b) {
        const std::size_t oa = a.words.empty() ? kEndWords : a.words.front();
        const std::size_t ob = b.words.empty() ? kEndWords : b.words.front();
        return oa != ob ? oa < ob : a.bit < b.bit;
    });
    return signals;
}

// A number as the catalogue gives it: 0.01, 1, 3600000.
std::string number(double v) {
    std::ostringstream out;
    out << v;
    return out.str();
}

// Id, label, unit, scale and resolution of a published name, as table cells.
std::string catalogue_cells(const std::string& name) {
    catalogue::Signal c;
    if (!catalogue::describe(name, c)) return "- | - | - | - | -";
    return (c.id.empty() ? "-" : "`" + c.id + "`") + " | " + cell(c.label) + " | " +
           (c.unit.empty() ? "-" : cell(c.unit)) + " | " + number(c.scale) + " | " +
           number(c.resolution);
}

bool write_signals(const char* path, const std::vector<Signal>& signals) {
    std::ofstream md(path);
    md << "<!-- Written by ktx6-docgen from the plug-in itself; do not edit. -->\n"
       << "# Published signals\n\n"
       << "Every member of the snapshot (codes 801 and 803), " << signals.size()
       << " in all, in record order. *Register* is the\n"
       << "instrument register (read with function 3 or 4), *record offset* the bytes of\n"
       << "record type 5156 that hold it. Value forms: u16/s16 one register, unsigned or\n"
       << "signed; s32 two registers, the first (lower address) the high half; `/ 100`\n"
       << "divided by 100; *integer* published as a JSON integer (a quotient is\n"
       << "truncated), *number* as a JSON number.\n\n"
       << "*Id*, *label*, *unit* and *scale* are the runner's (catalogue/): the\n"
       << "engineering value is the published value times the scale, printed at the\n"
       << "resolution. The scales are the instrument's default unit profile, an\n"
       << "assumption: the resolutions are not in the data the plug-in reads.\n\n"
       << "| Signal | Id | Label | Unit | Scale | Resolution | Register | Record offset | Value form |\n"
       << "| --- | --- | --- | --- | --- | --- | --- | --- | --- |\n";
    for (const auto& s : signals) {
        std::string reg = "-", off = "-";
        if (!s.words.empty()) {
            reg = registers_text(s.words, s.bit);
            off = offsets_text(s.words);
        } else if (s.form.rfind("text", 0) == 0) {
            off = std::to_string(kEndWords) + "-" + std::to_string(ktx6::kRecordSize - 1);
        }
        std::string form = s.form;
        if (s.name == "AlertArray")
            form = "object: each incoming-line alarm name above, true when set";
        md << "| `" << cell(s.name) << "` | " << catalogue_cells(s.name) << " | " << reg << " | "
           << off << " | " << cell(form) << " |\n";
    }
    return static_cast<bool>(md);
}

bool write_alarms(const char* path, const std::vector<Check>& checks,
                  const std::map<std::size_t, std::string>& check_source) {
    std::ofstream alarms(path);
    alarms << "<!-- Written by ktx6-docgen from the plug-in itself; do not edit. -->\n"
           << "# Alarm checks\n\n"
           << "The " << checks.size()
           << " boolean checks of one round in mode 1 (`b_mode` 1), in the order they\n"
           << "are made, each with the sequence number it is passed with. A check is true\n"
           << "when the named register bit is set, or for a circuit when its state word\n"
           << "is not 0.\n\n"
           << "*Label*, *kind* and *level* are the runner's, from the parts of the name\n"
           << "(catalogue/).\n\n"
           << "| Seq | Identifier | Name | Label | Kind | Level | Register | Record offset |\n"
           << "| --- | --- | --- | --- | --- | --- | --- | --- |\n";
    for (std::size_t i = 0; i < checks.size(); ++i) {
        const auto& c = checks[i];
        const std::string source =
            check_source.count(i) ? check_source.at(i) : std::string("- | -");
        catalogue::Signal d;
        catalogue::describe(c.name1, d);
        alarms << "| " << c.seq << " | " << c.id1 << " | " << cell(c.name1) << " | "
               << cell(d.label) << " | " << (d.alarm.kind.empty() ? "-" : d.alarm.kind) << " | "
               << (d.alarm.level ? std::to_string(d.alarm.level) : "-") << " | " << source
               << " |\n";
    }
    return static_cast<bool>(alarms);
}

}  // namespace

// Each signal the catalogue describes is read from the blocks of its group
// (acquisition/blocks.h): the catalogue's groups and the plan agree.
bool groups_hold_signals(const std::vector<Signal>& signals) {
    bool ok = true;
    for (const auto& s : signals) {
        catalogue::Signal c;
        if (s.words.empty() || !catalogue::describe(s.name, c)) continue;
        const ktx6::BlockGroup* g = ktx6::blocks::find_group(c.group.c_str());
        if (!g) {
            std::cerr << "ktx6-docgen: " << s.name << ": no block group " << c.group << "\n";
            ok = false;
            continue;
        }
        const auto& first = ktx6::kPollPlan[g->first];
        const auto& last = ktx6::kPollPlan[g->first + g->blocks - 1];
        const std::size_t end = last.offset + 2 * static_cast<std::size_t>(last.count);
        for (std::size_t o : s.words)
            if (o < first.offset || o >= end) {
                std::cerr << "ktx6-docgen: " << s.name << ": record offset " << o
                          << " is outside the blocks of its group " << c.group << "\n";
                ok = false;
            }
    }
    return ok;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: ktx6-docgen SIGNALS.md ALARMS.md\n";
        return 2;
    }
    // The plug-in's diagnostics go to standard output: not wanted here.
    if (!std::freopen("/dev/null", "w", stdout)) return 1;

    Probe p;
    find_clock_driven(p);
    probe_words(p);
    const std::vector<Signal> signals = collect_signals(p);
    if (!groups_hold_signals(signals)) return 1;
    const std::map<std::size_t, std::string> check_source = check_sources(p);
    const bool signals_ok = write_signals(argv[1], signals);
    const bool alarms_ok = write_alarms(argv[2], p.base.checks, check_source);
    return signals_ok && alarms_ok ? 0 : 1;
}
