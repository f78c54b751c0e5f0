/*
 * Serialises JSON values for answers and builds the error reply, whose message is repaired to
 * valid UTF-8 before it goes into the JSON.
 */
#include "web/reply.h"

#include <boost/locale/utf.hpp>
#include <json/writer.h>

namespace web {

std::string json_text(const Json::Value& v) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = true;
    return Json::writeString(b, v);
}

std::string valid_utf8(std::string_view text) {
    using utf8 = boost::locale::utf::utf_traits<char>;
    std::string out;
    out.reserve(text.size());
    for (auto p = text.begin(); p != text.end();) {
        const auto start = p;
        const boost::locale::utf::code_point c = utf8::decode(p, text.end());
        // A failed decode costs one byte, however many were looked at: the bytes C3 41 give U+FFFD
        // and then A, since 41 is decoded again by itself.
        if (c == boost::locale::utf::illegal || c == boost::locale::utf::incomplete) {
            out += "\xEF\xBF\xBD";
            p = start + 1;  // the next byte may begin a sequence of its own
        } else {
            out.append(start, p);
        }
    }
    return out;
}

void answer_error(Reply& res, unsigned status, const std::string& message) {
    Json::Value v(Json::objectValue);
    v["error"] = valid_utf8(message);
    res.set(status, json_text(v) + "\n", kJson);
}

}  // namespace web
