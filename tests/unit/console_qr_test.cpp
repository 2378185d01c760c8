/*
 * Checks the text that vlr_print_qr writes for a URL. The output is captured through a temporary
 * file, cut into lines and reduced to one letter per character cell, so that the drawing can be
 * compared module by module with a symbol encoded directly by qrcodegen. A second case covers a
 * URL too long to encode, where the call reports an error and only the URL appears.
 */
#include "relay/console_qr.h"

#include <gtest/gtest.h>

#include <qrcodegen.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string print_to_string(const char *url, vl_result *rc) {
    FILE *f = tmpfile();
    *rc = vlr_print_qr(f, url);
    std::string out;
    // Besides going back to the start, this is the repositioning C requires between writing to a
    // stream and reading from it.
    rewind(f);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

// A final newline adds no empty entry: "a\n\n" gives "a" and "".
std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// One character cell of the drawing: 'F' full, 'U' upper half, 'L' lower
// half, ' ' blank; '?' for anything else.
std::vector<char> cells(const std::string &line) {
    std::vector<char> out;
    // Blocks are three UTF-8 bytes and a space is one, so i advances by the width matched; a
    // sequence cut short yields '?' for each byte.
    for (size_t i = 0; i < line.size();) {
        if (line[i] == ' ') {
            out.push_back(' ');
            i++;
        } else if (line.compare(i, 3, "\xE2\x96\x88") == 0) {
            out.push_back('F');
            i += 3;
        } else if (line.compare(i, 3, "\xE2\x96\x80") == 0) {
            out.push_back('U');
            i += 3;
        } else if (line.compare(i, 3, "\xE2\x96\x84") == 0) {
            out.push_back('L');
            i += 3;
        } else {
            out.push_back('?');
            i++;
        }
    }
    return out;
}

TEST(ConsoleQr, DrawingReadsBackAsTheSymbol) {
    const char *url = "https://discord.com/ra/abcdef"; // 29 bytes: version 2, 25 modules
    vl_result rc = VL_OK;
    std::string out = print_to_string(url, &rc);
    ASSERT_EQ(rc, VL_OK);
    ASSERT_EQ(out.rfind(std::string("\n  ") + url + "\n\n", 0), 0u);
    ASSERT_EQ(out.substr(out.size() - 2), "\n\n");

    // Reference symbol, encoded with the same settings.
    uint8_t qr[qrcodegen_BUFFER_LEN_MAX], temp[qrcodegen_BUFFER_LEN_MAX];
    // The comparison holds only while these arguments pick the same version, error correction and
    // mask as vlr_print_qr.
    ASSERT_TRUE(qrcodegen_encodeText(url, temp, qr, qrcodegen_Ecc_LOW, qrcodegen_VERSION_MIN,
                                     qrcodegen_VERSION_MAX, qrcodegen_Mask_AUTO, true));
    const int n = qrcodegen_getSize(qr);
    ASSERT_EQ(n, 25);

    // The 5 skips the newline, two spaces and two newlines around the URL.
    std::vector<std::string> lines = split_lines(out.substr(strlen(url) + 5));
    // top border, 13 lines of two module rows, bottom border, blank line
    ASSERT_EQ(lines.size(), 16u);
    EXPECT_EQ(lines[15], "");
    for (int b : {0, 14}) {
        std::vector<char> c = cells(lines[b]);
        EXPECT_EQ(std::string(c.begin(), c.end()), "  " + std::string(29, 'F'));
    }
    for (int row = 0; row < 13; row++) {
        std::vector<char> c = cells(lines[1 + row]);
        ASSERT_EQ(c.size(), 2u + 2 + 25 + 2) << "row " << row;
        EXPECT_EQ(std::string(c.begin(), c.begin() + 4), "  FF");
        EXPECT_EQ(std::string(c.end() - 2, c.end()), "FF");
        for (int x = 0; x < n; x++) {
            char cell = c[4 + x];
            // Light modules are the inked ones, so 'U' means light above dark.
            bool top_light = cell == 'F' || cell == 'U';
            bool bottom_light = cell == 'F' || cell == 'L';
            ASSERT_NE(cell, '?');
            int y = 2 * row;
            EXPECT_EQ(top_light, !qrcodegen_getModule(qr, x, y)) << x << "," << y;
            // With 25 module rows, the last text line holds rows 24 and 25; row 25 lies outside
            // the symbol and must be light.
            bool expected_bottom = y + 1 < n ? !qrcodegen_getModule(qr, x, y + 1) : true;
            EXPECT_EQ(bottom_light, expected_bottom) << x << "," << y + 1;
        }
    }
}

TEST(ConsoleQr, UnencodableUrlPrintsOnlyTheUrl) {
    std::string huge(4000, 'a'); // beyond the largest symbol
    vl_result rc = VL_OK;
    std::string out = print_to_string(huge.c_str(), &rc);
    EXPECT_EQ(rc, VL_ERR);
    EXPECT_EQ(out, "\n  " + huge + "\n\n");
}

} // namespace
