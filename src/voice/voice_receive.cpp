// Voice receive: the voices in the call turned into the Mac's sound.
//
// Each remote speaker (one RTP SSRC) has a slot with its Opus decoder, its
// DAVE decryptor and a short jitter queue. Packets are opened and
// DAVE-decrypted as they arrive and wait in the queue in RTP sequence order;
// every 20 ms the tick takes one frame per slot (or conceals one that went
// missing), decodes it, mixes the slots with clipping and converts the mix to
// the Mac's 22050 Hz unsigned 8-bit mono. The same tick tells the session who
// is speaking: the sound itself decides (a Speaking message only says whose
// microphone is on), so a frame with sound after a pause starts it and a
// quarter second without one ends it.
//
// The decoders run at 24 kHz mono. Opus then drops everything above 12 kHz
// inside the decoder, so the step down to 22050 Hz by linear interpolation
// has next to nothing left to fold back into the audible band (a 15 kHz tone
// would otherwise come out at 7050 Hz nearly as loud as it went in), and the
// mono mix is half the work. Everything here runs on the voice thread.
//
// Replays: a DAVE frame is its own proof of freshness (the decryptor keeps
// the nonces it has opened), so the transport's replay window guards the
// frames that carry no DAVE layer: every frame of a call without DAVE, and
// the passthrough and silence frames of one with it.
#include "voice/voice_internal.h"

#include "core/bytes.h"
#include "core/log.h"
#include "core/util.h"

#include "vldave/vldave.h"

#include <opus/opus.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>

namespace {

constexpr size_t DAVE_OUT = 4000;
constexpr size_t NONCE_SUFFIX = 4; // the transport nonce counter ends the datagram
// A packet this far behind the last one played means the sender started its
// sequence numbers over: the queue starts over with it.
constexpr int SEQ_RESTART = 100;

// Moves the window up by `k` nonces: bit j becomes bit j + k.
void replay_shift(voice_replay_window &w, uint32_t k) {
    constexpr size_t WORDS = VOICE_REPLAY_WINDOW / 64;
    if (k >= VOICE_REPLAY_WINDOW) {
        memset(w.seen, 0, sizeof w.seen);
        return;
    }
    size_t words = k / 64, bits = k % 64;
    for (size_t i = WORDS; i-- > 0;) {
        uint64_t v = 0;
        if (i >= words) {
            v = w.seen[i - words] << bits;
            if (bits && i > words) v |= w.seen[i - words - 1] >> (64 - bits);
        }
        w.seen[i] = v;
    }
}

// True, and the nonce marked, when `nonce` was not opened before for this
// speaker; false for a replay and for a nonce too far behind to tell.
bool replay_accept(voice_replay_window &w, uint32_t nonce) {
    if (!w.valid) {
        w = voice_replay_window{};
        w.valid = 1;
        w.top = nonce;
        w.seen[0] = 1;
        return true;
    }
    uint32_t ahead = nonce - w.top; // on the 32-bit circle
    if (ahead != 0 && ahead < 0x80000000u) {
        replay_shift(w, ahead);
        w.top = nonce;
        w.seen[0] |= 1;
        return true;
    }
    uint32_t behind = w.top - nonce;
    if (behind >= VOICE_REPLAY_WINDOW) return false;
    uint64_t bit = uint64_t(1) << (behind % 64);
    if (w.seen[behind / 64] & bit) return false;
    w.seen[behind / 64] |= bit;
    return true;
}

bool is_opus_silence(const uint8_t *data, size_t len) {
    return len == sizeof DAVE_OPUS_SILENCE &&
           memcmp(data, DAVE_OPUS_SILENCE, sizeof DAVE_OPUS_SILENCE) == 0;
}

// Copies only the bytes in use: a queue entry is 2 KiB, a frame a few hundred.
void copy_frame(voice_queued_frame &dst, const voice_queued_frame &src) {
    dst.seq = src.seq;
    dst.len = src.len;
    memcpy(dst.data, src.data, size_t(src.len));
}

// Queues one frame in sequence order: late, duplicate and (when full) oldest
// frames are dropped.
void jitter_push(voice_speaker *s, uint16_t seq, const uint8_t *data, size_t len) {
    if (len > VOICE_FRAME_MAX) return;
    if (s->has_played) {
        int age = int16_t(uint16_t(seq - s->last_played_seq));
        if (age <= 0 && age > -SEQ_RESTART) return; // played already, or its turn has passed
        if (age <= 0) {
            s->has_played = 0;
            s->queue_count = 0;
        }
    }
    int pos = s->queue_count;
    for (int i = 0; i < s->queue_count; i++) {
        int d = int16_t(uint16_t(seq - s->queue[i].seq));
        if (d == 0) return; // duplicate
        if (d < 0) {
            pos = i;
            break;
        }
    }
    if (s->queue_count == VOICE_JITTER_FRAMES) {
        if (pos == 0) return; // older than all it holds: it is the oldest, so it goes
        for (int i = 1; i < s->queue_count; i++)
            copy_frame(s->queue[i - 1], s->queue[i]);
        s->queue_count--;
        pos--;
    }
    for (int i = s->queue_count; i > pos; i--)
        copy_frame(s->queue[i], s->queue[i - 1]);
    s->queue[pos].seq = seq;
    s->queue[pos].len = int(len);
    memcpy(s->queue[pos].data, data, len);
    s->queue_count++;
}

// The tick's turn of one slot: decode the next frame in order, conceal one
// that is missing before it, or nothing when the queue is empty (the speaker
// is silent, or late, and then the queue absorbs it).
void speaker_take_frame(vl_voice *voice, voice_speaker *s) {
    if (s->queue_count == 0) return;
    const voice_queued_frame &head = s->queue[0];
    if (s->has_played) {
        int missing = int16_t(uint16_t(head.seq - uint16_t(s->last_played_seq + 1)));
        // A gap the queue could still hold is concealed frame by frame; a
        // wider one (or a full queue) is skipped to keep the delay short.
        if (missing > 0 && missing < VOICE_JITTER_FRAMES && s->queue_count < VOICE_JITTER_FRAMES) {
            if (voice__rx_opus_decode(voice, s, nullptr, 0) > 0) s->ready = 1;
            s->last_played_seq = uint16_t(s->last_played_seq + 1);
            return;
        }
    }
    if (voice__rx_opus_decode(voice, s, head.data, head.len) > 0) s->ready = 1;
    s->last_played_seq = head.seq;
    s->has_played = 1;
    for (int i = 1; i < s->queue_count; i++)
        copy_frame(s->queue[i - 1], s->queue[i]);
    s->queue_count--;
}

// The DAVE step and the queue for one opened payload. A frame that carries
// the DAVE marker but does not decrypt is lost (never decoded as Opus: that
// would play ciphertext as noise); the tick conceals it. Frames without the
// marker (passthrough, the silence frame) are queued as they are.
// Queues a frame that can be heard, and notes whether it holds sound.
void queue_heard(voice_speaker *s, uint16_t seq, const uint8_t *data, size_t len) {
    if (!is_opus_silence(data, len)) s->sounded = 1;
    jitter_push(s, seq, data, len);
}

// False for a replay, which is then not counted as handled.
bool receive_payload(vl_voice *voice, voice_speaker *s, uint16_t seq, uint32_t nonce,
                     const uint8_t *payload, size_t len) {
    voice_log_counts &logs = voice->logs;
    if (voice->dave_protocol_version != 0 && voice->dave_active && s->decryptor) {
        uint8_t plain[DAVE_OUT];
        size_t plain_len = 0;
        int rc = daveDecryptorDecrypt(s->decryptor, DAVE_MEDIA_AUDIO, payload, len, plain,
                                      sizeof plain, &plain_len);
        if (rc == 0 && plain_len > 0) {
            queue_heard(s, seq, plain, plain_len);
            return true;
        }
        if (len > 3 && vlr_log_budget_take(logs.dave_decrypt_failed, 20)) {
            vlr_log_debug("voice: DAVE frame of %d bytes did not decrypt (rc=%d, plain=%zu)",
                          int(len), rc, plain_len);
            if (len > 15) {
                const uint8_t *h = payload, *t = payload + len - 8;
                vlr_log_debug("voice: frame head %02x%02x%02x%02x %02x%02x%02x%02x, tail "
                              "%02x%02x%02x%02x %02x%02x%02x%02x",
                              h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7], t[0], t[1], t[2],
                              t[3], t[4], t[5], t[6], t[7]);
            }
        }
    }
    if (voice->dave_protocol_version != 0 && voice__udp_is_dave_frame(payload, len)) return true;
    if (!replay_accept(s->replay, nonce)) {
        VL_LOG_LIMITED_BY(logs.replayed, 10, VLR_LOG_DEBUG,
                          "voice: replayed packet ssrc=%u seq=%u nonce=%u dropped", s->ssrc,
                          unsigned(seq), unsigned(nonce));
        return false;
    }
    if (len > 3)
        VL_LOG_LIMITED_BY(logs.fallback, 10, VLR_LOG_DEBUG,
                          "voice: %d-byte frame played without DAVE", int(len));
    queue_heard(s, seq, payload, len);
    return true;
}

// The tick's speaking step for one slot at `now_ms`, and the report of a
// change once the slot's user is known.
void update_speaking(vl_voice *voice, voice_speaker *s, uint64_t now_ms) {
    if (s->sounded) {
        s->sounded = 0;
        s->last_sound_ms = now_ms;
        s->speaking = 1;
    } else if (s->speaking && now_ms - s->last_sound_ms >= VOICE_SPEAKING_HOLD_MS) {
        s->speaking = 0;
    }
    if (s->speaking == s->speaking_told || !s->user_id[0]) return;
    s->speaking_told = s->speaking;
    vlr_log_debug("voice: user %s %s speaking", s->user_id, s->speaking ? "started" : "stopped");
    if (voice->on_speaking) voice->on_speaking(voice->user_data, s->user_id, s->speaking);
}

} // namespace

voice_speaker *voice__rx_speaker_find(vl_voice *voice, uint32_t ssrc) {
    for (auto &s : voice->speakers)
        if (s.in_use && s.ssrc == ssrc) return &s;
    return nullptr;
}

voice_speaker *voice__rx_speaker_alloc(vl_voice *voice, uint32_t ssrc) {
    if (voice_speaker *found = voice__rx_speaker_find(voice, ssrc)) return found;
    for (int i = 0; i < VOICE_MAX_SPEAKERS; i++) {
        voice_speaker *s = &voice->speakers[i];
        if (s->in_use) continue;
        memset(s, 0, sizeof *s);
        int err = 0;
        s->decoder = opus_decoder_create(VOICE_DECODE_RATE, 1, &err);
        if (!s->decoder) {
            vlr_log_error("voice: opus_decoder_create failed: %d", err);
            return nullptr;
        }
        s->ssrc = ssrc;
        s->in_use = 1;
        vlr_log_debug("voice: allocated speaker slot %d for SSRC %u", i, ssrc);
        return s;
    }
    // Every packet of a speaker beyond the table asks again: warn a few times only.
    VL_LOG_LIMITED_BY(voice->logs.no_slot, 10, VLR_LOG_WARN,
                      "voice: no free speaker slots (max %d)", VOICE_MAX_SPEAKERS);
    return nullptr;
}

void voice__rx_speaker_free(voice_speaker *slot) {
    if (!slot || !slot->in_use) return;
    if (slot->decoder) opus_decoder_destroy(slot->decoder);
    slot->decoder = nullptr;
    voice__dave_free_decryptor(slot);
    slot->in_use = 0;
    slot->ready = 0;
    slot->queue_count = 0;
    slot->has_played = 0;
    slot->replay = voice_replay_window{};
}

void voice__rx_speakers_free_all(vl_voice *voice) {
    for (auto &s : voice->speakers)
        voice__rx_speaker_free(&s);
}

int voice__rx_handle_datagram(vl_voice *voice, const uint8_t *d, size_t n) {
    voice_log_counts &logs = voice->logs;
    if (n < 12 || (d[0] & 0xC0) != 0x80 || (d[1] >= 200 && d[1] <= 207)) return 0;
    uint32_t ssrc = vl_load_be32(d + 8);
    if (ssrc == voice->ssrc) return 0;
    uint8_t *payload = nullptr;
    int len = voice__udp_decrypt_rtp(voice, d, n, &payload);
    if (len < 0) {
        VL_LOG_LIMITED_BY(logs.transport_failed, 10, VLR_LOG_DEBUG,
                          "voice: packet of %d bytes did not decrypt (byte0=0x%02x byte1=0x%02x)",
                          int(n), d[0], d[1]);
        return 0;
    }
    heap_ptr<uint8_t> owned(payload);
    VL_LOG_LIMITED_BY(logs.transport_ok, 5, VLR_LOG_DEBUG,
                      "voice: packet from ssrc=%u decrypted, %d-byte payload", ssrc, len);
    voice_speaker *s = voice__rx_speaker_alloc(voice, ssrc);
    if (!s) return 0;
    return receive_payload(voice, s, vl_load_be16(d + 2), vl_load_be32(d + n - NONCE_SUFFIX),
                           payload, size_t(len))
               ? 1
               : 0;
}

int voice__rx_recv_rtp(vl_voice *voice) {
    int handled = 0;
    for (int reads = 0; reads < VOICE_RECV_MAX_READS; reads++) {
        ssize_t n = recv(voice->udp_sock, voice->udp_buf, sizeof voice->udp_buf, MSG_DONTWAIT);
        if (n < 0) break;
        const uint8_t *d = voice->udp_buf;
        VL_LOG_LIMITED_BY(voice->logs.udp_recv, 20, VLR_LOG_DEBUG,
                          "voice: UDP datagram of %zd bytes, first 4: %02x %02x %02x %02x", n,
                          n > 0 ? d[0] : 0, n > 1 ? d[1] : 0, n > 2 ? d[2] : 0, n > 3 ? d[3] : 0);
        handled += voice__rx_handle_datagram(voice, d, size_t(n));
    }
    return handled;
}

int voice__rx_opus_decode(vl_voice *voice, voice_speaker *slot, const uint8_t *data, int length) {
    if (!slot->decoder) return -1;
    bool lost = !data || is_opus_silence(data, size_t(length));
    // A lost frame is concealed for exactly one tick; a real one may be longer.
    int capacity = lost ? VOICE_MIX_FRAMES : VOICE_PCM_MAX / 2;
    int n = opus_decode(slot->decoder, lost ? nullptr : data, lost ? 0 : length, slot->pcm,
                        capacity, 0);
    if (n < 0) {
        VL_LOG_LIMITED_BY(voice->logs.opus_decode_error, 20, VLR_LOG_DEBUG,
                          "voice: opus_decode error: %s (len=%d)", opus_strerror(n), length);
        return -1;
    }
    // A short packet leaves the rest of the tick silent, not last frame's sound.
    if (n < VOICE_MIX_FRAMES)
        memset(slot->pcm + n, 0, sizeof(int16_t) * size_t(VOICE_MIX_FRAMES - n));
    return n;
}

int voice__rx_mix_speakers(vl_voice *voice, int16_t *out, int frames) {
    if (frames > VOICE_MIX_FRAMES) frames = VOICE_MIX_FRAMES;
    int32_t *acc = voice->mix_buffer;
    memset(acc, 0, sizeof(int32_t) * size_t(frames));
    int mixed = 0;
    for (auto &s : voice->speakers) {
        if (!s.in_use || !s.ready) continue;
        for (int i = 0; i < frames; i++)
            acc[i] += s.pcm[i];
        s.ready = 0;
        mixed++;
    }
    if (!mixed) return 0;
    for (int i = 0; i < frames; i++)
        out[i] = int16_t(acc[i] > 32767 ? 32767 : acc[i] < -32768 ? -32768 : acc[i]);
    return frames;
}

int voice__rx_resample(const int16_t *in, int frames, int channels, uint8_t *out,
                       int out_capacity) {
    if (frames <= 0 || out_capacity <= 0) return 0;
    const double r = double(VOICE_DECODE_RATE) / 22050.0;
    int count = int(frames / r + 0.5);
    if (count > out_capacity) count = out_capacity;
    auto sample = [&](int i) {
        return channels == 2 ? 0.5 * (double(in[2 * i]) + double(in[2 * i + 1])) : double(in[i]);
    };
    for (int i = 0; i < count; i++) {
        double x = i * r;
        int i0 = int(x);
        int i1 = i0 + 1 > frames - 1 ? frames - 1 : i0 + 1;
        double f = x - i0;
        double s0 = sample(i0), s1 = sample(i1);
        double v = s0 + (s1 - s0) * f;
        v = v > 32767 ? 32767 : v < -32768 ? -32768 : v;
        int16_t v16 = int16_t(v);
        out[i] = uint8_t((v16 >> 8) - 128); // offset binary: 0x80 is silence
    }
    return count;
}

void voice__rx_audio_tick(vl_voice *voice, uint64_t now_ms) {
    if (voice->next_tick_ms == 0) voice->next_tick_ms = now_ms;
    if (now_ms < voice->next_tick_ms) return;
    for (auto &s : voice->speakers) {
        if (!s.in_use) continue;
        update_speaking(voice, &s, now_ms);
        speaker_take_frame(voice, &s);
    }
    int16_t mix[VOICE_MIX_FRAMES];
    uint8_t out[VOICE_MAC_FRAME];
    int mixed = voice__rx_mix_speakers(voice, mix, VOICE_MIX_FRAMES);
    if (!mixed) {
        memset(out, 0x80, sizeof out);
        voice__mac_send_frame(voice, VOICE_MAC_AUDIO, out, VOICE_MAC_FRAME);
    } else {
        int n = voice__rx_resample(mix, mixed, 1, out, VOICE_MAC_FRAME);
        if (n > 0) {
            voice__mac_send_frame(voice, VOICE_MAC_AUDIO, out, n);
            voice->last_mac_audio_ms = now_ms;
        }
    }
    voice->mac_frames_sent++;
    if (voice->mac_frames_sent == 1)
        vlr_log_debug("voice: streaming audio to Mac (%d bytes)", VOICE_MAC_FRAME);
    else if (voice->mac_frames_sent % 500 == 0)
        vlr_log_debug("voice: %d audio frames sent to Mac", voice->mac_frames_sent);
    // Missed ticks are dropped, not made up.
    voice->next_tick_ms += 20;
    if (voice->next_tick_ms < now_ms) voice->next_tick_ms = now_ms;
}
