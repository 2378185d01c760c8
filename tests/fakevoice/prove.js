// Proves the fake voice server with a real client before anything trusts it:
// @discordjs/voice joins it, takes part in DAVE with the participants, hears
// a participant's tone and is heard by them, through members joining and
// leaving, a new epoch, a corrupted commit it must recover from, packets with
// a header extension and padding, dropped gateway connections it resumes
// (a close with 4015, a torn-down connection while a member joins,
// heartbeats no longer answered), a refused resume, and a downgrade to
// passthrough.
//
// Usage (run.sh does this): NODE_EXTRA_CA_CERTS=CA node prove.js --cert PEM --key PEM
'use strict';
const assert = require('assert');
const path = require('path');
const http = require('http');
const readline = require('readline');
const { spawn } = require('child_process');
const { Readable } = require('stream');
const voice = require('@discordjs/voice');
const { FRAME, RATE, makeSource, stereo, analyse } = require('./audio');
const { Opus } = require('./opus');

const GUILD = '200000000000000000';
const CHANNEL = '300000000000000002';
const ME = '100000000000000001';
const FREQ_TOLERANCE = 15;

for (const banned of ['sodium-native', 'libsodium-wrappers']) {
  assert.throws(() => require.resolve(banned), `${banned} must stay out of the tree`);
}

const arg = (name) => process.argv[process.argv.indexOf(name) + 1];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function startFake() {
  const child = spawn(process.execPath, [path.join(__dirname, 'server.js'), '--cert', arg('--cert'), '--key', arg('--key'),
    '--participants', '2', '--channel', CHANNEL, '--guild', GUILD, '--speak', 'tone:660'],
  { stdio: ['pipe', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once('line', (l) => resolve({ child, info: JSON.parse(l) }));
    child.once('exit', (code) => reject(new Error(`fake voice server exited with ${code}`)));
  });
}

function control(port, method, route, body) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: route, headers: { 'Content-Type': 'application/json' } }, (res) => {
      let text = '';
      res.on('data', (d) => (text += d));
      res.on('end', () => (res.statusCode === 200 ? resolve(JSON.parse(text)) : reject(new Error(`${method} ${route}: ${text}`))));
    });
    req.on('error', reject);
    req.end(body ? JSON.stringify(body) : undefined);
  });
}

// Polls `fn` until it returns something true, for at most `ms`.
async function eventually(what, fn, ms = 10000) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    last = await fn();
    if (last) return last;
    await sleep(100);
  }
  throw new Error(`timed out: ${what}`);
}

// What the client plays: a tone whose frequency can change.
class ClientTone {
  constructor(freq) {
    this.encoder = new Opus(RATE, 2);
    this.setFreq(freq);
  }
  setFreq(freq) { this.freq = freq; this.next = makeSource({ kind: 'tone', freq, level_db: -12 }); }
  stream() {
    const tone = this;
    return new Readable({
      objectMode: true,
      read() { this.push(tone.frame()); },
    });
  }
  frame() { return this.encoder.encode(stereo(this.next()), FRAME); }
}

// What the client hears from one user: its receive stream decoded.
class Listener {
  constructor(connection, userId) {
    this.decoder = new Opus(RATE, 1);
    this.frames = [];
    connection.receiver.subscribe(userId).on('data', (opus) => {
      try {
        this.frames.push(this.decoder.decode(opus));
      } catch (e) { /* not Opus: shows as missing audio */ }
    });
  }
  mark() { this.from = this.frames.length; }
  // Analysis of what arrived since mark().
  since() {
    const frames = this.frames.slice(this.from || 0);
    const out = new Int16Array(frames.reduce((n, f) => n + f.length, 0));
    let at = 0;
    for (const f of frames) { out.set(f, at); at += f.length; }
    return { frames: frames.length, ...analyse(out.slice(-RATE)) };
  }
}

async function main() {
  const { child, info } = await startFake();
  const ctl = (m, r, b) => control(info.control_port, m, r, b);
  const debug = [];
  let connection;
  try {
    const participants = await ctl('GET', '/participants');
    const [p1, p2] = participants.map((p) => p.user_id);

    const adapterCreator = (methods) => ({
      sendPayload(payload) {
        if (payload.op === 4 && payload.d.channel_id) {
          setImmediate(() => {
            methods.onVoiceStateUpdate({ guild_id: GUILD, channel_id: CHANNEL, user_id: ME, session_id: 'fake-session', self_deaf: false, self_mute: false });
            methods.onVoiceServerUpdate({ guild_id: GUILD, token: 'fake-voice-token', endpoint: info.endpoint });
          });
        }
        return true;
      },
      destroy() {},
    });
    connection = voice.joinVoiceChannel({ channelId: CHANNEL, guildId: GUILD, adapterCreator, selfDeaf: false, selfMute: false, debug: true });
    // Its debug lines carry the token and the transport key: kept out.
    connection.on('debug', (m) => debug.push(m.replace(/"(secretKey|secret_key)":(\{[^}]*\}|\[[^\]]*\])/g, '"$1":"<hidden>"')
      .replace(/"token":"[^"]*"/g, '"token":"<hidden>"')));
    connection.on('error', (e) => debug.push(`error: ${e.message}`));
    await voice.entersState(connection, voice.VoiceConnectionStatus.Ready, 15000);
    const fromP1 = new Listener(connection, p1);

    // The client is welcomed into the participants' group and hears p1.
    await eventually('the client is in the DAVE group', async () => (await ctl('GET', '/clients'))[0].in_group);
    await eventually('the DAVE session of the client is ready', () => connection.state.networking.state.dave?.session?.ready);
    fromP1.mark();
    await eventually('the client hears p1 at 660 Hz', () => {
      const h = fromP1.since();
      return h.frames >= 50 && Math.abs(h.frequency - 660) < FREQ_TOLERANCE && h;
    });
    const identify = (await ctl('GET', '/clients'))[0].identify;
    assert.deepStrictEqual([identify.server_id, identify.user_id, identify.session_id, identify.token_present, identify.max_dave_protocol_version],
      [GUILD, ME, 'fake-session', true, 1], 'Identify as the client sent it');

    // The client plays a tone: both participants hear it, decrypted as members.
    const tone = new ClientTone(1000);
    const player = voice.createAudioPlayer({ behaviors: { noSubscriber: voice.NoSubscriberBehavior.Play } });
    connection.subscribe(player);
    player.play(voice.createAudioResource(tone.stream(), { inputType: voice.StreamType.Opus }));

    async function bothWays(note, listeners, freq, talker) {
      await sleep(300);
      for (const [userId, listener] of listeners) {
        listener.mark();
        await eventually(`${note}: client hears ${userId} at ${freq[userId]} Hz`, () => {
          const h = listener.since();
          return h.frames >= 50 && Math.abs(h.frequency - freq[userId]) < FREQ_TOLERANCE && h;
        }, 15000);
      }
      for (const userId of talker) {
        await eventually(`${note}: ${userId} hears the client at ${tone.freq} Hz`, async () => {
          const h = await ctl('GET', `/participants/${userId}/heard?ms=1000`);
          return h.frequency !== null && Math.abs(h.frequency - tone.freq) < FREQ_TOLERANCE && h.level_db > -30 && h;
        }, 15000);
      }
      console.log(`ok: ${note}`);
    }
    await bothWays('welcomed into the group', [[p1, fromP1]], { [p1]: 660 }, [p1, p2]);
    const clientSpeaking = (await ctl('GET', '/clients'))[0].speaking;
    assert.ok(clientSpeaking.some((s) => s.speaking === 1), 'the client announced Speaking');

    // A member joins mid-call and the client's commit wins.
    await ctl('POST', '/knobs', { committer: 'client' });
    const [p3] = (await ctl('POST', '/participants', { signal: { kind: 'tone', freq: 440, level_db: -12 } })).map((p) => p.user_id);
    const fromP3 = new Listener(connection, p3);
    const afterJoin = await ctl('POST', '/settle');
    assert.strictEqual(afterJoin.leaves.length, 4, 'four members after the join');
    const events = (await ctl('GET', '/state')).events;
    assert.ok(events.some((e) => e.what === 'member added' && e.committer === 'client 1'), 'the client committed the addition');
    tone.setFreq(1200);
    await bothWays('member joined, client committed', [[p1, fromP1], [p3, fromP3]], { [p1]: 660, [p3]: 440 }, [p2, p3]);

    // A member leaves; the removal's commit comes from the client again.
    await ctl('DELETE', `/participants/${p1}`);
    await ctl('POST', '/settle');
    tone.setFreq(900);
    await bothWays('member left', [[p3, fromP3]], { [p3]: 440 }, [p2, p3]);

    // A new epoch: everyone starts over and forms a new group.
    await ctl('POST', '/knobs', { committer: 'participant' });
    await ctl('POST', '/dave/prepare_epoch');
    await ctl('POST', '/settle');
    tone.setFreq(700);
    await bothWays('new epoch', [[p3, fromP3]], { [p3]: 440 }, [p2, p3]);

    // A corrupted commit: the client reports it (op 31), sends a new key
    // package and is added again.
    await ctl('POST', '/knobs', { corrupt_commits: 1 });
    await ctl('POST', '/participants', {});
    await eventually('the client reported the invalid commit', async () => (await ctl('GET', '/clients'))[0].invalid_commits.length === 1);
    await eventually('the client is back in the group', async () => {
      await ctl('POST', '/settle');
      const c = (await ctl('GET', '/clients'))[0];
      return c.in_group && c.key_packages >= 3 && c;
    });
    tone.setFreq(1300);
    await bothWays('recovered from a corrupted commit', [[p3, fromP3]], { [p3]: 440 }, [p2, p3]);

    // Packets with a header extension and padding still carry the audio.
    await ctl('POST', '/knobs', { extension: true, padding: 7 });
    await ctl('POST', `/participants/${p3}/speak`, { freq: 520 });
    await bothWays('header extension and padding', [[p3, fromP3]], { [p3]: 520 }, [p2]);
    await ctl('POST', '/knobs', { extension: false, padding: 0 });

    // Dropped connections, resumed: the same session (SSRC, key, UDP socket,
    // DAVE group) goes on with no new Identify, key package or DAVE session.
    const eventsSince = async (what, since) => (await ctl('GET', '/state')).events.slice(since).filter((e) => e.what === what);
    const firstSince = async (what, since) => (await eventsSince(what, since))[0];
    const mark = async () => (await ctl('GET', '/state')).events.length;
    const me = async () => (await ctl('GET', '/clients')).find((c) => c.id === 1);
    const networking = connection.state.networking;
    const daveSession = networking.state.dave;
    async function resumed(note, since, closeCode) {
      const closed = await eventually(`${note}: the connection closed`, () => firstSince('client closed', since));
      assert.strictEqual(closed.code, closeCode, `${note}: close code`);
      const done = await eventually(`${note}: resumed`, () => firstSince('resumed', since));
      const [asked] = await eventsSince('resume', since);
      assert.strictEqual(asked.seq_ack, closed.last_seq, `${note}: seq_ack is the last message sent before the drop`);
      assert.ok(!(await eventsSince('client connected', since)).some((e) => e.client !== asked.connection), `${note}: one new connection`);
      await eventually(`${note}: the client is ready again`, () => networking.state.code === 4 && connection.state.status === 'ready');
      assert.strictEqual(connection.state.networking, networking, `${note}: the same networking, no new join`);
      assert.strictEqual(networking.state.dave, daveSession, `${note}: the same DAVE session`);
      return done;
    }
    const start = await me();
    const counts = (c) => [c.identifies, c.key_packages, c.ssrc];
    // From the next connection on, heartbeats every 500 ms: withheld
    // acknowledgements below then end the connection within two seconds.
    await ctl('POST', '/knobs', { heartbeat_interval: 500 });

    // The voice server closes with 4015: Resume, Resumed, nothing missed.
    let since = await mark();
    await ctl('POST', '/clients/1/close', { code: 4015, reason: 'Voice server crashed' });
    let done = await resumed('close 4015', since, 4015);
    assert.strictEqual(done.replayed, 0, 'nothing to replay after 4015');
    assert.strictEqual(done.commits, start.commits, 'no commit after the resume');
    assert.deepStrictEqual(counts(await me()), counts(start), 'no new Identify or key package after 4015');
    tone.setFreq(1100);
    await bothWays('resumed after close 4015', [[p3, fromP3]], { [p3]: 520 }, [p2, p3]);

    // The connection is torn down (no close frame) and a member joins before
    // the client is back: Resumed waits 1.5 s, so the join's messages (op 11,
    // op 5, the proposals, the announced commit, the execution) are kept and
    // replayed after Resumed. The client answers the replayed proposals with a
    // commit and takes the participants' winning commit from the replay.
    await ctl('POST', '/knobs', { resumed_delay_ms: 1500 });
    since = await mark();
    await ctl('POST', '/clients/1/drop');
    await eventually('the dropped client asks to resume', () => firstSince('resume', since));
    const [p4] = (await ctl('POST', '/participants', { signal: { kind: 'tone', freq: 350, level_db: -12 } })).map((p) => p.user_id);
    const fromP4 = new Listener(connection, p4);
    await ctl('POST', '/settle');
    assert.ok((await me()).resuming, 'the join was over before Resumed (a slow machine?)');
    done = await resumed('dropped connection', since, 1006);
    await ctl('POST', '/knobs', { resumed_delay_ms: 0 });
    const replay = (await me()).log.filter((e) => e.dir === 'replay' && e.conn === done.connection);
    assert.deepStrictEqual(replay.map((e) => e.op), [11, 5, 27, 29, 22], 'the replay: the join and its transition');
    assert.strictEqual(done.replayed, 5);
    const afterDrop = await eventually('the client commits to the replayed proposals', async () => {
      const c = await me();
      return c.commits === start.commits + 1 && c.log.some((e) => e.dir === 'in' && e.op === 23 && e.t > done.t) && c;
    });
    assert.deepStrictEqual(counts(afterDrop), counts(start), 'no new Identify or key package after the drop');
    tone.setFreq(950);
    await bothWays('resumed after a drop, a member joined meanwhile', [[p3, fromP3], [p4, fromP4]], { [p3]: 520, [p4]: 350 }, [p2, p4]);

    // Heartbeats go unanswered: the client gives up on the connection itself
    // (a close without a code) and resumes.
    since = await mark();
    await ctl('POST', '/knobs', { withhold_heartbeat_ack: true });
    await eventually('the client closes after unanswered heartbeats', () => firstSince('client closed', since), 5000);
    await ctl('POST', '/knobs', { withhold_heartbeat_ack: false });
    await resumed('unanswered heartbeats', since, 1005);
    assert.deepStrictEqual(counts(await me()), counts(start), 'no new Identify or key package after the heartbeats');
    tone.setFreq(1250);
    await bothWays('resumed after unanswered heartbeats', [[p4, fromP4]], { [p4]: 350 }, [p2, p4]);

    // A refused resume (4006): @discordjs/voice joins afresh (Identify, key
    // package, welcomed into the group), and the old session leaves the group.
    await ctl('POST', '/knobs', { refuse_resume: true });
    since = await mark();
    await ctl('POST', '/clients/1/close', { code: 4015 });
    await eventually('the resume is refused', () => firstSince('resume refused', since));
    await ctl('POST', '/knobs', { refuse_resume: false });
    const fresh = await eventually('the client joins afresh', async () => {
      const c = (await ctl('GET', '/clients')).find((x) => x.id !== 1 && x.identifies === 1 && x.in_group);
      return c && connection.state.status === 'ready' && c;
    }, 15000);
    assert.strictEqual((await me()).gone.reason, 'resume refused');
    await eventually('the old session leaves the group', async () => (await eventsSince('member removed', since)).some((e) => e.member === 'client 1'));
    assert.notStrictEqual(connection.state.networking, networking, 'a new join after the refusal');
    tone.setFreq(1050);
    await bothWays('joined afresh after a refused resume', [[p4, fromP4]], { [p4]: 350 }, [p2, p4]);
    console.log(`ok: client ${fresh.id} replaced the refused session`);

    // Downgrade to passthrough: plain frames both ways.
    await ctl('POST', '/dave/downgrade');
    tone.setFreq(800);
    await bothWays('downgraded to passthrough', [[p3, fromP3]], { [p3]: 520 }, [p2, p3]);
    const plain = await ctl('GET', `/participants/${p2}/heard?ms=200`);
    assert.ok(plain.stats.plain_frames > 0, 'participants got plain frames after the downgrade');

    const heard = await ctl('GET', `/participants/${p2}/heard?ms=1000`);
    assert.ok(heard.stats.dave_frames > 100, `end-to-end encrypted frames were heard (${heard.stats.dave_frames})`);
    console.log('fake voice server proven with @discordjs/voice');
  } catch (e) {
    console.error('FAILED:', e.message);
    console.error(debug.slice(-40).join('\n'));
    try { console.error(JSON.stringify((await ctl('GET', '/state')).events.slice(-20), null, 1)); } catch (e2) { /* fake gone */ }
    process.exitCode = 1;
  } finally {
    if (connection) connection.destroy();
    child.kill('SIGTERM');
  }
}

main().then(() => setTimeout(() => process.exit(), 200));
