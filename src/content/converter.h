// Image converter: any picture fetched from Discord into a bitmap that
// classic QuickDraw can draw as is.
//
// Output depths: 1-bit black and white (Floyd-Steinberg dithered), 4-bit
// grayscale (16 levels, 0 = white) or 8-bit indices into a 6x6x6 colour cube
// (0 = white, 215 = black). Rows are padded the QuickDraw way and, when that
// makes the whole bitmap smaller, each row is PackBits-compressed on its own.
//
// Pictures come from the network, so only JPEG, PNG, GIF (first frame) and
// BMP are decoded, and a picture announcing more than VL_IMAGE_MAX_SIDE
// pixels on a side or VL_IMAGE_MAX_PIXELS in all is refused before decoding.
// A PNG or GIF much larger than its target is shrunk row by row as it is
// decoded and never held whole. A JPEG's EXIF orientation (or a PNG's eXIf
// chunk) is honoured: the picture is fitted and delivered upright, as the
// camera held it.
// Pure function: no global state, no logging, callable from any thread.
#pragma once

#include "core/util.h" // vl_result codes named below

#include <cstddef>
#include <cstdint>

#define VL_IMAGE_MAX_SIDE 16384
#define VL_IMAGE_MAX_PIXELS (40u * 1000u * 1000u)

struct vl_image_result {
    uint8_t *data;     // pixel rows, raw or PackBits; owned by the record
    uint32_t data_len; // bytes in data
    uint16_t width;
    uint16_t height;
    uint16_t row_bytes; // bytes per unpacked row, padding included
    uint8_t depth;      // 1, 4 or 8
    uint8_t compressed; // 1: every row PackBits-compressed, 0: raw rows
};

// Decodes `data` (an encoded file), turns it upright by its EXIF orientation,
// shrinks it to fit max_width x max_height keeping its proportions (never
// enlarges), and converts it to `depth`.
// Returns VL_OK with `out` filled, or VL_ERR: invalid arguments leave `out`
// as it was; any later failure (an undecodable picture or memory running out)
// leaves it all zero.
[[nodiscard]] vl_result vl_image_convert(const uint8_t *data, size_t data_len, int32_t max_width,
                                         int32_t max_height, int depth, vl_image_result *out);

// The most memory converting `data` to fit max_width x max_height takes
// (its pixel buffers, from the picture's header alone), for a caller that
// shares memory between conversions. A PNG or GIF at least twice its fitted
// size both ways is shrunk while it is decoded, so its cost follows the
// fitted size, not the picture's. VL_ERR when the header is not one
// vl_image_convert would decode.
[[nodiscard]] vl_result vl_image_work_bytes(const uint8_t *data, size_t data_len, int32_t max_width,
                                            int32_t max_height, size_t *bytes);

// Frees the pixel data; safe on a zeroed record, twice, or with NULL.
void vl_image_result_free(vl_image_result *result);

// PackBits one row; returns the bytes written or 0 when they would not fit
// in dst_cap. Exposed for the tests and the benchmarks.
size_t packbits_compress_line(const uint8_t *src, size_t src_len, uint8_t *dst, size_t dst_cap);

// Index of the 6x6x6 cube colour nearest to (r, g, b).
uint8_t nearest_color_8bit(uint8_t r, uint8_t g, uint8_t b);
