// Collects the logger's messages while alive, for tests that check log lines.
#pragma once

#include "log.h"

#include <mutex>
#include <string>
#include <vector>

namespace {

struct log_capture {
    std::mutex mu;
    std::vector<std::string> lines;

    log_capture() { vlr_log_init(VLR_LOG_DEBUG, &log_capture::on_log, this); }
    ~log_capture() { vlr_log_init(VLR_LOG_INFO, nullptr, nullptr); }
    log_capture(const log_capture &) = delete;
    log_capture &operator=(const log_capture &) = delete;

    static void on_log(void *ctx, int, const char *message) {
        auto *self = static_cast<log_capture *>(ctx);
        std::lock_guard<std::mutex> lock(self->mu);
        self->lines.emplace_back(message);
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
};

} // namespace
