// Voice transport: the UDP socket to the voice server, IP discovery, and the
// sealing and opening of RTP packets in the aead_xchacha20_poly1305_rtpsize
// mode.
//
// A packet is the clear RTP header (with its CSRCs and, when the extension
// bit is set, the extension's profile and length words), the sealed payload
// with its 16-byte tag, and a 4-byte nonce counter that the 24-byte nonce
// starts with (the remaining 20 bytes are zero). The whole clear header is
// the additional data. The extension body and any padding travel inside the
// sealed part, so the opened plaintext is cleaned up before it is an Opus (or
// DAVE) frame. Everything here runs on the voice thread; the sealing and
// opening functions that take a key are pure, for the tests and the fuzzer.
//
// The socket is connected to the voice server's address from Ready, so the
// kernel drops every datagram from anywhere else before it is queued: a
// stranger can neither answer IP discovery nor fill the receive buffer with
// packets the poll would have to read and reject one by one.
#include "voice/voice_internal.h"

#include "core/bytes.h"
#include "core/log.h"
#include "core/util.h"
#include "vldave/vldave.h"

#include <sodium.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr size_t RTP_HEADER = 12;
constexpr size_t NONCE_SUFFIX = 4;
constexpr size_t TAG = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr size_t DISCOVERY_LEN = 74;
constexpr int DISCOVERY_ATTEMPTS = 5;
constexpr int DISCOVERY_WAIT_MS = 2000;
// A stop from another thread is noticed within one slice of the wait.
constexpr int DISCOVERY_SLICE_MS = 100;
// Asked for the receive buffer: a second of 16 speakers (800 datagrams, each
// taking about 1 KiB of kernel memory on top of its bytes) waits there while
// the voice thread is held up, instead of being dropped after about 200. The
// kernel doubles the request and caps it at net.core.rmem_max.
constexpr int UDP_RECV_BUFFER = 1 << 20;

// The 24-byte nonce of one packet from the 4 bytes the packet ends with.
void nonce_from_suffix(const uint8_t *suffix, uint8_t nonce[24]) {
    memset(nonce, 0, 24);
    memcpy(nonce, suffix, NONCE_SUFFIX);
}

// Clear header length: 12 bytes, the CSRCs, and with the extension bit the
// extension's profile and length words (its body is sealed with the payload).
size_t rtp_header_len(const uint8_t *datagram, size_t length) {
    if (length < RTP_HEADER) return 0;
    size_t h = RTP_HEADER + 4 * size_t(datagram[0] & 0x0F);
    if (datagram[0] & 0x10) h += 4; // profile and length words; the body is sealed
    return h;
}

// Opens the sealed part into `out`: plaintext length, or -1.
int open_rtp(const uint8_t key[32], const uint8_t *datagram, size_t length, uint8_t *out,
             size_t capacity) {
    if (length < RTP_HEADER + TAG + NONCE_SUFFIX) return -1;
    size_t h = rtp_header_len(datagram, length);
    if (length < h + TAG + NONCE_SUFFIX) return -1;
    size_t sealed = length - h - NONCE_SUFFIX;
    if (capacity < sealed - TAG) return -1;
    uint8_t nonce[24];
    nonce_from_suffix(datagram + length - NONCE_SUFFIX, nonce);
    unsigned long long plain = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(out, &plain, nullptr, datagram + h, sealed,
                                                   datagram, h, nonce, key) != 0)
        return -1;
    return int(plain);
}

// The _rtpsize trailer clean-up: new length, or -1 for a fill block. Only a
// sender that set the RTP padding bit appended anything to its payload: an
// unpadded frame is never cut, since a plain Opus frame may end in any byte
// and hold the marker bytes anywhere.
int trailer_cleanup(const uint8_t *plain, size_t length, bool padded) {
    if (length <= 2 || voice__udp_is_dave_frame(plain, length)) return int(length);
    size_t n = plain[length - 1];
    if (padded) {
        // Padding after an intact DAVE frame: cut right after its marker.
        for (size_t p = length - 3; p >= 1; p--)
            if (vl_load_be16(plain + p) == DAVE_FRAME_MARKER)
                return int(p + DAVE_FRAME_MARKER_SIZE);
        if (n != 0 && n < length) return int(length - n); // the count in the last byte
    }
    if (n == 255 && n >= length && length > 3) {
        size_t check = length < 8 ? length : 8;
        size_t i = 0;
        while (i < check && plain[i] == 0xFF)
            i++;
        if (i == check) return -1; // a block of 0xFF fill, not a frame
    }
    return int(length);
}

} // namespace

bool voice__udp_is_dave_frame(const uint8_t *payload, size_t length) {
    return length >= DAVE_FRAME_MARKER_SIZE &&
           vl_load_be16(payload + length - DAVE_FRAME_MARKER_SIZE) == DAVE_FRAME_MARKER;
}

int voice__udp_seal_rtp(const uint8_t key[32], uint16_t seq, uint32_t timestamp, uint32_t ssrc,
                        uint32_t nonce_counter, const uint8_t *payload, size_t length, uint8_t *out,
                        size_t capacity) {
    if (capacity < RTP_HEADER + length + TAG + NONCE_SUFFIX) return -1;
    out[0] = 0x80; // version 2, no padding, extension or CSRC
    out[1] = 0x78; // payload type 120
    vl_store_be16(out + 2, seq);
    vl_store_be32(out + 4, timestamp);
    vl_store_be32(out + 8, ssrc);
    uint8_t *suffix = out + RTP_HEADER + length + TAG;
    vl_store_be32(suffix, nonce_counter);
    uint8_t nonce[24];
    nonce_from_suffix(suffix, nonce);
    unsigned long long sealed = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out + RTP_HEADER, &sealed, payload, length, out,
                                               RTP_HEADER, nullptr, nonce, key);
    return int(RTP_HEADER + sealed + NONCE_SUFFIX);
}

int voice__udp_decrypt_rtp(vl_voice *voice, const uint8_t *datagram, size_t length,
                           uint8_t **out_payload) {
    *out_payload = nullptr;
    if (length < RTP_HEADER + TAG + NONCE_SUFFIX) return -1;
    size_t h = rtp_header_len(datagram, length);
    if (length < h + TAG + NONCE_SUFFIX) return -1;
    const uint8_t *nb = datagram + length - NONCE_SUFFIX;
    voice_log_counts &logs = voice->logs;
    VL_LOG_LIMITED_BY(
        logs.decrypt_info, 3, VLR_LOG_DEBUG,
        "voice: decrypting packet of %d bytes (header %d, sealed %d, nonce %02x%02x%02x%02x)",
        int(length), int(h), int(length - h - NONCE_SUFFIX), nb[0], nb[1], nb[2], nb[3]);
    heap_ptr<uint8_t> out(static_cast<uint8_t *>(malloc(length)));
    if (!out) return -1;
    int plain = open_rtp(voice->secret_key, datagram, length, out.get(), length);
    if (plain < 0) {
        VL_LOG_LIMITED_BY(logs.decrypt_failed, 5, VLR_LOG_DEBUG,
                          "voice: packet of %d bytes failed to decrypt (header %d, sealed %d, "
                          "nonce %02x%02x%02x%02x)",
                          int(length), int(h), int(length - h - NONCE_SUFFIX), nb[0], nb[1], nb[2],
                          nb[3]);
        return -1;
    }
    uint8_t *p = out.get();
    size_t len = size_t(plain);
    if (datagram[0] & 0x10) {
        size_t words = vl_load_be16(datagram + h - 2);
        size_t body = 4 * words;
        long long result = (long long)len - (long long)body;
        if (vlr_log_budget_take(logs.rtp_ext, 10) || result == 255) {
            vlr_log_debug("voice: RTP extension profile=0x%04x words=%d bytes=%d plaintext=%llu "
                          "result=%lld",
                          vl_load_be16(datagram + h - 4), int(words), int(body),
                          (unsigned long long)len, result);
        }
        if (body > 0 && body < len) {
            memmove(p, p + body, len - body);
            len -= body;
        }
    }
    int cleaned = trailer_cleanup(p, len, (datagram[0] & 0x20) != 0);
    if (cleaned < 0) return -1;
    if (size_t(cleaned) < len) {
        if (voice__udp_is_dave_frame(p, size_t(cleaned))) {
            VL_LOG_LIMITED_BY(logs.strip_marker, 10, VLR_LOG_DEBUG,
                              "voice: removed %d bytes of padding after the DAVE marker at %d of "
                              "%llu",
                              int(len - size_t(cleaned)), cleaned - DAVE_FRAME_MARKER_SIZE,
                              (unsigned long long)len);
        } else {
            VL_LOG_LIMITED_BY(logs.strip_non_dave, 10, VLR_LOG_DEBUG,
                              "voice: removed %d bytes of padding, %d remain (toc=0x%02x)",
                              int(len - size_t(cleaned)), cleaned, p[0]);
        }
    }
    *out_payload = out.release();
    return cleaned;
}

vl_result voice__udp_open(vl_voice *voice) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        vlr_log_error("voice: UDP socket() failed: %s", strerror(errno));
        return VL_ERR;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(voice->server_port));
    if (inet_pton(AF_INET, voice->server_ip, &addr.sin_addr) != 1) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo *res = nullptr;
        if (getaddrinfo(voice->server_ip, nullptr, &hints, &res) != 0 || !res) {
            vlr_log_error("voice: cannot resolve %s", voice->server_ip);
            close(fd);
            return VL_ERR;
        }
        addr.sin_addr = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr;
        freeaddrinfo(res);
    }
    if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        vlr_log_error("voice: UDP connect to %s:%d failed: %s", voice->server_ip,
                      voice->server_port, strerror(errno));
        close(fd);
        return VL_ERR;
    }
    // A smaller buffer than asked for still works, only with less room for a burst.
    int want = UDP_RECV_BUFFER, got = 0;
    socklen_t got_len = sizeof got;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &got_len);
    voice->server_addr = addr;
    voice->udp_sock = fd;
    vlr_log_debug("voice: UDP socket open, target %s:%d, receive buffer %d bytes", voice->server_ip,
                  voice->server_port, got);
    return VL_OK;
}

void voice__udp_close(vl_voice *voice) {
    if (voice->udp_sock >= 0) close(voice->udp_sock);
    voice->udp_sock = -1;
}

// Waits until the socket is readable, the time is up or vl_voice_stop was
// called (checked every slice): 1 readable, 0 not.
static int wait_readable(vl_voice *voice, int ms) {
    for (int waited = 0; waited < ms && !voice__gw_connect_abandoned(voice);
         waited += DISCOVERY_SLICE_MS) {
        pollfd p{voice->udp_sock, POLLIN, 0};
        int slice = ms - waited < DISCOVERY_SLICE_MS ? ms - waited : DISCOVERY_SLICE_MS;
        int rc = poll(&p, 1, slice);
        if (rc > 0) return 1;
        if (rc < 0 && errno != EINTR) return 0;
    }
    return 0;
}

vl_result voice__udp_ip_discovery(vl_voice *voice) {
    uint8_t req[DISCOVERY_LEN] = {};
    vl_store_be16(req, 1);
    vl_store_be16(req + 2, 70);
    vl_store_be32(req + 4, voice->ssrc);
    for (int attempt = 1; attempt <= DISCOVERY_ATTEMPTS && !voice__gw_connect_abandoned(voice);
         attempt++) {
        ssize_t sent = sendto(voice->udp_sock, req, sizeof req, 0,
                              reinterpret_cast<const sockaddr *>(&voice->server_addr),
                              sizeof voice->server_addr);
        if (sent != ssize_t(DISCOVERY_LEN)) {
            vlr_log_warn("voice: IP discovery sendto failed: %s", strerror(errno));
            continue;
        }
        if (!wait_readable(voice, DISCOVERY_WAIT_MS)) {
            if (voice__gw_connect_abandoned(voice)) break;
            vlr_log_warn("voice: IP discovery timeout (attempt %d)", attempt);
            continue;
        }
        uint8_t resp[DISCOVERY_LEN];
        ssize_t got = recv(voice->udp_sock, resp, sizeof resp, 0);
        if (got < ssize_t(DISCOVERY_LEN)) {
            vlr_log_warn("voice: IP discovery short response (%zd bytes)", got);
            continue;
        }
        uint16_t type = vl_load_be16(resp);
        if (type != 2) {
            vlr_log_warn("voice: IP discovery unexpected type 0x%04x", type);
            continue;
        }
        char ip[64];
        memcpy(ip, resp + 8, sizeof ip - 1);
        ip[sizeof ip - 1] = 0;
        safe_strcpy(voice->external_ip, ip);
        voice->external_port = vl_load_be16(resp + 72);
        vlr_log_debug("voice: IP discovery: external %s:%d", voice->external_ip,
                      voice->external_port);
        return VL_OK;
    }
    vlr_log_error("voice: IP discovery failed after %d attempts", DISCOVERY_ATTEMPTS);
    return VL_ERR;
}

vl_result voice__udp_send_rtp(vl_voice *voice, const uint8_t *payload, size_t length) {
    uint8_t packet[RTP_HEADER + VOICE_SEAL_MAX + TAG + NONCE_SUFFIX];
    if (length > VOICE_SEAL_MAX) return VL_ERR;
    int n = voice__udp_seal_rtp(voice->secret_key, voice->tx_seq, voice->tx_timestamp, voice->ssrc,
                                voice->tx_nonce, payload, length, packet, sizeof packet);
    if (n < 0) return VL_ERR;
    // Every packet takes the counters, so a nonce is never used twice under one key.
    voice->tx_seq = uint16_t(voice->tx_seq + 1);
    voice->tx_timestamp += 960;
    voice->tx_nonce++;
    sendto(voice->udp_sock, packet, size_t(n), 0,
           reinterpret_cast<const sockaddr *>(&voice->server_addr), sizeof voice->server_addr);
    return VL_OK;
}

void voice__udp_send_silence(vl_voice *voice, int count) {
    if (voice->udp_sock < 0 || !voice->has_key) return;
    for (int i = 0; i < count; i++)
        voice__udp_send_rtp(voice, DAVE_OPUS_SILENCE, sizeof DAVE_OPUS_SILENCE);
    vlr_log_debug("voice: sent %d encrypted silence frames", count);
}
