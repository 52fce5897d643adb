#!/usr/bin/env node
// Drives the operator console in a headless browser (Chromium, or Firefox
// with QR_E2E_BROWSER=firefox: console_browser.mjs) against a running
// server and agent:
//
//   console_e2e.mjs SCENARIO URL SESSION [PASSWORD TOTP]
//
// Scenarios:
//   view     join, JPEG frames on the canvas, displays and capability flags,
//            switch to display 2 and see frames of its size, leave
//   h264     join, frames of the H.264 track decoded (framesDecoded grows)
//   video-rate SESSION SECONDS [key-frame]: join, and once frames are
//            decoded, the rate of framesDecoded over SECONDS (from the
//            stats' own clock), the codec decoded (whichever the answer
//            bound) and the key frames decoded; with key-frame, then a key
//            frame asked for through a receiver transform: the key frames
//            and requests before and after, and the frames decoded since
//   tools    clipboard text sent; "echo hi" and "exit 3" on the shell; a file
//            uploaded (its SHA-256 printed) and data.bin pulled (the SHA-256
//            of the saved blob printed)
//   hosting  the device list (a wrong operator token, then the right one
//            from QR_E2E_OPERATOR_TOKEN; the device picked from it), a wrong
//            password, then the right one with a wrong code (both refused),
//            then both right: frames
//   consent  join twice: the first is to be declined, the second accepted
//   flood    SESSION: `yes | head -c 20000000` on the shell; a trivial page
//            evaluation timed every 250 ms until the exit line is shown
//   layout   SESSION: at 1280x720 and 1920x1080 (screenshots into
//            QR_E2E_SHOTS): no scrolling, the picture left of the side
//            panel, every panel's heading in view; the panel folded; the
//            Chinese texts; a pull from an agent without a pull directory;
//            the figures overlay
//   pointer  SESSION FX FY (1920x1080 viewport): in fit, 1:1 and full-screen
//            modes the pointer moved over the fraction (FX, FY) of display
//            1's picture, each after a move elsewhere; waits for "next" on
//            stdin after each
//   keys     SESSION: Ctrl+Alt+Del from the send-key menu, once the test
//            says "send" on stdin
//   uploads  SESSION: four files chosen at once (their SHA-256 printed),
//            queued and stored one after the other, but the second,
//            cancelled while it waits
//   control  SESSION TERM_X TERM_Y (agent with -codec jpeg: the H.264 stream
//            keeps its first size across a display switch): with control
//            granted, a click at the
//            fraction (TERM_X, TERM_Y) of display 1's picture, keys typed
//            and Enter, then "Type this text" with "héllo→ by text" and a
//            line feed; display 2: a left click at (0.25, 0.75) and a right
//            click at (0.5, 0.5) of its picture (pixel centres), the wheel
//            300 px down and 100 px up; then Shift held down; told "cut"
//            on stdin, the peer connection closed and the page left open
//            until killed
//   no-control  SESSION TERM_X TERM_Y: with control not granted, the same
//            clicks, keys and wheel on the page, then the same events sent
//            straight on the input channel, past the page's own check, and a
//            switch back to display 1 behind them; leaves when told "leave"
//            on stdin
//   stream   SESSION: join, and once frames arrive (JPEG frames on
//            "frames" or video frames on the track), "streaming"; then at
//            each "count" on stdin the frames and bytes received so far
//            ("received": the video track's framesReceived and
//            bytesReceived, the "frames" channel's messagesReceived and
//            bytesReceived, the stats' own clock in ms), and at "leave"
//            leaves: the viewer of the agent CPU benchmark
//
// Prints one JSON line per step on stdout ({"step":...}); a failure prints
// {"error":...} and exits 1.
import { createHash, randomBytes } from 'node:crypto';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

import { openConsolePage } from './console_browser.mjs';

const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');
const log = (...a) => process.stderr.write(`console-e2e: ${a.join(' ')}\n`);
const stats = () => window.qrConsole.stats;

async function joinSession(page, session, password = '', totp = '') {
  await page.fill('#session', session);
  await page.fill('#password', password);
  await page.fill('#totp', totp);
  await page.click('#join');
}

async function joinError(page) {
  await page.waitForFunction(() => document.getElementById('join-error').textContent !== '', null, { timeout: 15000 });
  const text = await page.textContent('#join-error');
  await page.evaluate(() => { document.getElementById('join-error').textContent = ''; });
  return text;
}

async function waitFrames(page, n) {
  await page.waitForFunction((k) => window.qrConsole.stats.framesDrawn >= k, n, { timeout: 60000 });
}

async function leave(page) {
  await page.click('#leave');
  await page.waitForFunction(() => window.qrConsole.stats.state === 'idle', null, { timeout: 10000 });
  out({ step: 'left' });
}

// framesDecoded of the video track, the time of the stats report (ms), the
// codec decoded ("video/VP8", say), the key frames decoded and the key-frame
// requests (PLI and FIR) sent.
async function decodedStats(page) {
  return page.evaluate(async () => {
    const p = window.qrConsole.peer;
    let frames = 0;
    let at = performance.now();
    let codec = '';
    let keyFrames = 0;
    let requests = 0;
    if (p) {
      const report = await p.pc.getStats();
      report.forEach((r) => {
        if (r.type === 'inbound-rtp' && r.kind === 'video') {
          frames = r.framesDecoded || 0;
          at = r.timestamp;
          keyFrames = r.keyFramesDecoded || 0;
          requests = (r.pliCount || 0) + (r.firCount || 0);
          const c = r.codecId && report.get(r.codecId);
          codec = c ? c.mimeType : '';
        }
      });
    }
    return { frames, at, codec, keyFrames, requests };
  });
}

// What has arrived so far: video frames and bytes of the track, messages
// and bytes of the "frames" channel, at the stats' time (ms).
async function receivedStats(page) {
  return page.evaluate(async () => {
    const got = { videoFrames: 0, videoBytes: 0, jpegFrames: 0, jpegBytes: 0, at: performance.now() };
    const p = window.qrConsole.peer;
    if (!p) return got;
    const report = await p.pc.getStats();
    report.forEach((r) => {
      if (r.type === 'inbound-rtp' && r.kind === 'video') {
        got.videoFrames = r.framesReceived || r.framesDecoded || 0;
        got.videoBytes = r.bytesReceived || 0;
        got.at = r.timestamp;
      } else if (r.type === 'data-channel' && r.label === 'frames') {
        got.jpegFrames = r.messagesReceived || 0;
        got.jpegBytes = r.bytesReceived || 0;
        got.at = r.timestamp;
      }
    });
    return got;
  });
}

async function waitDecoded(page, n) {
  const deadline = Date.now() + 60000;
  for (;;) {
    const s = await decodedStats(page);
    if (s.frames >= n) return s;
    if (Date.now() > deadline) throw new Error(`no video frames decoded (${s.frames})`);
    await page.waitForTimeout(200);
  }
}

// A receiver transform whose worker passes every frame on, asks the sender
// once for a key frame (a PLI or FIR, the browser's choice) and says when
// the first key frame after that comes through.
const keyFrameWorkerPath = '/qr-e2e-key-frame-worker.js';
const keyFrameWorker = `
let askedAt = null;
onrtctransform = (e) => {
  const t = e.transformer;
  const watch = new TransformStream({
    transform(frame, queue) {
      if (askedAt !== null && frame.type === 'key') {
        postMessage({ keyFrameAfterMs: Date.now() - askedAt });
        askedAt = null;
      }
      queue.enqueue(frame);
    },
  });
  t.readable.pipeThrough(watch).pipeTo(t.writable).catch(() => {});
  askedAt = Date.now();
  t.sendKeyFrameRequest().then(() => postMessage({ sent: 'sent' }), (err) => postMessage({ sent: String(err) }));
};`;

async function serveScript(page, path, body) {
  if (page.serveScript) return page.serveScript(path, body);
  await page.route((url) => url.pathname === path, (route) => route.fulfill({ contentType: 'text/javascript', body }));
}

// Asks for a key frame through the video receiver, waits for one to come
// through, then for frames decoded after it.
async function requestKeyFrame(page) {
  const before = await decodedStats(page);
  const seen = await page.evaluate(async (path) => {
    const receiver = window.qrConsole.peer.pc.getReceivers().find((r) => r.track && r.track.kind === 'video');
    if (!receiver) return { sent: 'no video receiver' };
    if (typeof RTCRtpScriptTransform === 'undefined') return { sent: 'no RTCRtpScriptTransform' };
    const worker = new Worker(path);
    const got = {};
    const done = new Promise((resolve) => {
      worker.onmessage = (e) => {
        Object.assign(got, e.data);
        if ('sent' in got && 'keyFrameAfterMs' in got) resolve(got);
      };
      worker.onerror = (e) => resolve({ ...got, error: `worker: ${e.message}` });
      setTimeout(() => resolve(got), 20000);
    });
    receiver.transform = new RTCRtpScriptTransform(worker, {});
    return done;
  }, keyFrameWorkerPath);
  const keyFrameAt = (await decodedStats(page)).frames;
  const deadline = Date.now() + 20000;
  let after = await decodedStats(page);
  while (after.frames < keyFrameAt + 3 && Date.now() < deadline) {
    await page.waitForTimeout(100);
    after = await decodedStats(page);
  }
  return { ...seen, requests: [before.requests, after.requests], framesAfterKeyFrame: after.frames - keyFrameAt };
}

async function videoSize(page) {
  return page.evaluate(() => [document.getElementById('video').videoWidth, document.getElementById('video').videoHeight]);
}

// Waits for a line with this word on stdin (from the test driving us).
async function told(word) {
  const lines = createInterface({ input: process.stdin });
  try {
    for await (const line of lines) if (line.trim() === word) return;
  } finally {
    lines.close();
  }
  throw new Error(`stdin ended before "${word}"`);
}

// The client point over the fraction (fx, fy) of the picture shown (canvas
// or video, scaled to fit its box as the console shows it).
async function pointOf(page, fx, fy) {
  return page.evaluate(([x, y]) => {
    const el = ['canvas', 'video'].map((id) => document.getElementById(id)).find((e) => !e.hidden);
    const [w, h] = el.id === 'video' ? [el.videoWidth, el.videoHeight] : [el.width, el.height];
    const r = el.getBoundingClientRect();
    const scale = Math.min(r.width / w, r.height / h);
    const left = r.left + (r.width - w * scale) / 2;
    const top = r.top + (r.height - h * scale) / 2;
    return { x: left + x * w * scale, y: top + y * h * scale };
  }, [fx, fy]);
}

async function clickAt(page, fx, fy, button = 'left') {
  const p = await pointOf(page, fx, fy);
  await page.mouse.click(p.x, p.y, { button });
}

// Waits for the picture shown (JPEG images or the H.264 track) to be of
// this size.
async function waitPicture(page, size) {
  await page.waitForFunction((want) => {
    const v = document.getElementById('video');
    const s = v.hidden ? window.qrConsole.stats.frameSize : [v.videoWidth, v.videoHeight];
    return s && s[0] === want[0] && s[1] === want[1];
  }, size, { timeout: 60000 });
}

async function switchDisplay(page, n, size) {
  await page.click(`#displays button[data-display="${n}"]`);
  await waitPicture(page, size);
}

// Joins with room for the pictures at their own size (1600x900 and
// 1280x1024), and returns the capability flags shown.
async function joinForControl(page, session) {
  await page.setViewportSize({ width: 1700, height: 1500 });
  await joinSession(page, session);
  await page.waitForFunction(() => window.qrConsole.stats.displays !== null, null, { timeout: 60000 });
  await waitPicture(page, [1600, 900]);
  return page.evaluate(() => [...document.querySelectorAll('#caps span')].map((s) => [s.textContent, s.className]));
}

// What the operator does on the page in both control scenarios: a click on
// the terminal of display 1 and keys typed into it; on display 2 a left and
// a right click and the wheel. Pixel centres: display 2 is 1280x1024.
async function operate(page, termX, termY) {
  await clickAt(page, termX, termY);
  await page.keyboard.type('typed by keys');
  await page.keyboard.press('Enter');
  out({ step: 'typed' });
}

async function operateDisplay2(page) {
  await switchDisplay(page, 1, [1280, 1024]);
  await clickAt(page, 320.5 / 1280, 768.5 / 1024);
  await clickAt(page, 640.5 / 1280, 512.5 / 1024, 'right');
  await page.mouse.wheel(0, 300);
  await page.mouse.wheel(0, -100);
  out({ step: 'clicked' });
}

const scenarios = {
  async view(page, [session]) {
    await joinSession(page, session);
    await waitFrames(page, 3);
    const first = await page.evaluate(() => ({
      frameSize: window.qrConsole.stats.frameSize,
      displays: window.qrConsole.stats.displays,
      state: window.qrConsole.stats.state,
      caps: [...document.querySelectorAll('#caps span')].map((s) => [s.textContent, s.className]),
      buttons: document.querySelectorAll('#displays button').length,
    }));
    out({ step: 'frames', ...first });
    await page.click('#displays button[data-display="1"]');
    await page.waitForFunction((before) => {
      const s = window.qrConsole.stats.frameSize;
      return s && (s[0] !== before[0] || s[1] !== before[1]);
    }, first.frameSize, { timeout: 30000 });
    const drawn = await page.evaluate(() => window.qrConsole.stats.framesDrawn);
    await waitFrames(page, drawn + 2);
    out({ step: 'switched', frameSize: await page.evaluate(() => window.qrConsole.stats.frameSize) });
    if (process.env.QR_E2E_SCREENSHOT) await page.screenshot({ path: process.env.QR_E2E_SCREENSHOT });
    await leave(page);
  },

  async h264(page, [session]) {
    await joinSession(page, session);
    const first = (await waitDecoded(page, 5)).frames;
    await page.waitForTimeout(1000);
    const later = (await decodedStats(page)).frames;
    out({ step: 'decoded', first, later, size: await videoSize(page) });
    await leave(page);
  },

  async 'video-rate'(page, [session, seconds, then]) {
    if (then === 'key-frame') await serveScript(page, keyFrameWorkerPath, keyFrameWorker);
    await joinSession(page, session);
    const start = await waitDecoded(page, 5);
    // A measuring window, not a wait for something to happen.
    await page.waitForTimeout(Number(seconds) * 1000);
    const end = await decodedStats(page);
    const fps = ((end.frames - start.frames) * 1000) / (end.at - start.at);
    out({ step: 'rate', fps, frames: end.frames - start.frames, ms: end.at - start.at, decoded: end.frames, codec: end.codec,
          keyFrames: [start.keyFrames, end.keyFrames], size: await videoSize(page) });
    if (then === 'key-frame') out({ step: 'key-frame', ...(await requestKeyFrame(page)) });
    await leave(page);
  },

  async stream(page, [session]) {
    await joinSession(page, session);
    const deadline = Date.now() + 60000;
    for (;;) {
      const got = await receivedStats(page);
      if (got.videoFrames + got.jpegFrames >= 5) break;
      if (Date.now() > deadline) throw new Error('no frames arrived');
      await page.waitForTimeout(100);
    }
    out({ step: 'streaming' });
    const lines = createInterface({ input: process.stdin });
    try {
      for await (const line of lines) {
        const word = line.trim();
        if (word === 'count') out({ step: 'received', ...(await receivedStats(page)) });
        if (word === 'leave') break;
      }
    } finally {
      lines.close();
    }
    await leave(page);
  },

  async tools(page, [session]) {
    await joinSession(page, session);
    await page.waitForFunction(() => window.qrConsole.stats.displays !== null, null, { timeout: 60000 });
    await page.fill('#clip-text', 'clip from the console ✓');
    await page.click('#clip-send');
    out({ step: 'clip' });

    await page.waitForFunction(() => document.getElementById('shell-info').textContent !== '', null, { timeout: 30000 });
    for (const cmd of ['echo hi', 'exit 3']) {
      await page.fill('#shell-cmd', cmd);
      const before = await page.evaluate(() => window.qrConsole.shell.exits.length);
      await page.click('#shell-form button');
      await page.waitForFunction((n) => window.qrConsole.shell.exits.length > n, before, { timeout: 30000 });
    }
    out({
      step: 'shell',
      exits: await page.evaluate(() => window.qrConsole.shell.exits.map((e) => e.code)),
      text: await page.textContent('#shell-out'),
      info: await page.textContent('#shell-info'),
    });

    const payload = randomBytes(300 * 1024 + 123);
    await page.setInputFiles('#file-input', { name: 'upload.bin', mimeType: 'application/octet-stream', buffer: payload });
    await page.waitForFunction(() => window.qrConsole.files.uploaded + window.qrConsole.files.failed >= 1, null, { timeout: 60000 });
    out({ step: 'upload', sha256: createHash('sha256').update(payload).digest('hex'), ...(await page.evaluate(() => window.qrConsole.files)) });

    const before = await page.evaluate(() => window.qrConsole.files.uploaded + window.qrConsole.files.pulled + window.qrConsole.files.failed);
    await page.fill('#pull-path', process.env.QR_E2E_PULL_PATH || 'data.bin');
    await page.click('#pull-form button');
    await page.waitForFunction((n) => window.qrConsole.files.uploaded + window.qrConsole.files.pulled + window.qrConsole.files.failed > n, before, { timeout: 60000 });
    const pulled = await page.evaluate(async () => {
      const a = document.querySelector('#transfers a.save');
      if (!a) return null;
      const bytes = await (await fetch(a.href)).arrayBuffer();
      const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
      return { name: a.download, size: bytes.byteLength, sha256: [...digest].map((b) => b.toString(16).padStart(2, '0')).join('') };
    });
    out({ step: 'pull', ...pulled });
    await leave(page);
  },

  async hosting(page, [session, password, totp]) {
    await page.click('#devices-panel summary');
    await page.fill('#operator-token', 'wrong');
    await page.click('#devices-form button');
    await page.waitForFunction(() => document.getElementById('devices-error').textContent !== '', null, { timeout: 15000 });
    const refused = await page.textContent('#devices-error');
    await page.fill('#operator-token', process.env.QR_E2E_OPERATOR_TOKEN || '');
    await page.click('#devices-form button');
    await page.waitForSelector('#devices button', { timeout: 15000 });
    const listed = await page.textContent('#devices button');
    await page.click('#devices button');
    out({ step: 'devices', refused, listed, picked: await page.inputValue('#session') });
    await joinSession(page, session, password + 'x', totp);
    out({ step: 'wrong-password', error: await joinError(page) });
    await joinSession(page, session, password, totp === '000000' ? '111111' : '000000');
    out({ step: 'wrong-code', error: await joinError(page) });
    await joinSession(page, session, password, totp);
    await waitFrames(page, 2);
    out({ step: 'frames', device: await page.textContent('#device-name') });
    await leave(page);
  },

  async control(page, [session, termX, termY]) {
    out({ step: 'joined', caps: await joinForControl(page, session) });
    await operate(page, Number(termX), Number(termY));
    await page.fill('#clip-text', 'héllo→ by text\n');
    await page.click('#text-send');
    out({ step: 'text' });
    await operateDisplay2(page);
    // A key held (the picture has the focus since the clicks); once the
    // test has seen it held, the connection is cut, so that the page can
    // send nothing more (it lets go of keys itself when it loses the
    // focus), and the test kills us: the agent lets go of it when the
    // viewer is gone.
    await page.keyboard.down('ShiftLeft');
    out({ step: 'holding' });
    await told('cut');
    await page.evaluate(() => window.qrConsole.peer.pc.close());
    out({ step: 'cut' });
    await told('never');
  },

  async 'no-control'(page, [session, termX, termY]) {
    out({ step: 'joined', caps: await joinForControl(page, session) });
    await operate(page, Number(termX), Number(termY));
    await operateDisplay2(page);
    const sent = await page.evaluate(() => {
      const ch = window.qrConsole.input;
      if (!ch || ch.readyState !== 'open') return false;
      for (const ev of [
        { t: 'move', x: 0.5, y: 0.5 },
        { t: 'down', b: 0 },
        { t: 'up', b: 0 },
        { t: 'wheel', dy: 300 },
        { t: 'key', code: 'KeyQ', down: true },
        { t: 'key', code: 'KeyQ', down: false },
        { t: 'key', code: 'ShiftLeft', down: true },
        { t: 'text', text: 'raw text\n' },
        // The events go in order: the switch is seen after all of them.
        { t: 'display', n: 0 },
      ]) ch.send(JSON.stringify(ev));
      return true;
    });
    if (!sent) throw new Error('the input channel is not open');
    out({ step: 'sent' });
    await told('leave');
    await leave(page);
  },

  async consent(page, [session]) {
    await joinSession(page, session);
    await page.waitForFunction(() => window.qrConsole.stats.state === 'declined', null, { timeout: 90000 });
    out({ step: 'declined', status: await page.textContent('#status') });
    await joinSession(page, session);
    await waitFrames(page, 2);
    out({ step: 'accepted' });
    await leave(page);
  },
  async flood(page, [session]) {
    await joinSession(page, session);
    await page.waitForFunction(() => document.getElementById('shell-info').textContent !== '', null, { timeout: 60000 });
    await page.fill('#shell-cmd', 'yes | head -c 20000000');
    const started = Date.now();
    await page.click('#shell-form button');
    let maxEvalMs = 0;
    let evals = 0;
    let exitMs = null;
    while (Date.now() - started < 60000) {
      const t0 = Date.now();
      const shown = await page.evaluate(() => [...document.querySelectorAll('#shell-out .exit')].map((e) => e.textContent).join(''));
      const took = Date.now() - t0;
      maxEvalMs = Math.max(maxEvalMs, took);
      evals += 1;
      if (shown) {
        exitMs = Date.now() - started;
        break;
      }
      await new Promise((r) => setTimeout(r, 250));
    }
    const view = await page.evaluate(() => {
      const sb = window.qrConsole.shell.sb;
      const out = document.getElementById('shell-out');
      const note = document.getElementById('shell-note');
      return {
        lines: sb.lines,
        chars: sb.chars,
        droppedLines: sb.droppedLines,
        fullKept: sb.fullKept,
        spans: out.children.length,
        tail: out.textContent.slice(-300),
        note: note.hidden ? '' : note.textContent,
        exits: window.qrConsole.shell.exits,
        atBottom: out.scrollHeight - out.scrollTop - out.clientHeight < 40,
      };
    });
    out({ step: 'flood', exitMs, maxEvalMs, evals, ...view });
    await leave(page);
  },

  async layout(page, [session]) {
    const shots = process.env.QR_E2E_SHOTS || '';
    await page.setViewportSize({ width: 1280, height: 720 });
    await joinSession(page, session);
    await page.waitForFunction(() => window.qrConsole.stats.displays !== null && window.qrConsole.stats.framesDrawn > 0, null, { timeout: 60000 });
    await page.waitForFunction(() => document.getElementById('shell-info').textContent !== '', null, { timeout: 30000 });
    const geometry = () => page.evaluate(() => {
      const r = (id) => {
        const b = document.getElementById(id).getBoundingClientRect();
        return { left: b.left, top: b.top, right: b.right, bottom: b.bottom, width: b.width, height: b.height };
      };
      const picture = ['canvas', 'video'].map((id) => document.getElementById(id)).find((e) => !e.hidden);
      const side = document.getElementById('side');
      return {
        viewport: [innerWidth, innerHeight],
        scroll: [document.scrollingElement.scrollWidth, document.scrollingElement.scrollHeight],
        picture: picture ? r(picture.id) : null,
        side: side.offsetParent ? r('side') : null,
        headings: [...document.querySelectorAll('#side summary')].map((s) => {
          const b = s.getBoundingClientRect();
          return { text: s.textContent, top: b.top, bottom: b.bottom, visible: b.height > 0 };
        }),
        caps: [...document.querySelectorAll('#caps span')].map((s) => [s.textContent, s.title]),
        timeoutLabel: document.getElementById('shell-timeout').closest('label').textContent.trim(),
        status: document.getElementById('status').textContent,
      };
    });
    const small = await geometry();
    if (shots) await page.screenshot({ path: join(shots, 'console-1280x720.png') });
    await page.check('#figures-on');
    await page.waitForFunction(() => {
      const f = window.qrConsole.figures;
      return f && f.bitrate > 0 && f.fps !== null && f.rtt !== null;
    }, null, { timeout: 20000 });
    const shown = await page.evaluate(() => ({
      figures: window.qrConsole.figures,
      overlay: document.getElementById('figures').hidden ? '' : document.getElementById('figures').textContent,
    }));
    await page.setViewportSize({ width: 1920, height: 1080 });
    const large = await geometry();
    if (shots) await page.screenshot({ path: join(shots, 'console-1920x1080.png') });
    await page.click('#panel-toggle');
    const folded = await geometry();
    await page.click('#panel-toggle');

    await page.fill('#pull-path', '/etc/hostname');
    await page.click('#pull-form button');
    await page.waitForFunction(() => window.qrConsole.files.failed >= 1, null, { timeout: 30000 });
    const refusal = await page.evaluate(() => {
      const o = document.querySelector('#transfers li.failed .outcome');
      return { text: o.textContent, title: o.title };
    });

    await page.selectOption('#lang', 'zh');
    await page.setViewportSize({ width: 1280, height: 720 });
    const zh = await geometry();
    const refusalZh = await page.evaluate(() => document.querySelector('#transfers li.failed .outcome').textContent);
    if (shots) await page.screenshot({ path: join(shots, 'console-zh-1280x720.png') });
    out({ step: 'layout', small, large, folded, refusal, refusalZh, zh, ...shown, lang: await page.evaluate(() => document.documentElement.lang) });
    await page.selectOption('#lang', 'en');
    await leave(page);
  },

  async pointer(page, [session, fx, fy]) {
    await page.setViewportSize({ width: 1920, height: 1080 });
    await joinSession(page, session);
    await waitPicture(page, [1600, 900]);
    for (const mode of ['fit', 'actual', 'full']) {
      await page.click(`#mode-${mode}`);
      await page.waitForFunction((m) => window.qrConsole.stats.mode === m, mode, { timeout: 10000 });
      const away = await pointOf(page, 0.05, 0.05);
      await page.mouse.move(away.x, away.y);
      const p = await pointOf(page, Number(fx), Number(fy));
      await page.mouse.move(p.x, p.y);
      const rect = await page.evaluate(() => {
        const el = ['canvas', 'video'].map((id) => document.getElementById(id)).find((e) => !e.hidden);
        const b = el.getBoundingClientRect();
        return [b.width, b.height];
      });
      out({ step: 'moved', mode, at: [p.x, p.y], rect, full: await page.evaluate(() => !!document.fullscreenElement), keyboardLocked: await page.evaluate(() => !!window.qrConsole.stats.keyboardLocked) });
      await told('next');
    }
    await page.evaluate(() => document.exitFullscreen().catch(() => {}));
    await leave(page);
  },

  async keys(page, [session]) {
    await joinSession(page, session);
    await page.waitForFunction(() => window.qrConsole.stats.displays !== null, null, { timeout: 60000 });
    await waitFrames(page, 1);
    out({ step: 'ready' });
    await told('send');
    await page.click('#keys-button');
    await page.click('#keys-menu button[data-combo="ctrl-alt-del"]');
    out({ step: 'sent', sent: await page.evaluate(() => window.qrConsole.keysSent) });
    await told('leave');
    await leave(page);
  },

  async uploads(page, [session]) {
    await joinSession(page, session);
    await page.waitForFunction(() => window.qrConsole.stats.displays !== null, null, { timeout: 60000 });
    const files = [
      { name: 'first.bin', mimeType: 'application/octet-stream', buffer: randomBytes(8 * 1024 * 1024 + 1) },
      { name: 'cancelled.bin', mimeType: 'application/octet-stream', buffer: randomBytes(64 * 1024) },
      { name: 'second.txt', mimeType: 'text/plain', buffer: Buffer.from('second file\n') },
      { name: 'third.bin', mimeType: 'application/octet-stream', buffer: randomBytes(400 * 1024) },
    ];
    await page.setInputFiles('#file-input', files);
    const queued = await page.evaluate(() => window.qrConsole.files.rows.map((r) => r.state));
    // The second waits behind the first (8 MiB): cancelled while queued.
    await page.click('#transfers li:has-text("cancelled.bin") button.cancel');
    await page.waitForFunction(() => window.qrConsole.files.uploaded + window.qrConsole.files.failed + window.qrConsole.files.cancelled >= 4, null, { timeout: 90000 });
    const rows = await page.evaluate(() => ({
      records: window.qrConsole.files.rows,
      texts: [...document.querySelectorAll('#transfers li')].map((li) => li.textContent),
    }));
    out({
      step: 'uploads',
      queued,
      files: files.map((f) => ({ name: f.name, size: f.buffer.length, sha256: createHash('sha256').update(f.buffer).digest('hex') })),
      ...rows,
      stats: await page.evaluate(() => ({ uploaded: window.qrConsole.files.uploaded, failed: window.qrConsole.files.failed, cancelled: window.qrConsole.files.cancelled })),
    });
    await leave(page);
  },
};

async function main() {
  const [scenario, url, ...rest] = process.argv.slice(2);
  const run = scenarios[scenario];
  if (!run) throw new Error(`unknown scenario ${scenario}`);
  const { page, close } = await openConsolePage(url);
  try {
    await run(page, rest);
  } finally {
    await close();
  }
}

main().catch((e) => {
  out({ error: String(e && e.message ? e.message : e) });
  process.exit(1);
});
