/*
 * Tests vl_format_markdown, which rewrites chat markup in place as plain text with style bytes:
 * 0x01 around bold, 0x02 around italic and 0x03 around code, the same byte opening and closing.
 * Each table pairs an input with its exact output and goes through fmt, which passes no clock, or
 * fmt_at, which passes one so that timestamps are replaced. The clock joins a fixed current moment
 * with a function that breaks a time down in some zone, so most results do not depend on the
 * machine. The last test covers vl_markdown_code_end by itself.
 */
#include "content/markdown.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// Runs the formatter on a buffer of `cap` bytes (the whole input must fit
// there) and returns the bytes kept.
std::string fmt(const std::string &in, size_t cap = 256, size_t *ret = nullptr) {
    // The formatter reads its input from the buffer it writes to, so the buffer must hold the
    // larger of input and capacity. The 0xEE filling makes a missing terminator visible.
    std::string buf(std::max(cap, in.size()) + 1, '\xEE');
    memcpy(buf.data(), in.data(), in.size());
    size_t n = vl_format_markdown(buf.data(), in.size(), cap);
    if (ret) *ret = n;
    // The return value is the full length, even when the output was cut: with a capacity of 4 and
    // n = 7, three bytes are kept and the NUL is at index 3. Empty input cannot go through this
    // helper, because the formatter then writes nothing and the check for the NUL would fail.
    size_t kept = n < cap ? n : cap - 1;
    EXPECT_EQ(buf[kept], '\0');
    return buf.substr(0, kept);
}

} // namespace

TEST(Markdown, Styles) {
    struct Case {
        std::string in, out;
    };
    // Markers are replaced only in pairs, and what finds no partner stays as typed. Triple stars
    // open bold then italic and close in reverse order. Underscores inside a word are left alone,
    // so names such as snake_case_name survive.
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
    // The rest of the line after the opening fence is taken as a language name and dropped, along
    // with the line breaks next to the fences. In "```hello```" that leaves nothing, only the pair
    // of code bytes.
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
    // These markers count only at the start of a line and with a blank after them. A quote mark
    // becomes the single byte 0xA6; a bullet becomes two blanks and 0xA5, so "- item" grows from 6
    // bytes to 8.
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

// The capacity limits the output only: nine bytes of input are read with a capacity of 4. A result
// equal to the capacity already means a cut, as "ab" with capacity 2 returns 2 and keeps "a".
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

// A null buffer, an empty input or a capacity of 1 returns 0 and leaves the buffer as it was,
// without even adding a terminator.
TEST(Markdown, RefusesDegenerateArguments) {
    char buf[8] = "**x**";
    EXPECT_EQ(vl_format_markdown(nullptr, 5, 8), 0u);
    EXPECT_EQ(vl_format_markdown(buf, 0, 8), 0u);
    EXPECT_EQ(vl_format_markdown(buf, 5, 1), 0u);
    EXPECT_STREQ(buf, "**x**");
}

namespace {

// Tuesday 20 April 2021, 16:20:30 UTC: the moment the relative style counts
// from, and the moment most timestamps below name.
const int64_t kNow = 1618935630;

// Returns false when the year does not fit struct tm, which the formatter must answer by leaving
// the timestamp as written.
bool utc_time(int64_t when, struct tm *out) {
    time_t t = static_cast<time_t>(when);
    return gmtime_r(&t, out) != nullptr;
}

// A zone two hours east of UTC, as a summer in central Europe.
bool plus_two_time(int64_t when, struct tm *out) {
    // Shifts the moment by 7200 seconds and breaks it down as UTC, which gives the right date and
    // time fields without any zone data on the machine.
    time_t t = static_cast<time_t>(when + 7200);
    return gmtime_r(&t, out) != nullptr;
}

// Stands for a zone that can place no moment at all.
bool failing_time(int64_t, struct tm *) {
    return false;
}

// A fixed current moment keeps the relative texts the same on every run.
const vl_markup_clock kUtc = {kNow, utc_time};

// The counterpart of fmt with a clock; the same buffer rules hold.
std::string fmt_at(const std::string &in, const vl_markup_clock &clock, size_t cap = 512) {
    std::string buf(std::max(cap, in.size()) + 1, '\xEE');
    memcpy(buf.data(), in.data(), in.size());
    size_t n = vl_format_markdown(buf.data(), in.size(), cap, &clock);
    size_t kept = n < cap ? n : cap - 1;
    EXPECT_EQ(buf[kept], '\0') << in;
    return buf.substr(0, kept);
}

struct MarkupCase {
    std::string in, out;
};

} // namespace

TEST(Markup, TimestampStyles) {
    // 1617235200 is midnight on 1 April 2021, a one-digit day that tells the styles apart: the
    // short date pads it to "01", the long ones do not. Zero and negative values cover the epoch
    // and the day before it.
    const MarkupCase cases[] = {
        {"<t:1618935630:t>", "16:20"},
        {"<t:1618935630:T>", "16:20:30"},
        {"<t:1618935630:d>", "20/04/2021"},
        {"<t:1618935630:D>", "20 April 2021"},
        {"<t:1618935630:f>", "20 April 2021 16:20"},
        {"<t:1618935630>", "20 April 2021 16:20"}, // f is the default
        {"<t:1618935630:F>", "Tuesday, 20 April 2021 16:20"},
        {"<t:1617235200:F>", "Thursday, 1 April 2021 00:00"}, // no leading zero in long dates
        {"<t:1617235200:d>", "01/04/2021"},
        {"<t:0:F>", "Thursday, 1 January 1970 00:00"},
        {"<t:-86400:D>", "31 December 1969"},
        {"at <t:1618935630:t>, <t:1618935630:D>.", "at 16:20, 20 April 2021."},
        {"<t:1618935630:t><t:1618935630:T>", "16:2016:20:30"}, // adjacent
    };
    for (const MarkupCase &c : cases)
        EXPECT_EQ(fmt_at(c.in, kUtc), c.out) << c.in;
}

TEST(Markup, TimestampsFollowTheZoneGiven) {
    // Only the zone function differs from kUtc; the current moment is the same, so the relative
    // style must give the same text.
    const vl_markup_clock east = {kNow, plus_two_time};
    const MarkupCase cases[] = {
        {"<t:1618935630:t>", "18:20"},
        {"<t:1618963200:F>", "Wednesday, 21 April 2021 02:00"}, // 00:00 UTC, a day later east
        {"<t:1618935630:R>", "a few seconds ago"},              // relative: no zone involved
    };
    for (const MarkupCase &c : cases)
        EXPECT_EQ(fmt_at(c.in, east), c.out) << c.in;
}

TEST(Markup, RelativeTimestamps) {
    const struct {
        int64_t offset; // seconds from now
        const char *out;
    } cases[] = {
        {0, "a few seconds ago"},     {44, "in a few seconds"},
        {-44, "a few seconds ago"},   {45, "in a minute"},
        {-89, "a minute ago"},        {-90, "2 minutes ago"},
        {-44 * 60, "44 minutes ago"}, {-45 * 60, "an hour ago"},
        {5 * 3600, "in 5 hours"},     {-21 * 3600, "21 hours ago"},
        {-22 * 3600, "a day ago"},    {-3 * 86400, "3 days ago"},
        {25 * 86400, "in 25 days"},   {-26 * 86400, "a month ago"},
        {61 * 86400, "in 2 months"},  {-300 * 86400, "10 months ago"},
        {-330 * 86400, "a year ago"}, {-(int64_t)(5.2 * 365.25 * 86400), "5 years ago"},
    };
    for (const auto &c : cases) {
        std::string in = "<t:" + std::to_string(kNow + c.offset) + ":R>";
        EXPECT_EQ(fmt_at(in, kUtc), c.out) << in << " (" << c.offset << " s)";
    }
}

TEST(Markup, MalformedTimestampsStayAsWritten) {
    // A timestamp is replaced whole or not at all: one wrong character, a missing bracket or a
    // number without digits leaves the text untouched. Code keeps it too, and an escaping
    // backslash is removed while the rest stays.
    const MarkupCase cases[] = {
        {"<t:1618935630:x>", "<t:1618935630:x>"}, // not a style
        {"<t:1618935630:ff>", "<t:1618935630:ff>"},
        {"<t:1618935630:>", "<t:1618935630:>"},
        {"<t:>", "<t:>"},
        {"<t:-:R>", "<t:-:R>"},
        {"<t:12a>", "<t:12a>"},
        {"<t:1618935630", "<t:1618935630"},
        {"<t:1618935630:R", "<t:1618935630:R"},
        {"<T:1618935630>", "<T:1618935630>"},
        {"<t:99999999999999>", "<t:99999999999999>"}, // past the calendar's end
        {"`<t:1618935630>`", "\x03<t:1618935630>\x03"},
        {"```\n<t:1618935630>\n```", "\x03<t:1618935630>\x03"},
        {"\\<t:1618935630>", "<t:1618935630>"}, // escaped
    };
    for (const MarkupCase &c : cases)
        EXPECT_EQ(fmt_at(c.in, kUtc), c.out) << c.in;
    // Without a clock, or with a zone that cannot place the moment, the
    // timestamp is left as it came.
    EXPECT_EQ(fmt("<t:1618935630:F>"), "<t:1618935630:F>");
    const vl_markup_clock broken = {kNow, failing_time};
    // The relative style needs only the current moment, so it still works when the zone function
    // fails.
    EXPECT_EQ(fmt_at("<t:1618935630:F> <t:1618935630:R>", broken),
              "<t:1618935630:F> a few seconds ago");
}

TEST(Markup, ProcessZoneIsTheRelaysLocalTime) {
    const char *saved = getenv("TZ");
    // Copied before setenv, which may invalidate the pointer getenv returned.
    std::string old = saved ? saved : "";
    setenv("TZ", "America/New_York", 1);
    // localtime_r need not look at a changed TZ by itself, so tzset follows each change.
    tzset();
    const vl_markup_clock local = {kNow, vl_markup_local_time};
    EXPECT_EQ(fmt_at("<t:1618935630:T>", local), "12:20:30");               // daylight time, UTC-4
    EXPECT_EQ(fmt_at("<t:1609459200:f>", local), "31 December 2020 19:00"); // winter, UTC-5
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(fmt_at("<t:1618935630:T>", local), "16:20:30");
    // An unset TZ and an empty one mean different things, so the variable is removed if it was not
    // there before. The checks above are EXPECTs, which do not leave the test, so this restoring
    // is reached even after a failure.
    if (saved)
        setenv("TZ", old.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    struct tm tm {};
    EXPECT_FALSE(vl_markup_local_time(0, nullptr));
    EXPECT_TRUE(vl_markup_local_time(0, &tm));
}

TEST(Markup, Links) {
    // A link becomes its text and the address in parentheses, or the address once when the text is
    // the same. Angle brackets around an address are dropped, and parentheses inside it are
    // matched, so "Mac_(computer)" keeps its own. Only http and https count, with something after
    // "://", no blank in the address and no line break in the text.
    const MarkupCase cases[] = {
        {"[the docs](https://example.com/docs)", "the docs (https://example.com/docs)"},
        {"see [a](http://x.io) and [b](https://y.io)!",
         "see a (http://x.io) and b (https://y.io)!"},
        {"[no preview](<https://example.com>)", "no preview (https://example.com)"},
        {"[wiki](https://en.wikipedia.org/wiki/Mac_(computer))",
         "wiki (https://en.wikipedia.org/wiki/Mac_(computer))"},
        {"[https://a.io](https://a.io)", "https://a.io"}, // the text is the URL itself
        {"<https://example.com/a_b_c>", "https://example.com/a_b_c"},
        {"<http://x.io>.", "http://x.io."},
        {"**[bold](https://x.io)**", "\x01"
                                     "bold (https://x.io)\x01"},
        {"[**bold** text](https://x.io)", "\x01"
                                          "bold\x01 text (https://x.io)"},
        {"<https://a.io><https://b.io>", "https://a.iohttps://b.io"}, // adjacent
        // Not links: written as they came.
        {"[text](ftp://x.io)", "[text](ftp://x.io)"},
        {"[text] (https://x.io)", "[text] (https://x.io)"},
        {"[](https://x.io)", "[](https://x.io)"},
        {"[text](https://)", "[text](https://)"},
        {"[text](https://x.io", "[text](https://x.io"},
        {"[text](https://x .io)", "[text](https://x .io)"},
        {"[te\nxt](https://x.io)", "[te\nxt](https://x.io)"},
        {"[text](<https://x.io)", "[text](<https://x.io)"},
        {"<https://x.io", "<https://x.io"},
        {"<https://x .io>", "<https://x .io>"},
        {"<mailto:a@b.c>", "<mailto:a@b.c>"},
        {"`[a](https://x.io)`", "\x03[a](https://x.io)\x03"},
        {"`<https://x.io>`", "\x03<https://x.io>\x03"},
        {"\\[a](https://x.io)", "[a](https://x.io)"}, // escaped
        {"\\<https://x.io>", "<https://x.io>"},
    };
    for (const MarkupCase &c : cases)
        EXPECT_EQ(fmt_at(c.in, kUtc), c.out) << c.in;
}

TEST(Markup, HeadingsAndSubtext) {
    // One to three "#" with a blank and some text make the line bold up to its end, and "-#" just
    // loses its marker. Bold inside a heading must add no bytes: as 0x01 both opens and closes, a
    // second one would end the heading's bold early. Both markers also work after a quote mark but
    // not after a list bullet.
    const MarkupCase cases[] = {
        {"# Title", "\x01Title\x01"},
        {"## Title", "\x01Title\x01"},
        {"### Title", "\x01Title\x01"},
        {"#### Title", "#### Title"}, // deeper levels are not headings
        {"#Title", "#Title"},
        {"# ", "# "},
        {"#   ", "#   "},
        {"a # b", "a # b"},
        {"#channel", "#channel"},
        {"# One\ntwo", "\x01One\x01\ntwo"},
        {"x\n## Two\n", "x\n\x01Two\x01\n"},
        {"# **all bold** *it*", "\x01"
                                "all bold \x02it\x02\x01"}, // bold inside a heading adds nothing
        {"# ***b***", "\x01\x02"
                      "b\x02\x01"},
        {"# `code` [l](https://x.io)", "\x01\x03"
                                       "code\x03 l (https://x.io)\x01"},
        {"# **open\nrest**", "\x01**open\x01\nrest**"}, // a heading ends at its line
        {"> # Quoted", "\xA6 \x01Quoted\x01"},
        {"# <t:1618935630:D>", "\x01"
                               "20 April 2021\x01"},
        {"-# small print", "small print"},
        {"a\n-# small *print*", "a\n"
                                "small \x02print\x02"},
        {"> -# quoted small", "\xA6 quoted small"},
        {"-#no space", "-#no space"},
        {"-# ", "-# "},
        {"x -# y", "x -# y"},
        {"- # item", "  \xA5 # item"}, // a list item's text is not a heading
        {"```\n# not a heading\n-# nor this\n```", "\x03# not a heading\n-# nor this\x03"},
        {"`# code`", "\x03# code\x03"},
        {"\\# not a heading", "# not a heading"},
        {"\\-# not subtext", "-# not subtext"},
        {"a\\b \\*", "a\\b \\*"}, // other backslashes are kept
    };
    for (const MarkupCase &c : cases)
        EXPECT_EQ(fmt_at(c.in, kUtc), c.out) << c.in;
}

TEST(Markup, CapacityCutsTheNewFormsToo) {
    size_t n = 0;
    std::string in = "<t:1618935630:F>";
    // The buffer has 17 bytes while the full text is 28 long, so the formatter has to stop writing
    // at its capacity of 8 and still report 28.
    std::string buf(in.size() + 1, '\0');
    memcpy(buf.data(), in.data(), in.size());
    n = vl_format_markdown(buf.data(), in.size(), 8, &kUtc);
    EXPECT_EQ(n, strlen("Tuesday, 20 April 2021 16:20"));
    EXPECT_STREQ(buf.c_str(), "Tuesday");
    EXPECT_EQ(fmt_at("# Title", kUtc, 4), "\x01Ti");
}

TEST(Markup, CodeEnds) {
    // `want` is the index just past the code that starts at `at`, or `at` itself when no code
    // starts there: the lone backtick at index 1 gives 1, not 0. An unclosed fence runs to the end
    // of the text, so "```open" gives 7, but an unclosed single backtick is no code.
    const struct {
        const char *text;
        size_t at, want;
    } cases[] = {
        {"`a` b", 0, 3},   {"x `a`", 2, 5}, {"`open", 0, 0}, {"```\nblock\n```x", 0, 13},
        {"```open", 0, 7}, {"plain", 0, 0}, {"a`", 1, 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(vl_markdown_code_end(c.text, strlen(c.text), c.at), c.want) << c.text;
    EXPECT_EQ(vl_markdown_code_end(nullptr, 3, 0), 0u);
}
