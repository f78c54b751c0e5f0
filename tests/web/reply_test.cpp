// Error answers quote what a client sent: whatever its bytes, the body is
// JSON a strict reader takes, in well-formed UTF-8.
#include <gtest/gtest.h>

#include <json/reader.h>

#include <memory>
#include <string>

#include "web/reply.h"

namespace {

constexpr const char* kBad = "\xEF\xBF\xBD";  // U+FFFD

TEST(WebReply, ErrorsAreValidUtf8WhateverTheBytesQuoted) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"A面进线-A相电压", "A面进线-A相电压"},                   // kept as it is
        {"\xF0\x9F\x94\x8C plug", "\xF0\x9F\x94\x8C plug"},    // four bytes, kept
        {"a\xFF" "b", std::string("a") + kBad + "b"},          // no lead byte
        {"\xC3(", std::string(kBad) + "("},                     // a lead, then no trail: '(' kept
        {"\xC0\xAF", std::string(kBad) + kBad},                 // overlong '/'
        {"\xED\xA0\x80", std::string(kBad) + kBad + kBad},      // a surrogate
        {"\xF4\x90\x80\x80", std::string(kBad) + kBad + kBad + kBad},  // past U+10FFFF
        {"x\xE9\x9D", std::string("x") + kBad + kBad},          // cut short at the end
        {std::string("nul\0in", 6), std::string("nul\0in", 6)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(web::valid_utf8(c.in), c.out) << c.in;
        web::Reply r;
        web::answer_error(r, 404, "no signal named " + c.in);
        EXPECT_EQ(r.status, 404u);
        Json::CharReaderBuilder b;
        Json::CharReaderBuilder::strictMode(&b.settings_);
        const std::unique_ptr<Json::CharReader> reader(b.newCharReader());
        Json::Value v;
        std::string why;
        ASSERT_TRUE(reader->parse(r.body.data(), r.body.data() + r.body.size(), &v, &why))
            << why << " in " << r.body;
        EXPECT_EQ(v["error"].asString(), "no signal named " + c.out);
    }
}

}  // namespace
