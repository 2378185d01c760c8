// PICT decoder: QuickDraw pictures uploaded from a Mac into PNG files.
//
// The opcode stream (version 1 or 2, with or without the 512-byte file
// header) is walked; bitmap and pixel-map rasters (1-, 2-, 4-, 8-bit indexed,
// 16- and 32-bit direct, packed or not) and QuickTime JPEG images are drawn
// at their destinations into one RGBA canvas the size of the picture frame,
// at most 4096 x 4096 pixels; every other drawing opcode is skipped. Vector
// drawing, text and regions are not rendered, so a picture without rasters
// cannot be converted. Logs through the "PICT: " prefix; no other state.
#pragma once

#include <cstddef>
#include <cstdint>

#define PICT_MAX_SIDE 4096
// Work limits: the rasters (and JPEG images) of a picture may paint at most
// PICT_PAINT_FACTOR times its canvas, and a picture may run at most PICT_MAX_OPCODES opcodes.
// A few bytes of raster header can ask for a full canvas of painting, so
// without them a small crafted upload costs minutes of CPU. Beyond either the
// conversion fails.
#define PICT_PAINT_FACTOR 16
#define PICT_MAX_OPCODES 1000000

// Returns a heap buffer holding a PNG file (caller frees with free()) and its
// length in *out_len, or NULL with *out_len = 0 when the picture is not a
// PICT, holds no raster or goes over the work limits.
uint8_t *pict_decode_to_png(const uint8_t *data, size_t len, size_t *out_len);
