// The console's logic that needs no browser, under node's test runner: the
// input events' form, the pointer's fraction of a letterboxed picture, and
// the peer's buffering of candidates that come before the offer.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { compactEvent, pictureFraction } from '../../web/js/screen.js';

test('input events leave out members the agent reads as zero', () => {
  assert.deepEqual(compactEvent({ t: 'down', b: 0 }), { t: 'down' });
  assert.deepEqual(compactEvent({ t: 'down', b: 2 }), { t: 'down', b: 2 });
  assert.deepEqual(compactEvent({ t: 'key', code: 'KeyA', down: false }), { t: 'key', code: 'KeyA' });
  assert.deepEqual(compactEvent({ t: 'key', code: 'KeyA', down: true }), { t: 'key', code: 'KeyA', down: true });
  assert.deepEqual(compactEvent({ t: 'display', n: 0 }), { t: 'display' });
  assert.deepEqual(compactEvent({ t: 'move', x: 0, y: 0.5 }), { t: 'move', y: 0.5 });
  assert.deepEqual(compactEvent({ t: 'release-all' }), { t: 'release-all' });
});

test('pointer position as a fraction of the shown picture', () => {
  // A 1600x900 picture in a 1000x1000 box: shown 1000x562.5, 218.75 above.
  const rect = { left: 10, top: 20, width: 1000, height: 1000 };
  const cases = [
    [10, 20 + 218.75, { x: 0, y: 0 }],
    [1010, 20 + 218.75 + 562.5, { x: 1, y: 1 }],
    [510, 520, { x: 0.5, y: 0.5 }],
    [510, 100, null], // in the bar above the picture
    [5, 520, null],
  ];
  for (const [cx, cy, want] of cases) {
    const got = pictureFraction(rect, 1600, 900, cx, cy);
    if (want === null) {
      assert.equal(got, null, `${cx},${cy}`);
    } else {
      assert.ok(Math.abs(got.x - want.x) < 1e-9 && Math.abs(got.y - want.y) < 1e-9, `${cx},${cy}: ${JSON.stringify(got)}`);
    }
  }
  assert.equal(pictureFraction(rect, 0, 0, 500, 500), null); // no picture yet
});

test('candidates before the offer wait for it; the answer goes out after', async () => {
  const calls = [];
  globalThis.RTCPeerConnection = class {
    constructor(cfg) {
      calls.push(['config', cfg]);
      this.localDescription = null;
    }
    async setRemoteDescription(d) {
      calls.push(['remote', d.type]);
    }
    async addIceCandidate(c) {
      calls.push(['candidate', c.candidate]);
    }
    async createAnswer() {
      return { type: 'answer', sdp: 'v=0 answer' };
    }
    async setLocalDescription(d) {
      this.localDescription = d;
      calls.push(['local', d.type]);
    }
    close() {}
  };
  const { Peer } = await import('../../web/js/peer.js');
  const sent = [];
  const peer = new Peer([{ urls: ['stun:s.example'] }], { send: (m) => sent.push(m) });
  await peer.onCandidate({ candidate: 'candidate:early' });
  assert.deepEqual(calls.map((c) => c[0]), ['config']);
  await peer.onOffer({ type: 'offer', sdp: 'v=0 offer' });
  await peer.onCandidate({ candidate: 'candidate:late' });
  assert.deepEqual(calls.slice(1), [
    ['remote', 'offer'],
    ['candidate', 'candidate:early'],
    ['local', 'answer'],
    ['candidate', 'candidate:late'],
  ]);
  assert.deepEqual(sent, [{ type: 'answer', payload: { type: 'answer', sdp: 'v=0 answer' } }]);
});
