// The per-round report of the instrument's own alarm bits and circuit states.
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "publish/alarm_table.h"
#include "device/ktx6.h"
#include "publish/names.h"
#include "publish/signal_tables.h"

namespace {

constexpr int kCheckKind = 2;

// Identifier of circuit check seq: "406400101" and seq, three digits at least.
std::string circuit_alarm_id(unsigned seq) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "406400101%03u", seq);
    return buf;
}

std::string line_alarm_id(int number) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "406400201%03d", number);
    return buf;
}

constexpr int kLineChecks = 2 * ktx6::kLineAlarms;
constexpr int kChecks = kLineChecks + 2 * ktx6::kCircuits;

}  // namespace

// Identifier and name of every check of a mode-1 round, in call order, made
// once for the devices of a process: they never change, and a round that
// formatted them spent nearly all its time doing so. Circuit identifiers are
// those of the sequence numbers that a round starting at 1 gives them.
struct ktx6::CheckTexts {
    struct Check {
        std::string id, name;
    };
    std::array<Check, kChecks> checks;

    CheckTexts() {
        for (int s = 0; s < 2; ++s)
            for (int k = 1; k <= kLineAlarms; ++k) {
                const int j = s * kLineAlarms + k - 1;
                checks[j] = {line_alarm_id(j + 1), line_alarm_name(k, s == 0 ? 'A' : 'B')};
            }
        const char* formats[2] = {kCircuitStateSignal.format_a, kCircuitStateSignal.format_b};
        for (int s = 0; s < 2; ++s)
            for (int n = 1; n <= kCircuits; ++n) {
                const int j = kLineChecks + s * kCircuits + n - 1;
                checks[j] = {circuit_alarm_id(j + 1), format_circuit(formats[s], n)};
            }
    }
};

namespace {

// The devices of a process share one set while any of them holds it: made by
// the first device's first round, freed with the last device. Neither the
// lock nor the pointer has a destructor, so a device that a host's static
// object still uses at exit finds them as they were.
std::mutex check_texts_mutex;
std::weak_ptr<const ktx6::CheckTexts>* check_texts_shared = nullptr;  // never freed

std::shared_ptr<const ktx6::CheckTexts> shared_check_texts() {
    std::lock_guard<std::mutex> lock(check_texts_mutex);
    if (!check_texts_shared) check_texts_shared = new std::weak_ptr<const ktx6::CheckTexts>;
    std::shared_ptr<const ktx6::CheckTexts> texts = check_texts_shared->lock();
    if (!texts) {
        texts = std::make_shared<const ktx6::CheckTexts>();
        *check_texts_shared = texts;
    }
    return texts;
}

}  // namespace

int KTX6::_ktx6_Inline_alert(char*, const char*, int, const char*) { return ktx6::kInlineGroup; }
int KTX6::_ktx6_InlineE_alert(char*, const char*, int, const char*) {
    return ktx6::kInlineEnergyGroup;
}
int KTX6::_ktx6_InlineS_alert(char*, const char*, int, const char*) {
    return ktx6::kInlineStatusGroup;
}

void KTX6::RunCheckThreshold() {
    // Blocks are copied out and the copy walked; the record is never handed out.
    char scratch[216];
    static_assert(sizeof scratch >= sizeof data_.inline_a);
    const unsigned char* lines[2] = {data_.inline_a, data_.inline_b};
    const char* sides[2] = {"A", "B"};
    for (int s = 0; s < 2; ++s) {
        std::memcpy(scratch, lines[s], sizeof data_.inline_a);
        int p = 0;
        p += _ktx6_Inline_alert(scratch + p, "", 0, sides[s]);
        p += _ktx6_InlineE_alert(scratch + p, "", 0, sides[s]);
        p += _ktx6_InlineS_alert(scratch + p, "", 0, sides[s]);
    }
    if (b_mode_ != 1) return;

    if (!check_texts_) check_texts_ = shared_check_texts();
    const auto& texts = check_texts_->checks;
    const unsigned char* alarm_words[2] = {data_.inline_alarm_a, data_.inline_alarm_b};
    for (int s = 0; s < 2; ++s) {
        std::memcpy(scratch, alarm_words[s], sizeof data_.inline_alarm_a);
        for (int k = 1; k <= ktx6::kLineAlarms; ++k) {
            const auto& t = texts[s * ktx6::kLineAlarms + k - 1];
            const bool state =
                ktx6::line_alarm_bit(reinterpret_cast<const unsigned char*>(scratch), k);
            CheckThresholdBool(kCheckKind, t.id, t.id, t.name, t.name, state, alarm_seq_++);
        }
    }

    const unsigned char* states[2] = {data_.outline_state_a, data_.outline_state_b};
    for (int s = 0; s < 2; ++s) {
        std::memcpy(scratch, states[s], sizeof data_.outline_state_a);
        for (int n = 1; n <= ktx6::kCircuits; ++n) {
            const int j = kLineChecks + s * ktx6::kCircuits + n - 1;
            const auto& t = texts[j];
            // The identifier carries the sequence number this call passes.
            const bool usual_seq = alarm_seq_ == j + 1;
            const std::string other_id = usual_seq ? std::string() : circuit_alarm_id(alarm_seq_);
            const std::string& id = usual_seq ? t.id : other_id;
            const bool state =
                ktx6::word_at(reinterpret_cast<const unsigned char*>(scratch) + 2 * (n - 1)) != 0;
            CheckThresholdBool(kCheckKind, id, id, t.name, t.name, state, alarm_seq_++);
        }
    }
}
