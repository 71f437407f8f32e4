#!/usr/bin/env python3
"""Image server for tests and the module simulator: serves a folder over
HTTP (on 127.0.0.1 unless --bind says otherwise), with routes that
misbehave on purpose.

  /<path>                         the file, with byte ranges (206)
  /status/<code>/<anything>       answers <code> with a small body
  /redirect/<code>/<path>         answers <code> with Location: /<path>
  /loop/<anything>                redirects to itself, forever
  /absredirect/<code>/<path>      answers <code> with Location: http://<Host>/<path>
                                  (absolute; the query string is kept)
  /absloop/<anything>             redirects to itself by absolute URL, forever
  /to/<code>/<location>           answers <code> with Location: <location> as
                                  given, query included (any scheme)
  /endless/<anything>             200 without Content-Length, data without end
  /endlessrate/<n>/<anything>     as endless, at about <n> bytes a second
  /hold/<anything>                never answers
  /stall/<n>/<path>               sends the headers and <n> bytes, then stalls
  /stallonce/<n>/<path>           as stall for the first request, then normal
  /drop/<n>/<path>                sends the headers and <n> bytes, then closes
  /droponce/<n>/<path>            as drop for the first request, then normal
  /throttle/<n>/<path>            sends the file at about <n> bytes a second
  /trickle/<ms>/<path>            sends the headers, then one byte of the file
                                  every <ms> milliseconds
  /late/<ms>/<path>               answers with the file after <ms> milliseconds
  /claim/<n>/<anything>           200 with Content-Length: <n>, then nothing
                                  (holds the connection)
  /up/<code>/<path>               answers <code> with a relative Location that
                                  climbs from the request's directory to
                                  /<path> ("../../../files/a" for
                                  /up/302/files/a)
  /norange/<path>                 ignores Range headers
  /lowerheaders/<path>            header names in lower case

--throttle <path>=<n> (repeatable) sends that file at about <n> bytes a
second under its own name too, for clients that cannot be given another URL.

Prints "PORT <n>" when ready. --log FILE appends one line per request:
"<method> <path> <range header or ->".
"""
import argparse
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ONCE = set()
ONCE_LOCK = threading.Lock()


def first_time(key):
    with ONCE_LOCK:
        if key in ONCE:
            return False
        ONCE.add(key)
        return True


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    root = "."
    log_file = None
    lower = False
    throttled = {}

    def log_message(self, fmt, *args):
        pass

    def send_header(self, name, value):
        super().send_header(name.lower() if self.lower else name, value)

    def record(self):
        if self.log_file:
            with open(self.log_file, "a") as f:
                f.write("%s %s %s\n" % (self.command, self.path, self.headers.get("Range", "-")))

    def do_HEAD(self):
        self.handle_request(head=True)

    def do_GET(self):
        self.handle_request(head=False)

    def plain(self, code, body=b"", headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def handle_request(self, head):
        self.record()
        path = self.path.split("?", 1)[0]
        parts = path.lstrip("/").split("/")
        route = parts[0]
        if route == "status":
            code = int(parts[1])
            self.plain(code, b"" if code in (204, 304) else b"error page %d\n" % code)
            return
        if route == "redirect":
            self.plain(int(parts[1]), headers=[("Location", "/" + "/".join(parts[2:]))])
            return
        if route == "loop":
            self.plain(302, headers=[("Location", path)])
            return
        if route == "absredirect":
            query = self.path[len(path):]
            target = "http://%s/%s%s" % (self.headers.get("Host", ""), "/".join(parts[2:]), query)
            self.plain(int(parts[1]), headers=[("Location", target)])
            return
        if route == "to":
            location = self.path.split("/", 3)[3] if self.path.count("/") >= 3 else ""
            self.plain(int(parts[1]), headers=[("Location", location)])
            return
        if route == "up":
            climb = "../" * (len(parts) - 1)
            self.plain(int(parts[1]), headers=[("Location", climb + "/".join(parts[2:]))])
            return
        if route == "claim":
            self.send_response(200)
            self.send_header("Content-Length", parts[1])
            self.end_headers()
            self.wfile.flush()
            time.sleep(3600)
            return
        if route == "late":
            time.sleep(int(parts[1]) / 1000.0)
            self.serve_file("/".join(parts[2:]), None, None, head)
            return
        if route == "absloop":
            self.plain(302, headers=[("Location", "http://%s%s" % (self.headers.get("Host", ""), path))])
            return
        if route in ("endless", "endlessrate"):
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            # At a rate, in tenths of it, one per 0.1 s as a throttled file.
            rate = int(parts[1]) if route == "endlessrate" else None
            chunk = b"x" * (max(1, rate // 10) if rate else 65536)
            try:
                while True:
                    self.wfile.write(chunk)
                    if rate:
                        self.wfile.flush()
                        time.sleep(0.1)
            except (BrokenPipeError, ConnectionResetError):
                pass
            return
        if route == "hold":
            time.sleep(3600)
            return
        mode, limit = None, None
        if route in ("stall", "stallonce", "drop", "droponce"):
            mode, limit = route, int(parts[1])
            rel = "/".join(parts[2:])
            if mode.endswith("once"):
                if first_time(self.path):
                    mode = mode[:-4]
                else:
                    mode = None
        elif route in ("throttle", "trickle"):
            mode, limit = route, int(parts[1])
            rel = "/".join(parts[2:])
        elif route == "norange":
            mode, rel = "norange", "/".join(parts[1:])
        elif route == "lowerheaders":
            self.lower = True
            rel = "/".join(parts[1:])
        else:
            rel = "/".join(parts)
            if rel in self.throttled:
                mode, limit = "throttle", self.throttled[rel]
        self.serve_file(rel, mode, limit, head)

    def serve_file(self, rel, mode, limit, head):
        full = os.path.realpath(os.path.join(self.root, rel))
        if not full.startswith(os.path.realpath(self.root)) or not os.path.isfile(full):
            self.plain(404, b"not found\n")
            return
        size = os.path.getsize(full)
        start, end = 0, size - 1
        rng = self.headers.get("Range")
        status = 200
        if rng and mode != "norange" and rng.startswith("bytes="):
            a, _, b = rng[6:].partition("-")
            start = int(a) if a else 0
            end = int(b) if b else size - 1
            if start >= size:
                self.plain(416, headers=[("Content-Range", "bytes */%d" % size)])
                return
            status = 206
        length = end - start + 1
        self.send_response(status)
        self.send_header("Content-Length", str(length))
        self.send_header("Accept-Ranges", "bytes")
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, size))
        self.end_headers()
        if head:
            return
        with open(full, "rb") as f:
            f.seek(start)
            sent = 0
            # A throttled file goes out in tenths of its rate, one per 0.1 s;
            # a trickled one byte by byte.
            step = max(1, limit // 10) if mode == "throttle" else 1 << 20
            if mode == "trickle":
                step = 1
            while sent < length:
                chunk = f.read(min(step, length - sent))
                if not chunk:
                    break
                if mode in ("stall", "drop") and sent + len(chunk) >= limit:
                    chunk = chunk[: max(0, limit - sent)]
                    self.wfile.write(chunk)
                    self.wfile.flush()
                    if mode == "stall":
                        time.sleep(3600)
                    self.close_connection = True
                    return
                self.wfile.write(chunk)
                sent += len(chunk)
                if mode == "throttle":
                    self.wfile.flush()
                    time.sleep(0.1)
                elif mode == "trickle":
                    self.wfile.flush()
                    time.sleep(limit / 1000.0)


class QuietServer(ThreadingHTTPServer):
    # Clients that hang up early (aborts, size caps) are part of the tests.
    def handle_error(self, request, client_address):
        if isinstance(sys.exc_info()[1], ConnectionError):
            return
        super().handle_error(request, client_address)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", default=".")
    ap.add_argument("--bind", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--log")
    ap.add_argument("--throttle", action="append", default=[], metavar="PATH=BYTES_PER_SECOND")
    args = ap.parse_args()
    Handler.root = args.root
    Handler.log_file = args.log
    for rule in args.throttle:
        path, _, rate = rule.rpartition("=")
        if not path or not rate.isdigit() or int(rate) < 10:
            ap.error("--throttle takes PATH=BYTES_PER_SECOND (at least 10), not %r" % rule)
        Handler.throttled[path.lstrip("/")] = int(rate)
    server = QuietServer((args.bind, args.port), Handler)
    server.daemon_threads = True
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
