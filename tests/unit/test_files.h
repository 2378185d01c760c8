// Small file and stream helpers shared by the unit tests: a temporary
// directory removed at scope end, whole file reads and writes, the reference
// pictures under tests/data, permission bits, and a capture of standard error.
#pragma once

#include "core/bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

struct temp_dir {
    std::string path;
    temp_dir() {
        char templ[] = "/tmp/vl_unit_test_XXXXXX";
        const char *made = mkdtemp(templ);
        if (!made) ADD_FAILURE() << "mkdtemp failed";
        path = made ? made : "";
    }
    ~temp_dir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
        if (ec) ADD_FAILURE() << "cleanup of " << path << ": " << ec.message();
    }
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    std::string file(const std::string &name) const { return path + "/" + name; }
};

[[maybe_unused]] void write_text(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// The whole file; empty when it cannot be read.
[[maybe_unused]] std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

[[maybe_unused]] std::vector<uint8_t> read_bytes(const std::string &path) {
    std::string text = read_text(path);
    return std::vector<uint8_t>(text.begin(), text.end());
}

// A file the unit tests keep under tests/data.
[[maybe_unused]] std::string test_data_path(const std::string &name) {
    return std::string(VL_TEST_DATA) + "/" + name;
}

// A picture as the reference decoder saw it. The .rgba files the generators
// in tests/data write hold the width and the height as little-endian u16,
// then the pixels as RGBA bytes, row by row.
struct rgba_image {
    int w = 0, h = 0;
    std::vector<uint8_t> px;
};

// The picture in an .rgba file; w = h = 0 and no pixels when the file is
// missing or its size disagrees with its header.
[[maybe_unused]] rgba_image read_rgba(const std::string &path) {
    std::vector<uint8_t> b = read_bytes(path);
    if (b.size() < 4) return {};
    rgba_image img;
    img.w = vl_load_le16(&b[0]);
    img.h = vl_load_le16(&b[2]);
    if (b.size() - 4 != (size_t)img.w * img.h * 4) return {};
    img.px.assign(b.begin() + 4, b.end());
    return img;
}

// Permission bits of a file, or (mode_t)-1 when it does not exist.
[[maybe_unused]] mode_t file_mode(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return (mode_t)-1;
    return st.st_mode & 07777;
}

// Sends file descriptor 2 into a temporary file for the life of the object.
class stderr_capture {
  public:
    stderr_capture() {
        fflush(stderr);
        file_ = tmpfile();
        saved_ = dup(STDERR_FILENO);
        dup2(fileno(file_), STDERR_FILENO);
    }
    ~stderr_capture() {
        restore();
        fclose(file_);
    }
    stderr_capture(const stderr_capture &) = delete;
    stderr_capture &operator=(const stderr_capture &) = delete;
    std::string text() {
        restore();
        std::string out;
        rewind(file_);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, file_)) > 0)
            out.append(buf, n);
        return out;
    }

  private:
    void restore() {
        if (saved_ < 0) return;
        fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
    }
    FILE *file_ = nullptr;
    int saved_ = -1;
};

} // namespace
