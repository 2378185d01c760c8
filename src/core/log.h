// Process-wide logger: four levels, one fixed line format, standard error plus
// an optional append-only log file and an optional host callback. The file
// rotates at a size limit (VLR_LOG_FILE_MAX_BYTES), keeping two old files, so
// that lines a peer can provoke never fill the disk.
//
// Lines look like "14:03:07 [INFO ] Client connected (1/4)". Control bytes in
// a message (0x01-0x1F, 0x7F) are written as "\xNN". The logger takes
// no lock: each line is written with one formatted write per stream, so lines
// from the main loop, the setup-page thread and voice threads never mix within
// a line; the file's writes and its rotation take one lock of their own. The
// level and the file are set during start-up only.
//
// Under systemd, when standard error is the journal's stream (JOURNAL_STREAM
// names it), each line on standard error starts with the journal's priority
// ("<3>" error, "<4>" warning, "<6>" info, "<7>" debug), which the journal
// takes off and keeps as the line's priority; the file and the host callback
// never see it. vlr_log_init looks at the stream again.
#pragma once

#include <atomic>
#include <cstdint>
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
// Size at which the log file is renamed to "<path>.1" (the old ".1" becoming
// ".2", the old ".2" removed) and a fresh file started. 10 MiB holds days of
// ordinary lines, and the three files together stay near 30 MiB on any disk.
#define VLR_LOG_FILE_MAX_BYTES (10u * 1024u * 1024u)
// Changes the rotation size (tests use a small one); 0 restores the default.
void vlr_log_set_file_limit(uint64_t max_bytes);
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

// Summarised lines, for events a peer can repeat at will (unknown frames,
// refused links, a full connection table): the first `limit` calls through
// one record are logged, then at most one line a minute, which ends with the
// count of the calls not logged since the line before it. The record belongs
// to one peer or event and to one thread (no lock); zero it to start.
struct vlr_log_summary {
    int used;         // lines of the opening burst written
    int unlogged;     // calls not logged since the last line written
    uint64_t next_ms; // vl_now_ms() from which the next summary line may go
};
#define VLR_LOG_SUMMARY_INTERVAL_MS 60000
// The decision of vlr_log_summarised at `now_ms`: -1 when this call is not to
// be logged (and is counted), otherwise the number of calls not logged since
// the previous line (0 in the opening burst), which is then reset.
int vlr_log_summary_take(vlr_log_summary &s, int limit, uint64_t now_ms);
void vlr_log_summarised(vlr_log_summary &s, int limit, int level, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
