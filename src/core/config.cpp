// Settings file (config.json) and the small-file helpers it shares with the
// token store.
//
// The record starts from built-in defaults; `vlrelay_config_load` overlays
// whatever keys the file holds, each only when its JSON kind is right, and
// `vlrelay_config_save` writes the whole record back (without config_path,
// which is where the file itself lives). Values are not range-checked: the
// file is the user's own, and a port of 70000 simply keeps its low 16 bits.
//
// Both files are created owner-only (0600) from the first byte; the settings
// carry no secret, but the token store next to them does and shares the code.
// Both are replaced atomically (a temporary file renamed over the old one),
// since the settings are rewritten at every start and a kill or a full disk
// in the middle of a save must not cost the user the settings or the login.
#include "core/config.h"

#include "core/log.h"
#include "core/util.h"

#include <cJSON.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kConfigMaxSize = 65536;

// "dir/name", cut to cap - 1 bytes like every other text field.
void join_path(char *dst, size_t cap, const char *dir, const char *name) {
    safe_strcpy(dst, dir, cap);
    size_t used = strlen(dst);
    if (used + 1 < cap) dst[used++] = '/';
    safe_strcpy(dst + used, name, cap - used);
}

// JSON numbers become int the way a C cast would if it saturated: fractions
// are dropped and out-of-range values stick at the int limits.
int json_number_to_int(double value) {
    if (std::isnan(value)) return 0;
    if (value >= (double)INT_MAX) return INT_MAX;
    if (value <= (double)INT_MIN) return INT_MIN;
    return (int)value;
}

void load_string(const cJSON *root, const char *key, char *dst, size_t cap) {
    const cJSON *item = cJSON_GetObjectItem(root, key);
    if (cJSON_IsString(item) && item->valuestring) safe_strcpy(dst, item->valuestring, cap);
}

void load_int(const cJSON *root, const char *key, int *dst) {
    const cJSON *item = cJSON_GetObjectItem(root, key);
    if (cJSON_IsNumber(item)) *dst = json_number_to_int(item->valuedouble);
}

void load_port(const cJSON *root, const char *key, uint16_t *dst) {
    int value = 0;
    const cJSON *item = cJSON_GetObjectItem(root, key);
    if (!cJSON_IsNumber(item)) return;
    value = json_number_to_int(item->valuedouble);
    *dst = (uint16_t)value; // keeps the low 16 bits
}

// Any value present counts: only JSON true gives 1.
void load_bool(const cJSON *root, const char *key, int *dst) {
    const cJSON *item = cJSON_GetObjectItem(root, key);
    if (item) *dst = cJSON_IsTrue(item) ? 1 : 0;
}

// "setup_hosts": the names besides the built-in ones under which the setup
// page may be reached. Names that are not text are skipped; the list keeps
// the first VLRELAY_SETUP_HOSTS_MAX.
void load_setup_hosts(const cJSON *root, vlrelay_config *cfg) {
    const cJSON *list = cJSON_GetObjectItem(root, "setup_hosts");
    if (!cJSON_IsArray(list)) return;
    cfg->setup_host_count = 0;
    const cJSON *item = nullptr;
    cJSON_ArrayForEach(item, list) {
        if (cfg->setup_host_count >= VLRELAY_SETUP_HOSTS_MAX) break;
        if (!cJSON_IsString(item) || !item->valuestring || !item->valuestring[0]) continue;
        safe_strcpy(cfg->setup_hosts[cfg->setup_host_count++], item->valuestring);
    }
}

// Written only when set, so a file without the key keeps its shape.
bool add_setup_hosts(cJSON *obj, const vlrelay_config *cfg) {
    if (cfg->setup_host_count <= 0) return true;
    cJSON *list = cJSON_AddArrayToObject(obj, "setup_hosts");
    if (!list) return false;
    for (int i = 0; i < cfg->setup_host_count && i < VLRELAY_SETUP_HOSTS_MAX; i++) {
        cJSON *name = cJSON_CreateString(cfg->setup_hosts[i]);
        if (!name || !cJSON_AddItemToArray(list, name)) {
            cJSON_Delete(name);
            return false;
        }
    }
    return true;
}

bool add_number(cJSON *obj, const char *key, double value) {
    return cJSON_AddNumberToObject(obj, key, value) != nullptr;
}

bool add_bool(cJSON *obj, const char *key, int value) {
    return cJSON_AddBoolToObject(obj, key, value ? 1 : 0) != nullptr;
}

} // namespace

vl_result vlr_file_read_small(const char *path, size_t max_size, char **out, size_t *out_len) {
    *out = nullptr;
    if (out_len) *out_len = 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return VL_ERR_IO;
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size < 1 || (unsigned long long)st.st_size > max_size) {
        close(fd);
        return VL_ERR_FORMAT;
    }
    size_t size = (size_t)st.st_size;
    heap_ptr<char> buf((char *)malloc(size + 1));
    if (!buf) {
        close(fd);
        return VL_ERR_NOMEM;
    }
    size_t got = 0;
    while (got < size) {
        ssize_t n = read(fd, buf.get() + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += (size_t)n;
    }
    close(fd);
    // A file that shrank while being read is read as what arrived; one that
    // cannot be read at all is treated like an empty one.
    if (got == 0) return VL_ERR_FORMAT;
    buf.get()[got] = '\0';
    *out = buf.release();
    if (out_len) *out_len = got;
    return VL_OK;
}

void vlr_file_ensure_parent_dir(const char *path) {
    // Every missing level is created, not only the last one: on an account
    // without ~/.config the token from a QR login would otherwise never be
    // saved and every start would ask for a new login.
    char dir[256];
    safe_strcpy(dir, path);
    char *slash = strrchr(dir, '/');
    if (!slash || slash == dir) return;
    *slash = '\0';
    for (char *p = dir + 1; *p; ++p) {
        if (*p != '/') continue;
        *p = '\0';
        mkdir(dir, 0755);
        *p = '/';
    }
    mkdir(dir, 0755);
}

// One failed step of a save: the error names the file and the reason, the
// temporary file goes, and the file being replaced is never touched.
namespace {

vl_result save_failed(const char *path, const char *step, int err, int fd, const char *tmp) {
    if (fd >= 0) close(fd);
    if (tmp && tmp[0]) unlink(tmp);
    vlr_log_error("Could not save %s: %s: %s", path, step, strerror(err));
    return VL_ERR_IO;
}

} // namespace

vl_result vlr_file_write_private(const char *path, const char *text) {
    // The temporary file sits in the same folder so that the rename stays on
    // one file system and is atomic; mkostemp creates it with O_EXCL, mode
    // 0600 and a name no other writer can have.
    char tmp[300];
    int n = snprintf(tmp, sizeof tmp, "%s.tmp.XXXXXX", path);
    if (n < 0 || (size_t)n >= sizeof tmp) return save_failed(path, "path", ENAMETOOLONG, -1, "");
    int fd = mkostemp(tmp, O_CLOEXEC);
    if (fd < 0) return save_failed(path, "create", errno, -1, "");
    size_t len = strlen(text);
    size_t done = 0;
    while (done < len) {
        ssize_t w = write(fd, text + done, len - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return save_failed(path, "write", w < 0 ? errno : ENOSPC, fd, tmp);
        done += (size_t)w;
    }
    // The bytes must be on the disk before the name points at them, or a
    // power cut could leave the new name on an empty file.
    if (fsync(fd) != 0) return save_failed(path, "fsync", errno, fd, tmp);
    if (close(fd) != 0) return save_failed(path, "close", errno, -1, tmp);
    if (rename(tmp, path) != 0) return save_failed(path, "rename", errno, -1, tmp);

    // The rename itself lives in the folder; a folder on a file system that
    // cannot sync folders (EINVAL) has nothing more to flush.
    char dir[300];
    safe_strcpy(dir, path);
    char *slash = strrchr(dir, '/');
    if (!slash)
        safe_strcpy(dir, ".");
    else if (slash == dir)
        dir[1] = '\0';
    else
        *slash = '\0';
    int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return save_failed(path, "open folder", errno, -1, "");
    if (fsync(dfd) != 0 && errno != EINVAL)
        return save_failed(path, "fsync folder", errno, dfd, "");
    close(dfd);
    return VL_OK;
}

vl_result vlr_file_move_aside(const char *path, char *bad_path, size_t bad_cap) {
    int n = snprintf(bad_path, bad_cap, "%s.bad", path);
    if (n < 0 || (size_t)n >= bad_cap) return VL_ERR_IO;
    if (rename(path, bad_path) != 0) {
        vlr_log_error("Could not move %s aside to %s: %s", path, bad_path, strerror(errno));
        return VL_ERR_IO;
    }
    return VL_OK;
}

void vlrelay_config_defaults(vlrelay_config *cfg) {
    memset(cfg, 0, sizeof *cfg);
    safe_strcpy(cfg->bind_host, "0.0.0.0");
    cfg->port = 2002;
    cfg->setup_port = 2003;
    cfg->max_clients = 4;
    cfg->log_level = 2;
    cfg->avatar_size = 24;
    cfg->guild_icon_size = 32;
    cfg->max_attach_w = 200;
    cfg->max_attach_h = 200;
    cfg->max_msgs_per_fetch = 25;
    cfg->allow_public_clients = 0;
    vlrelay_config_set_default_paths(cfg);
}

void vlrelay_config_set_default_paths(vlrelay_config *cfg) {
    char dir[256];
    const char *xdg = getenv("XDG_CONFIG_HOME");
    const char *home = getenv("HOME");
    if (xdg && *xdg)
        snprintf(dir, sizeof dir, "%s/vlrelay", xdg);
    else if (home)
        snprintf(dir, sizeof dir, "%s/.config/vlrelay", home);
    else
        safe_strcpy(dir, ".");
    join_path(cfg->config_path, sizeof cfg->config_path, dir, "config.json");
    join_path(cfg->token_path, sizeof cfg->token_path, dir, "token.json");
}

vl_result vlrelay_config_load(vlrelay_config *cfg, const char *path) {
    char *raw = nullptr;
    size_t raw_len = 0;
    vl_result rc = vlr_file_read_small(path, kConfigMaxSize, &raw, &raw_len);
    if (rc == VL_ERR_NOMEM || rc == VL_ERR_IO) return rc;
    if (rc != VL_OK) return VL_ERR_FORMAT;
    heap_ptr<char> text(raw);

    json_ptr root(cJSON_ParseWithLength(text.get(), raw_len));
    if (!root) return VL_ERR_FORMAT;
    // Valid JSON that is not an object (a bare number, an array) is not a
    // settings file either.
    if (!cJSON_IsObject(root.get())) return VL_ERR_FORMAT;

    const cJSON *r = root.get();
    load_string(r, "bind_host", cfg->bind_host, sizeof cfg->bind_host);
    load_port(r, "port", &cfg->port);
    load_port(r, "setup_port", &cfg->setup_port);
    load_int(r, "max_clients", &cfg->max_clients);
    load_string(r, "token_path", cfg->token_path, sizeof cfg->token_path);
    load_int(r, "log_level", &cfg->log_level);
    load_bool(r, "auto_start", &cfg->auto_start);
    load_bool(r, "start_minimized", &cfg->start_minimized);
    load_bool(r, "run_on_boot", &cfg->run_on_boot);
    load_int(r, "avatar_size", &cfg->avatar_size);
    load_int(r, "guild_icon_size", &cfg->guild_icon_size);
    load_int(r, "max_attach_w", &cfg->max_attach_w);
    load_int(r, "max_attach_h", &cfg->max_attach_h);
    load_int(r, "max_msgs_per_fetch", &cfg->max_msgs_per_fetch);
    load_bool(r, "allow_public_clients", &cfg->allow_public_clients);
    load_setup_hosts(r, cfg);

    vlr_log_info("Config loaded from %s", path);
    return VL_OK;
}

vl_result vlrelay_config_save(const vlrelay_config *cfg, const char *path) {
    vlr_file_ensure_parent_dir(path);

    json_ptr root(cJSON_CreateObject());
    if (!root) return VL_ERR_NOMEM;
    cJSON *o = root.get();
    bool ok = cJSON_AddStringToObject(o, "bind_host", cfg->bind_host) != nullptr &&
              add_number(o, "port", cfg->port) && add_number(o, "setup_port", cfg->setup_port) &&
              add_number(o, "max_clients", cfg->max_clients) &&
              add_number(o, "log_level", cfg->log_level) &&
              cJSON_AddStringToObject(o, "token_path", cfg->token_path) != nullptr &&
              add_bool(o, "auto_start", cfg->auto_start) &&
              add_bool(o, "start_minimized", cfg->start_minimized) &&
              add_bool(o, "run_on_boot", cfg->run_on_boot) &&
              add_number(o, "avatar_size", cfg->avatar_size) &&
              add_number(o, "guild_icon_size", cfg->guild_icon_size) &&
              add_number(o, "max_attach_w", cfg->max_attach_w) &&
              add_number(o, "max_attach_h", cfg->max_attach_h) &&
              add_number(o, "max_msgs_per_fetch", cfg->max_msgs_per_fetch) &&
              add_bool(o, "allow_public_clients", cfg->allow_public_clients) &&
              add_setup_hosts(o, cfg);
    if (!ok) return VL_ERR_NOMEM;
    json_text_ptr text(cJSON_Print(o));
    if (!text) return VL_ERR_NOMEM;

    if (vlr_file_write_private(path, text.get()) != VL_OK) return VL_ERR_IO;
    vlr_log_info("Config saved to %s", path);
    return VL_OK;
}
