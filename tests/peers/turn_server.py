#!/usr/bin/python3
"""Debian's coturn as a TURN relay on loopback for the tests.

    turn_server.py [--username NAME] [--credential SECRET]
    turn_server.py --auth-secret-file FILE

Picks a free port on 127.0.0.1 (UDP and TCP), starts turnserver with one
static long-term user and --allow-loopback-peers (without it coturn refuses
to relay to 127.x peers), waits until it answers a STUN binding request and
prints one line

  {"type":"ready","port":P,"username":U,"credential":C,
   "iceServers":[{"urls":["turn:127.0.0.1:P?transport=udp",
                          "turn:127.0.0.1:P?transport=tcp"],
                  "username":U,"credential":C}]}

then {"type":"allocation","session":...,"user":...} each time a client's
ALLOCATE succeeds. A {"type":"bye"} line or the end of stdin stops the server.

With --auth-secret-file there is no static user: coturn checks short-lived
credentials against the secret in FILE (use-auth-secret; the secret goes to
coturn in a configuration file of mode 600, never on its command line), and
the ready line carries no username or credential ("urls" and "iceServers"
with the URLs alone). coturn's own log goes to stderr.
"""

import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

START_TRIES = 5
READY_TIMEOUT = 10.0
out_lock = threading.Lock()


def emit(obj):
    with out_lock:
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()


def free_port():
    """A port free for both UDP and TCP on 127.0.0.1 (turnserver listens on both)."""
    while True:
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.bind(("127.0.0.1", 0))
        port = udp.getsockname()[1]
        tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            tcp.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue
        finally:
            tcp.close()
            udp.close()


def stun_answers(port, deadline):
    """True once a STUN binding request to the port gets a binding response."""
    request_id = os.urandom(12)
    request = b"\x00\x01\x00\x00\x21\x12\xa4\x42" + request_id
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        while time.monotonic() < deadline:
            s.sendto(request, ("127.0.0.1", port))
            # Each try waits for the answer itself; the timeout is only the
            # retransmission interval of a datagram that may have been sent
            # before the server bound its socket.
            s.settimeout(0.1)
            try:
                data, _ = s.recvfrom(2048)
            except socket.timeout:
                continue
            if len(data) >= 20 and data[0:2] == b"\x01\x01" and data[8:20] == request_id:
                return True
    return False


def forward_log(proc):
    for raw in proc.stdout:
        line = raw.decode("utf-8", "replace").rstrip("\n")
        print("turnserver:", line, file=sys.stderr, flush=True)
        if "ALLOCATE processed, success" in line:
            session = None
            parts = line.split()
            if "session" in parts:
                session = parts[parts.index("session") + 1].rstrip(":")
            user = None
            if "user <" in line:
                user = line.split("user <", 1)[1].split(">", 1)[0]
            emit({"type": "allocation", "session": session, "user": user})


def auth_options(args, workdir):
    if not args.auth_secret_file:
        return ["-n", "--lt-cred-mech", f"--user={args.username}:{args.credential}"]
    with open(args.auth_secret_file, encoding="utf-8") as f:
        secret = f.read().strip()
    conf = os.path.join(workdir, "turnserver.conf")
    fd = os.open(conf, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        f.write("use-auth-secret\n")
        f.write(f"static-auth-secret={secret}\n")
    return ["-c", conf]


def start(args, workdir):
    auth = auth_options(args, workdir)
    for _ in range(START_TRIES):
        port = free_port()
        cmd = ["turnserver", *auth,
               "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
               f"--listening-port={port}",
               "--allow-loopback-peers",
               "--realm=qr.test",
               "--fingerprint",
               "--no-tls", "--no-dtls", "--no-cli",
               "--log-file=stdout", "--simple-log", "--verbose",
               f"--pidfile={workdir}/turnserver.pid", f"--userdb={workdir}/turndb"]
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
        threading.Thread(target=forward_log, args=(proc,), daemon=True).start()
        deadline = time.monotonic() + READY_TIMEOUT
        if stun_answers(port, deadline) and proc.poll() is None:
            return proc, port
        # Lost the port to someone else, or it did not come up: next port.
        stop(proc)
    return None, None


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=3)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--username", default="qr")
    p.add_argument("--credential", default="qr-turn-secret")
    p.add_argument("--auth-secret-file", default="")
    args = p.parse_args()
    if shutil.which("turnserver") is None:
        emit({"type": "error", "fatal": True, "error": "turnserver not found (Debian package coturn)"})
        return 1
    workdir = tempfile.mkdtemp(prefix="qr-turn-")
    proc = None
    try:
        proc, port = start(args, workdir)
        if proc is None:
            emit({"type": "error", "fatal": True, "error": "turnserver did not come up"})
            return 1
        urls = [f"turn:127.0.0.1:{port}?transport=udp", f"turn:127.0.0.1:{port}?transport=tcp"]
        if args.auth_secret_file:
            emit({"type": "ready", "port": port, "urls": urls, "iceServers": [{"urls": urls}]})
        else:
            emit({"type": "ready", "port": port, "username": args.username,
                  "credential": args.credential, "urls": urls,
                  "iceServers": [{"urls": urls, "username": args.username,
                                  "credential": args.credential}]})
        for raw in sys.stdin:
            line = raw.strip()
            if not line:
                continue
            try:
                if json.loads(line).get("type") == "bye":
                    break
            except (ValueError, AttributeError):
                emit({"type": "error", "error": f"bad input line: {line[:100]}"})
        return 0
    finally:
        if proc is not None:
            stop(proc)
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    sys.exit(main())
