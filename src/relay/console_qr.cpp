// Console QR code. See console_qr.h.
//
// Each character cell carries two vertically stacked modules: the upper and
// lower half blocks draw one light module over a dark one, a full block two
// light ones and a blank two dark ones. The whole drawing is written with one
// call so that log lines from other threads cannot cut through it.
#include "relay/console_qr.h"

#include "core/util.h"

#include <qrcodegen.h>

#include <cstdint>
#include <string>

namespace {

const char *const kFull = "\xE2\x96\x88";  // U+2588 FULL BLOCK
const char *const kUpper = "\xE2\x96\x80"; // U+2580 UPPER HALF BLOCK
const char *const kLower = "\xE2\x96\x84"; // U+2584 LOWER HALF BLOCK

void append_border(std::string &text, int size) {
    text += "  ";
    for (int i = 0; i < size + 4; i++)
        text += kFull;
    text += "\n";
}

} // namespace

vl_result vlr_print_qr(FILE *out, const char *url) {
    if (!out || !url) return VL_ERR;
    fprintf(out, "\n  %s\n\n", url);

    uint8_t qr[qrcodegen_BUFFER_LEN_MAX];
    uint8_t temp[qrcodegen_BUFFER_LEN_MAX];
    if (!qrcodegen_encodeText(url, temp, qr, qrcodegen_Ecc_LOW, qrcodegen_VERSION_MIN,
                              qrcodegen_VERSION_MAX, qrcodegen_Mask_AUTO, true)) {
        fflush(out);
        return VL_ERR;
    }
    int n = qrcodegen_getSize(qr);

    std::string text;
    append_border(text, n);
    for (int y = 0; y < n; y += 2) {
        text += "  ";
        text += kFull;
        text += kFull;
        for (int x = 0; x < n; x++) {
            bool top_light = !qrcodegen_getModule(qr, x, y);
            bool bottom_light = y + 1 < n ? !qrcodegen_getModule(qr, x, y + 1) : true;
            if (top_light && bottom_light)
                text += kFull;
            else if (top_light)
                text += kUpper;
            else if (bottom_light)
                text += kLower;
            else
                text += ' ';
        }
        text += kFull;
        text += kFull;
        text += "\n";
    }
    append_border(text, n);
    text += "\n";
    fwrite(text.data(), 1, text.size(), out);
    fflush(out);
    return VL_OK;
}
