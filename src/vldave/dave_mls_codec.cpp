// Wire encoding and decoding of the MLS structures a DAVE member meets.
//
// Parsers are strict: minimal varints, known enum values only, no trailing
// bytes where a structure must end, bounded trees. Structures that get
// signed or hashed keep the bytes they were read from (`wire`) so that
// references and signatures are computed over exactly what was received.
#include "dave_mls.h"

namespace vldave {
namespace {

// Copies the bytes out of the input, so parsed structures stay valid after the caller's buffer is
// gone.
bytes to_bytes(bspan s) {
    return bytes(s.begin(), s.end());
}

void put_credential(bytes &o, const credential &c) {
    put_u16(o, c.type);
    put_vec(o, c.identity);
}

// The identity is read only once the type is known to be basic, because other credential types lay
// out what follows differently.
bool read_credential(tls_reader &r, credential &c) {
    c.type = r.u16();
    if (c.type != CREDENTIAL_BASIC) return r.fail();
    c.identity = to_bytes(r.vec());
    return r.ok;
}

// The elements are collected in a separate buffer first, since the vector's length prefix counts
// bytes and not elements: three suites give a prefix of 6.
void put_u16_list(bytes &o, const std::vector<uint16_t> &v) {
    bytes inner;
    for (uint16_t x : v)
        put_u16(inner, x);
    put_vec(o, inner);
}

// The nested reader is confined to the vector's own bytes, so a bad list cannot run into the next
// field. It keeps its own error flag, which has to be carried over to `r` by hand before
// returning.
bool read_u16_list(tls_reader &r, std::vector<uint16_t> &v) {
    tls_reader s(r.vec());
    v.clear();
    while (r.ok && s.remaining())
        v.push_back(s.u16());
    if (!s.ok) return r.fail();
    return r.ok;
}

void put_u32_list(bytes &o, const std::vector<uint32_t> &v) {
    bytes inner;
    for (uint32_t x : v)
        put_u32(inner, x);
    put_vec(o, inner);
}

bool read_u32_list(tls_reader &r, std::vector<uint32_t> &v) {
    tls_reader s(r.vec());
    v.clear();
    while (r.ok && s.remaining())
        v.push_back(s.u32());
    if (!s.ok) return r.fail();
    return r.ok;
}

void put_extensions(bytes &o, const std::vector<extension> &exts) {
    bytes inner;
    for (const auto &e : exts) {
        put_u16(inner, e.type);
        put_vec(inner, e.data);
    }
    put_vec(o, inner);
}

// Reads type and data pairs until the vector is used up. A repeated type fails the whole list, so
// code that later searches for a type, as the welcome check for the external sender does, cannot
// meet two conflicting entries.
bool read_extensions(tls_reader &r, std::vector<extension> &exts) {
    tls_reader s(r.vec());
    exts.clear();
    while (r.ok && s.ok && s.remaining()) {
        extension e;
        e.type = s.u16();
        e.data = to_bytes(s.vec());
        for (const auto &x : exts)
            if (x.type == e.type) return r.fail();
        exts.push_back(std::move(e));
    }
    if (!s.ok) return r.fail();
    return r.ok;
}

// The order of these five lists is the wire order and must match read_capabilities, because
// nothing in the encoding tells one list from another.
void put_capabilities(bytes &o, const capabilities &c) {
    put_u16_list(o, c.versions);
    put_u16_list(o, c.suites);
    put_u16_list(o, c.extensions);
    put_u16_list(o, c.proposals);
    put_u16_list(o, c.credentials);
}

bool read_capabilities(tls_reader &r, capabilities &c) {
    return read_u16_list(r, c.versions) && read_u16_list(r, c.suites) &&
           read_u16_list(r, c.extensions) && read_u16_list(r, c.proposals) &&
           read_u16_list(r, c.credentials);
}

void put_parent_node(bytes &o, const parent_node &p) {
    put_vec(o, p.encryption_key);
    put_vec(o, p.parent_hash);
    put_u32_list(o, p.unmerged);
}

bool read_parent_node(tls_reader &r, parent_node &p) {
    p.encryption_key = to_bytes(r.vec());
    p.parent_hash = to_bytes(r.vec());
    return read_u32_list(r, p.unmerged);
}

bool read_key_package_from(tls_reader &r, key_package &kp) {
    // Remembered before the version is read, so that `wire` spans the whole KeyPackage from
    // version to signature. A KeyPackageRef is hashed over exactly these bytes.
    const uint8_t *start = r.p;
    if (r.u16() != MLS_VERSION || r.u16() != MLS_SUITE) return r.fail();
    kp.init_key = to_bytes(r.vec());
    if (!read_leaf_node(r, kp.leaf) || !read_extensions(r, kp.extensions)) return r.fail();
    kp.signature = to_bytes(r.vec());
    if (!r.ok) return false;
    kp.wire.assign(start, r.p);
    return true;
}

bool read_hpke_ciphertext(tls_reader &r, hpke_ciphertext &c) {
    c.kem_output = to_bytes(r.vec());
    c.ciphertext = to_bytes(r.vec());
    return r.ok;
}

// Reads the list of proposal references, then an optional path. Each nested vector gets its own
// reader, and each reader's error is checked after its loop, because a failure inside a nested
// reader does not show up in the outer one.
bool read_commit(tls_reader &r, commit &c) {
    tls_reader props(r.vec());
    c.refs.clear();
    while (r.ok && props.ok && props.remaining()) {
        // Only references: every proposal of a DAVE group comes from the
        // external sender and reaches each member on its own.
        if (props.u8() != PROPOSAL_OR_REF_REFERENCE) return r.fail();
        c.refs.push_back(to_bytes(props.vec()));
    }
    if (!props.ok) return r.fail();
    c.has_path = r.optional_present();
    // A commit without a path ends here; `c.path` is then not touched, so callers must look at
    // `has_path` first.
    if (!c.has_path) return r.ok;
    if (!read_leaf_node(r, c.path.leaf)) return false;
    tls_reader nodes(r.vec());
    c.path.nodes.clear();
    while (r.ok && nodes.ok && nodes.remaining()) {
        update_path_node n;
        n.encryption_key = to_bytes(nodes.vec());
        tls_reader cts(nodes.vec());
        while (nodes.ok && cts.ok && cts.remaining()) {
            hpke_ciphertext ct;
            // The return value can be dropped because the loop condition and the check after the
            // loop both look at `cts.ok`.
            read_hpke_ciphertext(cts, ct);
            n.secrets.push_back(std::move(ct));
        }
        if (!cts.ok) return r.fail();
        c.path.nodes.push_back(std::move(n));
    }
    if (!nodes.ok) return r.fail();
    return r.ok;
}

// Fills `add` or `removed` depending on the type and leaves the other as it was, so `type` must be
// checked before either is used.
bool read_proposal(tls_reader &r, proposal &p) {
    p.type = r.u16();
    if (p.type == PROPOSAL_ADD) return read_key_package_from(r, p.add);
    if (p.type == PROPOSAL_REMOVE) {
        p.removed = r.u32();
        return r.ok;
    }
    return r.fail();
}

bool read_group_context(tls_reader &r, group_context &gc) {
    if (r.u16() != MLS_VERSION || r.u16() != MLS_SUITE) return r.fail();
    gc.group_id = to_bytes(r.vec());
    gc.epoch = r.u64();
    gc.tree_hash = to_bytes(r.vec());
    gc.confirmed_transcript_hash = to_bytes(r.vec());
    return read_extensions(r, gc.extensions);
}

} // namespace

// Writes everything except the signature, which makes it usable as the start of the data that is
// signed. put_leaf_node adds the signature for the full wire form.
void put_leaf_node_content(bytes &o, const leaf_node &n) {
    put_vec(o, n.encryption_key);
    put_vec(o, n.signature_key);
    put_credential(o, n.cred);
    put_capabilities(o, n.caps);
    put_u8(o, n.source);
    // The source decides which fields exist: a lifetime for key packages, a parent hash for
    // commits, and nothing at all for updates. read_leaf_node branches the same way, and the two
    // have to change together.
    if (n.source == LEAF_SOURCE_KEY_PACKAGE) {
        put_u64(o, n.not_before);
        put_u64(o, n.not_after);
    } else if (n.source == LEAF_SOURCE_COMMIT) {
        put_vec(o, n.parent_hash);
    }
    put_extensions(o, n.extensions);
}

void put_leaf_node(bytes &o, const leaf_node &n) {
    put_leaf_node_content(o, n);
    put_vec(o, n.signature);
}

bool read_leaf_node(tls_reader &r, leaf_node &n) {
    n.encryption_key = to_bytes(r.vec());
    n.signature_key = to_bytes(r.vec());
    if (!read_credential(r, n.cred) || !read_capabilities(r, n.caps)) return r.fail();
    n.source = r.u8();
    // Fields belonging to other sources are reset, so a leaf object that is read into twice keeps
    // no lifetime or parent hash from the first read.
    n.parent_hash.clear();
    n.not_before = n.not_after = 0;
    if (n.source == LEAF_SOURCE_KEY_PACKAGE) {
        n.not_before = r.u64();
        n.not_after = r.u64();
    } else if (n.source == LEAF_SOURCE_COMMIT) {
        n.parent_hash = to_bytes(r.vec());
    } else if (n.source != LEAF_SOURCE_UPDATE) {
        return r.fail();
    }
    if (!read_extensions(r, n.extensions)) return false;
    n.signature = to_bytes(r.vec());
    return r.ok;
}

// Encodes from the fields and neither uses nor updates `kp.wire`; whoever changes a field has to
// store the new encoding there.
bytes serialize_key_package(const key_package &kp) {
    bytes o;
    put_u16(o, MLS_VERSION);
    put_u16(o, MLS_SUITE);
    put_vec(o, kp.init_key);
    put_leaf_node(o, kp.leaf);
    put_extensions(o, kp.extensions);
    put_vec(o, kp.signature);
    return o;
}

bool parse_key_package(bspan data, key_package &kp) {
    tls_reader r(data);
    return read_key_package_from(r, kp) && r.done();
}

bool parse_external_sender(bspan data, external_sender &es) {
    tls_reader r(data);
    es.signature_key = to_bytes(r.vec());
    return read_credential(r, es.cred) && r.done();
}

bool parse_public_message(bspan data, public_message &m, size_t *consumed) {
    tls_reader r(data);
    if (r.u16() != MLS_VERSION || r.u16() != WIRE_PUBLIC_MESSAGE) return false;
    // Taken after the version and wire format, so `c.wire` holds the FramedContent alone, starting
    // at the group id.
    const uint8_t *start = r.p;
    framed_content &c = m.content;
    c.group_id = to_bytes(r.vec());
    c.epoch = r.u64();
    c.sender_type = r.u8();
    // These two sender types are followed by a 32-bit index, which is why it can be read without a
    // further branch.
    if (c.sender_type != SENDER_MEMBER && c.sender_type != SENDER_EXTERNAL) return false;
    c.sender_index = r.u32();
    c.authenticated_data = to_bytes(r.vec());
    c.content_type = r.u8();
    if (c.content_type == CONTENT_PROPOSAL) {
        if (!read_proposal(r, c.prop)) return false;
    } else if (c.content_type == CONTENT_COMMIT) {
        // Only members may commit; a commit from an external sender is refused before its body is
        // read.
        if (c.sender_type != SENDER_MEMBER || !read_commit(r, c.com)) return false;
    } else {
        return false;
    }
    if (!r.ok) return false;
    // Stops before the signature, which is not part of the FramedContent.
    c.wire.assign(start, r.p);
    m.signature = to_bytes(r.vec());
    m.confirmation_tag.clear();
    m.membership_tag.clear();
    // The confirmation tag exists only on commits and the membership tag only on messages from
    // members, in this order. An external proposal therefore ends with its signature, and both
    // tags stay empty.
    if (c.content_type == CONTENT_COMMIT) m.confirmation_tag = to_bytes(r.vec());
    if (c.sender_type == SENDER_MEMBER) m.membership_tag = to_bytes(r.vec());
    if (!r.ok) return false;
    // With `consumed` set, bytes after the message are allowed and the length counts from the
    // start of `data`, header included: a 120-byte message at the front of 300 bytes gives 120.
    // Without it, leftover bytes are an error.
    if (consumed)
        *consumed = size_t(r.p - data.data());
    else if (!r.done())
        return false;
    return true;
}

// Expects a bare Welcome that begins with the ciphersuite, not one wrapped in an MLSMessage
// header.
bool parse_welcome(bspan data, welcome &w) {
    tls_reader r(data);
    if (r.u16() != MLS_SUITE) return false;
    tls_reader secrets(r.vec());
    w.secrets.clear();
    while (r.ok && secrets.ok && secrets.remaining()) {
        encrypted_group_secrets s;
        s.new_member = to_bytes(secrets.vec());
        read_hpke_ciphertext(secrets, s.secrets);
        w.secrets.push_back(std::move(s));
    }
    w.encrypted_group_info = to_bytes(r.vec());
    return secrets.ok && r.done();
}

bool parse_group_info(bspan data, group_info &gi) {
    tls_reader r(data);
    if (!read_group_context(r, gi.context) || !read_extensions(r, gi.extensions)) return false;
    gi.confirmation_tag = to_bytes(r.vec());
    gi.signer = r.u32();
    gi.signature = to_bytes(r.vec());
    return r.done();
}

bool parse_ratchet_tree(bspan data, ratchet_tree &tree) {
    tls_reader outer(data);
    tls_reader r(outer.vec());
    // The vector has to fill the extension data completely.
    if (!outer.done()) return false;
    tree.nodes.clear();
    while (r.ok && r.remaining()) {
        // A tree of n leaves has 2n - 1 nodes, so 4096 leaves allow 8191. The check runs before
        // each node is read, which bounds memory as well as work.
        if (tree.nodes.size() >= 2 * size_t(MLS_MAX_LEAVES) - 1) return false;
        tree_node n;
        if (r.optional_present()) {
            uint8_t t = r.u8();
            // In the array form leaves sit at even indices and parents at odd ones; a node whose
            // type does not fit its slot is refused.
            bool leaf_slot = tree.nodes.size() % 2 == 0;
            if (t == uint8_t(node_type::leaf) && leaf_slot) {
                n.type = node_type::leaf;
                if (!read_leaf_node(r, n.leaf)) return false;
            } else if (t == uint8_t(node_type::parent) && !leaf_slot) {
                n.type = node_type::parent;
                if (!read_parent_node(r, n.parent)) return false;
            } else {
                return false;
            }
        }
        if (!r.ok) return false;
        tree.nodes.push_back(std::move(n));
    }
    if (!r.ok || tree.nodes.empty() || tree.nodes.back().type == node_type::blank) return false;
    // The sender drops trailing blanks; the full tree has 2^k leaves.
    size_t width = 1;
    // Widths run 1, 3, 7, 15 and so on, each being 2^(k+1) - 1 nodes for 2^k leaves. Five received
    // nodes become 7, a tree of four leaves. The limit of 8191 is itself such a width, so padding
    // cannot exceed it.
    while (width < tree.nodes.size())
        width = 2 * width + 1;
    tree.nodes.resize(width);
    return true;
}

bytes serialize_ratchet_tree(const ratchet_tree &tree) {
    size_t n = tree.nodes.size();
    // Trailing blanks are left out because parse_ratchet_tree rejects a tree ending in one. Seven
    // nodes with the last two blank are written as five and padded back to seven when read.
    while (n > 0 && tree.nodes[n - 1].type == node_type::blank)
        n--;
    bytes o;
    for (size_t i = 0; i < n; i++) {
        const tree_node &t = tree.nodes[i];
        if (t.type == node_type::blank) {
            put_optional_present(o, false);
        } else if (t.type == node_type::leaf) {
            put_optional_present(o, true);
            put_u8(o, uint8_t(node_type::leaf));
            put_leaf_node(o, t.leaf);
        } else {
            put_optional_present(o, true);
            put_u8(o, uint8_t(node_type::parent));
            put_parent_node(o, t.parent);
        }
    }
    bytes ext;
    // The extension data is itself a vector, so the node list gets its own length prefix here, the
    // one the parser's outer reader strips.
    put_vec(ext, o);
    return ext;
}

// The field order mirrors read_group_context. These bytes feed the key schedule, so members only
// reach the same secrets if they encode the same context.
bytes serialize_group_context(const group_context &gc) {
    bytes o;
    put_u16(o, MLS_VERSION);
    put_u16(o, MLS_SUITE);
    put_vec(o, gc.group_id);
    put_u64(o, gc.epoch);
    put_vec(o, gc.tree_hash);
    put_vec(o, gc.confirmed_transcript_hash);
    put_extensions(o, gc.extensions);
    return o;
}

// Shared with the group operations.
void put_parent_node_wire(bytes &o, const parent_node &p) {
    put_parent_node(o, p);
}
// put_extensions has internal linkage, so other source files reach it through this wrapper.
void put_extensions_wire(bytes &o, const std::vector<extension> &e) {
    put_extensions(o, e);
}

} // namespace vldave
