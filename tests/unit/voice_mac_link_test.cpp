// Mac audio link: the parser of what the Mac sends (over a socket pair, so
// reads split where the test says), the frames sent to the Mac, keepalives,
// and the one accept point that hands each Mac to its own call.
#include "core/bytes.h"
#include "core/util.h"
#include "log_capture.h"
#include "voice/voice_internal.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::string_literals;

// A link frame as the Mac writes it; `announced` overrides the length field.
std::string link_frame(int type, const std::string &payload, int announced = -1) {
    int n = announced >= 0 ? announced : (int)payload.size();
    std::string f = "MV";
    f += (char)type;
    f += '\0';
    f += "\x12\x34"s; // the Mac's sequence number, which the relay does not read
    char len[2];
    vl_store_be16(len, (uint16_t)n);
    f.append(len, 2);
    return f + payload;
}

std::string mic(const std::string &payload) {
    return link_frame(VOICE_MAC_MIC, payload);
}

// An engine as the link sees it: the record zero-filled with its sockets
// closed, left at the accept point when it goes.
struct engine {
    std::unique_ptr<vl_voice> v{new vl_voice()};
    explicit engine(const char *mac_ip = "") {
        v->mac_fd = -1;
        v->udp_sock = -1;
        safe_strcpy(v->mac_peer_ip, mac_ip);
    }
    ~engine() { voice__mac_close(v.get()); }
    vl_voice *operator->() { return v.get(); }
    vl_voice *get() { return v.get(); }

    std::vector<std::string> queued() {
        std::vector<std::string> out;
        for (size_t i = 0; const voice_mic_frame *f = vl_ring_at(v->mic, i); i++)
            out.emplace_back((const char *)f->data, (size_t)f->len);
        return out;
    }
};

void set_timeout(int fd, int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// An engine already linked to a Mac through a socket pair; `mac` is the
// Mac's end.
struct linked_engine : engine {
    int mac = -1;
    linked_engine() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        v->mac_fd = fds[0];
        v->mac_connected = 1;
        mac = fds[1];
        set_timeout(mac, 2000);
    }
    ~linked_engine() {
        if (mac >= 0) close(mac);
    }
    void mac_writes(const std::string &bytes) {
        ASSERT_EQ(write(mac, bytes.data(), bytes.size()), (ssize_t)bytes.size());
    }
    size_t mac_pending() {
        pollfd p{mac, POLLIN, 0};
        if (poll(&p, 1, 0) != 1) return 0;
        char buf[8192];
        ssize_t n = recv(mac, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
        return n > 0 ? (size_t)n : 0;
    }
};

// Reads exactly n bytes (or what came before the time-out or the end).
std::string read_n(int fd, size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
        ssize_t got = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (got <= 0) break;
        out.append(buf, (size_t)got);
    }
    return out;
}

// A TCP connection to the accept point from the loopback address `source`.
int connect_from(const char *source, int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, source, &src.sin_addr);
    EXPECT_EQ(bind(fd, (sockaddr *)&src, sizeof src), 0) << source;
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    if (connect(fd, (sockaddr *)&dst, sizeof dst) != 0) {
        close(fd);
        return -1;
    }
    set_timeout(fd, 3000);
    return fd;
}

// True when the peer of `fd` closed it (end of stream or reset) in time.
bool closed_by_relay(int fd) {
    char c;
    ssize_t n = recv(fd, &c, 1, 0);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Polls the accept point for `v` the way its voice thread does, until it is
// linked or `ms` pass.
void poll_until_linked(vl_voice *v, int ms = 2000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!v->mac_connected && std::chrono::steady_clock::now() < deadline) {
        voice__mac_try_accept(v);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

class AcceptPointTest : public ::testing::Test {
  protected:
    void SetUp() override { voice__mac_set_port(0); }
    void TearDown() override { voice__mac_set_port(-1); }
};

} // namespace

TEST(VoiceMacLink, ParserTable) {
    const std::string big(VOICE_MAC_HEADER_MAX_PAYLOAD, 'b');
    const std::string split = mic("split-frame");
    const struct {
        const char *name;
        std::vector<std::string> reads; // one voice__mac_recv_mic after each
        std::vector<std::string> queued;
        int left; // bytes kept for the next read
    } cases[] = {
        {"good frame", {mic(std::string(441, 'a'))}, {std::string(441, 'a')}, 0},
        {"two frames in one read", {mic("one") + mic("two")}, {"one", "two"}, 0},
        {"garbage, and a magic with a runaway length, before a frame",
         {"\x00\xffMVjunkM"s + mic("hello")},
         {"hello"},
         0},
        {"bad magic", {"MW\x02\x00\x00\x00\x00\x02xy"s + mic("ok")}, {"ok"}, 0},
        {"oversized header does not wait for its payload",
         {link_frame(VOICE_MAC_MIC, "", 3000) + mic("after")},
         {"after"},
         0},
        {"largest payload", {mic(big)}, {big}, 0},
        {"one byte over the largest is searched through",
         {link_frame(VOICE_MAC_MIC, big + "c") + mic("z")},
         {"z"},
         0},
        {"empty and other types are dropped",
         {mic("") + link_frame(VOICE_MAC_AUDIO, "sound") + link_frame(VOICE_MAC_KEEPALIVE, "") +
          link_frame(7, "x") + mic("kept")},
         {"kept"},
         0},
        {"split across reads",
         {split.substr(0, 1), split.substr(1, 4), split.substr(5, 4), split.substr(9)},
         {"split-frame"},
         0},
        {"garbage, then a header split across reads",
         {"xx" + split.substr(0, 3), split.substr(3)},
         {"split-frame"},
         0},
        {"a partial frame waits", {split.substr(0, 9)}, {}, 9},
        {"a short tail without the magic waits for more", {"abcdefg"}, {}, 7},
    };
    for (const auto &c : cases) {
        linked_engine e;
        for (const std::string &r : c.reads) {
            e.mac_writes(r);
            voice__mac_recv_mic(e.get());
        }
        EXPECT_EQ(e.queued(), c.queued) << c.name;
        EXPECT_EQ(e->mac_rx_len, c.left) << c.name;
        EXPECT_EQ(e->mac_connected, 1) << c.name;
    }
}

TEST(VoiceMacLink, FullQueueDropsNewFramesAndWraps) {
    log_capture logs(VLR_LOG_DEBUG);
    linked_engine e;
    std::string stream;
    for (int i = 0; i < VOICE_MIC_QUEUE + 2; i++)
        stream += mic("#" + std::to_string(i));
    ASSERT_LT(stream.size(), sizeof e->mac_rx_buf); // one read takes it all
    e.mac_writes(stream);
    voice__mac_recv_mic(e.get());
    ASSERT_EQ(e->mac_rx_len, 0);
    std::vector<std::string> first;
    for (int i = 0; i < VOICE_MIC_QUEUE; i++)
        first.push_back("#" + std::to_string(i));
    ASSERT_EQ(e.queued(), first) << "frames 128 and 129 are dropped";

    // The transmit path takes one; the next frame goes into the freed place.
    vl_ring_pop(e->mic);
    e.mac_writes(mic("late"));
    voice__mac_recv_mic(e.get());
    ASSERT_TRUE(vl_ring_full(e->mic));
    EXPECT_EQ(e.queued().back(), "late");
    EXPECT_EQ(e.queued().front(), "#1");
    EXPECT_EQ(logs.count(VLR_LOG_DEBUG, "voice: Mac frame of "), 10);
}

TEST(VoiceMacLink, MacClosingTheLink) {
    log_capture logs(VLR_LOG_INFO);
    linked_engine e;
    voice__mac_recv_mic(e.get()); // nothing there yet: still linked
    EXPECT_EQ(e->mac_connected, 1);
    close(e.mac);
    e.mac = -1;
    voice__mac_recv_mic(e.get());
    EXPECT_EQ(e->mac_connected, 0);
    EXPECT_TRUE(logs.has("voice: Mac TCP connection closed"));
    EXPECT_EQ(voice__mac_send_frame(e.get(), VOICE_MAC_AUDIO, (const uint8_t *)"x", 1), VL_ERR);
}

TEST(VoiceMacLink, FramesToTheMac) {
    linked_engine e;
    const std::string sound(441, '\x80');
    const std::string long_payload(1000, 'L');
    EXPECT_EQ(voice__mac_send_frame(e.get(), VOICE_MAC_AUDIO, (const uint8_t *)sound.data(), 441),
              VL_OK);
    EXPECT_EQ(voice__mac_send_frame(e.get(), VOICE_MAC_KEEPALIVE, nullptr, 0), VL_OK);
    EXPECT_EQ(
        voice__mac_send_frame(e.get(), VOICE_MAC_AUDIO, (const uint8_t *)long_payload.data(), 1000),
        VL_OK);
    std::string expected = "MV\x01\x00\x00\x00\x01\xb9"s + sound + "MV\x04\x00\x00\x01\x00\x00"s +
                           "MV\x01\x00\x00\x02\x03\x72"s + long_payload.substr(0, 882);
    EXPECT_EQ(read_n(e.mac, expected.size()), expected);
    EXPECT_EQ(e.mac_pending(), 0u);

    engine unlinked;
    EXPECT_EQ(
        voice__mac_send_frame(unlinked.get(), VOICE_MAC_AUDIO, (const uint8_t *)sound.data(), 441),
        VL_ERR);
}

TEST(VoiceMacLink, KeepaliveOnlyAfterFiveQuietSeconds) {
    const struct {
        const char *name;
        uint64_t now, last_keepalive, last_audio;
        bool sent;
        uint64_t keepalive_after;
    } cases[] = {
        {"due, nothing but silence sent", 10000, 5000, 0, true, 10000},
        {"not due yet", 10000, 5001, 0, false, 5001},
        {"due, but real sound went out lately", 10000, 5000, 6000, false, 10000},
        {"due, sound five seconds old", 10000, 5000, 5000, true, 10000},
    };
    for (const auto &c : cases) {
        linked_engine e;
        e->last_mac_keepalive_ms = c.last_keepalive;
        e->last_mac_audio_ms = c.last_audio;
        voice__mac_send_keepalive(e.get(), c.now);
        EXPECT_EQ(e.mac_pending(), c.sent ? 8u : 0u) << c.name;
        EXPECT_EQ(e->last_mac_keepalive_ms, c.keepalive_after) << c.name;
    }
}

// Two Macs in calls at once, each polling from its own voice thread, and a
// stranger who reaches the port first.
TEST_F(AcceptPointTest, EachMacReachesItsOwnCallAndStrangersAreRefused) {
    log_capture logs(VLR_LOG_INFO);
    engine a("127.0.0.1"), b("127.0.0.2");
    ASSERT_EQ(voice__mac_open(a.get()), VL_OK);
    ASSERT_EQ(voice__mac_open(b.get()), VL_OK);
    int port = voice__mac_port();
    ASSERT_GT(port, 0);

    int stranger = connect_from("127.0.0.3", port);
    int mac_b = connect_from("127.0.0.2", port);
    int mac_a = connect_from("127.0.0.1", port);
    ASSERT_GE(stranger, 0);
    ASSERT_GE(mac_b, 0);
    ASSERT_GE(mac_a, 0);

    std::thread ta(poll_until_linked, a.get(), 2000);
    std::thread tb(poll_until_linked, b.get(), 2000);
    ta.join();
    tb.join();
    ASSERT_EQ(a->mac_connected, 1);
    ASSERT_EQ(b->mac_connected, 1);

    voice__mac_send_frame(a.get(), VOICE_MAC_AUDIO, (const uint8_t *)"A", 1);
    voice__mac_send_frame(b.get(), VOICE_MAC_AUDIO, (const uint8_t *)"B", 1);
    EXPECT_EQ(read_n(mac_a, 9), "MV\x01\x00\x00\x00\x00\x01"s + "A");
    EXPECT_EQ(read_n(mac_b, 9), "MV\x01\x00\x00\x00\x00\x01"s + "B");
    EXPECT_TRUE(closed_by_relay(stranger));
    EXPECT_TRUE(logs.has("voice: rejected audio link from 127.0.0.3"));
    EXPECT_TRUE(logs.contains("voice: Mac client connected via TCP from 127.0.0.1:"));

    // Every call has its Mac: the port takes no more connections.
    EXPECT_EQ(voice__mac_port(), 0);
    int late = connect_from("127.0.0.1", port);
    EXPECT_LT(late, 0);
    if (late >= 0) close(late);
    for (int fd : {stranger, mac_a, mac_b})
        close(fd);
}

TEST_F(AcceptPointTest, OldestJoinFirstAndTeardownReleasesAParkedLink) {
    engine older("127.0.0.1"), newer("127.0.0.1");
    ASSERT_EQ(voice__mac_open(older.get()), VL_OK);
    ASSERT_EQ(voice__mac_open(newer.get()), VL_OK);
    int port = voice__mac_port();

    // The newer call's thread accepts, but the connection is the older call's.
    int first = connect_from("127.0.0.1", port);
    ASSERT_GE(first, 0);
    poll_until_linked(newer.get(), 200);
    EXPECT_EQ(newer->mac_connected, 0);
    voice__mac_try_accept(older.get());
    EXPECT_EQ(older->mac_connected, 1);

    int second = connect_from("127.0.0.1", port);
    ASSERT_GE(second, 0);
    poll_until_linked(newer.get());
    EXPECT_EQ(newer->mac_connected, 1);

    // A call that leaves before taking the connection parked for it closes it,
    // and the listener stays for the call that still waits.
    engine leaving("127.0.0.2"), waiting("127.0.0.2");
    ASSERT_EQ(voice__mac_open(leaving.get()), VL_OK);
    ASSERT_EQ(voice__mac_open(waiting.get()), VL_OK);
    port = voice__mac_port();
    int parked = connect_from("127.0.0.2", port);
    ASSERT_GE(parked, 0);
    poll_until_linked(waiting.get(), 200);
    EXPECT_EQ(waiting->mac_connected, 0);
    voice__mac_close(leaving.get());
    EXPECT_TRUE(closed_by_relay(parked));
    EXPECT_EQ(voice__mac_port(), port);

    int again = connect_from("127.0.0.2", port);
    ASSERT_GE(again, 0);
    poll_until_linked(waiting.get());
    EXPECT_EQ(waiting->mac_connected, 1);
    for (int fd : {first, second, parked, again})
        close(fd);
}

TEST_F(AcceptPointTest, UnknownMacAddressAdmitsNobody) {
    log_capture logs(VLR_LOG_WARN);
    engine e("");
    ASSERT_EQ(voice__mac_open(e.get()), VL_OK);
    int fd = connect_from("127.0.0.1", voice__mac_port());
    ASSERT_GE(fd, 0);
    poll_until_linked(e.get(), 200);
    EXPECT_EQ(e->mac_connected, 0);
    EXPECT_TRUE(closed_by_relay(fd));
    EXPECT_TRUE(logs.has("voice: rejected audio link from 127.0.0.1"));
    close(fd);
}
