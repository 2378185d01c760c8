// MLS 1.0 (RFC 9420) for ciphersuite 2, the part a DAVE member needs.
//
// Structures mirror the wire structs; parsers accept only what a DAVE group
// carries (basic credentials, PublicMessage framing, Add and Remove proposals
// from the external sender, commits by reference with an optional
// UpdatePath, welcomes with the ratchet tree in the GroupInfo) and reject the
// rest. Everything that processes network input works on copies and hands
// back a new state only when every check passed, so a bad message leaves the
// previous state untouched.
#pragma once

#include "dave_crypto.h"
#include "dave_tls.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vldave {

constexpr uint16_t MLS_VERSION = 1;
constexpr uint16_t MLS_SUITE = 2;
constexpr uint16_t WIRE_PUBLIC_MESSAGE = 1;
constexpr uint16_t CREDENTIAL_BASIC = 1;
constexpr uint16_t EXT_RATCHET_TREE = 2;
constexpr uint16_t EXT_EXTERNAL_SENDERS = 5;
constexpr uint16_t PROPOSAL_ADD = 1;
constexpr uint16_t PROPOSAL_REMOVE = 3;
// ProposalOrRef: DAVE commits carry proposals by reference only.
constexpr uint8_t PROPOSAL_OR_REF_REFERENCE = 2;
constexpr uint8_t SENDER_MEMBER = 1;
constexpr uint8_t SENDER_EXTERNAL = 2;
constexpr uint8_t CONTENT_PROPOSAL = 2;
constexpr uint8_t CONTENT_COMMIT = 3;
constexpr uint8_t LEAF_SOURCE_KEY_PACKAGE = 1;
constexpr uint8_t LEAF_SOURCE_UPDATE = 2;
constexpr uint8_t LEAF_SOURCE_COMMIT = 3;
// RefHash label of a KeyPackageRef, as welcomes address their joiners.
inline constexpr char KEY_PACKAGE_REF_LABEL[] = "MLS 1.0 KeyPackage Reference";
// Far beyond any voice call; bounds the work a hostile tree can cause.
constexpr uint32_t MLS_MAX_LEAVES = 1u << 12;

struct credential {
    uint16_t type = CREDENTIAL_BASIC;
    bytes identity;
};

struct capabilities {
    std::vector<uint16_t> versions, suites, extensions, proposals, credentials;
};

struct extension {
    uint16_t type = 0;
    bytes data;
};

struct leaf_node {
    bytes encryption_key;
    bytes signature_key;
    credential cred;
    capabilities caps;
    uint8_t source = LEAF_SOURCE_KEY_PACKAGE;
    uint64_t not_before = 0, not_after = 0;
    bytes parent_hash;
    std::vector<extension> extensions;
    bytes signature;
};

struct parent_node {
    bytes encryption_key;
    bytes parent_hash;
    std::vector<uint32_t> unmerged;
};

// The leaf and parent values are the wire NodeType of trees and tree hashes.
enum class node_type : uint8_t { blank = 0, leaf = 1, parent = 2 };

struct tree_node {
    node_type type = node_type::blank;
    leaf_node leaf;
    parent_node parent;
};

struct ratchet_tree {
    std::vector<tree_node> nodes; // array representation, 2^k leaves
    uint32_t leaf_count() const { return uint32_t((nodes.size() + 1) / 2); }
};

struct key_package {
    bytes init_key;
    leaf_node leaf;
    std::vector<extension> extensions;
    bytes signature;
    bytes wire; // the serialized KeyPackage, for references
};

struct proposal {
    uint16_t type = 0;
    key_package add;
    uint32_t removed = 0;
};

struct hpke_ciphertext {
    bytes kem_output;
    bytes ciphertext;
};

struct update_path_node {
    bytes encryption_key;
    std::vector<hpke_ciphertext> secrets;
};

struct update_path {
    leaf_node leaf;
    std::vector<update_path_node> nodes;
};

struct commit {
    std::vector<bytes> refs; // proposals by reference only
    bool has_path = false;
    update_path path;
};

struct framed_content {
    bytes group_id;
    uint64_t epoch = 0;
    uint8_t sender_type = 0;
    uint32_t sender_index = 0;
    bytes authenticated_data;
    uint8_t content_type = 0;
    proposal prop;
    commit com;
    bytes wire; // the serialized FramedContent
};

struct public_message {
    framed_content content;
    bytes signature;
    bytes confirmation_tag;
    bytes membership_tag;
};

struct group_context {
    bytes group_id;
    uint64_t epoch = 0;
    bytes tree_hash;
    bytes confirmed_transcript_hash;
    std::vector<extension> extensions;
};

struct group_info {
    group_context context;
    std::vector<extension> extensions;
    bytes confirmation_tag;
    uint32_t signer = 0;
    bytes signature;
};

struct encrypted_group_secrets {
    bytes new_member;
    hpke_ciphertext secrets;
};

struct welcome {
    std::vector<encrypted_group_secrets> secrets;
    bytes encrypted_group_info;
};

struct external_sender {
    bytes signature_key;
    credential cred;
};

struct node_key {
    uint32_t node = 0;
    p256_key key;
};

// One epoch of a group as this member sees it.
struct group_state {
    bytes group_id;
    uint64_t epoch = 0;
    ratchet_tree tree;
    uint32_t own_leaf = 0;
    std::vector<extension> extensions;
    bytes confirmed_transcript_hash;
    bytes interim_transcript_hash;
    bytes init_secret;
    bytes exporter_secret;
    bytes membership_key;
    bytes epoch_authenticator;
    std::vector<node_key> private_keys; // own leaf and parent nodes on its path
};

// The member's own long-lived keys for one session.
struct member_identity {
    p256_key signature;
    p256_key leaf; // HPKE key of the own leaf
    uint64_t user_id = 0;
};

// A proposal received from the external sender and waiting for a commit.
struct queued_proposal {
    bytes ref;
    proposal prop;
};

// --- codec -----------------------------------------------------------------
void put_leaf_node(bytes &o, const leaf_node &n);
void put_leaf_node_content(bytes &o, const leaf_node &n);
void put_parent_node_wire(bytes &o, const parent_node &p);
void put_extensions_wire(bytes &o, const std::vector<extension> &e);
bool read_leaf_node(tls_reader &r, leaf_node &n);
bytes serialize_key_package(const key_package &kp);
bool parse_key_package(bspan data, key_package &kp);
bool parse_external_sender(bspan data, external_sender &es);
// One MLSMessage holding a PublicMessage; `consumed` (optional) gets its length.
bool parse_public_message(bspan data, public_message &m, size_t *consumed = nullptr);
bool parse_welcome(bspan data, welcome &w);
bool parse_group_info(bspan data, group_info &gi);
// Both work on the ratchet_tree extension's data (a vector of optional nodes).
bool parse_ratchet_tree(bspan data, ratchet_tree &tree);
bytes serialize_ratchet_tree(const ratchet_tree &tree);
bytes serialize_group_context(const group_context &gc);

// --- tree math (RFC 9420 appendix C) -----------------------------------------
uint32_t tm_level(uint32_t x);
uint32_t tm_root(uint32_t leaf_count);
uint32_t tm_left(uint32_t x);
uint32_t tm_right(uint32_t x);
uint32_t tm_parent(uint32_t x);
uint32_t tm_sibling(uint32_t x);
std::vector<uint32_t> tm_direct_path(uint32_t x, uint32_t leaf_count);

bytes tree_hash(const ratchet_tree &tree);
bool tree_parent_hashes_valid(const ratchet_tree &tree);

// --- key schedule and labelled operations -------------------------------------
bool derive_secret(bspan secret, std::string_view label, bytes &out);
bytes ref_hash(std::string_view label, bspan value);
bool sign_with_label(const p256_key &key, std::string_view label, bspan content, bytes &sig);
bool verify_with_label(bspan pub, std::string_view label, bspan content, bspan sig);

struct epoch_secrets {
    bytes joiner, welcome, init, exporter, confirmation, membership, authenticator;
};
bool key_schedule(bspan init_secret, bspan commit_secret, bspan group_context_wire,
                  epoch_secrets &out, bspan psk_secret = {});
// An empty psk_secret stands for the all-zero one of a group without PSKs.
bool key_schedule_from_joiner(bspan joiner_secret, bspan group_context_wire, epoch_secrets &out,
                              bspan psk_secret = {});
bool mls_export(const group_state &g, std::string_view label, bspan context, size_t len,
                bytes &out);

// --- member operations -----------------------------------------------------------
bool member_identity_create(uint64_t user_id, member_identity &id);
// A fresh key package; its init key goes to `init_key`.
bool key_package_create(const member_identity &id, key_package &kp, p256_key &init_key);
// The member's own group of one, before any commit or welcome.
bool group_create(const member_identity &id, bspan group_id, bspan external_sender_wire,
                  group_state &g);
uint64_t identity_user_id(const credential &c);
bool validate_key_package(const key_package &kp);

// Verifies an external proposal message against the group; fills the queue
// entry on success.
bool proposal_validate(const group_state &g, const public_message &m,
                       const std::vector<uint64_t> &recognized, queued_proposal &out);

// Commits `queue` on `g`: the MLSMessage commit, the bare Welcome (empty when
// nobody joins) and the state of the next epoch.
bool commit_create(const group_state &g, const member_identity &id,
                   const std::vector<queued_proposal> &queue, bytes &commit_out, bytes &welcome_out,
                   group_state &next);

// Processes another member's commit; proposals are looked up in `queue`.
// On failure `why` (optional) names the check that failed, a short phrase
// for the log such as "epoch mismatch"; it points to a string literal.
bool commit_process(const group_state &g, const public_message &m,
                    const std::vector<queued_proposal> &queue, group_state &next,
                    const char **why = nullptr);

struct join_secrets {
    bytes key_package_ref;
    p256_key init_key;
    key_package kp;
};

// Joins the group of a welcome addressed to one of `joins`; `why` as for
// commit_process.
bool welcome_process(bspan welcome_wire, const std::vector<join_secrets> &joins,
                     const member_identity &id, bspan expected_group_id,
                     const std::vector<uint64_t> &recognized, group_state &g,
                     const char **why = nullptr);

} // namespace vldave
