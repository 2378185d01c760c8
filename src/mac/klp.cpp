// KLP codec: primitives, frame header and the builders of the relay's messages.
//
// Builders follow one pattern: size a scratch payload buffer so that every
// field at its maximum length fits (lists from their entry count), append the
// fields through a klp_writer, then wrap the payload with klp_build_message.
// The writer never writes past its buffer because the primitives refuse
// instead, and a refused field fails the whole payload (the builder returns
// NULL); the sizing makes sure that never happens.
#include "mac/klp.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/bytes.h"
#include "core/util.h"

namespace {

const uint8_t kMagic[4] = {'D', 'C', 'R', 'D'};

using heap_bytes = heap_ptr<uint8_t>;

// Wraps the finished payload into a frame for the builder's caller.
uint8_t *finish(size_t *out_len, uint8_t type, const klp_writer &w) {
    // Any refused field leaves the writer failed, so a partly filled payload is never framed.
    if (!w.ok()) return nullptr; // the sizing below each builder rules this out
    uint8_t *frame = nullptr;
    // The payload is copied into a new malloc block, so the builder's scratch buffer may die on
    // return. The caller owns the frame and releases it with free(). out_len is written only on
    // success.
    size_t n = klp_build_message(&frame, type, w.buf, w.used);
    if (n == 0) return nullptr;
    *out_len = n;
    return frame;
}

// Validates a list's arguments and clamps the count to what the count field
// (and the Mac's tables) can carry. -1 when the arguments are unusable.
int list_count(const void *entries, int count, int max) {
    // Tested before the pointer, so a null list with count 0 is a valid empty list and not an
    // error. A negative count is also treated as empty.
    if (count <= 0) return 0;
    if (!entries) return -1;
    // Entries past the limit are dropped: a count of 70000 with max 0xFFFF becomes 65535. Builders
    // must write this clamped count and loop over it, or the count field would not match the
    // entries that follow.
    return count > max ? max : count;
}

} // namespace

// As in all the encoders here, the result is the number of bytes written and 0 means refused with
// dest untouched. klp_writer::advance relies on that 0 to notice a field that didn't fit.
size_t klp_encode_u8(uint8_t *dest, size_t room, uint8_t value) {
    if (room < 1) return 0;
    dest[0] = value;
    return 1;
}

size_t klp_encode_u16(uint8_t *dest, size_t room, uint16_t value) {
    if (room < 2) return 0;
    vl_store_be16(dest, value);
    return 2;
}

size_t klp_encode_u32(uint8_t *dest, size_t room, uint32_t value) {
    if (room < 4) return 0;
    vl_store_be32(dest, value);
    return 4;
}

size_t klp_encode_i16(uint8_t *dest, size_t room, int16_t value) {
    // The cast keeps the two's complement bits, so -2 travels as 0xFFFE, that is FF FE.
    return klp_encode_u16(dest, room, (uint16_t)value);
}

size_t klp_decode_u8(const uint8_t *src, size_t available, uint8_t *out) {
    if (available < 1) return 0;
    // A null out still consumes the field, which lets a caller skip a value without storing it.
    if (out) *out = src[0];
    return 1;
}

size_t klp_decode_u16(const uint8_t *src, size_t available, uint16_t *out) {
    if (available < 2) return 0;
    if (out) *out = vl_load_be16(src);
    return 2;
}

size_t klp_decode_u32(const uint8_t *src, size_t available, uint32_t *out) {
    if (available < 4) return 0;
    if (out) *out = vl_load_be32(src);
    return 4;
}

// Reads the bits as u16 and turns them back into a signed value, so 0xFFFE comes out as -2. The
// local copy keeps a null out from mattering until the end.
size_t klp_decode_i16(const uint8_t *src, size_t available, int16_t *out) {
    uint16_t raw = 0;
    if (klp_decode_u16(src, available, &raw) == 0) return 0;
    if (out) *out = (int16_t)raw;
    return 2;
}

size_t klp_encode_string(uint8_t *dest, size_t room, const char *text, size_t max_len) {
    // The count field is 16 bits wide; a longer cut could not be described.
    if (max_len > 0xFFFF) max_len = 0xFFFF;
    // strnlen stops at max_len, so text needs no NUL within that range. A null text is sent as an
    // empty string, which is a length of 0 and no bytes.
    size_t n = text ? strnlen(text, max_len) : 0;
    // A string that does not fit is left out whole rather than shortened to
    // the room, so the receiver never sees a silently different cut.
    if (room < n + 2) return 0;
    // The length counts bytes and no NUL is sent: "abc" becomes 00 03 61 62 63 and the call
    // returns 5.
    klp_encode_u16(dest, room, (uint16_t)n);
    if (n) memcpy(dest + 2, text, n);
    return n + 2;
}

// Copies a length-prefixed string into dst and always terminates it there. With a null dst or zero
// capacity the field is only skipped. A caller can detect a cut copy by comparing declared_len
// with its capacity.
size_t klp_decode_string(const uint8_t *src, size_t available, char *dst, size_t dst_cap,
                         size_t *declared_len) {
    uint16_t len = 0;
    if (klp_decode_u16(src, available, &len) == 0) return 0;
    // This can't wrap below zero, because the length was read and so at least 2 bytes are
    // available. dst is untouched when the field is incomplete.
    if (available - 2 < len) return 0;
    if (dst && dst_cap > 0) {
        // One byte is held back for the NUL. With dst_cap 4 and a 10-byte string, 3 bytes are
        // kept, yet the return value is 12.
        size_t keep = len < dst_cap - 1 ? len : dst_cap - 1;
        if (keep) memcpy(dst, src + 2, keep);
        dst[keep] = '\0';
    }
    if (declared_len) *declared_len = len;
    // The whole field is consumed even when the copy was cut, so the next
    // field is read from the right place.
    return (size_t)len + 2;
}

// Layout: magic in bytes 0 to 3, version in byte 4, type in byte 5 and the big-endian payload
// length in bytes 6 to 9. klp_decode_header reads the same offsets, so change the two together.
size_t klp_encode_header(uint8_t *dest, size_t room, uint8_t type, uint32_t payload_len) {
    if (room < KLP_HEADER_SIZE) return 0;
    memcpy(dest, kMagic, 4);
    dest[4] = KLP_VERSION;
    dest[5] = type;
    klp_encode_u32(dest + 6, 4, payload_len);
    return KLP_HEADER_SIZE;
}

// Looks at the header alone. VL_OK says nothing about whether the payload has arrived yet; the
// caller must compare payload_len with what it holds.
vl_result klp_decode_header(const uint8_t *src, size_t available, uint8_t *type,
                            uint32_t *payload_len) {
    if (!src || available < KLP_HEADER_SIZE) return VL_ERR_HEADER;
    if (memcmp(src, kMagic, 4) != 0 || src[4] != KLP_VERSION) return VL_ERR_HEADER;
    uint32_t len = 0;
    klp_decode_u32(src + 6, 4, &len);
    if (type) *type = src[5];
    // Type and length are stored before the size limit is tested, so the caller can still see what
    // an oversized frame announced. On a wrong magic or version neither is written.
    if (payload_len) *payload_len = len;
    if (len > KLP_MAX_PAYLOAD) return VL_ERR_HEADER;
    return VL_OK;
}

// Takes the result of an encoder that wrote at tail(). A 0 means the field was refused, and the
// failure is sticky: later appends do nothing and ok() stays false. That lets builders append
// every field and test once at the end.
void klp_writer::advance(size_t n) {
    if (failed) return;
    if (n == 0 || n > room()) {
        failed = true;
        return;
    }
    used += n;
}

void klp_writer::u8(uint8_t v) {
    if (!failed) advance(klp_encode_u8(tail(), room(), v));
}

void klp_writer::u16(uint16_t v) {
    if (!failed) advance(klp_encode_u16(tail(), room(), v));
}

void klp_writer::u32(uint32_t v) {
    if (!failed) advance(klp_encode_u32(tail(), room(), v));
}

void klp_writer::str(const char *text, size_t max_len) {
    if (!failed) advance(klp_encode_string(tail(), room(), text, max_len));
}

// Appends raw bytes with no length prefix. It doesn't go through advance, because there 0 means
// failure while an empty block is fine here.
void klp_writer::bytes(const uint8_t *data, size_t n) {
    if (failed || n == 0) return;
    if (!data || room() < n) {
        failed = true;
        return;
    }
    memcpy(tail(), data, n);
    used += n;
}

// Overwrites two bytes already written, such as a count known only after its entries, and leaves
// used as it is.
void klp_writer::patch_u16(size_t at, uint16_t v) {
    if (failed) return;
    // at is compared with used first so that the subtraction can't wrap. With used at 5, at 3 is
    // accepted, while at 4 has only one written byte left and fails the writer.
    if (at > used || used - at < 2) {
        failed = true;
        return;
    }
    klp_encode_u16(buf + at, 2, v);
}

namespace {

// Moves a reader past a field of n bytes; 0 means the field was not all there.
bool reader_take(klp_reader &r, size_t n) {
    // The failure is sticky here too: after one short field, every later read returns false
    // without touching its output. A parser may therefore chain reads and test only the last
    // result.
    if (n == 0) r.failed = true;
    r.pos += n;
    return !r.failed;
}

} // namespace

bool klp_reader::u8(uint8_t *out) {
    return !failed && reader_take(*this, klp_decode_u8(tail(), left(), out));
}

bool klp_reader::u16(uint16_t *out) {
    return !failed && reader_take(*this, klp_decode_u16(tail(), left(), out));
}

bool klp_reader::u32(uint32_t *out) {
    return !failed && reader_take(*this, klp_decode_u32(tail(), left(), out));
}

// A string longer than dst_cap - 1 is cut and the read still succeeds. The declared length is not
// asked for, so the caller isn't told about the cut.
bool klp_reader::str(char *dst, size_t dst_cap) {
    return !failed && reader_take(*this, klp_decode_string(tail(), left(), dst, dst_cap, nullptr));
}

// Allocates one block for header and payload and returns its full size, or 0 on failure with *out
// left unchanged. The caller frees the block.
size_t klp_build_message(uint8_t **out, uint8_t type, const void *payload, size_t payload_len) {
    // The length field is a u32; a larger payload cannot be framed at all.
    if (!out || payload_len > UINT32_MAX - KLP_HEADER_SIZE) return 0;
    // The limit above also keeps this sum from wrapping where size_t is 32 bits wide.
    size_t total = payload_len + KLP_HEADER_SIZE;
    uint8_t *frame = (uint8_t *)malloc(total);
    if (!frame) return 0;
    klp_encode_header(frame, total, type, (uint32_t)payload_len);
    if (payload && payload_len) memcpy(frame + KLP_HEADER_SIZE, payload, payload_len);
    *out = frame;
    return total;
}

// Builds the record in a scratch buffer and copies it only when it is complete and fits, so dest
// is unchanged when 0 is returned. The order of the fields is the wire format, and the optional
// parts are announced by flags alone.
size_t klp_encode_message_record(uint8_t *dest, size_t room, const klp_message_record *rec) {
    if (!dest || !rec) return 0;
    // The attachment flag follows the attachment itself: a flag without a list
    // (or a list without the flag) would shift every later field for the Mac.
    bool has_attachment = rec->attachment_name && rec->attachment_name[0];
    // The caller's attachment bit is thrown away and set again from the name. A record with the
    // bit set but an empty name goes out without the bit and without the list.
    uint8_t flags = rec->flags & (uint8_t)~KLP_MSGF_ATTACHMENTS;
    if (has_attachment) flags |= KLP_MSGF_ATTACHMENTS;

    uint8_t scratch[KLP_RECORD_MAX];
    klp_writer w{scratch, sizeof scratch};
    w.u16(rec->id);
    w.u16(rec->author_id);
    w.u32(rec->timestamp);
    w.u8(flags);
    w.u16(rec->reply_to);
    w.str(rec->author_name, KLP_MAX_NAME);
    w.str(rec->text, KLP_MAX_TEXT);
    if (has_attachment) {
        // The list count. This record struct holds a single attachment, so it is 1 whenever the
        // list is present.
        w.u8(1);
        w.str(rec->attachment_name, KLP_MAX_FILENAME);
        // Not-an-image: a picture is exactly an attachment with an image ID.
        w.u8(rec->attachment_image_id == KLP_ID_NONE ? 1 : 0);
        w.u16(rec->attachment_image_id);
    }
    // Sent for every record, after the optional attachment list and before the optional reply
    // texts.
    w.u16(rec->avatar_id);
    // Only the two reply strings depend on this flag. reply_to is sent above in any case, so a
    // record without the flag still carries that field.
    if (flags & KLP_MSGF_REPLY) {
        w.str(rec->reply_author, KLP_MAX_REPLY_AUTHOR);
        w.str(rec->reply_excerpt, KLP_MAX_REPLY_EXCERPT);
    }
    // The 0 makes the calling writer's advance fail, and with it the whole message.
    if (!w.ok() || w.used > room) return 0;
    memcpy(dest, scratch, w.used);
    return w.used;
}

uint8_t *klp_build_handshake_ack(size_t *out_len, uint8_t flags, uint8_t tier,
                                 const char *version) {
    if (!out_len) return nullptr;
    // Three single bytes, then the 2-byte length prefix and the longest version text. A new field
    // must be added to this sum as well, or the writer refuses it and the builder returns null.
    uint8_t buf[3 + 2 + KLP_MAX_VERSION];
    klp_writer w{buf, sizeof buf};
    w.u8(flags);
    w.u8(tier);
    // The third byte is sent as zero, and it must stay because the string after it is found by
    // position.
    w.u8(0);
    w.str(version, KLP_MAX_VERSION);
    return finish(out_len, KLP_MSG_HANDSHAKE_ACK, w);
}

uint8_t *klp_build_auth_result(size_t *out_len, uint8_t result, const char *text,
                               const char *discriminator, uint16_t user_id) {
    if (!out_len) return nullptr;
    // One result byte, two strings with a 2-byte prefix each, and the 2-byte user ID at the end.
    uint8_t buf[1 + 2 + KLP_MAX_AUTH_TEXT + 2 + KLP_MAX_DISCRIMINATOR + 2];
    klp_writer w{buf, sizeof buf};
    w.u8(result);
    w.str(text, KLP_MAX_AUTH_TEXT);
    w.str(discriminator, KLP_MAX_DISCRIMINATOR);
    w.u16(user_id);
    return finish(out_len, KLP_MSG_AUTH_RESULT, w);
}

uint8_t *klp_build_guild_list(size_t *out_len, const klp_guild_entry *entries, int count) {
    // The count field is a u16, hence the limit of 0xFFFF. A null list with a positive count gives
    // -1 and no message.
    int n = list_count(entries, count, 0xFFFF);
    if (!out_len || n < 0) return nullptr;
    // Sized for the worst case. An entry here needs up to 7 bytes plus KLP_MAX_NAME: ID 2, name
    // prefix 2, flags 1, icon 2. Only the bytes actually used end up in the frame.
    size_t cap = 2 + (size_t)n * KLP_LIST_ENTRY_SIZE;
    heap_bytes buf((uint8_t *)malloc(cap));
    if (!buf) return nullptr;
    klp_writer w{buf.get(), cap};
    w.u16((uint16_t)n);
    for (int i = 0; i < n; i++) {
        w.u16(entries[i].id);
        w.str(entries[i].name, KLP_MAX_NAME);
        w.u8(entries[i].flags);
        w.u16(entries[i].icon_id);
    }
    return finish(out_len, KLP_MSG_GUILD_LIST, w);
}

uint8_t *klp_build_channel_list(size_t *out_len, uint16_t guild_id,
                                const klp_channel_entry *entries, int count) {
    int n = list_count(entries, count, 0xFFFF);
    if (!out_len || n < 0) return nullptr;
    // Guild ID and count take the first 4 bytes. This entry is the largest of those sized by
    // KLP_LIST_ENTRY_SIZE, at 8 bytes plus KLP_MAX_NAME, so that constant must not go below this
    // sum.
    size_t cap = 4 + (size_t)n * KLP_LIST_ENTRY_SIZE;
    heap_bytes buf((uint8_t *)malloc(cap));
    if (!buf) return nullptr;
    klp_writer w{buf.get(), cap};
    w.u16(guild_id);
    w.u16((uint16_t)n);
    for (int i = 0; i < n; i++) {
        w.u16(entries[i].id);
        w.u8(entries[i].kind);
        w.str(entries[i].name, KLP_MAX_NAME);
        w.u8(entries[i].flags);
        w.u16(entries[i].parent_id);
    }
    return finish(out_len, KLP_MSG_CHANNEL_LIST, w);
}

uint8_t *klp_build_message_batch(size_t *out_len, uint16_t channel_id,
                                 const klp_message_record *records, int count, int is_history,
                                 int has_more) {
    int n = list_count(records, count, 0xFFFF);
    if (!out_len || n < 0) return nullptr;
    // Five bytes for channel ID, flags and count, then room for full-size records. Short records
    // leave most of the buffer unused, and finish copies only w.used bytes.
    size_t cap = 5 + (size_t)n * KLP_RECORD_MAX;
    heap_bytes buf((uint8_t *)malloc(cap));
    if (!buf) return nullptr;
    klp_writer w{buf.get(), cap};
    // Any nonzero argument counts as true, and both bits may be set together.
    uint8_t flags = (is_history ? KLP_BATCH_HISTORY : 0) | (has_more ? KLP_BATCH_MORE : 0);
    w.u16(channel_id);
    w.u8(flags);
    w.u16((uint16_t)n);
    // Records are encoded straight into the free part of the buffer. One that can't be encoded
    // returns 0 and fails the batch, so the count written above never disagrees with the records
    // behind it.
    for (int i = 0; i < n; i++)
        w.advance(klp_encode_message_record(w.tail(), w.room(), &records[i]));
    return finish(out_len, KLP_MSG_MESSAGE_BATCH, w);
}

uint8_t *klp_build_message_create(size_t *out_len, uint16_t channel_id,
                                  const klp_message_record *record) {
    if (!out_len || !record) return nullptr;
    // klp_encode_message_record already puts KLP_RECORD_MAX bytes on the stack, so this second
    // buffer of that size is taken from the heap.
    heap_bytes buf((uint8_t *)malloc(2 + KLP_RECORD_MAX));
    if (!buf) return nullptr;
    klp_writer w{buf.get(), 2 + KLP_RECORD_MAX};
    w.u16(channel_id);
    // The same record encoding as in a batch, but with no flags or count in front, since exactly
    // one record follows the channel ID.
    w.advance(klp_encode_message_record(w.tail(), w.room(), record));
    return finish(out_len, KLP_MSG_MESSAGE_CREATE, w);
}

uint8_t *klp_build_message_delete(size_t *out_len, uint16_t channel_id, uint16_t message_id) {
    if (!out_len) return nullptr;
    // Exactly two u16 IDs, so there is no spare room for a further field.
    uint8_t buf[4];
    klp_writer w{buf, sizeof buf};
    w.u16(channel_id);
    w.u16(message_id);
    return finish(out_len, KLP_MSG_MESSAGE_DELETE, w);
}

// Carries the new text alone, cut at KLP_MAX_TEXT bytes as in a full record. Author, attachment
// and reply fields are not part of this message.
uint8_t *klp_build_message_update(size_t *out_len, uint16_t channel_id, uint16_t message_id,
                                  const char *text) {
    if (!out_len) return nullptr;
    uint8_t buf[4 + 2 + KLP_MAX_TEXT];
    klp_writer w{buf, sizeof buf};
    w.u16(channel_id);
    w.u16(message_id);
    w.str(text, KLP_MAX_TEXT);
    return finish(out_len, KLP_MSG_MESSAGE_UPDATE, w);
}

// The name is sent as text and not as a short ID, so the receiver needs no user entry to show it.
uint8_t *klp_build_typing_start(size_t *out_len, uint16_t channel_id, const char *name) {
    if (!out_len) return nullptr;
    uint8_t buf[2 + 2 + KLP_MAX_NAME];
    klp_writer w{buf, sizeof buf};
    w.u16(channel_id);
    w.str(name, KLP_MAX_NAME);
    return finish(out_len, KLP_MSG_TYPING_START, w);
}

uint8_t *klp_build_image_data(size_t *out_len, uint16_t image_id, uint8_t kind, uint8_t depth,
                              uint8_t compressed, uint16_t width, uint16_t height,
                              uint16_t row_bytes, const uint8_t *data, uint32_t data_len) {
    // The data length field must describe exactly the bytes that follow.
    if (!out_len || (data_len && !data)) return nullptr;
    // The fixed fields before the data add up to 15 bytes: 2 + 1 + 1 + 1 + 2 + 2 + 2 + 4.
    // KLP_IMAGE_HEADER_SIZE must cover them, or the pixel data no longer fits behind them.
    size_t cap = KLP_IMAGE_HEADER_SIZE + (size_t)data_len;
    heap_bytes buf((uint8_t *)malloc(cap));
    if (!buf) return nullptr;
    klp_writer w{buf.get(), cap};
    w.u16(image_id);
    w.u8(kind);
    w.u8(depth);
    w.u8(compressed);
    w.u16(width);
    w.u16(height);
    w.u16(row_bytes);
    w.u32(data_len);
    // With data_len 0 this adds nothing and doesn't fail, so an image message without data can be
    // built from a null pointer.
    w.bytes(data, data_len);
    return finish(out_len, KLP_MSG_IMAGE_DATA, w);
}

uint8_t *klp_build_status(size_t *out_len, uint8_t stage, uint8_t progress, const char *text) {
    if (!out_len) return nullptr;
    // Stage and progress are one byte each, followed by the length prefix and the text. A null
    // text goes out as an empty string.
    uint8_t buf[2 + 2 + KLP_MAX_STATUS_TEXT];
    klp_writer w{buf, sizeof buf};
    w.u8(stage);
    w.u8(progress);
    w.str(text, KLP_MAX_STATUS_TEXT);
    return finish(out_len, KLP_MSG_STATUS, w);
}

uint8_t *klp_build_error(size_t *out_len, uint8_t code, uint16_t detail, const char *text) {
    if (!out_len) return nullptr;
    // The 3 covers the one-byte code and the two-byte detail.
    uint8_t buf[3 + 2 + KLP_MAX_ERROR_TEXT];
    klp_writer w{buf, sizeof buf};
    w.u8(code);
    w.u16(detail);
    w.str(text, KLP_MAX_ERROR_TEXT);
    return finish(out_len, KLP_MSG_ERROR, w);
}

uint8_t *klp_build_unread_update(size_t *out_len, uint16_t channel_id, uint8_t unread,
                                 uint16_t mention_count) {
    if (!out_len) return nullptr;
    // Channel ID 2, unread 1 and mention count 2 fill the buffer exactly.
    uint8_t buf[5];
    klp_writer w{buf, sizeof buf};
    w.u16(channel_id);
    w.u8(unread);
    w.u16(mention_count);
    return finish(out_len, KLP_MSG_UNREAD_UPDATE, w);
}

uint8_t *klp_build_dm_list(size_t *out_len, const klp_dm_entry *entries, int count) {
    int n = list_count(entries, count, KLP_MAX_DM_ENTRIES);
    if (!out_len || n < 0) return nullptr;
    // Sized for the largest list whatever the count is. It holds because list_count has already
    // clamped n to KLP_MAX_DM_ENTRIES.
    uint8_t buf[2 + KLP_MAX_DM_ENTRIES * KLP_LIST_ENTRY_SIZE];
    klp_writer w{buf, sizeof buf};
    w.u16((uint16_t)n);
    for (int i = 0; i < n; i++) {
        w.u16(entries[i].id);
        w.str(entries[i].name, KLP_MAX_NAME);
        w.u16(entries[i].recipient_id);
        // The flags come last here, after the recipient ID, while a guild entry has them before
        // its icon ID. The two loops are not interchangeable.
        w.u8(entries[i].flags);
    }
    return finish(out_len, KLP_MSG_DM_LIST, w);
}

uint8_t *klp_build_member_list(size_t *out_len, const klp_member_entry *entries, int count) {
    int n = list_count(entries, count, KLP_MAX_MEMBER_ENTRIES);
    if (!out_len || n < 0) return nullptr;
    // n is already clamped to KLP_MAX_MEMBER_ENTRIES, which bounds this allocation however many
    // members the caller passes.
    size_t cap = 2 + (size_t)n * KLP_LIST_ENTRY_SIZE;
    heap_bytes buf((uint8_t *)malloc(cap));
    if (!buf) return nullptr;
    klp_writer w{buf.get(), cap};
    w.u16((uint16_t)n);
    for (int i = 0; i < n; i++) {
        w.u16(entries[i].id);
        w.str(entries[i].name, KLP_MAX_NAME);
        w.u8(entries[i].presence);
        w.u16(entries[i].avatar_id);
    }
    return finish(out_len, KLP_MSG_MEMBER_LIST, w);
}

uint8_t *klp_build_gateway_state(size_t *out_len, uint8_t state) {
    if (!out_len) return nullptr;
    uint8_t buf[1];
    klp_writer w{buf, sizeof buf};
    w.u8(state);
    return finish(out_len, KLP_MSG_GATEWAY_STATE, w);
}

uint8_t *klp_build_pong(size_t *out_len) {
    if (!out_len) return nullptr;
    // This message has no payload. With nothing appended the null buffer is never written, and
    // klp_build_message skips its copy for a null payload, so the frame is the bare header with
    // length 0.
    klp_writer w{nullptr, 0};
    return finish(out_len, KLP_MSG_PONG, w);
}

uint8_t *klp_build_voice_status(size_t *out_len, uint8_t state, uint16_t channel_id,
                                const char *channel_name) {
    if (!out_len) return nullptr;
    // State 1 and channel ID 2, then the prefixed name. A null channel_name is sent as an empty
    // string, so the field is present either way.
    uint8_t buf[3 + 2 + KLP_MAX_NAME];
    klp_writer w{buf, sizeof buf};
    w.u8(state);
    w.u16(channel_id);
    w.str(channel_name, KLP_MAX_NAME);
    return finish(out_len, KLP_MSG_VOICE_STATUS, w);
}

uint8_t *klp_build_voice_members(size_t *out_len, uint16_t channel_id,
                                 const klp_voice_member_entry *entries, int count) {
    int n = list_count(entries, count, KLP_MAX_VOICE_MEMBERS);
    if (!out_len || n < 0) return nullptr;
    // Three bytes for the channel ID and the count, which is one byte here and not two as in the
    // other lists.
    uint8_t buf[3 + KLP_MAX_VOICE_MEMBERS * KLP_LIST_ENTRY_SIZE];
    klp_writer w{buf, sizeof buf};
    w.u16(channel_id);
    // The cast keeps the value only while KLP_MAX_VOICE_MEMBERS is at most 255. A larger limit
    // would need a wider count field on both ends.
    w.u8((uint8_t)n);
    for (int i = 0; i < n; i++) {
        w.u16(entries[i].id);
        w.str(entries[i].name, KLP_MAX_NAME);
        w.u8(entries[i].speaking);
    }
    return finish(out_len, KLP_MSG_VOICE_MEMBERS, w);
}

// Updates one user's speaking state without resending the member list. It carries no channel ID,
// just the user's short ID and the state byte.
uint8_t *klp_build_voice_speaking(size_t *out_len, uint16_t user_id, uint8_t speaking) {
    if (!out_len) return nullptr;
    uint8_t buf[3];
    klp_writer w{buf, sizeof buf};
    w.u16(user_id);
    w.u8(speaking);
    return finish(out_len, KLP_MSG_VOICE_SPEAKING, w);
}

uint8_t *klp_build_voice_error(size_t *out_len, uint8_t code, const char *text) {
    if (!out_len) return nullptr;
    // One code byte, the 2-byte length prefix and the longest text. Longer text is cut to
    // KLP_MAX_VOICE_ERROR_TEXT bytes and doesn't fail the message.
    uint8_t buf[1 + 2 + KLP_MAX_VOICE_ERROR_TEXT];
    klp_writer w{buf, sizeof buf};
    w.u8(code);
    w.str(text, KLP_MAX_VOICE_ERROR_TEXT);
    return finish(out_len, KLP_MSG_VOICE_ERROR, w);
}
