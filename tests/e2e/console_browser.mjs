// The browser that console_e2e.mjs drives, chosen by QR_E2E_BROWSER:
//
//   chromium (default)  Debian's /usr/bin/chromium (QR_CHROMIUM names another)
//                       through playwright-core
//   firefox             Debian's /usr/bin/firefox-esr (QR_FIREFOX names another)
//                       through puppeteer-core over WebDriver BiDi, started
//                       by firefox_child, so that it dies with us
//
// openConsolePage(url) returns { page, close }. For Firefox, page is a
// puppeteer page behind the few playwright calls the scenarios use
// (PuppeteerPage), so that every scenario runs unchanged in both browsers.
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const peers = join(here, '../peers/node_modules');
const log = (...a) => process.stderr.write(`console-e2e: ${a.join(' ')}\n`);

export const browserName = () => process.env.QR_E2E_BROWSER || 'chromium';

async function openChromium(url) {
  const { chromium } = await import(join(peers, 'playwright-core/index.mjs'));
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
    const context = await browser.newContext();
    // Chromium reveals host candidates on loopback only to a page that holds
    // the camera and microphone grants.
    await context.grantPermissions(['camera', 'microphone'], { origin: new URL(url).origin });
    const page = await context.newPage();
    page.on('pageerror', (e) => log('page error:', e.message));
    page.on('console', (m) => log('page:', m.text()));
    await page.goto(url);
    return { page, close: () => browser.close() };
  } catch (e) {
    await browser.close();
    throw e;
  }
}

// Firefox's own background traffic off, autoplay and media without
// prompts, and the host candidates in clear (the agent cannot resolve mDNS
// names). It gathers a host candidate only on an interface with a default
// route, loopback or not: the test gives its network namespace one.
const firefoxPrefs = {
  'media.peerconnection.ice.loopback': true,
  'media.peerconnection.ice.obfuscate_host_addresses': false,
  'media.navigator.permission.disabled': true,
  'media.navigator.streams.fake': true,
  'media.autoplay.default': 0,
  'media.autoplay.blocking_policy': 0,
  'app.update.enabled': false,
  'app.update.auto': false,
  'browser.safebrowsing.malware.enabled': false,
  'browser.safebrowsing.phishing.enabled': false,
  'browser.safebrowsing.downloads.enabled': false,
  'network.captive-portal-service.enabled': false,
  'network.connectivity-service.enabled': false,
  'extensions.update.enabled': false,
  'datareporting.policy.dataSubmissionEnabled': false,
  'toolkit.telemetry.enabled': false,
};

async function openFirefox(url) {
  const { default: puppeteer } = await import(join(peers, 'puppeteer-core/lib/esm/puppeteer/puppeteer-core.js'));
  const browser = await puppeteer.launch({
    browser: 'firefox',
    protocol: 'webDriverBiDi',
    executablePath: join(here, 'firefox_child'),
    headless: true,
    extraPrefsFirefox: firefoxPrefs,
  });
  const files = await mkdtemp(join(tmpdir(), 'qr-e2e-files-'));
  const close = async () => {
    await browser.close();
    await rm(files, { recursive: true, force: true });
  };
  try {
    const page = await browser.newPage();
    page.on('pageerror', (e) => log('page error:', e.message));
    page.on('console', (m) => log('page:', m.text()));
    await page.goto(url);
    return { page: new PuppeteerPage(page, files), close };
  } catch (e) {
    await close();
    throw e;
  }
}

export async function openConsolePage(url) {
  const name = browserName();
  if (name === 'chromium') return openChromium(url);
  if (name === 'firefox') return openFirefox(url);
  throw new Error(`unknown browser ${name} (QR_E2E_BROWSER: chromium or firefox)`);
}

// The playwright page calls of the scenarios, on a puppeteer page. Like
// playwright's, fill, click and textContent wait for their element first.
class PuppeteerPage {
  constructor(page, files) {
    this.p = page;
    this.files = files;
    this.keyboard = page.keyboard;
    // puppeteer's wheel turns at the point of the last move, which its
    // click does not update; playwright's click moves there first.
    const mouse = page.mouse;
    this.mouse = {
      move: (x, y) => mouse.move(x, y),
      click: async (x, y, opts) => {
        await mouse.move(x, y);
        await mouse.click(x, y, opts);
      },
      wheel: (deltaX, deltaY) => mouse.wheel({ deltaX, deltaY }),
    };
  }

  evaluate(fn, arg) { return this.p.evaluate(fn, arg); }
  goto(url) { return this.p.goto(url); }
  screenshot(opts) { return this.p.screenshot(opts); }
  setViewportSize(size) { return this.p.setViewport(size); }
  waitForTimeout(ms) { return new Promise((r) => setTimeout(r, ms)); }
  waitForSelector(sel, opts) { return this.p.waitForSelector(sel, opts); }
  waitForFunction(fn, arg, opts = {}) {
    return this.p.waitForFunction(fn, { timeout: opts.timeout ?? 30000, polling: 100 }, arg);
  }

  async element(sel) {
    const el = await this.p.waitForSelector(sel, { timeout: 30000 });
    if (!el) throw new Error(`no element ${sel}`);
    return el;
  }

  async click(sel) { await this.p.locator(sel).click(); }

  // The value set at once, as playwright's fill does, with the events a
  // typed value fires.
  async fill(sel, value) {
    const el = await this.element(sel);
    await el.evaluate((e, v) => {
      e.focus();
      e.value = v;
      e.dispatchEvent(new Event('input', { bubbles: true }));
      e.dispatchEvent(new Event('change', { bubbles: true }));
    }, value);
  }

  async textContent(sel) { return (await this.element(sel)).evaluate((e) => e.textContent); }
  async inputValue(sel) { return (await this.element(sel)).evaluate((e) => e.value); }
  async selectOption(sel, value) { await this.element(sel); await this.p.select(sel, value); }
  async check(sel) {
    const el = await this.element(sel);
    if (!(await el.evaluate((e) => e.checked))) await el.click();
  }

  // Answers requests for this path of the page's origin with the script
  // (a worker the page's own policy allows: it comes from 'self').
  async serveScript(path, body) {
    await this.p.setRequestInterception(true);
    this.p.on('request', (req) => {
      if (req.isInterceptResolutionHandled()) return;
      if (new URL(req.url()).pathname === path) req.respond({ status: 200, contentType: 'text/javascript', body });
      else req.continue();
    });
  }

  // Files given as { name, mimeType, buffer } are written under their own
  // names into a folder of ours, then chosen.
  async setInputFiles(sel, files) {
    const list = Array.isArray(files) ? files : [files];
    const dir = await mkdtemp(join(this.files, 'pick-'));
    const paths = [];
    for (const f of list) {
      const path = join(dir, f.name);
      await writeFile(path, f.buffer);
      paths.push(path);
    }
    await (await this.element(sel)).uploadFile(...paths);
  }
}
