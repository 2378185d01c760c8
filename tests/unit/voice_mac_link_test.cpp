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

#include <algorithm>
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

// A TCP connection to the accept point at `dest` from the loopback address
// `source`; -1 when refused.
int connect_from(const char *source, int port, const char *dest = "127.0.0.1") {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, source, &src.sin_addr);
    EXPECT_EQ(bind(fd, (sockaddr *)&src, sizeof src), 0) << source;
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, dest, &dst.sin_addr);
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

// A loopback TCP connection: `relay` is the engine's end, `mac` the Mac's,
// whose receive buffer is `mac_rcvbuf` bytes, small as a classic Mac's is.
struct tcp_link {
    int relay = -1, mac = -1;
    explicit tcp_link(int mac_rcvbuf) {
        int l = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        socklen_t len = sizeof a;
        EXPECT_EQ(bind(l, (sockaddr *)&a, sizeof a), 0);
        EXPECT_EQ(listen(l, 1), 0);
        getsockname(l, (sockaddr *)&a, &len);
        mac = socket(AF_INET, SOCK_STREAM, 0);
        setsockopt(mac, SOL_SOCKET, SO_RCVBUF, &mac_rcvbuf, sizeof mac_rcvbuf);
        EXPECT_EQ(connect(mac, (sockaddr *)&a, sizeof a), 0);
        relay = accept(l, nullptr, nullptr);
        close(l);
        set_timeout(mac, 2000);
    }
    ~tcp_link() {
        if (mac >= 0) close(mac);
    }
};

struct parsed_frame {
    int type;
    uint16_t seq;
    std::string payload;
};

// The frames of a stream from the relay; `*skipped` counts bytes that were
// not part of a whole frame (a broken framing).
std::vector<parsed_frame> parse_stream(const std::string &s, size_t *skipped) {
    std::vector<parsed_frame> out;
    *skipped = 0;
    size_t at = 0;
    while (s.size() - at >= 8) {
        const auto *p = (const uint8_t *)s.data() + at;
        size_t n = vl_load_be16(p + 6);
        if (p[0] != 'M' || p[1] != 'V' || n > VOICE_MAC_FRAME_MAX) {
            at++;
            (*skipped)++;
            continue;
        }
        if (s.size() - at < 8 + n) break;
        out.push_back({p[2], vl_load_be16(p + 4), s.substr(at + 8, n)});
        at += 8 + n;
    }
    *skipped += s.size() - at;
    return out;
}

// Everything the Mac can read now, the engine sending what it held back
// meanwhile, until nothing more comes.
std::string drain(vl_voice *v, int fd) {
    std::string out;
    char buf[65536];
    for (int idle = 0; idle < 20;) {
        voice__mac_flush(v);
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            out.append(buf, (size_t)n);
            idle = 0;
        } else {
            idle++;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    return out;
}

// A Mac that stops reading for six seconds of sound: the relay holds back no
// more than 200 ms of it, drops the oldest whole frames, and once the Mac
// reads again it gets the newest sound in intact frames.
TEST(VoiceMacLink, SlowMacLosesTheOldestWholeFrames) {
    log_capture logs(VLR_LOG_WARN);
    tcp_link link(4096);
    engine e;
    e->mac_fd = link.relay;
    e->mac_connected = 1;
    const int frames = 300;
    int most_waiting = 0;
    for (int i = 0; i < frames; i++) {
        std::string sound(VOICE_MAC_FRAME, char(i & 0xff));
        ASSERT_EQ(voice__mac_send_frame(e.get(), VOICE_MAC_AUDIO, (const uint8_t *)sound.data(),
                                        VOICE_MAC_FRAME),
                  VL_OK);
        most_waiting = std::max(most_waiting, voice__mac_waiting_bytes(e.get()));
    }
    EXPECT_LE(most_waiting, VOICE_MAC_OUT_FRAMES * (8 + VOICE_MAC_FRAME));
    EXPECT_GT(e->mac_frames_dropped, 0);

    size_t skipped = 0;
    auto got = parse_stream(drain(e.get(), link.mac), &skipped);
    EXPECT_EQ(skipped, 0u) << "every byte belongs to a whole frame";
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(int(got.size()) + e->mac_frames_dropped, frames);
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].payload, std::string(VOICE_MAC_FRAME, char(got[i].seq & 0xff))) << i;
        if (i > 0) {
            EXPECT_GT(got[i].seq, got[i - 1].seq) << i;
        }
    }
    EXPECT_EQ(got.back().seq, frames - 1) << "the newest sound arrives";
    // What came after the gap is what waited at the relay: at most 200 ms.
    size_t tail_start = got.size() - 1;
    while (tail_start > 0 && got[tail_start - 1].seq == got[tail_start].seq - 1)
        tail_start--;
    EXPECT_LE(got.size() - tail_start, size_t(VOICE_MAC_OUT_FRAMES));
    int lines = logs.count(VLR_LOG_WARN, "voice: the Mac is not keeping up");
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, 4) << "a summary, not a line per frame";

    // Live again: a new frame goes straight out.
    ASSERT_EQ(voice__mac_send_frame(e.get(), VOICE_MAC_KEEPALIVE, nullptr, 0), VL_OK);
    EXPECT_EQ(read_n(link.mac, 8).substr(0, 3), "MV\x04"s);
    EXPECT_EQ(voice__mac_waiting_bytes(e.get()), 0);
}

// A socket that takes part of a frame (no unsent count to go by): the rest
// goes first once there is room, so no frame is ever cut.
TEST(VoiceMacLink, FrameTakenInPartIsFinishedFirst) {
    linked_engine e;
    int small = 2048;
    setsockopt(e->mac_fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    for (int i = 0; i < 200; i++) {
        std::string sound(VOICE_MAC_FRAME, char(i & 0xff));
        ASSERT_EQ(voice__mac_send_frame(e.get(), VOICE_MAC_AUDIO, (const uint8_t *)sound.data(),
                                        VOICE_MAC_FRAME),
                  VL_OK);
    }
    size_t skipped = 0;
    auto got = parse_stream(drain(e.get(), e.mac), &skipped);
    EXPECT_EQ(skipped, 0u);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().seq, 199);
    for (const auto &f : got)
        EXPECT_EQ(f.payload, std::string(VOICE_MAC_FRAME, char(f.seq & 0xff))) << f.seq;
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

    // Every call has its Mac, and the port still listens: a Mac whose link
    // dropped comes back on a new connection, which replaces the old one.
    EXPECT_EQ(voice__mac_port(), port);
    int again_a = connect_from("127.0.0.1", port);
    ASSERT_GE(again_a, 0);
    const int old_fd = a->mac_fd;
    for (int i = 0; i < 1000 && a->mac_fd == old_fd; i++) {
        voice__mac_try_accept(a.get());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(closed_by_relay(mac_a)) << "the old link is closed";
    EXPECT_TRUE(logs.has("voice: the Mac connected its audio link again, the old one is closed"));
    ASSERT_EQ(voice__mac_send_frame(a.get(), VOICE_MAC_AUDIO, (const uint8_t *)"N", 1), VL_OK);
    std::string fresh = read_n(again_a, 9);
    ASSERT_EQ(fresh.size(), 9u);
    EXPECT_EQ(fresh.substr(0, 4), "MV\x01\x00"s);
    EXPECT_EQ(fresh.substr(6), "\x00\x01N"s);
    // B's link is untouched, and a stranger is still refused.
    voice__mac_send_frame(b.get(), VOICE_MAC_AUDIO, (const uint8_t *)"b", 1);
    EXPECT_EQ(read_n(mac_b, 9).substr(8), "b");
    int stranger2 = connect_from("127.0.0.3", port);
    ASSERT_GE(stranger2, 0);
    voice__mac_try_accept(b.get());
    EXPECT_TRUE(closed_by_relay(stranger2));
    for (int fd : {stranger, stranger2, mac_a, again_a, mac_b})
        close(fd);
}

// Two Macs behind one address, both linked: a new connection from that
// address cannot be told apart, so it takes no call's link.
TEST_F(AcceptPointTest, SecondLinkFromAnAddressOfTwoLinkedCallsIsRefused) {
    engine a("127.0.0.1"), b("127.0.0.1");
    ASSERT_EQ(voice__mac_open(a.get()), VL_OK);
    ASSERT_EQ(voice__mac_open(b.get()), VL_OK);
    int port = voice__mac_port();
    int mac_a = connect_from("127.0.0.1", port);
    poll_until_linked(a.get());
    int mac_b = connect_from("127.0.0.1", port);
    poll_until_linked(b.get());
    ASSERT_EQ(a->mac_connected, 1);
    ASSERT_EQ(b->mac_connected, 1);
    int third = connect_from("127.0.0.1", port);
    ASSERT_GE(third, 0);
    voice__mac_try_accept(a.get());
    voice__mac_try_accept(b.get());
    EXPECT_TRUE(closed_by_relay(third));
    EXPECT_EQ(voice__mac_send_frame(a.get(), VOICE_MAC_AUDIO, (const uint8_t *)"A", 1), VL_OK);
    EXPECT_EQ(read_n(mac_a, 9).substr(8), "A");
    for (int fd : {mac_a, mac_b, third})
        close(fd);
}

// The Mac closes its link (its network dropped for a moment) and connects
// again: the call takes the new link, and the sound goes on there.
TEST_F(AcceptPointTest, MacConnectsAgainAfterItsLinkClosed) {
    log_capture logs(VLR_LOG_INFO);
    engine e("127.0.0.1");
    ASSERT_EQ(voice__mac_open(e.get()), VL_OK);
    int port = voice__mac_port();
    int first = connect_from("127.0.0.1", port);
    poll_until_linked(e.get());
    ASSERT_EQ(e->mac_connected, 1);
    close(first);
    for (int i = 0; i < 100 && e->mac_connected; i++) {
        voice__mac_recv_mic(e.get());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(e->mac_connected, 0);
    EXPECT_EQ(e->mac_fd, -1);
    EXPECT_EQ(voice__mac_port(), port) << "the port waits for the Mac again";

    int second = connect_from("127.0.0.1", port);
    ASSERT_GE(second, 0);
    poll_until_linked(e.get());
    ASSERT_EQ(e->mac_connected, 1);
    ASSERT_EQ(voice__mac_send_frame(e.get(), VOICE_MAC_AUDIO, (const uint8_t *)"Z", 1), VL_OK);
    EXPECT_EQ(read_n(second, 9).substr(8), "Z");
    EXPECT_EQ(logs.count(VLR_LOG_INFO, "voice: Mac client connected via TCP from 127.0.0.1:"), 2);
    close(second);
}

TEST_F(AcceptPointTest, ListensOnTheBindAddressOnly) {
    vl_voice_set_audio_bind("127.0.0.2");
    engine e("127.0.0.1");
    vl_result opened = voice__mac_open(e.get());
    vl_voice_set_audio_bind(nullptr);
    ASSERT_EQ(opened, VL_OK);
    int port = voice__mac_port();
    EXPECT_LT(connect_from("127.0.0.1", port, "127.0.0.1"), 0) << "127.0.0.1 is not bound";
    int fd = connect_from("127.0.0.1", port, "127.0.0.2");
    ASSERT_GE(fd, 0);
    poll_until_linked(e.get());
    EXPECT_EQ(e->mac_connected, 1);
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
