#!/usr/bin/env python3
"""A client of the host program written from the wire format and the host protocol alone.

It starts the launcher it is given as the client does (its end of a SOCK_SEQPACKET pair as
descriptor 3, named by KSAU_XPC_SERVICE_FD), then sends what a careless or hostile client might:
frames that break the format, selectors the protocol does not have, arguments of the wrong class
and values out of range. Each must be answered with an error reply or a refusal, and the program
must go on serving: a plain registration of an installed unit still gets its state. Closing the
socket must end the program within a few seconds.

    host_peer.py LAUNCHER UNIT_UID
"""
import os
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.environ["ZIZARID_SOURCE_DIR"], "platform", "xpc", "tests"))
from xpc_peer import CALL, ERROR_REPLY, HEADER, MAXIMUM_FRAME, ONE_WAY, REPLY, Peer, expect, frame, values  # noqa: E402

BAD_FRAME = 4111
UNKNOWN_SELECTOR = 4112
PARAM_ERROR = -50
NOT_FOUND = 6000
REGISTER = "registerWithRegistration:rate:channels:settings:completion:"


def registration(uid, uuid):
    descriptor = {"$class": "KSAUDescriptor", "uid": uid, "vendor": "Peer", "name": "Peer unit", "isV3": False}
    return {"$class": "KSAURegistration", "descriptor": descriptor, "uuid": uuid,
            "remotePortName": "peer.zedareze." + uuid, "liveParameters": False}


def start(launcher):
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    ours.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 2 * MAXIMUM_FRAME)
    env = dict(os.environ, KSAU_XPC_SERVICE_FD="3")

    def descriptor_three():
        if theirs.fileno() != 3:
            os.dup2(theirs.fileno(), 3)

    # Descriptor 3 is made before the others are closed: it is the one kept.
    process = subprocess.Popen([launcher], env=env, preexec_fn=descriptor_three, pass_fds=(3,))
    theirs.close()
    return process, Peer(ours.detach())


def call(peer, call_id, selector, *args):
    """A call and its answer; the first that names a unit waits for the host to read its catalogue,
    which takes long on a busy or instrumented build."""
    peer.send(frame(CALL, call_id, selector, values(*args)))
    kind, got_id, _, body = peer.receive(timeout=240)
    if got_id != call_id:
        print(f"FAIL the answer to call {call_id} came as {got_id}", flush=True)
        sys.exit(1)
    return kind, body


def error_code(kind, body):
    return body.get("code") if kind == ERROR_REPLY and isinstance(body, dict) else None


def main():
    launcher, uid = sys.argv[1], sys.argv[2]
    process, peer = start(launcher)

    # Frames that break the format: each call id that could be read is answered with an error.
    good = frame(CALL, 11, REGISTER, values())
    malformed = [
        ("a length that is not the datagram's", bytearray(good), 11, BAD_FRAME),
        ("an unknown kind", bytearray(good), 12, BAD_FRAME),
        ("a frame past the largest", bytearray(frame(CALL, 14, REGISTER, values(b"x" * (MAXIMUM_FRAME + 16)))), 14, BAD_FRAME),
        ("a body that is not a property list", bytearray(frame(CALL, 13, REGISTER, b"not a plist")), 13, None),
    ]
    struct.pack_into(">I", malformed[0][1], 0, len(good) + 5)
    malformed[1][1][4] = 9
    struct.pack_into(">Q", malformed[1][1], 8, 12)
    for what, data, call_id, code in malformed:
        peer.send(bytes(data))
        kind, got_id, _, body = peer.receive(timeout=240)
        got = error_code(kind, body)
        expect(kind == ERROR_REPLY and got_id == call_id and got is not None and (code is None or got == code),
               f"{what} is refused ({kind}, {got_id}, {body})")

    # Selectors the host does not serve, and one-way use of a call.
    kind, body = call(peer, 21, "noSuchSelector:", 1)
    expect(error_code(kind, body) == UNKNOWN_SELECTOR, f"an unknown selector is refused ({body})")
    kind, body = call(peer, 22, "runDebugSamplerWithPid:", 1)
    expect(error_code(kind, body) == UNKNOWN_SELECTOR, f"the client's own selector is refused ({body})")
    kind, body = call(peer, 23, "applyLaunchContextWithEncodedLaunchContext:", "x")
    expect(error_code(kind, body) == UNKNOWN_SELECTOR, f"a one-way method called with a reply is refused ({body})")

    # Arguments of classes the protocol does not name there.
    wrong_class = [
        ("a string for the registration", ["not a registration", 48000.0, 2, {}]),
        ("a colour for the registration", [{"$class": "NSColor", "red": 1.0}, 48000.0, 2, {}]),
        ("a registration without its unit", [{"$class": "KSAURegistration", "uuid": "u"}, 48000.0, 2, {}]),
        ("a string for the rate", [registration(uid, "u1"), "fast", 2, {}]),
        ("too few arguments", [registration(uid, "u2"), 48000.0]),
    ]
    for n, (what, args) in enumerate(wrong_class):
        kind, body = call(peer, 31 + n, REGISTER, *args)
        expect(kind == ERROR_REPLY, f"{what} is refused ({kind}, {body})")

    # Values of the right class out of range: refused by the host with a status, not an error.
    out_of_range = [
        ("a negative rate", [registration(uid, "u3"), -48000.0, 2, {}], PARAM_ERROR),
        ("a channel count past the slot's", [registration(uid, "u4"), 48000.0, 1 << 40, {}], PARAM_ERROR),
        ("settings that are not a dictionary", [registration(uid, "u5"), 48000.0, 2, ["a", "list"]], PARAM_ERROR),
        ("a unit nobody has", [registration("aufx.Qq01.qq01", "u6"), 48000.0, 2, {}], NOT_FOUND),
    ]
    for n, (what, args, status) in enumerate(out_of_range):
        kind, body = call(peer, 41 + n, REGISTER, *args)
        expect(kind == REPLY and body[1] == status and body[0] == {"$class": "$null"},
               f"{what} is answered with status {status} ({kind}, {body})")

    # Still serving: the installed unit registers.
    kind, body = call(peer, 51, REGISTER, registration(uid, "u7"), 48000.0, 2, {})
    expect(kind == REPLY and body[1] == 0 and body[0].get("$class") == "KSAUInitialState",
           f"a plain registration is answered with its state ({kind}, {body[1] if kind == REPLY else body})")

    # The client goes: so does the program.
    peer.sock.close()
    deadline = time.monotonic() + 20
    while process.poll() is None and time.monotonic() < deadline:
        time.sleep(0.05)
    expect(process.poll() is not None, "the program ends when its client closes the connection")
    if process.poll() is None:
        process.kill()
    expect(process.returncode == 0, f"the program ends cleanly ({process.returncode})")


if __name__ == "__main__":
    main()
