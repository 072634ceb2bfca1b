#!/usr/bin/env python3
"""Python's http.client on one keep-alive connection: GETs and a POST with a body. Prints one
line per answer: status, body, and whether the same socket carried it."""
import http.client
import sys

conn = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=30)
first_socket = None
for method, path, body in [("GET", "/a", None), ("POST", "/b", b"x" * 100000), ("GET", "/c", None)]:
    conn.request(method, path, body=body)
    response = conn.getresponse()
    text = response.read().decode()
    if first_socket is None:
        first_socket = conn.sock
    print(response.status, text, "same-socket" if conn.sock is first_socket else "new-socket")
conn.close()
