// Op 27 payloads (append and revoke) through the session API of a member
// sitting in its pending group.
#include "vldave/dave_mls.h"
#include "vldave/vldave.h"

#include <cstdint>

namespace {
void *make_session() {
    void *s = daveSessionCreate(nullptr, nullptr, nullptr, nullptr);
    daveSessionInit(s, 1, 1234567890123456789ull, "100000000000000001");
    vldave::p256_key gw;
    vldave::p256_generate(gw);
    vldave::bytes es;
    vldave::put_vec(es, gw.pub);
    vldave::put_u16(es, 1);
    vldave::put_vec(es, vldave::bytes(8, 1));
    daveSessionSetExternalSender(s, es.data(), es.size());
    return s;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static void *session = make_session();
    static const char *ids[] = {"100000000000000001", "200000000000000001", "200000000000000002"};
    uint8_t *out = nullptr;
    size_t n = 0;
    daveSessionProcessProposals(session, data, size, ids, 3, &out, &n);
    daveFree(out);
    return 0;
}
