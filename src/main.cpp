// Console host of the relay: command line, settings file, log file, the
// console callbacks (state names, login prompts, the QR code on the
// terminal), then one relay instance run on the main thread until a signal
// stops it.
//
// Settings are merged in the order people expect: built-in defaults, then
// config.json, then the command line, so an option given now wins for this
// run. Only what the file held (completed with the defaults) is saved back:
// a value given on the command line counts for one run and is never
// written, so a trial run with another port or a test token path cannot
// change what a later plain start does. Every option's value is checked
// before anything is written; a bad one ends the process with status 1.
#include "core/config.h"
#include "core/endpoints.h"
#include "core/log.h"
#include "core/util.h"
#include "mac/tcp_server.h"
#include "net/net_util.h"
#include "relay/console_qr.h"
#include "relay/relay.h"
#include "relay/token.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <strings.h>

#include <sys/prctl.h>
#include <sys/resource.h>

namespace {

// The process holds the account token in memory for its whole life: no core
// file and no ptrace attach by other processes of the same user.
void forbid_memory_dumps(void) {
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    struct rlimit none {
        0, 0
    };
    setrlimit(RLIMIT_CORE, &none);
}

void print_usage(const char *program) {
    printf("Velloran Relay %s\n\n", VL_VERSION);
    printf("Usage: %s [options]\n\n", program);
    puts("Options:");
    puts("  --port PORT          TCP listen port (default 2002)");
    puts("  --setup-port PORT    HTTP setup port (default 2003)");
    puts("  --max-clients N      Max concurrent Macs, 1 to 4 (default 4)");
    puts("  --bind ADDR          Bind address (default 0.0.0.0)");
    puts("  --config PATH        Config file path");
    puts("  --token-path PATH    Token file path");
    puts("  --log-level LEVEL    error, warn, info, debug (default info)");
    puts("  --logout             Log out at the service, delete the saved token, exit");
    puts("  --version            Print version and exit");
    puts("  --help               Print this help");
}

// The words of --log-level, indexed by level.
const char *const kLevelWords[] = {"error", "warn", "info", "debug"};

// The level named by `word` (any letter case), or -1 for a word that names none.
int parse_log_level(const char *word) {
    for (int level = VLR_LOG_ERROR; level <= VLR_LOG_DEBUG; level++)
        if (strcasecmp(word, kLevelWords[level]) == 0) return level;
    return -1;
}

// The word of a level, for a level from the settings file that may be any number.
const char *log_level_word(int level) {
    return level >= VLR_LOG_ERROR && level <= VLR_LOG_DEBUG ? kLevelWords[level] : "?";
}

void on_log(void *, int, const char *) {}

void on_state_change(void *, int state) {
    static const char *const names[] = {"stopped", "starting", "running"};
    if (state >= 0 && state <= 2) vlr_log_info("Relay state: %s", names[state]);
}

void on_client_count(void *, int) {}

void on_auth_required(void *) {
    vlr_log_info("No saved token. Starting QR authentication...");
    vlr_log_info("Scan the QR code with Discord mobile app:");
    vlr_log_info("  Open Discord on your phone > Settings > Scan QR Code");
}

void on_auth_qr_url(void *, const char *url) {
    vlr_print_qr(stderr, url);
}

void on_auth_complete(void *, const char *username) {
    vlr_log_info("Authenticated as: %s", username);
}

enum class parse_result { run, exit_ok, exit_error };

// The settings the command line named, each with its flag: only these replace
// what the file says, and none of them is saved.
struct command_line {
    vlrelay_config values; // holds the defaults where no option was given
    bool port, setup_port, max_clients, bind_host, config_path, token_path, log_level;
};

// A whole decimal number in [low, high]; no sign, spaces or trailing text.
bool parse_number(const char *text, long low, long high, long *out) {
    if (!text[0] || strlen(text) > 9) return false;
    for (const char *p = text; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    long value = strtol(text, nullptr, 10);
    if (value < low || value > high) return false;
    *out = value;
    return true;
}

// A path that fits its field whole: a cut path would name another file.
bool parse_path(const char *text, char *dst, size_t cap) {
    if (!text[0] || strlen(text) >= cap) return false;
    safe_strcpy(dst, text, cap);
    return true;
}

// Applies one option's value; false with `expected` naming what the option
// takes when the value is not that.
bool apply_option(const char *name, const char *value, command_line *cl, const char **expected) {
    vlrelay_config *cfg = &cl->values;
    long n = 0;
    if (strcmp(name, "--port") == 0 || strcmp(name, "--setup-port") == 0) {
        *expected = "a port number from 1 to 65535";
        if (!parse_number(value, 1, 65535, &n)) return false;
        bool mac_port = strcmp(name, "--port") == 0;
        (mac_port ? cfg->port : cfg->setup_port) = (uint16_t)n;
        (mac_port ? cl->port : cl->setup_port) = true;
        return true;
    }
    if (strcmp(name, "--max-clients") == 0) {
        static_assert(TCP_SERVER_MAX_CLIENTS == 4, "the text below names the table size");
        *expected = "a number of Macs from 1 to 4";
        if (!parse_number(value, 1, TCP_SERVER_MAX_CLIENTS, &n)) return false;
        cfg->max_clients = (int)n;
        cl->max_clients = true;
        return true;
    }
    if (strcmp(name, "--bind") == 0) {
        *expected = "an IPv4 address, such as 0.0.0.0 for all interfaces or 192.168.1.10";
        in_addr parsed{};
        if (inet_pton(AF_INET, value, &parsed) != 1) return false;
        safe_strcpy(cfg->bind_host, value);
        cl->bind_host = true;
        return true;
    }
    if (strcmp(name, "--config") == 0 || strcmp(name, "--token-path") == 0) {
        *expected = "a file path of 1 to 255 bytes";
        bool config = strcmp(name, "--config") == 0;
        char *dst = config ? cfg->config_path : cfg->token_path;
        if (!parse_path(value, dst, sizeof cfg->config_path)) return false;
        (config ? cl->config_path : cl->token_path) = true;
        return true;
    }
    // --log-level, the last option that takes a value
    *expected = "error, warn, info or debug";
    int level = parse_log_level(value);
    if (level < 0) return false;
    cfg->log_level = level;
    cl->log_level = true;
    return true;
}

bool takes_value(const char *arg) {
    static const char *const names[] = {"--port",   "--setup-port", "--max-clients", "--bind",
                                        "--config", "--token-path", "--log-level"};
    for (const char *name : names)
        if (strcmp(arg, name) == 0) return true;
    return false;
}

// Reads the command line into `cl`. --help, --version, --logout and every
// option error end the process; their exit status is in the result.
parse_result parse_command_line(int argc, char **argv, command_line *cl) {
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
            print_usage(argv[0]);
            return parse_result::exit_ok;
        }
        if (strcmp(arg, "--version") == 0 || strcmp(arg, "-v") == 0) {
            printf("Velloran Relay %s\n", VL_VERSION);
            return parse_result::exit_ok;
        }
        if (strcmp(arg, "--logout") == 0) {
            // Only what the line said so far counts; the settings file is
            // deliberately not read. The outcome is told in the log lines,
            // and the status stays 0: the file is gone either way.
            vlr_log_init(cl->values.log_level, nullptr, nullptr);
            vlrelay_logout_saved(cl->values.token_path);
            return parse_result::exit_ok;
        }
        if (!takes_value(arg)) {
            fprintf(stderr, "Unknown option: %s\n", arg);
            print_usage(argv[0]);
            return parse_result::exit_error;
        }
        // An option in the value's place means the value was left out
        // ("--token-path --port 3000"), not a path that starts with "--".
        if (i + 1 >= argc || strncmp(argv[i + 1], "--", 2) == 0) {
            fprintf(stderr, "Missing value for %s\n", arg);
            return parse_result::exit_error;
        }
        const char *value = argv[++i];
        const char *expected = "";
        if (!apply_option(arg, value, cl, &expected)) {
            fprintf(stderr, "Invalid value for %s: \"%s\" (expected %s)\n", arg, value, expected);
            return parse_result::exit_error;
        }
    }
    return parse_result::run;
}

// Puts the command line's values over the settings from the file, logging
// each one that differs from what the file keeps for later runs.
void apply_command_line(const command_line &cl, const vlrelay_config &file, vlrelay_config *run) {
    const vlrelay_config &v = cl.values;
    const char *from = file.config_path;
    auto number = [&](bool given, const char *option, int file_value, int value) {
        if (given && file_value != value)
            vlr_log_info("%s %d is used for this run; %s keeps %d", option, value, from,
                         file_value);
    };
    auto text = [&](bool given, const char *option, const char *file_value, const char *value) {
        if (given && strcmp(file_value, value) != 0)
            vlr_log_info("%s %s is used for this run; %s keeps %s", option, value, from,
                         file_value);
    };
    number(cl.port, "--port", file.port, v.port);
    number(cl.setup_port, "--setup-port", file.setup_port, v.setup_port);
    number(cl.max_clients, "--max-clients", file.max_clients, v.max_clients);
    if (cl.log_level && file.log_level != v.log_level)
        text(true, "--log-level", log_level_word(file.log_level), log_level_word(v.log_level));
    text(cl.bind_host, "--bind", file.bind_host, v.bind_host);
    text(cl.token_path, "--token-path", file.token_path, v.token_path);
    if (cl.port) run->port = v.port;
    if (cl.setup_port) run->setup_port = v.setup_port;
    if (cl.max_clients) run->max_clients = v.max_clients;
    if (cl.log_level) run->log_level = v.log_level;
    if (cl.bind_host) safe_strcpy(run->bind_host, v.bind_host);
    if (cl.token_path) safe_strcpy(run->token_path, v.token_path);
}

} // namespace

int main(int argc, char **argv) {
    forbid_memory_dumps();
    command_line cl{};
    vlrelay_config_defaults(&cl.values);

    switch (parse_command_line(argc, argv, &cl)) {
    case parse_result::exit_ok:
        return 0;
    case parse_result::exit_error:
        return 1;
    case parse_result::run:
        break;
    }

    // `file` is what the settings file says, completed with the defaults;
    // it is what gets saved. `cfg` is what this run uses.
    vlrelay_config file;
    vlrelay_config_defaults(&file);
    safe_strcpy(file.config_path, cl.values.config_path);
    vl_result loaded = vlrelay_config_load(&file, file.config_path);
    vlrelay_config cfg = file;
    int log_level = cl.log_level ? cl.values.log_level : file.log_level;
    vlr_log_init(log_level, nullptr, nullptr);
    vlr_log_set_file("vlrelay.log");
    vlr_log_info("Velloran Relay %s", VL_VERSION);
    // A settings file that cannot be read as settings is the user's own
    // work (a typo, a save cut short by an older version): it is kept aside
    // rather than overwritten by the defaults saved below. The relay runs on
    // the defaults and the command line either way; only the next start would
    // miss the file's settings.
    bool may_save = true;
    if (loaded == VL_ERR_FORMAT) {
        char bad[300];
        may_save = vlr_file_move_aside(file.config_path, bad, sizeof bad) == VL_OK;
        if (may_save)
            vlr_log_error("Config %s could not be read as settings; kept as %s, starting with "
                          "the defaults",
                          file.config_path, bad);
        else
            vlr_log_error("Config %s could not be read as settings and is left as it is",
                          file.config_path);
    }
    vl_result saved = may_save ? vlrelay_config_save(&file, file.config_path) : VL_OK;
    if (saved != VL_OK)
        vlr_log_error("Config could not be saved to %s: %s", file.config_path,
                      vl_result_text(saved));
    apply_command_line(cl, file, &cfg);
    // The file keeps its own reading rules (no range checks), but the relay
    // serves at most as many Macs as its table holds.
    if (cfg.max_clients < 1 || cfg.max_clients > TCP_SERVER_MAX_CLIENTS) {
        vlr_log_warn("max_clients %d in %s is outside 1-%d; serving at most %d Macs",
                     cfg.max_clients, file.config_path, TCP_SERVER_MAX_CLIENTS,
                     TCP_SERVER_MAX_CLIENTS);
        cfg.max_clients = TCP_SERVER_MAX_CLIENTS;
    }

    char lan_ip[64];
    vlr_get_lan_ip(lan_ip, sizeof lan_ip);
    vlr_log_info("Will listen on %s:%d (LAN IP: %s)", cfg.bind_host, cfg.port, lan_ip);

    vlrelay_callbacks callbacks{};
    callbacks.on_log = on_log;
    callbacks.on_state_change = on_state_change;
    callbacks.on_client_count = on_client_count;
    callbacks.on_auth_required = on_auth_required;
    callbacks.on_auth_qr_url = on_auth_qr_url;
    callbacks.on_auth_complete = on_auth_complete;
    callbacks.user_data = nullptr;

    relay *r = vlrelay_create(&cfg, &callbacks);
    if (!r) {
        vlr_log_error("Failed to create relay instance");
        return 1;
    }
    vl_result rc = vlrelay_start(r);
    vlrelay_destroy(r);
    if (rc != VL_OK) return 1;
    vlr_log_info("Relay shut down cleanly.");
    return 0;
}
