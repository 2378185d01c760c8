// Settings record: built-in defaults, then config.json, then the command line
// (main applies it, for the run only); what the file held, completed with the
// defaults, is saved back with mode 0600. The relay instance works on its own
// copy.
#pragma once

#include "core/util.h" // vl_result codes named below

#include <cstddef>
#include <cstdint>

// Names the setup page answers to besides IP literals, localhost and the
// machine's own name.
constexpr int VLRELAY_SETUP_HOSTS_MAX = 8;

struct vlrelay_config {
    char bind_host[64];       // "0.0.0.0"
    uint16_t port;            // 2002, KLP port for Macs
    uint16_t setup_port;      // 2003, HTTP setup page
    int max_clients;          // 4, Macs served at once; the TCP server's table holds four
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
    char setup_hosts[VLRELAY_SETUP_HOSTS_MAX][64]; // "setup_hosts", optional
    int setup_host_count;                          // 0: the key is not written
};

void vlrelay_config_defaults(vlrelay_config *cfg);
void vlrelay_config_set_default_paths(vlrelay_config *cfg);
// VL_OK, VL_ERR_IO (missing or cannot be opened), VL_ERR_FORMAT (empty,
// over 65536 bytes, not JSON or not an object) or VL_ERR_NOMEM. On failure `cfg` is left as it was,
// so a caller that only overlays the file on settings it already has may ignore the result.
vl_result vlrelay_config_load(vlrelay_config *cfg, const char *path);
// VL_OK, VL_ERR_NOMEM (JSON text cannot be built) or VL_ERR_IO (file cannot
// be written; the file keeps its old content and the log has the reason).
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
// Replaces the file with one holding `text`, atomically: the text goes to a
// new temporary file beside it (mode 0600 from its creation, so a secret is
// never readable by others), is flushed to the disk and renamed over the old
// name, and the folder is flushed too. A reader, or the next start after a
// crash, sees the old file or the new one, never a part. VL_OK, or VL_ERR_IO
// with an error in the log naming the path and the reason; the temporary file
// is then removed and, unless only the folder flush failed, the old file is
// as it was.
[[nodiscard]] vl_result vlr_file_write_private(const char *path, const char *text);
// Moves an unusable settings file aside to `path` + ".bad" (replacing an
// older one), so that the defaults saved next do not destroy the user's
// settings. VL_OK or VL_ERR_IO.
[[nodiscard]] vl_result vlr_file_move_aside(const char *path, char *bad_path, size_t bad_cap);
