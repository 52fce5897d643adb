// The operator console: joins a machine through the signaling server,
// answers its offer, and wires the data channels to the panels.
import { Files } from './files.js';
import { Peer } from './peer.js';
import { compactEvent, Screen } from './screen.js';
import { Shell } from './shell.js';
import { Signaling, signalingUrl } from './signaling.js';

const $ = (id) => document.getElementById(id);

// What the page has seen, for the operator's curiosity and the browser tests.
const stats = { framesDrawn: 0, badFrames: 0, frameSize: null, displays: null, state: 'idle' };

const screen = new Screen({ video: $('video'), canvas: $('canvas'), waiting: $('screen-waiting'), stats });
const files = new Files($('transfers'));
const shell = new Shell({ out: $('shell-out'), info: $('shell-info') });

let sig = null;
let peer = null;
let input = null;
let caps = { control: false, clipboard: false, files: false, shell: false };

window.qrConsole = {
  stats,
  files: files.stats,
  shell,
  get peer() { return peer; },
  get input() { return input; },
};

function setStatus(state, text) {
  stats.state = state;
  const el = $('status');
  el.dataset.state = state;
  el.textContent = text;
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

function renderCaps() {
  const box = $('caps');
  box.replaceChildren();
  for (const name of ['control', 'clipboard', 'files', 'shell']) {
    const s = document.createElement('span');
    s.textContent = name;
    s.className = caps[name] ? 'on' : 'off';
    s.title = caps[name] ? 'granted' : 'not granted';
    box.append(s);
  }
  $('clip-send').disabled = !caps.clipboard;
  $('text-send').disabled = !caps.control;
  $('files-panel').hidden = !caps.files;
  $('shell-panel').hidden = !caps.shell;
}

function renderDisplays(n, cur) {
  const box = $('displays');
  box.replaceChildren();
  for (let i = 0; i < n; i++) {
    const b = document.createElement('button');
    b.type = 'button';
    b.textContent = `Display ${i + 1}`;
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
  renderCaps();
  renderDisplays(stats.displays.n, stats.displays.cur);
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
  $('displays').replaceChildren();
  $('caps').replaceChildren();
  $('pc-state').textContent = '';
  showSession(false);
}

async function startPeer(name) {
  const servers = await iceServers();
  peer = new Peer(servers, sig);
  peer.ontrack = (ev) => screen.showTrack(ev);
  peer.onchannel = onChannel;
  peer.onstate = (state) => {
    $('pc-state').textContent = `peer: ${state}`;
    if (state === 'connected') setStatus('connected', `connected${name ? ' to ' + name : ''}`);
    if (state === 'failed') setStatus('failed', 'the connection failed');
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
      $('device-name').textContent = joinName ? `${joinName}` : '';
      setStatus('joined', 'waiting for the machine to answer…');
      showSession(true);
      ready = startPeer(joinName);
    })
    .on('offer', async (msg) => {
      const p = await (ready || startPeer(joinName));
      try {
        await p.onOffer(msg.payload);
        setStatus('connecting', 'connecting…');
      } catch (e) {
        setStatus('failed', `cannot answer: ${e.message}`);
      }
    })
    .on('candidate', async (msg) => {
      const p = await (ready || startPeer(joinName));
      p.onCandidate(msg.payload);
    })
    .on('declined', () => {
      ready = null;
      endPeer();
      setStatus('declined', 'the user of that machine declined');
    })
    .on('peer-left', () => {
      ready = null;
      endPeer();
      setStatus('left', 'the machine left the session');
    })
    .on('error', (msg) => {
      $('join-error').textContent = String(msg.error || 'error');
      if (!peer) setStatus('idle', 'not connected');
    });
  sig.onclose = () => {
    ready = null;
    endPeer();
    setStatus('idle', 'signaling connection closed');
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
  setStatus('connecting', 'joining…');
  try {
    await connectSignaling();
    sig.send(msg);
  } catch (err) {
    setStatus('failed', err.message);
  }
  $('password').value = '';
  $('totp').value = '';
});

$('leave').addEventListener('click', () => {
  if (sig) sig.send({ type: 'leave' });
  endPeer();
  setStatus('idle', 'left');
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
    if (!body.devices.length) $('devices-error').textContent = 'no hosting device is online';
    for (const d of body.devices) {
      const li = document.createElement('li');
      const b = document.createElement('button');
      b.type = 'button';
      b.textContent = `${d.name || '(no name)'} · ${d.session}${d.busy ? ' · busy' : ''}`;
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
