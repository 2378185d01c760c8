// Shared helpers; see util.h.
#include "core/util.h"

#include <cstring>

void safe_strcpy(char *dst, const char *src, size_t size) {
    if (!dst || size == 0) return;
    if (!src) {
        dst[0] = '\0';
        return;
    }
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

void vl_wipe(void *p, size_t len) {
    if (p && len) explicit_bzero(p, len);
}

void vl_url_for_log(char *dst, size_t size, const char *url) {
    if (!dst || size == 0) return;
    if (!url) url = "";
    size_t n = strcspn(url, "?#");
    if (n > size - 1) n = size - 1;
    memcpy(dst, url, n);
    dst[n] = '\0';
}
