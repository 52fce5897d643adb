// The console's WebSocket to the signaling server: JSON messages in, JSON
// messages out, one handler per message type.

export function signalingUrl(loc = window.location) {
  const scheme = loc.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${scheme}//${loc.host}/ws`;
}

export class Signaling {
  constructor(url) {
    this.url = url;
    this.handlers = new Map();
    this.ws = null;
    this.onclose = () => {};
  }

  on(type, fn) {
    this.handlers.set(type, fn);
    return this;
  }

  open() {
    return new Promise((resolve, reject) => {
      const ws = new WebSocket(this.url);
      this.ws = ws;
      ws.onopen = () => resolve();
      ws.onerror = () => reject(new Error('cannot reach the signaling server'));
      ws.onclose = () => this.onclose();
      ws.onmessage = (ev) => {
        let msg;
        try {
          msg = JSON.parse(ev.data);
        } catch {
          return;
        }
        const fn = msg && this.handlers.get(msg.type);
        if (fn) fn(msg);
      };
    });
  }

  send(msg) {
    if (this.ws && this.ws.readyState === WebSocket.OPEN) this.ws.send(JSON.stringify(msg));
  }

  close() {
    if (this.ws) this.ws.close();
  }
}
