// The voice media path: packet sealing and opening against libsodium, the
// _rtpsize clean-up, the jitter queue, mixing, the conversions to and from
// the Mac's 8-bit sound, the rejection of tones above the Mac's band, and
// the microphone path down to the packets on the wire. Sockets are loopback
// UDP; nothing waits for more than a few hundred milliseconds.
#include "core/bytes.h"
#include "log_capture.h"
#include "vldave/dave_frame.h"
#include "vldave/vldave.h"
#include "voice/voice_internal.h"

#include <gtest/gtest.h>

#include <opus/opus.h>
#include <sodium.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint32_t OWN_SSRC = 1111;
// The two bytes that close a DAVE frame, and the Opus silence frame.
const bytes DAVE_MARKER{uint8_t(DAVE_FRAME_MARKER >> 8), uint8_t(DAVE_FRAME_MARKER & 0xFF)};
const bytes SILENCE(DAVE_OPUS_SILENCE, DAVE_OPUS_SILENCE + sizeof DAVE_OPUS_SILENCE);

// A loopback UDP socket with its address.
struct udp_end {
    int fd = -1;
    sockaddr_in addr{};
    udp_end() {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    }
    ~udp_end() { close(fd); }
    void send_to(const sockaddr_in &to, const bytes &d) const {
        sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    }
    // Every datagram waiting now.
    std::vector<bytes> drain() const {
        std::vector<bytes> out;
        uint8_t buf[4096];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) >= 0)
            out.emplace_back(buf, buf + n);
        return out;
    }
};

// An engine with a transport key, its socket on loopback and its server
// address pointing at `server`.
struct engine {
    vl_voice *v;
    udp_end server;
    engine() {
        v = vl_voice_create("1", "424242", "77", "session", "token", "host", nullptr);
        for (int i = 0; i < 32; i++)
            v->secret_key[i] = uint8_t(i * 3 + 1);
        v->has_key = 1;
        v->ssrc = OWN_SSRC;
        udp_end own;
        v->udp_sock = dup(own.fd);
        own_addr = own.addr;
        v->server_addr = server.addr;
    }
    ~engine() { vl_voice_destroy(v); }
    sockaddr_in own_addr{};
};

// Seals by hand with libsodium: `clear` is the whole clear header (CSRCs and
// extension words included), the nonce counter goes at the end.
bytes seal_raw(const uint8_t *key, const bytes &clear, const bytes &plain, uint32_t counter) {
    uint8_t nonce[24] = {};
    vl_store_be32(nonce, counter);
    bytes out = clear;
    out.resize(clear.size() + plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    unsigned long long n = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + clear.size(), &n, plain.data(),
                                               plain.size(), clear.data(), clear.size(), nullptr,
                                               nonce, key);
    out.resize(clear.size() + n + 4);
    memcpy(out.data() + clear.size() + n, nonce, 4);
    return out;
}

bytes rtp_header(uint16_t seq, uint32_t ssrc, int csrcs = 0, int ext_words = -1,
                 bool padded = false) {
    bytes h(12, 0);
    h[0] = uint8_t(0x80 | (padded ? 0x20 : 0) | csrcs | (ext_words >= 0 ? 0x10 : 0));
    h[1] = 0x78;
    vl_store_be16(&h[2], seq);
    vl_store_be32(&h[8], ssrc);
    for (int i = 0; i < 4 * csrcs; i++)
        h.push_back(uint8_t(0xC0 + i));
    if (ext_words >= 0) {
        h.insert(h.end(), {0xBE, 0xDE, 0, 0});
        vl_store_be16(&h[h.size() - 2], (uint16_t)ext_words);
    }
    return h;
}

// The sealed datagram of one payload under the engine's key, as a speaker
// sends it; the nonce counter is the sequence number unless given.
bytes speaker_packet(const vl_voice *v, uint16_t seq, uint32_t ssrc, const bytes &payload,
                     int64_t nonce = -1) {
    bytes out(12 + payload.size() + 20);
    int n =
        voice__udp_seal_rtp(v->secret_key, seq, seq * 960u, ssrc, nonce < 0 ? seq : uint32_t(nonce),
                            payload.data(), payload.size(), out.data(), out.size());
    out.resize(size_t(n));
    return out;
}

// 20 ms frames of a sine at 48 kHz stereo, encoded fullband so that high
// tones stay in the stream.
std::vector<bytes> opus_tone(double hz, double amplitude, int frames) {
    int err = 0;
    OpusEncoder *enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(128000));
    opus_encoder_ctl(enc, OPUS_SET_BANDWIDTH(OPUS_BANDWIDTH_FULLBAND));
    std::vector<bytes> out;
    int16_t pcm[960 * 2];
    for (int f = 0; f < frames; f++) {
        for (int i = 0; i < 960; i++) {
            double t = double(f * 960 + i) / 48000.0;
            pcm[2 * i] = pcm[2 * i + 1] = int16_t(amplitude * 32767 * std::sin(2 * M_PI * hz * t));
        }
        uint8_t buf[4000];
        int n = opus_encode(enc, pcm, 960, buf, sizeof buf);
        out.emplace_back(buf, buf + n);
    }
    opus_encoder_destroy(enc);
    return out;
}

// Power of one frequency (Goertzel), normalised by the length.
double tone_power(const std::vector<double> &x, double hz, double rate) {
    double w = 2 * M_PI * hz / rate, c = 2 * std::cos(w), s1 = 0, s2 = 0;
    for (double v : x) {
        double s0 = v + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    double p = s1 * s1 + s2 * s2 - c * s1 * s2;
    return p / double(x.size() * x.size());
}

// The strongest of 50 Hz steps between 100 Hz and half the rate.
double peak_frequency(const std::vector<double> &x, double rate) {
    double best = 0, best_hz = 0;
    for (double hz = 100; hz < rate / 2; hz += 50) {
        double p = tone_power(x, hz, rate);
        if (p > best) best = p, best_hz = hz;
    }
    return best_hz;
}

double ac_rms(const std::vector<double> &x) {
    double mean = 0, sq = 0;
    for (double v : x)
        mean += v;
    mean /= double(x.size());
    for (double v : x)
        sq += (v - mean) * (v - mean);
    return std::sqrt(sq / double(x.size()));
}

void *ratchet_of(uint8_t fill) {
    return new vldave::key_ratchet{vldave::bytes(16, fill)};
}

// ---- sealing and opening --------------------------------------------------

TEST(VoiceSeal, MatchesLibsodiumAndOpensBack) {
    uint8_t key[32];
    for (int i = 0; i < 32; i++)
        key[i] = uint8_t(0xA0 + i);
    const bytes payload = {'o', 'p', 'u', 's', 0, 0xFF};
    // The packet built from its definition: header, sealed payload, counter.
    bytes header = {0x80, 0x78, 0x12, 0x34, 0x01, 0x02, 0x03, 0x04, 0xAA, 0xBB, 0xCC, 0xDD};
    bytes expected = seal_raw(key, header, payload, 7);
    uint8_t out[64];
    int n = voice__udp_seal_rtp(key, 0x1234, 0x01020304, 0xAABBCCDD, 7, payload.data(),
                                payload.size(), out, sizeof out);
    ASSERT_EQ(n, int(expected.size()));
    EXPECT_EQ(bytes(out, out + n), expected);
    EXPECT_EQ(
        voice__udp_seal_rtp(key, 1, 1, 1, 1, payload.data(), payload.size(), out, size_t(n - 1)),
        -1);

    engine e;
    memcpy(e.v->secret_key, key, 32);
    uint8_t *plain = nullptr;
    ASSERT_EQ(voice__udp_decrypt_rtp(e.v, out, size_t(n), &plain), int(payload.size()));
    EXPECT_EQ(bytes(plain, plain + payload.size()), payload);
    free(plain);

    // Any changed byte (header, sealed part, tag or counter) fails.
    for (int i : {1, 11, 12, 17, n - 5, n - 1}) {
        bytes bad(out, out + n);
        bad[size_t(i)] ^= 0x01;
        EXPECT_EQ(voice__udp_decrypt_rtp(e.v, bad.data(), bad.size(), &plain), -1) << "byte " << i;
        EXPECT_EQ(plain, nullptr);
    }
}

TEST(VoiceOpen, HeaderExtensionAndTrailerCleanUp) {
    engine e;
    const uint8_t *key = e.v->secret_key;
    bytes opus(60, 0x42);
    bytes dave = opus;
    dave.insert(dave.end(), DAVE_MARKER.begin(), DAVE_MARKER.end());
    auto cat = [](bytes a, const bytes &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    bytes sixty(60, 0x33);
    struct row {
        const char *name;
        bytes datagram;
        int expect_len; // -1: refused
        bytes expect;   // empty: not compared
    } rows[] = {
        {"31 bytes", bytes(31, 0x80), -1, {}},
        {"32 bytes: empty plaintext", seal_raw(key, rtp_header(1, 5), {}, 1), 0, {}},
        {"plain frame", seal_raw(key, rtp_header(1, 5), opus, 1), 60, opus},
        {"two CSRCs and an extension: 24-byte clear header, body removed",
         seal_raw(key, rtp_header(1, 5, 2, 2), cat(bytes(8, 0xEE), opus), 1), 60, opus},
        {"extension body not shorter than the plaintext is kept",
         seal_raw(key, rtp_header(1, 5, 0, 20), opus, 1), 60, opus},
        {"fifteen CSRCs and nothing after them", bytes(12 + 60 + 19, 0x8F), -1, {}},
        {"DAVE frame untouched", seal_raw(key, rtp_header(1, 5), dave, 1), 62, dave},
        {"padding after the DAVE marker cut",
         seal_raw(key, rtp_header(1, 5, 0, -1, true), cat(dave, {0, 0, 2}), 1), 62, dave},
        {"marker inside an extension-carrying frame",
         seal_raw(key, rtp_header(1, 5, 0, 1, true), cat(bytes(4, 1), cat(dave, {0, 0, 0, 4})), 1),
         62, dave},
        {"last byte 5 removes 5",
         seal_raw(key, rtp_header(1, 5, 0, -1, true), cat(bytes(55, 0x33), {1, 2, 3, 4, 5}), 1), 55,
         bytes(55, 0x33)},
        {"unpadded frame ending in 5 kept whole",
         seal_raw(key, rtp_header(1, 5), cat(bytes(55, 0x33), {1, 2, 3, 4, 5}), 1),
         60,
         {}},
        {"unpadded frame holding the marker bytes kept whole",
         seal_raw(key, rtp_header(1, 5), cat(cat(bytes(20, 0x33), DAVE_MARKER), bytes(38, 0x44)),
                  1),
         60,
         {}},
        {"last byte 0 kept",
         seal_raw(key, rtp_header(1, 5, 0, -1, true), cat(bytes(59, 0x33), {0}), 1),
         60,
         {}},
        {"last byte equal to the length kept",
         seal_raw(key, rtp_header(1, 5, 0, -1, true), cat(bytes(59, 0x33), {60}), 1),
         60,
         {}},
        {"0xFF fill refused", seal_raw(key, rtp_header(1, 5), bytes(40, 0xFF), 1), -1, {}},
        {"short 0xFF fill refused", seal_raw(key, rtp_header(1, 5), bytes(4, 0xFF), 1), -1, {}},
        {"ends in 255 after real data kept",
         seal_raw(key, rtp_header(1, 5), cat(bytes(40, 0x11), {0xFF}), 1),
         41,
         {}},
        {"sealed under another key", seal_raw(sixty.data(), rtp_header(1, 5), opus, 1), -1, {}},
    };
    for (const auto &r : rows) {
        uint8_t *plain = nullptr;
        int n = voice__udp_decrypt_rtp(e.v, r.datagram.data(), r.datagram.size(), &plain);
        EXPECT_EQ(n, r.expect_len) << r.name;
        if (n >= 0 && !r.expect.empty()) {
            EXPECT_EQ(bytes(plain, plain + n), r.expect) << r.name;
        }
        free(plain);
    }
}

// ---- conversions and mixing ----------------------------------------------

TEST(VoiceResample, LevelsCountsAndChannels) {
    struct row {
        const char *name;
        std::vector<int16_t> in; // one value, repeated
        int channels, frames, capacity, expect_len;
        uint8_t expect;
    } rows[] = {
        {"silence", {0}, 1, 480, 441, 441, 0x80},
        {"lowest", {-32768}, 1, 480, 441, 441, 0x00},
        {"highest", {32767}, 1, 480, 441, 441, 0xFF},
        {"one step below zero", {-1}, 1, 480, 441, 441, 0x7F},
        {"capacity caps the count", {0}, 1, 480, 100, 100, 0x80},
        {"a 40 ms packet", {256}, 1, 960, 2000, 882, 0x81},
        {"stereo is averaged", {32767, -32767}, 2, 480, 441, 441, 0x80},
        {"stereo of one level", {-16384, -16384}, 2, 480, 441, 441, 0x40},
        {"nothing in", {0}, 1, 0, 441, 0, 0},
    };
    for (const auto &r : rows) {
        std::vector<int16_t> in;
        for (int i = 0; i < r.frames; i++)
            for (int c = 0; c < r.channels; c++)
                in.push_back(r.in[size_t(c) % r.in.size()]);
        std::vector<uint8_t> out(size_t(r.capacity) + 1, 0x5A);
        int n = voice__rx_resample(in.data(), r.frames, r.channels, out.data(), r.capacity);
        ASSERT_EQ(n, r.expect_len) << r.name;
        for (int i = 0; i < n; i++)
            ASSERT_EQ(out[size_t(i)], r.expect) << r.name << " at " << i;
        EXPECT_EQ(out[size_t(r.capacity)], 0x5A) << r.name << ": wrote past the capacity";
    }
    // A ramp stays a ramp: interpolation, not sample-and-hold or reordering.
    std::vector<int16_t> ramp(480);
    for (int i = 0; i < 480; i++)
        ramp[size_t(i)] = int16_t(-30000 + i * 125);
    uint8_t out[441];
    ASSERT_EQ(voice__rx_resample(ramp.data(), 480, 1, out, 441), 441);
    for (int i = 1; i < 441; i++)
        ASSERT_GE(out[i], out[i - 1]) << i;
    EXPECT_LE(out[0], 0x0B);
    EXPECT_GE(out[440], 0xF0);
}

TEST(VoiceUpsample, MacFramesBecomeTwentyMilliseconds) {
    struct row {
        const char *name;
        bytes in;
        int16_t first, quarter, last; // frames 0, 240 and 959
    } rows[] = {
        {"silence", bytes(441, 0x80), 0, 0, 0},
        {"highest clips", bytes(441, 0xFF), 32767, 32767, 32767},
        {"lowest clips", bytes(441, 0x00), -32768, -32768, -32768},
        {"64 steps up is the top", bytes(441, 0xC0), 32767, 32767, 32767},
        {"gain of two", bytes(441, 0x90), 8192, 8192, 8192},
        {"one byte fills the frame", bytes{0x70}, -8192, -8192, -8192},
        {"two bytes interpolate", bytes{0x80, 0x84}, 0, 1024, 2048},
        {"three bytes interpolate", bytes{0x80, 0x88, 0x80}, 0, 3072, 0},
        {"nothing is silence", bytes{}, 0, 0, 0},
    };
    for (const auto &r : rows) {
        std::vector<int16_t> out(960 * 2, 0x5A5A);
        voice__tx_upsample(r.in.data(), int(r.in.size()), out.data(), 960);
        EXPECT_EQ(out[0], r.first) << r.name;
        EXPECT_EQ(out[2 * 240], r.quarter) << r.name;
        EXPECT_EQ(out[2 * 959], r.last) << r.name;
        for (int i = 0; i < 960; i++)
            ASSERT_EQ(out[size_t(2 * i)], out[size_t(2 * i + 1)]) << r.name << " frame " << i;
    }
}

TEST(VoiceMix, SumsReadySpeakersWithClipping) {
    engine e;
    struct row {
        const char *name;
        std::vector<int16_t> levels; // one ready speaker each
        int expect_result;
        int16_t expect;
    } rows[] = {
        {"nobody ready", {}, 0, 0},
        {"one", {1234}, VOICE_MIX_FRAMES, 1234},
        {"sum", {1000, -400, 50}, VOICE_MIX_FRAMES, 650},
        {"clipped high", {30000, 30000}, VOICE_MIX_FRAMES, 32767},
        {"clipped low", {-30000, -30000, -30000}, VOICE_MIX_FRAMES, -32768},
        {"fifteen at the top", std::vector<int16_t>(15, 32767), VOICE_MIX_FRAMES, 32767},
    };
    for (const auto &r : rows) {
        for (size_t i = 0; i < r.levels.size(); i++) {
            voice_speaker *s = voice__rx_speaker_alloc(e.v, uint32_t(100 + i));
            ASSERT_NE(s, nullptr);
            std::fill(s->pcm, s->pcm + VOICE_MIX_FRAMES, r.levels[i]);
            s->ready = 1;
        }
        // A speaker with a frame of its own that is not ready is left out.
        voice_speaker *idle = voice__rx_speaker_alloc(e.v, 999);
        std::fill(idle->pcm, idle->pcm + VOICE_MIX_FRAMES, int16_t(5000));
        std::vector<int16_t> out(VOICE_MIX_FRAMES, 7);
        ASSERT_EQ(voice__rx_mix_speakers(e.v, out.data(), VOICE_MIX_FRAMES), r.expect_result)
            << r.name;
        for (int i = 0; r.expect_result && i < VOICE_MIX_FRAMES; i++)
            ASSERT_EQ(out[size_t(i)], r.expect) << r.name << " at " << i;
        for (auto &s : e.v->speakers)
            EXPECT_EQ(s.ready, 0) << r.name << ": a mixed frame is used once";
        voice__rx_speakers_free_all(e.v);
    }
}

// A 15 kHz tone must not fold back into the Mac's band: through the receive
// chain it arrives at least 30 dB below a 1 kHz tone of the same level, and
// the 1 kHz tone arrives at its frequency and level.
TEST(VoiceReceive, HighTonesDoNotFoldIntoTheMacBand) {
    engine e;
    auto through_chain = [&](double hz) {
        std::vector<bytes> frames = opus_tone(hz, 0.5, 50);
        voice_speaker *s = voice__rx_speaker_alloc(e.v, 500);
        std::vector<double> mac;
        int16_t mix[VOICE_MIX_FRAMES];
        uint8_t out[VOICE_MAC_FRAME];
        for (size_t f = 0; f < frames.size(); f++) {
            EXPECT_GT(voice__rx_opus_decode(e.v, s, frames[f].data(), int(frames[f].size())), 0);
            s->ready = 1;
            int mixed = voice__rx_mix_speakers(e.v, mix, VOICE_MIX_FRAMES);
            int n = voice__rx_resample(mix, mixed, 1, out, VOICE_MAC_FRAME);
            EXPECT_EQ(n, VOICE_MAC_FRAME);
            if (f >= 10) // past the codec's start-up
                for (int i = 0; i < n; i++)
                    mac.push_back(double(out[i]) - 128.0);
        }
        voice__rx_speaker_free(s);
        return mac;
    };
    // The stream itself carries the high tone: a full-rate decoder hears it.
    {
        std::vector<bytes> frames = opus_tone(15000, 0.5, 50);
        int err = 0;
        OpusDecoder *d = opus_decoder_create(48000, 1, &err);
        std::vector<double> pcm48;
        int16_t buf[5760];
        for (const auto &f : frames) {
            int n = opus_decode(d, f.data(), int(f.size()), buf, 5760, 0);
            for (int i = 0; i < n; i++)
                pcm48.push_back(buf[i]);
        }
        opus_decoder_destroy(d);
        pcm48.erase(pcm48.begin(), pcm48.begin() + 9600);
        ASSERT_GT(ac_rms(pcm48), 0.5 * 32767 * 0.5) << "the encoder dropped the 15 kHz tone";
    }
    std::vector<double> low = through_chain(1000), high = through_chain(15000);
    double low_rms = ac_rms(low), high_rms = ac_rms(high);
    EXPECT_NEAR(peak_frequency(low, 22050), 1000, 50);
    EXPECT_GT(low_rms, 0.5 * 128 * 0.707 * 0.8) << "1 kHz tone lost level";
    double db = 20 * std::log10(low_rms / std::max(high_rms, 1e-9));
    RecordProperty("rejection_db", std::to_string(db));
    EXPECT_GE(db, 30.0) << "15 kHz tone only " << db << " dB below the 1 kHz tone";
}

// ---- receiving packets ----------------------------------------------------

// One speaker's packets through voice__rx_recv_rtp and the tick. Steps: "pN"
// delivers sequence N (a DAVE frame of an Opus frame), "xN" a DAVE frame of
// N whose tag is broken, "oN" a plain Opus frame (not DAVE) of N, "sN" the
// Opus silence frame, "t" runs one tick. The trace has one token per tick:
// the sequence played, "c" for a concealed frame, "-" for nothing.
std::string run_jitter_steps(const std::string &steps) {
    engine e;
    udp_end peer;
    e.v->dave_protocol_version = 1;
    e.v->dave_active = 1;
    const uint32_t ssrc = 4242;
    voice_speaker *s = voice__rx_speaker_alloc(e.v, ssrc);
    void *enc = daveEncryptorCreate();
    void *r = ratchet_of(0x5A);
    daveEncryptorSetKeyRatchet(enc, r);
    s->decryptor = daveDecryptorCreate();
    daveDecryptorTransitionToKeyRatchet(s->decryptor, r);
    daveKeyRatchetDestroy(r);
    std::vector<bytes> opus = opus_tone(440, 0.3, 1);

    std::istringstream in(steps);
    std::string step, trace;
    uint64_t now = 1000;
    while (in >> step) {
        if (step == "t") {
            voice__rx_recv_rtp(e.v);
            int before_count = s->queue_count, before_played = s->has_played;
            uint16_t before_seq = s->last_played_seq;
            voice__rx_audio_tick(e.v, now);
            now += 20;
            std::string tok = "-";
            if (s->queue_count < before_count)
                tok = std::to_string(s->last_played_seq);
            else if (before_played && s->last_played_seq == uint16_t(before_seq + 1))
                tok = "c";
            trace += (trace.empty() ? "" : " ") + tok;
            continue;
        }
        uint16_t seq = uint16_t(std::stoi(step.substr(1)));
        bytes payload;
        if (step[0] == 'o') {
            payload = opus[0];
        } else if (step[0] == 's') {
            payload = SILENCE;
        } else {
            payload.resize(4128);
            size_t n = 0;
            daveEncryptorEncrypt(enc, DAVE_MEDIA_AUDIO, ssrc, opus[0].data(), opus[0].size(),
                                 payload.data(), payload.size(), &n);
            payload.resize(n);
            if (step[0] == 'x') payload[2] ^= 0x40;
        }
        peer.send_to(e.own_addr, speaker_packet(e.v, seq, ssrc, payload));
    }
    daveEncryptorDestroy(enc);
    return trace;
}

TEST(VoiceReceive, JitterQueue) {
    struct row {
        const char *name, *steps, *trace;
    } rows[] = {
        {"in order", "p1 t p2 t p3 t t", "1 2 3 -"},
        {"two in one tick are both heard", "p1 p2 t t t", "1 2 -"},
        {"reordered", "p2 p1 t t", "1 2"},
        {"late packet dropped", "p1 t p2 t p1 t", "1 2 -"},
        {"duplicate dropped", "p1 p1 t t", "1 -"},
        {"lost packet concealed", "p1 t p3 t t", "1 c 3"},
        {"two lost concealed", "p1 t p4 t t t", "1 c c 4"},
        {"wide gap skipped", "p1 t p9 t", "1 9"},
        {"full queue drops the oldest", "p1 p2 p3 p4 t t t t", "2 3 4 -"},
        {"older than a full queue dropped", "p5 p6 p7 p4 t t t", "5 6 7"},
        {"undecryptable DAVE frame is lost, not decoded", "p1 t x2 p3 t t", "1 c 3"},
        {"plain frame falls back to Opus", "p1 t o2 t", "1 2"},
        {"silence frame is played (concealed)", "p1 t s2 t", "1 2"},
        {"sequence wraps", "p65534 t p65535 t p0 t", "65534 65535 0"},
        {"sender restarts its numbers", "p5000 t p10 t", "5000 10"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(run_jitter_steps(r.steps), r.trace) << r.name << ": " << r.steps;
}

// Who is speaking, from one speaker's packets (no DAVE). Steps: "pN" a frame
// of sound with sequence N, "sN" the Opus silence frame, "tK" K ticks of
// 20 ms. The trace lists the reports as "on@MS" / "off@MS", MS the tick's
// time from the start.
std::string run_speaking_steps(const std::string &steps) {
    engine e;
    udp_end peer;
    struct seen {
        std::string trace;
        uint64_t now = 0;
    } seen;
    e.v->user_data = &seen;
    e.v->on_speaking = [](void *user, const char *user_id, int speaking) {
        auto *s = static_cast<struct seen *>(user);
        EXPECT_STREQ(user_id, "4242");
        s->trace += (s->trace.empty() ? "" : " ") + std::string(speaking ? "on@" : "off@") +
                    std::to_string(s->now);
    };
    const uint32_t ssrc = 77000;
    std::vector<bytes> opus = opus_tone(440, 0.3, 1);
    std::istringstream in(steps);
    std::string step;
    while (in >> step) {
        if (step[0] == 't') {
            for (int k = std::stoi(step.substr(1)); k > 0; k--) {
                voice__rx_recv_rtp(e.v);
                if (voice_speaker *s = voice__rx_speaker_find(e.v, ssrc))
                    safe_strcpy(s->user_id, "4242"); // as a Speaking message tells it
                voice__rx_audio_tick(e.v, 1000 + seen.now);
                seen.now += 20;
            }
            continue;
        }
        uint16_t seq = uint16_t(std::stoi(step.substr(1)));
        peer.send_to(e.own_addr,
                     speaker_packet(e.v, seq, ssrc, step[0] == 's' ? SILENCE : opus[0]));
    }
    return seen.trace;
}

TEST(VoiceReceive, SpeakingStartsWithSoundAndEndsAfterAQuarterSecond) {
    struct row {
        const char *name, *steps, *trace;
    } rows[] = {
        {"first packet starts it", "p1 t1", "on@0"},
        {"no sound for 250 ms ends it", "p1 t1 t20", "on@0 off@260"},
        {"steady sound keeps it on",
         "p1 t1 p2 t1 p3 t1 p4 t1 p5 t1 p6 t1 p7 t1 p8 t1 p9 t1 "
         "p10 t1 p11 t1 p12 t1 p13 t1 p14 t1 p15 t1",
         "on@0"},
        {"a gap under 250 ms is one burst", "p1 t1 t10 p2 t1 t20", "on@0 off@480"},
        {"sound after a pause starts it again", "p1 t1 t15 p2 t1", "on@0 off@260 on@320"},
        {"silence frames are not sound", "s1 t1 s2 t1 s3 t1", ""},
        {"silence frames end it like no sound", "p1 t1 s2 t1 s3 t1 s4 t1 s5 t1 s6 t1 t10",
         "on@0 off@260"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(run_speaking_steps(r.steps), r.trace) << r.name << ": " << r.steps;
}

// A speaker whose user is not known yet is reported once it is.
TEST(VoiceReceive, SpeakingOfAnUnknownUserWaitsForItsId) {
    engine e;
    udp_end peer;
    std::vector<std::pair<std::string, int>> seen;
    e.v->user_data = &seen;
    e.v->on_speaking = [](void *user, const char *user_id, int speaking) {
        static_cast<std::vector<std::pair<std::string, int>> *>(user)->emplace_back(user_id,
                                                                                    speaking);
    };
    std::vector<bytes> opus = opus_tone(440, 0.3, 1);
    uint64_t now = 1000;
    for (uint16_t seq = 1; seq <= 5; seq++, now += 20) {
        peer.send_to(e.own_addr, speaker_packet(e.v, seq, 5150, opus[0]));
        voice__rx_recv_rtp(e.v);
        voice__rx_audio_tick(e.v, now);
    }
    EXPECT_TRUE(seen.empty());
    voice_speaker *s = voice__rx_speaker_find(e.v, 5150);
    ASSERT_NE(s, nullptr);
    safe_strcpy(s->user_id, "8888");
    voice__rx_audio_tick(e.v, now);
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{{"8888", 1}}));
}

TEST(VoiceReceive, SeventeenthSpeakerDropped) {
    log_capture logs(VLR_LOG_WARN);
    engine e;
    udp_end peer;
    std::vector<bytes> opus = opus_tone(440, 0.3, 1);
    for (uint32_t ssrc = 1; ssrc <= 17; ssrc++)
        peer.send_to(e.own_addr, speaker_packet(e.v, 1, 1000 + ssrc, opus[0]));
    EXPECT_EQ(voice__rx_recv_rtp(e.v), 16) << "a packet without a slot is not handled";
    for (uint32_t ssrc = 1; ssrc <= 16; ssrc++) {
        voice_speaker *s = voice__rx_speaker_find(e.v, 1000 + ssrc);
        ASSERT_NE(s, nullptr) << ssrc;
        EXPECT_EQ(s->queue_count, 1) << ssrc;
    }
    EXPECT_EQ(voice__rx_speaker_find(e.v, 1017), nullptr);
    EXPECT_TRUE(logs.has("voice: no free speaker slots (max 16)"));
}

// Datagrams of every length and of any content are dropped without harm,
// and a real packet after them is still heard.
TEST(VoiceReceive, AnyDatagramIsSurvived) {
    engine e;
    udp_end peer;
    log_capture quiet(VLR_LOG_ERROR);
    uint32_t rng = 12345;
    auto next = [&] { return rng = rng * 1103515245 + 12345; };
    std::vector<bytes> opus = opus_tone(440, 0.3, 1);
    int sent = 0;
    for (size_t len = 0; len <= VOICE_UDP_BUF + 16; len += (len < 64 ? 1 : 37)) {
        bytes d(len);
        for (auto &b : d)
            b = uint8_t(next() >> 16);
        if (len >= 12 && len % 2) {
            d[0] = uint8_t(0x80 | (d[0] & 0x3F)); // RTP version 2 with any flags
            d[1] = 0x78;
        }
        peer.send_to(e.own_addr, d);
        if (++sent % 40 == 0) {
            EXPECT_EQ(voice__rx_recv_rtp(e.v), 0) << "up to length " << len;
        }
    }
    EXPECT_EQ(voice__rx_recv_rtp(e.v), 0);
    // Its own SSRC echoed back, and RTCP, are skipped too.
    peer.send_to(e.own_addr, speaker_packet(e.v, 1, OWN_SSRC, opus[0]));
    bytes rtcp = speaker_packet(e.v, 1, 7, opus[0]);
    rtcp[1] = 200;
    peer.send_to(e.own_addr, rtcp);
    peer.send_to(e.own_addr, speaker_packet(e.v, 1, 7, opus[0]));
    EXPECT_EQ(voice__rx_recv_rtp(e.v), 1);
    ASSERT_NE(voice__rx_speaker_find(e.v, 7), nullptr);
    EXPECT_EQ(voice__rx_speaker_find(e.v, OWN_SSRC), nullptr);
}

// Frames without a DAVE layer (a call without DAVE, or passthrough frames in
// one with it) through the replay window: each step "S/N" is a plain Opus
// frame with sequence number S and transport nonce N; the trace has 1 for a
// packet handled and 0 for one dropped as a replay.
TEST(VoiceReceive, ReplayWindow) {
    struct row {
        const char *name;
        bool dave; // DAVE active with a decryptor: the plain frames take the fallback
        const char *steps, *trace;
    } rows[] = {
        {"in order", false, "1/1 2/2 3/3", "111"},
        {"the same packet twice", false, "1/1 1/1", "10"},
        {"reordered within the window", false, "1/1 3/3 2/2 2/2", "1110"},
        {"replayed 200 packets later", false, "1/1 2/2 200/200 1/1 2/2", "11100"},
        {"replayed under a sequence number far behind", false, "500/500 900/900 500/500", "110"},
        {"a new sequence with new nonces is no replay", false, "5000/1 10/2 11/3", "111"},
        {"the last nonce the window holds", false, "2/1025 1/2", "11"},
        {"one nonce older than the window", false, "2/1025 1/1", "10"},
        {"nonce counter wraps", false, "1/4294967295 2/0 3/1 2/0", "1110"},
        {"passthrough frames in a DAVE call", true, "1/1 2/2 1/1", "110"},
    };
    std::vector<bytes> opus = opus_tone(440, 0.3, 1);
    for (const auto &r : rows) {
        engine e;
        const uint32_t ssrc = 4242;
        voice_speaker *s = voice__rx_speaker_alloc(e.v, ssrc);
        if (r.dave) {
            e.v->dave_protocol_version = 1;
            e.v->dave_active = 1;
            s->decryptor = daveDecryptorCreate();
            void *ratchet = ratchet_of(0x5A);
            daveDecryptorTransitionToKeyRatchet(s->decryptor, ratchet);
            daveKeyRatchetDestroy(ratchet);
        }
        std::istringstream in(r.steps);
        std::string step, trace;
        while (in >> step) {
            size_t slash = step.find('/');
            bytes d = speaker_packet(e.v, uint16_t(std::stoul(step.substr(0, slash))), ssrc,
                                     opus[0], int64_t(std::stoull(step.substr(slash + 1))));
            trace += std::to_string(voice__rx_handle_datagram(e.v, d.data(), d.size()));
        }
        EXPECT_EQ(trace, r.trace) << r.name << ": " << r.steps;
    }
}

// A new transport key (a later Session Description) starts the windows
// over, since the server's nonces may start over with it; the same key again
// does not.
TEST(VoiceReceive, NewTransportKeyStartsTheReplayWindowOver) {
    engine e;
    std::vector<bytes> opus = opus_tone(440, 0.3, 1);
    auto handled = [&](uint32_t nonce) {
        bytes d = speaker_packet(e.v, uint16_t(nonce), 4242, opus[0], nonce);
        return voice__rx_handle_datagram(e.v, d.data(), d.size());
    };
    auto describe = [&](int first) {
        std::string key = "[";
        for (int i = 0; i < 32; i++)
            key += (i ? "," : "") + std::to_string(first + i);
        return R"({"op":4,"d":{"mode":"aead_xchacha20_poly1305_rtpsize","secret_key":)" + key +
               "]}}";
    };
    std::string same = describe(0), other = describe(100);
    ASSERT_EQ(voice__gw_dispatch(e.v, same.data(), same.size()), VL_OK);
    EXPECT_EQ(handled(7), 1);
    EXPECT_EQ(handled(7), 0);
    ASSERT_EQ(voice__gw_dispatch(e.v, same.data(), same.size()), VL_OK);
    EXPECT_EQ(handled(7), 0) << "the same key keeps the window";
    ASSERT_EQ(voice__gw_dispatch(e.v, other.data(), other.size()), VL_OK);
    EXPECT_EQ(handled(7), 1) << "a new key starts it over";
    EXPECT_EQ(handled(7), 0);
}

// Reads the audio frames the tick sent over the link: the payloads of type 1.
std::vector<bytes> mac_frames(int fd) {
    std::vector<bytes> out;
    bytes held;
    uint8_t buf[8192];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
        held.insert(held.end(), buf, buf + n);
    for (size_t at = 0; at + 8 <= held.size();) {
        size_t len = vl_load_be16(&held[at + 6]);
        EXPECT_EQ(held[at], 'M');
        EXPECT_EQ(held[at + 2], VOICE_MAC_AUDIO);
        out.emplace_back(held.begin() + long(at + 8), held.begin() + long(at + 8 + len));
        at += 8 + len;
    }
    return out;
}

// Packets of two speakers through the socket, the tick and the audio link:
// the Mac gets one 441-byte frame per tick carrying both tones, and silence
// (0x80) when nobody speaks.
TEST(VoiceReceive, TwoSpeakersMixedToTheMac) {
    engine e;
    udp_end peer;
    int link[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, link), 0);
    e.v->mac_fd = link[0];
    e.v->mac_connected = 1;
    std::vector<bytes> a = opus_tone(700, 0.3, 40), b = opus_tone(2600, 0.3, 40);
    std::vector<double> heard;
    uint64_t now = 50000;
    for (int f = 0; f < 40; f++, now += 20) {
        peer.send_to(e.own_addr, speaker_packet(e.v, uint16_t(f), 31, a[size_t(f)]));
        peer.send_to(e.own_addr, speaker_packet(e.v, uint16_t(f), 32, b[size_t(f)]));
        EXPECT_EQ(voice__rx_recv_rtp(e.v), 2) << f;
        voice__rx_audio_tick(e.v, now);
        std::vector<bytes> got = mac_frames(link[1]);
        ASSERT_EQ(got.size(), 1u) << f;
        ASSERT_EQ(got[0].size(), size_t(VOICE_MAC_FRAME)) << f;
        for (int i = 0; i < VOICE_MAC_FRAME && f >= 10; i++)
            heard.push_back(double(got[0][size_t(i)]) - 128);
    }
    EXPECT_EQ(e.v->last_mac_audio_ms, now - 20);
    double level = tone_power(heard, 700, 22050), other = tone_power(heard, 2600, 22050);
    double off = tone_power(heard, 1650, 22050);
    EXPECT_GT(level, 100 * off) << "700 Hz missing";
    EXPECT_GT(other, 100 * off) << "2600 Hz missing";
    // Nobody speaks: silence frames, still one per tick.
    voice__rx_audio_tick(e.v, now);
    voice__rx_audio_tick(e.v, now + 20);
    std::vector<bytes> quiet = mac_frames(link[1]);
    ASSERT_EQ(quiet.size(), 2u);
    for (const bytes &q : quiet)
        EXPECT_EQ(q, bytes(VOICE_MAC_FRAME, 0x80));
    e.v->mac_fd = -1;
    e.v->mac_connected = 0;
    close(link[0]);
    close(link[1]);
}

// ---- transmitting ---------------------------------------------------------

// Opens a packet the relay sent: header fields and the payload.
struct sent_packet {
    uint16_t seq;
    uint32_t timestamp, ssrc, nonce;
    bytes payload;
};

sent_packet open_sent(const uint8_t *key, const bytes &d) {
    sent_packet p{};
    EXPECT_GE(d.size(), 32u);
    if (d.size() < 32) return p;
    EXPECT_EQ(d[0], 0x80);
    EXPECT_EQ(d[1], 0x78);
    p.seq = vl_load_be16(&d[2]);
    p.timestamp = vl_load_be32(&d[4]);
    p.ssrc = vl_load_be32(&d[8]);
    const uint8_t *t = d.data() + d.size() - 4;
    p.nonce = vl_load_be32(t);
    uint8_t nonce[24] = {t[0], t[1], t[2], t[3]};
    p.payload.resize(d.size());
    unsigned long long n = 0;
    EXPECT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(p.payload.data(), &n, nullptr,
                                                         d.data() + 12, d.size() - 16, d.data(), 12,
                                                         nonce, key),
              0);
    p.payload.resize(n);
    return p;
}

void queue_mic(vl_voice *v, const bytes &frame) {
    voice_mic_frame *f = vl_ring_push(v->mic);
    ASSERT_NE(f, nullptr) << "the microphone queue is full";
    memcpy(f->data, frame.data(), frame.size());
    f->len = int(frame.size());
}

bytes mac_tone(double hz, int frame_index) {
    bytes f(441);
    for (int i = 0; i < 441; i++)
        f[size_t(i)] =
            uint8_t(128 + 50 * std::sin(2 * M_PI * hz * (frame_index * 441 + i) / 22050));
    return f;
}

TEST(VoiceTransmit, CountersSharedWithSilenceFrames) {
    engine e;
    voice__udp_send_silence(e.v, 3);
    uint64_t now = 5000;
    for (int i = 0; i < 3; i++)
        queue_mic(e.v, mac_tone(800, i));
    for (int i = 0; i < 3; i++, now += 20)
        voice__tx_send_queued(e.v, now);
    std::vector<bytes> sent = e.server.drain();
    ASSERT_EQ(sent.size(), 6u);
    for (size_t i = 0; i < sent.size(); i++) {
        sent_packet p = open_sent(e.v->secret_key, sent[i]);
        EXPECT_EQ(p.seq, i) << i;
        EXPECT_EQ(p.timestamp, 960 * i) << i;
        EXPECT_EQ(p.nonce, i) << i;
        EXPECT_EQ(p.ssrc, OWN_SSRC) << i;
        if (i < 3) {
            EXPECT_EQ(p.payload, SILENCE) << i;
        }
    }
    EXPECT_EQ(e.v->tx_speaking, 1);
    // The teardown starts the counters over.
    voice__tx_cleanup(e.v);
    EXPECT_EQ(e.v->tx_seq, 0);
    EXPECT_EQ(e.v->tx_nonce, 0u);
    EXPECT_EQ(e.v->encoder, nullptr);
    EXPECT_EQ(e.v->tx_speaking, 0);
}

// The Mac's tone reaches the wire as Opus at its frequency, DAVE-encrypted
// with the own key when DAVE is active and one exists.
TEST(VoiceTransmit, MacToneReachesTheWire) {
    struct row {
        const char *name;
        bool dave_on, with_key;
    } rows[] = {{"no DAVE", false, false},
                {"DAVE active", true, true},
                {"DAVE active before the own key exists", true, false}};
    for (const auto &r : rows) {
        engine e;
        void *dec = daveDecryptorCreate();
        if (r.dave_on) {
            e.v->dave_protocol_version = 1;
            e.v->dave_active = 1;
            e.v->dave_encryptor = daveEncryptorCreate();
            daveEncryptorAssignSsrcToCodec(e.v->dave_encryptor, OWN_SSRC, DAVE_CODEC_OPUS);
            if (r.with_key) {
                void *k = ratchet_of(0x33);
                daveEncryptorSetKeyRatchet(e.v->dave_encryptor, k);
                daveDecryptorTransitionToKeyRatchet(dec, k);
                daveKeyRatchetDestroy(k);
            }
        }
        int err = 0;
        OpusDecoder *od = opus_decoder_create(48000, 1, &err);
        std::vector<double> heard;
        uint64_t now = 10000;
        for (int f = 0; f < 25; f++, now += 20) {
            queue_mic(e.v, mac_tone(700, f));
            voice__tx_send_queued(e.v, now);
            for (const bytes &d : e.server.drain()) {
                bytes opus = open_sent(e.v->secret_key, d).payload;
                bool is_dave = opus.size() > 2 && bytes(opus.end() - 2, opus.end()) == DAVE_MARKER;
                EXPECT_EQ(is_dave, r.dave_on && r.with_key) << r.name;
                if (is_dave) {
                    bytes plain(4000);
                    size_t n = 0;
                    ASSERT_EQ(daveDecryptorDecrypt(dec, DAVE_MEDIA_AUDIO, opus.data(), opus.size(),
                                                   plain.data(), plain.size(), &n),
                              0)
                        << r.name;
                    plain.resize(n);
                    opus = plain;
                }
                int16_t pcm[5760];
                int n = opus_decode(od, opus.data(), int(opus.size()), pcm, 5760, 0);
                EXPECT_EQ(n, 960) << r.name;
                for (int i = 0; i < n && f >= 5; i++)
                    heard.push_back(pcm[i]);
            }
        }
        opus_decoder_destroy(od);
        daveDecryptorDestroy(dec);
        ASSERT_EQ(heard.size(), 20u * 960) << r.name;
        EXPECT_NEAR(peak_frequency(heard, 48000), 700, 50) << r.name;
    }
}

// One frame per 20 ms: a burst leaves over the following ticks, and a Mac
// that sends exactly every 20 ms, polled at an interval that does not divide
// 20 ms, never builds up a queue (which would add its length as delay).
TEST(VoiceTransmit, PacingKeepsUpWithTheMac) {
    engine e;
    for (int i = 0; i < 10; i++)
        queue_mic(e.v, bytes(441, 0x80));
    std::vector<uint64_t> send_times;
    for (uint64_t t = 1000; t < 1300; t += 5) {
        size_t before = e.v->mic.count;
        voice__tx_send_queued(e.v, t);
        if (e.v->mic.count < before) send_times.push_back(t);
    }
    ASSERT_EQ(send_times.size(), 10u);
    for (size_t i = 1; i < send_times.size(); i++)
        EXPECT_EQ(send_times[i] - send_times[i - 1], 20u) << i;

    size_t most = 0;
    uint64_t next_mac = 2000;
    for (uint64_t t = 2000; t < 6000; t += 7) {
        while (next_mac <= t) {
            queue_mic(e.v, bytes(441, 0x80));
            next_mac += 20;
        }
        voice__tx_send_queued(e.v, t);
        most = std::max(most, e.v->mic.count);
    }
    EXPECT_LE(most, 2u);

    // A poll 100 ms late (a busy machine) leaves five frames waiting; the
    // next polls send them, so the Mac's sound is not delayed from then on.
    uint64_t t = 6000;
    for (; t < 6100; t += 20)
        queue_mic(e.v, bytes(441, 0x80));
    next_mac = t;
    size_t late_most = 0;
    for (; t < 6400; t += 5) {
        while (next_mac <= t) {
            queue_mic(e.v, bytes(441, 0x80));
            next_mac += 20;
        }
        voice__tx_send_queued(e.v, t);
        if (t >= 6200) late_most = std::max(late_most, e.v->mic.count);
    }
    EXPECT_LE(late_most, 2u);
    e.server.drain();
}

// ---- IP discovery ---------------------------------------------------------

bytes discovery_response(uint16_t type, const std::string &ip, uint16_t port) {
    bytes r(74, 0);
    vl_store_be16(&r[0], type);
    r[3] = 70;
    memcpy(r.data() + 8, ip.data(), std::min<size_t>(ip.size(), 64));
    vl_store_be16(&r[72], port);
    return r;
}

TEST(VoiceDiscovery, AnswersAndRetries) {
    struct row {
        const char *name;
        std::vector<bytes> answers; // one per request, in order
        vl_result expect;
        std::string ip;
        int port;
    } rows[] = {
        {"answer", {discovery_response(2, "203.0.113.9", 50004)}, VL_OK, "203.0.113.9", 50004},
        {"wrong type, then an answer",
         {discovery_response(1, "x", 1), discovery_response(2, "198.51.100.1", 7)},
         VL_OK,
         "198.51.100.1",
         7},
        {"short, then an answer",
         {bytes(20, 0), discovery_response(2, "192.0.2.1", 9)},
         VL_OK,
         "192.0.2.1",
         9},
        {"long address keeps 63 characters",
         {discovery_response(2, std::string(64, 'a'), 1)},
         VL_OK,
         std::string(63, 'a'),
         1},
    };
    for (const auto &r : rows) {
        engine e;
        e.v->state = VOICE_STATE_CONNECTING;
        std::thread server([&] {
            for (const bytes &a : r.answers) {
                pollfd p{e.server.fd, POLLIN, 0};
                if (poll(&p, 1, 3000) != 1) return;
                uint8_t req[128];
                sockaddr_in from{};
                socklen_t fl = sizeof from;
                ssize_t n = recvfrom(e.server.fd, req, sizeof req, 0,
                                     reinterpret_cast<sockaddr *>(&from), &fl);
                EXPECT_EQ(n, 74) << r.name;
                EXPECT_EQ(bytes(req, req + 8), (bytes{0, 1, 0, 70, 0, 0, 0x04, 0x57})) << r.name;
                e.server.send_to(from, a);
            }
        });
        EXPECT_EQ(voice__udp_ip_discovery(e.v), r.expect) << r.name;
        server.join();
        EXPECT_EQ(std::string(e.v->external_ip), r.ip) << r.name;
        EXPECT_EQ(e.v->external_port, r.port) << r.name;
    }
}

// The socket as the connect opens it, towards `server`, with the engine's
// key; false when it cannot be opened.
bool open_towards(vl_voice *v, const udp_end &server, sockaddr_in *own) {
    close(v->udp_sock);
    v->udp_sock = -1;
    safe_strcpy(v->server_ip, "127.0.0.1");
    v->server_port = ntohs(server.addr.sin_port);
    if (voice__udp_open(v) != VL_OK) return false;
    socklen_t len = sizeof *own;
    return getsockname(v->udp_sock, reinterpret_cast<sockaddr *>(own), &len) == 0;
}

// Only the voice server reaches the socket: a stranger's discovery answer
// (sent before the request and again after it) is never taken, and its
// packets, even sealed with the right key, are never heard.
TEST(VoiceTransport, OnlyTheVoiceServerIsHeard) {
    engine e;
    udp_end stranger;
    sockaddr_in own{};
    ASSERT_TRUE(open_towards(e.v, e.server, &own));
    const bytes fake = discovery_response(2, "203.0.113.66", 4444);
    stranger.send_to(own, fake);
    e.v->state = VOICE_STATE_CONNECTING;
    std::thread server([&] {
        pollfd p{e.server.fd, POLLIN, 0};
        if (poll(&p, 1, 3000) != 1) return;
        uint8_t req[128];
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        recvfrom(e.server.fd, req, sizeof req, 0, reinterpret_cast<sockaddr *>(&from), &fl);
        stranger.send_to(from, fake);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        e.server.send_to(from, discovery_response(2, "198.51.100.5", 50123));
    });
    EXPECT_EQ(voice__udp_ip_discovery(e.v), VL_OK);
    server.join();
    EXPECT_STREQ(e.v->external_ip, "198.51.100.5");
    EXPECT_EQ(e.v->external_port, 50123);

    std::vector<bytes> opus = opus_tone(440, 0.3, 1);
    for (uint16_t seq = 1; seq <= 3; seq++)
        stranger.send_to(own, speaker_packet(e.v, seq, 666, opus[0]));
    e.server.send_to(own, speaker_packet(e.v, 1, 777, opus[0]));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(voice__rx_recv_rtp(e.v), 1);
    EXPECT_EQ(voice__rx_speaker_find(e.v, 666), nullptr);
    EXPECT_NE(voice__rx_speaker_find(e.v, 777), nullptr);
}

// A burst that arrives while the voice thread is held up waits in the
// socket's buffer, and the polls read it to the end in bounded steps: first
// a full step, then the rest. A flood of datagrams that do not open does not
// hide the packet behind it for long.
TEST(VoiceTransport, BurstsWaitAndAreReadInBoundedSteps) {
    engine e;
    sockaddr_in own{};
    ASSERT_TRUE(open_towards(e.v, e.server, &own));
    std::vector<bytes> opus = opus_tone(440, 0.3, 1);
    const int burst = VOICE_RECV_MAX_READS + 300; // 16 speakers for a little over 1 s
    for (int i = 0; i < burst; i++)
        e.server.send_to(own,
                         speaker_packet(e.v, uint16_t(i / 16), uint32_t(100 + i % 16), opus[0], i));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(voice__rx_recv_rtp(e.v), VOICE_RECV_MAX_READS);
    EXPECT_EQ(voice__rx_recv_rtp(e.v), burst - VOICE_RECV_MAX_READS) << "lost in the kernel";
    EXPECT_EQ(voice__rx_recv_rtp(e.v), 0);

    bytes junk = speaker_packet(e.v, 1, 100, opus[0], burst);
    junk[20] ^= 1; // does not open
    for (int i = 0; i < VOICE_RECV_MAX_READS - 1; i++)
        e.server.send_to(own, junk);
    e.server.send_to(own, speaker_packet(e.v, 200, 101, opus[0], burst + 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(voice__rx_recv_rtp(e.v), 1) << "the packet after 511 bad ones, in one poll";
}

// A stop from another thread ends a discovery that gets no answer at once,
// not after its 5 waits of 2 s.
TEST(VoiceDiscovery, StopEndsTheWait) {
    engine e;
    e.v->state = VOICE_STATE_CONNECTING;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        vl_voice_stop(e.v);
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(voice__udp_ip_discovery(e.v), VL_ERR);
    auto took = std::chrono::steady_clock::now() - start;
    stopper.join();
    EXPECT_LT(took, std::chrono::milliseconds(600));
}

} // namespace
