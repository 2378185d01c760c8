#include "content/macroman.h"

#include "test_files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

std::string to_mac(const std::string &in, size_t cap = 64) {
    std::string out(cap, '\xEE');
    size_t n = utf8_to_macroman(in.c_str(), out.data(), cap);
    EXPECT_EQ(out[n], '\0');
    return out.substr(0, n);
}

std::string utf8_of(uint32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s += (char)cp;
    } else if (cp < 0x800) {
        s += (char)(0xC0 | (cp >> 6));
        s += (char)(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += (char)(0xE0 | (cp >> 12));
        s += (char)(0x80 | ((cp >> 6) & 0x3F));
        s += (char)(0x80 | (cp & 0x3F));
    } else {
        s += (char)(0xF0 | (cp >> 18));
        s += (char)(0x80 | ((cp >> 12) & 0x3F));
        s += (char)(0x80 | ((cp >> 6) & 0x3F));
        s += (char)(0x80 | (cp & 0x3F));
    }
    return s;
}

} // namespace

TEST(MacRoman, ConvertsNamesAndSigns) {
    struct Case {
        const char *in;
        std::string out;
    };
    const Case cases[] = {
        {"Hello World", "Hello World"},
        {"", ""},
        {"caf\xC3\xA9", "caf\x8E"},
        {"\xC3\xA4", "\x8A"},                         // ä
        {"\xC2\xA9", "\xA9"},                         // ©
        {"\xE2\x82\xAC", "\xDB"},                     // €
        {"\xE2\x80\x94", "\xD1"},                     // em dash
        {"\xE2\x80\xA6", "\xC9"},                     // ellipsis
        {"\xC3\x8C\xC3\x8E\xC3\x8F", "\xED\xEB\xEC"}, // Ì Î Ï
        {"\xC3\x92\xC3\x93\xC3\x94", "\xF1\xEE\xEF"}, // Ò Ó Ô
        {"\xC3\x99\xC3\x9A\xC3\x9B", "\xF4\xF2\xF3"}, // Ù Ú Û
        {"\xE4\xB8\xAD", "?"},                        // U+4E2D
        {"A\xC3\xA9\xE4\xB8\xAD"
         "B",
         "A\x8E?B"},
        {"\xF0\x9F\x94\xA5!", "?!"}, // beyond U+FFFF
        {"ab\xC3", "ab"},            // cut sequence at the end
        {"a\x80z", "az"},            // stray continuation byte
        {"\xF8\xFFok", "ok"},
        {"a\xC0\x80"
         "b",
         "a?b"},           // overlong NUL never ends the text
        {"\xC1\x81", "A"}, // other overlong forms pass leniently
    };
    for (const Case &c : cases)
        EXPECT_EQ(to_mac(c.in), c.out) << c.in;
    char buf[8];
    EXPECT_EQ(utf8_to_macroman("A\xC3\xA9\xE4\xB8\xAD"
                               "B",
                               buf, sizeof buf),
              4u);
}

TEST(MacRoman, OutputIsCutAtCapacity) {
    char buf[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(utf8_to_macroman("Hello", buf, sizeof buf), 3u);
    EXPECT_STREQ(buf, "Hel");
    char one[1] = {'x'};
    EXPECT_EQ(utf8_to_macroman("Hello", one, 1), 0u);
    EXPECT_EQ(one[0], '\0');

    char untouched[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(utf8_to_macroman(nullptr, untouched, 4), 0u);
    EXPECT_EQ(utf8_to_macroman("abc", untouched, 0), 0u);
    EXPECT_EQ(untouched[0], 'x');
    EXPECT_EQ(utf8_to_macroman("abc", nullptr, 4), 0u);
}

TEST(MacRoman, DecodeUtf8IsLenientAndBounded) {
    struct Case {
        std::string bytes;
        size_t available;
        int len;
        uint32_t cp;
    };
    const Case cases[] = {
        {"A", 1, 1, 'A'},
        {"\xC3\xA9", 2, 2, 0xE9},
        {"\xC3\xA9", 1, 0, 0},
        {"\xE2\x82\xAC", 3, 3, 0x20AC},
        {"\xE2\x82\xAC", 2, 0, 0},
        {"\xF0\x9F\x94\xA5", 4, 4, 0x1F525},
        {"\xF0\x9F\x94\xA5", 3, 0, 0},
        {"\xC3"
         "A",
         2, 2, (0x03u << 6) | ('A' & 0x3F)}, // continuation not checked
        {"\x80", 1, 0, 0},
        {"\xF8\x80\x80\x80\x80", 5, 0, 0},
        {"", 0, 0, 0},
    };
    for (const Case &c : cases) {
        uint32_t cp = 0;
        EXPECT_EQ(decode_utf8_cp((const uint8_t *)c.bytes.data(), c.available, &cp), c.len);
        if (c.len) {
            EXPECT_EQ(cp, c.cp);
        }
    }
}

// The expected bytes come from Python's own "mac_roman" codec (see
// tests/data/gen_macroman.py): every kept character maps to the codec's byte,
// every other character of Mac OS Roman becomes "?".
TEST(MacRoman, TableAgreesWithPythonCodec) {
    std::string path = test_data_path("macroman_expected.txt");
    FILE *f = fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr) << path;
    unsigned cp, byte, kept;
    std::set<uint32_t> expected_kept;
    int lines = 0;
    while (fscanf(f, "%x %x %u", &cp, &byte, &kept) == 3) {
        lines++;
        std::string mac = to_mac(utf8_of(cp));
        if (kept) {
            expected_kept.insert(cp);
            EXPECT_EQ(cp_to_macroman(cp), (int)byte) << std::hex << cp;
            EXPECT_EQ(mac, std::string(1, (char)byte)) << std::hex << cp;
        } else {
            EXPECT_EQ(cp_to_macroman(cp), 0) << std::hex << cp;
            EXPECT_EQ(mac, "?") << std::hex << cp;
        }
    }
    fclose(f);
    EXPECT_EQ(lines, 128);
    EXPECT_EQ(expected_kept.size(), 80u);

    // Nothing outside the kept set has an entry anywhere in the BMP.
    std::set<uint32_t> found;
    for (uint32_t c = 0x80; c < 0x10000; c++)
        if (cp_to_macroman(c) != 0) found.insert(c);
    EXPECT_EQ(found, expected_kept);
}
