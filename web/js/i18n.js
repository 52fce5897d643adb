// The console's languages: its own texts in English and Chinese, and the
// fixed texts the agent sends (refusals and notices, in Chinese) shown in
// the console's language. An agent text is matched exactly, or as one of
// the few fixed forms with a number or a cause in them; anything else is
// shown as it came.

export const LANGUAGES = ['en', 'zh'];

// The language of the browser's preferences, 'en' when none of them is ours.
export function browserLanguage(preferred) {
  for (const tag of preferred || []) {
    const base = String(tag).toLowerCase().split('-')[0];
    if (LANGUAGES.includes(base)) return base;
  }
  return 'en';
}

// The console's own texts. {0}, {1} stand for arguments.
export const TEXTS = {
  title: { en: 'Quorvale operator console', zh: 'Quorvale 运维控制台' },
  language: { en: 'Language', zh: '语言' },
  'status.idle': { en: 'not connected', zh: '未连接' },
  'status.joining': { en: 'joining…', zh: '正在加入…' },
  'status.waiting': { en: 'waiting for the machine to answer…', zh: '等待对方机器应答…' },
  'status.connecting': { en: 'connecting…', zh: '正在连接…' },
  'status.connected': { en: 'connected', zh: '已连接' },
  'status.connectedTo': { en: 'connected to {0}', zh: '已连接到 {0}' },
  'status.failed': { en: 'the connection failed', zh: '连接失败' },
  'status.cannotAnswer': { en: 'cannot answer: {0}', zh: '无法应答: {0}' },
  'status.declined': { en: 'the user of that machine declined', zh: '对方用户拒绝了连接' },
  'status.peerLeft': { en: 'the machine left the session', zh: '对方机器已离开会话' },
  'status.closed': { en: 'signaling connection closed', zh: '信令连接已关闭' },
  'status.left': { en: 'left', zh: '已离开' },
  leave: { en: 'Leave', zh: '断开' },
  'join.legend': { en: 'Connect to a machine', zh: '连接到一台机器' },
  'join.session': { en: 'Access code or device ID', zh: '远程接入码或设备 ID' },
  'join.password': { en: 'Password (hosting devices)', zh: '密码(托管设备)' },
  'join.totp': { en: '6-digit code (devices with 2FA)', zh: '6 位动态验证码(启用双因子的设备)' },
  'join.connect': { en: 'Connect', zh: '连接' },
  'devices.summary': { en: 'Hosting devices online', zh: '在线的托管设备' },
  'devices.token': { en: 'Operator token', zh: '运维令牌' },
  'devices.list': { en: 'List', zh: '列出' },
  'devices.none': { en: 'no hosting device is online', zh: '没有在线的托管设备' },
  'devices.busy': { en: 'busy', zh: '忙' },
  'devices.noName': { en: '(no name)', zh: '(无名称)' },
  'screen.waiting': { en: 'waiting for the picture…', zh: '等待画面…' },
  'screen.display': { en: 'Display {0}', zh: '显示器 {0}' },
  'screen.fit': { en: 'Fit', zh: '适应窗口' },
  'screen.fitTitle': { en: 'scale the picture to fit the window', zh: '缩放画面以适应窗口' },
  'screen.actual': { en: '1:1', zh: '1:1' },
  'screen.actualTitle': { en: 'one picture pixel per screen pixel (scrolls)', zh: '按原始像素显示(可滚动)' },
  'screen.full': { en: 'Full screen', zh: '全屏' },
  'screen.fullTitle': { en: 'full screen; the keyboard is captured where the browser allows it (Esc held to leave)', zh: '全屏; 浏览器允许时捕获键盘(长按 Esc 退出)' },
  'screen.sendInput': { en: 'send input', zh: '发送键鼠' },
  'screen.figures': { en: 'Figures', zh: '连接数据' },
  'screen.panel': { en: 'Panel', zh: '侧栏' },
  'screen.panelTitle': { en: 'show or hide the side panel', zh: '显示或隐藏侧栏' },
  'keys.menu': { en: 'Send key', zh: '发送按键' },
  'keys.sent': { en: 'sent {0}', zh: '已发送 {0}' },
  'caps.control': { en: 'control', zh: '控制' },
  'caps.clipboard': { en: 'clipboard', zh: '剪贴板' },
  'caps.files': { en: 'files', zh: '文件' },
  'caps.shell': { en: 'shell', zh: '命令行' },
  'caps.granted': { en: '{0}: granted by the remote machine', zh: '{0}: 对方已授权' },
  'caps.notGranted': { en: '{0}: not granted by the remote machine', zh: '{0}: 对方未授权' },
  'caps.legend': { en: 'Capabilities the remote machine granted (struck through: not granted)', zh: '对方授予的能力(划线: 未授权)' },
  'info.summary': { en: 'Session', zh: '会话' },
  'info.device': { en: 'Device', zh: '设备' },
  'info.peer': { en: 'Connection', zh: '连接' },
  'pc.new': { en: 'starting', zh: '启动中' },
  'pc.connecting': { en: 'connecting', zh: '连接中' },
  'pc.connected': { en: 'connected', zh: '已连接' },
  'pc.disconnected': { en: 'interrupted, trying again', zh: '中断, 正在重试' },
  'pc.failed': { en: 'failed', zh: '失败' },
  'pc.closed': { en: 'closed', zh: '已关闭' },
  'clip.summary': { en: 'Clipboard and text', zh: '剪贴板与文本' },
  'clip.placeholder': { en: 'text for the remote clipboard', zh: '要发送到对方剪贴板的文本' },
  'clip.send': { en: 'Set remote clipboard', zh: '设置对方剪贴板' },
  'clip.type': { en: 'Type this text', zh: '键入这段文本' },
  'files.summary': { en: 'Files', zh: '文件' },
  'files.drop': { en: 'Drop files here or', zh: '把文件拖到这里, 或' },
  'files.choose': { en: 'choose', zh: '选择文件' },
  'files.pullPlaceholder': { en: '/path/on/the/remote/machine', zh: '/对方机器上的/路径' },
  'files.pull': { en: 'Pull', zh: '拉取' },
  'files.queued': { en: 'queued', zh: '排队中' },
  'files.cancel': { en: 'Cancel', zh: '取消' },
  'files.cancelled': { en: 'cancelled', zh: '已取消' },
  'files.stored': { en: 'stored in {0}', zh: '已保存到 {0}' },
  'files.storedNoDir': { en: 'stored in the receive directory', zh: '已保存到接收目录' },
  'files.save': { en: 'save {0}', zh: '保存 {0}' },
  'files.cutShort': { en: '{0} of {1} (cut short)', zh: '{0} / {1} (不完整)' },
  'files.noChannel': { en: 'no file channel', zh: '没有文件通道' },
  'files.closed': { en: 'channel closed', zh: '通道已关闭' },
  'files.failed': { en: 'failed', zh: '失败' },
  'files.left': { en: '{0} left', zh: '剩余 {0}' },
  'shell.summary': { en: 'Shell', zh: '命令行' },
  'shell.shell': { en: 'shell', zh: '解释器' },
  'shell.command': { en: 'command', zh: '命令' },
  'shell.timeout': { en: 'time-out (s)', zh: '超时(秒)' },
  'shell.run': { en: 'Run', zh: '执行' },
  'shell.clear': { en: 'Clear', zh: '清屏' },
  'shell.info': { en: '{0}@{1} ({2}, default shell {3})', zh: '{0}@{1} ({2}, 默认解释器 {3})' },
  'shell.noChannel': { en: '[no shell channel]', zh: '[没有命令行通道]' },
  'shell.exit': { en: '[#{0} exit {1}]', zh: '[#{0} 退出码 {1}]' },
  'shell.timedOut': { en: '[#{0} timed out]', zh: '[#{0} 超时]' },
  'shell.refused': { en: '[#{0} refused: {1}]', zh: '[#{0} 被拒绝: {1}]' },
  'shell.dropped': { en: 'earlier output dropped ({0} lines); the last {1} lines are shown.', zh: '较早的输出已丢弃({0} 行); 只显示最后 {1} 行。' },
  'shell.saveFull': { en: 'save full output', zh: '保存完整输出' },
  'figures.codec': { en: 'codec', zh: '编码' },
  'figures.size': { en: 'resolution', zh: '分辨率' },
  'figures.fps': { en: 'fps', zh: '帧率' },
  'figures.bitrate': { en: 'bitrate', zh: '码率' },
  'figures.rtt': { en: 'round trip', zh: '往返时延' },
  'figures.lost': { en: 'packets lost', zh: '丢包' },
  'figures.candidate': { en: 'path', zh: '路径' },
  'figures.host': { en: 'direct (host)', zh: '直连(host)' },
  'figures.srflx': { en: 'through NAT (srflx)', zh: '穿透 NAT(srflx)' },
  'figures.prflx': { en: 'through NAT (prflx)', zh: '穿透 NAT(prflx)' },
  'figures.relay': { en: 'relayed (TURN)', zh: '中继(TURN)' },
};

// Fills {0}, {1}, ... with the arguments.
export function format(template, args) {
  return template.replace(/\{(\d+)\}/g, (m, i) => (args[Number(i)] !== undefined ? String(args[Number(i)]) : m));
}

export function translate(lang, key, ...args) {
  const entry = TEXTS[key];
  if (!entry) return key;
  return format(entry[lang] ?? entry.en, args);
}

// The agent's fixed texts: exact ones, and forms with a number ({n}) or a
// cause that comes from the system ({cause}, kept as it is).
const AGENT_EXACT = {
  '拉取未启用(需在被控端配置 -pull-dir)': {
    en: 'pulling is not enabled on the remote machine (it needs the -pull-dir option)',
    zh: '拉取未启用(需在被控端配置 -pull-dir)',
  },
  '路径不在允许的拉取目录内': {
    en: 'that path is outside the directory the remote machine allows pulling from',
    zh: '路径不在允许的拉取目录内',
  },
  无效文件: { en: 'not a file that can be pulled (a directory, or its status cannot be read)', zh: '无效文件' },
  文件过大: { en: 'the file is larger than 5 GiB', zh: '文件过大' },
  空命令: { en: 'empty command', zh: '空命令' },
  '审计文件不可写, 拒绝执行(防无痕命令)': {
    en: 'the remote machine cannot write its audit file, so it runs no command',
    zh: '审计文件不可写, 拒绝执行(防无痕命令)',
  },
  '没有进行中的接收(begin 被拒或重复 end)': {
    en: 'no upload in progress (its start was refused, or it ended twice)',
    zh: '没有进行中的接收(begin 被拒或重复 end)',
  },
};

const AGENT_FORMS = [
  {
    re: /^并发已满\(同时最多 (\d+) 条命令\)$/,
    en: (m) => `too many commands at once (at most ${m[1]} run together)`,
  },
  {
    re: /^\[超时 (\d+)s, 进程已终止\]\n$/,
    en: (m) => `[timed out after ${m[1]} s; the process was killed]\n`,
  },
  {
    re: /^\n\[输出超过 (\d+) 字节上限, 已截断; 请用 Select-Object -First N \/ more, 或重定向到文件后分段取回\]$/,
    en: (m) => `\n[output over the limit of ${m[1]} bytes, cut off; show less of it (head, more), or redirect it to a file and pull that in parts]`,
  },
  { re: /^写入失败: ([\s\S]*)$/, en: (m) => `writing failed: ${agentText(m[1], 'en').text}` },
  { re: /^打开失败: ([\s\S]*)$/, en: (m) => `opening failed: ${m[1]}` },
  { re: /^启动失败: ([\s\S]*)$/, en: (m) => `the command could not be started: ${m[1]}` },
];

// An agent text in the console's language: {text, original}; original is
// set when the text was translated (for a tooltip), else empty.
export function agentText(text, lang) {
  const s = String(text ?? '');
  if (lang === 'zh') return { text: s, original: '' };
  const exact = AGENT_EXACT[s];
  if (exact) return exact[lang] && exact[lang] !== s ? { text: exact[lang], original: s } : { text: s, original: '' };
  for (const form of AGENT_FORMS) {
    const m = form.re.exec(s);
    if (m && lang === 'en') return { text: form.en(m), original: s };
  }
  return { text: s, original: '' };
}

// The console's language: the one chosen before (kept in storage), else
// the browser's.
export class Language {
  constructor({ storage = null, preferred = [] } = {}) {
    this.storage = storage;
    let chosen = null;
    try {
      chosen = storage ? storage.getItem('qr.lang') : null;
    } catch {
      chosen = null;
    }
    this.lang = LANGUAGES.includes(chosen) ? chosen : browserLanguage(preferred);
    this.listeners = [];
  }

  t(key, ...args) {
    return translate(this.lang, key, ...args);
  }

  agent(text) {
    return agentText(text, this.lang);
  }

  set(lang) {
    if (!LANGUAGES.includes(lang) || lang === this.lang) return;
    this.lang = lang;
    try {
      if (this.storage) this.storage.setItem('qr.lang', lang);
    } catch {
      // a page without storage keeps the choice until it is left
    }
    for (const f of this.listeners) f(lang);
  }

  onChange(f) {
    this.listeners.push(f);
  }
}
