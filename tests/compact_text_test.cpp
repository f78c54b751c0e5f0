// The compact text against jsoncpp's writers: the snapshot's against
// FastWriter, whose bytes 801 has always handed out, and the runner's
// outputs' (UTF-8 as it is, 17 or 15 digits) against the StreamWriter they
// were written with: every kind of member, and numbers and texts in bulk.
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <json/writer.h>

#include "publish/compact_text.h"

namespace {

std::string fast(const Json::Value& v) { return Json::FastWriter().write(v); }

// As Json::writeString with these settings, the writer made once.
std::string stream(const Json::Value& v, int digits) {
    static const auto writer = [](int d) {
        Json::StreamWriterBuilder b;
        b["indentation"] = "";
        b["emitUTF8"] = true;
        b["precision"] = d;
        return std::unique_ptr<Json::StreamWriter>(b.newStreamWriter());
    };
    static const std::unique_ptr<Json::StreamWriter> w17 = writer(17), w15 = writer(15);
    std::ostringstream out;
    (digits == 15 ? w15 : w17)->write(v, &out);
    return out.str();
}

// Each style of the writer, and the jsoncpp writer whose text it gives.
struct Style {
    const char* name;
    ktx6::CompactStyle style;
    std::function<std::string(const Json::Value&)> jsoncpp;
    std::string ours(const Json::Value& v) const {
        std::string out;
        ktx6::append_compact(v, out, style);
        return style.utf8 ? out : out + "\n";  // FastWriter ends its text with a line
    }
};
const Style kStyles[] = {
    {"FastWriter", {}, fast},
    {"StreamWriter, UTF-8, 17 digits", {true, 17}, [](const Json::Value& v) { return stream(v, 17); }},
    {"StreamWriter, UTF-8, 15 digits", {true, 15}, [](const Json::Value& v) { return stream(v, 15); }},
};

double from_bits(std::uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

}  // namespace

TEST(CompactText, IsTheFastWritersTextOfEveryKindOfValue) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::string nul("a\0b", 3);
    const Json::Value leaves[] = {
        Json::Value(), Json::Value(true), Json::Value(false), Json::Value(0), Json::Value(-1),
        Json::Value(INT_MIN), Json::Value(Json::Value::maxLargestInt),
        Json::Value(Json::Value::minLargestInt), Json::Value(Json::Value::maxLargestUInt),
        Json::Value(0u), Json::Value(0.0), Json::Value(-0.0), Json::Value(1.0), Json::Value(100.0),
        Json::Value(1e17), Json::Value(1e21), Json::Value(123456789012345678.0),
        Json::Value(0.1), Json::Value(static_cast<double>(0.1f)), Json::Value(230.5f),
        Json::Value(-27.3f / 10.0f), Json::Value(1e-7), Json::Value(5e-324),
        Json::Value(DBL_MAX), Json::Value(-DBL_MIN), Json::Value(inf), Json::Value(-inf),
        Json::Value(std::nan("")), Json::Value(""), Json::Value("正常"), Json::Value("告警"),
        Json::Value("2026-12-19 20:45:7"), Json::Value("\"\\/\b\f\n\r\t\x01\x1f\x7f"),
        Json::Value("\xff\xfe broken \xe6\xad"), Json::Value("😀 outside the plane"),
        Json::Value(nul.data(), nul.data() + nul.size()), Json::Value(Json::arrayValue),
        Json::Value(Json::objectValue)};
    Json::Value all(Json::objectValue), list(Json::arrayValue);
    int n = 0;
    for (const Json::Value& v : leaves) {
        SCOPED_TRACE(fast(v));
        EXPECT_EQ(ktx6::compact_text(v), fast(v));
        for (const Style& w : kStyles) EXPECT_EQ(w.ours(v), w.jsoncpp(v)) << w.name;
        all["k" + std::to_string(n++)] = v;
        list.append(v);
    }
    // Members in the map's order (names with a NUL, escapes and UTF-8
    // among them), arrays with holes, nesting.
    all[nul] = list;
    all["名称 \"quoted\"\n"] = all;
    all["AlertArray"]["a"] = true;
    list[list.size() + 3] = 7;
    all["holes"] = list;
    Json::Value deep;
    for (int i = 0; i < 50; ++i) deep = Json::Value(Json::arrayValue).append(deep);
    all["deep"] = deep;
    EXPECT_EQ(ktx6::compact_text(all), fast(all));
    for (const Style& w : kStyles) EXPECT_EQ(w.ours(all), w.jsoncpp(all)) << w.name;
}

// Doubles of every magnitude and of the forms the snapshot stores (floats
// widened, tenths, hundredths), as the writer formats them.
TEST(CompactText, WritesEveryDoubleAsTheFastWriterDoes) {
    std::mt19937_64 rng(2026);
    int differ = 0;
    for (int i = 0; i < 40000 && differ < 5; ++i) {
        const std::uint64_t bits = rng();
        const double values[] = {
            from_bits(bits), static_cast<double>(static_cast<float>(from_bits(bits))),
            static_cast<double>(static_cast<std::uint16_t>(bits)),
            static_cast<double>(static_cast<float>(static_cast<std::int16_t>(bits)) / 10.0f),
            static_cast<double>(static_cast<float>(static_cast<std::uint16_t>(bits)) / 100.0f),
            static_cast<double>(static_cast<float>(static_cast<std::int32_t>(bits)))};
        for (double d : values) {
            const Json::Value v(d);
            // At 17 digits both writers format a double alike: 15 is the
            // other form.
            for (const Style& w : {kStyles[0], kStyles[2]}) {
                const std::string want = w.jsoncpp(v), got = w.ours(v);
                if (got != want) {
                    ADD_FAILURE() << w.name << ": got " << got << " want " << want;
                    ++differ;
                }
            }
        }
    }
}

// Texts of any bytes, as names and as values: the writer's escapes, its
// decoding of UTF-8 (cut short, overlong, surrogates, past the BMP) and its
// stand-in for what it cannot decode.
TEST(CompactText, QuotesAnyBytesAsTheFastWriterDoes) {
    const unsigned char kinds[] = {0x00, 0x01, 0x08, 0x09, 0x0a, 0x1f, ' ', '"', '\\', '/', 'a',
                                   0x7f, 0x80, 0xbf, 0xc0, 0xc2, 0xdf, 0xe0, 0xe4, 0xed, 0xef,
                                   0xf0, 0xf4, 0xf7, 0xf8, 0xff};
    std::mt19937 rng(29);
    int differ = 0;
    for (int i = 0; i < 30000 && differ < 5; ++i) {
        std::string text(rng() % 9, '\0');
        for (char& c : text)
            c = static_cast<char>(rng() % 2 ? kinds[rng() % sizeof kinds] : rng() % 256);
        Json::Value v(text.data(), text.data() + text.size()), named(Json::objectValue);
        named[text] = v;
        for (const Json::Value* x : {&v, &named}) {
            for (const Style& w : kStyles) {
                const std::string want = w.jsoncpp(*x), got = w.ours(*x);
                if (got != want) {
                    ADD_FAILURE() << w.name << ": got " << got << " want " << want;
                    ++differ;
                }
            }
        }
    }
}
