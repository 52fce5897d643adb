// The operator console: joins a machine through the signaling server,
// answers its offer, and wires the data channels to the panels.
import { figures, formatBitrate } from './figures.js';
import { Files } from './files.js';
import { Language } from './i18n.js';
import { comboEvents, KEY_COMBOS } from './keys.js';
import { Peer } from './peer.js';
import { compactEvent, Screen } from './screen.js';
import { Shell } from './shell.js';
import { Signaling, signalingUrl } from './signaling.js';

const $ = (id) => document.getElementById(id);

let storage = null;
try {
  storage = window.localStorage;
} catch {
  storage = null;
}
const lang = new Language({ storage, preferred: navigator.languages || [navigator.language] });
const t = (key, ...args) => lang.t(key, ...args);

// The page's fixed texts: data-i18n (text), data-i18n-placeholder,
// data-i18n-title.
function applyLanguage() {
  document.documentElement.lang = lang.lang === 'zh' ? 'zh-CN' : 'en';
  document.title = t('title');
  for (const el of document.querySelectorAll('[data-i18n]')) el.textContent = t(el.dataset.i18n);
  for (const el of document.querySelectorAll('[data-i18n-placeholder]')) el.placeholder = t(el.dataset.i18nPlaceholder);
  for (const el of document.querySelectorAll('[data-i18n-title]')) el.title = t(el.dataset.i18nTitle);
  $('lang').value = lang.lang;
  renderStatus();
  renderPcState();
  renderCaps();
  renderDisplays();
  renderKeys();
}

// What the page has seen, for the operator's curiosity and the browser tests.
const stats = { framesDrawn: 0, badFrames: 0, frameSize: null, displays: null, state: 'idle' };

const screen = new Screen({ video: $('video'), canvas: $('canvas'), waiting: $('screen-waiting'), stats });
const files = new Files($('transfers'), lang);
const shell = new Shell({ out: $('shell-out'), info: $('shell-info'), note: $('shell-note'), lang });

let sig = null;
let peer = null;
let input = null;
let caps = { control: false, clipboard: false, files: false, shell: false };

window.qrConsole = {
  stats,
  files: files.stats,
  shell,
  lang,
  figures: null,
  keysSent: [],
  get peer() { return peer; },
  get input() { return input; },
};

// The status line: a state, a text key and its arguments, so that it
// follows a change of language.
let status = { key: 'status.idle', args: [] };
function setStatus(state, key, ...args) {
  stats.state = state;
  status = { key, args };
  $('status').dataset.state = state;
  renderStatus();
}

function renderStatus() {
  const el = $('status');
  const args = status.args.map((a) => (a && a.agentText ? lang.agent(a.agentText).text : a));
  el.textContent = status.key ? t(status.key, ...args) : String(args[0] ?? '');
}

function showSession(on) {
  $('join-panel').hidden = on;
  $('session-panel').hidden = !on;
  $('leave').hidden = !on;
}

async function iceServers() {
  try {
    const res = await fetch('/config', { cache: 'no-store' });
    const body = await res.json();
    return Array.isArray(body.iceServers) ? body.iceServers : [];
  } catch {
    return [];
  }
}

function sendInput(ev) {
  if (input && input.readyState === 'open') input.send(JSON.stringify(compactEvent(ev)));
}

screen.send = (ev) => sendInput(ev);
screen.controlEnabled = () => caps.control && $('control-on').checked;

let pcState = '';
function renderPcState() {
  $('pc-state').textContent = pcState ? t(`pc.${pcState}`) : '';
}

let shown = false;
function renderCaps() {
  const box = $('caps');
  box.replaceChildren();
  if (!shown) return;
  for (const name of ['control', 'clipboard', 'files', 'shell']) {
    const s = document.createElement('span');
    // The English name stays in data-cap for the browser tests.
    s.dataset.cap = name;
    s.textContent = lang.lang === 'en' ? name : t(`caps.${name}`);
    s.className = caps[name] ? 'on' : 'off';
    s.title = t(caps[name] ? 'caps.granted' : 'caps.notGranted', t(`caps.${name}`));
    box.append(s);
  }
  $('clip-send').disabled = !caps.clipboard;
  $('text-send').disabled = !caps.control;
  $('files-panel').hidden = !caps.files;
  $('shell-panel').hidden = !caps.shell;
}

function renderDisplays() {
  const box = $('displays');
  box.replaceChildren();
  const { n, cur } = stats.displays || { n: 0, cur: 0 };
  for (let i = 0; i < n; i++) {
    const b = document.createElement('button');
    b.type = 'button';
    b.textContent = t('screen.display', i + 1);
    b.dataset.display = String(i);
    b.setAttribute('aria-pressed', String(i === cur));
    b.addEventListener('click', () => {
      sendInput({ t: 'display', n: i });
      for (const other of box.children) other.setAttribute('aria-pressed', String(other === b));
      stats.displays = { n, cur: i };
    });
    box.append(b);
  }
}

function onInputMessage(ev) {
  let msg;
  try {
    msg = JSON.parse(typeof ev.data === 'string' ? ev.data : new TextDecoder().decode(ev.data));
  } catch {
    return;
  }
  if (msg.t !== 'displays') return;
  caps = { control: !!msg.control, clipboard: !!msg.clipboard, files: !!msg.files, shell: !!msg.shell };
  stats.displays = { n: Number(msg.n) || 0, cur: Number(msg.cur) || 0 };
  shown = true;
  renderCaps();
  renderDisplays();
}

function onChannel(dc) {
  switch (dc.label) {
    case 'frames':
      dc.binaryType = 'arraybuffer';
      dc.onmessage = (ev) => {
        if (typeof ev.data !== 'string') screen.onFrame(ev.data);
      };
      break;
    case 'input':
      input = dc;
      dc.onmessage = onInputMessage;
      break;
    case 'file':
      files.attach(dc);
      break;
    case 'shell':
      shell.attach(dc);
      break;
    default:
      break;
  }
}

function endPeer() {
  if (peer) peer.close();
  peer = null;
  input = null;
  files.detach();
  shell.detach();
  screen.reset();
  caps = { control: false, clipboard: false, files: false, shell: false };
  shown = false;
  stats.displays = null;
  $('displays').replaceChildren();
  $('caps').replaceChildren();
  pcState = '';
  renderPcState();
  stopFigures();
  if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
  showSession(false);
}

async function startPeer(name) {
  const servers = await iceServers();
  peer = new Peer(servers, sig);
  peer.ontrack = (ev) => screen.showTrack(ev);
  peer.onchannel = onChannel;
  peer.onstate = (state) => {
    pcState = state;
    renderPcState();
    if (state === 'connected') {
      if ($('figures-on').checked) startFigures();
      if (name) setStatus('connected', 'status.connectedTo', name);
      else setStatus('connected', 'status.connected');
    }
    if (state === 'failed') setStatus('failed', 'status.failed');
  };
  return peer;
}

async function connectSignaling() {
  if (sig && sig.ws && sig.ws.readyState === WebSocket.OPEN) return sig;
  sig = new Signaling(signalingUrl());
  let ready = null;
  let joinName = '';
  sig
    .on('joined', (msg) => {
      joinName = String(msg.name || '');
      $('join-error').textContent = '';
      $('device-name').textContent = joinName || $('session').value.trim();
      setStatus('joined', 'status.waiting');
      showSession(true);
      ready = startPeer(joinName);
    })
    .on('offer', async (msg) => {
      const p = await (ready || startPeer(joinName));
      try {
        await p.onOffer(msg.payload);
        setStatus('connecting', 'status.connecting');
      } catch (e) {
        setStatus('failed', 'status.cannotAnswer', e.message);
      }
    })
    .on('candidate', async (msg) => {
      const p = await (ready || startPeer(joinName));
      p.onCandidate(msg.payload);
    })
    .on('declined', () => {
      ready = null;
      endPeer();
      setStatus('declined', 'status.declined');
    })
    .on('peer-left', () => {
      ready = null;
      endPeer();
      setStatus('left', 'status.peerLeft');
    })
    .on('error', (msg) => {
      $('join-error').textContent = String(msg.error || 'error');
      if (!peer) setStatus('idle', 'status.idle');
    });
  sig.onclose = () => {
    ready = null;
    endPeer();
    setStatus('idle', 'status.closed');
    sig = null;
  };
  await sig.open();
  return sig;
}

$('join-form').addEventListener('submit', async (e) => {
  e.preventDefault();
  $('join-error').textContent = '';
  const msg = { type: 'join', session: $('session').value.trim() };
  const password = $('password').value;
  const code = $('totp').value.trim();
  if (password) msg.password = password;
  if (code) msg.totp = code;
  setStatus('connecting', 'status.joining');
  try {
    await connectSignaling();
    sig.send(msg);
  } catch (err) {
    setStatus('failed', '', err.message);
  }
  $('password').value = '';
  $('totp').value = '';
});

$('leave').addEventListener('click', () => {
  if (sig) sig.send({ type: 'leave' });
  endPeer();
  setStatus('idle', 'status.left');
});

$('clip-send').addEventListener('click', () => {
  const text = $('clip-text').value;
  if (text && caps.clipboard) sendInput({ t: 'clip', text });
});
$('text-send').addEventListener('click', () => {
  const text = $('clip-text').value;
  if (text && caps.control) sendInput({ t: 'text', text });
});

const drop = $('drop');
drop.addEventListener('dragover', (e) => {
  e.preventDefault();
  drop.classList.add('over');
});
drop.addEventListener('dragleave', () => drop.classList.remove('over'));
drop.addEventListener('drop', (e) => {
  e.preventDefault();
  drop.classList.remove('over');
  for (const f of e.dataTransfer.files) files.upload(f);
});
$('file-input').addEventListener('change', (e) => {
  for (const f of e.target.files) files.upload(f);
  e.target.value = '';
});
$('pull-form').addEventListener('submit', (e) => {
  e.preventDefault();
  files.pull($('pull-path').value.trim());
});
$('shell-form').addEventListener('submit', (e) => {
  e.preventDefault();
  const cmd = $('shell-cmd').value;
  shell.run(cmd, $('shell-choice').value, Number($('shell-timeout').value));
});
$('shell-clear').addEventListener('click', () => shell.clear());
$('shell-save').addEventListener('click', () => shell.saveFull());

$('lang').addEventListener('change', (e) => lang.set(e.target.value));
lang.onChange(applyLanguage);

// The side panel folds away to give the picture the whole width.
$('panel-toggle').addEventListener('click', () => {
  const folded = $('session-panel').classList.toggle('collapsed');
  $('panel-toggle').setAttribute('aria-expanded', String(!folded));
});

// Picture modes: fit (scaled into the box), 1:1 (its own size, scrolled),
// full screen (the box alone, scaled, with the keyboard captured where the
// browser has the Keyboard Lock API).
const wrap = $('screen-wrap');
let windowMode = 'fit';
function setMode(mode) {
  wrap.dataset.mode = mode;
  if (mode !== 'full') windowMode = mode;
  for (const b of document.querySelectorAll('.modes button')) b.setAttribute('aria-pressed', String(b.dataset.mode === mode));
  stats.mode = mode;
}
$('mode-fit').addEventListener('click', () => setMode('fit'));
$('mode-actual').addEventListener('click', () => setMode('actual'));
$('mode-full').addEventListener('click', async () => {
  try {
    await wrap.requestFullscreen({ navigationUI: 'hide' });
  } catch {
    return; // full screen refused: the mode stays as it was
  }
  setMode('full');
  if (navigator.keyboard && navigator.keyboard.lock) {
    stats.keyboardLocked = await navigator.keyboard.lock().then(() => true, () => false);
  }
  if (screen.active) screen.active.focus();
});
document.addEventListener('fullscreenchange', () => {
  if (document.fullscreenElement) return;
  if (navigator.keyboard && navigator.keyboard.unlock) navigator.keyboard.unlock();
  stats.keyboardLocked = false;
  setMode(windowMode);
});
stats.mode = 'fit';

// Keys the browser keeps for itself, from a menu.
function renderKeys() {
  const menu = $('keys-menu');
  menu.replaceChildren();
  for (const combo of KEY_COMBOS) {
    const b = document.createElement('button');
    b.type = 'button';
    b.setAttribute('role', 'menuitem');
    b.dataset.combo = combo.id;
    b.textContent = combo.label;
    b.addEventListener('click', () => {
      if (caps.control && $('control-on').checked) {
        for (const ev of comboEvents(combo.codes)) sendInput(ev);
        window.qrConsole.keysSent.push(combo.id);
      }
      closeKeys();
      if (screen.active) screen.active.focus();
    });
    menu.append(b);
  }
}
function closeKeys() {
  $('keys-menu').hidden = true;
  $('keys-button').setAttribute('aria-expanded', 'false');
}
$('keys-button').addEventListener('click', () => {
  const open = $('keys-menu').hidden;
  $('keys-menu').hidden = !open;
  $('keys-button').setAttribute('aria-expanded', String(open));
});
document.addEventListener('click', (e) => {
  if (!e.target.closest('.keys')) closeKeys();
});

// The figures overlay: getStats() once a second while it is shown.
let figuresTimer = null;
let lastReport = null;
let lastDrawn = null;
async function sampleFigures() {
  if (!peer) return;
  const report = await peer.pc.getStats();
  const now = performance.now();
  const drawn = lastDrawn ? { size: stats.frameSize, fps: ((stats.framesDrawn - lastDrawn.n) * 1000) / (now - lastDrawn.at) } : { size: stats.frameSize };
  lastDrawn = { n: stats.framesDrawn, at: now };
  const f = figures(lastReport, report, drawn);
  lastReport = report;
  window.qrConsole.figures = f;
  const rows = [
    ['figures.codec', f.codec ?? '–'],
    ['figures.size', f.width ? `${f.width}×${f.height}` : '–'],
    ['figures.fps', f.fps === null ? '–' : f.fps.toFixed(1)],
    ['figures.bitrate', formatBitrate(f.bitrate)],
    ['figures.rtt', f.rtt === null ? '–' : `${Math.round(f.rtt)} ms`],
    ['figures.lost', f.lost === null ? '–' : String(f.lost)],
    ['figures.candidate', f.candidate ? t(`figures.${f.candidate}`) : '–'],
  ];
  const box = $('figures');
  box.replaceChildren();
  for (const [key, value] of rows) {
    const dt = document.createElement('dt');
    dt.textContent = t(key);
    const dd = document.createElement('dd');
    dd.textContent = value;
    box.append(dt, dd);
  }
}
function startFigures() {
  $('figures').hidden = false;
  if (!figuresTimer) {
    sampleFigures().catch(() => {});
    figuresTimer = setInterval(() => sampleFigures().catch(() => {}), 1000);
  }
}
function stopFigures() {
  clearInterval(figuresTimer);
  figuresTimer = null;
  lastReport = null;
  lastDrawn = null;
  $('figures').hidden = true;
}
$('figures-on').addEventListener('change', (e) => (e.target.checked && peer ? startFigures() : stopFigures()));

window.addEventListener('beforeunload', () => {
  if (sig) sig.send({ type: 'leave' });
});

// The hosting devices online, for operators holding the server's token;
// picking one fills in its device ID.
$('devices-form').addEventListener('submit', async (e) => {
  e.preventDefault();
  const list = $('devices');
  list.replaceChildren();
  $('devices-error').textContent = '';
  try {
    const res = await fetch('/devices', {
      cache: 'no-store',
      headers: { Authorization: `Bearer ${$('operator-token').value}` },
    });
    const body = await res.json();
    if (!res.ok) throw new Error(String(body.error || res.status));
    if (!body.devices.length) $('devices-error').textContent = t('devices.none');
    for (const d of body.devices) {
      const li = document.createElement('li');
      const b = document.createElement('button');
      b.type = 'button';
      b.textContent = `${d.name || t('devices.noName')} · ${d.session}${d.busy ? ' · ' + t('devices.busy') : ''}`;
      b.addEventListener('click', () => {
        $('session').value = d.session;
        $('password').focus();
      });
      li.append(b);
      list.append(li);
    }
  } catch (err) {
    $('devices-error').textContent = err.message;
  }
});

applyLanguage();
