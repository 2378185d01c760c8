// LAN address lookup and the local-peer rule. See net_util.h.
#include "net/net_util.h"

#include "core/util.h"

#include <cstring>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

vl_result fall_back_to_loopback(char *out, int size) {
    const char *loopback = "127.0.0.1";
    size_t n = strnlen(loopback, (size_t)size - 1);
    memcpy(out, loopback, n);
    out[n] = '\0';
    return VL_ERR;
}

} // namespace

vl_result vlr_lan_ip_from_list(const struct ifaddrs *list, char *out, int size) {
    if (!out || size < 16) {
        if (out && size > 0) out[0] = '\0';
        return VL_ERR;
    }
    for (const struct ifaddrs *ifa = list; ifa; ifa = ifa->ifa_next) {
        // Some entries (tunnels, interfaces without an address) carry none.
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET) continue;
        const auto *sin = reinterpret_cast<const struct sockaddr_in *>(ifa->ifa_addr);
        const auto *octets = reinterpret_cast<const unsigned char *>(&sin->sin_addr.s_addr);
        if (octets[0] == 127) continue;
        if (inet_ntop(AF_INET, &sin->sin_addr, out, (socklen_t)size)) return VL_OK;
    }
    return fall_back_to_loopback(out, size);
}

vl_result vlr_get_lan_ip(char *out, int size) {
    if (!out || size < 16) return vlr_lan_ip_from_list(nullptr, out, size);
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return fall_back_to_loopback(out, size);
    vl_result rc = vlr_lan_ip_from_list(list, out, size);
    freeifaddrs(list);
    return rc;
}

namespace {

bool binds_all_interfaces(const char *bind_host) {
    return !bind_host || !bind_host[0] || strcmp(bind_host, "0.0.0.0") == 0;
}

} // namespace

vl_result vlr_mac_address_from_list(const char *bind_host, const struct ifaddrs *list, char *out,
                                    int size) {
    if (!out || size < 16) return vlr_lan_ip_from_list(nullptr, out, size);
    // A listener on one address is reached only there, whatever else the
    // machine has; only the wildcard needs the interface list to name it.
    if (!binds_all_interfaces(bind_host)) {
        safe_strcpy(out, bind_host, (size_t)size);
        return VL_OK;
    }
    vlr_lan_ip_from_list(list, out, size);
    return VL_OK;
}

vl_result vlr_mac_address(const char *bind_host, char *out, int size) {
    if (!out || size < 16) return vlr_lan_ip_from_list(nullptr, out, size);
    if (!binds_all_interfaces(bind_host))
        return vlr_mac_address_from_list(bind_host, nullptr, out, size);
    vlr_get_lan_ip(out, size);
    return VL_OK;
}

int vlr_ipv4_is_local(uint32_t addr) {
    static const struct {
        uint32_t net, mask;
    } ranges[] = {
        {0x7F000000u, 0xFF000000u}, // 127.0.0.0/8 loopback
        {0x0A000000u, 0xFF000000u}, // 10.0.0.0/8
        {0xAC100000u, 0xFFF00000u}, // 172.16.0.0/12
        {0xC0A80000u, 0xFFFF0000u}, // 192.168.0.0/16
        {0xA9FE0000u, 0xFFFF0000u}, // 169.254.0.0/16 link-local
        {0x64400000u, 0xFFC00000u}, // 100.64.0.0/10 shared (carrier-grade NAT)
    };
    for (const auto &r : ranges)
        if ((addr & r.mask) == r.net) return 1;
    return 0;
}

int vlr_peer_admitted(uv_tcp_t *handle, int allow_public_clients, char *text, size_t text_cap) {
    sockaddr_storage ss;
    int ss_len = sizeof ss;
    safe_strcpy(text, "unknown", text_cap);
    if (uv_tcp_getpeername(handle, reinterpret_cast<sockaddr *>(&ss), &ss_len) != 0) return 0;
    if (ss.ss_family != AF_INET) return allow_public_clients != 0;
    const auto *sin = reinterpret_cast<const sockaddr_in *>(&ss);
    inet_ntop(AF_INET, &sin->sin_addr, text, static_cast<socklen_t>(text_cap));
    if (allow_public_clients) return 1;
    return vlr_ipv4_is_local(ntohl(sin->sin_addr.s_addr));
}
