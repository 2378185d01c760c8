// Logger. See log.h for the line format and the threading rules.
#include "core/log.h"

#include "core/clock.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kMessageSize = 2048;
constexpr size_t kLineSize = 2112;

int g_level = VLR_LOG_INFO;
vlr_log_callback g_callback = nullptr;
void *g_ctx = nullptr;
FILE *g_file = nullptr;
// The file's path, its size so far and the rotation size; all under
// g_file_lock, which also keeps a rotation from cutting into a line.
std::recursive_mutex g_file_lock; // set_file logs its own errors
char g_path[4096];
uint64_t g_file_size = 0;
uint64_t g_file_max = VLR_LOG_FILE_MAX_BYTES;
// Read by the crash path, which may not touch g_file or call localtime_r:
// the file's descriptor and the local time's offset from UTC as of the last
// line written.
std::atomic<int> g_file_fd{-1};
std::atomic<long> g_utc_offset_s{0};

// True while standard error is the journal's stream: systemd then sets
// JOURNAL_STREAM to "<device>:<inode>" of the stream it hands the service.
// Comparing it with standard error itself, not only looking for the
// variable, keeps a child that inherited it but writes to a file or a
// terminal on plain lines. Found before main and again by vlr_log_init.
bool stderr_is_journal() {
    const char *stream = getenv("JOURNAL_STREAM");
    if (!stream) return false;
    unsigned long long dev = 0, ino = 0;
    if (sscanf(stream, "%llu:%llu", &dev, &ino) != 2) return false;
    struct stat st {};
    if (fstat(STDERR_FILENO, &st) != 0) return false;
    return (unsigned long long)st.st_dev == dev && (unsigned long long)st.st_ino == ino;
}
std::atomic<bool> g_journal{stderr_is_journal()};

// The sd-daemon priority the journal reads from the start of a line, so that
// `journalctl -p warning` can pick warnings and errors out.
const char *journal_prefix(int level) {
    switch (level) {
    case VLR_LOG_ERROR:
        return "<3>";
    case VLR_LOG_WARN:
        return "<4>";
    case VLR_LOG_INFO:
        return "<6>";
    default:
        return "<7>";
    }
}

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

// Copies `in` to `out` with every control byte (0x01-0x1F, 0x7F) written as
// "\xNN", so that names and texts from the Mac or the service cannot start a
// fake line or move the terminal's cursor. Cut at a whole escape.
void escape_controls(char *out, size_t cap, const char *in) {
    static const char hex[] = "0123456789abcdef";
    size_t o = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(in); *p; p++) {
        bool control = *p < 0x20 || *p == 0x7F;
        size_t need = control ? 4 : 1;
        if (o + need >= cap) break;
        if (control) {
            out[o++] = '\\';
            out[o++] = 'x';
            out[o++] = hex[*p >> 4];
            out[o++] = hex[*p & 0xF];
        } else {
            out[o++] = (char)*p;
        }
    }
    out[o] = '\0';
}

// Opens the log file for appending, private and never through a link; -1 with
// errno set when that fails.
int open_log_fd(const char *path) {
    return open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
}

// Moves the full file to ".1" (and ".1" to ".2") and starts a fresh one on the
// same descriptor, so the crash path's copy of it stays valid. A failure keeps
// writing to the old file rather than losing lines. Under g_file_lock.
void rotate_file() {
    char one[sizeof g_path + 2], two[sizeof g_path + 2];
    snprintf(one, sizeof one, "%s.1", g_path);
    snprintf(two, sizeof two, "%s.2", g_path);
    rename(one, two); // a missing ".1" is normal until the first rotation
    if (rename(g_path, one) != 0) return;
    int fd = open_log_fd(g_path);
    if (fd < 0) return;
    int old = fileno(g_file);
    fchmod(fd, 0600);
    fcntl(fd, F_SETFL, O_APPEND);
    if (dup2(fd, old) >= 0) g_file_size = 0;
    close(fd);
    fputs("--- Log rotated ---\n", g_file);
    fflush(g_file);
}

void write_line(int level, const char *raw_message) {
    if (level > g_level) return;
    char message[kMessageSize * 4];
    escape_controls(message, sizeof message, raw_message);
    if (g_callback) g_callback(g_ctx, level, message);

    time_t now = time(nullptr);
    struct tm tm_local {};
    localtime_r(&now, &tm_local);
    g_utc_offset_s.store(tm_local.tm_gmtoff, std::memory_order_relaxed);
    char line[kLineSize + kMessageSize * 3];
    snprintf(line, sizeof line, "%02d:%02d:%02d [%-5s] %s", tm_local.tm_hour, tm_local.tm_min,
             tm_local.tm_sec, level_name(level), message);
    fprintf(stderr, "%s%s\n",
            g_journal.load(std::memory_order_relaxed) ? journal_prefix(level) : "", line);
    std::lock_guard<std::recursive_mutex> hold(g_file_lock);
    if (!g_file) return;
    int n = fprintf(g_file, "%s\n", line);
    fflush(g_file);
    if (n > 0) g_file_size += (uint64_t)n;
    if (g_file_size >= g_file_max) rotate_file();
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
    g_journal.store(stderr_is_journal());
}

void vlr_log_set_level(int level) {
    g_level = level;
}

int vlr_log_get_level(void) {
    return g_level;
}

void vlr_log_set_file_limit(uint64_t max_bytes) {
    std::lock_guard<std::recursive_mutex> hold(g_file_lock);
    g_file_max = max_bytes ? max_bytes : VLR_LOG_FILE_MAX_BYTES;
}

void vlr_log_set_file(const char *path) {
    std::lock_guard<std::recursive_mutex> hold(g_file_lock);
    if (g_file) {
        g_file_fd.store(-1);
        fclose(g_file);
        g_file = nullptr;
    }
    if (!path) return;
    // The log may quote what other users sent, so it is private like the
    // token file. A symbolic link planted at the path is not followed (it
    // could point the relay's writes at any file it may write), and a FIFO
    // would block the open: both leave logging on standard error only.
    int fd = open_log_fd(path);
    if (fd < 0) {
        vlr_log_error("Cannot open log file %s: %s", path, strerror(errno));
        return;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        vlr_log_error("Cannot open log file %s: not a regular file", path);
        return;
    }
    // An existing file keeps its old mode through open(); narrow it.
    if (fchmod(fd, 0600) != 0 || fcntl(fd, F_SETFL, O_APPEND) != 0) {
        vlr_log_error("Cannot open log file %s: %s", path, strerror(errno));
        close(fd);
        return;
    }
    g_file = fdopen(fd, "a");
    if (!g_file) {
        close(fd);
        return;
    }
    g_file_fd.store(fd);
    snprintf(g_path, sizeof g_path, "%s", path);
    g_file_size = (uint64_t)st.st_size;
    fputs("--- Log opened ---\n", g_file);
    fflush(g_file);
}

void vlr_log_crash_line(const char *text, size_t len) {
    // Only async-signal-safe calls: clock_gettime, write, and arithmetic.
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    long day_s = (long)((ts.tv_sec + g_utc_offset_s.load(std::memory_order_relaxed)) % 86400);
    if (day_s < 0) day_s += 86400;
    char head[] = "00:00:00 [ERROR] ";
    const long parts[3] = {day_s / 3600, day_s / 60 % 60, day_s % 60};
    for (int i = 0; i < 3; i++) {
        head[i * 3] = (char)('0' + parts[i] / 10);
        head[i * 3 + 1] = (char)('0' + parts[i] % 10);
    }
    int fds[2] = {STDERR_FILENO, g_file_fd.load(std::memory_order_relaxed)};
    for (int fd : fds) {
        if (fd < 0) continue;
        ssize_t ignored = 0;
        if (fd == STDERR_FILENO && g_journal.load(std::memory_order_relaxed))
            ignored = write(fd, "<3>", 3);
        ignored = write(fd, head, sizeof head - 1);
        ignored = write(fd, text, len);
        ignored = write(fd, "\n", 1);
        (void)ignored;
    }
}

void vlr_log(int level, const char *fmt, ...) {
    if (level > g_level) return;
    va_list ap;
    va_start(ap, fmt);
    vlog_at(level, fmt, ap);
    va_end(ap);
}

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

bool vlr_log_budget_take(std::atomic<int> &used, int limit) {
    // Loading first keeps the count at the limit once it is spent; a few
    // threads racing past the load may overshoot it by one each, and only
    // the calls that saw a count below the limit log.
    if (used.load(std::memory_order_relaxed) >= limit) return false;
    return used.fetch_add(1, std::memory_order_relaxed) < limit;
}

bool vlr_log_budget_take(int &used, int limit) {
    if (used >= limit) return false;
    used++;
    return true;
}

int vlr_log_summary_take(vlr_log_summary &s, int limit, uint64_t now_ms) {
    if (s.used < limit) {
        s.used++;
        // The minute of quiet is counted from the end of the opening burst.
        s.next_ms = now_ms + VLR_LOG_SUMMARY_INTERVAL_MS;
        return 0;
    }
    if (now_ms < s.next_ms) {
        s.unlogged++;
        return -1;
    }
    int unlogged = s.unlogged;
    s.unlogged = 0;
    s.next_ms = now_ms + VLR_LOG_SUMMARY_INTERVAL_MS;
    return unlogged;
}

void vlr_log_summarised(vlr_log_summary &s, int limit, int level, const char *fmt, ...) {
    int unlogged = vlr_log_summary_take(s, limit, vl_now_ms());
    if (unlogged < 0 || level > g_level) return;
    char message[kMessageSize];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(message, sizeof message, fmt, ap);
    va_end(ap);
    if (unlogged > 0 && n >= 0 && (size_t)n < sizeof message)
        snprintf(message + n, sizeof message - (size_t)n, " (%d more like it not logged)",
                 unlogged);
    write_line(level, message);
}
