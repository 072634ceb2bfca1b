#!/usr/bin/env python3
"""The host's end of a per-view connection, written from the client view protocol's method table
alone: every method the host may call on a client view controller, with the reply shapes the
protocol gives, and the health check's ping, which a client view answers only while its window is
visible and has no sheet; unanswered, the host gives up after 5.0 seconds.

It is given the listening end of an endpoint as a descriptor; the controller connects by sending a
one-way "$connect" frame with its end of the connection as the one passed descriptor. Half way, it
prints "HIDE" and waits for a line on standard input: the window has been hidden.

    view_host_peer.py FD
"""
import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.environ["ZIZARID_SOURCE_DIR"], "platform", "xpc", "tests"))
sys.path.insert(0, os.path.join(os.environ["ZIZARID_SOURCE_DIR"], "apps", "helpers", "zedareze-host", "tests"))
from xpc_peer import CALL, ONE_WAY, REPLY, expect, frame, parse, values  # noqa: E402
from protocol_peer import Connection, NULL, run, is_error, malformed  # noqa: E402
from host_peer import UNKNOWN_SELECTOR  # noqa: E402

HEALTH_CHECK_SECONDS = 5.0
# What a client view sends its host: the view protocol's methods, all one-way.
HOST_VIEW_SELECTORS = {"clientWindowUpdatedWithState:isLiveResize:", "hostWindowDidNotHandleEventWithEvent:",
                       "prepareForCleanup", "beginTrackingDragWithLocation:"}


def accept(listening_fd):
    listening = socket.socket(fileno=listening_fd)
    listening.settimeout(60)
    data, fds, _, _ = socket.recv_fds(listening, 4096, 4)
    kind, _, selector, body = parse(data)
    expect(kind == ONE_WAY and selector == "$connect" and body == [] and len(fds) == 1,
           f"the controller connects through its endpoint ({kind}, {selector}, {len(fds)} descriptors)")
    connection = Connection(fds[0], HOST_VIEW_SELECTORS)
    return listening, connection


def ping(connection, seconds):
    """True when the client answers a ping within the time; an answer is empty."""
    call_id = connection.next_id
    connection.next_id += 1
    connection.send(frame(CALL, call_id, "pingWithResponse:", values()))
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        try:
            kind, got_id, selector, body, _ = connection.receive_with_fds(left)
        except TimeoutError:
            return False
        if kind in (CALL, ONE_WAY) and selector:
            connection.note_incoming(kind, got_id, selector, body)
            continue
        expect(got_id == call_id and kind == REPLY and body == [],
               f"a ping is answered with no values, and only the ping asked ({kind}, {got_id}, {body})")
        return True


def last_state(connection):
    states = [body[0] for selector, body in connection.incoming if selector == "clientWindowUpdatedWithState:isLiveResize:"]
    return states[-1] if states else None


def is_window_state(value):
    return (isinstance(value, dict) and value.get("$class") == "KSAUClientWindowState"
            and isinstance(value.get("frame"), list) and len(value["frame"]) == 4)


def scenario(listening_fd):
    listening, client = accept(listening_fd)
    client.drain(1.0)
    state = last_state(client)
    expect(is_window_state(state) and state.get("windowID", 0) != 0,
           f"the shown view tells its host its window's state ({state})")

    expect(ping(client, 30), "a visible view answers a ping")

    policy = {"$class": "KSAUViewSizingPolicy", "canResizeHorizontally": True, "canResizeVertically": True}
    kind, body, _ = client.call("requestSizeChangeWithSize:sizingPolicy:changed:", [320.0, 240.0], policy, timeout=30)
    expect(kind == REPLY and len(body) == 1 and is_window_state(body[0]) and body[0]["frame"][2:] == [320.0, 240.0],
           f"a visible view takes a size and answers its window's state ({kind}, {body})")
    kind, body, _ = client.call("mouseDownOnServiceWindowWithDown:", timeout=30)
    expect(kind == REPLY and body == [], f"mouseDownOnServiceWindowWithDown: answers with no values ({kind}, {body})")

    # One-way methods; a call that follows is answered after them, in order.
    client.one_way("startModalSession")
    client.one_way("stopModalSession")
    client.one_way("serviceWindowDidNotHandleEventWithEvent:", {"$class": "KSAUSecureEvent", "data": b"no archived event"})
    client.one_way("serviceDidBeginSheetWithSize:", [200.0, 100.0])
    expect(not ping(client, HEALTH_CHECK_SECONDS), "a view behind a sheet leaves a ping unanswered for 5.0 seconds")
    client.one_way("serviceDidEndSheet")
    expect(ping(client, 30), "with the sheet gone the view answers pings again")

    # What the protocol does not let through, and frames that break the format.
    refused = [
        ("a string for the size", "requestSizeChangeWithSize:sizingPolicy:changed:", ["big", policy], None),
        ("a colour for the sizing policy", "requestSizeChangeWithSize:sizingPolicy:changed:",
         [[10.0, 10.0], {"$class": "NSColor", "red": 1.0}], None),
        ("a one-way method called for an answer", "serviceDidEndSheet", [], UNKNOWN_SELECTOR),
        ("the host's own method", "prepareForCleanup", [], UNKNOWN_SELECTOR),
        ("a method of no protocol", "noSuchSelector:", [1], UNKNOWN_SELECTOR),
    ]
    for what, selector, args, code in refused:
        kind, body, _ = client.call(selector, *args, timeout=30)
        expect(is_error(kind, body, code), f"{what} is refused by the client view ({kind}, {body})")
    malformed(client, "mouseDownOnServiceWindowWithDown:")
    expect(ping(client, 30), "the client view serves on after the refusals")

    print("HIDE", flush=True)
    expect(sys.stdin.readline().strip() == "hidden", "the window was hidden")
    expect(not ping(client, HEALTH_CHECK_SECONDS), "a hidden view leaves a ping unanswered for 5.0 seconds")
    kind, body, _ = client.call("requestSizeChangeWithSize:sizingPolicy:changed:", [330.0, 250.0], policy, timeout=30)
    expect(kind == REPLY and body == [NULL], f"a hidden view answers a size request with nil ({kind}, {body})")
    # The unanswered pings stay unanswered: nothing for them arrives late.
    client.drain(1.0)
    for selector, body in client.incoming:
        expect(selector != "clientWindowUpdatedWithState:isLiveResize:" or (len(body) == 2 and is_window_state(body[0])
                                                                           and isinstance(body[1], bool)),
               f"{selector} carries a window state and a flag")
    client.sock.close()
    listening.close()


if __name__ == "__main__":
    run(scenario, int(sys.argv[1]))
