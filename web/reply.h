// What a route of the web view answers, and the JSON every answer is written
// in; the server makes the HTTP message of a Reply.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <json/value.h>

namespace web {

constexpr const char* kJson = "application/json; charset=utf-8";
constexpr const char* kText = "text/plain; charset=utf-8";

struct Reply {
    unsigned status = 200;
    std::string type = kJson;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;

    void set(unsigned s, std::string b, std::string t) {
        status = s;
        body = std::move(b);
        type = std::move(t);
    }
    void header(std::string name, std::string value) {
        headers.emplace_back(std::move(name), std::move(value));
    }
};

// Compact JSON, UTF-8 as it is.
std::string json_text(const Json::Value& v);

// `text` with every byte that does not belong to a well-formed UTF-8 sequence
// replaced by U+FFFD: an error may quote what a client sent.
std::string valid_utf8(std::string_view text);

// {"error": message} with `status`; the message made valid UTF-8.
void answer_error(Reply& res, unsigned status, const std::string& message);

}  // namespace web
