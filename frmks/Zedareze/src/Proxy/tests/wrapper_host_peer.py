#!/usr/bin/env python3
"""The host's end of a per-unit connection, written from the wrapper unit protocol's method table
alone: both of its methods are one-way, a new unit state (a dictionary) and a new parameter tree.
First what the protocol does not let through (calls, other protocols' methods, wrong classes, broken
frames), then a tree with one parameter at address 77 and fifty states in a row, of which the
client must keep the last.

    wrapper_host_peer.py FD
"""
import os
import sys

sys.path.insert(0, os.path.join(os.environ["ZIZARID_SOURCE_DIR"], "platform", "xpc", "tests"))
sys.path.insert(0, os.path.join(os.environ["ZIZARID_SOURCE_DIR"], "apps", "helpers", "zedareze-host", "tests"))
from xpc_peer import expect  # noqa: E402
from protocol_peer import Connection, run, is_error, malformed  # noqa: E402
from host_peer import UNKNOWN_SELECTOR  # noqa: E402

TREE = {"$class": "AUParameterTree", "children": [
    {"$class": "AUParameter", "identifier": "peer", "name": "Peer level", "address": 77, "minValue": 0.0,
     "maxValue": 10.0, "unit": 0, "flags": 0, "value": 2.5}]}


def scenario(fd):
    unit = Connection(fd, set())
    refused = [
        ("a one-way method called for an answer", "settingsDidChangeWithPlist:", [{"a": 1}], UNKNOWN_SELECTOR),
        ("the other one-way method called for an answer", "parameterTreeUpdatedWithTree:", [TREE], UNKNOWN_SELECTOR),
        ("a processor method", "getValueForParameterWithParam:completion:", [0], UNKNOWN_SELECTOR),
        ("a method of no protocol", "noSuchSelector:", [], UNKNOWN_SELECTOR),
    ]
    for what, selector, args, code in refused:
        kind, body, _ = unit.call(selector, *args, timeout=30)
        expect(is_error(kind, body, code), f"{what} is refused by the wrapper unit ({kind}, {body})")
    malformed(unit, "settingsDidChangeWithPlist:", {"a": 1})
    # Wrong classes on one-way methods are dropped without an answer; the connection goes on.
    unit.one_way("settingsDidChangeWithPlist:", "not a dictionary")
    unit.one_way("parameterTreeUpdatedWithTree:", {"$class": "NSColor", "red": 1.0})
    unit.one_way("parameterTreeUpdatedWithTree:", {"a": "dictionary, not a tree"})
    unit.one_way("parameterTreeUpdatedWithTree:", TREE)
    for n in range(50):
        unit.one_way("settingsDidChangeWithPlist:", {"zz-peer": n, "data": b"\x00\x01", "list": [1, "two"]})
    unit.drain(1.0)
    expect(unit.incoming == [], "the wrapper unit sends nothing back on its own")
    print("SENT", flush=True)
    # Stays until the test has read the unit's state, and lets go when told.
    expect(sys.stdin.readline().strip() == "done", "the test has read the unit's state")
    unit.sock.close()


if __name__ == "__main__":
    run(scenario, int(sys.argv[1]))
