// The names a snapshot rebuild writes, made once for the devices of a
// process: they never change, and a rebuild that formatted them spent most
// of its time doing so. Held by the devices rather than in statics of the
// library, so none is destroyed at exit while a device may still publish.
#pragma once

#include <array>
#include <cstddef>
#include <iterator>
#include <string>
#include <vector>

#include <boost/lexical_cast.hpp>

#include "publish/alarm_table.h"
#include "publish/names.h"
#include "publish/signal_tables.h"

namespace ktx6 {

// Which side a text names: "A" 0, "B" 1, anything else -1.
inline int side_of(const char* text) {
    if ((text[0] == 'A' || text[0] == 'B') && text[1] == '\0') return text[0] - 'A';
    return -1;
}

// The circuit number a text writes in decimal without leading zeros, 1 to
// kCircuits; -1 for any other text.
inline int circuit_of(const char* text) {
    int n = 0, digits = 0;
    for (; text[digits] >= '0' && text[digits] <= '9' && digits < 3; ++digits)
        n = 10 * n + (text[digits] - '0');
    if (text[digits] != '\0' || digits == 0 || text[0] == '0' || n > kCircuits) return -1;
    return n;
}

// The names of one group's formats for the texts that the snapshot passes:
// an incoming-line group takes "" and a side, a circuit group a side and the
// circuit number. Other texts are formatted as they come.
enum GroupTexts { kLineTexts, kCircuitTexts };

template <std::size_t N>
class GroupNames {
public:
    GroupNames(const char* const (&formats)[N], GroupTexts texts)
        : formats_(formats), texts_(texts) {
        const int per_side = texts == kLineTexts ? 1 : kCircuits;
        names_.reserve(2 * per_side * N);
        for (const char* side : {"A", "B"})
            for (int n = 1; n <= per_side; ++n) {
                const std::string number = std::to_string(n);
                for (const char* f : formats)
                    names_.push_back(texts == kLineTexts ? format_name(f, "", side)
                                                        : format_name(f, side, number.c_str()));
            }
    }

    // The N names for these texts, or nullptr when they are not the snapshot's.
    const std::string* find(const char* text1, const char* text2) const {
        if (texts_ == kLineTexts) {
            const int side = text1[0] == '\0' ? side_of(text2) : -1;
            return side < 0 ? nullptr : &names_[N * side];
        }
        const int side = side_of(text1), n = circuit_of(text2);
        if (side < 0 || n < 0) return nullptr;
        return &names_[N * (kCircuits * side + n - 1)];
    }

    const char* const (&formats() const)[N] { return formats_; }

private:
    const char* const (&formats_)[N];
    GroupTexts texts_;
    std::vector<std::string> names_;  // [side][circuit][value] or [side][value]
};

inline constexpr const char* kOutlineKwhFormats[] = {kOutlineKwhFormat};

using CircuitNames = std::array<std::string, kCircuits>;

inline CircuitNames circuit_names(const char* format) {
    CircuitNames names;
    for (int n = 1; n <= kCircuits; ++n) names[n - 1] = format_circuit(format, n);
    return names;
}

struct SnapshotTexts {
    // The publishers' groups.
    GroupNames<std::size(kInlineFormats)> inline_{kInlineFormats, kLineTexts};
    GroupNames<std::size(kInlineEnergyFormats)> inline_energy{kInlineEnergyFormats, kLineTexts};
    GroupNames<std::size(kInlineStatusFormats)> inline_status{kInlineStatusFormats, kLineTexts};
    GroupNames<std::size(kOutlineMeasureFormats)> outline_measure{kOutlineMeasureFormats,
                                                                 kCircuitTexts};
    GroupNames<std::size(kOutlineEnergyFormats)> outline_energy{kOutlineEnergyFormats,
                                                               kCircuitTexts};
    GroupNames<std::size(kOutlineLoadFormats)> outline_load{kOutlineLoadFormats, kCircuitTexts};
    GroupNames<1> outline_kwh{kOutlineKwhFormats, kCircuitTexts};

    // The circuit numbers handed to the publishers, and the members the
    // snapshot writes itself.
    CircuitNames numbers;
    CircuitNames state[2], current[2], temp[2], switch_voltage[2];  // [side]
    std::array<std::string, 2 * kLineAlarms> line_alarms;  // side A's 1..32, then B's

    SnapshotTexts() {
        for (int n = 1; n <= kCircuits; ++n) numbers[n - 1] = boost::lexical_cast<std::string>(n);
        const CircuitWordSignal* signals[4] = {&kCircuitStateSignal, &kCircuitCurrentSignal,
                                               &kCircuitTempSignal, &kCircuitSwitchSignal};
        CircuitNames* tables[4] = {state, current, temp, switch_voltage};
        for (int i = 0; i < 4; ++i) {
            tables[i][0] = circuit_names(signals[i]->format_a);
            tables[i][1] = circuit_names(signals[i]->format_b);
        }
        for (int s = 0; s < 2; ++s)
            for (int k = 1; k <= kLineAlarms; ++k)
                line_alarms[s * kLineAlarms + k - 1] = line_alarm_name(k, s == 0 ? 'A' : 'B');
    }
};

}  // namespace ktx6
