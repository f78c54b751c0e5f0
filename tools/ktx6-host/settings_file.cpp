#include "tools/ktx6-host/settings_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <json/reader.h>

namespace ktx6host {

bool read_settings(const std::string& path, Json::Value& settings, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read settings file " + path + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        error = "cannot read settings file " + path;
        return false;
    }
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    std::string why;
    std::istringstream source(text.str());
    if (!Json::parseFromStream(builder, source, &settings, &why)) {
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
