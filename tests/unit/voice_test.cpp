// Voice engine core: endpoint and heartbeat rules, the voice gateway text
// dispatcher (the service's real message shapes and bad input), DAVE binary
// frames of any length, DAVE recovery and a leave during the connect, the
// last two against scripted TLS WebSocket peers on loopback.
#include "voice/voice_internal.h"

#include "core/bytes.h"
#include "core/clock.h"
#include "core/endpoints.h"
#include "log_capture.h"
#include "net/ws_simple.h"
#include "tls_test_server.h"
#include "vldave/vldave.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Ties vl_voice_destroy to the smart pointer, so an ASSERT that leaves a test early still frees
// the engine. Tests that close voice->ws themselves set it to null afterwards, because the engine
// is destroyed later and must not find a stale connection pointer.
struct voice_deleter {
    void operator()(vl_voice *voice) const { vl_voice_destroy(voice); }
};
using voice_ptr = std::unique_ptr<vl_voice, voice_deleter>;

// A distinctive string on purpose: the connect and resume tests search the whole captured log for
// it, and find it again in the Identify and Resume texts the server received.
const char *const TOKEN = "voice-token-secret";

// The literals are repeated in expected JSON further down: the first comes back as server_id, the
// third as user_id and as the engine's own entry among the recognised users. Changing one here
// means changing those strings too. The callbacks struct is optional.
voice_ptr make_voice(const char *endpoint = "voice.test", const vl_voice_callbacks *cb = nullptr) {
    return voice_ptr(vl_voice_create("111222333444555666", "222333444555666777",
                                     "999888777666555444", "session-abc", TOKEN, endpoint, cb));
}

// Takes ints so that values above 127, such as 0xD4, need no cast at the call and loop variables
// can be mixed in. The result is built byte by byte, so embedded zeros stay part of the string.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list)
        s.push_back((char)b);
    return s;
}

// The recognised users as the session reads them.
std::vector<std::string> user_ids(vl_voice *voice) {
    // Starting from null keeps the empty case valid: with a count of 0 the vector is built from
    // the range null to null and comes out empty.
    const char **ids = nullptr;
    int n = vl_voice_get_user_ids(voice, &ids);
    return std::vector<std::string>(ids, ids + n);
}

// Hands the text straight to the dispatcher with its length, without any socket, so malformed and
// empty messages can be tried and the return value seen directly.
vl_result dispatch(vl_voice *voice, const std::string &text) {
    return voice__gw_dispatch(voice, text.data(), text.size());
}

// A binary frame starts with a two-byte big-endian sequence number and one op byte; the op's own
// data follows. Tests write it as bytes({0, 5, 29, ...}) for sequence 5, op 29.
vl_result dave_frame(vl_voice *voice, const std::string &frame) {
    return voice__dave_handle_binary(voice, (const uint8_t *)frame.data(), frame.size());
}

// The service's Ready: video streams with SSRCs of their own come first.
const char *const REAL_READY =
    R"({"op":2,"d":{"streams":[{"type":"video","ssrc":7277,"rtx_ssrc":7278,"rid":"100",)"
    R"("quality":100,"active":false}],"ssrc":7276,"ip":"203.0.113.9","port":50001,)"
    R"("modes":["aead_aes256_gcm_rtpsize","aead_xchacha20_poly1305_rtpsize"],)"
    R"("experiments":["fixed_keyframe_interval"]}})";

// Elements run from 200 to 249 and then start over, so each fits in a byte: element 31 is 231 and
// element 50 would be 200 again. The text begins with "[200,201", which is what the log check for
// a leaked key looks for.
std::string secret_key_json(int count) {
    std::string s = "[";
    for (int i = 0; i < count; i++)
        s += (i ? "," : "") + std::to_string(200 + i % 50);
    return s + "]";
}

TEST(VoiceEngine, EndpointHostAndPort) {
    struct {
        const char *given;
        const char *stored;
        const char *host;
        int port;
    } cases[] = {
        {"c-fra07.discord.media:8443", "c-fra07.discord.media:8443", "c-fra07.discord.media", 8443},
        {"wss://c-fra07.discord.media:8443", "c-fra07.discord.media:8443", "c-fra07.discord.media",
         8443},
        {"c-fra07.discord.media", "c-fra07.discord.media", "c-fra07.discord.media", 443},
        {"c-fra07.discord.media:0", "c-fra07.discord.media:0", "c-fra07.discord.media", 443},
        {"c-fra07.discord.media:", "c-fra07.discord.media:", "c-fra07.discord.media", 443},
        {"127.0.0.1:50443", "127.0.0.1:50443", "127.0.0.1", 50443},
        {":8443", ":8443", ":8443", 443},
    };
    for (const auto &c : cases) {
        voice_ptr voice = make_voice(c.given);
        ASSERT_TRUE(voice);
        EXPECT_STREQ(voice->endpoint, c.stored) << c.given;
        char host[128];
        // Starts at a value no row expects, so a parser that leaves the port unwritten fails the
        // comparison.
        int port = -1;
        voice__gw_parse_endpoint(voice->endpoint, host, sizeof host, &port);
        EXPECT_STREQ(host, c.host) << c.given;
        EXPECT_EQ(port, c.port) << c.given;
    }
}

// The engine sends at three quarters of the server's interval, rounded down, but not more often
// than once a second: 41250 * 3 / 4 = 30937.5 gives 30937, 1336 gives 1002, while 1000 would give
// 750 and is raised to 1000. Zero and negative intervals end at the same floor.
TEST(VoiceEngine, HeartbeatSendInterval) {
    struct {
        int64_t hello;
        uint64_t every;
    } cases[] = {{41250, 30937}, {13750, 10312}, {1000, 1000}, {1334, 1000},
                 {1336, 1002},   {0, 1000},      {-5, 1000}};
    for (const auto &c : cases)
        EXPECT_EQ(voice__gw_heartbeat_send_interval(c.hello), c.every) << c.hello;

    voice_ptr voice = make_voice();
    // The time passed in is large, so a zero last-sent time alone would make a heartbeat overdue;
    // the missing interval has to hold it back.
    EXPECT_EQ(voice__gw_heartbeat_due(voice.get(), 1000000), 0) << "due before Hello";
    ASSERT_EQ(dispatch(voice.get(), R"({"op":8,"d":{"heartbeat_interval":41250}})"), VL_OK);
    // A heartbeat counts as sent even when no connection takes it; the next
    // is due exactly one send interval later.
    const uint64_t before = vl_now_ms();
    EXPECT_EQ(voice__gw_send_heartbeat(voice.get()), VL_ERR) << "no connection";
    // The send time is not known exactly, only that it lies between the two clock readings. Hence
    // the two checks: 30936 ms after the earlier reading is too soon for any possible send time,
    // and 30937 ms after the later one is late enough for all of them.
    const uint64_t after = vl_now_ms();
    EXPECT_EQ(voice__gw_heartbeat_due(voice.get(), before + 30936), 0);
    EXPECT_EQ(voice__gw_heartbeat_due(voice.get(), after + 30937), 1);
}

// The Ready holds an ssrc of 7277 inside its streams array before the relay's own 7276, so a
// search for the first "ssrc" in the text would pick the wrong one. The value has to be read as a
// key of "d" itself.
TEST(VoiceEngine, ReadsTheServicesReadyByKey) {
    voice_ptr voice = make_voice();
    log_capture logs;
    ASSERT_EQ(dispatch(voice.get(), REAL_READY), VL_OK);
    EXPECT_EQ(voice->ssrc, 7276u);
    EXPECT_STREQ(voice->server_ip, "203.0.113.9");
    EXPECT_EQ(voice->server_port, 50001);
    EXPECT_TRUE(logs.has("voice: Ready, ssrc=7276 ip=203.0.113.9 port=50001"));

    // Keys in another order and an SSRC above 2^31 read the same way.
    ASSERT_EQ(dispatch(voice.get(),
                       R"({"d":{"port":4,"ip":"10.1.2.3","ssrc":4000000000},"seq":3,"op":2})"),
              VL_OK);
    // 4000000000 is above 2147483647 and would turn negative in a signed 32-bit field; it fits an
    // unsigned one.
    EXPECT_EQ(voice->ssrc, 4000000000u);
    // The sequence number sits beside "op" at the top level, not inside "d", and is taken from
    // there wherever it stands among the keys.
    EXPECT_EQ(voice->last_seq, 3);
}

// Each row runs on a fresh engine: the result, a log line it must leave
// (empty: none required) and what it must or must not change.
TEST(VoiceEngine, DispatcherSurvivesMissingKeysAndWrongTypes) {
    using check_fn = std::function<void(vl_voice *)>;
    const check_fn nothing = [](vl_voice *) {};
    // Several failing Ready rows carry a valid ssrc of 5 and a bad ip or port. That the field
    // still reads 0 shows that a Ready is checked whole before any of it is stored.
    const check_fn no_ssrc = [](vl_voice *v) { EXPECT_EQ(v->ssrc, 0u); };
    const check_fn no_key = [](vl_voice *v) { EXPECT_EQ(v->has_key, 0); };
    // A complete key, so that the rows about a missing or wrong mode fail for the mode alone. One
    // row cuts off its opening bracket and puts [1,2,"3", in front: 35 elements of which 34 are
    // numbers, and the single string is enough to refuse the key.
    const std::string key = secret_key_json(32);
    // The rows follow one pattern. A message without a numeric op is logged and skipped with
    // VL_OK; a known op that lacks a value the connect depends on (Ready, Session Description,
    // Hello) gives VL_ERR; for the other ops odd data is passed over with VL_OK. An absent or
    // wrongly typed transition ID counts as -1 in op 21, which keeps it apart from 0, the value
    // that executes at once.
    struct {
        std::string text;
        vl_result result;
        std::string line;
        check_fn check;
    } cases[] = {
        {"not json {", VL_OK, "voice: WS text message without op", nothing},
        {"", VL_OK, "voice: WS text message without op", nothing},
        {R"({"d":{"ssrc":5}})", VL_OK, "voice: WS text message without op", no_ssrc},
        {R"({"op":"2","d":{"ssrc":5,"ip":"1.2.3.4","port":1}})", VL_OK,
         "voice: WS text message without op", no_ssrc},
        {R"([2,{"ssrc":5}])", VL_OK, "voice: WS text message without op", no_ssrc},
        {R"({"op":2})", VL_ERR, "voice: Ready missing ssrc", no_ssrc},
        {R"({"op":2,"d":[1,2]})", VL_ERR, "voice: Ready missing ssrc", no_ssrc},
        {R"({"op":2,"d":{"ssrc":"7276","ip":"1.2.3.4","port":1}})", VL_ERR,
         "voice: Ready missing ssrc", no_ssrc},
        {R"({"op":2,"d":{"ssrc":-1,"ip":"1.2.3.4","port":1}})", VL_ERR, "voice: Ready missing ssrc",
         no_ssrc},
        {R"({"op":2,"d":{"ssrc":5,"ip":7,"port":1}})", VL_ERR, "voice: Ready missing ip", no_ssrc},
        {R"({"op":2,"d":{"ssrc":5,"ip":"1.2.3.4","port":"1"}})", VL_ERR,
         "voice: Ready missing port", no_ssrc},
        {R"({"op":4,"d":{"secret_key":)" + key + "}}", VL_ERR,
         "voice: Session Description missing mode", no_key},
        {R"({"op":4,"d":{"mode":"aead_aes256_gcm_rtpsize","secret_key":)" + key + "}}", VL_ERR,
         "voice: unexpected encryption mode: aead_aes256_gcm_rtpsize", no_key},
        {R"({"op":4,"d":{"mode":"aead_xchacha20_poly1305_rtpsize","secret_key":)" +
             secret_key_json(31) + "}}",
         VL_ERR, "voice: Session Description missing secret_key", no_key},
        {R"({"op":4,"d":{"mode":"aead_xchacha20_poly1305_rtpsize","secret_key":"abc"}})", VL_ERR,
         "voice: Session Description missing secret_key", no_key},
        {R"({"op":4,"d":{"mode":"aead_xchacha20_poly1305_rtpsize","secret_key":[1,2,"3",)" +
             secret_key_json(32).substr(1) + "}}",
         VL_ERR, "voice: Session Description missing secret_key", no_key},
        {R"({"op":8,"d":{}})", VL_ERR, "voice: Hello missing heartbeat_interval",
         [](vl_voice *v) { EXPECT_EQ(v->heartbeat_interval_ms, 0u); }},
        {R"({"op":8,"d":{"heartbeat_interval":"41250"}})", VL_ERR,
         "voice: Hello missing heartbeat_interval", nothing},
        {R"({"op":8,"d":{"heartbeat_interval":1e300}})", VL_OK, "",
         [](vl_voice *v) { EXPECT_GE(v->heartbeat_interval_ms, 1000u); }},
        {R"({"op":6,"d":12345,"seq":12})", VL_OK, "",
         [](vl_voice *v) { EXPECT_EQ(v->last_seq, 12); }},
        {R"({"op":6,"seq":-3})", VL_OK, "", [](vl_voice *v) { EXPECT_EQ(v->last_seq, -1); }},
        {R"({"op":6,"seq":"4"})", VL_OK, "", [](vl_voice *v) { EXPECT_EQ(v->last_seq, -1); }},
        {R"({"op":9})", VL_OK, "voice: session resumed", nothing},
        {R"({"op":99,"d":null})", VL_OK, "voice: unhandled op 99", nothing},
        {R"({"op":5,"d":{"speaking":1,"user_id":"42"}})", VL_OK, "",
         [](vl_voice *v) { EXPECT_TRUE(user_ids(v).empty()); }},
        {R"({"op":5,"d":"x"})", VL_OK, "", nothing},
        {R"({"op":11,"d":{"user_ids":["5",6,null,"7",{"a":1}]}})", VL_OK, "",
         [](vl_voice *v) {
             // Of the five elements only the strings count: the number 6, the null and the object
             // are skipped one by one, and the entries after them are still read.
             EXPECT_EQ(user_ids(v), (std::vector<std::string>{"5", "7"}));
         }},
        {R"({"op":11,"d":{"user_ids":"5"}})", VL_OK, "",
         [](vl_voice *v) { EXPECT_TRUE(user_ids(v).empty()); }},
        {R"({"op":13,"d":{"user_id":12}})", VL_OK, "", nothing},
        {R"({"op":13})", VL_OK, "", nothing},
        {R"({"op":21})", VL_OK, "voice: DAVE Prepare Transition (ver=-1 tid=-1)", nothing},
        {R"({"op":21,"d":{"protocol_version":"0","transition_id":0}})", VL_OK,
         "voice: transition_id=0 — executing immediately",
         [](vl_voice *v) { EXPECT_EQ(v->dave_active, 1); }},
        {R"({"op":22,"d":{"transition_id":[]}})", VL_OK, "voice: DAVE Execute Transition (tid=0)",
         [](vl_voice *v) { EXPECT_EQ(v->dave_active, 0) << "no session yet"; }},
        {R"({"op":24,"d":7})", VL_OK, "voice: DAVE Prepare Epoch — re-initializing for new epoch",
         nothing},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        voice_ptr voice = make_voice();
        // Created after the engine, so that messages from its creation cannot satisfy a row's
        // expected line.
        log_capture logs;
        // An EXPECT rather than an ASSERT: after a wrong result the log line and the engine's
        // state are still checked, which tells more about what happened.
        EXPECT_EQ(dispatch(voice.get(), c.text), c.result);
        if (!c.line.empty()) {
            EXPECT_TRUE(logs.has(c.line));
        }
        c.check(voice.get());
    }
}

// The key here has 33 elements and is accepted with its first 32, whereas the dispatcher's table
// has one of 31 that is refused: 32 is the least the engine takes, and surplus elements are
// ignored.
TEST(VoiceEngine, SessionDescriptionKeyAndDaveVersion) {
    voice_ptr voice = make_voice();
    log_capture logs;
    const std::string with_dave = R"({"op":4,"d":{"mode":"aead_xchacha20_poly1305_rtpsize",)"
                                  R"("secret_key":)" +
                                  secret_key_json(33) + R"(,"dave_protocol_version":1}})";
    ASSERT_EQ(dispatch(voice.get(), with_dave), VL_OK);
    EXPECT_EQ(voice->has_key, 1);
    // Element i must be 200 + i % 50, so the stored key runs from 200 to 231 and the 33rd element,
    // 232, is not part of it.
    for (int i = 0; i < 32; i++)
        EXPECT_EQ(voice->secret_key[i], 200 + i % 50) << i;
    EXPECT_EQ(voice->dave_protocol_version, 1);
    EXPECT_TRUE(logs.has("voice: Session Description received"));
    EXPECT_TRUE(logs.has("voice: Session Description: dave_protocol_version=1"));
    EXPECT_TRUE(logs.has(
        "voice: Session Description: mode=aead_xchacha20_poly1305_rtpsize key=<redacted>"));
    // This is the start of the key as it stands in the JSON, so logging the raw message would be
    // caught as well as logging the parsed key.
    EXPECT_FALSE(logs.contains("200,201")) << "the key reached the log";

    // A later one without the version turns DAVE off.
    ASSERT_EQ(dispatch(voice.get(), R"({"op":4,"d":{"mode":"aead_xchacha20_poly1305_rtpsize",)"
                                    R"("secret_key":)" +
                                        secret_key_json(32) + "}}"),
              VL_OK);
    EXPECT_EQ(voice->dave_protocol_version, 0);
}

TEST(VoiceEngine, RecognisedUsers) {
    voice_ptr voice = make_voice();
    log_capture logs;
    constexpr int MAX = VOICE_DAVE_USERS_MAX;
    static_assert(MAX >= 100, "a call of 100 members is recognised whole");
    // Six more than the table holds. The IDs are consecutive numbers, so the entry at index i can
    // be worked out as 100000 + i.
    for (int i = 0; i < MAX + 6; i++)
        voice__dave_add_user(voice.get(), std::to_string(100000 + i).c_str());
    voice__dave_add_user(voice.get(), "100000"); // already there
    voice__dave_add_user(voice.get(), "");
    voice__dave_add_user(voice.get(), nullptr);
    // Passing null for the list asks for the count alone. It stays at the table's size after the
    // surplus adds, the duplicate, the empty string and the null.
    EXPECT_EQ(vl_voice_get_user_ids(voice.get(), nullptr), MAX);
    EXPECT_EQ(logs.count(VLR_LOG_DEBUG, "voice: DAVE recognized user"), MAX)
        << "those past the table are dropped without a message";

    const std::string last = std::to_string(100000 + MAX - 1);
    // One removal from near the start and one from the very end: the first has to close a gap, the
    // second has nothing behind it to move. The unknown ID after them must change neither the list
    // nor the count.
    voice__dave_remove_user(voice.get(), "100001");
    voice__dave_remove_user(voice.get(), last.c_str());
    voice__dave_remove_user(voice.get(), "5555"); // unknown
    const char **ids = nullptr;
    ASSERT_EQ(vl_voice_get_user_ids(voice.get(), &ids), MAX - 2);
    std::vector<std::string> expect;
    // Builds the order expected after the removals: 100000, 100002, 100003 and so on up to 100000
    // + MAX - 2. The list keeps the order of arrival, so filling a gap with the last entry would
    // fail here.
    for (int i = 0; i < MAX - 1; i++)
        if (i != 1) expect.push_back(std::to_string(100000 + i));
    for (int i = 0; i < MAX - 2; i++)
        EXPECT_EQ(ids[i], expect[(size_t)i]) << i;
    EXPECT_TRUE(logs.has("voice: DAVE removed user " + last + " (" + std::to_string(MAX - 2) +
                         " remaining)"));

    // A long ID is kept to 31 characters and recognised as such.
    std::string long_id(40, '7');
    // Fits because the two removals freed two places, and goes to the end of the list at index MAX
    // - 2. All 40 characters are the same digit, so the length is what the comparison tests.
    voice__dave_add_user(voice.get(), long_id.c_str());
    ASSERT_EQ(vl_voice_get_user_ids(voice.get(), &ids), MAX - 1);
    EXPECT_STREQ(ids[MAX - 2], long_id.substr(0, 31).c_str());
    // A null voice has no users and gives 0 rather than being dereferenced.
    EXPECT_EQ(vl_voice_get_user_ids(nullptr, &ids), 0);
}

TEST(VoiceEngine, DaveBinaryFramesOfAnyLengthWithoutSession) {
    voice_ptr voice = make_voice();
    log_capture logs;
    std::string frame;
    // 25 is the external sender, 27 the proposals, 29 the announced commit and 30 the welcome; 0
    // and 255 are ops the engine does not know.
    for (int op : {25, 27, 29, 30, 0, 255}) {
        // Cutting one 8-byte frame at 0 to 7 bytes covers the empty frame, a header cut short, a
        // header with nothing behind it, half a transition ID, and a complete ID with a little
        // data.
        for (size_t len = 0; len <= 7; len++) {
            frame = bytes({0x12, 0x34, op, 0, 9, 1, 2, 3}).substr(0, len);
            // Reset for each frame; otherwise the 0x1234 left by the frame before would hide
            // whether this one set it.
            voice->last_seq = -1;
            EXPECT_EQ(dave_frame(voice.get(), frame), VL_OK) << op << "/" << len;
            // The sequence number is taken over only once the three header bytes are complete. Its
            // two bytes are big-endian: 0x12, 0x34 reads as 0x1234. A two-byte frame holds the
            // number in full and is still dropped without using it.
            EXPECT_EQ(voice->last_seq, len > 2 ? 0x1234 : -1) << op << "/" << len;
        }
    }
    EXPECT_TRUE(logs.has("voice: DAVE binary frame too short (2 bytes)"));
    EXPECT_TRUE(logs.has("voice: Announce Commit Transition too short"));
    EXPECT_TRUE(logs.has("voice: MLS Welcome too short"));
    EXPECT_TRUE(logs.has("voice: Announce Commit but no DAVE session"));
    EXPECT_TRUE(logs.has("voice: MLS Welcome but no DAVE session"));
    EXPECT_TRUE(logs.has("voice: MLS Proposals but no DAVE session"));
    EXPECT_TRUE(logs.has("voice: unhandled DAVE binary op 255"));
    EXPECT_EQ(voice->external_sender_len, 0u) << "nothing kept without a session";
    EXPECT_EQ(voice->dave_active, 0);
}

// One frame as the scripted server read it, kept with its opcode because the engine mixes text
// messages with binary key packages and the tests check the order across both.
struct ws_frame {
    int opcode;
    std::string payload;
};

// A scripted voice gateway: answers the first heartbeat with `first_reply`
// (a text message, or with `raw` the frames as they are written) and records
// every later frame the engine sends until it closes.
struct recording_gateway {
    // The server's thread writes the frames through a pointer to this object, so the object must
    // stay where it is until that thread has ended. Tests close the client connection and then
    // join the server before they compare.
    test_pki pki;
    tls_test_server server;
    std::mutex mu;
    std::vector<ws_frame> frames;

    bool start(const std::string &first_reply, bool raw = false) {
        make_pki(pki);
        // Built here and copied into the handler, which runs on the server's thread after start()
        // has returned and the caller's string may be gone. With raw set the caller has framed the
        // bytes already, which lets one reply hold several text and binary messages.
        const std::string reply = raw ? first_reply : tls_peer::frame(VL_WS_OP_TEXT, first_reply);
        return server.start(pki.server, [this, reply](tls_peer &peer) {
            if (!peer.accept_upgrade()) return;
            std::string header, payload;
            int opcode = 0;
            bool answered = false;
            while (peer.read_frame(header, payload, opcode) && opcode != VL_WS_OP_CLOSE) {
                // The comma in the search text matters: without it the engine's op 31 messages
                // would match as heartbeats too. The first heartbeat is answered and not recorded,
                // so the recorded frames start with what the engine says in return to the script.
                if (!answered && opcode == VL_WS_OP_TEXT &&
                    payload.find("\"op\":3,") != std::string::npos) {
                    answered = true;
                    peer.write(reply);
                    continue;
                }
                std::lock_guard<std::mutex> lock(mu);
                frames.push_back({opcode, payload});
            }
        });
    }

    // Opens the client side alone, without an engine. The tests put the result into voice->ws, and
    // close it there themselves.
    vl_ws *connect() {
        return vl_ws_connect_ca("localhost", server.port, "/?v=8", nullptr, nullptr,
                                pki.ca_file.c_str());
    }
};

// The connect uses the endpoints' CA bundle, which is read once per process:
// the tests that connect run in processes of their own (ctest).
bool use_test_ca(const test_pki &pki) {
    // Has to run before anything in the process asks for the endpoints. If they were read earlier,
    // the variable comes too late, the paths differ and the caller gets false, which the tests
    // turn into a message instead of a puzzling TLS failure.
    setenv("VLRELAY_CA_FILE", pki.ca_file.c_str(), 1);
    return pki.ca_file == vl_endpoints_get()->ca_file;
}

// Used in both directions: as a message the gateway sends and as the exact text expected from the
// engine. text_op(31, 7) gives {"op":31,"d":{"transition_id":7}}; keys and spacing must match what
// the engine writes.
std::string text_op(int op, int tid) {
    return "{\"op\":" + std::to_string(op) + ",\"d\":{\"transition_id\":" + std::to_string(tid) +
           "}}";
}

// Gateway messages are taken whole up to 1 MiB (a DAVE welcome for a big
// call is tens of kilobytes); a longer one is dropped with a warning rather
// than cut, and the message behind it still comes.
TEST(VoiceEngine, GatewayMessagesUpToTheLimitComeWhole) {
    test_pki pki;
    make_pki(pki);
    tls_test_server server;
    const std::string big(VOICE_WS_MESSAGE_MAX, 'b');
    // One byte over the limit, next to a message of exactly the limit, so that an off-by-one in
    // either direction shows.
    const std::string too_big(VOICE_WS_MESSAGE_MAX + 1, 't');
    std::atomic<bool> done{false};
    ASSERT_TRUE(server.start(pki.server, [&](tls_peer &peer) {
        if (!peer.accept_upgrade()) return;
        // The three frames are written together, so the dropped one sits directly between two good
        // ones. The small message can be read properly only if the oversized payload has been
        // skipped to its last byte.
        peer.write(tls_peer::frame(VL_WS_OP_BINARY, big) +
                   tls_peer::frame(VL_WS_OP_BINARY, too_big) +
                   tls_peer::frame(VL_WS_OP_TEXT, R"({"op":6,"d":{}})"));
        // Keeps the connection open while the client is still reading, up to 500 * 10 ms = 5 s, or
        // less once the test says it is done.
        for (int i = 0; i < 500 && !done; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }));
    voice_ptr voice = make_voice();
    voice->ws =
        vl_ws_connect_ca("localhost", server.port, "/?v=8", nullptr, nullptr, pki.ca_file.c_str());
    ASSERT_TRUE(voice->ws);
    // The limit belongs to the connection and this one was opened by hand, so it has to be set
    // here for the test to apply.
    vl_ws_set_frame_max(voice->ws, VOICE_WS_MESSAGE_MAX);
    log_capture logs;
    std::vector<std::pair<int, size_t>> got; // opcode, length
    auto t0 = std::chrono::steady_clock::now();
    // A return of 0 means that no message is complete yet and the loop asks again; a negative one
    // would mean a lost connection and fails at once. Ten seconds bound the whole wait.
    while (got.size() < 2 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10)) {
        int opcode = 0;
        ssize_t n = voice__gw_recv(voice.get(), &opcode);
        ASSERT_GE(n, 0);
        if (n > 0) got.emplace_back(opcode, (size_t)n);
    }
    done = true;
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], std::make_pair((int)VL_WS_OP_BINARY, big.size()));
    EXPECT_EQ(got[1], std::make_pair((int)VL_WS_OP_TEXT, (size_t)15));
    // Compared as a C string: the short message must be terminated at its own end, although the
    // same buffer held a message of 1 MiB just before.
    EXPECT_STREQ(voice->ws_buf, R"({"op":6,"d":{}})");
    EXPECT_TRUE(logs.contains(VLR_LOG_WARN, "voice: gateway message of 1048577 bytes is above the "
                                            "1048576-byte limit, dropped"));
    // Closed by hand, then set to null, because the engine is destroyed at the end of the test and
    // must not be left with a freed connection.
    vl_ws_close(voice->ws);
    voice->ws = nullptr;
}

// The name labels failures, and connects says both whether the handshake succeeds and how it
// should end in time: early on success, at its limit otherwise.
struct handshake_case {
    const char *name;
    std::string reply; // the gateway's answer to the first heartbeat
    bool connects;
};

// The handshake ends well only with the group's keys, or when the call was
// downgraded to no end-to-end encryption at all: a transition executed
// while the relay is outside the group leaves it deaf and unheard, so the
// wait goes on to its limit and the failure is named.
TEST(VoiceEngine, DaveHandshakeNeedsTheGroupsKeys) {
    // Only one answer lets the call go on: version 0 with transition 0, which is in force at once.
    // The same transition with version 1 promises encryption for which the relay has no keys, and
    // an Execute alone gives it none either.
    const handshake_case cases[] = {
        {"downgrade executed at once", R"({"op":21,"d":{"protocol_version":0,"transition_id":0}})",
         true},
        {"transition executed outside the group", text_op(22, 5), false},
        {"transition to version 1 executed at once",
         R"({"op":21,"d":{"protocol_version":1,"transition_id":0}})", false},
        {"nothing at all", R"({"op":6,"d":{}})", false},
    };
    for (const handshake_case &c : cases) {
        recording_gateway gw;
        ASSERT_TRUE(gw.start(c.reply)) << c.name;
        voice_ptr voice = make_voice();
        voice->ws = gw.connect();
        ASSERT_TRUE(voice->ws) << c.name;
        // What Ready and Session Description would have set, put in by hand so that the handshake
        // can be run as a step of its own.
        voice->dave_protocol_version = 1;
        voice->ssrc = 7276;
        // Shortens the wait for the three rows that run into the limit; the log line and the time
        // checks below are tied to this number.
        voice->dave_handshake_ms = 400;
        voice->state = VOICE_STATE_CONNECTING;
        log_capture logs;
        auto start = std::chrono::steady_clock::now();
        vl_result rc = voice__dave_handshake(voice.get());
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
        EXPECT_EQ(rc == VL_OK, c.connects) << c.name;
        EXPECT_EQ(vl_voice_failure(voice.get()), c.connects ? VOICE_FAIL_NONE : VOICE_FAIL_NO_KEYS)
            << c.name;
        EXPECT_EQ(logs.contains(VLR_LOG_ERROR,
                                "voice: no end-to-end keys for the call within 400 ms, giving up"),
                  !c.connects)
            << c.name;
        EXPECT_FALSE(logs.contains("handshake complete")) << c.name << ": never said without keys";
        // 300 ms is clearly under the limit of 400, so success came from the downgrade and not
        // from the wait running out. The failing rows must use up their time; 380 leaves 20 ms for
        // timer inaccuracy.
        if (c.connects)
            EXPECT_LT(ms, 300) << c.name;
        else
            EXPECT_GE(ms, 380) << c.name;
        // The close must come before the join: the gateway's thread reads until it sees a close or
        // the connection ends, and joining first would wait for it without end.
        vl_ws_close(voice->ws);
        voice->ws = nullptr;
        gw.server.join();
    }
}

// After the handshake: external senders short and long, a commit and a
// welcome that cannot be processed (each answered by op 31 with its
// transition ID and a fresh key package), a new epoch and transitions; then
// the same answers once the connection has gone.
TEST(VoiceEngine, DaveHandshakeRecoveryAndEpochs) {
    recording_gateway gw;
    // A downgrade that takes effect at once is the quickest way out of the handshake, and it
    // leaves the DAVE session in place for the frames sent below.
    ASSERT_TRUE(gw.start(R"({"op":21,"d":{"protocol_version":0,"transition_id":0}})"));
    voice_ptr voice = make_voice();
    voice->ws = gw.connect();
    ASSERT_TRUE(voice->ws);
    voice->dave_protocol_version = 1;
    voice->ssrc = 7276;
    voice->state = VOICE_STATE_CONNECTING; // the handshake is a step of the connect
    log_capture logs;

    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(voice__dave_handshake(voice.get()), VL_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(voice->dave_active, 1);
    ASSERT_NE(voice->dave_session, nullptr);
    EXPECT_NE(voice->dave_encryptor, nullptr);
    // The handshake puts the engine's own user ID on the list, before the gateway has named
    // anybody.
    EXPECT_EQ(user_ids(voice.get()), std::vector<std::string>{"999888777666555444"});
    EXPECT_TRUE(logs.has("voice: DAVE downgraded during the handshake, the call goes on without "
                         "end-to-end encryption"));

    const std::string long_sender(300, '\x5a');
    const std::string short_sender(100, '\x3c');
    // Both senders are answered with a key package, whether kept or not: these are the first two
    // entries of the expected list. Keeping the 100-byte one lets the engine use it again when a
    // recovery or a new epoch restarts the session.
    dave_frame(voice.get(), bytes({0, 1, 25}) + long_sender);
    EXPECT_EQ(voice->external_sender_len, 0u) << "300 bytes are given on, not kept";
    dave_frame(voice.get(), bytes({0, 2, 25}) + short_sender);
    ASSERT_EQ(voice->external_sender_len, 100u);
    EXPECT_EQ(std::string((const char *)voice->external_sender, 100), short_sender);

    // The two bytes after the op are the transition ID, big-endian: 0, 7 is 7 here, and 0x01, 0x02
    // in the next frame is 258. The op 31 answers must name these numbers, not the sequence
    // numbers 3 and 4.
    dave_frame(voice.get(), bytes({0, 3, 29, 0, 7}) + "not a commit");
    dave_frame(voice.get(), bytes({0, 4, 30, 0x01, 0x02}) + "not a welcome");
    dispatch(voice.get(), R"({"op":24,"d":{"protocol_version":1,"epoch":1}})");
    // A transition with an ID other than 0 is answered with op 23, ready to execute. The one after
    // it has ID 0, takes effect at once and gets no answer, so it leaves no entry in the expected
    // list.
    dispatch(voice.get(), R"({"op":21,"d":{"protocol_version":1,"transition_id":7}})");
    dispatch(voice.get(), R"({"op":21,"d":{"protocol_version":1,"transition_id":0}})");
    // A commit with an ID and no data behind it. It is long enough as a frame, so it goes to
    // processing, fails there and is recovered like a garbage one.
    dave_frame(voice.get(), bytes({0, 5, 29, 0, 11})); // an empty commit
    EXPECT_EQ(voice->last_seq, 5);
    EXPECT_EQ(voice->external_sender_len, 100u) << "kept through the restarts";
    EXPECT_TRUE(logs.has("voice: MLS commit processing failed"));
    EXPECT_TRUE(logs.has("voice: daveSessionProcessWelcome returned NULL"));

    // A connection that has gone takes none of the answers: each failed send
    // is logged, nothing reaches the server, and the call goes on.
    voice->ws->connected = 0;
    // Sending fails, yet the result is VL_OK: a lost answer is logged and does not count as a bad
    // message. The commit below is the fourth recovery of this test, just inside the limit of four
    // a minute; a further one would be held back rather than attempted.
    EXPECT_EQ(dispatch(voice.get(), text_op(21, 9)), VL_OK);
    EXPECT_EQ(dave_frame(voice.get(), bytes({0, 6, 29, 0, 12}) + "not a commit"), VL_OK);
    EXPECT_TRUE(logs.contains(VLR_LOG_ERROR, "voice: failed to send DAVE op 23 (tid=9)"));
    EXPECT_TRUE(logs.contains(VLR_LOG_ERROR, "voice: failed to send DAVE op 31 (tid=12)"));
    EXPECT_TRUE(logs.contains(VLR_LOG_ERROR, "voice: failed to send DAVE binary op 26"));

    vl_ws_close(voice->ws);
    voice->ws = nullptr;
    gw.server.join();

    // Negative, so it cannot be confused with the number of a text op in the same list. Key
    // packages are fresh each time, so only their first bytes can be compared, not a fixed text.
    const int KP = -26; // a key package: binary op 26
    // In order: one key package for each external sender, then op 31 and a key package for the
    // commit, the same for the welcome, a key package for the new epoch, op 23 for transition 7,
    // and op 31 with a key package for the empty commit. Nothing sent after the connection was
    // marked as gone may appear.
    const std::vector<std::pair<int, std::string>> expect = {
        {KP, ""},
        {KP, ""},
        {31, text_op(31, 7)},
        {KP, ""},
        {31, text_op(31, 258)},
        {KP, ""},
        {KP, ""},
        {23, text_op(23, 7)},
        {31, text_op(31, 11)},
        {KP, ""},
    };
    std::lock_guard<std::mutex> lock(gw.mu);
    ASSERT_EQ(gw.frames.size(), expect.size());
    std::set<std::string> key_packages;
    for (size_t i = 0; i < expect.size(); i++) {
        const ws_frame &f = gw.frames[i];
        if (expect[i].first == KP) {
            ASSERT_EQ(f.opcode, VL_WS_OP_BINARY) << i;
            // op 26, then a bare KeyPackage: MLS 1.0, ciphersuite 2.
            EXPECT_EQ(f.payload.substr(0, 5), bytes({26, 0, 1, 0, 2})) << i;
            // The insertion reports false when the same bytes were seen before, which catches a
            // key package that is sent twice.
            EXPECT_TRUE(key_packages.insert(f.payload).second) << "key package reused at " << i;
        } else {
            EXPECT_EQ(f.opcode, VL_WS_OP_TEXT) << i;
            EXPECT_EQ(f.payload, expect[i].second) << i;
        }
    }
}

// A voice server that sends garbage commits, welcomes and external senders
// over and over gets at most 4 recoveries (op 31) and 8 key packages a
// minute, and a bounded log; a recovery held back is made once the next
// minute has started, for the latest transition that failed.
TEST(VoiceEngine, DaveAnswersToGarbageAreLimitedPerMinute) {
    recording_gateway gw;
    // A downgrade ends the handshake at once and leaves the session in place.
    ASSERT_TRUE(gw.start(R"({"op":21,"d":{"protocol_version":0,"transition_id":0}})"));
    voice_ptr voice = make_voice();
    voice->ws = gw.connect();
    ASSERT_TRUE(voice->ws);
    voice->dave_protocol_version = 1;
    voice->ssrc = 7276;
    voice->state = VOICE_STATE_CONNECTING;
    ASSERT_EQ(voice__dave_handshake(voice.get()), VL_OK);
    log_capture logs;

    // This first sender costs one key package and the four recoveries below four more, which makes
    // five. The 20 senders at the end then get the last three of the eight allowed.
    dave_frame(voice.get(), bytes({0, 1, 25}) + std::string(100, '\x3c'));
    for (int i = 0; i < 80; i++) {
        // The IDs tell the two kinds apart: commits use 0x100 + i and welcomes 0x200 + i. The four
        // recoveries of the first minute therefore go to 0x100, 0x200, 0x101 and 0x201, and the
        // last failure of the loop is the welcome 0x200 + 79 = 0x24F.
        dave_frame(voice.get(), bytes({0, 2, 29, 1, i}) + "not a commit");
        dave_frame(voice.get(), bytes({0, 3, 30, 2, i}) + "not a welcome");
    }
    for (int i = 0; i < 20; i++)
        dave_frame(voice.get(), bytes({0, 4, 25}) + std::string(100, '\x3c'));
    int loud = 0;
    {
        // The capture's own lock, held just for the count. Lower levels are more severe, so this
        // adds up warnings and errors.
        std::lock_guard<std::mutex> lock(logs.mu);
        for (int level : logs.levels)
            loud += level <= VLR_LOG_WARN;
    }
    // 80 commits, 80 welcomes and 20 senders make 180 frames; one warning for each would be far
    // over the bound.
    EXPECT_LE(loud, 40) << "warnings and errors for 180 garbage frames";
    EXPECT_TRUE(logs.contains("held back (at most 4 a minute)"));

    // Within the minute the poll makes nothing; once it is over, the one
    // recovery held back, for the last welcome that failed (tid 0x24F).
    voice__dave_poll(voice.get(), vl_now_ms());
    // Moves the start of the counted minute into the past instead of waiting for it. The first
    // poll after that finds the minute over and sends the recovery held back; the second shows
    // that it is sent once and then forgotten.
    voice->dave_limits.minute_start_ms -= 60000;
    voice__dave_poll(voice.get(), vl_now_ms());
    voice__dave_poll(voice.get(), vl_now_ms());
    vl_ws_close(voice->ws);
    voice->ws = nullptr;
    gw.server.join();

    std::vector<std::string> recoveries;
    int key_packages = 0;
    // Read without the lock, which the join above allows: the thread that fills the list has
    // ended.
    for (const ws_frame &f : gw.frames) {
        if (f.opcode == VL_WS_OP_TEXT && f.payload.rfind(R"({"op":31,)", 0) == 0)
            recoveries.push_back(f.payload);
        key_packages += f.opcode == VL_WS_OP_BINARY && f.payload[0] == 26;
    }
    ASSERT_EQ(recoveries.size(), 5u) << "4 in the first minute, the held one in the next";
    EXPECT_EQ(recoveries[0], text_op(31, 0x100));
    // Of the 156 recoveries held back only the latest is made up for. The ones before it were
    // replaced as further commits and welcomes failed.
    EXPECT_EQ(recoveries[4], text_op(31, 0x24F));
    EXPECT_EQ(key_packages, 9) << "8 in the first minute, the recovery's in the next";
}

// Transitions and epochs have one handler each: what the engine sends for
// them, and whether the group's keys go into use, is the same during the
// connect's handshake as during the call. Each script is played once as the
// handshake's messages and once after a handshake that ended without the
// group's keys (an Execute Transition, then its short limit); only the
// downgrade ends the handshake well, the others wait out its limit.
TEST(VoiceEngine, DaveTransitionsAreHandledAlikeAtEveryStage) {
    // A complete external sender frame: sequence 1, op 25 and 40 bytes of filler. In the script it
    // gets the prefix "b:", which marks it as binary and is cut off before sending.
    const std::string sender = bytes({0, 1, 25}) + std::string(40, '\x21');
    const int KP = -26;
    // sent lists what the engine must answer, in order. The first heartbeat is not in it, since
    // the gateway uses that one as its cue and does not record it.
    struct row {
        const char *name;
        std::vector<std::string> script; // "b:" binary frames, the rest text
        std::vector<std::pair<int, std::string>> sent;
        bool passthrough; // a speaker's decryptor then takes frames in the clear
    } rows[] = {
        {"Prepare Epoch before any external sender", {text_op(24, 0), text_op(22, 0)}, {}, false},
        {"Prepare Epoch after the external sender",
         {"b:" + sender, R"({"op":24,"d":{"protocol_version":1,"epoch":1}})", text_op(22, 0)},
         {{KP, ""}, {KP, ""}},
         false},
        {"Prepare Transition, then Execute",
         {R"({"op":21,"d":{"protocol_version":1,"transition_id":7}})", text_op(22, 7)},
         {{23, text_op(23, 7)}},
         false},
        {"Prepare Transition 0 executes at once",
         {R"({"op":21,"d":{"protocol_version":1,"transition_id":0}})"},
         {},
         false},
        {"a downgrade to version 0",
         {R"({"op":21,"d":{"protocol_version":0,"transition_id":3}})", text_op(22, 3)},
         {{23, text_op(23, 3)}},
         true},
    };
    for (const auto &r : rows) {
        // In the second pass the handshake gets nothing but an Execute Transition and runs into
        // its 200 ms limit; the row's script then goes in message by message through the gateway
        // handler.
        for (bool in_handshake : {true, false}) {
            SCOPED_TRACE(std::string(r.name) + (in_handshake ? ", handshake" : ", call"));
            std::string script;
            for (const std::string &m :
                 in_handshake ? r.script : std::vector<std::string>{text_op(22, 0)})
                script += m.rfind("b:", 0) == 0 ? tls_peer::frame(VL_WS_OP_BINARY, m.substr(2))
                                                : tls_peer::frame(VL_WS_OP_TEXT, m);
            recording_gateway gw;
            // Raw, because a script can mix binary and text frames and go out as one write.
            ASSERT_TRUE(gw.start(script, true));
            voice_ptr voice = make_voice();
            voice->ws = gw.connect();
            ASSERT_TRUE(voice->ws);
            voice->dave_protocol_version = 1;
            voice->ssrc = 7276;
            voice->state = VOICE_STATE_CONNECTING;
            // A speaker whose decryptor exists before the group does.
            voice_speaker *slot = voice__rx_speaker_alloc(voice.get(), 555);
            ASSERT_NE(slot, nullptr);
            safe_strcpy(slot->user_id, "4242");
            // Created before any transition, so the downgrade has to reach decryptors that exist
            // already and not just set a flag for those made later.
            slot->decryptor = daveDecryptorCreate();
            voice->dave_handshake_ms = 200;
            // Success needs both: the script arriving while the handshake waits, and that script
            // being the downgrade.
            EXPECT_EQ(voice__dave_handshake(voice.get()) == VL_OK, in_handshake && r.passthrough);
            if (!in_handshake) {
                for (const std::string &m : r.script) {
                    bool binary = m.rfind("b:", 0) == 0;
                    std::string body = binary ? m.substr(2) : m;
                    // This entry takes the opcode as well, so a script's binary and text messages
                    // pass through the same choice of handler as received ones.
                    ASSERT_EQ(voice__gw_handle_message(voice.get(),
                                                       binary ? VL_WS_OP_BINARY : VL_WS_OP_TEXT,
                                                       body.data(), body.size()),
                              VL_OK);
                }
            }
            EXPECT_EQ(voice->dave_active, 1);
            // Five plain bytes without any DAVE framing. Decryption returns 0 for them only if the
            // decryptor lets unencrypted frames through, which makes the downgrade's effect
            // visible from outside.
            const uint8_t clear[] = {0xFC, 0x01, 0x02, 0x03, 0x04};
            uint8_t out[64];
            size_t out_len = 0;
            EXPECT_EQ(daveDecryptorDecrypt(slot->decryptor, DAVE_MEDIA_AUDIO, clear, sizeof clear,
                                           out, sizeof out, &out_len) == 0,
                      r.passthrough);
            vl_ws_close(voice->ws);
            voice->ws = nullptr;
            gw.server.join();

            std::lock_guard<std::mutex> lock(gw.mu);
            ASSERT_EQ(gw.frames.size(), r.sent.size());
            std::set<std::string> key_packages;
            for (size_t i = 0; i < r.sent.size(); i++) {
                const ws_frame &f = gw.frames[i];
                if (r.sent[i].first == KP) {
                    ASSERT_EQ(f.opcode, VL_WS_OP_BINARY) << i;
                    EXPECT_EQ(f.payload.substr(0, 1), bytes({26})) << i;
                    EXPECT_TRUE(key_packages.insert(f.payload).second)
                        << "the new epoch's key package is a new one, at " << i;
                } else {
                    EXPECT_EQ(f.opcode, VL_WS_OP_TEXT) << i;
                    EXPECT_EQ(f.payload, r.sent[i].second) << i;
                }
            }
        }
    }
}

// A leave while the connect waits: the connect gives up at its next read,
// well within a second, wherever it waits. The voice token reaches the
// server and never the log.
TEST(VoiceEngine, StopEndsAConnectInProgress) {
    test_pki pki;
    make_pki(pki);
    ASSERT_TRUE(use_test_ca(pki))
        << "the endpoints were read before this test; run it in a process of its own (ctest)";

    enum stage { BEFORE_CONNECT, IN_TLS_HANDSHAKE, WAITING_FOR_HELLO, WAITING_FOR_READY };
    // Each stage gets its own server, engine and log, so a stop remembered from one round cannot
    // end the next one.
    for (stage at : {BEFORE_CONNECT, IN_TLS_HANDSHAKE, WAITING_FOR_HELLO, WAITING_FOR_READY}) {
        SCOPED_TRACE(at);
        // The TLS handshake waits on a listener that takes the connection
        // and never answers (its budget is 10 s).
        int silent = -1;
        if (at == IN_TLS_HANDSHAKE) {
            silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // The port stays 0, so the system picks a free one; it is read back with getsockname
            // further down.
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(bind(silent, (sockaddr *)&addr, sizeof addr), 0);
            ASSERT_EQ(listen(silent, 4), 0);
        }
        tls_test_server server;
        std::atomic<bool> reached{false};
        std::string identify;
        ASSERT_TRUE(server.start(pki.server, [&](tls_peer &peer) {
            if (!peer.accept_upgrade()) return;
            if (at == IN_TLS_HANDSHAKE) return; // only the release below reaches it
            if (at == WAITING_FOR_READY) {
                // Sent in this one stage. In WAITING_FOR_HELLO the server stays silent after the
                // upgrade, which leaves the engine waiting for its first message.
                peer.write(
                    tls_peer::frame(VL_WS_OP_TEXT, R"({"op":8,"d":{"heartbeat_interval":41250}})"));
                // Reading the Identify proves that the engine has handled the Hello and now waits
                // for the Ready. The text is written by the server's thread and compared after the
                // join.
                identify = peer.read_text();
            }
            reached = true;
            std::string header, payload;
            int opcode = 0;
            while (peer.read_frame(header, payload, opcode) && opcode != VL_WS_OP_CLOSE) {
            }
        }));
        std::vector<int> states;
        vl_voice_callbacks cb{};
        // A lambda without captures converts to the plain function pointer the callback struct
        // needs; the vector travels through user_data. It is filled on the connecting thread and
        // read once that thread has been joined.
        cb.on_state = [](void *user, int state) {
            static_cast<std::vector<int> *>(user)->push_back(state);
        };
        cb.user_data = &states;
        int port = server.port;
        if (silent >= 0) {
            sockaddr_in addr{};
            socklen_t len = sizeof addr;
            getsockname(silent, (sockaddr *)&addr, &len);
            port = ntohs(addr.sin_port);
        }
        std::string endpoint = "localhost:" + std::to_string(port);
        voice_ptr voice = make_voice(endpoint.c_str(), &cb);
        log_capture logs;

        int result = 1;
        // Stays zero when the stop comes before the connect, so that case passes the time check
        // below without having been measured.
        std::chrono::steady_clock::duration took{};
        if (at == BEFORE_CONNECT || at == IN_TLS_HANDSHAKE) {
            // Nothing reaches the scripted server: release it.
            vl_ws_close(vl_ws_connect_ca("localhost", server.port, "/", nullptr, nullptr,
                                         pki.ca_file.c_str()));
        }
        if (at == BEFORE_CONNECT) {
            // The stop comes first and must be remembered: the connect that follows fails without
            // reporting any state, not even CONNECTING.
            vl_voice_stop(voice.get());
            result = vl_voice_connect(voice.get());
            EXPECT_TRUE(states.empty());
        } else {
            std::thread runner([&] { result = vl_voice_connect(voice.get()); });
            // Set by hand, because in this stage the engine talks to the silent listener and the
            // scripted server cannot tell how far it has come.
            if (at == IN_TLS_HANDSHAKE) reached = true;
            for (int i = 0; i < 500 && !reached; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_TRUE(reached);
            // Gives the engine time to settle into the wait meant by the stage; the server's flag
            // says only that its own side got there.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            auto stopped = std::chrono::steady_clock::now();
            vl_voice_stop(voice.get());
            runner.join();
            took = std::chrono::steady_clock::now() - stopped;
            // CONNECTING is the one state reported. The return to IDLE can be read from
            // voice->state below but reaches no callback.
            EXPECT_EQ(states, std::vector<int>{VOICE_STATE_CONNECTING});
            EXPECT_TRUE(logs.has("voice: connect stopped"));
        }
        server.join();
        if (silent >= 0) close(silent);
        EXPECT_EQ(result, VL_ERR);
        EXPECT_LT(took, std::chrono::milliseconds(500));
        EXPECT_EQ(voice->state.load(), VOICE_STATE_IDLE);
        EXPECT_EQ(voice->ws, nullptr);
        EXPECT_FALSE(logs.contains("timed out")) << "gave up by the clock, not the stop";
        EXPECT_FALSE(logs.contains(TOKEN));
        if (at == WAITING_FOR_READY) {
            // The whole message is compared, so the order of keys and the absence of spaces count.
            // It also shows that the token is sent in full while the log has just the redacted
            // line.
            EXPECT_EQ(identify,
                      std::string(R"({"op":0,"d":{"server_id":"111222333444555666",)") +
                          R"("user_id":"999888777666555444","session_id":"session-abc",)" +
                          R"("token":")" + TOKEN + R"(","max_dave_protocol_version":1}})");
            EXPECT_TRUE(logs.has("voice: Hello, heartbeat interval=41250ms (sending every "
                                 "30937ms)"));
            EXPECT_TRUE(logs.has("voice:   token=<redacted>"));
        }
    }
}

// A voice UDP server on loopback: answers IP discovery and keeps every
// datagram the engine sends.
struct udp_voice_server {
    // The socket is bound and its timeout set before the thread starts, so the thread finds both
    // in place; after that only done and the datagram list, under its lock, are shared with the
    // test.
    int fd = -1;
    int port = 0;
    std::thread thread;
    std::atomic<bool> done{false};
    std::mutex mu;
    std::vector<std::string> datagrams; // the discovery request first

    bool start() {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || bind(fd, (sockaddr *)&addr, sizeof addr) != 0) return false;
        socklen_t len = sizeof addr;
        getsockname(fd, (sockaddr *)&addr, &len);
        port = ntohs(addr.sin_port);
        // 50000 microseconds: the receive gives up 20 times a second so that the loop can look at
        // done, and the destructor does not hang on a quiet socket.
        timeval tv{0, 50000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        thread = std::thread([this] {
            while (!done) {
                char buf[2048];
                sockaddr_in from{};
                socklen_t from_len = sizeof from;
                ssize_t n = recvfrom(fd, buf, sizeof buf, 0, (sockaddr *)&from, &from_len);
                if (n <= 0) continue;
                bool first;
                {
                    std::lock_guard<std::mutex> lock(mu);
                    // Must be read before the datagram is added, since the list is not empty
                    // afterwards.
                    first = datagrams.empty();
                    datagrams.emplace_back(buf, (size_t)n);
                }
                // Only the first datagram, and only at the size of a discovery request, gets an
                // answer; everything else is just kept.
                if (!first || n != 74) continue;
                // The answer has the request's size: type 2 and length 70 make 4 bytes, the SSRC
                // copied from the request 4, the address padded with zeros 64, and the port 2,
                // together 74. The port bytes 0xD4, 0x31 are 212 * 256 + 49 = 54321.
                std::string answer = bytes({0, 2, 0, 70}) + std::string(buf + 4, 4);
                std::string ip = "198.51.100.7";
                ip.resize(64, '\0');
                answer += ip + bytes({0xD4, 0x31}); // port 54321
                sendto(fd, answer.data(), answer.size(), 0, (sockaddr *)&from, from_len);
            }
        });
        return true;
    }

    ~udp_voice_server() {
        // The order matters: the flag ends the loop, the join waits for it, and only then is the
        // socket closed, so the thread cannot receive on a descriptor that is gone.
        done = true;
        if (thread.joinable()) thread.join();
        if (fd >= 0) close(fd);
    }
};

// Reads four big-endian bytes without checking the length, so callers test the datagram's size
// first. The SSRC is at offset 4 in the discovery request and at offset 8 in the media packets.
uint32_t ssrc_at(const std::string &d, size_t at) {
    return vl_load_be32(d.data() + at);
}

// The whole connect sequence against a gateway that speaks like the
// service (its Ready names video SSRCs first), then polls: the relay's
// discovery request and every packet it sends carry its own SSRC, the
// messages it sends are as the service expects, a speaker the gateway
// announces becomes a recognised user, and a stop ends the polling without
// closing anything.
TEST(VoiceEngine, ConnectsWithTheServicesMessagesAndPolls) {
    test_pki pki;
    make_pki(pki);
    ASSERT_TRUE(use_test_ca(pki))
        << "the endpoints were read before this test; run it in a process of its own (ctest)";
    udp_voice_server udp;
    ASSERT_TRUE(udp.start());
    std::string ready = REAL_READY;
    // The captured Ready names an address that leads nowhere here; address and port are swapped
    // for those of the UDP server, and the rest, including the video SSRCs, stays as the service
    // sends it. The counts 11 and 5 are the lengths of the replaced texts.
    ready.replace(ready.find("203.0.113.9"), 11, "127.0.0.1");
    ready.replace(ready.find("50001"), 5, std::to_string(udp.port));

    tls_test_server server;
    // Filled by the server's thread and compared after server.join(), hence no lock.
    std::vector<std::string> texts; // everything the relay sent, in order
    ASSERT_TRUE(server.start(pki.server, [&](tls_peer &peer) {
        if (!peer.accept_upgrade()) return;
        peer.write(tls_peer::frame(VL_WS_OP_TEXT, R"({"op":8,"d":{"heartbeat_interval":41250}})"));
        texts.push_back(peer.read_text());                                 // Identify
        peer.write(tls_peer::frame(VL_WS_OP_TEXT, R"({"op":6,"seq":1})")); // handled while waiting
        peer.write(tls_peer::frame(VL_WS_OP_TEXT, ready));
        texts.push_back(peer.read_text()); // Select Protocol
        // No dave_protocol_version in this one, so DAVE stays off and no key exchange is part of
        // this connect.
        peer.write(tls_peer::frame(
            VL_WS_OP_TEXT, R"({"op":4,"seq":2,"d":{"mode":"aead_xchacha20_poly1305_rtpsize",)"
                           R"("secret_key":)" +
                               secret_key_json(32) + "}}"));
        // Written right behind the Session Description but left for the polls: the heartbeat that
        // ends the connect still acknowledges sequence 2.
        peer.write(tls_peer::frame(VL_WS_OP_TEXT, R"({"op":5,"seq":3,"d":{"ssrc":555,"speaking":1,)"
                                                  R"("user_id":"4242"}})"));
        std::string header, payload;
        int opcode = 0;
        while (peer.read_frame(header, payload, opcode) && opcode != VL_WS_OP_CLOSE)
            if (opcode == VL_WS_OP_TEXT) texts.push_back(payload);
    }));

    struct seen {
        std::vector<int> states;
    } seen;
    vl_voice_callbacks cb{};
    cb.on_state = [](void *user, int state) {
        static_cast<struct seen *>(user)->states.push_back(state);
    };
    cb.user_data = &seen;
    // With the scheme in front, to take the stripping through a real connect as well.
    std::string endpoint = "wss://localhost:" + std::to_string(server.port);
    voice_ptr voice = make_voice(endpoint.c_str(), &cb);
    vl_voice_set_mac_peer(voice.get(), "127.0.0.1");
    // The setting takes no voice argument, so it is not tied to this engine; it is called again
    // with -1 once the engine has disconnected.
    voice__mac_set_port(0);
    log_capture logs;

    ASSERT_EQ(vl_voice_connect(voice.get()), VL_OK);
    EXPECT_EQ(vl_voice_is_connected(voice.get()), 1);
    EXPECT_EQ(voice->ssrc, 7276u);
    EXPECT_STREQ(voice->external_ip, "198.51.100.7");
    // Address and port come from the UDP server's discovery answer, and the Select Protocol
    // message below must repeat both.
    EXPECT_EQ(voice->external_port, 54321);
    EXPECT_EQ(seen.states, (std::vector<int>{VOICE_STATE_CONNECTING, VOICE_STATE_CONNECTED}));
    // At most 200 rounds with 5 ms between them, about a second. Sequence 3 belongs to the
    // Speaking message, so reaching it means that the announcement has been handled.
    for (int i = 0; i < 200 && voice->last_seq < 3; i++) {
        ASSERT_EQ(vl_voice_poll(voice.get()), VL_OK) << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(voice->last_seq, 3);
    const char **ids = nullptr;
    ASSERT_EQ(vl_voice_get_user_ids(voice.get(), &ids), 1);
    EXPECT_STREQ(ids[0], "4242");
    voice_speaker *slot = voice__rx_speaker_find(voice.get(), 555);
    ASSERT_NE(slot, nullptr);
    EXPECT_STREQ(slot->user_id, "4242");

    vl_voice_stop(voice.get());
    EXPECT_EQ(vl_voice_poll(voice.get()), VL_ERR);
    EXPECT_EQ(vl_voice_is_connected(voice.get()), 0);
    EXPECT_NE(voice->ws, nullptr) << "a stop closes nothing";
    // After the stop the caller still has to disconnect: that is what sends the last Speaking
    // message, closes the gateway connection and the UDP socket, and lets the server's thread
    // finish.
    vl_voice_disconnect(voice.get());
    server.join();
    EXPECT_EQ(voice->ws, nullptr);
    EXPECT_EQ(voice->udp_sock, -1);
    voice__mac_set_port(-1);

    ASSERT_GE(texts.size(), 4u);
    EXPECT_EQ(texts[0].rfind(R"({"op":0,"d":{"server_id":"111222333444555666",)", 0), 0u);
    EXPECT_EQ(texts[1], R"({"op":1,"d":{"protocol":"udp","data":{"address":"198.51.100.7",)"
                        R"("port":54321,"mode":"aead_xchacha20_poly1305_rtpsize"}}})");
    const std::string speaking_off = R"({"op":5,"d":{"speaking":0,"delay":0,"ssrc":7276}})";
    EXPECT_EQ(texts[2], speaking_off);
    EXPECT_EQ(texts[3].rfind(R"({"op":3,"d":{"t":)", 0), 0u) << texts[3];
    // The last message handled when the heartbeat went out was the Session Description with
    // sequence 2.
    EXPECT_NE(texts[3].find(R"(,"seq_ack":2}})"), std::string::npos) << texts[3];
    ASSERT_GE(texts.size(), 5u);
    // The disconnect's message. No second heartbeat comes between, as at 41250 ms the next would
    // be due only after about 31 s.
    EXPECT_EQ(texts[4], speaking_off);

    // The UDP server's thread is still running here, unlike the gateway's, so its list needs the
    // lock.
    std::lock_guard<std::mutex> lock(udp.mu);
    ASSERT_GE(udp.datagrams.size(), 11u) << "discovery, 5 + 5 silence frames, a keepalive";
    EXPECT_EQ(udp.datagrams[0].size(), 74u);
    EXPECT_EQ(ssrc_at(udp.datagrams[0], 4), 7276u) << "discovery under the video SSRC";
    for (size_t i = 1; i < udp.datagrams.size(); i++) {
        ASSERT_GE(udp.datagrams[i].size(), 12u) << i;
        EXPECT_EQ(ssrc_at(udp.datagrams[i], 8), 7276u) << "packet " << i;
    }
    EXPECT_FALSE(logs.contains(TOKEN));
}

// The engine as it stands after its connect, on the gateway connection `ws`,
// with the server's heartbeat interval of `interval_ms`.
void as_connected(vl_voice *voice, vl_ws *ws, int interval_ms) {
    // The connection belongs to the engine from here on and is closed by vl_voice_disconnect.
    voice->ws = ws;
    vl_ws_set_timeout(ws, 1);
    voice->state = VOICE_STATE_CONNECTED;
    // A failed ASSERT in a helper leaves just the helper, which GoogleTest permits in functions
    // returning void; the calling test would go on.
    ASSERT_EQ(dispatch(voice, R"({"op":8,"d":{"heartbeat_interval":)" +
                                  std::to_string(interval_ms) + "}}"),
              VL_OK);
    (void)voice__gw_send_heartbeat(voice); // the connect ends with one
}

// Polls until `done` holds or `ms` passed; false on a poll that ended the call.
bool poll_until(vl_voice *voice, int ms, const std::function<bool()> &done) {
    // Running out of time also returns true, so callers that need the condition have to check it
    // themselves afterwards. With a condition that is never met this simply keeps the engine
    // polled for the given time.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done() && std::chrono::steady_clock::now() < end) {
        if (vl_voice_poll(voice) != VL_OK) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A close frame starts with its code as two big-endian bytes: 4015 becomes 0x0F, 0xAF. No reason
// text follows.
std::string close_frame(int code) {
    std::string payload(2, '\0');
    vl_store_be16(payload.data(), (uint16_t)code);
    return tls_peer::frame(VL_WS_OP_CLOSE, payload);
}

// A connection dropped with 4015 is resumed on the same endpoint with the
// last sequence number handled; what the server replays is handled once, the
// call's state is kept and the heartbeat starts again at once.
TEST(VoiceEngine, ResumesADroppedConnectionAndHandlesReplaysOnce) {
    test_pki pki;
    make_pki(pki);
    ASSERT_TRUE(use_test_ca(pki))
        << "the endpoints were read before this test; run it in a process of its own (ctest)";
    tls_test_server server;
    std::atomic<int> connection{0};
    // Written by the server's thread; read here once it has been joined.
    std::string resume;
    std::vector<std::string> after; // texts sent on the resumed connection
    std::atomic<int> after_count{0};
    ASSERT_TRUE(server.start(
        pki.server,
        [&](tls_peer &peer) {
            // Counted per accepted connection, before the upgrade, so the handler can play a
            // different part the second time and the total shows any connection too many.
            int n = ++connection;
            if (!peer.accept_upgrade()) return;
            if (n == 1) {
                // This message sets the engine's last sequence to 10 before the drop, the number
                // the Resume must then carry as seq_ack.
                peer.write(tls_peer::frame(VL_WS_OP_TEXT,
                                           R"({"op":5,"seq":10,"d":{"ssrc":555,"speaking":1,)"
                                           R"("user_id":"4242"}})"));
                peer.write(close_frame(4015));
                return;
            }
            // 900 ms would mean sending every 675 ms and is raised to the floor of 1000. A
            // heartbeat within the 500 ms the test waits is therefore the immediate one and not
            // the first regular one.
            peer.write(
                tls_peer::frame(VL_WS_OP_TEXT, R"({"op":8,"d":{"heartbeat_interval":900}})"));
            resume = peer.read_text();
            // The replay from seq_ack on: 10 again, then what came meanwhile.
            peer.write(tls_peer::frame(VL_WS_OP_TEXT,
                                       R"({"op":5,"seq":10,"d":{"ssrc":555,"speaking":1,)"
                                       R"("user_id":"4242"}})"));
            peer.write(tls_peer::frame(VL_WS_OP_TEXT,
                                       R"({"op":5,"seq":11,"d":{"ssrc":556,"speaking":1,)"
                                       R"("user_id":"4343"}})"));
            // Sequence 11 once more, now as a binary frame with an op the engine does not know. If
            // the replay check missed it, the log would show an unhandled op 255.
            peer.write(tls_peer::frame(VL_WS_OP_BINARY, bytes({0, 11, 0xFF})));
            peer.write(tls_peer::frame(VL_WS_OP_TEXT, R"({"op":9,"d":null})"));
            std::string header, payload;
            int opcode = 0;
            while (peer.read_frame(header, payload, opcode) && opcode != VL_WS_OP_CLOSE)
                if (opcode == VL_WS_OP_TEXT) {
                    after.push_back(payload);
                    // Raised after the text is stored. While the server runs the test looks at
                    // this counter alone and leaves the vector until after the join.
                    after_count++;
                }
        },
        2));

    std::string endpoint = "localhost:" + std::to_string(server.port);
    voice_ptr voice = make_voice(endpoint.c_str(), nullptr);
    log_capture logs;
    as_connected(
        voice.get(),
        vl_ws_connect_ca("localhost", server.port, "/?v=8", nullptr, nullptr, pki.ca_file.c_str()),
        41250);
    // Markers put in by hand: a resume that set up the session anew would clear or replace them.
    voice->has_key = 1;
    voice->secret_key[0] = 0x5A;

    ASSERT_TRUE(poll_until(voice.get(), 3000, [&] { return voice->resumes == 1; }));
    ASSERT_EQ(voice->resumes, 1);
    ASSERT_TRUE(poll_until(voice.get(), 500, [&] { return after_count > 0; }));
    // Each Speaking message handled once, the replayed one skipped.
    EXPECT_EQ(logs.count(VLR_LOG_DEBUG, "voice: Speaking ssrc=555 user=4242"), 1);
    EXPECT_EQ(logs.count(VLR_LOG_DEBUG, "voice: Speaking ssrc=556 user=4343"), 1);
    EXPECT_EQ(voice->last_seq, 11);
    EXPECT_TRUE(logs.has("voice: replayed DAVE frame seq=11 already handled"));
    EXPECT_FALSE(logs.has("voice: unhandled DAVE binary op 255"));
    EXPECT_TRUE(logs.has("voice: connection lost (close code 4015), resuming"));
    EXPECT_EQ(voice->has_key, 1);
    EXPECT_EQ(voice->secret_key[0], 0x5A);
    EXPECT_EQ(vl_voice_is_connected(voice.get()), 1);

    vl_voice_disconnect(voice.get());
    server.join();
    EXPECT_EQ(connection.load(), 2);
    EXPECT_EQ(resume, std::string(R"({"op":7,"d":{"server_id":"111222333444555666",)") +
                          R"("session_id":"session-abc","token":")" + TOKEN +
                          R"(","seq_ack":10}})");
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after[0].rfind(R"({"op":3,"d":{"t":)", 0), 0u) << "heartbeat at once";
    // 11 is the highest number handled, taken from the replay. The repeated 10 must not have set
    // it back.
    EXPECT_NE(after[0].find(R"("seq_ack":11})"), std::string::npos) << after[0];
    EXPECT_FALSE(logs.contains(TOKEN));
}

// A server that drops every connection right after its Resumed is resumed
// after growing waits (at once, then 1 s, then 2 s), not as fast as it
// accepts connections.
TEST(VoiceEngine, ResumesBackOffWhenEachResumedConnectionDrops) {
    test_pki pki;
    make_pki(pki);
    ASSERT_TRUE(use_test_ca(pki))
        << "the endpoints were read before this test; run it in a process of its own (ctest)";
    // More than the test expects, so that an engine reconnecting too fast is counted instead of
    // running into a server that has stopped accepting.
    constexpr int MAX_CONNECTIONS = 8;
    tls_test_server server;
    std::mutex mu;
    std::vector<std::chrono::steady_clock::time_point> connected_at;
    std::atomic<bool> done{false};
    ASSERT_TRUE(server.start(
        pki.server,
        [&](tls_peer &peer) {
            // With done set a connection is neither recorded nor answered; that is how the
            // releasing connections at the end stay out of the measurement.
            if (!peer.accept_upgrade() || done) return;
            size_t n;
            {
                std::lock_guard<std::mutex> lock(mu);
                connected_at.push_back(std::chrono::steady_clock::now());
                n = connected_at.size();
            }
            // The first connection stands for the running call and is dropped at once. The later
            // ones have to read the Resume and confirm it first, so each resume succeeds before it
            // fails again.
            if (n > 1) {
                peer.read_text(); // Resume
                peer.write(tls_peer::frame(VL_WS_OP_TEXT, R"({"op":9,"d":null})"));
            }
            peer.write(close_frame(4015));
        },
        MAX_CONNECTIONS));
    std::string endpoint = "localhost:" + std::to_string(server.port);
    voice_ptr voice = make_voice(endpoint.c_str());
    log_capture logs;
    as_connected(
        voice.get(),
        vl_ws_connect_ca("localhost", server.port, "/?v=8", nullptr, nullptr, pki.ca_file.c_str()),
        41250);
    // The condition is never met, so this polls for the full 3.5 s. With waits of 0, 1 and 2 s the
    // connections start at about 0, 0, 1 and 3 s, which leaves half a second after the fourth.
    EXPECT_TRUE(poll_until(voice.get(), 3500, [] { return false; }));
    vl_voice_disconnect(voice.get());
    done = true;
    std::vector<std::chrono::steady_clock::time_point> at;
    {
        std::lock_guard<std::mutex> lock(mu);
        at = connected_at;
    }
    // The server waits for all eight connections before its thread ends. The engine made some of
    // them; the rest are opened and closed here, with done already set.
    for (size_t i = at.size(); i < MAX_CONNECTIONS; i++) // releases the server
        vl_ws_close(
            vl_ws_connect_ca("localhost", server.port, "/", nullptr, nullptr, pki.ca_file.c_str()));
    server.join();

    // The first connection, the resume at once, then waits of 1 s and 2 s.
    ASSERT_EQ(at.size(), 4u) << "connections in 3.5 s";
    EXPECT_LT(at[1] - at[0], std::chrono::milliseconds(500));
    // 50 ms under the nominal second, and likewise for the two seconds below. The server measures
    // when it accepts, which shifts a little against the engine's own clock.
    EXPECT_GE(at[2] - at[1], std::chrono::milliseconds(950));
    EXPECT_GE(at[3] - at[2], std::chrono::milliseconds(1950));
    EXPECT_TRUE(logs.contains("(2 in a row), resuming in 2000ms"));
}

// A voice server that sends nothing but pings does not stop the call: each
// poll answers a few and goes on, so the Mac gets its 20 ms frames and a
// message behind the pings still arrives.
TEST(VoiceEngine, PingFloodLeavesTheAudioFlowing) {
    test_pki pki;
    make_pki(pki);
    tls_test_server server;
    ASSERT_TRUE(server.start(pki.server, [&](tls_peer &peer) {
        if (!peer.accept_upgrade()) return;
        std::string pings;
        for (int i = 0; i < 2000; i++)
            pings += tls_peer::frame(VL_WS_OP_PING, "");
        // 200,000 pings, then a message: whoever reads them all in one go
        // keeps the poll for a second and more.
        for (int i = 0; i < 100 && peer.write(pings); i++) {
        }
        peer.write(tls_peer::frame(VL_WS_OP_TEXT, R"({"op":5,"seq":1,"d":{"ssrc":555,)"
                                                  R"("speaking":1,"user_id":"4242"}})"));
        std::string header, payload;
        int opcode = 0;
        while (peer.read_frame(header, payload, opcode) && opcode != VL_WS_OP_CLOSE) {
        }
    }));
    voice_ptr voice = make_voice();
    as_connected(
        voice.get(),
        vl_ws_connect_ca("localhost", server.port, "/?v=8", nullptr, nullptr, pki.ca_file.c_str()),
        41250);
    // Stands in for the Mac's connection: the engine writes to one end and the test reads the
    // other. Non-blocking, so that the reading loop below ends as soon as nothing is waiting.
    int link[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, link), 0);
    voice->mac_fd = link[0];
    voice->mac_connected = 1;

    auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration longest{};
    size_t heard = 0;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(1)) {
        auto before = std::chrono::steady_clock::now();
        ASSERT_EQ(vl_voice_poll(voice.get()), VL_OK);
        // Measured around the poll alone, so the draining and the sleep do not count towards the
        // longest one.
        longest = std::max(longest, std::chrono::steady_clock::now() - before);
        char buf[8192];
        ssize_t n;
        // Emptied in each round; a full socket buffer would stop the engine's writes and look like
        // missing audio.
        while ((n = recv(link[1], buf, sizeof buf, 0)) > 0)
            heard += size_t(n);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Each frame is 8 bytes of header and VOICE_MAC_FRAME bytes of audio. One every 20 ms makes 50
    // in a second, and asking for 30 leaves room for a slow machine.
    EXPECT_GE(heard / (8 + VOICE_MAC_FRAME), 30u) << "of 50 frames in the second of pings";
    EXPECT_LT(longest, std::chrono::milliseconds(100)) << "the longest poll";
    EXPECT_TRUE(poll_until(voice.get(), 5000, [&] { return voice->last_seq == 1; }));
    EXPECT_EQ(voice->last_seq, 1) << "the message behind the pings";
    // The test owns both ends of the pair, so the engine has to forget its end before they are
    // closed; otherwise the disconnect would find a descriptor that is no longer valid.
    voice->mac_fd = -1;
    voice->mac_connected = 0;
    close(link[0]);
    close(link[1]);
    vl_voice_disconnect(voice.get());
    server.join();
}

// Close codes that end the session end the call at once; a resume the
// server refuses (4006) ends it after that one attempt; a heartbeat the
// server stops acknowledging counts as a dropped connection.
TEST(VoiceEngine, EndsOrResumesByCloseCodeAndHeartbeatAcks) {
    test_pki pki;
    make_pki(pki);
    ASSERT_TRUE(use_test_ca(pki))
        << "the endpoints were read before this test; run it in a process of its own (ctest)";
    // A row with ends set leaves resumes at 0, even where a second connection was made: a refused
    // Resume is an attempt, not a resume.
    struct {
        const char *name;
        int first_close;  // 0: the first connection goes silent instead
        int resume_close; // the answer to the Resume; 0: Resumed
        int connections;
        bool ends;
        const char *log;
    } cases[] = {
        {"final code", 4014, 0, 1, true, "voice: connection closed (code 4014), ending the call"},
        {"refused resume", 4015, 4006, 2, true,
         "voice: resume refused (close code 4006), ending the call"},
        {"abnormal close", 1006, 0, 2, false, "voice: connection lost (close code 1006), resuming"},
        {"no heartbeat ACK", 0, 0, 2, false, "voice: no heartbeat ACK for "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tls_test_server server;
        std::atomic<int> connection{0};
        ASSERT_TRUE(server.start(
            pki.server,
            [&](tls_peer &peer) {
                int n = ++connection;
                if (!peer.accept_upgrade()) return;
                std::string header, payload;
                int opcode = 0;
                if (n == 1) {
                    if (c.first_close) {
                        peer.write(close_frame(c.first_close));
                        return;
                    }
                    // Reads heartbeats and never acknowledges them.
                    while (peer.read_frame(header, payload, opcode) && opcode != VL_WS_OP_CLOSE) {
                    }
                    return;
                }
                // Taken off first in both remaining cases, so that the refusal or the confirmation
                // is an answer to the Resume.
                peer.read_text(); // Resume
                if (c.resume_close) {
                    peer.write(close_frame(c.resume_close));
                    return;
                }
                peer.write(tls_peer::frame(VL_WS_OP_TEXT, R"({"op":9,"d":null})"));
                while (peer.read_frame(header, payload, opcode) && opcode != VL_WS_OP_CLOSE)
                    if (payload.find(R"("op":3,)") != std::string::npos)
                        peer.write(tls_peer::frame(VL_WS_OP_TEXT, R"({"op":6,"d":{"t":1}})"));
            },
            c.connections));
        std::string endpoint = "localhost:" + std::to_string(server.port);
        voice_ptr voice = make_voice(endpoint.c_str());
        log_capture logs;
        as_connected(voice.get(),
                     vl_ws_connect_ca("localhost", server.port, "/?v=8", nullptr, nullptr,
                                      pki.ca_file.c_str()),
                     c.first_close ? 41250 : 300);

        // Returns false as soon as a poll ends the call, and true when the resume has happened or
        // 4 s have passed; the count of resumes below tells those two apart.
        bool alive = poll_until(voice.get(), 4000, [&] { return voice->resumes == 1; });
        EXPECT_EQ(alive, !c.ends);
        EXPECT_EQ(voice->resumes, c.ends ? 0 : 1);
        // Searched as a part of a line, because the heartbeat message goes on with a time that
        // varies from run to run.
        EXPECT_TRUE(logs.contains(c.log)) << c.log;
        if (!c.ends) {
            // Acknowledged heartbeats keep the resumed connection up.
            EXPECT_TRUE(poll_until(voice.get(), 1500, [] { return false; }));
            EXPECT_EQ(voice->resumes, 1);
        }
        vl_voice_disconnect(voice.get());
        server.join();
        // Shows that a final code leads to no further attempt, and a refused Resume to none after
        // the one that was refused.
        EXPECT_EQ(connection.load(), c.connections);
    }
}

} // namespace
