/*
 * Tests the frame codec through the C functions of vldave and the helpers under them. Expected
 * bytes come by a second route: generation_key derives keys with plain HKDF calls and build_frame
 * lays a frame out by hand, so encryptor and decryptor are not just checked against each other.
 * codec_pair holds one of each, both started from the same base secret. Tests about time windows
 * create a fake_clock before the codecs and move it by hand; its time lives in one global.
 */
#include "vldave/dave_frame.h"
#include "vldave/vldave.h"

#include "core/bytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace vldave;

namespace {

// Global because the clock hook takes a plain function, which has no object to read the time from.
clock_point g_now;
clock_point fake_now() {
    return g_now;
}

// Installs the fake clock for the life of the object and resets the hook in the destructor, so a
// later test does not run on a stopped clock. Time starts at the real now and moves only through
// advance.
struct fake_clock {
    fake_clock() {
        g_now = std::chrono::steady_clock::now();
        frame_set_clock_for_testing(fake_now);
    }
    ~fake_clock() { frame_set_clock_for_testing(nullptr); }
    void advance(int ms) { g_now += std::chrono::milliseconds(ms); }
};

// Byte i is seed + 7i modulo 256: seed 3 gives 3, 10, 17 and so on. As 7 is odd, no value repeats
// within 256 bytes, so a shifted or swapped piece shows up in a comparison.
bytes frame_of(size_t n, uint8_t seed) {
    bytes f(n);
    for (size_t i = 0; i < n; i++)
        f[i] = uint8_t(seed + i * 7);
    return f;
}

// The caller owns the result and releases it with daveKeyRatchetDestroy.
key_ratchet *ratchet_of(uint8_t fill) {
    return new key_ratchet{bytes(16, fill)};
}

// Key of a generation derived step by step from the definition: KDFLabel with
// the "MLS 1.0 " prefix and the generation as a big-endian u32.
bytes generation_key(bytes secret, uint32_t generation) {
    // For "key", length 16 and generation 3 this yields 00 10, 0b, the 11 characters of "MLS 1.0
    // key", 04, then 00 00 00 03. The 04 is the length of the context, which is the generation
    // itself.
    auto label = [](const char *name, size_t len, uint32_t g) {
        bytes info(2);
        vl_store_be16(info.data(), uint16_t(len));
        std::string l = std::string("MLS 1.0 ") + name;
        info.push_back(uint8_t(l.size()));
        append(info, as_span(l));
        info.push_back(4);
        info.resize(info.size() + 4);
        vl_store_be32(&info[info.size() - 4], g);
        return info;
    };
    // Generation n costs n "secret" steps and one "key" step: for 3 the secret is replaced under
    // 0, 1 and 2, then the key is expanded under 3.
    for (uint32_t g = 0;; g++) {
        bytes out;
        if (g == generation) {
            EXPECT_TRUE(hkdf_expand(secret, label("key", 16, g), 16, out));
            return out;
        }
        EXPECT_TRUE(hkdf_expand(secret, label("secret", 32, g), 32, out));
        secret = out;
    }
}

// A frame built by hand from the wire layout.
bytes build_frame(const bytes &key, uint32_t nonce, const bytes &plain) {
    // The nonce fills the last four of the twelve IV bytes, in the byte order of the host; the
    // first eight stay zero.
    uint8_t iv[12] = {};
    std::memcpy(iv + 8, &nonce, 4);
    bytes sealed;
    EXPECT_TRUE(aead_seal(key, bspan(iv, 12), {}, plain, sealed));
    // The sealed bytes end in the tag. The frame keeps the ciphertext and just the first 8 bytes
    // of that tag.
    bytes f(sealed.begin(), sealed.begin() + plain.size() + 8);
    uint8_t n[10];
    size_t nl = uleb128_write(nonce, n);
    f.insert(f.end(), n, n + nl);
    // The size byte counts tag, nonce, itself and the two marker bytes: 8 + 1 + 3 = 12 for nonce
    // 1, and 15 for 0x01000005, which takes four LEB128 bytes.
    f.push_back(uint8_t(8 + nl + 3));
    f.push_back(uint8_t(DAVE_FRAME_MARKER >> 8));
    f.push_back(uint8_t(DAVE_FRAME_MARKER));
    return f;
}

// The ratchet is destroyed as soon as both sides have been given it, so the tests run on what the
// codecs keep for themselves. Members are public so that tests can call the C functions on enc and
// dec directly.
struct codec_pair {
    void *enc = daveEncryptorCreate();
    void *dec = daveDecryptorCreate();
    codec_pair(uint8_t fill = 0x11) {
        key_ratchet *r = ratchet_of(fill);
        daveEncryptorAssignSsrcToCodec(enc, 1234, DAVE_CODEC_OPUS);
        daveEncryptorSetKeyRatchet(enc, r);
        daveDecryptorTransitionToKeyRatchet(dec, r);
        daveKeyRatchetDestroy(r);
    }
    ~codec_pair() {
        daveEncryptorDestroy(enc);
        daveDecryptorDestroy(dec);
    }
    bytes encrypt(const bytes &f) {
        bytes out(4128);
        size_t n = 0;
        EXPECT_EQ(daveEncryptorEncrypt(enc, DAVE_MEDIA_AUDIO, 1234, f.data(), f.size(), out.data(),
                                       out.size(), &n),
                  0);
        out.resize(n);
        return out;
    }
    // Success needs a zero return code and at least one byte of output. On failure plain still
    // receives the first n bytes, so callers look at it only after a true result.
    bool decrypt(const bytes &f, bytes *plain = nullptr) {
        bytes out(4000);
        size_t n = 0;
        int rc = daveDecryptorDecrypt(dec, DAVE_MEDIA_AUDIO, f.data(), f.size(), out.data(),
                                      out.size(), &n);
        if (plain) plain->assign(out.begin(), out.begin() + n);
        return rc == 0 && n > 0;
    }
};

TEST(VldaveFrame, Uleb128EdgeValues) {
    const struct {
        uint64_t value;
        std::vector<uint8_t> wire;
    } cases[] = {
        {0, {0x00}},
        {1, {0x01}},
        {127, {0x7f}},
        {128, {0x80, 0x01}},
        {16383, {0xff, 0x7f}},
        {16384, {0x80, 0x80, 0x01}},
        {0xFFFFFFFFull, {0xff, 0xff, 0xff, 0xff, 0x0f}},
        {1ull << 63, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
        {UINT64_MAX, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
    };
    for (const auto &c : cases) {
        // Ten bytes are enough for 64 bits in groups of seven: nine groups hold 63 bits and the
        // tenth holds the last one.
        uint8_t buf[10];
        size_t n = uleb128_write(c.value, buf);
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + n), c.wire) << c.value;
        EXPECT_EQ(uleb128_size(c.value), c.wire.size());
        // The reader moves p past what it consumed, which the last check of the loop compares with
        // the end of the encoding.
        const uint8_t *p = c.wire.data();
        uint64_t v = 0;
        ASSERT_TRUE(uleb128_read(p, c.wire.data() + c.wire.size(), v));
        EXPECT_EQ(v, c.value);
        EXPECT_EQ(p, c.wire.data() + c.wire.size());
    }
    // Empty input and a continuation bit with nothing after it must fail, as must values that do
    // not fit. After nine bytes one bit of room is left, so a tenth byte of 0x02 is too large.
    const std::vector<uint8_t> bad[] = {
        {},
        {0x80},
        {0xff, 0xff},
        {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02},       // 65 bits
        {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, // 11 bytes
    };
    for (const auto &b : bad) {
        const uint8_t *p = b.data();
        uint64_t v = 0;
        EXPECT_FALSE(uleb128_read(p, b.data() + b.size(), v)) << b.size();
    }
}

TEST(VldaveFrame, HashRatchetFollowsTheLabelledChain) {
    hash_ratchet r;
    hash_ratchet_init(r, bytes(16, 0x42));
    bytes k0, k3;
    ASSERT_TRUE(hash_ratchet_key(r, 0, k0));
    EXPECT_EQ(k0, generation_key(bytes(16, 0x42), 0));
    // Going from 0 straight to 3 makes the ratchet pass over 1 and 2, which is why asking for 2
    // afterwards fails.
    ASSERT_TRUE(hash_ratchet_key(r, 3, k3));
    EXPECT_EQ(k3, generation_key(bytes(16, 0x42), 3));
    EXPECT_FALSE(hash_ratchet_key(r, 2, k3)) << "generations already passed are gone";
}

TEST(VldaveFrame, EncryptedOpusFrameHasTheWireLayout) {
    codec_pair c(0x33);
    bytes plain = frame_of(65, 3);
    bytes f1 = c.encrypt(plain);
    // 65 bytes of ciphertext, tag at 65 to 72, nonce at 73, size byte at 74 and marker at 75 and
    // 76 make 77.
    ASSERT_EQ(f1.size(), 77u);
    bytes expect = build_frame(generation_key(bytes(16, 0x33), 0), 1, plain);
    EXPECT_EQ(f1, expect);
    EXPECT_EQ(f1[65 + 8], 0x01) << "first nonce is 1";
    EXPECT_EQ(f1[74], 12);
    bytes f2 = c.encrypt(plain);
    EXPECT_EQ(f2[65 + 8], 0x02);
    // The same plaintext under the next nonce has to give other bytes.
    EXPECT_NE(f1, f2);
}

TEST(VldaveFrame, RoundTripReplayTamperTruncate) {
    codec_pair c;
    bytes plain = frame_of(200, 9);
    bytes f = c.encrypt(plain);
    bytes got;
    ASSERT_TRUE(c.decrypt(f, &got));
    EXPECT_EQ(got, plain);
    EXPECT_FALSE(c.decrypt(f)) << "replay";

    bytes g = c.encrypt(plain);
    // Both ends of the ciphertext, both ends of the tag, and the nonce byte at 208. Flipping the
    // low bit there turns nonce 2 into 3, so the tag is checked under the wrong IV.
    for (size_t pos : {size_t(0), size_t(199), size_t(200), size_t(207), size_t(208)}) {
        bytes t = g;
        t[pos] ^= 0x01;
        EXPECT_FALSE(c.decrypt(t)) << "tampered byte " << pos;
    }
    // The cuts take the last marker byte, the size byte with the marker, the whole 12-byte
    // trailer, and all but one byte of the frame.
    for (size_t cut : {size_t(1), size_t(3), size_t(12), g.size() - 1}) {
        bytes t(g.begin(), g.end() - cut);
        EXPECT_FALSE(c.decrypt(t)) << "cut " << cut;
    }
    // The trailer stays whole here, but the ciphertext is one byte short.
    bytes head_cut(g.begin() + 1, g.end());
    EXPECT_FALSE(c.decrypt(head_cut));
    EXPECT_TRUE(c.decrypt(g)) << "failed attempts do not burn the nonce";
}

TEST(VldaveFrame, OutOfOrderFramesAcceptedOnce) {
    codec_pair c;
    bytes f1 = c.encrypt(frame_of(60, 1)), f2 = c.encrypt(frame_of(60, 2)),
          f3 = c.encrypt(frame_of(60, 3));
    // The newest frame comes first, so the decryptor must remember which lower nonces are still
    // unused instead of refusing whatever is below the highest.
    EXPECT_TRUE(c.decrypt(f3));
    EXPECT_TRUE(c.decrypt(f1));
    EXPECT_TRUE(c.decrypt(f2));
    EXPECT_FALSE(c.decrypt(f1));
    EXPECT_FALSE(c.decrypt(f2));
    EXPECT_FALSE(c.decrypt(f3));
}

TEST(VldaveFrame, SilenceAndPassthrough) {
    // Declared before the codecs, so it is in place for their first call and outlives them.
    fake_clock clock;
    codec_pair c;
    const bytes silence(DAVE_OPUS_SILENCE, DAVE_OPUS_SILENCE + sizeof DAVE_OPUS_SILENCE);
    EXPECT_EQ(c.encrypt(silence), silence) << "silence is never encrypted";
    bytes got;
    EXPECT_TRUE(c.decrypt(silence, &got));
    EXPECT_EQ(got, silence);

    bytes plain = frame_of(60, 5);
    EXPECT_FALSE(c.decrypt(plain)) << "plain frames need passthrough";
    daveDecryptorTransitionToPassthroughMode(c.dec, true);
    ASSERT_TRUE(c.decrypt(plain, &got));
    EXPECT_EQ(got, plain);
    EXPECT_TRUE(c.decrypt(c.encrypt(plain))) << "encrypted frames still decrypt";
    clock.advance(60 * 60 * 1000);
    EXPECT_TRUE(c.decrypt(plain)) << "passthrough on has no end";

    daveDecryptorTransitionToPassthroughMode(c.dec, false);
    // Nine seconds after switching off, plain frames still pass; two more seconds make eleven and
    // they are refused. The limit lies between the two, and silence is exempt from it.
    clock.advance(9000);
    EXPECT_TRUE(c.decrypt(plain)) << "plain frames still accepted right after the upgrade";
    clock.advance(2000);
    EXPECT_FALSE(c.decrypt(plain));
    EXPECT_TRUE(c.decrypt(silence));
}

TEST(VldaveFrame, PreviousRatchetKeptForTheRetentionWindow) {
    fake_clock clock;
    codec_pair c(0x01);
    // Two old frames are needed because each is accepted once. old2 is not shown to the decryptor
    // before the window ends, so its refusal cannot be a replay.
    bytes old1 = c.encrypt(frame_of(60, 1)), old2 = c.encrypt(frame_of(60, 2));

    key_ratchet *next = ratchet_of(0x02);
    daveEncryptorSetKeyRatchet(c.enc, next);
    daveDecryptorTransitionToKeyRatchet(c.dec, next);
    daveKeyRatchetDestroy(next);
    bytes fresh = c.encrypt(frame_of(60, 3));
    EXPECT_EQ(fresh[60 + 8], 0x01) << "nonces restart with a new ratchet";

    EXPECT_TRUE(c.decrypt(fresh));
    clock.advance(9000);
    EXPECT_TRUE(c.decrypt(old1)) << "frame of the previous epoch within the window";
    clock.advance(2000);
    EXPECT_FALSE(c.decrypt(old2)) << "after the window the old keys are gone";
    EXPECT_TRUE(c.decrypt(c.encrypt(frame_of(60, 4))));
}

TEST(VldaveFrame, SameRatchetAgainKeepsReplayState) {
    codec_pair c(0x05);
    bytes f = c.encrypt(frame_of(60, 1));
    EXPECT_TRUE(c.decrypt(f));
    // A separate object with equal bytes: the decryptor has to see that the secret is unchanged,
    // or the replayed frame would pass.
    key_ratchet *same = ratchet_of(0x05);
    daveDecryptorTransitionToKeyRatchet(c.dec, same);
    daveKeyRatchetDestroy(same);
    EXPECT_FALSE(c.decrypt(f));
}

TEST(VldaveFrame, SameRatchetAgainKeepsTheEncryptorsNonces) {
    codec_pair c(0x06);
    bytes f1 = c.encrypt(frame_of(60, 1));
    EXPECT_TRUE(c.decrypt(f1));
    key_ratchet *same = ratchet_of(0x06);
    // Starting again at nonce 1 would use one key and nonce for two frames, which breaks the
    // cipher, and the decryptor would refuse the second as a replay.
    daveEncryptorSetKeyRatchet(c.enc, same);
    daveDecryptorTransitionToKeyRatchet(c.dec, same);
    daveKeyRatchetDestroy(same);
    bytes f2 = c.encrypt(frame_of(60, 2));
    EXPECT_EQ(f2[60 + 8], 0x02) << "the nonce goes on under the same key";
    EXPECT_TRUE(c.decrypt(f2));
}

TEST(VldaveFrame, LaterGenerationAndWrongKey) {
    codec_pair c(0x07);
    bytes plain = frame_of(80, 4);
    // Nonce 9 as the first frame shows that the decryptor does not insist on starting at 1.
    EXPECT_TRUE(c.decrypt(build_frame(generation_key(bytes(16, 0x07), 0), 9, plain)));
    // Generation 1 lives in the top byte of the nonce.
    bytes g1 = build_frame(generation_key(bytes(16, 0x07), 1), 0x01000005, plain);
    bytes got;
    ASSERT_TRUE(c.decrypt(g1, &got));
    EXPECT_EQ(got, plain);
    EXPECT_FALSE(c.decrypt(g1));
    // Nonce 0x01000006 has not been used, so the refusal comes from the key derived from another
    // base secret, not from the replay check.
    EXPECT_FALSE(c.decrypt(build_frame(generation_key(bytes(16, 0x08), 1), 0x01000006, plain)));
}

TEST(VldaveFrame, UnencryptedRangesAreAuthenticatedAndCopied) {
    codec_pair c(0x09);
    bytes key = generation_key(bytes(16, 0x09), 0);
    bytes plain = frame_of(40, 1);
    // Bytes 0..3 and 10..11 travel in clear; the rest is encrypted.
    bytes aad(plain.begin(), plain.begin() + 4);
    // The clear ranges are joined in frame order into one block of 6 bytes of associated data, and
    // the other 34 bytes into one plaintext.
    aad.insert(aad.end(), plain.begin() + 10, plain.begin() + 12);
    bytes secret(plain.begin() + 4, plain.begin() + 10);
    secret.insert(secret.end(), plain.begin() + 12, plain.end());
    uint8_t iv[12] = {};
    iv[8] = 3;
    bytes sealed;
    ASSERT_TRUE(aead_seal(key, bspan(iv, 12), aad, secret, sealed));
    bytes f(plain.begin(), plain.begin() + 4);
    // The ciphertext is cut open again around the second clear range: its first 6 bytes go to
    // positions 4 to 9, the rest from 12 on.
    f.insert(f.end(), sealed.begin(), sealed.begin() + 6);
    f.insert(f.end(), plain.begin() + 10, plain.begin() + 12);
    f.insert(f.end(), sealed.begin() + 6, sealed.begin() + secret.size());
    f.insert(f.end(), sealed.begin() + secret.size(), sealed.begin() + secret.size() + 8);
    // Nonce 3, then the clear ranges as pairs of offset and length: 0 and 4, 10 and 2. These five
    // bytes take the place of the single nonce byte, so the trailer is 16 long.
    for (uint8_t b : {3, 0, 4, 10, 2})
        f.push_back(b);
    f.push_back(uint8_t(8 + 5 + 3));
    f.push_back(uint8_t(DAVE_FRAME_MARKER >> 8));
    f.push_back(uint8_t(DAVE_FRAME_MARKER));
    bytes tampered = f;
    tampered[1] ^= 1;
    // The tampered copy goes first, since after a successful decrypt nonce 3 would be refused as a
    // replay anyway.
    EXPECT_FALSE(c.decrypt(tampered)) << "clear bytes are authenticated";
    bytes got;
    ASSERT_TRUE(c.decrypt(f, &got));
    EXPECT_EQ(got, plain);
}

TEST(VldaveFrame, BadArgumentsAndSmallBuffers) {
    codec_pair c;
    bytes plain = frame_of(60, 1);
    uint8_t out[80];
    // Starts at 99 so that the failed call is seen to set it to zero.
    size_t n = 99;
    // A 60-byte frame with a one-byte nonce needs 72 bytes of output: 71 fails, 72 is enough.
    EXPECT_NE(daveEncryptorEncrypt(c.enc, DAVE_MEDIA_AUDIO, 1, plain.data(), 60, out, 60 + 11, &n),
              0);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(daveEncryptorEncrypt(c.enc, DAVE_MEDIA_AUDIO, 1, plain.data(), 60, out, 60 + 12, &n),
              0);
    EXPECT_EQ(n, 72u);
    // One byte less than the plaintext needs.
    uint8_t small[59];
    EXPECT_NE(daveDecryptorDecrypt(c.dec, DAVE_MEDIA_AUDIO, out, n, small, sizeof small, &n), 0);
    EXPECT_NE(
        daveEncryptorEncrypt(c.enc, DAVE_MEDIA_AUDIO, 1, plain.data(), 0, out, sizeof out, &n), 0);
    EXPECT_NE(
        daveEncryptorEncrypt(nullptr, DAVE_MEDIA_AUDIO, 1, plain.data(), 60, out, sizeof out, &n),
        0);
    void *bare = daveEncryptorCreate();
    EXPECT_NE(
        daveEncryptorEncrypt(bare, DAVE_MEDIA_AUDIO, 1, plain.data(), 60, out, sizeof out, &n), 0)
        << "no ratchet, nothing to encrypt with";
    daveEncryptorDestroy(bare);
    void *dec = daveDecryptorCreate();
    // This decryptor has neither a ratchet nor passthrough, so it has no way to accept a frame.
    EXPECT_NE(daveDecryptorDecrypt(dec, DAVE_MEDIA_AUDIO, out, 72, out, sizeof out, &n), 0);
    daveDecryptorDestroy(dec);
}

} // namespace
