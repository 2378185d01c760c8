/*
 * Tests the MLS side from the bottom up: tree arithmetic and key schedule, then whole groups
 * through the C session API, then commit and welcome processing on bare group states. In the
 * session tests a gateway signs add and remove proposals, op_append wraps them, and a member
 * answers with a commit and perhaps a welcome, which split takes apart. Existing members must have
 * received the proposals before they process the commit; new ones join by the welcome.
 * expect_same_keys then compares the sender keys. The last tests check the reason given for a
 * refusal.
 */
#include "vldave/dave_frame.h"
#include "vldave/dave_mls.h"
#include "vldave/vldave.h"

#include "test_hex.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace vldave;

namespace {

// Tree of 8 leaves from RFC 9420's array layout:
//                 7
//         3               11
//     1       5       9       13
//   0   2   4   6   8  10  12  14
TEST(VldaveMls, TreeMath) {
    // Leaves have even numbers and level 0, and are their own left and right child. The level is
    // the number of trailing one bits: 11 is 1011 in binary, so level 2. Node 7 is the root of
    // this tree and is checked apart, without parent or sibling.
    const struct {
        uint32_t x, level, left, right, parent, sibling;
    } nodes[] = {
        {0, 0, 0, 0, 1, 2},    {2, 0, 2, 2, 1, 0},     {1, 1, 0, 2, 3, 5},
        {5, 1, 4, 6, 3, 1},    {3, 2, 1, 5, 7, 11},    {11, 2, 9, 13, 7, 3},
        {9, 1, 8, 10, 11, 13}, {13, 1, 12, 14, 11, 9}, {14, 0, 14, 14, 13, 12},
    };
    for (const auto &n : nodes) {
        EXPECT_EQ(tm_level(n.x), n.level) << n.x;
        EXPECT_EQ(tm_left(n.x), n.left) << n.x;
        EXPECT_EQ(tm_right(n.x), n.right) << n.x;
        EXPECT_EQ(tm_parent(n.x), n.parent) << n.x;
        EXPECT_EQ(tm_sibling(n.x), n.sibling) << n.x;
    }
    EXPECT_EQ(tm_level(7), 3u);
    EXPECT_EQ(tm_left(7), 3u);
    EXPECT_EQ(tm_right(7), 11u);
    // Pairs of leaf count and root: for a power of two the root is the count minus one.
    const uint32_t roots[][2] = {{1, 0}, {2, 1}, {4, 3}, {8, 7}, {16, 15}, {4096, 4095}};
    for (const auto &r : roots)
        EXPECT_EQ(tm_root(r[0]), r[1]) << r[0];
    // Arguments are a node and the number of leaves. The path leaves out the node itself and ends
    // with the root, so a tree of one leaf has an empty path.
    EXPECT_EQ(tm_direct_path(8, 8), (std::vector<uint32_t>{9, 11, 7}));
    EXPECT_EQ(tm_direct_path(6, 4), (std::vector<uint32_t>{5, 3}));
    EXPECT_TRUE(tm_direct_path(0, 1).empty());
}

// Key schedule test vector for cipher suite 2 from the MLS working group's
// interoperability vectors (two epochs chained through init_secret).
TEST(VldaveMls, KeyScheduleVectorSuite2) {
    const struct {
        const char *commit, *psk, *context, *joiner, *welcome, *init, *exporter, *authenticator,
            *confirmation, *membership, *export_value;
    } epochs[] = {
        {"e04dbb63f7c0d5c55f1776c3b49eccc9af78867cbe7bcdd304a80de44709aeb5",
         "c06caf92a60adfb4f25ef47a43ed312d32b9742a2039d8629c1b0c194ab942a3",
         "0001000210e8abd0b47a48f2affbc4e04bcad2f3b300000000000000002098d812e4ec3c7cb7432e313eef"
         "ca6c9fc59f74bdd0a560bb764d4194e3cb0bb120863179bb142b21eb8e5933e089be02f5f161dda4435a42"
         "18d108d49248ef3e8600",
         "4f15e098ad01f94c584feb44ef950925bae43f90b9d4894e844468f4c623fc30",
         "f5252979f1e337776c1459e80b85633b2ec31704d11fe4e7ec11e61f349ff645",
         "021751948afe84c42e4d2e04903ef275ed748fcacf19476d3caddf6edd64b3b8",
         "e7d2f0966fd62fc1468cda7b3f0c3fff3bf77e698bac48ef0df85e34bc18a820",
         "221c1cb71fae676dd665ad32b3b6c558dcbd92f88a2cb561af2dbc8734e3b553",
         "68ee7e38fc822ee57c8d899726c8e8bb2b00bd59ddf39b07605c92feec06449c",
         "56939312b4e5371936df85c0bae7e19fb73407fa993763dd9faf760718daa094",
         "52bc203148e5d2f397d9225b162e8d3103a1eafcab8b50734606b44e52619120"},
        {"b58fe81be2e5a465b28ed5eab06af8c0a0f2bf4efc4144161d30f85d124d60a1",
         "2d278d534e21788ea2d35a3902ce8f52fff91e0b043ce903c84e30ecfda5f918",
         "0001000210e8abd0b47a48f2affbc4e04bcad2f3b3000000000000000120c916a54273c4294120c238e5c4"
         "e374ee6fa6ebbb0e15dbb3e4790ff3f7cf6e6f20338e896432f343b1055735472d245a53bb4031182037d5"
         "0c707f5b70c929ccc000",
         "1d482c0400f9b026ad04e36c5682fc81e688125164cd5c322a005334339c1592",
         "5feef6ce787895a00e6f267092d718dd267e9ce608a710e72ef659f692c5e913",
         "91e9c7db24093d0a5ccbda2de0059e3c3e9db503175c7d094181d04c1a161c08",
         "971d8f0ba8f18acb36a2451e781334f3e0531b8e4e5d70df07f0853d13d662e8",
         "1f652dc03a307bd3636488414435701334fb799765ad2dd4efaa46af318aa20b",
         "c17da1074ccd2dc204f6c241c94cda095a69392c7c5afe45ef300ce84285a6fa",
         "82baabb3b8a24d27ec68010276aff7b43767feb61cb77adedc3c073742d0f580",
         "7bb7fdf7bd2d81b205c80f6df7b060d64f7d90fe1020c7d880368edc2621a3ff"},
    };
    bytes init = unhex<bytes>("ce747384701afcaf1b1b15a5ea7919291aefcefcc06373367f049ee09e12483e");
    for (const auto &e : epochs) {
        epoch_secrets es;
        // The commit secret and PSK come from the vector, while init is what the epoch before
        // produced.
        ASSERT_TRUE(key_schedule(init, unhex(e.commit), unhex(e.context), es, unhex(e.psk)));
        EXPECT_EQ(hex(es.joiner), e.joiner);
        EXPECT_EQ(hex(es.welcome), e.welcome);
        EXPECT_EQ(hex(es.init), e.init);
        EXPECT_EQ(hex(es.exporter), e.exporter);
        EXPECT_EQ(hex(es.authenticator), e.authenticator);
        EXPECT_EQ(hex(es.confirmation), e.confirmation);
        EXPECT_EQ(hex(es.membership), e.membership);
        // This revision of the vectors expands the exported secret with the
        // label "exporter"; the published protocol (and the implementation the
        // interoperation harness runs against) uses "exported", so only the
        // derivation around the label is checked here.
        bytes derived, exported;
        // Exporting takes two steps: a secret is derived from the exporter secret by label, then
        // expanded with the hash of the context to 32 bytes.
        ASSERT_TRUE(derive_secret(es.exporter, "exporter label", derived));
        ASSERT_TRUE(mls_expand_with_label(derived, "exporter", sha256(as_span("exporter context")),
                                          32, exported));
        EXPECT_EQ(hex(exported), e.export_value);
        // Takes the computed value, not the one from the table, so the second epoch also tests the
        // chaining.
        init = es.init;
    }
}

// --- a small voice gateway and members backed by the C API ----------------------------

constexpr uint64_t CHANNEL = 987654321098765432ull;

// Stands in for the voice server. The signing key is new for each object, but the group ID is the
// same channel number, so two gateways differ in nothing but their key. That is how the tests get
// a valid signature from the wrong sender.
struct gateway {
    p256_key key;
    bytes group_id;
    gateway() {
        EXPECT_TRUE(p256_generate(key));
        put_u64(group_id, CHANNEL);
    }
    bytes external_sender() const {
        bytes o;
        // Public key, credential type 1 (basic), then an identity of 8 bytes. The key and identity
        // carry a length prefix.
        put_vec(o, key.pub);
        put_u16(o, 1);
        bytes id;
        put_u64(id, 1);
        put_vec(o, id);
        return o;
    }
    // A signed external proposal as an MLSMessage; `ref` gets its ProposalRef.
    bytes proposal(uint64_t epoch, const bytes &body, bytes *ref = nullptr) const {
        bytes content;
        put_vec(content, group_id);
        put_u64(content, epoch);
        // Sender type 2 is an external sender and the u32 after it is its index in the group's
        // list, here 0. Then come empty authenticated data and content type 2, a proposal.
        put_u8(content, 2);
        put_u32(content, 0);
        put_vec(content, {});
        put_u8(content, 2);
        append(content, body);
        // The signature covers protocol version 1 and wire format 1 (public message) as well as
        // the content, though neither is part of the content itself.
        bytes tbs{0, 1, 0, 1};
        append(tbs, content);
        bytes sig;
        EXPECT_TRUE(sign_with_label(key, "FramedContentTBS", tbs, sig));
        // An external sender is not a member, so the message ends with the signature and has no
        // confirmation or membership tag.
        bytes msg{0, 1, 0, 1};
        append(msg, content);
        put_vec(msg, sig);
        if (ref) {
            // The reference is hashed over the wire format, content and signature, without the
            // protocol version that begins the message. Keeping the version in would give a
            // reference no commit contains.
            bytes auth{0, 1};
            append(auth, content);
            put_vec(auth, sig);
            *ref = ref_hash("MLS 1.0 Proposal Reference", auth);
        }
        return msg;
    }
    // Proposal type 1 is an add and carries the key package in its wire form.
    bytes add(uint64_t epoch, const bytes &kp, bytes *ref = nullptr) const {
        bytes body{0, 1};
        append(body, kp);
        return proposal(epoch, body, ref);
    }
    // Proposal type 3 is a remove. It names a leaf index, not a node number or a user ID: leaf 2
    // is node 4 of the tree.
    bytes remove(uint64_t epoch, uint32_t leaf) const {
        bytes body{0, 3};
        put_u32(body, leaf);
        return proposal(epoch, body);
    }
};

// The leading 0 selects append, where 1 selects revoke. The messages follow one after the other
// under a single length prefix, without a count.
bytes op_append(const std::vector<bytes> &messages) {
    bytes all, o{0};
    for (const auto &m : messages)
        append(all, m);
    put_vec(o, all);
    return o;
}

// One participant with its own session. The session handle is destroyed with the member, so
// members are kept in place or behind a unique_ptr, not copied.
struct member {
    std::string uid;
    void *s = nullptr;
    bytes kp;
    member(std::string id, const gateway &gw) : uid(std::move(id)) {
        s = daveSessionCreate(nullptr, nullptr, nullptr, nullptr);
        // The key package is fetched last, once the session has a user ID and an external sender.
        // It is copied into kp before the library's buffer is freed.
        daveSessionInit(s, 1, CHANNEL, uid.c_str());
        bytes es = gw.external_sender();
        daveSessionSetExternalSender(s, es.data(), es.size());
        uint8_t *out = nullptr;
        size_t n = 0;
        daveSessionGetMarshalledKeyPackage(s, &out, &n);
        EXPECT_TRUE(out && n);
        kp.assign(out, out + n);
        daveFree(out);
    }
    ~member() { daveSessionDestroy(s); }
    bytes proposals(const bytes &op, const std::vector<std::string> &recognized) {
        // Holds pointers into the caller's strings, good for the length of this call.
        std::vector<const char *> ids;
        for (const auto &r : recognized)
            ids.push_back(r.c_str());
        uint8_t *out = nullptr;
        size_t n = 0;
        daveSessionProcessProposals(s, op.data(), op.size(), ids.data(), ids.size(), &out, &n);
        // An empty result means that the session had nothing to commit, or refused the proposals.
        bytes b(out, out + n);
        daveFree(out);
        return b;
    }
    // "ok", "failed", "ignored" or "null".
    std::string commit(bspan c) {
        void *r = daveSessionProcessCommit(s, c.data(), c.size());
        // Failed is asked before ignored, so a result is reported as "ignored" only when it has
        // not failed.
        std::string out = !r                             ? "null"
                          : daveCommitResultIsFailed(r)  ? "failed"
                          : daveCommitResultIsIgnored(r) ? "ignored"
                                                         : "ok";
        daveCommitResultDestroy(r);
        return out;
    }
    bool welcome(bspan w, const std::vector<std::string> &recognized) {
        std::vector<const char *> ids;
        for (const auto &r : recognized)
            ids.push_back(r.c_str());
        void *r = daveSessionProcessWelcome(s, w.data(), w.size(), ids.data(), ids.size());
        daveWelcomeResultDestroy(r);
        return r != nullptr;
    }
    // Returns the base secret from which this member derives the keys of sender who, or empty
    // bytes if the session has no ratchet for it.
    bytes ratchet_of(const std::string &who) {
        auto *r = static_cast<key_ratchet *>(daveSessionGetKeyRatchet(s, who.c_str()));
        bytes b = r ? r->base_secret : bytes{};
        daveKeyRatchetDestroy(r);
        return b;
    }
};

// A session returns the commit with the welcome right behind it and no length between them, so the
// parser has to say where the commit ends. With nothing added to the group, welcome comes out
// empty. A failed assertion leaves this function but not the test, and both outputs then keep
// their old contents.
void split(const bytes &out, bytes &commit, bytes &welcome) {
    public_message m;
    size_t used = 0;
    ASSERT_TRUE(parse_public_message(out, m, &used));
    commit.assign(out.begin(), out.begin() + used);
    welcome.assign(out.begin() + used, out.end());
}

// All members derive the same sender key for everyone.
void expect_same_keys(const std::vector<member *> &ms) {
    for (auto *who : ms) {
        bytes first = ms[0]->ratchet_of(who->uid);
        // Without the size check, members that have no keys at all would count as agreeing.
        ASSERT_EQ(first.size(), 16u);
        for (auto *m : ms)
            EXPECT_EQ(m->ratchet_of(who->uid), first) << m->uid << " for " << who->uid;
    }
}

// A group of three in epoch 1, with a at leaf 0, b at leaf 1 and c at leaf 2. gw stands first
// because the members read its external sender while they are constructed. User 1004 is recognised
// from the start, so that tests can add it later.
struct formed_group {
    gateway gw;
    member a{"1001", gw}, b{"1002", gw}, c{"1003", gw};
    std::vector<std::string> ids{"1001", "1002", "1003", "1004"};
    formed_group() {
        EXPECT_EQ(a.ratchet_of("1001").size(), 0u) << "no keys before the group exists";
        // Proposals are signed for epoch 0, the epoch of a group that has just been created. The
        // commit moves it to epoch 1, which later proposals have to name.
        bytes out = a.proposals(op_append({gw.add(0, b.kp), gw.add(0, c.kp)}), ids), commit,
              welcome;
        split(out, commit, welcome);
        EXPECT_FALSE(welcome.empty());
        EXPECT_EQ(b.commit(commit), "ignored") << "not yet a member";
        // The committer does not advance by making a commit: it has to process its own like the
        // others.
        EXPECT_EQ(a.commit(commit), "ok");
        EXPECT_TRUE(b.welcome(welcome, ids));
        EXPECT_TRUE(c.welcome(welcome, ids));
    }
};

TEST(VldaveMls, GroupFormsAddsAndRemoves) {
    formed_group g;
    expect_same_keys({&g.a, &g.b, &g.c});

    // b commits an addition (no path); a and c process it, d joins.
    member d("1004", g.gw);
    bytes add = g.gw.add(1, d.kp);
    // Each session that receives the proposal offers a commit of its own. The one from a is
    // dropped and b's is delivered to all, a included.
    bytes out_a = g.a.proposals(op_append({add}), g.ids);
    bytes out_b = g.b.proposals(op_append({add}), g.ids), commit, welcome;
    // The output is not needed, but the call is: the commit names the proposal by reference, and c
    // must have it queued to resolve that.
    g.c.proposals(op_append({add}), g.ids);
    ASSERT_FALSE(out_a.empty());
    split(out_b, commit, welcome);
    EXPECT_EQ(g.a.commit(commit), "ok");
    EXPECT_EQ(g.b.commit(commit), "ok");
    EXPECT_EQ(g.c.commit(commit), "ok");
    ASSERT_TRUE(d.welcome(welcome, g.ids));
    expect_same_keys({&g.a, &g.b, &g.c, &d});

    // d removes c (leaf 2) with an UpdatePath; the others decrypt its path.
    bytes old_c_key = g.a.ratchet_of("1003");
    // Epoch 2, after the addition, and leaf 2, which is c.
    bytes rm = g.gw.remove(2, 2);
    split(d.proposals(op_append({rm}), g.ids), commit, welcome);
    EXPECT_TRUE(welcome.empty());
    public_message m;
    ASSERT_TRUE(parse_public_message(commit, m));
    EXPECT_TRUE(m.content.com.has_path);
    g.a.proposals(op_append({rm}), g.ids);
    g.b.proposals(op_append({rm}), g.ids);
    EXPECT_EQ(g.a.commit(commit), "ok");
    EXPECT_EQ(g.b.commit(commit), "ok");
    EXPECT_EQ(d.commit(commit), "ok");
    expect_same_keys({&g.a, &g.b, &d});
    // The ratchet is derived from the sender's ID and the epoch's secrets, so a still gets one for
    // the user who has left, but not the one c holds.
    EXPECT_NE(g.a.ratchet_of("1003"), old_c_key);
    EXPECT_EQ(g.c.ratchet_of("1003"), old_c_key) << "the removed member stays behind";

    // Frames of the new epoch pass between the remaining members.
    key_ratchet *ra = static_cast<key_ratchet *>(daveSessionGetKeyRatchet(d.s, "1004"));
    // d encrypts with its own sender key; a decrypts with the key it derived for d by itself.
    key_ratchet *rb = static_cast<key_ratchet *>(daveSessionGetKeyRatchet(g.a.s, "1004"));
    void *enc = daveEncryptorCreate(), *dec = daveDecryptorCreate();
    daveEncryptorSetKeyRatchet(enc, ra);
    daveDecryptorTransitionToKeyRatchet(dec, rb);
    daveKeyRatchetDestroy(ra);
    daveKeyRatchetDestroy(rb);
    uint8_t frame[60] = {1, 2, 3}, sealed[100], plain[100];
    size_t n = 0, p = 0;
    ASSERT_EQ(daveEncryptorEncrypt(enc, DAVE_MEDIA_AUDIO, 1, frame, 60, sealed, sizeof sealed, &n),
              0);
    ASSERT_EQ(daveDecryptorDecrypt(dec, DAVE_MEDIA_AUDIO, sealed, n, plain, sizeof plain, &p), 0);
    EXPECT_EQ(p, 60u);
    EXPECT_EQ(std::memcmp(plain, frame, 60), 0);
    daveEncryptorDestroy(enc);
    daveDecryptorDestroy(dec);
}

// Path secrets reach members through a parent node's key as well as through
// leaves: after a's path sets nodes 1, 3 and 7 of an eight-leaf tree, e's
// removal of d encrypts to the resolution of node 3, which is node 1 (held by
// a and b) and c's leaf.
TEST(VldaveMls, PathSecretThroughParentNode) {
    gateway gw;
    std::vector<std::unique_ptr<member>> m;
    std::vector<std::string> ids;
    // Members are added in order, so the index in m is also the leaf index, which remove relies
    // on.
    for (int i = 0; i < 6; i++) {
        ids.push_back(std::to_string(2001 + i));
        m.push_back(std::make_unique<member>(ids.back(), gw));
    }
    std::vector<bytes> adds;
    for (int i = 1; i < 6; i++)
        adds.push_back(gw.add(0, m[i]->kp));
    bytes commit, welcome;
    split(m[0]->proposals(op_append(adds), ids), commit, welcome);
    ASSERT_EQ(m[0]->commit(commit), "ok");
    for (int i = 1; i < 6; i++)
        ASSERT_TRUE(m[i]->welcome(welcome, ids));

    // The committer first gets the proposal and answers with a commit, then processes it; the
    // others get the proposal before the commit. epoch is the one the group is in before the
    // removal.
    auto remove = [&](int committer, uint64_t epoch, uint32_t leaf, std::vector<int> others) {
        bytes rm = gw.remove(epoch, leaf);
        split(m[committer]->proposals(op_append({rm}), ids), commit, welcome);
        EXPECT_TRUE(welcome.empty());
        EXPECT_EQ(m[committer]->commit(commit), "ok");
        for (int o : others) {
            m[o]->proposals(op_append({rm}), ids);
            EXPECT_EQ(m[o]->commit(commit), "ok") << "member " << o;
        }
    };
    // The first member removes leaf 5 in epoch 1, which gives nodes 1, 3 and 7 new keys.
    remove(0, 1, 5, {1, 2, 3, 4});
    // Removing leaf 3 blanks its path, nodes 5, 3 and 7, but leaves node 1 filled. Members 0 and 1
    // therefore need the private key of node 1 to read the path secret, and member 2 its leaf key.
    remove(4, 2, 3, {0, 1, 2});
    expect_same_keys({m[0].get(), m[1].get(), m[2].get(), m[4].get()});
}

// Trees built by commits with and without paths stay parent-hash valid; a
// changed parent hash or node key is caught.
TEST(VldaveMls, ParentHashValidity) {
    member_identity a, b, c;
    ASSERT_TRUE(member_identity_create(1, a) && member_identity_create(2, b) &&
                member_identity_create(3, c));
    gateway gw;
    group_state g0, g1, g2;
    ASSERT_TRUE(group_create(a, gw.group_id, gw.external_sender(), g0));
    std::vector<queued_proposal> q(2);
    p256_key init;
    for (int i = 0; i < 2; i++) {
        // No gateway is involved at this level, so the references are made up. They just have to
        // differ, because the commit refers to proposals by them.
        q[i].ref = bytes(32, uint8_t(i));
        q[i].prop.type = PROPOSAL_ADD;
        // init is overwritten in each round: nobody joins by the welcome here, so its private keys
        // are not needed.
        ASSERT_TRUE(key_package_create(i ? c : b, q[i].prop.add, init));
    }
    bytes commit, welcome;
    ASSERT_TRUE(commit_create(g0, a, q, commit, welcome, g1));
    EXPECT_TRUE(tree_parent_hashes_valid(g1.tree));
    std::vector<queued_proposal> rm(1);
    rm[0].ref = bytes(32, 9);
    rm[0].prop.type = PROPOSAL_REMOVE;
    rm[0].prop.removed = 2;
    ASSERT_TRUE(commit_create(g1, a, rm, commit, welcome, g2));
    // Three leaves need a tree of width four, which is 7 nodes. Without leaf 2 the right half is
    // empty and is cut off, leaving 3 nodes with node 1 as the root.
    ASSERT_EQ(g2.tree.nodes.size(), 3u) << "truncated to two leaves";
    ASSERT_EQ(g2.tree.nodes[1].type, node_type::parent);
    EXPECT_TRUE(tree_parent_hashes_valid(g2.tree));
    ratchet_tree bad = g2.tree;
    // The leaf of a carries a hash over its parent node, and that hash covers the parent's own
    // parent_hash field. Changing the field leaves the leaf's value no longer matching.
    bad.nodes[1].parent.parent_hash = bytes(32, 0);
    EXPECT_FALSE(tree_parent_hashes_valid(bad));
    bad = g2.tree;
    // A well-formed key, namely b's leaf key, in the wrong place, so it is the hash that fails and
    // not the parsing of the key.
    bad.nodes[1].parent.encryption_key = g1.tree.nodes[2].leaf.encryption_key;
    EXPECT_FALSE(tree_parent_hashes_valid(bad));
}

TEST(VldaveMls, BadCommitLeavesStateIntact) {
    formed_group g;
    member d("1004", g.gw);
    bytes add = g.gw.add(1, d.kp);
    g.a.proposals(op_append({add}), g.ids);
    bytes commit, welcome;
    // b's commit is the one to be tampered with, while a is the member that checks it in epoch 1.
    split(g.b.proposals(op_append({add}), g.ids), commit, welcome);
    bytes before = g.a.ratchet_of("1001");

    // The positions fall in the group ID (5), the sender's leaf index (24), the middle, the
    // confirmation tag (40 from the end) and the membership tag (last byte). Each tag takes 33
    // bytes with its length.
    for (size_t pos :
         {size_t(5), size_t(24), commit.size() / 2, commit.size() - 40, commit.size() - 1}) {
        bytes t = commit;
        t[pos] ^= 0x01;
        EXPECT_EQ(g.a.commit(t), "failed") << "tampered byte " << pos;
    }
    EXPECT_EQ(g.a.commit(bspan(commit.data(), commit.size() - 1)), "failed");
    EXPECT_EQ(g.a.commit(bspan(commit.data(), 0)), "failed");
    // After seven refused commits a must still have the keys of its epoch.
    EXPECT_EQ(g.a.ratchet_of("1001"), before);

    bytes bad_welcome = welcome;
    bad_welcome[bad_welcome.size() - 3] ^= 0x01;
    EXPECT_FALSE(d.welcome(bad_welcome, g.ids));
    EXPECT_FALSE(d.welcome(welcome, {"1001", "1002", "1004"})) << "member 1003 is not recognised";
    gateway elsewhere;
    bytes other_sender = elsewhere.external_sender(), own_sender = g.gw.external_sender();
    // The same welcome is tried under another external sender, and the right one is put back
    // afterwards because d still has to join.
    daveSessionSetExternalSender(d.s, other_sender.data(), other_sender.size());
    EXPECT_FALSE(d.welcome(welcome, g.ids)) << "the group answers to another external sender";
    daveSessionSetExternalSender(d.s, own_sender.data(), own_sender.size());

    EXPECT_EQ(g.a.commit(commit), "ok");
    EXPECT_EQ(g.b.commit(commit), "ok");
    // The refused attempts must not have used up d's key package, or this welcome could no longer
    // be opened.
    ASSERT_TRUE(d.welcome(welcome, g.ids));
    expect_same_keys({&g.a, &g.b, &d});
    // A commit that a has already applied is ignored rather than failed, so receiving one twice
    // does no harm to the session.
    EXPECT_EQ(g.a.commit(commit), "ignored") << "a commit of a past epoch";
}

TEST(VldaveMls, BadProposalsAreRefusedAndQueueKept) {
    formed_group g;
    member d("1004", g.gw), e("1005", g.gw);
    gateway other;
    bytes good = g.gw.add(1, d.kp);
    // The other gateway has the same group ID and signs for the right epoch; its key is the one
    // thing wrong.
    bytes forged = other.add(1, e.kp);
    bytes bad_sig = g.gw.add(1, e.kp);
    bad_sig[bad_sig.size() - 5] ^= 1;
    bytes stale = g.gw.add(0, e.kp);
    std::vector<std::string> with_e = g.ids;
    // User 1005 is recognised in the next three checks, so that the refusal comes from signature
    // or epoch and not from the user.
    with_e.push_back("1005");
    EXPECT_TRUE(g.a.proposals(op_append({forged}), with_e).empty()) << "unknown external sender";
    EXPECT_TRUE(g.a.proposals(op_append({bad_sig}), with_e).empty());
    EXPECT_TRUE(g.a.proposals(op_append({stale}), with_e).empty()) << "wrong epoch";
    EXPECT_TRUE(g.a.proposals(op_append({g.gw.add(1, e.kp)}), g.ids).empty())
        << "unrecognised user";
    EXPECT_TRUE(g.a.proposals(op_append({g.gw.remove(1, 7)}), g.ids).empty()) << "no such leaf";
    // A revoke whose list is said to hold 33 bytes and whose reference is said to hold 32, with
    // none of them present.
    EXPECT_TRUE(g.a.proposals(bytes{1, 0x21, 0x20}, g.ids).empty()) << "malformed revoke";
    bytes unknown_ref{1, 33, 32};
    // Operation, list length 33, reference length 32 and 32 bytes of reference make 35, so this
    // revoke is well formed but names nothing in the queue.
    unknown_ref.resize(35, 0xAB);
    EXPECT_TRUE(g.a.proposals(unknown_ref, g.ids).empty()) << "revoking what was never proposed";
    // Neither append nor revoke.
    EXPECT_TRUE(g.a.proposals(bytes{7, 0}, g.ids).empty());

    bytes ref;
    bytes good2 = g.gw.add(1, d.kp, &ref);
    bytes out = g.a.proposals(op_append({good2}), g.ids), commit, welcome;
    split(out, commit, welcome);
    public_message m;
    ASSERT_TRUE(parse_public_message(commit, m));
    // The size shows that none of the refused proposals above was left in the queue.
    ASSERT_EQ(m.content.com.refs.size(), 1u) << "only the valid proposal is queued";
    EXPECT_EQ(m.content.com.refs[0], ref);

    // A revoke is 1 followed by a list of references, with a length prefix on each reference and
    // another on the whole list.
    bytes revoke{1};
    bytes refs;
    put_vec(refs, ref);
    put_vec(revoke, refs);
    EXPECT_TRUE(g.a.proposals(revoke, g.ids).empty()) << "nothing left to commit";
}

TEST(VldaveMls, ParsersRejectEveryTruncation) {
    formed_group g;
    member d("1004", g.gw);
    bytes add = g.gw.add(1, d.kp);
    bytes commit, welcome;
    split(g.a.proposals(op_append({add}), g.ids), commit, welcome);
    // Each shorter prefix has to be refused, starting with the empty one. Bytes after a complete
    // message are another matter: split depends on the parser accepting those.
    for (size_t n = 0; n < commit.size(); n++) {
        public_message m;
        EXPECT_FALSE(parse_public_message(bspan(commit.data(), n), m)) << n;
    }
    for (size_t n = 0; n < d.kp.size(); n++) {
        key_package kp;
        EXPECT_FALSE(parse_key_package(bspan(d.kp.data(), n), kp)) << n;
    }
    for (size_t n = 0; n < welcome.size(); n++) {
        // Needs the word struct because the local variable welcome hides the type of that name.
        struct welcome w;
        EXPECT_FALSE(parse_welcome(bspan(welcome.data(), n), w)) << n;
    }
    key_package kp;
    ASSERT_TRUE(parse_key_package(d.kp, kp));
    EXPECT_TRUE(validate_key_package(kp));
    // The change touches the stored wire bytes and none of the parsed fields, so it is caught only
    // if validation works on those bytes.
    kp.wire[kp.wire.size() - 80] ^= 1;
    EXPECT_FALSE(validate_key_package(kp));
}

TEST(VldaveMls, SessionRefusesUseBeforeSetup) {
    void *s = daveSessionCreate(nullptr, nullptr, nullptr, nullptr);
    // Both outputs start with values that are neither null nor zero, so the call is seen to clear
    // them.
    uint8_t *out = reinterpret_cast<uint8_t *>(1);
    size_t n = 1;
    daveSessionGetMarshalledKeyPackage(s, &out, &n);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(n, 0u);
    // A user ID that is not a number leaves the session without a key package.
    daveSessionInit(s, 1, CHANNEL, "not a number");
    daveSessionGetMarshalledKeyPackage(s, &out, &n);
    EXPECT_EQ(n, 0u);
    daveSessionInit(s, 1, CHANNEL, "42");
    // An append with an empty list: well formed, but it proposes nothing.
    const uint8_t op[] = {0, 0};
    daveSessionProcessProposals(s, op, sizeof op, nullptr, 0, &out, &n);
    EXPECT_EQ(n, 0u) << "no group without an external sender";
    // With no group the commit gives a failed result object, which has to be destroyed. A welcome
    // and a key ratchet give a plain null instead.
    void *r = daveSessionProcessCommit(s, nullptr, 0);
    EXPECT_TRUE(daveCommitResultIsFailed(r));
    daveCommitResultDestroy(r);
    EXPECT_EQ(daveSessionProcessWelcome(s, op, sizeof op, nullptr, 0), nullptr);
    EXPECT_EQ(daveSessionGetKeyRatchet(s, "42"), nullptr);
    // The lengths add up, but the key is 2 bytes long and so cannot be a P-256 point. The session
    // still has no group afterwards.
    const uint8_t bad_sender[] = {0x02, 0x04, 0x01, 0x00, 0x01, 0x00};
    daveSessionSetExternalSender(s, bad_sender, sizeof bad_sender);
    daveSessionProcessProposals(s, op, sizeof op, nullptr, 0, &out, &n);
    EXPECT_EQ(n, 0u);
    daveSessionDestroy(s);
}

// --- which check refused a commit or a welcome ---------------------------------------

// Group states of two members without the session around them: a formed the
// group and added b, b joined by the welcome. a's next commit adds c; b is
// the one who checks it.
struct two_members {
    // Both states stand at epoch 1, a at leaf 0 and b at leaf 1. commit would lead to epoch 2 but
    // is applied to neither, so a test can process it against gb as often as it likes.
    gateway gw;
    member_identity a, b, c;
    group_state ga, gb;
    join_secrets b_join;
    bytes welcome; // the one b joined by
    std::vector<queued_proposal> queue = std::vector<queued_proposal>(1);
    public_message commit; // a's commit adding c, as b parses it

    two_members() {
        EXPECT_TRUE(member_identity_create(1, a) && member_identity_create(2, b) &&
                    member_identity_create(3, c));
        group_state g0;
        EXPECT_TRUE(group_create(a, gw.group_id, gw.external_sender(), g0));
        std::vector<queued_proposal> add_b(1);
        add_b[0].ref = bytes(32, 1);
        add_b[0].prop.type = PROPOSAL_ADD;
        EXPECT_TRUE(key_package_create(b, add_b[0].prop.add, b_join.init_key));
        // What b needs to open the welcome: its key package, the private init key and the
        // reference by which the welcome finds its entry.
        b_join.kp = add_b[0].prop.add;
        b_join.key_package_ref = ref_hash("MLS 1.0 KeyPackage Reference", b_join.kp.wire);
        bytes wire;
        EXPECT_TRUE(commit_create(g0, a, add_b, wire, welcome, ga));
        // The list names the users b accepts as members and has to include both a and b.
        EXPECT_TRUE(welcome_process(welcome, {b_join}, b, gw.group_id, {1, 2}, gb));

        queue[0].ref = bytes(32, 2);
        queue[0].prop.type = PROPOSAL_ADD;
        p256_key init;
        EXPECT_TRUE(key_package_create(c, queue[0].prop.add, init));
        bytes unused_welcome;
        group_state ga_next;
        // ga_next and the welcome for c are thrown away; the tests need just the commit as b would
        // receive it.
        EXPECT_TRUE(commit_create(ga, a, queue, wire, unused_welcome, ga_next));
        EXPECT_TRUE(parse_public_message(wire, commit));
    }

    // A new membership tag over the message as it now stands, as a member of
    // the epoch (who holds the membership key but not the sender's signing
    // key) could make.
    void retag(public_message &m) const {
        // The tag binds the message to an epoch, so the context is built from b's current state,
        // before the commit takes effect.
        group_context gc;
        gc.group_id = gb.group_id;
        gc.epoch = gb.epoch;
        gc.tree_hash = tree_hash(gb.tree);
        gc.confirmed_transcript_hash = gb.confirmed_transcript_hash;
        gc.extensions = gb.extensions;
        bytes tbm{0, 1, 0, 1};
        // Uses the content as received, not the parsed fields. A changed field such as the epoch
        // would therefore not reach the tag, while a changed signature or confirmation tag does.
        append(tbm, m.content.wire);
        append(tbm, serialize_group_context(gc));
        put_vec(tbm, m.signature);
        put_vec(tbm, m.confirmation_tag);
        m.membership_tag = hmac_sha256(gb.membership_key, tbm);
    }
};

TEST(VldaveMls, CommitRefusalNamesTheCheck) {
    two_members f;
    group_state next;
    const char *why = nullptr;
    // The untouched commit has to pass first, so that each refusal below is due to the edit. The
    // result goes to next and f.gb stays as it was.
    ASSERT_TRUE(commit_process(f.gb, f.commit, f.queue, next, &why)) << why;
    ASSERT_EQ(next.epoch, f.gb.epoch + 1);

    using edit = std::function<void(public_message &, std::vector<queued_proposal> &)>;
    const struct {
        const char *name;
        edit change;
        std::string why;
    } cases[] = {
        {"wrong epoch", [](auto &m, auto &) { m.content.epoch++; }, "epoch mismatch"},
        {"wrong group", [](auto &m, auto &) { m.content.group_id[0] ^= 1; }, "wrong group id"},
        {"own leaf as sender", [](auto &m, auto &) { m.content.sender_index = 1; },
         "sender is this member"},
        {"empty sender leaf", [](auto &m, auto &) { m.content.sender_index = 3; },
         "sender leaf is empty"},
        {"tampered tag", [](auto &m, auto &) { m.membership_tag[0] ^= 1; },
         "membership tag mismatch"},
        {"bad signature",
         [&](auto &m, auto &) {
             // The membership tag covers the signature. Without a new tag the commit would be
             // refused for the tag, and the signature check would not be reached.
             m.signature[m.signature.size() - 1] ^= 1;
             f.retag(m);
         },
         "bad signature"},
        {"proposal never received", [](auto &, auto &q) { q.clear(); },
         "unknown proposal reference"},
        {"bad confirmation",
         [&](auto &m, auto &) {
             // The confirmation tag is covered by the membership tag as well, so it needs the same
             // step.
             m.confirmation_tag[0] ^= 1;
             f.retag(m);
         },
         "confirmation tag mismatch"},
    };
    for (const auto &c : cases) {
        // Each case edits fresh copies, so changes do not add up from one to the next.
        public_message m = f.commit;
        std::vector<queued_proposal> queue = f.queue;
        c.change(m, queue);
        why = nullptr;
        EXPECT_FALSE(commit_process(f.gb, m, queue, next, &why)) << c.name;
        // The substitute text is there because a std::string must not be built from a null
        // pointer.
        EXPECT_EQ(std::string(why ? why : "(none)"), c.why) << c.name;
    }
}

TEST(VldaveMls, WelcomeRefusalNamesTheCheck) {
    two_members f;
    bytes other_group;
    put_u64(other_group, CHANNEL + 1);
    join_secrets stranger;
    // A second key package for c, made after the welcome and therefore not named in it.
    ASSERT_TRUE(key_package_create(f.c, stranger.kp, stranger.init_key));
    stranger.key_package_ref = ref_hash("MLS 1.0 KeyPackage Reference", stranger.kp.wire);
    bytes tampered = f.welcome;
    // The last byte belongs to the encrypted group info. MLS uses that ciphertext as context when
    // it encrypts the group secrets, so the damage shows up one step earlier, as group secrets
    // that do not decrypt.
    tampered[tampered.size() - 1] ^= 1;

    const struct {
        const char *name;
        bytes welcome;
        join_secrets join;
        bytes group_id;
        std::vector<uint64_t> recognized;
        std::string why;
    } cases[] = {
        {"truncated",
         bytes(f.welcome.begin(), f.welcome.end() - 1),
         f.b_join,
         f.gw.group_id,
         {1, 2},
         "unreadable welcome"},
        {"for someone else", f.welcome, stranger, f.gw.group_id, {1, 2}, "no matching key package"},
        {"tampered group info",
         tampered,
         f.b_join,
         f.gw.group_id,
         {1, 2},
         "group secrets do not decrypt"},
        {"another call's group", f.welcome, f.b_join, other_group, {1, 2}, "wrong group id"},
        {"creator not recognised", f.welcome, f.b_join, f.gw.group_id, {2}, "unrecognised member"},
    };
    // Each case changes one input against the call that let b join, and starts from an empty
    // state.
    for (const auto &c : cases) {
        group_state g;
        const char *why = nullptr;
        EXPECT_FALSE(welcome_process(c.welcome, {c.join}, f.b, c.group_id, c.recognized, g, &why))
            << c.name;
        EXPECT_EQ(std::string(why ? why : "(none)"), c.why) << c.name;
    }
}

// The library's log sink, collecting messages while alive.
struct dave_log_lines {
    // Static because the sink is a plain function pointer: the lambda cannot capture the object.
    // All instances share this list, so one should be alive at a time.
    static std::vector<std::string> &lines() {
        static std::vector<std::string> l;
        return l;
    }
    dave_log_lines() {
        // Drops the lines an earlier instance collected, which would otherwise satisfy has.
        lines().clear();
        daveSetLogSinkCallback(
            [](int, const char *, int, const char *message) { lines().emplace_back(message); });
    }
    ~dave_log_lines() { daveSetLogSinkCallback(nullptr); }
    bool has(const std::string &line) const {
        for (const auto &l : lines())
            if (l == line) return true;
        return false;
    }
};

// The session's failure line keeps its old text and adds the check.
TEST(VldaveMls, SessionLogsWhichCheckFailed) {
    formed_group g;
    member d("1004", g.gw);
    bytes add = g.gw.add(1, d.kp);
    g.a.proposals(op_append({add}), g.ids);
    bytes commit, welcome;
    split(g.b.proposals(op_append({add}), g.ids), commit, welcome);
    // MLSMessage: version, wire format, group ID (length byte, 8 bytes), epoch.
    const size_t group_id_last = 12, epoch_last = 20;
    // Two bytes of version and two of wire format put the length at 4, the group ID at 5 to 12 and
    // the epoch at 13 to 20. Adding 1 to the last byte turns epoch 1 into 2.
    bytes next_epoch = commit, other_group = commit, bad_tag = commit;
    next_epoch[epoch_last] += 1;
    other_group[group_id_last] ^= 1;
    bad_tag[bad_tag.size() - 1] ^= 1;

    const struct {
        const char *name;
        bytes commit;
        std::string line;
    } cases[] = {
        {"truncated", bytes(commit.begin(), commit.end() - 1),
         "malformed commit: unreadable message"},
        {"another group", other_group, "malformed commit: wrong group id"},
        {"a later epoch", next_epoch, "commit rejected: epoch mismatch"},
        {"tampered membership tag", bad_tag, "commit rejected: membership tag mismatch"},
    };
    // A refused commit leaves a in epoch 1, so the cases can share one session.
    for (const auto &c : cases) {
        dave_log_lines log;
        EXPECT_EQ(g.a.commit(c.commit), "failed") << c.name;
        EXPECT_TRUE(log.has(c.line)) << c.name << ": no line \"" << c.line << "\"";
    }
    dave_log_lines log;
    // User 1003 is in the group but not in this list, which is why d refuses to join.
    EXPECT_FALSE(d.welcome(welcome, {"1001", "1002", "1004"}));
    EXPECT_TRUE(log.has("welcome rejected: unrecognised member"));
}

} // namespace
