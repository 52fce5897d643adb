#!/usr/bin/python3
"""A scripted signaling server for the agent's tests.

Usage: signal_server.py SCRIPT_JSON

SCRIPT_JSON is a list with one entry per accepted connection (connections
beyond the list get the last entry). Each entry is a list of steps:
  {"expect": n}      wait for n messages from the agent
  {"send": "text"}   send one text message as is
  {"ping": true}     send a ping and wait for the pong
  {"close": true}    close the connection (code 1000)
  {"close": {"code": n, "reason": "text"}}   close with that code and reason
  {"drop": true}     drop the TCP connection without a close frame
  {"hold": true}     keep reading until the agent goes away
  {"deaf": true}     stop reading for good (the agent's close goes unanswered)
  {"relay": true}    from now on take orders for this connection from stdin
                     (below) and report what the agent sends, until it goes
Prints "PORT <n>" first, then one JSON line per event:
  {"conn": i, "recv": "<message text>"}   a message from the agent
  {"conn": i, "open": true}               a connection was accepted
  {"conn": i, "pong": true}               a pong arrived
  {"conn": i, "gone": true}               the agent's side closed
  {"conn": i, "relay": true}              the connection takes orders now
Orders on stdin, one JSON object a line, for a relaying connection:
  {"conn": i, "send": "text"}   send one text message as is
  {"conn": i, "close": true}    close the connection (code 1000)
"""
import asyncio
import json
import sys

import websockets

script = json.loads(sys.argv[1])
counter = 0
relaying = {}  # conn -> websocket


def emit(obj):
    sys.stdout.write(json.dumps(obj, ensure_ascii=False) + "\n")
    sys.stdout.flush()


async def handler(ws, path=None):
    global counter
    conn = counter
    counter += 1
    emit({"conn": conn, "open": True, "path": getattr(ws, "path", path)})
    steps = script[min(conn, len(script) - 1)]
    try:
        for step in steps:
            if "expect" in step:
                for _ in range(step["expect"]):
                    msg = await ws.recv()
                    emit({"conn": conn, "recv": msg})
            elif "send" in step:
                await ws.send(step["send"])
            elif "ping" in step:
                waiter = await ws.ping()
                await waiter
                emit({"conn": conn, "pong": True})
            elif "close" in step:
                how = step["close"]
                if isinstance(how, dict):
                    await ws.close(how.get("code", 1000), how.get("reason", ""))
                else:
                    await ws.close()
                return
            elif "drop" in step:
                ws.transport.abort()
                return
            elif "deaf" in step:
                ws.transport.pause_reading()
            elif "relay" in step:
                relaying[conn] = ws
                emit({"conn": conn, "relay": True})
                async for msg in ws:
                    emit({"conn": conn, "recv": msg})
            elif "hold" in step:
                async for msg in ws:
                    emit({"conn": conn, "recv": msg})
        async for msg in ws:
            emit({"conn": conn, "recv": msg})
    except websockets.ConnectionClosed:
        pass
    emit({"conn": conn, "gone": True})


async def orders():
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    try:
        await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    except ValueError:  # a regular file: no orders
        return
    while True:
        line = await reader.readline()
        if not line:
            return
        order = json.loads(line)
        ws = relaying.get(order["conn"])
        if ws is None:
            emit({"conn": order["conn"], "error": "not relaying"})
            continue
        try:
            if "send" in order:
                await ws.send(order["send"])
            elif "close" in order:
                await ws.close()
        except websockets.ConnectionClosed:
            pass


async def main():
    async with websockets.serve(handler, "127.0.0.1", 0, ping_interval=None) as server:
        port = server.sockets[0].getsockname()[1]
        emit({"port": port})
        # Held here: the loop keeps only a weak reference to a task.
        order_task = asyncio.ensure_future(orders())
        await asyncio.Future()
        order_task.cancel()


asyncio.run(main())
