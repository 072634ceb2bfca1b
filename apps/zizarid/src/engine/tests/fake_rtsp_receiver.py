#!/usr/bin/env python3
"""A scripted AirPlay 1 receiver for tests: it speaks just enough RTSP on loopback to play one
scenario, and reports what the sender did.

Usage: fake_rtsp_receiver.py SCENARIO [PASSWORD]

It listens on 127.0.0.1 (a port the system picks), prints "PORT <n>" on the first line, then one
JSON object per request it read: method, uri, cseq, the headers (names as sent), the body in
Base64 (up to 64 KiB), its length and its SHA-256. It serves one connection and exits when the sender closes it.

Scenarios:
  ok            every request 200; SETUP answers a full Transport and a Session; GET_PARAMETER
                answers "Volume: -12.5"; OPTIONS answers a Public list with GET_PARAMETER.
  auth          Digest (realm "raop") with PASSWORD; hex digests of either case are accepted.
  uppercase     Digest with PASSWORD; only upper-case hex digests are accepted.
  inuse         453 to everything.
  record500     RECORD answered 500 after a while, and no timing request is made.
  record500timing  like record500, but a timing request goes to the sender's timing port first.
  notimingport  the SETUP reply's Transport has no timing_port.
  cut           the first reply announces a body of 100 bytes, sends 10 and closes.
  stall         the first reply sends its status line and then nothing.
  trickle       the first reply comes one byte every 0.2 s, never finishing its headers.
  trickleplaying  like ok until RECORD is answered; the reply after it trickles as in trickle.
  poll500       OPTIONS answered 500.
  novolume      like ok, but GET_PARAMETER answers without a volume line.
  teardown403   403 to everything.
  refuse470     470 to everything.
  recordsilent  like ok, but RECORD is never answered.
  slowbody      like ok, but a reply's body comes apart from its head, three bytes at a time.
  duplicate     like ok, but every reply after the first comes behind a late copy of the one
                before it, in the same write.
  duplicatesplit  like duplicate, with a pause between the copy and the reply.
  ahead         every reply carries the CSeq after the request's.
"""

import base64
import hashlib
import json
import os
import re
import socket
import struct
import sys
import time

SCENARIO = sys.argv[1]
PASSWORD = sys.argv[2] if len(sys.argv) > 2 else ""
REALM = "raop"
NONCE = "7a3f9c1d2e4b5a6978877665544332211"


def out(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def read_request(conn, buffer):
    """One request from the stream: (method, uri, headers list, body, rest) or None at its end."""
    while b"\r\n\r\n" not in buffer:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        buffer += chunk
    head, _, rest = buffer.partition(b"\r\n\r\n")
    lines = head.decode("utf-8").split("\r\n")
    method, uri, version = lines[0].split(" ", 2)
    assert version == "RTSP/1.0", version
    headers = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.append((name, value.strip()))
    length = 0
    for name, value in headers:
        if name.lower() == "content-length":
            length = int(value)
    rest = bytearray(rest)
    while len(rest) < length:
        chunk = conn.recv(1 << 20)
        if not chunk:
            return None
        rest += chunk
    return method, uri, headers, bytes(rest[:length]), bytes(rest[length:])


def header(headers, name):
    for n, v in headers:
        if n.lower() == name.lower():
            return v
    return None


def md5hex(text):
    return hashlib.md5(text.encode("utf-8")).hexdigest()


def digest(method, fields, upper):
    """RFC 2069 Digest, every hex digest in one case: HA1 and HA2 enter the response in it too."""
    case = (lambda h: h.upper()) if upper else (lambda h: h)
    ha1 = case(md5hex("%s:%s:%s" % (fields.get("username", ""), REALM, PASSWORD)))
    ha2 = case(md5hex("%s:%s" % (method, fields.get("uri", ""))))
    return case(md5hex("%s:%s:%s" % (ha1, NONCE, ha2)))


def digest_verdict(method, headers, uppercase_only):
    """None when the request carries no Digest; else whether its response is right."""
    auth = header(headers, "Authorization")
    if auth is None or not auth.startswith("Digest "):
        return None
    fields = dict(re.findall(r'(\w+)="([^"]*)"', auth))
    given = fields.get("response", "")
    if uppercase_only:
        return given == digest(method, fields, True)
    return given in (digest(method, fields, False), digest(method, fields, True))


LAST_REPLY = [None]


def reply(conn, cseq, status, reason, headers=(), body=b""):
    if SCENARIO == "ahead" and cseq is not None:
        cseq = str(int(cseq) + 1)
    lines = ["RTSP/1.0 %d %s" % (status, reason)]
    if cseq is not None:
        lines.append("CSeq: %s" % cseq)
    lines.append("Server: AirTunes/105.1")
    for name, value in headers:
        lines.append("%s: %s" % (name, value))
    if body:
        lines.append("Content-Length: %d" % len(body))
    head = ("\r\n".join(lines) + "\r\n\r\n").encode("utf-8")
    late, LAST_REPLY[0] = LAST_REPLY[0], head + body
    if SCENARIO == "duplicate" and late:
        conn.sendall(late + head + body)
    elif SCENARIO == "duplicatesplit" and late:
        conn.sendall(late)
        time.sleep(0.1)
        conn.sendall(head + body)
    elif SCENARIO == "slowbody" and body:
        conn.sendall(head)
        for i in range(0, len(body), 3):
            time.sleep(0.02)
            conn.sendall(body[i:i + 3])
    else:
        conn.sendall(head + body)


def timing_request_to(host, port):
    """Sends one timing request (32 bytes, type 0xD2) and waits for the answer."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.settimeout(2.0)
    now = time.time() + 2208988800
    sent = struct.pack(">II", int(now), int((now % 1) * 2**32))
    request = bytes([0x80, 0xD2, 0x00, 0x07]) + b"\0" * 20 + sent
    sock.sendto(request, (host, port))
    try:
        answer, _ = sock.recvfrom(64)
        out(json.dumps({"timing_reply": base64.b64encode(answer).decode()}))
    except socket.timeout:
        out(json.dumps({"timing_reply": None}))
    sock.close()


def transport_port(value, key):
    m = re.search(key + r"=(\d+)", value or "")
    return int(m.group(1)) if m else None


def serve(conn):
    buffer = b""
    client_timing_port = None
    recorded = False
    while True:
        request = read_request(conn, buffer)
        if request is None:
            return
        method, uri, headers, body, buffer = request
        cseq = header(headers, "CSeq")
        # Large bodies are reported by length and digest: the test reads the report only later.
        shown = body if len(body) <= 65536 else b""
        out(json.dumps({"method": method, "uri": uri, "cseq": cseq, "headers": headers,
                        "body": base64.b64encode(shown).decode(), "body_length": len(body),
                        "body_sha256": hashlib.sha256(body).hexdigest()}))

        if SCENARIO in ("auth", "uppercase"):
            verdict = digest_verdict(method, headers, SCENARIO == "uppercase")
            if not verdict:
                reply(conn, cseq, 401, "Unauthorized",
                      [("WWW-Authenticate", 'Digest realm="%s", nonce="%s"' % (REALM, NONCE))])
                continue
        if SCENARIO == "inuse":
            reply(conn, cseq, 453, "Not Enough Bandwidth")
            continue
        if SCENARIO == "teardown403":
            reply(conn, cseq, 403, "Forbidden")
            continue
        if SCENARIO == "refuse470":
            reply(conn, cseq, 470, "Connection Authorization Required")
            continue
        if SCENARIO == "recordsilent" and method == "RECORD":
            continue
        if SCENARIO == "cut":
            conn.sendall(b"RTSP/1.0 200 OK\r\nCSeq: %s\r\nContent-Length: 100\r\n\r\n0123456789"
                         % cseq.encode())
            conn.shutdown(socket.SHUT_RDWR)
            return
        if SCENARIO == "stall":
            conn.sendall(b"RTSP/1.0 200 OK\r\n")
            time.sleep(30)
            return
        if SCENARIO == "trickle" or (SCENARIO == "trickleplaying" and recorded):
            text = b"RTSP/1.0 200 OK\r\nCSeq: %s\r\nX-Padding: " % cseq.encode()
            try:
                for i in range(600):
                    conn.sendall(text[i:i + 1] if i < len(text) else b"a")
                    time.sleep(0.2)
            except OSError:
                pass
            return
        if SCENARIO == "poll500" and method == "OPTIONS":
            reply(conn, cseq, 500, "Internal Server Error")
            continue

        if method == "OPTIONS":
            reply(conn, cseq, 200, "OK", [("Public", "ANNOUNCE, SETUP, RECORD, PAUSE, FLUSH, TEARDOWN, "
                                                     "OPTIONS, GET_PARAMETER, SET_PARAMETER")])
        elif method == "SETUP":
            transport = header(headers, "Transport")
            client_timing_port = transport_port(transport, "timing_port")
            parts = ["RTP/AVP/UDP", "unicast", "mode=record", "server_port=6010", "control_port=6011"]
            if SCENARIO != "notimingport":
                parts.append("timing_port=6012")
            reply(conn, cseq, 200, "OK", [("Transport", ";".join(parts)), ("Session", " DEADBEEF ")])
        elif method == "RECORD" and SCENARIO in ("record500", "record500timing"):
            if SCENARIO == "record500timing" and client_timing_port:
                timing_request_to("127.0.0.1", client_timing_port)
            time.sleep(0.3)
            reply(conn, cseq, 500, "Internal Server Error")
        elif method == "RECORD":
            reply(conn, cseq, 200, "OK", [("Audio-Latency", "11025"), ("Audio-Jack-Status", "connected; type=digital")])
            recorded = True
        elif method == "GET_PARAMETER" and SCENARIO == "novolume":
            reply(conn, cseq, 200, "OK", [("Content-Type", "text/parameters")], b"\r\nmute: 0\r\n")
        elif method == "GET_PARAMETER":
            reply(conn, cseq, 200, "OK", [("Content-Type", "text/parameters")], b"\r\nVolume: -12.5\r\n")
        else:
            reply(conn, cseq, 200, "OK")


def main():
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    out("PORT %d" % server.getsockname()[1])
    server.settimeout(60)
    conn, _ = server.accept()
    try:
        serve(conn)
    except (ConnectionError, BrokenPipeError):
        pass
    conn.close()
    out(json.dumps({"closed": True}))


if __name__ == "__main__":
    main()
