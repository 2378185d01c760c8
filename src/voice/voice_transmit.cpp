// Voice transmit: the Mac's microphone into the call.
//
// The audio link (voice_mac_link.cpp) queues the Mac's 8-bit mono frames in
// the ring `mic`; each poll takes at most one, stretches it to 20 ms of
// 48 kHz 16-bit stereo (each Mac frame is 20 ms of sound, whatever its
// length), encodes it with Opus, encrypts it with the own DAVE key when DAVE
// is active, and seals and sends it as one RTP packet. The voice gateway
// hears Speaking 1 before the first packet and Speaking 0 at the teardown.
// Everything here runs on the voice thread.
#include "voice/voice_internal.h"

#include "core/log.h"

#include "vldave/vldave.h"

#include <opus/opus.h>

#include <cstring>

namespace {

constexpr int TX_RATE = 48000;
constexpr int TX_FRAMES = 960; // 20 ms at 48 kHz
constexpr int TX_INTERVAL_MS = 20;
constexpr int OPUS_OUT = 4000;
// The upsampling gain: twice the plain 8-to-16-bit scale.
constexpr int MIC_GAIN = 2;

} // namespace

vl_result voice__tx_init(vl_voice *voice) {
    if (voice->encoder) return VL_OK;
    int err = 0;
    OpusEncoder *enc = opus_encoder_create(TX_RATE, 2, OPUS_APPLICATION_VOIP, &err);
    if (!enc) {
        vlr_log_error("voice: opus_encoder_create failed: %d", err);
        return VL_ERR;
    }
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(64000));
    opus_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
    opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
    opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(15));
    voice->encoder = enc;
    vlr_log_debug("voice: TX encoder initialized (64kbps VOIP, gain=%dx)", MIC_GAIN);
    return VL_OK;
}

void voice__tx_upsample(const uint8_t *in, int in_length, int16_t *out, int out_frames) {
    if (in_length <= 0) {
        memset(out, 0, sizeof(int16_t) * 2 * size_t(out_frames));
        return;
    }
    const double step = double(in_length) / double(out_frames);
    for (int i = 0; i < out_frames; i++) {
        double x = i * step;
        int i0 = int(x);
        double f = x - i0;
        int i1 = i0 + 1;
        if (i0 > in_length - 1) i0 = in_length - 1;
        if (i1 > in_length - 1) i1 = in_length - 1;
        int s0 = (int(in[i0]) - 128) * 256 * MIC_GAIN;
        int s1 = (int(in[i1]) - 128) * 256 * MIC_GAIN;
        int v = s0 + int((s1 - s0) * f);
        v = v > 32767 ? 32767 : v < -32768 ? -32768 : v;
        out[2 * i] = out[2 * i + 1] = int16_t(v);
    }
}

vl_result voice__tx_send_frame(vl_voice *voice, const int16_t *pcm) {
    if (!voice->encoder || voice->udp_sock < 0 || !voice->has_key) return VL_ERR;
    uint8_t opus[OPUS_OUT];
    int n = opus_encode(voice->encoder, pcm, TX_FRAMES, opus, sizeof opus);
    if (n < 0) {
        vlr_log_warn("voice: opus_encode failed: %d", n);
        return VL_ERR;
    }
    const uint8_t *payload = opus;
    size_t length = size_t(n);
    uint8_t sealed[VOICE_SEAL_MAX];
    if (voice->dave_protocol_version != 0 && voice->dave_active && voice->dave_encryptor) {
        size_t sealed_len = 0;
        // Before the own key exists the encryptor fails, and the frame goes
        // out sealed by the transport only.
        if (daveEncryptorEncrypt(voice->dave_encryptor, DAVE_MEDIA_AUDIO, voice->ssrc, opus, length,
                                 sealed, sizeof sealed, &sealed_len) == 0 &&
            sealed_len > 0) {
            payload = sealed;
            length = sealed_len;
        }
    }
    voice__udp_send_rtp(voice, payload, length);
    return VL_OK;
}

void voice__tx_send_queued(vl_voice *voice, uint64_t now_ms) {
    if (!vl_ring_at(voice->mic, 0)) return;
    // One frame per 20 ms on a fixed schedule: taking "now" as the last send
    // would add the poll's lateness to every frame, the Mac's 50 frames a
    // second would outrun us and the queue (and the delay) would grow.
    if (voice->last_tx_ms != 0 && now_ms < voice->last_tx_ms + TX_INTERVAL_MS) return;
    if (!voice->encoder && voice__tx_init(voice) != VL_OK) return;
    if (!voice->tx_speaking) {
        voice__gw_send_speaking(voice, 1);
        voice->tx_speaking = 1;
        vlr_log_debug("voice: TX speaking started");
    }
    int16_t pcm[TX_FRAMES * 2];
    const voice_mic_frame *frame = vl_ring_at(voice->mic, 0);
    voice__tx_upsample(frame->data, frame->len, pcm, TX_FRAMES);
    vl_ring_pop(voice->mic);
    voice__tx_send_frame(voice, pcm);
    // After a pause (nothing left waiting) the schedule starts again from now.
    // A late poll with frames still waiting keeps the schedule, so the next
    // polls send the backlog rather than carrying its delay for good.
    bool backlog = vl_ring_at(voice->mic, 0) != nullptr;
    if (voice->last_tx_ms == 0 || (!backlog && now_ms >= voice->last_tx_ms + 2 * TX_INTERVAL_MS))
        voice->last_tx_ms = now_ms;
    else
        voice->last_tx_ms += TX_INTERVAL_MS;
}

void voice__tx_cleanup(vl_voice *voice) {
    if (voice->encoder) opus_encoder_destroy(voice->encoder);
    voice->encoder = nullptr;
    if (voice->tx_speaking) voice__gw_send_speaking(voice, 0); // the gateway is still open
    voice->tx_speaking = 0;
    voice->tx_seq = 0;
    voice->tx_timestamp = 0;
    voice->tx_nonce = 0;
    voice->last_tx_ms = 0;
    while (vl_ring_at(voice->mic, 0))
        vl_ring_pop(voice->mic);
}
