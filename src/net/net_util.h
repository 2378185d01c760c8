// The machine's LAN address, for the start-up lines that tell the user where
// a Mac should connect.
#pragma once

#include "core/util.h" // vl_result codes named below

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
