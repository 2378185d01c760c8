// MLS group operations of a DAVE member: tree math, tree and parent hashes,
// the key schedule, external proposals, creating and processing commits and
// joining from a welcome.
//
// The ratchet tree is kept in the array representation of RFC 9420 with 2^k
// leaves. Private keys are held only for the own leaf and the parent nodes on
// its direct path; each is checked against the public key in the tree before
// use. All processing builds the next epoch in a copy that the caller adopts
// only on success.
#include "dave_mls.h"

#include "core/bytes.h"

#include <algorithm>

namespace vldave {
namespace {

// ref_hash takes its label as given, so this one spells out the "MLS 1.0 " prefix that
// encrypt_context adds to the labels used for signing and sealing.
const char PROPOSAL_REF_LABEL[] = "MLS 1.0 Proposal Reference";

bytes to_bytes(bspan s) {
    return bytes(s.begin(), s.end());
}

// Records which check failed (for the caller's log line) and fails.
bool reject(const char **why, const char *check) {
    if (why) *why = check;
    return false;
}

// An index past the end counts as blank, so a key remembered for a node that truncation dropped
// can be looked up without a range check.
bool is_blank(const ratchet_tree &t, uint32_t x) {
    return x >= t.nodes.size() || t.nodes[x].type == node_type::blank;
}

// The caller must know that x is inside the tree and not blank. A blank node would fall through to
// the parent branch and yield whatever key that unused member holds.
const bytes &node_public_key(const ratchet_tree &t, uint32_t x) {
    const tree_node &n = t.nodes[x];
    return n.type == node_type::leaf ? n.leaf.encryption_key : n.parent.encryption_key;
}

// True when a is a strict ancestor of x. A node at level k spans the indices a - (2^k - 1) to a +
// (2^k - 1): node 3 has level 2 and covers 0 to 6. The level comparison comes first, so a node is
// not its own ancestor.
bool is_ancestor(uint32_t a, uint32_t x) {
    uint32_t k = tm_level(a);
    if (k <= tm_level(x)) return false;
    uint32_t span = (1u << k) - 1;
    return x >= a - span && x <= a + span;
}

// Appends the smallest set of non-blank nodes whose keys together reach the occupied leaves below
// x. The excluded list holds leaf indices, not node indices, hence the x / 2 and 2 * l
// conversions. Sender and receiver of a path pair ciphertexts with this list by position, so its
// order is part of the protocol.
void resolution(const ratchet_tree &t, uint32_t x, const std::vector<uint32_t> &excluded,
                std::vector<uint32_t> &out) {
    auto excluded_leaf = [&](uint32_t leaf) {
        return std::find(excluded.begin(), excluded.end(), leaf) != excluded.end();
    };
    if (x >= t.nodes.size()) return;
    const tree_node &n = t.nodes[x];
    if (n.type == node_type::leaf) {
        if (!excluded_leaf(x / 2)) out.push_back(x);
    } else if (n.type == node_type::parent) {
        // The parent goes first and its unmerged leaves follow in stored order. Those leaves
        // joined after the parent's key was made and do not hold it, so each is reached by its own
        // key.
        out.push_back(x);
        for (uint32_t l : n.parent.unmerged)
            if (!excluded_leaf(l)) out.push_back(2 * l);
    } else if (tm_level(x) > 0) {
        // A blank parent is replaced by its children, left before right; a blank leaf adds
        // nothing.
        resolution(t, tm_left(x), excluded, out);
        resolution(t, tm_right(x), excluded, out);
    }
}

// The child of `p` that does not lead to node `x`.
uint32_t copath_child(uint32_t p, uint32_t x) {
    // In the array layout the left subtree of p has smaller indices and the right subtree larger
    // ones. For p = 3 and x = 0 this gives 5, the root of the other half.
    return x < p ? tm_right(p) : tm_left(p);
}

// The ancestors of the leaf, bottom up, without those whose copath child resolves to nothing,
// since nobody there could receive a secret. With four leaves of which 2 and 3 are blank, the
// direct path of leaf 0 is 1, 3, but the copath child 5 of node 3 is empty, so the result is just
// 1.
std::vector<uint32_t> filtered_direct_path(const ratchet_tree &t, uint32_t leaf) {
    std::vector<uint32_t> out;
    uint32_t x = 2 * leaf;
    for (uint32_t p : tm_direct_path(x, t.leaf_count())) {
        std::vector<uint32_t> res;
        // Nothing is excluded here, so a newly added leaf keeps its ancestor on the path. Such a
        // node may end up with no ciphertexts, because joiners get its secret from the welcome.
        resolution(t, copath_child(p, x), {}, res);
        if (!res.empty()) out.push_back(p);
    }
    return out;
}

// Tree hash of the subtree at `x`; leaves listed in `removed` count as
// blank and vanish from unmerged lists (the "original" tree of a parent hash).
bytes tree_hash_node(const ratchet_tree &t, uint32_t x, const std::vector<uint32_t> &removed) {
    auto is_removed = [&](uint32_t leaf) {
        return std::find(removed.begin(), removed.end(), leaf) != removed.end();
    };
    bytes in;
    const tree_node &n = t.nodes[x];
    // Even indices are leaves. The leaf index goes into the hash even when the leaf is blank, so
    // equal content at two positions hashes differently.
    if (x % 2 == 0) {
        bool present = n.type == node_type::leaf && !is_removed(x / 2);
        put_u8(in, uint8_t(node_type::leaf));
        put_u32(in, x / 2);
        put_optional_present(in, present);
        if (present) put_leaf_node(in, n.leaf);
    } else {
        put_u8(in, uint8_t(node_type::parent));
        put_optional_present(in, n.type == node_type::parent);
        if (n.type == node_type::parent) {
            if (removed.empty()) {
                put_parent_node_wire(in, n.parent);
            } else {
                // The edit is made on a copy because the tree is shared and const; with nothing
                // removed the copy is avoided.
                parent_node p = n.parent;
                std::erase_if(p.unmerged, is_removed);
                put_parent_node_wire(in, p);
            }
        }
        // The children are hashed also under a blank parent, so a change in a leaf reaches the
        // root hash through blank nodes too.
        put_vec(in, tree_hash_node(t, tm_left(x), removed));
        put_vec(in, tree_hash_node(t, tm_right(x), removed));
    }
    return sha256(in);
}

bytes tree_hash_node(const ratchet_tree &t, uint32_t x) {
    return tree_hash_node(t, x, {});
}

// The node's own parent_hash is part of the input, which chains each value to the ones above it.
// It must therefore be filled in before this is called, and that forces the root-to-leaf order in
// compute_parent_hashes.
bytes parent_hash_of(const parent_node &p, bspan sibling_tree_hash) {
    bytes in;
    put_vec(in, p.encryption_key);
    put_vec(in, p.parent_hash);
    put_vec(in, sibling_tree_hash);
    return sha256(in);
}

// RFC 9420 section 7.9.2: every non-blank parent node must be vouched for by
// a node below it (in the resolution of one child, its own unmerged leaves
// aside) whose parent_hash binds it to the other child's original subtree.
bool parent_hashes_valid(const ratchet_tree &t) {
    // Parent nodes sit at the odd indices.
    for (uint32_t x = 1; x < t.nodes.size(); x += 2) {
        if (t.nodes[x].type != node_type::parent) continue;
        const parent_node &p = t.nodes[x].parent;
        bool valid = false;
        // The tree does not record from which side the last commit through this node came, so both
        // children are tried.
        for (int side = 0; side < 2 && !valid; side++) {
            uint32_t child = side == 0 ? tm_left(x) : tm_right(x);
            uint32_t sibling = side == 0 ? tm_right(x) : tm_left(x);
            // Leaves unmerged at this node were added after its key was set. They are taken out of
            // the sibling's hash, and of the resolution below, to rebuild the state the committer
            // hashed.
            bytes expected = parent_hash_of(p, tree_hash_node(t, sibling, p.unmerged));
            std::vector<uint32_t> res;
            resolution(t, child, p.unmerged, res);
            for (uint32_t d : res) {
                const tree_node &dn = t.nodes[d];
                const bytes &ph =
                    dn.type == node_type::leaf ? dn.leaf.parent_hash : dn.parent.parent_hash;
                // A leaf carries a parent hash just when a commit made it, so leaves from key
                // packages cannot vouch for a node.
                if ((dn.type == node_type::parent || dn.leaf.source == LEAF_SOURCE_COMMIT) &&
                    ct_equal(ph, expected))
                    valid = true;
            }
        }
        if (!valid) return false;
    }
    return true;
}

// Clears the ancestors of the leaf but not the leaf itself. Resetting the whole node drops the
// key, the parent hash and the unmerged list together, so nothing sealed later goes to a key from
// the old path.
void blank_direct_path(ratchet_tree &t, uint32_t leaf) {
    for (uint32_t p : tm_direct_path(2 * leaf, t.leaf_count()))
        t.nodes[p] = tree_node{};
}

// Shrinks the tree to the smallest power of two that still holds the last occupied leaf. If that
// is leaf 2 of 8, width grows 1, 2, 4 and stops, leaving 4 leaves in 7 nodes. The remaining nodes
// keep their indices, so leaf numbers and held keys stay meaningful.
void truncate_tree(ratchet_tree &t) {
    uint32_t last = 0;
    for (uint32_t l = 0; l < t.leaf_count(); l++)
        if (!is_blank(t, 2 * l)) last = l;
    uint32_t width = 1;
    while (width <= last)
        width *= 2;
    t.nodes.resize(2 * size_t(width) - 1);
}

// Puts the leaf into the leftmost blank slot, which is what makes all members assign the same
// index. Without a free slot the tree doubles: 4 leaves in 7 nodes become 8 in 15, and the old
// root 3 turns into the left child of the new, blank root 7.
bool add_leaf(ratchet_tree &t, const leaf_node &leaf, uint32_t &index) {
    uint32_t n = t.leaf_count();
    index = n;
    for (uint32_t l = 0; l < n; l++)
        if (is_blank(t, 2 * l)) {
            index = l;
            break;
        }
    if (index == n) {
        // The limit is tested before the resize, so a full group fails with its tree unchanged.
        if (2 * n > MLS_MAX_LEAVES) return false;
        t.nodes.resize(2 * size_t(2 * n) - 1);
    }
    t.nodes[2 * index].type = node_type::leaf;
    t.nodes[2 * index].leaf = leaf;
    // The new member does not know the private keys of the filled ancestors. Listing it as
    // unmerged makes later resolutions address it by its leaf key. The path is computed after the
    // resize, so it uses the new root.
    for (uint32_t p : tm_direct_path(2 * index, t.leaf_count()))
        if (t.nodes[p].type == node_type::parent) t.nodes[p].parent.unmerged.push_back(index);
    return true;
}

// A member added by the commit in progress. The key package pointer leads into the proposal queue,
// so the queue must outlive this and stay unmodified.
struct joiner {
    uint32_t leaf = 0;
    const key_package *kp = nullptr;
};

// Removes first, then adds, as RFC 9420 orders them.
bool apply_proposals(ratchet_tree &t, const std::vector<const proposal *> &props, uint32_t own_leaf,
                     std::vector<joiner> &joiners, bool &has_remove, const char **why = nullptr) {
    // On failure the tree can be left half changed, so callers pass the tree of their next-epoch
    // copy. The joiners list is appended to, not reset.
    has_remove = false;
    std::vector<uint32_t> removed;
    for (const proposal *p : props) {
        if (p->type != PROPOSAL_REMOVE) continue;
        uint32_t r = p->removed;
        if (r >= t.leaf_count() || is_blank(t, 2 * r))
            return reject(why, "removal of an empty leaf");
        if (r == own_leaf) return reject(why, "removal of this member");
        if (std::find(removed.begin(), removed.end(), r) != removed.end())
            return reject(why, "leaf removed twice");
        removed.push_back(r);
        // The leaf and its whole direct path are blanked, because the removed member knew the
        // private keys of those ancestors.
        t.nodes[2 * r] = tree_node{};
        blank_direct_path(t, r);
        has_remove = true;
    }
    // Truncation comes before the additions, since it decides the final width. With leaves 0 to 4
    // in a width of 8, removing 1 and 4 and adding one member must give a width of 4; without
    // truncation it would stay 8 and the tree hash would differ from other members'.
    if (has_remove) truncate_tree(t);
    for (const proposal *p : props) {
        if (p->type != PROPOSAL_ADD) continue;
        // The scan sees the tree as changed so far. Two additions in one commit that share a key
        // therefore collide, while a member removed by the same commit can return with its old
        // keys.
        for (const auto &n : t.nodes)
            if (n.type == node_type::leaf && (n.leaf.signature_key == p->add.leaf.signature_key ||
                                              n.leaf.encryption_key == p->add.leaf.encryption_key))
                return reject(why, "added member's keys already in the group");
        joiner j;
        j.kp = &p->add;
        if (!add_leaf(t, p->add.leaf, j.leaf)) return reject(why, "group full");
        joiners.push_back(j);
    }
    return true;
}

// Fills the parent_hash of every node on the filtered direct path from the
// root down and returns the value the leaf must carry.
bytes compute_parent_hashes(ratchet_tree &t, uint32_t leaf, const std::vector<uint32_t> &fdp) {
    // The topmost path node has nothing above it and gets an empty parent hash. For the path 1, 3
    // of leaf 0, node 3 gets the empty value, node 1 the hash over node 3 and subtree 5, and the
    // leaf the hash over node 1 and subtree 2. An empty path returns an empty value.
    bytes ph;
    for (size_t i = fdp.size(); i-- > 0;) {
        parent_node &p = t.nodes[fdp[i]].parent;
        p.parent_hash = ph;
        // The current sibling hash can stand for the original one because fresh path nodes have no
        // unmerged leaves. Their encryption keys must already be in the tree.
        ph = parent_hash_of(p, tree_hash_node(t, copath_child(fdp[i], 2 * leaf)));
    }
    return ph;
}

// The bytes a leaf signature covers. A leaf in a key package is made before its group and position
// are known, so it is signed without them; update and commit leaves are bound to both. For the
// former, callers pass an empty group id and index 0, which are ignored.
bytes leaf_tbs(const leaf_node &n, bspan group_id, uint32_t leaf_index) {
    bytes o;
    put_leaf_node_content(o, n);
    if (n.source == LEAF_SOURCE_UPDATE || n.source == LEAF_SOURCE_COMMIT) {
        put_vec(o, group_id);
        put_u32(o, leaf_index);
    }
    return o;
}

// The identity must be exactly 8 bytes, the form identity_user_id can turn into a user ID. The
// group id and index matter just for leaves whose source binds them.
bool verify_leaf(const leaf_node &n, bspan group_id, uint32_t leaf_index) {
    return n.cred.type == CREDENTIAL_BASIC && n.cred.identity.size() == 8 &&
           p256_valid_public(n.encryption_key) &&
           verify_with_label(n.signature_key, "LeafNodeTBS", leaf_tbs(n, group_id, leaf_index),
                             n.signature);
}

// The prefixed label and the context, each length-prefixed. MLS uses the same layout for labelled
// signatures and labelled HPKE, so sign_with_label and verify_with_label share it.
bytes encrypt_context(std::string_view label, bspan context) {
    bytes o;
    put_vec(o, as_span(std::string("MLS 1.0 ") + std::string(label)));
    put_vec(o, context);
    return o;
}

// The label and context enter HPKE as its info input and the associated data stays empty, so
// opening needs the same label and the same context bytes.
bool encrypt_with_label(bspan pub, std::string_view label, bspan context, bspan plaintext,
                        hpke_ciphertext &ct) {
    return hpke_seal_base(pub, encrypt_context(label, context), {}, plaintext, ct.kem_output,
                          ct.ciphertext);
}

bool decrypt_with_label(const p256_key &key, std::string_view label, bspan context,
                        const hpke_ciphertext &ct, bytes &plaintext) {
    return hpke_open_base(key, ct.kem_output, encrypt_context(label, context), {}, ct.ciphertext,
                          plaintext);
}

// Reads the epoch, transcript hash and extensions from g as they stand. A caller building the next
// epoch's context must have set those first. The tree hash is passed in because it is computed
// from the tree rather than stored.
group_context context_of(const group_state &g, bspan tree_hash_value) {
    group_context gc;
    gc.group_id = g.group_id;
    gc.epoch = g.epoch;
    gc.tree_hash = to_bytes(tree_hash_value);
    gc.confirmed_transcript_hash = g.confirmed_transcript_hash;
    gc.extensions = g.extensions;
    return gc;
}

// A held key counts just when its public half equals the key now in the tree, so a leftover key of
// a replaced node is not used. The result points into keys and is invalid once that vector
// changes.
const p256_key *private_key_for(const std::vector<node_key> &keys, const ratchet_tree &t,
                                uint32_t x) {
    if (is_blank(t, x)) return nullptr;
    for (const auto &k : keys)
        if (k.node == x && k.key.pub == node_public_key(t, x)) return &k.key;
    return nullptr;
}

// Keeps only keys that still match a node of the tree.
void prune_private_keys(std::vector<node_key> &keys, const ratchet_tree &t) {
    std::erase_if(keys, [&](const node_key &k) {
        return is_blank(t, k.node) || k.key.pub != node_public_key(t, k.node);
    });
}

// The node key comes from a side branch of the path secret under the label "node". The secret for
// the next node up uses the label "path", so a node's private key does not reveal the secrets
// above it.
bool derive_node_key(bspan path_secret, p256_key &key) {
    bytes node_secret;
    return derive_secret(path_secret, "node", node_secret) &&
           p256_derive_key_pair(node_secret, key);
}

// Extends the previous epoch's interim hash with the commit and its signature. g must be the state
// before the commit. The confirmation tag is left out because it is itself computed over this
// result.
bytes transcript_confirmed(const group_state &g, const framed_content &c, bspan signature) {
    bytes in = g.interim_transcript_hash;
    put_u16(in, WIRE_PUBLIC_MESSAGE);
    append(in, c.wire);
    put_vec(in, signature);
    return sha256(in);
}

// Adds the confirmation tag to the confirmed hash. The result is the starting point for the
// confirmed hash of the next commit.
bytes transcript_interim(bspan confirmed, bspan confirmation_tag) {
    bytes in = to_bytes(confirmed);
    put_vec(in, confirmation_tag);
    return sha256(in);
}

// Keeps what the epoch needs while it is current. The joiner, welcome and confirmation secrets are
// not stored in the group, so callers must finish with them through their own epoch_secrets.
void adopt_epoch(group_state &g, const epoch_secrets &es) {
    g.init_secret = es.init;
    g.exporter_secret = es.exporter;
    g.membership_key = es.membership;
    g.epoch_authenticator = es.authenticator;
}

// Counterpart of identity_user_id; it yields the 8 bytes verify_leaf demands.
bytes user_id_bytes(uint64_t id) {
    bytes b;
    put_u64(b, id);
    return b;
}

// An unsigned leaf for this member, used both in key packages and as the first leaf of a new
// group. It is not valid until sign_leaf has run on it.
leaf_node own_leaf_template(const member_identity &id) {
    leaf_node n;
    n.encryption_key = id.leaf.pub;
    n.signature_key = id.signature.pub;
    n.cred.type = CREDENTIAL_BASIC;
    n.cred.identity = user_id_bytes(id.user_id);
    n.caps.versions = {MLS_VERSION};
    n.caps.suites = {MLS_SUITE};
    n.caps.credentials = {CREDENTIAL_BASIC};
    n.source = LEAF_SOURCE_KEY_PACKAGE;
    // The lifetime covers the whole 64-bit range, so the leaf does not expire.
    n.not_before = 0;
    n.not_after = UINT64_MAX;
    return n;
}

// The signature covers the leaf's content, so this must come after the last change to any other
// field.
bool sign_leaf(leaf_node &n, const member_identity &id, bspan group_id, uint32_t leaf_index) {
    return sign_with_label(id.signature, "LeafNodeTBS", leaf_tbs(n, group_id, leaf_index),
                           n.signature);
}

// Reads the first external senders extension and ignores later ones. The result is false when
// there is none, when bytes trail the list or when an entry is cut short; out may then hold a
// partly read entry and must not be used.
bool find_external_senders(const std::vector<extension> &exts, std::vector<external_sender> &out) {
    for (const auto &e : exts) {
        if (e.type != EXT_EXTERNAL_SENDERS) continue;
        tls_reader r(e.data);
        tls_reader list(r.vec());
        if (!r.done()) return false;
        while (list.ok && list.remaining()) {
            external_sender es;
            es.signature_key = to_bytes(list.vec());
            es.cred.type = list.u16();
            es.cred.identity = to_bytes(list.vec());
            out.push_back(std::move(es));
        }
        return list.ok;
    }
    return false;
}

// An empty recognised list fails for any occupied leaf. Identities of the wrong size map to user
// ID 0, so leaves should have passed verify_leaf before this.
bool all_recognized(const ratchet_tree &t, const std::vector<uint64_t> &recognized) {
    for (uint32_t l = 0; l < t.leaf_count(); l++) {
        if (is_blank(t, 2 * l)) continue;
        uint64_t uid = identity_user_id(t.nodes[2 * l].leaf.cred);
        if (std::find(recognized.begin(), recognized.end(), uid) == recognized.end()) return false;
    }
    return true;
}

} // namespace

// --- tree math -------------------------------------------------------------------

uint32_t tm_level(uint32_t x) {
    // The level is the number of trailing one bits: 4 (100) is a leaf at level 0, 5 (101) is at
    // level 1 and 3 (011) at level 2.
    uint32_t k = 0;
    while ((x >> k) & 1)
        k++;
    return k;
}

// The root is 2^k - 1 for the largest k with 2^k not above the node count. Four leaves make 7
// nodes, so k is 2 and the root 3; one leaf makes 1 node and the root 0. leaf_count must be at
// least 1, as 0 would wrap the node count.
uint32_t tm_root(uint32_t leaf_count) {
    uint32_t w = 2 * leaf_count - 1;
    uint32_t k = 0;
    while ((1u << (k + 1)) <= w)
        k++;
    return (1u << k) - 1;
}

// Clears the highest of the trailing ones: 3 (011) becomes 1 (001). A leaf has no child and is
// returned itself.
uint32_t tm_left(uint32_t x) {
    uint32_t k = tm_level(x);
    return k == 0 ? x : x ^ (1u << (k - 1));
}

// Flips that bit and the one above it: 3 (011) becomes 5 (101). A leaf is returned itself.
uint32_t tm_right(uint32_t x) {
    uint32_t k = tm_level(x);
    return k == 0 ? x : x ^ (3u << (k - 1));
}

// Sets the bit at the node's level and clears the one above it, so 1 (001) and 5 (101) both give 3
// (011). The tree's size is not known here: the root 3 of four leaves would give 7, so callers
// must stop at the root.
uint32_t tm_parent(uint32_t x) {
    uint32_t k = tm_level(x);
    uint32_t b = (x >> (k + 1)) & 1;
    return (x | (1u << k)) ^ (b << (k + 1));
}

// Must not be called for the root, which has no sibling inside the tree.
uint32_t tm_sibling(uint32_t x) {
    uint32_t p = tm_parent(x);
    return x < p ? tm_right(p) : tm_left(p);
}

// The ancestors of x from its parent to the root, both included; empty when x is the root. Node 4
// among four leaves gives 5, 3. x must lie inside the tree, or the climb would not meet the root.
std::vector<uint32_t> tm_direct_path(uint32_t x, uint32_t leaf_count) {
    std::vector<uint32_t> out;
    uint32_t r = tm_root(leaf_count);
    while (x != r) {
        x = tm_parent(x);
        out.push_back(x);
    }
    return out;
}

bool tree_parent_hashes_valid(const ratchet_tree &tree) {
    return parent_hashes_valid(tree);
}

bytes tree_hash(const ratchet_tree &tree) {
    return tree_hash_node(tree, tm_root(tree.leaf_count()));
}

// --- key schedule ------------------------------------------------------------------

bool derive_secret(bspan secret, std::string_view label, bytes &out) {
    // An expansion with an empty context to the full hash length; the label alone separates the
    // secrets derived from one parent.
    return mls_expand_with_label(secret, label, {}, HASH_LEN, out);
}

bytes ref_hash(std::string_view label, bspan value) {
    bytes in;
    put_vec(in, as_span(label));
    put_vec(in, value);
    return sha256(in);
}

bool sign_with_label(const p256_key &key, std::string_view label, bspan content, bytes &sig) {
    return ecdsa_sign(key, encrypt_context(label, content), sig);
}

bool verify_with_label(bspan pub, std::string_view label, bspan content, bspan sig) {
    return ecdsa_verify(pub, encrypt_context(label, content), sig);
}

// The part of the key schedule that creator, receivers and joiners share: members reach it through
// key_schedule, a joiner with the joiner secret from its welcome. On failure out may be partly
// filled.
bool key_schedule_from_joiner(bspan joiner_secret, bspan gc_wire, epoch_secrets &out,
                              bspan psk_secret) {
    // A group without a pre-shared key mixes in a block of zeros in its place, and open_group_info
    // must do the same to reach the same welcome secret.
    static const uint8_t zero_psk[HASH_LEN] = {};
    bytes member =
        hkdf_extract(joiner_secret, psk_secret.empty() ? bspan(zero_psk, HASH_LEN) : psk_secret);
    bytes epoch;
    out.joiner = to_bytes(joiner_secret);
    // The welcome secret branches off before the group context is mixed in. A joiner needs it to
    // open the GroupInfo, which is where it first learns that context.
    return derive_secret(member, "welcome", out.welcome) &&
           mls_expand_with_label(member, "epoch", gc_wire, HASH_LEN, epoch) &&
           derive_secret(epoch, "init", out.init) &&
           derive_secret(epoch, "exporter", out.exporter) &&
           derive_secret(epoch, "confirm", out.confirmation) &&
           derive_secret(epoch, "membership", out.membership) &&
           derive_secret(epoch, "authentication", out.authenticator);
}

// Combines the previous epoch's init secret with the commit secret. A member that lacks either one
// cannot compute the new epoch, and binding the group context makes members with differing trees
// or transcripts end up with different keys.
bool key_schedule(bspan init_secret, bspan commit_secret, bspan gc_wire, epoch_secrets &out,
                  bspan psk_secret) {
    bytes prk = hkdf_extract(init_secret, commit_secret);
    bytes joiner;
    return mls_expand_with_label(prk, "joiner", gc_wire, HASH_LEN, joiner) &&
           key_schedule_from_joiner(joiner, gc_wire, out, psk_secret);
}

// Fails while no epoch has been entered, which shows as an empty exporter secret. The label
// selects a secret of its own and the context enters as a hash, so each pair of label and context
// yields independent output.
bool mls_export(const group_state &g, std::string_view label, bspan context, size_t len,
                bytes &out) {
    bytes secret;
    return !g.exporter_secret.empty() && derive_secret(g.exporter_secret, label, secret) &&
           mls_expand_with_label(secret, "exported", sha256(context), len, out);
}

// --- member operations -------------------------------------------------------------

uint64_t identity_user_id(const credential &c) {
    // Any identity that is not 8 bytes long gives 0, which a caller cannot tell from a real ID of
    // 0.
    return c.identity.size() == 8 ? vl_load_be64(c.identity.data()) : 0;
}

bool member_identity_create(uint64_t user_id, member_identity &id) {
    id.user_id = user_id;
    return p256_generate(id.signature) && p256_generate(id.leaf);
}

// The init key is separate from the leaf key. The caller must keep its private half, because the
// welcome's group secrets are sealed to it.
bool key_package_create(const member_identity &id, key_package &kp, p256_key &init_key) {
    if (!p256_generate(init_key)) return false;
    kp.init_key = init_key.pub;
    kp.leaf = own_leaf_template(id);
    // The leaf is signed before the package, since the package signature below covers the complete
    // leaf including its signature.
    if (!sign_leaf(kp.leaf, id, {}, 0)) return false;
    kp.extensions.clear();
    bytes tbs;
    put_u16(tbs, MLS_VERSION);
    put_u16(tbs, MLS_SUITE);
    put_vec(tbs, kp.init_key);
    put_leaf_node(tbs, kp.leaf);
    put_extensions_wire(tbs, kp.extensions);
    if (!sign_with_label(id.signature, "KeyPackageTBS", tbs, kp.signature)) return false;
    // The serialized form is stored because both the package reference and validate_key_package
    // work on these exact bytes.
    kp.wire = serialize_key_package(kp);
    return true;
}

bool validate_key_package(const key_package &kp) {
    const leaf_node &l = kp.leaf;
    auto has = [](const std::vector<uint16_t> &v, uint16_t x) {
        return std::find(v.begin(), v.end(), x) != v.end();
    };
    // The init key must differ from the leaf's encryption key, so that the key used up by joining
    // is not the one the member keeps using in the tree. verify_leaf gets no group or index, as
    // this kind of leaf is bound to neither.
    if (l.source != LEAF_SOURCE_KEY_PACKAGE || !has(l.caps.versions, MLS_VERSION) ||
        !has(l.caps.suites, MLS_SUITE) || !p256_valid_public(kp.init_key) ||
        kp.init_key == l.encryption_key || !verify_leaf(l, {}, 0))
        return false;
    // The signature covers everything before it in the wire form.
    size_t sig_field = vec_size(kp.signature.size());
    // Without this check the unsigned subtraction below would wrap for a wire form shorter than
    // its signature field.
    if (kp.wire.size() < sig_field) return false;
    bspan tbs(kp.wire.data(), kp.wire.size() - sig_field);
    return verify_with_label(l.signature_key, "KeyPackageTBS", tbs, kp.signature);
}

// Builds a group at epoch 0 with this member as its sole leaf. Others can enter just through a
// welcome from a later commit.
bool group_create(const member_identity &id, bspan group_id, bspan external_sender_wire,
                  group_state &g) {
    // Clearing g comes first, so neither group_id nor external_sender_wire may point into it.
    g = group_state{};
    g.group_id = to_bytes(group_id);
    g.epoch = 0;
    g.own_leaf = 0;
    tree_node n;
    n.type = node_type::leaf;
    n.leaf = own_leaf_template(id);
    if (!sign_leaf(n.leaf, id, {}, 0)) return false;
    g.tree.nodes.push_back(std::move(n));
    extension ext;
    ext.type = EXT_EXTERNAL_SENDERS;
    // The extension data is a length-prefixed list holding one sender entry, the nesting that
    // find_external_senders unpacks.
    put_vec(ext.data, external_sender_wire);
    g.extensions.push_back(std::move(ext));
    // There is no earlier epoch to inherit from, so the init secret is random, and the all-zero
    // commit secret below stands for the absent commit. An empty result means that random
    // generation failed.
    g.init_secret = random_bytes(HASH_LEN);
    if (g.init_secret.empty()) return false;
    bytes zero(HASH_LEN, 0);
    epoch_secrets es;
    if (!key_schedule(g.init_secret, zero,
                      serialize_group_context(context_of(g, tree_hash(g.tree))), es))
        return false;
    adopt_epoch(g, es);
    // The confirmed transcript hash is still empty at epoch 0. The tag over it is computed all the
    // same, because the interim hash that the first commit builds on includes it.
    bytes tag = hmac_sha256(es.confirmation, g.confirmed_transcript_hash);
    g.interim_transcript_hash = transcript_interim(g.confirmed_transcript_hash, tag);
    g.private_keys.push_back({0, id.leaf});
    return true;
}

// Accepts a proposal for the queue if it comes from an external sender listed in the group's own
// extensions and fits the current epoch and tree. out is written just on success.
bool proposal_validate(const group_state &g, const public_message &m,
                       const std::vector<uint64_t> &recognized, queued_proposal &out) {
    const framed_content &c = m.content;
    if (c.sender_type != SENDER_EXTERNAL || c.content_type != CONTENT_PROPOSAL ||
        c.group_id != g.group_id || c.epoch != g.epoch)
        return false;
    std::vector<external_sender> senders;
    // For an external sender the index selects an entry of the external senders list, not a leaf
    // of the tree.
    if (!find_external_senders(g.extensions, senders) || c.sender_index >= senders.size())
        return false;
    // An external sender is not a member, so unlike member_content_tbs the signed bytes end
    // without the group context.
    bytes tbs;
    put_u16(tbs, MLS_VERSION);
    put_u16(tbs, WIRE_PUBLIC_MESSAGE);
    append(tbs, c.wire);
    if (!verify_with_label(senders[c.sender_index].signature_key, "FramedContentTBS", tbs,
                           m.signature))
        return false;
    // An addition needs a valid key package of a recognised user; a removal needs an occupied
    // leaf. Other proposal types are refused.
    if (c.prop.type == PROPOSAL_ADD) {
        if (!validate_key_package(c.prop.add)) return false;
        uint64_t uid = identity_user_id(c.prop.add.leaf.cred);
        if (std::find(recognized.begin(), recognized.end(), uid) == recognized.end()) return false;
    } else if (c.prop.type == PROPOSAL_REMOVE) {
        if (c.prop.removed >= g.tree.leaf_count() || is_blank(g.tree, 2 * c.prop.removed))
            return false;
    } else {
        return false;
    }
    // The reference covers the signature as well as the content. A commit names proposals by this
    // value, so it must be computed over the exact wire bytes received.
    bytes content;
    put_u16(content, WIRE_PUBLIC_MESSAGE);
    append(content, c.wire);
    put_vec(content, m.signature);
    out.ref = ref_hash(PROPOSAL_REF_LABEL, content);
    out.prop = c.prop;
    return true;
}

namespace {

// The group context of `g` as it stands, for signatures and tags sent in its
// epoch.
bytes context_wire(const group_state &g) {
    return serialize_group_context(context_of(g, tree_hash(g.tree)));
}

// FramedContentTBS of a member's PublicMessage: the content bound to the
// group context of the epoch it is sent in.
bytes member_content_tbs(bspan content_wire, bspan group_context_wire) {
    bytes tbs;
    put_u16(tbs, MLS_VERSION);
    put_u16(tbs, WIRE_PUBLIC_MESSAGE);
    append(tbs, content_wire);
    append(tbs, group_context_wire);
    return tbs;
}

// The context an UpdatePath's secrets are encrypted under: the new tree with
// the old transcript.
bytes provisional_context_wire(const group_state &g, const group_state &next) {
    // The new transcript hash depends on the finished commit, which contains the very ciphertexts
    // sealed under this context, so the old one takes its place. The epoch is already the new one:
    // next.epoch and the new tree, including the committer's leaf, must be set first.
    group_context provisional = context_of(next, tree_hash(next.tree));
    provisional.confirmed_transcript_hash = g.confirmed_transcript_hash;
    return serialize_group_context(provisional);
}

// Members added by a commit learn its path secrets from the welcome, so the
// UpdatePath leaves them out.
std::vector<uint32_t> joiner_leaves(const std::vector<joiner> &joiners) {
    std::vector<uint32_t> leaves;
    for (const auto &j : joiners)
        leaves.push_back(j.leaf);
    return leaves;
}

// --- creating a commit ---------------------------------------------------------------

// The own UpdatePath while a commit is built: the filtered direct path, a
// path secret and a key pair per node on it, and the commit secret at its end.
struct own_path {
    // The next three vectors run in parallel: entry i of each belongs to the same node, lowest
    // first.
    std::vector<uint32_t> fdp;
    std::vector<bytes> secrets;
    std::vector<p256_key> node_keys;
    // Stays all zero when the commit has no path, which is the value the key schedule takes in
    // that case.
    bytes commit_secret = bytes(HASH_LEN, 0);
};

// The secrets of an own commit, kept for the welcome.
struct sealed_epoch {
    epoch_secrets es;
    bytes context_wire;
    bytes confirmation_tag;
};

// Fresh parent nodes on the own filtered direct path, derived from one random
// path secret.
bool put_fresh_path_nodes(group_state &next, uint32_t own_leaf, own_path &path) {
    // Blanking comes first so that ancestors filtered out of the path stay blank and do not keep
    // their old keys.
    blank_direct_path(next.tree, own_leaf);
    path.fdp = filtered_direct_path(next.tree, own_leaf);
    path.node_keys.resize(path.fdp.size());
    bytes secret = random_bytes(HASH_LEN);
    // With a path of two nodes, the random secret serves the lower node, one "path" step gives the
    // upper node's secret and one more the commit secret. Whoever learns a node's secret can
    // derive those above it but not those below.
    for (size_t i = 0; i < path.fdp.size(); i++) {
        if (i > 0) {
            bytes s;
            if (!derive_secret(secret, "path", s)) return false;
            secret = s;
        }
        path.secrets.push_back(secret);
        if (!derive_node_key(secret, path.node_keys[i])) return false;
        tree_node &n = next.tree.nodes[path.fdp[i]];
        n = tree_node{};
        n.type = node_type::parent;
        n.parent.encryption_key = path.node_keys[i].pub;
    }
    // For an empty path, as when this member is left alone, the commit secret follows directly
    // from the random secret.
    return derive_secret(secret, "path", path.commit_secret);
}

// The own leaf with its new encryption key, signed over the new parent hashes.
bool put_committer_leaf(group_state &next, const group_state &g, const member_identity &id,
                        const p256_key &new_leaf, const own_path &path, leaf_node &out) {
    // Starting from the old leaf keeps the credential, signature key and capabilities. The parent
    // hashes need the fresh path keys in the tree, and the signature must come last because it
    // covers the parent hash.
    leaf_node leaf = next.tree.nodes[2 * g.own_leaf].leaf;
    leaf.encryption_key = new_leaf.pub;
    leaf.source = LEAF_SOURCE_COMMIT;
    leaf.parent_hash = compute_parent_hashes(next.tree, g.own_leaf, path.fdp);
    if (!sign_leaf(leaf, id, g.group_id, g.own_leaf)) return false;
    next.tree.nodes[2 * g.own_leaf].leaf = leaf;
    out = leaf;
    return true;
}

// Each path secret sealed to the resolution of the copath child below it.
bool encrypt_path_secrets(const group_state &g, const group_state &next,
                          const std::vector<joiner> &joiners, const own_path &path,
                          update_path &out) {
    bytes gc_prov = provisional_context_wire(g, next);
    std::vector<uint32_t> excluded = joiner_leaves(joiners);
    for (size_t i = 0; i < path.fdp.size(); i++) {
        update_path_node upn;
        upn.encryption_key = path.node_keys[i].pub;
        std::vector<uint32_t> res;
        // decrypt_path_secret rebuilds this list with the same exclusions and matches ciphertexts
        // by index, so both sides must compute it identically.
        resolution(next.tree, copath_child(path.fdp[i], 2 * g.own_leaf), excluded, res);
        for (uint32_t x : res) {
            hpke_ciphertext ct;
            if (!encrypt_with_label(node_public_key(next.tree, x), "UpdatePathNode", gc_prov,
                                    path.secrets[i], ct))
                return false;
            upn.secrets.push_back(std::move(ct));
        }
        out.nodes.push_back(std::move(upn));
    }
    return true;
}

// A new own leaf key and path; afterwards this member holds exactly the keys
// of its new leaf and path.
bool create_update_path(const group_state &g, const member_identity &id,
                        const std::vector<joiner> &joiners, group_state &next, update_path &out,
                        own_path &path) {
    // The order of the steps matters: the path keys feed the leaf's parent hash, and the finished
    // leaf feeds the tree hash under which the path secrets are sealed.
    p256_key new_leaf;
    if (!p256_generate(new_leaf)) return false;
    if (!put_fresh_path_nodes(next, g.own_leaf, path)) return false;
    if (!put_committer_leaf(next, g, id, new_leaf, path, out.leaf)) return false;
    if (!encrypt_path_secrets(g, next, joiners, path, out)) return false;
    // The old leaf key and the old ancestor keys are dropped together, as all their nodes have
    // just been replaced or blanked.
    next.private_keys.clear();
    next.private_keys.push_back({2 * g.own_leaf, new_leaf});
    for (size_t i = 0; i < path.fdp.size(); i++)
        next.private_keys.push_back({path.fdp[i], path.node_keys[i]});
    return true;
}

// FramedContent of an own commit, sent in the old epoch.
bytes commit_content_wire(const group_state &g, const commit &com) {
    // The field order here is the wire format that other members parse, sign and hash. Inner lists
    // are built in buffers of their own because their length is written ahead of them.
    bytes body;
    put_vec(body, g.group_id);
    put_u64(body, g.epoch);
    put_u8(body, SENDER_MEMBER);
    put_u32(body, g.own_leaf);
    // The authenticated data field, left empty.
    put_vec(body, {});
    put_u8(body, CONTENT_COMMIT);
    bytes refs;
    for (const auto &r : com.refs) {
        put_u8(refs, PROPOSAL_OR_REF_REFERENCE);
        put_vec(refs, r);
    }
    put_vec(body, refs);
    put_optional_present(body, com.has_path);
    if (com.has_path) {
        put_leaf_node(body, com.path.leaf);
        bytes nodes;
        for (const auto &n : com.path.nodes) {
            put_vec(nodes, n.encryption_key);
            bytes cts;
            for (const auto &ct : n.secrets) {
                put_vec(cts, ct.kem_output);
                put_vec(cts, ct.ciphertext);
            }
            put_vec(nodes, cts);
        }
        put_vec(body, nodes);
    }
    return body;
}

// Signs the commit, runs the key schedule into the next epoch, writes the
// MLSMessage with its confirmation and membership tags and moves `next` into
// the new epoch.
bool seal_commit(const group_state &g, const member_identity &id, const framed_content &fc,
                 bspan commit_secret, group_state &next, bytes &commit_out, sealed_epoch &out) {
    // The signature binds the commit to the old epoch, whose context the receivers still hold when
    // they check it.
    bytes tbs = member_content_tbs(fc.wire, context_wire(g));
    bytes signature;
    if (!sign_with_label(id.signature, "FramedContentTBS", tbs, signature)) return false;

    // The new transcript hash must be in place before the new context is serialized, and the
    // context before the key schedule runs, as each is an input to the next.
    next.confirmed_transcript_hash = transcript_confirmed(g, fc, signature);
    out.context_wire = context_wire(next);
    if (!key_schedule(g.init_secret, commit_secret, out.context_wire, out.es)) return false;
    out.confirmation_tag = hmac_sha256(out.es.confirmation, next.confirmed_transcript_hash);
    bytes auth;
    put_vec(auth, signature);
    put_vec(auth, out.confirmation_tag);
    // The membership tag covers the signature and confirmation tag too. It uses the old epoch's
    // membership key, the one receivers have before they process the commit.
    bytes tbm = tbs;
    append(tbm, auth);
    bytes membership_tag = hmac_sha256(g.membership_key, tbm);

    put_u16(commit_out, MLS_VERSION);
    put_u16(commit_out, WIRE_PUBLIC_MESSAGE);
    append(commit_out, fc.wire);
    append(commit_out, auth);
    put_vec(commit_out, membership_tag);

    next.interim_transcript_hash =
        transcript_interim(next.confirmed_transcript_hash, out.confirmation_tag);
    adopt_epoch(next, out.es);
    return true;
}

// The signed GroupInfo of the new epoch, carrying the whole tree.
bool signed_group_info(const group_state &g, const member_identity &id, const group_state &next,
                       const sealed_epoch &ep, bytes &gi) {
    // gi must be empty on entry: the signature is made over whatever the buffer holds and then
    // appended as the last field, the layout verify_welcome_tree relies on.
    append(gi, ep.context_wire);
    std::vector<extension> gi_exts(1);
    gi_exts[0].type = EXT_RATCHET_TREE;
    gi_exts[0].data = serialize_ratchet_tree(next.tree);
    put_extensions_wire(gi, gi_exts);
    put_vec(gi, ep.confirmation_tag);
    // The committer's leaf index is the same in the old and new trees. The joiner uses it to find
    // the signing key and the node it shares with the committer.
    put_u32(gi, g.own_leaf);
    bytes gi_sig;
    if (!sign_with_label(id.signature, "GroupInfoTBS", gi, gi_sig)) return false;
    put_vec(gi, gi_sig);
    return true;
}

// Welcome: the GroupInfo sealed with the welcome secret, and for each joiner
// the joiner secret (with the path secret of the lowest own path node above
// it, if any) sealed to its key package's init key.
bool build_welcome(const group_state &g, const member_identity &id, const group_state &next,
                   const sealed_epoch &ep, const std::vector<joiner> &joiners, const own_path &path,
                   bytes &welcome_out) {
    bytes gi;
    if (!signed_group_info(g, id, next, ep, gi)) return false;
    bytes wkey, wnonce, encrypted_gi;
    // Key and nonce both come from this epoch's welcome secret, so a joiner can derive them from
    // the joiner secret and neither is sent.
    if (!mls_expand_with_label(ep.es.welcome, "key", {}, AEAD_KEY_LEN, wkey) ||
        !mls_expand_with_label(ep.es.welcome, "nonce", {}, AEAD_NONCE_LEN, wnonce) ||
        !aead_seal(wkey, wnonce, {}, gi, encrypted_gi))
        return false;
    bytes secrets;
    for (const auto &j : joiners) {
        bytes gs;
        put_vec(gs, ep.es.joiner);
        const bytes *ps = nullptr;
        // The path runs bottom up, so the first ancestor found is the lowest node shared with the
        // joiner. Without a path none is found and the joiner receives just the joiner secret.
        for (size_t i = 0; i < path.fdp.size() && !ps; i++)
            if (is_ancestor(path.fdp[i], 2 * j.leaf)) ps = &path.secrets[i];
        put_optional_present(gs, ps != nullptr);
        if (ps) put_vec(gs, *ps);
        // An empty list of pre-shared keys; open_group_secrets refuses any other.
        put_vec(gs, {});
        hpke_ciphertext ct;
        // Using the encrypted GroupInfo as the context ties these secrets to this one welcome.
        if (!encrypt_with_label(j.kp->init_key, "Welcome", encrypted_gi, gs, ct)) return false;
        put_vec(secrets, ref_hash(KEY_PACKAGE_REF_LABEL, j.kp->wire));
        put_vec(secrets, ct.kem_output);
        put_vec(secrets, ct.ciphertext);
    }
    // The output starts with the cipher suite; no message header is written ahead of it.
    put_u16(welcome_out, MLS_SUITE);
    put_vec(welcome_out, secrets);
    put_vec(welcome_out, encrypted_gi);
    return true;
}

// --- processing a commit -------------------------------------------------------------

// A commit of this group's current epoch from another member's leaf.
bool check_commit_sender(const group_state &g, const framed_content &c, const char **why) {
    // These checks come before any use of the sender index, so later steps can read the sender's
    // leaf without testing it again.
    if (c.content_type != CONTENT_COMMIT) return reject(why, "not a commit");
    if (c.sender_type != SENDER_MEMBER) return reject(why, "sender is not a member");
    if (c.group_id != g.group_id) return reject(why, "wrong group id");
    if (c.epoch != g.epoch) return reject(why, "epoch mismatch");
    uint32_t sender = c.sender_index;
    if (sender >= g.tree.leaf_count() || is_blank(g.tree, 2 * sender))
        return reject(why, "sender leaf is empty");
    // Own commits are recognised by their bytes before this point.
    if (sender == g.own_leaf) return reject(why, "sender is this member");
    return true;
}

// The membership tag proves a member of the epoch sent it; the signature that
// the sender's leaf did.
bool verify_commit_authenticity(const group_state &g, const public_message &m,
                                const leaf_node &sender_leaf, const char **why) {
    // Both checks rebuild the bytes under this member's own view of the old epoch, so a sender
    // with a different tree or transcript fails here. The tag costs one HMAC and is tested ahead
    // of the signature.
    bytes tbs = member_content_tbs(m.content.wire, context_wire(g));
    bytes tbm = tbs;
    put_vec(tbm, m.signature);
    put_vec(tbm, m.confirmation_tag);
    if (!ct_equal(hmac_sha256(g.membership_key, tbm), m.membership_tag))
        return reject(why, "membership tag mismatch");
    if (!verify_with_label(sender_leaf.signature_key, "FramedContentTBS", tbs, m.signature))
        return reject(why, "bad signature");
    return true;
}

// The committed proposals, each looked up once in the queue by reference.
bool find_committed_proposals(const commit &com, const std::vector<queued_proposal> &queue,
                              std::vector<const proposal *> &props, const char **why) {
    for (size_t i = 0; i < com.refs.size(); i++) {
        const auto &ref = com.refs[i];
        for (size_t k = 0; k < i; k++)
            if (com.refs[k] == ref) return reject(why, "proposal committed twice");
        auto it = std::find_if(queue.begin(), queue.end(),
                               [&](const queued_proposal &q) { return q.ref == ref; });
        if (it == queue.end()) return reject(why, "unknown proposal reference");
        // The pointers lead into the queue, which must not change while the commit is processed.
        // Commit order is kept because it decides which leaf each added member gets.
        props.push_back(&it->prop);
    }
    return true;
}

// The sender's new leaf: made by this commit, same identity, validly signed.
bool check_path_leaf(const group_state &g, const leaf_node &leaf, uint32_t sender,
                     const char **why) {
    // The old leaf is read from g, the tree before this commit. The source is checked first
    // because a commit leaf's signature also covers the group and the leaf index.
    const leaf_node &sender_leaf = g.tree.nodes[2 * sender].leaf;
    if (leaf.source != LEAF_SOURCE_COMMIT) return reject(why, "path leaf not made by a commit");
    if (leaf.cred.identity != sender_leaf.cred.identity)
        return reject(why, "path leaf changes the sender's identity");
    if (!verify_leaf(leaf, g.group_id, sender)) return reject(why, "invalid path leaf");
    return true;
}

// Replaces the sender's path and leaf in `next` with the UpdatePath's, which
// must cover the sender's filtered direct path and hash to the leaf's parent
// hash.
bool merge_update_path(group_state &next, const update_path &path, uint32_t sender,
                       std::vector<uint32_t> &fdp, const char **why) {
    // Blanking and filtering follow the same order as in put_fresh_path_nodes, so both sides
    // arrive at the same list of nodes.
    blank_direct_path(next.tree, sender);
    fdp = filtered_direct_path(next.tree, sender);
    // Equal lengths let the loop below index both lists with one counter.
    if (path.nodes.size() != fdp.size()) return reject(why, "update path length mismatch");
    for (size_t i = 0; i < fdp.size(); i++) {
        if (!p256_valid_public(path.nodes[i].encryption_key))
            return reject(why, "invalid update path key");
        tree_node &n = next.tree.nodes[fdp[i]];
        n = tree_node{};
        n.type = node_type::parent;
        n.parent.encryption_key = path.nodes[i].encryption_key;
    }
    // check_path_leaf has verified the signature over this parent hash, so a match extends that
    // signature to all the path keys just inserted.
    bytes ph = compute_parent_hashes(next.tree, sender, fdp);
    if (!ct_equal(ph, path.leaf.parent_hash)) return reject(why, "parent hash mismatch");
    next.tree.nodes[2 * sender].leaf = path.leaf;
    // The sender's own node is told apart by address, since it now holds the very key being
    // searched for.
    for (const auto &n : next.tree.nodes)
        if (n.type == node_type::leaf && &n != &next.tree.nodes[2 * sender] &&
            n.leaf.encryption_key == path.leaf.encryption_key)
            return reject(why, "path leaf key already in use");
    return true;
}

// The path secret of the lowest node on the sender's path above this member
// (`at` indexes it in `fdp`), opened with the one key this member holds in
// that node's copath resolution.
bool decrypt_path_secret(const group_state &g, const group_state &next, const update_path &path,
                         uint32_t sender, const std::vector<uint32_t> &fdp,
                         const std::vector<joiner> &joiners, size_t &at, bytes &secret,
                         const char **why) {
    bytes gc_prov = provisional_context_wire(g, next);
    std::vector<uint32_t> excluded = joiner_leaves(joiners);
    uint32_t own = 2 * g.own_leaf;
    at = fdp.size();
    // The path runs bottom up, so the loop stops at the lowest node that is also above this
    // member.
    for (size_t i = 0; i < fdp.size() && at == fdp.size(); i++)
        if (is_ancestor(fdp[i], own)) at = i;
    if (at == fdp.size()) return reject(why, "update path misses this member");
    std::vector<uint32_t> res;
    resolution(next.tree, copath_child(fdp[at], 2 * sender), excluded, res);
    // Ciphertexts carry no recipient, just their position, so differing counts would make the
    // pairing below meaningless.
    if (res.size() != path.nodes[at].secrets.size())
        return reject(why, "path secret count mismatch");
    bool decrypted = false;
    // Example with four members, sender leaf 0 and this member leaf 2: the shared node is 3 and
    // its copath child 5. Normally the list is just node 5 and its key opens the first ciphertext.
    // If this member is still unmerged at 5, the list is 5, 4; it has no key for 5 and opens the
    // second with its leaf key.
    for (size_t k = 0; k < res.size() && !decrypted; k++) {
        const p256_key *key = private_key_for(g.private_keys, g.tree, res[k]);
        if (!key || (res[k] != own && !is_ancestor(res[k], own))) continue;
        if (!decrypt_with_label(*key, "UpdatePathNode", gc_prov, path.nodes[at].secrets[k], secret))
            return reject(why, "path secret does not decrypt");
        decrypted = true;
    }
    if (!decrypted) return reject(why, "no key for the path secret");
    return true;
}

// Keys of the path nodes from `at` up, each checked against the UpdatePath,
// and the commit secret above the root.
bool derive_path_keys(bytes secret, size_t at, const std::vector<uint32_t> &fdp,
                      const update_path &path, std::vector<node_key> &fresh, bytes &commit_secret,
                      const char **why) {
    // Starts at the shared node, whose secret was decrypted, and takes one "path" step per further
    // node, mirroring put_fresh_path_nodes.
    for (size_t i = at; i < fdp.size(); i++) {
        if (i > at) {
            bytes s;
            if (!derive_secret(secret, "path", s))
                return reject(why, "path secret derivation failed");
            secret = s;
        }
        node_key nk;
        nk.node = fdp[i];
        if (!derive_node_key(secret, nk.key)) return reject(why, "path key derivation failed");
        // A mismatch means the secret received does not belong to the public keys in the path, so
        // the commit is refused before any of these keys is used.
        if (nk.key.pub != path.nodes[i].encryption_key) return reject(why, "path key mismatch");
        fresh.push_back(std::move(nk));
    }
    if (!derive_secret(secret, "path", commit_secret))
        return reject(why, "commit secret derivation failed");
    return true;
}

// Applies the sender's UpdatePath to `next` and yields the commit secret;
// this member's keys become those still matching the tree plus the path's.
bool process_update_path(const group_state &g, const framed_content &c,
                         const std::vector<joiner> &joiners, group_state &next,
                         bytes &commit_secret, const char **why) {
    const update_path &path = c.com.path;
    uint32_t sender = c.sender_index;
    if (!check_path_leaf(g, path.leaf, sender, why)) return false;
    std::vector<uint32_t> fdp;
    if (!merge_update_path(next, path, sender, fdp, why)) return false;
    size_t at = 0;
    bytes secret;
    if (!decrypt_path_secret(g, next, path, sender, fdp, joiners, at, secret, why)) return false;
    std::vector<node_key> fresh;
    if (!derive_path_keys(secret, at, fdp, path, fresh, commit_secret, why)) return false;
    // Runs after the merge, so keys of nodes the sender replaced or a removal blanked fall away
    // while those in untouched parts of the tree stay.
    prune_private_keys(next.private_keys, next.tree);
    for (auto &k : fresh)
        next.private_keys.push_back(std::move(k));
    return true;
}

// Runs the key schedule into the next epoch and checks the sender's
// confirmation tag against it.
bool enter_next_epoch(const group_state &g, const public_message &m, bspan commit_secret,
                      group_state &next, const char **why) {
    // Same order as in seal_commit: transcript hash, context, key schedule, tag.
    next.confirmed_transcript_hash = transcript_confirmed(g, m.content, m.signature);
    bytes gc_new = context_wire(next);
    epoch_secrets es;
    if (!key_schedule(g.init_secret, commit_secret, gc_new, es))
        return reject(why, "key schedule failed");
    // A matching tag shows that sender and receiver agree on the new tree, the transcript and the
    // secrets. Nothing of the new epoch's secrets is adopted before that.
    if (!ct_equal(hmac_sha256(es.confirmation, next.confirmed_transcript_hash), m.confirmation_tag))
        return reject(why, "confirmation tag mismatch");
    next.interim_transcript_hash =
        transcript_interim(next.confirmed_transcript_hash, m.confirmation_tag);
    adopt_epoch(next, es);
    return true;
}

} // namespace

// Commits the whole queue and builds the resulting epoch in next, leaving g unchanged. If a queued
// proposal cannot be applied, such as one removing this member, the whole commit fails. On failure
// the outputs may be partly filled and must be discarded.
bool commit_create(const group_state &g, const member_identity &id,
                   const std::vector<queued_proposal> &queue, bytes &commit_out, bytes &welcome_out,
                   group_state &next) {
    commit_out.clear();
    welcome_out.clear();
    if (queue.empty()) return false;
    // next must be a different object from g, because the old epoch's secrets, tree and transcript
    // are still read from g below.
    next = g;
    std::vector<const proposal *> props;
    for (const auto &q : queue)
        props.push_back(&q.prop);
    std::vector<joiner> joiners;
    bool has_remove = false;
    if (!apply_proposals(next.tree, props, g.own_leaf, joiners, has_remove)) return false;

    commit com;
    for (const auto &q : queue)
        com.refs.push_back(q.ref);
    own_path path;
    // The epoch is raised before the path is built, since the context that path secrets are sealed
    // under contains it.
    next.epoch = g.epoch + 1;
    // A removal must refresh the keys the removed member knew; additions
    // alone go without a path, as other members do.
    com.has_path = has_remove;
    if (com.has_path) {
        if (!create_update_path(g, id, joiners, next, com.path, path)) return false;
    } else {
        prune_private_keys(next.private_keys, next.tree);
    }

    framed_content fc;
    // Just the wire form is filled in; the signing and transcript steps read nothing else from it.
    fc.wire = commit_content_wire(g, com);
    sealed_epoch ep;
    if (!seal_commit(g, id, fc, path.commit_secret, next, commit_out, ep)) return false;
    // Without joiners welcome_out stays empty, which tells the caller that there is nothing to
    // send.
    if (joiners.empty()) return true;
    return build_welcome(g, id, next, ep, joiners, path, welcome_out);
}

// Checks who sent the commit and its authenticity against the current epoch, replays its changes
// on a copy and lets the confirmation tag decide at the end. g is not modified; next is meaningful
// just when the result is true.
bool commit_process(const group_state &g, const public_message &m,
                    const std::vector<queued_proposal> &queue, group_state &next,
                    const char **why) {
    const framed_content &c = m.content;
    if (!check_commit_sender(g, c, why)) return false;
    const leaf_node &sender_leaf = g.tree.nodes[2 * c.sender_index].leaf;
    if (!verify_commit_authenticity(g, m, sender_leaf, why)) return false;
    std::vector<const proposal *> props;
    if (!find_committed_proposals(c.com, queue, props, why)) return false;
    next = g;
    std::vector<joiner> joiners;
    bool has_remove = false;
    if (!apply_proposals(next.tree, props, g.own_leaf, joiners, has_remove, why)) return false;
    // Without a path the removed member would still know every input of the next key schedule, so
    // such a commit is refused.
    if (has_remove && !c.com.has_path) return reject(why, "removal without an update path");
    if (props.empty() && !c.com.has_path) return reject(why, "empty commit");
    next.epoch = g.epoch + 1;
    // Stays all zero for a commit without a path, matching the default in own_path.
    bytes commit_secret(HASH_LEN, 0);
    if (c.com.has_path) {
        if (!process_update_path(g, c, joiners, next, commit_secret, why)) return false;
    } else {
        prune_private_keys(next.private_keys, next.tree);
    }
    return enter_next_epoch(g, m, commit_secret, next, why);
}

namespace {

// --- joining from a welcome ----------------------------------------------------------

// The GroupSecrets of a welcome as sealed for this member.
struct group_secrets {
    bytes joiner_secret;
    bool has_path_secret = false;
    bytes path_secret;
};

// The welcome's entry for one of this member's key packages, opened with
// that package's init key.
bool open_group_secrets(const welcome &w, const std::vector<join_secrets> &joins,
                        const join_secrets *&join, group_secrets &gs, const char **why) {
    // Several key packages may be outstanding; the first one with an entry in the welcome is
    // taken. join and mine are set together, so a non-null join implies a usable entry.
    const encrypted_group_secrets *mine = nullptr;
    join = nullptr;
    for (const auto &j : joins)
        for (const auto &s : w.secrets)
            if (!join && s.new_member == j.key_package_ref) {
                join = &j;
                mine = &s;
            }
    if (!join) return reject(why, "no matching key package");
    bytes gs_wire;
    if (!decrypt_with_label(join->init_key, "Welcome", w.encrypted_group_info, mine->secrets,
                            gs_wire))
        return reject(why, "group secrets do not decrypt");
    tls_reader r(gs_wire);
    gs.joiner_secret = to_bytes(r.vec());
    gs.has_path_secret = r.optional_present();
    if (gs.has_path_secret) gs.path_secret = to_bytes(r.vec());
    // The last field must be an empty pre-shared key list with nothing after it.
    if (!r.vec().empty() || !r.done() || gs.joiner_secret.size() != HASH_LEN)
        return reject(why, "malformed group secrets");
    return true;
}

// The GroupInfo, opened with the welcome secret that follows from the joiner
// secret (a group without PSKs).
bool open_group_info(const welcome &w, bspan joiner_secret, bytes &gi_wire, const char **why) {
    // Repeats the first steps of key_schedule_from_joiner. The full schedule cannot run yet, as
    // the group context it needs is inside the message being opened.
    static const uint8_t zero_psk[HASH_LEN] = {};
    bytes member = hkdf_extract(joiner_secret, bspan(zero_psk, HASH_LEN));
    bytes welcome_secret, wkey, wnonce;
    if (!derive_secret(member, "welcome", welcome_secret) ||
        !mls_expand_with_label(welcome_secret, "key", {}, AEAD_KEY_LEN, wkey) ||
        !mls_expand_with_label(welcome_secret, "nonce", {}, AEAD_NONCE_LEN, wnonce) ||
        !aead_open(wkey, wnonce, {}, w.encrypted_group_info, gi_wire))
        return reject(why, "group info does not decrypt");
    return true;
}

// The ratchet tree the GroupInfo carries, checked against its tree hash and
// parent hashes, and the GroupInfo's signature by a leaf of that tree.
bool verify_welcome_tree(const group_info &gi, bspan gi_wire, ratchet_tree &tree,
                         const char **why) {
    bool have_tree = false;
    for (const auto &e : gi.extensions)
        if (e.type == EXT_RATCHET_TREE) have_tree = parse_ratchet_tree(e.data, tree);
    if (!have_tree) return reject(why, "no readable ratchet tree");
    // The tree arrives as an extension, so it is tied to the group context by this hash before any
    // leaf in it is relied on.
    if (!ct_equal(tree_hash(tree), gi.context.tree_hash)) return reject(why, "tree hash mismatch");
    if (!parent_hashes_valid(tree)) return reject(why, "parent hash mismatch");
    if (gi.signer >= tree.leaf_count() || is_blank(tree, 2 * gi.signer))
        return reject(why, "group info signer leaf is empty");
    // The signature is the last field and covers everything before it.
    bspan gi_tbs(gi_wire.data(), gi_wire.size() - vec_size(gi.signature.size()));
    if (!verify_with_label(tree.nodes[2 * gi.signer].leaf.signature_key, "GroupInfoTBS", gi_tbs,
                           gi.signature))
        return reject(why, "bad group info signature");
    return true;
}

// Every leaf valid, this member's key package among them and every member
// recognised.
bool find_own_leaf(const ratchet_tree &tree, const group_info &gi, const join_secrets &join,
                   const std::vector<uint64_t> &recognized, uint32_t &own_leaf, const char **why) {
    // The leaf count is no valid index and marks that the own leaf has not been found.
    own_leaf = tree.leaf_count();
    for (uint32_t l = 0; l < tree.leaf_count(); l++) {
        if (is_blank(tree, 2 * l)) continue;
        const leaf_node &n = tree.nodes[2 * l].leaf;
        if (!verify_leaf(n, gi.context.group_id, l)) return reject(why, "invalid leaf in the tree");
        // Both public keys must match the key package, so a leaf that copies just one of them is
        // not taken for this member's.
        if (n.encryption_key == join.kp.leaf.encryption_key &&
            n.signature_key == join.kp.leaf.signature_key)
            own_leaf = l;
    }
    if (own_leaf == tree.leaf_count()) return reject(why, "own leaf not in the tree");
    // Runs after each leaf passed verify_leaf, so the identities are known to be 8 bytes long.
    if (!all_recognized(tree, recognized)) return reject(why, "unrecognised member");
    return true;
}

// The path secret belongs to the lowest node shared with the committer; the
// nodes above it on that path follow from it.
bool derive_welcome_path_keys(group_state &next, uint32_t signer, bytes secret, const char **why) {
    uint32_t x = 2 * next.own_leaf;
    uint32_t root = tm_root(next.tree.leaf_count());
    // Climbs from the own leaf to the first node also above the committer. For node 4 and a signer
    // at leaf 0 among four leaves, x goes from 4 to 5 and stops at 3.
    while (x != root && !is_ancestor(x, 2 * signer))
        x = tm_parent(x);
    // The climb did not move, which happens when the tree is a single leaf and no node can be
    // shared.
    if (x == 2 * next.own_leaf) return reject(why, "path secret without a shared node");
    bool first = true;
    // Blank nodes are passed over without advancing the secret, because the committer's filtered
    // path left them out. If node 1 is the shared one, 3 is blank and 7 is filled, the secret
    // belongs to 1 and a single "path" step gives the one for 7.
    for (;; x = tm_parent(x)) {
        if (!is_blank(next.tree, x)) {
            if (!first) {
                bytes s;
                if (!derive_secret(secret, "path", s))
                    return reject(why, "path secret derivation failed");
                secret = s;
            }
            first = false;
            node_key nk;
            nk.node = x;
            if (!derive_node_key(secret, nk.key)) return reject(why, "path key derivation failed");
            // The tree's public keys were verified before, so this comparison shows that the
            // secret really belongs to the node.
            if (nk.key.pub != node_public_key(next.tree, x))
                return reject(why, "path key mismatch");
            next.private_keys.push_back(std::move(nk));
        } else if (first) {
            return reject(why, "path secret for a blank node");
        }
        if (x == root) break;
    }
    return true;
}

} // namespace

// Each step opens or verifies what the next one needs: group secrets, GroupInfo, tree, own leaf,
// then the key schedule. The state is assembled apart and moved into g at the end, so a welcome
// that fails leaves g as it was.
bool welcome_process(bspan welcome_wire, const std::vector<join_secrets> &joins,
                     const member_identity &id, bspan expected_group_id,
                     const std::vector<uint64_t> &recognized, group_state &g, const char **why) {
    welcome w;
    if (!parse_welcome(welcome_wire, w)) return reject(why, "unreadable welcome");
    const join_secrets *join = nullptr;
    group_secrets gs;
    if (!open_group_secrets(w, joins, join, gs, why)) return false;
    bytes gi_wire;
    if (!open_group_info(w, gs.joiner_secret, gi_wire, why)) return false;
    group_info gi;
    if (!parse_group_info(gi_wire, gi)) return reject(why, "unreadable group info");
    if (gi.context.group_id != bytes(expected_group_id.begin(), expected_group_id.end()))
        return reject(why, "wrong group id");
    ratchet_tree tree;
    if (!verify_welcome_tree(gi, gi_wire, tree, why)) return false;
    uint32_t own_leaf = 0;
    if (!find_own_leaf(tree, gi, *join, recognized, own_leaf, why)) return false;

    bytes gc_wire = serialize_group_context(gi.context);
    epoch_secrets es;
    if (!key_schedule_from_joiner(gs.joiner_secret, gc_wire, es))
        return reject(why, "key schedule failed");
    // Confirms that the joiner secret and the group context belong to the same epoch, which the
    // GroupInfo signature alone does not show.
    if (!ct_equal(hmac_sha256(es.confirmation, gi.context.confirmed_transcript_hash),
                  gi.confirmation_tag))
        return reject(why, "confirmation tag mismatch");

    group_state next;
    next.group_id = gi.context.group_id;
    next.epoch = gi.context.epoch;
    next.tree = std::move(tree);
    next.own_leaf = own_leaf;
    next.extensions = gi.context.extensions;
    next.confirmed_transcript_hash = gi.context.confirmed_transcript_hash;
    next.interim_transcript_hash =
        transcript_interim(next.confirmed_transcript_hash, gi.confirmation_tag);
    adopt_epoch(next, es);
    // find_own_leaf matched the leaf against the key package, so id must be the identity that
    // package was made from; otherwise this private key would not fit the leaf.
    next.private_keys.push_back({2 * own_leaf, id.leaf});
    // A committer that made no path sends no path secret. This member then starts with its leaf
    // key alone and is reached through it as an unmerged leaf.
    if (gs.has_path_secret && !derive_welcome_path_keys(next, gi.signer, gs.path_secret, why))
        return false;
    g = std::move(next);
    return true;
}

} // namespace vldave
