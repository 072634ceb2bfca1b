#!/usr/bin/env python3
"""Stands in for a host service started by the launcher: takes its end of the connection from the
descriptor the environment names and answers unit registrations. Each start is counted in the
file "starts" beside this script; the first start takes registrations and never answers them (the
test kills it), later starts answer every registration with a nil state and status 4321. Every
registration received is noted as a line "<start> <selector>" in "calls"."""
import os
import sys

sys.path.insert(0, os.path.join(os.environ["ZIZARID_SOURCE_DIR"], "platform", "xpc", "tests"))
from xpc_peer import CALL, REPLY, Peer, frame, values  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
REGISTER = "registerWithRegistration:rate:channels:settings:completion:"


def count_start():
    path = os.path.join(HERE, "starts")
    starts = 0
    if os.path.exists(path):
        with open(path) as f:
            starts = int(f.read().strip() or 0)
    starts += 1
    with open(path + ".part", "w") as f:
        f.write(str(starts))
    os.rename(path + ".part", path)
    return starts


def main():
    start = count_start()
    peer = Peer(int(os.environ["KSAU_XPC_SERVICE_FD"]))
    while True:
        try:
            kind, call_id, selector, body = peer.receive(timeout=120)
        except (EOFError, TimeoutError, ConnectionError):
            return
        with open(os.path.join(HERE, "calls"), "a") as f:
            f.write(f"{start} {selector} {os.getpid()}\n")
        if kind == CALL and selector == REGISTER and start > 1:
            peer.send(frame(REPLY, call_id, "", values({"$class": "$null"}, 4321)))


if __name__ == "__main__":
    main()
