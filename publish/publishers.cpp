// Publishers: each walks its group's table of names and stores the decoded
// values in values_. `number` is part of the signature but never used.
#include <memory>
#include <mutex>
#include <string>

#include "acquisition/decode.h"
#include "device/ktx6.h"
#include "publish/names.h"
#include "publish/signal_tables.h"
#include "publish/texts.h"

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
void publish(Json::Value& values, const ktx6::GroupNames<N>& names, const char* group,
             std::size_t stride, Form form, const char* text1, const char* text2) {
    const std::string* known = names.find(text1, text2);
    for (std::size_t i = 0; i < N; ++i) {
        const unsigned char* p = bytes(group) + stride * i;
        if (known)
            values[known[i]] = form(p);
        else
            values[format_name(names.formats()[i], text1, text2)] = form(p);
    }
}

}  // namespace

namespace {

// Shared by the devices of a process as the alarm checks' texts are
// (alarms/evaluation.cpp): made by the first publish, freed with the last
// device, with neither the lock nor the pointer destroyed at exit.
std::mutex snapshot_texts_mutex;
std::weak_ptr<const ktx6::SnapshotTexts>* snapshot_texts_shared = nullptr;  // never freed

}  // namespace

const ktx6::SnapshotTexts& KTX6::snapshot_texts() {
    if (snapshot_texts_) return *snapshot_texts_;
    std::lock_guard<std::mutex> lock(snapshot_texts_mutex);
    if (!snapshot_texts_shared)
        snapshot_texts_shared = new std::weak_ptr<const ktx6::SnapshotTexts>;
    snapshot_texts_ = snapshot_texts_shared->lock();
    if (!snapshot_texts_) {
        snapshot_texts_ = std::make_shared<const ktx6::SnapshotTexts>();
        *snapshot_texts_shared = snapshot_texts_;
    }
    return *snapshot_texts_;
}

void KTX6::_ktx6_Inline(char* group, const char* text1, int, const char* text2) {
    publish(values_, snapshot_texts().inline_, group, 4, r32, text1, text2);
}

void KTX6::_ktx6_InlineE(char* group, const char* text1, int, const char* text2) {
    publish(values_, snapshot_texts().inline_energy, group, 4, e100, text1, text2);
}

void KTX6::_ktx6_InlineS(char* group, const char* text1, int, const char* text2) {
    publish(values_, snapshot_texts().inline_status, group, 4, r32, text1, text2);
}

void KTX6::_ktx6_Outline(char* group, const char* text1, int number, const char* text2) {
    _ktx6_Outline1(group + 0, text1, number, text2);
    _ktx6_Outline2(group + 24, text1, number, text2);
    _ktx6_Outline3(group + 32, text1, number, text2);
}

void KTX6::_ktx6_Outline1(char* group, const char* text1, int, const char* text2) {
    publish(values_, snapshot_texts().outline_measure, group, 4, r32, text1, text2);
}

void KTX6::_ktx6_Outline2(char* group, const char* text1, int, const char* text2) {
    publish(values_, snapshot_texts().outline_energy, group, 2, w100, text1, text2);
}

void KTX6::_ktx6_Outline3(char* group, const char* text1, int, const char* text2) {
    publish(values_, snapshot_texts().outline_load, group, 2, w, text1, text2);
}

void KTX6::_ktx6_OutlineKwh(char* group, const char* text1, int, const char* text2) {
    publish(values_, snapshot_texts().outline_kwh, group, 4, k32, text1, text2);
}
