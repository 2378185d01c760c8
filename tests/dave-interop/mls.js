// The voice gateway's side of DAVE for the harness: the external sender's
// key and credential, external Add/Remove proposals signed as MLS
// PublicMessages, their ProposalRefs, and splitting an op 28 payload into
// the commit MLSMessage and the bare Welcome that follows it.
'use strict';
const crypto = require('crypto');

function varint(n) {
  if (n < 0x40) return Buffer.from([n]);
  if (n < 0x4000) return Buffer.from([0x40 | (n >> 8), n & 0xff]);
  return Buffer.from([0x80 | (n >>> 24), (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff]);
}
const vec = (b) => Buffer.concat([varint(b.length), b]);
const u8 = (v) => Buffer.from([v]);
const u16 = (v) => Buffer.from([v >> 8, v & 0xff]);
const u32 = (v) => { const b = Buffer.alloc(4); b.writeUInt32BE(v); return b; };
const u64 = (v) => { const b = Buffer.alloc(8); b.writeBigUInt64BE(BigInt(v)); return b; };

class Reader {
  constructor(buf) { this.buf = buf; this.pos = 0; }
  need(n) { if (this.pos + n > this.buf.length) throw new Error('truncated MLS data'); }
  u8() { this.need(1); return this.buf[this.pos++]; }
  u16() { this.need(2); const v = this.buf.readUInt16BE(this.pos); this.pos += 2; return v; }
  u32() { this.need(4); const v = this.buf.readUInt32BE(this.pos); this.pos += 4; return v; }
  skip(n) { this.need(n); this.pos += n; }
  varint() {
    const first = this.u8();
    const len = 1 << (first >> 6);
    if (len === 8) throw new Error('bad varint');
    let v = first & 0x3f;
    for (let i = 1; i < len; i++) v = v * 256 + this.u8();
    return v;
  }
  vec() { const n = this.varint(); this.need(n); const b = this.buf.subarray(this.pos, this.pos + n); this.pos += n; return b; }
}

// Skips a LeafNode (RFC 9420 section 7.2).
function skipLeafNode(r) {
  r.vec(); r.vec();                 // encryption and signature keys
  r.u16(); r.vec();                 // basic credential
  for (let i = 0; i < 5; i++) r.vec(); // capabilities
  const source = r.u8();
  if (source === 1) r.skip(16);
  else if (source === 3) r.vec();
  r.vec();                          // extensions
  r.vec();                          // signature
}

// Length of the commit MLSMessage (PublicMessage) at the start of `buf`.
function commitLength(buf) {
  const r = new Reader(buf);
  if (r.u16() !== 1 || r.u16() !== 1) throw new Error('not a PublicMessage');
  r.vec();                          // group_id
  r.skip(8);                        // epoch
  const senderType = r.u8();
  if (senderType !== 1) throw new Error('commit not from a member');
  r.u32();
  r.vec();                          // authenticated_data
  if (r.u8() !== 3) throw new Error('not a commit');
  r.vec();                          // proposals
  if (r.u8() === 1) { skipLeafNode(r); r.vec(); }
  r.vec();                          // signature
  r.vec();                          // confirmation_tag
  r.vec();                          // membership_tag
  return r.pos;
}

function splitCommitWelcome(buf) {
  const n = commitLength(buf);
  return { commit: buf.subarray(0, n), welcome: n < buf.length ? buf.subarray(n) : null };
}

class ExternalSender {
  constructor() {
    const { privateKey, publicKey } = crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' });
    this.privateKey = privateKey;
    const jwk = publicKey.export({ format: 'jwk' });
    this.publicRaw = Buffer.concat([Buffer.from([4]), Buffer.from(jwk.x, 'base64url'), Buffer.from(jwk.y, 'base64url')]);
    this.identity = u64(1n);
  }
  // Op 25 payload: the ExternalSender structure.
  payload() { return Buffer.concat([vec(this.publicRaw), u16(1), vec(this.identity)]); }

  sign(label, content) {
    const signContent = Buffer.concat([vec(Buffer.from('MLS 1.0 ' + label)), vec(content)]);
    return crypto.sign('sha256', signContent, { key: this.privateKey, dsaEncoding: 'der' });
  }

  proposal(groupId, epoch, body) {
    const content = Buffer.concat([vec(groupId), u64(epoch), u8(2), u32(0), vec(Buffer.alloc(0)), u8(2), body]);
    const tbs = Buffer.concat([u16(1), u16(1), content]);
    const sig = this.sign('FramedContentTBS', tbs);
    const message = Buffer.concat([u16(1), u16(1), content, vec(sig)]);
    const authContent = Buffer.concat([u16(1), content, vec(sig)]);
    const ref = crypto.createHash('sha256')
      .update(Buffer.concat([vec(Buffer.from('MLS 1.0 Proposal Reference')), vec(authContent)])).digest();
    return { message, ref };
  }
  add(groupId, epoch, keyPackage) { return this.proposal(groupId, epoch, Buffer.concat([u16(1), keyPackage])); }
  remove(groupId, epoch, leaf) { return this.proposal(groupId, epoch, Buffer.concat([u16(3), u32(leaf)])); }
}

// Op 27 payload without the operation byte: a vector of messages or refs.
const appendPayload = (proposals) => vec(Buffer.concat(proposals.map((p) => p.message)));
const revokePayload = (proposals) => vec(Buffer.concat(proposals.map((p) => vec(p.ref))));

module.exports = { ExternalSender, splitCommitWelcome, appendPayload, revokePayload, u64 };
