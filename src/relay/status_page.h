// Status page: what the setup port shows while the relay serves Macs. The
// address and port to point a Mac at, the version, the uptime, the account
// name and one row per connected Mac (its address, system version, screen,
// gateway state, open server and channel and voice call), or a line saying
// that no Mac is connected, as an HTML page that refreshes itself from the
// JSON at "/status" and says so when the relay stops answering.
//
// Threads: the relay's main loop builds a snapshot of the sessions and
// publishes it here (relay_status.cpp, about once a second); the setup page's
// thread renders from a copy taken under this module's lock. The record holds
// display values only, copied out of the sessions: no token, no voice token,
// no URL, so nothing secret can reach the page.
#pragma once

#include <cstdint>
#include <string>

// As many rows as the Mac server's table has slots.
#define STATUS_PAGE_MACS_MAX 4

// Gateway states of a Mac's session.
#define STATUS_GATEWAY_NONE 0         // not logged in to the service (yet)
#define STATUS_GATEWAY_CONNECTING 1   // connection opening, no READY yet
#define STATUS_GATEWAY_READY 2        // READY or RESUMED seen, connection up
#define STATUS_GATEWAY_RECONNECTING 3 // connection lost, a new one pending

// Voice states of a Mac's session.
#define STATUS_VOICE_NONE 0
#define STATUS_VOICE_JOINING 1
#define STATUS_VOICE_CONNECTED 2

struct status_page_mac {
    char address[64]; // "a.b.c.d:port"
    int has_handshake;
    uint8_t system_major;
    uint8_t system_minor;
    uint16_t screen_width;
    uint16_t screen_height;
    uint8_t screen_depth;
    int gateway; // STATUS_GATEWAY_*
    char server_id[24];
    char server_name[64];
    char channel_id[24];
    char channel_name[64];
    int voice; // STATUS_VOICE_*
    char voice_channel_id[24];
    char voice_channel_name[64];
};

struct status_page_record {
    char account[64];
    uint64_t started_ms; // vl_now_ms() when the main loop started
    int mac_count;
    status_page_mac macs[STATUS_PAGE_MACS_MAX];
};

// Any thread. Copies the record; from then on "/" shows the status page.
void status_page_publish(const status_page_record *record);
// Any thread. Back to "not running": "/" shows the login page again.
void status_page_clear(void);
// 1 once a record was published and not cleared.
int status_page_running(void);

// Any thread. The address and port Macs should connect to ("192.168.1.5:2002"),
// which the status page and the login page after a login tell the viewer.
// Set once the relay knows its settings; status_page_clear keeps it.
void status_page_set_mac_address(const char *address);

// The JSON of "/status" for the current record, rendered at `now_ms` (same
// clock as started_ms). Before any record: state "starting", no Macs.
std::string status_page_json(uint64_t now_ms);
// The HTML page (a constant; its script polls "/status").
const char *status_page_html(void);
