// DeviceIoControl fed a sequence of calls: the codes the device handles and
// any other, lengths that are negative, zero or short, null buffers and any
// request bytes, with replies, rounds and loaded records of any bytes in
// between. Each call is checked against what the caller may rely on, and
// the snapshot of every record against its tree.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <json/reader.h>
#include <json/writer.h>

#include "fuzz_common.h"

namespace {

using fuzz::ProbedKTX6;
using fuzz::Recorder;
using fuzz::Rig;
using standin::ModbusRequest;

constexpr int kSentinel = 0x5a5a5a5a;    // `written` before every call
constexpr unsigned char kFill = 0xA5;    // every out byte before every call
constexpr int kHandlerResult = 7;        // what the recorder's handler returns
constexpr int kCodes[] = {206, 210, 310, 320, 801, 803};
constexpr int kLargeOut = 1 << 16;       // the largest `out` a call is given

std::uint16_t word(const std::vector<unsigned char>& in, std::size_t i) {
    std::uint16_t w;
    std::memcpy(&w, in.data() + 2 * i, 2);
    return w;
}

// Depth of arrays and objects in a parsed document.
int depth(const Json::Value& v) {
    if (!v.isArray() && !v.isObject()) return 0;
    int deepest = 0;
    for (const auto& child : v) deepest = std::max(deepest, depth(child));
    return deepest + 1;
}

// Whether the device's reader takes the text, and how plainly: `plain` is a
// document shallow enough and free of comments, which must be passed on.
bool parses(const std::vector<unsigned char>& in, bool& plain) {
    plain = false;
    if (in.empty()) return false;
    const char* text = reinterpret_cast<const char*>(in.data());
    Json::Value root;
    try {
        Json::Reader reader;
        if (!reader.parse(text, text + in.size(), root, true)) return false;
    } catch (const std::exception&) {
        return false;
    }
    plain = std::memchr(text, '/', in.size()) == nullptr && depth(root) <= 32;
    return true;
}

// The write outcome as the framework reads it: a call with a code the device
// does not handle and a 4-byte buffer.
int query_result(Rig& rig) {
    std::int32_t out = kSentinel;
    int written = kSentinel;
    rig.rec.clear();
    rig.dev().DeviceIoControl(0, nullptr, 0, &out, 4, written);
    FUZZ_CHECK(written == 4);
    FUZZ_CHECK(out == rig.dev().write_result());
    rig.rec.clear();
    return out;
}

// The compact text of the tree that 803 hands out; it is what 801 serves. The
// writer runs again only for a tree that differs from the one it last wrote,
// in this input or an earlier one (the text is the writer's of the tree
// alone, and inputs that share a record share a tree): comparing two trees
// costs a small part of writing one. One for the process; begin() starts an
// input.
class TreeText {
public:
    void begin() { first_ = true, last_null_ = false; }

    const std::string& of(Rig& rig) {
        const Json::Value* tree = nullptr;
        int written = 0;
        rig.rec.clear();
        FUZZ_CHECK(rig.dev().DeviceIoControl(803, nullptr, 0, &tree, sizeof tree, written) == 0);
        FUZZ_CHECK(tree == rig.dev().values());
        rig.rec.clear();
        // The tree before any record (null) is not kept: an input that left
        // a record's tree after one that left none would allocate more than
        // it frees, which libFuzzer takes for a leak and runs it again.
        if (tree->isNull()) {
            static const std::string null_text = Json::FastWriter().write(Json::Value());
            last_null_ = true;
            first_ = false;
            return null_text;
        }
        const bool changed = !made_ || !(*tree == tree_);
        if (changed) {
            tree_ = *tree;
            text_ = Json::FastWriter().write(tree_);
            made_ = true;
        }
        // A tree new to this input, as before the text was kept across inputs.
        if (changed || first_ || last_null_) check_stamp(rig);
        first_ = last_null_ = false;
        return text_;
    }

private:
    // A tree of any record is an object dated by the last round: a record
    // loaded since in the same second leaves it as it was, with that time.
    void check_stamp(Rig& rig) const {
        FUZZ_CHECK(tree_.isObject());
        TTime t;
        std::memcpy(&t, rig.dev().record() + offsetof(KTX6_Data_t, time), sizeof t);
        const std::string when = std::to_string(t.year) + '-' + std::to_string(t.month) + '-' +
                                 std::to_string(t.day) + ' ' + std::to_string(t.hour) + ':' +
                                 std::to_string(t.minute) + ':' + std::to_string(t.second);
        FUZZ_CHECK(tree_["更新时间"].asString() == when);
    }


private:
    bool made_ = false, first_ = true, last_null_ = false;
    Json::Value tree_;
    std::string text_;
};

// Compared a block at a time with memcmp: a loop over the bytes is
// instrumented for libFuzzer's comparisons, and an `out` of 64 KB then costs
// more than the rest of the input.
bool untouched(const unsigned char* out, int from, int to) {
    static const std::vector<unsigned char> fill(4096, kFill);
    for (int i = from; i < to; i += static_cast<int>(fill.size())) {
        const std::size_t n = std::min<std::size_t>(fill.size(), to - i);
        if (std::memcmp(out + i, fill.data(), n) != 0) return false;
    }
    return true;
}

struct Call {
    int code = 0;
    bool in_null = false, out_null = false;
    int in_len = 0, out_len = 0;
    std::vector<unsigned char> in;   // exactly in_len bytes when in_len > 0 and not null
};

int pick_out_len(FuzzedDataProvider& data, int known_text) {
    switch (data.ConsumeIntegralInRange<int>(0, 9)) {
    case 0: return data.ConsumeIntegralInRange<int>(INT32_MIN, -1);
    case 1: return 0;
    case 2: return data.ConsumeIntegralInRange<int>(1, 16);
    case 3: return static_cast<int>(sizeof(void*)) + data.ConsumeIntegralInRange<int>(-1, 1);
    case 4: case 5: return std::max(0, known_text + data.ConsumeIntegralInRange<int>(-1, 1));
    case 6: return kLargeOut;
    default: return data.ConsumeIntegralInRange<int>(0, 300);
    }
}

Call pick_call(FuzzedDataProvider& data, int known_text) {
    Call c;
    const int which = data.ConsumeIntegralInRange<int>(0, 7);
    c.code = which < 6 ? kCodes[which] : data.ConsumeIntegral<int>();
    c.in_null = data.ConsumeIntegralInRange<int>(0, 7) == 0;
    c.out_null = data.ConsumeIntegralInRange<int>(0, 7) == 0;
    switch (data.ConsumeIntegralInRange<int>(0, 7)) {
    case 0: c.in_len = data.ConsumeIntegralInRange<int>(INT32_MIN, -1); break;
    case 1: c.in_len = data.ConsumeIntegralInRange<int>(0, 5); break;
    case 2: c.in_len = data.ConsumeIntegralInRange<int>(242, 252); break;  // around 123 words
    default: c.in_len = data.ConsumeIntegralInRange<int>(0, 400); break;
    }
    c.out_len = pick_out_len(data, known_text);
    if (c.in_len > 0 && !c.in_null) {
        c.in = data.ConsumeBytes<unsigned char>(c.in_len);
        c.in.resize(c.in_len, 0);
    }
    return c;
}

bool refused(const Call& c) {
    if (c.in_len < 0 || c.out_len < 0) return true;
    if ((c.in_null && c.in_len > 0) || (c.out_null && c.out_len > 0)) return true;
    if (c.code == 206 && c.in_len < 4) return true;
    const int count = c.in_len / 2 - 1;
    return c.code == 210 && (count < 1 || count > KTX6::kMaxWriteRegisters);
}

void check_call(Rig& rig, TreeText& texts, const Call& c, int& known_text) {
    ProbedKTX6& dev = rig.dev();
    const int step_before = rig.step();
    const int result_before = query_result(rig);
    const int expect_before = dev.write_expect();

    // Buffers of exactly the lengths given, so that any byte beyond is caught.
    std::unique_ptr<unsigned char[]> in_buf, out_buf;
    const void* in = nullptr;
    void* out = nullptr;
    if (!c.in_null) {
        in_buf.reset(new unsigned char[c.in_len > 0 ? c.in_len : 1]);
        if (c.in_len > 0) std::memcpy(in_buf.get(), c.in.data(), c.in_len);
        in = in_buf.get();
    }
    const int out_size = c.out_len > 0 ? c.out_len : 0;
    // The 64 kB buffer is one for the process, of that size too: made anew
    // for every call, it was a page fault for each of its pages.
    static const std::unique_ptr<unsigned char[]> large(new unsigned char[kLargeOut]);
    unsigned char* o = nullptr;
    if (!c.out_null) {
        if (out_size != kLargeOut) out_buf.reset(new unsigned char[out_size > 0 ? out_size : 1]);
        o = out_size == kLargeOut ? large.get() : out_buf.get();
        std::memset(o, kFill, out_size > 0 ? out_size : 1);
        out = o;
    }
    int written = kSentinel;

    const int r = dev.DeviceIoControl(c.code, in, c.in_len, out, c.out_len, written);
    // Read in place, not copied (the handler's view of an `out` of up to
    // 64 KB is among them): every use below comes before the next call of
    // the device or the recorder's clear().
    const std::vector<Recorder::Call>& calls = rig.rec.recorded();
    fuzz::check_record_calls(calls);

    if (refused(c)) {
        FUZZ_CHECK(r == -1);
        FUZZ_CHECK(calls.empty());
        FUZZ_CHECK(rig.step() == step_before);
        FUZZ_CHECK(dev.write_expect() == expect_before);
        FUZZ_CHECK(written == kSentinel);
        FUZZ_CHECK(!o || untouched(o, 0, out_size));
        FUZZ_CHECK(query_result(rig) == result_before);
        return;
    }

    const auto handler_saw_args = [&](const Recorder::Call& h, int written_on_entry) {
        FUZZ_CHECK(h.kind == Recorder::IoControl && h.id == c.code);
        FUZZ_CHECK(h.in_len == c.in_len && h.length == static_cast<unsigned>(c.out_len));
        FUZZ_CHECK(h.bytes == c.in);
        FUZZ_CHECK(h.written == written_on_entry);
    };

    switch (c.code) {
    case 206: {
        FUZZ_CHECK(r == 0);
        FUZZ_CHECK(rig.step() == 206 && dev.write_expect() == word(c.in, 1));
        ModbusRequest want;
        want.kind = ModbusRequest::WriteSingle;
        want.address = word(c.in, 0);
        want.count = 1;
        want.values = {word(c.in, 1)};
        FUZZ_CHECK(calls.size() == 2 && calls[0].kind == Recorder::OpenPort);
        FUZZ_CHECK(calls[1].kind == Recorder::Request && fuzz::same_request(calls[1].req, want));
        FUZZ_CHECK(written == kSentinel && (!o || untouched(o, 0, out_size)));
        FUZZ_CHECK(query_result(rig) == -1);
        break;
    }
    case 210: {
        const int count = c.in_len / 2 - 1;
        FUZZ_CHECK(r == 0);
        FUZZ_CHECK(rig.step() == 210 && dev.write_expect() == count);
        FUZZ_CHECK(!calls.empty() && calls[0].kind == Recorder::OpenPort);
        // The stand-in drops a write that runs past register 65535.
        if (word(c.in, 0) + count <= 0x10000) {
            ModbusRequest want;
            want.kind = ModbusRequest::WriteMultiple;
            want.address = word(c.in, 0);
            want.count = count;
            for (int i = 1; i <= count; ++i) want.values.push_back(word(c.in, i));
            FUZZ_CHECK(calls.size() == 2 && calls[1].kind == Recorder::Request);
            FUZZ_CHECK(fuzz::same_request(calls[1].req, want));
        } else {
            FUZZ_CHECK(calls.size() == 1);
        }
        FUZZ_CHECK(written == kSentinel && (!o || untouched(o, 0, out_size)));
        FUZZ_CHECK(query_result(rig) == -1);
        break;
    }
    case 310: {
        bool plain = false;
        const bool ok = parses(c.in, plain);
        FUZZ_CHECK(r == -1 || r == kHandlerResult);
        if (!ok) FUZZ_CHECK(r == -1);
        if (plain) FUZZ_CHECK(r == kHandlerResult);
        FUZZ_CHECK(rig.step() == 310);
        FUZZ_CHECK(!calls.empty() && calls[0].kind == Recorder::OpenPort);
        if (r == -1) {
            FUZZ_CHECK(calls.size() == 1);
            FUZZ_CHECK(written == kSentinel && (!o || untouched(o, 0, out_size)));
        } else {
            FUZZ_CHECK(calls.size() == 2);
            handler_saw_args(calls[1], kSentinel);
        }
        FUZZ_CHECK(query_result(rig) == -1);
        break;
    }
    case 320:
        FUZZ_CHECK(r == kHandlerResult);
        FUZZ_CHECK(rig.step() == 320);
        FUZZ_CHECK(calls.size() == 2 && calls[0].kind == Recorder::OpenPort);
        handler_saw_args(calls[1], kSentinel);
        FUZZ_CHECK(query_result(rig) == -1);
        break;
    case 801: {
        FUZZ_CHECK(calls.empty());
        FUZZ_CHECK(rig.step() == step_before && dev.write_expect() == expect_before);
        const std::string& text = texts.of(rig);
        FUZZ_CHECK(written == static_cast<int>(text.size()));
        known_text = written;
        if (r == 0) {
            FUZZ_CHECK(c.out_len >= written);
            FUZZ_CHECK(text.empty() || std::memcmp(o, text.data(), text.size()) == 0);
            FUZZ_CHECK(!o || untouched(o, written, out_size));
        } else {
            FUZZ_CHECK(r == -1 && c.out_len < written);
            FUZZ_CHECK(!o || untouched(o, 0, out_size));
        }
        FUZZ_CHECK(query_result(rig) == result_before);
        break;
    }
    case 803: {
        FUZZ_CHECK(calls.empty());
        FUZZ_CHECK(rig.step() == step_before && dev.write_expect() == expect_before);
        FUZZ_CHECK(written == static_cast<int>(sizeof(void*)));
        if (c.out_len >= written) {
            FUZZ_CHECK(r == 0);
            const Json::Value* tree;
            std::memcpy(&tree, o, sizeof tree);
            FUZZ_CHECK(tree == dev.values());
            FUZZ_CHECK(untouched(o, written, out_size));
        } else {
            FUZZ_CHECK(r == -1);
            FUZZ_CHECK(!o || untouched(o, 0, out_size));
        }
        FUZZ_CHECK(query_result(rig) == result_before);
        break;
    }
    default: {
        FUZZ_CHECK(r == kHandlerResult);
        FUZZ_CHECK(rig.step() == step_before && dev.write_expect() == expect_before);
        FUZZ_CHECK(calls.size() == 1);
        const bool fits = c.out_len >= 4;
        handler_saw_args(calls[0], fits ? 4 : 0);
        FUZZ_CHECK(written == (fits ? 4 : 0));
        if (fits) {
            std::int32_t stored;
            std::memcpy(&stored, o, 4);
            FUZZ_CHECK(stored == result_before);
            FUZZ_CHECK(untouched(o, 4, out_size));
            FUZZ_CHECK(calls[0].out.size() == static_cast<std::size_t>(out_size));
            FUZZ_CHECK(std::memcmp(calls[0].out.data(), o, out_size) == 0);
        } else {
            FUZZ_CHECK(!o || untouched(o, 0, out_size));
        }
        FUZZ_CHECK(query_result(rig) == result_before);
        break;
    }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    FuzzedDataProvider data(bytes, size);
    static Rig rig;
    const fuzz::Fresh fresh(rig);
    static TreeText texts;
    texts.begin();
    int known_text = 5;  // "null\n": the tree before any round
    for (int ops = 0; ops < 64 && data.remaining_bytes() > 0; ++ops) {
        switch (data.ConsumeIntegralInRange<int>(0, 9)) {
        case 0: {  // a reply: a write's confirmation or the next block of a round
            std::uint16_t words[4];
            const std::size_t n = data.ConsumeIntegralInRange<std::size_t>(0, 4);
            for (std::size_t i = 0; i < n; ++i) words[i] = data.ConsumeIntegral<std::uint16_t>();
            rig.rec.clear();
            standin::deliver_words(rig.dev(), words, n);
            fuzz::check_record_calls(rig.rec.recorded());
            break;
        }
        case 1:
            rig.rec.clear();
            rig.dev().RefreshStatus();
            fuzz::check_record_calls(rig.rec.recorded());
            FUZZ_CHECK(rig.step() == ktx6::kFirstStep);
            break;
        case 2: {  // a completed round of any bytes, so that the snapshot has something new
            std::vector<unsigned char> record(ktx6::kRecordSize,
                                              data.ConsumeIntegral<unsigned char>());
            const auto head = data.ConsumeBytes<unsigned char>(
                data.ConsumeIntegralInRange<std::size_t>(0, ktx6::kRecordSize));
            std::copy(head.begin(), head.end(), record.begin());
            rig.rec.clear();
            const int length = static_cast<int>(record.size());
            FUZZ_CHECK(rig.dev().LoadFromCache(record.data(), length) == 1);
            fuzz::check_record_calls(rig.rec.recorded());
            break;
        }
        default: {
            const Call c = pick_call(data, known_text);
            check_call(rig, texts, c, known_text);
            break;
        }
        }
    }
    return 0;
}
