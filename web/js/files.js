// The "file" channel: uploads into the agent's receive directory and pulls
// from its pull directory, one operation at a time (the agent keeps one
// upload open, and its answers carry no name to tell two apart); the
// others wait in the transfer list, each with its name, size, percentage,
// rate, time left, outcome and a cancel button.
//
//   upload: {"t":"put","name":N,"size":S}, binary chunks of 16 KiB, {"t":"end"};
//           answered by {"t":"put-ack"} or {"t":"err","msg":M}
//   pull:   {"t":"get","path":P}; answered by {"t":"err","msg":M}, or by
//           {"t":"begin","name":N,"size":S}, binary chunks, {"t":"end","name":N}
import { formatBytes, formatDuration, formatRate, TransferFigures } from './transfers.js';

export const CHUNK = 16 * 1024;
// Sending waits while more than this is queued in the channel, and goes on
// once it has drained below the low mark.
const HIGH_WATER = 1024 * 1024;
const LOW_WATER = 256 * 1024;
const READ_BLOCK = 64 * CHUNK;
// The figures of a running transfer are redrawn at most this often.
const REDRAW_MS = 250;

export class Files {
  constructor(list, lang) {
    this.list = list;
    this.lang = lang;
    this.dc = null;
    this.queue = Promise.resolve();
    this.waiter = null;
    this.onChunk = null;
    this.stats = { uploaded: 0, pulled: 0, failed: 0, cancelled: 0, rows: [] };
    // The rows' texts again in a newly chosen language.
    this.relabels = [];
    lang.onChange(() => {
      for (const f of this.relabels) f();
    });
  }

  attach(dc) {
    this.dc = dc;
    dc.binaryType = 'arraybuffer';
    dc.bufferedAmountLowThreshold = LOW_WATER;
    dc.onmessage = (ev) => {
      if (typeof ev.data !== 'string') {
        if (this.onChunk) this.onChunk(new Uint8Array(ev.data));
        return;
      }
      let msg;
      try {
        msg = JSON.parse(ev.data);
      } catch {
        return;
      }
      if (this.waiter) this.waiter(msg);
    };
    dc.onclose = () => {
      if (this.waiter) this.waiter({ t: 'closed' });
    };
  }

  detach() {
    if (this.waiter) this.waiter({ t: 'closed' });
    this.dc = null;
  }

  // The next control message of the kinds asked for.
  reply(kinds) {
    return new Promise((resolve) => {
      this.waiter = (msg) => {
        if (msg.t === 'closed' || kinds.includes(msg.t)) {
          this.waiter = null;
          resolve(msg);
        }
      };
    });
  }

  enqueue(op) {
    this.queue = this.queue.then(op, op);
    return this.queue;
  }

  // One row of the transfer list; its figures redraw at most every REDRAW_MS.
  row(direction, name, size) {
    const t = (k, ...a) => this.lang.t(k, ...a);
    const li = document.createElement('li');
    li.className = 'queued';
    const head = document.createElement('div');
    head.className = 'head';
    const label = document.createElement('span');
    label.className = 'name';
    label.textContent = `${direction} ${name}`;
    label.title = name;
    const cancel = document.createElement('button');
    cancel.type = 'button';
    cancel.className = 'cancel';
    cancel.textContent = t('files.cancel');
    head.append(label, cancel);
    const bar = document.createElement('progress');
    bar.max = 1;
    bar.value = 0;
    const figs = document.createElement('div');
    figs.className = 'figures';
    figs.textContent = t('files.queued');
    this.relabels.push(() => {
      cancel.textContent = t('files.cancel');
      if (record.state === 'queued') figs.textContent = t('files.queued');
    });
    li.append(head, bar, figs);
    this.list.prepend(li);
    const record = { name, direction, state: 'queued', size, done: 0, note: '' };
    this.stats.rows.push(record);
    let figures = null;
    let drawnAt = 0;
    const ui = {
      cancelled: false,
      start: (total) => {
        li.className = 'running';
        record.state = 'running';
        record.size = total;
        figures = new TransferFigures(total, performance.now());
        ui.draw(true);
      },
      progress: (done) => {
        record.done = done;
        figures.update(done, performance.now());
        ui.draw(false);
      },
      draw: (now) => {
        const at = performance.now();
        if (!now && at - drawnAt < REDRAW_MS) return;
        drawnAt = at;
        bar.value = figures.fraction;
        figs.textContent = [
          `${formatBytes(figures.done)} / ${formatBytes(figures.total)}`,
          `${figures.percent}%`,
          formatRate(figures.rate),
          t('files.left', formatDuration(figures.remaining)),
        ].join(' · ');
      },
      // text: a function giving the outcome's text, or {text, title}, in
      // the language of the moment.
      end: (state, text) => {
        li.className = state;
        record.state = state;
        if (figures) {
          bar.value = state === 'done' ? 1 : figures.fraction;
          const spent = (performance.now() - figures.startedAt) / 1000;
          const avg = spent > 0 ? formatRate(figures.done / spent) : '';
          figs.textContent = [formatBytes(figures.done), avg].filter(Boolean).join(' · ');
        } else {
          figs.textContent = '';
        }
        const note = document.createElement('div');
        note.className = 'outcome';
        const words = document.createElement('span');
        note.append(words);
        const render = () => {
          const r = text();
          words.textContent = typeof r === 'string' ? r : r.text;
          note.title = typeof r === 'string' ? '' : r.title;
          record.note = words.textContent;
        };
        render();
        this.relabels.push(render);
        li.append(note);
        cancel.remove();
        if (state === 'failed') this.stats.failed += 1;
        if (state === 'cancelled') this.stats.cancelled += 1;
      },
      append: (node, label) => {
        li.querySelector('.outcome').append(' ', node);
        node.textContent = label();
        this.relabels.push(() => (node.textContent = label()));
      },
    };
    cancel.addEventListener('click', () => {
      ui.cancelled = true;
      cancel.disabled = true;
      if (record.state === 'queued') ui.end('cancelled', () => t('files.cancelled'));
      if (this.onCancel) this.onCancel();
    });
    return ui;
  }

  failText(msg) {
    return () => {
      if (msg.t !== 'err') return this.lang.t('files.closed');
      const shown = this.lang.agent(String(msg.msg || this.lang.t('files.failed')));
      return { text: shown.text, title: shown.original };
    };
  }

  drained() {
    const dc = this.dc;
    if (!dc || dc.bufferedAmount <= HIGH_WATER) return Promise.resolve();
    return new Promise((resolve) => {
      const done = () => {
        dc.removeEventListener('bufferedamountlow', done);
        dc.removeEventListener('close', done);
        resolve();
      };
      dc.addEventListener('bufferedamountlow', done);
      dc.addEventListener('close', done);
    });
  }

  upload(file) {
    const ui = this.row('↑', file.name, file.size);
    return this.enqueue(async () => {
      if (ui.cancelled) return;
      const t = (k, ...a) => this.lang.t(k, ...a);
      const dc = this.dc;
      if (!dc || dc.readyState !== 'open') return ui.end('failed', () => t('files.noChannel'));
      ui.start(file.size);
      dc.send(JSON.stringify({ t: 'put', name: file.name, size: file.size }));
      let sent = 0;
      for (let block = 0; block < file.size && !ui.cancelled; block += READ_BLOCK) {
        const bytes = new Uint8Array(await file.slice(block, block + READ_BLOCK).arrayBuffer());
        for (let off = 0; off < bytes.length && !ui.cancelled; off += CHUNK) {
          await this.drained();
          if (dc.readyState !== 'open') return ui.end('failed', () => t('files.closed'));
          dc.send(bytes.subarray(off, off + CHUNK));
          sent += Math.min(CHUNK, bytes.length - off);
          ui.progress(sent);
        }
      }
      // A cancelled upload still ends, so that the agent closes its file
      // and takes the next one; what it got stays on the remote machine.
      const answer = this.reply(['put-ack', 'err']);
      dc.send(JSON.stringify({ t: 'end' }));
      const msg = await answer;
      if (ui.cancelled) return ui.end('cancelled', () => `${t('files.cancelled')} (${formatBytes(sent)})`);
      if (msg.t === 'put-ack') {
        this.stats.uploaded += 1;
        const where = String(msg.path || msg.name || '');
        ui.end('done', () => (where ? t('files.stored', where) : t('files.storedNoDir')));
      } else {
        ui.end('failed', this.failText(msg));
      }
    });
  }

  pull(path) {
    const ui = this.row('↓', path, 0);
    return this.enqueue(async () => {
      if (ui.cancelled) return;
      const t = (k, ...a) => this.lang.t(k, ...a);
      const dc = this.dc;
      if (!dc || dc.readyState !== 'open') return ui.end('failed', () => t('files.noChannel'));
      const chunks = [];
      let got = 0;
      const first = this.reply(['begin', 'err']);
      dc.send(JSON.stringify({ t: 'get', path }));
      const begin = await first;
      if (begin.t !== 'begin') {
        return ui.end('failed', this.failText(begin));
      }
      const size = Number(begin.size || 0);
      const name = String(begin.name || 'download');
      ui.start(size);
      const end = this.reply(['end']);
      // A cancelled pull cannot be stopped at the agent: its bytes are let go.
      this.onChunk = (bytes) => {
        got += bytes.length;
        if (ui.cancelled) return;
        chunks.push(bytes);
        ui.progress(got);
      };
      const msg = await end;
      this.onChunk = null;
      if (ui.cancelled) return ui.end('cancelled', () => t('files.cancelled'));
      if (msg.t !== 'end') return ui.end('failed', () => t('files.closed'));
      const blob = new Blob(chunks);
      ui.end('done', () => (got === size ? '' : t('files.cutShort', formatBytes(got), formatBytes(size))));
      const a = document.createElement('a');
      a.href = URL.createObjectURL(blob);
      a.download = name;
      a.className = 'save';
      ui.append(a, () => t('files.save', name));
      this.stats.pulled += 1;
    });
  }
}
