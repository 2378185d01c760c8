// Collects the logger's messages while alive, for tests that check log lines:
// the one capture of log lines for every unit test (standard error itself is
// captured by stderr_capture in test_files.h). Lines below `level` are not
// logged at all; the level in force before is restored at the end.
#pragma once

#include "core/log.h"

#include <mutex>
#include <string>
#include <vector>

namespace {

struct log_capture {
    std::mutex mu; // the logger may be called from other threads
    std::vector<std::string> lines;
    std::vector<int> levels; // levels[i] is the level of lines[i]
    int saved_level = vlr_log_get_level();

    explicit log_capture(int level = VLR_LOG_DEBUG) {
        vlr_log_init(level, &log_capture::on_log, this);
    }
    ~log_capture() { vlr_log_init(saved_level, nullptr, nullptr); }
    log_capture(const log_capture &) = delete;
    log_capture &operator=(const log_capture &) = delete;

    static void on_log(void *ctx, int level, const char *message) {
        auto *self = static_cast<log_capture *>(ctx);
        std::lock_guard<std::mutex> lock(self->mu);
        self->lines.emplace_back(message);
        self->levels.push_back(level);
    }

    bool has(const std::string &line) {
        std::lock_guard<std::mutex> lock(mu);
        for (const auto &l : lines)
            if (l == line) return true;
        return false;
    }

    bool contains(const std::string &text) {
        std::lock_guard<std::mutex> lock(mu);
        for (const auto &l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

    // A line of this level holds `text`.
    bool contains(int level, const std::string &text) {
        std::lock_guard<std::mutex> lock(mu);
        for (size_t i = 0; i < lines.size(); i++)
            if (levels[i] == level && lines[i].find(text) != std::string::npos) return true;
        return false;
    }

    // How many lines of this level start with `prefix`.
    int count(int level, const std::string &prefix) {
        std::lock_guard<std::mutex> lock(mu);
        int n = 0;
        for (size_t i = 0; i < lines.size(); i++)
            n += levels[i] == level && lines[i].rfind(prefix, 0) == 0;
        return n;
    }

    void clear() {
        std::lock_guard<std::mutex> lock(mu);
        lines.clear();
        levels.clear();
    }
};

} // namespace
