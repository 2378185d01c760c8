// Process-wide logger: four levels, one fixed line format, standard error plus
// an optional append-only log file and an optional host callback.
//
// Lines look like "14:03:07 [INFO ] Client connected (1/4)". Control bytes in
// a message (0x01-0x1F, 0x7F) are written as "\xNN". The logger takes
// no lock: each line is written with one formatted write per stream, so lines
// from the main loop, the setup-page thread and voice threads never mix within
// a line. The level and the file are set during start-up only.
#pragma once

#include <atomic>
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

// Rate-limited lines, for events that may repeat for every packet: the first
// `limit` calls through one budget are logged and later ones are dropped
// without a closing line. A budget counts calls, not lines written, so a line
// below the log level still uses up its share.
//
// VL_LOG_LIMITED keeps a process-wide budget per call site, shared by every
// thread. VL_LOG_LIMITED_BY takes the budget from the caller, for budgets
// that belong to one record and start again with it (a plain int used by one
// thread, or a std::atomic<int>).
#define VL_LOG_LIMITED(limit, level, ...)                                                          \
    do {                                                                                           \
        static std::atomic<int> vl_log_limited_used_{0};                                           \
        if (vlr_log_budget_take(vl_log_limited_used_, (limit))) vlr_log((level), __VA_ARGS__);     \
    } while (0)
#define VL_LOG_LIMITED_BY(used, limit, level, ...)                                                 \
    do {                                                                                           \
        if (vlr_log_budget_take((used), (limit))) vlr_log((level), __VA_ARGS__);                   \
    } while (0)

// True for the first `limit` calls on `used` (which counts them), false
// afterwards. The atomic form is safe across threads and stops counting at
// the limit, so a budget never wraps.
bool vlr_log_budget_take(std::atomic<int> &used, int limit);
bool vlr_log_budget_take(int &used, int limit);
