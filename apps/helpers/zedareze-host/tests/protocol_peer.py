#!/usr/bin/env python3
"""A client of the host program that speaks every method of the host-service, processor and view
protocols, written from the protocols' method tables alone (selectors, argument order and kinds,
reply shapes), on the wire format of xpc_peer.py.

Endpoints travel as {"$class": "XPCListenerEndpoint", "fd": N}: the N-th descriptor passed with the
frame. A connection is made from one by sending it a one-way "$connect" frame with an empty value
list and one end of a fresh SOCK_SEQPACKET pair as the only passed descriptor.

    protocol_peer.py processor LAUNCHER UNIT_UID      host-service and processor protocols
    protocol_peer.py view LAUNCHER UNIT_UID           the view protocol, on an Xvfb display of its own
"""
import base64
import json
import os
import select
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.environ["ZIZARID_SOURCE_DIR"], "platform", "xpc", "tests"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xpc_peer import CALL, ERROR_REPLY, MAXIMUM_FRAME, ONE_WAY, REPLY, Peer, expect, frame, parse, values  # noqa: E402
from host_peer import BAD_FRAME, UNKNOWN_SELECTOR, registration, start  # noqa: E402

NULL = {"$class": "$null"}
REGISTER = "registerWithRegistration:rate:channels:settings:completion:"
VIEW = "viewControllerForRegistrationWithRegistration:insets:completion:"
# What the host may send a client on a per-unit connection, and on a per-view one.
WRAPPER_UNIT_SELECTORS = {"settingsDidChangeWithPlist:", "parameterTreeUpdatedWithTree:"}
CLIENT_VIEW_SELECTORS = {"startModalSession", "stopModalSession", "requestSizeChangeWithSize:sizingPolicy:changed:",
                         "mouseDownOnServiceWindowWithDown:", "serviceWindowDidNotHandleEventWithEvent:",
                         "serviceDidBeginSheetWithSize:", "serviceDidEndSheet", "pingWithResponse:"}


class Connection(Peer):
    """A peer that takes passed descriptors out of what arrives, and answers or records what the
    other side sends of its own accord while we wait for an answer."""

    def __init__(self, fd, allowed_incoming, answers=None):
        super().__init__(fd)
        # Room for a frame past the largest, which the other side must refuse.
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 2 * MAXIMUM_FRAME)
        self.allowed_incoming = allowed_incoming
        self.answers = answers or {}
        self.incoming = []
        self.next_id = 1

    def receive_with_fds(self, timeout):
        ready, _, _ = select.select([self.sock], [], [], timeout)
        if not ready:
            raise TimeoutError("nothing arrived")
        data, fds, flags, _ = socket.recv_fds(self.sock, MAXIMUM_FRAME + 1, 8)
        if not data:
            raise EOFError("the connection closed")
        return parse(data) + (fds,)

    def note_incoming(self, kind, call_id, selector, body):
        expect(selector in self.allowed_incoming, f"the host sends only its protocol's methods ({selector})")
        self.incoming.append((selector, body))
        if kind == CALL:
            self.send(frame(REPLY, call_id, "", values(*self.answers.get(selector, []))))

    def call(self, selector, *args, timeout=240, raw=None):
        """A call and its answer (kind, values, descriptors); what the host sends meanwhile is noted."""
        call_id = self.next_id
        self.next_id += 1
        self.send(raw(call_id) if raw else frame(CALL, call_id, selector, values(*args)))
        deadline = time.monotonic() + timeout
        while True:
            kind, got_id, selector_in, body, fds = self.receive_with_fds(max(0.0, deadline - time.monotonic()))
            if kind in (CALL, ONE_WAY) and selector_in:
                self.note_incoming(kind, got_id, selector_in, body)
                continue
            expect(got_id == call_id, f"the answer comes to call {call_id} (got {got_id})")
            return kind, body, fds

    def one_way(self, selector, *args):
        self.send(frame(ONE_WAY, 0, selector, values(*args)))

    def drain(self, seconds):
        """Answers what the host sends for a while; nothing else may come."""
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return
            try:
                kind, call_id, selector, body, fds = self.receive_with_fds(left)
            except TimeoutError:
                return
            expect(kind in (CALL, ONE_WAY) and selector, f"nothing unasked for but the host's own calls ({kind}, {selector})")
            self.note_incoming(kind, call_id, selector, body)


def connect(endpoint_fd, allowed_incoming, answers=None):
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    socket.send_fds(socket.socket(fileno=os.dup(endpoint_fd)), [frame(ONE_WAY, 0, "$connect", values())], [theirs.fileno()])
    theirs.close()
    return Connection(ours.detach(), allowed_incoming, answers)


def end_program(process, *connections):
    """The client lets go of every connection: the program must end, and cleanly."""
    for connection in connections:
        connection.sock.close()
    deadline = time.monotonic() + 20
    while process.poll() is None and time.monotonic() < deadline:
        time.sleep(0.05)
    if process.poll() is None:
        process.kill()
    expect(process.wait() == 0, f"the program ends cleanly with its client ({process.returncode})")


def run(scenario, *arguments):
    """Runs a scenario; a broken exchange is a failure, never a hang or a trace."""
    try:
        scenario(*arguments)
    except (TimeoutError, EOFError, KeyError, ValueError, OSError) as error:
        print(f"FAIL {error!r}", flush=True)
        sys.exit(1)


def is_error(kind, body, code=None):
    return kind == ERROR_REPLY and isinstance(body, dict) and (code is None or body.get("code") == code)


def launch_context(bundle):
    """A launch context encoded as the client encodes one: JSON with sorted keys, URL-safe Base64
    without padding."""
    text = json.dumps({"bundlePath": bundle, "hostAppName": "Peer", "groupingMode": 0, "logging": False,
                       "sampler": False, "waitForDebuggerAttach": False}, sort_keys=True, separators=(",", ":"))
    return base64.b64encode(text.encode()).decode().replace("+", "-").replace("/", "_").rstrip("=")


def parameters(node):
    """Every parameter in a tree as it comes over the wire."""
    found = []
    children = node.get("children", []) if isinstance(node, dict) else node
    for child in children if isinstance(children, list) else []:
        if child.get("$class") == "AUParameter":
            found.append(child)
        else:
            found.extend(parameters(child))
    return found


def host_and_processor(launcher, uid):
    process, raw = start(launcher)
    host = Connection(raw.sock.detach(), set(), {})

    # Host-service protocol. The two one-way methods come first, as a client sends them; the call
    # that follows is answered, so they were taken without an answer of their own.
    host.one_way("applyLaunchContextWithEncodedLaunchContext:", launch_context("/peer/bundle"))
    host.one_way("applyLaunchContextWithEncodedLaunchContext:", "!not base64 of a context!")
    host.one_way("hostAppThemeChangedWithAccentColor:", {"$class": "NSColor", "red": 0.2, "green": 0.4, "blue": 0.6, "alpha": 1.0})
    host.one_way("hostAppThemeChangedWithAccentColor:", "a string is no colour")
    host.one_way("hostAppThemeChangedWithAccentColor:", {"$class": "NSColor", "red": 7.0, "green": 0.0, "blue": 0.0, "alpha": 1.0})
    reg = registration(uid, "proc-1")
    kind, body, fds = host.call(REGISTER, reg, 48000.0, 2, {})
    expect(kind == REPLY and len(body) == 2 and body[1] == 0 and body[0].get("$class") == "KSAUInitialState",
           f"a registration is answered with (KSAUInitialState, status 0) after the one-way methods ({kind}, {body if kind != REPLY else body[1]})")
    state = body[0]
    endpoint = state.get("endpoint", {})
    expect(endpoint.get("$class") == "XPCListenerEndpoint" and len(fds) == 1 and endpoint.get("fd") == 0,
           f"the state carries the processor's endpoint as a passed descriptor ({endpoint}, {fds})")
    expect(isinstance(state.get("remotePort"), str) and isinstance(state.get("latency", 0.0), (int, float))
           and state.get("parameterTree", {}).get("$class") == "AUParameterTree"
           and isinstance(state.get("factoryPresets"), list),
           "the state holds its remote port, latency, parameter tree and factory presets")
    params = parameters(state["parameterTree"])
    expect(len(params) > 0, f"the unit has parameters ({len(params)})")

    # Without a display there is no view: the answer is one absent value.
    kind, body, _ = host.call(VIEW, reg, [4.0, 8.0, 4.0, 8.0])
    expect(kind == REPLY and body == [NULL], f"a view request without a display is answered with nil ({kind}, {body})")
    kind, body, _ = host.call(VIEW, reg, [1.0, 2.0])
    expect(kind == ERROR_REPLY or (kind == REPLY and body == [NULL]),
           f"insets of two numbers get no view ({kind}, {body})")
    kind, body, _ = host.call(VIEW, "not a registration", [0.0, 0.0, 0.0, 0.0])
    expect(is_error(kind, body), f"a string for the view's registration is refused ({kind}, {body})")
    kind, body, _ = host.call("hostAppThemeChangedWithAccentColor:", {"$class": "NSColor", "red": 1.0})
    expect(is_error(kind, body, UNKNOWN_SELECTOR), f"a one-way method called for an answer is refused ({body})")

    processor = connect(fds[0], WRAPPER_UNIT_SELECTORS)
    for fd in fds:
        os.close(fd)
    processor_selectors(processor, params, state)

    end_program(process, processor, host)


def processor_selectors(processor, params, state):
    # Prefer a parameter with a range wide enough for two hundred distinct values.
    param = max(params, key=lambda p: float(p.get("maxValue", 0)) - float(p.get("minValue", 0)))
    address, low, high = param["address"], float(param["minValue"]), float(param["maxValue"])
    kind, body, _ = processor.call("getValueForParameterWithParam:completion:", address)
    expect(kind == REPLY and len(body) == 1 and isinstance(body[0], float),
           f"getValueForParameterWithParam:completion: answers one float ({kind}, {body})")
    initial = body[0]

    # One-way ordering: two hundred values, then a call reads back the last.
    steps = [low + (high - low) * (i + 1) / 200.0 for i in range(200)]
    for value in steps:
        processor.one_way("setValueWithValue:for:", value, address)
    kind, body, _ = processor.call("getValueForParameterWithParam:completion:", address)
    expect(kind == REPLY and abs(body[0] - steps[-1]) <= 1e-4 * max(1.0, abs(steps[-1])),
           f"after 200 one-way values the call reads the last ({body}, {steps[-1]})")

    # Settings: the state the unit registered with brings the parameter back.
    processor.one_way("setSettingsWithSettings:", state.get("settings", {}))
    kind, body, _ = processor.call("getValueForParameterWithParam:completion:", address)
    expect(kind == REPLY and abs(body[0] - initial) <= 1e-4 * max(1.0, abs(initial)),
           f"setSettingsWithSettings: takes the unit back to its saved state ({body}, {initial})")
    processor.one_way("setSettingsWithSettings:", ["not", "a", "dictionary"])

    kind, body, _ = processor.call("setPresetWithPreset:settings:", {"$class": "AUAudioUnitPreset", "number": 0, "name": "Peer"})
    expect(kind == REPLY and len(body) == 1 and (body[0] == NULL or (isinstance(body[0], dict) and "$class" not in body[0])),
           f"setPresetWithPreset:settings: answers a dictionary or nil ({kind}, {body})")
    kind, body, _ = processor.call("getPresetWithPreset:")
    expect(kind == REPLY and len(body) == 1
           and (body[0] == NULL or (body[0].get("$class") == "AUAudioUnitPreset" and isinstance(body[0].get("name"), str))),
           f"getPresetWithPreset: answers a preset or nil ({kind}, {body})")
    kind, body, _ = processor.call("setRateWithRate:channels:completion:", 44100.0, 2)
    expect(kind == REPLY and body == [], f"setRateWithRate:channels:completion: answers with no values ({kind}, {body})")
    kind, body, _ = processor.call("resetWithCompletion:")
    expect(kind == REPLY and body == [], f"resetWithCompletion: answers with no values ({kind}, {body})")
    processor.one_way("activate")
    kind, body, _ = processor.call("getValueForParameterWithParam:completion:", address)
    expect(kind == REPLY and len(body) == 1, f"the processor serves on after activate ({kind}, {body})")

    # Refusals on this connection: wrong classes, methods it does not have, broken frames.
    refused = [
        ("a string for the preset", "setPresetWithPreset:settings:", ["preset"], None),
        ("a colour for the preset", "setPresetWithPreset:settings:", [{"$class": "NSColor", "red": 1.0}], None),
        ("a string for the rate", "setRateWithRate:channels:completion:", ["fast", 2], None),
        ("a string for the parameter address", "getValueForParameterWithParam:completion:", ["gain"], None),
        ("the host protocol's registration", REGISTER, [{}, 48000.0, 2, {}], UNKNOWN_SELECTOR),
        ("a one-way method called for an answer", "activate", [], UNKNOWN_SELECTOR),
        ("the wrapper unit's own method", "settingsDidChangeWithPlist:", [{}], UNKNOWN_SELECTOR),
    ]
    for what, selector, args, code in refused:
        kind, body, _ = processor.call(selector, *args)
        expect(is_error(kind, body, code), f"{what} is refused on the processor connection ({kind}, {body})")
    malformed(processor, "getValueForParameterWithParam:completion:", address)
    kind, body, _ = processor.call("getValueForParameterWithParam:completion:", address)
    expect(kind == REPLY and len(body) == 1 and isinstance(body[0], float), "the processor serves on after the refusals")

    # What the host sent of its own accord was of the wrapper unit's protocol with its shapes.
    processor.drain(2.0)
    for selector, body in processor.incoming:
        shape_ok = len(body) == 1 and isinstance(body[0], dict) and (
            "$class" not in body[0] if selector == "settingsDidChangeWithPlist:" else body[0].get("$class") == "AUParameterTree")
        expect(shape_ok, f"{selector} carries its one value of the protocol's class")


def malformed(connection, selector, *args):
    """Frames that break the format, each answered with an error naming the call when it can be read."""
    good = bytearray(frame(CALL, 900, selector, values(*args)))
    wrong_length = bytearray(good)
    struct.pack_into(">I", wrong_length, 0, len(good) + 3)
    unknown_kind = bytearray(good)
    unknown_kind[4] = 9
    struct.pack_into(">Q", unknown_kind, 8, 901)
    flags = bytearray(good)
    flags[5] = 1
    struct.pack_into(">Q", flags, 8, 902)
    not_plist = frame(CALL, 903, selector, b"not a plist")
    too_large = frame(CALL, 904, selector, values(b"x" * (MAXIMUM_FRAME + 16)))
    for what, data, call_id in [("a length that is not the datagram's", wrong_length, 900),
                                ("an unknown kind", unknown_kind, 901), ("flags that are not zero", flags, 902),
                                ("a body that is not a property list", not_plist, 903),
                                ("a frame past the largest", too_large, 904)]:
        connection.send(bytes(data))
        deadline = time.monotonic() + 60
        while True:
            kind, got_id, got_selector, body, fds = connection.receive_with_fds(max(0.0, deadline - time.monotonic()))
            if kind in (CALL, ONE_WAY) and got_selector:
                connection.note_incoming(kind, got_id, got_selector, body)
                continue
            break
        expect(is_error(kind, body) and got_id == call_id and (call_id == 903 or body.get("code") == BAD_FRAME),
               f"{what} is refused ({kind}, {got_id}, {body})")


def start_display():
    names_read, names_write = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(names_write), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                               "-nolock"],
                              pass_fds=(names_write,), stderr=subprocess.DEVNULL)
    os.close(names_write)
    number = b""
    ready, _, _ = select.select([names_read], [], [], 60)
    while ready:
        c = os.read(names_read, 1)
        if not c or c == b"\n":
            break
        number += c
    os.close(names_read)
    expect(number != b"", "a display of our own")
    return server, ":" + number.decode()


def window_size(display, window):
    result = subprocess.run(["xwininfo", "-display", display, "-id", str(window)], capture_output=True, text=True)
    if result.returncode != 0:
        return None
    facts = dict(line.strip().split(":", 1) for line in result.stdout.splitlines() if ":" in line)
    return int(facts["Width"]), int(facts["Height"])


def wait_until(condition, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.1)
    return condition()


def window_state(width, height, window_id=1):
    return {"$class": "KSAUClientWindowState", "frame": [0.0, 0.0, float(width), float(height)], "windowID": window_id,
            "isLocked": False, "orderIndex": 0, "level": 0, "keyWindowID": window_id, "attachedSheet": False,
            "trackingMenu": False}


def view(launcher, uid):
    server, display = start_display()
    os.environ["DISPLAY"] = display
    try:
        view_selectors(launcher, uid, display)
    finally:
        server.terminate()
        server.wait()


def view_selectors(launcher, uid, display):
    process, raw = start(launcher)
    host = Connection(raw.sock.detach(), set(), {})
    reg = registration(uid, "view-1")
    kind, body, fds = host.call(REGISTER, reg, 48000.0, 2, {})
    expect(kind == REPLY and body[1] == 0 and len(fds) == 1, f"the unit registers ({kind}, {body if kind != REPLY else body[1]})")
    # The unit is kept while a client holds its processor connection.
    processor = connect(fds[0], WRAPPER_UNIT_SELECTORS)
    os.close(fds[0])

    kind, body, fds = host.call(VIEW, reg, [4.0, 8.0, 4.0, 8.0])
    expect(kind == REPLY and len(body) == 1 and body[0].get("$class") == "KSAUServiceWindowInitialState",
           f"a view request is answered with a KSAUServiceWindowInitialState ({kind}, {body})")
    state = body[0]
    frame_values = state.get("frame")
    expect(isinstance(frame_values, list) and len(frame_values) == 4 and isinstance(state.get("windowID"), int)
           and state["windowID"] != 0 and isinstance(state.get("contextID"), int)
           and state.get("endpoint", {}).get("$class") == "XPCListenerEndpoint" and len(fds) == 1
           and state.get("sizingPolicy", {}).get("$class") in (None, "KSAUViewSizingPolicy"),
           f"the view state holds frame, window, context, endpoint and sizing policy ({state})")
    window = state["windowID"]
    expect(wait_until(lambda: window_size(display, window) is not None), f"the host's window {window} is on the display")
    resizable = state.get("sizingPolicy", {}).get("canResizeHorizontally", False)

    client_view = connect(fds[0], CLIENT_VIEW_SELECTORS,
                          {"requestSizeChangeWithSize:sizingPolicy:changed:": [NULL],
                           "mouseDownOnServiceWindowWithDown:": [], "pingWithResponse:": []})
    os.close(fds[0])

    # Every method of the view protocol is one-way: the host answers none of them.
    client_view.one_way("hostWindowDidNotHandleEventWithEvent:", {"$class": "KSAUSecureEvent", "data": b"peer event"})
    client_view.one_way("beginTrackingDragWithLocation:", [120.0, 80.0])
    client_view.one_way("clientWindowUpdatedWithState:isLiveResize:", window_state(300, 200), True)
    # Ordering: many sizes in a row; a resizable interface's window ends at the last.
    width, height = int(frame_values[2]), int(frame_values[3])
    sizes = [(width + 2 * i, height + i) for i in range(1, 101)]
    for w, h in sizes:
        client_view.one_way("clientWindowUpdatedWithState:isLiveResize:", window_state(w, h), False)
    if resizable:
        expect(wait_until(lambda: window_size(display, window) == sizes[-1]),
               f"the window ends at the last of 100 one-way sizes ({window_size(display, window)}, {sizes[-1]})")
    # Calls to methods of the view protocol are refused: they are one-way; so are other protocols'.
    for selector, args in [("prepareForCleanup", []), ("beginTrackingDragWithLocation:", [[1.0, 2.0]]),
                           ("pingWithResponse:", []), ("startModalSession", [])]:
        kind, body, _ = client_view.call(selector, *args, timeout=60)
        expect(is_error(kind, body, UNKNOWN_SELECTOR), f"a call of {selector} on the view connection is refused ({body})")
    malformed(client_view, "prepareForCleanup")
    expect(window_size(display, window) is not None, "the window outlives the refused frames")

    client_view.one_way("prepareForCleanup")
    expect(wait_until(lambda: window_size(display, window) is None), "prepareForCleanup takes the window off the display")
    # The view is done: the host may end its connection, but sends nothing more of its own.
    try:
        client_view.drain(1.0)
    except EOFError:
        pass

    client_view.sock.close()
    end_program(process, processor, host)


def main():
    mode, launcher, uid = sys.argv[1], sys.argv[2], sys.argv[3]
    run({"processor": host_and_processor, "view": view}[mode], launcher, uid)


if __name__ == "__main__":
    main()
