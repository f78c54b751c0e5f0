// The per-round report of the instrument's own alarm bits and circuit states.
#include <cstdio>
#include <cstring>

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

    const unsigned char* alarm_words[2] = {data_.inline_alarm_a, data_.inline_alarm_b};
    for (int s = 0; s < 2; ++s) {
        std::memcpy(scratch, alarm_words[s], sizeof data_.inline_alarm_a);
        for (int k = 1; k <= ktx6::kLineAlarms; ++k) {
            const std::string id = line_alarm_id(s * ktx6::kLineAlarms + k);
            const std::string name = ktx6::line_alarm_name(k, *sides[s]);
            const bool state =
                ktx6::line_alarm_bit(reinterpret_cast<const unsigned char*>(scratch), k);
            CheckThresholdBool(kCheckKind, id, id, name, name, state, alarm_seq_++);
        }
    }

    const unsigned char* states[2] = {data_.outline_state_a, data_.outline_state_b};
    const char* formats[2] = {ktx6::kCircuitStateSignal.format_a,
                              ktx6::kCircuitStateSignal.format_b};
    for (int s = 0; s < 2; ++s) {
        std::memcpy(scratch, states[s], sizeof data_.outline_state_a);
        for (int n = 1; n <= ktx6::kCircuits; ++n) {
            const std::string name = ktx6::format_circuit(formats[s], n);
            const std::string id = circuit_alarm_id(alarm_seq_);
            const bool state =
                ktx6::word_at(reinterpret_cast<const unsigned char*>(scratch) + 2 * (n - 1)) != 0;
            CheckThresholdBool(kCheckKind, id, id, name, name, state, alarm_seq_++);
        }
    }
}
