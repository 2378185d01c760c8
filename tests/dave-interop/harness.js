// Interoperation harness: plays the voice gateway for mixed DAVE groups of
// members backed by libvldave (through the vldave_peer program) and members
// of an independent implementation (@snazzah/davey), and checks that they
// agree on every epoch and decrypt each other's frames.
//
// Usage: node harness.js BUILD_DIR
'use strict';
const path = require('path');
const { spawn } = require('child_process');
const readline = require('readline');
const crypto = require('crypto');
const assert = require('assert');
const davey = require('@snazzah/davey');
const { ExternalSender, splitCommitWelcome, appendPayload, revokePayload, u64 } = require('./mls');

const buildDir = process.argv[2] || path.join(__dirname, '..', '..', 'build');
const peerPath = path.join(buildDir, 'src', 'vldave', 'vldave_peer');
const CHANNEL = '1234567890123456789';
const SILENCE = Buffer.from([0xf8, 0xff, 0xfe]);
const hex = (b) => (b && b.length ? Buffer.from(b).toString('hex') : '-');
const unhex = (s) => (s === '-' ? Buffer.alloc(0) : Buffer.from(s, 'hex'));
const opus = (n) => crypto.randomBytes(n);

// With DAVE_SEED_DIR set, real messages of the run are kept as fuzzing seeds.
let seedCount = 0;
function seed(target, buf) {
  const dir = process.env.DAVE_SEED_DIR;
  if (!dir || !buf || seedCount > 400) return;
  const fs = require('fs');
  fs.mkdirSync(path.join(dir, target), { recursive: true });
  fs.writeFileSync(path.join(dir, target, `seed-${seedCount++}`), buf);
}

// --- members ----------------------------------------------------------------------

class OurMember {
  constructor(userId) {
    this.userId = userId;
    this.kind = 'ours';
    this.proc = spawn(peerPath, [], { stdio: ['pipe', 'pipe', 'inherit'] });
    this.lines = [];
    this.waiters = [];
    readline.createInterface({ input: this.proc.stdout }).on('line', (l) => {
      const w = this.waiters.shift();
      if (w) w(l); else this.lines.push(l);
    });
  }
  cmd(line) {
    this.proc.stdin.write(line + '\n');
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`${this.userId}: no answer to ${line.split(' ')[0]}`)), 10000);
      const done = (l) => { clearTimeout(timer); resolve(l); };
      const l = this.lines.shift();
      if (l !== undefined) done(l); else this.waiters.push(done);
    });
  }
  async start(sender) {
    assert.strictEqual(await this.cmd(`init 1 ${CHANNEL} ${this.userId}`), 'ok');
    assert.strictEqual(await this.cmd(`extsender ${hex(sender.payload())}`), 'ok');
    const kp = await this.cmd('keypackage');
    seed('fuzz_dave_key_package', unhex(kp.slice(3)));
    assert.ok(kp.startsWith('kp '), 'our key package');
    return unhex(kp.slice(3));
  }
  async restart(sender) {
    assert.strictEqual(await this.cmd('reset'), 'ok');
    return this.start(sender);
  }
  async proposals(op, payload, recognized) {
    seed('fuzz_dave_proposals', Buffer.concat([Buffer.from([op]), payload]));
    const r = await this.cmd(`proposals ${hex(Buffer.concat([Buffer.from([op]), payload]))} ${recognized.join(',') || '-'}`);
    return r.startsWith('out ') ? unhex(r.slice(4)) : null;
  }
  async commit(buf) { seed('fuzz_dave_commit', buf); return this.cmd(`commit ${hex(buf)}`); }
  async welcome(buf, recognized) {
    seed('fuzz_dave_welcome', buf);
    return this.cmd(`welcome ${hex(buf)} ${recognized.join(',')}`);
  }
  async refresh(userIds) { return this.cmd(`ratchets ${userIds.join(',')}`); }
  async encrypt(frame) {
    const r = await this.cmd(`encrypt ${hex(frame)}`);
    assert.ok(r.startsWith('frame '), `${this.userId} encrypts`);
    return unhex(r.slice(6));
  }
  async decrypt(from, frame) {
    const r = await this.cmd(`decrypt ${from} ${hex(frame)}`);
    return r.startsWith('plain ') ? unhex(r.slice(6)) : null;
  }
  async passthrough(from, on) { return this.cmd(`passthrough ${from} ${on ? 1 : 0}`); }
  async stop() {
    if (this.stopped) return;
    this.stopped = true;
    await this.cmd('quit').catch(() => {});
    await new Promise((resolve) => (this.proc.exitCode !== null ? resolve() : this.proc.once('exit', resolve)));
  }
}

class DaveyMember {
  constructor(userId) {
    this.userId = userId;
    this.kind = 'davey';
    this.session = new davey.DAVESession(1, userId, CHANNEL);
  }
  async start(sender) {
    this.session.setExternalSender(sender.payload());
    return this.session.getSerializedKeyPackage();
  }
  async restart(sender) {
    this.session.reinit(1, this.userId, CHANNEL);
    return this.start(sender);
  }
  async proposals(op, payload, recognized) {
    const r = this.session.processProposals(op, payload, recognized);
    if (!r.commit) return null;
    return r.welcome ? Buffer.concat([r.commit, r.welcome]) : r.commit;
  }
  async commit(buf) {
    try { this.session.processCommit(buf); return 'ok'; } catch (e) { return 'failed: ' + e.message; }
  }
  async welcome(buf) {
    try { this.session.processWelcome(buf); return 'ok'; } catch (e) { return 'null: ' + e.message; }
  }
  async refresh() { return 'ok'; }
  async encrypt(frame) { return this.session.encryptOpus(frame); }
  async decrypt(from, frame) {
    try { return this.session.decrypt(from, davey.MediaType.AUDIO, frame); } catch (e) { return null; }
  }
  async passthrough(from, on) { this.session.setPassthroughMode(on, 10); return 'ok'; }
  async stop() {}
}

// --- the gateway --------------------------------------------------------------------

class Gateway {
  constructor() {
    this.sender = new ExternalSender();
    this.groupId = u64(BigInt(CHANNEL));
    this.members = [];    // members in the call, in join order
    this.leaves = [];     // user ID per leaf of the group, null for blank
    this.epoch = 0;
    this.keyPackages = new Map();
    this.log = [];
  }
  recognized() { return this.members.map((m) => m.userId); }
  inGroup() { return this.members.filter((m) => this.leaves.includes(m.userId)); }

  async join(member) {
    this.members.push(member);
    this.keyPackages.set(member.userId, await member.start(this.sender));
  }

  // Sends one batch of proposals to `targets`, collects their commits and
  // announces the one of `winner` (the first to answer, as the gateway does).
  async transition(targets, proposals, winner, joiners) {
    const payload = appendPayload(proposals);
    const results = new Map();
    for (const m of targets) {
      const out = await m.proposals(0, payload, this.recognized());
      assert.ok(out, `${m.kind} ${m.userId} answers proposals with a commit`);
      results.set(m.userId, out);
    }
    const { commit, welcome } = splitCommitWelcome(results.get(winner.userId));
    assert.strictEqual(!!welcome, joiners.length > 0, 'welcome present exactly when members join');

    // Apply the roster change the commit makes: removals first, then
    // additions into the leftmost free leaves.
    for (const p of proposals) if (p.removeLeaf !== undefined) this.leaves[p.removeLeaf] = null;
    while (this.leaves.length && this.leaves[this.leaves.length - 1] === null) this.leaves.pop();
    for (const p of proposals) {
      if (!p.addUser) continue;
      const free = this.leaves.indexOf(null);
      if (free >= 0) this.leaves[free] = p.addUser; else this.leaves.push(p.addUser);
    }
    this.epoch++;

    for (const m of targets) {
      const r = await m.commit(commit);
      assert.strictEqual(r, 'ok', `${m.kind} ${m.userId} processes the winning commit of ${winner.kind} ${winner.userId}`);
    }
    for (const j of joiners) {
      const r = await j.welcome(welcome, this.recognized());
      assert.strictEqual(r, 'ok', `${j.kind} ${j.userId} joins by the welcome of ${winner.kind} ${winner.userId}`);
    }
    for (const m of this.inGroup()) await m.refresh(this.inGroup().map((x) => x.userId));
    for (const m of this.inGroup())
      if (m.kind === 'davey') assert.strictEqual(m.session.epoch, BigInt(this.epoch), `${m.userId} at epoch ${this.epoch}`);
  }

  // A new group: every member commits the others' additions in its own
  // pending group; the winner's commit forms the group, the others join by
  // its welcome.
  async formGroup(winner) {
    this.leaves = [];
    this.epoch = 0;
    const proposalsFor = (m) => this.members.filter((x) => x !== m).map((x) => {
      const p = this.sender.add(this.groupId, 0, this.keyPackages.get(x.userId));
      p.addUser = x.userId;
      return p;
    });
    const outs = new Map();
    for (const m of this.members) outs.set(m.userId, await m.proposals(0, appendPayload(proposalsFor(m)), this.recognized()));
    const { commit, welcome } = splitCommitWelcome(outs.get(winner.userId));
    this.leaves = [winner.userId, ...proposalsFor(winner).map((p) => p.addUser)];
    this.epoch = 1;
    assert.strictEqual(await winner.commit(commit), 'ok', `${winner.kind} ${winner.userId} applies its own commit`);
    for (const m of this.members) {
      if (m === winner) continue;
      if (m.kind === 'ours') {
        // A pending member is not yet in the announced group.
        assert.strictEqual(await m.commit(commit), 'ignored', `${m.userId} ignores a commit of a group it has not joined`);
      }
      assert.strictEqual(await m.welcome(welcome, this.recognized()), 'ok', `${m.kind} ${m.userId} joins by welcome from ${winner.kind}`);
    }
    for (const m of this.members) await m.refresh(this.members.map((x) => x.userId));
    for (const m of this.members)
      if (m.kind === 'davey') assert.strictEqual(m.session.epoch, 1n);
  }

  async add(member, winner) {
    await this.join(member);
    const targets = this.inGroup();
    const p = this.sender.add(this.groupId, this.epoch, this.keyPackages.get(member.userId));
    p.addUser = member.userId;
    await this.transition(targets, [p], winner, [member]);
  }

  async remove(member, winner) {
    this.members = this.members.filter((m) => m !== member);
    const leaf = this.leaves.indexOf(member.userId);
    const p = this.sender.remove(this.groupId, this.epoch, leaf);
    p.removeLeaf = leaf;
    await this.transition(this.inGroup(), [p], winner, []);
    await member.stop();
  }

  // Op 24: every member starts over and a new group is formed.
  async newEpoch(winner) {
    for (const m of this.members) this.keyPackages.set(m.userId, await m.restart(this.sender));
    await this.formGroup(winner);
  }
}

// --- checks --------------------------------------------------------------------------

async function checkAllFrames(gw, note) {
  const members = gw.inGroup();
  for (const s of members) {
    for (const size of [60, 200]) {
      const plain = opus(size);
      const frame = await s.encrypt(plain);
      assert.strictEqual(frame.length, size + 12, `${s.kind} frame layout (${note})`);
      for (const r of members) {
        if (r === s) continue;
        const got = await r.decrypt(s.userId, frame);
        assert.ok(got && got.equals(plain), `${r.kind} ${r.userId} decrypts ${s.kind} ${s.userId} (${note})`);
      }
    }
  }
}

async function checkBadFrames(gw, ours, other) {
  const plain = opus(80);
  const frame = await other.encrypt(plain);
  assert.ok((await ours.decrypt(other.userId, frame)).equals(plain));
  assert.strictEqual(await ours.decrypt(other.userId, frame), null, 'replayed frame rejected');
  const f2 = await other.encrypt(plain);
  assert.strictEqual(await ours.decrypt(other.userId, f2.subarray(0, f2.length - 1)), null, 'truncated frame rejected');
  assert.strictEqual(await ours.decrypt(other.userId, f2.subarray(0, 40)), null, 'frame cut in the media rejected');
  for (const pos of [0, 79, 80, 87, 88]) {
    const t = Buffer.from(f2);
    t[pos] ^= 0x40;
    assert.strictEqual(await ours.decrypt(other.userId, t), null, `tampered byte ${pos} rejected`);
  }
  assert.ok((await ours.decrypt(other.userId, f2)).equals(plain), 'intact frame still decrypts');

  // Frames of ours tampered on the way to the other implementation.
  const mine = await ours.encrypt(plain);
  const t = Buffer.from(mine);
  t[5] ^= 1;
  assert.strictEqual(await other.decrypt(ours.userId, t), null, `${other.kind} rejects our tampered frame`);
  assert.ok((await other.decrypt(ours.userId, mine)).equals(plain));
  assert.strictEqual(await other.decrypt(ours.userId, mine), null, `${other.kind} rejects our replayed frame`);
}

async function checkSilenceAndPassthrough(ours, other) {
  assert.ok((await ours.decrypt(other.userId, SILENCE)).equals(SILENCE), 'silence accepted without passthrough');
  assert.ok((await ours.encrypt(SILENCE)).equals(SILENCE), 'our silence travels in clear');
  const otherSilence = await other.encrypt(SILENCE);
  assert.ok(otherSilence.equals(SILENCE), `${other.kind} silence travels in clear`);
  assert.ok((await other.decrypt(ours.userId, SILENCE)).equals(SILENCE), `${other.kind} accepts silence`);
  const plain = opus(60);
  assert.strictEqual(await ours.decrypt(other.userId, plain), null, 'plain frame rejected without passthrough');
  await ours.passthrough(other.userId, true);
  assert.ok((await ours.decrypt(other.userId, plain)).equals(plain), 'plain frame passes in passthrough');
  const enc = opus(60);
  assert.ok((await ours.decrypt(other.userId, await other.encrypt(enc))).equals(enc), 'encrypted frame in passthrough');
  await other.passthrough(ours.userId, true);
  assert.ok((await other.decrypt(ours.userId, plain)).equals(plain), `${other.kind} passthrough of our plain frame`);
  await ours.passthrough(other.userId, false);
  await other.passthrough(ours.userId, false);
}

// Frames encrypted just before a transition still decrypt right after it.
async function retainedAcrossTransition(gw, ours, other, transition) {
  const fromOther = opus(60), fromOurs = opus(60);
  const f1 = await other.encrypt(fromOther);
  const f2 = await ours.encrypt(fromOurs);
  await transition();
  const a = await ours.decrypt(other.userId, f1);
  assert.ok(a && a.equals(fromOther), `our member decrypts a frame of the previous epoch from ${other.kind}`);
  const b = await other.decrypt(ours.userId, f2);
  assert.ok(b && b.equals(fromOurs), `${other.kind} decrypts a frame of ours from the previous epoch`);
}

async function checkRevoke(gw, targets) {
  const late = new DaveyMember('333333333333333333');
  const kp = await late.start(gw.sender);
  const p = gw.sender.add(gw.groupId, gw.epoch, kp);
  const recognized = [...gw.recognized(), late.userId];
  for (const m of targets) {
    assert.ok(await m.proposals(0, appendPayload([p]), recognized), `${m.kind} commits the addition`);
    assert.strictEqual(await m.proposals(1, revokePayload([p]), recognized), null, `${m.kind} has nothing to commit after the revoke`);
  }
}

async function checkUnrecognized(gw, ours) {
  console.log('(an "invalid proposal" failure from the peer is expected here)');
  const stranger = new DaveyMember('444444444444444444');
  const kp = await stranger.start(gw.sender);
  const p = gw.sender.add(gw.groupId, gw.epoch, kp);
  assert.strictEqual(await ours.proposals(0, appendPayload([p]), gw.recognized()), null, 'addition of an unrecognised user refused');
}

// --- scenarios ----------------------------------------------------------------------------

async function scenario(name, fn) {
  const gw = new Gateway();
  process.stdout.write(`scenario: ${name} ... `);
  try {
    await fn(gw);
    console.log('ok');
  } finally {
    for (const m of gw.members) await m.stop();
  }
}

async function main() {
  // Our member commits: it forms the group, adds and removes members.
  await scenario('our member commits', async (gw) => {
    const o1 = new OurMember('100000000000000001');
    const d1 = new DaveyMember('200000000000000001');
    const d2 = new DaveyMember('200000000000000002');
    for (const m of [o1, d1, d2]) await gw.join(m);
    await gw.formGroup(o1);
    await checkAllFrames(gw, 'formed by ours');
    await checkBadFrames(gw, o1, d1);
    await checkSilenceAndPassthrough(o1, d1);
    await checkRevoke(gw, [o1, d1]);
    await checkUnrecognized(gw, o1);
    const d3 = new DaveyMember('200000000000000003');
    await retainedAcrossTransition(gw, o1, d1, () => gw.add(d3, o1));
    await checkAllFrames(gw, 'davey added by ours');
    await retainedAcrossTransition(gw, o1, d2, () => gw.remove(d1, o1));
    await checkAllFrames(gw, 'davey removed by ours');
    const o2 = new OurMember('100000000000000002');
    await gw.add(o2, o1);
    await checkAllFrames(gw, 'ours added by ours');
    await gw.newEpoch(o1);
    await checkAllFrames(gw, 'new epoch formed by ours');
  });

  // A davey member commits: ours joins by welcome and processes commits.
  await scenario('davey member commits', async (gw) => {
    const o1 = new OurMember('100000000000000011');
    const d1 = new DaveyMember('200000000000000011');
    const d2 = new DaveyMember('200000000000000012');
    for (const m of [o1, d1, d2]) await gw.join(m);
    await gw.formGroup(d1);
    await checkAllFrames(gw, 'formed by davey');
    await checkBadFrames(gw, o1, d2);
    await checkSilenceAndPassthrough(o1, d2);
    const d3 = new DaveyMember('200000000000000013');
    await retainedAcrossTransition(gw, o1, d2, () => gw.add(d3, d1));
    await checkAllFrames(gw, 'davey added by davey');
    await retainedAcrossTransition(gw, o1, d1, () => gw.remove(d2, d1));
    await checkAllFrames(gw, 'davey removed by davey, ours processes the path');
    const o2 = new OurMember('100000000000000012');
    await gw.add(o2, d3);
    await checkAllFrames(gw, 'ours added by davey');
    await gw.remove(d3, d1);
    await checkAllFrames(gw, 'second removal by davey');
    await gw.newEpoch(d1);
    await checkAllFrames(gw, 'new epoch formed by davey');
  });

  // Mixed: commits alternate between the implementations within one call.
  await scenario('alternating committers', async (gw) => {
    const o1 = new OurMember('100000000000000021');
    const o2 = new OurMember('100000000000000022');
    const d1 = new DaveyMember('200000000000000021');
    const d2 = new DaveyMember('200000000000000022');
    for (const m of [o1, d1, d2]) await gw.join(m);
    await gw.formGroup(d2);
    await gw.add(o2, o1);
    await gw.remove(d2, d1);
    await checkAllFrames(gw, 'after alternating commits');
    const d3 = new DaveyMember('200000000000000023');
    await gw.add(d3, o2);
    await gw.remove(o1, d3);
    await checkAllFrames(gw, 'our member removed');
  });
  console.log('all interoperation scenarios passed');
}

main().catch((e) => {
  console.error('FAILED:', e.message);
  process.exitCode = 1;
});
