// The Mac audio link: a plain TCP connection that the Mac opens to the relay
// during a voice call. The relay sends the call's sound on it (20 ms frames of
// 22050 Hz unsigned 8-bit mono) and keepalives; the Mac sends its microphone,
// which is queued here for the transmit path. Every frame in both directions
// is an 8-byte header ("MV", type, 0, big-endian sequence number, big-endian
// payload length) and the payload.
//
// One accept point serves the whole process. A listener on the audio port
// would otherwise be opened per call, and two calls at once would leave it to
// the kernel which call a Mac reaches. Each engine registers here when it
// connects (with the address its Mac uses for KLP) and leaves at teardown. A
// connection is handed to the call whose Mac has the connection's peer
// address and no link yet, the oldest join first; any other connection is
// closed at once, so a stranger on the network can neither hear a call nor
// lock its Mac out. The listener is open exactly while some registered call
// still waits for its Mac, so once every call has its link the port refuses
// connections, as it did when each call closed its own listener after the
// first Mac.
//
// Threads: every voice thread calls in here for its own engine. The table of
// registered calls and the listener are shared and guarded by one mutex;
// whichever thread accepts a connection parks it in the owner's entry, and the
// owner's own thread moves it into its engine on its next poll. Nothing here
// touches another thread's engine.
#include "core/bytes.h"
#include "core/endpoints.h"
#include "core/log.h"
#include "core/util.h"
#include "voice/voice_internal.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int MAC_LINK_CALLS = 16;  // engines registered at once (four Macs, with room
                                    // for a call that is being replaced)
constexpr int MAC_LINK_BACKLOG = 4; // one per Mac the relay serves
constexpr int MAC_LINK_ACCEPTS = 8; // connections taken per poll, so a flood cannot stall it
constexpr int MAC_LINK_HEADER = 8;  // bytes before the payload
constexpr uint64_t MAC_KEEPALIVE_MS = 5000;

struct mac_link_call {
    const vl_voice *voice;        // the registered engine; compared, never dereferenced
    char mac_ip[INET_ADDRSTRLEN]; // the only peer this call admits
    uint64_t joined;              // registration order: the oldest call is served first
    int linked;                   // a connection was handed to this call
    int pending_fd;               // handed over, not yet taken by the call's own thread
};

struct mac_accept_point {
    std::mutex mu;
    int listen_fd = -1;
    int port_override = -1; // -1: the endpoints' port (or VOICE_MAC_PORT)
    int bound_port = 0;
    uint64_t next_join = 1;
    mac_link_call calls[MAC_LINK_CALLS] = {};
    // Any host that reaches the port can knock as often as it likes.
    vlr_log_summary refused_log = {};
};

mac_accept_point g_point;

int configured_port() {
    if (g_point.port_override >= 0) return g_point.port_override;
    int port = vl_endpoints_get()->audio_port;
    return port > 0 ? port : VOICE_MAC_PORT;
}

mac_link_call *find_call(const vl_voice *voice) {
    for (mac_link_call &c : g_point.calls)
        if (c.voice == voice) return &c;
    return nullptr;
}

bool any_call_waiting() {
    for (const mac_link_call &c : g_point.calls)
        if (c.voice && !c.linked) return true;
    return false;
}

// The call a connection from `ip` belongs to: its Mac has that address and
// has no link yet; among several, the one that joined first.
mac_link_call *call_for_peer(const char *ip) {
    mac_link_call *best = nullptr;
    for (mac_link_call &c : g_point.calls) {
        if (!c.voice || c.linked || c.mac_ip[0] == '\0' || strcmp(c.mac_ip, ip) != 0) continue;
        if (!best || c.joined < best->joined) best = &c;
    }
    return best;
}

void close_listener() {
    if (g_point.listen_fd < 0) return;
    close(g_point.listen_fd);
    g_point.listen_fd = -1;
    g_point.bound_port = 0;
}

// Opens the listener on the configured port: VL_OK, or VL_ERR (logged).
// Called with the mutex held.
[[nodiscard]] vl_result open_listener() {
    int port = configured_port();
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        vlr_log_error("voice: Mac TCP socket() failed: %s", strerror(errno));
        return VL_ERR;
    }
    // Address reuse only: port reuse would let a second listener share the
    // port and take Macs that belong to this one.
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons((uint16_t)port);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        vlr_log_error("voice: Mac TCP bind(port %d) failed: %s", port, strerror(errno));
        close(fd);
        return VL_ERR;
    }
    if (listen(fd, MAC_LINK_BACKLOG) != 0) {
        vlr_log_error("voice: Mac TCP listen() failed: %s", strerror(errno));
        close(fd);
        return VL_ERR;
    }
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    g_point.listen_fd = fd;
    g_point.bound_port = ntohs(addr.sin_port);
    return VL_OK;
}

// Takes the waiting connections off the listener and parks each with its
// call; strangers are closed. Called with the mutex held.
void accept_waiting() {
    for (int i = 0; i < MAC_LINK_ACCEPTS && g_point.listen_fd >= 0; i++) {
        sockaddr_in peer = {};
        socklen_t len = sizeof peer;
        int fd = accept4(g_point.listen_fd, reinterpret_cast<sockaddr *>(&peer), &len,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            break; // nothing waiting, or a resource error to retry next poll
        }
        char ip[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
        mac_link_call *call = call_for_peer(ip);
        if (!call) {
            vlr_log_summarised(g_point.refused_log, 5, VLR_LOG_WARN,
                               "voice: rejected audio link from %s", ip);
            close(fd);
            continue;
        }
        call->pending_fd = fd;
        call->linked = 1;
        if (!any_call_waiting()) close_listener();
    }
}

} // namespace

void voice__mac_set_port(int port) {
    std::lock_guard<std::mutex> lock(g_point.mu);
    g_point.port_override = port;
}

int voice__mac_port(void) {
    std::lock_guard<std::mutex> lock(g_point.mu);
    return g_point.bound_port;
}

vl_result voice__mac_open(vl_voice *voice) {
    if (!voice) return VL_ERR;
    std::lock_guard<std::mutex> lock(g_point.mu);
    mac_link_call *call = find_call(voice);
    if (call) {
        // Connecting again: the earlier registration starts over.
        if (call->pending_fd >= 0) close(call->pending_fd);
    } else {
        call = find_call(nullptr);
        if (!call) {
            vlr_log_error("voice: no room for another audio link (max %d calls)", MAC_LINK_CALLS);
            return VL_ERR;
        }
    }
    if (g_point.listen_fd < 0 && open_listener() != VL_OK) {
        *call = {};
        call->pending_fd = -1;
        return VL_ERR;
    }
    call->voice = voice;
    safe_strcpy(call->mac_ip, voice->mac_peer_ip);
    call->joined = g_point.next_join++;
    call->linked = 0;
    call->pending_fd = -1;
    if (voice->mac_peer_ip[0] == '\0')
        vlr_log_warn("voice: the Mac's address is unknown, no audio link can be admitted");
    voice->mac_connected = 0;
    voice->mac_fd = -1;
    vlr_log_debug("voice: Mac TCP listening on port %d", g_point.bound_port);
    return VL_OK;
}

void voice__mac_try_accept(vl_voice *voice) {
    if (!voice || voice->mac_connected) return;
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(g_point.mu);
        mac_link_call *call = find_call(voice);
        if (!call) return; // not registered: torn down, or the open failed
        accept_waiting();
        fd = call->pending_fd;
        call->pending_fd = -1;
    }
    if (fd < 0) return;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    voice->mac_fd = fd;
    voice->mac_connected = 1;
    voice->mac_rx_len = 0;
    sockaddr_in peer = {};
    socklen_t len = sizeof peer;
    char ip[INET_ADDRSTRLEN] = "";
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) == 0)
        inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    vlr_log_info("voice: Mac client connected via TCP from %s:%d", ip, ntohs(peer.sin_port));
}

vl_result voice__mac_send_frame(vl_voice *voice, int type, const uint8_t *payload, int length) {
    if (!voice || voice->mac_connected != 1 || voice->mac_fd < 0) return VL_ERR;
    if (!payload || length < 0) length = 0;
    if (length > VOICE_MAC_FRAME_MAX) length = VOICE_MAC_FRAME_MAX;
    uint8_t frame[MAC_LINK_HEADER + VOICE_MAC_FRAME_MAX];
    uint16_t seq = voice->mac_seq++;
    frame[0] = 'M';
    frame[1] = 'V';
    frame[2] = (uint8_t)type;
    frame[3] = 0;
    vl_store_be16(frame + 4, seq);
    vl_store_be16(frame + 6, (uint16_t)length);
    if (length > 0) memcpy(frame + MAC_LINK_HEADER, payload, (size_t)length);
    size_t total = MAC_LINK_HEADER + (size_t)length;
    size_t sent = 0;
    while (sent < total) {
        ssize_t n = send(voice->mac_fd, frame + sent, total - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += (size_t)n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return VL_OK; // the Mac is not keeping up: the rest of this frame is dropped
        } else {
            return VL_ERR;
        }
    }
    return VL_OK;
}

void voice__mac_send_keepalive(vl_voice *voice, uint64_t now_ms) {
    if (!voice || voice->mac_connected != 1) return;
    if (now_ms - voice->last_mac_keepalive_ms < MAC_KEEPALIVE_MS) return;
    // Real sound in the last five seconds already told the Mac the link lives.
    if (now_ms - voice->last_mac_audio_ms >= MAC_KEEPALIVE_MS)
        voice__mac_send_frame(voice, VOICE_MAC_KEEPALIVE, nullptr, 0);
    voice->last_mac_keepalive_ms = now_ms;
}

void voice__mac_take_frames(vl_voice *voice) {
    if (!voice) return;
    uint8_t *buf = voice->mac_rx_buf;
    int held = voice->mac_rx_len;
    if (held < 0 || held > VOICE_MAC_RX_BUF) held = 0;
    int at = 0;
    while (held - at >= MAC_LINK_HEADER) {
        const uint8_t *p = buf + at;
        int n = vl_load_be16(p + 6);
        // A header that announces more than any frame carries is not a frame
        // either: like a bad magic it costs one byte, so a corrupt length
        // cannot hold the link until the buffer fills.
        if (p[0] != 'M' || p[1] != 'V' || n > VOICE_MAC_HEADER_MAX_PAYLOAD) {
            at++;
            continue;
        }
        if (held - at < MAC_LINK_HEADER + n) break; // the rest is still on its way
        int type = p[2];
        VL_LOG_LIMITED_BY(voice->logs.mac_recv, 10, VLR_LOG_DEBUG,
                          "voice: Mac frame of %d bytes, type 0x%02x", n + MAC_LINK_HEADER, type);
        // A full queue drops the new frame: the transmit path sends one frame
        // per 20 ms, so 128 queued frames are already 2.5 s behind.
        if (type == VOICE_MAC_MIC && n >= 1 && n <= VOICE_MIC_FRAME_MAX) {
            if (voice_mic_frame *f = vl_ring_push(voice->mic)) {
                memcpy(f->data, p + MAC_LINK_HEADER, (size_t)n);
                f->len = n;
            }
        }
        at += MAC_LINK_HEADER + n;
    }
    if (at > 0) memmove(buf, buf + at, (size_t)(held - at));
    voice->mac_rx_len = held - at;
}

void voice__mac_recv_mic(vl_voice *voice) {
    if (!voice || voice->mac_connected != 1 || voice->mac_fd < 0) return;
    size_t room = sizeof voice->mac_rx_buf - (size_t)voice->mac_rx_len;
    // A frame is at most 2056 bytes and a partial one is all that is ever
    // kept, so there is always room; the check keeps a zero-length read from
    // looking like a closed link.
    if (room > 0) {
        ssize_t n = recv(voice->mac_fd, voice->mac_rx_buf + voice->mac_rx_len, room, MSG_DONTWAIT);
        if (n == 0) {
            vlr_log_info("voice: Mac TCP connection closed");
            voice->mac_connected = 0;
            return;
        }
        if (n > 0) voice->mac_rx_len += (int)n;
    }
    voice__mac_take_frames(voice);
}

void voice__mac_close(vl_voice *voice) {
    if (!voice) return;
    {
        std::lock_guard<std::mutex> lock(g_point.mu);
        mac_link_call *call = find_call(voice);
        if (call) {
            if (call->pending_fd >= 0) close(call->pending_fd);
            *call = {};
            call->pending_fd = -1;
        }
        if (!any_call_waiting()) close_listener();
    }
    if (voice->mac_fd >= 0) close(voice->mac_fd);
    voice->mac_fd = -1;
    voice->mac_connected = 0;
    voice->mac_rx_len = 0;
}
