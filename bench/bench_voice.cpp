// The voice media path per 20 ms tick. Receive: 16 speakers' packets read
// from a loopback socket, opened, DAVE-decrypted, queued, then the tick's
// decode, mix and conversion to the Mac's 22050 Hz, against the bare Opus
// decode of the same 16 frames at the same rate (and at 48 kHz stereo for
// comparison). Transmit: one Mac frame upsampled, encoded, DAVE-encrypted,
// sealed and sent. Share of a core = time per tick / 20 ms.
#include "core/log.h"
#include "vldave/dave_frame.h"
#include "vldave/vldave.h"
#include "voice/voice_internal.h"

#include <benchmark/benchmark.h>

#include <opus/opus.h>

#include <arpa/inet.h>
#include <cmath>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

constexpr int SPEAKERS = 16;
constexpr int POOL = 256; // ticks of distinct packets; DAVE accepts each nonce once

// Speech-like sound: a gliding voiced harmonic series under a syllable-rate
// envelope, different per speaker.
std::vector<bytes> speech_frames(int speaker, int frames) {
    int err = 0;
    OpusEncoder *enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_VOIP, &err);
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(64000));
    std::vector<bytes> out;
    int16_t pcm[960 * 2];
    double phase = 0;
    for (int f = 0; f < frames; f++) {
        for (int i = 0; i < 960; i++) {
            double t = double(f * 960 + i) / 48000.0;
            double pitch = 110 + 15 * speaker + 30 * std::sin(2 * M_PI * 0.7 * t);
            phase += 2 * M_PI * pitch / 48000.0;
            double v = 0;
            for (int h = 1; h <= 12; h++)
                v += std::sin(h * phase) / h;
            double env = 0.5 + 0.5 * std::sin(2 * M_PI * 4 * t + speaker);
            pcm[2 * i] = pcm[2 * i + 1] = int16_t(6000 * env * v);
        }
        uint8_t buf[4000];
        int n = opus_encode(enc, pcm, 960, buf, sizeof buf);
        out.emplace_back(buf, buf + n);
    }
    opus_encoder_destroy(enc);
    return out;
}

void *ratchet_of(int speaker) {
    return new vldave::key_ratchet{vldave::bytes(16, uint8_t(0x40 + speaker))};
}

struct receive_setup {
    vl_voice *v;
    int sender = -1;
    sockaddr_in to{};
    std::vector<std::vector<bytes>> opus;      // [speaker][frame]
    std::vector<std::vector<bytes>> datagrams; // [frame][speaker], DAVE and transport sealed

    receive_setup() {
        vlr_log_set_level(VLR_LOG_WARN); // the first packets' info lines
        v = vl_voice_create("1", "424242", "77", "s", "t", "h", nullptr);
        for (int i = 0; i < 32; i++)
            v->secret_key[i] = uint8_t(i + 9);
        v->has_key = 1;
        v->ssrc = 1;
        v->dave_protocol_version = 1;
        v->dave_active = 1;
        v->udp_sock = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(v->udp_sock, reinterpret_cast<sockaddr *>(&to), sizeof to);
        socklen_t len = sizeof to;
        getsockname(v->udp_sock, reinterpret_cast<sockaddr *>(&to), &len);
        int rcvbuf = 4 << 20;
        setsockopt(v->udp_sock, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sender = socket(AF_INET, SOCK_DGRAM, 0);

        datagrams.assign(POOL, std::vector<bytes>(SPEAKERS));
        for (int s = 0; s < SPEAKERS; s++) {
            opus.push_back(speech_frames(s, POOL));
            void *enc = daveEncryptorCreate();
            void *r = ratchet_of(s);
            daveEncryptorSetKeyRatchet(enc, r);
            daveKeyRatchetDestroy(r);
            for (int f = 0; f < POOL; f++) {
                const bytes &o = opus[size_t(s)][size_t(f)];
                uint8_t dave[VOICE_SEAL_MAX];
                size_t n = 0;
                daveEncryptorEncrypt(enc, DAVE_MEDIA_AUDIO, 100u + s, o.data(), o.size(), dave,
                                     sizeof dave, &n);
                bytes d(n + 32);
                int len = voice__udp_seal_rtp(v->secret_key, uint16_t(f), 960u * f, 100u + s, f,
                                              dave, n, d.data(), d.size());
                d.resize(size_t(len));
                datagrams[size_t(f)][size_t(s)] = d;
            }
            daveEncryptorDestroy(enc);
        }
        fresh_speakers();
    }
    ~receive_setup() {
        close(sender);
        vl_voice_destroy(v);
    }
    // New slots and decryptors: the packet pool starts over.
    void fresh_speakers() {
        voice__rx_speakers_free_all(v);
        for (int s = 0; s < SPEAKERS; s++) {
            voice_speaker *slot = voice__rx_speaker_alloc(v, 100u + s);
            slot->decryptor = daveDecryptorCreate();
            void *r = ratchet_of(s);
            daveDecryptorTransitionToKeyRatchet(slot->decryptor, r);
            daveKeyRatchetDestroy(r);
        }
    }
};

// The tick's own work: 16 datagrams opened, DAVE-decrypted and queued, then
// decoded, mixed and converted. With `read_socket` the datagrams come
// through the socket as in the relay (one recv call each on top).
void receive_tick(benchmark::State &state, bool read_socket) {
    receive_setup rs;
    uint64_t now = 1000;
    int f = 0;
    for (auto _ : state) {
        if (f == POOL) {
            state.PauseTiming();
            rs.fresh_speakers();
            f = 0;
            state.ResumeTiming();
        }
        int handled = 0;
        if (read_socket) {
            state.PauseTiming();
            for (const bytes &d : rs.datagrams[size_t(f)])
                sendto(rs.sender, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&rs.to),
                       sizeof rs.to);
            state.ResumeTiming();
            handled = voice__rx_recv_rtp(rs.v);
        } else {
            for (const bytes &d : rs.datagrams[size_t(f)])
                handled += voice__rx_handle_datagram(rs.v, d.data(), d.size());
        }
        if (handled != SPEAKERS) state.SkipWithError("packets lost");
        f++;
        voice__rx_audio_tick(rs.v, now);
        now += 20;
    }
}

void BM_VoiceReceiveTick16(benchmark::State &state) {
    receive_tick(state, false);
}

void BM_VoiceReceiveTick16FromSocket(benchmark::State &state) {
    receive_tick(state, true);
}

double thread_cpu_us() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
}

// The goal in one figure: the tick's work against the bare decode of the
// same 16 frames, measured alternately in one loop so that load from other
// processes weighs on both alike. Thread CPU time.
void BM_VoiceReceiveVsBareDecode(benchmark::State &state) {
    receive_setup rs;
    std::vector<OpusDecoder *> dec;
    for (int s = 0; s < SPEAKERS; s++) {
        int err = 0;
        dec.push_back(opus_decoder_create(VOICE_DECODE_RATE, 1, &err));
    }
    std::vector<int16_t> pcm(5760);
    double path_us = 0, decode_us = 0;
    uint64_t now = 1000;
    int f = 0;
    for (auto _ : state) {
        if (f == POOL) {
            rs.fresh_speakers();
            f = 0;
        }
        // Alternate which goes first, so that neither always finds the
        // decoder's code and tables warm from the other.
        auto path = [&] {
            double t = thread_cpu_us();
            for (const bytes &d : rs.datagrams[size_t(f)])
                voice__rx_handle_datagram(rs.v, d.data(), d.size());
            voice__rx_audio_tick(rs.v, now);
            path_us += thread_cpu_us() - t;
        };
        auto bare = [&] {
            double t = thread_cpu_us();
            for (int s = 0; s < SPEAKERS; s++) {
                const bytes &o = rs.opus[size_t(s)][size_t(f)];
                benchmark::DoNotOptimize(
                    opus_decode(dec[size_t(s)], o.data(), int(o.size()), pcm.data(), 2880, 0));
            }
            decode_us += thread_cpu_us() - t;
        };
        if (f % 2) {
            path();
            bare();
        } else {
            bare();
            path();
        }
        now += 20;
        f++;
    }
    double n = double(state.iterations());
    state.counters["path_us"] = path_us / n;
    state.counters["decode_us"] = decode_us / n;
    state.counters["ratio"] = path_us / decode_us;
    state.counters["core_pct"] = path_us / n / 20000.0 * 100.0;
    for (OpusDecoder *d : dec)
        opus_decoder_destroy(d);
}

// The bare decode of the same 16 frames, at the relay's decode rate and
// channel count, or at 48 kHz stereo.
void BM_OpusDecode16(benchmark::State &state) {
    int rate = int(state.range(0)), channels = int(state.range(1));
    std::vector<std::vector<bytes>> opus;
    std::vector<OpusDecoder *> dec;
    for (int s = 0; s < SPEAKERS; s++) {
        opus.push_back(speech_frames(s, POOL));
        int err = 0;
        dec.push_back(opus_decoder_create(rate, channels, &err));
    }
    std::vector<int16_t> pcm(5760 * 2);
    int f = 0;
    for (auto _ : state) {
        for (int s = 0; s < SPEAKERS; s++) {
            const bytes &o = opus[size_t(s)][size_t(f)];
            benchmark::DoNotOptimize(opus_decode(dec[size_t(s)], o.data(), int(o.size()),
                                                 pcm.data(), 5760 / channels, 0));
        }
        f = (f + 1) % POOL;
    }
    for (OpusDecoder *d : dec)
        opus_decoder_destroy(d);
}

void BM_VoiceTransmitFrame(benchmark::State &state) {
    vl_voice *v = vl_voice_create("1", "2", "3", "s", "t", "h", nullptr);
    for (int i = 0; i < 32; i++)
        v->secret_key[i] = uint8_t(i);
    v->has_key = 1;
    v->ssrc = 5;
    v->udp_sock = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    int receiver = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    v->server_addr.sin_family = AF_INET;
    v->server_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(receiver, reinterpret_cast<sockaddr *>(&v->server_addr), sizeof v->server_addr);
    socklen_t len = sizeof v->server_addr;
    getsockname(receiver, reinterpret_cast<sockaddr *>(&v->server_addr), &len);
    v->dave_protocol_version = 1;
    v->dave_active = 1;
    v->dave_encryptor = daveEncryptorCreate();
    daveEncryptorAssignSsrcToCodec(v->dave_encryptor, 5, DAVE_CODEC_OPUS);
    void *r = ratchet_of(0);
    daveEncryptorSetKeyRatchet(v->dave_encryptor, r);
    daveKeyRatchetDestroy(r);
    if (voice__tx_init(v) != VL_OK) {
        state.SkipWithError("no Opus encoder");
        close(receiver);
        vl_voice_destroy(v);
        return;
    }
    // A Mac frame of a voice-band tone.
    uint8_t mac[441];
    for (int i = 0; i < 441; i++)
        mac[i] = uint8_t(128 + 40 * std::sin(2 * M_PI * 300 * i / 22050.0));
    int16_t pcm[960 * 2];
    uint8_t sink[4096];
    for (auto _ : state) {
        voice__tx_upsample(mac, 441, pcm, 960);
        voice__tx_send_frame(v, pcm);
        state.PauseTiming();
        while (recv(receiver, sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
        state.ResumeTiming();
    }
    close(receiver);
    vl_voice_destroy(v);
}

} // namespace

BENCHMARK(BM_VoiceReceiveTick16)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VoiceReceiveTick16FromSocket)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VoiceReceiveVsBareDecode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpusDecode16)
    ->Args({VOICE_DECODE_RATE, 1})
    ->Args({48000, 2})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VoiceTransmitFrame)->Unit(benchmark::kMicrosecond);
