// KLP: the binary protocol between the relay and the client program on the Mac.
//
// Every message is one frame: a 10-byte header ('D' 'C' 'R' 'D', version 1, a
// type byte, a u32 payload length) and a payload of big-endian integers and
// strings (u16 byte count, then the bytes, no terminator). Types 1-16 come from
// the Mac, 129-150 go to it.
//
// The primitives are bounds-checked: an encoder is told the room left and a
// decoder the bytes available, each returns what it wrote or consumed, and 0
// means "did not fit" with nothing written or read. Payloads are built by
// chaining them with a running offset; because a field refuses rather than
// overruns, a payload never exceeds its buffer.
//
// The builders (`klp_build_*`) return a whole frame in a fresh heap buffer
// (free it with free()) and its length through the first argument; NULL when
// memory runs out or an argument is invalid. String fields are cut by bytes to
// the maxima below; a NULL string is sent as the empty string. List entries and
// message records hold borrowed pointers that only need to live for the call.
//
// Everything here is pure apart from the allocations and may be called from any
// thread. Nothing here logs.
#pragma once

#include "core/util.h" // vl_result codes named below

#include <cstddef>
#include <cstdint>

// Frame header.
#define KLP_HEADER_SIZE 10
#define KLP_VERSION 1
#define KLP_MAX_PAYLOAD 0x200000u // 2,097,152 bytes
#define KLP_MAX_FRAME (KLP_HEADER_SIZE + KLP_MAX_PAYLOAD)

// Mac -> relay.
#define KLP_MSG_HANDSHAKE 0x01
#define KLP_MSG_AUTH 0x02
#define KLP_MSG_SELECT_GUILD 0x03
#define KLP_MSG_SELECT_CHANNEL 0x04
#define KLP_MSG_SEND_MESSAGE 0x05
#define KLP_MSG_FETCH_HISTORY 0x06
#define KLP_MSG_TYPING 0x07
#define KLP_MSG_REQUEST_IMAGE 0x08
#define KLP_MSG_DELETE_MESSAGE 0x09
#define KLP_MSG_EDIT_MESSAGE 0x0A
#define KLP_MSG_MARK_READ 0x0B
#define KLP_MSG_UPLOAD_FILE 0x0C
#define KLP_MSG_PING 0x0D
#define KLP_MSG_VOICE_JOIN 0x0E
#define KLP_MSG_REQUEST_DM 0x0F
#define KLP_MSG_VOICE_LEAVE 0x10

// Relay -> Mac. 138 (0x8A) is not assigned.
#define KLP_MSG_HANDSHAKE_ACK 0x81
#define KLP_MSG_AUTH_RESULT 0x82
#define KLP_MSG_GUILD_LIST 0x83
#define KLP_MSG_CHANNEL_LIST 0x84
#define KLP_MSG_MESSAGE_BATCH 0x85
#define KLP_MSG_MESSAGE_CREATE 0x86
#define KLP_MSG_MESSAGE_DELETE 0x87
#define KLP_MSG_MESSAGE_UPDATE 0x88
#define KLP_MSG_TYPING_START 0x89
#define KLP_MSG_IMAGE_DATA 0x8B
#define KLP_MSG_STATUS 0x8C
#define KLP_MSG_ERROR 0x8D
#define KLP_MSG_UNREAD_UPDATE 0x8E
#define KLP_MSG_DM_LIST 0x8F
#define KLP_MSG_MEMBER_LIST 0x90
#define KLP_MSG_GATEWAY_STATE 0x91
#define KLP_MSG_PONG 0x92
#define KLP_MSG_VOICE_STATUS 0x93
#define KLP_MSG_VOICE_MEMBERS 0x94
#define KLP_MSG_VOICE_SPEAKING 0x95
#define KLP_MSG_VOICE_ERROR 0x96

// "None" for an optional short ID or image ID; the own avatar's image ID.
#define KLP_ID_NONE 0xFFFF
#define KLP_IMAGE_ID_OWN_AVATAR 0xFFFE

// Image kinds.
#define KLP_IMAGE_AVATAR 0
#define KLP_IMAGE_ATTACHMENT 1
#define KLP_IMAGE_GUILD_ICON 2

// Channel kinds.
#define KLP_CHANNEL_TEXT 0
#define KLP_CHANNEL_OTHER 1
#define KLP_CHANNEL_CATEGORY 2
#define KLP_CHANNEL_FORUM 4

// Message record flags.
#define KLP_MSGF_EDITED 0x01
#define KLP_MSGF_ATTACHMENTS 0x02
#define KLP_MSGF_REPLY 0x04
#define KLP_MSGF_BOT 0x08
#define KLP_MSGF_SYSTEM 0x10

// Message batch flags.
#define KLP_BATCH_HISTORY 0x01
#define KLP_BATCH_MORE 0x02

// Results of KLP_MSG_AUTH_RESULT.
#define KLP_AUTH_OK 0
#define KLP_AUTH_FAILED 1

// Error codes of KLP_MSG_ERROR.
#define KLP_ERROR_GATEWAY 2
#define KLP_ERROR_SEND 5
#define KLP_ERROR_UNKNOWN 255

// Status stages of KLP_MSG_STATUS.
#define KLP_STAGE_AUTHENTICATING 0
#define KLP_STAGE_CONNECTING 1
#define KLP_STAGE_READY 5
#define KLP_PROGRESS_DONE 100 // percent
#define KLP_PROGRESS_NONE 255 // no figure to show

// Gateway states of KLP_MSG_GATEWAY_STATE.
#define KLP_GW_DISCONNECTED 0
#define KLP_GW_CONNECTING 1
#define KLP_GW_READY 2

// Voice states of KLP_MSG_VOICE_STATUS.
#define KLP_VOICE_NONE 0
#define KLP_VOICE_CONNECTING 1
#define KLP_VOICE_CONNECTED 2

// Codes of KLP_MSG_VOICE_ERROR.
#define KLP_VOICE_ERROR_NO_KEYS 1 // the call is end-to-end encrypted and its keys could not be had

// Presence codes of KLP_MSG_MEMBER_LIST.
#define KLP_PRESENCE_ONLINE 1
#define KLP_PRESENCE_IDLE 2
#define KLP_PRESENCE_DND 3

// Maximum byte lengths of string fields (the sender cuts to these).
#define KLP_MAX_VERSION 32
#define KLP_MAX_NAME 31 // every user, server, channel and DM name
#define KLP_MAX_AUTH_TEXT 31
#define KLP_MAX_DISCRIMINATOR 8
#define KLP_MAX_TEXT 2000 // message text, both directions
#define KLP_MAX_FILENAME 63
#define KLP_MAX_REPLY_AUTHOR 31
#define KLP_MAX_REPLY_EXCERPT 60
#define KLP_MAX_STATUS_TEXT 128
#define KLP_MAX_ERROR_TEXT 256
#define KLP_MAX_VOICE_ERROR_TEXT 128
#define KLP_MAX_TOKEN 511           // AUTH token the relay keeps
#define KLP_MAX_UPLOAD_FILENAME 255 // UPLOAD_FILE name the relay keeps

// Largest entry counts a list may carry.
#define KLP_MAX_DM_ENTRIES 128
#define KLP_MAX_MEMBER_ENTRIES 256
#define KLP_MAX_VOICE_MEMBERS 16

// Scratch sizes for building payloads: every field at its maximum fits.
// A list entry (short ID, name, a few small fields) needs at most 39 bytes.
#define KLP_LIST_ENTRY_SIZE 40
// A message record with one attachment entry and the reply fields; each
// further attachment entry adds KLP_RECORD_ATTACHMENT_SIZE.
#define KLP_RECORD_MAX 2212
#define KLP_RECORD_ATTACHMENT_SIZE 68
#define KLP_IMAGE_HEADER_SIZE 15

// The frame header as it travels (multi-byte fields big-endian on the wire).
struct klp_header {
    uint8_t magic[4]; // 'D' 'C' 'R' 'D'
    uint8_t version;  // KLP_VERSION
    uint8_t type;
    uint32_t length;
};

// Primitive encoders: (destination, room left, value) -> bytes written, 0 when
// the room is too small (nothing written).
size_t klp_encode_u8(uint8_t *dest, size_t room, uint8_t value);
size_t klp_encode_u16(uint8_t *dest, size_t room, uint16_t value);
size_t klp_encode_u32(uint8_t *dest, size_t room, uint32_t value);
size_t klp_encode_i16(uint8_t *dest, size_t room, int16_t value);

// Primitive decoders: (source, bytes available, result) -> bytes consumed, 0
// when too few bytes are available (result untouched). A NULL result pointer
// skips the field.
size_t klp_decode_u8(const uint8_t *src, size_t available, uint8_t *out);
size_t klp_decode_u16(const uint8_t *src, size_t available, uint16_t *out);
size_t klp_decode_u32(const uint8_t *src, size_t available, uint32_t *out);
size_t klp_decode_i16(const uint8_t *src, size_t available, int16_t *out);

// Writes the text cut to max_len bytes (a NULL text as the empty string);
// returns n + 2, or 0 when the whole cut string does not fit in room.
size_t klp_encode_string(uint8_t *dest, size_t room, const char *text, size_t max_len);

// Reads a string into dst (dst_cap >= 1), cut to dst_cap - 1 bytes and
// NUL-terminated. Returns the whole field size L + 2 even when the copy was
// cut, or 0 when fewer than L + 2 bytes are available (nothing copied).
// declared_len, when given, receives L.
size_t klp_decode_string(const uint8_t *src, size_t available, char *dst, size_t dst_cap,
                         size_t *declared_len);

// Writes the 10-byte header; 0 when room < 10.
size_t klp_encode_header(uint8_t *dest, size_t room, uint8_t type, uint32_t payload_len);

// VL_OK, or VL_ERR_HEADER for fewer than 10 bytes, wrong magic, wrong version
// or a length above KLP_MAX_PAYLOAD. Any type is accepted.
[[nodiscard]] vl_result klp_decode_header(const uint8_t *src, size_t available, uint8_t *type,
                                          uint32_t *payload_len);
// Whether `type` is a request a Mac may send (HANDSHAKE to VOICE_LEAVE).
inline bool klp_is_request_type(uint8_t type) {
    return type >= KLP_MSG_HANDSHAKE && type <= KLP_MSG_VOICE_LEAVE;
}

// Appends fields to a buffer of fixed capacity with the primitives above. The
// first field that does not fit marks the writer failed; nothing is written
// from then on and the caller discards what was written (`ok()` is false).
// A payload is therefore either whole or absent: a field left out would shift
// every later field for the reader.
struct klp_writer {
    uint8_t *buf;
    size_t cap;
    size_t used = 0;
    bool failed = false;

    void u8(uint8_t v);
    void u16(uint16_t v);
    void u32(uint32_t v);
    void str(const char *text, size_t max_len);
    // n raw bytes; nothing for n == 0.
    void bytes(const uint8_t *data, size_t n);
    // For a nested encoder writing at tail() within room(): adds the n bytes it
    // reports, where 0 means it did not fit.
    uint8_t *tail() const { return buf + used; }
    size_t room() const { return cap - used; }
    void advance(size_t n);
    // Rewrites a u16 written earlier at offset `at` (a count known only later).
    void patch_u16(size_t at, uint16_t v);
    bool ok() const { return !failed; }
};

// Reads fields in order from a payload. The first field that is not all there
// marks the reader failed; later reads fail too and leave their results
// untouched, so a caller checks once after the fields it needs. Each read
// returns whether the reader is still whole.
struct klp_reader {
    const uint8_t *src;
    size_t len;
    size_t pos = 0;
    bool failed = false;

    bool u8(uint8_t *out);
    bool u16(uint16_t *out);
    bool u32(uint32_t *out);
    // A string into dst (dst_cap >= 1), cut to dst_cap - 1 bytes as
    // klp_decode_string does; the whole field is consumed.
    bool str(char *dst, size_t dst_cap);
    size_t left() const { return len - pos; }
    const uint8_t *tail() const { return src + pos; }
    bool ok() const { return !failed; }
};

// Wraps a payload into a frame in a new heap buffer stored in *out; returns
// payload_len + 10, or 0 (and *out unchanged) when memory runs out.
size_t klp_build_message(uint8_t **out, uint8_t type, const void *payload, size_t payload_len);

// ---- Message catalogue -------------------------------------------------------

struct klp_guild_entry {
    uint16_t id;
    const char *name; // cut to KLP_MAX_NAME
    uint8_t flags;
    uint16_t icon_id; // KLP_ID_NONE when the server has no icon
};

struct klp_channel_entry {
    uint16_t id;
    uint8_t kind; // KLP_CHANNEL_*
    const char *name;
    uint8_t flags;
    uint16_t parent_id; // KLP_ID_NONE for top-level channels and categories
};

struct klp_dm_entry {
    uint16_t id;
    const char *name;
    uint16_t recipient_id; // KLP_ID_NONE for group DMs
    uint8_t flags;
};

struct klp_member_entry {
    uint16_t id;
    const char *name;
    uint8_t presence; // KLP_PRESENCE_*
    uint16_t avatar_id;
};

struct klp_voice_member_entry {
    uint16_t id;
    const char *name;
    uint8_t speaking; // 1 or 0
};

// The codec's message record: at most one attachment. The encoder sets
// KLP_MSGF_ATTACHMENTS itself from attachment_name (non-empty: a list of one
// entry) and writes the reply fields when flags has KLP_MSGF_REPLY.
struct klp_message_record {
    uint16_t id;
    uint16_t author_id;
    uint32_t timestamp; // Unix seconds, 0 when unknown
    uint8_t flags;      // KLP_MSGF_*
    uint16_t reply_to;  // KLP_ID_NONE when not a reply
    const char *author_name;
    const char *text;
    const char *attachment_name;  // NULL or "" for none
    uint16_t attachment_image_id; // KLP_ID_NONE when the attachment is not a picture
    uint16_t avatar_id;
    const char *reply_author;
    const char *reply_excerpt;
};

// Encodes one record at dest; returns the bytes written, 0 when it does not fit
// whole in room (KLP_RECORD_MAX always suffices).
size_t klp_encode_message_record(uint8_t *dest, size_t room, const klp_message_record *rec);

uint8_t *klp_build_handshake_ack(size_t *out_len, uint8_t flags, uint8_t tier, const char *version);
uint8_t *klp_build_auth_result(size_t *out_len, uint8_t result, const char *text,
                               const char *discriminator, uint16_t user_id);
uint8_t *klp_build_guild_list(size_t *out_len, const klp_guild_entry *entries, int count);
uint8_t *klp_build_channel_list(size_t *out_len, uint16_t guild_id,
                                const klp_channel_entry *entries, int count);
uint8_t *klp_build_message_batch(size_t *out_len, uint16_t channel_id,
                                 const klp_message_record *records, int count, int is_history,
                                 int has_more);
uint8_t *klp_build_message_create(size_t *out_len, uint16_t channel_id,
                                  const klp_message_record *record);
uint8_t *klp_build_message_delete(size_t *out_len, uint16_t channel_id, uint16_t message_id);
uint8_t *klp_build_message_update(size_t *out_len, uint16_t channel_id, uint16_t message_id,
                                  const char *text);
uint8_t *klp_build_typing_start(size_t *out_len, uint16_t channel_id, const char *name);
uint8_t *klp_build_image_data(size_t *out_len, uint16_t image_id, uint8_t kind, uint8_t depth,
                              uint8_t compressed, uint16_t width, uint16_t height,
                              uint16_t row_bytes, const uint8_t *data, uint32_t data_len);
uint8_t *klp_build_status(size_t *out_len, uint8_t stage, uint8_t progress, const char *text);
uint8_t *klp_build_error(size_t *out_len, uint8_t code, uint16_t detail, const char *text);
uint8_t *klp_build_unread_update(size_t *out_len, uint16_t channel_id, uint8_t unread,
                                 uint16_t mention_count);
uint8_t *klp_build_dm_list(size_t *out_len, const klp_dm_entry *entries, int count);
uint8_t *klp_build_member_list(size_t *out_len, const klp_member_entry *entries, int count);
uint8_t *klp_build_gateway_state(size_t *out_len, uint8_t state);
uint8_t *klp_build_pong(size_t *out_len);
uint8_t *klp_build_voice_status(size_t *out_len, uint8_t state, uint16_t channel_id,
                                const char *channel_name);
uint8_t *klp_build_voice_members(size_t *out_len, uint16_t channel_id,
                                 const klp_voice_member_entry *entries, int count);
uint8_t *klp_build_voice_speaking(size_t *out_len, uint16_t user_id, uint8_t speaking);
uint8_t *klp_build_voice_error(size_t *out_len, uint8_t code, const char *text);
