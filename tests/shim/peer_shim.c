/* Test-only preload library: makes the relay see a chosen peer address.
 *
 * Integration tests can only reach the relay over loopback, which the relay
 * always admits. Preloaded with LD_PRELOAD, this library rewrites the peer
 * address that getpeername() reports to the IPv4 address in VL_SHIM_PEER_ADDR,
 * so a test can play a peer from outside the local network. With
 * VL_SHIM_LOCAL_PORTS (comma-separated) only sockets on those local ports are
 * rewritten; without it, every IPv4 socket is. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

static int port_listed(int fd) {
    const char *ports = getenv("VL_SHIM_LOCAL_PORTS");
    struct sockaddr_in local;
    socklen_t len = sizeof local;
    if (!ports) return 1;
    if (getsockname(fd, (struct sockaddr *)&local, &len) != 0 || local.sin_family != AF_INET)
        return 0;
    unsigned port = ntohs(local.sin_port);
    const char *p = ports;
    while (*p) {
        char *end;
        unsigned long v = strtoul(p, &end, 10);
        if (end == p) return 0;
        if (v == port) return 1;
        p = *end == ',' ? end + 1 : end;
    }
    return 0;
}

int getpeername(int fd, struct sockaddr *addr, socklen_t *addr_len) {
    typedef int (*real_fn)(int, struct sockaddr *, socklen_t *);
    real_fn real = (real_fn)dlsym(RTLD_NEXT, "getpeername");
    int rc = real(fd, addr, addr_len);
    const char *fake = getenv("VL_SHIM_PEER_ADDR");
    if (rc != 0 || !fake || addr->sa_family != AF_INET ||
        *addr_len < (socklen_t)sizeof(struct sockaddr_in) || !port_listed(fd))
        return rc;
    struct sockaddr_in *sin = (struct sockaddr_in *)addr;
    inet_pton(AF_INET, fake, &sin->sin_addr);
    return rc;
}
