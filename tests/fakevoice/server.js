// A fake voice server: the voice gateway (v8, TLS WebSocket, JSON text and
// binary DAVE frames), UDP IP discovery and RTP sealed in the
// aead_xchacha20_poly1305_rtpsize mode, and participants that are real DAVE
// group members (@snazzah/davey) speaking and hearing real Opus (opusscript).
// The server also plays the voice gateway's part in DAVE: it is the group's
// external sender, proposes additions and removals, picks the winning commit
// and announces it.
//
// A client whose WebSocket closes keeps its session (SSRC, key, UDP address,
// place in the DAVE group, sequence counter) for a while: the messages meant
// for it meanwhile are numbered and kept, and a Resume (op 7) on a new
// connection gets Resumed (op 9) and then every kept message past its
// seq_ack, byte for byte. Media goes on both ways while it is away: the UDP
// side does not depend on the WebSocket.
//
// Run: node server.js --cert PEM --key PEM [options]; it prints one JSON line
// with its ports and is driven through a small HTTP JSON API on loopback
// (see README.md).
'use strict';
const crypto = require('crypto');
const dgram = require('dgram');
const fs = require('fs');
const http = require('http');
const https = require('https');
const { performance } = require('perf_hooks');
const { WebSocketServer } = require('ws');
const davey = require('@snazzah/davey');
const { ExternalSender, splitCommitWelcome, appendPayload, u64 } = require('../dave-interop/mls');
const { FRAME, RATE, makeSource, stereo, analyse, toneLevel } = require('./audio');
const { Opus } = require('./opus');
const rtp = require('./rtp');

const SILENCE = Buffer.from([0xf8, 0xff, 0xfe]);
const HOST = '127.0.0.1';
const nowMs = () => performance.timeOrigin + performance.now();
const HEARD_FRAMES = 50 * 30; // 30 s of what each participant heard
const TIMING_RECORDS = 3000;
const KEPT_MESSAGES = 1000;         // per client, for replays after a resume

function defaultKnobs() {
  return {
    heartbeat_interval: 13750,
    withhold_hello: false,
    withhold_ready: false,
    withhold_session_description: false,
    withhold_heartbeat_ack: false,
    refuse_upgrade: 0,            // HTTP status answering the upgrade (0: accept)
    refuse_next_upgrades: 0,      // the next N upgrades are refused (refuse_upgrade's status, else 503)
    resume_window_ms: 30000,      // how long a dropped client's session waits for its Resume
    refuse_resume: false,         // every Resume is closed with 4006 (and the session ends)
    resumed_delay_ms: 0,          // Resumed (and the replay) this much after the Resume
    discovery: 'answer',          // 'answer' | 'ignore' | 'short' | 'wrong_type'
    modes: [rtp.MODE],
    dave_version: 1,              // in the Session Description; 0 = passthrough
    committer: 'participant',     // whose commit wins a transition the client takes part in
    corrupt_commits: 0,           // the next N commits/welcomes sent to a client are corrupted
    transition_ready_timeout_ms: 2000,
    commit_timeout_ms: 3000,
    loss: 0,                      // share of media packets to the client dropped
    reorder: 0,                   // share held back and sent after the next one
    jitter_ms: 0,                 // each packet delayed by a random 0..jitter_ms
    seed: 1,
    csrcs: 0,                     // CSRCs in each participant packet
    extension: false,             // a one-byte header extension in each packet
    padding: 0,                   // RTP padding bytes in each packet
    token: null,                  // when set, Identify must carry it (else close 4004)
    ready_udp_port: 0,            // the UDP port Ready names (0: its own), for a path in between
  };
}

function mulberry32(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const endsWithMarker = (b) => b.length >= 2 && b[b.length - 1] === 0xfa && b[b.length - 2] === 0xfa;

// Encoded frames of a signal, made once and looped (tones of whole-number
// frequencies repeat every second, the speech-like signal every 10 s), so
// that many participants cost no encoding time.
const encodedCache = new Map();
function encodedSignal(signal) {
  const key = JSON.stringify(signal);
  let entry = encodedCache.get(key);
  if (!entry) {
    const frames = signal.kind === 'speech' ? 500 : 50;
    const enc = new Opus(RATE, 2);
    const next = makeSource(signal);
    entry = { pcm: [], opus: [] };
    for (let i = 0; i < frames; i++) {
      const pcm = next();
      entry.pcm.push(pcm);
      entry.opus.push(enc.encode(stereo(pcm), FRAME));
    }
    encodedCache.set(key, entry);
  }
  return entry;
}

class Participant {
  constructor(server, { user_id, ssrc, signal }) {
    this.server = server;
    this.userId = user_id;
    this.ssrc = ssrc;
    this.signal = signal || null;   // null: silent
    this.frameIndex = 0;
    this.silenceLeft = 0;
    this.seq = Math.floor(Math.random() * 65536);
    this.timestamp = Math.floor(Math.random() * 2 ** 32);
    this.sent = [];                 // {seq, t} per media packet
    this.burstStart = null;
    this.said = [];                 // source PCM frames of the current burst
    this.heard = [];                // {t, pcm|null} per frame from a client
    this.stats = { frames: 0, dave_frames: 0, plain_frames: 0, silence_frames: 0, decrypt_failures: 0, lost: 0 };
    this.dave = null;
    this.keyPackage = null;
  }

  startDave() {
    const s = this.server;
    if (this.dave) this.dave.reinit(1, this.userId, s.channelId);
    else this.dave = new davey.DAVESession(1, this.userId, s.channelId);
    this.dave.setExternalSender(s.sender.payload());
    this.keyPackage = this.dave.getSerializedKeyPackage();
  }

  speak(signal) {
    this.signal = signal;
    this.frameIndex = 0;
    this.burstStart = null;
    this.said = [];
    this.silenceLeft = 0;
    this.server.sendSpeaking(this, 1);
  }

  stopSpeaking() {
    if (this.signal) this.silenceLeft = 5;
    this.signal = null;
  }

  // The next 20 ms frame to send, or null.
  nextFrame() {
    if (this.signal) {
      const entry = encodedSignal(this.signal);
      const i = this.frameIndex++ % entry.opus.length;
      this.said.push(entry.pcm[i]);
      if (this.said.length > HEARD_FRAMES) this.said.shift();
      const s = this.server;
      if (s.daveVersion > 0 && this.dave && this.dave.ready) return this.dave.encryptOpus(entry.opus[i]);
      return entry.opus[i];
    }
    if (this.silenceLeft > 0) {
      this.silenceLeft--;
      return SILENCE;
    }
    return null;
  }

  // One media frame from a client: decrypt it as this member, then record
  // the decoded PCM the client's stream gave (decoded once per stream).
  receive(client, payload, t) {
    this.stats.frames++;
    if (payload.equals(SILENCE)) {
      this.stats.silence_frames++;
      return SILENCE;
    }
    if (endsWithMarker(payload)) {
      try {
        if (!this.dave || !this.dave.ready) throw new Error('not in the group');
        const plain = this.dave.decrypt(client.userId, davey.MediaType.AUDIO, payload);
        this.stats.dave_frames++;
        return plain;
      } catch (e) {
        this.stats.decrypt_failures++;
        return null;
      }
    }
    if (this.server.daveVersion === 0 || !this.dave || !this.dave.ready) {
      this.stats.plain_frames++;
      return payload;
    }
    this.stats.decrypt_failures++;   // a plain frame while the call is end-to-end encrypted
    return null;
  }

  recordHeard(t, pcm) {
    this.heard.push({ t, pcm });
    if (this.heard.length > HEARD_FRAMES) this.heard.shift();
  }

  heardPcm(ms) {
    const frames = this.heard.slice(-Math.max(1, Math.round(ms / 20)));
    const out = new Int16Array(frames.length * FRAME);
    frames.forEach((f, i) => f.pcm && out.set(f.pcm, i * FRAME));
    return out;
  }

  describe() {
    return {
      user_id: this.userId, ssrc: this.ssrc, signal: this.signal,
      speaking: !!this.signal, dave_ready: !!(this.dave && this.dave.ready),
      dave_epoch: this.dave ? Number(this.dave.epoch || 0) : null, stats: this.stats,
    };
  }
}

// One client's session with the voice gateway. It starts as one WebSocket
// connection; once Ready was sent it is a session that outlives its
// connection for the resume window, and a Resume on a new connection moves
// that connection into it (the new connection's own record goes away).
class ClientConn {
  constructor(server, ws, id, path) {
    this.server = server;
    this.ws = ws;
    this.id = id;
    this.path = path;
    this.connId = id;               // the connection it is on now (the id it got when it connected)
    this.connections = [{ id, path, t: nowMs(), closed: null, resumed: false }];
    this.userId = null;
    this.identify = null;
    this.ssrc = server.nextClientSsrc();
    this.udp = null;                // {address, port} learned by IP discovery
    this.selected = null;
    this.secretKey = null;
    this.seq = 0;
    this.nonce = 0;
    this.log = [];                  // {t, dir, op, d?, len?, binary?}
    this.speaking = [];             // the client's op 5 messages with their time
    this.received = [];             // {seq, t, len} per media packet from it
    this.sentMedia = [];            // {t, packet} per datagram sent to it, for replays
    this.keyPackage = null;
    this.keyPackages = 0;
    this.invalidCommits = [];       // transition IDs of its op 31
    this.inGroup = false;
    this.externalSenderSent = false;
    this.waiters = [];              // {test(msg), resolve}
    this.decoder = new Opus(RATE, 1);
    this.lastSeq = null;
    this.closed = null;             // {code, t} while its connection is closed
    this.held = null;
    this.rand = mulberry32(server.knobs.seed + id);
    this.session = false;           // Ready was sent: a drop keeps it for a resume
    this.gone = null;               // {t, reason}: no longer in the call, no resume
    this.awayTimer = null;
    this.resuming = null;           // {seqAck, timer} from an accepted Resume to Resumed
    this.kept = [];                 // {seq, op, binary, data} the sequenced messages, as sent
    this.identifies = 0;
    this.commits = 0;
    this.resumes = 0;
  }

  // Messages go on the wire only then; the sequenced ones are kept anyway.
  get live() { return !this.closed && !this.resuming && this.ws.readyState === 1; }

  sendJson(op, d, sequenced = true) {
    const msg = { op, d };
    if (sequenced) msg.seq = ++this.seq;
    const text = JSON.stringify(msg);
    // Hello, heartbeat acknowledgements and Resumed belong to the connection.
    const now = sequenced ? this.live : this.ws.readyState === 1;
    // The transport key stays out of the log, which /clients shows.
    const logged = op === 4 && d && d.secret_key ? { ...d, secret_key: '<hidden>' } : d;
    this.log.push({ t: nowMs(), dir: 'out', op, d: logged, seq: msg.seq, conn: this.connId, held: !now || undefined });
    if (sequenced) this.keep(msg.seq, op, false, text);
    if (now) this.ws.send(text);
  }

  sendBinary(op, payload) {
    const head = Buffer.alloc(3);
    const seq = ++this.seq;
    head.writeUInt16BE(seq & 0xffff, 0);
    head[2] = op;
    const frame = Buffer.concat([head, payload]);
    const now = this.live;
    this.log.push({ t: nowMs(), dir: 'out', op, binary: true, len: payload.length, seq, conn: this.connId, held: !now || undefined });
    this.keep(seq, op, true, frame);
    if (now) this.ws.send(frame);
  }

  keep(seq, op, binary, data) {
    this.kept.push({ seq, op, binary, data });
    if (this.kept.length > KEPT_MESSAGES) this.kept.shift();
  }

  // Resolves with the first later message for which test() holds, or null
  // after `ms`.
  waitFor(test, ms) {
    return new Promise((resolve) => {
      const w = { test, resolve };
      const timer = setTimeout(() => { this.waiters = this.waiters.filter((x) => x !== w); resolve(null); }, ms);
      w.resolve = (m) => { clearTimeout(timer); resolve(m); };
      this.waiters.push(w);
    });
  }

  notify(msg) {
    for (const w of [...this.waiters]) {
      if (w.test(msg)) {
        this.waiters = this.waiters.filter((x) => x !== w);
        w.resolve(msg);
      }
    }
  }

  describe() {
    return {
      id: this.id, path: this.path, user_id: this.userId, identify: this.identify, ssrc: this.ssrc,
      udp: this.udp, select_protocol: this.selected, closed: this.closed,
      away: !!(this.closed && !this.gone), resuming: !!this.resuming, gone: this.gone,
      connections: this.connections, seq: this.seq, identifies: this.identifies,
      resumes: this.resumes, commits: this.commits,
      in_group: this.inGroup, key_packages: this.keyPackages, invalid_commits: this.invalidCommits,
      speaking: this.speaking, packets_received: this.received.length,
      log: this.log.map((e) => ({
        t: e.t, dir: e.dir, op: e.op, binary: !!e.binary, len: e.len, d: e.d, seq: e.seq, conn: e.conn, held: e.held,
      })),
    };
  }
}

class FakeVoiceServer {
  constructor({ cert, key, channelId = '1234567890123456789', guildId = '200000000000000000', verbose = false }) {
    this.cert = cert;
    this.key = key;
    this.channelId = channelId;
    this.guildId = guildId;
    this.verbose = verbose;
    this.knobs = defaultKnobs();
    this.participants = [];
    this.clients = [];
    this.sender = new ExternalSender();
    this.groupId = u64(BigInt(channelId));
    this.group = { formed: false, epoch: 0, leaves: [] };  // leaves: the member (participant or client) per leaf
    this.daveVersion = this.knobs.dave_version;
    this.chain = Promise.resolve();
    this.events = [];               // what the gateway did, for tests: {t, what, ...}
    this.nextSsrc = 7276;
    this.nextClientId = 1;
    this.rand = mulberry32(this.knobs.seed);
  }

  log(...args) { if (this.verbose) console.error('[fakevoice]', ...args); }
  event(what, extra = {}) { this.events.push({ t: nowMs(), what, ...extra }); this.log(what, JSON.stringify(extra)); }
  // Whatever a client sends, the server goes on; the failure is an event.
  guarded(what, fn) {
    try {
      fn();
    } catch (e) {
      this.event(`${what} handling failed`, { error: e.message });
    }
  }

  nextClientSsrc() { const s = this.nextSsrc; this.nextSsrc += 3; return s; }

  // ------------------------------------------------------------------ lifecycle

  async start({ port = 0, udpPort = 0, controlPort = 0 } = {}) {
    this.https = https.createServer({ cert: fs.readFileSync(this.cert), key: fs.readFileSync(this.key) });
    this.wss = new WebSocketServer({ noServer: true, maxPayload: 1 << 20 });
    this.https.on('upgrade', (req, socket, head) => {
      const k = this.knobs;
      if (k.refuse_upgrade || k.refuse_next_upgrades > 0) {
        const status = k.refuse_upgrade || 503;
        if (k.refuse_next_upgrades > 0) k.refuse_next_upgrades--;
        this.event('upgrade refused', { status });
        socket.end(`HTTP/1.1 ${status} Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`);
        return;
      }
      this.wss.handleUpgrade(req, socket, head, (ws) => this.onConnection(ws, req));
    });
    await new Promise((r) => this.https.listen(port, HOST, r));
    this.udp = dgram.createSocket('udp4');
    this.udp.on('message', (msg, rinfo) => this.guarded('datagram', () => this.onDatagram(msg, rinfo)));
    await new Promise((r) => this.udp.bind(udpPort, HOST, r));
    this.control = http.createServer((req, res) => this.onControl(req, res));
    await new Promise((r) => this.control.listen(controlPort, HOST, r));
    this.wsPort = this.https.address().port;
    this.udpPort = this.udp.address().port;
    this.controlPort = this.control.address().port;
    this.tickStart = performance.now();
    this.ticks = 0;
    this.scheduleTick();
    return this;
  }

  stop() {
    clearTimeout(this.tickTimer);
    for (const c of this.clients) {
      clearTimeout(c.awayTimer);
      if (c.resuming) clearTimeout(c.resuming.timer);
      c.ws.terminate();
    }
    this.https.close();
    this.udp.close();
    this.control.close();
  }

  scheduleTick() {
    const due = this.tickStart + (this.ticks + 1) * 20;
    this.tickTimer = setTimeout(() => {
      this.ticks++;
      this.tick();
      this.scheduleTick();
    }, Math.max(0, due - performance.now()));
  }

  // ------------------------------------------------------------------ participants

  addParticipant({ user_id, signal } = {}) {
    const n = this.participants.length + 1;
    const p = new Participant(this, {
      user_id: user_id || String(500000000000000000n + BigInt(n)), ssrc: 20000 + n * 10, signal: null,
    });
    this.participants.push(p);
    p.startDave();
    this.event('participant joined', { user_id: p.userId });
    for (const c of this.readyClients()) c.sendJson(11, { user_ids: [p.userId] });
    if (signal) p.speak(signal);
    this.enqueue(() => this.admit(p));
    return p;
  }

  removeParticipant(p) {
    this.participants = this.participants.filter((x) => x !== p);
    p.signal = null;
    this.event('participant left', { user_id: p.userId });
    for (const c of this.readyClients()) c.sendJson(13, { user_id: p.userId });
    this.enqueue(() => this.expel(p));
  }

  findParticipant(id) {
    return this.participants.find((p) => p.userId === id || String(p.ssrc) === id);
  }

  sendSpeaking(p, speaking) {
    for (const c of this.readyClients()) c.sendJson(5, { user_id: p.userId, ssrc: p.ssrc, speaking });
  }

  // ------------------------------------------------------------------ the voice gateway

  // Clients in the call, connected or away: what is meant for them is sent
  // or kept for their resume.
  readyClients() { return this.clients.filter((c) => c.secretKey && !c.gone); }

  onConnection(ws, req) {
    const c = new ClientConn(this, ws, this.nextClientId++, req.url);
    // A Resume moves the connection into the session it resumes: the
    // handlers follow ws.owner, and a connection replaced by another is ignored.
    ws.owner = c;
    this.clients.push(c);
    this.event('client connected', { client: c.id, path: req.url });
    ws.on('message', (data, isBinary) => this.guarded('message', () => {
      if (ws.owner.ws === ws) this.onMessage(ws.owner, data, isBinary);
    }));
    ws.on('close', (code) => { if (ws.owner.ws === ws) this.onClose(ws.owner, code); });
    ws.on('error', () => {});
    if (!this.knobs.withhold_hello) {
      c.sendJson(8, { v: 8, heartbeat_interval: this.knobs.heartbeat_interval }, false);
    }
  }

  onClose(c, code) {
    c.closed = { code, t: nowMs() };
    c.connections[c.connections.length - 1].closed = c.closed;
    if (c.resuming) {
      clearTimeout(c.resuming.timer);
      c.resuming = null;
    }
    this.event('client closed', { client: c.id, code, last_seq: c.seq });
    if (c.gone) return;
    const window = this.knobs.resume_window_ms;
    if (!c.session || !(window > 0)) {
      this.endSession(c, c.session ? 'closed' : 'closed before Ready');
      return;
    }
    clearTimeout(c.awayTimer);
    c.awayTimer = setTimeout(() => this.endSession(c, 'resume window ran out'), window);
  }

  // The client leaves the call for good: out of the group, no resume.
  endSession(c, reason) {
    if (c.gone) return;
    clearTimeout(c.awayTimer);
    c.gone = { t: nowMs(), reason };
    if (c.session) this.event('session ended', { client: c.id, reason });
    if (c.inGroup && this.daveVersion > 0) this.enqueue(() => this.expel(c));
  }

  close(code, reason = '') {
    for (const c of this.clients) if (c.live) c.ws.close(code, reason);
    this.event('closed clients', { code });
  }

  // Ends one client's connection mid-call: a close frame with `code`, or
  // (drop) the TCP connection torn down without one, with a reset when asked.
  closeClient(c, { code, reason, drop, reset }) {
    if (c.ws.readyState !== 1) throw new Error(`client ${c.id} is not connected`);
    if (!drop) {
      this.event('closing client', { client: c.id, code: code || 1000 });
      c.ws.close(code || 1000, reason || '');
      return;
    }
    this.event('dropping client', { client: c.id, reset: !!reset });
    const raw = c.ws._socket && c.ws._socket._parent;
    if (reset && raw && raw.resetAndDestroy) raw.resetAndDestroy();
    c.ws.terminate();
  }

  onMessage(c, data, isBinary) {
    const t = nowMs();
    if (isBinary) {
      const buf = Buffer.from(data);
      if (!buf.length) return;
      const op = buf[0], payload = buf.subarray(1);
      const entry = { t, dir: 'in', op, binary: true, len: payload.length, conn: c.connId };
      c.log.push(entry);
      c.notify(entry);
      if (op === 26) {
        c.keyPackage = Buffer.from(payload);
        c.keyPackages++;
        this.enqueue(() => this.admit(c));
      } else if (op === 28) {
        c.commits++;
        entry.payload = Buffer.from(payload);
        c.notify({ ...entry, commit: true });
      }
      return;
    }
    let msg;
    try {
      msg = JSON.parse(data.toString());
    } catch (e) {
      c.log.push({ t, dir: 'in', op: null, d: String(data).slice(0, 200) });
      return;
    }
    const op = msg && msg.op, d = msg && msg.d;
    // The token stays out of the log the tests print.
    const logged = (op === 0 || op === 7) && d && typeof d === 'object'
      ? { ...d, token: d.token === undefined ? undefined : '<token>' } : d;
    c.log.push({ t, dir: 'in', op, d: logged, conn: c.connId });
    c.notify({ t, op, d });
    if (op === 0) this.onIdentify(c, d);
    else if (op === 7) this.onResume(c, d);
    else if (op === 1) this.onSelectProtocol(c, d);
    else if (op === 3) {
      if (!this.knobs.withhold_heartbeat_ack) c.sendJson(6, { t: d && d.t }, false);
    } else if (op === 5) c.speaking.push({ t, ...(d || {}) });
    else if (op === 31) {
      // Its fresh key package follows; the old one is spent.
      c.keyPackage = null;
      c.invalidCommits.push(d && d.transition_id);
      this.event('invalid commit reported', { client: c.id, transition_id: d && d.transition_id });
      this.enqueue(() => this.recover(c));
    }
  }

  onIdentify(c, d) {
    if (!d || typeof d !== 'object') return;
    c.identifies++;
    c.identify = { ...d };
    c.token = d.token;
    delete c.identify.token;
    c.identify.token_present = typeof d.token === 'string' && d.token.length > 0;
    c.userId = String(d.user_id || '');
    if (this.knobs.token !== null && d.token !== this.knobs.token) {
      c.ws.close(4004, 'Authentication failed');
      return;
    }
    // A new Identify from the same user ends the session it left behind.
    for (const old of this.clients) {
      if (old !== c && old.closed && old.session && old.userId === c.userId
          && old.identify.server_id === d.server_id) this.endSession(old, 'identified again');
    }
    if (this.knobs.withhold_ready) return;
    c.session = true;
    c.sendJson(2, {
      streams: [{ type: 'video', ssrc: c.ssrc + 1, rtx_ssrc: c.ssrc + 2, rid: '100', quality: 100, active: false }],
      ssrc: c.ssrc, ip: HOST, port: this.knobs.ready_udp_port || this.udpPort, modes: this.knobs.modes, experiments: ['fixed_keyframe_interval'],
    });
  }

  // Op 7 on a new connection `p`: the session named by server_id and
  // session_id takes the connection over, if the token matches and the
  // session is still kept. Refusals close with 4006.
  onResume(p, d) {
    const refuse = (reason, s, code = 4006) => {
      this.event('resume refused', { client: p.id, session: s ? s.id : null, reason });
      p.ws.close(code, code === 4006 ? 'Session is no longer valid' : 'Already authenticated');
    };
    if (p.identify) return refuse('already identified', null, 4005);
    if (!d || typeof d !== 'object') return refuse('no payload');
    const s = [...this.clients].reverse().find((x) => x !== p && x.session
      && x.identify.server_id === d.server_id && x.identify.session_id === d.session_id);
    if (!s) return refuse('unknown session');
    if (s.gone) return refuse(`session ended (${s.gone.reason})`, s);
    if (d.token !== s.token) return refuse('wrong token', s);
    if (this.knobs.refuse_resume) {
      if (s.closed) this.endSession(s, 'resume refused');
      return refuse('refuse_resume', s);
    }
    const seqAck = d.seq_ack;
    if (!Number.isInteger(seqAck) || seqAck < -1) return refuse('no seq_ack', s);
    if (seqAck > s.seq) return refuse(`seq_ack ${seqAck} is past the last message (${s.seq})`, s);
    if (s.kept.length && s.kept[0].seq > seqAck + 1) return refuse('the messages after seq_ack are no longer kept', s);

    clearTimeout(s.awayTimer);
    if (s.resuming) clearTimeout(s.resuming.timer);
    const old = s.ws, t = nowMs();
    if (old.readyState !== 3) {
      // Not closed yet (its close still under way, or a second attempt): replaced.
      s.connections[s.connections.length - 1].closed = { code: null, t, replaced: true };
      old.terminate();
    }
    this.clients = this.clients.filter((x) => x !== p);
    s.log.push(...p.log);
    s.ws = p.ws;
    p.ws.owner = s;
    s.connId = p.id;
    s.connections.push({ id: p.id, path: p.path, t: p.connections[0].t, closed: null, resumed: true });
    s.closed = null;
    s.resuming = { seqAck, timer: null };
    this.event('resume', {
      client: s.id, connection: p.id, seq_ack: seqAck, replayed: s.kept.filter((m) => m.seq > seqAck).length,
    });
    const delay = this.knobs.resumed_delay_ms;
    if (delay > 0) s.resuming.timer = setTimeout(() => this.guarded('resume', () => this.answerResume(s)), delay);
    else this.answerResume(s);
  }

  // Resumed, then everything kept past the client's seq_ack, in order and as
  // first sent: the service's order, and the one @discordjs/voice needs (it
  // drops binary DAVE messages until Resumed has put it back in Ready).
  answerResume(s) {
    const { seqAck } = s.resuming;
    s.resuming = null;
    s.sendJson(9, null, false);
    const replay = s.kept.filter((m) => m.seq > seqAck);
    const t = nowMs();
    for (const m of replay) {
      s.ws.send(m.data);
      s.log.push({ t, dir: 'replay', op: m.op, seq: m.seq, binary: m.binary || undefined, len: m.data.length, conn: s.connId });
    }
    s.resumes++;
    this.event('resumed', {
      client: s.id, connection: s.connId, seq_ack: seqAck, replayed: replay.length,
      identifies: s.identifies, key_packages: s.keyPackages, commits: s.commits,
    });
  }

  onSelectProtocol(c, d) {
    c.selected = d;
    const mode = d && d.data && d.data.mode;
    if (mode !== rtp.MODE) {
      c.ws.close(4016, 'Unknown encryption mode');
      return;
    }
    if (this.knobs.withhold_session_description) return;
    c.secretKey = crypto.randomBytes(32);
    const others = [...this.participants.map((p) => p.userId),
      ...this.clients.filter((x) => x !== c && x.userId && !x.gone).map((x) => x.userId)];
    c.sendJson(11, { user_ids: others });
    c.sendJson(4, {
      audio_codec: 'opus', media_session_id: crypto.randomBytes(16).toString('hex'), mode,
      secret_key: [...c.secretKey], video_codec: 'H264', secure_frames_version: 0,
      dave_protocol_version: this.daveVersion,
    });
    if (this.daveVersion > 0) {
      c.sendBinary(25, this.sender.payload());
      c.externalSenderSent = true;
    }
    for (const p of this.participants) if (p.signal) c.sendJson(5, { user_id: p.userId, ssrc: p.ssrc, speaking: 1 });
    this.enqueue(() => this.admit(c));
  }

  // ------------------------------------------------------------------ DAVE group

  enqueue(fn) {
    this.chain = this.chain.then(fn).catch((e) => this.event('group operation failed', { error: e.message }));
    return this.chain;
  }

  // Members that can take part in the group now.
  candidates() {
    return [...this.participants, ...this.clients.filter((c) => c.live && c.keyPackage && c.externalSenderSent)];
  }

  recognized() {
    return [...this.participants.map((p) => p.userId), ...this.clients.filter((c) => c.userId && !c.gone).map((c) => c.userId)];
  }

  isClient(m) { return m instanceof ClientConn; }
  nameOf(m) { return this.isClient(m) ? `client ${m.id}` : `participant ${m.userId}`; }

  // Adds a member that is not yet in the group: forms the group when there is
  // none and two members can make one, else proposes its addition.
  async admit(m) {
    if (this.daveVersion === 0 || this.group.leaves.includes(m)) return;
    if (this.isClient(m) && (!m.keyPackage || !m.externalSenderSent || m.gone)) return;
    if (!this.isClient(m) && !this.participants.includes(m)) return;
    if (!this.group.formed) {
      if (this.candidates().length >= 2) await this.formGroup();
      return;
    }
    const p = this.sender.add(this.groupId, this.group.epoch, m.keyPackage);
    await this.transition([p], { joiners: [m] });
  }

  async expel(m) {
    const leaf = this.group.leaves.indexOf(m);
    if (m.inGroup !== undefined) m.inGroup = false;
    if (leaf < 0 || !this.group.formed) return;
    const p = this.sender.remove(this.groupId, this.group.epoch, leaf);
    await this.transition([p], { removed: [m] });
  }

  // A client reported a commit or welcome it could not process: it leaves
  // the group and is added again once its fresh key package arrives.
  async recover(c) {
    await this.expel(c);
    if (c.keyPackage) await this.admit(c);
  }

  // Sends proposals to one member and returns its commit (and welcome). A
  // client that is away gets them kept for its replay and is not waited for.
  async propose(m, payload) {
    if (!this.isClient(m)) {
      const r = m.dave.processProposals(0, payload, this.recognized());
      return r.commit ? (r.welcome ? Buffer.concat([r.commit, r.welcome]) : r.commit) : null;
    }
    if (!m.live) {
      m.sendBinary(27, Buffer.concat([Buffer.from([0]), payload]));
      return null;
    }
    const answer = m.waitFor((x) => x.commit, this.knobs.commit_timeout_ms);
    m.sendBinary(27, Buffer.concat([Buffer.from([0]), payload]));
    const msg = await answer;
    return msg ? msg.payload : null;
  }

  pickWinner(outs) {
    const entries = [...outs.entries()].filter(([, out]) => out);
    if (!entries.length) throw new Error('no member committed');
    const clientEntry = entries.find(([m]) => this.isClient(m));
    if (this.knobs.committer === 'client' && clientEntry) return clientEntry;
    return entries.find(([m]) => !this.isClient(m)) || entries[0];
  }

  corrupt(buf) {
    if (this.knobs.corrupt_commits <= 0) return buf;
    this.knobs.corrupt_commits--;
    const bad = Buffer.from(buf);
    bad[bad.length - 10] ^= 0x55;
    this.event('corrupted a commit for a client');
    return bad;
  }

  newTransitionId() { return 1 + Math.floor(this.rand() * 65534); }

  // Tells every client what the transition means for it, waits for their
  // Transition Ready and executes the transition.
  async announce(tid, commit, welcome, members, joiners) {
    const clients = [];
    for (const m of members) {
      if (!this.isClient(m)) {
        if (!joiners.includes(m)) m.dave.processCommit(commit);
        continue;
      }
      clients.push(m);
      if (joiners.includes(m)) continue;
      const head = Buffer.alloc(2);
      head.writeUInt16BE(tid);
      m.sendBinary(29, this.corrupt(Buffer.concat([head, commit])));
      m.inGroup = true;
    }
    for (const j of joiners) {
      if (!this.isClient(j)) {
        j.dave.processWelcome(welcome);
        continue;
      }
      const head = Buffer.alloc(2);
      head.writeUInt16BE(tid);
      j.sendBinary(30, this.corrupt(Buffer.concat([head, welcome])));
      j.inGroup = true;
      if (!clients.includes(j)) clients.push(j);
    }
    await this.executeTransition(tid, clients);
  }

  async executeTransition(tid, clients) {
    await Promise.all(clients.filter((c) => c.live).map((c) => c.waitFor(
      (x) => (x.op === 23 && x.d && x.d.transition_id === tid) || x.op === 31,
      this.knobs.transition_ready_timeout_ms)));
    for (const c of this.readyClients()) c.sendJson(22, { transition_id: tid });
    this.event('transition executed', { transition_id: tid, epoch: this.group.epoch });
  }

  async formGroup() {
    const members = this.candidates();
    const proposalsFor = (m) => members.filter((x) => x !== m).map((x) => {
      const p = this.sender.add(this.groupId, 0, x.keyPackage);
      p.member = x;
      return p;
    });
    const outs = new Map();
    await Promise.all(members.map(async (m) => outs.set(m, await this.propose(m, appendPayload(proposalsFor(m))))));
    const [winner, out] = this.pickWinner(outs);
    const { commit, welcome } = splitCommitWelcome(out);
    this.group = { formed: true, epoch: 1, leaves: [winner, ...proposalsFor(winner).map((p) => p.member)] };
    const tid = this.newTransitionId();
    this.event('group formed', { committer: this.nameOf(winner), members: members.length, transition_id: tid });
    const joiners = members.filter((m) => m !== winner);
    await this.announce(tid, commit, welcome, [winner], joiners);
  }

  // One transition of the formed group: the current members get the
  // proposals, the winner's commit is announced to them and the joiners get
  // its welcome.
  async transition(proposals, { joiners = [], removed = [] }) {
    const payload = appendPayload(proposals);
    const targets = this.group.leaves.filter((m) => m && !removed.includes(m) && (!this.isClient(m) || !m.gone));
    if (!targets.length) {
      this.group = { formed: false, epoch: 0, leaves: [] };
      if (joiners.length) await this.admit(joiners[0]);
      return;
    }
    const outs = new Map();
    await Promise.all(targets.map(async (m) => outs.set(m, await this.propose(m, payload))));
    const [winner, out] = this.pickWinner(outs);
    const { commit, welcome } = splitCommitWelcome(out);
    for (const m of removed) this.group.leaves[this.group.leaves.indexOf(m)] = null;
    while (this.group.leaves.length && this.group.leaves[this.group.leaves.length - 1] === null) this.group.leaves.pop();
    for (const j of joiners) {
      const free = this.group.leaves.indexOf(null);
      if (free >= 0) this.group.leaves[free] = j; else this.group.leaves.push(j);
    }
    this.group.epoch++;
    const tid = this.newTransitionId();
    this.event(joiners.length ? 'member added' : 'member removed', {
      member: this.nameOf(joiners[0] || removed[0]), committer: this.nameOf(winner), epoch: this.group.epoch, transition_id: tid,
    });
    await this.announce(tid, commit, welcome, targets, joiners);
  }

  // The call moves to another voice channel (the group ID is the channel's):
  // the participants start a new group there.
  async setChannel(channelId, guildId) {
    if (channelId === this.channelId) return;
    this.channelId = channelId;
    if (guildId) this.guildId = guildId;
    this.groupId = u64(BigInt(channelId));
    this.group = { formed: false, epoch: 0, leaves: [] };
    for (const p of this.participants) p.startDave();
    this.event('channel set', { channel_id: channelId });
    for (const p of this.participants) await this.admit(p);
  }

  // Op 24: every member starts over and a new group is formed.
  async prepareEpoch() {
    this.group = { formed: false, epoch: 0, leaves: [] };
    for (const c of this.readyClients()) {
      c.keyPackage = null;
      c.inGroup = false;
      c.sendJson(24, { protocol_version: 1, epoch: 1 });
    }
    for (const p of this.participants) p.startDave();
    this.event('prepare epoch');
    const clients = this.readyClients();
    await Promise.all(clients.map((c) => (c.keyPackage || !c.live ? null : c.waitFor((x) => x.op === 26, this.knobs.commit_timeout_ms))));
    // Each key package schedules an admission of its own; those find the group formed.
    if (this.candidates().length >= 2) await this.formGroup();
  }

  // Op 21 to protocol version 0: from the executed transition on, media is
  // sent without end-to-end encryption.
  async downgrade() {
    const tid = this.newTransitionId();
    const clients = this.readyClients();
    for (const c of clients) c.sendJson(21, { protocol_version: 0, transition_id: tid });
    await Promise.all(clients.filter((c) => c.live).map((c) => c.waitFor((x) => x.op === 23 && x.d && x.d.transition_id === tid, this.knobs.transition_ready_timeout_ms)));
    for (const c of clients) c.sendJson(22, { transition_id: tid });
    this.daveVersion = 0;
    this.event('downgraded', { transition_id: tid });
  }

  // ------------------------------------------------------------------ UDP

  onDatagram(msg, rinfo) {
    const t = nowMs();
    if (msg.length === 74 && msg.readUInt16BE(0) === 1) {
      const ssrc = msg.readUInt32BE(4);
      const c = this.clients.find((x) => x.ssrc === ssrc && !x.gone);
      this.event('ip discovery', { ssrc, known: !!c, answer: this.knobs.discovery });
      if (!c) return;
      c.udp = { address: rinfo.address, port: rinfo.port };
      if (this.knobs.discovery === 'ignore') return;
      const out = Buffer.alloc(this.knobs.discovery === 'short' ? 40 : 74);
      out.writeUInt16BE(this.knobs.discovery === 'wrong_type' ? 3 : 2, 0);
      out.writeUInt16BE(70, 2);
      out.writeUInt32BE(ssrc, 4);
      if (out.length === 74) {
        out.write(rinfo.address, 8, 'latin1');
        out.writeUInt16BE(rinfo.port, 72);
      }
      this.udp.send(out, rinfo.port, rinfo.address);
      return;
    }
    if (msg.length < 12) return;  // keepalives
    const ssrc = msg.readUInt32BE(8);
    const c = this.clients.find((x) => x.ssrc === ssrc && x.secretKey);
    if (!c) return;
    const pkt = rtp.open(c.secretKey, msg);
    if (!pkt) {
      this.event('packet did not open', { client: c.id, len: msg.length });
      return;
    }
    c.udp = { address: rinfo.address, port: rinfo.port };
    c.received.push({
      seq: pkt.seq, t, len: msg.length, nonce: pkt.nonce, timestamp: pkt.timestamp,
      silence: pkt.payload.equals(SILENCE),
    });
    if (c.received.length > TIMING_RECORDS) c.received.shift();
    this.hear(c, pkt, t);
  }

  // Every participant decrypts the frame as a group member; the stream is
  // decoded once from the first plaintext, and lost packets (gaps in the
  // sequence) count as silence.
  hear(c, pkt, t) {
    let gap = 0;
    if (c.lastSeq !== null) gap = ((pkt.seq - c.lastSeq) & 0xffff) - 1;
    if (gap < 0 || gap > 50) gap = 0;
    if (c.lastSeq !== null && ((pkt.seq - c.lastSeq) & 0xffff) > 0x8000) return;  // late packet
    c.lastSeq = pkt.seq;
    const plains = this.participants.map((p) => p.receive(c, pkt.payload, t));
    const plain = plains.find((x) => x && !x.equals(SILENCE));
    let pcm = null;
    if (plain) {
      try { pcm = c.decoder.decode(plain); } catch (e) { pcm = null; }
    }
    this.participants.forEach((p, i) => {
      for (let g = 0; g < gap; g++) { p.stats.lost++; p.recordHeard(t, null); }
      const ok = plains[i] && !plains[i].equals(SILENCE);
      p.recordHeard(t, ok ? pcm : null);
    });
  }

  // One 20 ms step: every participant with something to say sends a frame
  // to every client.
  tick() {
    const clients = this.clients.filter((c) => c.secretKey && c.udp && !c.gone);
    for (const p of this.participants) {
      const frame = p.nextFrame();
      if (!frame) continue;
      p.seq = (p.seq + 1) & 0xffff;
      p.timestamp = (p.timestamp + FRAME) >>> 0;
      const t = nowMs();
      if (p.burstStart === null && !frame.equals(SILENCE)) p.burstStart = t;
      p.sent.push({ seq: p.seq, t });
      if (p.sent.length > TIMING_RECORDS) p.sent.shift();
      const k = this.knobs;
      const csrcs = Array.from({ length: k.csrcs }, (_, i) => 90000 + i);
      const extension = k.extension ? Buffer.from([0x10, 0xff, 0x00, 0x00]) : null;
      for (const c of clients) {
        const packet = rtp.seal(c.secretKey, {
          seq: p.seq, timestamp: p.timestamp, ssrc: p.ssrc, payload: frame, nonce: c.nonce++,
          csrcs, extension, padding: k.padding,
        });
        this.deliver(c, packet);
      }
    }
  }

  deliver(c, packet) {
    const k = this.knobs;
    const send = (b) => {
      c.sentMedia.push({ t: nowMs(), packet: b });
      if (c.sentMedia.length > TIMING_RECORDS) c.sentMedia.shift();
      this.udp.send(b, c.udp.port, c.udp.address);
    };
    if (k.loss && c.rand() < k.loss) return;
    if (c.held) {
      const held = c.held;
      c.held = null;
      this.later(c, () => { send(packet); send(held); });
      return;
    }
    if (k.reorder && c.rand() < k.reorder) {
      c.held = packet;
      return;
    }
    this.later(c, () => send(packet));
  }

  later(c, fn) {
    if (!this.knobs.jitter_ms) return fn();
    setTimeout(fn, c.rand() * this.knobs.jitter_ms);
  }

  // ------------------------------------------------------------------ control API

  state() {
    return {
      channel_id: this.channelId, guild_id: this.guildId, dave_version: this.daveVersion,
      group: {
        formed: this.group.formed, epoch: this.group.epoch,
        leaves: this.group.leaves.map((m) => (m ? this.nameOf(m) : null)),
      },
      knobs: this.knobs, participants: this.participants.map((p) => p.describe()),
      clients: this.clients.map((c) => c.describe()), events: this.events,
    };
  }

  async onControl(req, res) {
    let body = '';
    for await (const chunk of req) body += chunk;
    const reply = (status, obj) => {
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(obj));
    };
    try {
      const args = body ? JSON.parse(body) : {};
      const url = new URL(req.url, 'http://x');
      const q = Object.fromEntries(url.searchParams);
      const out = await this.route(req.method, url.pathname.split('/').filter(Boolean), args, q);
      if (out === undefined) reply(404, { error: 'no such request' });
      else reply(200, out);
    } catch (e) {
      reply(400, { error: e.message });
    }
  }

  async route(method, parts, args, q) {
    const [a, b, c] = parts;
    if (method === 'GET' && a === 'state') return this.state();
    if (method === 'POST' && a === 'knobs') {
      for (const [k, v] of Object.entries(args)) {
        if (!(k in this.knobs)) throw new Error(`unknown knob ${k}`);
        this.knobs[k] = v;
      }
      if ('dave_version' in args) this.daveVersion = args.dave_version;
      if ('seed' in args) this.rand = mulberry32(args.seed);
      return this.knobs;
    }
    if (method === 'POST' && a === 'channel') {
      await this.enqueue(() => this.setChannel(String(args.channel_id), args.guild_id && String(args.guild_id)));
      return { channel_id: this.channelId, guild_id: this.guildId };
    }
    if (method === 'POST' && a === 'inject') {
      // Raw traffic for the client's bad-input handling: a text message, a
      // binary frame (sent as given, sequence number included) or a datagram.
      const targets = this.clients.filter((x) => x.live);
      for (const x of targets) {
        if (args.text !== undefined) x.ws.send(String(args.text));
        if (args.binary !== undefined) x.ws.send(Buffer.from(args.binary, 'base64'));
        if (args.udp !== undefined && x.udp) this.udp.send(Buffer.from(args.udp, 'base64'), x.udp.port, x.udp.address);
        // Empty ping frames written straight to the socket, in one write.
        if (args.pings) x.ws._socket.write(Buffer.alloc(2 * args.pings, Buffer.from([0x89, 0x00])));
      }
      return { clients: targets.length };
    }
    if (method === 'POST' && a === 'close') {
      this.close(args.code || 1000, args.reason || '');
      return {};
    }
    if (method === 'POST' && a === 'dave') {
      if (b === 'prepare_epoch') await this.enqueue(() => this.prepareEpoch());
      else if (b === 'downgrade') await this.enqueue(() => this.downgrade());
      else return undefined;
      return this.state().group;
    }
    if (method === 'POST' && a === 'settle') {
      await this.chain;
      return this.state().group;
    }
    if (a === 'clients' && !b && method === 'GET') return this.clients.map((x) => x.describe());
    if (a === 'clients' && b && c === 'seal' && method === 'POST') {
      const cl = this.clients.find((x) => String(x.id) === b);
      if (!cl || !cl.secretKey) return undefined;
      const packet = rtp.seal(cl.secretKey, {
        seq: args.seq || 0, timestamp: args.timestamp || 0,
        ssrc: args.ssrc || (this.participants[0] ? this.participants[0].ssrc : 1),
        payload: Buffer.from(args.payload || '', 'base64'),
        nonce: args.nonce === undefined || args.nonce === null ? cl.nonce++ : args.nonce,
        csrcs: Array.from({ length: args.csrcs || 0 }, (_, i) => 90000 + i),
        extension: args.extension ? Buffer.from([0x10, 0xff, 0x00, 0x00]) : null, padding: args.padding || 0,
      });
      return { packet: packet.toString('base64') };
    }
    if (a === 'clients' && b && c === 'replay' && method === 'POST') {
      // The datagrams sent to the client from `ms` to `skip_ms` ago, sent
      // again with their first spacing, from the server's own socket or a
      // stranger's.
      const cl = this.clients.find((x) => String(x.id) === b);
      if (!cl || !cl.udp) return undefined;
      const now = nowMs();
      const since = now - (args.ms || 1000);
      const until = now - (args.skip_ms || 0);
      const packets = cl.sentMedia.filter((x) => x.t >= since && x.t <= until);
      let sock = this.udp;
      if (args.from === 'stranger') {
        sock = dgram.createSocket('udp4');
        await new Promise((r) => sock.bind(0, HOST, r));
      }
      const t0 = packets.length ? packets[0].t : 0;
      const { address, port } = cl.udp;
      packets.forEach((x, i) => setTimeout(() => {
        sock.send(x.packet, port, address);
        if (i === packets.length - 1 && sock !== this.udp) setTimeout(() => sock.close(), 100);
      }, x.t - t0));
      return { packets: packets.length, ms: packets.length ? packets[packets.length - 1].t - t0 : 0 };
    }
    if (a === 'clients' && b && (c === 'close' || c === 'drop') && method === 'POST') {
      const cl = this.clients.find((x) => String(x.id) === b);
      if (!cl) return undefined;
      this.closeClient(cl, { code: args.code, reason: args.reason, drop: c === 'drop', reset: args.reset });
      return {};
    }
    if (a === 'clients' && b && c === 'secret_key') {
      // Kept out of /clients so that a failing test never prints it.
      const cl = this.clients.find((x) => String(x.id) === b);
      return cl && cl.secretKey ? { secret_key: cl.secretKey.toString('hex') } : undefined;
    }
    if (a === 'clients' && b && c === 'timing') {
      const cl = this.clients.find((x) => String(x.id) === b);
      return cl ? cl.received : undefined;
    }
    if (a !== 'participants') return undefined;
    if (method === 'POST' && !b) {
      const count = args.count || 1;
      const made = [];
      for (let i = 0; i < count; i++) made.push(this.addParticipant(count === 1 ? args : { signal: args.signal }));
      return made.map((p) => p.describe());
    }
    if (method === 'GET' && !b) return this.participants.map((p) => p.describe());
    const p = this.findParticipant(b);
    if (!p) return undefined;
    if (method === 'DELETE' && !c) { this.removeParticipant(p); return {}; }
    if (method === 'POST' && c === 'speak') {
      p.speak({ kind: args.kind || 'tone', freq: args.freq || 440, level_db: args.level_db === undefined ? -12 : args.level_db });
      return p.describe();
    }
    if (method === 'POST' && c === 'silence') { p.stopSpeaking(); return p.describe(); }
    if (method === 'GET' && c === 'heard') {
      const pcm = p.heardPcm(Number(q.ms || 1000));
      const out = { ...analyse(pcm), stats: p.stats, frames: p.heard.length };
      if (q.tone) out.tone_level_db = toneLevel(pcm, Number(q.tone));
      if (q.pcm) out.pcm = Buffer.from(pcm.buffer).toString('base64');
      return out;
    }
    if (method === 'GET' && c === 'said') {
      const frames = p.said.slice(-Math.max(1, Math.round(Number(q.ms || 1000) / 20)));
      const pcm = new Int16Array(frames.length * FRAME);
      frames.forEach((f, i) => pcm.set(f, i * FRAME));
      return { rate: RATE, pcm: Buffer.from(pcm.buffer).toString('base64') };
    }
    if (method === 'GET' && c === 'timing') return { burst_start: p.burstStart, sent: p.sent };
    return undefined;
  }
}

function parseArgs(argv) {
  const opts = { port: 0, udpPort: 0, controlPort: 0, participants: 1, dave: 1, speak: null, verbose: false };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i], v = () => argv[++i];
    if (a === '--cert') opts.cert = v();
    else if (a === '--key') opts.key = v();
    else if (a === '--port') opts.port = Number(v());
    else if (a === '--udp-port') opts.udpPort = Number(v());
    else if (a === '--control-port') opts.controlPort = Number(v());
    else if (a === '--participants') opts.participants = Number(v());
    else if (a === '--dave') opts.dave = Number(v());
    else if (a === '--speak') opts.speak = v();
    else if (a === '--channel') opts.channelId = v();
    else if (a === '--guild') opts.guildId = v();
    else if (a === '--verbose') opts.verbose = true;
    else throw new Error(`unknown option ${a}`);
  }
  if (!opts.cert || !opts.key) throw new Error('usage: server.js --cert PEM --key PEM [--port N] [--udp-port N] '
    + '[--control-port N] [--participants N] [--dave 0|1] [--speak tone:HZ|speech] [--channel ID] [--guild ID] [--verbose]');
  return opts;
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const server = new FakeVoiceServer(opts);
  server.knobs.dave_version = server.daveVersion = opts.dave;
  await server.start(opts);
  for (let i = 0; i < opts.participants; i++) {
    let signal = null;
    if (i === 0 && opts.speak) {
      signal = opts.speak === 'speech' ? { kind: 'speech', level_db: -12 }
        : { kind: 'tone', freq: Number(opts.speak.split(':')[1] || 440), level_db: -12 };
    }
    server.addParticipant({ signal });
  }
  await server.chain;
  console.log(JSON.stringify({
    endpoint: `${HOST}:${server.wsPort}`, ws_port: server.wsPort, udp_port: server.udpPort,
    control_port: server.controlPort, channel_id: server.channelId, guild_id: server.guildId,
  }));
  const stop = () => { server.stop(); process.exit(0); };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  // Ends with the process that started it.
  process.stdin.on('end', stop);
  process.stdin.resume();
}

if (require.main === module) {
  main().catch((e) => {
    console.error('fakevoice:', e.message);
    process.exit(2);
  });
}

module.exports = { FakeVoiceServer, defaultKnobs };
