#!/usr/bin/env node
// A real WebRTC peer for the tests: headless Chromium (Debian's
// /usr/bin/chromium, driven through playwright-core) with one
// RTCPeerConnection, controlled by the line protocol of README.md on
// stdin/stdout. Logs go to stderr.
//
//   chromium_peer.mjs [--offer LABEL,...] [--video] [--show-video] [--ice-servers JSON] [--relay-only]
//                     [--answer-without CODEC,...] [--reject-video]
//   chromium_peer.mjs --bench-native SECONDS [--size BYTES]
//
// Without --offer it is the answerer. --video (offerer) adds the fake
// camera's video track to the offer; --show-video plays received video
// tracks in <video> elements and records each frame shown. The page is served by a small HTTP
// server on 127.0.0.1 because navigator.mediaDevices, and with it the
// camera/microphone grant that makes Chromium reveal host candidates, exists
// only in a secure context.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { createInterface } from 'node:readline';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const log = (...a) => process.stderr.write(`chromium-peer: ${a.join(' ')}\n`);
const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');

function parseArgs(argv) {
    const opts = { role: 'answer', labels: [], iceServers: [], relayOnly: false, video: false, showVideo: false,
                   answerWithout: [], rejectVideo: false,
                   bench: null, size: 16384,
                   chromium: process.env.QR_CHROMIUM || '/usr/bin/chromium' };
    for (let i = 0; i < argv.length; i++) {
        const a = argv[i];
        const val = () => {
            if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
            return argv[++i];
        };
        if (a === '--offer') { opts.role = 'offer'; opts.labels = val().split(',').filter((s) => s); }
        else if (a === '--ice-servers') opts.iceServers = JSON.parse(val());
        else if (a === '--relay-only') opts.relayOnly = true;
        else if (a === '--video') opts.video = true;
        else if (a === '--show-video') opts.showVideo = true;
        else if (a === '--answer-without') opts.answerWithout = val().split(',').filter((s) => s);
        else if (a === '--reject-video') opts.rejectVideo = true;
        else if (a === '--bench-native') opts.bench = Number(val());
        else if (a === '--size') opts.size = Number(val());
        else if (a === '--chromium') opts.chromium = val();
        else if (a === '--help' || a === '-h') {
            process.stdout.write('usage: chromium_peer.mjs [--offer LABEL,...] [--video] [--show-video] [--ice-servers JSON] [--relay-only]\n' +
                                 '                         [--answer-without CODEC,...] [--reject-video]\n' +
                                 '       chromium_peer.mjs --bench-native SECONDS [--size BYTES]\n' +
                                 'Speaks the JSON line protocol of tests/peers/README.md on stdin/stdout.\n');
            process.exit(0);
        } else throw new Error(`unknown option ${a}`);
    }
    return opts;
}

// Serves the page and its script, nothing else.
async function startServer() {
    const files = { '/': ['peer_page.html', 'text/html'], '/peer_page.js': ['peer_page.js', 'text/javascript'] };
    const server = createServer(async (req, res) => {
        const f = files[req.url.split('?')[0]];
        if (!f) { res.writeHead(req.url === '/favicon.ico' ? 204 : 404); res.end(); return; }
        try {
            const body = await readFile(join(here, f[0]));
            res.writeHead(200, { 'content-type': f[1], 'cache-control': 'no-store' });
            res.end(body);
        } catch (e) {
            res.writeHead(500); res.end(String(e));
        }
    });
    await new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(0, '127.0.0.1', resolve);
    });
    return server;
}

async function launch(opts) {
    let chromium;
    try {
        ({ chromium } = await import('playwright-core'));
    } catch (e) {
        throw new Error(`playwright-core is not installed (run tests/peers/setup): ${e.message}`);
    }
    return chromium.launch({
        executablePath: opts.chromium,
        headless: true,
        args: [
            '--allow-loopback-in-peer-connection',
            '--use-fake-ui-for-media-stream',
            '--use-fake-device-for-media-stream',
            '--disable-gpu',
            '--no-first-run',
            '--disable-background-networking',
            '--disable-component-update',
            '--disable-sync',
            '--disable-renderer-backgrounding',
            '--disable-background-timer-throttling',
        ],
    });
}

async function main() {
    const opts = parseArgs(process.argv.slice(2));
    const server = await startServer();
    const origin = `http://127.0.0.1:${server.address().port}`;
    const browser = await launch(opts);
    let shuttingDown = false;

    const shutdown = async (code) => {
        if (shuttingDown) return;
        shuttingDown = true;
        const timer = setTimeout(() => process.exit(code), 5000);
        try { await browser.close(); } catch { /* already gone */ }
        server.close();
        clearTimeout(timer);
        process.exit(code);
    };
    const fatal = (why) => {
        if (shuttingDown) return;
        out({ type: 'error', fatal: true, error: why });
        shutdown(1);
    };
    browser.on('disconnected', () => fatal('browser disconnected'));
    process.on('SIGTERM', () => shutdown(0));
    process.on('SIGINT', () => shutdown(0));

    const context = await browser.newContext();
    await context.grantPermissions(['camera', 'microphone'], { origin });
    const page = await context.newPage();
    page.on('crash', () => fatal('page crashed'));
    page.on('pageerror', (e) => log('page error:', e.message));
    page.on('console', (m) => log(`console.${m.type()}:`, m.text()));
    await page.exposeFunction('qrEmit', (obj) => { if (!shuttingDown) out(obj); });
    await page.goto(origin + '/');

    if (opts.bench !== null) {
        const r = await page.evaluate(([s, n]) => window.qrBenchNative(s, n), [opts.bench, opts.size]);
        out(r);
        log(`Chromium -> Chromium, ${r.size}-byte messages: ${r.bytes} bytes in ${r.ms} ms = ${r.mbps} MB/s`);
        return shutdown(0);
    }

    // Input lines are handled one after another, in order.
    out({ type: 'ready', peer: 'chromium', version: browser.version(), role: opts.role });
    let chain = page.evaluate((cfg) => window.qrPeer.start(cfg),
                              { role: opts.role, labels: opts.labels, iceServers: opts.iceServers,
                                relayOnly: opts.relayOnly, video: opts.video, showVideo: opts.showVideo,
                                answerWithout: opts.answerWithout, rejectVideo: opts.rejectVideo })
        .catch((e) => fatal(`start: ${e.message}`));
    const rl = createInterface({ input: process.stdin, crlfDelay: Infinity });
    rl.on('line', (text) => {
        if (!text.trim()) return;
        let cmd;
        try {
            cmd = JSON.parse(text);
            if (typeof cmd !== 'object' || cmd === null || typeof cmd.type !== 'string')
                throw new Error('not an object with a "type"');
        } catch (e) {
            out({ type: 'error', request: null, error: `bad input line: ${e.message}` });
            return;
        }
        if (cmd.type === 'bye') {
            chain = chain.then(() => shutdown(0));
            return;
        }
        chain = chain.then(() => page.evaluate((c) => window.qrPeer.handle(c), cmd))
            .catch((e) => fatal(`page: ${e.message}`));
    });
    rl.on('close', () => { chain = chain.then(() => shutdown(0)); });
}

main().catch((e) => {
    out({ type: 'error', fatal: true, error: e.message });
    log(e.stack || e.message);
    process.exit(1);
});
