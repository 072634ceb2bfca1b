#!/usr/bin/env python3
"""Stands in for the host launcher: takes its end of the connection from the descriptor the
environment names, waits for the first message from the client, writes what it was started with
and what it got to report.json beside itself, asks for a sample of itself, and stays until the client lets go."""
import json
import os
import sys

sys.path.insert(0, os.path.join(os.environ["ZIZARID_SOURCE_DIR"], "platform", "xpc", "tests"))
from xpc_peer import ONE_WAY, Peer, frame, values  # noqa: E402


def main():
    fd_text = os.environ.get("KSAU_XPC_SERVICE_FD", "")
    peer = Peer(int(fd_text))
    kind, call_id, selector, body = peer.receive(timeout=60)
    report = {
        "argv": sys.argv[1:],
        "fd": fd_text,
        "arch": os.environ.get("KSAU_HOST_ARCH"),
        "signature": os.environ.get("KS-UUID"),
        "kind": kind,
        "selector": selector,
        "body": body,
    }
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "report.json")
    with open(path + ".part", "w") as out:
        json.dump(report, out)
    os.rename(path + ".part", path)
    peer.send(frame(ONE_WAY, 0, "runDebugSamplerWithPid:", values(os.getpid())))
    # Stays until the client lets go (a sample of it takes a while).
    try:
        while True:
            peer.receive(timeout=60)
    except (EOFError, TimeoutError, ConnectionError):
        pass


if __name__ == "__main__":
    main()
