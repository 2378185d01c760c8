// Gateway client logic without a network: reconnect delays, close-code rules,
// the connection target, message reassembly and the protocol answers, which
// wait in the outgoing queue when there is no connection.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <uv.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/clock.h"
#include "discord/gateway.h"
#include "log_capture.h"

namespace {

struct Events {
    std::vector<std::string> names;
    std::vector<std::string> data; // printed "d", "" for no text
    std::vector<size_t> lens;      // the length the callback was given
};

// Takes the text as the session does; "d" is printed back for the checks.
void record_event(void *user, const char *name, char *text, size_t len) {
    auto *ev = static_cast<Events *>(user);
    ev->names.push_back(name);
    ev->lens.push_back(len);
    std::string d;
    if (text) {
        EXPECT_EQ(text[len], '\0') << name;
        cJSON *msg = cJSON_ParseWithLength(text, len);
        char *printed = cJSON_PrintUnformatted(cJSON_GetObjectItem(msg, "d"));
        d = printed ? printed : "";
        cJSON_free(printed);
        cJSON_Delete(msg);
    }
    ev->data.push_back(d);
    free(text);
}

struct Gateway : ::testing::Test {
    uv_loop_t loop;
    discord_gw *gw = nullptr;
    Events ev;
    void SetUp() override {
        uv_loop_init(&loop);
        gw_identify_turns_reset(); // every case starts with the relay's turn free
        gw = static_cast<discord_gw *>(calloc(1, sizeof(discord_gw)));
        discord_gw_init(gw, &loop, "secret-token", record_event, &ev);
    }
    void TearDown() override {
        discord_gw_destroy(gw);
        uv_run(&loop, UV_RUN_DEFAULT); // lets the timers close and the record go
        EXPECT_EQ(uv_loop_close(&loop), 0);
    }
    void msg(const std::string &text) { gw_handle_message(gw, text.c_str(), text.size()); }
    // The newest message waiting in the outgoing queue ("" when none).
    std::string newest() {
        const char *t =
            gw->send_queue.count ? gw_queued_text(gw, gw->send_queue.count - 1) : nullptr;
        return t ? t : "";
    }
    // The same, parsed.
    cJSON *queued() { return gw->send_queue.count ? cJSON_Parse(newest().c_str()) : nullptr; }
    int queued_op() {
        cJSON *j = queued();
        int op = j ? cJSON_GetObjectItem(j, "op")->valueint : -1;
        cJSON_Delete(j);
        return op;
    }
};

TEST(GatewayDelay, DoublesFromFiveSecondsAndCapsAtFiveMinutes) {
    // Pairs of attempt number and expected delay. Attempt 5 gives 5000 * 32 = 160000; attempt 6
    // would give 320000 and is cut to 300000. Attempt 40 would overflow an int if it were doubled
    // without the cap, and a negative attempt counts as 0.
    const int want[][2] = {{0, 5000},    {1, 10000},   {2, 20000},  {3, 40000},
                           {4, 80000},   {5, 160000},  {6, 300000}, {7, 300000},
                           {19, 300000}, {40, 300000}, {-3, 5000}};
    for (const auto &w : want)
        EXPECT_EQ(gw_reconnect_delay_ms(w[0]), w[1]) << w[0];
}

TEST_F(Gateway, CloseCodeRules) {
    struct rule {
        unsigned code;
        int fatal;
        int session_kept;
    };
    // Three outcomes: 4004 and 4014 set the fatal flag but leave the session fields alone, 4007
    // and 4009 discard the session without being fatal, and the others change neither.
    const rule rules[] = {{4004, 1, 1}, {4014, 1, 1}, {4007, 0, 0}, {4009, 0, 0}, {0, 0, 1},
                          {1000, 0, 1}, {1001, 0, 1}, {4000, 0, 1}, {4008, 0, 1}};
    for (const auto &r : rules) {
        // The rows share one record, so the state is rebuilt for each. Otherwise the session wiped
        // by 4007 would still be missing in the rows after it.
        gw->fatal_close = 0;
        gw->resumable = 1;
        gw->seq = 17;
        strcpy(gw->session_id, "abc");
        strcpy(gw->resume_gateway_url, "wss://resume.example");
        gw_apply_close_code(gw, r.code);
        EXPECT_EQ(gw->fatal_close, r.fatal) << r.code;
        EXPECT_EQ(gw->resumable, r.session_kept) << r.code;
        // -1 is the value for "no sequence yet"; a discarded session has to return to it so that
        // an old number isn't sent later.
        EXPECT_EQ(gw->seq, r.session_kept ? 17 : -1) << r.code;
        EXPECT_EQ(std::string(gw->session_id), r.session_kept ? "abc" : "") << r.code;
        EXPECT_EQ(std::string(gw->resume_gateway_url), r.session_kept ? "wss://resume.example" : "")
            << r.code;
    }
}

// Each connection has its own reconnect budget and fatal-close flag: one
// session's long outage or rejected token leaves the others alone.
TEST_F(Gateway, ReconnectCountsAreKeptPerRecord) {
    // The second record shares the loop and the event sink with the fixture's record, so whatever
    // stays separate between them is kept in the record itself.
    discord_gw *other = static_cast<discord_gw *>(calloc(1, sizeof(discord_gw)));
    discord_gw_init(other, &loop, "other-token", record_event, &ev);
    log_capture log;
    // Uses up the whole budget of 20 attempts on the first record. Every call counts one attempt
    // and arms the timer.
    for (int i = 0; i < GW_MAX_RECONNECTS; i++) {
        gw_attempt_reconnect(gw);
        // Pretend the timer fired and the connect failed at once.
        uv_timer_stop(&gw->reconnect_timer);
        // The flag is cleared by hand because the loop isn't running and the timer's callback
        // can't do it.
        gw->reconnect_pending = 0;
    }
    EXPECT_EQ(gw->reconnect_attempts, GW_MAX_RECONNECTS);
    // The count already equals the limit, so this call logs that it gives up and arms no timer.
    gw_attempt_reconnect(gw);
    EXPECT_TRUE(log.has("GW: max reconnect attempts (20) reached, giving up"));
    EXPECT_FALSE(gw->reconnect_pending);

    EXPECT_EQ(other->reconnect_attempts, 0);
    gw_attempt_reconnect(other);
    EXPECT_TRUE(other->reconnect_pending);
    EXPECT_EQ(other->reconnect_attempts, 1);
    // The delay is worked out from the count before this attempt, so the first one waits
    // gw_reconnect_delay_ms(0) = 5000, while the log numbers attempts from 1.
    EXPECT_TRUE(log.has("GW: reconnecting in 5000ms (attempt 1/20)"));
    uv_timer_stop(&other->reconnect_timer);
    other->reconnect_pending = 0;

    // A fatal close stops only its own record.
    gw_apply_close_code(other, 4004);
    EXPECT_EQ(other->fatal_close, 1);
    EXPECT_EQ(gw->fatal_close, 0);
    // This record has used only one of its 20 attempts, so the refusal comes from the fatal flag
    // and not from the budget.
    gw_attempt_reconnect(other);
    EXPECT_FALSE(other->reconnect_pending);
    EXPECT_TRUE(log.has("GW: fatal close code received, not reconnecting"));

    // READY gives the exhausted record its budget back.
    msg(R"({"op":0,"t":"READY","s":1,"d":{"session_id":"s"}})");
    EXPECT_EQ(gw->reconnect_attempts, 0);
    gw_attempt_reconnect(gw);
    EXPECT_TRUE(gw->reconnect_pending);
    // Still 1: the attempt refused for the fatal close wasn't counted, and the READY on the first
    // record didn't reset this one.
    EXPECT_EQ(other->reconnect_attempts, 1);
    // Must happen before TearDown, whose loop run then closes the handles of both records.
    discord_gw_destroy(other);
}

TEST_F(Gateway, TargetHonoursResumeUrlHostAndPort) {
    struct target_case {
        int resumable;
        const char *url;
        const char *host;
        int port;
    };
    // The default endpoint comes from the environment of the test process.
    char def_host[256];
    int def_port = 0;
    // With resumable off, gw_target returns the default endpoint, which gives the expected values
    // for the fallback rows below.
    gw->resumable = 0;
    gw_target(gw, def_host, sizeof def_host, &def_port);
    // Build this table after the call above: def_port is copied into the rows here, while def_host
    // is held by pointer.
    const target_case cases[] = {
        {1, "wss://gateway-us-east1-b.example.gg", "gateway-us-east1-b.example.gg", 443},
        {1, "wss://resume.example.gg/?v=10&encoding=json", "resume.example.gg", 443},
        {1, "wss://127.0.0.1:8443/path", "127.0.0.1", 8443},
        {1, "resume.example.gg", "resume.example.gg", 443},
        {1, "resume.example.gg:9000", "resume.example.gg", 9000},
        {1, "wss://host:notaport/x", "host", 443},
        {1, "", def_host, def_port},
        {0, "wss://resume.example.gg", def_host, def_port},
        {1, "wss:///only-a-path", def_host, def_port},
    };
    for (const auto &c : cases) {
        gw->resumable = c.resumable;
        strcpy(gw->resume_gateway_url, c.url);
        // Both outputs start with values no row expects, so a path that forgets to write one of
        // them fails.
        char host[256] = "junk";
        int port = -1;
        gw_target(gw, host, sizeof host, &port);
        EXPECT_STREQ(host, c.host) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
    }
}

TEST_F(Gateway, ReassemblesFragmentsAndTracksSeq) {
    const std::string m = R"({"op":0,"t":"MESSAGE_CREATE","s":42,"d":{"id":"1"}})";
    // The first ten bytes are {"op":0,"t and so end inside a key; neither piece parses alone. The
    // return value stays 0 until the final chunk completes a message.
    EXPECT_EQ(gw_recv_append(gw, m.data(), 10, 0), 0);
    EXPECT_EQ(gw_recv_append(gw, m.data() + 10, m.size() - 10, 0), 0);
    EXPECT_EQ(gw_recv_append(gw, "", 0, 1), 1); // empty final chunk ends the message
    // An assertion that stops the test, because the next check reads data[0].
    ASSERT_EQ(ev.names, std::vector<std::string>{"MESSAGE_CREATE"});
    EXPECT_EQ(ev.data[0], R"({"id":"1"})");
    EXPECT_EQ(gw->seq, 42);
}

TEST_F(Gateway, MessageOverTheBoundIsRefusedWithItsSizeAndTheNextOneHandled) {
    // 65 MiB and a bit in 1 MiB chunks: the fragments are counted, not kept;
    // at the last one the session hears of it with the size, and the
    // session's resume state goes (the service would send it again).
    gw->resumable = 1;
    strcpy(gw->session_id, "old");
    std::string head = R"({"op":0,"t":"HUGE","s":5,"d":{"x":")";
    std::string chunk(1 << 20, 'a');
    std::string tail = R"("}})";
    gw_recv_append(gw, head.data(), head.size(), 0);
    for (int i = 0; i < 65; i++)
        gw_recv_append(gw, chunk.data(), chunk.size(), 0);
    EXPECT_TRUE(ev.names.empty()); // nothing until the message ends
    EXPECT_EQ(gw->recv_buf, nullptr);
    gw_recv_append(gw, tail.data(), tail.size(), 1);
    ASSERT_EQ(ev.names, std::vector<std::string>{"GATEWAY_TOO_LARGE"});
    EXPECT_EQ(ev.lens[0], head.size() + 65 * chunk.size() + tail.size());
    EXPECT_EQ(ev.data[0], "");
    EXPECT_EQ(gw->seq, -1);
    EXPECT_STREQ(gw->session_id, "");
    EXPECT_FALSE(gw->resumable);

    const std::string next = R"({"op":0,"t":"NEXT","s":6,"d":null})";
    EXPECT_EQ(gw_recv_append(gw, next.data(), next.size(), 1), 1);
    EXPECT_EQ(ev.names, (std::vector<std::string>{"GATEWAY_TOO_LARGE", "NEXT"}));
    EXPECT_EQ(gw->seq, 6);
}

TEST_F(Gateway, MessageOfExactlyTheBoundIsHandedOnWhole) {
    std::string text = R"({"op":0,"t":"BIG","s":1,"d":")";
    text.append(GW_MESSAGE_MAX - text.size() - 2, 'b');
    text += "\"}";
    ASSERT_EQ(text.size(), (size_t)GW_MESSAGE_MAX);
    // In uneven chunks, as the socket delivers them.
    size_t off = 0;
    for (size_t step = 300000; off + step < text.size(); off += step)
        EXPECT_EQ(gw_recv_append(gw, text.data() + off, step, 0), 0);
    EXPECT_EQ(gw_recv_append(gw, text.data() + off, text.size() - off, 1), 1);
    ASSERT_EQ(ev.names, std::vector<std::string>{"BIG"});
    EXPECT_EQ(ev.lens[0], text.size());
    EXPECT_EQ(ev.data[0].size(), text.size() - 29); // the whole "d" came through
    EXPECT_EQ(gw->seq, 1);
}

TEST(GatewayHeader, ScanFindsTheTopLevelFieldsOnly) {
    struct scan_case {
        const char *name;
        const char *text;
        vl_result result;
        int op;
        int32_t seq;
        const char *t;
        const char *d_starts; // the text "d" starts with, "" for none
    };
    const scan_case cases[] = {
        {"service order", R"({"t":"READY","s":1,"op":0,"d":{"v":9}})", VL_OK, 0, 1, "READY",
         R"({"v":9})"},
        {"our fake's order", R"({"op":0,"t":"X","s":7,"d":[1]})", VL_OK, 0, 7, "X", "[1]"},
        {"d first is skipped", R"({"d":{"op":5,"t":"NO","s":9,"x":"}\"{"},"op":0,"t":"Y","s":2})",
         VL_OK, 0, 2, "Y", R"({"op":5)"},
        {"control message", R"({"op":10,"d":{"heartbeat_interval":41250}})", VL_OK, 10, -1, "",
         R"({"heartbeat)"},
        {"nulls", R"({"t":null,"s":null,"op":11,"d":null})", VL_OK, 11, -1, "", "null"},
        {"white space", " {\n \"op\" : 1 ,\t\"d\" : 4 }", VL_OK, 1, -1, "", "4"},
        {"nested fields do not count", R"({"x":{"op":3,"t":"Z","s":4},"op":0})", VL_OK, 0, -1, "",
         ""},
        {"first of duplicates", R"({"op":1,"op":2,"t":"A","t":"B"})", VL_OK, 1, -1, "A", ""},
        {"op as a string", R"({"op":"0","t":"X"})", VL_OK, -1, -1, "X", ""},
        {"fraction and overflow", R"({"op":1.5,"s":99999999999})", VL_OK, -1, -1, "", ""},
        {"escaped name is no name", R"({"op":0,"t":"RE\u0041DY","s":1})", VL_OK, 0, 1, "", ""},
        {"long name cut", R"({"op":0,"t":"ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRSTUVWXYZ"})",
         VL_OK, 0, -1, "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRSTU", ""},
        {"unended string", R"({"op":0,"t":"RE)", VL_OK, 0, -1, "", ""},
        {"unended d skip", R"({"d":{"a":[1,2,"op":0})", VL_OK, -1, -1, "", R"({"a")"},
        {"array", "[]", VL_ERR, -1, -1, "", ""},
        {"empty", "", VL_ERR, -1, -1, "", ""},
        {"not json", "not json", VL_ERR, -1, -1, "", ""},
    };
    for (const auto &c : cases) {
        gw_header h;
        EXPECT_EQ(gw_scan_header(c.text, strlen(c.text), &h), c.result) << c.name;
        EXPECT_EQ(h.op, c.op) << c.name;
        EXPECT_EQ(h.seq, c.seq) << c.name;
        EXPECT_STREQ(h.t, c.t) << c.name;
        std::string d = h.d_offset ? std::string(c.text + h.d_offset) : "";
        EXPECT_EQ(d.compare(0, strlen(c.d_starts), c.d_starts), 0) << c.name << ": " << d;
        EXPECT_EQ(h.d_offset == 0, c.d_starts[0] == '\0') << c.name;
    }
}

TEST(GatewayHeader, ScanNeverReadsPastTheLength) {
    // Every prefix of a message, each in a buffer of exactly its length (the
    // sanitizer builds catch a read past it).
    const std::string m = R"({"t":"READY","s":12,"op":0,"d":{"s":"x\\\"y","a":[{"b":null}]}})";
    for (size_t n = 0; n <= m.size(); n++) {
        std::vector<char> exact(m.begin(), m.begin() + (long)n);
        gw_header h;
        (void)gw_scan_header(exact.data(), n, &h);
        if (n == m.size()) {
            EXPECT_EQ(h.op, 0);
            EXPECT_EQ(h.seq, 12);
            EXPECT_STREQ(h.t, "READY");
        }
    }
}

TEST_F(Gateway, HelloIdentifiesThenResumesOnceReady) {
    msg(R"({"op":10,"d":{"heartbeat_interval":1000}})");
    EXPECT_EQ(gw->heartbeat_interval, 1000);
    EXPECT_EQ(uv_timer_get_repeat(&gw->heartbeat_timer), 1000u);
    cJSON *ident = queued();
    ASSERT_NE(ident, nullptr);
    EXPECT_EQ(cJSON_GetObjectItem(ident, "op")->valueint, 2);
    EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetObjectItem(ident, "d"), "token")->valuestring,
                 "secret-token");
    cJSON_Delete(ident);
    EXPECT_TRUE(gw->identified);

    gw->reconnect_attempts = 7;
    gw->fatal_close = 1;
    strcpy(gw->session_id, "stale");
    msg(R"({"op":0,"t":"READY","s":1,"d":{"session_id":"sess","resume_gateway_url":"wss://r:1"}})");
    // The loop leaves READY to the session, which hands the session back.
    EXPECT_STREQ(gw->session_id, "");
    EXPECT_TRUE(gw->resumable);
    discord_gw_set_session(gw, "sess", "wss://r:1");
    EXPECT_STREQ(gw->session_id, "sess");
    EXPECT_STREQ(gw->resume_gateway_url, "wss://r:1");
    EXPECT_EQ(gw->reconnect_attempts, 0);
    EXPECT_EQ(gw->fatal_close, 0);
    EXPECT_EQ(ev.names, std::vector<std::string>{"READY"});

    msg(R"({"op":10,"d":{}})"); // no interval: the default
    EXPECT_EQ(gw->heartbeat_interval, 41250);
    EXPECT_EQ(uv_timer_get_repeat(&gw->heartbeat_timer), 41250u);
    cJSON *resume = queued();
    ASSERT_NE(resume, nullptr);
    EXPECT_EQ(cJSON_GetObjectItem(resume, "op")->valueint, 6);
    cJSON *d = cJSON_GetObjectItem(resume, "d");
    EXPECT_STREQ(cJSON_GetObjectItem(d, "session_id")->valuestring, "sess");
    EXPECT_EQ(cJSON_GetObjectItem(d, "seq")->valueint, 1);
    cJSON_Delete(resume);
}

TEST_F(Gateway, HeartbeatCarriesSeqOrNull) {
    // No dispatch has arrived yet, so the stored sequence is still -1, and it is sent as null
    // rather than as a number.
    discord_gw_send_heartbeat(gw);
    EXPECT_EQ(newest(), R"({"op":1,"d":null})");
    msg(R"({"op":0,"t":"X","s":9,"d":{}})");
    discord_gw_send_heartbeat(gw);
    EXPECT_EQ(newest(), R"({"op":1,"d":9})");
    // the server asking for a heartbeat answers at once
    msg(R"({"op":11})");
    EXPECT_TRUE(gw->heartbeat_acked);
}

TEST_F(Gateway, InvalidSessionResumesOrStartsAfresh) {
    // The session is put in place by hand, so no READY is needed before the invalid-session
    // message.
    gw->resumable = 1;
    gw->seq = 12;
    strcpy(gw->session_id, "s1");
    msg(R"({"op":9,"d":true})");
    EXPECT_EQ(queued_op(), 6);
    EXPECT_TRUE(gw->resumable);

    // With false the session is wiped and an identify follows. The earlier resume is still queued,
    // but queued_op looks at the newest entry.
    msg(R"({"op":9,"d":false})");
    EXPECT_EQ(queued_op(), 2);
    EXPECT_FALSE(gw->resumable);
    EXPECT_EQ(gw->seq, -1);
    EXPECT_STREQ(gw->session_id, "");
}

// The queue as the writable callback drains it: front first, one a time.
std::vector<std::string> drain(discord_gw *gw) {
    std::vector<std::string> out;
    // A null text marks the empty queue and ends the loop. The text belongs to the queue, so it is
    // copied before the pop discards its entry.
    while (const char *t = gw_queued_text(gw, 0)) {
        out.push_back(t);
        gw_queue_pop(gw);
    }
    return out;
}

TEST_F(Gateway, QueuedMessagesAllGoOutInOrder) {
    // A heartbeat falling due while a member-list request waits (and the
    // reverse): neither replaces the other.
    discord_gw_request_guild_members(gw, "10", nullptr);
    discord_gw_send_heartbeat(gw);
    discord_gw_request_guild_members(gw, "11", nullptr);
    EXPECT_EQ(gw->send_queue.count, 3u);
    EXPECT_EQ(drain(gw), (std::vector<std::string>{
                             R"({"op":14,"d":{"guild_id":"10","channels":{}}})",
                             R"({"op":1,"d":null})",
                             R"({"op":14,"d":{"guild_id":"11","channels":{}}})",
                         }));
    EXPECT_EQ(gw->send_queue.count, 0u);
    EXPECT_EQ(gw->send_bytes, 0u);

    // The ring wraps around its end and keeps the order.
    for (int round = 0; round < 3; round++) {
        std::vector<std::string> want;
        for (int i = 0; i < GW_SEND_QUEUE_MAX / 2 + 5; i++) {
            want.push_back("m" + std::to_string(round) + "-" + std::to_string(i));
            gw_queue_send(gw, want.back().c_str());
        }
        EXPECT_EQ(drain(gw), want) << "round " << round;
    }
}

TEST_F(Gateway, FullQueueDropsNewMessagesWithAWarning) {
    log_capture log;
    for (int i = 0; i < GW_SEND_QUEUE_MAX + 3; i++)
        gw_queue_send(gw, ("n" + std::to_string(i)).c_str());
    EXPECT_EQ(gw->send_queue.count, (size_t)GW_SEND_QUEUE_MAX);
    EXPECT_STREQ(gw_queued_text(gw, GW_SEND_QUEUE_MAX - 1),
                 ("n" + std::to_string(GW_SEND_QUEUE_MAX - 1)).c_str());
    EXPECT_EQ(log.count(VLR_LOG_WARN, "GW: send queue full"), 3);
    // Room again once one went out.
    gw_queue_pop(gw);
    gw_queue_send(gw, "late");
    EXPECT_STREQ(gw_queued_text(gw, GW_SEND_QUEUE_MAX - 1), "late");
    drain(gw);

    // The byte bound: a message that would pass 1 MiB waits for room too.
    std::string big(GW_SEND_QUEUE_BYTES / 2, 'x');
    gw_queue_send(gw, big.c_str());
    gw_queue_send(gw, big.c_str());
    gw_queue_send(gw, "1");
    EXPECT_EQ(gw->send_queue.count, 2u);
    EXPECT_EQ(gw->send_bytes, (size_t)GW_SEND_QUEUE_BYTES);
    EXPECT_EQ(log.count(VLR_LOG_WARN, "GW: send queue full"), 4);

    // A dropped IDENTIFY names its size, never its text.
    discord_gw_send_identify(gw);
    EXPECT_EQ(log.count(VLR_LOG_WARN, "GW: send queue full"), 5);
    EXPECT_FALSE(log.contains("secret-token"));
}

TEST_F(Gateway, LazyGuildRequestAndVoiceState) {
    // With a channel, the request asks for three ranges of 100 members, 0 to 299. Without one,
    // "channels" is an empty object.
    discord_gw_request_guild_members(gw, "10", "20");
    EXPECT_EQ(newest(),
              R"({"op":14,"d":{"guild_id":"10","channels":{"20":[[0,99],[100,199],[200,299]]}}})");
    discord_gw_request_guild_members(gw, "10", nullptr);
    EXPECT_EQ(newest(), R"({"op":14,"d":{"guild_id":"10","channels":{}}})");
    // A null guild is sent as an empty string, but an empty channel as JSON null, which means
    // being in no voice channel. The two ints become JSON booleans.
    discord_gw_send_voice_state_update(gw, nullptr, "", 1, 0);
    EXPECT_EQ(
        newest(),
        R"({"op":4,"d":{"guild_id":"","channel_id":null,"self_mute":true,"self_deaf":false}})");
}

// The service's budget per connection: GW_PACED_PER_WINDOW commands go at
// once, the rest wait, and only the newest of each kind is kept waiting.
TEST_F(Gateway, PacedCommandsWaitForRoomAndKeepTheLastAsked) {
    // Written as they come (drained), a window's budget goes at once.
    for (int i = 0; i < GW_PACED_PER_WINDOW; i++) {
        discord_gw_send_voice_state_update(gw, "1", (i % 2) ? "2" : "", 0, 0);
        EXPECT_EQ(drain(gw).size(), 1u) << "command " << i;
    }

    // Over budget: a join, a leave, then joins of another channel; two member
    // lists of one server and one of another.
    discord_gw_send_voice_state_update(gw, "1", "2", 0, 0);
    discord_gw_request_guild_members(gw, "10", "20");
    discord_gw_send_voice_state_update(gw, "1", "", 0, 0);
    discord_gw_request_guild_members(gw, "11", nullptr);
    discord_gw_send_voice_state_update(gw, "1", "3", 1, 0);
    discord_gw_request_guild_members(gw, "10", nullptr);
    EXPECT_EQ(gw->send_queue.count, 0u);
    EXPECT_EQ(gw->paced.count, 3u);
    // A heartbeat does not wait behind them.
    discord_gw_send_heartbeat(gw);
    EXPECT_EQ(drain(gw), std::vector<std::string>{R"({"op":1,"d":null})"});

    uint64_t sent_at = *vl_ring_at(gw->paced_sent, 0);
    uint64_t wait = gw_pace_step(gw, sent_at + 1000);
    EXPECT_EQ(wait, (uint64_t)GW_PACE_WINDOW_MS - 1000);
    EXPECT_EQ(gw->send_queue.count, 0u);
    // A window after the budget's last send (on a slow machine it is not in
    // the millisecond of the first) every send has left it and the waiting
    // go, in the order they were first asked, each as last asked.
    uint64_t last_sent = *vl_ring_at(gw->paced_sent, GW_PACED_PER_WINDOW - 1);
    EXPECT_EQ(gw_pace_step(gw, last_sent + GW_PACE_WINDOW_MS), 0u);
    EXPECT_EQ(
        drain(gw),
        (std::vector<std::string>{
            R"({"op":4,"d":{"guild_id":"1","channel_id":"3","self_mute":true,"self_deaf":false}})",
            R"({"op":14,"d":{"guild_id":"10","channels":{}}})",
            R"({"op":14,"d":{"guild_id":"11","channels":{}}})",
        }));
    EXPECT_EQ(gw->paced.count, 0u);
}

// Not written yet (a slow socket), paced commands take at most half the send
// queue and wait for it to drain rather than being dropped.
TEST_F(Gateway, PacedCommandsLeaveHalfTheSendQueueFree) {
    log_capture log;
    for (int i = 0; i < GW_SEND_QUEUE_MAX; i++)
        discord_gw_request_guild_members(gw, std::to_string(i).c_str(), nullptr);
    EXPECT_EQ(gw->send_queue.count, (size_t)GW_SEND_QUEUE_MAX / 2);
    EXPECT_EQ(gw->paced.count, (size_t)GW_PACED_QUEUE_MAX);
    for (int i = 0; i < GW_SEND_QUEUE_MAX / 2; i++)
        discord_gw_send_heartbeat(gw);
    EXPECT_EQ(gw->send_queue.count, (size_t)GW_SEND_QUEUE_MAX);
    EXPECT_EQ(log.count(VLR_LOG_WARN, "GW: send queue full"), 0);
    drain(gw);
    EXPECT_EQ(gw_pace_step(gw, vl_now_ms()), 0u);
    EXPECT_EQ(gw->send_queue.count, (size_t)GW_PACED_QUEUE_MAX);
    EXPECT_EQ(gw_queued_text(gw, GW_PACED_QUEUE_MAX - 1),
              "{\"op\":14,\"d\":{\"guild_id\":\"" + std::to_string(GW_SEND_QUEUE_MAX - 1) +
                  "\",\"channels\":{}}}");
}

// IDENTIFY is rationed across records: while one identified within the
// spacing, another waits in line, and one that goes leaves the line.
TEST_F(Gateway, IdentifyWaitsForTheRelaysTurn) {
    msg(R"({"op":10,"d":{"heartbeat_interval":1000}})");
    EXPECT_EQ(queued_op(), 2);

    Events other_ev;
    auto *other = static_cast<discord_gw *>(calloc(1, sizeof(discord_gw)));
    discord_gw_init(other, &loop, "other-token", record_event, &other_ev);
    const char hello[] = R"({"op":10,"d":{"heartbeat_interval":1000}})";
    gw_handle_message(other, hello, strlen(hello));
    EXPECT_EQ(other->send_queue.count, 0u);
    EXPECT_TRUE(other->identify_waiting);
    EXPECT_TRUE(uv_is_active((uv_handle_t *)&other->identify_timer));
    EXPECT_LE(uv_timer_get_due_in(&other->identify_timer), (uint64_t)GW_IDENTIFY_SPACING_MS);

    // A second HELLO of the waiting record keeps its one place.
    gw_handle_message(other, hello, strlen(hello));
    EXPECT_EQ(other->send_queue.count, 0u);

    discord_gw_destroy(other); // leaves the line; its timers close with the loop
    uv_run(&loop, UV_RUN_NOWAIT);
}

TEST_F(Gateway, MalformedMessagesAreDropped) {
    const char *bad[] = {"", "not json", "[]", R"({"op":"0","t":"X"})", R"({"t":"X"})",
                         R"({"op":0,"t":5,"s":"7","d":1})", R"({"op":0,"t":"READY","d":null})",
                         R"({"op":10,"d":{"heartbeat_interval":"fast"}})", R"({"op":99})",
                         // JSON names are case-sensitive: "OP" and "T" are not taken.
                         R"({"OP":0,"t":"X","s":3})", R"({"op":0,"T":"X"})"};
    for (const char *b : bad)
        msg(b);
    // Only the well-named READY dispatch reaches the session (whose reading
    // of it decides the session ID).
    EXPECT_EQ(ev.names, (std::vector<std::string>{"READY"}));
    EXPECT_EQ(gw->seq, -1);
    EXPECT_STREQ(gw->session_id, "");
}

} // namespace
