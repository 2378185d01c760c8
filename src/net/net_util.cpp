// LAN address lookup. See net_util.h.
#include "net/net_util.h"

#include "core/util.h"

#include <cstring>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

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
