// Helpers every module shares: the result codes, the one bounded text copy
// and owning pointers for the two kinds of heap memory the code base hands
// around (cJSON documents and malloc'd buffers).
//
// Text fields are fixed-size NUL-terminated arrays. A copy keeps at most
// size - 1 bytes and never fails; a NULL source copies as "". There is no
// other copy routine: use this one.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdlib>
#include <memory>

// Results of the functions that report success or a reason for failure.
// Such functions are declared as returning vl_result, and callers compare
// against these names, never against the numbers; -6 is not used. Functions
// that return a count, a length, an index or a descriptor keep int and their
// own "negative means failure" rule.
enum vl_result {
    VL_OK = 0,
    VL_ERR = -1,        // general failure or invalid argument
    VL_ERR_NOMEM = -2,  // out of memory
    VL_ERR_IO = -3,     // file or write error
    VL_ERR_HEADER = -4, // malformed KLP header
    VL_ERR_AUTH = -5,   // no token, or authentication failed
    VL_ERR_FORMAT = -7, // file missing, empty, too large or not JSON
};

// A short English description of a result code for log lines; "unknown
// error" for a value that is not one of the above.
const char *vl_result_text(int result);

// Copies at most size - 1 bytes of src into dst and terminates it. A NULL src
// gives "". Nothing happens when dst is NULL or size is 0.
void safe_strcpy(char *dst, const char *src, size_t size);

// The same for a fixed array, whose size the compiler knows.
template <size_t N> inline void safe_strcpy(char (&dst)[N], const char *src) {
    safe_strcpy(dst, src, N);
}

// Overwrites `len` bytes at `p` with zeros in a way the compiler may not drop
// as a dead store. Every copy of a secret (account token, QR ticket, voice
// token) goes through this before its memory is freed or reused. NULL is a
// no-op.
void vl_wipe(void *p, size_t len);

// Copies `url` into `dst` without its query string and fragment, for log
// lines: signed CDN addresses carry their signature in the query.
void vl_url_for_log(char *dst, size_t size, const char *url);

struct cjson_deleter {
    void operator()(cJSON *json) const { cJSON_Delete(json); }
};
// An owned cJSON document (parsed or built).
using json_ptr = std::unique_ptr<cJSON, cjson_deleter>;

struct cjson_text_deleter {
    void operator()(char *text) const { cJSON_free(text); }
};
// Text printed by cJSON_Print / cJSON_PrintUnformatted.
using json_text_ptr = std::unique_ptr<char, cjson_text_deleter>;

struct free_deleter {
    void operator()(void *p) const { std::free(p); }
};
// A malloc'd buffer: frames from the KLP builders, fetched bodies, pictures.
template <typename T = void> using heap_ptr = std::unique_ptr<T, free_deleter>;
