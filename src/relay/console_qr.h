// The login QR code drawn on a terminal in Unicode block characters.
#pragma once

#include "core/util.h" // vl_result codes named below

#include <cstdio>

// Prints "\n  URL\n\n" and then the URL's QR symbol (error correction LOW,
// boosted) to `out`: two module rows per text line, dark modules as blanks
// and light ones as blocks, so the code reads on a dark terminal, inside a
// quiet zone of two module columns and one text line of full blocks.
// VL_OK, or VL_ERR when the URL cannot be encoded (only the URL is printed then).
vl_result vlr_print_qr(FILE *out, const char *url);
