#include "content/emoji.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string strip(const std::string &in, size_t cap = 256) {
    std::string out(cap, '\xEE');
    size_t n = vl_strip_emoji(in.data(), in.size(), out.data(), cap);
    EXPECT_LT(n, cap);
    EXPECT_EQ(out[n], '\0');
    return out.substr(0, n);
}

} // namespace

TEST(Emoji, CustomEmojiBecomeNames) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"<:smile:123456789>", "(smile)"},
        {"<a:wave:987654321>", "(wave)"},
        {"hello <:cool:111> world", "hello (cool) world"},
        {"<:a:1><:b:2>", "(a)(b)"},
        {"<:snake_case_9:42>", "(snake_case_9)"},
        {"<:name:123", "<:name:123"},   // no closing ">"
        {"<::123>", "<::123>"},         // empty name
        {"<:name:12x>", "<:name:12x>"}, // non-digit in the ID
        {"<:name:>", "<:name:>"},       // empty ID
        {"<b:name:1>", "<b:name:1>"},   // only "a" marks an animated emoji
        {"a < b <:x:1>", "a < b (x)"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(strip(c.in), c.out) << c.in;
}

TEST(Emoji, TableEmojiBecomeWords) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"love \xE2\x9D\xA4 you", "love (heart) you"},
        {"\xF0\x9F\x94\xA5", "(fire)"},
        {"\xF0\x9F\x91\x8D", "(+1)"},
        {"\xF0\x9F\x91\x8E", "(-1)"},
        {"\xE2\x84\xB9", "(info)"},
        {"\xE2\xAD\x90\xF0\x9F\x8C\x9F", "(star)(star)"},
        {"\xF0\x9F\xA4\x96!", "(bot)!"},
        {"\xE2\x9D\xA4\xEF\xB8\x8F", "(heart)"}, // variation selector dropped
        {"\xF0\x9F\x98\x80", ""},                // U+1F600 is not in the table
        {"A\xE4\xB8\xAD"
         "B",
         "AB"},
        {"caf\xC3\xA9", "caf"},
        {"plain text 123!", "plain text 123!"},
        {"x\xF0\x9F\x94", "x\x9F\x94"}, // cut 4-byte sequence: lead skipped, rest kept as bytes
        {"\x80\xBF\xF8\xFF", "\x80\xBF\xF8\xFF"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(strip(c.in), c.out) << c.in;
}

TEST(Emoji, ControlBytesFiltered) {
    std::string in = "a\tb\nc\rd\x01\x02\x03"
                     "e\x07"
                     "f\x7F"
                     "g\x1B"
                     "h";
    in += std::string(1, '\0') + "i";
    EXPECT_EQ(strip(in), "a\tb\nc\rd\x01\x02\x03"
                         "efghi");
}

TEST(Emoji, EmptyAndNullInput) {
    char buf[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(vl_strip_emoji(nullptr, 5, buf, sizeof buf), 0u);
    EXPECT_EQ(buf[0], '\0');
    buf[0] = 'x';
    EXPECT_EQ(vl_strip_emoji("abc", 0, buf, sizeof buf), 0u);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(vl_strip_emoji("abc", 3, nullptr, 4), 0u);
    buf[0] = 'x';
    EXPECT_EQ(vl_strip_emoji("abc", 3, buf, 0), 0u);
    EXPECT_EQ(buf[0], 'x');
}

TEST(Emoji, OutputCutAtCapacity) {
    EXPECT_EQ(strip("<:smile:1>", 5), "(smi");
    EXPECT_EQ(strip("ok \xF0\x9F\x94\xA5", 6), "ok (f");
    EXPECT_EQ(strip("abcdef", 1), "");
    EXPECT_EQ(strip("abcdef", 4), "abc");
}
