// vldave_peer: a test-only DAVE member backed by libvldave.so for the
// interoperation harness. It reads one command per line on stdin and answers
// with one line on stdout; byte strings travel as hex ("-" for empty). The
// voice engine's use of the library is mirrored: one encryptor for the own
// stream, one decryptor per remote user, ratchets refreshed after every
// transition and destroyed right after handing them over.
#include "vldave.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Works on whole pairs, so "f8ff" gives 0xF8 0xFF, while a lone last digit is skipped and "f8f"
// gives just 0xF8. The argument must be hex digits or "-".
std::vector<uint8_t> unhex(const std::string &h) {
    std::vector<uint8_t> out;
    if (h == "-") return out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(uint8_t(std::stoul(h.substr(i, 2), nullptr, 16)));
    return out;
}

// High nibble first, so 0xF8 becomes "f8". No bytes give "-" rather than an empty string, which
// unhex turns back into an empty vector.
std::string hex(const uint8_t *p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s.empty() ? "-" : s;
}

// Splits at commas, so "1,2" gives two ids. A missing argument arrives as an empty string and
// counts as no ids, the same as "-".
std::vector<std::string> split_ids(const std::string &s) {
    std::vector<std::string> out;
    if (s == "-" || s.empty()) return out;
    std::stringstream ss(s);
    std::string item;
    while (std::getline(ss, item, ','))
        out.push_back(item);
    return out;
}

// Diagnostics go to stderr because stdout carries exactly one reply per command.
void on_failure(const char *source, const char *reason, void *) {
    std::fprintf(stderr, "peer: failure [%s]: %s\n", source ? source : "?", reason ? reason : "?");
}

// The variable only has to exist; its value is not looked at.
void on_log(int severity, const char *, int, const char *message) {
    if (getenv("VLDAVE_PEER_LOG")) std::fprintf(stderr, "peer log %d: %s\n", severity, message);
}

} // namespace

int main() {
    daveSetLogSinkCallback(on_log);
    void *session = daveSessionCreate(nullptr, nullptr, on_failure, nullptr);
    void *encryptor = daveEncryptorCreate();
    // Keyed by user id. Entries are created on first use by ratchets, decrypt or passthrough and
    // live until the loop ends.
    std::map<std::string, void *> decryptors;
    // Set by init and compared in ratchets to tell the own stream from remote ones.
    std::string self;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::stringstream in(line);
        // Arguments the line does not supply stay empty strings, and words after the third are
        // ignored.
        std::string cmd, a, b, c;
        in >> cmd >> a >> b >> c;
        // Stays in place for an unknown command and for an encrypt or decrypt that yields nothing.
        std::string reply = "err";
        if (cmd == "init") {
            self = c;
            daveSessionInit(session, uint16_t(std::stoul(a)), std::stoull(b), c.c_str());
            // The encrypt command passes this same SSRC 1.
            daveEncryptorAssignSsrcToCodec(encryptor, 1, DAVE_CODEC_OPUS);
            reply = "ok";
        } else if (cmd == "reset") {
            daveSessionReset(session);
            reply = "ok";
        } else if (cmd == "extsender") {
            auto d = unhex(a);
            daveSessionSetExternalSender(session, d.data(), d.size());
            reply = "ok";
        } else if (cmd == "keypackage") {
            uint8_t *out = nullptr;
            size_t n = 0;
            daveSessionGetMarshalledKeyPackage(session, &out, &n);
            // The bytes are copied into the reply before the buffer is freed.
            reply = out && n ? "kp " + hex(out, n) : "none";
            daveFree(out);
        } else if (cmd == "proposals") {
            auto d = unhex(a);
            auto ids = split_ids(b);
            // These pointers refer to the strings inside ids, so ids must stay unchanged until the
            // call returns.
            std::vector<const char *> ptrs;
            for (auto &i : ids)
                ptrs.push_back(i.c_str());
            uint8_t *out = nullptr;
            size_t n = 0;
            daveSessionProcessProposals(session, d.data(), d.size(), ptrs.data(), ptrs.size(), &out,
                                        &n);
            reply = out && n ? "out " + hex(out, n) : "none";
            daveFree(out);
        } else if (cmd == "commit") {
            auto d = unhex(a);
            void *r = daveSessionProcessCommit(session, d.data(), d.size());
            // Null is tested first, so the two queries only ever get a real result; "ok" means
            // neither failed nor ignored.
            reply = !r                             ? "null"
                    : daveCommitResultIsFailed(r)  ? "failed"
                    : daveCommitResultIsIgnored(r) ? "ignored"
                                                   : "ok";
            daveCommitResultDestroy(r);
        } else if (cmd == "welcome") {
            auto d = unhex(a);
            auto ids = split_ids(b);
            std::vector<const char *> ptrs;
            for (auto &i : ids)
                ptrs.push_back(i.c_str());
            void *r =
                daveSessionProcessWelcome(session, d.data(), d.size(), ptrs.data(), ptrs.size());
            reply = r ? "ok" : "null";
            daveWelcomeResultDestroy(r);
        } else if (cmd == "ratchets") {
            int found = 0;
            for (auto &uid : split_ids(a)) {
                void *r = daveSessionGetKeyRatchet(session, uid.c_str());
                // A user without a ratchet is skipped and not counted: three ids with one missing
                // reply "ok 2".
                if (!r) continue;
                found++;
                if (uid == self) {
                    daveEncryptorSetKeyRatchet(encryptor, r);
                } else {
                    // A reference into the map: a new id starts as null, and assigning through d
                    // stores the new decryptor there.
                    void *&d = decryptors[uid];
                    if (!d) d = daveDecryptorCreate();
                    daveDecryptorTransitionToKeyRatchet(d, r);
                }
                // Both branches meet here, so each ratchet obtained is released once.
                daveKeyRatchetDestroy(r);
            }
            reply = "ok " + std::to_string(found);
        } else if (cmd == "encrypt") {
            auto d = unhex(a);
            std::vector<uint8_t> out(4128);
            size_t n = 0;
            // Needs both status 0 and a non-zero length.
            if (daveEncryptorEncrypt(encryptor, DAVE_MEDIA_AUDIO, 1, d.data(), d.size(), out.data(),
                                     out.size(), &n) == 0 &&
                n)
                reply = "frame " + hex(out.data(), n);
        } else if (cmd == "decrypt") {
            auto d = unhex(b);
            // Without an earlier ratchets command for this user, the decryptor is created here and
            // has been given no ratchet.
            void *&dec = decryptors[a];
            if (!dec) dec = daveDecryptorCreate();
            std::vector<uint8_t> out(4000);
            size_t n = 0;
            if (daveDecryptorDecrypt(dec, DAVE_MEDIA_AUDIO, d.data(), d.size(), out.data(),
                                     out.size(), &n) == 0 &&
                n)
                reply = "plain " + hex(out.data(), n);
        } else if (cmd == "passthrough") {
            void *&dec = decryptors[a];
            if (!dec) dec = daveDecryptorCreate();
            // Only "1" turns passthrough on; any other or missing argument turns it off.
            daveDecryptorTransitionToPassthroughMode(dec, b == "1");
            reply = "ok";
        } else if (cmd == "quit") {
            // Replies here because the break skips the common reply below. End of input leaves the
            // loop without "bye", and both ways reach the cleanup.
            std::cout << "bye" << std::endl;
            break;
        }
        // std::endl flushes, so a harness waiting on a pipe gets the answer before it sends the
        // next command.
        std::cout << reply << std::endl;
    }
    for (auto &d : decryptors)
        daveDecryptorDestroy(d.second);
    daveEncryptorDestroy(encryptor);
    daveSessionDestroy(session);
    return 0;
}
