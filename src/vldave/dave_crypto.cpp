// OpenSSL-backed primitives for the DAVE library (see dave_crypto.h).
//
// P-256 keys travel as raw scalars and uncompressed points because that is
// how MLS carries them; EVP_PKEY objects are built on demand and freed right
// away. HPKE follows RFC 9180 literally: labelled extract/expand with the
// "HPKE-v1" prefix and the KEM or full suite identifier.
#include "dave_crypto.h"

#include "core/bytes.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <cstring>

namespace vldave {
namespace {

// Wraps OpenSSL in small functions over byte spans and builds HPKE and the MLS label expansion
// from them. HMAC carries HKDF, HKDF carries the labelled steps, and those turn a P-256 shared
// secret into the key, base nonce and exporter secret of an hpke_context. A context must come from
// one of the setup functions before it seals, opens or exports. Its sequence number is the one
// piece of state that moves between calls, so both ends have to process messages in the same
// order. The deleters tie each OpenSSL object to a scope, so early returns release it.
struct pkey_free {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
struct pkey_ctx_free {
    void operator()(EVP_PKEY_CTX *p) const { EVP_PKEY_CTX_free(p); }
};
struct md_ctx_free {
    void operator()(EVP_MD_CTX *p) const { EVP_MD_CTX_free(p); }
};
struct cipher_ctx_free {
    void operator()(EVP_CIPHER_CTX *p) const { EVP_CIPHER_CTX_free(p); }
};
// The clearing variant of free, because these numbers hold private scalars.
struct bn_free {
    void operator()(BIGNUM *p) const { BN_clear_free(p); }
};
struct param_bld_free {
    void operator()(OSSL_PARAM_BLD *p) const { OSSL_PARAM_BLD_free(p); }
};
struct param_free {
    void operator()(OSSL_PARAM *p) const { OSSL_PARAM_free(p); }
};
struct ec_group_free {
    void operator()(EC_GROUP *p) const { EC_GROUP_free(p); }
};
struct ec_point_free {
    void operator()(EC_POINT *p) const { EC_POINT_clear_free(p); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free>;

// Order of the P-256 group, big-endian.
const uint8_t P256_ORDER[32] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff,
                                0xff, 0xff, 0xff, 0xff, 0xff, 0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17,
                                0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};

// Builds an EVP_PKEY from raw parts; an empty priv gives a public-only key. Returns null on any
// failure, including octets that do not decode to a point on the curve, which p256_valid_public,
// ecdsa_verify and p256_dh rely on.
pkey_ptr make_pkey(bspan priv, bspan pub) {
    std::unique_ptr<OSSL_PARAM_BLD, param_bld_free> bld(OSSL_PARAM_BLD_new());
    if (!bld) return nullptr;
    // Declared outside the block below because the builder keeps only a pointer to the number
    // until OSSL_PARAM_BLD_to_param runs.
    std::unique_ptr<BIGNUM, bn_free> d;
    if (!OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0))
        return nullptr;
    if (!OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(),
                                          pub.size()))
        return nullptr;
    if (!priv.empty()) {
        // A secure BIGNUM makes the builder keep the scalar in memory that is
        // cleansed when the parameters are freed.
        d.reset(BN_secure_new());
        if (!d || !BN_bin2bn(priv.data(), (int)priv.size(), d.get()) ||
            !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()))
            return nullptr;
    }
    std::unique_ptr<OSSL_PARAM, param_free> params(OSSL_PARAM_BLD_to_param(bld.get()));
    if (!params) return nullptr;
    std::unique_ptr<EVP_PKEY_CTX, pkey_ctx_free> ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return nullptr;
    EVP_PKEY *key = nullptr;
    // The selection has to match what was pushed: asking for a key pair without a private scalar
    // would not describe this key.
    int selection = priv.empty() ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEYPAIR;
    if (EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) <= 0) return nullptr;
    return pkey_ptr(key);
}

// Accepts 1 to order - 1. Both sides are 32 bytes big-endian, so memcmp orders them as numbers;
// the order itself compares equal and is refused, as is zero.
bool scalar_in_range(bspan s) {
    if (s.size() != 32) return false;
    bool nonzero = false;
    for (uint8_t b : s)
        nonzero |= b != 0;
    return nonzero && std::memcmp(s.data(), P256_ORDER, 32) < 0;
}

// Passed through as_span, which takes a string_view, so the terminating NUL is not part of the
// hashed prefix.
const char HPKE_V1[] = "HPKE-v1";
// The KEM steps are bound to the KEM identifier alone, here 0x0010 in two big-endian bytes.
const uint8_t KEM_SUITE[] = {'K', 'E', 'M', 0x00, 0x10};
// The key schedule and export use the whole suite: KEM 0x0010, KDF 0x0001 and AEAD 0x0001, two
// bytes each. Swapping this with KEM_SUITE would still run but give keys no peer shares.
const uint8_t HPKE_SUITE[] = {'H', 'P', 'K', 'E', 0x00, 0x10, 0x00, 0x01, 0x00, 0x01};

// Hashes prefix, suite, label and ikm as one string with the salt as HMAC key. A failed HMAC shows
// up as an empty result.
bytes labeled_extract(bspan suite, bspan salt, std::string_view label, bspan ikm) {
    bytes input;
    append(input, as_span(HPKE_V1));
    append(input, suite);
    append(input, as_span(label));
    append(input, ikm);
    return hkdf_extract(salt, input);
}

bool labeled_expand(bspan suite, bspan prk, std::string_view label, bspan info, size_t len,
                    bytes &out) {
    bytes input(2);
    vl_store_be16(input.data(), uint16_t(len));
    append(input, as_span(HPKE_V1));
    append(input, suite);
    append(input, as_span(label));
    append(input, info);
    return hkdf_expand(prk, input, len, out);
}

// Turns the raw Diffie-Hellman output into the 32-byte shared secret. kem_context carries both
// public keys, so the result depends on who took part as well as on dh.
bool kem_extract_and_expand(bspan dh, bspan kem_context, bytes &shared) {
    bytes prk = labeled_extract(KEM_SUITE, {}, "eae_prk", dh);
    return labeled_expand(KEM_SUITE, prk, "shared_secret", kem_context, HASH_LEN, shared);
}

// Fills ctx from the shared secret. The context string is a mode byte of 0 for base mode, then two
// 32-byte hashes, 65 bytes in all; the PSK identifier is hashed as empty because base mode has
// none.
bool key_schedule_base(bspan shared, bspan info, hpke_context &ctx) {
    bytes psk_id_hash = labeled_extract(HPKE_SUITE, {}, "psk_id_hash", {});
    bytes info_hash = labeled_extract(HPKE_SUITE, {}, "info_hash", info);
    bytes context{0x00};
    append(context, psk_id_hash);
    append(context, info_hash);
    // The shared secret goes in as the salt and the input key material is empty, an order both
    // peers must follow.
    bytes secret = labeled_extract(HPKE_SUITE, shared, "secret", {});
    ctx.seq = 0;
    return labeled_expand(HPKE_SUITE, secret, "key", context, AEAD_KEY_LEN, ctx.key) &&
           labeled_expand(HPKE_SUITE, secret, "base_nonce", context, AEAD_NONCE_LEN,
                          ctx.base_nonce) &&
           labeled_expand(HPKE_SUITE, secret, "exp", context, HASH_LEN, ctx.exporter_secret);
}

// XORs the sequence number, big-endian, into the last eight nonce bytes. For seq 258 (0x0102) byte
// 11 is XORed with 2 and byte 10 with 1; seq 0 gives the base nonce itself. Needs a 12-byte
// base_nonce, so setup must have succeeded.
bytes context_nonce(const hpke_context &ctx) {
    bytes nonce = ctx.base_nonce;
    for (int i = 0; i < 8; i++)
        nonce[AEAD_NONCE_LEN - 1 - i] ^= uint8_t(ctx.seq >> (8 * i));
    return nonce;
}

} // namespace

bool random_fill(uint8_t *out, size_t len) {
    return RAND_bytes(out, (int)len) == 1;
}

// An empty result signals failure, so callers asking for a nonzero length can test for it.
bytes random_bytes(size_t len) {
    bytes out(len);
    if (!random_fill(out.data(), len)) out.clear();
    return out;
}

bytes sha256(bspan data) {
    bytes out(HASH_LEN);
    unsigned int len = 0;
    if (!EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr)) out.clear();
    return out;
}

// Returns 32 bytes, or an empty buffer on failure, which hkdf_expand checks for.
bytes hmac_sha256(bspan key, bspan data) {
    bytes out(HASH_LEN);
    unsigned int len = 0;
    // An empty span may carry a null pointer, so a real address with length 0 is passed in its
    // place.
    static const uint8_t empty = 0;
    if (!HMAC(EVP_sha256(), key.empty() ? &empty : key.data(), (int)key.size(),
              data.empty() ? &empty : data.data(), data.size(), out.data(), &len))
        out.clear();
    return out;
}

// Lengths are compared openly; for equal lengths the running time does not depend on where the
// contents differ.
bool ct_equal(bspan a, bspan b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bytes hkdf_extract(bspan salt, bspan ikm) {
    static const uint8_t zeros[HASH_LEN] = {};
    return hmac_sha256(salt.empty() ? bspan(zeros, HASH_LEN) : salt, ikm);
}

// Chains HMAC blocks, each over the previous block, info and a counter. For len 48 two blocks make
// 64 bytes, cut to 48. The out buffer must not back prk or info, since it is cleared while they
// are still to be read.
bool hkdf_expand(bspan prk, bspan info, size_t len, bytes &out) {
    // The block counter is a single byte starting at 1, so 255 blocks of 32 bytes, 8160 in all, is
    // the most it can number.
    if (len > 255 * HASH_LEN) return false;
    out.clear();
    out.reserve(len + HASH_LEN);
    bytes t;
    bytes block;
    for (uint8_t counter = 1; out.size() < len; counter++) {
        block = t;
        append(block, info);
        block.push_back(counter);
        t = hmac_sha256(prk, block);
        if (t.empty()) return false;
        append(out, t);
    }
    out.resize(len);
    return true;
}

// Writes ciphertext followed by the tag, so out is plaintext.size() + 16 bytes long. A nonce must
// not be used twice with one key, or GCM loses its protection; this function cannot notice that.
bool aead_seal(bspan key, bspan nonce, bspan aad, bspan plaintext, bytes &out) {
    if (key.size() != AEAD_KEY_LEN || nonce.size() != AEAD_NONCE_LEN) return false;
    std::unique_ptr<EVP_CIPHER_CTX, cipher_ctx_free> ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    out.assign(plaintext.size() + AEAD_TAG_LEN, 0);
    if (!ctx ||
        !EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key.data(), nonce.data()))
        return false;
    if (!aad.empty() && !EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), (int)aad.size()))
        return false;
    if (!plaintext.empty() &&
        !EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), (int)plaintext.size()))
        return false;
    // GCM puts out no further bytes here, but the tag can be read only after this call has
    // finished the computation.
    if (!EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &len)) return false;
    return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, AEAD_TAG_LEN,
                               out.data() + plaintext.size()) == 1;
}

// Splits off the last 16 bytes as the tag and decrypts the rest. Input of exactly 16 bytes is
// valid and gives an empty plaintext.
bool aead_open(bspan key, bspan nonce, bspan aad, bspan ciphertext, bytes &out) {
    if (key.size() != AEAD_KEY_LEN || nonce.size() != AEAD_NONCE_LEN ||
        ciphertext.size() < AEAD_TAG_LEN)
        return false;
    size_t body = ciphertext.size() - AEAD_TAG_LEN;
    std::unique_ptr<EVP_CIPHER_CTX, cipher_ctx_free> ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    out.assign(body, 0);
    if (!ctx ||
        !EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key.data(), nonce.data()))
        return false;
    if (!aad.empty() && !EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), (int)aad.size()))
        return false;
    if (body && !EVP_DecryptUpdate(ctx.get(), out.data(), &len, ciphertext.data(), (int)body))
        return false;
    // Copied because the ctrl call takes a non-const pointer, while the ciphertext span is const.
    uint8_t tag[AEAD_TAG_LEN];
    std::memcpy(tag, ciphertext.data() + body, AEAD_TAG_LEN);
    if (!EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, AEAD_TAG_LEN, tag)) return false;
    // The tag is compared here, after the plaintext has been produced, so a mismatch has to drop
    // what was already written to out.
    if (EVP_DecryptFinal_ex(ctx.get(), out.data() + body, &len) != 1) {
        out.clear();
        return false;
    }
    return true;
}

// Computes the public point as the scalar times the curve's generator, then stores both halves.
// The range check keeps out zero, which would give the point at infinity.
bool p256_from_private(bspan priv, p256_key &key) {
    if (!scalar_in_range(priv)) return false;
    std::unique_ptr<EC_GROUP, ec_group_free> group(
        EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    if (!group) return false;
    std::unique_ptr<BIGNUM, bn_free> d(BN_bin2bn(priv.data(), (int)priv.size(), nullptr));
    std::unique_ptr<EC_POINT, ec_point_free> point(EC_POINT_new(group.get()));
    if (!d || !point || !EC_POINT_mul(group.get(), point.get(), d.get(), nullptr, nullptr, nullptr))
        return false;
    key.pub.assign(P256_PUB_LEN, 0);
    if (EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, key.pub.data(),
                           key.pub.size(), nullptr) != P256_PUB_LEN)
        return false;
    key.priv.assign(priv.begin(), priv.end());
    return true;
}

// Draws until a scalar falls in range instead of reducing it, which would favour some values. A
// draw misses with a chance of about one in 2^32, so sixteen tries are ample.
bool p256_generate(p256_key &key) {
    bytes s(P256_PRIV_LEN);
    for (int tries = 0; tries < 16; tries++) {
        if (!random_fill(s.data(), s.size())) return false;
        if (scalar_in_range(s)) return p256_from_private(s, key);
    }
    return false;
}

// Same ikm, same key pair: candidates come from HKDF with a one-byte counter as info, and the
// first one in range wins. Counter 0 nearly always suffices.
bool p256_derive_key_pair(bspan ikm, p256_key &key) {
    bytes prk = labeled_extract(KEM_SUITE, {}, "dkp_prk", ikm);
    bytes candidate;
    for (int counter = 0; counter < 256; counter++) {
        uint8_t c = uint8_t(counter);
        if (!labeled_expand(KEM_SUITE, prk, "candidate", bspan(&c, 1), P256_PRIV_LEN, candidate))
            return false;
        if (scalar_in_range(candidate)) return p256_from_private(candidate, key);
    }
    return false;
}

// Checks the length before reading the first byte, then requires the uncompressed form and lets
// make_pkey decode the point.
bool p256_valid_public(bspan pub) {
    return pub.size() == P256_PUB_LEN && pub[0] == 0x04 && make_pkey({}, pub) != nullptr;
}

bool ecdsa_sign(const p256_key &key, bspan message, bytes &der_signature) {
    pkey_ptr pkey = make_pkey(key.priv, key.pub);
    std::unique_ptr<EVP_MD_CTX, md_ctx_free> md(EVP_MD_CTX_new());
    if (!pkey || !md ||
        EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) <= 0)
        return false;
    size_t len = 0;
    // With a null output this only reports the largest possible signature size.
    if (EVP_DigestSign(md.get(), nullptr, &len, message.data(), message.size()) <= 0) return false;
    der_signature.assign(len, 0);
    if (EVP_DigestSign(md.get(), der_signature.data(), &len, message.data(), message.size()) <= 0)
        return false;
    // DER integers vary in length, so the real signature is often shorter than the reported
    // maximum.
    der_signature.resize(len);
    return true;
}

bool ecdsa_verify(bspan pub, bspan message, bspan der_signature) {
    if (pub.size() != P256_PUB_LEN || der_signature.empty()) return false;
    pkey_ptr pkey = make_pkey({}, pub);
    std::unique_ptr<EVP_MD_CTX, md_ctx_free> md(EVP_MD_CTX_new());
    if (!pkey || !md ||
        EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) <= 0)
        return false;
    // Compared with 1 because errors can come back as negative numbers, which would count as true.
    return EVP_DigestVerify(md.get(), der_signature.data(), der_signature.size(), message.data(),
                            message.size()) == 1;
}

// Gives the 32-byte shared x-coordinate. Both setup functions go through here, so a peer key of
// the wrong length or off the curve stops them before any key is derived.
static bool p256_dh(const p256_key &own, bspan peer_pub, bytes &shared) {
    if (peer_pub.size() != P256_PUB_LEN) return false;
    pkey_ptr mine = make_pkey(own.priv, own.pub);
    pkey_ptr peer = make_pkey({}, peer_pub);
    if (!mine || !peer) return false;
    std::unique_ptr<EVP_PKEY_CTX, pkey_ctx_free> ctx(
        EVP_PKEY_CTX_new_from_pkey(nullptr, mine.get(), nullptr));
    size_t len = 0;
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
        EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) <= 0 ||
        EVP_PKEY_derive(ctx.get(), nullptr, &len) <= 0)
        return false;
    shared.assign(len, 0);
    if (EVP_PKEY_derive(ctx.get(), shared.data(), &len) <= 0) return false;
    shared.resize(len);
    return len == 32;
}

// Sender side: makes an ephemeral key, combines it with the recipient's public key and hands back
// the ephemeral public key as enc, which the recipient needs. The KEM context is enc then pk_r,
// 130 bytes.
bool hpke_setup_base_s(bspan pk_r, bspan info, bspan ikm_e, bytes &enc, hpke_context &ctx) {
    p256_key eph;
    bool ok = ikm_e.empty() ? p256_generate(eph) : p256_derive_key_pair(ikm_e, eph);
    bytes dh;
    if (!ok || !p256_dh(eph, pk_r, dh)) return false;
    enc = eph.pub;
    bytes kem_context = enc;
    append(kem_context, pk_r);
    bytes shared;
    return kem_extract_and_expand(dh, kem_context, shared) && key_schedule_base(shared, info, ctx);
}

// Recipient side, mirroring the sender: sk_r.priv with enc yields the same dh. The own public key
// must follow enc here in the same order, and must belong to the private scalar, or the two key
// schedules differ.
bool hpke_setup_base_r(bspan enc, const p256_key &sk_r, bspan info, hpke_context &ctx) {
    bytes dh;
    if (!p256_dh(sk_r, enc, dh)) return false;
    bytes kem_context(enc.begin(), enc.end());
    append(kem_context, sk_r.pub);
    bytes shared;
    return kem_extract_and_expand(dh, kem_context, shared) && key_schedule_base(shared, info, ctx);
}

// Uses the current sequence number for the nonce and advances it only on success. At the maximum
// it refuses, since one more step would wrap to 0 and repeat a nonce.
bool hpke_seal(hpke_context &ctx, bspan aad, bspan plaintext, bytes &out) {
    if (ctx.seq == UINT64_MAX) return false;
    if (!aead_seal(ctx.key, context_nonce(ctx), aad, plaintext, out)) return false;
    ctx.seq++;
    return true;
}

// A failed open leaves seq unchanged, so the message that was really due can still be opened. A
// skipped message cannot be jumped over.
bool hpke_open(hpke_context &ctx, bspan aad, bspan ciphertext, bytes &out) {
    if (ctx.seq == UINT64_MAX) return false;
    if (!aead_open(ctx.key, context_nonce(ctx), aad, ciphertext, out)) return false;
    ctx.seq++;
    return true;
}

// Derives extra secrets without touching seq, so it may be called between seals or opens. A length
// above 8160 fails in hkdf_expand.
bool hpke_export(const hpke_context &ctx, bspan exporter_context, size_t len, bytes &out) {
    return labeled_expand(HPKE_SUITE, ctx.exporter_secret, "sec", exporter_context, len, out);
}

// Makes a fresh context for one message, so each call has its own ephemeral key and uses sequence
// 0 once.
bool hpke_seal_base(bspan pk_r, bspan info, bspan aad, bspan plaintext, bytes &enc, bytes &ct) {
    hpke_context ctx;
    return hpke_setup_base_s(pk_r, info, {}, enc, ctx) && hpke_seal(ctx, aad, plaintext, ct);
}

bool hpke_open_base(const p256_key &sk_r, bspan enc, bspan info, bspan aad, bspan ct,
                    bytes &plaintext) {
    hpke_context ctx;
    return hpke_setup_base_r(enc, sk_r, info, ctx) && hpke_open(ctx, aad, ct, plaintext);
}

void mls_put_varint(bytes &out, size_t value) {
    if (value < 0x40) {
        out.push_back(uint8_t(value));
    } else if (value < 0x4000) {
        uint8_t b[2];
        vl_store_be16(b, uint16_t(0x4000 | value));
        out.insert(out.end(), b, b + 2);
    } else {
        uint8_t b[4];
        vl_store_be32(b, uint32_t(0x80000000u | value));
        out.insert(out.end(), b, b + 4);
    }
}

bool mls_expand_with_label(bspan secret, std::string_view label, bspan context, size_t len,
                           bytes &out) {
    static const char prefix[] = "MLS 1.0 ";
    bytes info(2);
    vl_store_be16(info.data(), uint16_t(len));
    mls_put_varint(info, sizeof(prefix) - 1 + label.size());
    append(info, as_span(prefix));
    append(info, as_span(label));
    mls_put_varint(info, context.size());
    append(info, context);
    return hkdf_expand(secret, info, len, out);
}

} // namespace vldave
