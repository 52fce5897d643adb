// The "shell" channel: {"id":N,"cmd":C,"shell":S,"timeout":T} out; the
// agent's {"t":"info",...} record, and per request "out"/"err" text and one
// closing "exit" ({"code":N} and, for a refusal or time-out, "err"). All of
// it is shown as text, never as markup, in a terminal view: messages go
// into a bounded scroll-back at once, and the page draws what changed once
// per animation frame, so that output of any size keeps the page awake.
import { ScrollBack } from './scrollback.js';

// What one message adds to the terminal: {text, cls, title}, or null; and
// for "exit" the exit record. `lang` is a Language (i18n.js).
export function shellEntry(msg, lang) {
  switch (msg.t) {
    case 'out':
      return { line: { text: String(msg.data ?? ''), cls: 'out', title: '' } };
    case 'err': {
      const shown = lang.agent(String(msg.data ?? ''));
      return { line: { text: shown.text, cls: shown.original ? 'note' : 'err', title: shown.original } };
    }
    case 'exit': {
      const code = Number(msg.code ?? -1);
      const err = String(msg.err || '');
      const exit = { id: msg.id, code, err };
      if (err === 'timeout') return { exit, line: { text: lang.t('shell.timedOut', msg.id) + '\n', cls: 'exit', title: '' } };
      if (err) {
        const shown = lang.agent(err);
        return { exit, line: { text: lang.t('shell.refused', msg.id, shown.text) + '\n', cls: 'exit', title: shown.original } };
      }
      return { exit, line: { text: lang.t('shell.exit', msg.id, code) + '\n', cls: 'exit', title: '' } };
    }
    default:
      return null;
  }
}

export class Shell {
  constructor({ out, info, note, lang, scrollBack = new ScrollBack() }) {
    this.out = out;
    this.info = info;
    this.note = note;
    this.lang = lang;
    this.sb = scrollBack;
    this.spans = new Map();
    this.dc = null;
    this.nextId = 1;
    this.exits = [];
    this.infoRecord = null;
    this.frameAsked = false;
    lang.onChange(() => this.renderInfo());
  }

  attach(dc) {
    this.dc = dc;
    dc.onmessage = (ev) => {
      if (typeof ev.data !== 'string') return;
      let msg;
      try {
        msg = JSON.parse(ev.data);
      } catch {
        return;
      }
      this.onMessage(msg);
    };
  }

  detach() {
    this.dc = null;
    this.infoRecord = null;
    this.info.textContent = '';
  }

  renderInfo() {
    const m = this.infoRecord;
    this.info.textContent = m ? this.lang.t('shell.info', m.user || '?', m.hostname || '?', m.os || '?', m.defaultShell || '?') : '';
  }

  line(text, cls, title = '') {
    this.sb.append(text, cls, title);
    if (!this.frameAsked) {
      this.frameAsked = true;
      requestAnimationFrame(() => this.draw());
    }
  }

  onMessage(msg) {
    if (msg.t === 'info') {
      this.infoRecord = msg;
      this.renderInfo();
      return;
    }
    const entry = shellEntry(msg, this.lang);
    if (!entry) return;
    if (entry.line.text) this.line(entry.line.text, entry.line.cls, entry.line.title);
    if (entry.exit) this.exits.push(entry.exit);
  }

  // Brings the elements up to the scroll-back; once per frame at most.
  draw() {
    this.frameAsked = false;
    const out = this.out;
    const atBottom = out.scrollHeight - out.scrollTop - out.clientHeight < 40;
    const ch = this.sb.changes();
    if (ch.cleared) {
      out.replaceChildren();
      this.spans.clear();
    }
    for (let i = 0; i < ch.removed; i++) {
      const first = out.firstElementChild;
      if (!first) break;
      this.spans.delete(Number(first.dataset.seg));
      first.remove();
    }
    if (ch.first) {
      const el = this.spans.get(ch.first.id);
      if (el) el.textContent = ch.first.text;
    }
    for (const seg of ch.grown) {
      const el = this.spans.get(seg.id);
      if (el) el.textContent = seg.text;
    }
    if (ch.added.length) {
      const frag = document.createDocumentFragment();
      for (const seg of ch.added) {
        const span = document.createElement('span');
        span.className = seg.cls;
        span.dataset.seg = String(seg.id);
        if (seg.title) span.title = seg.title;
        span.textContent = seg.text;
        this.spans.set(seg.id, span);
        frag.append(span);
      }
      out.append(frag);
    }
    this.drawNote();
    if (atBottom) out.scrollTop = out.scrollHeight;
  }

  drawNote() {
    const note = this.note;
    if (!this.sb.dropped) {
      note.hidden = true;
      return;
    }
    note.hidden = false;
    const text = note.querySelector('.text');
    text.textContent = this.lang.t('shell.dropped', this.sb.droppedLines, this.sb.lines) + ' ';
    note.querySelector('button').hidden = !this.sb.fullKept;
  }

  // The whole output as a download, while the scroll-back still has all of it.
  saveFull() {
    const blob = this.sb.fullBlob();
    if (!blob) return null;
    const a = document.createElement('a');
    a.href = URL.createObjectURL(blob);
    a.download = 'shell-output.txt';
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(a.href), 60000);
    return blob;
  }

  clear() {
    this.sb.clear();
    this.draw();
  }

  run(cmd, shell, timeout) {
    if (!this.dc || this.dc.readyState !== 'open') {
      this.line(this.lang.t('shell.noChannel') + '\n', 'note');
      return 0;
    }
    const id = this.nextId++;
    const req = { id, cmd };
    if (shell && shell !== 'auto') req.shell = shell;
    if (timeout > 0) req.timeout = Math.min(900, Math.floor(timeout));
    this.line(`$ ${cmd}   [#${id}]\n`, 'cmd');
    this.dc.send(JSON.stringify(req));
    return id;
  }
}
