// The "file" channel: uploads into the agent's receive directory and pulls
// from its pull directory, one operation at a time (the agent keeps one
// upload open, and its answers carry no name to tell two apart).
//
//   upload: {"t":"put","name":N,"size":S}, binary chunks of 16 KiB, {"t":"end"};
//           answered by {"t":"put-ack"} or {"t":"err","msg":M}
//   pull:   {"t":"get","path":P}; answered by {"t":"err","msg":M}, or by
//           {"t":"begin","name":N,"size":S}, binary chunks, {"t":"end","name":N}

export const CHUNK = 16 * 1024;
// Sending waits while more than this is queued in the channel, and goes on
// once it has drained below the low mark.
const HIGH_WATER = 1024 * 1024;
const LOW_WATER = 256 * 1024;
const READ_BLOCK = 64 * CHUNK;

export class Files {
  constructor(list) {
    this.list = list;
    this.dc = null;
    this.queue = Promise.resolve();
    this.waiter = null;
    this.onChunk = null;
    this.stats = { uploaded: 0, pulled: 0, failed: 0 };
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

  row(label) {
    const li = document.createElement('li');
    const name = document.createElement('span');
    name.textContent = label + ' ';
    const bar = document.createElement('progress');
    bar.max = 1;
    bar.value = 0;
    const note = document.createElement('span');
    li.append(name, bar, ' ', note);
    this.list.prepend(li);
    return {
      progress: (done, total) => {
        bar.value = total ? done / total : 1;
      },
      done: (text) => {
        bar.value = 1;
        note.textContent = text;
      },
      fail: (text) => {
        li.classList.add('failed');
        note.textContent = text;
        this.stats.failed += 1;
      },
      append: (node) => li.append(' ', node),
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
    const ui = this.row(`↑ ${file.name}`);
    return this.enqueue(async () => {
      const dc = this.dc;
      if (!dc || dc.readyState !== 'open') return ui.fail('no file channel');
      dc.send(JSON.stringify({ t: 'put', name: file.name, size: file.size }));
      let sent = 0;
      for (let block = 0; block < file.size; block += READ_BLOCK) {
        const bytes = new Uint8Array(await file.slice(block, block + READ_BLOCK).arrayBuffer());
        for (let off = 0; off < bytes.length; off += CHUNK) {
          await this.drained();
          if (dc.readyState !== 'open') return ui.fail('channel closed');
          dc.send(bytes.subarray(off, off + CHUNK));
          sent += Math.min(CHUNK, bytes.length - off);
          ui.progress(sent, file.size);
        }
      }
      const answer = this.reply(['put-ack', 'err']);
      dc.send(JSON.stringify({ t: 'end' }));
      const msg = await answer;
      if (msg.t === 'put-ack') {
        this.stats.uploaded += 1;
        ui.done('stored');
      } else {
        ui.fail(msg.t === 'err' ? String(msg.msg || 'failed') : 'channel closed');
      }
    });
  }

  pull(path) {
    const ui = this.row(`↓ ${path}`);
    return this.enqueue(async () => {
      const dc = this.dc;
      if (!dc || dc.readyState !== 'open') return ui.fail('no file channel');
      const chunks = [];
      let got = 0;
      let size = 0;
      const first = this.reply(['begin', 'err']);
      dc.send(JSON.stringify({ t: 'get', path }));
      const begin = await first;
      if (begin.t !== 'begin') {
        return ui.fail(begin.t === 'err' ? String(begin.msg || 'failed') : 'channel closed');
      }
      size = Number(begin.size || 0);
      const name = String(begin.name || 'download');
      const end = this.reply(['end']);
      this.onChunk = (bytes) => {
        chunks.push(bytes);
        got += bytes.length;
        ui.progress(got, size);
      };
      const msg = await end;
      this.onChunk = null;
      if (msg.t !== 'end') return ui.fail('channel closed');
      const blob = new Blob(chunks);
      const a = document.createElement('a');
      a.href = URL.createObjectURL(blob);
      a.download = name;
      a.textContent = `save ${name}`;
      a.className = 'save';
      ui.append(a);
      ui.done(got === size ? `${got} bytes` : `${got} of ${size} bytes (cut short)`);
      this.stats.pulled += 1;
    });
  }
}
