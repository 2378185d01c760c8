/*
 * Tests the conversion of UTF-8 text to Mac OS Roman at several depths. Tables of strings go
 * through utf8_to_macroman by way of to_mac, and a further table feeds decode_utf8_cp single
 * sequences with a stated number of readable bytes. Two sweeps then run over the code points: one
 * compares cp_to_macroman with a data file in both directions, the other bounds what
 * vl_macroman_of may return.
 */
#include "content/macroman.h"

#include "test_files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

// Prefills the output with 0xEE, so a missing terminator shows at out[n]. The result n does not
// count the NUL. The default capacity is larger than any result in the table, so nothing there is
// cut.
std::string to_mac(const std::string &in, size_t cap = 64) {
    std::string out(cap, '\xEE');
    size_t n = utf8_to_macroman(in.c_str(), out.data(), cap);
    EXPECT_EQ(out[n], '\0');
    return out.substr(0, n);
}

// Encodes one code point by range, six bits to each trailing byte: 0x20AC gives 0xE0 | 2, 0x80 |
// 0x02 and 0x80 | 0x2C, that is E2 82 AC. It does not check for surrogates or values past
// 0x10FFFF, so the caller must pass real characters.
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
        const char *name;
        const char *in;
        std::string out;
    };
    // The cases follow the order of fallbacks: a byte of its own, a decomposition, the base
    // letter, then "?". One character can grow, as one half becomes "1", 0xDA and "2". An accent
    // that follows its letter joins it, so "e" and U+0301 give 0x8E, while a second accent is
    // dropped. Some literals are split after a hex escape because it would take in following hex
    // digits: "\x87a" is one escape, not a byte and an "a".
    const Case cases[] = {
        {"ascii", "Hello World", "Hello World"},
        {"empty", "", ""},
        {"e acute", "caf\xC3\xA9", "caf\x8E"},
        {"a diaeresis", "\xC3\xA4", "\x8A"},
        {"copyright", "\xC2\xA9", "\xA9"},
        {"euro at 0xDB", "\xE2\x82\xAC", "\xDB"},
        {"increment at 0xC6", "\xE2\x88\x86", "\xC6"},
        {"em dash", "\xE2\x80\x94", "\xD1"},
        {"en dash", "\xE2\x80\x93", "\xD0"},
        {"ellipsis", "\xE2\x80\xA6", "\xC9"},
        {"curly quotes", "\xE2\x80\x9C\xE2\x80\x9D\xE2\x80\x98\xE2\x80\x99", "\xD2\xD3\xD4\xD5"},
        {"no-break space", "a\xC2\xA0z",
         "a\xCA"
         "z"},
        {"letters the first table lacked", "\xC3\x88\xC3\x8D\xC3\x81", "\xE9\xEA\xE7"}, // È Í Á
        {"grave capitals", "\xC3\x8C\xC3\x8E\xC3\x8F", "\xED\xEB\xEC"},                 // Ì Î Ï
        {"sentences",
         "\xC3\x87"
         "a va tr\xC3\xA8s bien, merci \xC3\xA0 vous",
         "\x82"
         "a va tr\x8Fs bien, merci \x88 vous"},
        {"names", "Zo\xC3\xAB J\xC3\xBCrgen \xC3\x93lafur",
         "Zo\x91 J\x9Frgen \xEEl"
         "afur"},
        // Decomposition: the base letter, the accent left out.
        {"s comma below", "\xC8\x99", "s"},
        {"o double acute", "\xC5\x91", "o"},
        {"capital C caron", "\xC4\x8C", "C"},
        {"ligature ffi", "\xEF\xAC\x83", "ffi"},
        {"ligature fi is Mac OS Roman", "\xEF\xAC\x81", "\xDE"},
        {"one half", "\xC2\xBD",
         "1\xDA"
         "2"},
        {"fullwidth A", "\xEF\xBC\xA1", "A"},
        {"ohm sign is omega", "\xE2\x84\xA6", "\xBD"},
        {"A ring acute keeps its ring", "\xC7\xBA", "\x81"},
        // No decomposition: the letter the name is built on.
        {"Lodz",
         "\xC5\x81\xC3\xB3"
         "d\xC5\xBA",
         "L\x97"
         "dz"},
        {"l stroke", "\xC5\x82", "l"},
        {"d stroke", "\xC4\x91", "d"},
        {"h stroke", "\xC4\xA7", "h"},
        // Neither.
        {"eth", "\xC3\xB0", "?"},
        {"greek delta", "\xCE\x94", "?"},
        {"CJK", "\xE4\xB8\xAD", "?"},
        {"mixed",
         "A\xC3\xA9\xE4\xB8\xAD"
         "B",
         "A\x8E?B"},
        {"emoji is not a letter", "\xF0\x9F\x94\xA5!", "?!"},
        // Dropped: nothing on the Mac stands for them.
        {"variation selector",
         "a\xEF\xB8\x8F"
         "b",
         "ab"},
        {"zero width joiner",
         "a\xE2\x80\x8D"
         "b",
         "ab"},
        {"lone combining accent", "\xCC\x81", ""},
        {"accent after a letter without it", "\xC3\xB0\xCC\x81", "?"},
        // Decomposed text: the letter and its accent are one Mac OS Roman letter.
        {"e and acute", "e\xCC\x81", "\x8E"},
        {"E and acute", "E\xCC\x81", "\x83"},
        {"A and ring", "A\xCC\x8A", "\x81"},
        {"two accents, one kept", "e\xCC\x81\xCC\x81", "\x8E"},
        {"o and double acute", "o\xCC\x8B", "o"},
        {"not equal", "=\xCC\xB8", "\xAD"},
        {"decomposed name", "Zoe\xCC\x88 Jo\xCC\x88rg", "Zo\x91 J\x9Arg"},
        {"C1 control",
         "a\xC2\x85"
         "b",
         "ab"},
        {"byte order mark", "\xEF\xBB\xBFok", "ok"},
        // Not UTF-8: skipped.
        {"cut sequence at the end", "ab\xC3", "ab"},
        {"stray continuation byte", "a\x80z", "az"},
        {"bytes that start nothing", "\xF8\xFFok", "ok"},
        {"lead byte before ASCII",
         "\xC3"
         "A",
         "A"},
        {"overlong NUL",
         "a\xC0\x80"
         "b",
         "ab"},
        {"overlong A", "\xC1\x81", ""},
        {"surrogate", "\xED\xA0\x80x", "x"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(to_mac(c.in), c.out) << c.name;
    char buf[8];
    // The four bytes are "A", 0x8E, "?" and "B"; the terminator is not counted.
    EXPECT_EQ(utf8_to_macroman("A\xC3\xA9\xE4\xB8\xAD"
                               "B",
                               buf, sizeof buf),
              4u);
}

// The capacity includes the terminator: four bytes hold "Hel" and its NUL, and one byte holds the
// NUL alone. The return value is what was written, not what the whole text would need.
TEST(MacRoman, OutputIsCutAtCapacity) {
    char buf[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(utf8_to_macroman("Hello", buf, sizeof buf), 3u);
    EXPECT_STREQ(buf, "Hel");
    char one[1] = {'x'};
    EXPECT_EQ(utf8_to_macroman("Hello", one, 1), 0u);
    EXPECT_EQ(one[0], '\0');

    // With a null input or zero capacity not even a terminator is written, so after such a call
    // the buffer must not be read as a string.
    char untouched[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(utf8_to_macroman(nullptr, untouched, 4), 0u);
    EXPECT_EQ(utf8_to_macroman("abc", untouched, 0), 0u);
    EXPECT_EQ(untouched[0], 'x');
    EXPECT_EQ(utf8_to_macroman("abc", nullptr, 4), 0u);
}

TEST(MacRoman, DecodeUtf8IsStrictAndBounded) {
    struct Case {
        const char *name;
        std::string bytes;
        // How many bytes the decoder may read. In the cut cases `bytes` still holds the whole
        // sequence, so a decoder that read past the bound would succeed and be caught.
        size_t available;
        // Bytes used by the sequence, or 0 for one that is refused.
        int len;
        uint32_t cp;
    };
    // Strict means one form for each character: E0 80 AF would decode to 0x2F, which has a
    // one-byte form, so it is refused as overlong. F4 8F BF BF is the last code point, and F4 90
    // 80 80 would be 0x110000, one past it.
    const Case cases[] = {
        {"ascii", "A", 1, 1, 'A'},
        {"two bytes", "\xC3\xA9", 2, 2, 0xE9},
        {"two bytes cut", "\xC3\xA9", 1, 0, 0},
        {"three bytes", "\xE2\x82\xAC", 3, 3, 0x20AC},
        {"three bytes cut", "\xE2\x82\xAC", 2, 0, 0},
        {"four bytes", "\xF0\x9F\x94\xA5", 4, 4, 0x1F525},
        {"four bytes cut", "\xF0\x9F\x94\xA5", 3, 0, 0},
        {"highest code point", "\xF4\x8F\xBF\xBF", 4, 4, 0x10FFFF},
        {"continuation missing",
         "\xC3"
         "A",
         2, 0, 0},
        {"overlong two bytes", "\xC0\x80", 2, 0, 0},
        {"overlong three bytes", "\xE0\x80\xAF", 3, 0, 0},
        {"overlong four bytes", "\xF0\x80\x80\xAF", 4, 0, 0},
        {"surrogate", "\xED\xA0\x80", 3, 0, 0},
        {"above U+10FFFF", "\xF4\x90\x80\x80", 4, 0, 0},
        {"stray continuation", "\x80", 1, 0, 0},
        {"five-byte lead", "\xF8\x80\x80\x80\x80", 5, 0, 0},
        {"nothing available", "", 0, 0, 0},
    };
    for (const Case &c : cases) {
        uint32_t cp = 0;
        EXPECT_EQ(decode_utf8_cp((const uint8_t *)c.bytes.data(), c.available, &cp), c.len)
            << c.name;
        // The code point is compared only after a success; nothing is required of it when the
        // length is 0.
        if (c.len) {
            EXPECT_EQ(cp, c.cp) << c.name;
        }
    }
}

// The expected bytes come from Python's own "mac_roman" codec (see
// tests/data/gen_macroman.py): every character of Mac OS Roman's upper half
// becomes exactly its byte, and no other character is taken for one of them.
TEST(MacRoman, EveryUpperByteRoundTripsFromPythonCodec) {
    std::string path = test_data_path("macroman_expected.txt");
    FILE *f = fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr) << path;
    unsigned cp, byte;
    std::set<uint32_t> expected;
    std::set<unsigned> bytes;
    // Each entry is a code point and its byte, both in hex. Reading stops at the first entry that
    // does not parse, so a cut or damaged file ends the loop quietly and is caught by the counts
    // below.
    while (fscanf(f, "%x %x", &cp, &byte) == 2) {
        // Sets rather than counters: a repeated code point or byte would leave its set short of
        // 128.
        expected.insert(cp);
        bytes.insert(byte);
        EXPECT_EQ(cp_to_macroman(cp), (int)byte) << std::hex << cp;
        // The same pair is also sent through the whole conversion, which must yield that single
        // byte.
        EXPECT_EQ(to_mac(utf8_of(cp)), std::string(1, (char)byte)) << std::hex << cp;
    }
    fclose(f);
    EXPECT_EQ(expected.size(), 128u);
    EXPECT_EQ(bytes.size(), 128u);

    // The other direction: every code point outside the file's 128 has to give 0. That includes
    // ASCII, so a caller of cp_to_macroman must handle ASCII itself and not take 0 for "no such
    // character".
    std::set<uint32_t> found;
    for (uint32_t c = 0; c < 0x110000; c++)
        if (cp_to_macroman(c) != 0) found.insert(c);
    EXPECT_EQ(found, expected);
}

// Every code point becomes at most VL_MACROMAN_CHAR_MAX bytes, none of them a
// control byte the Mac must not see (or a NUL that would cut the text).
TEST(MacRoman, EveryCodePointHasABoundedForm) {
    for (uint32_t c = 0x80; c < 0x110000; c++) {
        // Surrogates are not characters, and the strict decoder refuses them.
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        // Starts at a value other than 0, so a call that left it unset would not look like a
        // dropped character, whose form is empty.
        size_t len = 99;
        const uint8_t *bytes = vl_macroman_of(c, &len);
        // The pointer must not be null even where the form is empty.
        ASSERT_NE(bytes, nullptr) << std::hex << c;
        ASSERT_LE(len, (size_t)VL_MACROMAN_CHAR_MAX) << std::hex << c;
        for (size_t k = 0; k < len; k++)
            ASSERT_TRUE(bytes[k] >= 0x20 && bytes[k] != 0x7F) << std::hex << c;
    }
}
