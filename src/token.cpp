// Token store. See token.h.
//
// The file is small (at most 8192 bytes) and read whole. Writing goes through
// vlr_file_write_private, which opens with mode 0600 and narrows an existing
// file before writing, so there is no window in which another user could
// read the token.
#include "token.h"

#include "config.h"
#include "log.h"
#include "util.h"

#include <cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Keeps an account token and an optional user name in one JSON file: loading reads, parses and
// copies the two strings out, while saving builds an object, prints it and writes the text. Each
// stage puts another copy of the token in memory, which is why both directions wipe the raw or
// printed text as well as the tree's string. The caller's own buffers are left for the caller to
// clear.
constexpr size_t kTokenFileMaxSize = 8192;

void copy_text(char *dst, size_t cap, const char *src) {
    size_t n = strnlen(src, cap - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

} // namespace

int vlr_token_load(const char *path, char *token, size_t token_cap, char *username,
                   size_t username_cap) {
    if (username && username_cap > 0)
        username[0] = '\0';
    else
        username = nullptr;
    if (!token || token_cap == 0) return -1;
    token[0] = '\0';
    if (!path) return -3;

    char *raw = nullptr;
    size_t raw_len = 0;
    int rc = vlr_file_read_small(path, kTokenFileMaxSize, &raw, &raw_len);
    if (rc != 0) return rc;
    heap_ptr<char> text(raw);

    json_ptr root(cJSON_ParseWithLength(text.get(), raw_len));
    vl_wipe(text.get(), raw_len);
    if (!root) return -7;

    const cJSON *tok = cJSON_GetObjectItem(root.get(), "token");
    if (cJSON_IsString(tok) && tok->valuestring) {
        copy_text(token, token_cap, tok->valuestring);
        vl_wipe(tok->valuestring, strlen(tok->valuestring));
    }
    if (username) {
        const cJSON *name = cJSON_GetObjectItem(root.get(), "username");
        if (cJSON_IsString(name) && name->valuestring)
            copy_text(username, username_cap, name->valuestring);
    }
    if (token[0] == '\0') return -5;

    vlr_log_info("Token loaded for %s", username ? username : "(unknown)");
    return 0;
}

int vlr_token_save(const char *path, const char *token, const char *username) {
    if (!path || !token) return -1;
    vlr_file_ensure_parent_dir(path);

    json_ptr root(cJSON_CreateObject());
    if (!root) return -2;
    if (!cJSON_AddStringToObject(root.get(), "token", token)) return -2;
    if (username && *username && !cJSON_AddStringToObject(root.get(), "username", username))
        return -2;

    cJSON *copy = cJSON_GetObjectItem(root.get(), "token");
    heap_ptr<char> text(cJSON_Print(root.get()));
    vl_wipe(copy->valuestring, strlen(copy->valuestring));
    if (!text) return -2;

    int rc = vlr_file_write_private(path, text.get());
    vl_wipe(text.get(), strlen(text.get()));
    if (rc != 0) return -3;
    vlr_log_info("Token saved for %s", username ? username : "(unknown)");
    return 0;
}

int vlr_token_delete(const char *path) {
    if (!path || remove(path) != 0) return -3;
    vlr_log_info("Token deleted");
    return 0;
}
