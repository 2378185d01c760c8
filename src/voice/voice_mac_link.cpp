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
// address, a call still waiting for its link first, the oldest join first;
// any other connection is closed at once, so a stranger on the network can
// neither hear a call nor lock its Mac out. The listener stays open while any
// call is registered: a Mac whose link dropped (a Wi-Fi blip) connects again
// during the call, often before the relay has seen the old link fail, and
// the new connection then replaces the old one. It listens on the relay's
// `--bind` address.
//
// Sending: a Mac that stops reading must not make the call's sound late for
// ever. Frames are queued whole and handed to the kernel only while it holds
// less than two frames it has not sent; what waits in all stays within
// VOICE_MAC_WAIT_MS, and the oldest whole frames make way for new ones. A
// frame the socket takes in part is finished before anything else.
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
#include <linux/sockios.h>
#include <mutex>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int MAC_LINK_CALLS = 16;  // engines registered at once (four Macs, with room
                                    // for a call that is being replaced)
constexpr int MAC_LINK_BACKLOG = 4; // one per Mac the relay serves
constexpr int MAC_LINK_ACCEPTS = 8; // connections taken per poll, so a flood cannot stall it
constexpr int MAC_LINK_HEADER = VOICE_MAC_HEADER;
constexpr uint64_t MAC_KEEPALIVE_MS = 5000;
constexpr int MAC_AUDIO_FRAME_BYTES = MAC_LINK_HEADER + VOICE_MAC_FRAME;
// Sound that may wait for the Mac, in bytes of 20 ms audio frames.
constexpr int MAC_WAIT_BYTES = VOICE_MAC_OUT_FRAMES * MAC_AUDIO_FRAME_BYTES;
// The kernel gets a frame only while it holds less than this unsent: enough
// that the Mac never waits on the relay's 20 ms tick, little enough that
// frames which must be dropped are still ours to choose.
constexpr int MAC_KERNEL_BYTES = 2 * MAC_AUDIO_FRAME_BYTES;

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
    char bind_ip[INET_ADDRSTRLEN] = ""; // "": every interface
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

bool any_call_registered() {
    for (const mac_link_call &c : g_point.calls)
        if (c.voice) return true;
    return false;
}

// The call a connection from `ip` belongs to: its Mac has that address and
// has no link yet, the one that joined first among several; else the only
// call of that address, whose link the connection replaces. Several linked
// calls of one address (Macs behind one router) leave it unclear whose Mac
// came back: none is chosen.
mac_link_call *call_for_peer(const char *ip) {
    mac_link_call *waiting = nullptr, *linked = nullptr;
    int linked_count = 0;
    for (mac_link_call &c : g_point.calls) {
        if (!c.voice || c.mac_ip[0] == '\0' || strcmp(c.mac_ip, ip) != 0) continue;
        if (c.linked) {
            linked = &c;
            linked_count++;
        } else if (!waiting || c.joined < waiting->joined) {
            waiting = &c;
        }
    }
    if (waiting) return waiting;
    return linked_count == 1 ? linked : nullptr;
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
    if (g_point.bind_ip[0] && inet_pton(AF_INET, g_point.bind_ip, &addr.sin_addr) != 1) {
        vlr_log_error("voice: audio link bind address %s is not an IPv4 address", g_point.bind_ip);
        close(fd);
        return VL_ERR;
    }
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
        // A connection the call's thread has not taken yet is older than
        // this one from the same Mac.
        if (call->pending_fd >= 0) close(call->pending_fd);
        call->pending_fd = fd;
        call->linked = 1;
    }
}

// The frame at `data` to the socket, from byte `at`: bytes sent (all of them,
// or fewer when the socket is full), or -1 when the link broke.
int send_some(int fd, const uint8_t *data, int len, int at) {
    while (at < len) {
        ssize_t n = send(fd, data + at, size_t(len - at), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            at += int(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            return -1;
        }
    }
    return at;
}

// Bytes the kernel holds for the Mac and has not sent. Where the unsent count
// is not offered (SIOCOUTQNSD came with Linux 2.6.38; emulators such as
// qemu-user do not pass it on), the bytes not yet acknowledged stand in: on a
// LAN they are the unsent ones and a few milliseconds more. 0 when neither
// can be had.
int kernel_unsent(int fd) {
    int n = 0;
    if (ioctl(fd, SIOCOUTQNSD, &n) == 0 && n >= 0) return n;
    // Only on TCP: on other sockets SIOCOUTQ counts what the peer has not
    // read yet, which is not the kernel's to send.
    int protocol = 0;
    socklen_t len = sizeof protocol;
    if (getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) != 0 || protocol != IPPROTO_TCP)
        return 0;
    n = 0;
    if (ioctl(fd, SIOCOUTQ, &n) == 0 && n >= 0) return n;
    return 0;
}

int queued_bytes(const vl_voice *voice) {
    int total = voice->mac_tail.len - voice->mac_tail_at;
    for (size_t i = 0; i < voice->mac_out.count; i++)
        total += vl_ring_at(voice->mac_out, i)->len;
    return total;
}

void forget_queued(vl_voice *voice) {
    vl_ring_clear(voice->mac_out);
    voice->mac_tail.len = 0;
    voice->mac_tail_at = 0;
}

// The link closed or broke: the connection goes, and the accept point takes
// the Mac's next connection for this call.
void drop_link(vl_voice *voice) {
    if (voice->mac_fd >= 0) close(voice->mac_fd);
    voice->mac_fd = -1;
    voice->mac_connected = 0;
    voice->mac_rx_len = 0;
    forget_queued(voice);
    std::lock_guard<std::mutex> lock(g_point.mu);
    if (mac_link_call *call = find_call(voice)) {
        if (call->pending_fd < 0) call->linked = 0; // else its replacement is already here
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
    forget_queued(voice);
    voice->mac_frames_dropped = 0;
    voice->mac_dropped_log = {};
    vlr_log_debug("voice: Mac TCP listening on port %d", g_point.bound_port);
    return VL_OK;
}

void vl_voice_set_audio_bind(const char *ip) {
    std::lock_guard<std::mutex> lock(g_point.mu);
    g_point.bind_ip[0] = '\0';
    if (ip && strcmp(ip, "0.0.0.0") != 0) safe_strcpy(g_point.bind_ip, ip);
}

void voice__mac_try_accept(vl_voice *voice) {
    if (!voice) return;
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
    if (voice->mac_fd >= 0) {
        vlr_log_info("voice: the Mac connected its audio link again, the old one is closed");
        close(voice->mac_fd);
        forget_queued(voice);
    }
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

int voice__mac_waiting_bytes(const vl_voice *voice) {
    if (!voice) return 0;
    return queued_bytes(voice) + (voice->mac_fd >= 0 ? kernel_unsent(voice->mac_fd) : 0);
}

vl_result voice__mac_flush(vl_voice *voice) {
    if (!voice || voice->mac_connected != 1 || voice->mac_fd < 0) return VL_ERR;
    voice_mac_out_frame &tail = voice->mac_tail;
    if (tail.len > 0) {
        int at = send_some(voice->mac_fd, tail.data, tail.len, voice->mac_tail_at);
        if (at < 0) return VL_ERR;
        if (at < tail.len) {
            voice->mac_tail_at = at;
            return VL_OK; // still full: the rest waits
        }
        tail.len = 0;
        voice->mac_tail_at = 0;
    }
    while (voice->mac_out.count > 0) {
        const voice_mac_out_frame *f = vl_ring_at(voice->mac_out, 0);
        if (kernel_unsent(voice->mac_fd) + f->len > MAC_KERNEL_BYTES) break;
        int at = send_some(voice->mac_fd, f->data, f->len, 0);
        if (at < 0) return VL_ERR;
        if (at < f->len) {
            tail.len = f->len;
            memcpy(tail.data, f->data, size_t(f->len));
            voice->mac_tail_at = at;
        }
        vl_ring_pop(voice->mac_out);
        if (tail.len > 0) break;
    }
    return VL_OK;
}

vl_result voice__mac_send_frame(vl_voice *voice, int type, const uint8_t *payload, int length) {
    if (!voice || voice->mac_connected != 1 || voice->mac_fd < 0) return VL_ERR;
    if (!payload || length < 0) length = 0;
    if (length > VOICE_MAC_FRAME_MAX) length = VOICE_MAC_FRAME_MAX;
    const int total = MAC_LINK_HEADER + length;
    // Room for the new frame: the oldest waiting frames go, whole.
    int dropped = 0;
    int waiting = voice__mac_waiting_bytes(voice);
    while (voice->mac_out.count > 0 &&
           (waiting + total > MAC_WAIT_BYTES || vl_ring_full(voice->mac_out))) {
        waiting -= vl_ring_at(voice->mac_out, 0)->len;
        vl_ring_pop(voice->mac_out);
        dropped++;
    }
    if (waiting + total > MAC_WAIT_BYTES) {
        dropped++; // the kernel alone holds the budget: this frame is the one to go
    } else {
        voice_mac_out_frame *f = vl_ring_push(voice->mac_out);
        uint8_t *frame = f->data;
        frame[0] = 'M';
        frame[1] = 'V';
        frame[2] = (uint8_t)type;
        frame[3] = 0;
        vl_store_be16(frame + 6, (uint16_t)length);
        if (length > 0) memcpy(frame + MAC_LINK_HEADER, payload, (size_t)length);
        f->len = total;
        vl_store_be16(frame + 4, voice->mac_seq);
    }
    // Every frame made takes a number, so the Mac can tell how many it missed.
    voice->mac_seq++;
    if (dropped > 0) {
        voice->mac_frames_dropped += dropped;
        vlr_log_summarised(voice->mac_dropped_log, 3, VLR_LOG_WARN,
                           "voice: the Mac is not keeping up, %d frames dropped in all",
                           voice->mac_frames_dropped);
    }
    if (voice__mac_flush(voice) == VL_OK) return VL_OK;
    vlr_log_info("voice: Mac TCP connection broke: %s", strerror(errno));
    drop_link(voice);
    return VL_ERR;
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
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            vlr_log_info("voice: Mac TCP connection closed");
            drop_link(voice);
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
        if (!any_call_registered()) close_listener();
    }
    if (voice->mac_fd >= 0) close(voice->mac_fd);
    voice->mac_fd = -1;
    voice->mac_connected = 0;
    voice->mac_rx_len = 0;
    forget_queued(voice);
}
