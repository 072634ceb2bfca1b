#!/usr/bin/env python3
"""Hostile clients of the sending application's Dodovevazu remote-control server, written from the
protocol's wire format alone: each side sends the line "com.rizudoza.protocol.dodovevazuremote\\n"
and a line "majorversion=M,minorversion=N\\n", then "OK\\n" once it has checked the other's two;
then frames follow, each the body's byte count in decimal, ";" and a JSON object of that many
bytes. A request is {"request": name, "requestID": id, "data": ...}; its reply carries "replyID".
The server reads frames of up to 5,000,000 bytes and an introduction line of up to 1,000,000.

One other host (--hostile-source) does its worst in each case, with --count connections:
  silent         introduce itself, answer "OK", subscribe to a notification, then say nothing
  introductions  send the protocol line and a version line that never ends (just under 1 MB)
  frames         finish the handshake, announce a 5,000,000-byte frame and stop one byte short
Meanwhile a real client from another address (--client-source) must be served within 5 s: its
handshake and one request answered. The server's process (--pid) must hold no more than a bound
while the hostile connections are open, and be back within 20 MB of where it started once they
are closed. Each case runs --rounds times.

Usage: dodovevazu_hostile_client.py --pid PID [--port P] [--case silent|introductions|frames ...]
Without --port the server is found through DNS-SD among the ports the process listens on.
Prints PASS or FAIL lines; exits 0 when all passed.
"""

import argparse
import json
import os
import socket
import subprocess
import sys
import time

PROTOCOL = b"com.rizudoza.protocol.dodovevazuremote\n"
VERSION = b"majorversion=1,minorversion=5\n"
FAILURES = []

SERVED_WITHIN = 5.0
RETURNED_WITHIN_KB = 20 * 1024
# What the process may grow by while one host's connections hold their worst: the server bounds
# unfinished data as a whole (a few maximal frames); unbounded, the frames case takes over 300 MB.
HELD_AT_MOST_KB = 96 * 1024


def check(condition, what):
    print(("PASS " if condition else "FAIL ") + what, flush=True)
    if not condition:
        FAILURES.append(what)


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS for %d" % pid)


def listening_ports(pid):
    """The TCP ports the process listens on: its sockets' inodes against the kernel's tables."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = open(table).read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            if fields[3] == "0A" and fields[9] in inodes:
                ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


def find_port(pid):
    ports = listening_ports(pid)
    deadline = time.time() + 60
    while time.time() < deadline:
        out = subprocess.run(["avahi-browse", "-rtp", "_dodovevazurem._tcp"],
                             capture_output=True, text=True, timeout=90).stdout
        for line in out.splitlines():
            fields = line.split(";")
            if fields[0] == "=" and len(fields) >= 9 and int(fields[8]) in ports:
                return int(fields[8])
        time.sleep(0.5)
        ports = listening_ports(pid)
    raise RuntimeError("the process publishes no remote-control service")


def connect(port, source, host="127.0.0.1", timeout=5.0):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.settimeout(timeout)
    sock.bind((source, 0))
    sock.connect((host, port))
    return sock


def receive_until(sock, buffer, enough):
    """Reads into buffer[0] until enough(buffer[0]) holds."""
    while not enough(buffer[0]):
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed")
        buffer[0] += chunk


def read_line(sock, buffer):
    receive_until(sock, buffer, lambda data: b"\n" in data)
    end = buffer[0].index(b"\n") + 1
    line, buffer[0] = buffer[0][:end], buffer[0][end:]
    return line


def frame(message):
    body = json.dumps(message).encode()
    return str(len(body)).encode() + b";" + body


def read_frame(sock, buffer):
    receive_until(sock, buffer, lambda data: b";" in data)
    length = int(buffer[0].split(b";", 1)[0])
    receive_until(sock, buffer, lambda data: len(data) >= data.index(b";") + 1 + length)
    start = buffer[0].index(b";") + 1
    body, buffer[0] = buffer[0][start:start + length], buffer[0][start + length:]
    return json.loads(body)


def handshake(sock):
    """Both lines, the server's two lines checked, "OK" both ways; answers the buffer left."""
    buffer = [b""]
    sock.sendall(PROTOCOL + VERSION)
    if read_line(sock, buffer) != PROTOCOL:
        raise ConnectionError("not the protocol")
    if not read_line(sock, buffer).startswith(b"majorversion="):
        raise ConnectionError("no version line")
    if read_line(sock, buffer) != b"OK\n":
        raise ConnectionError("no acknowledgement")
    sock.sendall(b"OK\n")
    return buffer


def request(sock, buffer, name, request_id, data=None):
    message = {"request": name, "requestID": request_id}
    if data is not None:
        message["data"] = data
    sock.sendall(frame(message))
    while True:
        reply = read_frame(sock, buffer)
        if reply.get("replyID") == request_id:
            return reply


def real_client_served(port, source):
    """Seconds until a real client's handshake and one request were answered; None when not."""
    started = time.monotonic()
    try:
        sock = connect(port, source, timeout=SERVED_WITHIN)
        try:
            buffer = handshake(sock)
            reply = request(sock, buffer, "getDACPPort", "real-1")
            if "port" not in reply.get("data", {}):
                return None
        finally:
            sock.close()
    except (OSError, ValueError) as error:
        print("real client: %s after %.1f s" % (error, time.monotonic() - started), flush=True)
        return None
    return time.monotonic() - started


def open_silent(port, source):
    sock = connect(port, source)
    buffer = handshake(sock)
    request(sock, buffer, "subscribe", "s1", {"notifications": ["speakerListChanged"]})
    return sock


def open_unended_introduction(port, source):
    sock = connect(port, source)
    sock.sendall(PROTOCOL + b"majorversion=1,minorversion=" + b"5" * 999_000)
    return sock


def open_unfinished_frame(port, source):
    sock = connect(port, source)
    handshake(sock)
    sock.sendall(b"5000000;")
    return sock


def feed_unfinished_frames(sockets):
    """All the frames grow together, a piece to each in turn, and end one byte short."""
    body = (b'{"request": "getDACPPort", "requestID": "h", "data": "' + b"x" * 4_999_999)[:4_999_999]
    piece = 256 * 1024
    sent = [0] * len(sockets)
    live = list(range(len(sockets)))
    while live:
        for index in list(live):
            try:
                sockets[index].sendall(body[sent[index]:sent[index] + piece])
                sent[index] += piece
                if sent[index] >= len(body):
                    live.remove(index)
            except OSError:
                live.remove(index)


OPENERS = {"silent": open_silent, "introductions": open_unended_introduction, "frames": open_unfinished_frame}
FEEDERS = {"frames": feed_unfinished_frames}


def run_case(case, port, pid, args):
    # One request of the real client first: what serving costs once is not the hostile clients'.
    real_client_served(port, args.client_source)
    start = rss_kb(pid)
    # The first round's large blocks are the allocator's own mappings, which go back when freed;
    # once some have gone, it serves blocks of that size from its heap, and only the later rounds
    # show whether the program gives those back.
    for round in range(1, args.rounds + 1):
        run_round("%s, round %d" % (case, round), case, port, pid, args, start)


def run_round(name, case, port, pid, args, start):
    hostile = []
    refused = 0
    for _ in range(args.count):
        try:
            hostile.append(OPENERS[case](port, args.hostile_source))
        except (OSError, ValueError):
            # Closed on the way: the server may free places of the same host for newcomers.
            refused += 1
    if case in FEEDERS:
        FEEDERS[case](hostile)
    # What is on its way in the sockets reaches the server meanwhile.
    held = 0
    for _ in range(10):
        held = max(held, rss_kb(pid))
        time.sleep(0.1)
    print("%s: %d hostile connections opened, %d closed on the way; RSS %d kB at the start, %d kB held"
          % (name, len(hostile), refused, start, held), flush=True)
    seconds = real_client_served(port, args.client_source)
    check(seconds is not None and seconds <= SERVED_WITHIN,
          "%s: a real client is served within %g s beside %d hostile connections (%s)"
          % (name, SERVED_WITHIN, args.count, "%.2f s" % seconds if seconds is not None else "not served"))
    if args.memory_checks:
        check(held - start <= HELD_AT_MOST_KB,
              "%s: the process holds at most %d MB more while they stay (%d kB)"
              % (name, HELD_AT_MOST_KB // 1024, held - start))
    for sock in hostile:
        sock.close()
    # The server hears of the closes on its next passes: give it a moment before looking.
    time.sleep(1.0)
    deadline = time.monotonic() + 10
    now = rss_kb(pid)
    while now - start > RETURNED_WITHIN_KB and time.monotonic() < deadline:
        time.sleep(0.2)
        now = rss_kb(pid)
    if args.memory_checks:
        check(now - start <= RETURNED_WITHIN_KB,
              "%s: the process is back within %d MB of its start once they close (%+d kB)"
              % (name, RETURNED_WITHIN_KB // 1024, now - start))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--case", action="append", choices=sorted(OPENERS))
    parser.add_argument("--count", type=int, default=64)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--hostile-source", default="127.0.0.2")
    parser.add_argument("--client-source", default="127.0.0.1")
    # For a program whose allocator keeps what is freed (a sanitizer's quarantine): the sizes are
    # still printed, not judged.
    parser.add_argument("--no-memory-checks", dest="memory_checks", action="store_false")
    args = parser.parse_args()
    port = args.port or find_port(args.pid)
    print("server on port %d" % port, flush=True)
    for case in args.case or ["silent", "introductions", "frames"]:
        run_case(case, port, args.pid, args)
    print("END", flush=True)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
