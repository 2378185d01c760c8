// Arbitrary bytes as one gateway message: reassembly, protocol handling and
// the session's event handlers (READY, GUILD_CREATE, the lists it sends).
//
// One session lives for the whole run, without a REST client (so nothing
// leaves the process); its Mac connection is one end of a socket pair whose
// other end is read after every input. Every byte the session sends must form
// well-made KLP frames, else the target traps.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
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

void on_event(void *user_data, const char *name, char *text, size_t len) {
    client_gateway_text(static_cast<client *>(user_data), name, text, len);
    free(text);
}

// Reads what the session wrote and checks the framing of every whole frame.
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
        if (memcmp(h, "DCRD", 4) != 0 || h[4] != 1 || h[5] < 129 || h[5] > 150) __builtin_trap();
        uint32_t len = vl_load_be32(h + 6);
        if (len > 2097152) __builtin_trap();
        if (g_captured.size() - off - 10 < len) break;
        off += 10 + len;
    }
    g_captured.erase(g_captured.begin(), g_captured.begin() + (long)off);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    vlr_log_init(-1, nullptr, nullptr);
    uv_loop_init(&g_loop);
    memset(&g_relay, 0, sizeof g_relay);
    g_relay.loop = &g_loop;
    g_relay.config.avatar_size = 24;
    g_relay.config.guild_icon_size = 32;
    g_relay.config.max_attach_w = 200;
    g_relay.config.max_attach_h = 200;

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

    auto *gw = static_cast<discord_gw *>(calloc(1, sizeof(discord_gw)));
    discord_gw_init(gw, &g_loop, "fuzz-token", on_event, g_client);
    g_client->gw = gw;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    discord_gw *gw = g_client->gw;
    // Split the input in two chunks so reassembly is part of every run.
    size_t half = size / 2;
    gw_recv_append(gw, data, half, 0);
    gw_recv_append(gw, data + half, size - half, 1);
    uv_run(&g_loop, UV_RUN_NOWAIT);
    drain_and_check();
    return 0;
}
