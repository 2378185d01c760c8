// REST client pieces that need no server: the body buffer's growth and limit,
// the refusal of every scheme but https, how a fetch of several images
// reports its URLs, and the abort of a stalled transfer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "discord/rest.h"
#include "discord/rest_buf.h"

namespace {

struct RestBuf : ::testing::Test {
    rest_buf b;
    void SetUp() override { buf_init(&b); }
    void TearDown() override { buf_free(&b); }
    size_t feed(size_t n, char fill = 'x') {
        std::string chunk(n, fill);
        return write_cb(chunk.data(), 1, n, &b);
    }
};

TEST_F(RestBuf, CapacityStartsAt4096AndDoublesUntilDataAndNulFit) {
    struct step {
        size_t chunk, want_len, want_cap;
    };
    // Capacities worked out by hand: the buffer must hold len + 1 bytes.
    const std::vector<step> steps = {
        {10, 10, 4096},        {4085, 4095, 4096}, // 4096 bytes incl. NUL still fit
        {1, 4096, 8192},                           // one more byte needs 4097
        {20000, 24096, 32768}, {0, 24096, 32768},  {40000, 64096, 65536}, {1440, 65536, 131072},
    };
    for (const auto &s : steps) {
        EXPECT_EQ(feed(s.chunk), s.chunk);
        EXPECT_EQ(b.len, s.want_len) << "after a chunk of " << s.chunk;
        EXPECT_EQ(b.cap, s.want_cap) << "after a chunk of " << s.chunk;
        ASSERT_NE(b.data, nullptr);
        EXPECT_EQ(b.data[b.len], '\0');
    }
}

TEST_F(RestBuf, KeepsBytesInOrderAcrossChunks) {
    const char *parts[] = {"{\"id\":", "\"42\"", "}"};
    for (const char *p : parts)
        write_cb(const_cast<char *>(p), 1, strlen(p), &b);
    EXPECT_STREQ(b.data, "{\"id\":\"42\"}");
    // size and count are multiplied
    char four[] = "abcd";
    EXPECT_EQ(write_cb(four, 2, 2, &b), 4u);
    EXPECT_STREQ(b.data, "{\"id\":\"42\"}abcd");
}

TEST_F(RestBuf, LimitRefusesTheChunkThatWouldPassIt) {
    b.limit = 100;
    EXPECT_EQ(feed(60), 60u);
    EXPECT_EQ(feed(40), 40u); // exactly at the limit is still accepted
    EXPECT_EQ(feed(1), 0u);   // libcurl aborts the transfer on 0
    EXPECT_EQ(b.len, 100u);
}

TEST_F(RestBuf, OverflowingSizeTimesCountIsRefused) {
    char c = 'x';
    EXPECT_EQ(write_cb(&c, SIZE_MAX / 2, 3, &b), 0u);
    EXPECT_EQ(b.len, 0u);
}

TEST(RestClient, ImageFetchRefusesEverySchemeButHttps) {
    discord_rest rest;
    discord_rest_init(&rest, "tok");
    const char *urls[] = {"file:///etc/passwd", "http://127.0.0.1:1/x.png",
                          "ftp://127.0.0.1:1/x.png", "gopher://127.0.0.1:1/"};
    for (const char *url : urls) {
        uint8_t *data = reinterpret_cast<uint8_t *>(1);
        size_t len = 7;
        EXPECT_EQ(discord_rest_fetch_image(&rest, url, &data, &len), VL_ERR) << url;
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(len, 0u);
    }
    discord_rest_cleanup(&rest);
}

// What a fetch of several images reported, call by call.
struct fetch_report {
    std::vector<size_t> indexes;
    std::vector<vl_result> results;
    bool data_given = false;
    size_t stop_after = SIZE_MAX;
};

int record_fetch(void *user_data, size_t index, vl_result result, const uint8_t *data, size_t len) {
    auto *r = static_cast<fetch_report *>(user_data);
    r->indexes.push_back(index);
    r->results.push_back(result);
    r->data_given |= data != nullptr || len != 0;
    return r->indexes.size() >= r->stop_after;
}

TEST(RestClient, FetchOfSeveralImagesReportsEachUrlOnceAndHonoursStop) {
    discord_rest rest;
    discord_rest_init(&rest, "tok");
    // More URLs than transfers in flight, none of them allowed: every one
    // fails the way a single fetch does, and is reported exactly once.
    std::vector<const char *> urls = {"file:///etc/passwd", "http://127.0.0.1:1/a.png",
                                      "ftp://127.0.0.1:1/b.png", nullptr};
    while (urls.size() < VL_REST_IMAGES_IN_FLIGHT + 3)
        urls.push_back("gopher://127.0.0.1:1/");
    struct {
        const char *name;
        size_t stop_after, want_calls;
    } cases[] = {{"all", SIZE_MAX, urls.size()}, {"stop at the first", 1, 1}, {"stop at 7", 7, 7}};
    for (const auto &t : cases) {
        fetch_report r;
        r.stop_after = t.stop_after;
        discord_rest_fetch_images(&rest, urls.data(), urls.size(), record_fetch, &r);
        ASSERT_EQ(r.indexes.size(), t.want_calls) << t.name;
        std::vector<size_t> sorted = r.indexes;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << t.name;
        EXPECT_LT(sorted.back(), urls.size()) << t.name;
        for (vl_result result : r.results)
            EXPECT_EQ(result, VL_ERR) << t.name;
        EXPECT_FALSE(r.data_given) << t.name;
    }
    discord_rest_cleanup(&rest);
}

TEST(RestClient, InitCutsTokenAndCleanupWipesIt) {
    std::string long_token(600, 't');
    discord_rest rest;
    discord_rest_init(&rest, long_token.c_str());
    EXPECT_EQ(strlen(rest.token), 511u);
    EXPECT_EQ(std::string(rest.user_agent).rfind("Mozilla/5.0 (Windows NT 10.0", 0), 0u);
    discord_rest_cleanup(&rest);
    EXPECT_EQ(rest.token[0], '\0');
    discord_rest_init(&rest, nullptr);
    EXPECT_EQ(rest.token[0], '\0');
    discord_rest_cleanup(&rest);
}

// A loopback listener that takes the connection and the client's first TLS
// bytes and never answers.
struct SilentServer {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int conn = -1;
    int port = 0;
    SilentServer() {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 && listen(fd, 4) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
            port = ntohs(addr.sin_port);
    }
    ~SilentServer() {
        if (conn >= 0) close(conn);
        close(fd);
    }
    // True once the client's hello has arrived (within 10 s).
    bool wait_for_hello() {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 10000) != 1) return false;
        conn = accept(fd, nullptr, nullptr);
        pollfd cfd{conn, POLLIN, 0};
        char buf[512];
        return conn >= 0 && poll(&cfd, 1, 10000) == 1 && recv(conn, buf, sizeof buf, 0) > 0;
    }
};

using steady = std::chrono::steady_clock;

// A closing session must not wait out a stalled transfer (30 s limit): the
// abort from another thread ends it within a few polls, and every later call
// fails without a transfer.
TEST(RestClient, AbortFromAnotherThreadEndsAStalledTransferAndLaterCalls) {
    SilentServer server;
    ASSERT_NE(server.port, 0);
    std::string url = "https://127.0.0.1:" + std::to_string(server.port) + "/x.png";
    discord_rest rest;
    discord_rest_init(&rest, "tok");
    EXPECT_FALSE(discord_rest_aborted(&rest));

    steady::time_point aborted_at{};
    bool stalled = false;
    std::thread aborter([&] {
        stalled = server.wait_for_hello();
        // Past the client's own set-up work after its hello (slow under a
        // sanitizer): from here it only waits for the server.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        aborted_at = steady::now();
        discord_rest_abort(&rest);
    });
    uint8_t *data = nullptr;
    size_t len = 0;
    EXPECT_EQ(discord_rest_fetch_image(&rest, url.c_str(), &data, &len), VL_ERR);
    steady::time_point ended = steady::now();
    aborter.join();
    EXPECT_TRUE(stalled);
    EXPECT_LT(std::chrono::duration<double>(ended - aborted_at).count(), 0.4);
    EXPECT_TRUE(discord_rest_aborted(&rest));

    steady::time_point t0 = steady::now();
    EXPECT_EQ(discord_rest_fetch_image(&rest, url.c_str(), &data, &len), VL_ERR);
    EXPECT_EQ(discord_rest_request(&rest, "GET", "/users/@me", nullptr, nullptr), -1);
    EXPECT_LT(std::chrono::duration<double>(steady::now() - t0).count(), 0.1);
    EXPECT_EQ(data, nullptr);
    discord_rest_cleanup(&rest);
}

// The side-by-side fetch obeys the same abort: a closing session's push of
// pictures ends within a poll step, and nothing more is reported.
TEST(RestClient, AbortEndsAStalledFetchOfSeveralImages) {
    SilentServer server;
    ASSERT_NE(server.port, 0);
    std::string url = "https://127.0.0.1:" + std::to_string(server.port) + "/x.png";
    const char *urls[] = {url.c_str(), url.c_str()};
    discord_rest rest;
    discord_rest_init(&rest, "tok");

    steady::time_point aborted_at{};
    bool stalled = false;
    std::thread aborter([&] {
        stalled = server.wait_for_hello();
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        aborted_at = steady::now();
        discord_rest_abort(&rest);
    });
    int reports = 0;
    discord_rest_fetch_images(
        &rest, urls, 2,
        [](void *user, size_t, vl_result, const uint8_t *, size_t) {
            ++*static_cast<int *>(user);
            return 0;
        },
        &reports);
    steady::time_point ended = steady::now();
    aborter.join();
    EXPECT_TRUE(stalled);
    EXPECT_LT(std::chrono::duration<double>(ended - aborted_at).count(), 0.4);
    EXPECT_EQ(reports, 0);
    discord_rest_cleanup(&rest);
}

} // namespace

// The media proxy is asked for the Mac's box; its other parameters (the
// signature of a signed address) stay as they were, and addresses elsewhere
// are fetched as they are.
TEST(RestClient, MediaProxyAddressesAskForTheBox) {
    const std::string media = "https://media.discordapp.net/attachments/1/2/p.jpg";
    const std::string cdn = "https://cdn.discordapp.com/attachments/1/2/p.jpg?ex=1&is=2&hm=3";
    const struct {
        const char *name;
        std::string url;
        size_t cap;
        std::string want;
    } cases[] = {
        {"signed", media + "?ex=1&is=2&hm=3", 512, media + "?ex=1&is=2&hm=3&width=200&height=150"},
        {"no query", media, 512, media + "?width=200&height=150"},
        {"sizes replaced", media + "?width=9&ex=1&height=8", 512,
         media + "?ex=1&width=200&height=150"},
        {"only like a size", media + "?widths=3&h=4", 512,
         media + "?widths=3&h=4&width=200&height=150"},
        {"empty parameters dropped", media + "?&ex=1&&", 512, media + "?ex=1&width=200&height=150"},
        {"the CDN", cdn, 512, cdn},
        {"a host that only starts alike", "https://media.discordapp.net.example/p.jpg", 512,
         "https://media.discordapp.net.example/p.jpg"},
        {"no room for the sizes", media, media.size() + 5, media},
    };
    for (const auto &c : cases) {
        std::vector<char> out(c.cap, 'x');
        discord_media_sized_url(out.data(), out.size(), c.url.c_str(), 200, 150);
        EXPECT_EQ(std::string(out.data()), c.want) << c.name;
    }
}
