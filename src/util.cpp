// Shared helpers; see util.h.
#include "util.h"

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
