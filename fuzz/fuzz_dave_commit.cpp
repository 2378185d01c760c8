// Commits (op 29) against an established two-member group, through the
// session API and directly against the group state.
#include "vldave/dave_mls.h"
#include "vldave/vldave.h"

#include <cstdint>

using namespace vldave;

namespace {

// Member a founds a group and commits one Add proposal carrying b's key package. Only the state
// that commit_create hands back is kept, so inputs meet the group with both members in it.
struct fixture {
    member_identity a, b;
    group_state state;
    fixture() {
        p256_key gw;
        p256_generate(gw);
        bytes es;
        put_vec(es, gw.pub);
        put_u16(es, 1);
        put_vec(es, bytes(8, 1));
        member_identity_create(1, a);
        member_identity_create(2, b);
        group_state g;
        group_create(a, bytes(8, 7), es, g);
        key_package kp;
        p256_key init;
        key_package_create(b, kp, init);
        std::vector<queued_proposal> queue(1);
        queue[0].ref = bytes(32, 1);
        queue[0].prop.type = PROPOSAL_ADD;
        queue[0].prop.add = kp;
        bytes commit, welcome;
        commit_create(g, a, queue, commit, welcome, state);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Both statics are built on the first input and reused, so whatever an input changes in the
    // session carries over to the next.
    static fixture f;
    static void *session = [] {
        void *s = daveSessionCreate(nullptr, nullptr, nullptr, nullptr);
        daveSessionInit(s, 1, 77, "5");
        return s;
    }();
    void *r = daveSessionProcessCommit(session, data, size);
    daveCommitResultDestroy(r);
    // The session never joins the fixture's group, so the same bytes also go straight to its
    // state, with results in locals.
    public_message m;
    if (parse_public_message(bspan(data, size), m)) {
        group_state next;
        commit_process(f.state, m, {}, next);
        // 1 and 2 are the user ids given to a and b.
        queued_proposal q;
        proposal_validate(f.state, m, {1, 2}, q);
    }
    return 0;
}
