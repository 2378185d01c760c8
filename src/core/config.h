// Settings record: built-in defaults, then the command line, then config.json
// (which overrides the command line key by key); the merged record is saved
// back with mode 0600. The relay instance works on its own copy.
#pragma once

#include "core/util.h" // vl_result codes named below

#include <cstddef>
#include <cstdint>

struct vlrelay_config {
    char bind_host[64];       // "0.0.0.0"
    uint16_t port;            // 2002, KLP port for Macs
    uint16_t setup_port;      // 2003, HTTP setup page
    int max_clients;          // 4, reported only; the TCP server's table holds four
    char token_path[256];     // derived from the configuration directory
    char config_path[256];    // derived; never stored in the file
    int log_level;            // 2 (info)
    int auto_start;           // kept for a host program
    int start_minimized;      // kept for a host program
    int run_on_boot;          // kept for a host program
    int avatar_size;          // 24
    int guild_icon_size;      // 32
    int max_attach_w;         // 200
    int max_attach_h;         // 200
    int max_msgs_per_fetch;   // 25; loaded and saved, but no fetch reads it
    int allow_public_clients; // 0: only loopback and private peers may connect
};

void vlrelay_config_defaults(vlrelay_config *cfg);
void vlrelay_config_set_default_paths(vlrelay_config *cfg);
// VL_OK, VL_ERR_FORMAT (missing, empty, over 65536 bytes or not JSON) or
// VL_ERR_NOMEM. On failure `cfg` is left as it was, so a caller that only
// overlays the file on settings it already has may ignore the result.
vl_result vlrelay_config_load(vlrelay_config *cfg, const char *path);
// VL_OK, VL_ERR_NOMEM (JSON text cannot be built) or VL_ERR_IO (file cannot
// be written).
[[nodiscard]] vl_result vlrelay_config_save(const vlrelay_config *cfg, const char *path);

// Small-file helpers shared by the settings file and the token store.
//
// Reads the whole file into a NUL-terminated heap buffer that the caller
// frees. VL_OK; VL_ERR_IO the file cannot be opened; VL_ERR_FORMAT its size
// is outside 1..max_size bytes or it cannot be read; VL_ERR_NOMEM.
[[nodiscard]] vl_result vlr_file_read_small(const char *path, size_t max_size, char **out,
                                            size_t *out_len);
// Creates the missing directory levels of `path` (mode 0755); errors are
// ignored because the following open reports them.
void vlr_file_ensure_parent_dir(const char *path);
// Replaces the file's content with `text`. The file is created with mode 0600
// and an existing one is set to 0600 before any byte is written, so a secret
// is never readable by others, not even for a moment. VL_OK or
// VL_ERR_IO.
[[nodiscard]] vl_result vlr_file_write_private(const char *path, const char *text);
