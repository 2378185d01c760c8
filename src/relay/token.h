// Token store: the account token and display name in token.json.
//
// The file is the only place the account token rests on disk, so it is
// created owner-only (0600) before a byte of it is written, and the token
// itself never reaches a log line; only the user name does.
#pragma once

#include "core/util.h" // vl_result codes named below

#include <cstddef>

// Loads "token" (at most token_cap - 1 bytes) and, when `username` is given,
// "username" (at most username_cap - 1 bytes). Both buffers are emptied first,
// so every failure leaves them empty or holding only what was read. VL_OK;
// VL_ERR bad arguments; VL_ERR_IO cannot open; VL_ERR_FORMAT empty, over 8192
// bytes or not JSON; VL_ERR_NOMEM; VL_ERR_AUTH no usable token.
[[nodiscard]] vl_result vlr_token_load(const char *path, char *token, size_t token_cap,
                                       char *username, size_t username_cap);
// Writes {"token": ..., "username": ...} ("username" only when not empty).
// VL_OK; VL_ERR no token given; VL_ERR_NOMEM JSON text cannot be built;
// VL_ERR_IO cannot be written (the log names the path and the reason, and
// the file is as it was).
[[nodiscard]] vl_result vlr_token_save(const char *path, const char *token, const char *username);
// VL_OK, or VL_ERR_IO when the file cannot be removed (also when it does not exist).
vl_result vlr_token_delete(const char *path);
