// The server and DM lists as the Mac receives them: a session whose
// connection is one end of a socket pair; the test reads the other end and
// decodes the frames from the wire layout.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "klp_frames.h"
#include "relay/relay.h"
#include "session/client_internal.h"

namespace {

struct ListEntry {
    uint16_t id;
    std::string name;
    uint16_t extra; // icon ID for servers, partner for DMs
};

struct SessionLists : ::testing::Test {
    uv_loop_t loop;
    relay r;
    client *c = nullptr;
    int peer = -1;

    void SetUp() override {
        uv_loop_init(&loop);
        memset(&r, 0, sizeof r);
        r.loop = &loop;
        r.config.guild_icon_size = 32;
        r.config.avatar_size = 24;
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        peer = fds[1];
        // frames() reads until the socket is empty; on a blocking socket that last read would
        // hang.
        fcntl(peer, F_SETFL, O_NONBLOCK);
        c = client_create(&r);
        ASSERT_NE(c, nullptr);
        uv_tcp_init(&loop, &c->handle);
        c->handle.data = c;
        // From here on the handle owns fds[0] and closes it with uv_close, so TearDown closes only
        // the peer end.
        ASSERT_EQ(uv_tcp_open(&c->handle, fds[0]), 0);
    }
    void TearDown() override {
        // As the TCP server does: the stream finishes closing before the
        // session goes.
        uv_close(reinterpret_cast<uv_handle_t *>(&c->handle), nullptr);
        uv_run(&loop, UV_RUN_NOWAIT);
        client_destroy(c);
        // A second run completes whatever client_destroy left closing; without it uv_loop_close
        // could report a busy loop.
        uv_run(&loop, UV_RUN_DEFAULT);
        close(peer);
        EXPECT_EQ(uv_loop_close(&loop), 0);
    }

    std::vector<sent_frame> frames() {
        uv_run(&loop, UV_RUN_NOWAIT);
        std::vector<uint8_t> bytes;
        uint8_t buf[65536];
        ssize_t n;
        while ((n = read(peer, buf, sizeof buf)) > 0)
            bytes.insert(bytes.end(), buf, buf + n);
        std::vector<sent_frame> out;
        EXPECT_TRUE(cut_frames(bytes, out)) << "a frame without DCRD and version 1";
        EXPECT_TRUE(bytes.empty()) << "a frame cut short";
        return out;
    }

    // u16 count, then per entry: u16 id, string name, then the tail layout.
    static std::vector<ListEntry> decode_list(const std::vector<uint8_t> &p, bool dm) {
        auto u16 = [&](size_t at) { return vl_load_be16(&p[at]); };
        std::vector<ListEntry> out;
        size_t off = 2;
        for (int i = 0; i < u16(0); i++) {
            ListEntry e;
            e.id = u16(off);
            uint16_t n = u16(off + 2);
            e.name.assign(p.begin() + off + 4, p.begin() + off + 4 + n);
            off += 4 + n;
            e.extra = dm ? u16(off) : u16(off + 1); // DM: partner, flags; server: flags, icon
            off += 3;
            out.push_back(e);
        }
        EXPECT_EQ(off, p.size());
        return out;
    }

    std::vector<ListEntry> dm_list(const char *json) {
        cJSON *arr = cJSON_Parse(json);
        // The sender does not take the array over; it is deleted here afterwards.
        send_dm_list(c, arr);
        cJSON_Delete(arr);
        auto f = frames();
        // No frame at all is reported as an empty list, which is what an empty channel array is
        // expected to give.
        if (f.empty()) return {};
        EXPECT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0].type, 143);
        return decode_list(f[0].payload, true);
    }
};

TEST_F(SessionLists, GroupDmNamesJoinTheFirstThreeMembers) {
    auto l = dm_list(R"([{"id":"1","type":3,"recipients":[{"global_name":"Ann"},
        {"username":"bo"},{"id":"9"},{"global_name":"Dee"}]}])");
    ASSERT_EQ(l.size(), 1u);
    // Each member shows the global name, else the username, else "?". Dee is the fourth member and
    // is left out.
    EXPECT_EQ(l[0].name, "Ann, bo, ?");
    EXPECT_EQ(l[0].extra, 0xFFFF);
}

TEST_F(SessionLists, GroupDmNameOrFallback) {
    auto l =
        dm_list(R"([{"id":"1","type":3,"name":"Book club","recipients":[{"global_name":"Ann"}]},
        {"id":"2","type":3,"name":"","recipients":[]},
        {"id":"3","type":3}])");
    ASSERT_EQ(l.size(), 3u);
    // A name of its own beats the member list; an empty name counts as none.
    EXPECT_EQ(l[0].name, "Book club");
    EXPECT_EQ(l[1].name, "Group DM");
    EXPECT_EQ(l[2].name, "Group DM");
}

TEST_F(SessionLists, OneToOneNamesFallBackInOrder) {
    auto l = dm_list(R"([
        {"id":"1","type":1,"recipients":[{"id":"50","global_name":"Z","username":"zed"}]},
        {"id":"2","recipients":[{"id":"51","global_name":"Ann","username":"ann"}]},
        {"id":"3","type":1,"recipients":[{"id":"52"}]},
        {"id":"4","type":1,"recipients":[{"global_name":"Q","username":"q"}]},
        {"type":1,"recipients":[{"id":"53","username":"noid"}]},
        {"id":"5","type":1}])");
    ASSERT_EQ(l.size(), 5u); // the channel without "id" is skipped
    // The global names "Z" and "Q" are a single character long and are passed over for the
    // username, while "Ann" is used. The second channel has no type and is treated as one-to-one.
    // With neither name, or without recipients, the entry reads "DM".
    EXPECT_EQ(l[0].name, "zed");
    EXPECT_EQ(l[1].name, "Ann");
    EXPECT_EQ(l[2].name, "DM");
    EXPECT_EQ(l[3].name, "q");
    EXPECT_EQ(l[4].name, "DM");
    // The partner field carries the short ID from the session's user map, so the same user has the
    // same number wherever that map is used.
    EXPECT_EQ(l[0].extra, idmap_get_short(&c->user_map, "50"));
    EXPECT_EQ(l[1].extra, idmap_get_short(&c->user_map, "51"));
    EXPECT_EQ(l[3].extra, 0xFFFF); // partner without an ID
    EXPECT_EQ(l[4].extra, 0xFFFF);
    EXPECT_EQ(l[0].id, idmap_get_short(&c->channel_map, "1"));
}

TEST_F(SessionLists, EmptyOrMissingArraySendsNothingAndLongListsStopAt128) {
    EXPECT_TRUE(dm_list("[]").empty());
    send_dm_list(c, nullptr);
    EXPECT_TRUE(frames().empty());

    std::string json = "[";
    // Builds 130 channels with IDs 1000 to 1129, two more than one list may hold.
    for (int i = 0; i < 130; i++)
        json += (i ? "," : "") + std::string(R"({"id":")") + std::to_string(1000 + i) + "\"}";
    json += "]";
    auto l = dm_list(json.c_str());
    EXPECT_EQ(l.size(), 128u);
}

TEST_F(SessionLists, ServerListRegistersEachIconOnce) {
    c->guilds = cJSON_Parse(R"([{"id":"1","name":"One","icon":"abc"},
        {"id":"2","icon":"def"},{"name":"no id","icon":"x"},{"id":"3","name":"Three","icon":""}])");
    send_guild_list(c);
    // Sending again must find the icon URLs in the image cache and reuse their IDs; fresh IDs
    // would make the two lists differ.
    send_guild_list(c);
    auto f = frames();
    ASSERT_EQ(f.size(), 2u);
    auto a = decode_list(f[0].payload, false);
    auto b = decode_list(f[1].payload, false);
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[0].name, "One");
    // A server without a name is still listed, one without an ID is not, and an empty icon gives
    // 0xFFFF, the "none" ID.
    EXPECT_EQ(a[1].name, "Unknown");
    EXPECT_EQ(a[2].extra, 0xFFFF);
    EXPECT_NE(a[0].extra, a[1].extra);
    for (size_t i = 0; i < a.size(); i++) {
        EXPECT_EQ(a[i].extra, b[i].extra);
        EXPECT_EQ(a[i].id, b[i].id);
    }
    // The list only registers the icon; the size in the URL comes from guild_icon_size in the
    // fixture's configuration.
    EXPECT_EQ(image_cache_lookup_url(c, "https://cdn.discordapp.com/icons/1/abc.png?size=32"),
              a[0].extra);
    // no REST client: the list goes out, no icon does
    send_guild_icons(c);
    EXPECT_TRUE(frames().empty());
}

} // namespace
