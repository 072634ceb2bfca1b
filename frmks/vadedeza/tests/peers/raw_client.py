#!/usr/bin/env python3
"""Speaks to an HTTP server through a bare socket, in the ways a real client may: one byte at a
time, several requests in one write, or a request followed by closing the sending side. Prints
everything received until the server closes or the expected answers are in."""
import socket
import sys
import time

mode, port = sys.argv[1], int(sys.argv[2])
s = socket.create_connection(("127.0.0.1", port), timeout=30)


def request(path, body=b""):
    head = b"POST " if body else b"GET "
    head += path + b" HTTP/1.1\r\nHost: peer\r\n"
    if body:
        head += b"Content-Length: %d\r\n" % len(body)
    return head + b"\r\n" + body


def read_until(predicate):
    data = b""
    while not predicate(data):
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


if mode == "split":
    for byte in request(b"/split", b"abc"):
        s.sendall(bytes([byte]))
        time.sleep(0.002)
    data = read_until(lambda d: d.count(b"HTTP/1.1 200") == 1 and d.endswith(b"900150983cd24fb0d6963f7d28e17f72"))
elif mode == "pipelined":
    s.sendall(request(b"/p1") + request(b"/p2", b"xyz") + request(b"/p3"))
    data = read_until(lambda d: d.count(b"HTTP/1.1 200") == 3 and d.endswith(b"d41d8cd98f00b204e9800998ecf8427e"))
elif mode == "halfclose":
    s.sendall(request(b"/half", b"abc"))
    s.shutdown(socket.SHUT_WR)
    data = read_until(lambda d: False)
    data += b"<EOF>"
else:
    sys.exit("unknown mode " + mode)
sys.stdout.buffer.write(data)
