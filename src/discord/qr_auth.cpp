// QR login over the remote-auth gateway. See qr_auth.h.
//
// The run is a poll loop on the caller's thread: each pass waits at most one
// WebSocket receive time-out (500 ms) for a message, then checks the run's
// time limit and the heartbeat. Messages drive the state forward:
//
//   hello -> init (public key) -> nonce_proof (SHA-256 of the decrypted nonce)
//   -> pending_remote_init (QR URL) -> pending_ticket (user name)
//   -> pending_login (ticket, exchanged over HTTPS for the encrypted token)
//
// Everything secret (the private key, the decrypted token, the ticket) lives
// only in the run's state record and is wiped when the run ends.
#include "discord/qr_auth.h"

#include "core/endpoints.h"
#include "core/log.h"
#include "core/util.h"
#include "discord/rest.h"
#include "net/ws_simple.h"

#include <cjson/cJSON.h>
#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int DEFAULT_TIMEOUT_S = 120;
constexpr int DEFAULT_HEARTBEAT_MS = 40000;
constexpr size_t RECV_CAP = 65536;
constexpr size_t NONCE_CAP = 512;
constexpr size_t PAYLOAD_CAP = 4096;
constexpr size_t RESPONSE_CAP = 4096;
constexpr long EXCHANGE_CONNECT_TIMEOUT_S = 10;
constexpr long EXCHANGE_TIMEOUT_S = 15;
constexpr long HTTP_OK = 200;

struct qr_auth_state {
    EVP_PKEY *pkey;
    char public_key_b64[2048];
    char fingerprint[128];
    char token[512];
    char username[64];
    int authenticated;
    int cancelled;
    char error[256];
    vl_qr_auth_callbacks callbacks;
    int timeout_s;
    int heartbeat_interval_ms;
    time_t started_at;
    time_t last_heartbeat_at;
    const vl_endpoints *endpoints;
    vl_ws *ws;
};

// Standard alphabet with padding, no line breaks. -1 when the text (and its
// NUL) would not fit in `cap`.
int base64_encode(const unsigned char *data, size_t len, char *out, size_t cap) {
    size_t need = 4 * ((len + 2) / 3);
    if (need >= cap) return -1;
    EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out), data, (int)len);
    out[need] = '\0';
    return (int)need;
}

// In place: URL-safe alphabet, trailing "=" removed.
void base64_to_url(char *text) {
    for (char *p = text; *p; p++) {
        if (*p == '+')
            *p = '-';
        else if (*p == '/')
            *p = '_';
    }
    size_t n = strlen(text);
    while (n > 0 && text[n - 1] == '=')
        text[--n] = '\0';
}

// Either alphabet, padding optional. At most `cap` bytes are kept; -1 when
// nothing decodes.
int base64_decode(const char *text, unsigned char *out, size_t cap) {
    std::string norm(text);
    for (char &c : norm) {
        if (c == '-')
            c = '+';
        else if (c == '_')
            c = '/';
    }
    while (norm.size() % 4 != 0)
        norm.push_back('=');
    if (norm.empty()) return -1;
    size_t padding = 0;
    for (size_t i = norm.size(); i > 0 && norm[i - 1] == '=' && padding < 2; i--)
        padding++;
    std::vector<unsigned char> decoded(norm.size() / 4 * 3);
    int n = EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char *>(norm.data()),
                            (int)norm.size());
    if (n < 0 || (size_t)n < padding) return -1;
    size_t len = (size_t)n - padding;
    if (len == 0) return -1;
    if (len > cap) len = cap;
    memcpy(out, decoded.data(), len);
    return (int)len;
}

bool generate_keypair(qr_auth_state *st) {
    st->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", (size_t)2048);
    if (!st->pkey) return false;
    unsigned char *der = nullptr;
    int der_len = i2d_PUBKEY(st->pkey, &der);
    if (der_len <= 0) return false;
    int n = base64_encode(der, (size_t)der_len, st->public_key_b64, sizeof st->public_key_b64);
    OPENSSL_free(der);
    return n > 0;
}

// RSA-OAEP with SHA-256 (MGF1 follows the OAEP hash). The plain text is
// NUL-terminated in `out`; returns its length or -1.
int rsa_decrypt(EVP_PKEY *pkey, const unsigned char *in, int in_len, unsigned char *out,
                size_t cap) {
    if (in_len <= 0 || cap == 0) return -1;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    if (!ctx) return -1;
    int result = -1;
    size_t out_len = 0;
    std::vector<unsigned char> plain;
    if (EVP_PKEY_decrypt_init(ctx) == 1 &&
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) == 1 &&
        EVP_PKEY_decrypt(ctx, nullptr, &out_len, in, (size_t)in_len) == 1) {
        plain.resize(out_len);
        if (EVP_PKEY_decrypt(ctx, plain.data(), &out_len, in, (size_t)in_len) == 1) {
            if (out_len >= cap) out_len = cap - 1;
            memcpy(out, plain.data(), out_len);
            out[out_len] = '\0';
            result = (int)out_len;
        }
        vl_wipe(plain.data(), plain.size());
    }
    EVP_PKEY_CTX_free(ctx);
    return result;
}

// Base64 field -> RSA-decrypted, NUL-terminated text in `out`; -1 on failure.
int decrypt_field(qr_auth_state *st, const char *b64, size_t decode_cap, unsigned char *out,
                  size_t cap) {
    std::vector<unsigned char> cipher(decode_cap);
    int n = base64_decode(b64, cipher.data(), cipher.size());
    if (n < 0) return -1;
    return rsa_decrypt(st->pkey, cipher.data(), n, out, cap);
}

void send_text(qr_auth_state *st, const char *text) {
    // A failed write ends the connection at the next receive, which ends the login.
    (void)vl_ws_send(st->ws, text, 0);
}

size_t qr_write_cb(char *data, size_t size, size_t nmemb, void *userp) {
    auto *resp = static_cast<std::pair<char *, size_t> *>(userp);
    size_t total = size * nmemb;
    size_t room = RESPONSE_CAP - 1 - resp->second;
    size_t take = total < room ? total : room;
    memcpy(resp->first + resp->second, data, take);
    resp->second += take;
    resp->first[resp->second] = '\0';
    return total;
}

// Ticket -> encrypted token -> `st->token`. Failures leave the run waiting.
void exchange_ticket(qr_auth_state *st, const char *ticket) {
    json_ptr body_json(cJSON_CreateObject());
    if (!body_json || !cJSON_AddStringToObject(body_json.get(), "ticket", ticket)) return;
    json_text_ptr body(cJSON_PrintUnformatted(body_json.get()));
    if (!body) return;

    curl_easy_ptr curl(curl_easy_init());
    if (!curl) return;
    std::string url = std::string(st->endpoints->api_base) + "/users/@me/remote-auth/login";
    std::string origin = std::string("Origin: ") + st->endpoints->web_origin;
    curl_slist *raw = curl_slist_append(nullptr, "Content-Type: application/json");
    if (raw) raw = curl_slist_append(raw, origin.c_str());
    curl_slist_ptr headers(raw);
    if (!headers) return;

    char response[RESPONSE_CAP];
    response[0] = '\0';
    std::pair<char *, size_t> sink{response, 0};
    CURL *c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.get());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_USERAGENT, VL_USER_AGENT);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, EXCHANGE_CONNECT_TIMEOUT_S);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, EXCHANGE_TIMEOUT_S);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CAINFO, st->endpoints->ca_file);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, qr_write_cb);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    CURLcode res = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // The request body and its tree hold the ticket.
    vl_wipe(body.get(), strlen(body.get()));
    const cJSON *sent = cJSON_GetObjectItemCaseSensitive(body_json.get(), "ticket");
    if (cJSON_IsString(sent) && sent->valuestring)
        vl_wipe(sent->valuestring, strlen(sent->valuestring));
    if (res != CURLE_OK || status != HTTP_OK) {
        vlr_log_error("Token exchange failed: HTTP %ld (curl: %s)", status,
                      curl_easy_strerror(res));
        return;
    }

    json_ptr answer(cJSON_Parse(response));
    const cJSON *enc = cJSON_GetObjectItemCaseSensitive(answer.get(), "encrypted_token");
    if (!cJSON_IsString(enc)) {
        vlr_log_error("Token exchange answer has no encrypted token");
        return;
    }
    unsigned char plain[sizeof st->token];
    if (decrypt_field(st, enc->valuestring, PAYLOAD_CAP, plain, sizeof plain) < 0) {
        vlr_log_error("Failed to decrypt token");
        return;
    }
    safe_strcpy(st->token, reinterpret_cast<const char *>(plain));
    vl_wipe(plain, sizeof plain);
    st->authenticated = 1;
    vlr_log_info("Authentication successful!");
}

void on_hello(qr_auth_state *st, const cJSON *msg) {
    json_text_ptr compact(cJSON_PrintUnformatted(msg));
    vlr_log_debug("Got hello: %s", compact ? compact.get() : "");
    const cJSON *interval = cJSON_GetObjectItemCaseSensitive(msg, "heartbeat_interval");
    if (cJSON_IsNumber(interval)) st->heartbeat_interval_ms = interval->valueint;

    char init[2200];
    int n = snprintf(init, sizeof init, "{\"op\":\"init\",\"encoded_public_key\":\"%s\"}",
                     st->public_key_b64);
    if (n < 0 || (size_t)n >= sizeof init) return;
    vlr_log_debug("Sending INIT (%zu bytes): %.100s...", (size_t)n, init);
    send_text(st, init);
}

void on_nonce(qr_auth_state *st, const cJSON *msg) {
    const cJSON *enc = cJSON_GetObjectItemCaseSensitive(msg, "encrypted_nonce");
    unsigned char nonce[NONCE_CAP + 1];
    int n = cJSON_IsString(enc)
                ? decrypt_field(st, enc->valuestring, NONCE_CAP, nonce, sizeof nonce)
                : -1;
    if (n < 0) {
        vlr_log_error("Failed to decrypt nonce");
        return;
    }
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(nonce, (size_t)n, digest);
    char proof[64];
    if (base64_encode(digest, sizeof digest, proof, sizeof proof) < 0) return;
    base64_to_url(proof);
    char reply[128];
    snprintf(reply, sizeof reply, "{\"op\":\"nonce_proof\",\"proof\":\"%s\"}", proof);
    send_text(st, reply);
    vlr_log_debug("Sent nonce proof");
}

void on_remote_init(qr_auth_state *st, const cJSON *msg) {
    const cJSON *fp = cJSON_GetObjectItemCaseSensitive(msg, "fingerprint");
    if (!cJSON_IsString(fp)) return;
    safe_strcpy(st->fingerprint, fp->valuestring);
    char url[256];
    int n = snprintf(url, sizeof url, "%s/ra/%s", st->endpoints->web_origin, st->fingerprint);
    if (n < 0 || (size_t)n >= sizeof url) {
        vlr_log_error("QR URL too long");
        return;
    }
    vlr_log_info("QR URL: %s", url);
    if (st->callbacks.on_qr_url) st->callbacks.on_qr_url(st->callbacks.user_data, url);
}

// The payload reads "user ID:discriminator:avatar hash:user name"; the name
// is everything after the third ":" and may itself hold ":".
void on_ticket(qr_auth_state *st, const cJSON *msg) {
    const cJSON *enc = cJSON_GetObjectItemCaseSensitive(msg, "encrypted_user_payload");
    unsigned char plain[PAYLOAD_CAP + 1];
    if (!cJSON_IsString(enc) ||
        decrypt_field(st, enc->valuestring, PAYLOAD_CAP, plain, sizeof plain) < 0) {
        vlr_log_error("Failed to decrypt user payload");
        return;
    }
    const char *p = reinterpret_cast<const char *>(plain);
    for (int colons = 0; p && colons < 3; colons++) {
        p = strchr(p, ':');
        if (p) p++;
    }
    safe_strcpy(st->username, p);
    vlr_log_info("User approved: %s", st->username);
}

void handle_auth_message(qr_auth_state *st, const char *text) {
    json_ptr msg(cJSON_Parse(text));
    const cJSON *op = cJSON_GetObjectItemCaseSensitive(msg.get(), "op");
    if (!cJSON_IsString(op)) return;
    const char *name = op->valuestring;
    if (strcmp(name, "hello") == 0) {
        on_hello(st, msg.get());
    } else if (strcmp(name, "nonce_proof") == 0) {
        on_nonce(st, msg.get());
    } else if (strcmp(name, "pending_remote_init") == 0) {
        on_remote_init(st, msg.get());
    } else if (strcmp(name, "pending_ticket") == 0) {
        on_ticket(st, msg.get());
    } else if (strcmp(name, "pending_login") == 0) {
        const cJSON *ticket = cJSON_GetObjectItemCaseSensitive(msg.get(), "ticket");
        if (cJSON_IsString(ticket) && ticket->valuestring) {
            exchange_ticket(st, ticket->valuestring);
            vl_wipe(ticket->valuestring, strlen(ticket->valuestring));
        }
    } else if (strcmp(name, "cancel") == 0) {
        vlr_log_warn("Authentication cancelled by user");
        st->cancelled = 1;
        safe_strcpy(st->error, "Cancelled");
    }
}

void poll_until_done(qr_auth_state *st) {
    std::unique_ptr<char[]> buf(new (std::nothrow) char[RECV_CAP]);
    if (!buf) {
        st->cancelled = 1;
        return;
    }
    while (!st->authenticated && !st->cancelled) {
        ssize_t n = vl_ws_recv(st->ws, buf.get(), RECV_CAP);
        if (n > 0) {
            handle_auth_message(st, buf.get());
        } else if (n < 0) {
            vlr_log_error("WebSocket receive error");
            st->cancelled = 1;
            break;
        }
        if (st->authenticated || st->cancelled) break;
        time_t now = time(nullptr);
        if (now - st->started_at > st->timeout_s) {
            vlr_log_error("QR auth timed out after %d seconds", st->timeout_s);
            st->cancelled = 1;
            break;
        }
        if (st->heartbeat_interval_ms > 0 &&
            now - st->last_heartbeat_at > st->heartbeat_interval_ms / 1000) {
            send_text(st, "{\"op\":\"heartbeat\"}");
            st->last_heartbeat_at = now;
        }
    }
    // A message may have been a pending_login answer: wipe what was received.
    vl_wipe(buf.get(), RECV_CAP);
}

} // namespace

vl_result vl_qr_auth_run_with(const vl_endpoints *endpoints, const vl_qr_auth_callbacks *callbacks,
                              int timeout_s, char *token_out, size_t token_cap, char *username_out,
                              size_t username_cap) {
    if (!endpoints) return VL_ERR;
    auto st = std::make_unique<qr_auth_state>();
    if (callbacks) st->callbacks = *callbacks;
    st->endpoints = endpoints;
    st->timeout_s = timeout_s < 1 ? DEFAULT_TIMEOUT_S : timeout_s;
    st->started_at = time(nullptr);
    st->heartbeat_interval_ms = DEFAULT_HEARTBEAT_MS;
    st->last_heartbeat_at = 0;

    if (!generate_keypair(st.get())) {
        vlr_log_error("Failed to generate RSA keypair");
        EVP_PKEY_free(st->pkey);
        return VL_ERR;
    }
    vlr_log_debug("Generated RSA-2048 keypair");

    // The connect, TLS handshake and upgrade share the login's time limit, so
    // a gateway that stalls in any of them cannot hold the login past it.
    st->ws = vl_ws_connect_within(endpoints->remote_auth_host, endpoints->remote_auth_port, "/?v=2",
                                  endpoints->web_origin, VL_USER_AGENT, endpoints->ca_file,
                                  st->timeout_s * 1000, nullptr);
    if (!st->ws) {
        vlr_log_error("Failed to connect to remote auth gateway");
        EVP_PKEY_free(st->pkey);
        return VL_ERR;
    }
    vlr_log_info("Connected to remote auth gateway");

    poll_until_done(st.get());

    vl_ws_close(st->ws);
    st->ws = nullptr;
    EVP_PKEY_free(st->pkey);
    st->pkey = nullptr;

    vl_result result = VL_ERR;
    if (st->authenticated && st->token[0]) {
        safe_strcpy(token_out, st->token, token_cap);
        safe_strcpy(username_out, st->username, username_cap);
        if (st->callbacks.on_success)
            st->callbacks.on_success(st->callbacks.user_data, st->token, st->username);
        result = VL_OK;
    } else if (st->callbacks.on_error) {
        st->callbacks.on_error(st->callbacks.user_data,
                               st->error[0] ? st->error : "Authentication failed");
    }
    vl_wipe(st->token, sizeof st->token);
    return result;
}

vl_result vl_qr_auth_run(const vl_qr_auth_callbacks *callbacks, int timeout_s, char *token_out,
                         size_t token_cap, char *username_out, size_t username_cap) {
    return vl_qr_auth_run_with(vl_endpoints_get(), callbacks, timeout_s, token_out, token_cap,
                               username_out, username_cap);
}
