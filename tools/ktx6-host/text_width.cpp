/*
 * Steps through terminal text one character or escape sequence at a time, adding up the columns
 * each takes. Measuring and cutting share the same step, so a text cut to a non-negative width
 * also measures no more than that. The step needs an index inside the text and moves at least one
 * byte, which ends both loops.
 */
#include "tools/ktx6-host/text_width.h"

namespace ktx6host {

namespace {

// The wide ranges of East Asian text that the table meets (CJK, Hangul,
// full-width forms).
bool wide(char32_t c) {
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
           (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
           (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
}

// One step through the text: the bytes of the next character or escape
// sequence, and its columns.
std::size_t next(const std::string& s, std::size_t i, int& columns) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b == 0x1b && i + 1 < s.size() && s[i + 1] == '[') {
        std::size_t j = i + 2;
        while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7e)) ++j;
        columns = 0;
        return j < s.size() ? j + 1 - i : s.size() - i;
    }
    std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (i + n > s.size()) n = s.size() - i;
    // The mask keeps the lead byte's payload bits: E5 91 8A has n = 3 and mask 0x0F, giving 5,
    // then 0x151, then 0x544A, a wide character of two columns.
    char32_t c = n == 1 ? b : b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    columns = b < 0x20 ? 0 : wide(c) ? 2 : 1;
    return n;
}

}  // namespace

int display_width(const std::string& text) {
    int width = 0;
    for (std::size_t i = 0; i < text.size();) {
        int columns = 0;
        i += next(text, i, columns);
        width += columns;
    }
    return width;
}

std::string fit_width(const std::string& text, int width) {
    int used = 0;
    bool coloured = false;
    for (std::size_t i = 0; i < text.size();) {
        int columns = 0;
        const std::size_t n = next(text, i, columns);
        // A wide character that would straddle the limit is dropped whole: three of them cut to 5
        // columns leave two, 4 columns wide.
        if (used + columns > width) return text.substr(0, i) + (coloured ? "\x1b[0m" : "");
        if (columns == 0 && text[i] == 0x1b) coloured = text.compare(i, n, "\x1b[0m") != 0;
        used += columns;
        i += n;
    }
    return text;
}

}  // namespace ktx6host
