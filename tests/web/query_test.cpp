// Request targets as browsers and tools send them: escapes decoded once,
// '+' a space only in the query, malformed escapes refused.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "web/query.h"

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

struct Case {
    const char* target;
    const char* path;
    // Ordered pairs rather than a map, so the comparison also checks the order of parameters and
    // keeps repeats such as a=1&a=2.
    Params params;
};

// Splitting comes before decoding: in "x=a+b%2Bc" the bare '+' turns into a space while %2B yields
// a literal '+', giving "a b+c". Empty pieces between '&' vanish, but "=c" stays as a parameter
// with an empty key.
TEST(WebTarget, DecodesPathAndParameters) {
    const Case cases[] = {
        {"/", "/", {}},
        {"/api/snapshot?unit=2", "/api/snapshot", {{"unit", "2"}}},
        {"/api/history?signal=A%E9%9D%A2%E8%BF%9B%E7%BA%BF&format=csv", "/api/history",
         {{"signal", "A\xE9\x9D\xA2\xE8\xBF\x9B\xE7\xBA\xBF"}, {"format", "csv"}}},
        {"/a+b?x=a+b%2Bc", "/a+b", {{"x", "a b+c"}}},
        {"/x?&&a&b=&=c&", "/x", {{"a", ""}, {"b", ""}, {"", "c"}}},
        {"/x?a=1&a=2", "/x", {{"a", "1"}, {"a", "2"}}},
        {"/%2e%2E/etc", "/../etc", {}},  // decoded, then matched as a name: never a file
        {"/x?k=%00", "/x", {{"k", std::string(1, '\0')}}},
    };
    for (const Case& c : cases) {
        web::Target t;
        ASSERT_TRUE(web::parse_target(c.target, t)) << c.target;
        EXPECT_EQ(t.path, c.path) << c.target;
        EXPECT_EQ(t.params, c.params) << c.target;
    }
}

TEST(WebTarget, TheFirstValueOfAKeyIsTheOneRead) {
    web::Target t;
    ASSERT_TRUE(web::parse_target("/x?unit=1&unit=2&q", t));
    // Must hold before the dereference below; a null here ends the test instead of crashing it.
    ASSERT_NE(t.param("unit"), nullptr);
    EXPECT_EQ(*t.param("unit"), "1");
    // A key without '=' is present with an empty value, unlike an absent key, which gives null.
    EXPECT_EQ(*t.param("q"), "");
    EXPECT_EQ(t.param("none"), nullptr);
    // The '?' is not counted: 15 bytes here.
    EXPECT_EQ(t.query_bytes, std::string("unit=1&unit=2&q").size());
}

TEST(WebTarget, RefusesMalformedTargets) {
    // No leading slash, then escapes cut short or not hexadecimal, in path, value and key alike.
    for (const char* bad : {"", "x", "*", "http://host/", "/%", "/%4", "/%g0", "/x?a=%",
                            "/x?a=%zz", "/x?%1=b", "/x?a=1%2"}) {
        web::Target t;
        EXPECT_FALSE(web::parse_target(bad, t)) << bad;
    }
}

}  // namespace

// A unit id, or in a site a cabinet's data id: digits an int holds.
TEST(WebTarget, TheUnitParameterTakesAnyIdAnIntHolds) {
    const struct {
        const char* target;
        bool ok;
        int unit;
    } cases[] = {
        {"/?unit=3", true, 3},          {"/?unit=302", true, 302},   {"/?unit=2147483647", true, 2147483647},
        {"/?unit=2147483648", false, 0}, {"/?unit=99999999999", false, 0}, {"/?unit=-1", false, 0},
        {"/?unit=", false, 0},          {"/", true, 9},
    };
    for (const auto& c : cases) {
        web::Target t;
        ASSERT_TRUE(web::parse_target(c.target, t)) << c.target;
        // A preset that no "unit=" case uses: "/" succeeds and must leave it at 9, so a missing
        // parameter keeps the caller's default.
        int unit = 9;
        EXPECT_EQ(web::parse_unit(t, unit), c.ok) << c.target;
        // After a refusal the value of unit is left unchecked.
        if (c.ok) {
            EXPECT_EQ(unit, c.unit) << c.target;
        }
    }
}
