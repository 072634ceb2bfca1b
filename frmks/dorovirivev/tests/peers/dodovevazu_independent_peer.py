#!/usr/bin/env python3
"""Independent test peer for the Dodovevazu remote-control wire format.

Written only from the protocol's written description (handshake lines,
acknowledgement, length-prefixed JSON frames, request / reply / refusal
envelope).  It plays the client side against a server that answers the
request "echo" with its "data" and refuses every other request name with
error code 404.

Usage:
  python3 dodovevazu_independent_peer.py --port P --minor N --digits D \
      --max-body B [--refuses-major-2]

Every scenario uses a fresh TCP connection to 127.0.0.1:P and prints one
line, "PASS <name>" or "FAIL <name>: <why>".  Exit status 0 only when all
scenarios pass.  Only the Python 3 standard library is used.
"""

import argparse
import errno
import json
import socket
import sys
import time

PROTOCOL_LINE = b"com.rizudoza.protocol.dodovevazuremote\n"
ACK_LINE = b"OK\n"
ERROR_PREFIX = b"ERROR\n"

# The minor version this peer announces; any value 1..2,147,483,646 is valid.
OUR_MINOR = 3

# Whole run must stay below 60 s; keep a margin.
TOTAL_BUDGET = 55.0
SHORT_TIMEOUT = 3.0      # ordinary reads / waiting for a close
LONG_TIMEOUT = 20.0      # multi-megabyte frames
QUIET_PERIOD = 0.4       # "nothing arrives" checks

# Limits per implementation as read from the description:
#   endpoint over the HTTP framework: minor 5, 1..7 digits, body <= 5,000,000,
#     accepts any major from 1 to 2,147,483,646;
#   raw-socket side: minor 2, 1..8 digits, body <= 10,485,760, major must be 1.
KNOWN_PROFILES = [
    (5, 7, 5000000, False),
    (2, 8, 10485760, True),
]


class ScenarioFailure(Exception):
    pass


class PeerClosed(Exception):
    """The server closed (EOF) or reset the connection."""


def version_line(major, minor):
    return b"majorversion=%d,minorversion=%d\n" % (major, minor)


def short(data, limit=80):
    if isinstance(data, (bytes, bytearray)):
        data = bytes(data)
        if len(data) > limit:
            return repr(data[:limit]) + "...(%d bytes)" % len(data)
        return repr(data)
    text = repr(data)
    if len(text) > limit:
        return text[:limit] + "...(%d chars)" % len(text)
    return text


class Budget:
    def __init__(self, total):
        self.end = time.monotonic() + total

    def remaining(self):
        return self.end - time.monotonic()

    def cap(self, timeout):
        rem = self.remaining()
        if rem <= 0:
            raise ScenarioFailure("overall time budget exhausted")
        return min(timeout, rem)


BUDGET = Budget(TOTAL_BUDGET)


class Conn:
    """One TCP connection to the server with a receive buffer."""

    def __init__(self, port, server_minor):
        self.server_minor = server_minor
        self.buf = bytearray()
        self.closed = False
        try:
            self.sock = socket.create_connection(
                ("127.0.0.1", port), timeout=BUDGET.cap(SHORT_TIMEOUT))
        except OSError as exc:
            raise ScenarioFailure("cannot connect: %s" % exc)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    # ---- sending -------------------------------------------------------

    def send(self, data, timeout=SHORT_TIMEOUT):
        """One write (sendall of one buffer)."""
        self.sock.settimeout(BUDGET.cap(timeout))
        try:
            self.sock.sendall(data)
        except socket.timeout:
            raise ScenarioFailure("timed out writing %d bytes" % len(data))
        except OSError as exc:
            raise PeerClosed("write failed: %s" % exc)

    def send_frame(self, obj_or_body, timeout=SHORT_TIMEOUT):
        body = obj_or_body if isinstance(obj_or_body, (bytes, bytearray)) \
            else encode_json(obj_or_body)
        self.send(b"%d;" % len(body) + body, timeout)

    # ---- receiving -----------------------------------------------------

    def _recv_some(self, deadline):
        rem = deadline - time.monotonic()
        if rem <= 0:
            raise socket.timeout()
        self.sock.settimeout(BUDGET.cap(rem))
        try:
            chunk = self.sock.recv(1 << 20)
        except socket.timeout:
            raise
        except ConnectionResetError:
            self.closed = True
            raise PeerClosed("connection reset by server")
        except OSError as exc:
            if exc.errno in (errno.ECONNRESET, errno.EPIPE):
                self.closed = True
                raise PeerClosed("connection reset by server")
            raise
        if not chunk:
            self.closed = True
            raise PeerClosed("server closed the connection")
        self.buf.extend(chunk)

    def read_line(self, what, timeout=SHORT_TIMEOUT, max_len=4096):
        deadline = time.monotonic() + timeout
        while True:
            idx = self.buf.find(b"\n")
            if idx >= 0:
                line = bytes(self.buf[:idx + 1])
                del self.buf[:idx + 1]
                return line
            if len(self.buf) > max_len:
                raise ScenarioFailure("%s: no line end within %d bytes: %s"
                                      % (what, max_len, short(self.buf)))
            try:
                self._recv_some(deadline)
            except socket.timeout:
                raise ScenarioFailure("%s: timed out, have %s"
                                      % (what, short(self.buf)))
            except PeerClosed as exc:
                raise ScenarioFailure("%s: %s (have %s)"
                                      % (what, exc, short(self.buf)))

    def read_frame(self, what, timeout=SHORT_TIMEOUT):
        """Read one frame sent by the server and return the decoded object.

        The server's frames are checked strictly: decimal digits, ";", then
        exactly that many bytes of one JSON object.
        """
        deadline = time.monotonic() + timeout
        try:
            while True:
                semi = self.buf.find(b";")
                if semi >= 0:
                    break
                if self.buf and not bytes(self.buf).isdigit():
                    raise ScenarioFailure("%s: bad frame prefix from server: %s"
                                          % (what, short(self.buf)))
                if len(self.buf) > 20:
                    raise ScenarioFailure("%s: frame prefix too long: %s"
                                          % (what, short(self.buf)))
                self._recv_some(deadline)
            prefix = bytes(self.buf[:semi])
            if not prefix or not prefix.isdigit():
                raise ScenarioFailure("%s: bad frame prefix from server: %s"
                                      % (what, short(self.buf)))
            length = int(prefix)
            if length < 1:
                raise ScenarioFailure("%s: server sent frame length %d"
                                      % (what, length))
            while len(self.buf) < semi + 1 + length:
                self._recv_some(deadline)
        except socket.timeout:
            raise ScenarioFailure("%s: timed out waiting for a frame (have %s)"
                                  % (what, short(self.buf)))
        except PeerClosed as exc:
            raise ScenarioFailure("%s: %s while waiting for a frame (have %s)"
                                  % (what, exc, short(self.buf)))
        body = bytes(self.buf[semi + 1:semi + 1 + length])
        del self.buf[:semi + 1 + length]
        try:
            obj = json.loads(body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as exc:
            raise ScenarioFailure("%s: frame body is not JSON (%s): %s"
                                  % (what, exc, short(body)))
        if not isinstance(obj, dict):
            raise ScenarioFailure("%s: frame body is not a JSON object: %s"
                                  % (what, short(obj)))
        return obj

    def read_until_closed(self, what, timeout=SHORT_TIMEOUT):
        """Wait for EOF or reset; return every byte received meanwhile."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                self._recv_some(deadline)
            except PeerClosed:
                data = bytes(self.buf)
                self.buf.clear()
                return data
            except socket.timeout:
                raise ScenarioFailure(
                    "%s: connection not closed within %.1f s (received %s)"
                    % (what, timeout, short(self.buf)))

    def expect_quiet(self, what, period=QUIET_PERIOD):
        """Nothing may arrive during the period (and the link stays open)."""
        deadline = time.monotonic() + period
        try:
            while time.monotonic() < deadline:
                self._recv_some(deadline)
        except socket.timeout:
            pass
        except PeerClosed as exc:
            raise ScenarioFailure("%s: %s" % (what, exc))
        if self.buf:
            raise ScenarioFailure("%s: unexpected bytes from server: %s"
                                  % (what, short(self.buf)))

    # ---- handshake -----------------------------------------------------

    def server_intro_bytes(self):
        return PROTOCOL_LINE + version_line(1, self.server_minor)

    def check_server_intro(self):
        line = self.read_line("server protocol line")
        if line != PROTOCOL_LINE:
            raise ScenarioFailure("server protocol line %s, expected %s"
                                  % (short(line), short(PROTOCOL_LINE)))
        line = self.read_line("server version line")
        want = version_line(1, self.server_minor)
        if line != want:
            raise ScenarioFailure("server version line %s, expected %s"
                                  % (short(line), short(want)))

    def handshake(self, major=1, minor=OUR_MINOR):
        # Both introduction lines in one write.
        self.send(PROTOCOL_LINE + version_line(major, minor))
        self.check_server_intro()
        # Acknowledge only after checking the peer's two lines.
        self.send(ACK_LINE)
        line = self.read_line("server acknowledgement")
        if line != ACK_LINE:
            raise ScenarioFailure("server acknowledgement %s, expected %s"
                                  % (short(line), short(ACK_LINE)))


def encode_json(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def check_reply(obj, req_id, want_data, what):
    if obj.get("replyID") != req_id:
        raise ScenarioFailure("%s: replyID %s, expected %s (frame %s)"
                              % (what, short(obj.get("replyID")), short(req_id), short(obj)))
    if "errorCode" in obj:
        raise ScenarioFailure("%s: reply carries errorCode %s"
                              % (what, short(obj.get("errorCode"))))
    if "request" in obj:
        raise ScenarioFailure("%s: reply carries a request key" % what)
    if obj.get("data") != want_data:
        raise ScenarioFailure("%s: reply data %s, expected %s"
                              % (what, short(obj.get("data")), short(want_data)))


def echo_roundtrip(conn, req_id, data, what, timeout=SHORT_TIMEOUT):
    conn.send_frame({"request": "echo", "requestID": req_id, "data": data}, timeout)
    check_reply(conn.read_frame(what, timeout), req_id, data, what)


def padded_echo_body(total_len, req_id):
    """A JSON echo request of exactly total_len bytes (ASCII)."""
    head = b'{"request":"echo","requestID":"%s","data":"' % req_id.encode()
    tail = b'"}'
    pad = total_len - len(head) - len(tail)
    if pad < 0:
        raise ScenarioFailure("cannot build a body of %d bytes" % total_len)
    return head + b"x" * pad + tail, "x" * pad


def check_refused_handshake(conn, what):
    """The server must refuse: close, possibly after a text starting with ERROR\\n,
    and never acknowledge with OK."""
    data = conn.read_until_closed(what)
    intro = conn.server_intro_bytes()
    if data.startswith(intro):
        rest = data[len(intro):]
    elif intro.startswith(data):
        rest = b""      # closed while (or before) its introduction went out
    else:
        raise ScenarioFailure("%s: unexpected bytes from server: %s" % (what, short(data)))
    if rest == b"":
        return
    if rest.startswith(ERROR_PREFIX) or ERROR_PREFIX.startswith(rest):
        return
    raise ScenarioFailure("%s: server answered %s instead of refusing"
                          % (what, short(rest)))


def check_frame_refused(conn, what):
    """After a bad frame the server closes the connection and sends nothing."""
    data = conn.read_until_closed(what)
    if data:
        raise ScenarioFailure("%s: server sent %s before closing" % (what, short(data)))


# ---------------------------------------------------------------------------
# Scenarios
# ---------------------------------------------------------------------------

def sc_intro_unprompted(args):
    """The server sends its two introduction lines without waiting for ours."""
    conn = Conn(args.port, args.minor)
    try:
        conn.check_server_intro()
        if conn.buf:
            raise ScenarioFailure("extra bytes after the introduction before ours: %s"
                                  % short(conn.buf))
    finally:
        conn.close()


def sc_handshake(args):
    conn = Conn(args.port, args.minor)
    try:
        conn.handshake()
        if conn.buf:
            raise ScenarioFailure("unexpected bytes after OK: %s" % short(conn.buf))
        conn.expect_quiet("after handshake")
    finally:
        conn.close()


def sc_echo(args):
    conn = Conn(args.port, args.minor)
    try:
        conn.handshake()
        data = {"text": "h\u00e9llo \u2603", "n": 42, "list": [1, "two", True],
                "nested": {"k": "v"}}
        echo_roundtrip(conn, "1", data, "echo object")
        echo_roundtrip(conn, "2", "plain string", "echo string")
    finally:
        conn.close()


def sc_notification_no_reply(args):
    conn = Conn(args.port, args.minor)
    try:
        conn.handshake()
        conn.send_frame({"request": "echo", "data": "no reply wanted"})
        conn.expect_quiet("after echo without requestID")
        # A follow-up request: the first frame back must be its reply.
        echo_roundtrip(conn, "5", "after", "request after notification")
    finally:
        conn.close()


def sc_unknown_notification_no_reply(args):
    conn = Conn(args.port, args.minor)
    try:
        conn.handshake()
        conn.send_frame({"request": "noSuchRequestForTest", "data": 1})
        conn.expect_quiet("after unknown request without requestID")
        echo_roundtrip(conn, "6", "after", "request after unknown notification")
    finally:
        conn.close()


def sc_unknown_request_404(args):
    conn = Conn(args.port, args.minor)
    try:
        conn.handshake()
        conn.send_frame({"request": "noSuchRequestForTest", "requestID": "7",
                         "data": {"a": 1}})
        obj = conn.read_frame("refusal")
        if obj.get("replyID") != "7":
            raise ScenarioFailure("refusal replyID %s, expected '7' (frame %s)"
                                  % (short(obj.get("replyID")), short(obj)))
        code = obj.get("errorCode")
        if isinstance(code, bool) or not isinstance(code, int) or code != 404:
            raise ScenarioFailure("errorCode %s, expected integer 404 (frame %s)"
                                  % (short(code), short(obj)))
        # A refusal does not close the connection.
        echo_roundtrip(conn, "8", "still open", "echo after refusal")
    finally:
        conn.close()


def sc_max_body_accepted(args):
    conn = Conn(args.port, args.minor)
    try:
        conn.handshake()
        body, pad = padded_echo_body(args.max_body, "9")
        assert len(body) == args.max_body
        conn.send_frame(body, LONG_TIMEOUT)
        check_reply(conn.read_frame("reply to %d-byte frame" % args.max_body,
                                    LONG_TIMEOUT), "9", pad,
                    "reply to %d-byte frame" % args.max_body)
    finally:
        conn.close()


def sc_max_body_plus_one_refused(args):
    conn = Conn(args.port, args.minor)
    try:
        conn.handshake()
        n = args.max_body + 1
        if len(str(n)) > args.digits:
            print("NOTE: %d has more than %d digits; refusal may be for the digit "
                  "count" % (n, args.digits), file=sys.stderr)
        # The length alone must be refused: send the prefix and only the start
        # of the body (the description refuses before the body is read).
        try:
            conn.send(b"%d;" % n + b'{"request":"echo","requestID":"10","data":"')
        except PeerClosed:
            pass
        check_frame_refused(conn, "frame length %d" % n)
    finally:
        conn.close()


def sc_digits_accepted(args):
    conn = Conn(args.port, args.minor)
    try:
        conn.handshake()
        # Exactly D digits with leading zeros and a small body.
        body = encode_json({"request": "echo", "requestID": "11", "data": "zeros"})
        prefix = str(len(body)).rjust(args.digits, "0").encode()
        if len(prefix) != args.digits:
            raise ScenarioFailure("small body too long for %d digits" % args.digits)
        conn.send(prefix + b";" + body)
        check_reply(conn.read_frame("reply to %d-digit (zero-padded) prefix" % args.digits),
                    "11", "zeros", "reply to %d-digit (zero-padded) prefix" % args.digits)
        # Exactly D digits with no leading zero, when such a length is allowed.
        natural = 10 ** (args.digits - 1)
        if natural <= args.max_body:
            body, pad = padded_echo_body(natural, "12")
            conn.send(b"%d;" % len(body) + body, LONG_TIMEOUT)
            check_reply(conn.read_frame("reply to %d-byte frame" % natural, LONG_TIMEOUT),
                        "12", pad, "reply to %d-byte frame (%d digits)" % (natural, args.digits))
        else:
            print("NOTE: 10^(D-1)=%d exceeds max body %d; only the zero-padded "
                  "%d-digit prefix was tried" % (natural, args.max_body, args.digits),
                  file=sys.stderr)
    finally:
        conn.close()


def sc_digits_plus_one_refused(args):
    conn = Conn(args.port, args.minor)
    try:
        conn.handshake()
        body = encode_json({"request": "echo", "requestID": "13", "data": "too many digits"})
        prefix = str(len(body)).rjust(args.digits + 1, "0").encode()
        try:
            conn.send(prefix + b";" + body)
        except PeerClosed:
            pass
        check_frame_refused(conn, "%d-digit prefix %s" % (args.digits + 1, prefix.decode()))
    finally:
        conn.close()


def sc_json_array_refused(args):
    conn = Conn(args.port, args.minor)
    try:
        conn.handshake()
        body = encode_json([{"request": "echo", "requestID": "14", "data": "in array"}])
        try:
            conn.send_frame(body)
        except PeerClosed:
            pass
        check_frame_refused(conn, "JSON array body")
    finally:
        conn.close()


def sc_split_prefix(args):
    conn = Conn(args.port, args.minor)
    try:
        conn.handshake()
        body, pad = padded_echo_body(1000, "15")     # four-digit prefix "1000"
        frame = b"%d;" % len(body) + body
        conn.send(frame[:3])             # "100"  (split after the third digit)
        time.sleep(0.3)
        conn.send(frame[3:])             # "0;{...}"
        check_reply(conn.read_frame("reply to split-prefix frame"), "15", pad,
                    "reply to split-prefix frame")
    finally:
        conn.close()


def sc_two_frames_one_write(args):
    conn = Conn(args.port, args.minor)
    try:
        conn.handshake()
        a = encode_json({"request": "echo", "requestID": "21", "data": "first"})
        b = encode_json({"request": "echo", "requestID": "22", "data": ["second"]})
        conn.send(b"%d;" % len(a) + a + b"%d;" % len(b) + b)
        want = {"21": "first", "22": ["second"]}
        got = {}
        for i in range(2):
            obj = conn.read_frame("reply %d of 2" % (i + 1))
            rid = obj.get("replyID")
            if rid not in want or rid in got:
                raise ScenarioFailure("unexpected frame %s" % short(obj))
            check_reply(obj, rid, want[rid], "reply %s" % rid)
            got[rid] = True
    finally:
        conn.close()


def sc_bad_protocol_line(args):
    conn = Conn(args.port, args.minor)
    try:
        bad = PROTOCOL_LINE[:-2] + b"X\n"      # same length, last letter changed
        try:
            conn.send(bad + version_line(1, OUR_MINOR))
        except PeerClosed:
            pass
        check_refused_handshake(conn, "wrong protocol line")
    finally:
        conn.close()


def sc_major0_refused(args):
    conn = Conn(args.port, args.minor)
    try:
        try:
            conn.send(PROTOCOL_LINE + version_line(0, OUR_MINOR))
        except PeerClosed:
            pass
        check_refused_handshake(conn, "major version 0")
    finally:
        conn.close()


def sc_major2_refused(args):
    conn = Conn(args.port, args.minor)
    try:
        try:
            conn.send(PROTOCOL_LINE + version_line(2, OUR_MINOR))
        except PeerClosed:
            pass
        check_refused_handshake(conn, "major version 2")
    finally:
        conn.close()


def sc_major2_accepted(args):
    conn = Conn(args.port, args.minor)
    try:
        conn.handshake(major=2, minor=7)
        echo_roundtrip(conn, "31", "major two", "echo after major-2 handshake")
    finally:
        conn.close()


def build_scenarios(args):
    scs = [
        ("intro_sent_unprompted", sc_intro_unprompted),
        ("handshake", sc_handshake),
        ("echo_roundtrip", sc_echo),
        ("no_reply_without_requestID", sc_notification_no_reply),
        ("unknown_without_requestID_no_reply", sc_unknown_notification_no_reply),
        ("unknown_request_refused_404", sc_unknown_request_404),
        ("body_%d_bytes_accepted" % args.max_body, sc_max_body_accepted),
        ("body_%d_bytes_refused" % (args.max_body + 1), sc_max_body_plus_one_refused),
        ("prefix_%d_digits_accepted" % args.digits, sc_digits_accepted),
        ("prefix_%d_digits_refused" % (args.digits + 1), sc_digits_plus_one_refused),
        ("json_array_body_refused", sc_json_array_refused),
        ("prefix_split_across_writes", sc_split_prefix),
        ("two_frames_in_one_write", sc_two_frames_one_write),
        ("bad_protocol_line_refused", sc_bad_protocol_line),
        ("major_version_0_refused", sc_major0_refused),
    ]
    if args.refuses_major_2:
        scs.append(("major_version_2_refused", sc_major2_refused))
    else:
        scs.append(("major_version_2_accepted", sc_major2_accepted))
    return scs


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--minor", type=int, required=True)
    ap.add_argument("--digits", type=int, required=True)
    ap.add_argument("--max-body", type=int, required=True)
    ap.add_argument("--refuses-major-2", action="store_true")
    args = ap.parse_args()

    profile = (args.minor, args.digits, args.max_body, args.refuses_major_2)
    if profile not in KNOWN_PROFILES:
        print("NOTE: arguments %s match neither implementation as described "
              "(%s)" % (profile, KNOWN_PROFILES), file=sys.stderr)

    all_ok = True
    for name, fn in build_scenarios(args):
        try:
            fn(args)
        except ScenarioFailure as exc:
            all_ok = False
            print("FAIL %s: %s" % (name, exc), flush=True)
        except PeerClosed as exc:
            all_ok = False
            print("FAIL %s: %s" % (name, exc), flush=True)
        except Exception as exc:  # a defect in this peer or an odd socket error
            all_ok = False
            print("FAIL %s: %s: %s" % (name, type(exc).__name__, exc), flush=True)
        else:
            print("PASS %s" % name, flush=True)
    return 0 if all_ok else 1


if __name__ == "__main__":
    sys.exit(main())
