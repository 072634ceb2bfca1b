#!/usr/bin/env python3
"""The far end of reverse HTTP: takes the upgrade request, answers 101 with its first request in
the same write, and prints the request it got and what came back (or <CLOSED> when the
connection closed without an answer). The 101's Upgrade and Connection values are arguments."""
import socket
import sys

upgrade, connection = sys.argv[1], sys.argv[2]
listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.bind(("127.0.0.1", 0))
listener.listen(1)
print(listener.getsockname()[1], flush=True)
conn, _ = listener.accept()
conn.settimeout(30)
data = b""
while b"\r\n\r\n" not in data:
    chunk = conn.recv(65536)
    if not chunk:
        break
    data += chunk
sys.stdout.buffer.write(b"<REQUEST>" + data)
conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: " + upgrade.encode() + b"\r\nConnection: "
             + connection.encode() + b"\r\n\r\nGET /first HTTP/1.1\r\nHost: peer\r\n\r\n")
answer = b""
while b"\r\n\r\n" not in answer:
    chunk = conn.recv(65536)
    if not chunk:
        break
    answer += chunk
sys.stdout.buffer.write(b"<ANSWER>" + (answer if answer else b"<CLOSED>"))
sys.stdout.flush()
