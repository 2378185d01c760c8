// REST client pieces that need no server: the body buffer's growth and limit,
// and the refusal of every scheme but https.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rest.h"
#include "rest_buf.h"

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
        EXPECT_EQ(discord_rest_fetch_image(&rest, url, &data, &len), -1) << url;
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(len, 0u);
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

} // namespace
