// KLP codec: primitives, strings, frame header and the layout of every builder.
//
// Every builder and the record encoder is checked against whole frames whose
// bytes are written out in a table from the protocol's layout (header, field
// order, sizes, byte order, cut lengths), never taken from the codec itself; a
// failed row names its case and shows both frames in hex with the first offset
// at which they differ.
#include "mac/klp.h"

#include "klp_frames.h"
#include "test_hex.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Owns a built frame.
struct frame {
    // The builders hand over a heap buffer that the caller releases with free. It stays null when
    // a build fails, and free does nothing with null, so the destructor needs no check.
    uint8_t *data = nullptr;
    size_t len = 0;
    frame() = default;
    // A copy would hold the same pointer and the buffer would be freed twice, so copying and
    // assignment are ruled out.
    frame(const frame &) = delete;
    frame &operator=(const frame &) = delete;
    ~frame() { free(data); }
};

std::string repeat(char c, size_t n) {
    // This returns a std::string because the builders take zero-terminated text through c_str().
    // Its counterpart for expected bytes is run(), which has no terminator.
    return std::string(n, c);
}

// Spelling of the expected bytes. Each table row writes its frame out field by
// field; klp_frames.h gives the header and concat, these the characters of a
// text, a run of one character for a text too long to write out, and n copies
// of one list entry.

bytes asc(const char *text) {
    // strlen stops at the first zero byte and the terminator is left out, as on the wire, where
    // the count before the text gives its end. The count itself is not added: each row writes it
    // in front by hand.
    return bytes(text, text + strlen(text));
}

bytes run(char c, size_t n) {
    // The parentheses matter: with braces this would be a list of two bytes, the count and the
    // character, not n copies.
    return bytes(n, (uint8_t)c);
}

bytes times(size_t n, const bytes &piece) {
    // The copies are laid end to end with nothing between them, as list entries are in a frame. An
    // n of 0 gives no bytes.
    bytes out;
    for (size_t i = 0; i < n; i++)
        out.insert(out.end(), piece.begin(), piece.end());
    return out;
}

// One table row: the bytes built against the bytes the row expects. A failure
// leads with the case's name.
void expect_row(const char *name, std::span<const uint8_t> want, std::span<const uint8_t> got) {
    ::testing::AssertionResult same = same_bytes(want, got);
    // The failure is recorded without stopping the test, so the loops that call this go on and
    // report every row that differs.
    if (!same) ADD_FAILURE() << "case \"" << name << "\": " << same.message();
}

// ---- Primitives ----------------------------------------------------------------

TEST(KlpPrimitives, EncodersWriteBigEndianAndRefuseShortRoom) {
    struct row {
        const char *what;
        std::function<size_t(uint8_t *, size_t)> enc;
        // room is the size the encoder is told, not the size of the buffer, which is 8 bytes in
        // each row. A write beyond the stated room then lands in the buffer, where the byte check
        // sees it. A new row must not state more than 8.
        size_t room;
        // The return value is the number of bytes written, and 0 is the refusal. No primitive has
        // an empty encoding, so the two cannot be confused.
        size_t ret;
        bytes written; // empty when nothing may be written
    };
    const row rows[] = {
        {"u8 room 0", [](uint8_t *d, size_t r) { return klp_encode_u8(d, r, 0xAB); }, 0, 0, {}},
        {"u8 room 4", [](uint8_t *d, size_t r) { return klp_encode_u8(d, r, 0xAB); }, 4, 1, {0xAB}},
        {"u16",
         [](uint8_t *d, size_t r) { return klp_encode_u16(d, r, 0x1234); },
         2,
         2,
         {0x12, 0x34}},
        {"u16 room 1", [](uint8_t *d, size_t r) { return klp_encode_u16(d, r, 0x1234); }, 1, 0, {}},
        {"u32",
         [](uint8_t *d, size_t r) { return klp_encode_u32(d, r, 0xDEADBEEF); },
         8,
         4,
         {0xDE, 0xAD, 0xBE, 0xEF}},
        {"u32 room 3",
         [](uint8_t *d, size_t r) { return klp_encode_u32(d, r, 0xDEADBEEF); },
         3,
         0,
         {}},
        {"i16 -1",
         [](uint8_t *d, size_t r) { return klp_encode_i16(d, r, -1); },
         2,
         2,
         {0xFF, 0xFF}},
        {"i16 -32768",
         [](uint8_t *d, size_t r) { return klp_encode_i16(d, r, -32768); },
         2,
         2,
         {0x80, 0x00}},
        {"i16 room 1", [](uint8_t *d, size_t r) { return klp_encode_i16(d, r, 5); }, 1, 0, {}},
    };
    for (const row &r : rows) {
        uint8_t buf[8];
        memset(buf, 0x5A, sizeof buf);
        EXPECT_EQ(r.enc(buf, r.room), r.ret) << r.what;
        for (size_t i = 0; i < sizeof buf; i++) {
            // Bytes past the expected list must keep the fill. For a u32 with room 3 the list is
            // empty, so all eight bytes are checked and a half-written number of three bytes would
            // fail.
            uint8_t want = i < r.written.size() ? r.written[i] : 0x5A;
            EXPECT_EQ(buf[i], want) << r.what << " byte " << i;
        }
    }
}

TEST(KlpPrimitives, DecodersReadBigEndianAndLeaveResultOnShortInput) {
    // The first two bytes are 0xFFFE, which is 65534 unsigned and -2 as a signed 16-bit value.
    // Read in the wrong order they would be 0xFEFF, or -257.
    const uint8_t src[] = {0xFF, 0xFE, 0x01, 0x02};
    uint8_t v8 = 7;
    uint16_t v16 = 7;
    uint32_t v32 = 7;
    int16_t i16 = 7;

    // A decoder returns the bytes it consumed, the same number its encoder returns, so a caller
    // can advance by it and treat 0 as a short input.
    EXPECT_EQ(klp_decode_i16(src, 2, &i16), 2u);
    EXPECT_EQ(i16, -2);
    EXPECT_EQ(klp_decode_u16(src + 2, 2, &v16), 2u);
    EXPECT_EQ(v16, 0x0102);
    EXPECT_EQ(klp_decode_u32(src, 4, &v32), 4u);
    EXPECT_EQ(v32, 0xFFFE0102u);
    EXPECT_EQ(klp_decode_u8(src + 3, 1, &v8), 1u);
    EXPECT_EQ(v8, 0x02);

    // The good reads above changed all four variables. They go back to 7, which no decode of src
    // yields, so that a short read that stores anything shows up.
    v8 = 7, v16 = 7, v32 = 7, i16 = 7;
    EXPECT_EQ(klp_decode_u8(src, 0, &v8), 0u);
    EXPECT_EQ(klp_decode_u16(src, 1, &v16), 0u);
    EXPECT_EQ(klp_decode_i16(src, 1, &i16), 0u);
    // Three bytes are offered for a four-byte number. The decoder must not build a value from the
    // part that is there.
    EXPECT_EQ(klp_decode_u32(src, 3, &v32), 0u);
    EXPECT_EQ(v8, 7);
    EXPECT_EQ(v16, 7);
    EXPECT_EQ(i16, 7);
    EXPECT_EQ(v32, 7u);
}

TEST(KlpPrimitives, ExtremesRoundTrip) {
    uint8_t buf[4];
    // The values are the ends of the range and the lone top bit. The casts give the list one
    // 16-bit type; plain numbers would make it a list of int.
    for (uint16_t v : {uint16_t(0), uint16_t(65535), uint16_t(0x8000)}) {
        // out starts at 1, which is not among the values tried in this test, so a decoder that
        // reports success without storing cannot pass.
        uint16_t out = 1;
        // These are ASSERTs because a failed encode would leave buf with old or unset bytes, and
        // decoding them would say nothing.
        ASSERT_EQ(klp_encode_u16(buf, sizeof buf, v), 2u);
        ASSERT_EQ(klp_decode_u16(buf, 2, &out), 2u);
        EXPECT_EQ(out, v);
    }
    for (uint32_t v : {0u, 0xFFFFFFFFu, 0x80000001u}) {
        uint32_t out = 1;
        ASSERT_EQ(klp_encode_u32(buf, sizeof buf, v), 4u);
        ASSERT_EQ(klp_decode_u32(buf, 4, &out), 4u);
        EXPECT_EQ(out, v);
    }
    // The signed ends go through as two's complement, so -32768 travels as 0x80 0x00. A round trip
    // cannot show a byte order that is wrong on both sides; the tables above pin the order.
    for (int16_t v : {int16_t(-32768), int16_t(-1), int16_t(0), int16_t(32767)}) {
        int16_t out = 1;
        ASSERT_EQ(klp_encode_i16(buf, sizeof buf, v), 2u);
        ASSERT_EQ(klp_decode_i16(buf, 2, &out), 2u);
        EXPECT_EQ(out, v);
    }
}

// ---- Strings -------------------------------------------------------------------

TEST(KlpStrings, EncodeCutsAtMaxAndLeavesOutWhatDoesNotFit) {
    struct row {
        // NULL is allowed and is encoded as an empty string: a count of zero and no text.
        const char *text;
        // max limits the bytes of text and does not include the two count bytes, so "Hello" with
        // max 3 takes 5 bytes in all.
        size_t max;
        // room covers the count and the text together. The cut to max comes first and the result
        // is then measured against room: "Hello" with max 3 fits in 5 bytes, while uncut it needs
        // 7 and is refused with 6.
        size_t room;
        // This is 2 plus the length kept, so even an empty string returns 2. Only a refusal
        // returns 0, and a caller can tell the two apart.
        size_t ret;
        bytes written;
    };
    const row rows[] = {
        {"Hello", 255, 64, 7, {0, 5, 'H', 'e', 'l', 'l', 'o'}},
        {"Hello", 3, 64, 5, {0, 3, 'H', 'e', 'l'}},
        {nullptr, 255, 64, 2, {0, 0}},
        {"", 255, 64, 2, {0, 0}},
        {"Hello", 0, 64, 2, {0, 0}},
        {"Hello", 255, 4, 0, {}},
        {"Hello", 255, 7, 7, {0, 5, 'H', 'e', 'l', 'l', 'o'}}, // exactly enough room
        {"Hello", 255, 6, 0, {}},
        {"Hello", 3, 5, 5, {0, 3, 'H', 'e', 'l'}}, // the cut string is what must fit
        {nullptr, 255, 1, 0, {}},
    };
    for (const row &r : rows) {
        uint8_t buf[64];
        memset(buf, 0x5A, sizeof buf);
        // A std::string must not be made from a null pointer, so the NULL rows get a printable
        // name here.
        std::string what = std::string(r.text ? r.text : "(null)") + " max " +
                           std::to_string(r.max) + " room " + std::to_string(r.room);
        EXPECT_EQ(klp_encode_string(buf, r.room, r.text, r.max), r.ret) << what;
        // The longest expected field has 7 bytes, so 16 cover it and the bytes after it. For
        // refused rows the list is empty and even the two count bytes must be untouched.
        for (size_t i = 0; i < 16; i++) {
            uint8_t want = i < r.written.size() ? r.written[i] : 0x5A;
            EXPECT_EQ(buf[i], want) << what << " byte " << i;
        }
    }
}

TEST(KlpStrings, EncodeCutsByBytesNotCharacters) {
    // "é" is two bytes in UTF-8; a cut of 2 keeps 'a' and half the character.
    uint8_t buf[8];
    // The return of 4 is the two count bytes plus the two bytes kept. A caller that must not split
    // a character has to shorten the text before it gets here.
    ASSERT_EQ(klp_encode_string(buf, sizeof buf, "a\xC3\xA9", 2), 4u);
    EXPECT_EQ(bytes(buf, buf + 4), (bytes{0, 2, 'a', 0xC3}));
}

TEST(KlpStrings, EncodeLongStringUsesTwoByteCount) {
    std::string text = repeat('x', 300);
    bytes buf(400);
    // 300 is 0x012C, so the count needs both its bytes: 0x01 and then 0x2C. The return is 300 plus
    // the 2 count bytes.
    ASSERT_EQ(klp_encode_string(buf.data(), buf.size(), text.c_str(), 2000), 302u);
    EXPECT_EQ(buf[0], 0x01);
    EXPECT_EQ(buf[1], 0x2C);
}

TEST(KlpStrings, Decode) {
    struct row {
        const char *what;
        bytes src;
        // available is what the decoder is told. The row "trailing bytes ignored" offers two bytes
        // beyond the string, and they must not be counted as consumed.
        size_t available; // bytes of src offered
        // cap includes the terminating zero, so 5 keeps four characters and 1 keeps none but still
        // yields a valid empty string.
        size_t cap;
        // The return counts the whole field on the wire, not the part copied. In "cut to capacity"
        // four characters are kept but 2 + 10 = 12 bytes consumed; otherwise the next field would
        // be read from the middle of this one.
        size_t ret;
        const char *text; // expected copy when ret != 0
        // declared is the count from the wire, before any cut. A caller that sees 10 here and four
        // characters in its buffer knows that the text was shortened.
        size_t declared;
    };
    const row rows[] = {
        {"plain", {0, 4, 'T', 'e', 's', 't'}, 6, 32, 6, "Test", 4},
        {"cut to capacity",
         {0, 10, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J'},
         12,
         5,
         12,
         "ABCD",
         10},
        {"exact fit", {0, 3, 'X', 'Y', 'Z'}, 5, 32, 5, "XYZ", 3},
        {"capacity one", {0, 3, 'X', 'Y', 'Z'}, 5, 1, 5, "", 3},
        {"empty", {0, 0}, 2, 32, 2, "", 0},
        {"trailing bytes ignored", {0, 1, 'Q', 0xEE, 0xEE}, 5, 32, 3, "Q", 1},
        {"declared beyond available", {0, 100, 'a', 'b'}, 4, 32, 0, nullptr, 0},
        {"one short", {0, 3, 'X', 'Y'}, 4, 32, 0, nullptr, 0},
        {"single byte", {0}, 1, 32, 0, nullptr, 0},
        {"nothing", {}, 0, 32, 0, nullptr, 0},
    };
    for (const row &r : rows) {
        char dst[32];
        memset(dst, '#', sizeof dst);
        // 999 is no row's count, so it shows whether a refused string left this output alone as
        // well.
        size_t declared = 999;
        EXPECT_EQ(klp_decode_string(r.src.data(), r.available, dst, r.cap, &declared), r.ret)
            << r.what;
        // A refusal must happen before the first byte is copied. With a count of 3 and two bytes
        // present, the decoder gives up and does not return the part it has.
        if (r.ret) {
            EXPECT_STREQ(dst, r.text) << r.what;
            EXPECT_EQ(declared, r.declared) << r.what;
        } else {
            EXPECT_EQ(dst[0], '#') << r.what << ": nothing may be copied";
            EXPECT_EQ(declared, 999u) << r.what;
        }
    }
}

TEST(KlpStrings, DecodeCutDoesNotWritePastCapacity) {
    const uint8_t src[] = {0, 6, 'a', 'b', 'c', 'd', 'e', 'f'};
    char dst[8];
    memset(dst, '#', sizeof dst);
    // The count output is optional, so NULL is passed here. The return is 8, the 2 count bytes and
    // all 6 of the text, although only three characters fit.
    EXPECT_EQ(klp_decode_string(src, sizeof src, dst, 4, nullptr), 8u);
    EXPECT_STREQ(dst, "abc");
    // With a capacity of 4 the copy is "abc" and its zero in dst[0] to dst[3], so dst[4] is the
    // first byte that must stay as it was.
    EXPECT_EQ(dst[4], '#');
}

// ---- Header and frames ---------------------------------------------------------

// A field that does not fit fails the writer, and nothing after it is written,
// not even a field that would fit on its own: the payload is whole or absent.
TEST(KlpWriter, FirstFieldThatDoesNotFitFailsTheWhole) {
    struct step_case {
        const char *name;
        size_t cap;
        // The fields end at offsets 2, 3, 8, 12 and 13. With cap 11 the u32 would need bytes 8 to
        // 11, one too many, so used stays at 8. With cap 7 the string would end at 8, so used
        // stays at 3.
        size_t used; // bytes written when the writer stops
        bool ok;
    };
    // Fields: u16, u8, "abc" (5 bytes), u32, u8 = 13 bytes in all.
    const step_case cases[] = {
        {"everything fits", 13, 13, true}, {"u32 cut", 11, 8, false},
        {"string cut", 7, 3, false},       {"u8 cut", 2, 2, false},
        {"nothing fits", 0, 0, false},
    };
    for (const step_case &c : cases) {
        // Four spare bytes lie behind the stated capacity, so a write past cap stays inside the
        // vector and is found by the check below.
        std::vector<uint8_t> buf(c.cap + 4, 0xEE);
        klp_writer w{buf.data(), c.cap};
        w.u16(0x0102);
        w.u8(3);
        w.str("abc", 10);
        // With cap 11 this is the field that fails. Three bytes are left then, so the u8 after it
        // would fit, and only the remembered failure keeps it out.
        w.u32(0x04050607);
        w.u8(9); // would fit in the room a refused field leaves
        EXPECT_EQ(w.ok(), c.ok) << c.name;
        // used stays at the end of the last whole field. After a failure it tells where the writer
        // stopped, but the bytes before it are no complete payload.
        EXPECT_EQ(w.used, c.used) << c.name;
        for (size_t i = w.used; i < buf.size(); i++)
            ASSERT_EQ(buf[i], 0xEE) << c.name << ": byte " << i << " written after the stop";
    }
}

TEST(KlpWriter, BytesAdvanceAndPatch) {
    uint8_t buf[8] = {};
    const uint8_t raw[3] = {7, 8, 9};
    klp_writer w{buf, sizeof buf};
    // A zero holds the place of a number that is filled in later by patch_u16. This suits a count
    // that is known only after the entries have been written.
    w.u16(0);
    w.bytes(raw, 3);
    w.bytes(nullptr, 0); // nothing to copy is not a failure
    // The patch overwrites offsets 0 and 1 and leaves used at 5, so writing could go on behind the
    // three raw bytes.
    w.patch_u16(0, 0xABCD);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + w.used), (std::vector<uint8_t>{0xAB, 0xCD, 7, 8, 9}));

    // The limit for a patch is what has been written, not the buffer: a u16 at offset 4 covers
    // bytes 4 and 5, and with used at 5 the last written byte is 4. It is refused although buf has
    // 8 bytes.
    w.patch_u16(4, 1); // would reach past what was written
    EXPECT_FALSE(w.ok());

    klp_writer nested{buf, sizeof buf};
    // advance copies nothing. It takes over bytes that another encoder has put straight into the
    // buffer, and moving up to exactly the end is allowed.
    nested.advance(8);
    EXPECT_TRUE(nested.ok());
    nested.advance(1); // more than the room left
    EXPECT_FALSE(nested.ok());
    // The refused advance leaves used at 8, so used does not go beyond the capacity even after a
    // failure.
    EXPECT_EQ(nested.used, 8u);

    klp_writer refused{buf, sizeof buf};
    // Zero counts as a failure because the encoders return 0 when they refuse. Their result can go
    // straight into advance, and a nested refusal then fails the whole payload without a separate
    // check.
    refused.advance(0); // a nested encoder that did not fit
    EXPECT_FALSE(refused.ok());
}

// After the first short field every later read fails and leaves its result
// alone, even one whose bytes would be there.
TEST(KlpReader, ShortFieldStopsEveryLaterRead) {
    // The string announces three bytes and only two follow, so the payload breaks off inside its
    // second field.
    const uint8_t payload[] = {0x00, 0x05, 0x00, 0x03, 'a', 'b'}; // u16 5, string of 3 cut off
    klp_reader r{payload, sizeof payload};
    uint16_t first = 0;
    char text[8] = "old";
    uint8_t later = 0x55;
    EXPECT_TRUE(r.u16(&first));
    EXPECT_EQ(first, 5);
    // The two bytes that are present must not reach text: a string is delivered with its full
    // count or not at all.
    EXPECT_FALSE(r.str(text, sizeof text));
    EXPECT_STREQ(text, "old");
    // Unread bytes remain, so a reader that forgot the failure would return one of them as this
    // field.
    EXPECT_FALSE(r.u8(&later));
    EXPECT_EQ(later, 0x55);
    // Because the failure lasts, a parser can read all its fields in a row and check once at the
    // end, as long as it uses none of them before that check.
    EXPECT_FALSE(r.ok());
}

TEST(KlpReader, ReadsInOrderAndCutsStrings) {
    const uint8_t payload[] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0x00, 0x04, 'w', 'x', 'y', 'z', 0xFF};
    klp_reader r{payload, sizeof payload};
    uint32_t word = 0;
    uint8_t byte = 0;
    // Three bytes hold two characters and the zero.
    char small[3];
    EXPECT_TRUE(r.u32(&word));
    EXPECT_TRUE(r.u8(&byte));
    // If the reader moved on only by the characters kept, the next field would start at 'y'
    // instead of after 'z'.
    EXPECT_TRUE(r.str(small, sizeof small)); // cut to 2 bytes, all 6 consumed
    EXPECT_EQ(word, 0x12345678u);
    EXPECT_EQ(byte, 0x9A);
    EXPECT_STREQ(small, "wx");
    // Of the 12 payload bytes, 4 went to the u32, 1 to the u8 and 2 + 4 to the string, which
    // leaves 1.
    EXPECT_EQ(r.left(), 1u);
    EXPECT_EQ(*r.tail(), 0xFF);
}

TEST(KlpHeader, EncodeWritesTheTenBytes) {
    uint8_t buf[12];
    memset(buf, 0x5A, sizeof buf);
    // The type 131 is 0x83. The length 0x00010203 has four different bytes, so any wrong order
    // would show in the comparison below.
    ASSERT_EQ(klp_encode_header(buf, sizeof buf, 131, 0x00010203), 10u);
    // Eleven bytes are compared, not ten: the last one must still hold the fill, so the encoder
    // stops after the length.
    EXPECT_EQ(bytes(buf, buf + 11), (bytes{'D', 'C', 'R', 'D', 1, 131, 0, 1, 2, 3, 0x5A}));
    // One byte too little is refused with 0, like the other encoders, even for a frame with no
    // payload.
    EXPECT_EQ(klp_encode_header(buf, 9, 1, 0), 0u);
}

TEST(KlpHeader, DecodeAcceptsValidHeaders) {
    struct row {
        uint8_t type;
        uint32_t len;
    };
    // 0x200000 is the largest payload length the decoder takes; the next test shows 0x200001
    // refused. Types 0 and 255 pass as well, so the header decoder does not judge whether a type
    // is known, and its caller has to.
    for (row r : {row{131, 42}, row{0, 0}, row{255, 0x200000}, row{138, 1}}) {
        uint8_t buf[10];
        ASSERT_EQ(klp_encode_header(buf, sizeof buf, r.type, r.len), 10u);
        uint8_t type = 0;
        uint32_t len = 1;
        EXPECT_EQ(klp_decode_header(buf, sizeof buf, &type, &len), VL_OK);
        EXPECT_EQ(type, r.type);
        EXPECT_EQ(len, r.len);
    }
}

TEST(KlpHeader, DecodeRejectsBadHeaders) {
    struct row {
        const char *what;
        bytes header;
        // The header lists all hold ten bytes, and available says how many are offered. In the
        // rows with 5 and 9 the bytes are otherwise valid, so only the shortness can be the reason
        // for refusal.
        size_t available;
    };
    const row rows[] = {
        {"magic X", {'X', 'C', 'R', 'D', 1, 5, 0, 0, 0, 2}, 10},
        {"magic last byte", {'D', 'C', 'R', 'd', 1, 5, 0, 0, 0, 2}, 10},
        {"version 0xFF", {'D', 'C', 'R', 'D', 0xFF, 5, 0, 0, 0, 2}, 10},
        {"version 0", {'D', 'C', 'R', 'D', 0, 5, 0, 0, 0, 2}, 10},
        {"version 2", {'D', 'C', 'R', 'D', 2, 5, 0, 0, 0, 2}, 10},
        {"five bytes", {'D', 'C', 'R', 'D', 1, 5, 0, 0, 0, 2}, 5},
        {"nine bytes", {'D', 'C', 'R', 'D', 1, 5, 0, 0, 0, 2}, 9},
        {"length 0x00300000", {'D', 'C', 'R', 'D', 1, 5, 0, 0x30, 0, 0}, 10},
        {"length 0x00200001", {'D', 'C', 'R', 'D', 1, 5, 0, 0x20, 0, 1}, 10},
        {"length 0xFFFFFFFF", {'D', 'C', 'R', 'D', 1, 5, 0xFF, 0xFF, 0xFF, 0xFF}, 10},
    };
    for (const row &r : rows) {
        uint8_t type = 0;
        uint32_t len = 0;
        // Short input, wrong magic, wrong version and excessive length share one error code, so a
        // caller cannot tell from it whether more bytes would help. It has to collect ten bytes
        // before it calls.
        EXPECT_EQ(klp_decode_header(r.header.data(), r.available, &type, &len), VL_ERR_HEADER)
            << r.what;
    }
}

// ---- Message records -----------------------------------------------------------

klp_message_record sample_record() {
    klp_message_record rec{};
    // The IDs have four different bytes among them, so a swap of the two fields or of their bytes
    // changes the expected record.
    rec.id = 0x0102;
    rec.author_id = 0x0304;
    rec.timestamp = 1700000000;
    rec.flags = 0;
    // KLP_ID_NONE goes out as 0xFF 0xFF, and the reply target is written whether or not the reply
    // flag is set. The two reply strings are not: they appear only with the flag.
    rec.reply_to = KLP_ID_NONE;
    // The record borrows its strings. Here they are literals, which last for the whole run, so the
    // record can be returned and copied freely.
    rec.author_name = "alice";
    rec.text = "hi there";
    rec.attachment_name = nullptr;
    rec.attachment_image_id = KLP_ID_NONE;
    rec.avatar_id = 0x0007;
    rec.reply_author = nullptr;
    rec.reply_excerpt = nullptr;
    return rec;
}

klp_message_record sample_with(const std::function<void(klp_message_record &)> &edit) {
    // The edit works on a fresh copy, so rows do not affect each other. Text set by an edit is
    // borrowed too and has to outlive the record.
    klp_message_record rec = sample_record();
    edit(rec);
    return rec;
}

// A reply with one attachment whose strings are s[0] (author and reply author),
// s[1] (text), s[2] (file name) and s[3] (excerpt).
klp_message_record max_record(const std::vector<std::string> &s) {
    // The record points into the strings of s, so the caller's vector must stay alive and
    // unchanged for as long as the record is used.
    return sample_with([&](klp_message_record &r) {
        // Only the reply flag is set. The encoder adds the attachment flag because a name is
        // present, which makes 0x04 into the 0x06 that the expected record begins with.
        r.flags = KLP_MSGF_REPLY;
        r.author_name = s[0].c_str();
        r.text = s[1].c_str();
        r.attachment_name = s[2].c_str();
        r.attachment_image_id = 1;
        r.reply_author = s[0].c_str();
        r.reply_excerpt = s[3].c_str();
    });
}

// Message 0x0102, author 0x0304 and timestamp 1700000000 (0x6553F100) of
// sample_record(): the first 8 bytes of its record.
const bytes kSampleHead = {0x01, 0x02, 0x03, 0x04, 0x65, 0x53, 0xF1, 0x00};

// max_record() with every string at or over its size: flags 0x06, no reply
// target, the author cut to 31 bytes, the text to 2000, an attachment list of
// one (name cut to 63, a picture, image 1), avatar 7, reply author cut to 31
// and excerpt to 60: 2212 bytes, the largest record with one attachment.
const bytes kMaxRecord = concat({kSampleHead,
                                 {0x06, 0xFF, 0xFF, 0x00, 0x1F},
                                 run('n', 31),
                                 {0x07, 0xD0},
                                 run('t', 2000),
                                 {0x01, 0x00, 0x3F},
                                 run('f', 63),
                                 {0x00, 0x00, 0x01, 0x00, 0x07, 0x00, 0x1F},
                                 run('n', 31),
                                 {0x00, 0x3C},
                                 run('e', 60)});

TEST(KlpRecord, EncodesEachCaseToItsBytes) {
    // The three vectors are named locals because the records in the table keep pointers into them.
    // Passing a temporary to max_record would leave those pointers dangling by the time the rows
    // are encoded.
    const std::vector<std::string> at_size = {repeat('n', 31), repeat('t', 2000), repeat('f', 63),
                                              repeat('e', 60)};
    const std::vector<std::string> one_over = {repeat('n', 32), repeat('t', 2001), repeat('f', 64),
                                               repeat('e', 61)};
    const std::vector<std::string> far_over = {repeat('n', 531), repeat('t', 2500),
                                               repeat('f', 563), repeat('e', 560)};
    struct record_case {
        const char *name;
        klp_message_record rec;
        bytes want;
    };
    const record_case cases[] = {
        {"edited, bot and system flags pass through", sample_with([](klp_message_record &r) {
             // The three bits make 0x19. There is no attachment and no reply, so the avatar ID
             // follows the text directly and ends the record.
             r.flags = KLP_MSGF_EDITED | KLP_MSGF_BOT | KLP_MSGF_SYSTEM;
         }),
         concat({kSampleHead,
                 {0x19, 0xFF, 0xFF, 0x00, 0x05},
                 asc("alice"),
                 {0x00, 0x08},
                 asc("hi there"),
                 {0x00, 0x07}})},
        {"picture attachment and reply: flags 0x06, the reply strings last",
         sample_with([](klp_message_record &r) {
             // The caller sets the reply bit alone and the encoder adds 0x02 for the name. The
             // attachment part is a count of 1, the name, a 0 for a picture and the image ID
             // 0x0033. The avatar ID comes next, and the two reply strings close the record.
             r.flags = KLP_MSGF_REPLY;
             r.reply_to = 0x0042;
             r.attachment_name = "cat.png";
             r.attachment_image_id = 0x0033;
             r.reply_author = "bob";
             r.reply_excerpt = "original words";
         }),
         concat({kSampleHead,
                 {0x06, 0x00, 0x42, 0x00, 0x05},
                 asc("alice"),
                 {0x00, 0x08},
                 asc("hi there"),
                 {0x01, 0x00, 0x07},
                 asc("cat.png"),
                 {0x00, 0x00, 0x33, 0x00, 0x07, 0x00, 0x03},
                 asc("bob"),
                 {0x00, 0x0E},
                 asc("original words")})},
        {"attachment flag without a name is dropped", sample_with([](klp_message_record &r) {
             // The flag tells the receiver that an attachment list follows the text. With an empty
             // name no list is written, so the bit has to be cleared too, or the avatar ID would
             // be read as the start of a list.
             r.flags = KLP_MSGF_ATTACHMENTS;
             r.attachment_name = "";
         }),
         concat({kSampleHead,
                 {0x00, 0xFF, 0xFF, 0x00, 0x05},
                 asc("alice"),
                 {0x00, 0x08},
                 asc("hi there"),
                 {0x00, 0x07}})},
        {"attachment flag with a NULL name is dropped", sample_with([](klp_message_record &r) {
             r.flags = KLP_MSGF_ATTACHMENTS;
             // The name decides, not the image: an image ID of 5 without a name produces neither
             // the flag nor a list.
             r.attachment_image_id = 5;
         }),
         concat({kSampleHead,
                 {0x00, 0xFF, 0xFF, 0x00, 0x05},
                 asc("alice"),
                 {0x00, 0x08},
                 asc("hi there"),
                 {0x00, 0x07}})},
        {"attachment that is not a picture sets the flag and not-an-image",
         sample_with([](klp_message_record &r) { r.attachment_name = "notes.txt"; }),
         concat({kSampleHead,
                 {0x02, 0xFF, 0xFF, 0x00, 0x05},
                 asc("alice"),
                 {0x00, 0x08},
                 asc("hi there"),
                 {0x01, 0x00, 0x09},
                 asc("notes.txt"),
                 {0x01, 0xFF, 0xFF, 0x00, 0x07}})},
        {"picture attachment keeps the other flags", sample_with([](klp_message_record &r) {
             // The attachment bit is added to the flags given, not put in their place: 0x01
             // becomes 0x03.
             r.flags = KLP_MSGF_EDITED;
             r.attachment_name = "a.gif";
             r.attachment_image_id = 9;
         }),
         concat({kSampleHead,
                 {0x03, 0xFF, 0xFF, 0x00, 0x05},
                 asc("alice"),
                 {0x00, 0x08},
                 asc("hi there"),
                 {0x01, 0x00, 0x05},
                 asc("a.gif"),
                 {0x00, 0x00, 0x09, 0x00, 0x07}})},
        {"every string at its size", max_record(at_size), kMaxRecord},
        {"every string one over its size", max_record(one_over), kMaxRecord},
        {"every string 500 over its size", max_record(far_over), kMaxRecord},
        {"NULL author and text go out empty", sample_with([](klp_message_record &r) {
             // Both strings still take their two count bytes, so the fields behind them keep their
             // order and the receiver needs no special case.
             r.author_name = nullptr;
             r.text = nullptr;
         }),
         concat({kSampleHead, {0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07}})},
        {"largest IDs and timestamp, NULL reply strings go out empty",
         sample_with([](klp_message_record &r) {
             r.id = 0xFFFF;
             r.author_id = 0xFFFE;
             r.timestamp = 0xFFFFFFFF;
             // The reply flag alone brings in the reply strings. Both are NULL here, so the record
             // ends with two zero counts, four bytes that a record without the flag does not have.
             r.flags = KLP_MSGF_REPLY;
             r.reply_to = 0xFFFE;
             r.avatar_id = 0xFFFF;
         }),
         concat({{0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0x04, 0xFF, 0xFE, 0x00, 0x05},
                 asc("alice"),
                 {0x00, 0x08},
                 asc("hi there"),
                 {0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00}})},
    };
    // The parts add up to 8 + 5 + 31 + 2 + 2000 + 3 + 63 + 7 + 31 + 2 + 60 = 2212. This stops the
    // test on a mismatch because the buffer below takes its size from the constant.
    ASSERT_EQ(kMaxRecord.size(), (size_t)KLP_RECORD_MAX) << "KLP_RECORD_MAX is the largest record";
    for (const record_case &c : cases) {
        // The buffer has exactly the stated maximum and nothing to spare, so the three largest
        // rows also show that a record of that size fits.
        uint8_t buf[KLP_RECORD_MAX];
        size_t n = klp_encode_message_record(buf, sizeof buf, &c.rec);
        // If the encoder refuses, n is 0 and the row fails against an empty span instead of
        // comparing unset bytes.
        expect_row(c.name, c.want, {buf, n});
    }
}

TEST(KlpRecord, RefusedWholeWhenRoomIsShort) {
    klp_message_record rec = sample_record();
    uint8_t buf[64];
    memset(buf, 0x5A, sizeof buf);
    // The size is measured first, so the test stays right if the sample changes. With the present
    // sample it is 8 + 10 + 10 + 2 = 30 bytes.
    size_t full = klp_encode_message_record(buf, sizeof buf, &rec);
    ASSERT_GT(full, 0u);
    // The first call has written a valid record into buf. Without a new fill the check on buf[0]
    // would see its bytes.
    memset(buf, 0x5A, sizeof buf);
    EXPECT_EQ(klp_encode_message_record(buf, full - 1, &rec), 0u);
    EXPECT_EQ(buf[0], 0x5A);
}

// ---- Builders ------------------------------------------------------------------

// Every builder, and the frame wrapper under them, against the frame the Mac
// must receive: edge values (empty and NULL text, text at and over its size,
// largest IDs, lists at and over their most entries) are rows of their own.
TEST(KlpBuild, EveryBuilderWritesItsFrame) {
    // These strings are named locals since the table's lambdas and entries keep pointers to their
    // characters. They must stay alive until the last row has been built.
    const std::string v32 = repeat('v', 32), v40 = repeat('v', 40);
    const std::string a31 = repeat('a', 31), a40 = repeat('a', 40);
    const std::string d8 = repeat('9', 8), d12 = repeat('9', 12);
    const std::string n40 = repeat('N', 40);
    const std::string z128 = repeat('z', 128), z256 = repeat('z', 256), z2000 = repeat('z', 2000);
    const std::string z3000 = repeat('z', 3000);
    const std::string m60 = repeat('m', 60);
    // Lambdas that capture nm copy the pointer only, so n40 has to outlive the table.
    const char *nm = n40.c_str();

    // A 40-byte name goes out as its first 31 bytes in every message that
    // carries one; list entries with a 60-byte name fill lists to their most.
    std::vector<klp_guild_entry> guilds(300, klp_guild_entry{1, m60.c_str(), 0, 2});
    // 300 is more than one byte can count, so the list count goes out as 0x01 0x2C. It is also
    // above the most that the DM, member and voice lists take, which makes the same vectors serve
    // for the cut rows.
    std::vector<klp_channel_entry> channels(300, klp_channel_entry{1, 0, m60.c_str(), 0, 3});
    std::vector<klp_dm_entry> dms(300, klp_dm_entry{1, m60.c_str(), 2, 0});
    std::vector<klp_member_entry> members(300, klp_member_entry{1, m60.c_str(), 1, 2});
    std::vector<klp_voice_member_entry> voices(300, klp_voice_member_entry{1, m60.c_str(), 1});
    const std::vector<std::string> big = {repeat('n', 40), repeat('t', 2100), repeat('f', 70),
                                          repeat('e', 70)};
    // The 25 copies share the strings of big, each over its size, so every record is cut down to
    // kMaxRecord.
    std::vector<klp_message_record> largest(25, max_record(big));
    // The second record differs only in its ID and text. The shorter text makes it 28 bytes
    // against 30, so a fixed stride between records would fail the batch rows.
    klp_message_record pair[2] = {sample_record(), sample_with([](klp_message_record &r) {
                                      r.id = 0x0200;
                                      r.text = "second";
                                  })};
    // The two records of `pair`, as the batch rows expect them after the count.
    const bytes pair_wire = concat({kSampleHead,
                                    {0x00, 0xFF, 0xFF, 0x00, 0x05},
                                    asc("alice"),
                                    {0x00, 0x08},
                                    asc("hi there"),
                                    {0x00, 0x07},
                                    {0x02, 0x00, 0x03, 0x04, 0x65, 0x53, 0xF1, 0x00},
                                    {0x00, 0xFF, 0xFF, 0x00, 0x05},
                                    asc("alice"),
                                    {0x00, 0x06},
                                    asc("second"),
                                    {0x00, 0x07}});
    // The values include 0x80 and 0xFF, which must pass through unchanged as raw bytes.
    const uint8_t pixels[] = {0x80, 0x01, 0xFF};
    const uint8_t one_pixel_byte[] = {0xAB};

    struct build_case {
        const char *name;
        // Each row builds through one shape: the length goes out through the argument and the
        // frame is returned. Ownership passes to the loop below, which puts the result into a
        // frame.
        std::function<uint8_t *(size_t *)> build;
        // The length in each header is written out as a number rather than computed from the
        // pieces, so the table also pins the payload size.
        bytes want; // the whole frame
    };
    const build_case cases[] = {
        // Frame wrapper.
        {"wrapper, type 66 with two payload bytes",
         [](size_t *l) {
             const uint8_t payload[] = {0xAA, 0xBB};
             // klp_build_message works the other way round: it returns the length and hands the
             // buffer out through its first argument. The lambda turns that into the shape of the
             // table.
             uint8_t *f = nullptr;
             *l = klp_build_message(&f, 66, payload, sizeof payload);
             return f;
         },
         {'D', 'C', 'R', 'D', 0x01, 0x42, 0x00, 0x00, 0x00, 0x02, 0xAA, 0xBB}},
        {"wrapper, ping without payload is the header alone",
         [](size_t *l) {
             uint8_t *f = nullptr;
             *l = klp_build_message(&f, KLP_MSG_PING, nullptr, 0);
             // No payload with a size of 0 is valid: the result is the ten header bytes with
             // length 0, not a failure.
             return f;
         },
         klp_header_bytes(0x0D, 0)},

        // KLP_MSG_HANDSHAKE_ACK: flags, tier, reserved 0, version (32).
        {"handshake ack",
         [](size_t *l) { return klp_build_handshake_ack(l, 0, 3, "1.0.0-pre"); },
         concat({klp_header_bytes(0x81, 14), {0x00, 0x03, 0x00, 0x00, 0x09}, asc("1.0.0-pre")})},
        {"handshake ack, version at its 32 bytes",
         [&](size_t *l) { return klp_build_handshake_ack(l, 0, 1, v32.c_str()); },
         concat({klp_header_bytes(0x81, 37), {0x00, 0x01, 0x00, 0x00, 0x20}, run('v', 32)})},
        {"handshake ack, version of 40 bytes cut to 32",
         [&](size_t *l) { return klp_build_handshake_ack(l, 0, 0, v40.c_str()); },
         concat({klp_header_bytes(0x81, 37), {0x00, 0x00, 0x00, 0x00, 0x20}, run('v', 32)})},
        {"handshake ack, NULL version goes out empty",
         [](size_t *l) { return klp_build_handshake_ack(l, 0, 2, nullptr); },
         concat({klp_header_bytes(0x81, 5), {0x00, 0x02, 0x00, 0x00, 0x00}})},

        // KLP_MSG_AUTH_RESULT: result, text (31), discriminator (8), user.
        {"auth result, success",
         [](size_t *l) { return klp_build_auth_result(l, 0, "Alice", "0", 0x0005); },
         concat({klp_header_bytes(0x82, 13),
              {0x00, 0x00, 0x05},
              asc("Alice"),
              {0x00, 0x01, '0', 0x00, 0x05}})},
        {"auth result, text and discriminator at their sizes",
         [&](size_t *l) { return klp_build_auth_result(l, 0, a31.c_str(), d8.c_str(), 0x0102); },
         concat({klp_header_bytes(0x82, 46),
              {0x00, 0x00, 0x1F},
              run('a', 31),
              {0x00, 0x08},
              run('9', 8),
              {0x01, 0x02}})},
        {"auth result, text of 40 and discriminator of 12 cut to 31 and 8",
         [&](size_t *l) { return klp_build_auth_result(l, 1, a40.c_str(), d12.c_str(), 0); },
         concat({klp_header_bytes(0x82, 46),
              {0x01, 0x00, 0x1F},
              run('a', 31),
              {0x00, 0x08},
              run('9', 8),
              {0x00, 0x00}})},
        {"auth result, 40-byte name",
         [nm](size_t *l) { return klp_build_auth_result(l, 0, nm, "0", 1); },
         concat({klp_header_bytes(0x82, 39),
              {0x00, 0x00, 0x1F},
              run('N', 31),
              {0x00, 0x01, '0', 0x00, 0x01}})},
        {"auth result, NULL texts and the largest user ID",
         [](size_t *l) { return klp_build_auth_result(l, 0, nullptr, nullptr, 0xFFFF); },
         concat({klp_header_bytes(0x82, 7), {0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF}})},

        // KLP_MSG_GUILD_LIST: count, then server, name (31), flags, icon.
        {"guild list, a named server and one without name or icon",
         [](size_t *l) {
             // The payload is 2 for the count, 11 for the first entry and 7 for the second, 20 in
             // all. The second entry keeps every field: a zero count for its missing name and
             // 0xFFFF for its missing icon.
             const klp_guild_entry e[] = {{1, "Home", 0, 0x0010}, {2, nullptr, 0, KLP_ID_NONE}};
             return klp_build_guild_list(l, e, 2);
         },
         concat({klp_header_bytes(0x83, 20),
              {0x00, 0x02, 0x00, 0x01, 0x00, 0x04},
              asc("Home"),
              {0x00, 0x00, 0x10},
              {0x00, 0x02, 0x00, 0x00, 0x00, 0xFF, 0xFF}})},
        {"guild list, 40-byte name",
         [nm](size_t *l) {
             // Each entry has 7 fixed bytes besides the name, so with the count and the cut name
             // the payload is 2 + 7 + 31 = 40. The count in front of the name is that of the cut
             // text, 0x1F.
             const klp_guild_entry e{1, nm, 0, 2};
             return klp_build_guild_list(l, &e, 1);
         },
         concat({klp_header_bytes(0x83, 40), {0x00, 0x01, 0x00, 0x01, 0x00, 0x1F}, run('N', 31),
              {0x00, 0x00, 0x02}})},
        {"guild list, largest server ID and icon 0xFFFE",
         [](size_t *l) {
             // 0xFFFE is the highest icon ID that still names an icon, because 0xFFFF is
             // KLP_ID_NONE.
             const klp_guild_entry e{0xFFFF, "x", 0, 0xFFFE};
             return klp_build_guild_list(l, &e, 1);
         },
         concat({klp_header_bytes(0x83, 10), {0x00, 0x01, 0xFF, 0xFF, 0x00, 0x01, 'x', 0x00, 0xFF, 0xFE}})},
        {"guild list, 300 entries with 60-byte names",
         [&](size_t *l) { return klp_build_guild_list(l, guilds.data(), 300); },
         concat({klp_header_bytes(0x83, 11402), {0x01, 0x2C},
              times(300, concat({{0x00, 0x01, 0x00, 0x1F}, run('m', 31), {0x00, 0x00, 0x02}}))})},
        {"guild list, no entries",
         [](size_t *l) { return klp_build_guild_list(l, nullptr, 0); },
         concat({klp_header_bytes(0x83, 2), {0x00, 0x00}})},
        {"guild list, a negative count is an empty list",
         [](size_t *l) {
             const klp_guild_entry e{1, "x", 0, 0};
             // The entry pointer is valid, so the count alone makes the list empty. Taken as an
             // unsigned number, -5 would turn into a huge count instead.
             return klp_build_guild_list(l, &e, -5);
         },
         concat({klp_header_bytes(0x83, 2), {0x00, 0x00}})},

        // KLP_MSG_CHANNEL_LIST: server, count, then channel, kind, name (31),
        // flags, parent.
        {"channel list, text channel, category and a channel in it",
         [](size_t *l) {
             // The kinds go out as 0 for text, 2 for a category and 1 for other. Lounge names its
             // category by that entry's channel ID, 8, not by its position in the list.
             const klp_channel_entry e[] = {{7, KLP_CHANNEL_TEXT, "general", 0, KLP_ID_NONE},
                                            {8, KLP_CHANNEL_CATEGORY, "Voice", 0, KLP_ID_NONE},
                                            {9, KLP_CHANNEL_OTHER, "Lounge", 0, 8}};
             return klp_build_channel_list(l, 0x0102, e, 3);
         },
         concat({klp_header_bytes(0x84, 46),
              {0x01, 0x02, 0x00, 0x03},
              {0x00, 0x07, 0x00, 0x00, 0x07},
              asc("general"),
              {0x00, 0xFF, 0xFF},
              {0x00, 0x08, 0x02, 0x00, 0x05},
              asc("Voice"),
              {0x00, 0xFF, 0xFF},
              {0x00, 0x09, 0x01, 0x00, 0x06},
              asc("Lounge"),
              {0x00, 0x00, 0x08}})},
        {"channel list, 40-byte name",
         [nm](size_t *l) {
             // A channel entry has 8 fixed bytes, one more than a server entry because of the
             // kind. With the server ID and count in front, the payload is 4 + 8 + 31 = 43.
             const klp_channel_entry e{1, 0, nm, 0, KLP_ID_NONE};
             return klp_build_channel_list(l, 1, &e, 1);
         },
         concat({klp_header_bytes(0x84, 43), {0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x1F},
              run('N', 31), {0x00, 0xFF, 0xFF}})},
        {"channel list, forum with the largest IDs",
         [](size_t *l) {
             // The kind is 4 for a forum. The three IDs are all 0xFFFE, the highest value that
             // does not mean none.
             const klp_channel_entry e{0xFFFE, KLP_CHANNEL_FORUM, "ideas", 0, 0xFFFE};
             return klp_build_channel_list(l, 0xFFFE, &e, 1);
         },
         concat({klp_header_bytes(0x84, 17),
              {0xFF, 0xFE, 0x00, 0x01, 0xFF, 0xFE, 0x04, 0x00, 0x05},
              asc("ideas"),
              {0x00, 0xFF, 0xFE}})},
        {"channel list, 300 entries with 60-byte names",
         [&](size_t *l) { return klp_build_channel_list(l, 9, channels.data(), 300); },
         concat({klp_header_bytes(0x84, 11704), {0x00, 0x09, 0x01, 0x2C},
              times(300,
                    concat({{0x00, 0x01, 0x00, 0x00, 0x1F}, run('m', 31), {0x00, 0x00, 0x03}}))})},

        // KLP_MSG_MESSAGE_BATCH: channel, batch flags, count, records.
        {"message batch, first page",
         [&](size_t *l) { return klp_build_message_batch(l, 0x0A0B, pair, 2, 0, 0); },
         concat({klp_header_bytes(0x85, 63), {0x0A, 0x0B, 0x00, 0x00, 0x02}, pair_wire})},
        {"message batch, history",
         [&](size_t *l) { return klp_build_message_batch(l, 0x0A0B, pair, 2, 1, 0); },
         concat({klp_header_bytes(0x85, 63), {0x0A, 0x0B, 0x01, 0x00, 0x02}, pair_wire})},
        {"message batch, more",
         [&](size_t *l) { return klp_build_message_batch(l, 0x0A0B, pair, 2, 0, 1); },
         concat({klp_header_bytes(0x85, 63), {0x0A, 0x0B, 0x02, 0x00, 0x02}, pair_wire})},
        {"message batch, history and more given as 5 and 9",
         [&](size_t *l) { return klp_build_message_batch(l, 0x0A0B, pair, 2, 5, 9); },
         concat({klp_header_bytes(0x85, 63), {0x0A, 0x0B, 0x03, 0x00, 0x02}, pair_wire})},
        {"message batch, empty",
         [](size_t *l) { return klp_build_message_batch(l, 4, nullptr, 0, 0, 0); },
         concat({klp_header_bytes(0x85, 5), {0x00, 0x04, 0x00, 0x00, 0x00}})},
        {"message batch, 25 of the largest records",
         [&](size_t *l) { return klp_build_message_batch(l, 1, largest.data(), 25, 1, 1); },
         concat({klp_header_bytes(0x85, 55305), {0x00, 0x01, 0x03, 0x00, 0x19}, times(25, kMaxRecord)})},

        // KLP_MSG_MESSAGE_CREATE: channel, one record.
        {"message create, the largest record",
         [&](size_t *l) { return klp_build_message_create(l, 0x0505, &largest[0]); },
         concat({klp_header_bytes(0x86, 2214), {0x05, 0x05}, kMaxRecord})},
        {"message create, 40-byte author name",
         [nm](size_t *l) {
             klp_message_record rec = sample_with([nm](klp_message_record &r) {
                 r.author_name = nm;
             });
             // The record lives only inside this lambda, so the frame must hold its own copy of
             // the text by the time it is returned. The comparison runs later.
             return klp_build_message_create(l, 1, &rec);
         },
         concat({klp_header_bytes(0x86, 58),
              {0x00, 0x01},
              kSampleHead,
              {0x00, 0xFF, 0xFF, 0x00, 0x1F},
              run('N', 31),
              {0x00, 0x08},
              asc("hi there"),
              {0x00, 0x07}})},
        {"message create, 40-byte reply author",
         [nm](size_t *l) {
             klp_message_record rec = sample_with([nm](klp_message_record &r) {
                 // The flag is needed for the row to test anything: without it the reply author
                 // would not be written at all. The excerpt stays NULL and closes the record as a
                 // zero count.
                 r.flags = KLP_MSGF_REPLY;
                 r.reply_author = nm;
             });
             return klp_build_message_create(l, 1, &rec);
         },
         concat({klp_header_bytes(0x86, 67),
              {0x00, 0x01},
              kSampleHead,
              {0x04, 0xFF, 0xFF, 0x00, 0x05},
              asc("alice"),
              {0x00, 0x08},
              asc("hi there"),
              {0x00, 0x07, 0x00, 0x1F},
              run('N', 31),
              {0x00, 0x00}})},

        // KLP_MSG_MESSAGE_DELETE: channel, message.
        {"message delete",
         [](size_t *l) { return klp_build_message_delete(l, 0x0102, 0x0304); },
         concat({klp_header_bytes(0x87, 4), {0x01, 0x02, 0x03, 0x04}})},
        {"message delete, largest IDs",
         [](size_t *l) { return klp_build_message_delete(l, 0xFFFF, 0xFFFF); },
         concat({klp_header_bytes(0x87, 4), {0xFF, 0xFF, 0xFF, 0xFF}})},

        // KLP_MSG_MESSAGE_UPDATE: channel, message, text (2000).
        {"message update",
         [](size_t *l) { return klp_build_message_update(l, 0x0001, 0x0002, "new"); },
         concat({klp_header_bytes(0x88, 9), {0x00, 0x01, 0x00, 0x02, 0x00, 0x03}, asc("new")})},
        {"message update, empty text",
         [](size_t *l) { return klp_build_message_update(l, 1, 2, ""); },
         concat({klp_header_bytes(0x88, 6), {0x00, 0x01, 0x00, 0x02, 0x00, 0x00}})},
        {"message update, text at its 2000 bytes",
         [&](size_t *l) { return klp_build_message_update(l, 1, 2, z2000.c_str()); },
         concat({klp_header_bytes(0x88, 2006), {0x00, 0x01, 0x00, 0x02, 0x07, 0xD0}, run('z', 2000)})},
        {"message update, text of 3000 bytes cut to 2000",
         [&](size_t *l) { return klp_build_message_update(l, 1, 2, z3000.c_str()); },
         concat({klp_header_bytes(0x88, 2006), {0x00, 0x01, 0x00, 0x02, 0x07, 0xD0}, run('z', 2000)})},

        // KLP_MSG_TYPING_START: channel, name (31).
        {"typing start",
         [](size_t *l) { return klp_build_typing_start(l, 0x0009, "Someone"); },
         concat({klp_header_bytes(0x89, 11), {0x00, 0x09, 0x00, 0x07}, asc("Someone")})},
        {"typing start, 40-byte name",
         [nm](size_t *l) { return klp_build_typing_start(l, 1, nm); },
         concat({klp_header_bytes(0x89, 35), {0x00, 0x01, 0x00, 0x1F}, run('N', 31)})},
        {"typing start, NULL name goes out empty",
         [](size_t *l) { return klp_build_typing_start(l, 1, nullptr); },
         concat({klp_header_bytes(0x89, 4), {0x00, 0x01, 0x00, 0x00}})},

        // KLP_MSG_IMAGE_DATA: image, kind, depth, compressed, width, height,
        // row bytes, data length (u32), data.
        {"image data, own avatar with three bytes of pixels",
         [&](size_t *l) {
             // At one bit each, 24 pixels fill 3 bytes, which is both the row size and, with a
             // height of 1, the data length. The payload is 11 bytes of fields, 4 of length and 3
             // of data.
             return klp_build_image_data(l, 0xFFFE, 0, 1, 0, 24, 1, 3, pixels, sizeof pixels);
         },
         concat({klp_header_bytes(0x8B, 18),
              {0xFF, 0xFE, 0x00, 0x01, 0x00, 0x00, 0x18, 0x00, 0x01, 0x00, 0x03},
              {0x00, 0x00, 0x00, 0x03, 0x80, 0x01, 0xFF}})},
        {"image data, no pixels",
         [](size_t *l) { return klp_build_image_data(l, 1, 2, 8, 1, 0, 0, 0, nullptr, 0); },
         concat({klp_header_bytes(0x8B, 15),
              {0x00, 0x01, 0x02, 0x08, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
              {0x00, 0x00, 0x00, 0x00}})},
        {"image data, largest ID and sizes",
         [&](size_t *l) {
             // The data length comes from the last argument, 1 here, and is not worked out from
             // the width, height or row bytes. A caller has to keep these numbers consistent
             // itself.
             return klp_build_image_data(l, 0xFFFF, 1, 8, 1, 0xFFFF, 0xFFFF, 0xFFFF,
                                         one_pixel_byte, 1);
         },
         concat({klp_header_bytes(0x8B, 16),
              {0xFF, 0xFF, 0x01, 0x08, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
              {0x00, 0x00, 0x00, 0x01, 0xAB}})},

        // KLP_MSG_STATUS: stage, progress, text (128).
        {"status, ready",
         [](size_t *l) { return klp_build_status(l, 5, 100, "Ready"); },
         concat({klp_header_bytes(0x8C, 9), {0x05, 0x64, 0x00, 0x05}, asc("Ready")})},
        {"status, text at its 128 bytes",
         [&](size_t *l) { return klp_build_status(l, 1, 255, z128.c_str()); },
         concat({klp_header_bytes(0x8C, 132), {0x01, 0xFF, 0x00, 0x80}, run('z', 128)})},
        {"status, text of 3000 bytes cut to 128",
         [&](size_t *l) { return klp_build_status(l, 0, 255, z3000.c_str()); },
         concat({klp_header_bytes(0x8C, 132), {0x00, 0xFF, 0x00, 0x80}, run('z', 128)})},

        // KLP_MSG_ERROR: code, detail (u16), text (256).
        {"error, unknown guild",
         [](size_t *l) { return klp_build_error(l, 255, 0, "Unknown guild"); },
         concat({klp_header_bytes(0x8D, 18), {0xFF, 0x00, 0x00, 0x00, 0x0D}, asc("Unknown guild")})},
        {"error, detail high byte first",
         [](size_t *l) { return klp_build_error(l, 5, 0xABCD, "x"); },
         concat({klp_header_bytes(0x8D, 6), {0x05, 0xAB, 0xCD, 0x00, 0x01, 'x'}})},
        {"error, text at its 256 bytes",
         [&](size_t *l) { return klp_build_error(l, 2, 0, z256.c_str()); },
         concat({klp_header_bytes(0x8D, 261), {0x02, 0x00, 0x00, 0x01, 0x00}, run('z', 256)})},
        {"error, text of 3000 bytes cut to 256",
         [&](size_t *l) { return klp_build_error(l, 5, 0, z3000.c_str()); },
         concat({klp_header_bytes(0x8D, 261), {0x05, 0x00, 0x00, 0x01, 0x00}, run('z', 256)})},

        // KLP_MSG_UNREAD_UPDATE: channel, unread, mention count.
        {"unread update",
         [](size_t *l) { return klp_build_unread_update(l, 0x0A0B, 1, 0x0C0D); },
         concat({klp_header_bytes(0x8E, 5), {0x0A, 0x0B, 0x01, 0x0C, 0x0D}})},
        {"unread update, largest channel and count",
         [](size_t *l) { return klp_build_unread_update(l, 0xFFFF, 0, 0xFFFF); },
         concat({klp_header_bytes(0x8E, 5), {0xFF, 0xFF, 0x00, 0xFF, 0xFF}})},

        // KLP_MSG_DM_LIST: count, then channel, name (31), recipient, flags.
        {"dm list, one-to-one and group",
         [](size_t *l) {
             // The group has no single recipient and sends 0xFFFF in that place. The payload is 2
             // + 10 + 15 = 27 bytes.
             const klp_dm_entry e[] = {{3, "bob", 0x0021, 0}, {4, "Group DM", KLP_ID_NONE, 0}};
             return klp_build_dm_list(l, e, 2);
         },
         concat({klp_header_bytes(0x8F, 27),
              {0x00, 0x02, 0x00, 0x03, 0x00, 0x03},
              asc("bob"),
              {0x00, 0x21, 0x00, 0x00, 0x04, 0x00, 0x08},
              asc("Group DM"),
              {0xFF, 0xFF, 0x00}})},
        {"dm list, 40-byte name",
         [nm](size_t *l) {
             // The entry behind the name is a recipient ID and a flags byte, so it has 7 fixed
             // bytes, and 128 such entries with cut names make 128 * 38 + 2 = 4866.
             const klp_dm_entry e{1, nm, 2, 0};
             return klp_build_dm_list(l, &e, 1);
         },
         concat({klp_header_bytes(0x8F, 40), {0x00, 0x01, 0x00, 0x01, 0x00, 0x1F}, run('N', 31),
              {0x00, 0x02, 0x00}})},
        {"dm list, 128 entries, its most",
         [&](size_t *l) { return klp_build_dm_list(l, dms.data(), 128); },
         concat({klp_header_bytes(0x8F, 4866), {0x00, 0x80},
              times(128, concat({{0x00, 0x01, 0x00, 0x1F}, run('m', 31), {0x00, 0x02, 0x00}}))})},
        {"dm list, 130 entries cut to 128",
         [&](size_t *l) { return klp_build_dm_list(l, dms.data(), 130); },
         concat({klp_header_bytes(0x8F, 4866), {0x00, 0x80},
              times(128, concat({{0x00, 0x01, 0x00, 0x1F}, run('m', 31), {0x00, 0x02, 0x00}}))})},

        // KLP_MSG_MEMBER_LIST: count, then user, name (31), presence, avatar.
        {"member list, online with avatar and do-not-disturb without",
         [](size_t *l) {
             // Online goes out as 1 and do-not-disturb as 3. A member without an avatar still has
             // the two bytes of the field, as 0xFFFF, so entries differ in size only through their
             // names.
             const klp_member_entry e[] = {{1, "ann", KLP_PRESENCE_ONLINE, 0x0004},
                                           {2, "ben", KLP_PRESENCE_DND, KLP_ID_NONE}};
             return klp_build_member_list(l, e, 2);
         },
         concat({klp_header_bytes(0x90, 22),
              {0x00, 0x02, 0x00, 0x01, 0x00, 0x03},
              asc("ann"),
              {0x01, 0x00, 0x04, 0x00, 0x02, 0x00, 0x03},
              asc("ben"),
              {0x03, 0xFF, 0xFF}})},
        {"member list, 40-byte name",
         [nm](size_t *l) {
             // At the limit of 256 entries the payload is 256 * 38 + 2 = 9730 bytes, and the count
             // 0x01 0x00 shows why this list needs a two-byte count.
             const klp_member_entry e{1, nm, 1, 3};
             return klp_build_member_list(l, &e, 1);
         },
         concat({klp_header_bytes(0x90, 40), {0x00, 0x01, 0x00, 0x01, 0x00, 0x1F}, run('N', 31),
              {0x01, 0x00, 0x03}})},
        {"member list, 256 entries, its most",
         [&](size_t *l) { return klp_build_member_list(l, members.data(), 256); },
         concat({klp_header_bytes(0x90, 9730), {0x01, 0x00},
              times(256, concat({{0x00, 0x01, 0x00, 0x1F}, run('m', 31), {0x01, 0x00, 0x02}}))})},
        {"member list, 300 entries cut to 256",
         [&](size_t *l) { return klp_build_member_list(l, members.data(), 300); },
         concat({klp_header_bytes(0x90, 9730), {0x01, 0x00},
              times(256, concat({{0x00, 0x01, 0x00, 0x1F}, run('m', 31), {0x01, 0x00, 0x02}}))})},

        // KLP_MSG_GATEWAY_STATE: state. KLP_MSG_PONG: nothing.
        {"gateway state, ready",
         [](size_t *l) { return klp_build_gateway_state(l, 2); },
         concat({klp_header_bytes(0x91, 1), {0x02}})},
        {"gateway state, disconnected: an 11-byte frame",
         [](size_t *l) { return klp_build_gateway_state(l, 0); },
         concat({klp_header_bytes(0x91, 1), {0x00}})},
        {"pong: a 10-byte frame", [](size_t *l) { return klp_build_pong(l); }, klp_header_bytes(0x92, 0)},

        // KLP_MSG_VOICE_STATUS: state, channel, channel name (31).
        {"voice status, left",
         [](size_t *l) { return klp_build_voice_status(l, 0, 0, ""); },
         concat({klp_header_bytes(0x93, 5), {0x00, 0x00, 0x00, 0x00, 0x00}})},
        {"voice status, connected",
         [](size_t *l) { return klp_build_voice_status(l, 2, 0x0011, "Voice"); },
         concat({klp_header_bytes(0x93, 10), {0x02, 0x00, 0x11, 0x00, 0x05}, asc("Voice")})},
        {"voice status, 40-byte name",
         [nm](size_t *l) { return klp_build_voice_status(l, 2, 1, nm); },
         concat({klp_header_bytes(0x93, 36), {0x02, 0x00, 0x01, 0x00, 0x1F}, run('N', 31)})},

        // KLP_MSG_VOICE_MEMBERS: channel, count (u8), then user, name (31),
        // speaking.
        {"voice members, one silent and one speaking",
         [](size_t *l) {
             // The count is a single byte here, unlike in the other lists, so the entries start at
             // payload offset 3. The speaking byte comes after the name and is the last of each
             // entry.
             const klp_voice_member_entry e[] = {{0x0101, "me", 0}, {0x0202, "you", 1}};
             return klp_build_voice_members(l, 0x0033, e, 2);
         },
         concat({klp_header_bytes(0x94, 18),
              {0x00, 0x33, 0x02, 0x01, 0x01, 0x00, 0x02},
              asc("me"),
              {0x00, 0x02, 0x02, 0x00, 0x03},
              asc("you"),
              {0x01}})},
        {"voice members, 40-byte name",
         [nm](size_t *l) {
             // An entry has 5 fixed bytes besides the name, which gives 3 + 5 + 31 = 39. For the
             // list of 16 it is 3 + 16 * 36 = 579.
             const klp_voice_member_entry e{1, nm, 0};
             return klp_build_voice_members(l, 5, &e, 1);
         },
         concat({klp_header_bytes(0x94, 39), {0x00, 0x05, 0x01, 0x00, 0x01, 0x00, 0x1F}, run('N', 31),
              {0x00}})},
        {"voice members, 16 entries, its most",
         [&](size_t *l) { return klp_build_voice_members(l, 4, voices.data(), 16); },
         concat({klp_header_bytes(0x94, 579), {0x00, 0x04, 0x10},
              times(16, concat({{0x00, 0x01, 0x00, 0x1F}, run('m', 31), {0x01}}))})},
        {"voice members, 300 entries cut to 16",
         [&](size_t *l) { return klp_build_voice_members(l, 4, voices.data(), 300); },
         concat({klp_header_bytes(0x94, 579), {0x00, 0x04, 0x10},
              times(16, concat({{0x00, 0x01, 0x00, 0x1F}, run('m', 31), {0x01}}))})},

        // KLP_MSG_VOICE_SPEAKING: user, speaking.
        {"voice speaking",
         [](size_t *l) { return klp_build_voice_speaking(l, 0xBEEF, 1); },
         concat({klp_header_bytes(0x95, 3), {0xBE, 0xEF, 0x01}})},
        {"voice speaking, largest user ID",
         [](size_t *l) { return klp_build_voice_speaking(l, 0xFFFF, 0); },
         concat({klp_header_bytes(0x95, 3), {0xFF, 0xFF, 0x00}})},

        // KLP_MSG_VOICE_ERROR: code, text (128).
        {"voice error",
         [](size_t *l) { return klp_build_voice_error(l, 3, "no"); },
         concat({klp_header_bytes(0x96, 5), {0x03, 0x00, 0x02, 'n', 'o'}})},
        {"voice error, NULL text goes out empty",
         [](size_t *l) { return klp_build_voice_error(l, 4, nullptr); },
         concat({klp_header_bytes(0x96, 3), {0x04, 0x00, 0x00}})},
        {"voice error, text at its 128 bytes",
         [&](size_t *l) { return klp_build_voice_error(l, 1, z128.c_str()); },
         concat({klp_header_bytes(0x96, 131), {0x01, 0x00, 0x80}, run('z', 128)})},
        {"voice error, text of 3000 bytes cut to 128",
         [&](size_t *l) { return klp_build_voice_error(l, 1, z3000.c_str()); },
         concat({klp_header_bytes(0x96, 131), {0x01, 0x00, 0x80}, run('z', 128)})},
    };
    for (const build_case &c : cases) {
        // The owner is declared inside the loop, so each built buffer is freed before the next row
        // is built.
        frame f;
        // If the builder returns NULL it leaves the length alone, and f.len is still 0 from its
        // initializer. The span below is then empty, not a null pointer with a size.
        f.data = c.build(&f.len);
        // This does not end the row: the comparison after it also runs and prints the bytes that
        // were expected.
        if (!f.data) ADD_FAILURE() << "case \"" << c.name << "\": the builder returned NULL";
        expect_row(c.name, c.want, {f.data, f.len});
    }
}

// Arguments no frame can be made of: the builder returns NULL and leaves the
// length alone.
TEST(KlpBuild, InvalidArguments) {
    // 123 stands for whatever the caller had in its variable. The checks share it and it is tested
    // once at the end, so any single builder that changes it fails the test.
    size_t len = 123;
    klp_guild_entry g{1, "x", 0, 0};
    // NULL entries are an error only together with a count above zero. The table above has NULL
    // with a count of 0, which is a valid empty list.
    EXPECT_EQ(klp_build_guild_list(&len, nullptr, 2), nullptr);
    EXPECT_EQ(klp_build_member_list(&len, nullptr, 1), nullptr);
    EXPECT_EQ(klp_build_message_batch(&len, 1, nullptr, 3, 0, 0), nullptr);
    // A single record has no count that could make NULL mean empty, so a missing record is refused
    // outright.
    EXPECT_EQ(klp_build_message_create(&len, 1, nullptr), nullptr);
    // NULL pixels with a length of 0 are accepted in the table above. It is the 10 announced bytes
    // that make this call invalid.
    EXPECT_EQ(klp_build_image_data(&len, 1, 1, 8, 1, 1, 1, 1, nullptr, 10), nullptr)
        << "a data length with no data would announce bytes that never follow";
    // The entry is valid and only the place for the length is missing. Without it the caller could
    // not know how much to send, so no frame is returned.
    EXPECT_EQ(klp_build_guild_list(nullptr, &g, 1), nullptr);
    // Even a frame of constant size needs somewhere to put its length.
    EXPECT_EQ(klp_build_pong(nullptr), nullptr);
    EXPECT_EQ(len, 123u) << "a failed build leaves the length alone";
}

} // namespace
