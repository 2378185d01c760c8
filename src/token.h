// Token store: the account token and display name in token.json.
//
// The file is the only place the account token rests on disk, so it is
// created owner-only (0600) before a byte of it is written, and the token
// itself never reaches a log line; only the user name does.
#pragma once

#include <cstddef>

// Loads "token" (at most token_cap - 1 bytes) and, when `username` is given,
// "username" (at most username_cap - 1 bytes). Both buffers are emptied first,
// so every failure leaves them empty or holding only what was read. 0; -1 bad
// arguments; -3 cannot open; -7 empty, over 8192 bytes or not JSON; -2 out of
// memory; -5 no usable token.
int vlr_token_load(const char *path, char *token, size_t token_cap, char *username,
                   size_t username_cap);
// Writes {"token": ..., "username": ...} ("username" only when not empty).
// 0; -1 no token given; -2 JSON text cannot be built; -3 cannot be written.
int vlr_token_save(const char *path, const char *token, const char *username);
// 0, or -3 when the file cannot be removed (also when it does not exist).
int vlr_token_delete(const char *path);
