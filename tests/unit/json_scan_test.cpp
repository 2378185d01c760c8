// The lenient JSON walk: the pieces it finds in a document, and where it
// stops on text that breaks off or is not JSON.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json_scan.h"

namespace {

// "key=value" for each member of the object in `text`, then "!" when the
// walk went bad.
std::string members(const std::string &text) {
    json_cursor c{text.data(), text.data() + text.size(), false};
    std::string out;
    if (!json_enter(&c, '{')) return "!";
    std::string_view key, value;
    while (json_next_key(&c, &key)) {
        if (!json_skip(&c, &value)) break;
        out += std::string(key) + "=" + std::string(value) + " ";
    }
    return out + (c.bad ? "!" : "");
}

TEST(JsonScan, MembersAndTheirValues) {
    const struct {
        const char *text;
        const char *want;
    } cases[] = {
        {R"({})", ""},
        {R"( { "a" : 1 , "b":"x" } )", "a=1 b=\"x\" "},
        {R"({"s":"q\"}{[","t":"\\\\"})", R"(s="q\"}{[" t="\\\\" )"},
        {R"({"o":{"in":[1,{"x":"]"}]},"n":null})", R"(o={"in":[1,{"x":"]"}]} n=null )"},
        {R"({"k\"ey":true})", R"(k\"ey=true )"},
        // Text that breaks off or is not JSON ends the walk, marked bad.
        {R"({"a":1,"b":)", "a=1 !"},
        {R"({"a":"open)", "!"},
        {R"({"a" 1})", "!"},
        {R"({a:1})", "!"},
        {R"({"a":[1,2)", "!"},
        {R"([1])", "!"},
        {"", "!"},
    };
    for (const auto &k : cases)
        EXPECT_EQ(members(k.text), k.want) << k.text;
}

TEST(JsonScan, ElementsOfAnArrayAndNoReadPastTheEnd) {
    const std::string text = R"([{"id":"1"}, "two" ,[3],4])";
    json_cursor c{text.data(), text.data() + text.size(), false};
    ASSERT_TRUE(json_enter(&c, '['));
    std::vector<std::string> got;
    std::string_view v;
    while (json_next_element(&c) && json_skip(&c, &v))
        got.emplace_back(v);
    EXPECT_FALSE(c.bad);
    EXPECT_EQ(got, (std::vector<std::string>{R"({"id":"1"})", R"("two")", "[3]", "4"}));
    // Each prefix in a buffer of exactly its length: a sanitizer build
    // catches a read past it, and no prefix walks cleanly to the end.
    for (size_t n = 0; n < text.size(); n++) {
        std::vector<char> exact(text.begin(), text.begin() + (long)n);
        json_cursor p{exact.data(), exact.data() + n, false};
        if (!json_enter(&p, '[')) continue;
        while (json_next_element(&p) && json_skip(&p)) {
        }
        EXPECT_TRUE(p.bad) << n;
    }
}

} // namespace
