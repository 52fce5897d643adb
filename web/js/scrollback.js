// The shell panel's text, kept apart from the page: a bounded scroll-back of
// segments (a run of text of one kind), trimmed from the front to the last
// `maxLines` lines and `maxChars` characters, and, while it stays under
// `fullLimit` characters, every piece of text ever appended, so that the
// whole output can still be saved once the scroll-back has dropped some.
//
// A view asks `changes()` once per animation frame and gets what to do to
// its elements since the last call: how many leading segments went, the new
// text of the first one when it was cut, the new text of the last one when
// text was added to it, and the segments that are new.

export const MAX_LINES = 10000;
export const MAX_CHARS = 4 * 1024 * 1024;
export const FULL_LIMIT = 64 * 1024 * 1024;
// A segment grows up to this size; then a new one starts, so that the DOM
// never rewrites a long text for a short addition.
const SEGMENT_CHARS = 64 * 1024;

// Plain loops over char codes: twice as fast as indexOf for text made of
// short lines, which is what floods of output are.
function countLines(text, from = 0, to = text.length) {
  let n = 0;
  for (let i = from; i < to; i++) if (text.charCodeAt(i) === 10) n += 1;
  return n;
}

// The index just after the k-th line feed of text (k >= 1), or -1.
function afterLines(text, k) {
  let seen = 0;
  for (let i = 0; i < text.length; i++) {
    if (text.charCodeAt(i) === 10 && ++seen === k) return i + 1;
  }
  return -1;
}

export class ScrollBack {
  constructor({ maxLines = MAX_LINES, maxChars = MAX_CHARS, fullLimit = FULL_LIMIT } = {}) {
    this.maxLines = maxLines;
    this.maxChars = maxChars;
    this.fullLimit = fullLimit;
    this.clear();
  }

  clear() {
    this.segs = [];
    this.nextId = 1;
    this.lines = 0;
    this.chars = 0;
    this.droppedLines = 0;
    this.droppedChars = 0;
    this.full = [];
    this.fullChars = 0;
    this.fullKept = true;
    this.pending = { removed: 0, cut: false, grown: new Set(), added: [], cleared: true };
  }

  // Appends text of a kind ('out', 'err', 'cmd', 'note'); a title (the
  // original of a translated text) makes a segment of its own.
  append(text, cls = 'out', title = '') {
    if (!text) return;
    if (this.fullKept) {
      if (this.fullChars + text.length <= this.fullLimit) {
        this.full.push(text);
        this.fullChars += text.length;
      } else {
        this.fullKept = false;
        this.full = [];
        this.fullChars = 0;
      }
    }
    const lines = countLines(text);
    const last = this.segs[this.segs.length - 1];
    if (last && !title && !last.title && last.cls === cls && last.text.length + text.length <= SEGMENT_CHARS) {
      last.text += text;
      last.lines += lines;
      if (!this.pending.added.includes(last)) this.pending.grown.add(last.id);
    } else {
      const seg = { id: this.nextId++, cls, title, text, lines };
      this.segs.push(seg);
      this.pending.added.push(seg);
    }
    this.lines += lines;
    this.chars += text.length;
    this.trim();
  }

  // Drops whole segments from the front, then cuts the first one at a line
  // boundary (or at the character limit when a line alone is too long).
  trim() {
    while (this.segs.length > 1 && (this.lines - this.segs[0].lines > this.maxLines || this.chars - this.segs[0].text.length > this.maxChars)) {
      this.dropFirst();
    }
    const first = this.segs[0];
    if (!first || (this.lines <= this.maxLines && this.chars <= this.maxChars)) return;
    let cut = 0;
    let goneLines = 0;
    if (this.lines > this.maxLines) {
      goneLines = this.lines - this.maxLines;
      cut = afterLines(first.text, goneLines);
      if (cut === -1) [cut, goneLines] = [0, 0];
    }
    if (this.chars - cut > this.maxChars) {
      const atChars = this.chars - this.maxChars;
      const nl = first.text.indexOf('\n', atChars - 1);
      cut = nl !== -1 && nl + 1 < first.text.length ? nl + 1 : atChars;
      goneLines = countLines(first.text, 0, cut);
    }
    if (cut >= first.text.length) {
      this.dropFirst();
      return;
    }
    first.text = first.text.slice(cut);
    first.lines -= goneLines;
    this.lines -= goneLines;
    this.chars -= cut;
    this.droppedLines += goneLines;
    this.droppedChars += cut;
    if (!this.pending.added.includes(first)) this.pending.cut = true;
  }

  dropFirst() {
    const seg = this.segs.shift();
    this.lines -= seg.lines;
    this.chars -= seg.text.length;
    this.droppedLines += seg.lines;
    this.droppedChars += seg.text.length;
    const i = this.pending.added.indexOf(seg);
    if (i !== -1) {
      this.pending.added.splice(i, 1);
    } else {
      this.pending.removed += 1;
      this.pending.grown.delete(seg.id);
    }
  }

  get dropped() {
    return this.droppedChars > 0;
  }

  text() {
    return this.segs.map((s) => s.text).join('');
  }

  // The whole output as a Blob, or null when it grew past `fullLimit`.
  fullBlob(BlobType = Blob) {
    return this.fullKept ? new BlobType(this.full, { type: 'text/plain;charset=utf-8' }) : null;
  }

  // What changed since the last call (see the top of this file).
  changes() {
    const p = this.pending;
    const first = this.segs[0];
    const out = {
      cleared: p.cleared,
      removed: p.removed,
      first: p.cut && first && !p.added.includes(first) ? first : null,
      grown: this.segs.filter((s) => p.grown.has(s.id) && !p.added.includes(s)),
      added: p.added,
    };
    this.pending = { removed: 0, cut: false, grown: new Set(), added: [], cleared: false };
    return out;
  }
}
