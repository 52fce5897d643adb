// The figures of one transfer, apart from the page: bytes done of a total,
// the rate over the last few seconds and the time left at that rate; and
// their forms for people (1.5 MiB, 2.3 MiB/s, 1 min 5 s).

const WINDOW_MS = 3000;

export class TransferFigures {
  constructor(total, now = 0) {
    this.total = Math.max(0, Number(total) || 0);
    this.done = 0;
    this.startedAt = now;
    this.samples = [[now, 0]];
  }

  update(done, now) {
    this.done = done;
    this.samples.push([now, done]);
    while (this.samples.length > 2 && now - this.samples[1][0] >= WINDOW_MS) this.samples.shift();
  }

  // 0..1; an empty file is done as soon as it starts.
  get fraction() {
    if (!this.total) return 1;
    return Math.min(1, this.done / this.total);
  }

  get percent() {
    return Math.floor(this.fraction * 100);
  }

  // Bytes per second over the recent window; 0 before there is one.
  get rate() {
    const [t0, d0] = this.samples[0];
    const [t1, d1] = this.samples[this.samples.length - 1];
    return t1 > t0 ? ((d1 - d0) * 1000) / (t1 - t0) : 0;
  }

  // Seconds left at the recent rate; null while it is unknown.
  get remaining() {
    const rate = this.rate;
    if (this.done >= this.total) return 0;
    return rate > 0 ? (this.total - this.done) / rate : null;
  }
}

const UNITS = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];

export function formatBytes(n) {
  let v = Number(n) || 0;
  let u = 0;
  while (v >= 1024 && u < UNITS.length - 1) {
    v /= 1024;
    u += 1;
  }
  if (u === 0) return `${v} B`;
  return `${v < 10 ? v.toFixed(1) : Math.round(v)} ${UNITS[u]}`;
}

export function formatRate(bytesPerSecond) {
  return `${formatBytes(Math.round(bytesPerSecond))}/s`;
}

export function formatDuration(seconds) {
  if (seconds === null || seconds === undefined || !Number.isFinite(seconds)) return '–';
  const s = Math.ceil(seconds);
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.floor(s / 60)} min ${s % 60} s`;
  return `${Math.floor(s / 3600)} h ${Math.floor((s % 3600) / 60)} min`;
}
