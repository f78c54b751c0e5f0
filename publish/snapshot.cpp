// The value snapshot: values_ rebuilt from the last completed record at most
// once per round, handed out as compact JSON text (801) or by address (803).
#include <array>
#include <cstring>
#include <string>

#include "acquisition/decode.h"
#include "publish/alarm_table.h"
#include "publish/compact_text.h"
#include "device/ktx6.h"
#include "publish/names.h"
#include "publish/signal_tables.h"
#include "publish/texts.h"

namespace {

double unsigned_word(const unsigned char* p) { return static_cast<float>(ktx6::word_at(p)); }
double tenths(const unsigned char* p) {
    return static_cast<float>(ktx6::signed_word_at(p)) / 10.0f;
}

// One member per circuit, word n-1 of the area, decoded by `form`.
template <typename Form>
void publish_circuits(Json::Value& values, const ktx6::CircuitNames& names, const unsigned char* area,
                      Form form) {
    for (int n = 1; n <= ktx6::kCircuits; ++n) values[names[n - 1]] = form(area + 2 * (n - 1));
}

std::string update_time_text(const TTime& t) {
    return std::to_string(t.year) + '-' + std::to_string(t.month) + '-' + std::to_string(t.day) +
           ' ' + std::to_string(t.hour) + ':' + std::to_string(t.minute) + ':' +
           std::to_string(t.second);
}

}  // namespace

void KTX6::refresh_snapshot() {
    // Until a round has made its copy, the framework's own last_update_ dates
    // the zero record: a framework that starts it at a real time gets that tree.
    const boost::posix_time::ptime& current =
        completed_time_.is_not_a_date_time() ? last_update_ : completed_time_;
    if (current == published_time_) return;
    published_time_ = current;
    text_stale_ = true;

    const ktx6::SnapshotTexts& texts = snapshot_texts();
    KTX6_Data_t& r = completed_;
    const char* sides[2] = {"A", "B"};
    unsigned char* lines[2] = {r.inline_a, r.inline_b};
    for (int s = 0; s < 2; ++s) {
        char* block = reinterpret_cast<char*>(lines[s]);
        _ktx6_Inline(block, "", 0, sides[s]);
        _ktx6_InlineE(block + ktx6::kInlineGroup, "", 0, sides[s]);
        _ktx6_InlineS(block + ktx6::kInlineGroup + ktx6::kInlineEnergyGroup, "", 0, sides[s]);
    }

    values_[ktx6::kCabinetTemperatureSignal] = unsigned_word(r.climate);
    values_[ktx6::kCabinetHumiditySignal] = unsigned_word(r.climate + 2);

    // Each alarm as text, then as a flag in "AlertArray".
    Json::Value& alerts = values_["AlertArray"];
    const unsigned char* alarm_words[2] = {r.inline_alarm_a, r.inline_alarm_b};
    for (int s = 0; s < 2; ++s) {
        for (int k = 1; k <= ktx6::kLineAlarms; ++k) {
            const std::string& name = texts.line_alarms[s * ktx6::kLineAlarms + k - 1];
            const bool set = ktx6::line_alarm_bit(alarm_words[s], k);
            values_[name] = set ? "告警" : "正常";
            alerts[name] = set;
        }
    }

    unsigned char(*areas[2])[216] = {r.outline_a, r.outline_b};
    for (int s = 0; s < 2; ++s) {
        for (int b = 0; b < 8; ++b) {
            // Only the first half of an area is its own three circuits.
            for (int i = 0; i < 3; ++i) {
                const int n = 3 * b + 1 + i;
                _ktx6_Outline(reinterpret_cast<char*>(areas[s][b]) + ktx6::kCircuitEntry * i,
                              sides[s], n, texts.numbers[n - 1].c_str());
            }
        }
    }

    publish_circuits(values_, texts.state[0], r.outline_state_a, unsigned_word);
    publish_circuits(values_, texts.state[1], r.outline_state_b, unsigned_word);

    // A side's energy area holds circuits 1 to 12 only; reading on would
    // publish the next fields under these names, so 13 to 24 are left out.
    unsigned char* kwh[2] = {r.outline_kwh_a, r.outline_kwh_b};
    constexpr int kKwhCircuits = sizeof r.outline_kwh_a / 4;
    for (int s = 0; s < 2; ++s) {
        for (int n = 1; n <= kKwhCircuits; ++n) {
            _ktx6_OutlineKwh(reinterpret_cast<char*>(kwh[s]) + 4 * (n - 1), sides[s], n,
                             texts.numbers[n - 1].c_str());
        }
    }

    publish_circuits(values_, texts.current[0], r.outline_current_a, unsigned_word);
    publish_circuits(values_, texts.current[1], r.outline_current_b, unsigned_word);
    publish_circuits(values_, texts.temp[0], r.outline_temp_a, tenths);
    publish_circuits(values_, texts.temp[1], r.outline_temp_b, tenths);
    publish_circuits(values_, texts.switch_voltage[0], r.outline_switch_a, unsigned_word);
    publish_circuits(values_, texts.switch_voltage[1], r.outline_switch_b, unsigned_word);

    TTime stamp;
    std::memcpy(&stamp, &r.time, sizeof stamp);
    values_[ktx6::kUpdateTimeSignal] = update_time_text(stamp);
}

int KTX6::snapshot(int code, void* out, int outLen, int& written) {
    std::lock_guard<std::mutex> lock(mutex_);
    refresh_snapshot();
    if (code == kCodeSnapshotText) {
        if (text_stale_) {  // made once per rebuild, at the first 801 that needs it
            snapshot_text_ = ktx6::compact_text(values_, snapshot_text_.size());
            text_stale_ = false;
        }
        written = static_cast<int>(snapshot_text_.size());
        if (outLen < written) return -1;
        std::memcpy(out, snapshot_text_.data(), snapshot_text_.size());
        return 0;
    }
    Json::Value* tree = &values_;
    written = static_cast<int>(sizeof tree);
    if (outLen < written) return -1;
    std::memcpy(out, &tree, sizeof tree);
    return 0;
}
