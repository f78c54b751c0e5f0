/*
 * One macro list generates both the extern declarations of the format objects and the table of
 * their addresses, so a format joins the program by one more line there. Lookup by name, the list
 * of names and the wrapped help text walk that table, so they agree in content and order. The
 * table holds plain pointers and owns nothing.
 */
#include "tools/ktx6-host/output_registry.h"

namespace ktx6host {

// One line per format: X(the OutputFormat its file defines).
#define KTX6_OUTPUT_FORMATS(X) \
    X(kJsonFormat)             \
    X(kJsonlFormat)            \
    X(kCsvFormat)              \
    X(kTableFormat)            \
    X(kPromFormat)

#define KTX6_DECLARE(format) extern const OutputFormat format;
KTX6_OUTPUT_FORMATS(KTX6_DECLARE)
#undef KTX6_DECLARE

const std::vector<const OutputFormat*>& output_formats() {
#define KTX6_ADDRESS(format) &format,
    // Built on the first call. It takes addresses only, so it does not matter whether the format
    // objects have been initialised by then.
    static const std::vector<const OutputFormat*> formats{KTX6_OUTPUT_FORMATS(KTX6_ADDRESS)};
#undef KTX6_ADDRESS
    return formats;
}

const OutputFormat* find_output_format(const std::string& name) {
    for (const OutputFormat* f : output_formats())
        if (name == f->name) return f;
    return nullptr;
}

std::string output_format_names() {
    const auto& formats = output_formats();
    std::string text;
    for (std::size_t k = 0; k < formats.size(); ++k) {
        // For names a, b and c: k = 1 puts ", " before b, and k = 2, the last, puts " or " before
        // c, giving "a, b or c".
        if (k != 0) text += k + 1 == formats.size() ? " or " : ", ";
        text += formats[k]->name;
    }
    return text;
}

std::string output_formats_help(std::size_t indent, std::size_t width) {
    std::string words;
    for (const OutputFormat* f : output_formats()) {
        if (!words.empty()) words += "; ";
        words += f->description;
    }
    // Filled greedily, a word never broken.
    std::string text, line;
    std::size_t start = 0;
    while (start < words.size()) {
        std::size_t end = words.find(' ', start);
        if (end == std::string::npos) end = words.size();
        const std::string word = words.substr(start, end - start);
        // The 1 counts the joining space; `indent` is not counted in `width`. A word longer than
        // `width` gets a line to itself.
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            text += line + "\n" + std::string(indent, ' ');
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        start = end + 1;
    }
    return text + line + "\n";
}

}  // namespace ktx6host
