// The remote screen: the H.264 track in a <video>, or the JPEG images of the
// "frames" channel drawn on a <canvas>; and the operator's pointer, wheel
// and keys turned into "input" events.
//
// Input events (JSON on "input"; a member that is 0, false or "" is left
// out, as the agent reads a missing member as zero):
//   {"t":"move","x":fx,"y":fy}      x, y: fractions 0..1 of the display
//   {"t":"down","b":n} / {"t":"up","b":n}   n: 0 left, 1 middle, 2 right
//   {"t":"wheel","dx":px,"dy":px}   CSS pixels, positive = right / down
//   {"t":"key","code":KeyboardEvent.code,"down":true|false}
//   {"t":"text","text":"..."}       text to type as it is
//   {"t":"release-all"}             let go of every key and button

// Leaves out the members the agent would read as zero anyway.
export function compactEvent(ev) {
  const out = {};
  for (const [k, v] of Object.entries(ev)) {
    if (k === 't' || (v !== 0 && v !== false && v !== '' && v !== null && v !== undefined)) out[k] = v;
  }
  return out;
}

// The fraction of the picture under a client point, for an element showing
// a picture of (w, h) pixels scaled to fit its box (object-fit: contain).
export function pictureFraction(rect, w, h, clientX, clientY) {
  if (!w || !h || !rect.width || !rect.height) return null;
  const scale = Math.min(rect.width / w, rect.height / h);
  const shownW = w * scale;
  const shownH = h * scale;
  const left = rect.left + (rect.width - shownW) / 2;
  const top = rect.top + (rect.height - shownH) / 2;
  const x = (clientX - left) / shownW;
  const y = (clientY - top) / shownH;
  if (x < 0 || x > 1 || y < 0 || y > 1) return null;
  return { x, y };
}

export class Screen {
  constructor({ video, canvas, waiting, stats }) {
    this.video = video;
    this.canvas = canvas;
    this.waiting = waiting;
    this.stats = stats;
    this.ctx = canvas.getContext('2d');
    this.active = null;
    this.decoding = false;
    this.nextFrame = null;
    this.send = () => {};
    this.controlEnabled = () => false;
    for (const el of [video, canvas]) this.bindInput(el);
    window.addEventListener('blur', () => this.releaseAll());
    document.addEventListener('visibilitychange', () => {
      if (document.hidden) this.releaseAll();
    });
  }

  show(el) {
    this.active = el;
    this.video.hidden = el !== this.video;
    this.canvas.hidden = el !== this.canvas;
    this.waiting.hidden = true;
  }

  reset() {
    this.video.srcObject = null;
    this.video.hidden = true;
    this.canvas.hidden = true;
    this.waiting.hidden = false;
    this.active = null;
    this.nextFrame = null;
  }

  showTrack(ev) {
    const stream = ev.streams && ev.streams[0] ? ev.streams[0] : new MediaStream([ev.track]);
    this.video.srcObject = stream;
    this.show(this.video);
    this.video.play().catch(() => {});
  }

  // One JPEG image from "frames"; while one is being decoded only the
  // newest waiting one is kept, so a slow page skips frames, never lags.
  onFrame(data) {
    this.nextFrame = data;
    if (!this.decoding) this.decodeNext();
  }

  async decodeNext() {
    const data = this.nextFrame;
    this.nextFrame = null;
    if (!data) return;
    this.decoding = true;
    try {
      const bitmap = await createImageBitmap(new Blob([data], { type: 'image/jpeg' }));
      if (this.canvas.width !== bitmap.width || this.canvas.height !== bitmap.height) {
        this.canvas.width = bitmap.width;
        this.canvas.height = bitmap.height;
      }
      this.ctx.drawImage(bitmap, 0, 0);
      bitmap.close();
      if (this.active !== this.canvas) this.show(this.canvas);
      this.stats.framesDrawn += 1;
      this.stats.frameSize = [this.canvas.width, this.canvas.height];
    } catch (e) {
      this.stats.badFrames += 1;
    } finally {
      this.decoding = false;
    }
    if (this.nextFrame) this.decodeNext();
  }

  pictureSize(el) {
    return el === this.video ? [this.video.videoWidth, this.video.videoHeight] : [this.canvas.width, this.canvas.height];
  }

  emit(ev) {
    if (this.controlEnabled()) this.send(compactEvent(ev));
  }

  releaseAll() {
    if (this.active) this.emit({ t: 'release-all' });
  }

  bindInput(el) {
    let pendingMove = null;
    const flushMove = () => {
      if (pendingMove) this.emit(pendingMove);
      pendingMove = null;
    };
    const at = (e) => {
      const [w, h] = this.pictureSize(el);
      return pictureFraction(el.getBoundingClientRect(), w, h, e.clientX, e.clientY);
    };
    el.addEventListener('pointermove', (e) => {
      const p = at(e);
      if (!p) return;
      if (!pendingMove) requestAnimationFrame(flushMove);
      pendingMove = { t: 'move', x: p.x, y: p.y };
    });
    el.addEventListener('pointerdown', (e) => {
      el.focus();
      const p = at(e);
      if (!p) return;
      e.preventDefault();
      el.setPointerCapture(e.pointerId);
      pendingMove = null;
      this.emit({ t: 'move', x: p.x, y: p.y });
      this.emit({ t: 'down', b: e.button });
    });
    el.addEventListener('pointerup', (e) => {
      flushMove();
      this.emit({ t: 'up', b: e.button });
    });
    el.addEventListener('contextmenu', (e) => e.preventDefault());
    el.addEventListener(
      'wheel',
      (e) => {
        e.preventDefault();
        const unit = e.deltaMode === 1 ? 16 : e.deltaMode === 2 ? window.innerHeight : 1;
        this.emit({ t: 'wheel', dx: Math.round(e.deltaX * unit), dy: Math.round(e.deltaY * unit) });
      },
      { passive: false },
    );
    el.addEventListener('keydown', (e) => {
      if (e.isComposing) return;
      e.preventDefault();
      this.emit({ t: 'key', code: e.code, down: true });
    });
    el.addEventListener('keyup', (e) => {
      if (e.isComposing) return;
      e.preventDefault();
      this.emit({ t: 'key', code: e.code, down: false });
    });
    el.addEventListener('compositionend', (e) => {
      if (e.data) this.emit({ t: 'text', text: e.data });
    });
    el.addEventListener('blur', () => this.releaseAll());
  }
}
