// KLP codec: primitives, strings, frame header and the layout of every builder.
//
// Frames are checked with a reader of this file that assembles big-endian
// fields byte by byte, independently of the codec's own decoders.
#include "mac/klp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Owns a built frame.
struct frame {
    uint8_t *data = nullptr;
    size_t len = 0;
    frame() = default;
    frame(const frame &) = delete;
    frame &operator=(const frame &) = delete;
    ~frame() { free(data); }
};

// Reads the fields of a frame in order; any read past the end marks it bad.
struct reader {
    const uint8_t *p;
    size_t len;
    size_t pos = 0;
    bool bad = false;

    bool take(size_t n) {
        if (bad || len - pos < n) {
            bad = true;
            return false;
        }
        return true;
    }
    unsigned u8() {
        if (!take(1)) return 0;
        return p[pos++];
    }
    unsigned u16() {
        if (!take(2)) return 0;
        unsigned v = p[pos] * 256u + p[pos + 1];
        pos += 2;
        return v;
    }
    uint32_t u32() {
        if (!take(4)) return 0;
        uint32_t v = 0;
        for (int i = 0; i < 4; i++)
            v = v * 256u + p[pos + i];
        pos += 4;
        return v;
    }
    std::string str() {
        unsigned n = u16();
        if (!take(n)) return {};
        std::string s((const char *)p + pos, n);
        pos += n;
        return s;
    }
    bool at_end() const { return !bad && pos == len; }
};

// Checks the 10-byte header of a frame and returns a reader for its payload.
reader open_frame(const frame &f, unsigned type) {
    EXPECT_NE(f.data, nullptr);
    if (!f.data || f.len < 10) {
        ADD_FAILURE() << "frame too short: " << f.len;
        return reader{nullptr, 0, 0, true};
    }
    EXPECT_EQ(bytes(f.data, f.data + 5), (bytes{'D', 'C', 'R', 'D', 1}));
    EXPECT_EQ(f.data[5], type);
    reader h{f.data + 6, 4};
    EXPECT_EQ(h.u32(), f.len - 10) << "length field disagrees with frame size";
    return reader{f.data + 10, f.len - 10};
}

std::string repeat(char c, size_t n) {
    return std::string(n, c);
}

// ---- Primitives ----------------------------------------------------------------

TEST(KlpPrimitives, EncodersWriteBigEndianAndRefuseShortRoom) {
    struct row {
        const char *what;
        std::function<size_t(uint8_t *, size_t)> enc;
        size_t room;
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
            uint8_t want = i < r.written.size() ? r.written[i] : 0x5A;
            EXPECT_EQ(buf[i], want) << r.what << " byte " << i;
        }
    }
}

TEST(KlpPrimitives, DecodersReadBigEndianAndLeaveResultOnShortInput) {
    const uint8_t src[] = {0xFF, 0xFE, 0x01, 0x02};
    uint8_t v8 = 7;
    uint16_t v16 = 7;
    uint32_t v32 = 7;
    int16_t i16 = 7;

    EXPECT_EQ(klp_decode_i16(src, 2, &i16), 2u);
    EXPECT_EQ(i16, -2);
    EXPECT_EQ(klp_decode_u16(src + 2, 2, &v16), 2u);
    EXPECT_EQ(v16, 0x0102);
    EXPECT_EQ(klp_decode_u32(src, 4, &v32), 4u);
    EXPECT_EQ(v32, 0xFFFE0102u);
    EXPECT_EQ(klp_decode_u8(src + 3, 1, &v8), 1u);
    EXPECT_EQ(v8, 0x02);

    v8 = 7, v16 = 7, v32 = 7, i16 = 7;
    EXPECT_EQ(klp_decode_u8(src, 0, &v8), 0u);
    EXPECT_EQ(klp_decode_u16(src, 1, &v16), 0u);
    EXPECT_EQ(klp_decode_i16(src, 1, &i16), 0u);
    EXPECT_EQ(klp_decode_u32(src, 3, &v32), 0u);
    EXPECT_EQ(v8, 7);
    EXPECT_EQ(v16, 7);
    EXPECT_EQ(i16, 7);
    EXPECT_EQ(v32, 7u);
}

TEST(KlpPrimitives, ExtremesRoundTrip) {
    uint8_t buf[4];
    for (uint16_t v : {uint16_t(0), uint16_t(65535), uint16_t(0x8000)}) {
        uint16_t out = 1;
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
        const char *text;
        size_t max;
        size_t room;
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
        std::string what = std::string(r.text ? r.text : "(null)") + " max " +
                           std::to_string(r.max) + " room " + std::to_string(r.room);
        EXPECT_EQ(klp_encode_string(buf, r.room, r.text, r.max), r.ret) << what;
        for (size_t i = 0; i < 16; i++) {
            uint8_t want = i < r.written.size() ? r.written[i] : 0x5A;
            EXPECT_EQ(buf[i], want) << what << " byte " << i;
        }
    }
}

TEST(KlpStrings, EncodeCutsByBytesNotCharacters) {
    // "é" is two bytes in UTF-8; a cut of 2 keeps 'a' and half the character.
    uint8_t buf[8];
    ASSERT_EQ(klp_encode_string(buf, sizeof buf, "a\xC3\xA9", 2), 4u);
    EXPECT_EQ(bytes(buf, buf + 4), (bytes{0, 2, 'a', 0xC3}));
}

TEST(KlpStrings, EncodeLongStringUsesTwoByteCount) {
    std::string text = repeat('x', 300);
    bytes buf(400);
    ASSERT_EQ(klp_encode_string(buf.data(), buf.size(), text.c_str(), 2000), 302u);
    EXPECT_EQ(buf[0], 0x01);
    EXPECT_EQ(buf[1], 0x2C);
}

TEST(KlpStrings, Decode) {
    struct row {
        const char *what;
        bytes src;
        size_t available; // bytes of src offered
        size_t cap;
        size_t ret;
        const char *text; // expected copy when ret != 0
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
        size_t declared = 999;
        EXPECT_EQ(klp_decode_string(r.src.data(), r.available, dst, r.cap, &declared), r.ret)
            << r.what;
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
    EXPECT_EQ(klp_decode_string(src, sizeof src, dst, 4, nullptr), 8u);
    EXPECT_STREQ(dst, "abc");
    EXPECT_EQ(dst[4], '#');
}

// ---- Header and frames ---------------------------------------------------------

// A field that does not fit fails the writer, and nothing after it is written,
// not even a field that would fit on its own: the payload is whole or absent.
TEST(KlpWriter, FirstFieldThatDoesNotFitFailsTheWhole) {
    struct step_case {
        const char *name;
        size_t cap;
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
        std::vector<uint8_t> buf(c.cap + 4, 0xEE);
        klp_writer w{buf.data(), c.cap};
        w.u16(0x0102);
        w.u8(3);
        w.str("abc", 10);
        w.u32(0x04050607);
        w.u8(9); // would fit in the room a refused field leaves
        EXPECT_EQ(w.ok(), c.ok) << c.name;
        EXPECT_EQ(w.used, c.used) << c.name;
        for (size_t i = w.used; i < buf.size(); i++)
            ASSERT_EQ(buf[i], 0xEE) << c.name << ": byte " << i << " written after the stop";
    }
}

TEST(KlpWriter, BytesAdvanceAndPatch) {
    uint8_t buf[8] = {};
    const uint8_t raw[3] = {7, 8, 9};
    klp_writer w{buf, sizeof buf};
    w.u16(0);
    w.bytes(raw, 3);
    w.bytes(nullptr, 0); // nothing to copy is not a failure
    w.patch_u16(0, 0xABCD);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + w.used), (std::vector<uint8_t>{0xAB, 0xCD, 7, 8, 9}));

    w.patch_u16(4, 1); // would reach past what was written
    EXPECT_FALSE(w.ok());

    klp_writer nested{buf, sizeof buf};
    nested.advance(8);
    EXPECT_TRUE(nested.ok());
    nested.advance(1); // more than the room left
    EXPECT_FALSE(nested.ok());
    EXPECT_EQ(nested.used, 8u);

    klp_writer refused{buf, sizeof buf};
    refused.advance(0); // a nested encoder that did not fit
    EXPECT_FALSE(refused.ok());
}

// After the first short field every later read fails and leaves its result
// alone, even one whose bytes would be there.
TEST(KlpReader, ShortFieldStopsEveryLaterRead) {
    const uint8_t payload[] = {0x00, 0x05, 0x00, 0x03, 'a', 'b'}; // u16 5, string of 3 cut off
    klp_reader r{payload, sizeof payload};
    uint16_t first = 0;
    char text[8] = "old";
    uint8_t later = 0x55;
    EXPECT_TRUE(r.u16(&first));
    EXPECT_EQ(first, 5);
    EXPECT_FALSE(r.str(text, sizeof text));
    EXPECT_STREQ(text, "old");
    EXPECT_FALSE(r.u8(&later));
    EXPECT_EQ(later, 0x55);
    EXPECT_FALSE(r.ok());
}

TEST(KlpReader, ReadsInOrderAndCutsStrings) {
    const uint8_t payload[] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0x00, 0x04, 'w', 'x', 'y', 'z', 0xFF};
    klp_reader r{payload, sizeof payload};
    uint32_t word = 0;
    uint8_t byte = 0;
    char small[3];
    EXPECT_TRUE(r.u32(&word));
    EXPECT_TRUE(r.u8(&byte));
    EXPECT_TRUE(r.str(small, sizeof small)); // cut to 2 bytes, all 6 consumed
    EXPECT_EQ(word, 0x12345678u);
    EXPECT_EQ(byte, 0x9A);
    EXPECT_STREQ(small, "wx");
    EXPECT_EQ(r.left(), 1u);
    EXPECT_EQ(*r.tail(), 0xFF);
}

TEST(KlpHeader, EncodeWritesTheTenBytes) {
    uint8_t buf[12];
    memset(buf, 0x5A, sizeof buf);
    ASSERT_EQ(klp_encode_header(buf, sizeof buf, 131, 0x00010203), 10u);
    EXPECT_EQ(bytes(buf, buf + 11), (bytes{'D', 'C', 'R', 'D', 1, 131, 0, 1, 2, 3, 0x5A}));
    EXPECT_EQ(klp_encode_header(buf, 9, 1, 0), 0u);
}

TEST(KlpHeader, DecodeAcceptsValidHeaders) {
    struct row {
        uint8_t type;
        uint32_t len;
    };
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
        EXPECT_EQ(klp_decode_header(r.header.data(), r.available, &type, &len), VL_ERR_HEADER)
            << r.what;
    }
}

TEST(KlpHeader, BuildMessageWrapsPayload) {
    const uint8_t payload[] = {0xAA, 0xBB};
    frame f;
    f.len = klp_build_message(&f.data, 66, payload, sizeof payload);
    ASSERT_EQ(f.len, 12u);
    reader r = open_frame(f, 66);
    EXPECT_EQ(r.u8(), 0xAAu);
    EXPECT_EQ(r.u8(), 0xBBu);
    EXPECT_TRUE(r.at_end());
}

TEST(KlpHeader, BuildMessageWithoutPayloadIsHeaderOnly) {
    frame f;
    f.len = klp_build_message(&f.data, KLP_MSG_PING, nullptr, 0);
    ASSERT_EQ(f.len, 10u);
    EXPECT_TRUE(open_frame(f, 13).at_end());
}

// ---- Message records -----------------------------------------------------------

klp_message_record sample_record() {
    klp_message_record rec{};
    rec.id = 0x0102;
    rec.author_id = 0x0304;
    rec.timestamp = 1700000000;
    rec.flags = 0;
    rec.reply_to = KLP_ID_NONE;
    rec.author_name = "alice";
    rec.text = "hi there";
    rec.attachment_name = nullptr;
    rec.attachment_image_id = KLP_ID_NONE;
    rec.avatar_id = 0x0007;
    rec.reply_author = nullptr;
    rec.reply_excerpt = nullptr;
    return rec;
}

struct decoded_record {
    unsigned id, author, flags, reply_to, avatar;
    uint32_t timestamp;
    std::string author_name, text;
    struct attachment {
        std::string name;
        unsigned not_image, image_id;
    };
    std::vector<attachment> attachments;
    bool has_reply = false;
    std::string reply_author, reply_excerpt;
};

decoded_record read_record(reader &r) {
    decoded_record d{};
    d.id = r.u16();
    d.author = r.u16();
    d.timestamp = r.u32();
    d.flags = r.u8();
    d.reply_to = r.u16();
    d.author_name = r.str();
    d.text = r.str();
    if (d.flags & 0x02) {
        unsigned n = r.u8();
        for (unsigned i = 0; i < n && !r.bad; i++) {
            decoded_record::attachment a;
            a.name = r.str();
            a.not_image = r.u8();
            a.image_id = r.u16();
            d.attachments.push_back(a);
        }
    }
    d.avatar = r.u16();
    if (d.flags & 0x04) {
        d.has_reply = true;
        d.reply_author = r.str();
        d.reply_excerpt = r.str();
    }
    return d;
}

TEST(KlpRecord, PlainRecordLayout) {
    klp_message_record rec = sample_record();
    rec.flags = KLP_MSGF_EDITED | KLP_MSGF_BOT | KLP_MSGF_SYSTEM;
    uint8_t buf[KLP_RECORD_MAX];
    size_t n = klp_encode_message_record(buf, sizeof buf, &rec);
    // 11 fixed bytes, two strings, the avatar ID.
    ASSERT_EQ(n, 11u + 7 + 10 + 2);
    EXPECT_EQ(bytes(buf, buf + 11),
              (bytes{0x01, 0x02, 0x03, 0x04, 0x65, 0x53, 0xF1, 0x00, 0x19, 0xFF, 0xFF}));
    reader r{buf, n};
    decoded_record d = read_record(r);
    EXPECT_TRUE(r.at_end());
    EXPECT_EQ(d.author_name, "alice");
    EXPECT_EQ(d.text, "hi there");
    EXPECT_EQ(d.avatar, 7u);
    EXPECT_TRUE(d.attachments.empty());
}

TEST(KlpRecord, AttachmentAndReply) {
    klp_message_record rec = sample_record();
    rec.flags = KLP_MSGF_REPLY;
    rec.reply_to = 0x0042;
    rec.attachment_name = "cat.png";
    rec.attachment_image_id = 0x0033;
    rec.reply_author = "bob";
    rec.reply_excerpt = "original words";
    uint8_t buf[KLP_RECORD_MAX];
    size_t n = klp_encode_message_record(buf, sizeof buf, &rec);
    reader r{buf, n};
    decoded_record d = read_record(r);
    EXPECT_TRUE(r.at_end());
    EXPECT_EQ(d.flags, 0x06u);
    EXPECT_EQ(d.reply_to, 0x42u);
    ASSERT_EQ(d.attachments.size(), 1u);
    EXPECT_EQ(d.attachments[0].name, "cat.png");
    EXPECT_EQ(d.attachments[0].not_image, 0u) << "a picture is marked as an image";
    EXPECT_EQ(d.attachments[0].image_id, 0x33u);
    EXPECT_EQ(d.avatar, 7u);
    EXPECT_EQ(d.reply_author, "bob");
    EXPECT_EQ(d.reply_excerpt, "original words");
    // The two reply strings are the last bytes of the record.
    EXPECT_EQ(std::string((const char *)buf + n - 14, 14), "original words");
}

TEST(KlpRecord, AttachmentFlagFollowsTheAttachment) {
    struct row {
        const char *what;
        uint8_t flags_in;
        const char *name;
        uint16_t image_id;
        unsigned flags_out;
        size_t attachments;
        unsigned not_image;
    };
    const row rows[] = {
        {"flag without attachment is dropped", KLP_MSGF_ATTACHMENTS, "", KLP_ID_NONE, 0x00, 0, 0},
        {"flag with NULL name is dropped", KLP_MSGF_ATTACHMENTS, nullptr, 5, 0x00, 0, 0},
        {"attachment sets the flag", 0, "notes.txt", KLP_ID_NONE, 0x02, 1, 1},
        {"other flags pass through", KLP_MSGF_EDITED, "a.gif", 9, 0x03, 1, 0},
    };
    for (const row &c : rows) {
        klp_message_record rec = sample_record();
        rec.flags = c.flags_in;
        rec.attachment_name = c.name;
        rec.attachment_image_id = c.image_id;
        uint8_t buf[KLP_RECORD_MAX];
        size_t n = klp_encode_message_record(buf, sizeof buf, &rec);
        reader r{buf, n};
        decoded_record d = read_record(r);
        EXPECT_TRUE(r.at_end()) << c.what;
        EXPECT_EQ(d.flags, c.flags_out) << c.what;
        ASSERT_EQ(d.attachments.size(), c.attachments) << c.what;
        if (c.attachments) {
            EXPECT_EQ(d.attachments[0].not_image, c.not_image) << c.what;
        }
        EXPECT_EQ(d.avatar, 7u) << c.what;
    }
}

klp_message_record max_record(const std::vector<std::string> &s) {
    klp_message_record rec = sample_record();
    rec.flags = KLP_MSGF_REPLY;
    rec.author_name = s[0].c_str();
    rec.text = s[1].c_str();
    rec.attachment_name = s[2].c_str();
    rec.attachment_image_id = 1;
    rec.reply_author = s[0].c_str();
    rec.reply_excerpt = s[3].c_str();
    return rec;
}

TEST(KlpRecord, OverlongFieldsAreCutAndTheLargestRecordFits) {
    // Every string one over its maximum... and far over.
    for (size_t extra : {1u, 500u}) {
        std::vector<std::string> s = {repeat('n', 31 + extra), repeat('t', 2000 + extra),
                                      repeat('f', 63 + extra), repeat('e', 60 + extra)};
        klp_message_record rec = max_record(s);
        uint8_t buf[KLP_RECORD_MAX];
        size_t n = klp_encode_message_record(buf, sizeof buf, &rec);
        ASSERT_EQ(n, 2212u);
        reader r{buf, n};
        decoded_record d = read_record(r);
        EXPECT_TRUE(r.at_end());
        EXPECT_EQ(d.author_name, repeat('n', 31));
        EXPECT_EQ(d.text, repeat('t', 2000));
        EXPECT_EQ(d.attachments.at(0).name, repeat('f', 63));
        EXPECT_EQ(d.reply_author, repeat('n', 31));
        EXPECT_EQ(d.reply_excerpt, repeat('e', 60));
    }
}

TEST(KlpRecord, RefusedWholeWhenRoomIsShort) {
    klp_message_record rec = sample_record();
    uint8_t buf[64];
    memset(buf, 0x5A, sizeof buf);
    size_t full = klp_encode_message_record(buf, sizeof buf, &rec);
    ASSERT_GT(full, 0u);
    memset(buf, 0x5A, sizeof buf);
    EXPECT_EQ(klp_encode_message_record(buf, full - 1, &rec), 0u);
    EXPECT_EQ(buf[0], 0x5A);
}

// ---- Builders ------------------------------------------------------------------

TEST(KlpBuild, HandshakeAck) {
    frame f;
    f.data = klp_build_handshake_ack(&f.len, 0, 3, "1.0.0-pre");
    reader r = open_frame(f, 129);
    EXPECT_EQ(r.u8(), 0u);
    EXPECT_EQ(r.u8(), 3u);
    EXPECT_EQ(r.u8(), 0u);
    EXPECT_EQ(r.str(), "1.0.0-pre");
    EXPECT_TRUE(r.at_end());

    frame g;
    std::string longv = repeat('v', 40);
    g.data = klp_build_handshake_ack(&g.len, 0, 0, longv.c_str());
    reader rg = open_frame(g, 129);
    rg.u8(), rg.u8(), rg.u8();
    EXPECT_EQ(rg.str(), repeat('v', 32));
    EXPECT_TRUE(rg.at_end());
}

TEST(KlpBuild, AuthResult) {
    frame ok;
    ok.data = klp_build_auth_result(&ok.len, 0, "Alice", "0", 0x0005);
    reader r = open_frame(ok, 130);
    EXPECT_EQ(r.u8(), 0u);
    EXPECT_EQ(r.str(), "Alice");
    EXPECT_EQ(r.str(), "0");
    EXPECT_EQ(r.u16(), 5u);
    EXPECT_TRUE(r.at_end());

    frame cut;
    std::string text = repeat('a', 40), disc = repeat('9', 12);
    cut.data = klp_build_auth_result(&cut.len, 1, text.c_str(), disc.c_str(), 0);
    reader rc = open_frame(cut, 130);
    EXPECT_EQ(rc.u8(), 1u);
    EXPECT_EQ(rc.str(), repeat('a', 31));
    EXPECT_EQ(rc.str(), repeat('9', 8));
    EXPECT_EQ(rc.u16(), 0u);
    EXPECT_TRUE(rc.at_end());
}

TEST(KlpBuild, GuildList) {
    klp_guild_entry e[] = {{1, "Home", 0, 0x0010}, {2, nullptr, 0, KLP_ID_NONE}};
    frame f;
    f.data = klp_build_guild_list(&f.len, e, 2);
    reader r = open_frame(f, 131);
    EXPECT_EQ(r.u16(), 2u);
    EXPECT_EQ(r.u16(), 1u);
    EXPECT_EQ(r.str(), "Home");
    EXPECT_EQ(r.u8(), 0u);
    EXPECT_EQ(r.u16(), 0x10u);
    EXPECT_EQ(r.u16(), 2u);
    EXPECT_EQ(r.str(), "");
    EXPECT_EQ(r.u8(), 0u);
    EXPECT_EQ(r.u16(), 0xFFFFu);
    EXPECT_TRUE(r.at_end());
}

TEST(KlpBuild, ChannelList) {
    klp_channel_entry e[] = {{7, KLP_CHANNEL_TEXT, "general", 0, KLP_ID_NONE},
                             {8, KLP_CHANNEL_CATEGORY, "Voice", 0, KLP_ID_NONE},
                             {9, KLP_CHANNEL_OTHER, "Lounge", 0, 8}};
    frame f;
    f.data = klp_build_channel_list(&f.len, 0x0102, e, 3);
    reader r = open_frame(f, 132);
    EXPECT_EQ(r.u16(), 0x0102u);
    EXPECT_EQ(r.u16(), 3u);
    for (const klp_channel_entry &x : e) {
        EXPECT_EQ(r.u16(), x.id);
        EXPECT_EQ(r.u8(), x.kind);
        EXPECT_EQ(r.str(), x.name);
        EXPECT_EQ(r.u8(), 0u);
        EXPECT_EQ(r.u16(), x.parent_id);
    }
    EXPECT_TRUE(r.at_end());
}

TEST(KlpBuild, MessageBatchFlagsAndRecords) {
    struct row {
        int history, more;
        unsigned flags;
    };
    klp_message_record recs[2] = {sample_record(), sample_record()};
    recs[1].id = 0x0200;
    recs[1].text = "second";
    for (row c : {row{0, 0, 0}, row{1, 0, 1}, row{0, 1, 2}, row{5, 9, 3}}) {
        frame f;
        f.data = klp_build_message_batch(&f.len, 0x0A0B, recs, 2, c.history, c.more);
        reader r = open_frame(f, 133);
        EXPECT_EQ(r.u16(), 0x0A0Bu);
        EXPECT_EQ(r.u8(), c.flags);
        EXPECT_EQ(r.u16(), 2u);
        decoded_record a = read_record(r), b = read_record(r);
        EXPECT_EQ(a.id, 0x0102u);
        EXPECT_EQ(a.text, "hi there");
        EXPECT_EQ(b.id, 0x0200u);
        EXPECT_EQ(b.text, "second");
        EXPECT_TRUE(r.at_end());
    }
}

TEST(KlpBuild, EmptyMessageBatch) {
    frame f;
    f.data = klp_build_message_batch(&f.len, 4, nullptr, 0, 0, 0);
    reader r = open_frame(f, 133);
    EXPECT_EQ(r.u16(), 4u);
    EXPECT_EQ(r.u8(), 0u);
    EXPECT_EQ(r.u16(), 0u);
    EXPECT_TRUE(r.at_end());
}

TEST(KlpBuild, BatchOfLargestRecordsKeepsEveryField) {
    std::vector<std::string> s = {repeat('n', 40), repeat('t', 2100), repeat('f', 70),
                                  repeat('e', 70)};
    std::vector<klp_message_record> recs(25, max_record(s));
    frame f;
    f.data = klp_build_message_batch(&f.len, 1, recs.data(), 25, 1, 1);
    reader r = open_frame(f, 133);
    EXPECT_EQ(f.len, 10u + 5 + 25 * 2212);
    r.u16(), r.u8();
    EXPECT_EQ(r.u16(), 25u);
    for (int i = 0; i < 25; i++)
        EXPECT_EQ(read_record(r).reply_excerpt, repeat('e', 60));
    EXPECT_TRUE(r.at_end());
}

TEST(KlpBuild, MessageCreate) {
    std::vector<std::string> s = {repeat('n', 40), repeat('t', 2100), repeat('f', 70),
                                  repeat('e', 70)};
    klp_message_record rec = max_record(s);
    frame f;
    f.data = klp_build_message_create(&f.len, 0x0505, &rec);
    reader r = open_frame(f, 134);
    EXPECT_EQ(f.len, 10u + 2 + 2212);
    EXPECT_EQ(r.u16(), 0x0505u);
    decoded_record d = read_record(r);
    EXPECT_EQ(d.text, repeat('t', 2000));
    EXPECT_EQ(d.reply_excerpt, repeat('e', 60));
    EXPECT_TRUE(r.at_end());

    size_t len = 0;
    EXPECT_EQ(klp_build_message_create(&len, 1, nullptr), nullptr);
}

TEST(KlpBuild, SmallFixedMessages) {
    struct row {
        const char *what;
        std::function<uint8_t *(size_t *)> build;
        unsigned type;
        bytes payload;
    };
    const row rows[] = {
        {"message delete",
         [](size_t *l) { return klp_build_message_delete(l, 0x0102, 0x0304); },
         135,
         {0x01, 0x02, 0x03, 0x04}},
        {"unread update",
         [](size_t *l) { return klp_build_unread_update(l, 0x0A0B, 1, 0x0C0D); },
         142,
         {0x0A, 0x0B, 0x01, 0x0C, 0x0D}},
        {"gateway state", [](size_t *l) { return klp_build_gateway_state(l, 2); }, 145, {0x02}},
        {"pong", [](size_t *l) { return klp_build_pong(l); }, 146, {}},
        {"voice speaking",
         [](size_t *l) { return klp_build_voice_speaking(l, 0xBEEF, 1); },
         149,
         {0xBE, 0xEF, 0x01}},
        {"message update",
         [](size_t *l) { return klp_build_message_update(l, 0x0001, 0x0002, "new"); },
         136,
         {0, 1, 0, 2, 0, 3, 'n', 'e', 'w'}},
        {"typing start",
         [](size_t *l) { return klp_build_typing_start(l, 0x0009, "Someone"); },
         137,
         {0, 9, 0, 7, 'S', 'o', 'm', 'e', 'o', 'n', 'e'}},
        {"status",
         [](size_t *l) { return klp_build_status(l, 5, 100, "Ready"); },
         140,
         {5, 100, 0, 5, 'R', 'e', 'a', 'd', 'y'}},
        {"error",
         [](size_t *l) { return klp_build_error(l, 255, 0, "Unknown guild"); },
         141,
         {255, 0, 0, 0, 13, 'U', 'n', 'k', 'n', 'o', 'w', 'n', ' ', 'g', 'u', 'i', 'l', 'd'}},
        {"voice status leave",
         [](size_t *l) { return klp_build_voice_status(l, 0, 0, ""); },
         147,
         {0, 0, 0, 0, 0}},
        {"voice status connected",
         [](size_t *l) { return klp_build_voice_status(l, 2, 0x0011, "Voice"); },
         147,
         {2, 0, 0x11, 0, 5, 'V', 'o', 'i', 'c', 'e'}},
        {"voice error",
         [](size_t *l) { return klp_build_voice_error(l, 3, "no"); },
         150,
         {3, 0, 2, 'n', 'o'}},
    };
    for (const row &c : rows) {
        frame f;
        f.data = c.build(&f.len);
        ASSERT_NE(f.data, nullptr) << c.what;
        reader r = open_frame(f, c.type);
        EXPECT_EQ(bytes(r.p, r.p + r.len), c.payload) << c.what;
    }
}

TEST(KlpBuild, PongAndGatewayStateFrameSizes) {
    frame pong, gw;
    pong.data = klp_build_pong(&pong.len);
    gw.data = klp_build_gateway_state(&gw.len, 0);
    EXPECT_EQ(pong.len, 10u);
    EXPECT_EQ(gw.len, 11u);
}

TEST(KlpBuild, TextFieldsAreCutToTheirMaxima) {
    const std::string big = repeat('z', 3000);
    const char *t = big.c_str();
    struct row {
        const char *what;
        std::function<uint8_t *(size_t *)> build;
        unsigned type;
        size_t skip; // fixed bytes before the string
        size_t max;
    };
    const row rows[] = {
        {"message update", [t](size_t *l) { return klp_build_message_update(l, 1, 2, t); }, 136, 4,
         2000},
        {"status", [t](size_t *l) { return klp_build_status(l, 0, 255, t); }, 140, 2, 128},
        {"error", [t](size_t *l) { return klp_build_error(l, 5, 0, t); }, 141, 3, 256},
        {"voice error", [t](size_t *l) { return klp_build_voice_error(l, 1, t); }, 150, 1, 128},
    };
    for (const row &c : rows) {
        frame f;
        f.data = c.build(&f.len);
        reader r = open_frame(f, c.type);
        for (size_t i = 0; i < c.skip; i++)
            r.u8();
        EXPECT_EQ(r.str(), repeat('z', c.max)) << c.what;
        EXPECT_TRUE(r.at_end()) << c.what;
    }
}

// A 40-byte name goes out as its first 31 bytes in every message that carries one.
TEST(KlpBuild, NamesAreCutTo31BytesEverywhere) {
    const std::string name40 = repeat('N', 40);
    const char *nm = name40.c_str();
    const std::string want = repeat('N', 31);
    struct row {
        const char *what;
        std::function<uint8_t *(size_t *)> build;
        unsigned type;
        std::function<std::string(reader &)> read_name;
    };
    const row rows[] = {
        {"guild list",
         [nm](size_t *l) {
             klp_guild_entry e{1, nm, 0, 2};
             return klp_build_guild_list(l, &e, 1);
         },
         131,
         [](reader &r) {
             r.u16(), r.u16();
             return r.str();
         }},
        {"channel list",
         [nm](size_t *l) {
             klp_channel_entry e{1, 0, nm, 0, KLP_ID_NONE};
             return klp_build_channel_list(l, 1, &e, 1);
         },
         132,
         [](reader &r) {
             r.u16(), r.u16(), r.u16(), r.u8();
             return r.str();
         }},
        {"dm list",
         [nm](size_t *l) {
             klp_dm_entry e{1, nm, 2, 0};
             return klp_build_dm_list(l, &e, 1);
         },
         143,
         [](reader &r) {
             r.u16(), r.u16();
             return r.str();
         }},
        {"member list",
         [nm](size_t *l) {
             klp_member_entry e{1, nm, 1, 3};
             return klp_build_member_list(l, &e, 1);
         },
         144,
         [](reader &r) {
             r.u16(), r.u16();
             return r.str();
         }},
        {"voice members",
         [nm](size_t *l) {
             klp_voice_member_entry e{1, nm, 0};
             return klp_build_voice_members(l, 5, &e, 1);
         },
         148,
         [](reader &r) {
             r.u16(), r.u8(), r.u16();
             return r.str();
         }},
        {"typing start", [nm](size_t *l) { return klp_build_typing_start(l, 1, nm); }, 137,
         [](reader &r) {
             r.u16();
             return r.str();
         }},
        {"voice status", [nm](size_t *l) { return klp_build_voice_status(l, 2, 1, nm); }, 147,
         [](reader &r) {
             r.u8(), r.u16();
             return r.str();
         }},
        {"auth result", [nm](size_t *l) { return klp_build_auth_result(l, 0, nm, "0", 1); }, 130,
         [](reader &r) {
             r.u8();
             return r.str();
         }},
        {"message create author",
         [nm](size_t *l) {
             klp_message_record rec = sample_record();
             rec.author_name = nm;
             return klp_build_message_create(l, 1, &rec);
         },
         134,
         [](reader &r) {
             r.u16();
             return read_record(r).author_name;
         }},
        {"message create reply author",
         [nm](size_t *l) {
             klp_message_record rec = sample_record();
             rec.flags = KLP_MSGF_REPLY;
             rec.reply_author = nm;
             return klp_build_message_create(l, 1, &rec);
         },
         134,
         [](reader &r) {
             r.u16();
             return read_record(r).reply_author;
         }},
    };
    for (const row &c : rows) {
        frame f;
        f.data = c.build(&f.len);
        reader r = open_frame(f, c.type);
        EXPECT_EQ(c.read_name(r), want) << c.what;
    }
}

TEST(KlpBuild, ImageData) {
    const uint8_t pixels[] = {0x80, 0x01, 0xFF};
    frame f;
    f.data = klp_build_image_data(&f.len, 0xFFFE, 0, 1, 0, 24, 1, 3, pixels, sizeof pixels);
    reader r = open_frame(f, 139);
    EXPECT_EQ(f.len, 10u + 15 + 3);
    EXPECT_EQ(bytes(r.p, r.p + 15), (bytes{0xFF, 0xFE, 0, 1, 0, 0, 24, 0, 1, 0, 3, 0, 0, 0, 3}));
    EXPECT_EQ(bytes(r.p + 15, r.p + 18), bytes(pixels, pixels + 3));

    frame empty;
    empty.data = klp_build_image_data(&empty.len, 1, 2, 8, 1, 0, 0, 0, nullptr, 0);
    EXPECT_EQ(empty.len, 25u);

    size_t len = 0;
    EXPECT_EQ(klp_build_image_data(&len, 1, 1, 8, 1, 1, 1, 1, nullptr, 10), nullptr)
        << "a data length with no data would announce bytes that never follow";
}

TEST(KlpBuild, DmList) {
    klp_dm_entry e[] = {{3, "bob", 0x0021, 0}, {4, "Group DM", KLP_ID_NONE, 0}};
    frame f;
    f.data = klp_build_dm_list(&f.len, e, 2);
    reader r = open_frame(f, 143);
    EXPECT_EQ(r.u16(), 2u);
    EXPECT_EQ(r.u16(), 3u);
    EXPECT_EQ(r.str(), "bob");
    EXPECT_EQ(r.u16(), 0x21u);
    EXPECT_EQ(r.u8(), 0u);
    EXPECT_EQ(r.u16(), 4u);
    EXPECT_EQ(r.str(), "Group DM");
    EXPECT_EQ(r.u16(), 0xFFFFu);
    EXPECT_EQ(r.u8(), 0u);
    EXPECT_TRUE(r.at_end());
}

TEST(KlpBuild, MemberList) {
    klp_member_entry e[] = {{1, "ann", KLP_PRESENCE_ONLINE, 0x0004},
                            {2, "ben", KLP_PRESENCE_DND, KLP_ID_NONE}};
    frame f;
    f.data = klp_build_member_list(&f.len, e, 2);
    reader r = open_frame(f, 144);
    EXPECT_EQ(r.u16(), 2u);
    EXPECT_EQ(r.u16(), 1u);
    EXPECT_EQ(r.str(), "ann");
    EXPECT_EQ(r.u8(), 1u);
    EXPECT_EQ(r.u16(), 4u);
    EXPECT_EQ(r.u16(), 2u);
    EXPECT_EQ(r.str(), "ben");
    EXPECT_EQ(r.u8(), 3u);
    EXPECT_EQ(r.u16(), 0xFFFFu);
    EXPECT_TRUE(r.at_end());
}

TEST(KlpBuild, VoiceMembers) {
    klp_voice_member_entry e[] = {{0x0101, "me", 0}, {0x0202, "you", 1}};
    frame f;
    f.data = klp_build_voice_members(&f.len, 0x0033, e, 2);
    reader r = open_frame(f, 148);
    EXPECT_EQ(r.u16(), 0x33u);
    EXPECT_EQ(r.u8(), 2u);
    EXPECT_EQ(r.u16(), 0x0101u);
    EXPECT_EQ(r.str(), "me");
    EXPECT_EQ(r.u8(), 0u);
    EXPECT_EQ(r.u16(), 0x0202u);
    EXPECT_EQ(r.str(), "you");
    EXPECT_EQ(r.u8(), 1u);
    EXPECT_TRUE(r.at_end());
}

// Lists at their maximum size with maximal names keep every field, and counts
// beyond what the Mac's tables hold are cut to the limit with only that many
// entries following.
TEST(KlpBuild, FullListsAndCountLimits) {
    const std::string name = repeat('m', 60);
    struct row {
        const char *what;
        int given;
        std::function<uint8_t *(size_t *, int)> build;
        unsigned type;
        size_t prefix;     // bytes before the count
        bool u8_count;     // the count field is one byte
        size_t entry_size; // with a 31-byte name
        unsigned want_count;
    };
    std::vector<klp_guild_entry> g(300, klp_guild_entry{1, name.c_str(), 0, 2});
    std::vector<klp_channel_entry> c(300, klp_channel_entry{1, 0, name.c_str(), 0, 3});
    std::vector<klp_dm_entry> d(300, klp_dm_entry{1, name.c_str(), 2, 0});
    std::vector<klp_member_entry> m(300, klp_member_entry{1, name.c_str(), 1, 2});
    std::vector<klp_voice_member_entry> v(300, klp_voice_member_entry{1, name.c_str(), 1});
    const row rows[] = {
        {"guild 300", 300, [&](size_t *l, int n) { return klp_build_guild_list(l, g.data(), n); },
         131, 0, false, 38, 300},
        {"channel 300", 300,
         [&](size_t *l, int n) { return klp_build_channel_list(l, 9, c.data(), n); }, 132, 2, false,
         39, 300},
        {"dm 128", 128, [&](size_t *l, int n) { return klp_build_dm_list(l, d.data(), n); }, 143, 0,
         false, 38, 128},
        {"dm 130", 130, [&](size_t *l, int n) { return klp_build_dm_list(l, d.data(), n); }, 143, 0,
         false, 38, 128},
        {"member 256", 256, [&](size_t *l, int n) { return klp_build_member_list(l, m.data(), n); },
         144, 0, false, 38, 256},
        {"member 300", 300, [&](size_t *l, int n) { return klp_build_member_list(l, m.data(), n); },
         144, 0, false, 38, 256},
        {"voice 16", 16,
         [&](size_t *l, int n) { return klp_build_voice_members(l, 4, v.data(), n); }, 148, 2, true,
         36, 16},
        {"voice 300", 300,
         [&](size_t *l, int n) { return klp_build_voice_members(l, 4, v.data(), n); }, 148, 2, true,
         36, 16},
    };
    for (const row &x : rows) {
        frame f;
        f.data = x.build(&f.len, x.given);
        reader r = open_frame(f, x.type);
        for (size_t i = 0; i < x.prefix; i++)
            r.u8();
        EXPECT_EQ(x.u8_count ? r.u8() : r.u16(), x.want_count) << x.what;
        size_t count_size = x.u8_count ? 1 : 2;
        EXPECT_EQ(f.len, 10 + x.prefix + count_size + x.want_count * x.entry_size) << x.what;
    }
}

TEST(KlpBuild, InvalidArguments) {
    size_t len = 123;
    klp_guild_entry g{1, "x", 0, 0};
    EXPECT_EQ(klp_build_guild_list(&len, nullptr, 2), nullptr);
    EXPECT_EQ(klp_build_member_list(&len, nullptr, 1), nullptr);
    EXPECT_EQ(klp_build_message_batch(&len, 1, nullptr, 3, 0, 0), nullptr);
    EXPECT_EQ(klp_build_guild_list(nullptr, &g, 1), nullptr);
    EXPECT_EQ(klp_build_pong(nullptr), nullptr);
    EXPECT_EQ(len, 123u) << "a failed build leaves the length alone";

    // A negative count is an empty list.
    frame f;
    f.data = klp_build_guild_list(&f.len, &g, -5);
    reader r = open_frame(f, 131);
    EXPECT_EQ(r.u16(), 0u);
    EXPECT_TRUE(r.at_end());
}

} // namespace
