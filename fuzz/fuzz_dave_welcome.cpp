// Welcomes (op 30) for a member waiting with its key packages.
#include "vldave/dave_mls.h"
#include "vldave/vldave.h"

#include <cstdint>

using namespace vldave;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Set up once, on the first input; later inputs reuse this session along with any state
    // earlier ones left.
    static void *session = [] {
        void *s = daveSessionCreate(nullptr, nullptr, nullptr, nullptr);
        daveSessionInit(s, 1, 1234567890123456789ull, "100000000000000001");
        uint8_t *kp = nullptr;
        size_t n = 0;
        daveSessionGetMarshalledKeyPackage(s, &kp, &n);
        daveFree(kp);
        return s;
    }();
    static const char *ids[] = {"100000000000000001", "200000000000000001"};
    void *r = daveSessionProcessWelcome(session, data, size, ids, 2);
    daveWelcomeResultDestroy(r);
    // Parsing the bytes directly as well exercises the parser whatever the session did with them;
    // the result is ignored.
    welcome w;
    parse_welcome(bspan(data, size), w);
    return 0;
}
