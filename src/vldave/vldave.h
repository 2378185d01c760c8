// vldave: end-to-end encryption of voice media (DAVE protocol version 1).
//
// A member of one MLS group (RFC 9420, ciphersuite 2) per voice call, the
// per-sender key ratchets exported from it, and the per-frame encryptor and
// decryptors. Every handle is opaque and owned by the caller until it is
// destroyed; buffers handed out are freed with daveFree. A key ratchet given
// to an encryptor or decryptor is copied, so the caller destroys it right
// after. A session and everything made from it is used by one thread at a
// time. Secret material is wiped when it is freed and never logged.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VLDAVE_API __attribute__((visibility("default")))

// Severities the log sink receives; any other value is debug.
enum { DAVE_LOG_DEBUG = 0, DAVE_LOG_INFO = 1, DAVE_LOG_WARNING = 2, DAVE_LOG_ERROR = 3 };

// Media types of daveEncryptorEncrypt and daveDecryptorDecrypt.
enum { DAVE_MEDIA_AUDIO = 0, DAVE_MEDIA_VIDEO = 1 };

// Codecs of daveEncryptorAssignSsrcToCodec.
enum { DAVE_CODEC_OPUS = 1 };

// Every encrypted frame ends in these two bytes (big-endian), so a receiver
// can tell a DAVE frame from a plain one before it tries to decrypt.
#define DAVE_FRAME_MARKER 0xFAFA
#define DAVE_FRAME_MARKER_SIZE 2

// The 3-byte Opus frame of silence. It travels unencrypted both ways: the
// encryptor passes it through and the decryptor accepts it as it is.
static const uint8_t DAVE_OPUS_SILENCE[3] = {0xF8, 0xFF, 0xFE};

VLDAVE_API void daveSetLogSinkCallback(void (*sink)(int severity, const char *file, int line,
                                                    const char *message));

VLDAVE_API void *daveSessionCreate(void *context, const char *auth_session_id,
                                   void (*on_failure)(const char *source, const char *reason,
                                                      void *user_data),
                                   void *user_data);
VLDAVE_API void daveSessionInit(void *session, uint16_t version, uint64_t group_id,
                                const char *self_user_id);
VLDAVE_API void daveSessionReset(void *session);
VLDAVE_API void daveSessionDestroy(void *session);
VLDAVE_API void daveSessionSetExternalSender(void *session, const uint8_t *data, size_t length);
VLDAVE_API void daveSessionGetMarshalledKeyPackage(void *session, uint8_t **out,
                                                   size_t *out_length);
VLDAVE_API void daveSessionProcessProposals(void *session, const uint8_t *data, size_t length,
                                            const char **recognized_user_ids, size_t count,
                                            uint8_t **out, size_t *out_length);
VLDAVE_API void *daveSessionProcessCommit(void *session, const uint8_t *commit, size_t length);
VLDAVE_API bool daveCommitResultIsFailed(void *result);
VLDAVE_API bool daveCommitResultIsIgnored(void *result);
VLDAVE_API void daveCommitResultDestroy(void *result);
VLDAVE_API void *daveSessionProcessWelcome(void *session, const uint8_t *welcome, size_t length,
                                           const char **recognized_user_ids, size_t count);
VLDAVE_API void daveWelcomeResultDestroy(void *result);
VLDAVE_API void *daveSessionGetKeyRatchet(void *session, const char *user_id);
VLDAVE_API void daveKeyRatchetDestroy(void *ratchet);

VLDAVE_API void *daveEncryptorCreate(void);
VLDAVE_API void daveEncryptorDestroy(void *encryptor);
VLDAVE_API void daveEncryptorAssignSsrcToCodec(void *encryptor, uint32_t ssrc, int codec);
VLDAVE_API void daveEncryptorSetKeyRatchet(void *encryptor, void *ratchet);
VLDAVE_API int daveEncryptorEncrypt(void *encryptor, int media_type, uint32_t ssrc,
                                    const uint8_t *frame, size_t length, uint8_t *out,
                                    size_t capacity, size_t *out_length);

VLDAVE_API void *daveDecryptorCreate(void);
VLDAVE_API void daveDecryptorDestroy(void *decryptor);
VLDAVE_API void daveDecryptorTransitionToKeyRatchet(void *decryptor, void *ratchet);
VLDAVE_API void daveDecryptorTransitionToPassthroughMode(void *decryptor, bool passthrough);
VLDAVE_API int daveDecryptorDecrypt(void *decryptor, int media_type, const uint8_t *frame,
                                    size_t length, uint8_t *out, size_t capacity,
                                    size_t *out_length);

VLDAVE_API void daveFree(void *buffer);

#ifdef __cplusplus
}
#endif
