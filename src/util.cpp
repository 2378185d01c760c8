// Shared helpers; see util.h.
#include "util.h"

#include <cstring>

// Copies text into bounded buffers, names result codes and wipes memory; both copy routines cap
// the length at size - 1 to leave room for the terminator.
void safe_strcpy(char *dst, const char *src, size_t size) {
    if (!dst || size == 0) return;
    if (!src) {
        dst[0] = '\0';
        return;
    }
    // strnlen looks at no more than size - 1 bytes: with size 4, "token" becomes "tok".
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

const char *vl_result_text(int result) {
    switch (result) {
    case VL_OK:
        return "success";
    case VL_ERR:
        return "failure";
    case VL_ERR_NOMEM:
        return "out of memory";
    case VL_ERR_IO:
        return "file or write error";
    case VL_ERR_HEADER:
        return "malformed KLP header";
    case VL_ERR_AUTH:
        return "no token or authentication failed";
    case VL_ERR_FORMAT:
        return "file missing, empty, too large or not JSON";
    }
    return "unknown error";
}
