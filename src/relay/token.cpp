// Token store. See token.h.
//
// The file is small (at most 8192 bytes) and read whole. Writing goes through
// vlr_file_write_private, which writes a new file created with mode 0600 and
// renames it over the old one, so there is no window in which another user
// could read the token, and a crash or a full disk during the save leaves
// the saved login as it was.
#include "relay/token.h"

#include "core/config.h"
#include "core/log.h"
#include "core/util.h"

#include <cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr size_t kTokenFileMaxSize = 8192;

} // namespace

vl_result vlr_token_load(const char *path, char *token, size_t token_cap, char *username,
                         size_t username_cap) {
    if (username && username_cap > 0)
        username[0] = '\0';
    else
        username = nullptr;
    if (!token || token_cap == 0) return VL_ERR;
    token[0] = '\0';
    if (!path) return VL_ERR_IO;

    char *raw = nullptr;
    size_t raw_len = 0;
    vl_result rc = vlr_file_read_small(path, kTokenFileMaxSize, &raw, &raw_len);
    if (rc != VL_OK) return rc;
    heap_ptr<char> text(raw);

    json_ptr root(cJSON_ParseWithLength(text.get(), raw_len));
    vl_wipe(text.get(), raw_len);
    if (!root) return VL_ERR_FORMAT;

    const cJSON *tok = cJSON_GetObjectItem(root.get(), "token");
    if (cJSON_IsString(tok) && tok->valuestring) {
        safe_strcpy(token, tok->valuestring, token_cap);
        vl_wipe(tok->valuestring, strlen(tok->valuestring));
    }
    if (username) {
        const cJSON *name = cJSON_GetObjectItem(root.get(), "username");
        if (cJSON_IsString(name) && name->valuestring)
            safe_strcpy(username, name->valuestring, username_cap);
    }
    if (token[0] == '\0') return VL_ERR_AUTH;

    vlr_log_debug("Token loaded for %s", username ? username : "(unknown)");
    return VL_OK;
}

vl_result vlr_token_save(const char *path, const char *token, const char *username) {
    if (!path || !token) return VL_ERR;
    vlr_file_ensure_parent_dir(path);

    json_ptr root(cJSON_CreateObject());
    if (!root) return VL_ERR_NOMEM;
    if (!cJSON_AddStringToObject(root.get(), "token", token)) return VL_ERR_NOMEM;
    if (username && *username && !cJSON_AddStringToObject(root.get(), "username", username))
        return VL_ERR_NOMEM;

    cJSON *copy = cJSON_GetObjectItem(root.get(), "token");
    json_text_ptr text(cJSON_Print(root.get()));
    vl_wipe(copy->valuestring, strlen(copy->valuestring));
    if (!text) return VL_ERR_NOMEM;

    vl_result rc = vlr_file_write_private(path, text.get());
    vl_wipe(text.get(), strlen(text.get()));
    if (rc != VL_OK) return VL_ERR_IO;
    vlr_log_info("Token saved for %s", username ? username : "(unknown)");
    return VL_OK;
}

vl_result vlr_token_delete(const char *path) {
    if (!path || remove(path) != 0) return VL_ERR_IO;
    vlr_log_info("Token deleted");
    return VL_OK;
}
