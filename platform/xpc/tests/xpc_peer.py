#!/usr/bin/env python3
"""An independent peer of the connection wire format, written from its description alone.

Frame: a 16-byte big-endian header {u32 total length, u8 kind (1 call, 2 reply, 3 one-way,
4 error reply), u8 flags = 0, u16 selector length, u64 call id}, the UTF-8 selector, then a
binary plist: an array of values for calls, one-way messages and replies; a dictionary
{domain, code, description} for error replies. Objects are dictionaries with a "$class" entry,
an absent value is {"$class": "$null"}, a dictionary that holds a "$class" key itself travels as
{"$class": "NSDictionary", "NS.keys": [...], "NS.objects": [...]}.

    xpc_peer.py FD               run the scenario over the SOCK_SEQPACKET socket FD
    xpc_peer.py --corpus DIR     write sample frames (fuzzing seeds) into DIR
"""
import os
import plistlib
import select
import socket
import struct
import sys

CALL, REPLY, ONE_WAY, ERROR_REPLY = 1, 2, 3, 4
HEADER = struct.Struct(">IBBHQ")
MAXIMUM_FRAME = 256 * 1024


def frame(kind, call_id, selector, body, flags=0, length=None):
    sel = selector.encode("utf-8")
    total = HEADER.size + len(sel) + len(body)
    return HEADER.pack(total if length is None else length, kind, flags, len(sel), call_id) + sel + body


def values(*items):
    return plistlib.dumps(list(items), fmt=plistlib.FMT_BINARY)


def parse(data):
    if len(data) < HEADER.size:
        raise ValueError("short frame")
    length, kind, flags, sel_len, call_id = HEADER.unpack_from(data)
    if length != len(data) or flags != 0 or kind not in (CALL, REPLY, ONE_WAY, ERROR_REPLY):
        raise ValueError(f"bad header {length} {kind} {flags} for {len(data)} bytes")
    selector = data[HEADER.size:HEADER.size + sel_len].decode("utf-8")
    body = data[HEADER.size + sel_len:]
    if not body.startswith(b"bplist00"):
        raise ValueError("body is not a binary plist")
    return kind, call_id, selector, plistlib.loads(body)


class Peer:
    def __init__(self, fd):
        self.sock = socket.socket(fileno=fd)
        assert self.sock.type == socket.SOCK_SEQPACKET

    def send(self, data):
        self.sock.send(data)

    def receive(self, timeout=20):
        ready, _, _ = select.select([self.sock], [], [], timeout)
        if not ready:
            raise TimeoutError("nothing arrived")
        data = self.sock.recv(MAXIMUM_FRAME + 1)
        if not data:
            raise EOFError("the connection closed")
        return parse(data)

    def call(self, call_id, selector, *args):
        self.send(frame(CALL, call_id, selector, values(*args)))
        kind, got_id, got_selector, body = self.receive()
        assert got_id == call_id, (got_id, call_id)
        assert got_selector == "", got_selector
        return kind, body


def expect(condition, what):
    if not condition:
        print(f"FAIL {what}", flush=True)
        sys.exit(1)
    print(f"ok {what}", flush=True)


def scenario(fd):
    peer = Peer(fd)
    kind, body = peer.call(1, "add:to:", 2, 3)
    expect(kind == REPLY and body == [5], "a call gets its reply")

    odd = {"$class": "NSDictionary", "NS.keys": ["$class", "n"], "NS.objects": ["x", 1]}
    kind, body = peer.call(2, "echo:", odd)
    expect(kind == REPLY and body == [odd], "a dictionary holding a $class key comes back in its two-array form")

    point = {"$class": "XPCTestPoint", "x": 7, "name": "seven",
             "next": {"$class": "XPCTestPoint", "x": 8, "name": "eight"}}
    kind, body = peer.call(3, "point:", point)
    expect(kind == REPLY and body == [point], "an object with a nested object comes back")

    kind, body = peer.call(4, "add:to:", "2", 3)
    expect(kind == ERROR_REPLY and body["domain"] == "NSCocoaErrorDomain" and body["code"] == 4864,
           "a string where a number belongs is refused with a decoding error")

    peer.send(frame(CALL, 5, "add:to:", values(1, 2), length=1000))
    kind, call_id, _, body = peer.receive()
    expect(kind == ERROR_REPLY and call_id == 5 and body["code"] == 4111, "a frame with a wrong length is refused")

    kind, body = peer.call(6, "point:", {"$class": "$null"})
    expect(kind == REPLY and body == [{"$class": "$null"}], "an absent value travels as $null")

    peer.send(frame(ONE_WAY, 0, "note:", values("from python")))

    # Now the other way: the connection calls us.
    kind, call_id, selector, body = peer.receive()
    expect(kind == CALL and selector == "add:to:" and call_id != 0, "the connection calls the peer")
    peer.send(frame(REPLY, call_id, "", values(body[0] + body[1])))
    kind, call_id, selector, body = peer.receive()
    expect(kind == ONE_WAY and call_id == 0 and selector == "note:" and body == ["bye"], "a one-way message ends it")


def write_corpus(folder):
    os.makedirs(folder, exist_ok=True)
    samples = {
        "call_add": frame(CALL, 1, "add:to:", values(2, 3)),
        "reply": frame(REPLY, 1, "", values(5)),
        "one_way": frame(ONE_WAY, 0, "note:", values("text", 1.5, True)),
        "error_reply": frame(ERROR_REPLY, 4, "", plistlib.dumps(
            {"domain": "NSCocoaErrorDomain", "code": 4864, "description": "x"}, fmt=plistlib.FMT_BINARY)),
        "object": frame(CALL, 3, "point:", values({"$class": "FuzzPoint", "x": 7, "y": 0.5, "flag": True,
                                                  "label": {"$class": "FuzzPoint", "label": "inner"}})),
        "null_and_dictionary": frame(CALL, 6, "c", values({"$class": "$null"}, {"$class": "NSDictionary",
                                                          "NS.keys": ["$class"], "NS.objects": [b"\x00"]})),
        "nested": frame(CALL, 7, "b", values([[[1, 2], {"k": [3, b"data"]}]], {"a": "b"})),
        "endpoint": frame(CALL, 8, "b", values({"$class": "XPCListenerEndpoint", "fd": 0}, 1)),
        "wrong_length": frame(CALL, 5, "add:to:", values(1, 2), length=1000),
        "short": b"\x00\x00\x00\x08\x01\x00",
    }
    for name, data in samples.items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--corpus":
        write_corpus(sys.argv[2])
    elif len(sys.argv) == 2:
        try:
            scenario(int(sys.argv[1]))
        except Exception as error:  # a broken exchange is a failure, never a hang
            print(f"FAIL {error!r}", flush=True)
            sys.exit(1)
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
