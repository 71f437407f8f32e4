#!/usr/bin/env python3
"""Hostile peers for bench/run-abuse.sh, run inside the simulated module's
network namespace (the installer's HTTP interface at 127.0.0.1:8080).

  abuse.py probe SECONDS OUT.json DONE
                                      GET /status once every 50 ms, each on a
                                      new connection from 127.0.0.2 (another
                                      host on the line), for SECONDS and until
                                      the file DONE exists; writes latencies
  abuse.py feeds COUNT URL-PREFIX     POST /feeds COUNT times, each a new URL
  abuse.py bombfeeds COUNT URL-PREFIX POST /feeds COUNT picture-bomb feeds
                                      (URL-PREFIX/N/image_list.json)
  abuse.py slow COUNT SECONDS         COUNT connections that send a request
                                      head one byte a second, reconnecting
                                      when closed
  abuse.py slowbodies COUNT SECONDS   the same with POST /feeds bodies, a byte
                                      every two seconds after a whole head,
                                      from five addresses (127.0.0.10-14)
  abuse.py slowheads COUNT SECONDS    heads a byte every two seconds from the
                                      probe's own address
  abuse.py pipelined COUNT SECONDS    COUNT connections that pipeline
                                      GET /images and never read
  abuse.py refused COUNT URL          POST /images {"image_url": URL} COUNT
                                      times

Every mode prints one line with what it did and what the installer answered.
"""
import json
import os
import socket
import sys
import threading
import time

# run-abuse.sh ends an abuse that runs longer than this (its "timeout 300").
ABUSE_LIMIT_S = 300

HOST, PORT = "127.0.0.1", 8080
# Where the probe comes from: another host on the line.
PROBE_SOURCE = "127.0.0.2"


def request(method, path, body=b"", source="127.0.0.1", timeout=10.0):
    """One request on a new connection; (status, seconds) or (None, seconds)."""
    head = "%s %s HTTP/1.1\r\nHost: module\r\nConnection: close\r\n" % (method, path)
    if body:
        head += "Content-Type: application/json\r\nContent-Length: %d\r\n" % len(body)
    data = head.encode() + b"\r\n" + body
    start = time.monotonic()
    try:
        with socket.create_connection((HOST, PORT), timeout=timeout, source_address=(source, 0)) as s:
            s.sendall(data)
            answer = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                answer += chunk
                # /status answers are small: stop at the end of the body.
                if b"\r\n\r\n" in answer:
                    head_end = answer.index(b"\r\n\r\n") + 4
                    length = None
                    for line in answer[:head_end].split(b"\r\n"):
                        if line.lower().startswith(b"content-length:"):
                            length = int(line.split(b":")[1])
                    if length is not None and len(answer) >= head_end + length:
                        break
        code = int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/") else None
        return code, time.monotonic() - start
    except (OSError, ValueError, IndexError):
        return None, time.monotonic() - start


def probe(seconds, out, done):
    latencies, failures = [], 0
    start = time.monotonic()
    # Until the run says its abuse is done, but never past the longest an
    # abuse may take, nor once the run's folder is gone (it was stopped).
    folder = os.path.dirname(os.path.abspath(done))
    while (time.monotonic() < start + seconds or not os.path.exists(done)) \
            and time.monotonic() < start + seconds + ABUSE_LIMIT_S + 30 and os.path.isdir(folder):
        code, took = request("GET", "/status", source=PROBE_SOURCE, timeout=5.0)
        if code == 200:
            latencies.append(took)
        else:
            failures += 1
            latencies.append(max(took, 5.0))
        time.sleep(max(0.0, 0.05 - took))
    if os.path.isdir(folder):
        with open(out, "w") as f:
            json.dump({"latencies": latencies, "failures": failures}, f)


def tally(codes):
    counts = {}
    for c in codes:
        counts[str(c)] = counts.get(str(c), 0) + 1
    return " ".join("%s:%d" % kv for kv in sorted(counts.items()))


def feeds(count, prefix, bombs=False):
    codes = []
    for n in range(count):
        if bombs:
            url = "%s/%d/image_list.json" % (prefix, n % 8)
            url += "?copy=%d" % n
        else:
            # About 1 KiB each: long URLs are what made each one count.
            url = "%s/%d/image_list.json?pad=%s" % (prefix, n, "x" * 1000)
        code, _ = request("POST", "/feeds", json.dumps({"feed_url": url}).encode())
        codes.append(code)
    print("POST /feeds x%d: %s" % (count, tally(codes)))


def slow(count, seconds, kind="heads", sources=("127.0.0.1",), interval=1.0):
    """count connections, spread over sources, each sending its request a
    byte per interval (for bodies: the head at once, then the body so), and
    reconnecting at once when the installer closes it."""
    if kind == "bodies":
        body = json.dumps({"feed_url": "http://slow.invalid/" + "b" * 2000}).encode()
        first = ("POST /feeds HTTP/1.1\r\nHost: module\r\nContent-Type: application/json\r\n"
                 "Content-Length: %d\r\n\r\n" % len(body)).encode()
        rest = body
    else:
        first = b""
        rest = b"GET /status HTTP/1.1\r\nHost: module\r\nX-Pad: " + b"y" * 4000 + b"\r\n\r\n"
    end = time.monotonic() + seconds
    stats = {"connections": 0, "closed": 0}
    lock = threading.Lock()

    def one(source):
        while time.monotonic() < end:
            try:
                s = socket.create_connection((HOST, PORT), timeout=5.0, source_address=(source, 0))
            except OSError:
                time.sleep(0.5)
                continue
            with lock:
                stats["connections"] += 1
            s.settimeout(0.0)
            pos = 0
            try:
                if first:
                    s.send(first)
                while time.monotonic() < end and pos < len(rest):
                    s.send(rest[pos:pos + 1])
                    pos += 1
                    time.sleep(interval)
                    try:
                        if s.recv(65536) == b"":
                            break
                    except BlockingIOError:
                        pass
            except OSError:
                pass
            with lock:
                stats["closed"] += 1
            s.close()

    threads = [threading.Thread(target=one, args=(sources[i % len(sources)],), daemon=True)
               for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("slow %s x%d from %s: %d connections made, %d ended by the server or the run"
          % (kind, count, " ".join(sources) if len(sources) < 3 else "%s-%s" % (sources[0], sources[-1]),
             stats["connections"], stats["closed"]))


def pipelined(count, seconds):
    req = b"GET /images HTTP/1.1\r\nHost: module\r\n\r\n" * 8
    socks = []
    for _ in range(count):
        try:
            s = socket.create_connection((HOST, PORT), timeout=5.0)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.setblocking(False)
            socks.append(s)
        except OSError:
            pass
    sent = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for s in list(socks):
            try:
                sent += s.send(req)
            except BlockingIOError:
                pass
            except OSError:
                socks.remove(s)
        time.sleep(0.05)
    print("pipelined unread connections x%d: %d request bytes sent, %d still open" % (count, sent, len(socks)))
    for s in socks:
        s.close()


def refused(count, url):
    codes = []
    for _ in range(count):
        code, _ = request("POST", "/images", json.dumps({"image_url": url}).encode(), timeout=30.0)
        codes.append(code)
    print("POST /images by URL x%d: %s" % (count, tally(codes)))


def main(argv):
    mode = argv[1]
    if mode == "probe":
        probe(float(argv[2]), argv[3], argv[4])
    elif mode == "feeds":
        feeds(int(argv[2]), argv[3])
    elif mode == "bombfeeds":
        feeds(int(argv[2]), argv[3], bombs=True)
    elif mode == "slow":
        slow(int(argv[2]), float(argv[3]))
    elif mode == "slowbodies":
        slow(int(argv[2]), float(argv[3]), "bodies", ["127.0.0.%d" % n for n in range(10, 15)], 2.0)
    elif mode == "slowheads":
        slow(int(argv[2]), float(argv[3]), "heads", [PROBE_SOURCE], 2.0)
    elif mode == "pipelined":
        pipelined(int(argv[2]), float(argv[3]))
    elif mode == "refused":
        refused(int(argv[2]), argv[3])
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main(sys.argv)
