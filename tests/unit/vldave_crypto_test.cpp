#include "vldave/dave_crypto.h"

#include "test_hex.h"

#include <gtest/gtest.h>

#include <string>

using namespace vldave;

namespace {

// RFC 9180 appendix A.3: DHKEM(P-256, HKDF-SHA256), HKDF-SHA256, AES-128-GCM, base mode.
struct hpke_vector {
    // Seed of the sender's ephemeral pair. Passing it to the sender setup makes the encapsulated
    // key and the ciphertext repeatable, which is what lets them be compared with constants.
    const char *ikm_e = "4270e54ffd08d79d5928020af4686d8f6b7d35dbe470265f1f5aa22816ce860e";
    const char *sk_em = "4995788ef4b9d6132b249ce59a77281493eb39af373d236a1fe415cb0c2d7beb";
    const char *ikm_r = "668b37171f1072f3cf12ea8a236a45df23fc13b82af3609ad1e354f6ef817550";
    const char *sk_rm = "f3ce7fdae57e1a310d87f1ebbde6f328be0a99cdbcadf4d6589cf29de4b8ffd2";
    const char *pk_rm = "04fe8c19ce0905191ebc298a9245792531f26f0cece2460639e8bc39cb7f706a826a779b4c"
                        "f969b8a0e539c7f62fb3d30ad6aa8f80e30f1d128aafd68a2ce72ea0";
    const char *enc = "04a92719c6195d5085104f469a8b9814d5838ff72b60501e2c4466e5e67b325ac98536d7b6"
                      "1a1af4b78e5b7f951c0900be863c403ce65c9bfcb9382657222d18c4";
    const char *info = "4f6465206f6e2061204772656369616e2055726e";
    const char *pt = "4265617574792069732074727574682c20747275746820626561757479";
    const char *aad0 = "436f756e742d30";
    // 45 bytes for the 29 of pt: the ciphertext is followed by the 16-byte GCM tag.
    const char *ct0 = "5ad590bb8baa577f8619db35a36311226a896e7342a6d836d8b7bcd2f20b6c7f9076ac232e"
                      "3ab2523f39513434";
};

TEST(VldaveCrypto, HkdfMatchesRfc5869CaseOne) {
    bytes ikm(22, 0x0b);
    bytes salt = unhex<bytes>("000102030405060708090a0b0c");
    bytes info = unhex<bytes>("f0f1f2f3f4f5f6f7f8f9");
    bytes prk = hkdf_extract(salt, ikm);
    EXPECT_EQ(hex(prk), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
    bytes okm;
    ASSERT_TRUE(hkdf_expand(prk, info, 42, okm));
    EXPECT_EQ(hex(okm), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"
                        "34007208d5b887185865");
    EXPECT_FALSE(hkdf_expand(prk, info, 255 * 32 + 1, okm));
}

TEST(VldaveCrypto, HpkeDeriveKeyPairMatchesRfc9180) {
    hpke_vector v;
    p256_key e, r;
    ASSERT_TRUE(p256_derive_key_pair(unhex(v.ikm_e), e));
    EXPECT_EQ(hex(e.priv), v.sk_em);
    EXPECT_EQ(hex(e.pub), v.enc);
    ASSERT_TRUE(p256_derive_key_pair(unhex(v.ikm_r), r));
    EXPECT_EQ(hex(r.priv), v.sk_rm);
    EXPECT_EQ(hex(r.pub), v.pk_rm);
}

TEST(VldaveCrypto, HpkeBaseSealOpenAndExportMatchRfc9180) {
    hpke_vector v;
    bytes enc;
    hpke_context s;
    ASSERT_TRUE(hpke_setup_base_s(unhex(v.pk_rm), unhex(v.info), unhex(v.ikm_e), enc, s));
    EXPECT_EQ(hex(enc), v.enc);
    bytes ct;
    ASSERT_TRUE(hpke_seal(s, unhex(v.aad0), unhex(v.pt), ct));
    EXPECT_EQ(hex(ct), v.ct0);

    // The receiver's pair is rebuilt from the private scalar alone, so the public half compared
    // here is computed, not copied.
    p256_key r;
    ASSERT_TRUE(p256_from_private(unhex(v.sk_rm), r));
    EXPECT_EQ(hex(r.pub), v.pk_rm);
    hpke_context rc;
    ASSERT_TRUE(hpke_setup_base_r(enc, r, unhex(v.info), rc));
    bytes pt;
    ASSERT_TRUE(hpke_open(rc, unhex(v.aad0), ct, pt));
    EXPECT_EQ(hex(pt), v.pt);

    // Exporter values of the same vector.
    const struct {
        const char *context, *value;
    } exports[] = {
        {"", "5e9bc3d236e1911d95e65b576a8a86d478fb827e8bdfe77b741b289890490d4d"},
        {"00", "6cff87658931bda83dc857e6353efe4987a201b849658d9b047aab4cf216e796"},
        {"54657374436f6e74657874",
         "d8f1ea7942adbba7412c6d431c62d01371ea476b823eb697e1f6e6cae1dab85a"},
    };
    // The exports are taken after a message was opened. They still match because the exporter
    // secret is fixed at setup and does not depend on the message sequence.
    for (const auto &x : exports) {
        bytes out;
        ASSERT_TRUE(hpke_export(rc, unhex(x.context), 32, out));
        EXPECT_EQ(hex(out), x.value) << x.context;
    }
}

TEST(VldaveCrypto, HpkeSequenceAdvancesAndTamperingFails) {
    p256_key r;
    ASSERT_TRUE(p256_generate(r));
    bytes enc;
    hpke_context s;
    ASSERT_TRUE(hpke_setup_base_s(r.pub, as_span("info"), {}, enc, s));
    bytes c0, c1;
    ASSERT_TRUE(hpke_seal(s, {}, as_span("same"), c0));
    ASSERT_TRUE(hpke_seal(s, {}, as_span("same"), c1));
    // The sequence number goes into the nonce, so the same text sealed twice in one context must
    // give different bytes.
    EXPECT_NE(hex(c0), hex(c1));

    bytes pt;
    // The info enters the key schedule, so another info means another key. This one-shot call sets
    // up a new context at sequence 0, which is why it is tried on c0 and not on c1.
    EXPECT_FALSE(hpke_open_base(r, enc, as_span("other info"), {}, c0, pt));
    bytes bad = c0;
    bad[0] ^= 1;
    EXPECT_FALSE(hpke_open_base(r, enc, as_span("info"), {}, bad, pt));
    ASSERT_TRUE(hpke_open_base(r, enc, as_span("info"), {}, c0, pt));
    EXPECT_EQ(std::string(pt.begin(), pt.end()), "same");

    bytes off_curve = r.pub;
    // An uncompressed point is 0x04, 32 bytes of X and 32 of Y, so index 64 is the last byte of Y.
    // With X unchanged, the altered Y no longer satisfies the curve equation.
    off_curve[64] ^= 1;
    EXPECT_FALSE(hpke_seal_base(off_curve, {}, {}, as_span("x"), enc, c0));
    EXPECT_FALSE(p256_valid_public(off_curve));
    EXPECT_TRUE(p256_valid_public(r.pub));
}

TEST(VldaveCrypto, EcdsaSignVerify) {
    p256_key k, other;
    ASSERT_TRUE(p256_generate(k));
    ASSERT_TRUE(p256_generate(other));
    bytes sig;
    ASSERT_TRUE(ecdsa_sign(k, as_span("message"), sig));
    EXPECT_TRUE(ecdsa_verify(k.pub, as_span("message"), sig));
    EXPECT_FALSE(ecdsa_verify(k.pub, as_span("messagf"), sig));
    EXPECT_FALSE(ecdsa_verify(other.pub, as_span("message"), sig));
    sig.back() ^= 1;
    EXPECT_FALSE(ecdsa_verify(k.pub, as_span("message"), sig));
    EXPECT_FALSE(ecdsa_verify(k.pub, as_span("message"), {}));
}

TEST(VldaveCrypto, ScalarsOutsideTheGroupAreRejected) {
    // A private scalar must lie between 1 and the group order minus 1 and be 32 bytes long. Zero,
    // all 0xff (above the order) and 31 bytes each break one of these.
    EXPECT_FALSE(p256_from_private(bytes(32, 0), *std::make_unique<p256_key>()));
    p256_key k;
    EXPECT_FALSE(p256_from_private(bytes(32, 0xff), k));
    EXPECT_FALSE(p256_from_private(bytes(31, 1), k));
    bytes one(32, 0);
    one[31] = 1;
    ASSERT_TRUE(p256_from_private(one, k));
    // 1·G is the generator of P-256.
    EXPECT_EQ(hex(k.pub), "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
                          "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");
}

TEST(VldaveCrypto, MlsExpandWithLabelBuildsKdfLabel) {
    bytes secret(32, 7);
    bytes got, want;
    ASSERT_TRUE(mls_expand_with_label(secret, "key", unhex("00000005"), 16, got));
    // KDFLabel = u16 length, "MLS 1.0 key" with a one-byte length, context with one.
    bytes info = unhex<bytes>("0010");
    info.push_back(11);
    append(info, as_span("MLS 1.0 key"));
    append(info, unhex("0400000005"));
    ASSERT_TRUE(hkdf_expand(secret, info, 16, want));
    EXPECT_EQ(hex(got), hex(want));
}

} // namespace
