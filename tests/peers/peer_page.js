// The browser side of chromium_peer.mjs: one RTCPeerConnection driven by the
// line protocol of README.md. The node side hands every input line to
// window.qrPeer.handle() and writes every object given to window.qrEmit()
// as one output line.
'use strict';

(() => {
    const HIGH_WATER = 4 * 1024 * 1024;   // stop queueing above this bufferedAmount
    const LOW_WATER = 1024 * 1024;        // resume when it falls to this
    const TEXT_LIMIT = 4096;              // "text" member only up to this many bytes
    const HEAD_BYTES = 16;
    const MAX_FRAMES = 100000;            // frame records kept between two "frames" requests

    const emit = (obj) => window.qrEmit(obj);
    const errText = (e) => (e && e.message) ? `${e.name}: ${e.message}` : String(e);

    // Deterministic content: byte i of message j is (31*i + 17*j + 7) mod 251;
    // a text message uses the letter 'a' + that value mod 26. 31 is invertible
    // mod 251, so message j is the j = 0 pattern shifted by j*17/31 (mod 251)
    // positions, and one buffer of size+251 bytes serves every message.
    const INV31 = (() => { for (let x = 1; x < 251; x++) if ((31 * x) % 251 === 1) return x; })();
    const patternShift = (j) => (j % 251) * 17 * INV31 % 251;
    function patternBase(size, binary) {
        const buf = new Uint8Array(size + 251);
        for (let i = 0; i < buf.length; i++) {
            const v = (31 * i + 7) % 251;
            buf[i] = binary ? v : 0x61 + v % 26;
        }
        return buf;
    }

    const toHex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
    async function sha256Hex(bytes) {
        return toHex(new Uint8Array(await crypto.subtle.digest('SHA-256', bytes)));
    }

    // The SDP without the payload types of the named codecs (lower-case
// names) and the RTX formats that repeat them: their m-line entries and
// their rtpmap, fmtp and rtcp-fb lines.
function withoutCodecs(sdp, names) {
    const lines = sdp.split('\r\n');
    const drop = new Set();
    for (const l of lines) {
        const m = /^a=rtpmap:(\d+) ([^/]+)\//.exec(l);
        if (m && names.includes(m[2].toLowerCase())) drop.add(m[1]);
    }
    for (const l of lines) {
        const m = /^a=fmtp:(\d+) apt=(\d+)/.exec(l);
        if (m && drop.has(m[2])) drop.add(m[1]);
    }
    const out = [];
    for (const l of lines) {
        const a = /^a=(?:rtpmap|fmtp|rtcp-fb):(\d+)[ ]/.exec(l);
        if (a && drop.has(a[1])) continue;
        if (l.startsWith('m=video ')) {
            const parts = l.split(' ');
            out.push(parts.slice(0, 3).concat(parts.slice(3).filter((pt) => !drop.has(pt))).join(' '));
            continue;
        }
        out.push(l);
    }
    return out.join('\r\n');
}

function candidateJSON(c) {
        return {
            candidate: c.candidate,
            sdpMid: c.sdpMid,
            sdpMLineIndex: c.sdpMLineIndex,
            usernameFragment: c.usernameFragment ?? null,
        };
    }

    class Channel {
        constructor(peer, dc) {
            this.peer = peer;
            this.dc = dc;
            this.label = dc.label;
            this.rx = 0;            // messages received
            this.rxBytes = 0;
            this.firstMs = null;
            this.lastMs = null;
            this.outbox = [];       // pending send jobs, in order
            this.opened = false;
            this.closed = false;
            dc.binaryType = 'arraybuffer';
            dc.bufferedAmountLowThreshold = LOW_WATER;
            dc.onopen = () => this.onOpen();
            dc.onclose = () => this.onClose();
            dc.onerror = (e) => emit({ type: 'error', label: this.label, event: 'channel',
                                       error: errText(e.error || e) });
            dc.onmessage = (e) => this.onMessage(e.data);
            dc.onbufferedamountlow = () => this.drain();
            if (dc.readyState === 'open') this.onOpen();
        }

        setting(name) { return this.peer.setting(this.label, name); }

        onOpen() {
            if (this.opened) return;
            this.opened = true;
            emit({ type: 'open', label: this.label, id: this.dc.id, ordered: this.dc.ordered,
                   protocol: this.dc.protocol, negotiated: this.dc.negotiated });
            this.drain();
        }

        onClose() {
            if (this.closed) return;
            this.closed = true;
            // Anything still queued can no longer go out.
            for (const job of this.outbox)
                emit({ type: 'error', request: job.kind, label: this.label, error: 'channel closed' });
            this.outbox = [];
            this.peer.work(() => emit({ type: 'close', label: this.label }));
        }

        onMessage(data) {
            const binary = typeof data !== 'string';
            const seq = this.rx++;
            const now = performance.now();
            const bytes = binary ? new Uint8Array(data) : new TextEncoder().encode(data);
            if (this.firstMs === null) this.firstMs = now;
            this.lastMs = now;
            this.rxBytes += bytes.length;
            // Echo at once, before any asynchronous work, so the order holds.
            if (this.setting('echo')) this.enqueue({ kind: 'echo', data });
            if (!this.setting('quiet')) {
                this.peer.work(async () => {
                    const line = { type: 'message', label: this.label, seq, binary,
                                   size: bytes.length, sha256: await sha256Hex(bytes),
                                   head: toHex(bytes.subarray(0, HEAD_BYTES)) };
                    if (!binary && bytes.length <= TEXT_LIMIT) line.text = data;
                    emit(line);
                });
            }
            if (binary && this.setting('jpeg')) this.peer.work(() => this.decodeJpeg(seq, bytes));
        }

        async decodeJpeg(seq, bytes) {
            const line = { type: 'jpeg', label: this.label, seq, size: bytes.length };
            try {
                const bmp = await createImageBitmap(new Blob([bytes], { type: 'image/jpeg' }));
                line.width = bmp.width;
                line.height = bmp.height;
                const canvas = new OffscreenCanvas(bmp.width, bmp.height);
                const g = canvas.getContext('2d');
                g.drawImage(bmp, 0, 0);
                const px = (x, y) => Array.from(g.getImageData(x, y, 1, 1).data.subarray(0, 3));
                line.center = px(bmp.width >> 1, bmp.height >> 1);
                line.topLeft = px(0, 0);
                line.bottomRight = px(bmp.width - 1, bmp.height - 1);
                bmp.close();
            } catch (e) {
                line.error = errText(e);
            }
            emit(line);
        }

        // job: {kind:'echo', data} or {kind:'send', ...} (see Peer.send)
        enqueue(job) {
            this.outbox.push(job);
            this.drain();
        }

        drain() {
            const dc = this.dc;
            while (this.outbox.length) {
                const job = this.outbox[0];
                if (job.kind === 'send') {
                    if (job.startMs === undefined) job.startMs = performance.now();
                    const elapsed = performance.now() - job.startMs;
                    const finished = job.seconds !== undefined ? elapsed >= job.seconds * 1000
                                                               : job.sent >= job.count;
                    if (finished) {
                        this.outbox.shift();
                        emit({ type: 'sent', label: this.label, count: job.sent, bytes: job.bytes,
                               ms: Math.round(elapsed),
                               mbps: elapsed > 0 ? +(job.bytes / 1000 / elapsed).toFixed(2) : null });
                        continue;
                    }
                }
                if (dc.readyState !== 'open' || dc.bufferedAmount >= HIGH_WATER) break;
                try {
                    if (job.kind === 'echo') {
                        this.outbox.shift();
                        dc.send(job.data);
                    } else {
                        dc.send(job.message(job.sent));
                        job.sent++;
                        job.bytes += job.size;
                    }
                } catch (e) {
                    if (this.outbox[0] === job) this.outbox.shift();
                    emit({ type: 'error', request: job.kind, label: this.label, error: errText(e) });
                }
            }
            // A timed job ends on time even while the buffer stays above the low mark.
            const head = this.outbox[0];
            if (head && head.seconds !== undefined && !head.timer && dc.readyState === 'open')
                head.timer = setTimeout(() => { head.timer = null; this.drain(); }, 20);
        }
    }

    class Peer {
        constructor() {
            this.pc = null;
            this.channels = new Map();   // label -> Channel (the latest with that label)
            this.settings = new Map();   // label or '*' -> {echo, quiet, jpeg}
            this.remoteSet = false;
            this.pending = [];           // remote candidates that came before the description
            this.chain = Promise.resolve();
            this.video = [];
            this.dtls = null;
            this.shown = [];             // {element, track, shown} per <video> of --show-video
            this.frames = [];            // shown frames not yet asked for with "frames"
            this.framesLost = 0;         // records beyond MAX_FRAMES
            this.reportTimer = null;
        }

        // Runs f after every earlier piece of output work, so lines keep their order.
        work(f) {
            this.chain = this.chain.then(f).catch((e) => emit({ type: 'error', error: errText(e) }));
            return this.chain;
        }

        setting(label, name) {
            const own = this.settings.get(label);
            if (own && own[name] !== undefined) return own[name];
            const all = this.settings.get('*');
            return !!(all && all[name]);
        }

        start(config) {
            this.answerWithout = (config.answerWithout || []).map((c) => c.toLowerCase());
            this.rejectVideo = !!config.rejectVideo;
            const rtcConfig = { iceServers: config.iceServers || [] };
            if (config.relayOnly) rtcConfig.iceTransportPolicy = 'relay';
            const pc = this.pc = new RTCPeerConnection(rtcConfig);
            pc.onicecandidate = (e) => {
                if (e.candidate && e.candidate.candidate)
                    this.work(() => emit({ type: 'candidate', candidate: candidateJSON(e.candidate) }));
                else if (!e.candidate)
                    this.work(() => emit({ type: 'end-of-candidates' }));
            };
            pc.onconnectionstatechange = () => {
                const state = pc.connectionState;
                this.work(() => emit({ type: 'state', state }));
            };
            pc.ondatachannel = (e) => this.track(e.channel);
            pc.ontrack = (e) => {
                this.video.push(e.track);
                emit({ type: 'track', kind: e.track.kind, mid: e.transceiver.mid });
                if (config.showVideo && e.track.kind === 'video') this.show(e.track, e.transceiver.mid);
            };
            if (config.role === 'offer') return this.makeOffer(config.labels || [], config.video);
        }

        // --show-video: the track plays in a muted <video> element, and every
        // frame it shows is recorded from requestVideoFrameCallback's
        // metadata, its times made wall-clock (ms since the epoch).
        show(track, mid) {
            const el = document.createElement('video');
            el.muted = true;
            el.autoplay = true;
            el.playsInline = true;
            el.srcObject = new MediaStream([track]);
            document.body.appendChild(el);
            const entry = { element: el, track, mid, shown: 0 };
            this.shown.push(entry);
            const epoch = (t) => (t === undefined ? null : +(performance.timeOrigin + t).toFixed(3));
            const onFrame = (now, m) => {
                entry.shown++;
                const f = { mid, rtpTimestamp: m.rtpTimestamp ?? null,
                            presentationMs: epoch(m.presentationTime),
                            expectedDisplayMs: epoch(m.expectedDisplayTime),
                            receiveMs: epoch(m.receiveTime), width: m.width, height: m.height,
                            presentedFrames: m.presentedFrames };
                if (this.frames.length < MAX_FRAMES) this.frames.push(f);
                else this.framesLost++;
                el.requestVideoFrameCallback(onFrame);
            };
            el.requestVideoFrameCallback(onFrame);
            el.play().catch((e) => emit({ type: 'error', request: null, event: 'video', error: errText(e) }));
        }

        takeFrames() {
            const line = { type: 'frames', frames: this.frames, lost: this.framesLost };
            this.frames = [];
            this.framesLost = 0;
            return line;
        }

        // A `stats` line every `seconds` (0 or absent: no more).
        report(seconds) {
            if (this.reportTimer !== null) clearInterval(this.reportTimer);
            this.reportTimer = null;
            if (!(seconds > 0)) return;
            this.reportTimer = setInterval(() => this.work(async () => emit(await this.stats())),
                                           seconds * 1000);
        }

        track(dc) {
            const ch = new Channel(this, dc);
            this.channels.set(dc.label, ch);
            return ch;
        }

        async makeOffer(labels, video) {
            if (video) {
                // The fake camera of --use-fake-device-for-media-stream.
                const stream = await navigator.mediaDevices.getUserMedia({ video: { width: 640, height: 480 } });
                for (const t of stream.getTracks()) this.pc.addTrack(t, stream);
            }
            for (const label of labels) this.track(this.pc.createDataChannel(label));
            await this.pc.setLocalDescription(await this.pc.createOffer());
            emit({ type: 'offer', sdp: this.pc.localDescription.sdp });
        }

        async handle(cmd) {
            try {
                await this.dispatch(cmd);
            } catch (e) {
                emit({ type: 'error', request: cmd.type, label: cmd.label, error: errText(e) });
            }
        }

        async dispatch(cmd) {
            const pc = this.pc;
            switch (cmd.type) {
            case 'offer': {
                await pc.setRemoteDescription({ type: 'offer', sdp: cmd.sdp });
                await this.remoteApplied();
                // --reject-video: the video section is answered with port 0.
                if (this.rejectVideo)
                    for (const t of pc.getTransceivers())
                        if (t.receiver.track.kind === 'video') t.stop();
                const answer = await pc.createAnswer();
                // --answer-without: a viewer that lacks those codecs.
                if (this.answerWithout.length)
                    answer.sdp = withoutCodecs(answer.sdp, this.answerWithout);
                await pc.setLocalDescription(answer);
                this.watchDtls();
                emit({ type: 'answer', sdp: pc.localDescription.sdp });
                return;
            }
            case 'answer':
                await pc.setRemoteDescription({ type: 'answer', sdp: cmd.sdp });
                this.watchDtls();
                await this.remoteApplied();
                return;
            case 'candidate':
                if (!cmd.candidate || typeof cmd.candidate.candidate !== 'string')
                    throw new Error('candidate line without a candidate object');
                // The form the agent must send; checked here because a queued
                // candidate would only fail after the offer.
                if (!cmd.candidate.candidate.startsWith('candidate:'))
                    throw new Error(`candidate does not start with "candidate:": ${cmd.candidate.candidate}`);
                if (!this.remoteSet) this.pending.push(cmd.candidate);
                else await pc.addIceCandidate(cmd.candidate);
                return;
            case 'end-of-candidates':
                if (!this.remoteSet) this.pending.push(null);
                else await pc.addIceCandidate();
                return;
            case 'send': return this.send(cmd);
            case 'echo': case 'quiet': case 'jpeg': {
                const s = this.settings.get(cmd.label) || {};
                s[cmd.type] = cmd.on !== false;
                this.settings.set(cmd.label, s);
                return;
            }
            case 'close': return this.channel(cmd.label).dc.close();
            case 'create': this.track(pc.createDataChannel(cmd.label)); return;
            case 'stats': return emit(await this.statsWhen(cmd.framesDecoded, cmd.timeout));
            case 'frames': return emit(this.takeFrames());
            case 'report': return this.report(+cmd.seconds || 0);
            case 'counters': return emit(this.counters(cmd.reset));
            default:
                throw new Error(`unknown request type "${cmd.type}"`);
            }
        }

        // The DTLS transport under the data channels (bundled: the only
        // one) exists once both descriptions are set; its state changes go
        // out as `dtls` events with the page's wall-clock time.
        watchDtls() {
            const t = this.pc.sctp && this.pc.sctp.transport;
            if (!t || this.dtls === t) return;
            this.dtls = t;
            t.addEventListener('statechange', () => {
                const at = performance.timeOrigin + performance.now();
                this.work(() => emit({ type: 'dtls', state: t.state, at: Math.round(at) }));
            });
        }

        async remoteApplied() {
            this.remoteSet = true;
            const queued = this.pending;
            this.pending = [];
            for (const c of queued) {
                try {
                    if (c) await this.pc.addIceCandidate(c);
                    else await this.pc.addIceCandidate();
                } catch (e) {
                    emit({ type: 'error', request: c ? 'candidate' : 'end-of-candidates', error: errText(e) });
                }
            }
        }

        channel(label) {
            const ch = this.channels.get(label);
            if (!ch) throw new Error(`no channel "${label}"`);
            return ch;
        }

        send(cmd) {
            const ch = this.channel(cmd.label);
            if (ch.dc.readyState !== 'open') throw new Error(`channel "${cmd.label}" is ${ch.dc.readyState}`);
            const job = { kind: 'send', sent: 0, bytes: 0 };
            if (typeof cmd.text === 'string') {
                job.size = new TextEncoder().encode(cmd.text).length;
                job.message = () => cmd.text;
            } else if (typeof cmd.base64 === 'string') {
                const raw = Uint8Array.from(atob(cmd.base64), (c) => c.charCodeAt(0));
                job.size = raw.length;
                job.message = () => raw;
            } else {
                const size = cmd.size | 0;
                const binary = cmd.binary !== false;
                const base = patternBase(size, binary);
                const text = binary ? null : new TextDecoder().decode(base);
                job.size = size;
                job.message = binary
                    ? (j) => base.subarray(patternShift(j), patternShift(j) + size)
                    : (j) => text.substr(patternShift(j), size);
            }
            if (cmd.seconds !== undefined) job.seconds = +cmd.seconds;
            else job.count = cmd.count === undefined ? 1 : cmd.count | 0;
            ch.enqueue(job);
        }

        counters(reset) {
            const channels = {};
            for (const [label, ch] of this.channels) {
                const ms = ch.firstMs === null ? 0 : ch.lastMs - ch.firstMs;
                channels[label] = { messages: ch.rx, bytes: ch.rxBytes, ms: Math.round(ms),
                                    mbps: ms > 0 ? +(ch.rxBytes / 1000 / ms).toFixed(2) : null,
                                    bufferedAmount: ch.dc.bufferedAmount, state: ch.dc.readyState };
                if (reset) { ch.rxBytes = 0; ch.firstMs = ch.lastMs = null; }
            }
            return { type: 'counters', channels };
        }

        // Stats once some inbound video stream has decoded `frames` frames,
        // or after `timeout` seconds (default 10) without. getStats has no
        // event for it, so it is asked every 100 ms.
        async statsWhen(frames, timeout) {
            const until = performance.now() + (timeout === undefined ? 10 : +timeout) * 1000;
            for (;;) {
                const s = await this.stats();
                const enough = frames === undefined ||
                    s.inbound.some((i) => i.kind === 'video' && (i.framesDecoded || 0) >= frames);
                if (enough || performance.now() >= until) return s;
                await new Promise((res) => setTimeout(res, 100));
            }
        }

        async stats() {
            const report = await this.pc.getStats();
            const byId = new Map();
            report.forEach((s) => byId.set(s.id, s));
            const inbound = [];
            const dataChannels = [];
            let pair = null;
            const cand = (id) => {
                const c = byId.get(id);
                return c && { candidateType: c.candidateType, address: c.address, port: c.port,
                              protocol: c.protocol, relayProtocol: c.relayProtocol };
            };
            report.forEach((s) => {
                if (s.type === 'inbound-rtp') {
                    const codec = byId.get(s.codecId);
                    inbound.push({ kind: s.kind, mid: s.mid, ssrc: s.ssrc,
                                   codec: codec ? codec.mimeType : null,
                                   sdpFmtpLine: codec ? codec.sdpFmtpLine : null,
                                   payloadType: codec ? codec.payloadType : null,
                                   packetsReceived: s.packetsReceived, packetsLost: s.packetsLost,
                                   bytesReceived: s.bytesReceived, framesReceived: s.framesReceived,
                                   framesDecoded: s.framesDecoded, keyFramesDecoded: s.keyFramesDecoded,
                                   framesDropped: s.framesDropped, frameWidth: s.frameWidth,
                                   frameHeight: s.frameHeight, nackCount: s.nackCount, pliCount: s.pliCount,
                                   firCount: s.firCount, freezeCount: s.freezeCount,
                                   totalFreezesDuration: s.totalFreezesDuration,
                                   pauseCount: s.pauseCount, totalPausesDuration: s.totalPausesDuration,
                                   retransmittedPacketsReceived: s.retransmittedPacketsReceived,
                                   retransmittedBytesReceived: s.retransmittedBytesReceived,
                                   framesPerSecond: s.framesPerSecond,
                                   jitterBufferDelay: s.jitterBufferDelay,
                                   jitterBufferEmittedCount: s.jitterBufferEmittedCount,
                                   totalDecodeTime: s.totalDecodeTime,
                                   decoderImplementation: s.decoderImplementation });
                } else if (s.type === 'data-channel') {
                    dataChannels.push({ label: s.label, id: s.dataChannelIdentifier, state: s.state,
                                        messagesSent: s.messagesSent, bytesSent: s.bytesSent,
                                        messagesReceived: s.messagesReceived, bytesReceived: s.bytesReceived });
                } else if (s.type === 'transport' && s.selectedCandidatePairId) {
                    const p = byId.get(s.selectedCandidatePairId);
                    if (p) pair = { state: p.state, local: cand(p.localCandidateId),
                                    remote: cand(p.remoteCandidateId), bytesSent: p.bytesSent,
                                    bytesReceived: p.bytesReceived };
                    if (s.dtlsState) pair = { ...pair, dtlsState: s.dtlsState, dtlsRole: s.dtlsRole };
                }
            });
            const dtls = this.pc.sctp ? this.pc.sctp.transport.state : null;
            const shown = this.shown.map((v) => ({ mid: v.mid, shown: v.shown, width: v.element.videoWidth,
                                                   height: v.element.videoHeight }));
            return { type: 'stats', inbound, pair, dataChannels, dtls, shown };
        }
    }

    // Chromium to Chromium in this page: the native reference of the throughput
    // benchmark. Sends `size`-byte binary messages for `seconds` with the same
    // flow control as Channel.drain and measures the receiving side.
    async function benchNative(seconds, size) {
        const a = new RTCPeerConnection();
        const b = new RTCPeerConnection();
        a.onicecandidate = (e) => e.candidate && b.addIceCandidate(e.candidate);
        b.onicecandidate = (e) => e.candidate && a.addIceCandidate(e.candidate);
        const tx = a.createDataChannel('bench');
        tx.binaryType = 'arraybuffer';
        tx.bufferedAmountLowThreshold = LOW_WATER;
        const rxChannel = new Promise((res) => { b.ondatachannel = (e) => res(e.channel); });
        await a.setLocalDescription(await a.createOffer());
        await b.setRemoteDescription(a.localDescription);
        await b.setLocalDescription(await b.createAnswer());
        await a.setRemoteDescription(b.localDescription);
        const rx = await rxChannel;
        rx.binaryType = 'arraybuffer';
        if (tx.readyState !== 'open') await new Promise((res) => { tx.onopen = res; });

        let bytes = 0;
        let first = null;
        let last = null;
        const window = seconds * 1000;
        const done = new Promise((res) => {
            rx.onmessage = (e) => {
                const now = performance.now();
                if (first === null) first = now;
                if (now - first <= window) { bytes += e.data.byteLength; last = now; }
                else res();
            };
        });
        const msg = patternBase(size, true).subarray(0, size);
        let stop = false;
        const pump = () => {
            while (!stop && tx.bufferedAmount < HIGH_WATER) tx.send(msg);
        };
        tx.onbufferedamountlow = pump;
        pump();
        await Promise.race([done, new Promise((res) => setTimeout(res, window + 5000))]);
        stop = true;
        a.close();
        b.close();
        const ms = (last ?? 0) - (first ?? 0);
        return { type: 'bench', mode: 'chromium-chromium', seconds, size, bytes, ms: Math.round(ms),
                 mbps: ms > 0 ? +(bytes / 1000 / ms).toFixed(2) : null };
    }

    window.qrPeer = new Peer();
    window.qrBenchNative = benchNative;
})();
