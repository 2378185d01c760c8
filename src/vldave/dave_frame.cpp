// Encryptor, decryptor and key ratchet handles of the DAVE library.
//
// The hot path encrypts or decrypts one Opus frame with a cipher context that
// is keyed once per ratchet generation; per frame only the IV changes, so no
// key derivation or allocation happens per frame. Replay protection tracks
// the newest nonce seen and a bounded list of nonces skipped below it.
#include "dave_frame.h"

#include "dave_internal.h"
#include "vldave.h"

#include "core/bytes.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <new>

namespace vldave {
namespace {

// Encrypts and decrypts single media frames. An encrypted frame is ciphertext plus a trailer
// holding a shortened tag, the nonce, the trailer size and two marker bytes; the decryptor parses
// that trailer and offers the frame to its cryptor managers, newest first. The nonce's upper bits
// select a generation of a one-way hash ratchet, which supplies the key, and the lower bits count
// frames. Replay state moves only once the tag has verified. Retention deadlines let old
// generations and ratchets overlap with new ones. Opus silence passes unencrypted on both sides;
// other frames need a ratchet set before they can be encrypted.
clock_point (*g_clock)() = nullptr;
// Steady rather than wall-clock time, so a change of the system clock neither cuts short nor
// stretches a retention period.
clock_point now() {
    return g_clock ? g_clock() : std::chrono::steady_clock::now();
}

// Caps how many ratchet steps a single frame can ask for, as each skipped generation costs a
// derivation.
constexpr uint32_t MAX_GENERATION_GAP = 250;
// Bounds the list of skipped nonces, both its memory and the linear search through it.
constexpr size_t MAX_MISSING_NONCES = 1000;
constexpr size_t MAX_RATCHETS = 8;
// 1048576 bytes, which also keeps lengths well inside the int that the EVP calls take.
constexpr size_t MAX_FRAME = 1 << 20;

bool is_silence(int media_type, const uint8_t *frame, size_t length) {
    return media_type == DAVE_MEDIA_AUDIO && length == sizeof DAVE_OPUS_SILENCE &&
           std::memcmp(frame, DAVE_OPUS_SILENCE, sizeof DAVE_OPUS_SILENCE) == 0;
}

struct cipher_ctx_deleter {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
using cipher_ptr = std::unique_ptr<EVP_CIPHER_CTX, cipher_ctx_deleter>;

// Sets cipher and key but no IV. Later Init calls pass only an IV, which keeps the expanded key in
// the context. Encrypt and decrypt contexts are not interchangeable. Returns null on failure.
cipher_ptr keyed_gcm(const bytes &key, bool encrypt) {
    cipher_ptr c(EVP_CIPHER_CTX_new());
    if (!c) return nullptr;
    int ok = encrypt ? EVP_EncryptInit_ex(c.get(), EVP_aes_128_gcm(), nullptr, key.data(), nullptr)
                     : EVP_DecryptInit_ex(c.get(), EVP_aes_128_gcm(), nullptr, key.data(), nullptr);
    return ok ? std::move(c) : nullptr;
}

void make_iv(uint32_t nonce, uint8_t iv[AEAD_NONCE_LEN]) {
    std::memset(iv, 0, AEAD_NONCE_LEN);
    // The truncated nonce sits in the last four bytes, least significant first.
    vl_store_le32(iv + 8, nonce);
}

// Generations wrap at 256 in the nonce; the full generation is the first one
// at or above the oldest still accepted.
uint32_t wrapped_generation(uint32_t oldest, uint32_t generation8) {
    // With oldest 250 and a received 3, 3 is below the remainder 250, so the factor becomes 1 and
    // the result 259. A received 252 stays 252.
    uint32_t remainder = oldest % 256;
    uint32_t factor = oldest / 256 + (generation8 < remainder ? 1 : 0);
    return factor * 256 + generation8;
}

} // namespace

// Affects all decryptors at once, since the clock is a single global; null brings back the steady
// clock.
void frame_set_clock_for_testing(clock_point (*fn)()) {
    g_clock = fn;
}

// Must agree with uleb128_write, because the encryptor sizes its trailer with this before writing
// it. Zero takes one byte.
size_t uleb128_size(uint64_t value) {
    size_t n = 1;
    while (value >= 0x80) {
        value >>= 7;
        n++;
    }
    return n;
}

// Seven bits per byte, lowest first, with the high bit set while more follow: 300 becomes AC 02.
// The caller provides the room, up to ten bytes for a 64-bit value.
size_t uleb128_write(uint64_t value, uint8_t *out) {
    size_t n = 0;
    do {
        uint8_t b = value & 0x7f;
        value >>= 7;
        out[n++] = b | (value ? 0x80 : 0);
    } while (value);
    return n;
}

// Moves p past the bytes it consumes, so successive calls read successive numbers. Fails when the
// input ends before a byte without the high bit.
bool uleb128_read(const uint8_t *&p, const uint8_t *end, uint64_t &value) {
    value = 0;
    for (int shift = 0; p < end; shift += 7) {
        uint8_t b = *p++;
        uint64_t part = b & 0x7f;
        // At shift 63, the tenth byte, one bit of the value is left, so anything above 1 would
        // overflow.
        if (shift == 63 && part > 1) return false;
        value |= part << shift;
        if (!(b & 0x80)) return true;
        if (shift == 63) return false;
    }
    return false;
}

void hash_ratchet_init(hash_ratchet &r, bspan base_secret) {
    r.secret.assign(base_secret.begin(), base_secret.end());
    r.next_generation = 0;
}

bool hash_ratchet_key(hash_ratchet &r, uint32_t generation, bytes &key) {
    if (generation < r.next_generation || r.secret.empty()) return false;
    while (true) {
        uint8_t ctx[4];
        vl_store_be32(ctx, r.next_generation);
        bool want = r.next_generation == generation;
        if (want && !mls_expand_with_label(r.secret, "key", bspan(ctx, 4), AEAD_KEY_LEN, key))
            return false;
        bytes next;
        if (!mls_expand_with_label(r.secret, "secret", bspan(ctx, 4), HASH_LEN, next)) return false;
        r.secret = std::move(next);
        r.next_generation++;
        if (want) return true;
        if (r.next_generation == 0) return false; // exhausted
    }
}

bool frame_parse_trailer(const uint8_t *frame, size_t length, frame_trailer &t) {
    constexpr size_t min_trailer = FRAME_TAG_LEN + 1 + 1 + DAVE_FRAME_MARKER_SIZE;
    if (!frame || length < min_trailer ||
        vl_load_be16(frame + length - DAVE_FRAME_MARKER_SIZE) != DAVE_FRAME_MARKER)
        return false;
    size_t size = frame[length - 3];
    if (size < min_trailer || size > length) return false;
    t.body_len = length - size;
    t.tag = frame + t.body_len;
    const uint8_t *p = t.tag + FRAME_TAG_LEN;
    const uint8_t *end = frame + length - 3;
    uint64_t nonce = 0;
    if (!uleb128_read(p, end, nonce) || nonce > UINT32_MAX) return false;
    t.nonce = uint32_t(nonce);
    t.range_count = 0;
    uint64_t covered = 0;
    while (p < end) {
        uint64_t off = 0, len = 0;
        if (t.range_count == 16 || !uleb128_read(p, end, off) || !uleb128_read(p, end, len))
            return false;
        // Ranges are ascending, disjoint and inside the media.
        if (off < covered || len > t.body_len || off > t.body_len - len) return false;
        t.ranges[2 * t.range_count] = off;
        t.ranges[2 * t.range_count + 1] = len;
        t.range_count++;
        covered = off + len;
    }
    return p == end;
}

} // namespace vldave

using namespace vldave;

struct dave_encryptor {
    bool has_ratchet = false;
    bytes base_secret;
    hash_ratchet ratchet;
    cipher_ptr cipher;
    uint32_t generation = 0;
    // The last nonce handed out; 0 means none yet.
    uint32_t nonce = 0;
    uint32_t ssrc = 0;
    int codec = 0;
};

namespace {

// A decryption context for one generation. It has no deadline until a frame of a newer generation
// has been accepted.
struct generation_key {
    uint32_t generation = 0;
    cipher_ptr cipher;
    clock_point expiry = clock_point::max();
};

// Keys and replay state for one key ratchet of one sender.
struct cryptor_manager {
    // Kept unchanged, while the ratchet's secret moves on, so that the same ratchet handed over
    // again can be recognised.
    bytes base_secret;
    hash_ratchet ratchet;
    std::vector<generation_key> keys;
    // The lower end for unwrapping generation bytes; manager_cleanup moves it up as keys expire.
    uint32_t oldest_generation = 0;
    // The highest generation that has authenticated a frame, not merely the highest tried.
    uint32_t newest_generation = 0;
    bool have_nonce = false;
    uint64_t newest_nonce = 0;
    // Nonces below newest_nonce not seen yet, in ascending order; these are the late frames still
    // accepted.
    std::deque<uint64_t> missing;
    clock_point expiry = clock_point::max();
};

// Returns the cached context or derives and stores a new one. Caching is essential, because the
// ratchet cannot return to a generation it has passed. The pointer belongs to m.keys and lasts
// until the entry expires.
EVP_CIPHER_CTX *manager_cipher(cryptor_manager &m, uint32_t generation) {
    for (auto &k : m.keys)
        if (k.generation == generation) return k.cipher.get();
    bytes key;
    if (!hash_ratchet_key(m.ratchet, generation, key)) return nullptr;
    generation_key k;
    k.generation = generation;
    k.cipher = keyed_gcm(key, false);
    if (!k.cipher) return nullptr;
    m.keys.push_back(std::move(k));
    return m.keys.back().cipher.get();
}

// Drops expired keys, then raises oldest_generation to the first generation that still has a key,
// or to the newest. With newest 3 and keys for 2 and 3 left, it ends at 2.
void manager_cleanup(cryptor_manager &m, clock_point t) {
    std::erase_if(m.keys, [&](const generation_key &k) { return k.expiry < t; });
    while (m.oldest_generation < m.newest_generation &&
           std::none_of(m.keys.begin(), m.keys.end(), [&](const generation_key &k) {
               return k.generation == m.oldest_generation;
           }))
        m.oldest_generation++;
}

// Anything above the newest nonce is new. At or below it, a nonce passes only while listed as
// missing, so the newest nonce itself counts as a replay.
bool nonce_is_replay(const cryptor_manager &m, uint64_t big) {
    if (!m.have_nonce || big > m.newest_nonce) return false;
    return std::find(m.missing.begin(), m.missing.end(), big) == m.missing.end();
}

// Records an authenticated nonce. With newest 5 and big 9, the nonces 6, 7 and 8 become missing;
// when 7 arrives later it leaves the list and cannot be used again.
void nonce_accept(cryptor_manager &m, uint64_t big) {
    if (!m.have_nonce || big > m.newest_nonce) {
        // Nonces start at 1, so when the first frame seen is number 4, frames 1 to 3 are still
        // welcome.
        uint64_t from = m.have_nonce ? m.newest_nonce + 1 : 1;
        // A jump of 1000 or more is not listed, so the nonces it skipped are refused later. A
        // first nonce of 0 wraps the difference to a huge value and lists nothing.
        if (big - from < MAX_MISSING_NONCES)
            for (uint64_t n = from; n < big; n++)
                m.missing.push_back(n);
        // The front holds the lowest nonces, so the frames that are furthest behind are given up
        // first.
        while (m.missing.size() > MAX_MISSING_NONCES)
            m.missing.pop_front();
        m.newest_nonce = big;
        m.have_nonce = true;
    } else {
        auto it = std::find(m.missing.begin(), m.missing.end(), big);
        if (it != m.missing.end()) m.missing.erase(it);
    }
}

} // namespace

struct dave_decryptor {
    // Ordered from oldest to newest; the back is the current ratchet.
    std::vector<std::unique_ptr<cryptor_manager>> managers;
    // The minimum time means that plain frames are refused from the start.
    clock_point passthrough_until = clock_point::min();
    // Gathers scattered ciphertext and keeps its capacity from one frame to the next.
    bytes scratch;
};

namespace {

// Decrypts with one ratchet; on success the replay state moves on.
bool decrypt_whole(EVP_CIPHER_CTX *c, const uint8_t *iv, uint8_t *tag, const uint8_t *frame,
                   const frame_trailer &t, uint8_t *out) {
    int len = 0;
    // Only the IV is new; the key stays in the context. The plaintext reaches out before the tag
    // is checked, so the bytes there count for nothing unless this returns true.
    return EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, iv) &&
           EVP_DecryptUpdate(c, out, &len, frame, (int)t.body_len) &&
           EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, FRAME_TAG_LEN, tag) &&
           EVP_DecryptFinal_ex(c, out + t.body_len, &len) == 1;
}

// Unencrypted ranges are authenticated as additional data and copied; the
// remaining bytes, concatenated, are the ciphertext.
bool decrypt_ranges(EVP_CIPHER_CTX *c, const uint8_t *iv, uint8_t *tag, const uint8_t *frame,
                    const frame_trailer &t, uint8_t *out, bytes &scratch) {
    int len = 0;
    if (!EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, iv)) return false;
    scratch.clear();
    size_t pos = 0;
    // Feeds the additional data and collects the ciphertext in one pass, since GCM wants all
    // additional data before the first ciphertext byte. For a 10-byte body with ranges (0,1) and
    // (5,2), bytes 0, 5 and 6 are authenticated and the other seven decrypted.
    for (size_t i = 0; i < t.range_count; i++) {
        size_t off = t.ranges[2 * i], n = t.ranges[2 * i + 1];
        if (n && !EVP_DecryptUpdate(c, nullptr, &len, frame + off, (int)n)) return false;
        scratch.insert(scratch.end(), frame + pos, frame + off);
        pos = off + n;
    }
    scratch.insert(scratch.end(), frame + pos, frame + t.body_len);
    bytes plain(scratch.size());
    if (!scratch.empty() &&
        !EVP_DecryptUpdate(c, plain.data(), &len, scratch.data(), (int)scratch.size()))
        return false;
    if (!EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, FRAME_TAG_LEN, tag) ||
        EVP_DecryptFinal_ex(c, nullptr, &len) != 1)
        return false;
    // Runs after the tag has verified, so here out receives nothing from a frame that failed.
    // Decrypted pieces and clear ranges are put back at their original positions.
    size_t src = 0;
    pos = 0;
    for (size_t i = 0; i < t.range_count; i++) {
        size_t off = t.ranges[2 * i], n = t.ranges[2 * i + 1];
        std::memcpy(out + pos, plain.data() + src, off - pos);
        src += off - pos;
        std::memcpy(out + off, frame + off, n);
        pos = off + n;
    }
    std::memcpy(out + pos, plain.data() + src, t.body_len - pos);
    return true;
}

// One ratchet's attempt; on success the replay state moves on.
bool manager_decrypt(cryptor_manager &m, const uint8_t *frame, const frame_trailer &t, uint8_t *out,
                     bytes &scratch, clock_point at) {
    uint32_t generation =
        wrapped_generation(m.oldest_generation, t.nonce >> RATCHET_GENERATION_SHIFT);
    if (generation < m.oldest_generation || generation > m.newest_generation + MAX_GENERATION_GAP)
        return false;
    // Uses the unwrapped generation, so the number keeps rising after the generation byte returns
    // to 0: generation 256 sorts above 255 although its frame nonce is smaller.
    uint64_t big = (uint64_t(generation) << RATCHET_GENERATION_SHIFT) | (t.nonce & 0xFFFFFF);
    // Checked before any key is derived or data decrypted, so a duplicate costs little.
    if (nonce_is_replay(m, big)) return false;
    EVP_CIPHER_CTX *c = manager_cipher(m, generation);
    if (!c) return false;
    uint8_t iv[AEAD_NONCE_LEN];
    make_iv(t.nonce, iv);
    uint8_t tag[FRAME_TAG_LEN];
    std::memcpy(tag, t.tag, FRAME_TAG_LEN);
    bool ok = t.range_count == 0 ? decrypt_whole(c, iv, tag, frame, t, out)
                                 : decrypt_ranges(c, iv, tag, frame, t, out, scratch);
    if (!ok) return false;
    // Placed after authentication so that a damaged or forged frame cannot mark a nonce as used or
    // push newest_nonce ahead.
    nonce_accept(m, big);
    if (generation > m.newest_generation) {
        // Starts the countdown for older keys, leaving late frames time to arrive. The minimum
        // keeps a deadline already set from being pushed back by each new generation.
        for (auto &k : m.keys)
            if (k.generation < generation) k.expiry = std::min(k.expiry, at + KEY_RETENTION);
        m.newest_generation = generation;
    }
    manager_cleanup(m, at);
    return true;
}

} // namespace

extern "C" {

// Returns null when memory runs out instead of throwing across the C interface.
void *daveEncryptorCreate(void) {
    return new (std::nothrow) dave_encryptor();
}

void daveEncryptorDestroy(void *encryptor) {
    delete static_cast<dave_encryptor *>(encryptor);
}

void daveEncryptorAssignSsrcToCodec(void *encryptor, uint32_t ssrc, int codec) {
    auto *e = static_cast<dave_encryptor *>(encryptor);
    if (!e) return;
    e->ssrc = ssrc;
    e->codec = codec;
}

void daveEncryptorSetKeyRatchet(void *encryptor, void *ratchet) {
    auto *e = static_cast<dave_encryptor *>(encryptor);
    auto *r = static_cast<key_ratchet *>(ratchet);
    if (!e) return;
    // The same ratchet handed over again (a transition that keeps the epoch,
    // such as a downgrade) keeps the counters: a nonce never repeats under one key.
    if (e->has_ratchet && r && ct_equal(e->base_secret, r->base_secret)) return;
    e->cipher.reset();
    e->generation = 0;
    // Nonces start over with every new ratchet; the first frame uses 1.
    e->nonce = 0;
    e->has_ratchet = r && !r->base_secret.empty();
    e->base_secret = e->has_ratchet ? r->base_secret : bytes();
    if (e->has_ratchet) hash_ratchet_init(e->ratchet, r->base_secret);
}

int daveEncryptorEncrypt(void *encryptor, int media_type, uint32_t ssrc, const uint8_t *frame,
                         size_t length, uint8_t *out, size_t capacity, size_t *out_length) {
    (void)ssrc;
    auto *e = static_cast<dave_encryptor *>(encryptor);
    if (out_length) *out_length = 0;
    if (!e || !frame || !out || !out_length || length == 0 || length > MAX_FRAME ||
        (media_type != DAVE_MEDIA_AUDIO && media_type != DAVE_MEDIA_VIDEO))
        return -1;
    if (is_silence(media_type, frame, length)) {
        if (capacity < length) return -1;
        std::memcpy(out, frame, length);
        *out_length = length;
        return 0;
    }
    if (!e->has_ratchet || e->nonce == UINT32_MAX) return -1;
    uint32_t nonce = e->nonce + 1;
    uint32_t generation = nonce >> RATCHET_GENERATION_SHIFT;
    size_t trailer = FRAME_TAG_LEN + uleb128_size(nonce) + 1 + DAVE_FRAME_MARKER_SIZE;
    if (capacity < length || capacity - length < trailer) return -1;
    if (!e->cipher || generation != e->generation) {
        bytes key;
        if (!hash_ratchet_key(e->ratchet, generation, key)) return -1;
        e->cipher = keyed_gcm(key, true);
        if (!e->cipher) return -1;
        e->generation = generation;
    }
    e->nonce = nonce;
    uint8_t iv[AEAD_NONCE_LEN];
    make_iv(nonce, iv);
    EVP_CIPHER_CTX *c = e->cipher.get();
    int len = 0;
    uint8_t tag[AEAD_TAG_LEN];
    if (!EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, iv) ||
        !EVP_EncryptUpdate(c, out, &len, frame, (int)length) ||
        !EVP_EncryptFinal_ex(c, out + length, &len) ||
        !EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, AEAD_TAG_LEN, tag))
        return -1;
    uint8_t *p = out + length;
    std::memcpy(p, tag, FRAME_TAG_LEN);
    p += FRAME_TAG_LEN;
    p += uleb128_write(nonce, p);
    *p++ = uint8_t(trailer);
    vl_store_be16(p, DAVE_FRAME_MARKER);
    *out_length = length + trailer;
    return 0;
}

void *daveDecryptorCreate(void) {
    return new (std::nothrow) dave_decryptor();
}

void daveDecryptorDestroy(void *decryptor) {
    delete static_cast<dave_decryptor *>(decryptor);
}

// Makes a ratchet the current one while earlier ones live on until their deadline. The secret is
// copied, and a null or empty ratchet changes nothing.
void daveDecryptorTransitionToKeyRatchet(void *decryptor, void *ratchet) {
    auto *d = static_cast<dave_decryptor *>(decryptor);
    auto *r = static_cast<key_ratchet *>(ratchet);
    if (!d || !r || r->base_secret.empty()) return;
    // The same ratchet handed over again keeps its replay state.
    if (!d->managers.empty() && ct_equal(d->managers.back()->base_secret, r->base_secret)) return;
    clock_point t = now();
    // Taking the minimum keeps an older ratchet's earlier deadline, so repeated transitions do not
    // extend it.
    for (auto &m : d->managers)
        m->expiry = std::min(m->expiry, t + KEY_RETENTION);
    auto m = std::make_unique<cryptor_manager>();
    m->base_secret = r->base_secret;
    hash_ratchet_init(m->ratchet, r->base_secret);
    d->managers.push_back(std::move(m));
    // Over the limit of eight, the oldest ratchet goes at once, even if its retention period has
    // not run out.
    if (d->managers.size() > MAX_RATCHETS) d->managers.erase(d->managers.begin());
}

// Turning passthrough on has no time limit. Turning it off matters only while it is active, so a
// repeated call cannot lengthen the grace period.
void daveDecryptorTransitionToPassthroughMode(void *decryptor, bool passthrough) {
    auto *d = static_cast<dave_decryptor *>(decryptor);
    if (!d) return;
    clock_point t = now();
    if (passthrough)
        d->passthrough_until = clock_point::max();
    else if (d->passthrough_until > t)
        // Leaving passthrough keeps accepting plain frames a little longer so
        // frames in flight around the upgrade are not lost.
        d->passthrough_until = std::min(d->passthrough_until, t + KEY_RETENTION);
}

int daveDecryptorDecrypt(void *decryptor, int media_type, const uint8_t *frame, size_t length,
                         uint8_t *out, size_t capacity, size_t *out_length) {
    auto *d = static_cast<dave_decryptor *>(decryptor);
    if (out_length) *out_length = 0;
    if (!d || !frame || !out || !out_length || length == 0 || length > MAX_FRAME ||
        (media_type != DAVE_MEDIA_AUDIO && media_type != DAVE_MEDIA_VIDEO))
        return -1;
    clock_point t = now();
    frame_trailer trailer;
    if (is_silence(media_type, frame, length) || !frame_parse_trailer(frame, length, trailer)) {
        bool plain_ok = is_silence(media_type, frame, length) || d->passthrough_until > t;
        if (!plain_ok || capacity < length) {
            if (!plain_ok)
                dave_log(DAVE_LOG_DEBUG, __FILE__, __LINE__,
                         "Decrypt failed, frame is not encrypted and pass through is disabled");
            return -1;
        }
        std::memcpy(out, frame, length);
        *out_length = length;
        return 0;
    }
    if (capacity < trailer.body_len || trailer.body_len == 0) return -1;
    const cryptor_manager *newest = d->managers.empty() ? nullptr : d->managers.back().get();
    std::erase_if(d->managers, [&](const std::unique_ptr<cryptor_manager> &m) {
        return m->expiry < t && m.get() != newest;
    });
    for (auto it = d->managers.rbegin(); it != d->managers.rend(); ++it) {
        if (manager_decrypt(**it, frame, trailer, out, d->scratch, t)) {
            *out_length = trailer.body_len;
            return 0;
        }
    }
    // A failed attempt may have left partial plaintext in the caller's buffer.
    OPENSSL_cleanse(out, trailer.body_len);
    dave_log(DAVE_LOG_DEBUG, __FILE__, __LINE__, "Decrypt failed");
    return -1;
}

void daveKeyRatchetDestroy(void *ratchet) {
    delete static_cast<key_ratchet *>(ratchet);
}

// Pairs with malloc, so it suits plain buffers only; the handles above are made with new and have
// their own destroy functions.
void daveFree(void *buffer) {
    free(buffer);
}

} // extern "C"
