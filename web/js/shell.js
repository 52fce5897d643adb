// The "shell" channel: {"id":N,"cmd":C,"shell":S,"timeout":T} out; the
// agent's {"t":"info",...} record, and per request "out"/"err" text and one
// closing "exit" ({"code":N} and, for a refusal or time-out, "err"). All of
// it is shown as text, never as markup.

export class Shell {
  constructor({ out, info }) {
    this.out = out;
    this.info = info;
    this.dc = null;
    this.nextId = 1;
    this.exits = [];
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
    this.info.textContent = '';
  }

  line(text, cls) {
    const span = document.createElement('span');
    span.className = cls;
    span.textContent = text;
    this.out.append(span);
    this.out.scrollTop = this.out.scrollHeight;
  }

  onMessage(msg) {
    switch (msg.t) {
      case 'info':
        this.info.textContent = `${msg.user || '?'}@${msg.hostname || '?'} (${msg.os || '?'}, default shell ${msg.defaultShell || '?'})`;
        break;
      case 'out':
        this.line(String(msg.data || ''), 'out');
        break;
      case 'err':
        this.line(String(msg.data || ''), 'err');
        break;
      case 'exit': {
        const code = Number(msg.code ?? -1);
        this.exits.push({ id: msg.id, code, err: msg.err || '' });
        if (msg.err === 'timeout') {
          this.line(`[#${msg.id} timed out]\n`, 'note');
        } else if (msg.err) {
          this.line(`[#${msg.id} refused: ${msg.err}]\n`, 'note');
        } else {
          this.line(`[#${msg.id} exit ${code}]\n`, 'note');
        }
        break;
      }
      default:
        break;
    }
  }

  run(cmd, shell, timeout) {
    if (!this.dc || this.dc.readyState !== 'open') {
      this.line('[no shell channel]\n', 'note');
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
