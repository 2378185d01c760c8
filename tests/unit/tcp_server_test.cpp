// TCP server: frame reassembly from the receive buffer, the send path and the
// hand-off of frames sent from other threads. The peer rule it applies at
// accept is tested with net_util.
#include <atomic>
#include <map>
#include <thread>

#include "session_fixture.h"

namespace {

class RecvBufferTest : public SessionTest {
  protected:
    // Appends bytes to the receive buffer as a read would, then processes it.
    vl_result feed(const std::vector<uint8_t> &bytes) {
        memcpy(c->recv_buf + c->recv_len, bytes.data(), bytes.size());
        c->recv_len += bytes.size();
        return tcp_client_process_recv_buffer(c);
    }
    std::vector<uint8_t> types_sent() {
        std::vector<uint8_t> t;
        for (const auto &f : frames())
            t.push_back(f.type);
        return t;
    }
};

class TcpSendTest : public SessionTest {};

// Ten payload bytes behind the ten-byte header make 20 bytes on the wire; the split test below
// relies on that size.
std::vector<uint8_t> handshake_frame() {
    return mac_frame(KLP_MSG_HANDSHAKE, {0x02, 0x00, 0x01, 0x56, 1, 7, 1, 0x10, 0x00, 2});
}

} // namespace

TEST_F(RecvBufferTest, SeveralFramesInOneReadAreDispatchedInOrder) {
    EXPECT_EQ(feed(concat({handshake_frame(), mac_frame(KLP_MSG_PING), mac_frame(KLP_MSG_PING)})),
              VL_OK);
    EXPECT_EQ(c->recv_len, 0u);
    EXPECT_EQ(types_sent(), (std::vector<uint8_t>{0x81, 0x92, 0x92}));
}

TEST_F(RecvBufferTest, SplitFrameIsDispatchedOnceWhenComplete) {
    auto f = concat({handshake_frame(), mac_frame(KLP_MSG_PING)});
    // Header cut after 4 bytes, payload cut in the middle, then the rest with
    // a whole second frame and the first 3 bytes of a third.
    auto third = mac_frame(KLP_MSG_PING);
    f.insert(f.end(), third.begin(), third.begin() + 3);
    // These are end offsets into f, not lengths. The handshake takes bytes 0 to 19 and the ping 20
    // to 29, so 15 falls five bytes into the handshake payload, and the last cut is at 33.
    size_t cuts[] = {4, 15, f.size()};
    size_t at = 0;
    std::vector<std::vector<uint8_t>> seen;
    for (size_t cut : cuts) {
        feed(std::vector<uint8_t>(f.begin() + at, f.begin() + cut));
        at = cut;
        std::vector<uint8_t> t = types_sent();
        seen.push_back(t);
    }
    EXPECT_TRUE(seen[0].empty());
    EXPECT_TRUE(seen[1].empty());
    EXPECT_EQ(seen[2], (std::vector<uint8_t>{0x81, 0x92}));
    EXPECT_EQ(c->recv_len, 3u); // the partial third frame waits at the front
    // "DCR" is the start of the third header, so the leftover was moved to the front when the two
    // whole frames were consumed.
    EXPECT_EQ(memcmp(c->recv_buf, "DCR", 3), 0);
    feed(std::vector<uint8_t>(third.begin() + 3, third.end()));
    EXPECT_EQ(types_sent(), (std::vector<uint8_t>{0x92}));
    EXPECT_EQ(c->recv_len, 0u);
}

TEST_F(RecvBufferTest, NineBytesWaitTheTenthTriggersTheHeaderCheck) {
    std::vector<uint8_t> junk(9, 'X');
    EXPECT_EQ(feed(junk), VL_OK);
    EXPECT_EQ(c->recv_len, 9u);
    EXPECT_FALSE(c->closing);
    EXPECT_EQ(feed({'X'}), VL_ERR_HEADER);
    EXPECT_TRUE(c->closing);
    EXPECT_TRUE(log.contains(VLR_LOG_WARN, "Bad KLP header from client, closing"));
}

namespace {

// One malformed ten-byte header, with the label used in failure output and in the test name.
struct bad_header_case {
    const char *what;
    std::vector<uint8_t> header;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the label instead of the
// raw bytes of the struct.
void PrintTo(const bad_header_case &c, std::ostream *os) {
    *os << c.what;
}

class BadHeaderTest : public RecvBufferTest,
                      public ::testing::WithParamInterface<bad_header_case> {};

} // namespace

TEST_P(BadHeaderTest, ClosesEvenWithValidFramesBehind) {
    const auto &header = GetParam().header;
    EXPECT_EQ(feed(concat({mac_frame(KLP_MSG_PING), header, mac_frame(KLP_MSG_PING)})),
              VL_ERR_HEADER);
    EXPECT_TRUE(c->closing);
    EXPECT_EQ(c->recv_len, 0u);
    EXPECT_TRUE(log.contains(VLR_LOG_WARN, "Bad KLP header from client, closing"));
    // Only the frame before the bad header was answered.
    EXPECT_EQ(types_sent(), (std::vector<uint8_t>{0x92}));
}

// Each header breaks one field. In the last one the big-endian length 0x00200001 is 2097153, one
// more than the largest payload of 2097152.
INSTANTIATE_TEST_SUITE_P(
    Headers, BadHeaderTest,
    ::testing::Values(bad_header_case{"magic", {'X', 'C', 'R', 'D', 1, KLP_MSG_PING, 0, 0, 0, 0}},
                      bad_header_case{"version", {'D', 'C', 'R', 'D', 2, KLP_MSG_PING, 0, 0, 0, 0}},
                      bad_header_case{"length",
                                      {'D', 'C', 'R', 'D', 1, KLP_MSG_PING, 0, 0x20, 0, 1}}),
    [](const ::testing::TestParamInfo<bad_header_case> &info) {
        // The label becomes part of the test name, so labels must be unique and use only letters,
        // digits and underscores.
        return std::string(info.param.what);
    });

TEST_F(RecvBufferTest, LargestFrameFillsTheBufferAndIsDispatched) {
    // An unknown type carrying the largest payload: it is cut whole and
    // counted as one unknown frame.
    std::vector<uint8_t> header = {'D', 'C', 'R', 'D', 1, 0x7F, 0x00, 0x20, 0x00, 0x00};
    memcpy(c->recv_buf, header.data(), header.size());
    memset(c->recv_buf + 10, 0xA5, KLP_MAX_PAYLOAD - 1);
    c->recv_len = VL_RECV_BUF_SIZE - 1;
    EXPECT_EQ(tcp_client_process_recv_buffer(c), VL_OK);
    EXPECT_EQ(c->recv_len, VL_RECV_BUF_SIZE - 1); // one byte short: still waiting
    EXPECT_EQ(feed({0xA5}), VL_OK);
    EXPECT_EQ(c->recv_len, 0u);
    EXPECT_FALSE(c->closing);
    EXPECT_EQ(c->unknown_in_row, 1);
}

// A run of unknown frames closes the connection; one known frame between them
// starts the count again. The lines about them are summarised for the whole
// server, so at most the opening burst of them reaches the log.
TEST_F(RecvBufferTest, RunOfUnknownFramesClosesTheConnection) {
    std::vector<uint8_t> run;
    for (int i = 0; i < TCP_SERVER_UNKNOWN_RUN_MAX - 1; i++) {
        std::vector<uint8_t> f = mac_frame(0x40);
        run.insert(run.end(), f.begin(), f.end());
    }
    EXPECT_EQ(feed(run), VL_OK);
    EXPECT_EQ(feed(mac_frame(KLP_MSG_PING)), VL_OK);
    EXPECT_EQ(feed(run), VL_OK);
    EXPECT_FALSE(c->closing) << "a ping broke the run";
    EXPECT_EQ(types_sent(), (std::vector<uint8_t>{0x92})) << "unknown frames get no answer";
    EXPECT_EQ(feed(concat({mac_frame(0x40), mac_frame(KLP_MSG_PING)})), VL_OK);
    EXPECT_TRUE(c->closing);
    EXPECT_EQ(c->recv_len, 0u) << "the ping after the run is discarded with the connection";
    EXPECT_LE(log.count(VLR_LOG_WARN, "Unknown message type 0x40"), 5);
    EXPECT_TRUE(log.contains(VLR_LOG_WARN, "16 unknown frames in a row from client, closing"));
}

TEST_F(TcpSendTest, SendRefusesBadArgumentsAndClosingSessions) {
    const uint8_t byte = 1;
    EXPECT_EQ(tcp_client_send(nullptr, &byte, 1), VL_ERR);
    EXPECT_EQ(tcp_client_send(c, nullptr, 1), VL_ERR);
    EXPECT_EQ(tcp_client_send(c, &byte, 0), VL_ERR);
    EXPECT_EQ(tcp_client_send_msg(c, KLP_MSG_PONG, nullptr, 0), VL_OK);
    EXPECT_EQ(frames().size(), 1u);

    tcp_client_close(c);
    tcp_client_close(c); // a second close is harmless
    EXPECT_EQ(tcp_client_send(c, &byte, 1), VL_ERR);
    EXPECT_EQ(tcp_client_send_msg(c, KLP_MSG_PONG, nullptr, 0), VL_ERR);
    std::atomic<int> from_thread{0};
    std::thread t([&] { from_thread = tcp_client_send_locked(c, &byte, 1); });
    t.join();
    EXPECT_EQ(from_thread.load(), VL_ERR);
}

TEST_F(TcpSendTest, FramesFromOtherThreadsKeepTheirOrder) {
    // Two threads and the loop thread send numbered frames at once; each
    // sender's frames must arrive complete and in its own order.
    constexpr int kPerThread = 300;
    auto numbered = [](uint8_t sender, uint32_t seq) {
        std::vector<uint8_t> p = {sender, 0, 0, 0, 0};
        vl_store_be32(&p[1], seq);
        return mac_frame(0x8C, p);
    };
    std::atomic<int> failures{0};
    std::atomic<int> done{0};
    auto worker = [&](uint8_t sender) {
        for (uint32_t i = 0; i < kPerThread; i++) {
            auto f = numbered(sender, i);
            if (tcp_client_send_locked(c, f.data(), f.size()) != VL_OK) failures++;
            if (i % 50 == 0) std::this_thread::yield();
        }
        done++;
    };
    std::thread a(worker, 1), b(worker, 2);
    for (uint32_t i = 0; i < kPerThread; i++) {
        auto f = numbered(0, i);
        EXPECT_EQ(tcp_client_send_locked(c, f.data(), f.size()), VL_OK);
        uv_run(&loop, UV_RUN_NOWAIT);
    }
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);

    std::map<uint8_t, uint32_t> next;
    size_t total = 0;
    for (int round = 0; round < 50 && total < 3 * kPerThread; round++) {
        uv_run(&loop, UV_RUN_NOWAIT);
        for (const auto &f : frames(20)) {
            ASSERT_EQ(f.payload.size(), 5u);
            uint8_t sender = f.payload[0];
            uint32_t seq = vl_load_be32(&f.payload[1]);
            EXPECT_EQ(seq, next[sender]) << "sender " << int(sender);
            next[sender] = seq + 1;
            total++;
        }
    }
    EXPECT_EQ(total, size_t(3 * kPerThread));
    for (uint8_t s : {0, 1, 2})
        EXPECT_EQ(next[s], uint32_t(kPerThread)) << int(s);
}

// A Mac paused for not reading what it is sent is silent all the same: the
// pause gives it no credit, so a stuck peer cannot hold its slot.
TEST_F(TcpSendTest, WritePauseCountsAsSilence) {
    const struct {
        const char *name;
        uint64_t last_rx, now;
        int paused;
        uint64_t paused_since;
        uint64_t want;
    } cases[] = {
        {"reading", 1000, 5000, 0, 0, 4000},
        {"reading, clock behind", 5000, 4000, 0, 0, 0},
        {"paused long ago", 1000, 200000, 1, 2000, 199000},
        {"paused at once", 1000, 200000, 1, 1000, 199000},
    };
    for (const auto &t : cases) {
        c->last_rx_ms = t.last_rx;
        c->write_paused = t.paused;
        c->write_paused_since_ms = t.paused_since;
        EXPECT_EQ(tcp_client_silence_ms(c, t.now), t.want) << t.name;
        EXPECT_EQ(tcp_client_backlogged(c), t.paused) << t.name;
    }
    c->write_paused = 0;
}

// Reading also stops while the session's thread is behind: that pause is the
// relay's doing and stops the silence clock, unless the Mac is not reading too.
TEST_F(TcpSendTest, InputPauseAloneIsNotSilence) {
    const struct {
        const char *name;
        int write_paused, input_paused;
        uint64_t want;
    } cases[] = {
        {"reading", 0, 0, 199000},
        {"input paused", 0, 1, 1000},
        {"both paused", 1, 1, 199000},
    };
    for (const auto &t : cases) {
        c->last_rx_ms = 1000;
        c->write_paused_since_ms = 2000;
        c->write_paused = t.write_paused;
        c->input_paused = t.input_paused;
        EXPECT_EQ(tcp_client_silence_ms(c, 200000), t.want) << t.name;
    }
    c->write_paused = 0;
    c->input_paused = 0;
}
