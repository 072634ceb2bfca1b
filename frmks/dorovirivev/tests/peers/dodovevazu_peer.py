#!/usr/bin/env python3
"""A Dodovevazu peer written from the protocol's description alone: a client that connects to a
server speaking the protocol and checks it, scenario by scenario, one connection each.

The wire format, in both directions: the line "com.rizudoza.protocol.dodovevazuremote\\n", the line
"majorversion=1,minorversion=<n>\\n", then, after the peer's two lines were checked, "OK\\n" (a
refusal begins with "ERROR\\n"). Then frames: the body's length in ASCII decimal digits, ";", and
that many bytes of one JSON object. A request is {"request", "requestID" (when a reply is wanted),
"data"}; a reply {"replyID", "data"}; a refusal {"replyID", "errorCode"}, 404 for an unknown request.

The server under test answers a request named "echo" with its data and refuses every other one.

Usage: dodovevazu_peer.py --port P --minor N --digits D --max-body B [--refuses-major-2]
Prints one line per scenario; exits 0 when every scenario passed.
"""

import argparse
import json
import socket
import sys
import time

PROTOCOL = b"com.rizudoza.protocol.dodovevazuremote\n"
OK = b"OK\n"


class Closed(Exception):
    pass


class Peer:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=15)
        self.buffer = b""

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self):
        chunk = self.sock.recv(1 << 20)
        if not chunk:
            raise Closed()
        self.buffer += chunk

    def line(self):
        while b"\n" not in self.buffer:
            self._fill()
        end = self.buffer.index(b"\n") + 1
        line, self.buffer = self.buffer[:end], self.buffer[end:]
        return line

    def exactly(self, count):
        while len(self.buffer) < count:
            self._fill()
        data, self.buffer = self.buffer[:count], self.buffer[count:]
        return data

    def frame(self):
        while b";" not in self.buffer:
            if len(self.buffer) > 20:
                raise AssertionError("no frame length in %r" % self.buffer[:20])
            self._fill()
        end = self.buffer.index(b";")
        digits = self.buffer[:end]
        if not digits.isdigit():
            raise AssertionError("bad frame length %r" % digits)
        self.buffer = self.buffer[end + 1:]
        value = json.loads(self.exactly(int(digits)))
        if not isinstance(value, dict):
            raise AssertionError("frame is not an object: %r" % value)
        return value

    def server_introduction(self):
        """The server's two lines: answers (major, minor)."""
        protocol = self.line()
        if protocol != PROTOCOL:
            raise AssertionError("protocol line %r" % protocol)
        fields = dict(part.split("=", 1) for part in self.line().decode("ascii").strip().split(","))
        return int(fields["majorversion"]), int(fields["minorversion"])

    def closes_within(self, seconds):
        """Whether the server ends the connection within the time (anything it sends is dropped)."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.sock.settimeout(max(0.05, deadline - time.monotonic()))
            try:
                if not self.sock.recv(1 << 20):
                    return True
            except socket.timeout:
                return False
            except ConnectionResetError:
                return True
        return False


def frame(message):
    body = json.dumps(message, separators=(",", ":")).encode()
    return str(len(body)).encode() + b";" + body


def expect(condition, what):
    if not condition:
        raise AssertionError(what)


class Scenarios:
    def __init__(self, options):
        self.options = options

    def connect(self):
        return Peer(self.options.port)

    def handshake(self, peer, after=b""):
        peer.send(PROTOCOL + b"majorversion=1,minorversion=9\n" + OK + after)
        major, minor = peer.server_introduction()
        expect(major == 1, "major version %d" % major)
        expect(minor == self.options.minor, "minor version %d, expected %d" % (minor, self.options.minor))
        expect(peer.line() == OK, "no acknowledgement")

    def handshake_and_first_frame_in_one_write(self):
        peer = self.connect()
        self.handshake(peer, frame({"request": "echo", "requestID": "1", "data": "hi"}))
        reply = peer.frame()
        expect(reply == {"replyID": "1", "data": "hi"}, "reply %r" % reply)

    def unknown_request_is_refused_with_404(self):
        peer = self.connect()
        self.handshake(peer)
        peer.send(frame({"request": "nosuchrequest", "requestID": "2", "data": [1]}))
        reply = peer.frame()
        expect(reply.get("replyID") == "2" and reply.get("errorCode") == 404, "reply %r" % reply)

    def notification_gets_no_answer(self):
        peer = self.connect()
        self.handshake(peer)
        peer.send(frame({"request": "nosuchnotification"}) + frame({"request": "echo", "requestID": "3"}))
        reply = peer.frame()
        expect(reply.get("replyID") == "3", "first answer %r" % reply)

    def largest_body_is_read(self):
        peer = self.connect()
        self.handshake(peer)
        empty = len(json.dumps({"request": "echo", "requestID": "4", "data": ""}, separators=(",", ":")))
        data = "x" * (self.options.max_body - empty)
        message = frame({"request": "echo", "requestID": "4", "data": data})
        expect(message.startswith(str(self.options.max_body).encode() + b";"), "built the wrong size")
        peer.send(message)
        reply = peer.frame()
        expect(reply.get("replyID") == "4" and len(reply.get("data", "")) == len(data), "no echo of the largest body")

    def most_digits_are_read(self):
        peer = self.connect()
        self.handshake(peer)
        body = json.dumps({"request": "echo", "requestID": "5"}, separators=(",", ":")).encode()
        peer.send(str(len(body)).zfill(self.options.digits).encode() + b";" + body)
        reply = peer.frame()
        expect(reply.get("replyID") == "5", "reply %r" % reply)

    def refused(self, data, handshake=True):
        peer = self.connect()
        if handshake:
            self.handshake(peer)
        peer.send(data)
        expect(peer.closes_within(5), "the connection stayed open after %r" % data[:40])

    def one_digit_too_many(self):
        self.refused(b"1" * (self.options.digits + 1) + b";")

    def one_byte_too_long_before_the_body(self):
        self.refused(str(self.options.max_body + 1).encode() + b";")

    def zero_length(self):
        # (A side may wait for three bytes before it reads a frame at all: send more than "0;".)
        self.refused(b"0;{}")

    def json_array(self):
        self.refused(b"2;[]")

    def letters_in_the_length(self):
        self.refused(b"1a;{}")

    def wrong_protocol_line(self):
        self.refused(b"com.rizudoza.protocol.somethingelse!\nmajorversion=1,minorversion=1\n", handshake=False)

    def major_version_2(self):
        peer = self.connect()
        peer.send(PROTOCOL + b"majorversion=2,minorversion=1\n")
        major, minor = peer.server_introduction()
        expect(major == 1 and minor == self.options.minor, "introduction %d.%d" % (major, minor))
        if self.options.refuses_major_2:
            expect(peer.line() == b"ERROR\n", "no refusal")
            code = peer.line()
            expect(code.strip().lstrip(b"-").isdigit(), "refusal without a code: %r" % code)
            expect(peer.closes_within(5), "open after the refusal")
        else:
            expect(peer.line() == OK, "not acknowledged")
            peer.send(OK + frame({"request": "echo", "requestID": "6", "data": 2}))
            expect(peer.frame() == {"replyID": "6", "data": 2}, "no reply")

    def all(self):
        return [name for name in dir(self) if not name.startswith("_") and name not in
                ("all", "connect", "handshake", "refused", "options")]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--minor", type=int, required=True)
    parser.add_argument("--digits", type=int, required=True)
    parser.add_argument("--max-body", type=int, required=True)
    parser.add_argument("--refuses-major-2", action="store_true")
    options = parser.parse_args()
    scenarios = Scenarios(options)
    failures = 0
    for name in scenarios.all():
        try:
            getattr(scenarios, name)()
            print("PASS", name, flush=True)
        except (AssertionError, Closed, OSError, ValueError, KeyError) as error:
            failures += 1
            print("FAIL", name, type(error).__name__, error, flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
