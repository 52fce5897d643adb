// The console's browser-free logic under node's test runner: the shell's
// scroll-back, the texts in two languages and the agent's texts, shell
// messages to terminal lines, transfer figures, connection figures from
// stats reports and the keys of the send-key menu.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { figures, formatBitrate } from '../../web/js/figures.js';
import { agentText, browserLanguage, Language, LANGUAGES, TEXTS, translate } from '../../web/js/i18n.js';
import { comboEvents, KEY_COMBOS } from '../../web/js/keys.js';
import { ScrollBack } from '../../web/js/scrollback.js';
import { shellEntry } from '../../web/js/shell.js';
import { formatBytes, formatDuration, TransferFigures } from '../../web/js/transfers.js';

// Replays a scroll-back's changes onto a list of segments, as the page
// does onto its elements, so that the changes are checked to add up.
function applyChanges(view, ch) {
  if (ch.cleared) view.length = 0;
  view.splice(0, ch.removed);
  const byId = new Map(view.map((v) => [v.id, v]));
  if (ch.first) byId.get(ch.first.id).text = ch.first.text;
  for (const g of ch.grown) byId.get(g.id).text = g.text;
  for (const a of ch.added) view.push({ id: a.id, text: a.text, cls: a.cls });
  return view;
}

test('scroll-back keeps the last lines and drops the earliest', () => {
  const sb = new ScrollBack({ maxLines: 5, maxChars: 1000 });
  const view = [];
  for (let i = 0; i < 12; i++) {
    sb.append(`line ${i}\n`);
    if (i % 4 === 3) applyChanges(view, sb.changes());
  }
  applyChanges(view, sb.changes());
  assert.equal(sb.text(), 'line 7\nline 8\nline 9\nline 10\nline 11\n');
  assert.equal(view.map((v) => v.text).join(''), sb.text());
  assert.equal(sb.lines, 5);
  assert.equal(sb.droppedLines, 7);
  assert.ok(sb.dropped);
});

test('scroll-back bounds characters too, cutting at a line break when it can', () => {
  const cases = [
    // [chunks, maxChars, wanted text]
    [['aaaa\nbbbb\ncccc\n'], 10, 'bbbb\ncccc\n'],
    [['aaaa\nbbbb\ncccc\n'], 8, 'cccc\n'],
    [['aaaa\n', 'bbbb\n', 'cccc\n'], 10, 'bbbb\ncccc\n'],
    [['x'.repeat(30)], 10, 'x'.repeat(10)], // one long line: cut inside it
    [['out\n', 'err\n'], 100, 'out\nerr\n'],
  ];
  for (const [chunks, maxChars, want] of cases) {
    const sb = new ScrollBack({ maxLines: 1000, maxChars });
    const view = [];
    chunks.forEach((c, i) => sb.append(c, i % 2 ? 'err' : 'out'));
    applyChanges(view, sb.changes());
    assert.equal(sb.text(), want, JSON.stringify(chunks));
    assert.equal(view.map((v) => v.text).join(''), want, JSON.stringify(chunks));
    assert.ok(sb.chars <= maxChars);
  }
});

test('scroll-back of 20 MB of output stays bounded, and its exit line is last', () => {
  const sb = new ScrollBack({ fullLimit: 8 * 1024 * 1024 });
  const view = [];
  const chunk = 'y\n'.repeat(8192);
  for (let sent = 0; sent < 20_000_000; sent += chunk.length) {
    sb.append(chunk);
    if ((sent / chunk.length) % 50 === 0) applyChanges(view, sb.changes());
  }
  sb.append('[#1 exit 0]\n', 'exit');
  applyChanges(view, sb.changes());
  assert.equal(sb.lines, 10000);
  assert.ok(sb.chars <= 4 * 1024 * 1024);
  assert.ok(sb.text().endsWith('y\n[#1 exit 0]\n'));
  assert.equal(view.map((v) => v.text).join(''), sb.text());
  // Past its limit the whole output is no longer kept: no save link.
  assert.equal(sb.fullKept, false);
  assert.equal(sb.fullBlob(), null);
});

test('scroll-back keeps the whole output while it is under its limit', async () => {
  const sb = new ScrollBack({ maxLines: 3, maxChars: 1000, fullLimit: 1000 });
  for (let i = 0; i < 10; i++) sb.append(`${i}\n`);
  assert.equal(sb.text(), '7\n8\n9\n');
  const blob = sb.fullBlob();
  assert.equal(await blob.text(), '0\n1\n2\n3\n4\n5\n6\n7\n8\n9\n');
  sb.clear();
  assert.equal(sb.text(), '');
  assert.equal(sb.dropped, false);
  assert.equal(sb.changes().cleared, true);
});

test('a translated text is a segment of its own with the original as title', () => {
  const sb = new ScrollBack();
  sb.append('a', 'out');
  sb.append('b', 'out');
  sb.append('c', 'note', 'original');
  sb.append('d', 'note');
  const ch = sb.changes();
  assert.deepEqual(ch.added.map((s) => [s.text, s.cls, s.title]), [['ab', 'out', ''], ['c', 'note', 'original'], ['d', 'note', '']]);
});

test('the browser language picks a table, English otherwise', () => {
  assert.equal(browserLanguage(['zh-CN', 'en']), 'zh');
  assert.equal(browserLanguage(['de-DE', 'zh-TW']), 'zh');
  assert.equal(browserLanguage(['fr']), 'en');
  assert.equal(browserLanguage([]), 'en');
  const store = new Map();
  const storage = { getItem: (k) => store.get(k) ?? null, setItem: (k, v) => store.set(k, v) };
  const lang = new Language({ storage, preferred: ['en-US'] });
  assert.equal(lang.lang, 'en');
  let changed = null;
  lang.onChange((l) => (changed = l));
  lang.set('zh');
  assert.equal(changed, 'zh');
  assert.equal(new Language({ storage, preferred: ['en-US'] }).lang, 'zh'); // the choice is kept
  lang.set('xx');
  assert.equal(lang.lang, 'zh');
});

test('every console text exists in both languages, with the same arguments', () => {
  for (const [key, entry] of Object.entries(TEXTS)) {
    for (const l of LANGUAGES) assert.ok(entry[l], `${key} in ${l}`);
    const args = (s) => (s.match(/\{\d+\}/g) || []).sort().join();
    assert.equal(args(entry.en), args(entry.zh), key);
  }
  assert.equal(translate('en', 'status.connectedTo', 'front desk'), 'connected to front desk');
  assert.equal(translate('zh', 'status.connectedTo', 'front desk'), '已连接到 front desk');
});

test("the agent's fixed texts in English, the original kept", () => {
  const cases = [
    ['拉取未启用(需在被控端配置 -pull-dir)', 'pulling is not enabled on the remote machine (it needs the -pull-dir option)'],
    ['路径不在允许的拉取目录内', 'that path is outside the directory the remote machine allows pulling from'],
    ['空命令', 'empty command'],
    ['并发已满(同时最多 4 条命令)', 'too many commands at once (at most 4 run together)'],
    ['[超时 3s, 进程已终止]\n', '[timed out after 3 s; the process was killed]\n'],
    ['打开失败: permission denied', 'opening failed: permission denied'],
    ['写入失败: 没有进行中的接收(begin 被拒或重复 end)', 'writing failed: no upload in progress (its start was refused, or it ended twice)'],
    [
      '\n[输出超过 16777216 字节上限, 已截断; 请用 Select-Object -First N / more, 或重定向到文件后分段取回]',
      '\n[output over the limit of 16777216 bytes, cut off; show less of it (head, more), or redirect it to a file and pull that in parts]',
    ],
  ];
  for (const [original, english] of cases) {
    assert.deepEqual(agentText(original, 'en'), { text: english, original }, original);
    assert.deepEqual(agentText(original, 'zh'), { text: original, original: '' }, original);
  }
  // Anything else, and text that only looks like one, as it came.
  for (const other of ['hello', '空命令 ', 'x拉取未启用(需在被控端配置 -pull-dir)', '并发已满(同时最多 x 条命令)']) {
    assert.deepEqual(agentText(other, 'en'), { text: other, original: '' });
  }
});

test('shell messages become terminal lines and exit records', () => {
  const lang = new Language({ preferred: ['en'] });
  const cases = [
    [{ id: 1, t: 'out', data: 'hi\n' }, { text: 'hi\n', cls: 'out', title: '' }, null],
    [{ id: 1, t: 'err', data: 'oops\n' }, { text: 'oops\n', cls: 'err', title: '' }, null],
    [{ id: 2, t: 'err', data: '[超时 1s, 进程已终止]\n' }, { text: '[timed out after 1 s; the process was killed]\n', cls: 'note', title: '[超时 1s, 进程已终止]\n' }, null],
    [{ id: 1, t: 'exit', code: 0 }, { text: '[#1 exit 0]\n', cls: 'exit', title: '' }, { id: 1, code: 0, err: '' }],
    [{ id: 2, t: 'exit', code: -1, err: 'timeout' }, { text: '[#2 timed out]\n', cls: 'exit', title: '' }, { id: 2, code: -1, err: 'timeout' }],
    [{ id: 3, t: 'exit', code: -1, err: '空命令' }, { text: '[#3 refused: empty command]\n', cls: 'exit', title: '空命令' }, { id: 3, code: -1, err: '空命令' }],
    [{ id: 4, t: 'exit' }, { text: '[#4 exit -1]\n', cls: 'exit', title: '' }, { id: 4, code: -1, err: '' }],
  ];
  for (const [msg, line, exit] of cases) {
    const got = shellEntry(msg, lang);
    assert.deepEqual(got.line, line, JSON.stringify(msg));
    assert.deepEqual(got.exit ?? null, exit, JSON.stringify(msg));
  }
  assert.equal(shellEntry({ t: 'info' }, lang), null);
  lang.set('zh');
  assert.deepEqual(shellEntry({ id: 3, t: 'exit', code: -1, err: '空命令' }, lang).line, { text: '[#3 被拒绝: 空命令]\n', cls: 'exit', title: '' });
});

test('transfer figures: percentage, rate over the recent window, time left', () => {
  const f = new TransferFigures(10 * 1024 * 1024, 0);
  assert.equal(f.percent, 0);
  assert.equal(f.remaining, null);
  f.update(1024 * 1024, 1000);
  f.update(2 * 1024 * 1024, 2000);
  assert.equal(f.percent, 20);
  assert.equal(f.rate, 1024 * 1024);
  assert.equal(f.remaining, 8);
  // The rate follows the recent seconds, not the average since the start.
  for (let s = 3; s <= 8; s++) f.update(2 * 1024 * 1024 + (s - 2) * 256 * 1024, s * 1000);
  assert.equal(f.rate, 256 * 1024);
  f.update(10 * 1024 * 1024, 9000);
  assert.equal(f.percent, 100);
  assert.equal(f.remaining, 0);
  assert.equal(new TransferFigures(0, 0).percent, 100); // an empty file
  assert.deepEqual([0, 1023, 1536, 10 * 1024 * 1024, 5 * 1024 ** 3].map(formatBytes), ['0 B', '1023 B', '1.5 KiB', '10 MiB', '5.0 GiB']);
  assert.deepEqual([null, 0.2, 59, 65, 3725].map(formatDuration), ['–', '1 s', '59 s', '1 min 5 s', '1 h 2 min']);
});

// A stats report as RTCPeerConnection.getStats() gives it (a Map of stats).
function report(at, { bytes, frames, relay = false, rtt = 0.012 }) {
  const stats = [
    { id: 'T', type: 'transport', timestamp: at, bytesReceived: bytes + 1000, selectedCandidatePairId: 'P' },
    { id: 'P', type: 'candidate-pair', timestamp: at, localCandidateId: 'L', remoteCandidateId: 'R', currentRoundTripTime: rtt },
    { id: 'L', type: 'local-candidate', candidateType: relay ? 'relay' : 'host' },
    { id: 'R', type: 'remote-candidate', candidateType: 'srflx' },
  ];
  if (frames !== undefined) {
    stats.push({ id: 'C', type: 'codec', mimeType: 'video/H264' });
    stats.push({ id: 'V', type: 'inbound-rtp', kind: 'video', timestamp: at, codecId: 'C', frameWidth: 1600, frameHeight: 900, bytesReceived: bytes, framesDecoded: frames, packetsLost: 3 });
  }
  return new Map(stats.map((s) => [s.id, s]));
}

test('connection figures from two stats reports', () => {
  const video = figures(report(1000, { bytes: 0, frames: 0 }), report(3000, { bytes: 500_000, frames: 16 }));
  assert.deepEqual(video, { codec: 'H264', width: 1600, height: 900, fps: 8, bitrate: 2_000_000, rtt: 12, lost: 3, candidate: 'srflx' });
  const relayed = figures(null, report(3000, { bytes: 0, frames: 0, relay: true }));
  assert.equal(relayed.candidate, 'relay');
  assert.equal(relayed.bitrate, null);
  // JPEG images on a data channel: the transport's bytes and the page's count.
  const jpeg = figures(report(0, { bytes: 0 }), report(1000, { bytes: 125_000 }), { size: [1280, 1024], fps: 7.5 });
  assert.deepEqual(jpeg, { codec: 'jpeg', width: 1280, height: 1024, fps: 7.5, bitrate: 1_000_000, rtt: 12, lost: null, candidate: 'srflx' });
  assert.deepEqual([null, 850_000, 2_000_000].map(formatBitrate), ['–', '850 kbit/s', '2.0 Mbit/s']);
});

test('send-key combinations press in order and let go in reverse', () => {
  const cad = KEY_COMBOS.find((c) => c.id === 'ctrl-alt-del');
  assert.deepEqual(comboEvents(cad.codes), [
    { t: 'key', code: 'ControlLeft', down: true },
    { t: 'key', code: 'AltLeft', down: true },
    { t: 'key', code: 'Delete', down: true },
    { t: 'key', code: 'Delete', down: false },
    { t: 'key', code: 'AltLeft', down: false },
    { t: 'key', code: 'ControlLeft', down: false },
  ]);
  for (const id of ['alt-tab', 'super', 'print', 'ctrl-esc', 'f1', 'f12']) assert.ok(KEY_COMBOS.some((c) => c.id === id), id);
});
