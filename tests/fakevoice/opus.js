// Opus encoder and decoder on opusscript's WebAssembly build. opusscript's
// own wrapper places its 16-bit buffers at twice the address it allocated
// (a typed-array index taken for a byte address), so with several instances
// they overwrite each other's codec state; this wrapper allocates what it
// uses. The native handler exchanges samples one byte per 16-bit cell, as
// that wrapper does.
'use strict';
const native = require('opusscript/build/opusscript_native_wasm.js')();

const MAX_FRAME = 2880;
const MAX_PACKET = 3828;
const AUDIO = 2049;

// A 16-bit cell view of `cells` cells at a fresh allocation (the heap can
// grow and move, so views are taken anew for each call).
function cells(ptr, count) {
  return native.HEAPU16.subarray(ptr / 2, ptr / 2 + count);
}

function alloc(bytes) {
  const ptr = native._malloc(bytes + 2);
  return ptr % 2 ? ptr + 1 : ptr;
}

class Opus {
  constructor(rate, channels) {
    this.channels = channels;
    this.handler = new native.OpusScriptHandler(rate, channels, AUDIO);
    this.pcmCells = MAX_FRAME * channels * 2;
    this.pcm = alloc(2 * this.pcmCells);
    this.packet = alloc(2 * MAX_PACKET);
    this.out = alloc(2 * MAX_PACKET);
  }

  // Int16Array of interleaved samples → one Opus packet.
  encode(samples, frameSize) {
    const bytes = new Uint8Array(samples.buffer, samples.byteOffset, samples.byteLength);
    cells(this.pcm, bytes.length).set(bytes);
    const n = this.handler._encode(this.pcm, bytes.length, this.out, frameSize);
    if (n < 0) throw new Error(`Opus encode error ${n}`);
    return Buffer.from(native.HEAPU8.subarray(this.out, this.out + n));
  }

  // One Opus packet → Int16Array of interleaved samples.
  decode(packet) {
    if (packet.length > MAX_PACKET) throw new Error('Opus packet too long');
    native.HEAPU8.set(packet, this.packet);
    const n = this.handler._decode(this.packet, packet.length, this.pcm);
    if (n < 0) throw new Error(`Opus decode error ${n}`);
    const bytes = Uint8Array.from(cells(this.pcm, n * this.channels * 2));
    return new Int16Array(bytes.buffer);
  }
}

module.exports = { Opus };
