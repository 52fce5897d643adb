#!/usr/bin/env node
// The receiving end of video_latency_bench: headless Chromium answers the
// offer on stdin (the line protocol of tests/peers/README.md: offer,
// candidate, end-of-candidates in; answer, candidate, end-of-candidates out),
// shows the remote video in a <video> element and prints, for every frame
// that requestVideoFrameCallback reports, its RTP timestamp and the
// wall-clock time (ms since the Unix epoch) at which it was presented:
//   {"type":"frame","rtp":T,"presentedMs":P,"receivedMs":R,"expectedMs":E}
// and answers {"type":"stats"} with the video's inbound-rtp statistics:
//   {"type":"stats","inbound":{...}}
// QR_LATENCY_CHROMIUM_ARGS adds browser flags (space-separated), e.g.
// --disable-rtc-smoothness-algorithm to see the latency without the
// renderer's frame cadence.
// Uses playwright-core from tests/peers/node_modules (tests/peers/setup).
import { createInterface } from 'node:readline';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');
const log = (...a) => process.stderr.write(`video-latency: ${a.join(' ')}\n`);

const page = `<!doctype html><html><body><video id="v" muted autoplay playsinline></video><script>
'use strict';
const v = document.getElementById('v');
const pc = new RTCPeerConnection();
const pending = [];
let remoteSet = false;
pc.onicecandidate = (e) => {
    if (!e.candidate) { window.qrEmit({ type: 'end-of-candidates' }); return; }
    const c = e.candidate;
    window.qrEmit({ type: 'candidate', candidate: { candidate: c.candidate, sdpMid: c.sdpMid,
                    sdpMLineIndex: c.sdpMLineIndex, usernameFragment: c.usernameFragment ?? null } });
};
pc.onconnectionstatechange = () => window.qrEmit({ type: 'state', state: pc.connectionState });
pc.ontrack = (e) => {
    v.srcObject = e.streams[0] || new MediaStream([e.track]);
    v.play().catch((err) => window.qrEmit({ type: 'error', error: String(err) }));
    const onFrame = (now, md) => {
        window.qrEmit({ type: 'frame', rtp: md.rtpTimestamp,
                        presentedMs: performance.timeOrigin + md.presentationTime,
                        receivedMs: md.receiveTime ? performance.timeOrigin + md.receiveTime : null,
                        expectedMs: performance.timeOrigin + md.expectedDisplayTime,
                        width: md.width, height: md.height });
        v.requestVideoFrameCallback(onFrame);
    };
    v.requestVideoFrameCallback(onFrame);
};
window.qrHandle = async (cmd) => {
    if (cmd.type === 'offer') {
        await pc.setRemoteDescription({ type: 'offer', sdp: cmd.sdp });
        remoteSet = true;
        for (const c of pending.splice(0)) await pc.addIceCandidate(c);
        const answer = await pc.createAnswer();
        await pc.setLocalDescription(answer);
        window.qrEmit({ type: 'answer', sdp: answer.sdp });
    } else if (cmd.type === 'stats') {
        const report = await pc.getStats();
        for (const r of report.values())
            if (r.type === 'inbound-rtp' && r.kind === 'video')
                window.qrEmit({ type: 'stats', inbound: r });
    } else if (cmd.type === 'candidate' || cmd.type === 'end-of-candidates') {
        const c = cmd.type === 'candidate' ? cmd.candidate : null;
        if (!remoteSet) pending.push(c); else await pc.addIceCandidate(c);
    }
};
</script></body></html>`;

async function main() {
    const { chromium } = await import(
        pathToFileURL(join(here, '..', 'tests', 'peers', 'node_modules', 'playwright-core', 'index.mjs')).href);
    const browser = await chromium.launch({
        executablePath: process.env.QR_CHROMIUM || '/usr/bin/chromium',
        headless: true,
        args: ['--allow-loopback-in-peer-connection', '--use-fake-ui-for-media-stream',
               '--use-fake-device-for-media-stream', '--autoplay-policy=no-user-gesture-required',
               '--disable-gpu', '--no-first-run', '--disable-background-networking',
               '--disable-component-update', '--disable-sync', '--disable-renderer-backgrounding',
               '--disable-background-timer-throttling',
               ...(process.env.QR_LATENCY_CHROMIUM_ARGS || '').split(' ').filter(Boolean)],
    });
    const origin = 'http://localhost';
    const context = await browser.newContext();
    await context.grantPermissions(['camera', 'microphone'], { origin });
    await context.route(`${origin}/**`, (r) => r.fulfill({ status: 200, contentType: 'text/html', body: page }));
    const p = await context.newPage();
    p.on('pageerror', (e) => log('page error:', e.message));
    await p.exposeFunction('qrEmit', (obj) => out(obj));
    await p.goto(`${origin}/`);
    out({ type: 'ready', peer: 'chromium', version: browser.version(), role: 'answer' });
    let chain = Promise.resolve();
    const done = async () => { try { await browser.close(); } catch { /* gone */ } process.exit(0); };
    const rl = createInterface({ input: process.stdin, crlfDelay: Infinity });
    rl.on('line', (text) => {
        if (!text.trim()) return;
        let cmd;
        try { cmd = JSON.parse(text); } catch { return; }
        if (cmd.type === 'bye') { chain = chain.then(done); return; }
        chain = chain.then(() => p.evaluate((c) => window.qrHandle(c), cmd))
            .catch((e) => out({ type: 'error', request: cmd.type, error: e.message }));
    });
    rl.on('close', () => { chain = chain.then(done); });
}

main().catch((e) => {
    out({ type: 'error', fatal: true, error: e.message });
    process.exit(1);
});
