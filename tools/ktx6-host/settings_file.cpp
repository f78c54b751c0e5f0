#include "tools/ktx6-host/settings_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <json/reader.h>

namespace ktx6host {

namespace {

// A settings file is a few lines; anything past this is no settings file.
constexpr std::size_t kMaxSettingsBytes = 1024 * 1024;
// Arrays and objects inside each other, well past any real settings.
constexpr int kMaxSettingsDepth = 64;

// The line where the text nests deeper than the limit, or 0.
int too_deep_at(const std::string& text) {
    int depth = 0, line = 1;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (c == '\n') ++line;
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxSettingsDepth) return line;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return 0;
}

}  // namespace

bool read_settings(const std::string& path, Json::Value& settings, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read settings file " + path + ": " + std::strerror(errno);
        return false;
    }
    // Read one byte past the limit, so that /dev/zero or a huge file is refused
    // without being held in memory.
    std::string text(kMaxSettingsBytes + 1, '\0');
    in.read(&text[0], static_cast<std::streamsize>(text.size()));
    if (in.bad()) {
        error = "cannot read settings file " + path;
        return false;
    }
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxSettingsBytes) {
        error = "settings " + path + ": larger than 1 MiB; not a settings file";
        return false;
    }
    if (const int line = too_deep_at(text)) {
        error = "settings " + path + ": nested too deeply (line " + std::to_string(line) + ")";
        return false;
    }
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    std::string why;
    std::istringstream source(text);
    bool parsed = false;
    try {
        parsed = Json::parseFromStream(builder, source, &settings, &why);
    } catch (const Json::Exception& e) {
        why = e.what();
    }
    if (!parsed) {
        // jsoncpp's message spans lines; its first line says where and what.
        why = why.substr(0, why.find('\n'));
        error = "settings file " + path + " is not valid JSON: " + why;
        return false;
    }
    if (!settings.isObject()) {
        error = "settings file " + path + " must hold a JSON object";
        return false;
    }
    return true;
}

}  // namespace ktx6host
