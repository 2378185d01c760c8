// Voice engine internals: the engine record and the functions its files call
// on one another. Not for the session; unit tests, benchmarks and fuzz
// targets include it to reach the parts they exercise.
//
// Every internal function is named `voice__<area>_...` (the public calls in
// voice.h are `vl_voice_...`); a helper used by one file only has internal
// linkage there (the file's anonymous namespace) and no declaration here.
// The declarations below are grouped by the file that defines them:
//   voice.cpp           record, connect sequence, voice gateway messages,
//                       heartbeats, resume, poll cycle, teardown
//   voice_dave.cpp      the engine's side of DAVE (MLS over the gateway)
//   voice_transport.cpp UDP socket, IP discovery, sealing and opening
//   voice_receive.cpp   speaker slots, jitter queue, decode, mix, resample,
//                       the 20 ms tick
//   voice_mac_link.cpp  the audio link on TCP port 2004
//   voice_transmit.cpp  microphone frames to Opus to RTP
//
// Ownership: each object the engine owns is created and freed in one file:
// the record and the gateway connection in voice.cpp; the DAVE session, the
// encryptor and every speaker's decryptor in voice_dave.cpp; the UDP socket
// in voice_transport.cpp; the speaker slots and their decoders in
// voice_receive.cpp; the audio link and its accept point in
// voice_mac_link.cpp; the Opus encoder in voice_transmit.cpp.
//
// Time is vl_now_ms (core/clock.h) throughout: every "_ms" field below is a
// monotonic millisecond.
//
// Threads: everything here runs on the engine's voice thread, except that
// vl_voice_stop writes `state` and `stop_requested` from any thread (both are
// atomic) and the accept point of voice_mac_link.cpp is shared by every
// voice thread under its own lock.
#pragma once

#include "core/fifo.h"
#include "core/log.h"
#include "voice/voice.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/types.h>

struct vl_ws;
struct OpusDecoder;
struct OpusEncoder;
struct cJSON;

#define VOICE_MAX_SPEAKERS 16
#define VOICE_JITTER_FRAMES 3   // frames queued per speaker, in RTP sequence order
#define VOICE_FRAME_MAX 2048    // largest opened payload of one datagram
#define VOICE_PCM_MAX 5760      // samples per channel of the longest Opus packet
#define VOICE_DECODE_RATE 24000 // speakers are decoded at this rate, mono (voice_receive.cpp)
#define VOICE_MIX_FRAMES 480    // 20 ms at VOICE_DECODE_RATE
#define VOICE_MAC_FRAME 441     // 20 ms at 22050 Hz
#define VOICE_MAC_FRAME_MAX 882 // longest audio payload sent to the Mac
#define VOICE_MAC_PORT 2004
#define VOICE_MIC_QUEUE 128
#define VOICE_MIC_FRAME_MAX 2048
// Users the DAVE group may contain: a welcome or commit naming a member not
// on this list is refused, so it holds the biggest call (voice channels hold
// 99 users unless raised; room for several hundred).
#define VOICE_DAVE_USERS_MAX 1024
#define VOICE_EXTERNAL_SENDER_MAX 256
// Largest voice gateway message taken whole. DAVE's proposals and welcomes
// grow with the call (about 10 KB at 20 members, 12 KB at 45) and a commit
// for a call of hundreds stays far below this; a longer one is dropped with a
// warning, never cut.
#define VOICE_WS_MESSAGE_MAX (1024 * 1024)
// How long the connect's DAVE handshake waits for the group's keys: a
// welcome after one failed round of recovery fits with room to spare.
#define VOICE_DAVE_HANDSHAKE_MS 15000
#define VOICE_UDP_BUF 2048
#define VOICE_MAC_RX_BUF 4096
#define VOICE_MAC_HEADER_MAX_PAYLOAD 2048 // a larger announced length is not a frame
#define VOICE_SEAL_MAX 4128               // largest payload voice__udp_seal_rtp takes
// Datagrams one poll reads at most: a backlog of 16 speakers after a 600 ms
// stall, in about 2 ms of work, so a flood cannot starve the tick.
#define VOICE_RECV_MAX_READS 512
// Transport nonces remembered per speaker: 30 speakers sharing the server's
// counter use them up in about 0.7 s, longer than any packet can usefully
// arrive late.
#define VOICE_REPLAY_WINDOW 1024
#define VOICE_MAC_HEADER 8    // bytes of a link frame before its payload
#define VOICE_MAC_WAIT_MS 200 // most sound that may wait for a slow Mac
// Frames the link holds back at most: VOICE_MAC_WAIT_MS of 20 ms frames.
#define VOICE_MAC_OUT_FRAMES (VOICE_MAC_WAIT_MS / 20)

// Voice gateway opcodes (v8).
enum {
    VOICE_OP_IDENTIFY = 0,
    VOICE_OP_SELECT_PROTOCOL = 1,
    VOICE_OP_READY = 2,
    VOICE_OP_HEARTBEAT = 3,
    VOICE_OP_SESSION_DESCRIPTION = 4,
    VOICE_OP_SPEAKING = 5,
    VOICE_OP_HEARTBEAT_ACK = 6,
    VOICE_OP_RESUME = 7,
    VOICE_OP_HELLO = 8,
    VOICE_OP_RESUMED = 9,
    VOICE_OP_CLIENTS_CONNECT = 11,
    VOICE_OP_CLIENT_DISCONNECT = 13,
    VOICE_OP_DAVE_PREPARE_TRANSITION = 21,
    VOICE_OP_DAVE_EXECUTE_TRANSITION = 22,
    VOICE_OP_DAVE_TRANSITION_READY = 23,
    VOICE_OP_DAVE_PREPARE_EPOCH = 24,
    VOICE_OP_DAVE_EXTERNAL_SENDER = 25, // binary, in
    VOICE_OP_DAVE_KEY_PACKAGE = 26,     // binary, out
    VOICE_OP_DAVE_PROPOSALS = 27,       // binary, in
    VOICE_OP_DAVE_COMMIT_WELCOME = 28,  // binary, out
    VOICE_OP_DAVE_ANNOUNCE_COMMIT = 29, // binary, in
    VOICE_OP_DAVE_WELCOME = 30,         // binary, in
    VOICE_OP_DAVE_INVALID_COMMIT = 31,  // text, out: recovery
};

// Audio link frame types.
enum {
    VOICE_MAC_AUDIO = 1,     // relay -> Mac
    VOICE_MAC_MIC = 2,       // Mac -> relay
    VOICE_MAC_KEEPALIVE = 4, // relay -> Mac
};

// One microphone frame from the Mac, waiting for the transmit path.
struct voice_mic_frame {
    int len; // 1 to VOICE_MIC_FRAME_MAX
    uint8_t data[VOICE_MIC_FRAME_MAX];
};

// One frame for the Mac, numbered and complete, waiting for room on the link.
struct voice_mac_out_frame {
    int len; // header and payload
    uint8_t data[VOICE_MAC_HEADER + VOICE_MAC_FRAME_MAX];
};

// One opened payload waiting in a speaker's jitter queue.
struct voice_queued_frame {
    uint16_t seq; // RTP sequence number
    int len;
    uint8_t data[VOICE_FRAME_MAX];
};

// The transport nonces opened for one speaker: `top` is the newest, bit i of
// `seen` stands for top - i. The nonce is authenticated and never repeats
// under one key, so a nonce seen before is a replay whatever the packet's
// sequence number says; one older than the window is dropped too.
struct voice_replay_window {
    int valid; // top holds a nonce
    uint32_t top;
    uint64_t seen[VOICE_REPLAY_WINDOW / 64];
};

// One remote speaker, known by its RTP SSRC.
struct voice_speaker {
    uint32_t ssrc;
    char user_id[32]; // from Speaking messages; empty when unknown
    OpusDecoder *decoder;
    int16_t pcm[VOICE_PCM_MAX * 2]; // mono output of the last decode, at VOICE_DECODE_RATE
    int ready;                      // a decoded frame waits for the next mix
    int in_use;
    void *decryptor; // libvldave decryptor or NULL

    // Jitter queue: up to VOICE_JITTER_FRAMES frames in RTP sequence order;
    // one is taken per tick, packets older than the last played one are
    // dropped, and the oldest goes when the queue is full.
    voice_queued_frame queue[VOICE_JITTER_FRAMES];
    int queue_count;
    uint16_t last_played_seq;
    int has_played; // last_played_seq is valid

    voice_replay_window replay; // starts over with a new transport key
    // Who is speaking, from the sound itself: a frame with sound (not the
    // Opus silence frame) since the last tick starts it, VOICE_SPEAKING_HOLD_MS
    // without one ends it. The session hears of each change once the slot
    // has a user ID.
    int sounded;            // a frame with sound arrived since the last tick
    uint64_t last_sound_ms; // the tick that last saw one
    int speaking;
    int speaking_told; // what on_speaking last reported for this slot
};
#define VOICE_SPEAKING_HOLD_MS 250

// Per-minute limits on the DAVE answers a peer can provoke at will: every
// commit or welcome that fails asks for a recovery (op 31 and a key package),
// every external sender and new epoch for a key package. What goes over a
// limit is held back, coalesced into one, until the next minute starts (the
// poll makes it then); keys that arrive meanwhile cancel a held recovery.
// A call's normal life sends one key package at the join and one per new
// epoch or recovery, and a failed commit is rare: a troubled minute fits in
// 4 recoveries and 8 key packages, a peer that loops garbage gets no more.
#define VOICE_DAVE_RECOVERIES_PER_MINUTE 4
#define VOICE_DAVE_KEY_PACKAGES_PER_MINUTE 8
struct voice_dave_limits {
    uint64_t minute_start_ms;     // 0 until the first use
    int recoveries;               // made in the current minute
    int key_packages;             // sent in the current minute
    int recovery_held;            // one recovery waits for the next minute
    unsigned held_tid;            // for the latest transition that failed
    int key_package_held;         // one key package waits for the next minute
    vlr_log_summary recovery_log; // "voice: DAVE recovery ..."
    vlr_log_summary commit_log;   // commits that failed
    vlr_log_summary welcome_log;  // welcomes that failed
    vlr_log_summary failure_log;  // the library's failure reports
    vlr_log_summary held_log;     // "voice: DAVE ... held back ..."
};

// Rate-limited log lines count per session; the teardown zeroes them.
struct voice_log_counts {
    int udp_recv;            // "voice: UDP datagram of ..." (first 20)
    int decrypt_info;        // "voice: decrypting packet of ..." (first 3)
    int decrypt_failed;      // "voice: packet of ... failed to decrypt ..." (first 5)
    int rtp_ext;             // "voice: RTP extension ..." (first 10)
    int strip_marker;        // "voice: removed ... after the DAVE marker ..." (first 10)
    int strip_non_dave;      // "voice: removed ... padding, ... remain ..." (first 10)
    int transport_failed;    // "voice: packet of ... did not decrypt ..." (first 10)
    int transport_ok;        // "voice: packet from ssrc=... decrypted ..." (first 5)
    int dave_decrypt_failed; // "voice: DAVE frame of ... did not decrypt ..." (first 20)
    int fallback;            // "voice: ...-byte frame played without DAVE" (first 10)
    int opus_decode_error;   // "voice: opus_decode error ..." (first 20)
    int mac_recv;            // "voice: Mac frame of ..." (first 10)
    int no_slot;             // "voice: no free speaker slots ..." (first 10)
    int replayed;            // "voice: replayed packet ..." (first 10)
    int oversized;           // "voice: gateway message of ... above the ... limit" (first 10)
};

struct vl_voice {
    // Session identity and callbacks.
    char guild_id[32];
    char channel_id[32];
    char user_id[32];
    char session_id[128];
    char token[256];    // secret: never logged
    char endpoint[256]; // host[:port], without "wss://"
    void (*on_state)(void *user_data, int state);
    void (*on_speaking)(void *user_data, const char *user_id, int speaking);
    void *user_data;
    // VOICE_STATE_*. Written by vl_voice_stop from another thread; the
    // connect waits and the poll check it.
    std::atomic<int> state;
    // Set by vl_voice_stop, so that a stop that comes before the connect
    // has begun still ends it; cleared by the teardown.
    std::atomic<int> stop_requested;
    int failure; // VOICE_FAIL_* of the last connect; kept through the teardown

    // Voice gateway.
    vl_ws *ws; // NULL while a dropped connection waits for its next resume attempt
    uint64_t heartbeat_interval_ms;  // 0 until Hello
    uint64_t heartbeat_ack_limit_ms; // two of Hello's intervals: a later ACK means a dead link
    uint64_t last_heartbeat_ms;
    uint64_t ack_wait_since_ms; // the oldest heartbeat not yet acknowledged; 0 when none
    int last_seq;               // -1 at creation
    uint64_t heartbeat_nonce;
    char ws_buf[VOICE_WS_MESSAGE_MAX + 1]; // one message and its NUL

    // Resume of a dropped gateway connection: the UDP socket, keys, speakers,
    // DAVE group, audio link and microphone queue stay as they are.
    int resume_attempt;          // 0: connected; else the attempt under way or waited for
    uint64_t resume_at_ms;       // the next attempt starts then (while ws is NULL)
    uint64_t resume_deadline_ms; // the attempt under way fails past this
    uint64_t dropped_at_ms;      // when the connection was lost
    int resumes;                 // resumes completed; after one, replayed messages are skipped
    uint64_t resumed_at_ms;      // when the last resume completed; 0 before the first
    int resume_flaps;            // drops in a row that came soon after their Resumed

    // UDP transport.
    uint32_t ssrc; // own SSRC from Ready; 0 = not yet
    char server_ip[64];
    int server_port;
    int udp_sock; // -1 when closed
    sockaddr_in server_addr;
    char external_ip[64];
    int external_port;
    uint8_t secret_key[32]; // secret: never logged
    int has_key;
    uint8_t udp_buf[VOICE_UDP_BUF];

    // Speakers and mixing.
    voice_speaker speakers[VOICE_MAX_SPEAKERS];
    int32_t mix_buffer[VOICE_MIX_FRAMES];

    // Mac audio link.
    char mac_peer_ip[64]; // the session's Mac (KLP peer address); only it may link
    int mac_fd;           // -1 when none
    int mac_connected;
    uint16_t mac_seq;
    uint64_t last_mac_audio_ms;
    uint64_t last_mac_keepalive_ms;
    uint8_t mac_rx_buf[VOICE_MAC_RX_BUF];
    int mac_rx_len;
    // Frames for the Mac that the socket has not taken yet, oldest first.
    // Together with what the kernel has not sent they stay within
    // VOICE_MAC_WAIT_MS of sound; a Mac that falls further behind loses the
    // oldest whole frames. A frame the socket took only in part waits in
    // mac_tail and goes before anything else, so the stream keeps its framing.
    vl_ring<voice_mac_out_frame, VOICE_MAC_OUT_FRAMES> mac_out;
    voice_mac_out_frame mac_tail;    // the unsent rest of a frame; len 0 when none
    int mac_tail_at;                 // bytes of mac_tail already sent
    int mac_frames_dropped;          // frames the Mac never got, over the call
    vlr_log_summary mac_dropped_log; // "voice: the Mac is not keeping up ..."; zeroed at the open

    // Transmit.
    OpusEncoder *encoder;
    uint16_t tx_seq;
    uint32_t tx_timestamp;
    uint32_t tx_nonce;
    int tx_speaking;
    uint64_t last_tx_ms;
    // The Mac's microphone frames, oldest first: the audio link adds, the
    // transmit path takes; a full ring drops the new frame.
    vl_ring<voice_mic_frame, VOICE_MIC_QUEUE> mic;

    // DAVE.
    void *dave_session;             // libvldave session or NULL
    void *dave_encryptor;           // libvldave encryptor or NULL
    uint16_t dave_protocol_version; // from Session Description; 0 = no DAVE
    int dave_active;
    // The last Prepare Transition named protocol version 0: once executed the
    // call goes on without end-to-end keys.
    int dave_downgraded;
    uint64_t dave_handshake_ms; // the handshake's limit for the group's keys
    char dave_users[VOICE_DAVE_USERS_MAX][32];
    int dave_user_count;
    uint8_t external_sender[VOICE_EXTERNAL_SENDER_MAX];
    size_t external_sender_len;
    int dave_external_sender_seen; // the session was given one (kept or not)
    voice_dave_limits dave_limits;

    // Poll bookkeeping.
    uint64_t last_udp_keepalive_ms;
    uint64_t next_tick_ms;
    int rtp_total;
    int mac_frames_sent;
    const char *user_id_ptrs[VOICE_DAVE_USERS_MAX]; // behind vl_voice_get_user_ids

    voice_log_counts logs;
};

/* ---- Voice gateway (voice.cpp) ------------------------------------------ */

// Splits "host[:port]" into the host (cut to host_size - 1) and the port; a
// missing, leading or non-positive port gives 443.
void voice__gw_parse_endpoint(const char *endpoint, char *host, size_t host_size, int *port);
// The send interval for Hello's "heartbeat_interval": 75 %, at least 1000 ms.
uint64_t voice__gw_heartbeat_send_interval(int64_t interval_ms);
// The connect sequence must give up: vl_voice_stop was called. Every wait of
// the connect checks this between reads.
int voice__gw_connect_abandoned(const vl_voice *voice);
// 1 when a heartbeat is due at `now_ms` (never before Hello), else 0.
int voice__gw_heartbeat_due(const vl_voice *voice, uint64_t now_ms);
// Sends op 3 with "t" = now and "seq_ack" = last_seq: VL_OK or VL_ERR. The
// heartbeat counts as sent either way; a failed write also ends the
// connection at its next read, which is where the connect's waits and the
// poll notice it.
vl_result voice__gw_send_heartbeat(vl_voice *voice);
// Sends op 5: VL_OK or VL_ERR, for callers that care.
vl_result voice__gw_send_speaking(vl_voice *voice, int speaking);
// Opens the gateway connection to `endpoint` within `timeout_ms`, given up
// at once when vl_voice_stop is called; the connection takes messages up to
// VOICE_WS_MESSAGE_MAX. NULL on failure.
vl_ws *voice__gw_open(vl_voice *voice, int timeout_ms);
// One message into ws_buf: its length with `*opcode`, 0 when none came within
// the connection's receive time-out (or one above VOICE_WS_MESSAGE_MAX was
// dropped), -1 when the connection broke.
ssize_t voice__gw_recv(vl_voice *voice, int *opcode);
// One text message, after the connect or passed on by its waits: VL_OK, or
// VL_ERR when the session must end.
[[nodiscard]] vl_result voice__gw_dispatch(vl_voice *voice, const char *text, size_t len);
// One message as the poll reads it: `opcode` VL_WS_OP_BINARY goes to the DAVE
// binary handler, anything else to the text dispatcher. The same results as
// voice__gw_dispatch. The fuzz target's way in.
[[nodiscard]] vl_result voice__gw_handle_message(vl_voice *voice, int opcode, const char *data,
                                                 size_t len);

/* ---- DAVE (voice_dave.cpp) ---------------------------------------------- */

// The recognised users: adding ignores empty and known IDs and drops those
// past VOICE_DAVE_USERS_MAX; removing keeps the order of the others.
void voice__dave_add_user(vl_voice *voice, const char *user_id);
void voice__dave_remove_user(vl_voice *voice, const char *user_id);
// One incoming binary frame (sequence u16, op u8, payload): always VL_OK.
vl_result voice__dave_handle_binary(vl_voice *voice, const uint8_t *data, size_t length);
// Creates the slot's decryptor when it has none and gives it the current key
// ratchet of the slot's user.
void voice__dave_update_decryptor(vl_voice *voice, voice_speaker *slot);
// Destroys the slot's decryptor, if any.
void voice__dave_free_decryptor(voice_speaker *slot);
// Connect step: create the session and run the MLS handshake until the
// group's keys are held (or a downgrade to version 0 was executed): VL_OK, or
// VL_ERR (with `failure` VOICE_FAIL_NO_KEYS when dave_handshake_ms passed
// without them).
[[nodiscard]] vl_result voice__dave_handshake(vl_voice *voice);
// Text ops 21, 22 and 24, at any stage of the call (the handshake hands
// them here too); `d` may be NULL. Always VL_OK.
vl_result voice__dave_handle_text(vl_voice *voice, int op, const cJSON *d);
// From every poll while the gateway is up: makes a recovery or key package
// held back by the per-minute limits once the next minute has started.
void voice__dave_poll(vl_voice *voice, uint64_t now_ms);
// Destroys the encryptor and the session; clears dave_protocol_version and
// dave_active. The speakers' decryptors go with their slots.
void voice__dave_teardown(vl_voice *voice);

/* ---- UDP transport (voice_transport.cpp) -------------------------------- */

// Opens the socket connected to server_ip:server_port, so that only the
// voice server's datagrams reach it, with room for a burst: VL_OK or VL_ERR.
[[nodiscard]] vl_result voice__udp_open(vl_voice *voice);
// Closes the socket, if open.
void voice__udp_close(vl_voice *voice);
// Learns external_ip and external_port: VL_OK or VL_ERR after 5 attempts.
[[nodiscard]] vl_result voice__udp_ip_discovery(vl_voice *voice);
// Opens an accepted datagram: payload length with a new heap buffer in
// `*out_payload` (caller frees), or -1.
int voice__udp_decrypt_rtp(vl_voice *voice, const uint8_t *datagram, size_t length,
                           uint8_t **out_payload);
void voice__udp_send_silence(vl_voice *voice, int count);
// The payload ends in the DAVE frame marker: a DAVE-encrypted frame.
bool voice__udp_is_dave_frame(const uint8_t *payload, size_t length);
// Seals `payload` (at most VOICE_SEAL_MAX bytes) into an RTP packet with
// the given header values: version 2, payload type 120, the 12-byte header as
// additional data, the tag and the 4-byte nonce counter at the end. Packet
// length, or -1 when `capacity` is too small.
int voice__udp_seal_rtp(const uint8_t key[32], uint16_t seq, uint32_t timestamp, uint32_t ssrc,
                        uint32_t nonce_counter, const uint8_t *payload, size_t length, uint8_t *out,
                        size_t capacity);
// Seals `payload` into an RTP packet with the transmit counters, sends it to
// the server and advances the counters: VL_OK (a datagram the socket does not
// take is lost like any other), or VL_ERR when `length` is above
// VOICE_SEAL_MAX and nothing was sent.
vl_result voice__udp_send_rtp(vl_voice *voice, const uint8_t *payload, size_t length);

/* ---- Receive, mix and the tick (voice_receive.cpp) ---------------------- */

voice_speaker *voice__rx_speaker_find(vl_voice *voice, uint32_t ssrc);
// The slot of `ssrc`, a new one with its decoder, or NULL when the table is
// full or the decoder cannot be made.
voice_speaker *voice__rx_speaker_alloc(vl_voice *voice, uint32_t ssrc);
void voice__rx_speaker_free(voice_speaker *slot);
void voice__rx_speakers_free_all(vl_voice *voice);
// Reads until the socket is empty or VOICE_RECV_MAX_READS datagrams were
// read: the packets handled (skipped datagrams count as reads only).
int voice__rx_recv_rtp(vl_voice *voice);
// One datagram as read from the socket: accepted, opened, DAVE-decrypted
// and queued for its speaker (1), or skipped (0): not RTP, not opened, or a
// replay of a frame without a DAVE layer.
int voice__rx_handle_datagram(vl_voice *voice, const uint8_t *datagram, size_t length);
// Samples decoded into slot->pcm, or -1. NULL data (and the Opus silence
// frame) conceal one lost 20 ms frame.
int voice__rx_opus_decode(vl_voice *voice, voice_speaker *slot, const uint8_t *data, int length);
// `frames` when at least one ready slot was mixed into `out` (mono, clipped),
// else 0.
int voice__rx_mix_speakers(vl_voice *voice, int16_t *out, int frames);
// VOICE_DECODE_RATE 16-bit (mono, or stereo averaged) to 22050 Hz unsigned
// 8-bit mono by linear interpolation: output bytes.
int voice__rx_resample(const int16_t *in, int frames, int channels, uint8_t *out, int out_capacity);
// The 20 ms tick to the Mac, run from every poll; it also ends and starts
// the speakers' speaking state and reports the changes.
void voice__rx_audio_tick(vl_voice *voice, uint64_t now_ms);

/* ---- Mac audio link (voice_mac_link.cpp) -------------------------------- */

// One accept point on the audio port serves every call of the process. The
// calls below are made by each engine's own voice thread; the shared part is
// locked inside.
//
// Connect step: registers the engine with the accept point (opening the
// listener when it is not open yet): VL_OK, or VL_ERR when the port cannot be
// opened or the table of calls is full.
[[nodiscard]] vl_result voice__mac_open(vl_voice *voice);
// Every poll: takes the waiting connections and hands each to the call whose
// Mac (mac_peer_ip) has that address, a call without a link first (oldest
// join first), else the one call of that address, whose link it replaces (the
// Mac connected again after its link dropped, before the relay noticed);
// closes any other with a warning. Links this engine when one was handed to
// it.
void voice__mac_try_accept(vl_voice *voice);
// Queues one frame (payload cut to VOICE_MAC_FRAME_MAX) with the next mac_seq
// and sends what the link has room for: VL_OK (also when the Mac is behind
// and frames wait or are dropped), or VL_ERR without a link or when the link
// broke (it is then closed, and the Mac may connect again).
vl_result voice__mac_send_frame(vl_voice *voice, int type, const uint8_t *payload, int length);
// Hands the held-back frames to the socket while the kernel has sent what it
// holds; run with every frame queued. The link's sending side without the
// frame building.
vl_result voice__mac_flush(vl_voice *voice);
// Bytes held back for the Mac: the unsent rest of a frame, the queued frames
// and what the kernel has not sent yet.
int voice__mac_waiting_bytes(const vl_voice *voice);
// After the tick in every poll: a keepalive frame when due.
void voice__mac_send_keepalive(vl_voice *voice, uint64_t now_ms);
// While linked: one read from the Mac, then voice__mac_take_frames. A closed
// link is closed here too, and the accept point waits for the Mac again.
void voice__mac_recv_mic(vl_voice *voice);
// Consumes the complete frames held in mac_rx_buf: microphone frames of 1 to
// VOICE_MIC_FRAME_MAX bytes join the queue while it has room, others are
// dropped; a bad magic or a length above VOICE_MAC_HEADER_MAX_PAYLOAD drops one
// byte and the search goes on. The link parser without the socket.
void voice__mac_take_frames(vl_voice *voice);
// The accept point's port: VOICE_MAC_PORT unless VLRELAY_AUDIO_PORT names
// another; `port` overrides both from the next listener on (0: any free port,
// for tests; -1: back to the default).
void voice__mac_set_port(int port);
// The port the listener is bound to, 0 while it is closed.
int voice__mac_port(void);
// Teardown of the link: closes the connection and leaves the accept point;
// empties mac_rx_buf.
void voice__mac_close(vl_voice *voice);

/* ---- Transmit (voice_transmit.cpp) -------------------------------------- */

// Once per poll: at most one queued microphone frame, paced to one per 20 ms.
void voice__tx_send_queued(vl_voice *voice, uint64_t now_ms);
// Creates the Opus encoder when there is none: VL_OK or VL_ERR.
[[nodiscard]] vl_result voice__tx_init(vl_voice *voice);
// Mac 8-bit mono (any length) to `out_frames` 16-bit stereo frames.
void voice__tx_upsample(const uint8_t *in, int in_length, int16_t *out, int out_frames);
// Encodes, DAVE-encrypts when active, seals and sends one 20 ms frame:
// VL_OK, or VL_ERR when there is nothing to send it with or encoding failed.
vl_result voice__tx_send_frame(vl_voice *voice, const int16_t *pcm);
// Teardown of the transmit path: destroys the encoder, sends Speaking 0 when
// speaking, resets the counters and the microphone queue.
void voice__tx_cleanup(vl_voice *voice);
