// Signals the participants speak and the measurements of what they hear.
// Everything runs at 48 kHz; a frame is 20 ms (960 samples).
'use strict';

const RATE = 48000;
const FRAME = 960;

const dbToAmp = (db) => 32767 * Math.pow(10, db / 20);

// A source of 20 ms mono frames (Int16Array). kind "tone": a sine of `freq`
// Hz at `level_db` dBFS; kind "speech": a voiced, syllable-like signal (a
// gliding pitch with formant-weighted harmonics, switched on and off a few
// times a second), the same sample for sample every time it is started.
function makeSource({ kind = 'tone', freq = 440, level_db = -12 } = {}) {
  const amp = dbToAmp(level_db);
  let n = 0;
  let phase = 0;
  return function next() {
    const out = new Int16Array(FRAME);
    for (let i = 0; i < FRAME; i++, n++) {
      const t = n / RATE;
      let v = 0;
      if (kind === 'tone') {
        v = Math.sin(2 * Math.PI * freq * t);
      } else if (kind === 'speech') {
        const f0 = 130 + 40 * Math.sin(2 * Math.PI * 0.7 * t);
        phase += (2 * Math.PI * f0) / RATE;
        for (let k = 1; k <= 14; k++) {
          const f = k * f0;
          const formant = Math.exp(-(((f - 700) / 250) ** 2)) + 0.6 * Math.exp(-(((f - 1500) / 400) ** 2)) + 0.05;
          v += (formant * Math.sin(k * phase)) / Math.sqrt(k);
        }
        const syllable = Math.sin(2 * Math.PI * 3.1 * t + 0.8 * Math.sin(2 * Math.PI * 0.45 * t));
        v *= 0.45 * Math.max(0, syllable);
      }
      out[i] = Math.max(-32768, Math.min(32767, Math.round(v * amp)));
    }
    return out;
  };
}

// Mono to interleaved stereo, as desktop clients send.
function stereo(mono) {
  const out = new Int16Array(mono.length * 2);
  for (let i = 0; i < mono.length; i++) out[2 * i] = out[2 * i + 1] = mono[i];
  return out;
}

// In-place iterative radix-2 FFT over re/im (length a power of two).
function fft(re, im) {
  const n = re.length;
  for (let i = 1, j = 0; i < n; i++) {
    let bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      [re[i], re[j]] = [re[j], re[i]];
      [im[i], im[j]] = [im[j], im[i]];
    }
  }
  for (let len = 2; len <= n; len <<= 1) {
    const ang = (-2 * Math.PI) / len;
    for (let i = 0; i < n; i += len) {
      for (let k = 0; k < len / 2; k++) {
        const wr = Math.cos(ang * k), wi = Math.sin(ang * k);
        const a = i + k, b = a + len / 2;
        const xr = re[b] * wr - im[b] * wi, xi = re[b] * wi + im[b] * wr;
        re[b] = re[a] - xr; im[b] = im[a] - xi;
        re[a] += xr; im[a] += xi;
      }
    }
  }
}

// Level (RMS in dBFS) and dominant frequency of Int16 samples at `rate`:
// a Hann-windowed FFT over the last power-of-two block, the peak refined by
// parabolic interpolation. Silence reports level -Infinity as null.
function analyse(samples, rate = RATE) {
  if (!samples.length) return { samples: 0, level_db: null, frequency: null };
  let sum = 0;
  for (const s of samples) sum += s * s;
  const rms = Math.sqrt(sum / samples.length);
  const level = rms > 0 ? 20 * Math.log10(rms / 32767) : null;
  let n = 1;
  while (n * 2 <= samples.length && n < 65536) n *= 2;
  const re = new Float64Array(n), im = new Float64Array(n);
  const start = samples.length - n;
  for (let i = 0; i < n; i++) re[i] = samples[start + i] * (0.5 - 0.5 * Math.cos((2 * Math.PI * i) / (n - 1)));
  fft(re, im);
  let best = 1, bestMag = -1;
  const mags = new Float64Array(n / 2);
  for (let k = 1; k < n / 2; k++) {
    mags[k] = Math.hypot(re[k], im[k]);
    if (mags[k] > bestMag) { bestMag = mags[k]; best = k; }
  }
  let offset = 0;
  if (best > 1 && best < n / 2 - 1) {
    const a = Math.log(mags[best - 1] + 1e-12), b = Math.log(mags[best] + 1e-12), c = Math.log(mags[best + 1] + 1e-12);
    const d = a - 2 * b + c;
    if (d !== 0) offset = (0.5 * (a - c)) / d;
  }
  return {
    samples: samples.length,
    level_db: level === null ? null : Math.round(level * 10) / 10,
    frequency: level === null ? null : Math.round(((best + offset) * rate) / n * 10) / 10,
  };
}

// Level in dBFS of the component at `freq` (Goertzel over the block).
function toneLevel(samples, freq, rate = RATE) {
  if (!samples.length) return null;
  const w = (2 * Math.PI * freq) / rate;
  const coeff = 2 * Math.cos(w);
  let s1 = 0, s2 = 0;
  for (let i = 0; i < samples.length; i++) {
    const win = 0.5 - 0.5 * Math.cos((2 * Math.PI * i) / (samples.length - 1));
    const s0 = samples[i] * win + coeff * s1 - s2;
    s2 = s1; s1 = s0;
  }
  const power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  const amp = (2 * Math.sqrt(Math.max(power, 0))) / (samples.length * 0.5);
  return amp > 0 ? Math.round(20 * Math.log10(amp / 32767) * 10) / 10 : null;
}

module.exports = { RATE, FRAME, makeSource, stereo, analyse, toneLevel };
