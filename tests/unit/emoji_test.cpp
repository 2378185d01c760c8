/*
 * Checks, byte for byte, how vl_strip_emoji turns UTF-8 text into Mac OS Roman with emoji spelled
 * out as names in parentheses, and how vl_mac_text_cut shortens such text in place. Most cases go
 * through strip(), which supplies the output buffer and checks length and terminator, so a table
 * row holds only input and expected text. Null pointers and a zero capacity are tried on the
 * function directly, since strip() hands it a real buffer. The tests share no state and can run in
 * any order.
 */
#include "content/emoji.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string strip(const std::string &in, size_t cap = 256) {
    // The filler is not zero, so a terminator found at out[n] was written by the call and was not
    // there before.
    std::string out(cap, '\xEE');
    // The length is passed explicitly, so a NUL inside the input reaches the function as an
    // ordinary byte.
    size_t n = vl_strip_emoji(in.data(), in.size(), out.data(), cap);
    // The capacity includes the terminator, so the text itself has at most cap - 1 bytes.
    EXPECT_LT(n, cap);
    EXPECT_EQ(out[n], '\0');
    return out.substr(0, n);
}

} // namespace

// Only a complete <:name:digits> or <a:name:digits> is replaced, and its ID is dropped. A form
// that fails on one point stays in the text unchanged, so a plain "<" in a sentence survives.
// Neighbours get no space between them: <:a:1><:b:2> gives (a)(b).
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

// These emoji have short words of their own, such as (+1). A variation selector or skin tone after
// one is swallowed: thumbs up plus a tone is eight bytes in and just "(+1)" out.
TEST(Emoji, TableEmojiBecomeWords) {
    struct Case {
        // Printed when a case fails, because the raw bytes of the input would be hard to read in
        // the message.
        const char *name;
        std::string in, out;
    };
    const Case cases[] = {
        {"heart", "love \xE2\x9D\xA4 you", "love (heart) you"},
        {"fire", "\xF0\x9F\x94\xA5", "(fire)"},
        {"thumbs up", "\xF0\x9F\x91\x8D", "(+1)"},
        {"thumbs down", "\xF0\x9F\x91\x8E", "(-1)"},
        {"info", "\xE2\x84\xB9", "(info)"},
        {"two stars", "\xE2\xAD\x90\xF0\x9F\x8C\x9F", "(star)(star)"},
        {"bot", "\xF0\x9F\xA4\x96!", "(bot)!"},
        {"heart with VS16", "\xE2\x9D\xA4\xEF\xB8\x8F", "(heart)"},
        {"info with VS16", "\xE2\x84\xB9\xEF\xB8\x8F", "(info)"},
        {"tools with VS16", "\xF0\x9F\x9B\xA0\xEF\xB8\x8F", "(tools)"},
        {"thumbs up, medium skin tone", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", "(+1)"},
        {"wave, dark skin tone", "\xF0\x9F\x91\x8B\xF0\x9F\x8F\xBF!", "(wave)!"},
        {"heart with VS15", "\xE2\x9D\xA4\xEF\xB8\x8E", "(heart)"},
        // A ZWJ sequence that starts with a table emoji is a different emoji.
        {"heart on fire", "\xE2\x9D\xA4\xEF\xB8\x8F\xE2\x80\x8D\xF0\x9F\x94\xA5",
         "(heart on fire)"},
        {"plain text", "plain text 123!", "plain text 123!"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(strip(c.in), c.out) << c.name;
}

// Here the tone is part of the name, unlike with the short words above. The longest known sequence
// wins: man, woman and girl with joiners give one family name. Regional indicators are taken in
// pairs, so four in a row are two flags. A digit counts as a keycap only when the enclosing mark
// U+20E3 follows, with or without a selector.
TEST(Emoji, EverySequenceKindBecomesItsName) {
    struct Case {
        const char *name;
        std::string in, out;
    };
    const Case cases[] = {
        {"single", "\xF0\x9F\x98\x82", "(face with tears of joy)"},
        {"single in text", "ok \xF0\x9F\x98\x80 ok", "ok (grinning face) ok"},
        {"with VS16", "\xE2\x98\xBA\xEF\xB8\x8F", "(smiling face)"},
        {"without its VS16", "\xE2\x98\xBA", "(smiling face)"},
        {"skin tone", "\xF0\x9F\x91\x8F\xF0\x9F\x8F\xBB", "(clapping hands: light skin tone)"},
        {"ZWJ family", "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7",
         "(family: man, woman, girl)"},
        {"ZWJ profession with skin tone",
         "\xF0\x9F\x91\xA9\xF0\x9F\x8F\xBD\xE2\x80\x8D\xF0\x9F\x92\xBB",
         "(woman technologist: medium skin tone)"},
        {"flag", "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", "(flag: France)"},
        {"two flags", "\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA",
         "(flag: Japan)(flag: Germany)"},
        {"flag name in Mac OS Roman", "\xF0\x9F\x87\xA8\xF0\x9F\x87\xAE",
         "(flag: C\x99te d\xD5Ivoire)"},
        {"subdivision flag",
         "\xF0\x9F\x8F\xB4\xF3\xA0\x81\xA7\xF3\xA0\x81\xA2\xF3\xA0\x81\xA5\xF3\xA0\x81\xAE"
         "\xF3\xA0\x81\xA7\xF3\xA0\x81\xBF",
         "(flag: England)"},
        {"keycap", "1\xEF\xB8\x8F\xE2\x83\xA3", "(keycap: 1)"},
        {"keycap without VS16", "#\xE2\x83\xA3", "(keycap: #)"},
        {"digit alone stays", "1 2 3", "1 2 3"},
        {"skin tone alone", "\xF0\x9F\x8F\xBD", "(medium skin tone)"},
        // A family the list does not have: each person by name, the joiners dropped.
        {"unknown ZWJ sequence", "\xF0\x9F\x98\x80\xE2\x80\x8D\xF0\x9F\x98\x82",
         "(grinning face)(face with tears of joy)"},
        {"stray selector after a name", "\xF0\x9F\x98\x82\xEF\xB8\x8F", "(face with tears of joy)"},
        // Both an emoji and a Mac OS Roman character: the character.
        {"copyright", "\xC2\xA9", "\xA9"},
        {"copyright with VS16", "\xC2\xA9\xEF\xB8\x8F", "\xA9"},
        {"registered", "\xC2\xAE\xEF\xB8\x8F", "\xA8"},
        {"trade mark", "\xE2\x84\xA2", "\xAA"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(strip(c.in), c.out) << c.name;
}

// A letter with a Mac OS Roman byte becomes that byte, and a combining accent is first joined to
// its letter: e plus U+0308 gives \x91. Without such a byte the base letter stays, as z for
// \xC5\xBA. A character with neither becomes "?", while joiners and malformed bytes vanish without
// a mark.
TEST(Emoji, LettersBecomeMacOsRoman) {
    struct Case {
        const char *name;
        std::string in, out;
    };
    // Literals are split after some escapes because a hex escape takes in every hex digit that
    // follows: "\x87a" would be read as one escape, not as a byte and the letter a.
    const Case cases[] = {
        {"accents",
         "\xC3\x87"
         "a va tr\xC3\xA8s bien, merci \xC3\xA0 vous",
         "\x82"
         "a va tr\x8Fs bien, merci \x88 vous"},
        {"e acute", "caf\xC3\xA9", "caf\x8E"},
        {"Lodz",
         "\xC5\x81\xC3\xB3"
         "d\xC5\xBA",
         "L\x97"
         "dz"},
        {"decomposed", "\xC8\x99\xC5\x91", "so"},
        {"neither",
         "A\xE4\xB8\xAD"
         "B",
         "A?B"},
        {"joiner between letters",
         "a\xE2\x80\x8D"
         "b",
         "ab"},
        {"letters around an emoji", "Zo\xC3\xAB \xF0\x9F\x94\xA5 J\xC3\xBCrgen",
         "Zo\x91 (fire) J\x9Frgen"},
        {"decomposed accents", "Zoe\xCC\x88 tre\xCC\x80s \xC3\xB8\xCC\x81", "Zo\x91 tr\x8Fs \xBF"},
        {"cut 4-byte sequence", "x\xF0\x9F\x94", "x"},
        {"bytes that are not UTF-8", "\x80\xBF\xF8\xFF", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(strip(c.in), c.out) << c.name;
}

// Tab, line feed, carriage return and the bytes 1 to 3 pass through; 7, 0x1B, 0x7F and NUL are
// dropped. The "i" after the NUL shows that the given length ends the input.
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
    // Reset because the call before wrote a terminator here, which would satisfy the next check by
    // itself.
    buf[0] = 'x';
    EXPECT_EQ(vl_strip_emoji("abc", 0, buf, sizeof buf), 0u);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(vl_strip_emoji("abc", 3, nullptr, 4), 0u);
    // With a capacity of 0 not even a terminator may be written, so this byte has to survive the
    // call.
    buf[0] = 'x';
    EXPECT_EQ(vl_strip_emoji("abc", 3, buf, 0), 0u);
    EXPECT_EQ(buf[0], 'x');
}

// The cut may fall inside a name and leaves it without its closing parenthesis: capacity 5 holds
// four bytes of "(smile)", which are "(smi", and the terminator.
TEST(Emoji, OutputCutAtCapacity) {
    EXPECT_EQ(strip("<:smile:1>", 5), "(smi");
    EXPECT_EQ(strip("ok \xF0\x9F\x94\xA5", 6), "ok (f");
    EXPECT_EQ(strip("abcdef", 1), "");
    EXPECT_EQ(strip("abcdef", 4), "abc");
    EXPECT_EQ(strip("\xF0\x9F\x98\x82", 6), "(face");
}

// The ellipsis is the single byte \xC9 and counts towards max_len. Text that is too long gives up
// its last permitted byte for it: five bytes with a limit of 4 become three and the ellipsis.
TEST(Emoji, CutEndsWithAnEllipsis) {
    struct Case {
        const char *name;
        std::string in;
        size_t max_len;
        // Says the text was already shortened earlier, so it gets an ellipsis even when it fits.
        bool more;
        std::string out;
    };
    const Case cases[] = {
        {"fits", "abcd", 4, false, "abcd"},
        {"one byte too long", "abcde", 4, false, "abc\xC9"},
        {"much too long", "abcdefghij", 4, false, "abc\xC9"},
        {"Mac OS Roman bytes are single", "\x8E\x8E\x8E\x8E\x8E", 4, false, "\x8E\x8E\x8E\xC9"},
        {"cut before, room left", "ab", 4, true, "ab\xC9"},
        {"cut before, field full", "abcd", 4, true, "abc\xC9"},
        {"field of one byte", "abc", 1, false, "\xC9"},
    };
    for (const Case &c : cases) {
        std::string buf = c.in;
        // Leaves zeroed room behind the text, since the ellipsis may be added after the last byte,
        // as when "ab" becomes three bytes.
        buf.resize(c.in.size() + c.max_len + 2, '\0');
        size_t n = vl_mac_text_cut(buf.data(), c.max_len, c.more);
        EXPECT_EQ(n, c.out.size()) << c.name;
        // Reading up to the first NUL also proves the terminator was moved: without it the old
        // tail of "abcdefghij" would show.
        EXPECT_EQ(std::string(buf.c_str()), c.out) << c.name;
    }
}
