// A scripted TLS peer on 127.0.0.1 for the WebSocket client and QR login tests.
//
// make_pki() creates a throw-away CA and a server certificate signed by it
// (written as PEM files into a temporary folder, so the client can load the CA
// by path). A tls_test_server accepts one connection on its own thread, runs
// the TLS handshake and then hands the connection to the test's script, which
// speaks raw bytes: it can write an upgrade answer with extra bytes behind
// it, frames with any header, or nothing at all.
#pragma once

#include "core/bytes.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

struct test_cert {
    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;
};

struct test_pki {
    std::string dir;
    std::string ca_file; // PEM of the CA certificate
    test_cert ca;
    test_cert server;

    test_pki() = default;
    test_pki(const test_pki &) = delete;
    test_pki &operator=(const test_pki &) = delete;
    ~test_pki() {
        X509_free(ca.cert);
        EVP_PKEY_free(ca.key);
        X509_free(server.cert);
        EVP_PKEY_free(server.key);
        if (!dir.empty()) {
            std::remove(ca_file.c_str());
            rmdir(dir.c_str());
        }
    }
};

inline void add_ext(X509 *cert, X509 *issuer, int nid, const char *value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext) X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

inline test_cert make_cert(const char *cn, const char *san, const test_cert *issuer) {
    static std::atomic<long> serial{1};
    test_cert out;
    out.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    out.cert = X509_new();
    X509_set_version(out.cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(out.cert), serial++);
    X509_gmtime_adj(X509_getm_notBefore(out.cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(out.cert), 86400);
    X509_set_pubkey(out.cert, out.key);
    X509_NAME *name = X509_get_subject_name(out.cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const unsigned char *)cn, -1, -1, 0);
    X509 *issuer_cert = issuer ? issuer->cert : out.cert;
    X509_set_issuer_name(out.cert, X509_get_subject_name(issuer_cert));
    if (!issuer) {
        add_ext(out.cert, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(out.cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_ext(out.cert, issuer_cert, NID_subject_key_identifier, "hash");
    } else {
        add_ext(out.cert, issuer_cert, NID_basic_constraints, "CA:FALSE");
        add_ext(out.cert, issuer_cert, NID_subject_alt_name, san);
        add_ext(out.cert, issuer_cert, NID_ext_key_usage, "serverAuth");
    }
    X509_sign(out.cert, issuer ? issuer->key : out.key, EVP_sha256());
    return out;
}

// A CA and a server certificate for `san` (OpenSSL's "DNS:x,IP:y" form).
inline void make_pki(test_pki &pki, const char *san = "DNS:localhost,IP:127.0.0.1") {
    char tmpl[] = "/tmp/vl-pki-XXXXXX";
    pki.dir = mkdtemp(tmpl);
    pki.ca_file = pki.dir + "/ca.pem";
    pki.ca = make_cert("vl test CA", nullptr, nullptr);
    pki.server = make_cert("vl test server", san, &pki.ca);
    FILE *f = fopen(pki.ca_file.c_str(), "w");
    PEM_write_X509(f, pki.ca.cert);
    fclose(f);
}

// One accepted TLS connection, seen from the server's side.
struct tls_peer {
    SSL *ssl = nullptr;
    int fd = -1;

    bool write(const std::string &bytes) {
        return bytes.empty() ||
               SSL_write(ssl, bytes.data(), (int)bytes.size()) == (int)bytes.size();
    }

    // Exactly n bytes, or false.
    bool read_n(void *dst, size_t n) {
        auto *p = static_cast<unsigned char *>(dst);
        while (n > 0) {
            int r = SSL_read(ssl, p, (int)n);
            if (r <= 0) return false;
            p += r;
            n -= (size_t)r;
        }
        return true;
    }

    // The upgrade request head, up to and including the blank line.
    std::string read_head() {
        std::string head;
        char c;
        while (head.size() < 8192 && read_n(&c, 1)) {
            head.push_back(c);
            if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) break;
        }
        return head;
    }

    // The Sec-WebSocket-Accept a server owes the request `head`: base64 of
    // SHA-1 over its Sec-WebSocket-Key and the fixed GUID.
    static std::string accept_for(const std::string &head) {
        size_t at = head.find("Sec-WebSocket-Key: ");
        if (at == std::string::npos) return "";
        at += 19;
        std::string key = head.substr(at, head.find("\r\n", at) - at);
        std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
        unsigned char digest[20];
        SHA1((const unsigned char *)joined.data(), joined.size(), digest);
        char out[32];
        EVP_EncodeBlock((unsigned char *)out, digest, sizeof digest);
        return out;
    }

    // The answer to the request `head`; `accept` replaces the right value.
    static std::string upgrade_answer(const std::string &head, const char *accept = nullptr) {
        return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
               "Upgrade\r\nSec-WebSocket-Accept: " +
               (accept ? std::string(accept) : accept_for(head)) + "\r\n\r\n";
    }

    bool accept_upgrade() {
        std::string head = read_head();
        return !head.empty() && write(upgrade_answer(head));
    }

    // An unmasked server frame with the shortest length form.
    static std::string frame(int opcode, const std::string &payload, bool fin = true) {
        std::string f;
        f.push_back((char)((fin ? 0x80 : 0) | opcode));
        size_t n = payload.size();
        if (n <= 125) {
            f.push_back((char)n);
        } else if (n <= 0xFFFF) {
            char len[2];
            vl_store_be16(len, (uint16_t)n);
            f.push_back((char)126);
            f.append(len, 2);
        } else {
            char len[8];
            vl_store_be64(len, n);
            f.push_back((char)127);
            f.append(len, 8);
        }
        return f + payload;
    }

    // One client frame as sent: the raw header bytes (with mask key) and the
    // unmasked payload. False when the stream ended or is not masked.
    bool read_frame(std::string &header, std::string &payload, int &opcode) {
        unsigned char h[2];
        if (!read_n(h, 2)) return false;
        header.assign((char *)h, 2);
        opcode = h[0] & 0x0F;
        uint64_t len = h[1] & 0x7F;
        if (len == 126) {
            unsigned char e[2];
            if (!read_n(e, 2)) return false;
            header.append((char *)e, 2);
            len = vl_load_be16(e);
        } else if (len == 127) {
            unsigned char e[8];
            if (!read_n(e, 8)) return false;
            header.append((char *)e, 8);
            len = vl_load_be64(e);
        }
        if (!(h[1] & 0x80)) return false;
        unsigned char key[4];
        if (!read_n(key, 4)) return false;
        header.append((char *)key, 4);
        payload.assign(len, '\0');
        if (len && !read_n(payload.data(), len)) return false;
        for (size_t i = 0; i < len; i++)
            payload[i] = (char)(payload[i] ^ key[i % 4]);
        return true;
    }

    // One HTTP/1.1 request: the head (through the blank line) and the body
    // announced by Content-Length.
    bool read_http_request(std::string &head, std::string &body) {
        head = read_head();
        if (head.empty()) return false;
        size_t at = head.find("Content-Length: ");
        size_t len = at == std::string::npos ? 0 : strtoul(head.c_str() + at + 16, nullptr, 10);
        body.assign(len, '\0');
        return len == 0 || read_n(body.data(), len);
    }

    // Waits for a text frame and returns its payload ("" on end of stream).
    std::string read_text() {
        std::string header, payload;
        int opcode = 0;
        while (read_frame(header, payload, opcode))
            if (opcode == 1) return payload;
        return "";
    }
};

struct tls_test_server {
    int listen_fd = -1;
    int port = 0;
    SSL_CTX *ctx = nullptr;
    std::thread thread;
    std::atomic<bool> handshake_ok{false};
    std::atomic<bool> script_done{false};

    tls_test_server() = default;
    tls_test_server(const tls_test_server &) = delete;
    tls_test_server &operator=(const tls_test_server &) = delete;

    // Listens and starts the thread that accepts `connections` connections
    // one after the other and runs `script` on each after a successful
    // handshake.
    bool start(const test_cert &cert, std::function<void(tls_peer &)> script, int connections = 1) {
        ctx = SSL_CTX_new(TLS_server_method());
        if (SSL_CTX_use_certificate(ctx, cert.cert) != 1 ||
            SSL_CTX_use_PrivateKey(ctx, cert.key) != 1)
            return false;
        listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listen_fd, (sockaddr *)&addr, sizeof addr) != 0 || listen(listen_fd, 4) != 0)
            return false;
        socklen_t len = sizeof addr;
        getsockname(listen_fd, (sockaddr *)&addr, &len);
        port = ntohs(addr.sin_port);
        thread = std::thread([this, script, connections] {
            // Writes to a client that already left must not kill the test run.
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &set, nullptr);
            for (int i = 0; i < connections; i++) {
                pollfd p{listen_fd, POLLIN, 0};
                if (poll(&p, 1, 10000) <= 0) break;
                int fd = accept(listen_fd, nullptr, nullptr);
                if (fd < 0) break;
                timeval tv{10, 0}; // a stuck client must not hang the suite
                setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                tls_peer peer;
                peer.fd = fd;
                peer.ssl = SSL_new(ctx);
                SSL_set_fd(peer.ssl, fd);
                if (SSL_accept(peer.ssl) == 1) {
                    handshake_ok = true;
                    script(peer);
                    SSL_shutdown(peer.ssl);
                }
                SSL_free(peer.ssl);
                close(fd);
            }
            script_done = true;
        });
        return true;
    }

    void join() {
        if (thread.joinable()) thread.join();
    }

    ~tls_test_server() {
        join();
        if (listen_fd >= 0) close(listen_fd);
        SSL_CTX_free(ctx);
    }
};

} // namespace
