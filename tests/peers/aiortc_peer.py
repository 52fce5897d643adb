#!/usr/bin/python3
"""A real WebRTC peer for the tests: python3-aiortc 1.4 (Debian) with one
RTCPeerConnection, controlled by the line protocol of README.md on
stdin/stdout. Logs go to stderr.

    aiortc_peer.py [--offer LABEL,...] [--trickle] [--ice-servers JSON]
                   [--host-address ADDR] [--show-video]

Without --offer it is the answerer. Received video is decoded to frames by
aiortc's decoder (PyAV); with --show-video every frame is also converted to
RGB with PyAV (what a player would show) and recorded for "frames". Run it with Debian's /usr/bin/python3:
a python3 found first on PATH may lack Debian's aiortc, av and aioice.
"""

import argparse
import asyncio
import base64
import hashlib
import json
import socket
import sys
import time

import aioice.ice
from aiortc import (RTCConfiguration, RTCIceServer, RTCPeerConnection,
                    RTCSessionDescription)
from aiortc.sdp import candidate_from_sdp

HIGH_WATER = 4 * 1024 * 1024   # stop queueing above this bufferedAmount
LOW_WATER = 1024 * 1024        # resume when it falls to this
TEXT_LIMIT = 4096              # "text" member only up to this many bytes
HEAD_BYTES = 16
DEFAULT_MAX_MESSAGE_SIZE = 65536  # RFC 8841: when the remote announces none
MAX_FRAMES = 100000            # frame records kept between two "frames" requests
# Receive buffer of the ICE sockets: a key frame at 1600x900 comes as some
# 250 datagrams at once, which with the 256 KiB aioice asks for overflows
# whenever this process is not scheduled for a few milliseconds (on a busy
# or small machine); this holds several seconds of such a stream.
RECEIVE_BUFFER = 8 * 1024 * 1024
SO_RCVBUFFORCE = getattr(socket, "SO_RCVBUFFORCE", 33)  # Linux; past rmem_max, needs CAP_NET_ADMIN


def log(*parts):
    print("aiortc-peer:", *parts, file=sys.stderr, flush=True)


def emit(obj):
    sys.stdout.write(json.dumps(obj, ensure_ascii=False) + "\n")
    sys.stdout.flush()


def pattern(size, j, binary):
    """Message j of a "send": byte i is (31*i + 17*j + 7) mod 251; a text
    message uses the letter 'a' + that value mod 26."""
    # Built from one 251-byte period: the value only depends on i mod 251.
    period = bytes((31 * i + 17 * j + 7) % 251 for i in range(251))
    if not binary:
        period = bytes(0x61 + v % 26 for v in period)
    reps, rest = divmod(size, 251)
    data = period * reps + period[:rest]
    return data if binary else data.decode("ascii")


def sdp_sections(sdp):
    """Splits an SDP text into its session part and its media sections (lists of lines)."""
    lines = [l for l in sdp.replace("\r\n", "\n").split("\n") if l]
    sections = [[]]
    for line in lines:
        if line.startswith("m="):
            sections.append([])
        sections[-1].append(line)
    return sections[0], sections[1:]


def remote_max_message_size(sdp):
    for section in sdp_sections(sdp)[1]:
        if section[0].startswith("m=application"):
            for line in section:
                if line.startswith("a=max-message-size:"):
                    return int(line.split(":", 1)[1])
            return DEFAULT_MAX_MESSAGE_SIZE
    return DEFAULT_MAX_MESSAGE_SIZE


def split_candidates(sdp):
    """Takes the candidates out of a local description, for trickling them.
    Returns the SDP without a=candidate/a=end-of-candidates and the candidate
    objects, one per distinct candidate (bundled sections repeat them)."""
    session, media = sdp_sections(sdp)
    out = list(session)
    found = []
    seen = set()
    for index, section in enumerate(media):
        mid = next((l[6:] for l in section if l.startswith("a=mid:")), None)
        ufrag = next((l[12:] for l in section if l.startswith("a=ice-ufrag:")), None)
        for line in section:
            if line.startswith("a=candidate:"):
                text = line[2:]
                if text not in seen:
                    seen.add(text)
                    found.append({"candidate": text, "sdpMid": mid, "sdpMLineIndex": index,
                                  "usernameFragment": ufrag})
            elif line != "a=end-of-candidates":
                out.append(line)
    return "\r\n".join(out) + "\r\n", found


class Channel:
    def __init__(self, peer, dc):
        self.peer = peer
        self.dc = dc
        self.label = dc.label
        self.rx = 0
        self.rx_bytes = 0
        self.first = None
        self.last = None
        self.outbox = []          # jobs: ("echo", data) or a send dict
        self.draining = False
        self.opened = False
        self.closed = False
        self.low = asyncio.Event()
        dc.bufferedAmountLowThreshold = LOW_WATER
        dc.on("open", self.on_open)
        dc.on("close", self.on_close)
        dc.on("message", self.on_message)
        dc.on("bufferedamountlow", self.low.set)
        if dc.readyState == "open":
            self.on_open()

    def on_open(self):
        if self.opened:
            return
        self.opened = True
        emit({"type": "open", "label": self.label, "id": self.dc.id, "ordered": self.dc.ordered,
              "protocol": self.dc.protocol, "negotiated": self.dc.negotiated})
        self.kick()

    def on_close(self):
        if self.closed:
            return
        self.closed = True
        for job in self.outbox:
            emit({"type": "error", "request": job_kind(job), "label": self.label,
                  "error": "channel closed"})
        self.outbox = []
        self.low.set()
        emit({"type": "close", "label": self.label})

    def on_message(self, data):
        binary = not isinstance(data, str)
        raw = data if binary else data.encode("utf-8")
        seq = self.rx
        self.rx += 1
        now = time.monotonic()
        if self.first is None:
            self.first = now
        self.last = now
        self.rx_bytes += len(raw)
        if self.peer.setting(self.label, "echo"):
            self.outbox.append(("echo", data))
            self.kick()
        if not self.peer.setting(self.label, "quiet"):
            line = {"type": "message", "label": self.label, "seq": seq, "binary": binary,
                    "size": len(raw), "sha256": hashlib.sha256(raw).hexdigest(),
                    "head": raw[:HEAD_BYTES].hex()}
            if not binary and len(raw) <= TEXT_LIMIT:
                line["text"] = data
            emit(line)
        if binary and self.peer.setting(self.label, "jpeg"):
            emit({"type": "jpeg", "label": self.label, "seq": seq, "size": len(raw),
                  "error": "JPEG decoding is done by chromium_peer.mjs only"})

    def enqueue(self, job):
        self.outbox.append(job)
        self.kick()

    def kick(self):
        if not self.draining and self.outbox and self.dc.readyState == "open":
            self.draining = True
            asyncio.ensure_future(self.drain())

    async def wait_low(self):
        while self.dc.bufferedAmount > HIGH_WATER and not self.closed:
            self.low.clear()
            await self.low.wait()

    async def drain(self):
        try:
            while self.outbox and not self.closed:
                job = self.outbox[0]
                if job_kind(job) == "echo":
                    await self.wait_low()
                    if self.closed:
                        break
                    self.outbox.pop(0)
                    self.dc.send(job[1])
                    continue
                await self.run_send(job)
                if self.outbox and self.outbox[0] is job:
                    self.outbox.pop(0)
        except Exception as e:  # a failed send must not end the program
            emit({"type": "error", "request": "send", "label": self.label, "error": repr(e)})
            if self.outbox:
                self.outbox.pop(0)
        finally:
            self.draining = False
        self.kick()

    async def run_send(self, job):
        start = time.monotonic()
        sent = 0
        nbytes = 0
        limit = self.peer.remote_max_message_size
        if limit and job["size"] > limit and not job["force"]:
            emit({"type": "error", "request": "send", "label": self.label,
                  "error": f"message of {job['size']} bytes exceeds the remote's "
                           f"max-message-size {limit}"})
            return
        while not self.closed:
            elapsed = time.monotonic() - start
            if job["seconds"] is not None:
                if elapsed >= job["seconds"]:
                    break
            elif sent >= job["count"]:
                break
            await self.wait_low()
            if self.closed:
                break
            self.dc.send(job["message"](sent))
            sent += 1
            nbytes += job["size"]
            if sent % 64 == 0:
                await asyncio.sleep(0)  # lets the SCTP task run between bursts
        if self.closed:
            return
        ms = (time.monotonic() - start) * 1000
        emit({"type": "sent", "label": self.label, "count": sent, "bytes": nbytes,
              "ms": round(ms), "mbps": round(nbytes / 1000 / ms, 2) if ms > 0 else None})


def job_kind(job):
    return "echo" if isinstance(job, tuple) else "send"


class Peer:
    def __init__(self, args):
        self.args = args
        servers = [RTCIceServer(urls=s.get("urls"), username=s.get("username"),
                                credential=s.get("credential")) for s in args.ice_servers]
        self.pc = RTCPeerConnection(RTCConfiguration(iceServers=servers))
        self.channels = {}
        self.settings = {}
        self.remote_set = False
        self.pending = []
        self.remote_mids = []
        self.remote_max_message_size = DEFAULT_MAX_MESSAGE_SIZE
        self.video = []
        self.frames = []
        self.frames_lost = 0
        self.report_task = None
        self.frame_seen = asyncio.Event()
        self.pc.on("connectionstatechange", self.on_state)
        self.pc.on("datachannel", self.track)
        self.pc.on("track", self.on_track)

    def on_state(self):
        emit({"type": "state", "state": self.pc.connectionState})

    def on_track(self, track):
        stats = {"kind": track.kind, "framesDecoded": 0, "frameWidth": None, "frameHeight": None}
        self.video.append(stats)
        frame_seen = self.frame_seen
        emit({"type": "track", "kind": track.kind})

        show = self.args.show_video and track.kind == "video"

        async def consume():
            try:
                while True:
                    frame = await track.recv()
                    stats["framesDecoded"] += 1
                    if track.kind == "video":
                        stats["frameWidth"] = frame.width
                        stats["frameHeight"] = frame.height
                    if show:
                        self.record(frame)
                    frame_seen.set()
            except Exception:  # the track ended
                pass

        asyncio.ensure_future(consume())

    def record(self, frame):
        """--show-video: the frame in RGB, as a player would show it, and its
        record. aiortc's pts is the RTP timestamp less the first one's."""
        rgb = frame.reformat(format="rgb24")
        if len(self.frames) >= MAX_FRAMES:
            self.frames_lost += 1
            return
        self.frames.append({"pts": frame.pts, "receiveMs": round(time.time() * 1000, 3),
                            "width": rgb.width, "height": rgb.height})

    def take_frames(self):
        line = {"type": "frames", "frames": self.frames, "lost": self.frames_lost}
        self.frames = []
        self.frames_lost = 0
        return line

    def report(self, seconds):
        """A stats line every `seconds` (0 or absent: no more)."""
        if self.report_task:
            self.report_task.cancel()
            self.report_task = None
        if not seconds or seconds <= 0:
            return

        async def run():
            while True:
                await asyncio.sleep(seconds)
                emit(self.stats())

        self.report_task = asyncio.ensure_future(run())

    def track(self, dc):
        ch = Channel(self, dc)
        self.channels[dc.label] = ch
        return ch

    def setting(self, label, name):
        own = self.settings.get(label, {})
        if name in own:
            return own[name]
        return self.settings.get("*", {}).get(name, False)

    async def start(self):
        if self.args.offer is None:
            return
        for label in self.args.offer:
            self.track(self.pc.createDataChannel(label))
        await self.pc.setLocalDescription(await self.pc.createOffer())
        self.emit_description("offer")

    def enlarge_receive_buffers(self):
        """Gives the sockets that gathering has just opened RECEIVE_BUFFER,
        beyond net.core.rmem_max where this process may, else up to it."""
        transports = {t.receiver.transport.transport for t in self.pc.getTransceivers()
                      if t.receiver.transport}
        if self.pc.sctp:
            transports.add(self.pc.sctp.transport.transport)
        for t in transports:
            for protocol in getattr(t._connection, "_protocols", []):
                sock = protocol.transport.get_extra_info("socket") if protocol.transport else None
                if sock is None:
                    continue
                try:
                    sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, RECEIVE_BUFFER)
                except OSError:
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_BUFFER)

    def emit_description(self, kind):
        self.enlarge_receive_buffers()
        sdp = self.pc.localDescription.sdp
        candidates = []
        if self.args.trickle:
            sdp, candidates = split_candidates(sdp)
        emit({"type": kind, "sdp": sdp})
        for c in candidates:
            emit({"type": "candidate", "candidate": c})
        emit({"type": "end-of-candidates"})

    async def handle(self, cmd):
        try:
            await self.dispatch(cmd)
        except Exception as e:
            emit({"type": "error", "request": cmd.get("type"), "label": cmd.get("label"),
                  "error": f"{type(e).__name__}: {e}"})

    async def dispatch(self, cmd):
        kind = cmd["type"]
        if kind == "offer":
            await self.set_remote(cmd["sdp"], "offer")
            await self.pc.setLocalDescription(await self.pc.createAnswer())
            self.emit_description("answer")
        elif kind == "answer":
            await self.set_remote(cmd["sdp"], "answer")
        elif kind == "candidate":
            c = cmd.get("candidate")
            if not isinstance(c, dict) or not isinstance(c.get("candidate"), str):
                raise ValueError("candidate line without a candidate object")
            if not c["candidate"].startswith("candidate:"):
                raise ValueError(f"candidate does not start with \"candidate:\": {c['candidate']!r}")
            if self.remote_set:
                await self.add_candidate(c)
            else:
                self.pending.append(c)
        elif kind == "end-of-candidates":
            if self.remote_set:
                await self.end_of_candidates()
            else:
                self.pending.append(None)
        elif kind == "send":
            self.send(cmd)
        elif kind in ("echo", "quiet", "jpeg"):
            self.settings.setdefault(cmd["label"], {})[kind] = cmd.get("on", True) is not False
        elif kind == "close":
            self.channel(cmd["label"]).dc.close()
        elif kind == "create":
            self.track(self.pc.createDataChannel(cmd["label"]))
        elif kind == "stats":
            await self.wait_frames(cmd.get("framesDecoded"), float(cmd.get("timeout", 10)))
            emit(self.stats())
        elif kind == "counters":
            emit(self.counters(cmd.get("reset", False)))
        elif kind == "frames":
            emit(self.take_frames())
        elif kind == "report":
            self.report(float(cmd.get("seconds") or 0))
        else:
            raise ValueError(f"unknown request type \"{kind}\"")

    async def set_remote(self, sdp, kind):
        await self.pc.setRemoteDescription(RTCSessionDescription(sdp=sdp, type=kind))
        self.remote_max_message_size = remote_max_message_size(sdp)
        self.remote_mids = []
        for section in sdp_sections(sdp)[1]:
            self.remote_mids.append(next((l[6:] for l in section if l.startswith("a=mid:")), None))
        self.remote_set = True
        queued, self.pending = self.pending, []
        for c in queued:
            try:
                if c is None:
                    await self.end_of_candidates()
                else:
                    await self.add_candidate(c)
            except Exception as e:
                emit({"type": "error", "request": "candidate" if c else "end-of-candidates",
                      "error": f"{type(e).__name__}: {e}"})

    async def add_candidate(self, c):
        mid = c.get("sdpMid")
        index = c.get("sdpMLineIndex")
        if mid is None and index is not None and 0 <= index < len(self.remote_mids):
            mid = self.remote_mids[index]
        if mid not in self.remote_mids:
            # aiortc would drop it without a word.
            raise ValueError(f"candidate for unknown media section (sdpMid {c.get('sdpMid')!r}, "
                             f"sdpMLineIndex {index!r})")
        candidate = candidate_from_sdp(c["candidate"].split(":", 1)[1])
        candidate.sdpMid = mid
        candidate.sdpMLineIndex = index
        await self.pc.addIceCandidate(candidate)

    async def end_of_candidates(self):
        # aiortc's addIceCandidate has no end-of-candidates form; its ICE
        # transports do.
        transports = {t.sender.transport.transport for t in self.pc.getTransceivers()
                      if t.sender.transport}
        if self.pc.sctp:
            transports.add(self.pc.sctp.transport.transport)
        for t in transports:
            await t.addRemoteCandidate(None)

    def channel(self, label):
        ch = self.channels.get(label)
        if ch is None:
            raise ValueError(f"no channel \"{label}\"")
        return ch

    def send(self, cmd):
        ch = self.channel(cmd["label"])
        if ch.dc.readyState != "open":
            raise ValueError(f"channel \"{cmd['label']}\" is {ch.dc.readyState}")
        job = {"force": bool(cmd.get("force", False)), "seconds": None, "count": 1}
        if isinstance(cmd.get("text"), str):
            text = cmd["text"]
            job["size"] = len(text.encode("utf-8"))
            job["message"] = lambda j: text
        elif isinstance(cmd.get("base64"), str):
            raw = base64.b64decode(cmd["base64"], validate=True)
            job["size"] = len(raw)
            job["message"] = lambda j: raw
        else:
            size = int(cmd.get("size", 0))
            binary = cmd.get("binary", True) is not False
            job["size"] = size
            # Message j only depends on j mod 251: build each one once, unless
            # that would hold too much memory.
            cache = {}
            keep = size * 251 <= 64 * 1024 * 1024

            def message(j):
                data = cache.get(j % 251)
                if data is None:
                    data = pattern(size, j % 251, binary)
                    if keep:
                        cache[j % 251] = data
                return data

            job["message"] = message
        if cmd.get("seconds") is not None:
            job["seconds"] = float(cmd["seconds"])
        else:
            job["count"] = int(cmd.get("count", 1))
        ch.enqueue(job)

    def counters(self, reset):
        channels = {}
        for label, ch in self.channels.items():
            ms = 0 if ch.first is None else (ch.last - ch.first) * 1000
            channels[label] = {"messages": ch.rx, "bytes": ch.rx_bytes, "ms": round(ms),
                               "mbps": round(ch.rx_bytes / 1000 / ms, 2) if ms > 0 else None,
                               "bufferedAmount": ch.dc.bufferedAmount, "state": ch.dc.readyState}
            if reset:
                ch.rx_bytes = 0
                ch.first = ch.last = None
        return {"type": "counters", "channels": channels}

    async def wait_frames(self, frames, timeout):
        """Returns once a video track has decoded `frames` frames, or after `timeout` s."""
        if frames is None:
            return
        deadline = time.monotonic() + timeout
        while not any(v["kind"] == "video" and v["framesDecoded"] >= frames for v in self.video):
            left = deadline - time.monotonic()
            if left <= 0:
                return
            self.frame_seen.clear()
            try:
                await asyncio.wait_for(self.frame_seen.wait(), left)
            except asyncio.TimeoutError:
                return

    def stats(self):
        pair = None
        if self.pc.sctp:
            conn = self.pc.sctp.transport.transport._connection
            nominated = getattr(conn, "_nominated", {})
            if nominated:
                p = next(iter(nominated.values()))
                c = lambda x: {"candidateType": x.type, "address": x.host, "port": x.port,
                               "protocol": x.transport}
                pair = {"state": "succeeded", "local": c(p.local_candidate),
                        "remote": c(p.remote_candidate)}
        return {"type": "stats", "inbound": self.video, "pair": pair, "dataChannels": [
            {"label": l, "id": ch.dc.id, "state": ch.dc.readyState} for l, ch in self.channels.items()]}


async def read_lines():
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader(limit=64 * 1024 * 1024)
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            return
        yield line


async def main(args):
    # aioice leaves loopback out of its host addresses, and a test namespace
    # has nothing else.
    aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: list(args.host_address)
    peer = Peer(args)
    emit({"type": "ready", "peer": "aiortc", "version": __import__("aiortc").__version__,
          "role": "offer" if args.offer is not None else "answer"})
    await peer.start()
    async for raw in read_lines():
        text = raw.decode("utf-8", "replace").strip()
        if not text:
            continue
        try:
            cmd = json.loads(text)
            if not isinstance(cmd, dict) or not isinstance(cmd.get("type"), str):
                raise ValueError('not an object with a "type"')
        except ValueError as e:
            emit({"type": "error", "request": None, "error": f"bad input line: {e}"})
            continue
        if cmd["type"] == "bye":
            break
        await peer.handle(cmd)
    await peer.pc.close()


def parse_args():
    p = argparse.ArgumentParser(description="aiortc test peer speaking the JSON line protocol "
                                            "of tests/peers/README.md")
    p.add_argument("--offer", type=lambda s: [x for x in s.split(",") if x], default=None,
                   metavar="LABEL,...", help="be the offerer, with these data channels")
    p.add_argument("--trickle", action="store_true",
                   help="send candidates as candidate lines instead of inside the description")
    p.add_argument("--ice-servers", type=json.loads, default=[], metavar="JSON")
    p.add_argument("--host-address", action="append", default=None, metavar="ADDR",
                   help="local addresses for host candidates (default 127.0.0.1)")
    p.add_argument("--show-video", action="store_true",
                   help="convert each received video frame to RGB and record it for \"frames\"")
    args = p.parse_args()
    if not args.host_address:
        args.host_address = ["127.0.0.1"]
    return args


if __name__ == "__main__":
    # Lines are UTF-8 whatever the locale says.
    sys.stdout.reconfigure(encoding="utf-8")
    try:
        asyncio.run(main(parse_args()))
    except KeyboardInterrupt:
        pass
    except Exception as e:
        emit({"type": "error", "fatal": True, "error": f"{type(e).__name__}: {e}"})
        sys.exit(1)
