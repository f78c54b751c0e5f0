// Publishers: each walks its group's table of names and stores the decoded
// values in values_. `number` is part of the signature but never used.
#include <iterator>
#include <string>
#include <vector>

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

// Which side a text names: "A" 0, "B" 1, anything else -1.
int side_of(const char* text) {
    if ((text[0] == 'A' || text[0] == 'B') && text[1] == '\0') return text[0] - 'A';
    return -1;
}

// The circuit number a text writes in decimal without leading zeros, 1 to
// kCircuits; -1 for any other text.
int circuit_of(const char* text) {
    int n = 0, digits = 0;
    for (; text[digits] >= '0' && text[digits] <= '9' && digits < 3; ++digits)
        n = 10 * n + (text[digits] - '0');
    if (text[digits] != '\0' || digits == 0 || text[0] == '0' || n > ktx6::kCircuits) return -1;
    return n;
}

// The names of one group's formats for the texts that the snapshot passes,
// made once per process: an incoming-line group takes "" and a side, a
// circuit group a side and the circuit number. Other texts are formatted as
// they come.
enum Texts { kLineTexts, kCircuitTexts };

template <std::size_t N>
class GroupNames {
public:
    GroupNames(const char* const (&formats)[N], Texts texts) : formats_(formats), texts_(texts) {
        const int per_side = texts == kLineTexts ? 1 : ktx6::kCircuits;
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
        return &names_[N * (ktx6::kCircuits * side + n - 1)];
    }

    const char* const (&formats() const)[N] { return formats_; }

private:
    const char* const (&formats_)[N];
    Texts texts_;
    std::vector<std::string> names_;  // [side][circuit][value] or [side][value]
};

template <std::size_t N, typename Form>
void publish(Json::Value& values, const GroupNames<N>& names, const char* group,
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

template <std::size_t N>
using Names = const GroupNames<N>;

const char* const kOutlineKwhFormats[] = {ktx6::kOutlineKwhFormat};

}  // namespace

void KTX6::_ktx6_Inline(char* group, const char* text1, int, const char* text2) {
    static Names<std::size(ktx6::kInlineFormats)> names(ktx6::kInlineFormats, kLineTexts);
    publish(values_, names, group, 4, r32, text1, text2);
}

void KTX6::_ktx6_InlineE(char* group, const char* text1, int, const char* text2) {
    static Names<std::size(ktx6::kInlineEnergyFormats)> names(ktx6::kInlineEnergyFormats,
                                                              kLineTexts);
    publish(values_, names, group, 4, e100, text1, text2);
}

void KTX6::_ktx6_InlineS(char* group, const char* text1, int, const char* text2) {
    static Names<std::size(ktx6::kInlineStatusFormats)> names(ktx6::kInlineStatusFormats,
                                                              kLineTexts);
    publish(values_, names, group, 4, r32, text1, text2);
}

void KTX6::_ktx6_Outline(char* group, const char* text1, int number, const char* text2) {
    _ktx6_Outline1(group + 0, text1, number, text2);
    _ktx6_Outline2(group + 24, text1, number, text2);
    _ktx6_Outline3(group + 32, text1, number, text2);
}

void KTX6::_ktx6_Outline1(char* group, const char* text1, int, const char* text2) {
    static Names<std::size(ktx6::kOutlineMeasureFormats)> names(ktx6::kOutlineMeasureFormats,
                                                                kCircuitTexts);
    publish(values_, names, group, 4, r32, text1, text2);
}

void KTX6::_ktx6_Outline2(char* group, const char* text1, int, const char* text2) {
    static Names<std::size(ktx6::kOutlineEnergyFormats)> names(ktx6::kOutlineEnergyFormats,
                                                               kCircuitTexts);
    publish(values_, names, group, 2, w100, text1, text2);
}

void KTX6::_ktx6_Outline3(char* group, const char* text1, int, const char* text2) {
    static Names<std::size(ktx6::kOutlineLoadFormats)> names(ktx6::kOutlineLoadFormats,
                                                             kCircuitTexts);
    publish(values_, names, group, 2, w, text1, text2);
}

void KTX6::_ktx6_OutlineKwh(char* group, const char* text1, int, const char* text2) {
    static Names<1> names(kOutlineKwhFormats, kCircuitTexts);
    publish(values_, names, group, 4, k32, text1, text2);
}
