#include "content/markdown.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Runs the formatter on a buffer of `cap` bytes (the whole input must fit
// there) and returns the bytes kept.
std::string fmt(const std::string &in, size_t cap = 256, size_t *ret = nullptr) {
    std::string buf(std::max(cap, in.size()) + 1, '\xEE');
    memcpy(buf.data(), in.data(), in.size());
    size_t n = vl_format_markdown(buf.data(), in.size(), cap);
    if (ret) *ret = n;
    size_t kept = n < cap ? n : cap - 1;
    EXPECT_EQ(buf[kept], '\0');
    return buf.substr(0, kept);
}

} // namespace

TEST(Markdown, Styles) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"**hello**", "\x01hello\x01"},
        {"*world*", "\x02world\x02"},
        {"_test_", "\x02test\x02"},
        {"***both***", "\x01\x02"
                       "both\x02\x01"},
        {"`code`", "\x03"
                   "code\x03"},
        {"~~deleted~~", "deleted"},
        {"||spoiler||", "spoiler"},
        {"no formatting here", "no formatting here"},
        {"**unclosed", "**unclosed"},
        {"snake_case_name", "snake_case_name"},
        {"**bold _x_**", "\x01"
                         "bold _x_\x01"},
        {"a *b* c", "a \x02"
                    "b\x02 c"},
        {"a*b*", "a*b*"},         // "*" must follow a blank
        {"*a**", "*a**"},         // the closing "*" begins "**"
        {"***x**", "\x01*x\x01"}, // no closing "***": falls back to bold
        {"`a` and `b`", "\x03"
                        "a\x03 and \x03"
                        "b\x03"},
        {"``", "\x03\x03"},
        {"`**no**`", "\x03**no**\x03"}, // markers are not nested
    };
    for (const Case &c : cases)
        EXPECT_EQ(fmt(c.in), c.out) << c.in;
}

TEST(Markdown, CodeBlocks) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"```\nhello\n```", "\x03hello\x03"},
        {"```python\nprint()\n```", "\x03print()\x03"},
        {"```hello```", "\x03\x03"},          // the word is a language name
        {"```\nopen \n\r\n", "\x03open\x03"}, // unclosed: runs to the end, trimmed
        {"x```\na\n```y", "x\x03"
                          "a\x03y"},
        {"```\n**a**\n```", "\x03**a**\x03"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(fmt(c.in), c.out) << c.in;
}

TEST(Markdown, QuotesAndLists) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"> quote", "\xA6 quote"},
        {"line\n> quote", "line\n\xA6 quote"},
        {">>> long quote", "\xA6 long quote"},
        {"a > b", "a > b"},
        {">no space", ">no space"},
        {"- item", "  \xA5 item"},
        {"x\n- one\n* two", "x\n  \xA5 one\n  \xA5 two"},
        {"a - b", "a - b"},
        {"-item", "-item"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(fmt(c.in), c.out) << c.in;
}

TEST(Markdown, CapacityCutsButCountsAll) {
    size_t n = 0;
    EXPECT_EQ(fmt("**hello**", 4, &n), "\x01he");
    EXPECT_EQ(n, 7u);
    // A list item grows the text; the full length is reported.
    EXPECT_EQ(fmt("- abc", 6, &n), "  \xA5 a");
    EXPECT_EQ(n, 7u);
    EXPECT_EQ(fmt("ab", 2, &n), "a");
    EXPECT_EQ(n, 2u);
}

TEST(Markdown, RefusesDegenerateArguments) {
    char buf[8] = "**x**";
    EXPECT_EQ(vl_format_markdown(nullptr, 5, 8), 0u);
    EXPECT_EQ(vl_format_markdown(buf, 0, 8), 0u);
    EXPECT_EQ(vl_format_markdown(buf, 5, 1), 0u);
    EXPECT_STREQ(buf, "**x**");
}
