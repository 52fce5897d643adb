#!/usr/bin/python3
"""A scripted HTTP server for the client tests.

Usage: http_server.py [--cert FILE --key FILE]
Listens on 127.0.0.1 on a free port (and on the same port of ::1 where the
machine has IPv6 loopback), prints "PORT <n>" and serves until killed. Paths (a trailing "/config" is ignored, so that each serves as the
base of an ICE configuration fetch):

  /hello              200 "hello"
  /redirect/<n>       302 to /redirect/<n-1>; /redirect/0 is 200 "arrived"
  /to?<url>           302 to the (percent-encoded) absolute URL
  /status/<code>      that status with the body {"error":"status <code>"}
  /cut                promises 100 bytes, sends 10 ("0123456789") and closes
  /stall              promises 100 bytes, sends 5 ("01234") and then waits
  /headers            the request headers, one "Name: value" per line
  /path/...           the request target as it arrived
  /pad/<n>            a JSON body of n bytes, {"iceServers":[],"pad":"xx…"},
                      with Content-Length
  /pad-unannounced/<n> the same without Content-Length, ended by closing
  /endless            a chunked body that never ends (white space, then
                      "[" for ever)
  /ice/<n>/<u>/<len>  {"iceServers":[...]} with n servers, each with u URLs of
                      len bytes ("stun:" followed by "s…"), user name "u<i>"
                      and credential "c<i>"
  /ice-tiny/<bytes>   about that many bytes of {"urls":[]} servers: the most
                      entries a body of that size can hold
"""
import argparse
import http.server
import json
import socket
import ssl
import sys
import threading
import urllib.parse

forever = threading.Event()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def body(self, code, data, extra=()):
        self.send_response(code)
        for k, v in extra:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        path, _, query = self.path.partition("?")
        if path.endswith("/config") and path != "/config":
            path = path[: -len("/config")]
        if path == "/hello":
            self.body(200, b"hello")
        elif path.startswith("/redirect/"):
            n = int(path.split("/")[2])
            if n == 0:
                self.body(200, b"arrived")
            else:
                self.body(302, b"moved", [("Location", "/redirect/%d" % (n - 1))])
        elif path == "/to":
            self.body(302, b"", [("Location", urllib.parse.unquote(query))])
        elif path.startswith("/status/"):
            code = int(path.split("/")[2])
            self.body(code, b'{"error":"status %d"}' % code)
        elif path in ("/cut", "/stall"):
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"0123456789" if path == "/cut" else b"01234")
            self.wfile.flush()
            if path == "/stall":
                forever.wait()
            self.close_connection = True
        elif path.startswith("/pad/") or path.startswith("/pad-unannounced/"):
            n = int(path.split("/")[2])
            head, tail = b'{"iceServers":[],"pad":"', b'"}'
            self.send_response(200)
            if path.startswith("/pad/"):
                self.send_header("Content-Length", str(n))
            else:
                self.send_header("Connection", "close")
            self.end_headers()
            # Streamed: the body may be far larger than this server should hold.
            pad = n - len(head) - len(tail)
            block = b"x" * 65536
            try:
                self.wfile.write(head)
                while pad > 0:
                    self.wfile.write(block[:pad])
                    pad -= len(block)
                self.wfile.write(tail)
            except OSError:
                pass
            self.close_connection = True
        elif path == "/endless":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            chunk = b" " * 1000 + b"[" * 15384
            frame = b"%x\r\n" % len(chunk) + chunk + b"\r\n"
            try:
                while True:
                    self.wfile.write(frame)
            except OSError:
                pass
            self.close_connection = True
        elif path.startswith("/ice/"):
            n, u, length = (int(x) for x in path.split("/")[2:5])
            url = "stun:" + "s" * max(0, length - 5)
            servers = [{"urls": [url] * u, "username": "u%d" % i, "credential": "c%d" % i}
                       for i in range(n)]
            self.body(200, json.dumps({"iceServers": servers}).encode())
        elif path.startswith("/ice-tiny/"):
            n = int(path.split("/")[2])
            one = b'{"urls":[]},'
            count = max(1, (n - 20) // len(one))
            self.body(200, b'{"iceServers":[' + one * (count - 1) + b'{"urls":[]}]}')
        elif path.startswith("/path/"):
            self.body(200, self.path.encode())
        elif path == "/headers":
            text = "".join("%s: %s\n" % (k, v) for k, v in self.headers.items())
            self.body(200, text.encode())
        else:
            self.body(404, b"not found")


class Server(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        pass  # clients that stop reading a body early are part of the tests


class V6Server(Server):
    address_family = socket.AF_INET6


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert")
    ap.add_argument("--key")
    args = ap.parse_args()
    servers = [Server(("127.0.0.1", 0), Handler)]
    try:
        servers.append(V6Server(("::1", servers[0].server_address[1]), Handler))
    except OSError:
        pass
    for server in servers:
        server.daemon_threads = True
        if args.cert:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(args.cert, args.key)
            server.socket = ctx.wrap_socket(server.socket, server_side=True)
    for server in servers[1:]:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORT", servers[0].server_address[1], flush=True)
    servers[0].serve_forever()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
