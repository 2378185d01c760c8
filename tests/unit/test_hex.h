// Byte strings as hex for the unit tests: test vectors are written as hex text,
// and a comparison of two byte strings that fails shows both in hex with the
// first offset at which they part, so the field that moved can be found.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Two lower-case digits per byte, no separators.
[[maybe_unused]] std::string hex(std::span<const uint8_t> b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(b.size() * 2);
    for (uint8_t c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// The bytes of a hex string (either letter case). Vec lets a caller ask for a
// vector with its own allocator. A digit that is not hex is a fault in the test.
template <class Vec = std::vector<uint8_t>> Vec unhex(std::string_view h) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Vec out;
    if (h.size() % 2) ADD_FAILURE() << "odd number of hex digits: " << h;
    for (size_t i = 0; i + 1 < h.size(); i += 2) {
        int hi = nibble(h[i]), lo = nibble(h[i + 1]);
        if (hi < 0 || lo < 0) {
            ADD_FAILURE() << "not hex at " << i << ": " << h;
            return out;
        }
        out.push_back(uint8_t(hi << 4 | lo));
    }
    return out;
}

// Passes when got holds exactly the bytes of want. A failure gives the first
// differing offset (or where the shorter one ends) and both strings in hex;
// strings longer than 256 bytes are shown from 32 bytes before that offset to
// 32 bytes after it, the window's start offset printed with it.
[[maybe_unused]] ::testing::AssertionResult same_bytes(std::span<const uint8_t> want,
                                                       std::span<const uint8_t> got) {
    size_t common = std::min(want.size(), got.size());
    size_t at =
        std::mismatch(want.begin(), want.begin() + common, got.begin()).first - want.begin();
    if (at == common && want.size() == got.size()) return ::testing::AssertionSuccess();

    size_t from = 0;
    size_t to = std::max(want.size(), got.size());
    if (to > 256) {
        from = at > 32 ? at - 32 : 0;
        to = at + 32;
    }
    auto window = [&](std::span<const uint8_t> b) {
        size_t end = std::min(to, b.size());
        return from < end ? hex(b.subspan(from, end - from)) : std::string();
    };
    return ::testing::AssertionFailure()
           << "first difference at offset " << at << " (expected " << want.size() << " bytes, got "
           << got.size() << ")\n"
           << "  expected from offset " << from << ": " << window(want) << "\n"
           << "  actual   from offset " << from << ": " << window(got);
}

} // namespace
