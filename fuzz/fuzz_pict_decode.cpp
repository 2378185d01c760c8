// Fuzz target: PICT files from a Mac. Any PNG produced must be a complete
// PNG file whose canvas is within the decoder's limits.
#include "content/pict_decode.h"
#include "core/bytes.h"
#include "core/log.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    vlr_log_init(VLR_LOG_ERROR, nullptr, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    size_t len = 99;
    uint8_t *png = pict_decode_to_png(data, size, &len);
    if (!png) {
        if (len != 0) abort();
        return 0;
    }
    static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (len < 33 || memcmp(png, sig, 8) != 0 || memcmp(png + 12, "IHDR", 4) != 0) abort();
    uint32_t w = vl_load_be32(png + 16), h = vl_load_be32(png + 20);
    if (w < 1 || h < 1 || w > PICT_MAX_SIDE || h > PICT_MAX_SIDE) abort();
    if (memcmp(png + len - 8, "IEND", 4) != 0) abort();
    free(png);
    return 0;
}
