// RTP packets of the voice UDP transport in the aead_xchacha20_poly1305_rtpsize
// mode: the clear header (12 bytes, the CSRCs and, with the extension bit, the
// extension's profile and length words) is the additional data; the
// extension body, the payload and any padding are sealed; the 4-byte nonce
// counter follows the tag.
'use strict';
const { xchacha20poly1305 } = require('@noble/ciphers/chacha');

const MODE = 'aead_xchacha20_poly1305_rtpsize';

function nonceOf(counter4) {
  const nonce = new Uint8Array(24);
  nonce.set(counter4, 0);
  return nonce;
}

// Builds and seals one packet. opts: csrcs (array of u32), extension (bytes
// of the extension body, a multiple of 4), padding (number of pad bytes,
// 1..255; the last one holds the count).
function seal(key, { seq, timestamp, ssrc, payload, nonce, csrcs = [], extension = null, padding = 0 }) {
  const head = Buffer.alloc(12 + 4 * csrcs.length + (extension ? 4 : 0));
  head[0] = 0x80 | (padding ? 0x20 : 0) | (extension ? 0x10 : 0) | csrcs.length;
  head[1] = 0x78;
  head.writeUInt16BE(seq & 0xffff, 2);
  head.writeUInt32BE(timestamp >>> 0, 4);
  head.writeUInt32BE(ssrc >>> 0, 8);
  csrcs.forEach((c, i) => head.writeUInt32BE(c >>> 0, 12 + 4 * i));
  const parts = [];
  if (extension) {
    head.writeUInt16BE(0xbede, 12 + 4 * csrcs.length);
    head.writeUInt16BE(extension.length / 4, 14 + 4 * csrcs.length);
    parts.push(extension);
  }
  parts.push(payload);
  if (padding) {
    const pad = Buffer.alloc(padding);
    pad[padding - 1] = padding;
    parts.push(pad);
  }
  const counter = Buffer.alloc(4);
  counter.writeUInt32BE(nonce >>> 0);
  const sealed = xchacha20poly1305(key, nonceOf(counter), head).encrypt(Buffer.concat(parts));
  return Buffer.concat([head, sealed, counter]);
}

// Opens one packet; null when it is not an RTP packet or does not open.
// Returns the header fields and the payload with the extension body and the
// padding removed.
function open(key, buf) {
  if (buf.length < 12 || buf[0] >> 6 !== 2) return null;
  const cc = buf[0] & 0x0f;
  const hasExt = (buf[0] & 0x10) !== 0;
  const headLen = 12 + 4 * cc + (hasExt ? 4 : 0);
  if (buf.length < headLen + 16 + 4) return null;
  let plain;
  try {
    plain = Buffer.from(xchacha20poly1305(key, nonceOf(buf.subarray(buf.length - 4)), buf.subarray(0, headLen))
      .decrypt(buf.subarray(headLen, buf.length - 4)));
  } catch (e) {
    return null;
  }
  if (hasExt) {
    const words = buf.readUInt16BE(headLen - 2);
    if (4 * words > plain.length) return null;
    plain = plain.subarray(4 * words);
  }
  if (buf[0] & 0x20) {
    const pad = plain.length ? plain[plain.length - 1] : 0;
    if (pad === 0 || pad > plain.length) return null;
    plain = plain.subarray(0, plain.length - pad);
  }
  return {
    seq: buf.readUInt16BE(2),
    timestamp: buf.readUInt32BE(4),
    ssrc: buf.readUInt32BE(8),
    payloadType: buf[1] & 0x7f,
    nonce: buf.readUInt32BE(buf.length - 4),
    payload: plain,
  };
}

module.exports = { MODE, seal, open };
