// Voice in the session: the voice member table kept from the gateway's voice
// state events, the voice server event, and what the session does with the
// voice thread's news (connected, connect failed, ended by itself). The
// session here has no thread of its own, so no voice thread is started; the
// news is handed in as the session's thread would get it.
#include "core/util.h"
#include "session_fixture.h"
#include "voice/voice.h"

#include <cjson/cJSON.h>

namespace {

constexpr const char *OWN_ID = "100000000000000001";
constexpr const char *VOICE_ID = "300000000000000002";

struct voice_status {
    uint8_t state;
    uint16_t channel;
    std::string name;
};

std::string read_str(const std::vector<uint8_t> &p, size_t *off) {
    size_t n = payload_u16(p, *off);
    std::string s(p.begin() + long(*off + 2), p.begin() + long(*off + 2 + n));
    *off += 2 + n;
    return s;
}

voice_status decode_status(const sent_frame &f) {
    EXPECT_EQ(f.type, KLP_MSG_VOICE_STATUS);
    size_t off = 3;
    voice_status s{f.payload.at(0), payload_u16(f.payload, 1), read_str(f.payload, &off)};
    EXPECT_EQ(off, f.payload.size());
    return s;
}

// The names of a VOICE_MEMBERS frame, in order, with their speaking bytes
// in `speaking` when asked for; otherwise every speaking byte must be 0.
std::vector<std::string> decode_member_names(const sent_frame &f, uint16_t *channel = nullptr,
                                             std::vector<int> *speaking = nullptr) {
    EXPECT_EQ(f.type, KLP_MSG_VOICE_MEMBERS);
    const auto &p = f.payload;
    if (channel) *channel = payload_u16(p, 0);
    size_t off = 3;
    std::vector<std::string> names;
    for (int i = 0; i < p.at(2); i++) {
        off += 2;
        names.push_back(read_str(p, &off));
        if (speaking)
            speaking->push_back(p.at(off));
        else
            EXPECT_EQ(p.at(off), 0);
        off++;
    }
    EXPECT_EQ(off, p.size());
    return names;
}

class VoiceSessionTest : public SessionTest {
  protected:
    void SetUp() override {
        SessionTest::SetUp();
        safe_strcpy(c->user_id, OWN_ID);
        safe_strcpy(c->username, "Me");
    }

    void event(const char *name, const std::string &json) {
        json_ptr data(cJSON_Parse(json.c_str()));
        ASSERT_TRUE(data) << json;
        on_gateway_event(c, name, data.get());
    }

    // A voice state of `user` in `channel` ("null" for none) with a member
    // object's JSON.
    void state(const std::string &user, const std::string &channel,
               const std::string &member = "null") {
        event("VOICE_STATE_UPDATE", R"({"user_id":")" + user + R"(","channel_id":)" + channel +
                                        R"(,"session_id":"sess-)" + user + R"(","member":)" +
                                        member + "}");
    }

    // An idle engine, as the voice server event makes one; the session's
    // thread would have started its voice thread here.
    void give_engine() {
        safe_strcpy(c->voice_channel_id, VOICE_ID);
        c->voice = vl_voice_create("200", VOICE_ID, OWN_ID, "sess", "secret-voice-token",
                                   "127.0.0.1:9", nullptr);
        ASSERT_NE(c->voice, nullptr);
        c->voice_busy = 1;
    }

    // The voice call as the status page shows it (STATUS_VOICE_*), published
    // as the session's thread does after each piece of work.
    int voice_shown() {
        client_publish_status(c);
        status_page_mac shown{};
        client_fill_status(c, &shown);
        return shown.voice;
    }

    // A join from the Mac for the call's channel is turned away as a
    // duplicate of one under way.
    bool join_refused() {
        uint16_t id = idmap_short_id(&c->channel_map, VOICE_ID);
        handle(KLP_MSG_VOICE_JOIN, {uint8_t(id >> 8), uint8_t(id)});
        return log.contains(VLR_LOG_INFO, "Voice: already joining/connected, ignoring duplicate");
    }
};

const std::string IN_CALL = std::string("\"") + VOICE_ID + "\"";

TEST_F(VoiceSessionTest, VoiceStatesKeepTheMemberTable) {
    const struct {
        const char *what;
        std::string user, channel, member;
        std::vector<std::string> names; // the table sent after the event
    } steps[] = {
        {"own state joins",
         OWN_ID,
         IN_CALL,
         R"({"nick":"Captain","user":{"username":"me"}})",
         {"Captain"}},
        {"a nickname",
         "11",
         IN_CALL,
         R"({"nick":"Nick","user":{"global_name":"Glob"}})",
         {"Captain", "Nick"}},
        {"the same again", "11", IN_CALL, R"({"nick":"Other"})", {"Captain", "Nick"}},
        {"global name over username",
         "12",
         IN_CALL,
         R"({"nick":"","user":{"global_name":"Glob","username":"u12"}})",
         {"Captain", "Nick", "Glob"}},
        {"username last",
         "13",
         IN_CALL,
         R"({"user":{"global_name":null,"username":"u13"}})",
         {"Captain", "Nick", "Glob", "u13"}},
        {"no name and no REST", "14", IN_CALL, "null", {"Captain", "Nick", "Glob", "u13", "User"}},
        {"leaving closes the gap", "11", "null", "null", {"Captain", "Glob", "u13", "User"}},
        {"moving elsewhere leaves", "13", R"("999")", "null", {"Captain", "Glob", "User"}},
        {"a stranger leaving changes nothing", "77", "null", "null", {"Captain", "Glob", "User"}},
        {"own null channel keeps the call", OWN_ID, "null", "null", {"Glob", "User"}},
    };
    for (const auto &s : steps) {
        state(s.user, s.channel, s.member);
        auto f = frames();
        ASSERT_EQ(f.size(), 1u) << s.what;
        uint16_t channel = 0;
        EXPECT_EQ(decode_member_names(f[0], &channel), s.names) << s.what;
        EXPECT_EQ(channel, idmap_short_id(&c->channel_map, VOICE_ID)) << s.what;
    }
    EXPECT_STREQ(c->voice_channel_id, VOICE_ID);
    EXPECT_STREQ(c->voice_session_id, ("sess-" + std::string(OWN_ID)).c_str());
    EXPECT_TRUE(log.contains(VLR_LOG_DEBUG, std::string("Voice state update: session=sess-") +
                                                OWN_ID + " channel=" + VOICE_ID));
}

TEST_F(VoiceSessionTest, MemberTableHoldsSixteen) {
    state(OWN_ID, IN_CALL);
    for (int i = 0; i < 17; i++)
        state(std::to_string(20 + i), IN_CALL);
    auto f = frames();
    ASSERT_EQ(f.size(), 18u);
    EXPECT_EQ(decode_member_names(f.back()).size(), 16u);
    EXPECT_EQ(c->voice_member_count, 16);
}

TEST_F(VoiceSessionTest, StatesOutsideACallSendNothing) {
    state("11", IN_CALL, R"({"nick":"Nick"})"); // no voice channel of our own yet
    state(OWN_ID, "null");                      // nor after a null channel
    EXPECT_TRUE(frames(50).empty());
    EXPECT_STREQ(c->voice_channel_id, "");
}

TEST_F(VoiceSessionTest, VoiceServerBeforeOwnStateStartsNothing) {
    safe_strcpy(c->voice_channel_id, VOICE_ID);
    event("VOICE_SERVER_UPDATE",
          R"({"token":"secret-voice-token","endpoint":"voice.example:443","guild_id":"200"})");
    auto f = frames();
    ASSERT_EQ(f.size(), 1u);
    auto s = decode_status(f[0]);
    EXPECT_EQ(s.state, KLP_VOICE_CONNECTING);
    EXPECT_EQ(s.channel, idmap_short_id(&c->channel_map, VOICE_ID));
    EXPECT_EQ(s.name, "");
    EXPECT_EQ(c->voice, nullptr);
    EXPECT_STREQ(c->voice_endpoint, "voice.example:443");
    EXPECT_STREQ(c->voice_guild_id, "200");
    EXPECT_TRUE(log.contains(VLR_LOG_DEBUG, "Voice server update: endpoint=voice.example:443"));

    // The own state alone starts nothing either; a session without a thread
    // of its own gets no call even once all three are known.
    state(OWN_ID, IN_CALL);
    EXPECT_EQ(c->voice, nullptr);
    event("VOICE_SERVER_UPDATE", R"({"endpoint":"voice.example:443"})");
    EXPECT_EQ(c->voice, nullptr);
    EXPECT_FALSE(log.contains("secret-voice-token"));
}

TEST_F(VoiceSessionTest, ConnectedNewsSendsTheNameAndTheRecognisedUsers) {
    channel_cache_put(c, "200",
                      cJSON_Parse(R"([{"id":"300000000000000002","name":"Lounge","type":2}])"));
    give_engine();
    json_ptr users(cJSON_Parse((R"(["31",")" + std::string(OWN_ID) + R"(","32"])").c_str()));
    client_voice_news_arrived(c, CLIENT_VOICE_CONNECTED, c->voice_generation, users.get());
    auto f = frames();
    ASSERT_EQ(f.size(), 2u);
    auto s = decode_status(f[0]);
    EXPECT_EQ(s.state, KLP_VOICE_CONNECTED);
    EXPECT_EQ(s.name, "Lounge");
    // The own entry first, then the others (no REST client: "User").
    EXPECT_EQ(decode_member_names(f[1]), (std::vector<std::string>{"Me", "User", "User"}));
    EXPECT_EQ(c->voice_members[1].short_id, idmap_short_id(&c->user_map, "31"));
    EXPECT_EQ(voice_shown(), STATUS_VOICE_CONNECTED) << "no longer joining";
    EXPECT_NE(c->voice, nullptr);
    EXPECT_TRUE(log.contains(VLR_LOG_DEBUG, "Voice: sent 3 members to Mac"));
}

// The engine reports who starts and stops making a sound: the Mac gets
// VOICE_SPEAKING for each change of a member it shows, and the member list
// sent afterwards carries the flags as they are.
TEST_F(VoiceSessionTest, SpeakingNewsTellsTheMacAndKeepsTheFlags) {
    give_engine();
    json_ptr users(cJSON_Parse(R"(["31","32"])"));
    client_voice_news_arrived(c, CLIENT_VOICE_CONNECTED, c->voice_generation, users.get());
    frames();
    auto speaking = [&](const char *user, int on) {
        json_ptr news(cJSON_CreateObject());
        cJSON_AddStringToObject(news.get(), "user_id", user);
        cJSON_AddNumberToObject(news.get(), "speaking", on);
        client_voice_news_arrived(c, CLIENT_VOICE_SPEAKING, c->voice_generation, news.get());
    };
    const struct {
        const char *name, *user;
        int on;
        bool sent; // a VOICE_SPEAKING frame follows
    } steps[] = {
        {"31 starts", "31", 1, true},          {"31 again: no change", "31", 1, false},
        {"32 starts", "32", 1, true},          {"31 stops", "31", 0, true},
        {"someone not shown", "99", 1, false},
    };
    for (const auto &st : steps) {
        speaking(st.user, st.on);
        auto f = frames();
        ASSERT_EQ(f.size(), st.sent ? 1u : 0u) << st.name;
        if (!st.sent) continue;
        EXPECT_EQ(f[0].type, KLP_MSG_VOICE_SPEAKING) << st.name;
        ASSERT_EQ(f[0].payload.size(), 3u) << st.name;
        EXPECT_EQ(payload_u16(f[0].payload, 0), idmap_short_id(&c->user_map, st.user)) << st.name;
        EXPECT_EQ(f[0].payload[2], st.on) << st.name;
    }

    // A member list sent now shows 32 speaking and the others not.
    state("33", IN_CALL);
    auto f = frames();
    ASSERT_EQ(f.size(), 1u);
    std::vector<int> flags;
    EXPECT_EQ(decode_member_names(f[0], nullptr, &flags),
              (std::vector<std::string>{"Me", "User", "User", "User"}));
    EXPECT_EQ(flags, (std::vector<int>{0, 0, 1, 0}));

    // News of an engine that has gone changes nothing.
    json_ptr late(cJSON_Parse(R"({"user_id":"31","speaking":1})"));
    client_voice_news_arrived(c, CLIENT_VOICE_SPEAKING, c->voice_generation - 1, late.get());
    EXPECT_TRUE(frames().empty());
    EXPECT_EQ(c->voice_members[1].speaking, 0);
}

// Moved to another channel during the call: the Mac shows the new channel
// with its name and a table of the own entry, then whoever joins there; the
// members left behind are gone. A move while still connecting only notes it.
TEST_F(VoiceSessionTest, MoveToAnotherChannelDuringACallTellsTheMac) {
    constexpr const char *OTHER_ID = "300000000000000003";
    channel_cache_put(c, "200",
                      cJSON_Parse(R"([{"id":"300000000000000002","name":"Lounge",)"
                                  R"("type":2},{"id":"300000000000000003",)"
                                  R"("name":"Stage","type":2}])"));
    give_engine();
    state(OWN_ID, IN_CALL); // still connecting: no move
    json_ptr users(cJSON_Parse(R"(["31"])"));
    client_voice_news_arrived(c, CLIENT_VOICE_CONNECTED, c->voice_generation, users.get());
    ASSERT_EQ(frames().size(), 3u);

    const std::string other = std::string("\"") + OTHER_ID + "\"";
    state(OWN_ID, other);
    auto f = frames();
    ASSERT_EQ(f.size(), 2u);
    auto s = decode_status(f[0]);
    EXPECT_EQ(s.state, KLP_VOICE_CONNECTED);
    EXPECT_EQ(s.name, "Stage");
    EXPECT_EQ(s.channel, idmap_short_id(&c->channel_map, OTHER_ID));
    uint16_t channel = 0;
    EXPECT_EQ(decode_member_names(f[1], &channel), std::vector<std::string>{"Me"});
    EXPECT_EQ(channel, s.channel);
    EXPECT_STREQ(c->voice_channel_id, OTHER_ID);

    state("41", other, R"({"nick":"Newcomer"})");
    f = frames();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(decode_member_names(f[0]), (std::vector<std::string>{"Me", "Newcomer"}));
    state("31", "null"); // left behind in the old channel, already gone from the table
    f = frames();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(decode_member_names(f[0]), (std::vector<std::string>{"Me", "Newcomer"}));
}

TEST_F(VoiceSessionTest, NewsOfAnEngineThatHasGoneIsDropped) {
    give_engine();
    const struct {
        const char *what;
        client_voice_news news;
    } cases[] = {{"connected", CLIENT_VOICE_CONNECTED},
                 {"connect failed", CLIENT_VOICE_CONNECT_FAILED},
                 {"ended", CLIENT_VOICE_ENDED}};
    for (const auto &t : cases) {
        client_voice_news_arrived(c, t.news, c->voice_generation - 1, nullptr);
        EXPECT_TRUE(frames(30).empty()) << t.what;
        EXPECT_NE(c->voice, nullptr) << t.what;
        EXPECT_EQ(voice_shown(), STATUS_VOICE_JOINING) << t.what;
    }
}

TEST_F(VoiceSessionTest, ConnectFailedTellsTheMacAndAllowsANewJoin) {
    give_engine();
    client_voice_news_arrived(c, CLIENT_VOICE_CONNECT_FAILED, c->voice_generation, nullptr);
    auto f = frames();
    ASSERT_EQ(f.size(), 1u);
    auto s = decode_status(f[0]);
    EXPECT_EQ(s.state, KLP_VOICE_NONE);
    EXPECT_EQ(s.channel, idmap_short_id(&c->channel_map, VOICE_ID));
    EXPECT_EQ(s.name, "");
    EXPECT_EQ(c->voice, nullptr);
    EXPECT_FALSE(join_refused()) << "a new join is taken";
}

// A call whose end-to-end keys never came: the Mac learns why (VOICE_ERROR
// code 1) before state 0, and the call is left like one that ended.
TEST_F(VoiceSessionTest, NoKeysTellsTheMacWhyAndLeaves) {
    give_engine();
    state(OWN_ID, IN_CALL);
    frames();
    const uint16_t channel = idmap_short_id(&c->channel_map, VOICE_ID);
    client_voice_news_arrived(c, CLIENT_VOICE_NO_KEYS, c->voice_generation, nullptr);
    auto f = frames();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].type, KLP_MSG_VOICE_ERROR);
    ASSERT_GE(f[0].payload.size(), 1u);
    EXPECT_EQ(f[0].payload[0], KLP_VOICE_ERROR_NO_KEYS);
    size_t off = 1;
    EXPECT_EQ(read_str(f[0].payload, &off), "End-to-end encryption keys unavailable");
    EXPECT_EQ(off, f[0].payload.size());
    auto s = decode_status(f[1]);
    EXPECT_EQ(s.state, KLP_VOICE_NONE);
    EXPECT_EQ(s.channel, channel);
    EXPECT_EQ(c->voice, nullptr);
    EXPECT_STREQ(c->voice_channel_id, "");
    EXPECT_FALSE(join_refused()) << "a new join is taken";
}

TEST_F(VoiceSessionTest, CallEndingByItselfClearsTheVoiceFields) {
    give_engine();
    state(OWN_ID, IN_CALL);
    safe_strcpy(c->voice_token, "secret-voice-token");
    safe_strcpy(c->voice_endpoint, "voice.example:443");
    client_voice_news_arrived(c, CLIENT_VOICE_CONNECTED, c->voice_generation, nullptr);
    frames();
    const uint16_t channel = idmap_short_id(&c->channel_map, VOICE_ID);

    client_voice_news_arrived(c, CLIENT_VOICE_ENDED, c->voice_generation, nullptr);
    auto f = frames();
    ASSERT_EQ(f.size(), 1u);
    auto s = decode_status(f[0]);
    EXPECT_EQ(s.state, KLP_VOICE_NONE);
    EXPECT_EQ(s.channel, channel);
    EXPECT_EQ(s.name, "");
    EXPECT_EQ(c->voice, nullptr);
    EXPECT_EQ(voice_shown(), STATUS_VOICE_NONE);
    EXPECT_STREQ(c->voice_channel_id, "");
    EXPECT_STREQ(c->voice_session_id, "");
    EXPECT_STREQ(c->voice_token, "");
    EXPECT_STREQ(c->voice_endpoint, "");
    EXPECT_EQ(c->voice_member_count, 0);
    EXPECT_TRUE(log.contains(VLR_LOG_WARN, "Voice: the call ended, leaving the voice channel"));
}

} // namespace
