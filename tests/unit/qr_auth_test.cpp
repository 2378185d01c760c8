// QR login against a scripted remote-auth gateway and login endpoint on
// loopback. The gateway side encrypts with the public key the client sent, so
// every value the client must produce (proof, user name, token) is known to the
// test before the client computes it.
#include "discord/qr_auth.h"

#include "core/endpoints.h"
#include "log_capture.h"
#include "tls_test_server.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <chrono>
#include <mutex>

namespace {

// EVP_EncodeBlock writes 4 characters for every 3 bytes begun, plus a terminating zero that its
// return value leaves out. For 32 bytes the buffer is 45 long and the result 44.
std::string b64(const std::string &raw) {
    std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock((unsigned char *)out.data(), (const unsigned char *)raw.data(),
                            (int)raw.size());
    out.resize((size_t)n);
    return out;
}

// EVP_DecodeBlock returns whole groups of 3 bytes and counts padding as zero bytes, so the '='
// signs are counted and taken off: 44 characters with one '=' decode to 33 and are cut to 32. Text
// that is not Base64 gives "".
std::string unb64(const std::string &text) {
    std::string out(text.size() / 4 * 3 + 3, '\0');
    int n = EVP_DecodeBlock((unsigned char *)out.data(), (const unsigned char *)text.data(),
                            (int)text.size());
    if (n < 0) return "";
    size_t pad = 0;
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; i--)
        pad++;
    out.resize((size_t)n - pad);
    return out;
}

// Computes the proof independently of the client: SHA-256 of the nonce in Base64, with '+' and '/'
// replaced by '-' and '_' and the padding removed.
std::string sha256_url_proof(const std::string &nonce) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256((const unsigned char *)nonce.data(), nonce.size(), d);
    std::string s = b64(std::string((char *)d, sizeof d));
    for (char &c : s)
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!s.empty() && s.back() == '=')
        s.pop_back();
    return s;
}

// Lets the scripts return early without leaking a key.
struct pkey_deleter {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_deleter>;

pkey_ptr load_spki(const std::string &b64_der) {
    std::string der = unb64(b64_der);
    // d2i_PUBKEY moves the pointer it is given, so it gets a copy and not the string's own
    // pointer. Bytes that are no public key give a null result, which the gateway scripts test
    // for.
    const unsigned char *p = (const unsigned char *)der.data();
    return pkey_ptr(d2i_PUBKEY(nullptr, &p, (long)der.size()));
}

// Both the OAEP hash and the MGF1 hash are set to SHA-256. The client has to decrypt with the same
// pair, since a mismatch in either makes decryption fail. If a step of the setup fails, the result
// is an empty string.
std::string oaep_encrypt(EVP_PKEY *key, const std::string &plain) {
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
    std::string out;
    size_t len = 0;
    if (EVP_PKEY_encrypt_init(ctx) == 1 &&
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) == 1 &&
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) == 1 &&
        EVP_PKEY_encrypt(ctx, nullptr, &len, (const unsigned char *)plain.data(), plain.size()) ==
            1) {
        out.assign(len, '\0');
        EVP_PKEY_encrypt(ctx, (unsigned char *)out.data(), &len,
                         (const unsigned char *)plain.data(), plain.size());
        out.resize(len);
    }
    EVP_PKEY_CTX_free(ctx);
    return out;
}

std::string json_text(const std::string &op,
                      std::initializer_list<std::pair<const char *, std::string>> fields) {
    // Building the text through cJSON escapes quotes and other special characters in the values.
    cJSON *o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "op", op.c_str());
    for (const auto &f : fields)
        cJSON_AddStringToObject(o, f.first, f.second.c_str());
    char *t = cJSON_PrintUnformatted(o);
    std::string s(t);
    // The printed text and the tree are separate allocations, so each needs its own release.
    cJSON_free(t);
    cJSON_Delete(o);
    return s;
}

// Gives "" for text that does not parse, a missing key or a value that is not a string, so callers
// need no separate error check. The value is copied before the tree that owns it is deleted.
std::string string_field(const std::string &json, const char *key) {
    cJSON *o = cJSON_Parse(json.c_str());
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(o, key);
    std::string s = cJSON_IsString(v) ? v->valuestring : "";
    cJSON_Delete(o);
    return s;
}

// The gateway's side of one connection, with a record of what came in.
struct gateway {
    // Borrowed from the server and set just before the script runs.
    tls_peer *peer = nullptr;
    std::vector<std::string> received; // every text frame, in order
    int heartbeats = 0;

    // Frame type 1 is a WebSocket text frame.
    void send(const std::string &text) { peer->write(tls_peer::frame(1, text)); }

    // The next message other than a heartbeat ("" when the client left).
    std::string next() {
        for (;;) {
            std::string t = peer->read_text();
            if (t.empty()) return "";
            // Recorded before the heartbeat test, so the list holds the heartbeats too.
            received.push_back(t);
            if (t == "{\"op\":\"heartbeat\"}") {
                heartbeats++;
                continue;
            }
            return t;
        }
    }

    // Keeps the connection open until the client leaves. A script that simply returned would end
    // the connection, and the client might see a receive error before it had handled the last
    // messages.
    void drain() {
        while (!next().empty()) {
        }
    }
};

// Collects what the callbacks report. The tests look at the lists after the run has returned.
struct run_record {
    std::mutex mu;
    std::vector<std::string> urls;
    std::vector<std::string> successes; // "token|name"
    std::vector<std::string> errors;
};

// The user pointer is the run_record that the fixture puts last in its callback struct. The text
// is copied, so it need not outlive the call.
void on_url(void *ud, const char *url) {
    auto *r = static_cast<run_record *>(ud);
    std::lock_guard<std::mutex> lock(r->mu);
    r->urls.emplace_back(url);
}
void on_success(void *ud, const char *token, const char *name) {
    auto *r = static_cast<run_record *>(ud);
    std::lock_guard<std::mutex> lock(r->mu);
    r->successes.push_back(std::string(token) + "|" + name);
}
void on_error(void *ud, const char *message) {
    auto *r = static_cast<run_record *>(ud);
    std::lock_guard<std::mutex> lock(r->mu);
    r->errors.emplace_back(message);
}

struct qr_fixture : ::testing::Test {
    test_pki pki;
    tls_test_server gw_server;
    tls_test_server rest_server;
    vl_endpoints ep{};
    run_record rec;
    vl_qr_auth_callbacks cb{on_url, on_success, on_error, &rec};
    // The marker text shows whether a failed run wrote to the output buffer.
    char token[512] = "unchanged";
    char name[64] = "unchanged";

    // Sets what every gateway run needs. The gateway port is filled in by start_gateway, and
    // api_base only by the test that exchanges tickets.
    void SetUp() override {
        make_pki(pki);
        snprintf(ep.web_origin, sizeof ep.web_origin, "https://web.test");
        snprintf(ep.ca_file, sizeof ep.ca_file, "%s", pki.ca_file.c_str());
        snprintf(ep.remote_auth_host, sizeof ep.remote_auth_host, "localhost");
    }

    // Starts the gateway with `script`, which gets the peer after the upgrade.
    void start_gateway(std::function<void(gateway &)> script) {
        // The script is copied into the server's handler, but what it captures by reference stays
        // in the test, so those variables must live until the server is done.
        ASSERT_TRUE(gw_server.start(pki.server, [script](tls_peer &peer) {
            peer.accept_upgrade();
            gateway g;
            g.peer = &peer;
            script(g);
        }));
        // The port is known only once the server has started, so this must come before run().
        ep.remote_auth_port = gw_server.port;
    }

    vl_result run(int timeout_s) {
        return vl_qr_auth_run_with(&ep, &cb, timeout_s, token, sizeof token, name, sizeof name);
    }
};

TEST_F(qr_fixture, FullLoginWithFailedExchangesBeforeTheGoodOne) {
    log_capture logs;
    const std::string secret = "mfa.the-secret-account-token";
    const std::string user = "Ann: the <b>\"Great\"</b>";
    std::mutex key_mu;
    std::string client_key_b64;
    std::string nonce(32, '\0');
    RAND_bytes((unsigned char *)nonce.data(), (int)nonce.size());
    std::string hello, init, proof_msg;
    int heartbeats = 0;

    start_gateway([&](gateway &g) {
        g.send(R"({"op":"hello","heartbeat_interval":41250,"timeout_ms":120000})");
        init = g.next();
        std::string key = string_field(init, "encoded_public_key");
        {
            std::lock_guard<std::mutex> lock(key_mu);
            client_key_b64 = key;
        }
        pkey_ptr pub = load_spki(key);
        if (!pub) return;
        g.send(
            json_text("nonce_proof", {{"encrypted_nonce", b64(oaep_encrypt(pub.get(), nonce))}}));
        proof_msg = g.next();
        g.send(json_text("pending_remote_init", {{"fingerprint", "fp-abc_123"}}));
        g.send(json_text("pending_ticket",
                         {{"encrypted_user_payload",
                           b64(oaep_encrypt(pub.get(), "123456789:0:a1b2c3:" + user))}}));
        for (const char *t : {"ticket-one", "ticket-two", "ticket-three"})
            g.send(json_text("pending_login", {{"ticket", t}}));
        g.drain();
        heartbeats = g.heartbeats;
    });

    std::vector<std::string> requests;
    ASSERT_TRUE(rest_server.start(
        pki.server,
        [&](tls_peer &peer) {
            std::string head, body;
            if (!peer.read_http_request(head, body)) return;
            requests.push_back(head + body);
            std::string key;
            {
                std::lock_guard<std::mutex> lock(key_mu);
                key = client_key_b64;
            }
            pkey_ptr pub = load_spki(key);
            std::string answer =
                json_text("x", {{"encrypted_token", b64(oaep_encrypt(pub.get(), secret))}});
            const char *status = requests.size() == 1   ? "500 Internal Server Error"
                                 : requests.size() == 2 ? "201 Created"
                                                        : "200 OK";
            if (requests.size() == 1) answer = "{}";
            peer.write(
                std::string("HTTP/1.1 ") + status +
                "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                std::to_string(answer.size()) + "\r\n\r\n" + answer);
        },
        3));
    snprintf(ep.api_base, sizeof ep.api_base, "https://127.0.0.1:%d/api/v10", rest_server.port);

    EXPECT_EQ(run(30), VL_OK);
    gw_server.join();
    rest_server.join();

    EXPECT_EQ(std::string(token), secret);
    EXPECT_EQ(std::string(name), user);
    ASSERT_EQ(rec.urls.size(), 1u);
    EXPECT_EQ(rec.urls[0], "https://web.test/ra/fp-abc_123");
    ASSERT_EQ(rec.successes.size(), 1u);
    EXPECT_EQ(rec.successes[0], secret + "|" + user);
    EXPECT_TRUE(rec.errors.empty());

    // init carries a DER SubjectPublicKeyInfo of an RSA-2048 key.
    EXPECT_EQ(string_field(init, "op"), "init");
    pkey_ptr pub = load_spki(string_field(init, "encoded_public_key"));
    ASSERT_TRUE(pub);
    EXPECT_EQ(EVP_PKEY_get_base_id(pub.get()), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(pub.get()), 2048);
    // The proof is the URL-safe unpadded Base64 of the nonce's SHA-256.
    std::string proof = string_field(proof_msg, "proof");
    EXPECT_EQ(string_field(proof_msg, "op"), "nonce_proof");
    EXPECT_EQ(proof.size(), 43u);
    EXPECT_EQ(proof, sha256_url_proof(nonce));
    // The first heartbeat goes out on the first pass, before any hello.
    EXPECT_GE(heartbeats, 1);

    ASSERT_EQ(requests.size(), 3u);
    const char *tickets[] = {"ticket-one", "ticket-two", "ticket-three"};
    for (size_t i = 0; i < 3; i++) {
        const std::string &r = requests[i];
        EXPECT_EQ(r.rfind("POST /api/v10/users/@me/remote-auth/login HTTP/1.1\r\n", 0), 0u) << r;
        EXPECT_NE(r.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << r;
        EXPECT_NE(r.find("\r\nOrigin: https://web.test\r\n"), std::string::npos) << r;
        EXPECT_EQ(r.substr(r.find("\r\n\r\n") + 4),
                  std::string("{\"ticket\":\"") + tickets[i] + "\"}");
    }
    EXPECT_TRUE(logs.has("Token exchange failed: HTTP 500 (curl: No error)"));
    EXPECT_TRUE(logs.has("Token exchange failed: HTTP 201 (curl: No error)"));
    EXPECT_TRUE(logs.has("User approved: " + user));
    EXPECT_TRUE(logs.has("QR URL: https://web.test/ra/fp-abc_123"));
    EXPECT_TRUE(logs.has("Authentication successful!"));
    for (const std::string &l : logs.lines) {
        EXPECT_EQ(l.find(secret), std::string::npos) << l;
        EXPECT_EQ(l.find("ticket-"), std::string::npos) << l;
    }
}

TEST_F(qr_fixture, UserPayloadFieldsAndCancel) {
    log_capture logs;
    const std::string long_name(80, 'n');
    start_gateway([&](gateway &g) {
        g.send(R"({"op":"hello"})");
        pkey_ptr pub = load_spki(string_field(g.next(), "encoded_public_key"));
        if (!pub) return;
        for (const std::string &payload :
             {std::string("1:0:hash:Plain Name"), std::string("1:0:Name"), std::string("1:0:hash:"),
              std::string("1:0:hash:with:colons"), "1:0:hash:" + long_name})
            g.send(json_text("pending_ticket",
                             {{"encrypted_user_payload", b64(oaep_encrypt(pub.get(), payload))}}));
        g.send(R"({"op":"cancel"})");
        g.drain();
    });
    EXPECT_EQ(run(30), VL_ERR);
    ASSERT_EQ(rec.errors.size(), 1u);
    EXPECT_EQ(rec.errors[0], "Cancelled");
    EXPECT_TRUE(rec.successes.empty());
    EXPECT_STREQ(token, "unchanged");
    std::vector<std::string> approved;
    for (const std::string &l : logs.lines)
        if (l.rfind("User approved: ", 0) == 0) approved.push_back(l.substr(15));
    const std::vector<std::string> expected = {"Plain Name", "", "", "with:colons",
                                               long_name.substr(0, 63)};
    EXPECT_EQ(approved, expected);
    EXPECT_TRUE(logs.has("Authentication cancelled by user"));
}

TEST_F(qr_fixture, MalformedMessagesAreIgnoredAndBadNoncesGetNoProof) {
    log_capture logs;
    std::vector<std::string> after_bad; // messages seen after the bad nonces
    std::string good_nonce = "the nonce";
    std::string proof;
    start_gateway([&](gateway &g) {
        g.send(R"({"op":"hello","heartbeat_interval":"soon"})");
        pkey_ptr pub = load_spki(string_field(g.next(), "encoded_public_key"));
        if (!pub) return;
        pkey_ptr other(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", (size_t)2048));
        const std::string garbage[] = {
            "not json at all",
            "[1,2,3]",
            R"({"no":"op"})",
            R"({"op":5})",
            R"({"op":null,"fingerprint":"x"})",
            R"({"op":"pending_remote_init","fingerprint":7})",
            R"({"op":"pending_remote_init"})",
            R"({"op":"nonce_proof"})",
            R"({"op":"nonce_proof","encrypted_nonce":42})",
            R"({"op":"nonce_proof","encrypted_nonce":"***not base64***"})",
            json_text("nonce_proof", {{"encrypted_nonce", std::string(60000, 'A')}}),
            json_text("nonce_proof", {{"encrypted_nonce", b64(oaep_encrypt(other.get(), "x"))}}),
            R"({"op":"pending_ticket","encrypted_user_payload":[1]})",
            json_text("pending_ticket", {{"encrypted_user_payload", std::string(60000, '/')}}),
            R"({"op":"pending_login","ticket":5})",
            R"({"op":"pending_login"})",
            R"({"op":"something_new"})",
        };
        for (const std::string &m : garbage)
            g.send(m);
        g.send(json_text("nonce_proof",
                         {{"encrypted_nonce", b64(oaep_encrypt(pub.get(), good_nonce))}}));
        std::string m = g.next();
        after_bad.push_back(m);
        proof = string_field(m, "proof");
        g.send(R"({"op":"cancel"})");
        g.drain();
    });
    EXPECT_EQ(run(30), VL_ERR);
    // The only message the client sent after init is the proof of the good nonce.
    ASSERT_EQ(after_bad.size(), 1u);
    EXPECT_EQ(string_field(after_bad[0], "op"), "nonce_proof");
    EXPECT_EQ(proof, sha256_url_proof(good_nonce));
    EXPECT_TRUE(rec.urls.empty());
    ASSERT_EQ(rec.errors.size(), 1u);
    EXPECT_EQ(rec.errors[0], "Cancelled");
    int failed = 0;
    for (const std::string &l : logs.lines)
        failed += l == "Failed to decrypt nonce";
    EXPECT_EQ(failed, 5);
}

TEST_F(qr_fixture, TimeOutWithHeartbeatsWhileANonceCannotBeDecrypted) {
    log_capture logs;
    std::vector<double> beats; // seconds since the gateway said hello
    size_t messages_after_nonce = 0;
    // Made beforehand: the gateway must read each heartbeat as it arrives.
    pkey_ptr other(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", (size_t)2048));
    start_gateway([&](gateway &g) {
        auto t0 = std::chrono::steady_clock::now();
        g.send(R"({"op":"hello","heartbeat_interval":1000})");
        g.next();
        g.send(
            json_text("nonce_proof", {{"encrypted_nonce", b64(oaep_encrypt(other.get(), "n"))}}));
        for (;;) {
            std::string t = g.peer->read_text();
            if (t.empty()) break;
            if (t == "{\"op\":\"heartbeat\"}")
                beats.push_back(
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            else
                messages_after_nonce++;
        }
    });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(run(4), VL_ERR);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    gw_server.join();
    EXPECT_GE(s, 4.0);
    EXPECT_LT(s, 7.0);
    EXPECT_TRUE(logs.has("QR auth timed out after 4 seconds: the code has expired"));
    EXPECT_TRUE(logs.has("Failed to decrypt nonce"));
    ASSERT_EQ(rec.errors.size(), 1u);
    EXPECT_EQ(rec.errors[0], "Authentication failed");
    EXPECT_EQ(messages_after_nonce, 0u);
    // An interval of 1000 ms sends whenever more than one whole second has
    // passed on the wall clock: one heartbeat every one to two seconds over
    // the four-second run, not one per 500 ms receive pass (which would give
    // eight or more). The count is judged rather than the gaps, since the
    // gaps seen here also hold this thread's own scheduling delays.
    EXPECT_GE(beats.size(), 2u);
    EXPECT_LE(beats.size(), 5u);
}

TEST_F(qr_fixture, GatewayLeavingEndsTheRun) {
    log_capture logs;
    start_gateway([&](gateway &g) {
        g.send(R"({"op":"hello"})");
        g.next();
    });
    EXPECT_EQ(run(30), VL_ERR);
    EXPECT_TRUE(logs.has("WebSocket receive error"));
    ASSERT_EQ(rec.errors.size(), 1u);
    EXPECT_EQ(rec.errors[0], "Authentication failed");
}

TEST_F(qr_fixture, UnreachableGatewayCallsNoCallback) {
    log_capture logs;
    ep.remote_auth_port = 1; // nothing listens on a privileged port here
    EXPECT_EQ(run(5), VL_ERR);
    EXPECT_TRUE(logs.has("Failed to connect to remote auth gateway"));
    EXPECT_TRUE(rec.errors.empty());
    EXPECT_TRUE(rec.urls.empty());
    EXPECT_EQ(vl_qr_auth_run_with(&ep, nullptr, 5, nullptr, 0, nullptr, 0), VL_ERR);
}

// A loopback listener that never gets past one stage of the connect
// sequence: "connect" (the accept queue is full, so the SYN goes unanswered),
// "tls" (accepted, but the handshake is never answered) or "upgrade" (TLS
// done, the upgrade request is never answered). It holds out until released.
struct stalling_gateway {
    int listen_fd = -1;
    int filler_fd = -1;
    int port = 0;
    // Atomic because the test's thread sets it while a server thread polls it in hold().
    std::atomic<bool> released{false};
    std::thread thread;
    tls_test_server tls;

    // Waits at most 500 times 20 ms, ten seconds, and notices a release within about 20 ms, so a
    // stalled thread cannot hang the tests.
    void hold() {
        for (int i = 0; i < 500 && !released; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    bool start(const std::string &stage, const test_cert &cert) {
        if (stage == "upgrade") {
            // The TLS server completes the handshake, and the handler then holds without ever
            // calling accept_upgrade.
            if (!tls.start(cert, [this](tls_peer &) { hold(); })) return false;
            port = tls.port;
            return true;
        }
        listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listen_fd, (sockaddr *)&addr, sizeof addr) != 0 || listen(listen_fd, 0) != 0)
            return false;
        // Binding to port 0 lets the system choose a free port, which getsockname then reports.
        socklen_t len = sizeof addr;
        getsockname(listen_fd, (sockaddr *)&addr, &len);
        port = ntohs(addr.sin_port);
        if (stage == "connect") {
            // Backlog 0 holds one connection; it is never accepted.
            filler_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            return connect(filler_fd, (sockaddr *)&addr, sizeof addr) == 0;
        }
        thread = std::thread([this] {
            pollfd p{listen_fd, POLLIN, 0};
            // The time limit lets the thread end, and the destructor's join return, even if no
            // client connects.
            if (poll(&p, 1, 10000) <= 0) return;
            int fd = accept(listen_fd, nullptr, nullptr);
            hold();
            if (fd >= 0) close(fd);
        });
        return true;
    }

    ~stalling_gateway() {
        // The release must come before the joins, or they would wait out the full hold. The
        // sockets are closed last because the thread still uses listen_fd.
        released = true;
        if (thread.joinable()) thread.join();
        tls.join();
        if (filler_fd >= 0) close(filler_fd);
        if (listen_fd >= 0) close(listen_fd);
    }
};

// The login's own limit covers the connect sequence: a gateway that stalls
// in any step ends the run at the limit, not at the server's pleasure.
TEST(qr_stall, EachConnectStepEndsAtTheLoginLimit) {
    test_pki pki;
    make_pki(pki);
    const struct {
        const char *stage;
        const char *logged;
    } cases[] = {
        {"connect", "TCP connect timed out"},
        {"tls", "TLS handshake failed with 127.0.0.1"},
        {"upgrade", "WebSocket upgrade failed"},
    };
    for (const auto &c : cases) {
        log_capture logs;
        stalling_gateway gw;
        ASSERT_TRUE(gw.start(c.stage, pki.server)) << c.stage;
        vl_endpoints ep{};
        snprintf(ep.web_origin, sizeof ep.web_origin, "https://web.test");
        snprintf(ep.ca_file, sizeof ep.ca_file, "%s", pki.ca_file.c_str());
        snprintf(ep.remote_auth_host, sizeof ep.remote_auth_host, "127.0.0.1");
        ep.remote_auth_port = gw.port;
        char token[512] = "";
        char name[64] = "";
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(vl_qr_auth_run_with(&ep, nullptr, 1, token, sizeof token, name, sizeof name),
                  VL_ERR)
            << c.stage;
        double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        EXPECT_GE(took, 0.8) << c.stage;
        EXPECT_LT(took, 4.0) << c.stage;
        EXPECT_TRUE(logs.contains(c.logged)) << c.stage;
        EXPECT_TRUE(logs.has("Failed to connect to remote auth gateway")) << c.stage;
    }
}

} // namespace
