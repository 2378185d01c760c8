// Message shapes and notices as the Mac's record shows them: each case is a
// message as the service sends it and the text, flags, attachments and quote
// of the record it becomes, after the whole text pipeline (so the markdown
// bytes of a poll's answer list are in the expected text).
#include <cjson/cJSON.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "core/config.h"
#include "session_fixture.h"

namespace {

// Turns service JSON into the bytes of a Mac record and compares what can be read back with what
// each case expects. A case's text goes through parse into encode, which has encode_one_message
// write the record, trims the buffer and gives it to decode; check then compares the fields. SetUp
// gives the session one server and one channel, and cases that mention ids 9 and 5 depend on them.
// The last test looks at no record: it feeds gw_on_guild_create and inspects the session's server
// list. parse returns an owning pointer, null when the text is not JSON.
json_ptr parse(const std::string &text) {
    return json_ptr(cJSON_ParseWithLength(text.data(), text.size()));
}

// The fields of a record that the shapes decide, read back from the bytes.
struct record {
    uint8_t flags = 0;
    std::string text;
    std::vector<std::string> attachments;
    // Stay empty unless the reply flag is set. The author is read because it precedes the excerpt;
    // check compares the excerpt alone.
    std::string reply_author, reply_text;
    bool whole = false; // every byte read, none left over
};

// Strings are a big-endian 16-bit length followed by that many bytes, with no terminator. The
// offset moves past both, so "hi", stored as 00 02 68 69, advances it by 4 and leaves it on the
// next field.
std::string read_str(const std::vector<uint8_t> &b, size_t *off) {
    size_t n = vl_load_be16(&b.at(*off));
    std::string s(reinterpret_cast<const char *>(&b.at(*off + 2)), n);
    *off += 2 + n;
    return s;
}

// The record carries no field tags, so position alone tells what a byte means. These steps must
// keep the order in which encode_one_message writes; a field added or resized there shifts
// everything after it here, which mostly shows up as wrong text or as whole being false.
record decode(const std::vector<uint8_t> &b) {
    record r;
    // Two 16-bit ids and a 32-bit timestamp come first, which puts the flags at byte 8.
    size_t off = 2 + 2 + 4;
    r.flags = b.at(off);
    // Steps over the flags byte and a two-byte field, so the author's name starts at byte 11.
    off += 1 + 2;
    read_str(b, &off); // the author's name
    r.text = read_str(b, &off);
    // The attachment block, including its count byte, exists only when this flag is set. Reading a
    // count without the flag would take a byte of the avatar field for it.
    if (r.flags & KLP_MSGF_ATTACHMENTS) {
        int n = b.at(off++);
        for (int i = 0; i < n; i++) {
            r.attachments.push_back(read_str(b, &off));
            // Three more bytes follow each file name. The cases do not compare them, but they have
            // to be skipped to reach the next name.
            off += 3;
        }
    }
    off += 2; // the avatar
    if (r.flags & KLP_MSGF_REPLY) {
        r.reply_author = read_str(b, &off);
        r.reply_text = read_str(b, &off);
    }
    // Catches a layout that disagrees with this reader even when the compared fields happen to
    // match. It relies on the buffer having been cut to the written size.
    r.whole = off == b.size();
    return r;
}

// A fragment without outer braces or a trailing comma, joined to the raw strings around it by
// literal concatenation, so what follows it must begin with a comma or close the object. The user
// id and the timestamp matter to the notices: a removed member with id 11 is the author, and call
// lengths count from 12:00:00.
#define ALICE R"("author":{"id":"11","username":"alice"},"timestamp":"2026-03-01T12:00:00+00:00")"

struct shape_case {
    const char *name;
    std::string json;
    const char *text;
    uint8_t flags;
    // Compared in every case, so leaving it out asserts that the record has no attachments. Order
    // counts too.
    std::vector<std::string> attachments = {};
    const char *reply_text = nullptr; // for a reply: the quoted excerpt
};

class ShapesTest : public SessionTest {
  protected:
    // The session must own the two trees it is given here, hence release(): a json_ptr that kept
    // them would free them at the end of the statement. Channel 5 becomes "general" in server 9,
    // "Home"; ids such as 6 and 404 are left unknown on purpose by the cases that test the
    // fallback wording.
    void SetUp() override {
        SessionTest::SetUp();
        vlrelay_config_defaults(&r.config);
        channel_cache_put(c, "9", parse(R"([{"id":"5","name":"general"}])").release());
        c->guilds = parse(R"([{"id":"9","name":"Home"}])").release();
    }

    // Encodes the message; false (and a failure naming the case) when the
    // Mac is not sent it.
    bool encode(const shape_case &k, record *out) {
        // A parse failure is reported here as well as returned as false. Otherwise a typo in a
        // case's JSON would look like a message the Mac is rightly not sent, and the test of
        // hidden types would pass for the wrong reason.
        json_ptr msg = parse(k.json);
        EXPECT_TRUE(msg) << k.name << ": the case's JSON does not parse";
        if (!msg) return false;
        // The room is worked out from the message itself and is an upper size, not the record's
        // length; the encoder returns the length, or 0 when it wrote no record.
        std::vector<uint8_t> buf(encode_record_room(msg.get()));
        size_t n = encode_one_message(c, msg.get(), buf.data(), buf.size(), nullptr);
        if (n == 0) return false;
        // Drops the unused tail, since decode compares its final offset with the vector's size.
        buf.resize(n);
        *out = decode(buf);
        return true;
    }

    void check(const std::vector<shape_case> &cases) {
        for (const auto &k : cases) {
            record got;
            if (!encode(k, &got)) {
                ADD_FAILURE() << k.name << ": no record";
                // Moves on to the next case, so one missing record does not hide the results of
                // the others.
                continue;
            }
            EXPECT_TRUE(got.whole) << k.name;
            EXPECT_EQ(got.text, k.text) << k.name;
            // Cast to int because a uint8_t would be printed as a character in a failure message.
            EXPECT_EQ(int(got.flags), int(k.flags)) << k.name;
            EXPECT_EQ(got.attachments, k.attachments) << k.name;
            if (k.reply_text) {
                EXPECT_EQ(got.reply_text, k.reply_text) << k.name;
            }
        }
    }
};

} // namespace

TEST_F(ShapesTest, ChatLineShapesBecomeLinesAfterTheText) {
    // Shared by both forward cases. It is a std::string and not a literal, so it is joined with +
    // where ALICE needs no operator.
    const std::string snap_pic =
        R"({"filename":"cat.png","content_type":"image/png","url":"https://cdn.test/cat.png"})";
    // Poll counts are matched by answer id, not position: id 1 has 3 votes although id 2 is listed
    // first, and answer 3, absent from the counts, shows 0. Durations are rounded to whole seconds
    // before they are split, so 75.6 becomes 76 and reads 1:16. A message's own attachments
    // precede those of the message it forwards. In the bold text the literal is split after \x01
    // because "b" is a hex digit and would be taken into the escape.
    check({
        {"sticker only",
         R"({"id":"1",)" ALICE R"(,"content":"","sticker_items":[{"id":"7","name":"Wave"}]})",
         "[Sticker: Wave]", 0},
        {"text and two stickers",
         R"({"id":"1",)" ALICE
         R"(,"content":"hi","sticker_items":[{"name":"Wave"},{"name":"Dance"}]})",
         "hi\n[Sticker: Wave]\n[Sticker: Dance]", 0},
        {"sticker in the older field",
         R"({"id":"1",)" ALICE R"(,"content":"","stickers":[{"name":"Old"}]})", "[Sticker: Old]",
         0},
        {"poll without results",
         R"({"id":"1",)" ALICE R"(,"content":"","poll":{"question":{"text":"Lunch?"},
           "answers":[{"answer_id":1,"poll_media":{"text":"Pizza"}},
                      {"answer_id":2,"poll_media":{"text":"Soup"}}]}})",
         "Poll: Lunch?\n  \xA5 Pizza\n  \xA5 Soup", 0},
        {"poll with results: one vote, several, none listed",
         R"({"id":"1",)" ALICE R"(,"content":"","poll":{"question":{"text":"Lunch?"},
           "answers":[{"answer_id":1,"poll_media":{"text":"Pizza"}},
                      {"answer_id":2,"poll_media":{"text":"Soup"}},
                      {"answer_id":3,"poll_media":{"emoji":{"id":"44","name":"taco"}}}],
           "results":{"answer_counts":[{"id":2,"count":1},{"id":1,"count":3}]}}})",
         "Poll: Lunch?\n  \xA5 Pizza (3 votes)\n  \xA5 Soup (1 vote)\n  \xA5 (taco) (0 votes)", 0},
        {"forward: no reply, the forwarded text and pictures",
         R"({"id":"1",)" ALICE R"(,"content":"","message_reference":{"type":1,"message_id":"8"},
           "message_snapshots":[{"message":{"content":"guh **bold**","attachments":[)" +
             snap_pic + R"(]}}]})",
         "Forwarded:\nguh \x01"
         "bold\x01",
         KLP_MSGF_ATTACHMENTS,
         {"cat.png"}},
        {"forward with a comment and its own attachment first",
         R"({"id":"1",)" ALICE R"(,"content":"look","message_reference":{"type":1,"message_id":"8"},
           "attachments":[{"filename":"mine.txt"}],
           "message_snapshots":[{"message":{"content":"","sticker_items":[{"name":"Wave"}],
           "attachments":[)" +
             snap_pic + R"(]}}]})",
         "look\nForwarded:\n[Sticker: Wave]",
         KLP_MSGF_ATTACHMENTS,
         {"mine.txt", "cat.png"}},
        {"crosspost is not a reply", R"({"id":"1",)" ALICE R"(,"content":"news","flags":2,
           "message_reference":{"type":0,"message_id":"8","channel_id":"3"}})",
         "news", 0},
        {"embed-only message: author, title, description, fields",
         R"({"id":"1","author":{"id":"12","username":"bot","bot":true},"content":"",
           "embeds":[{"author":{"name":"Weather"},"title":"Today","description":"Sunny",
                      "fields":[{"name":"High","value":"21"},{"name":"Low","value":"9"}]},
                     {"title":"Tomorrow"}]})",
         "Weather\nToday\nSunny\nHigh: 21\nLow: 9\nTomorrow", KLP_MSGF_BOT},
        {"embeds next to text are previews and left out",
         R"({"id":"1",)" ALICE
         R"(,"content":"see https://x.test","embeds":[{"type":"article","title":"X"}]})",
         "see https://x.test", 0},
        {"components: container, text displays, a row of buttons",
         R"({"id":"1",)" ALICE R"(,"content":"","flags":32768,"components":[{"type":17,
           "components":[{"type":10,"content":"A wild coyote!"},{"type":12,"items":[]},
           {"type":10,"content":"What now?"},{"type":1,"components":[
             {"type":2,"label":"Pet it!"},{"type":2,"emoji":{"name":"run","id":"5"}},
             {"type":2,"label":"Run away!"}]}]}]})",
         "A wild coyote!\nWhat now?\n[Pet it!] [(run)] [Run away!]", 0},
        {"components: section with a button beside it, menus",
         R"({"id":"1",)" ALICE R"(,"content":"","flags":32768,"components":[
           {"type":9,"components":[{"type":10,"content":"Update 7"}],
            "accessory":{"type":2,"label":"Notes"}},
           {"type":9,"components":[{"type":10,"content":"Pic"}],"accessory":{"type":11}},
           {"type":1,"components":[{"type":3,"placeholder":"Pick a class"}]},
           {"type":1,"components":[{"type":5}]}]})",
         "Update 7\n[Notes]\nPic\n[Pick a class]\n[Make a selection]", 0},
        {"classic message with a button row",
         R"({"id":"1",)" ALICE
         R"(,"content":"Vote!","components":[{"type":1,"components":[{"type":2,"label":"Yes"}]}]})",
         "Vote!\n[Yes]", 0},
        {"voice message",
         R"({"id":"1",)" ALICE R"(,"content":"","flags":8192,"attachments":[
           {"filename":"voice-message.ogg","content_type":"audio/ogg","duration_secs":12.4}]})",
         "[Voice message, 0:12]",
         KLP_MSGF_ATTACHMENTS,
         {"voice-message.ogg"}},
        {"voice message over a minute, rounded",
         R"({"id":"1",)" ALICE R"(,"content":"","flags":8192,"attachments":[
           {"filename":"v.ogg","duration_secs":75.6}]})",
         "[Voice message, 1:16]",
         KLP_MSGF_ATTACHMENTS,
         {"v.ogg"}},
        {"voice flag without a duration", R"({"id":"1",)" ALICE R"(,"content":"","flags":8192})",
         "[Voice message, 0:00]", 0},
        {"thread starter: the starter's text, not a reply",
         R"({"id":"1",)" ALICE R"(,"type":21,"content":"",
           "message_reference":{"message_id":"8","channel_id":"3"},
           "referenced_message":{"id":"8","content":"Plans for *May*",
                                 "sticker_items":[{"name":"Wave"}]}})",
         "Plans for \x02May\x02\n[Sticker: Wave]", 0},
        {"reply to a deleted message",
         R"({"id":"1",)" ALICE R"(,"type":19,"content":"me too",
           "message_reference":{"message_id":"8"},"referenced_message":null})",
         "me too",
         KLP_MSGF_REPLY,
         {},
         "Original message was deleted"},
        {"reply quotes the sticker it answers",
         R"({"id":"1",)" ALICE R"(,"type":19,"content":"cute",
           "message_reference":{"message_id":"8"},
           "referenced_message":{"id":"8","author":{"username":"bob"},"content":"",
                                 "sticker_items":[{"name":"Wave"}]}})",
         "cute",
         KLP_MSGF_REPLY,
         {},
         "[Sticker: Wave]"},
        {"context-menu command answer is a chat line like a slash-command one",
         R"({"id":"1","author":{"id":"12","username":"bot","bot":true},"type":23,
           "content":"Translated: hello"})",
         "Translated: hello", KLP_MSGF_BOT},
        {"slash-command answer, unchanged",
         R"({"id":"1","author":{"id":"12","username":"bot","bot":true},"type":20,
           "content":"pong"})",
         "pong", KLP_MSGF_BOT},
    });
}

TEST_F(ShapesTest, SystemMessagesBecomeOneNoticeLine) {
    // The security notice's end time is shown in the relay's time zone.
    std::string old_tz = getenv("TZ") ? getenv("TZ") : "";
    // Tells an unset TZ from an empty one, so that the end of the test can restore either exactly.
    bool had_tz = getenv("TZ") != nullptr;
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the changed variable; setting it alone need not affect local
    // time conversion.
    tzset();
    const uint8_t sys = KLP_MSGF_SYSTEM;
    // Builds a whole message around a type number. The rest is either empty or starts with a
    // comma, as it is placed straight after the number: msg(5, "") ends in "type":5}.
    auto msg = [](int type, const std::string &rest) {
        return R"({"id":"1",)" ALICE R"(,"type":)" + std::to_string(type) + rest + "}";
    };
    // Call lengths run from the message's timestamp to the call's end and drop the remainder:
    // 12:05:10 is 310 seconds and gives 5 minutes, 15:10:00 gives 3 hours, and 20 seconds gives "a
    // few seconds". A count of 1 takes the singular, as in "1 month" and "1 vote". The pin and
    // follow cases carry a message reference, yet expect the system flag alone, so a notice is not
    // turned into a reply.
    check({
        {"group DM add", msg(1, R"(,"mentions":[{"id":"12","username":"bob"}])"),
         "alice added bob to the group.", sys},
        {"group DM remove", msg(2, R"(,"mentions":[{"id":"12","global_name":"Bob"}])"),
         "alice removed Bob from the group.", sys},
        {"group DM leave", msg(2, R"(,"mentions":[{"id":"11","username":"alice"}])"),
         "alice left the group.", sys},
        {"call that ended",
         msg(3, R"(,"call":{"participants":["11"],"ended_timestamp":"2026-03-01T12:05:10+00:00"})"),
         "alice started a call that lasted 5 minutes.", sys},
        {"short call", msg(3, R"(,"call":{"ended_timestamp":"2026-03-01T12:00:20+00:00"})"),
         "alice started a call that lasted a few seconds.", sys},
        {"long call", msg(3, R"(,"call":{"ended_timestamp":"2026-03-01T15:10:00+00:00"})"),
         "alice started a call that lasted 3 hours.", sys},
        {"call going on", msg(3, R"(,"call":{"participants":["11"]})"), "alice started a call.",
         sys},
        {"channel name", msg(4, R"(,"content":"news-room")"),
         "alice changed the channel name: news-room", sys},
        {"channel icon", msg(5, ""), "alice changed the channel icon.", sys},
        {"pin, which points at the pinned message",
         msg(6, R"(,"message_reference":{"message_id":"8"})"),
         "alice pinned a message to this channel.", sys},
        {"follow",
         msg(12, R"(,"content":"Testing Server #News","message_reference":{"message_id":"8"})"),
         "alice has added Testing Server #News to this channel. Its most important updates will "
         "show up here.",
         sys},
        {"thread created",
         msg(18, R"(,"content":"Trip plans","message_reference":{"channel_id":"77"})"),
         "alice started a thread: Trip plans", sys},
        {"AutoMod alert", msg(24, R"(,"content":"","embeds":[{"type":"auto_moderation_message",
           "description":"can i say alien","fields":[{"name":"rule_name","value":"No aliens"},
           {"name":"channel_id","value":"5"},{"name":"decision_outcome","value":"blocked"}]}])"),
         "AutoMod has blocked a message in #general: can i say alien", sys},
        {"AutoMod flag, channel not cached",
         msg(24, R"(,"embeds":[{"type":"auto_moderation_message","description":"hm",
           "fields":[{"name":"channel_id","value":"6"},{"name":"decision_outcome","value":"flagged"}]}])"),
         "AutoMod has flagged a message in #6: hm", sys},
        {"role subscription",
         msg(25, R"(,"guild_id":"9","role_subscription_data":{"tier_name":"Gold",
           "total_months_subscribed":3,"is_renewal":false})"),
         "alice joined Gold and has been a subscriber of Home for 3 months!", sys},
        {"role subscription renewed",
         msg(25, R"(,"guild_id":"9","role_subscription_data":{"tier_name":"Gold",
           "total_months_subscribed":1,"is_renewal":true})"),
         "alice renewed Gold and has been a subscriber of Home for 1 month!", sys},
        {"purchase", msg(44, R"(,"purchase_notification":{"type":0,"guild_product_purchase":{
           "listing_id":"3","product_name":"Sound Pack"}})"),
         "alice has purchased Sound Pack!", sys},
        {"stage start", msg(27, R"(,"content":"Town hall")"), "alice started Town hall", sys},
        {"stage end", msg(28, R"(,"content":"Town hall")"), "alice ended Town hall", sys},
        {"stage speaker", msg(29, ""), "alice is now a speaker.", sys},
        {"stage hand", msg(30, ""), "alice requested to speak.", sys},
        {"stage topic", msg(31, R"(,"content":"Q&A")"), "alice changed the Stage topic: Q&A", sys},
        {"security actions on", msg(36, R"(,"content":"2026-03-02T08:30:00+00:00")"),
         "alice enabled security actions until 2026-03-02 08:30.", sys},
        {"security actions off", msg(37, ""), "alice disabled security actions.", sys},
        {"raid report", msg(38, R"(,"guild_id":"9")"), "alice reported a raid in Home.", sys},
        {"false alarm", msg(39, R"(,"guild_id":"404")"),
         "alice reported a false alarm in the server.", sys},
        {"poll result", msg(46, R"(,"embeds":[{"type":"poll_result","fields":[
           {"name":"poll_question_text","value":"aliens?"},{"name":"victor_answer_votes","value":"100"},
           {"name":"total_votes","value":"101"},{"name":"victor_answer_text","value":"ofc"}]}])"),
         "alice's poll aliens? has closed. Winner: ofc (100 votes)", sys},
        {"poll result won by an emoji", msg(46, R"(,"embeds":[{"type":"poll_result","fields":[
           {"name":"poll_question_text","value":"pick"},{"name":"victor_answer_votes","value":"1"},
           {"name":"victor_answer_emoji_id","value":"4"},{"name":"victor_answer_emoji_name","value":"cat"}]}])"),
         "alice's poll pick has closed. Winner: (cat) (1 vote)", sys},
        {"poll result without a winner", msg(46, R"(,"embeds":[{"type":"poll_result","fields":[
           {"name":"poll_question_text","value":"tie?"},{"name":"total_votes","value":"0"}]}])"),
         "alice's poll tie? has closed. There was no winner.", sys},
        // The notices the Mac always had keep their words.
        {"join", msg(7, ""), "alice joined the server", sys},
        {"boost", msg(9, ""), "alice boosted the server!", sys},
    });
    // TZ belongs to the whole process, so tests run later would otherwise see UTC. The checks
    // above record failures without leaving the test, so a failed case still gets here.
    if (had_tz)
        setenv("TZ", old_tz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// Names in a notice are not markup; mentions in it are still resolved.
TEST_F(ShapesTest, NoticeNamesAreNotStyled) {
    // The author is written out instead of using ALICE because the name needs underscores. In
    // ordinary text a pair of stars becomes style bytes, as with *May* in the thread starter case;
    // here the stars must come through as typed.
    check(
        {{"thread name with stars",
          R"({"id":"1","author":{"id":"11","username":"a_b_c"},"type":18,"content":"*big* plans"})",
          "a_b_c started a thread: *big* plans", KLP_MSGF_SYSTEM}});
}

TEST_F(ShapesTest, TypesTheMacIsNotShownStayOut) {
    // Each message has non-empty content, so it is the type and not a lack of text that keeps it
    // out. The expected text and flags in the case are placeholders that encode does not look at.
    for (int type : {14, 15, 16, 17, 26, 32, 40, 99}) {
        shape_case k{"other type",
                     R"({"id":"1",)" ALICE R"(,"type":)" + std::to_string(type) +
                         R"(,"content":"x"})",
                     "", 0};
        record got;
        EXPECT_FALSE(encode(k, &got)) << "type " << type;
    }
}

// A server that arrives during the session in the "properties" form gets its
// name and icon copied up like READY's; one with a name of its own keeps it.
TEST_F(ShapesTest, GuildCreateInPropertiesFormIsNamed) {
    // Frees the list SetUp handed over and clears the pointer, so the first server arrives in a
    // session that has no list at all. Without the null the session would go on using freed
    // memory.
    cJSON_Delete(c->guilds);
    c->guilds = nullptr;
    const struct {
        const char *name;
        const char *json;
        const char *want_name;
        // Null means that the server must end up without an icon, which is checked as an absent
        // field and not as an empty string.
        const char *want_icon;
    } cases[] = {
        {"properties", R"({"id":"20","properties":{"name":"Later","icon":"ab12"}})", "Later",
         "ab12"},
        {"top level", R"({"id":"21","name":"Plain","icon":"cd34"})", "Plain", "cd34"},
        {"top-level name wins", R"({"id":"22","name":"Own","properties":{"name":"P"}})", "Own",
         nullptr},
        {"properties without an icon", R"({"id":"23","properties":{"name":"NoIcon"}})", "NoIcon",
         nullptr},
    };
    // The session's list is kept from one round to the next, so each case has its own id; a
    // repeated one could find an earlier case's server.
    for (const auto &k : cases) {
        json_ptr data = parse(k.json);
        gw_on_guild_create(c, data.get());
        // Looked up through the session and not read from the event, which shows that the server
        // was really added and can be found by its id.
        const cJSON *g = client_find_guild(c, json_string(data.get(), "id"));
        // Fatal, unlike the checks after it, because they read fields of the server found here.
        ASSERT_NE(g, nullptr) << k.name;
        EXPECT_STREQ(json_string(g, "name"), k.want_name) << k.name;
        if (k.want_icon) {
            EXPECT_STREQ(json_string(g, "icon"), k.want_icon) << k.name;
        } else {
            EXPECT_EQ(json_string(g, "icon"), nullptr) << k.name;
        }
    }
}
