// Blocking WebSocket client against a scripted TLS peer on loopback.
#include "net/ws_simple.h"

#include "log_capture.h"
#include "tls_test_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace {

// Runs the blocking WebSocket client over real TLS connections on loopback. A test normally starts
// a server with a lambda that plays the peer, connects with the CA made for that test, then sends
// or receives and checks return codes, ws->connected and captured log lines. The lambda runs
// beside the client, so what it records is read only after join. The timing tests hold the peer in
// place with an atomic flag, so that the wait under test ends by its own rule and not because the
// stream closed.
struct ws_closer {
    // unique_ptr runs its deleter only for a non-null pointer, so a refused connect held in ws_ptr
    // never gets here.
    void operator()(vl_ws *ws) const { vl_ws_close(ws); }
};
using ws_ptr = std::unique_ptr<vl_ws, ws_closer>;

// Makes n bytes that repeat every 251, for example 3, 10, 17 at the start and 4 at index 36 (255 %
// 251). The period does not divide a power of two, so a block lost or moved by 256 or 4096 bytes
// shows up. Index 143 gives 1004 % 251 = 0, so longer patterns hold zero bytes and must be
// compared by length, not as C strings.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)((i * 7 + 3) % 251);
    return s;
}

// Takes ints so that values above 127, such as 0x82, can be listed without a narrowing error, and
// keeps zero bytes that a C string would end at.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list)
        s.push_back((char)b);
    return s;
}

// GoogleTest builds a new fixture for each test, so keys and server are not shared between tests.
// pki is declared before server and is therefore destroyed after it.
struct ws_fixture : ::testing::Test {
    test_pki pki;
    tls_test_server server;
    void SetUp() override { make_pki(pki); }

    // Needs server.start to have run, since it reads server.port. The path, origin and user agent
    // given here are the ones the upgrade request test looks for in the head, so change both
    // together.
    ws_ptr connect(const char *host = "localhost") {
        return ws_ptr(vl_ws_connect_ca(host, server.port, "/?v=2", "https://origin.test", "ua-test",
                                       pki.ca_file.c_str()));
    }
};

// Checks the bytes the client puts on the wire: the script stores the request head and each frame
// up to the close, and the assertions run once the script has ended.
TEST_F(ws_fixture, UpgradeRequestAndClientFrameLengthForms) {
    std::string head;
    std::vector<std::pair<std::string, std::string>> frames; // header without key, payload
    std::vector<int> opcodes;
    ASSERT_TRUE(server.start(pki.server, [&](tls_peer &peer) {
        head = peer.read_head();
        peer.write(tls_peer::upgrade_answer(head));
        std::string h, p;
        int op;
        while (peer.read_frame(h, p, op)) {
            if (op == 8) break;
            // The header as read ends with the 4-byte masking key. Cutting it off leaves the
            // opcode and length bytes, which can be compared with fixed values whatever the key
            // is.
            frames.emplace_back(h.substr(0, h.size() - 4), p);
            opcodes.push_back(op);
        }
    }));
    ws_ptr ws = connect();
    ASSERT_TRUE(ws);
    EXPECT_EQ(ws->connected, 1);
    // These sizes sit on both sides of the two limits: 125 is the last length that fits the second
    // header byte, 126 to 65535 take two extra bytes, and 65536 is the first that takes eight.
    const size_t sizes[] = {125, 126, 65535, 65536};
    for (size_t n : sizes) {
        std::string data = pattern(n);
        EXPECT_EQ(vl_ws_send_binary(ws.get(), data.data(), n), VL_OK) << n;
    }
    // A length of 0 makes vl_ws_send measure the string itself: "abc" goes out as 3 bytes (0x83
    // below), and "" as an empty frame (0x80).
    EXPECT_EQ(vl_ws_send(ws.get(), "abc", 0), VL_OK);
    EXPECT_EQ(vl_ws_send(ws.get(), "", 0), VL_OK);
    // Closing comes before join because the script keeps reading frames until the client leaves;
    // joining first would wait on a script that is itself waiting for more.
    ws.reset();
    server.join();

    // rfind with position 0 can match only at the start, so this is a prefix test and fixes the
    // order of the first header lines too.
    EXPECT_EQ(head.rfind("GET /?v=2 HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
                         "Connection: Upgrade\r\nSec-WebSocket-Key: ",
                         0),
              0u)
        << head;
    EXPECT_NE(head.find("\r\nSec-WebSocket-Version: 13\r\nOrigin: https://origin.test\r\n"
                        "User-Agent: ua-test\r\n\r\n"),
              std::string::npos)
        << head;
    // 19 is the length of "Sec-WebSocket-Key: ". The value runs to the line end and must be 24
    // characters, which is what 16 bytes take in base64 (six groups of four).
    size_t key_at = head.find("Sec-WebSocket-Key: ") + 19;
    EXPECT_EQ(head.find("\r\n", key_at) - key_at, 24u);

    // Stops the test on a wrong count, as the indexes used below go up to 5.
    ASSERT_EQ(frames.size(), 6u);
    // 0x82 is a final binary frame and 0x81 a final text frame. The second byte carries the mask
    // bit 0x80 plus the length or a marker: 0xFE is 0x80 | 126 with two length bytes behind it,
    // 0xFF is 0x80 | 127 with eight. The length is big-endian, so 65536 ends in 1, 0, 0.
    const std::string expected_headers[] = {
        bytes({0x82, 0x80 | 125}),
        bytes({0x82, 0xFE, 0x00, 126}),
        bytes({0x82, 0xFE, 0xFF, 0xFF}),
        bytes({0x82, 0xFF, 0, 0, 0, 0, 0, 1, 0, 0}),
        bytes({0x81, 0x83}),
        bytes({0x81, 0x80}),
    };
    // Only the first four frames run parallel to sizes; the two text frames are checked on their
    // own.
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(frames[i].first, expected_headers[i]) << sizes[i];
        EXPECT_EQ(frames[i].second, pattern(sizes[i])) << sizes[i];
    }
    EXPECT_EQ(frames[4].first, expected_headers[4]);
    EXPECT_EQ(frames[4].second, "abc");
    EXPECT_EQ(frames[5].first, expected_headers[5]);
    EXPECT_EQ(opcodes[4], 1);
}

// The receiving counterpart of the length test, with an empty frame added. It connects by address,
// so the certificate has to match an IP entry here instead of a name.
TEST_F(ws_fixture, ReceivesEachServerLengthForm) {
    const size_t sizes[] = {0, 125, 126, 65535, 65536};
    ASSERT_TRUE(server.start(pki.server, [&](tls_peer &peer) {
        peer.accept_upgrade();
        for (size_t n : sizes)
            peer.write(tls_peer::frame(2, pattern(n)));
        std::string rest = peer.read_text(); // wait for the client to leave
    }));
    ws_ptr ws = connect("127.0.0.1");
    ASSERT_TRUE(ws);
    // Must hold the largest payload plus the terminator: 65536 + 1 bytes at least, or that frame
    // would be cut.
    std::vector<char> buf(70000);
    for (size_t n : sizes) {
        // Reset for each size, so that the 2 left by an earlier frame cannot make an idle poll
        // look like the empty frame.
        int opcode = -1;
        ssize_t got = 0;
        // An empty frame and "nothing yet" both read as 0: skip idle polls.
        for (int tries = 0; tries < 10; tries++) {
            got = vl_ws_recv_ex(ws.get(), buf.data(), buf.size(), &opcode);
            if (got != 0 || opcode == 2) break;
        }
        ASSERT_EQ(got, (ssize_t)n);
        EXPECT_EQ(opcode, 2);
        EXPECT_EQ(std::string(buf.data(), n), pattern(n));
        // The receive writes a zero byte behind the payload, which is why a buffer of size n
        // yields at most n - 1 payload bytes.
        EXPECT_EQ(buf[n], '\0');
    }
}

// A ping does not end a receive: the same call answers it and goes on to the text frame behind it,
// so the caller sees only "after".
TEST_F(ws_fixture, PingDuringReceiveIsAnsweredAndNextFrameReturned) {
    std::string pong_header, pong_payload;
    int pong_opcode = -1;
    ASSERT_TRUE(server.start(pki.server, [&](tls_peer &peer) {
        peer.accept_upgrade();
        peer.write(tls_peer::frame(9, "hb") + tls_peer::frame(1, "after"));
        peer.read_frame(pong_header, pong_payload, pong_opcode);
    }));
    ws_ptr ws = connect();
    ASSERT_TRUE(ws);
    char buf[64];
    int opcode = -1;
    ASSERT_EQ(vl_ws_recv_ex(ws.get(), buf, sizeof buf, &opcode), 5);
    EXPECT_STREQ(buf, "after");
    EXPECT_EQ(opcode, 1);
    // The script fills the pong variables from its own side, so they may be read only once it has
    // ended.
    server.join();
    EXPECT_EQ(pong_header, bytes({0x8A, 0x80, 0, 0, 0, 0}));
    EXPECT_EQ(pong_payload, "");
}

// A close frame reads as 0, the same as a quiet connection; opcode 8 and connected == 0 tell them
// apart. The next receive gives -1 and a send gives VL_ERR.
TEST_F(ws_fixture, CloseFrameWithCodeAndReason) {
    log_capture logs;
    ASSERT_TRUE(server.start(pki.server, [&](tls_peer &peer) {
        peer.accept_upgrade();
        // The first two payload bytes are the close code, high byte first: 0x0F * 256 + 0xA4 =
        // 3840 + 164 = 4004, the number expected in the log. The text behind them is the reason.
        peer.write(tls_peer::frame(8, bytes({0x0F, 0xA4}) + "bye now"));
        peer.read_text();
    }));
    ws_ptr ws = connect();
    ASSERT_TRUE(ws);
    char buf[64];
    int opcode = -1;
    EXPECT_EQ(vl_ws_recv_ex(ws.get(), buf, sizeof buf, &opcode), 0);
    EXPECT_EQ(opcode, 8);
    EXPECT_EQ(ws->connected, 0);
    EXPECT_TRUE(logs.has("WebSocket close: code=4004 reason='bye now'"));
    EXPECT_EQ(vl_ws_recv(ws.get(), buf, sizeof buf), -1);
    EXPECT_EQ(vl_ws_send(ws.get(), "x", 1), VL_ERR);
}

// With no payload there is no code to report, so the log line is left out, while the return values
// stay those of any other close.
TEST_F(ws_fixture, CloseFrameWithoutPayloadLogsNothing) {
    log_capture logs;
    ASSERT_TRUE(server.start(pki.server, [&](tls_peer &peer) {
        peer.accept_upgrade();
        peer.write(tls_peer::frame(8, ""));
        peer.read_text();
    }));
    ws_ptr ws = connect();
    ASSERT_TRUE(ws);
    char buf[64];
    EXPECT_EQ(vl_ws_recv(ws.get(), buf, sizeof buf), 0);
    EXPECT_EQ(ws->connected, 0);
    EXPECT_FALSE(logs.contains("WebSocket close:"));
    EXPECT_EQ(vl_ws_recv(ws.get(), buf, sizeof buf), -1);
}

// The read that fetches the upgrade answer can also take in bytes behind it. Those must be kept
// and parsed before anything new from the socket, or "early" would be lost and the next frame
// would start in its middle.
TEST_F(ws_fixture, BytesBehindTheUpgradeAnswerComeFirst) {
    std::string big = pattern(300);
    ASSERT_TRUE(server.start(pki.server, [&](tls_peer &peer) {
        std::string head = peer.read_head();
        // One write: the answer, a whole frame and the first byte of the
        // next frame's header; the rest of that frame follows later.
        std::string second = tls_peer::frame(2, big);
        peer.write(tls_peer::upgrade_answer(head) + tls_peer::frame(1, "early") +
                   second.substr(0, 1));
        // The pause makes the single header byte arrive well ahead of its rest, so the second
        // receive has to join a kept byte with new data. It is shorter than the default receive
        // time-out, so one call still returns the whole frame.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        peer.write(second.substr(1));
        peer.read_text();
    }));
    ws_ptr ws = connect();
    ASSERT_TRUE(ws);
    char buf[512];
    ASSERT_EQ(vl_ws_recv(ws.get(), buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "early");
    int opcode = -1;
    ASSERT_EQ(vl_ws_recv_ex(ws.get(), buf, sizeof buf, &opcode), 300);
    EXPECT_EQ(std::string(buf, 300), big);
    EXPECT_EQ(opcode, 2);
}

// A buffer of 100 gives 99 payload bytes and a terminator. The other 901 of 1000 bytes, and 69,901
// of 70,000, must be dropped; if they were not, payload bytes would be read as the header of
// "next" or "last". Both long length forms are covered.
TEST_F(ws_fixture, FrameLongerThanBufferIsCutAndTheRestSkipped) {
    std::string long16 = pattern(1000), long64 = pattern(70000);
    ASSERT_TRUE(server.start(pki.server, [&](tls_peer &peer) {
        peer.accept_upgrade();
        peer.write(tls_peer::frame(1, long16) + tls_peer::frame(1, "next") +
                   tls_peer::frame(2, long64) + tls_peer::frame(1, "last"));
        peer.read_text();
    }));
    ws_ptr ws = connect();
    ASSERT_TRUE(ws);
    char buf[100];
    ASSERT_EQ(vl_ws_recv(ws.get(), buf, sizeof buf), 99);
    EXPECT_EQ(std::string(buf, 99), long16.substr(0, 99));
    EXPECT_EQ(buf[99], '\0');
    ASSERT_EQ(vl_ws_recv(ws.get(), buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "next");
    ASSERT_EQ(vl_ws_recv(ws.get(), buf, sizeof buf), 99);
    EXPECT_EQ(std::string(buf, 99), long64.substr(0, 99));
    ASSERT_EQ(vl_ws_recv(ws.get(), buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "last");
}

// Silence is not an error: the receive returns 0 and the connection stays up, so the caller can
// simply call again.
TEST_F(ws_fixture, QuietPeerTimesOutWithZero) {
    ASSERT_TRUE(server.start(pki.server, [&](tls_peer &peer) {
        peer.accept_upgrade();
        peer.read_text();
    }));
    ws_ptr ws = connect();
    ASSERT_TRUE(ws);
    char buf[16];
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(vl_ws_recv(ws.get(), buf, sizeof buf), 0);
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    // The lower bound shows that the call really waited for its default time-out; the upper one is
    // wide so that a loaded machine still passes.
    EXPECT_GE(ms, 400);
    EXPECT_LT(ms, 3000);
    EXPECT_EQ(ws->connected, 1);
}

TEST_F(ws_fixture, PeerEndingTheStreamReadsAsClose) {
    ASSERT_TRUE(server.start(pki.server, [&](tls_peer &peer) { peer.accept_upgrade(); }));
    ws_ptr ws = connect();
    ASSERT_TRUE(ws);
    // Waits until the peer has gone, so the receive meets the end of the stream and not a quiet
    // connection, which would also return 0 but leave connected at 1.
    server.join();
    char buf[16];
    EXPECT_EQ(vl_ws_recv(ws.get(), buf, sizeof buf), 0);
    EXPECT_EQ(ws->connected, 0);
    EXPECT_EQ(vl_ws_recv(ws.get(), buf, sizeof buf), -1);
    // Sending to the gone peer fails instead of raising SIGPIPE.
    EXPECT_EQ(vl_ws_send(ws.get(), "x", 1), VL_ERR);
}

// A stream that ends between frames reads as a close, but one that ends inside a frame, or a
// header the client does not accept, must give -1 at the first receive.
TEST_F(ws_fixture, GarbageLengthsAreErrors) {
    const std::string cases[] = {
        bytes({0x81, 127, 0x80, 0, 0, 0, 0, 0, 0, 5}) + "hello", // length beyond 4 GiB
        bytes({0x81, 126}),                                      // stream ends in the length
        bytes({0x81, 127, 0, 0}),                                // stream ends in the length
        bytes({0x81, 50}) + "only ten b",                        // stream ends in the payload
        bytes({0x81, 0x85, 1, 2, 3, 4}) + "hello",               // masked by the server
    };
    for (const std::string &garbage : cases) {
        tls_test_server srv;
        ASSERT_TRUE(srv.start(pki.server, [&](tls_peer &peer) {
            peer.accept_upgrade();
            peer.write(garbage);
        }));
        ws_ptr ws(
            vl_ws_connect_ca("localhost", srv.port, "/", nullptr, nullptr, pki.ca_file.c_str()));
        ASSERT_TRUE(ws);
        // The script has written its bytes and left before the receive starts. Were the peer still
        // there, a cut frame would only count as not complete yet and read as 0.
        srv.join();
        char buf[64];
        EXPECT_EQ(vl_ws_recv(ws.get(), buf, sizeof buf), -1) << garbage.size();
    }
}

// The "101" in X-Note is a decoy: the status has to be taken from the first line, since a search
// through the whole answer would accept this 403.
TEST_F(ws_fixture, NonSwitchingAnswerIsRefused) {
    log_capture logs;
    ASSERT_TRUE(server.start(pki.server, [&](tls_peer &peer) {
        peer.read_head();
        peer.write("HTTP/1.1 403 Forbidden\r\nX-Note: 101\r\nContent-Length: 0\r\n\r\n");
    }));
    EXPECT_FALSE(connect());
    EXPECT_TRUE(logs.contains("WebSocket upgrade failed: HTTP/1.1 403 Forbidden"));
}

// Uses the steady clock, so setting the system time cannot distort a result. Parts of a
// millisecond are dropped: 299.9 ms gives 299.
int64_t ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 t0)
        .count();
}

// A server script's wait for the client's side of the test; bounded, so that
// a failed assertion on that side cannot hang the run.
void wait_until_set(const std::atomic<bool> &flag) {
    auto t0 = std::chrono::steady_clock::now();
    while (!flag && ms_since(t0) < 5000)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// One way to cut a frame. The cuts count from the first header byte, and the header takes 2, 4 or
// 10 bytes depending on the payload length.
struct pieces_case {
    const char *name;
    size_t payload;           // bytes of the binary frame
    std::vector<size_t> cuts; // piece sizes of the frame's bytes; the last runs to its end
    int gap_ms;               // pause between two pieces
};

// A frame that comes in pieces with pauses between them is assembled across
// receives that each wait 1 ms, the way the voice poll reads: no receive
// fails, and the frame behind it comes whole too.
TEST(ws_simple, FrameInPiecesWithGapsIsAssembled) {
    // Traced through: 300 bytes have a 4-byte header, so the cut {4} sends the header alone. 6000
    // + 4 bytes leave 404 after four cuts of 1400. 20 + 2 bytes make 21 single cuts and a last
    // byte. For 70,000 bytes the cuts 2, 3 and 5 send the two leading bytes and then the eight
    // length bytes in two parts.
    const pieces_case cases[] = {
        {"body 30 ms behind its header", 300, {4}, 30},
        {"6 KB in 1,400-byte segments 10 ms apart", 6000, {1400, 1400, 1400, 1400}, 10},
        {"one byte at a time", 20, std::vector<size_t>(21, 1), 3},
        {"cut inside the 64-bit length", 70000, {2, 3, 5}, 20},
    };
    for (const pieces_case &c : cases) {
        test_pki pki;
        make_pki(pki);
        tls_test_server srv;
        const std::string payload = pattern(c.payload);
        ASSERT_TRUE(srv.start(pki.server, [&](tls_peer &peer) {
            peer.accept_upgrade();
            std::string f = tls_peer::frame(2, payload);
            size_t at = 0;
            for (size_t cut : c.cuts) {
                peer.write(f.substr(at, cut));
                at += cut;
                std::this_thread::sleep_for(std::chrono::milliseconds(c.gap_ms));
            }
            // The last piece and the next frame share a write, so the client must stop exactly at
            // the end of the first frame and keep what follows.
            peer.write(f.substr(at) + tls_peer::frame(1, "next"));
            peer.read_text();
        }));
        ws_ptr ws(
            vl_ws_connect_ca("localhost", srv.port, "/", nullptr, nullptr, pki.ca_file.c_str()));
        ASSERT_TRUE(ws) << c.name;
        // 1 ms is shorter than the smallest gap (3 ms), so receives run out in the middle of the
        // frame and its state has to survive from call to call.
        vl_ws_set_timeout(ws.get(), 1);
        vl_ws_set_frame_max(ws.get(), 1 << 20);
        std::vector<char> buf(80000);
        std::vector<std::string> got;
        auto t0 = std::chrono::steady_clock::now();
        while (got.size() < 2 && ms_since(t0) < 5000) {
            int opcode = -1;
            ssize_t n = vl_ws_recv_ex(ws.get(), buf.data(), buf.size(), &opcode);
            ASSERT_GE(n, 0) << c.name;
            // A 0 here means that the frame is not complete yet, so only positive results are
            // collected; the loop's 5 s limit ends the case if the frames never come.
            if (n > 0) got.emplace_back(buf.data(), (size_t)n);
        }
        ASSERT_EQ(got.size(), 2u) << c.name;
        EXPECT_EQ(got[0].size(), payload.size()) << c.name;
        // Compared inside EXPECT_TRUE so that a mismatch does not print up to 70,000 binary bytes.
        EXPECT_TRUE(got[0] == payload) << c.name;
        EXPECT_EQ(got[1], "next") << c.name;
        EXPECT_EQ(ws->connected, 1) << c.name;
    }
}

// A frame whose rest never comes is an error once its deadline has passed,
// not before: until then each receive returns 0.
TEST_F(ws_fixture, FrameNotCompleteByItsDeadlineIsAnError) {
    log_capture logs;
    std::atomic<bool> client_done{false};
    ASSERT_TRUE(server.start(pki.server, [&](tls_peer &peer) {
        peer.accept_upgrade();
        // 500 bytes need a 4-byte header, so the first 100 bytes of the frame carry 96 of payload:
        // the "96 of 500" in the expected log line.
        peer.write(tls_peer::frame(2, pattern(500)).substr(0, 100));
        // Keeps the connection open. If the script returned here, the end of the stream would
        // cause the error and the deadline would go untested.
        wait_until_set(client_done);
    }));
    ws_ptr ws = connect();
    ASSERT_TRUE(ws);
    // With 20 ms per receive, about 15 calls fit into the 300 ms deadline; the check for more than
    // 3 zeros leaves room for slow scheduling.
    ws->frame_deadline_ms = 300;
    vl_ws_set_timeout(ws.get(), 20);
    char buf[600];
    auto t0 = std::chrono::steady_clock::now();
    ssize_t n = 0;
    int zeros = 0;
    while ((n = vl_ws_recv(ws.get(), buf, sizeof buf)) == 0 && ms_since(t0) < 3000)
        zeros++;
    int64_t ms = ms_since(t0);
    client_done = true;
    EXPECT_EQ(n, -1);
    EXPECT_GE(ms, 280);
    EXPECT_LT(ms, 1000);
    EXPECT_GT(zeros, 3) << "the receives before the deadline wait and return 0";
    EXPECT_TRUE(logs.has("WebSocket frame incomplete after 300 ms (96 of 500 bytes)"));
}

struct accept_case {
    const char *name;
    // A text with a space in it is sent as it stands, name and value. Without a space it is only a
    // name, and the right value is added behind it.
    const char *answer_header; // NULL: the right header with the right value
    bool connects;
};

// The accept value is computed from the key in the client's own request, so a fixed one cannot
// match. The header name is compared without regard to case, and the right value under another
// name does not count.
TEST(ws_simple, UpgradeAnswerMustCarryTheKeysAccept) {
    const accept_case cases[] = {
        {"right value", nullptr, true},
        {"header name in another case", "sec-websocket-accept:", true},
        {"wrong value", "Sec-WebSocket-Accept: dGhlIHNhbXBsZSBub25jZQ==", false},
        {"no such header", "X-Other:", false},
    };
    for (const accept_case &c : cases) {
        log_capture logs;
        test_pki pki;
        make_pki(pki);
        tls_test_server srv;
        ASSERT_TRUE(srv.start(pki.server, [&](tls_peer &peer) {
            std::string head = peer.read_head();
            std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                 "Connection: Upgrade\r\n";
            if (!c.answer_header)
                answer += "Sec-WebSocket-Accept: " + tls_peer::accept_for(head);
            else if (strchr(c.answer_header, ' '))
                answer += c.answer_header;
            else
                answer += std::string(c.answer_header) + " " + tls_peer::accept_for(head);
            // The accept line was added without a line end, so the first \r\n closes it and the
            // second ends the head.
            peer.write(answer + "\r\n\r\n");
            peer.read_text();
        }));
        ws_ptr ws(
            vl_ws_connect_ca("localhost", srv.port, "/", nullptr, nullptr, pki.ca_file.c_str()));
        EXPECT_EQ(ws != nullptr, c.connects) << c.name;
        // Ties each refusal to this message, so a connect that failed for some other reason does
        // not pass as a refusal of the value.
        EXPECT_EQ(logs.contains("Sec-WebSocket-Accept does not match"), !c.connects) << c.name;
    }
}

// A peer that stops reading: the send that no longer fits fails at the write
// time-out instead of holding the caller, and the connection is over.
TEST_F(ws_fixture, SendToAPeerThatStopsReadingFailsAtItsDeadline) {
    std::atomic<bool> client_done{false};
    ASSERT_TRUE(server.start(pki.server, [&](tls_peer &peer) {
        peer.accept_upgrade();
        wait_until_set(client_done);
    }));
    ws_ptr ws = connect();
    ASSERT_TRUE(ws);
    ws->write_timeout_ms = 200;
    std::string chunk = pattern(1 << 20);
    vl_result rc = VL_OK;
    int64_t last_ms = 0;
    // The first sends succeed because the kernel buffers them although nobody reads. Once the
    // buffers are full a send has to wait, and last_ms ends up with the time of that failing call
    // alone.
    for (int i = 0; i < 256 && rc == VL_OK; i++) {
        auto t0 = std::chrono::steady_clock::now();
        rc = vl_ws_send_binary(ws.get(), chunk.data(), chunk.size());
        last_ms = ms_since(t0);
    }
    // Set before the ASSERT, which may leave the test, so that the script does not sit out its
    // full 5 s wait.
    client_done = true;
    ASSERT_EQ(rc, VL_ERR) << "the kernel's buffers took 256 MiB";
    EXPECT_GE(last_ms, 150);
    EXPECT_LT(last_ms, 1000);
    // A send given up midway may have left part of a frame on the wire. Nothing sent after it
    // could be told from the rest of that frame, so the connection cannot go on.
    EXPECT_EQ(ws->connected, 0);
    char buf[16];
    EXPECT_EQ(vl_ws_recv(ws.get(), buf, sizeof buf), -1);
}

// A listener that takes the TCP connection and then says nothing: a plain
// socket, so the TLS handshake waits.
struct silent_listener {
    // Stays -1 until start has run, so the destructor closes nothing for a listener that was never
    // used.
    int fd = -1;
    int port = 0;
    bool start() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The address has port 0, so the kernel picks a free one and getsockname reads it back. No
        // accept call is needed: the kernel completes TCP connections for a listening socket by
        // itself.
        if (bind(fd, (sockaddr *)&addr, sizeof addr) != 0 || listen(fd, 4) != 0) return false;
        socklen_t len = sizeof addr;
        getsockname(fd, (sockaddr *)&addr, &len);
        port = ntohs(addr.sin_port);
        return true;
    }
    ~silent_listener() {
        if (fd >= 0) close(fd);
    }
};

// Names the wait the client is in when the stop comes. The TLS stage uses silent_listener; the
// others need a server that gets through the handshake.
enum stop_stage { STOP_IN_TLS, STOP_IN_UPGRADE, STOP_IN_RECEIVE, STOP_IN_SEND };

// A stop set from another thread ends any wait within a fraction of a
// second, whatever the connection's own time-outs (10 s here).
TEST(ws_simple, StopFlagEndsEveryWait) {
    const std::pair<stop_stage, const char *> cases[] = {
        {STOP_IN_TLS, "TLS handshake"},
        {STOP_IN_UPGRADE, "upgrade answer"},
        {STOP_IN_RECEIVE, "receive"},
        {STOP_IN_SEND, "send to a peer that does not read"},
    };
    for (const auto &[stage, name] : cases) {
        log_capture logs;
        test_pki pki;
        make_pki(pki);
        silent_listener plain;
        tls_test_server srv;
        std::atomic<bool> client_done{false};
        int port = 0;
        if (stage == STOP_IN_TLS) {
            ASSERT_TRUE(plain.start());
            port = plain.port;
        } else {
            ASSERT_TRUE(srv.start(pki.server, [&](tls_peer &peer) {
                // For the upgrade stage the script takes the request and never answers; for the
                // later stages it completes the upgrade and then neither writes nor reads.
                if (stage == STOP_IN_UPGRADE)
                    peer.read_head();
                else
                    peer.accept_upgrade();
                wait_until_set(client_done);
            }));
            port = srv.port;
        }
        // The connection keeps using this flag after the connect, as the receive and send stages
        // show, so it must outlive ws. Declared earlier, it is destroyed later.
        std::atomic<int> stop{0};
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            stop = 1;
        });
        auto t0 = std::chrono::steady_clock::now();
        ws_ptr ws(vl_ws_connect_within("localhost", port, "/", nullptr, nullptr,
                                       pki.ca_file.c_str(), 10000, &stop));
        // A stop during either connect stage gives a null connection, with nothing for the caller
        // to close.
        if (stage == STOP_IN_TLS || stage == STOP_IN_UPGRADE) {
            EXPECT_FALSE(ws) << name;
        } else {
            ASSERT_TRUE(ws) << name;
            ws->write_timeout_ms = 10000;
            if (stage == STOP_IN_RECEIVE) {
                vl_ws_set_timeout(ws.get(), 10000);
                char buf[16];
                // A stopped receive returns 0 like a time-out, not -1, so a caller has to look at
                // its own flag to tell the two apart.
                EXPECT_EQ(vl_ws_recv(ws.get(), buf, sizeof buf), 0) << name;
            } else {
                std::string chunk = pattern(1 << 20);
                vl_result rc = VL_OK;
                for (int i = 0; i < 256 && rc == VL_OK; i++)
                    rc = vl_ws_send_binary(ws.get(), chunk.data(), chunk.size());
                EXPECT_EQ(rc, VL_ERR) << name;
            }
        }
        int64_t ms = ms_since(t0);
        stopper.join();
        // The stopper's 300 ms begin slightly before t0 is taken, so the measured time can fall
        // just under 300. The upper bound allows 200 ms for the stop to be noticed, far below the
        // 10 s time-outs.
        EXPECT_GE(ms, 250) << name;
        EXPECT_LT(ms, 300 + 200) << name;
        EXPECT_FALSE(logs.contains(VLR_LOG_ERROR, "")) << name << ": a stop is not an error";
        ws.reset();
        client_done = true;
    }
}

// san lists the names put into the server's certificate and host is what the client asks for.
// other_ca makes the client trust a CA that did not sign that certificate.
struct refused_case {
    const char *name;
    const char *san;
    const char *host;
    bool other_ca;
};

TEST(ws_simple, CertificateChecksRefuseTheConnection) {
    const refused_case cases[] = {
        {"certificate from another CA", "DNS:localhost,IP:127.0.0.1", "localhost", true},
        {"name not in certificate", "DNS:other.test", "localhost", false},
        {"address not in certificate", "DNS:localhost", "127.0.0.1", false},
    };
    for (const refused_case &c : cases) {
        log_capture logs;
        test_pki pki, other;
        make_pki(pki, c.san);
        make_pki(other);
        tls_test_server srv;
        ASSERT_TRUE(srv.start(pki.server, [](tls_peer &peer) { peer.accept_upgrade(); }));
        const std::string &ca = c.other_ca ? other.ca_file : pki.ca_file;
        vl_ws *ws = vl_ws_connect_ca(c.host, srv.port, "/", nullptr, nullptr, ca.c_str());
        EXPECT_EQ(ws, nullptr) << c.name;
        vl_ws_close(ws);
        srv.join();
        // Read after join. The server's own handshake must fail as well, which shows that the
        // client broke off during TLS and not at the upgrade.
        EXPECT_FALSE(srv.handshake_ok) << c.name;
        EXPECT_TRUE(logs.has(std::string("TLS handshake failed with ") + c.host)) << c.name;
    }
}

TEST(ws_simple, NothingListeningFailsToConnect) {
    log_capture logs;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding to port 0 has the kernel choose a free port, whose number is read back before the
    // socket is closed again.
    bind(fd, (sockaddr *)&addr, sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, (sockaddr *)&addr, &len);
    int port = ntohs(addr.sin_port);
    close(fd); // the port is now free and nothing listens on it
    EXPECT_EQ(vl_ws_connect_ca("127.0.0.1", port, "/", nullptr, nullptr, "/nonexistent"), nullptr);
    EXPECT_TRUE(logs.has("TCP connect failed to 127.0.0.1:" + std::to_string(port)));
    // A caller may pass on the null from a failed connect: close accepts it, receive returns -1
    // and send returns VL_ERR.
    vl_ws_close(nullptr);
    char buf[4];
    EXPECT_EQ(vl_ws_recv(nullptr, buf, sizeof buf), -1);
    EXPECT_EQ(vl_ws_send(nullptr, "x", 1), VL_ERR);
}

} // namespace
