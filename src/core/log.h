// Process-wide logger: four levels, one fixed line format, standard error plus
// an optional append-only log file and an optional host callback.
//
// Lines look like "14:03:07 [INFO ] Client connected (1/4)". Control bytes in
// a message (0x01-0x1F, 0x7F) are written as "\xNN". The logger takes
// no lock: each line is written with one formatted write per stream, so lines
// from the main loop, the setup-page thread and voice threads never mix within
// a line. The level and the file are set during start-up only.
#pragma once

#include <cstdio>

#define VLR_LOG_ERROR 0
#define VLR_LOG_WARN 1
#define VLR_LOG_INFO 2
#define VLR_LOG_DEBUG 3

typedef void (*vlr_log_callback)(void *ctx, int level, const char *message);

void vlr_log_init(int level, vlr_log_callback callback, void *ctx);
void vlr_log_set_level(int level);
int vlr_log_get_level(void);
// Closes the current file; a NULL path leaves file logging off. The file is
// opened for appending with mode 0600 (an existing file is narrowed to it);
// a symbolic link or anything but a regular file at `path` is refused with an
// error on standard error, and logging stays on standard error only.
void vlr_log_set_file(const char *path);
// For the crash handler: writes "HH:MM:SS [ERROR] <text>" to standard error
// and the log file with async-signal-safe calls only. `text` is written as
// given (no escaping, no formatting).
void vlr_log_crash_line(const char *text, size_t len);

void vlr_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void vlr_log_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void vlr_log_warn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void vlr_log_info(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void vlr_log_debug(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
