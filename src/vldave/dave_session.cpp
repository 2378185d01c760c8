// The session handle of the DAVE library: one member of one voice call's
// MLS group, driven by the voice gateway's DAVE operations.
//
// Before the first commit or welcome the member sits in a group of its own
// (the pending group) so it can commit the gateway's first proposals itself.
// Proposals queue until a commit is processed; every batch answers with a
// commit over the whole queue. Commits this member sent are remembered with
// the state they lead to, because the gateway may announce any of them as
// the winner. Every failure leaves the previous state in place.
#include "dave_frame.h"
#include "dave_internal.h"
#include "dave_mls.h"
#include "vldave.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

using namespace vldave;

namespace {

// Adding a ninth commit drops the oldest, which then no longer matches when the gateway announces
// it.
constexpr size_t MAX_OUTBOUND_COMMITS = 8;
// Only the newest four key packages keep their init keys; a welcome addressed to an older one
// cannot be opened.
constexpr size_t MAX_KEY_PACKAGES = 4;
// A batch that would take the queue past this size is refused as a whole.
constexpr size_t MAX_QUEUED_PROPOSALS = 256;
// Entries beyond this count are not looked at, so the users they name are not recognized.
constexpr size_t MAX_RECOGNIZED = 4096;
// Goes into the export of each sender's key; members must use the same bytes or their keys will
// not match.
const char SENDER_KEY_LABEL[] = "Discord Secure Frames v0";
// The operation byte that opens a proposals message from the voice gateway.
constexpr uint8_t PROPOSALS_APPEND = 0;
constexpr uint8_t PROPOSALS_REVOKE = 1;

// `message` is the commit exactly as sent, without the welcome that was handed out behind it,
// because an announced commit is recognized by comparing bytes. `next` is the epoch it leads to.
struct outbound_commit {
    bytes message;
    group_state next;
};

} // namespace

struct dave_session {
    void (*on_failure)(const char *, const char *, void *) = nullptr;
    void *user_data = nullptr;
    uint16_t version = 0;
    bool initialized = false;
    bytes group_id;
    member_identity id;
    bytes external_sender;
    // At most one of `established` and `pending` is set: adopt() drops the pending group, and
    // make_pending_group() does nothing once a group is established.
    std::unique_ptr<group_state> established;
    std::unique_ptr<group_state> pending;
    // Proposals and outbound commits belong to the current group and epoch, so whatever replaces
    // the group clears both.
    std::vector<queued_proposal> queue;
    std::vector<outbound_commit> outbound;
    std::vector<join_secrets> joins;
};

// With both flags false the commit was applied and the session has moved to a new epoch.
struct dave_commit_result {
    bool failed = false;
    bool ignored = false;
};

struct dave_welcome_result {
    uint64_t epoch = 0;
};

namespace {

// The callback runs inside the failing call and is optional.
void report_failure(dave_session *s, const char *source, const char *reason) {
    dave_log(DAVE_LOG_ERROR, __FILE__, __LINE__, reason);
    if (s->on_failure) s->on_failure(source, reason, s->user_data);
}

void logf(int severity, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void logf(int severity, const char *fmt, ...) {
    // Longer messages are cut to 255 characters, as vsnprintf does not write past the buffer.
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    dave_log(severity, __FILE__, __LINE__, buf);
}

// A failure whose failed check is known: "<reason>: <check>".
void report_failure(dave_session *s, const char *source, const char *reason, const char *check) {
    // The text is a local string, so a callback that wants to keep the reason has to copy it
    // before returning.
    std::string text = std::string(reason) + ": " + (check ? check : "unnamed check");
    report_failure(s, source, text.c_str());
}

// Accepts plain decimal digits only: null, empty, signed or spaced input fails. On failure `out`
// may hold a partial value and must not be used.
bool parse_user_id(const char *s, uint64_t &out) {
    if (!s || !*s) return false;
    out = 0;
    for (const char *p = s; *p; p++) {
        if (*p < '0' || *p > '9') return false;
        uint64_t d = uint64_t(*p - '0');
        // Tests for overflow before multiplying. With `out` at 1844674407370955161 a final digit 5
        // still fits and gives UINT64_MAX, while a 6 lowers the bound to 1844674407370955160 and
        // is refused.
        if (out > (UINT64_MAX - d) / 10) return false;
        out = out * 10 + d;
    }
    return true;
}

// IDs that do not parse are skipped rather than failing the call, and a null list gives an empty
// result.
std::vector<uint64_t> recognized_ids(const char **ids, size_t count) {
    std::vector<uint64_t> out;
    for (size_t i = 0; ids && i < count && i < MAX_RECOGNIZED; i++) {
        uint64_t v = 0;
        if (parse_user_id(ids[i], v)) out.push_back(v);
    }
    return out;
}

// The copy comes from malloc and belongs to the caller afterwards. The outputs are written only on
// success, so the null and zero set at the start of the exported functions remain if memory runs
// out.
bool hand_out(bspan data, uint8_t **out, size_t *out_length) {
    uint8_t *buf = static_cast<uint8_t *>(malloc(data.size()));
    if (!buf) return false;
    std::memcpy(buf, data.data(), data.size());
    *out = buf;
    *out_length = data.size();
    return true;
}

void clear_group(dave_session *s) {
    s->established.reset();
    s->pending.reset();
    s->queue.clear();
    s->outbound.clear();
}

// Needs an initialized session and a known external sender, and does nothing without them. The new
// group is built aside and swapped in only when complete; the queue and outbound commits go with
// the group they were made for.
void make_pending_group(dave_session *s) {
    if (!s->initialized || s->external_sender.empty() || s->established) return;
    auto g = std::make_unique<group_state>();
    if (!group_create(s->id, s->group_id, s->external_sender, *g)) {
        report_failure(s, "create_pending_group", "could not create the pending group");
        return;
    }
    s->pending = std::move(g);
    s->queue.clear();
    s->outbound.clear();
}

// `g` may be part of an entry in `s->outbound`, so it has to be moved into its new place before
// that list is cleared.
void adopt(dave_session *s, group_state &&g) {
    s->established = std::make_unique<group_state>(std::move(g));
    s->pending.reset();
    s->queue.clear();
    s->outbound.clear();
}

} // namespace

extern "C" {

// Returns an empty session that needs daveSessionInit before it can do anything. `user_data` is
// kept as a bare pointer and must stay valid as long as failures can be reported. Out of memory
// gives null.
void *daveSessionCreate(void *context, const char *auth_session_id,
                        void (*on_failure)(const char *, const char *, void *), void *user_data) {
    (void)context;
    (void)auth_session_id;
    auto *s = new (std::nothrow) dave_session();
    if (!s) return nullptr;
    s->on_failure = on_failure;
    s->user_data = user_data;
    return s;
}

void daveSessionInit(void *session, uint16_t version, uint64_t group_id, const char *self_user_id) {
    auto *s = static_cast<dave_session *>(session);
    if (!s) return;
    // Old state goes first, so a failed init leaves an unusable session and not the previous one.
    // The external sender is cleared too, which means it has to be set after init.
    clear_group(s);
    s->external_sender.clear();
    s->joins.clear();
    s->initialized = false;
    uint64_t uid = 0;
    if (version != 1 || !parse_user_id(self_user_id, uid)) {
        report_failure(s, "init", "unsupported protocol version or invalid user ID");
        return;
    }
    s->version = version;
    s->group_id.clear();
    // The group id is stored in its eight-byte wire form so it can be compared directly with the
    // id in incoming messages.
    put_u64(s->group_id, group_id);
    if (!member_identity_create(uid, s->id)) {
        report_failure(s, "init", "could not create member keys");
        return;
    }
    // Set last, since the pending group, key packages and welcomes all depend on the member keys
    // made above.
    s->initialized = true;
}

// Keeps the callback but drops groups, sender and key packages; another daveSessionInit is needed
// before further use.
void daveSessionReset(void *session) {
    auto *s = static_cast<dave_session *>(session);
    if (!s) return;
    clear_group(s);
    s->external_sender.clear();
    s->joins.clear();
    s->initialized = false;
}

void daveSessionDestroy(void *session) {
    delete static_cast<dave_session *>(session);
}

void daveSessionSetExternalSender(void *session, const uint8_t *data, size_t length) {
    auto *s = static_cast<dave_session *>(session);
    if (!s) return;
    external_sender es;
    if (!data || !parse_external_sender(bspan(data, length), es) ||
        !p256_valid_public(es.signature_key)) {
        report_failure(s, "set_external_sender", "invalid external sender");
        return;
    }
    // The sender is fixed once a group is established; changing it takes a reset or a new init.
    if (s->established) {
        report_failure(s, "set_external_sender", "group already established");
        return;
    }
    // The received bytes are stored rather than the parsed form, because the welcome check
    // compares encodings. Setting a sender again before a group is established replaces the
    // pending group and discards its queue.
    s->external_sender.assign(data, data + length);
    make_pending_group(s);
}

void daveSessionGetMarshalledKeyPackage(void *session, uint8_t **out, size_t *out_length) {
    auto *s = static_cast<dave_session *>(session);
    if (out) *out = nullptr;
    if (out_length) *out_length = 0;
    if (!s || !out || !out_length || !s->initialized) return;
    join_secrets j;
    if (!key_package_create(s->id, j.kp, j.init_key)) {
        report_failure(s, "key_package", "could not create a key package");
        return;
    }
    // The reference is how a welcome names its recipient, so it is kept together with the init key
    // that opens that welcome.
    j.key_package_ref = ref_hash(KEY_PACKAGE_REF_LABEL, j.kp.wire);
    // Copied out before the entry is moved into the list. Each call makes a new package and
    // retains its private key for a later welcome.
    bytes wire = j.kp.wire;
    s->joins.push_back(std::move(j));
    if (s->joins.size() > MAX_KEY_PACKAGES) s->joins.erase(s->joins.begin());
    hand_out(wire, out, out_length);
}

void daveSessionProcessProposals(void *session, const uint8_t *data, size_t length,
                                 const char **recognized_user_ids, size_t count, uint8_t **out,
                                 size_t *out_length) {
    auto *s = static_cast<dave_session *>(session);
    if (out) *out = nullptr;
    if (out_length) *out_length = 0;
    if (!s || !out || !out_length) return;
    // The established group wins; the pending one serves only until the first commit or welcome is
    // adopted.
    group_state *g = s->established ? s->established.get() : s->pending.get();
    if (!g || !data || length < 1) {
        report_failure(s, "process_proposals", "no group for proposals");
        return;
    }
    std::vector<uint64_t> recognized = recognized_ids(recognized_user_ids, count);
    // All changes go to a copy, so one bad entry rejects the batch and leaves the session's queue
    // as it was.
    std::vector<queued_proposal> queue = s->queue;
    // The first byte is the operation; the rest must be exactly one vector.
    tls_reader r(bspan(data + 1, length - 1));
    tls_reader list(r.vec());
    if (!r.done()) {
        report_failure(s, "process_proposals", "malformed proposals");
        return;
    }
    if (data[0] == PROPOSALS_APPEND) {
        while (list.ok && list.remaining()) {
            size_t used = 0;
            public_message m;
            queued_proposal q;
            bspan rest(list.p, list.remaining());
            // Messages follow one another without a length of their own, so the parser reports how
            // much it used and the list is advanced by that amount.
            if (!parse_public_message(rest, m, &used) || !proposal_validate(*g, m, recognized, q)) {
                report_failure(s, "process_proposals", "invalid proposal");
                return;
            }
            list.raw(used);
            bool duplicate = false;
            // A proposal received again has the same reference and is skipped without an error.
            for (const auto &x : queue)
                duplicate |= x.ref == q.ref;
            if (!duplicate) queue.push_back(std::move(q));
            if (queue.size() > MAX_QUEUED_PROPOSALS) {
                report_failure(s, "process_proposals", "too many proposals");
                return;
            }
        }
    } else if (data[0] == PROPOSALS_REVOKE) {
        while (list.ok && list.remaining()) {
            bspan ref = list.vec();
            auto it = std::find_if(queue.begin(), queue.end(), [&](const queued_proposal &q) {
                return q.ref.size() == ref.size() &&
                       std::equal(ref.begin(), ref.end(), q.ref.begin());
            });
            // An unknown reference rejects the batch. The check must come before erase, which is
            // undefined for the end iterator.
            if (!list.ok || it == queue.end()) {
                report_failure(s, "process_proposals", "revoked proposal not found");
                return;
            }
            queue.erase(it);
        }
    } else {
        report_failure(s, "process_proposals", "unknown proposals operation");
        return;
    }
    if (!list.ok) {
        report_failure(s, "process_proposals", "malformed proposals");
        return;
    }
    // Stored before the commit is attempted, so the proposals remain available for another
    // member's commit even if creating one here fails.
    s->queue = std::move(queue);
    // A revocation that empties the queue is a success with no output.
    if (s->queue.empty()) return;
    outbound_commit oc;
    bytes welcome;
    if (!commit_create(*g, s->id, s->queue, oc.message, welcome, oc.next)) {
        report_failure(s, "process_proposals", "could not create a commit");
        return;
    }
    // The answer is the commit directly followed by the welcome, which is empty when nobody joins.
    // It is assembled before `oc` is moved away.
    bytes result = oc.message;
    append(result, welcome);
    s->outbound.push_back(std::move(oc));
    if (s->outbound.size() > MAX_OUTBOUND_COMMITS) s->outbound.erase(s->outbound.begin());
    logf(DAVE_LOG_INFO, "created commit for %zu proposals (epoch %llu)", s->queue.size(),
         (unsigned long long)g->epoch);
    hand_out(result, out, out_length);
}

void *daveSessionProcessCommit(void *session, const uint8_t *commit_data, size_t length) {
    auto *s = static_cast<dave_session *>(session);
    if (!s) return nullptr;
    auto *result = new (std::nothrow) dave_commit_result();
    if (!result) return nullptr;
    // Null input becomes an empty message, which ends up reported as malformed.
    bspan wire(commit_data ? commit_data : reinterpret_cast<const uint8_t *>(""),
               commit_data ? length : 0);
    // A commit this member sent is recognized by its exact bytes, and the state computed when it
    // was created is taken over. This is also how the pending group becomes an established one.
    for (auto &oc : s->outbound) {
        if (oc.message.size() == wire.size() &&
            std::equal(wire.begin(), wire.end(), oc.message.begin())) {
            // Read first, because adopt() clears the outbound list and destroys `oc`. The loop has
            // to end here for the same reason.
            uint64_t epoch = oc.next.epoch;
            adopt(s, std::move(oc.next));
            logf(DAVE_LOG_INFO, "own commit applied, epoch %llu", (unsigned long long)epoch);
            return result;
        }
    }
    public_message m;
    const char *malformed = !parse_public_message(wire, m)             ? "unreadable message"
                            : m.content.content_type != CONTENT_COMMIT ? "not a commit"
                            : m.content.group_id != s->group_id        ? "wrong group id"
                                                                       : nullptr;
    if (malformed) {
        result->failed = true;
        report_failure(s, "process_commit", "malformed commit", malformed);
        return result;
    }
    // A member that has not joined yet waits for its welcome.
    if (!s->established || m.content.epoch < s->established->epoch) {
        result->ignored = true;
        return result;
    }
    group_state next;
    const char *why = nullptr;
    if (!commit_process(*s->established, m, s->queue, next, &why)) {
        result->failed = true;
        report_failure(s, "process_commit", "commit rejected", why);
        return result;
    }
    adopt(s, std::move(next));
    logf(DAVE_LOG_INFO, "commit applied, epoch %llu", (unsigned long long)s->established->epoch);
    return result;
}

// A missing result counts as failed, so a caller need not test for null before asking.
bool daveCommitResultIsFailed(void *result) {
    return !result || static_cast<dave_commit_result *>(result)->failed;
}

bool daveCommitResultIsIgnored(void *result) {
    return result && static_cast<dave_commit_result *>(result)->ignored;
}

void daveCommitResultDestroy(void *result) {
    delete static_cast<dave_commit_result *>(result);
}

void *daveSessionProcessWelcome(void *session, const uint8_t *welcome_data, size_t length,
                                const char **recognized_user_ids, size_t count) {
    auto *s = static_cast<dave_session *>(session);
    if (!s) return nullptr;
    if (!s->initialized || !welcome_data || s->joins.empty()) {
        report_failure(s, "process_welcome", "no key package for a welcome");
        return nullptr;
    }
    group_state g;
    const char *why = nullptr;
    if (!welcome_process(bspan(welcome_data, length), s->joins, s->id, s->group_id,
                         recognized_ids(recognized_user_ids, count), g, &why)) {
        report_failure(s, "process_welcome", "welcome rejected", why);
        return nullptr;
    }
    // The group must answer to the same voice gateway this member was given.
    if (!s->external_sender.empty()) {
        bytes expected;
        // The extension holds a list of senders, so the expected data is a vector with just the
        // known sender in it. A welcome listing a second sender does not match either.
        put_vec(expected, s->external_sender);
        bool same = false;
        for (const auto &e : g.extensions)
            if (e.type == EXT_EXTERNAL_SENDERS) same = e.data == expected;
        if (!same) {
            report_failure(s, "process_welcome", "welcome names another external sender");
            return nullptr;
        }
    }
    // Allocated before the group is adopted, so running out of memory returns null with the
    // session unchanged.
    auto *result = new (std::nothrow) dave_welcome_result();
    if (!result) return nullptr;
    // Read before `g` is moved from.
    result->epoch = g.epoch;
    adopt(s, std::move(g));
    logf(DAVE_LOG_INFO, "joined group by welcome, epoch %llu", (unsigned long long)result->epoch);
    return result;
}

void daveWelcomeResultDestroy(void *result) {
    delete static_cast<dave_welcome_result *>(result);
}

// Derives one sender's base secret from the established group; a pending group gives null. The
// result belongs to the caller and stays with its epoch, so a new ratchet has to be fetched after
// each commit or welcome.
void *daveSessionGetKeyRatchet(void *session, const char *user_id) {
    auto *s = static_cast<dave_session *>(session);
    uint64_t uid = 0;
    if (!s || !s->established || !parse_user_id(user_id, uid)) return nullptr;
    // The sender's ID goes into the exporter context least significant byte first.
    uint8_t context[8];
    // User ID 0x0102 becomes the bytes 02 01 followed by six zeros, whatever the byte order of the
    // machine.
    for (int i = 0; i < 8; i++)
        context[i] = uint8_t(uid >> (8 * i));
    auto *r = new (std::nothrow) key_ratchet();
    if (!r) return nullptr;
    if (!mls_export(*s->established, SENDER_KEY_LABEL, bspan(context, 8), AEAD_KEY_LEN,
                    r->base_secret)) {
        delete r;
        return nullptr;
    }
    return r;
}

} // extern "C"
