// The machine's LAN address, for the start-up lines that tell the user where
// a Mac should connect, and the one rule for which peers the relay's
// listeners (the Mac port and the setup page) keep.
#pragma once

#include "core/util.h" // vl_result codes named below

#include <uv.h>

#include <cstddef>
#include <cstdint>

struct ifaddrs;

// Writes the first IPv4 address of the interface list whose first octet is not
// 127 (dotted text) and returns VL_OK. Interface flags are not looked at: a down
// interface with an address still names the machine. With no such address,
// or when the list cannot be read, writes "127.0.0.1" (cut to size - 1 bytes)
// and returns VL_ERR. A NULL `out` or a size below 16 returns VL_ERR (and empties
// `out` when it can).
vl_result vlr_get_lan_ip(char *out, int size);
// The same choice made over a given interface list; vlr_get_lan_ip calls it
// with the system's list.
vl_result vlr_lan_ip_from_list(const struct ifaddrs *list, char *out, int size);

// The address a Mac should be pointed at for a listener bound to
// `bind_host`: the bind address itself, or, for the wildcard "0.0.0.0",
// the LAN address of vlr_get_lan_ip (which falls back to "127.0.0.1").
// The start-up line, the setup page and the status page all show this one
// answer. VL_ERR only for a NULL `out` or a size below 16 (`out` emptied
// when it can); a bind address longer than the buffer is cut.
vl_result vlr_mac_address(const char *bind_host, char *out, int size);
// The same choice made over a given interface list, for tests.
vl_result vlr_mac_address_from_list(const char *bind_host, const struct ifaddrs *list, char *out,
                                    int size);

// 1 when a peer at this IPv4 address (host byte order) may connect without
// `allow_public_clients`: loopback 127/8, private 10/8, 172.16/12, 192.168/16,
// link-local 169.254/16 and shared 100.64/10.
int vlr_ipv4_is_local(uint32_t addr);
// The one admission rule for every listener of the relay (the Mac port and
// the setup page): 1 when the connected peer of `handle` may stay, that is
// when `allow_public_clients` is set or the peer is an IPv4 address for which
// vlr_ipv4_is_local holds. `text` gets the peer's address for the log
// ("unknown" when it cannot be read).
int vlr_peer_admitted(uv_tcp_t *handle, int allow_public_clients, char *text, size_t text_cap);
