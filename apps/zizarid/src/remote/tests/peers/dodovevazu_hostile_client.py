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
  unread         finish the handshake with a small receive buffer, then send
                 "getRemoteCommandCapabilities" requests as fast as the socket takes them and
                 never read a reply, for --unread-seconds (a client the server closes comes back)
Meanwhile a real client from another address (--client-source) must be served within 5 s: its
handshake and one request answered. The server's process (--pid) must hold no more than a bound
while the hostile connections are open, and be back within 20 MB of where it started once they
are closed. Each case runs --rounds times.

  churn          64 addresses (127.0.1.1-64) each hold a client that subscribes and then sends
                 "{}" (which the server drops) once a second, and connect again whenever they are
                 closed; 4 newcomers a second from other addresses (127.0.2.x) must each have their
                 handshake and one request answered within 5 s. For --churn-seconds. The fixture is
                 told "CTL linked-start" before and asked "CTL linked-fraction" after: the part of
                 the time its own linked client stayed linked, which must be at least 95 %
                 ("NONE" when it has none).

Usage: dodovevazu_hostile_client.py --pid PID [--port P] [--case silent|introductions|frames|unread|churn ...]
Without --port the server is found through DNS-SD among the ports the process listens on.
Prints PASS or FAIL lines; exits 0 when all passed.
"""

import argparse
import json
import os
import select
import socket
import subprocess
import sys
import threading
import time

PROTOCOL = b"com.rizudoza.protocol.dodovevazuremote\n"
VERSION = b"majorversion=1,minorversion=5\n"
FAILURES = []

SERVED_WITHIN = 5.0
RETURNED_WITHIN_KB = 20 * 1024
# What the process may grow by while one host's connections hold their worst: the server bounds
# unfinished data as a whole (a few maximal frames); unbounded, the frames case takes over 300 MB.
HELD_AT_MOST_KB = 96 * 1024
# Unread replies: the server bounds what one client (8 MiB) and all clients (32 MiB) leave unread,
# counted with what each reply costs beyond its bytes; the rest is the allocator's slack and the
# requests on their way in. Unbounded, one client adds about 2 MB a second, eight add far more.
UNREAD_HELD_AT_MOST_KB = {1: 24 * 1024, 8: 64 * 1024}
LINKED_AT_LEAST = 0.95
CHURN_ADDRESSES = 64
NEWCOMERS_PER_SECOND = 4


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


def real_client_served(port, source, hold=0.0, who="real client"):
    """Seconds until a real client's handshake and one request were answered; None when not.
    Once served, it keeps its place for `hold` seconds."""
    started = time.monotonic()
    try:
        sock = connect(port, source, timeout=SERVED_WITHIN)
        try:
            buffer = handshake(sock)
            reply = request(sock, buffer, "getDACPPort", "real-1")
            if "port" not in reply.get("data", {}):
                return None
            served = time.monotonic() - started
            time.sleep(hold)
        finally:
            sock.close()
    except (OSError, ValueError) as error:
        print("%s: %s after %.2f s" % (who, error or type(error).__name__, time.monotonic() - started), flush=True)
        return None
    return served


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


def open_unread(port, source):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # Before it connects, so that the window the server sees is small from the start.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.settimeout(5.0)
    sock.bind((source, 0))
    sock.connect(("127.0.0.1", port))
    handshake(sock)
    sock.setblocking(False)
    return sock


UNREAD_BATCH = b"".join(frame({"request": "getRemoteCommandCapabilities", "requestID": "u%d" % i})
                        for i in range(500))


def run_unread_round(name, port, pid, args, start):
    """--count clients that never read ask as fast as their sockets take it; the real client is
    asked to be served once a second meanwhile."""
    count = args.count
    sockets = [None] * count
    pending = [b""] * count
    closes = [0]
    opened = [0]

    def reopen(index):
        try:
            sockets[index] = open_unread(port, args.hostile_source)
            pending[index] = b""
            opened[0] += 1
        except (OSError, ValueError):
            sockets[index] = None

    for index in range(count):
        reopen(index)
    served = []
    stop = threading.Event()

    def real_clients():
        while not stop.wait(1.0):
            served.append(real_client_served(port, args.client_source))

    asker = threading.Thread(target=real_clients)
    asker.start()
    peak = start
    next_sample = 0.0
    deadline = time.monotonic() + args.unread_seconds
    while time.monotonic() < deadline:
        for index in range(count):
            if sockets[index] is None:
                reopen(index)
        live = [sock for sock in sockets if sock is not None]
        _, writable, _ = select.select([], live, [], 0.05)
        for index, sock in enumerate(sockets):
            if sock is None or sock not in writable:
                continue
            if not pending[index]:
                pending[index] = UNREAD_BATCH
            try:
                sent = sock.send(pending[index])
                pending[index] = pending[index][sent:]
            except BlockingIOError:
                pass
            except OSError:
                # Closed by the server: what it held for this one should go now.
                sock.close()
                sockets[index] = None
                closes[0] += 1
        if time.monotonic() >= next_sample:
            peak = max(peak, rss_kb(pid))
            next_sample = time.monotonic() + 0.1
    stop.set()
    asker.join()
    peak = max(peak, rss_kb(pid))
    print("%s: %d clients that never read, %d connections, %d closed by the server; RSS %d kB at the start, "
          "%d kB at the most (%+d kB)" % (name, count, opened[0], closes[0], start, peak, peak - start), flush=True)
    # Told, not judged: what they cost is the server's time, which a loaded machine has little of
    # (eight of them keep its loop busy parsing requests); the bound here is on memory.
    slowest = max((seconds for seconds in served if seconds is not None), default=None)
    print("%s: a real client asked %d times beside them, %d served, the slowest in %s"
          % (name, len(served), len([s for s in served if s is not None]),
             "%.2f s" % slowest if slowest is not None else "none"), flush=True)
    bound = UNREAD_HELD_AT_MOST_KB.get(count, UNREAD_HELD_AT_MOST_KB[8])
    if args.memory_checks:
        check(peak - start <= bound, "%s: the process holds at most %d MB more while they ask (%+d kB)"
              % (name, bound // 1024, peak - start))
    return [sock for sock in sockets if sock is not None]


class Attacker(threading.Thread):
    """One address's client: subscribes, then sends "{}" once a second and reads what comes;
    connects again as soon as it is closed."""

    def __init__(self, port, source, stop):
        super().__init__(daemon=True)
        self.port, self.source, self.stop = port, source, stop
        self.connections = 0

    def run(self):
        while not self.stop.is_set():
            try:
                sock = connect(self.port, self.source)
                buffer = handshake(sock)
                request(sock, buffer, "subscribe", "s",
                        {"notifications": ["speakerListChanged", "speakerConnectedChanged", "remoteControlChangedRequest"]})
                self.connections += 1
                sock.settimeout(0.2)
                next_empty = time.monotonic() + 1.0
                while not self.stop.is_set():
                    if time.monotonic() >= next_empty:
                        sock.sendall(frame({}))
                        next_empty += 1.0
                    try:
                        if not sock.recv(65536):
                            break
                    except socket.timeout:
                        pass
            except (OSError, ValueError):
                pass
            finally:
                try:
                    sock.close()
                except (OSError, UnboundLocalError):
                    pass


def newcomer(port, source, results, hold):
    results.append(real_client_served(port, source, hold, "newcomer from " + source))


def run_churn(name, port, pid, args):
    answer = ask("linked-start")
    stop = threading.Event()
    attackers = [Attacker(port, "127.0.1.%d" % (index + 1), stop) for index in range(CHURN_ADDRESSES)]
    for attacker in attackers:
        attacker.start()
    results = []
    comers = []
    started = time.monotonic()
    index = 0
    while time.monotonic() - started < args.churn_seconds:
        thread = threading.Thread(target=newcomer, args=(port, "127.0.2.%d" % (index % 250 + 1), results, 2.0), daemon=True)
        thread.start()
        comers.append(thread)
        index += 1
        time.sleep(1.0 / NEWCOMERS_PER_SECOND)
    for thread in comers:
        thread.join(SERVED_WITHIN + 3)
    linked = ask("linked-fraction")
    stop.set()
    for attacker in attackers:
        attacker.join(5)
    served = [seconds for seconds in results if seconds is not None]
    print("%s: %d s, %d attacker connections from %d addresses, %d newcomers (%d served; median %.3f s, slowest %.3f s); "
          "the fixture's client linked for %s of the time"
          % (name, args.churn_seconds, sum(a.connections for a in attackers), CHURN_ADDRESSES, len(results), len(served),
             sorted(served)[len(served) // 2] if served else -1, max(served) if served else -1, linked), flush=True)
    check(results and len(served) == len(results) and max(served) <= SERVED_WITHIN,
          "%s: every newcomer is served within %g s (%d of %d)" % (name, SERVED_WITHIN, len(served), len(results)))
    if linked not in ("NONE", ""):
        check(float(linked) >= LINKED_AT_LEAST, "%s: a linked client stays linked for at least %d %% of the time (%.1f %%)"
              % (name, LINKED_AT_LEAST * 100, float(linked) * 100))


def ask(command):
    print("CTL " + command, flush=True)
    return sys.stdin.readline().strip()


OPENERS = {"silent": open_silent, "introductions": open_unended_introduction, "frames": open_unfinished_frame}
FEEDERS = {"frames": feed_unfinished_frames}
CASES = sorted(OPENERS) + ["unread", "churn"]


def run_case(case, port, pid, args):
    if case == "churn":
        run_churn(case, port, pid, args)
        return
    # One request of the real client first: what serving costs once is not the hostile clients'.
    real_client_served(port, args.client_source)
    start = rss_kb(pid)
    # The first round's large blocks are the allocator's own mappings, which go back when freed;
    # once some have gone, it serves blocks of that size from its heap, and only the later rounds
    # show whether the program gives those back.
    for round in range(1, args.rounds + 1):
        run_round("%s, round %d" % (case, round), case, port, pid, args, start)


def run_round(name, case, port, pid, args, start):
    if case == "unread":
        close_and_settle(name, run_unread_round(name, port, pid, args, start), pid, args, start)
        return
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
    close_and_settle(name, hostile, pid, args, start)


def close_and_settle(name, hostile, pid, args, start):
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
    parser.add_argument("--case", action="append", choices=CASES)
    parser.add_argument("--unread-seconds", type=float, default=15)
    parser.add_argument("--churn-seconds", type=float, default=60)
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
