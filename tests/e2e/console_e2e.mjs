#!/usr/bin/env node
// Drives the operator console in headless Chromium (Debian's
// /usr/bin/chromium through playwright-core from tests/peers) against a
// running server and agent:
//
//   console_e2e.mjs URL CODE
//
// joins by the access code, waits for JPEG frames on the canvas, reads the
// displays announcement and the capability flags, switches to display 2 and
// waits for frames of its size, then leaves. Prints one JSON line per step
// on stdout ({"step":...}); a failure prints {"error":...} and exits 1.
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');
const log = (...a) => process.stderr.write(`console-e2e: ${a.join(' ')}\n`);

async function main() {
  const [url, code] = process.argv.slice(2);
  const { chromium } = await import(join(here, '../peers/node_modules/playwright-core/index.mjs'));
  const browser = await chromium.launch({
    executablePath: process.env.QR_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      '--allow-loopback-in-peer-connection',
      '--use-fake-ui-for-media-stream',
      '--disable-gpu',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--disable-renderer-backgrounding',
      '--disable-background-timer-throttling',
    ],
  });
  try {
    const origin = new URL(url).origin;
    const context = await browser.newContext();
    // Chromium reveals host candidates on loopback only to a page that holds
    // the camera and microphone grants.
    await context.grantPermissions(['camera', 'microphone'], { origin });
    const page = await context.newPage();
    page.on('pageerror', (e) => log('page error:', e.message));
    page.on('console', (m) => log('page:', m.text()));
    await page.goto(url);

    await page.fill('#session', code);
    await page.click('#join');
    await page.waitForFunction(() => window.qrConsole.stats.state === 'joined' || window.qrConsole.stats.framesDrawn > 0,
      null, { timeout: 15000 });
    out({ step: 'joined' });

    await page.waitForFunction(() => window.qrConsole.stats.framesDrawn >= 3, null, { timeout: 60000 });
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
    const drawnAt = await page.evaluate(() => window.qrConsole.stats.framesDrawn);
    await page.waitForFunction((n) => window.qrConsole.stats.framesDrawn >= n + 2, drawnAt, { timeout: 30000 });
    const second = await page.evaluate(() => ({ frameSize: window.qrConsole.stats.frameSize }));
    out({ step: 'switched', ...second });

    if (process.env.QR_E2E_SCREENSHOT) await page.screenshot({ path: process.env.QR_E2E_SCREENSHOT });
    await page.click('#leave');
    await page.waitForFunction(() => window.qrConsole.stats.state === 'idle', null, { timeout: 10000 });
    out({ step: 'left' });
  } finally {
    await browser.close();
  }
}

main().catch((e) => {
  out({ error: String(e && e.message ? e.message : e) });
  process.exit(1);
});
