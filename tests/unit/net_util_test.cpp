/*
 * Checks how a machine's LAN address is picked and which peers may stay connected. Interface lists
 * built by hand from text feed the functions that take a list, so selection can be tested without
 * real interfaces; their counterparts without a list then run against the host, once inside a
 * fresh network namespace. The peer rule is tried on plain numbers first, then on real sockets
 * over loopback. Many output buffers start as "stale", so a call that leaves its buffer unwritten
 * shows up.
 */
#include "net/net_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A hand-made interface list: each entry is an interface name and an address
// text ("" for an entry without an address; IPv6 when it holds a ':').
using if_entries = std::vector<std::pair<std::string, std::string>>;

// Entry i is spread over slot i of four parallel vectors, and the nodes hold raw pointers into
// them. The vectors get their full size up front and are never resized, so the pointers stay valid
// as long as this object lives. Use it in place: a copy's nodes would still point into the
// original.
class fake_ifaddrs {
  public:
    explicit fake_ifaddrs(const if_entries &entries)
        : nodes_(entries.size()), v4_(entries.size()), v6_(entries.size()), names_(entries.size()) {
        for (size_t i = 0; i < entries.size(); i++) {
            names_[i] = entries[i].first;
            ifaddrs &node = nodes_[i];
            // Zeroing also clears ifa_flags, so even the "lo" entries carry no IFF_LOOPBACK; the
            // code under test cannot rely on that flag here.
            memset(&node, 0, sizeof node);
            node.ifa_name = names_[i].data();
            node.ifa_next = i + 1 < entries.size() ? &nodes_[i + 1] : nullptr;
            const std::string &addr = entries[i].second;
            // ifa_addr stays null from the memset, as getifaddrs may report for an interface
            // without an address.
            if (addr.empty()) continue;
            if (addr.find(':') != std::string::npos) {
                v6_[i].sin6_family = AF_INET6;
                inet_pton(AF_INET6, addr.c_str(), &v6_[i].sin6_addr);
                node.ifa_addr = reinterpret_cast<sockaddr *>(&v6_[i]);
            } else {
                v4_[i].sin_family = AF_INET;
                inet_pton(AF_INET, addr.c_str(), &v4_[i].sin_addr);
                node.ifa_addr = reinterpret_cast<sockaddr *>(&v4_[i]);
            }
        }
    }
    const ifaddrs *head() const { return nodes_.empty() ? nullptr : &nodes_[0]; }

  private:
    std::vector<ifaddrs> nodes_;
    std::vector<sockaddr_in> v4_;
    std::vector<sockaddr_in6> v6_;
    std::vector<std::string> names_;
};

TEST(LanIp, FirstNonLoopbackIpv4OfTheListIsChosen) {
    struct Case {
        const char *what;
        if_entries list;
        vl_result rc;
        const char *address;
    };
    const Case cases[] = {
        {"loopback skipped",
         {{"lo", "127.0.0.1"}, {"eth0", "192.168.1.20"}},
         VL_OK,
         "192.168.1.20"},
        {"list order wins", {{"eth0", "10.1.2.3"}, {"wlan0", "192.168.1.20"}}, VL_OK, "10.1.2.3"},
        {"all of 127/8 skipped",
         {{"lo", "127.9.9.9"}, {"eth0", "172.16.0.5"}},
         VL_OK,
         "172.16.0.5"},
        {"IPv6 and empty entries skipped",
         {{"tun0", ""}, {"eth0", "fe80::1"}, {"lo", "::1"}, {"eth0", "100.64.3.4"}},
         VL_OK,
         "100.64.3.4"},
        {"public address", {{"eth0", "203.0.113.77"}}, VL_OK, "203.0.113.77"},
        {"only loopback", {{"lo", "127.0.0.1"}, {"lo", "::1"}}, VL_ERR, "127.0.0.1"},
        {"empty list", {}, VL_ERR, "127.0.0.1"},
    };
    for (const Case &c : cases) {
        fake_ifaddrs list(c.list);
        char out[64] = "stale";
        EXPECT_EQ(vlr_lan_ip_from_list(list.head(), out, sizeof out), c.rc) << c.what;
        EXPECT_STREQ(out, c.address) << c.what;
    }
}

TEST(LanIp, SmallOrMissingBufferIsRefused) {
    fake_ifaddrs list(if_entries{{"eth0", "10.1.2.3"}});
    char out[64] = "stale";
    EXPECT_EQ(vlr_lan_ip_from_list(list.head(), out, 15), VL_ERR);
    EXPECT_STREQ(out, "");
    strcpy(out, "stale");
    EXPECT_EQ(vlr_get_lan_ip(out, 15), VL_ERR);
    EXPECT_STREQ(out, "");
    strcpy(out, "stale");
    EXPECT_EQ(vlr_get_lan_ip(out, 0), VL_ERR);
    EXPECT_STREQ(out, "stale"); // nothing may be written into a zero-size buffer
    EXPECT_EQ(vlr_get_lan_ip(nullptr, 64), VL_ERR);

    // 16 bytes hold the longest dotted address.
    fake_ifaddrs wide(if_entries{{"eth0", "255.255.255.254"}});
    // 15 characters plus the terminator fill this buffer exactly.
    char exact[16];
    EXPECT_EQ(vlr_lan_ip_from_list(wide.head(), exact, sizeof exact), VL_OK);
    EXPECT_STREQ(exact, "255.255.255.254");
}

TEST(MacAddress, BindAddressUnlessAllInterfaces) {
    struct Case {
        const char *what;
        const char *bind;
        if_entries list;
        const char *address;
    };
    const Case cases[] = {
        {"wildcard names the LAN address",
         "0.0.0.0",
         {{"lo", "127.0.0.1"}, {"eth0", "192.168.1.20"}},
         "192.168.1.20"},
        {"wildcard on a loopback-only machine", "0.0.0.0", {{"lo", "127.0.0.1"}}, "127.0.0.1"},
        {"loopback bind is not the LAN address",
         "127.0.0.1",
         {{"eth0", "192.168.1.20"}},
         "127.0.0.1"},
        {"one interface's address", "10.0.0.7", {{"eth0", "192.168.1.20"}}, "10.0.0.7"},
        {"empty bind counts as the wildcard", "", {{"eth0", "10.1.2.3"}}, "10.1.2.3"},
    };
    for (const Case &c : cases) {
        fake_ifaddrs list(c.list);
        char out[64] = "stale";
        // VL_OK is expected in every row, even for the loopback-only list, where the plain LAN
        // lookup reports VL_ERR.
        EXPECT_EQ(vlr_mac_address_from_list(c.bind, list.head(), out, sizeof out), VL_OK) << c.what;
        EXPECT_STREQ(out, c.address) << c.what;
    }

    char out[64] = "stale";
    EXPECT_EQ(vlr_mac_address("127.0.0.1", out, 15), VL_ERR);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(vlr_mac_address("127.0.0.1", nullptr, 64), VL_ERR);
    // The system's own answer for the wildcard is the LAN address lookup's.
    char lan[64];
    vlr_get_lan_ip(lan, sizeof lan);
    EXPECT_EQ(vlr_mac_address("0.0.0.0", out, sizeof out), VL_OK);
    EXPECT_STREQ(out, lan);
}

TEST(LanIp, SystemAnswerIsADottedAddress) {
    char out[64];
    vl_result rc = vlr_get_lan_ip(out, sizeof out);
    in_addr parsed{};
    ASSERT_EQ(inet_pton(AF_INET, out, &parsed), 1) << out;
    if (rc == VL_OK)
        EXPECT_NE(std::string(out).rfind("127.", 0), 0u) << out;
    else
        EXPECT_STREQ(out, "127.0.0.1");
}

TEST(LanIp, MachineWithOnlyLoopbackGivesLoopback) {
    // A fresh network namespace has nothing but the loopback interface.
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    // unshare changes the calling process, so a child does it and the test runner keeps its own
    // network. The child reports through the pipe, because a failed expectation there would not
    // reach the parent.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(pipefd[0]);
        char result[80] = "unshare-failed";
        if (unshare(CLONE_NEWNET) == 0) {
            char out[64];
            int rc = vlr_get_lan_ip(out, sizeof out);
            snprintf(result, sizeof result, "%d %s", rc, out);
        }
        ssize_t ignored = write(pipefd[1], result, strlen(result));
        (void)ignored;
        // _exit skips the exit handlers and the flushing of stdio buffers inherited from the
        // parent, which could print test output twice.
        _exit(0);
    }
    // While the parent held a write end, read would never see end of file if the child died
    // without writing.
    close(pipefd[1]);
    char buf[80] = {0};
    ssize_t n = read(pipefd[0], buf, sizeof buf - 1);
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_GT(n, 0);
    if (std::string(buf) == "unshare-failed")
        GTEST_SKIP() << "no permission for a network namespace";
    EXPECT_STREQ(buf, "-1 127.0.0.1");
}

uint32_t ip(const char *dotted) {
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, dotted, &a), 1) << dotted;
    return ntohl(a.s_addr);
}

} // namespace

TEST(PeerRule, LocalAddressTable) {
    const struct {
        const char *addr;
        int local;
    } cases[] = {
        {"127.0.0.1", 1},       {"127.255.255.254", 1}, {"10.0.0.1", 1},
        {"10.255.255.255", 1},  {"172.16.0.1", 1},      {"172.31.255.255", 1},
        {"172.15.255.255", 0},  {"172.32.0.0", 0},      {"192.168.0.1", 1},
        {"192.168.255.255", 1}, {"192.167.255.255", 0}, {"192.169.0.0", 0},
        {"169.254.1.1", 1},     {"169.253.255.255", 0}, {"169.255.0.0", 0},
        {"100.64.0.0", 1},      {"100.127.255.255", 1}, {"100.63.255.255", 0},
        {"100.128.0.0", 0},     {"8.8.8.8", 0},         {"0.0.0.0", 0},
        {"11.0.0.1", 0},        {"126.255.255.255", 0}, {"128.0.0.1", 0},
        {"224.0.0.1", 0},       {"255.255.255.255", 0}, {"9.255.255.255", 0},
    };
    for (const auto &t : cases)
        EXPECT_EQ(vlr_ipv4_is_local(ip(t.addr)), t.local) << t.addr;
}

// The rule applied to a real connection over loopback, and to a handle with
// no peer at all (its address cannot be read, so it never stays).
TEST(PeerRule, ConnectedPeerIsAdmittedAndNamed) {
    uv_loop_t loop;
    ASSERT_EQ(uv_loop_init(&loop), 0);
    uv_tcp_t listener, client, accepted, unconnected;
    uv_tcp_init(&loop, &listener);
    uv_tcp_init(&loop, &client);
    uv_tcp_init(&loop, &accepted);
    uv_tcp_init(&loop, &unconnected);
    sockaddr_in addr;
    uv_ip4_addr("127.0.0.1", 0, &addr);
    ASSERT_EQ(uv_tcp_bind(&listener, reinterpret_cast<const sockaddr *>(&addr), 0), 0);
    int len = sizeof addr;
    // Binding to port 0 let the system choose a port; this reads it back into addr for the client
    // to connect to.
    uv_tcp_getsockname(&listener, reinterpret_cast<sockaddr *>(&addr), &len);
    // The callback must convert to a plain function pointer and so cannot capture; the handle to
    // accept into travels in data.
    listener.data = &accepted;
    ASSERT_EQ(uv_listen(reinterpret_cast<uv_stream_t *>(&listener), 1,
                        [](uv_stream_t *server, int status) {
                            ASSERT_EQ(status, 0);
                            ASSERT_EQ(uv_accept(server, static_cast<uv_stream_t *>(server->data)),
                                      0);
                            // An open listener would keep the loop alive, and the first uv_run
                            // would never return.
                            uv_close(reinterpret_cast<uv_handle_t *>(server), nullptr);
                        }),
              0);
    uv_connect_t req;
    ASSERT_EQ(uv_tcp_connect(&req, &client, reinterpret_cast<const sockaddr *>(&addr),
                             [](uv_connect_t *, int status) { ASSERT_EQ(status, 0); }),
              0);
    uv_run(&loop, UV_RUN_DEFAULT);

    const struct {
        const char *name;
        uv_tcp_t *handle;
        int allow_public, admitted;
        const char *text;
    } cases[] = {
        {"loopback peer", &accepted, 0, 1, "127.0.0.1"},
        {"loopback peer, public allowed", &accepted, 1, 1, "127.0.0.1"},
        {"no peer", &unconnected, 0, 0, "unknown"},
        {"no peer, public allowed", &unconnected, 1, 0, "unknown"},
    };
    for (const auto &c : cases) {
        char text[64] = "stale";
        EXPECT_EQ(vlr_peer_admitted(c.handle, c.allow_public, text, sizeof text), c.admitted)
            << c.name;
        EXPECT_STREQ(text, c.text) << c.name;
    }
    // A short buffer still gets a terminated text.
    char tiny[4];
    vlr_peer_admitted(&accepted, 0, tiny, sizeof tiny);
    EXPECT_EQ(strnlen(tiny, sizeof tiny), 3u);

    // The listener is absent because its callback already closed it, and a handle may be closed
    // only once.
    for (uv_tcp_t *h : {&client, &accepted, &unconnected})
        uv_close(reinterpret_cast<uv_handle_t *>(h), nullptr);
    // Closing finishes only while the loop runs; without this pass uv_loop_close would return
    // UV_EBUSY.
    uv_run(&loop, UV_RUN_DEFAULT);
    EXPECT_EQ(uv_loop_close(&loop), 0);
}
