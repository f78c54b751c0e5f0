// Readers of register words as the polling cycle stores them: one 16-bit word
// per register in host order. Every reader of the record goes through these.
#pragma once

#include <cstdint>
#include <cstring>

namespace ktx6 {

// Unsigned register word at p.
inline std::uint16_t word_at(const unsigned char* p) {
    std::uint16_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// Signed register word at p.
inline std::int16_t signed_word_at(const unsigned char* p) {
    return static_cast<std::int16_t>(word_at(p));
}

// Two-register value at p: first register the high half, read as signed 32-bit.
inline std::int32_t reg_pair_at(const unsigned char* p) {
    const std::uint32_t v = (static_cast<std::uint32_t>(word_at(p)) << 16) | word_at(p + 2);
    return static_cast<std::int32_t>(v);
}

}  // namespace ktx6
