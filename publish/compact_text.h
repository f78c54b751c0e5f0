// The snapshot's compact JSON text (801): byte for byte what jsoncpp's
// FastWriter makes of the tree, trailing newline included, since readers of
// 801 compare and store it as that text. Made without the writer's list of
// member names and its lookup of each member by name, with integers
// formatted by std::to_chars, and each name and text quoted in place rather
// than in a string of its own: the writer was most of a rebuild's cost.
#pragma once

#include <cstddef>
#include <string>

#include <json/value.h>

namespace ktx6 {

// How the text is written. The default is FastWriter's, the plug-in's 801:
// everything but ASCII as \u escapes, numbers with 17 significant digits.
// With `utf8`, as jsoncpp's StreamWriter with emitUTF8 writes: every byte
// but the quote, the backslash and the control characters as it is, which
// the runner's outputs use, with `digits` significant digits.
struct CompactStyle {
    bool utf8 = false;
    int digits = 17;
};

// Appends the compact text of `value`, without the trailing newline.
void append_compact(const Json::Value& value, std::string& out, const CompactStyle& style = {});

// The whole text, as Json::FastWriter().write(value) gives it; room for
// `size_hint` bytes is made first (the last text's size, say).
std::string compact_text(const Json::Value& value, std::size_t size_hint = 0);

}  // namespace ktx6
