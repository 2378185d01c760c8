// Text chat pieces that are awkward to reach through the fake service: the
// timestamp parser, PICT names, mention patterns at their limits, raw bytes
// that JSON from a well-behaved service never carries, and the member list's
// cap. End-to-end behaviour is covered by the integration tests.
#include <cjson/cJSON.h>

#include <memory>
#include <string>

#include "core/config.h"
#include "session_fixture.h"

namespace {

json_ptr parse(const std::string &text) {
    return json_ptr(cJSON_ParseWithLength(text.data(), text.size()));
}

class TextSessionTest : public SessionTest {
  protected:
    void SetUp() override {
        SessionTest::SetUp();
        vlrelay_config_defaults(&r.config);
    }
};

} // namespace

TEST(TextTimestamp, ParsesDateAndTimeOnly) {
    const struct {
        const char *text;
        int64_t want;
    } cases[] = {
        {"2026-03-01T12:00:00", 1772366400},
        {"2026-03-01T12:00:00.123456+00:00", 1772366400},
        {"2026-03-01T12:00:00Z", 1772366400},
        {"1999-12-31T23:59:59", 946684799},
        {"2026-03-01", 0},
        {"2026-03-01T12:00", 0},
        {"", 0},
        {"junk", 0},
        {"99999999999999-1-1T0:0:0", 0},
    };
    for (const auto &t : cases)
        EXPECT_EQ(parse_iso_timestamp(t.text), t.want) << t.text;
    EXPECT_EQ(parse_iso_timestamp(nullptr), 0);
}

TEST(TextUpload, PictNames) {
    const struct {
        const char *name;
        int want;
    } cases[] = {{"photo.PICT", 1}, {"photo.Pct", 1}, {"a.b.pict", 1}, {"photo.pict.txt", 0},
                 {"photo", 0},      {"pict", 0},      {".pct", 1},     {"photo.pic", 0}};
    for (const auto &t : cases)
        EXPECT_EQ(is_pict_file(t.name), t.want) << t.name;
    EXPECT_EQ(is_pict_file(nullptr), 0);
}

TEST_F(TextSessionTest, MentionPatterns) {
    channel_cache_put(c, "1", parse(R"([{"id":"5","name":"general"}])").release());
    // Roles come from every server the session knows, READY's and later ones.
    cJSON_Delete(c->guilds);
    c->guilds = parse(R"([{"id":"1","name":"One","roles":[{"id":"1","name":"@everyone"},
                                                          {"id":"40","name":"Mods"}]},
                          {"id":"2","properties":{"name":"Two"},
                           "roles":[{"id":"41","name":"Helpers"},{"id":"42"}]}])")
                    .release();
    auto mentions = parse(R"([{"id":"123","global_name":"Bob","username":"bob"},
                              {"id":"77","username":"zed"},
                              {"id":"9","username":"abcdefghijkl"}])");
    // Channels of other servers, named by the message itself.
    auto mention_channels = parse(R"([{"id":"6","guild_id":"2","type":0,"name":"elsewhere"},
                                      {"id":"5","name":"not this one"}, {"id":"8"}])");
    const struct {
        std::string in, out;
    } cases[] = {
        {"hi <@123>!", "hi @Bob!"},
        {"<@!123>", "@Bob"},
        {"<@77>", "@zed"},
        {"<@456>", "@456"},
        {"<@&40> <@&41>", "@Mods @Helpers"},
        {"<@&1>", "@everyone"},       // the everyone role carries its sign in its name
        {"<@&42> <@&43>", "@42 @43"}, // a role without a name, an unknown role
        {"<@&>", "<@&>"},
        {"<@&!40>", "<@&!40>"},
        {"<#5> <#6> <#7> <#8>", "#general #elsewhere #7 #8"}, // the cache wins
        {"</ping:100>", "/ping"},
        {"</role add:100> </admin role add:100>", "/role add /admin role add"},
        {"</a b c d:100>", "</a b c d:100>"}, // at most three words
        {"</ping:>", "</ping:>"},
        {"</:100>", "</:100>"},
        {"</ping 100>", "</ping 100>"},
        {"</ping  x:100>", "</ping  x:100>"},
        {"</ping:100", "</ping:100"},
        {"</" + std::string(32, 'n') + ":1>", "/" + std::string(32, 'n')},
        {"</" + std::string(33, 'n') + ":1>", "</" + std::string(33, 'n') + ":1>"},
        {"<@123><@&40></ping:1><#5>", "@Bob@Mods/ping#general"}, // adjacent
        {"`<@123> <@&40>` <@&40>", "`<@123> <@&40>` @Mods"},     // code is left as written
        {"```\n</ping:1>\n``` </ping:1>", "```\n</ping:1>\n``` /ping"},
        {"`open <@&40>", "`open @Mods"},
        {"\\<@123> \\<#5>", "\\<@123> \\<#5>"},                         // escaped: shown as written
        {"<@123456789012345678901234>", "<@123456789012345678901234>"}, // 24 digits
        {"<@12345678901234567890123>", "@12345678901234567890123"},     // 23 digits
        {"<@123", "<@123"},
        {"<@>", "<@>"},
        {"<<@123>>", "<@Bob>"},
    };
    for (const auto &t : cases) {
        char buf[4096];
        safe_strcpy(buf, t.in.c_str(), sizeof buf);
        resolve_mentions_in_place(buf, sizeof buf, mentions.get(), c, mention_channels.get());
        EXPECT_STREQ(buf, t.out.c_str()) << t.in;
    }
    // Without the message's channels an uncached channel keeps its digits.
    char plain[32];
    safe_strcpy(plain, "<#6>", sizeof plain);
    resolve_mentions_in_place(plain, sizeof plain, mentions.get(), c);
    EXPECT_STREQ(plain, "#6");
    // The result is cut to the buffer it replaces.
    char small[8];
    safe_strcpy(small, "<@9>", sizeof small);
    resolve_mentions_in_place(small, sizeof small, mentions.get(), c);
    EXPECT_STREQ(small, "@abcdef");
}

// The whole pipeline: mentions are named before the styling sees the text,
// and both leave code and escaped forms as the client shows them.
TEST_F(TextSessionTest, MarkupThroughThePipeline) {
    cJSON_Delete(c->guilds);
    c->guilds = parse(R"([{"id":"1","name":"One","roles":[{"id":"40","name":"Mods"}]}])").release();
    auto mentions = parse(R"([{"id":"123","global_name":"Bob"}])");
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"# <@&40> and <@123>", "\x01@Mods and @Bob\x01"},
        {"-# ask </help:1>", "ask /help"},
        {"[<@123>](https://x.io)", "@Bob (https://x.io)"},
        {"`<@&40>` ```\n<@123>\n```", "\x03<@&40>\x03 \x03<@123>\x03"},
        {"\\<@123> \\# x", "<@123> # x"},
        {"<t:1618935630:x> <https://x.io>", "<t:1618935630:x> https://x.io"},
    };
    for (const auto &t : cases) {
        char buf[4096];
        safe_strcpy(buf, t.in, sizeof buf);
        process_text(buf, sizeof buf, mentions.get(), c);
        EXPECT_STREQ(buf, t.out) << t.in;
    }
}

TEST_F(TextSessionTest, RawBytesAndUnterminatedMarkupGiveAWellFormedRecord) {
    // Invalid UTF-8 straight in the JSON text, a cut multi-byte sequence at the
    // end, unterminated markers and control bytes.
    std::string content =
        "bad \xFF\xFE\xC3 mid \xE2\x82 **open `code *it \\u0001\\u0004\\u007f end \xF0\x9F";
    std::string doc = std::string(R"({"id":"1","author":{"id":"2","username":")") + "n\xC3\x28me" +
                      R"("},)" + R"("content":")" + content + R"("})";
    auto msg = parse(doc);
    ASSERT_TRUE(msg);
    std::vector<uint8_t> out(encode_record_room(msg.get()));
    size_t n = encode_one_message(c, msg.get(), out.data(), out.size(), nullptr);
    ASSERT_GT(n, 0u);
    // Skip to the text: ids, timestamp, flags, reply, then the author name.
    size_t off = 2 + 2 + 4 + 1 + 2;
    size_t name_len = vl_load_be16(&out[off]);
    off += 2 + name_len;
    size_t text_len = vl_load_be16(&out[off]);
    std::string text(reinterpret_cast<const char *>(&out[off + 2]), text_len);
    // Bytes that are not UTF-8 are skipped, so what is left are bytes the Mac
    // can draw and the style bytes.
    EXPECT_EQ(text.find("\xC3"), std::string::npos);
    EXPECT_EQ(text.find("\xE2\x82"), std::string::npos);
    EXPECT_EQ(text.find_first_of("\xFF\xFE"), std::string::npos);
    for (unsigned char ch : text)
        EXPECT_TRUE(ch >= 0x20 ? ch != 0x7F : (ch >= 1 && ch <= 3)) << "byte " << int(ch);
    EXPECT_NE(text.find("**open"), std::string::npos) << text;
    EXPECT_NE(text.find("end"), std::string::npos) << text;
    EXPECT_EQ(off + 2 + text_len + 2, n); // no attachments, no reply: the avatar ID ends it
}

// The author name and the text of an encoded record.
static void record_name_and_text(const std::vector<uint8_t> &out, std::string *name,
                                 std::string *text) {
    size_t off = 2 + 2 + 4 + 1 + 2;
    size_t name_len = vl_load_be16(&out[off]);
    *name = std::string(reinterpret_cast<const char *>(&out[off + 2]), name_len);
    off += 2 + name_len;
    size_t text_len = vl_load_be16(&out[off]);
    *text = std::string(reinterpret_cast<const char *>(&out[off + 2]), text_len);
}

static std::string repeat(const std::string &piece, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; i++)
        s += piece;
    return s;
}

TEST_F(TextSessionTest, RecordTextIsMacOsRomanAndACutTextEndsInAnEllipsis) {
    struct Case {
        const char *name;
        std::string content;
        std::string text; // what the record carries
    };
    const Case cases[] = {
        {"accents and an emoji sequence",
         "\xC3\x87"
         "a va tr\xC3\xA8s bien \xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD \xF0\x9F\x87\xAB\xF0\x9F\x87\xB7",
         "\x82"
         "a va tr\x8Fs bien (+1) (flag: France)"},
        {"exactly the field", std::string(2000, 'a'), std::string(2000, 'a')},
        {"one byte over the field", std::string(2001, 'a'), std::string(1999, 'a') + "\xC9"},
        // 4000 letters of two UTF-8 bytes each are cut where the text is copied
        // in; as single Mac bytes they are still more than the field holds.
        {"accented letters over the field", repeat("\xC3\xA9", 4000),
         std::string(1999, '\x8E') + "\xC9"},
        // Cut when copied in, yet shorter than the field once converted: the
        // ellipsis still says that more was said.
        {"cut before the conversion", repeat("\xE4\xB8\xAD", 1500),
         std::string(1365, '?') + "\xC9"},
        {"emoji names past the field", repeat("\xF0\x9F\x98\x82", 200),
         repeat("(face with tears of joy)", 83) + "(face w\xC9"},
    };
    for (const Case &k : cases) {
        json_ptr msg(cJSON_CreateObject());
        cJSON_AddStringToObject(msg.get(), "id", "1");
        cJSON *author = cJSON_AddObjectToObject(msg.get(), "author");
        cJSON_AddStringToObject(author, "id", "2");
        cJSON_AddStringToObject(author, "global_name",
                                "J\xC3\xBCrgen \xF0\x9F\x94\xA5 \xC5\x81\xC3\xB3"
                                "d\xC5\xBA");
        cJSON_AddStringToObject(msg.get(), "content", k.content.c_str());
        std::vector<uint8_t> out(encode_record_room(msg.get()));
        ASSERT_GT(encode_one_message(c, msg.get(), out.data(), out.size(), nullptr), 0u) << k.name;
        std::string name, text;
        record_name_and_text(out, &name, &text);
        EXPECT_EQ(name, "J\x9Frgen (fire) L\x97"
                        "dz")
            << k.name;
        EXPECT_EQ(text, k.text) << k.name;
    }
}

TEST_F(TextSessionTest, RecordThatDoesNotFitIsNotWritten) {
    auto msg = parse(R"({"id":"1","content":"hello"})");
    std::vector<uint8_t> out(100, 0xAB);
    EXPECT_EQ(encode_one_message(c, msg.get(), out.data(), out.size(), nullptr), 0u);
    EXPECT_EQ(out, std::vector<uint8_t>(100, 0xAB));
}

TEST_F(TextSessionTest, MemberListKeepsFirst256ByName) {
    std::string members = "[";
    for (int i = 0; i < 300; i++) {
        char entry[200];
        snprintf(
            entry, sizeof entry,
            R"(%s{"user":{"id":"%d","username":"m%03d","avatar":"h%d"},"presence":{"status":"online"}})",
            i ? "," : "", 1000 + i, 299 - i, i);
        members += entry;
    }
    members += "]";
    auto list = parse(members);
    // The avatar timer counts from the loop's cached time; without a fresh
    // one a slow run (a sanitizer build) finds its first tick already due.
    uv_update_time(&loop);
    process_and_send_members(c, list.get(), nullptr);
    auto f = frames();
    ASSERT_EQ(f.size(), 1u);
    ASSERT_EQ(f[0].type, KLP_MSG_MEMBER_LIST);
    const auto &p = f[0].payload;
    ASSERT_EQ(payload_u16(p, 0), 256);
    // The first entry is m000 and the names run in order.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&p[6]), 4), "m000");
    EXPECT_EQ(c->avatar_queue.count, 256u);
    // The background fetch starts with m000 (user 1299, avatar h299).
    const client_avatar_item *first = vl_ring_at(c->avatar_queue, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_NE(std::string(first->url).find("/avatars/1299/h299."), std::string::npos) << first->url;
    EXPECT_EQ(c->avatar_timer_active, 1);
    EXPECT_TRUE(log.contains(VLR_LOG_DEBUG, "Sent 256 members"));
    EXPECT_TRUE(
        log.contains(VLR_LOG_DEBUG, "Queued 256 member avatars for background fetch (A-Z)"));
}

// The 60 s member-list throttle belongs to each session: two Macs in the same
// server both get their list, and each one's repeats are still held back.
TEST_F(TextSessionTest, MemberListThrottleIsPerSession) {
    client *other = client_create(&r);
    ASSERT_NE(other, nullptr);
    safe_strcpy(c->current_guild_id, "500");
    safe_strcpy(other->current_guild_id, "500");
    // An offline member: the update is processed but nothing reaches a Mac.
    auto update = parse(R"({"ops":[{"op":"SYNC","items":[{"member":{"user":{"id":"7"}}}]}]})");
    auto processed = [&] { return log.count(VLR_LOG_DEBUG, "MEMBER_LIST_UPDATE: 1 ops"); };
    const struct {
        client *session;
        const char *guild;
        int rewind_ms; // moves the session's last sync back in time first
        int processed;
    } steps[] = {
        {c, "500", 0, 1}, {other, "500", 0, 2}, {c, "500", 0, 2},         {other, "500", 0, 2},
        {c, "501", 0, 3}, {c, "501", 59000, 3}, {other, "500", 60000, 4},
    };
    int i = 0;
    for (const auto &s : steps) {
        safe_strcpy(s.session->current_guild_id, s.guild);
        s.session->member_sync_ms -= (uint64_t)s.rewind_ms;
        gw_on_member_list_update(s.session, update.get());
        EXPECT_EQ(processed(), s.processed) << "step " << i;
        i++;
    }
    client_destroy(other);
}

// JSON names are case-sensitive: an edit whose field names differ from the
// service's only in letter case is not an edit of the current channel's
// message, and nothing reaches the Mac.
TEST_F(TextSessionTest, MessageUpdateTakesOnlyExactFieldNames) {
    safe_strcpy(c->current_channel_id, "100");
    const struct {
        const char *name;
        const char *json;
        bool sent;
    } cases[] = {
        {"exact names", R"({"id":"9","channel_id":"100","content":"edited"})", true},
        {"Content", R"({"id":"9","channel_id":"100","Content":"edited"})", false},
        {"Channel_ID", R"({"id":"9","Channel_ID":"100","content":"edited"})", false},
        {"ID", R"({"ID":"9","channel_id":"100","content":"edited"})", false},
    };
    for (const auto &k : cases) {
        auto data = parse(k.json);
        ASSERT_TRUE(data) << k.name;
        on_gateway_event(c, "MESSAGE_UPDATE", data.get());
        auto f = frames(k.sent ? 200 : 50);
        ASSERT_EQ(f.size(), k.sent ? 1u : 0u) << k.name;
        if (!k.sent) continue;
        EXPECT_EQ(f[0].type, KLP_MSG_MESSAGE_UPDATE) << k.name;
        const auto &p = f[0].payload;
        ASSERT_GE(p.size(), 6u) << k.name;
        size_t text_len = payload_u16(p, 4);
        EXPECT_EQ(std::string(p.begin() + 6, p.end()).substr(0, text_len), "edited") << k.name;
    }
}
