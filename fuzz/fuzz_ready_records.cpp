// Arbitrary bytes as the "d" of READY: the gateway's field scan over the whole
// message, simdjson's reading of it into the session's server records, and
// each record's use (the server list, and the channel list READY kept as
// text, opened for every server).
//
// The records must hold what the session relies on: an ID string each, roles
// of at most "id", "name" and "permissions", a "channels" item only as raw
// text. The session's Mac connection is one end of a socket pair whose other
// end is read after every input; every byte must form well-made KLP frames.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/log.h"
#include "discord/gateway.h"
#include "relay/relay.h"
#include "session/client_internal.h"

namespace {

uv_loop_t g_loop;
relay g_relay;
client *g_client;
int g_peer = -1;
std::vector<uint8_t> g_captured;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

void drain_and_check() {
    uint8_t buf[65536];
    for (;;) {
        ssize_t n = read(g_peer, buf, sizeof buf);
        if (n <= 0) break;
        g_captured.insert(g_captured.end(), buf, buf + n);
    }
    size_t off = 0;
    while (g_captured.size() - off >= 10) {
        const uint8_t *h = g_captured.data() + off;
        check(memcmp(h, "DCRD", 4) == 0 && h[4] == 1 && h[5] >= 129 && h[5] <= 150);
        uint32_t len = vl_load_be32(h + 6);
        check(len <= 2097152);
        if (g_captured.size() - off - 10 < len) break;
        off += 10 + len;
    }
    g_captured.erase(g_captured.begin(), g_captured.begin() + (long)off);
}

void check_record(const cJSON *g) {
    check(json_string(g, "id") != nullptr);
    const cJSON *channels = cJSON_GetObjectItemCaseSensitive(g, "channels");
    check(!channels || cJSON_IsRaw(channels));
    const cJSON *role = nullptr;
    cJSON_ArrayForEach(role, json_array(g, "roles")) {
        const cJSON *field = nullptr;
        cJSON_ArrayForEach(field, role) {
            check(strcmp(field->string, "id") == 0 || strcmp(field->string, "name") == 0 ||
                  strcmp(field->string, "permissions") == 0);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    vlr_log_init(-1, nullptr, nullptr);
    uv_loop_init(&g_loop);
    memset(&g_relay, 0, sizeof g_relay);
    g_relay.loop = &g_loop;
    g_relay.config.guild_icon_size = 32;

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
    g_peer = fds[1];
    if (fcntl(g_peer, F_SETFL, O_NONBLOCK) != 0) abort();

    g_client = client_create(&g_relay);
    if (!g_client) abort();
    uv_tcp_init(&g_loop, &g_client->handle);
    g_client->handle.data = g_client;
    if (uv_tcp_open(&g_client->handle, fds[0]) != 0) abort();
    g_client->screen_depth = 1;
    strcpy(g_client->user_id, "100000000000000001");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text = R"({"t":"READY","s":1,"op":0,"d":)";
    text.append(reinterpret_cast<const char *>(data), size);
    text += "}";
    size_t len = text.size();

    // The scan over a buffer of exactly the message's length.
    std::vector<char> exact(text.begin(), text.end());
    gw_header h;
    check(gw_scan_header(exact.data(), exact.size(), &h) == VL_OK);
    // "d" starts after its blanks, wherever the input puts its value.
    check(h.op == 0 && h.seq == 1 && strcmp(h.t, "READY") == 0 && h.d_offset >= 30);
    for (size_t i = 30; i < h.d_offset; i++)
        check(strchr(" \t\r\n", text[i]) != nullptr);

    text.append(1 + GW_TEXT_PADDING, '\0');
    client_gateway_text(g_client, "READY", text.data(), len);
    const cJSON *g = nullptr;
    cJSON_ArrayForEach(g, g_client->guilds) {
        check_record(g);
        uint16_t sid = idmap_short_id(&g_client->guild_map, json_string(g, "id"));
        uint8_t payload[2] = {(uint8_t)(sid >> 8), (uint8_t)sid};
        handle_select_guild(g_client, payload, sizeof payload);
    }
    channel_cache_clear(g_client);
    uv_run(&g_loop, UV_RUN_NOWAIT);
    drain_and_check();
    return 0;
}
