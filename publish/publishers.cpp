// Publishers: each walks its group's table of names and stores the decoded
// values in values_. `number` is part of the signature but never used.
#include "acquisition/decode.h"
#include "device/ktx6.h"
#include "publish/names.h"
#include "publish/signal_tables.h"

namespace {

using ktx6::format_name;

const unsigned char* bytes(const char* group) {
    return reinterpret_cast<const unsigned char*>(group);
}

// Value forms stored in the tree.
double r32(const unsigned char* p) { return static_cast<float>(ktx6::reg_pair_at(p)); }
Json::Int e100(const unsigned char* p) { return ktx6::reg_pair_at(p) / 100; }
double w(const unsigned char* p) { return static_cast<float>(ktx6::word_at(p)); }
double w100(const unsigned char* p) { return static_cast<float>(ktx6::word_at(p)) / 100.0f; }
Json::Int k32(const unsigned char* p) { return ktx6::reg_pair_at(p); }

template <std::size_t N, typename Form>
void publish(Json::Value& values, const char* const (&formats)[N], const char* group,
             std::size_t stride, Form form, const char* text1, const char* text2) {
    for (std::size_t i = 0; i < N; ++i)
        values[format_name(formats[i], text1, text2)] = form(bytes(group) + stride * i);
}

}  // namespace

void KTX6::_ktx6_Inline(char* group, const char* text1, int, const char* text2) {
    publish(values_, ktx6::kInlineFormats, group, 4, r32, text1, text2);
}

void KTX6::_ktx6_InlineE(char* group, const char* text1, int, const char* text2) {
    publish(values_, ktx6::kInlineEnergyFormats, group, 4, e100, text1, text2);
}

void KTX6::_ktx6_InlineS(char* group, const char* text1, int, const char* text2) {
    publish(values_, ktx6::kInlineStatusFormats, group, 4, r32, text1, text2);
}

void KTX6::_ktx6_Outline(char* group, const char* text1, int number, const char* text2) {
    _ktx6_Outline1(group + 0, text1, number, text2);
    _ktx6_Outline2(group + 24, text1, number, text2);
    _ktx6_Outline3(group + 32, text1, number, text2);
}

void KTX6::_ktx6_Outline1(char* group, const char* text1, int, const char* text2) {
    publish(values_, ktx6::kOutlineMeasureFormats, group, 4, r32, text1, text2);
}

void KTX6::_ktx6_Outline2(char* group, const char* text1, int, const char* text2) {
    publish(values_, ktx6::kOutlineEnergyFormats, group, 2, w100, text1, text2);
}

void KTX6::_ktx6_Outline3(char* group, const char* text1, int, const char* text2) {
    publish(values_, ktx6::kOutlineLoadFormats, group, 2, w, text1, text2);
}

void KTX6::_ktx6_OutlineKwh(char* group, const char* text1, int, const char* text2) {
    values_[format_name(ktx6::kOutlineKwhFormat, text1, text2)] = k32(bytes(group));
}
