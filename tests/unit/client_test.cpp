// Session core: dispatch, handshake and tier, ping, the AUTH steps that need no
// Discord connection, voice leave without voice, and the shared helpers.
#include "session_fixture.h"

namespace {

// Width, height, depth, system version 7.5, RAM in KB, one more byte.
std::vector<uint8_t> handshake_payload(uint16_t w, uint16_t h, uint8_t depth, uint16_t ram_kb) {
    std::vector<uint8_t> p = {0, 0, 0, 0, depth, 7, 5, 0, 0, 3};
    vl_store_be16(&p[0], w);
    vl_store_be16(&p[2], h);
    vl_store_be16(&p[7], ram_kb);
    return p;
}

} // namespace

TEST(ClientTier, FromRam) {
    // Each pair holds the last value of one tier and the first of the next. The steps are at 3072,
    // 8192 and 32768 KB, that is 3, 8 and 32 MB, and the lower bound belongs to the higher tier.
    const struct {
        uint16_t kb;
        uint8_t tier;
    } cases[] = {{0, 0},    {3071, 0},  {3072, 1},  {8191, 1},
                 {8192, 2}, {32767, 2}, {32768, 3}, {65535, 3}};
    for (const auto &t : cases)
        EXPECT_EQ(tier_from_ram(t.kb), t.tier) << t.kb;
}

TEST_F(SessionTest, HandshakeIsAcknowledgedWithTierAndVersion) {
    handle(KLP_MSG_HANDSHAKE, handshake_payload(512, 342, 8, 8192));
    auto f = frames();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].type, 0x81);
    // The second byte is the tier, here 2 for 8192 KB. The bytes 0, 9 are the 16-bit length of the
    // nine-character version string that follows.
    const std::vector<uint8_t> want = {0, 2, 0, 0, 9, '1', '.', '0', '.', '0', '-', 'p', 'r', 'e'};
    EXPECT_EQ(f[0].payload, want);
    EXPECT_EQ(c->screen_width, 512);
    EXPECT_EQ(c->screen_height, 342);
    EXPECT_EQ(c->screen_depth, 8);
    EXPECT_TRUE(log.contains(
        VLR_LOG_INFO,
        "Client handshake: 512x342 8-bit, System 7.5, 8192 KB RAM, CPU type 3 -> tier 2"));

    // A second handshake overwrites and is acknowledged again; trailing bytes
    // are ignored.
    auto p = handshake_payload(640, 480, 1, 32768);
    p.push_back(0xEE);
    handle(KLP_MSG_HANDSHAKE, p);
    f = frames();
    ASSERT_EQ(f.size(), 1u);
    // 32768 KB is the first value of tier 3, so the tier is worked out anew and not kept from the
    // first handshake.
    EXPECT_EQ(f[0].payload.at(1), 3);
    EXPECT_EQ(c->screen_depth, 1);
}

TEST_F(SessionTest, ShortHandshakeIsIgnored) {
    auto p = handshake_payload(512, 342, 1, 4096);
    p.pop_back(); // 9 bytes: the CPU type is missing
    handle(KLP_MSG_HANDSHAKE, p);
    EXPECT_TRUE(frames(50).empty());
    EXPECT_TRUE(log.contains(VLR_LOG_WARN, "Client sent malformed handshake (9 bytes)"));
    // The depth byte was present in the short message, yet the field is still 0: the length is
    // checked before anything is stored.
    EXPECT_EQ(c->screen_depth, 0);
}

TEST_F(SessionTest, EveryPingGetsAPongEvenBeforeHandshake) {
    for (int i = 0; i < 3; i++)
        handle(KLP_MSG_PING, {});
    auto f = frames();
    ASSERT_EQ(f.size(), 3u);
    for (const auto &fr : f) {
        EXPECT_EQ(fr.type, 0x92);
        EXPECT_TRUE(fr.payload.empty());
    }
}

TEST_F(SessionTest, MalformedAuthIsIgnored) {
    // The first two payloads are too short for the 16-bit length prefix. The third announces 5
    // characters but carries 2, so the prefix has to be checked against the bytes really there.
    const struct {
        std::vector<uint8_t> payload;
        const char *warning;
    } cases[] = {
        {{}, "Client sent malformed auth message (0 bytes)"},
        {{0x00}, "Client sent malformed auth message (1 bytes)"},
        {{0x00, 0x05, 'a', 'b'}, "Client sent malformed auth message (4 bytes)"},
    };
    for (const auto &t : cases) {
        handle(KLP_MSG_AUTH, t.payload);
        EXPECT_TRUE(log.contains(VLR_LOG_WARN, t.warning)) << t.warning;
    }
    EXPECT_TRUE(frames(50).empty());
}

TEST_F(SessionTest, AuthWithoutAnyTokenAnswersNoTokenConfigured) {
    handle(KLP_MSG_AUTH, klp_str(""));
    auto f = frames();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].type, 0x82);
    EXPECT_EQ(f[0].payload, concat({{1}, klp_str("No token configured"), klp_str("0"), {0, 0}}));
    EXPECT_EQ(c->rest, nullptr);
}

TEST_F(SessionTest, AuthStartsValidationWithSavedOrSentTokenAndNeverLogsIt) {
    // The saved token wins over an empty one from the Mac; without a saved
    // token the Mac's own is used. Either way validation starts with the
    // "Authenticating..." status first and the token stays out of the log.
    const struct {
        const char *saved;
        const char *sent;
    } cases[] = {
        {"saved-secret-token", ""}, {"saved-secret-token", "mac-secret"}, {"", "mac-secret"}};
    for (const auto &t : cases) {
        safe_strcpy(r.token, t.saved, sizeof r.token);
        handle(KLP_MSG_AUTH, klp_str(t.sent));
        auto f = frames();
        ASSERT_GE(f.size(), 1u);
        EXPECT_EQ(f[0].type, 0x8C);
        EXPECT_EQ(f[0].payload, concat({{0, 255}, klp_str("Authenticating...")}));
    }
    EXPECT_TRUE(log.contains(VLR_LOG_DEBUG, "AUTH received, validating token..."));
    for (const auto &l : log.lines) {
        EXPECT_EQ(l.find("secret"), std::string::npos) << l;
    }
}

TEST_F(SessionTest, EveryRequestTypeIsDispatchedAndOthersWarn) {
    // Before authentication every request is accepted without a reply except
    // the ones that answer by themselves; none of 1-16 is "unknown".
    for (int type = 1; type <= 16; type++) {
        // These two have tests of their own and would add their own replies or warnings for this
        // 3-byte payload.
        if (type == KLP_MSG_AUTH || type == KLP_MSG_HANDSHAKE) continue;
        handle(uint8_t(type), {0x00, 0x01, 0x02});
    }
    for (const auto &l : log.lines)
        EXPECT_EQ(l.find("Unknown message type"), std::string::npos) << l;

    // 0 and 17 lie just outside the request range. 129 is 0x81, the type of the relay's own
    // handshake reply, which is not accepted as a request.
    for (int type : {0, 17, 128, 129, 138, 200, 255})
        handle(uint8_t(type), {1, 2, 3});
    EXPECT_TRUE(log.contains(VLR_LOG_WARN, "Unknown message type 0xC8 (3 bytes payload)"));
    EXPECT_TRUE(log.contains(VLR_LOG_WARN, "Unknown message type 0x00 (3 bytes payload)"));
    EXPECT_TRUE(log.contains(VLR_LOG_WARN, "Unknown message type 0x8A (3 bytes payload)"));

    // The session goes on. Answered were only the server and channel
    // selections (no short IDs are known yet: "Unknown guild", "Unknown
    // channel"), the pong and the voice status.
    handle(KLP_MSG_PING, {});
    auto f = frames();
    std::vector<uint8_t> types;
    for (const auto &fr : f)
        types.push_back(fr.type);
    // The replies come in the order of the requests. The last 0x92 answers the extra ping, and the
    // unknown types added nothing.
    EXPECT_EQ(types, (std::vector<uint8_t>{0x8D, 0x8D, 0x92, 0x93, 0x92}));
    EXPECT_FALSE(c->closing);
}

TEST_F(SessionTest, VoiceLeaveWithoutVoiceAnswersStateZero) {
    // Sets up the state of a half-finished join by hand, with no voice connection behind it.
    safe_strcpy(c->voice_channel_id, "123456789012345678", sizeof c->voice_channel_id);
    safe_strcpy(c->voice_endpoint, "voice.example:443", sizeof c->voice_endpoint);
    c->voice_busy = 1;
    handle(KLP_MSG_VOICE_LEAVE, {});
    auto f = frames();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].type, 0x93);
    EXPECT_EQ(f[0].payload, (std::vector<uint8_t>{0, 0, 0, 0, 0}));
    // The flag must be cleared even though nothing was connected: while it is set, a later join is
    // turned away as a duplicate.
    EXPECT_EQ(c->voice_busy, 0);
    EXPECT_STREQ(c->voice_channel_id, "");
    EXPECT_STREQ(c->voice_endpoint, "");
    EXPECT_TRUE(log.contains(VLR_LOG_INFO, "Voice leave requested"));
}

TEST_F(SessionTest, VoiceJoinWhileJoiningIsIgnored) {
    idmap_get_short(&c->channel_map, "555");
    c->voice_busy = 1;
    handle(KLP_MSG_VOICE_JOIN, {0x00, 0x01});
    EXPECT_TRUE(
        log.contains(VLR_LOG_DEBUG, "Voice: already joining/connected, ignoring duplicate"));
    // Without a gateway connection a join does nothing at all.
    c->voice_busy = 0;
    handle(KLP_MSG_VOICE_JOIN, {0x00, 0x01});
    EXPECT_EQ(c->voice_busy, 0);
    EXPECT_STREQ(c->voice_channel_id, "");
    EXPECT_TRUE(frames(50).empty());
}

TEST(ClientHelpers, SafeStrcpy) {
    // Room for three characters and the NUL, so "abcdef" is cut to "abc".
    char buf[4];
    safe_strcpy(buf, "abcdef", sizeof buf);
    EXPECT_STREQ(buf, "abc");
    // A NULL source clears the buffer, so old text does not survive a missing value.
    safe_strcpy(buf, nullptr, sizeof buf);
    EXPECT_STREQ(buf, "");
    safe_strcpy(buf, "ab", sizeof buf);
    EXPECT_STREQ(buf, "ab");
    // With a size of 1 only the terminator fits; the copy must not write past it.
    char one[1] = {'x'};
    safe_strcpy(one, "abc", sizeof one);
    EXPECT_EQ(one[0], '\0');
}
