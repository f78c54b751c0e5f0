#include "tools/ktx6-host/settings_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include <json/reader.h>

namespace ktx6host {

namespace {

// A settings file is a few lines; anything past this is no settings file.
constexpr std::size_t kMaxSettingsBytes = 1024 * 1024;
// Arrays and objects inside each other, well past any real settings.
constexpr int kMaxSettingsDepth = 64;

// Up to one byte past the limit, so that /dev/zero or a huge file is refused
// without being held in memory. False with the system's reason (a directory
// fails its first read).
bool read_bounded(const std::string& path, std::string& text, std::string& cause) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        cause = std::strerror(errno);
        return false;
    }
    text.assign(kMaxSettingsBytes + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, &text[got], text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            cause = std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text.resize(got);
    return true;
}

struct Place {
    int line = 1;
    std::size_t column = 1;
};

// The line and column of a byte offset, counted as jsoncpp counts: "\r",
// "\n" and "\r\n" each end a line.
Place place_of(const std::string& text, std::size_t offset) {
    Place at;
    std::size_t start = 0;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < offset && text[i + 1] == '\n') ++i;
        if (text[i] == '\r' || text[i] == '\n') ++at.line, start = i + 1;
    }
    at.column = offset - start + 1;
    return at;
}

// As jsoncpp writes a place.
std::string place_text(const Place& at) {
    return "Line " + std::to_string(at.line) + ", Column " + std::to_string(at.column);
}

enum class Found { Nothing, TooDeep, Comment };

// The first bracket past the depth bound or the first comment, found without
// recursion as the reader tokenizes: strings, with a backslash taking the
// next byte, hold neither. jsoncpp's strict mode still skips a comment inside
// an array or an object, so it is refused here, wherever it stands.
Found scan(const std::string& text, std::size_t& offset) {
    int depth = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            while (++i < text.size() && text[i] != '"')
                if (text[i] == '\\') ++i;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxSettingsDepth) {
                offset = i;
                return Found::TooDeep;
            }
        } else if (c == ']' || c == '}') {
            if (depth > 0) --depth;  // an unmatched one is the reader's to refuse
        } else if (c == '/' && i + 1 < text.size() && (text[i + 1] == '/' || text[i + 1] == '*')) {
            offset = i;
            return Found::Comment;
        }
    }
    return Found::Nothing;
}

// jsoncpp's report ("* Line 1, Column 28\n  Duplicate key: 'a'\n...") as
// one line: the first error's place and reason.
std::string one_line(const std::string& report) {
    std::istringstream in(report);
    std::string where, why;
    std::getline(in, where);
    std::getline(in, why);
    if (where.compare(0, 2, "* ") == 0) where.erase(0, 2);
    why.erase(0, why.find_first_not_of(' '));
    return why.empty() ? where : where + ": " + why;
}

}  // namespace

SettingsRead read_settings(const std::string& path, Json::Value& settings, std::string& error) {
    std::string text, cause;
    if (!read_bounded(path, text, cause)) {
        error = "cannot read settings file " + path + ": " + cause;
        return SettingsRead::Unreadable;
    }
    if (text.size() > kMaxSettingsBytes) {
        error = "settings " + path + ": larger than 1 MiB; not a settings file";
        return SettingsRead::Refused;
    }
    std::size_t offset = 0;
    const Found found = scan(text, offset);
    if (found == Found::TooDeep) {
        error = "settings " + path + ": nested too deeply (line " +
                std::to_string(place_of(text, offset).line) +
                "); at most 64 levels of arrays and objects";
        return SettingsRead::Refused;
    }
    if (found == Found::Comment) {
        error = "settings file " + path + " is not valid JSON: " +
                place_text(place_of(text, offset)) + ": a comment, which JSON does not allow";
        return SettingsRead::Refused;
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
        error = "settings file " + path + " is not valid JSON: " + one_line(why);
        return SettingsRead::Refused;
    }
    if (!settings.isObject()) {
        error = "settings file " + path + " must hold a JSON object";
        return SettingsRead::Refused;
    }
    return SettingsRead::Ok;
}

}  // namespace ktx6host
