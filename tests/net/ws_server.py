#!/usr/bin/python3
"""A scripted WebSocket server for the client tests.

Usage: ws_server.py [--cert FILE --key FILE]
Listens on 127.0.0.1 on a free port (and on the same port of ::1 where the
machine has IPv6 loopback), prints "PORT <n>" and serves until killed. What a connection gets depends on the request path:

  /echo                 every message is sent back as it came
  /echo-pings           the same, while a ping goes out every millisecond
  /ping                 pings the client, waits for the pong, sends
                        "pong received", then echoes
  /headers              sends one JSON text: {"headers": [[name, value], ...],
                        "sni": <server name the TLS client sent, or null>}
  /path/...             sends the request target as it arrived, then echoes
  /binary               sends one binary message b"\x00\x01\xfe\xff"
  /close/<code>[/<why>] sends a close frame with that code and reason
  /close-empty          sends a close frame without a code
  /drop                 ends the TCP connection without a close frame
  /404                  refuses the upgrade with 404 Not Found
  /deaf                 stops reading from the client (a close frame goes unanswered)
  /hangup               closes the TCP connection instead of answering the upgrade
  /big/<n>              sends one text message of n bytes ("x" repeated), then
                        echoes; the close code the client sends is remembered
  /last-close           waits (up to 10 s) for a /big connection to end and
                        sends the close code that client sent, as text
                        ("none" when it sent no close frame)
  /ping-flood           stops reading and sends pings (125-byte payloads) as
                        fast as the connection takes them
"""
import argparse
import asyncio
import http
import json
import logging
import ssl
import sys
import urllib.parse

import websockets

last_sni = None
big_closed = None  # asyncio.Queue of the close codes /big connections received


async def process_request(path, headers):
    if path == "/404":
        return (http.HTTPStatus.NOT_FOUND, [("Content-Type", "text/plain")], b"no such place\n")
    if path == "/hangup":
        raise ConnectionResetError("hanging up")
    return None


async def echo(ws):
    async for m in ws:
        await ws.send(m)


def ignore_result(fut):
    if not fut.cancelled():
        fut.exception()


async def ping_forever(ws):
    try:
        while True:
            waiter = await ws.ping()
            waiter.add_done_callback(ignore_result)
            await asyncio.sleep(0.001)
    except websockets.ConnectionClosed:
        pass


async def handler(ws):
    path = ws.path.split("?")[0]
    if path == "/echo":
        await echo(ws)
    elif path == "/echo-pings":
        pinger = asyncio.ensure_future(ping_forever(ws))
        try:
            await echo(ws)
        finally:
            pinger.cancel()
    elif path == "/ping":
        waiter = await ws.ping(b"are you there")
        await asyncio.wait_for(waiter, 10)
        await ws.send("pong received")
        await echo(ws)
    elif path == "/headers":
        await ws.send(json.dumps({"headers": [[k, v] for k, v in ws.request_headers.raw_items()],
                                  "sni": last_sni}))
        await echo(ws)
    elif path.startswith("/path/"):
        await ws.send(ws.path)
        await echo(ws)
    elif path == "/binary":
        await ws.send(b"\x00\x01\xfe\xff")
        await echo(ws)
    elif path.startswith("/close/"):
        parts = path.split("/", 3)
        code = int(parts[2])
        reason = urllib.parse.unquote(parts[3]) if len(parts) > 3 else ""
        await ws.close(code, reason)
    elif path == "/close-empty":
        # A close frame with an empty body (1005 itself never goes on the wire).
        await ws.write_close_frame(websockets.frames.Close(1005, ""), b"")
        await asyncio.sleep(5)
    elif path == "/deaf":
        ws.transport.pause_reading()
        await asyncio.sleep(60)
    elif path.startswith("/big/"):
        try:
            await ws.send("x" * int(path.split("/")[2]))
            await echo(ws)
        finally:
            code = ws.close_rcvd.code if ws.close_rcvd is not None else "none"
            await big_closed.put(code)
    elif path == "/last-close":
        await ws.send(str(await asyncio.wait_for(big_closed.get(), 10)))
    elif path == "/ping-flood":
        ws.transport.pause_reading()
        while True:
            ws.write_frame_sync(True, websockets.frames.Opcode.PING, b"p" * 125)
            await ws.drain()
    elif path == "/drop":
        ws.transport.abort()
    else:
        await ws.close(4404, "unknown path " + path)


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert")
    ap.add_argument("--key")
    args = ap.parse_args()
    global big_closed
    big_closed = asyncio.Queue()
    # Clients that go away without a close frame are part of the tests.
    logging.getLogger("websockets").setLevel(logging.CRITICAL)
    ctx = None
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)

        def on_sni(sock, name, _ctx):
            global last_sni
            last_sni = name

        ctx.sni_callback = on_sni
    server = await websockets.serve(handler, "127.0.0.1", 0, ssl=ctx, process_request=process_request,
                                    ping_interval=None, compression=None, close_timeout=2)
    port = server.sockets[0].getsockname()[1]
    try:
        await websockets.serve(handler, "::1", port, ssl=ctx, process_request=process_request,
                               ping_interval=None, compression=None, close_timeout=2)
    except OSError:
        pass
    print("PORT", port, flush=True)
    await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
