// Logger. See log.h for the line format and the threading rules.
#include "log.h"

#include <cstdarg>
#include <ctime>

namespace {

// The prefix takes 17 characters, as in "12:34:56 [ERROR] ", so the longest message of 2047
// characters plus its NUL needs 2065 bytes and fits in kLineSize. Raise both sizes together, or
// long lines get cut.
constexpr size_t kMessageSize = 2048;
constexpr size_t kLineSize = 2112;

int g_level = VLR_LOG_INFO;
vlr_log_callback g_callback = nullptr;
void *g_ctx = nullptr;
FILE *g_file = nullptr;

const char *level_name(int level) {
    switch (level) {
    case VLR_LOG_ERROR:
        return "ERROR";
    case VLR_LOG_WARN:
        return "WARN";
    case VLR_LOG_INFO:
        return "INFO";
    case VLR_LOG_DEBUG:
        return "DEBUG";
    default:
        return "?";
    }
}

// The level functions do no test of their own, so this is where their messages are filtered. A
// higher number is more verbose and is dropped when above g_level. The callback gets the bare
// message, without time or level.
void write_line(int level, const char *message) {
    if (level > g_level) return;
    if (g_callback) g_callback(g_ctx, level, message);

    time_t now = time(nullptr);
    // Zeroed first, so a failed conversion prints 00:00:00 and not stack garbage.
    struct tm tm_local {};
    localtime_r(&now, &tm_local);
    char line[kLineSize];
    snprintf(line, sizeof line, "%02d:%02d:%02d [%-5s] %s", tm_local.tm_hour, tm_local.tm_min,
             tm_local.tm_sec, level_name(level), message);
    fprintf(stderr, "%s\n", line);
    if (g_file) {
        fprintf(g_file, "%s\n", line);
        // Flushed after each line so the file is current even if the process dies right
        // afterwards.
        fflush(g_file);
    }
}

void vlog_at(int level, const char *fmt, va_list ap) {
    // The message is formatted before the level test, as the level functions
    // promise; the text then travels as data, never again as a format.
    char message[kMessageSize];
    vsnprintf(message, sizeof message, fmt, ap);
    write_line(level, message);
}

} // namespace

void vlr_log_init(int level, vlr_log_callback callback, void *ctx) {
    g_level = level;
    g_callback = callback;
    g_ctx = ctx;
}

void vlr_log_set_level(int level) {
    g_level = level;
}

int vlr_log_get_level(void) {
    return g_level;
}

void vlr_log_set_file(const char *path) {
    // The old file is closed first, so a null path simply turns file output off. If the new file
    // can't be opened, g_file stays null and lines still go to stderr and the callback.
    if (g_file) {
        fclose(g_file);
        g_file = nullptr;
    }
    if (!path) return;
    g_file = fopen(path, "a");
    if (!g_file) return;
    fputs("--- Log opened ---\n", g_file);
    fflush(g_file);
}

void vlr_log(int level, const char *fmt, ...) {
    // Tested before formatting, so a suppressed message costs no vsnprintf here, unlike in the
    // level functions below.
    if (level > g_level) return;
    va_list ap;
    va_start(ap, fmt);
    vlog_at(level, fmt, ap);
    va_end(ap);
}

// C varargs can't be passed on to another variadic function, so each level function starts its own
// va_list and hands that to vlog_at.
#define VLR_LEVEL_FN(fn, level)                                                                    \
    void fn(const char *fmt, ...) {                                                                \
        va_list ap;                                                                                \
        va_start(ap, fmt);                                                                         \
        vlog_at(level, fmt, ap);                                                                   \
        va_end(ap);                                                                                \
    }

VLR_LEVEL_FN(vlr_log_error, VLR_LOG_ERROR)
VLR_LEVEL_FN(vlr_log_warn, VLR_LOG_WARN)
VLR_LEVEL_FN(vlr_log_info, VLR_LOG_INFO)
VLR_LEVEL_FN(vlr_log_debug, VLR_LOG_DEBUG)
