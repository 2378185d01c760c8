// Console host of the relay: command line, settings file, log file, the
// console callbacks (state names, login prompts, the QR code on the
// terminal), then one relay instance run on the main thread until a signal
// stops it.
//
// Settings are merged in a fixed order: built-in defaults, the command line,
// then config.json, whose keys win over the command line; the merged record
// is saved back so that a first run leaves a complete file behind.
#include "core/config.h"
#include "core/endpoints.h"
#include "core/log.h"
#include "core/util.h"
#include "net/net_util.h"
#include "relay/console_qr.h"
#include "relay/relay.h"
#include "relay/token.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
    puts("  --max-clients N      Max concurrent Macs (default 4)");
    puts("  --bind ADDR          Bind address (default 0.0.0.0)");
    puts("  --config PATH        Config file path");
    puts("  --token-path PATH    Token file path");
    puts("  --log-level LEVEL    error, warn, info, debug (default info)");
    puts("  --logout             Delete saved token and exit");
    puts("  --version            Print version and exit");
    puts("  --help               Print this help");
}

int parse_log_level(const char *word) {
    if (strcmp(word, "error") == 0) return VLR_LOG_ERROR;
    if (strcmp(word, "warn") == 0) return VLR_LOG_WARN;
    if (strcmp(word, "debug") == 0) return VLR_LOG_DEBUG;
    return VLR_LOG_INFO;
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

// Applies the command line to `cfg`. --help, --version, --logout and unknown
// options end the process; their exit status is in the result.
parse_result parse_command_line(int argc, char **argv, vlrelay_config *cfg) {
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
            // deliberately not read.
            vlr_log_init(cfg->log_level, nullptr, nullptr);
            vlr_log_info("Deleting saved token...");
            vlr_token_delete(cfg->token_path);
            vlr_log_info("Done.");
            return parse_result::exit_ok;
        }

        const bool takes_value = strcmp(arg, "--port") == 0 || strcmp(arg, "--setup-port") == 0 ||
                                 strcmp(arg, "--max-clients") == 0 || strcmp(arg, "--bind") == 0 ||
                                 strcmp(arg, "--config") == 0 || strcmp(arg, "--token-path") == 0 ||
                                 strcmp(arg, "--log-level") == 0;
        if (!takes_value || i + 1 >= argc) {
            fprintf(stderr, "Unknown option: %s\n", arg);
            print_usage(argv[0]);
            return parse_result::exit_error;
        }
        const char *value = argv[++i];
        if (strcmp(arg, "--port") == 0)
            cfg->port = (uint16_t)atoi(value);
        else if (strcmp(arg, "--setup-port") == 0)
            cfg->setup_port = (uint16_t)atoi(value);
        else if (strcmp(arg, "--max-clients") == 0)
            cfg->max_clients = atoi(value);
        else if (strcmp(arg, "--bind") == 0)
            safe_strcpy(cfg->bind_host, value);
        else if (strcmp(arg, "--config") == 0)
            safe_strcpy(cfg->config_path, value);
        else if (strcmp(arg, "--token-path") == 0)
            safe_strcpy(cfg->token_path, value);
        else
            cfg->log_level = parse_log_level(value);
    }
    return parse_result::run;
}

} // namespace

int main(int argc, char **argv) {
    forbid_memory_dumps();
    vlrelay_config cfg;
    vlrelay_config_defaults(&cfg);

    switch (parse_command_line(argc, argv, &cfg)) {
    case parse_result::exit_ok:
        return 0;
    case parse_result::exit_error:
        return 1;
    case parse_result::run:
        break;
    }

    vl_result loaded = vlrelay_config_load(&cfg, cfg.config_path);
    vlr_log_init(cfg.log_level, nullptr, nullptr);
    vlr_log_set_file("vlrelay.log");
    vlr_log_info("Velloran Relay %s", VL_VERSION);
    // A settings file that cannot be read as settings is the user's own
    // work (a typo, a save cut short by an older version): it is kept aside
    // rather than overwritten by the defaults saved below. The relay runs on
    // the merged settings either way; only the next start would miss them.
    bool may_save = true;
    if (loaded == VL_ERR_FORMAT) {
        char bad[300];
        may_save = vlr_file_move_aside(cfg.config_path, bad, sizeof bad) == VL_OK;
        if (may_save)
            vlr_log_error("Config %s could not be read as settings; kept as %s, starting with "
                          "the defaults",
                          cfg.config_path, bad);
        else
            vlr_log_error("Config %s could not be read as settings and is left as it is",
                          cfg.config_path);
    }
    vl_result saved = may_save ? vlrelay_config_save(&cfg, cfg.config_path) : VL_OK;
    if (saved != VL_OK)
        vlr_log_error("Config could not be saved to %s: %s", cfg.config_path,
                      vl_result_text(saved));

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
