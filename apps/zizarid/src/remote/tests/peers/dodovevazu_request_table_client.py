#!/usr/bin/env python3
"""Independent client for the sending application's remote-control request table.

Speaks the remote-control protocol from the client side (text handshake, then
length-prefixed JSON dictionaries), announces a chosen peer version and drives
every request, notification, refusal and version gate of the server, checking
each answer field by field.  Standard library only.

Command line
------------
  dodovevazu_request_table_client.py --host HOST --port PORT --version V
        --fixture FILE [--hardened] [--only NAME[,NAME...]] [--list]
        [--bind ADDR] [--timeout S] [--quiet-wait S] [--connect-timeout S]

  --version   1.1, 1.2, 1.3, 1.4, 2.0 (any MAJOR.MINOR).  A version whose
              minor part is 0 cannot be announced on the wire (the handshake
              accepts only versions from 1 up), so for "2.0" the client checks
              that the server refuses "majorversion=2,minorversion=0" and runs
              the table as major 2, minor 1, which has the same features.
  --hardened  expect the hardened server instead of the plain table where the
              two differ: "remoteCommand" fails unless remote control is on;
              "remoteCommand", "getSourceMetadata" and "getSourceList" fail
              while reverse connect is off; icons are capped at 512 points and
              scale 2 in the source list too; sources listed in the fixture's
              "refusedSources" (input devices) cannot be selected.
  --only      run only the named scenarios; --list prints their names.

Output: one line per scenario, "PASS <name>", "FAIL <name>: <why>" or
"SKIP <name>: <why>" (skips are not failures).  Exit status 0 only when no
scenario failed.  Every scenario uses fresh connections; every wait is at most
--timeout seconds (default 3).

Events (harness line protocol)
------------------------------
When a scenario needs the server's world to change it prints
    CUE <name> <json-args>
on stdout (one line, flushed) and reads one line from stdin, which must be
"DONE" once the harness has carried the event out ("SKIP" when it cannot:
the scenario is skipped; anything else, or end of input, fails it).  The cues:

  set-flags          {"remoteControl": bool, "reverseConnect": bool}
                     set the remote-control unit's two flags (remote control
                     on/off, reverse connect allowed/not) on the server; set
                     both even when one keeps its value
  add-speaker        {"longIdentifier", "name", "type", "mac", "volume"}
                     add a speaker of that type ("airplay", "group",
                     "bluetooth", "chromecast", "local") to the cabinet; "mac"
                     is its MAC address (null when it has none)
  remove-speaker     {"longIdentifier"}  remove that speaker from the cabinet
  set-speaker-name   {"longIdentifier", "name"}  rename a speaker
  set-speaker-volume {"longIdentifier", "volume"} change a speaker's volume
                     from the application side (not through the protocol)
  set-now-playing    {"title": str}  change the now-playing title (the metadata
                     provider reports an update)
  reset              {}  put the fixture's world back (speakers, names,
                     volumes, connection states, title, flags as in the
                     fixture); sent at the end of scenarios that changed it

Fixture (JSON, --fixture FILE)
------------------------------
{
  "speakers": [                       # every speaker of the cabinet
    {"longIdentifier": str, "name": str,
     "type": "local"|"group"|"airplay"|"bluetooth"|"chromecast"|"unknown",
     "mac": str or null,              # MAC address (AirPlay speakers)
     "volume": float,                 # 0..1, or null to skip volume checks
     "connected": bool,               # state is connected
     "password": bool,                # needs a password
     "connectable": bool,             # optional: the harness's receiver can
                                      #   really be connected (default false)
     "addresses": [str]}              # optional: its DNS-SD addresses (a
  ],                                  #   client from one of them is its host)
  "allowRemoteControl": bool,         # flags as they are after "reset"
  "allowReverseConnect": bool,
  "dacpIdentifier": str or null,      # the cabinet's DACP identifier
  "dacpPort": int or null,            # DACP server port (0 = none)
  "nowPlaying": {"title": str or null, "artist": ..., "album": ...,
                 "albumArt": bool,    # artwork available
                 "machineIcon": bool},  # computer image available (default
                                        #   true)
  "sources": {                        # optional; a list given here must be
    "audioDevices": [{"identifier": str, "friendlyName": str}],
    "recentApplications": [...],      #   found in the reply (an empty list:
    "systemAudio": [...]              #   the key must be absent)
  },
  "refusedSources": [{"type": str, "identifier": str}]   # --hardened only
}
"""

import argparse
import base64
import json
import select
import socket
import sys
import time

PROTOCOL_LINE = b"com.rizudoza.protocol.dodovevazuremote\n"
SERVER_MINOR = 5

SUBSCRIBABLE = ["remoteControlChangedRequest", "speakerConnectedChanged",
                "speakerListChanged", "speakerNameChanged",
                "speakerPasswordChanged", "speakerVolumeChanged"]
TYPED_ONLY = ("group", "bluetooth", "chromecast")
CAPABILITIES = {"protocol": {"dacp": {}, "cwr": {
    "commands": ["PlayPause", "NextTrack", "PreviousTrack"]}}}


class Fail(Exception):
    pass


class Skip(Exception):
    pass


def check(cond, why):
    if not cond:
        raise Fail(why)


def short(obj, limit=300):
    text = json.dumps(obj, sort_keys=True) if not isinstance(obj, str) else obj
    return text if len(text) <= limit else text[:limit] + "..."


# --------------------------------------------------------------------------
# Connection


class Peer:
    """One client connection: handshake, framing, replies and notifications."""

    def __init__(self, ctx, major=None, minor=None, version_line=None,
                 handshake=True):
        self.ctx = ctx
        self.major = ctx.major if major is None else major
        self.minor = ctx.minor if minor is None else minor
        self.buf = b""
        self.closed = False
        self.pending = []          # messages received, not yet taken
        self.next_id = 1
        self.sock = socket.create_connection(
            (ctx.args.host, ctx.args.port), timeout=ctx.timeout,
            source_address=(ctx.args.bind, 0) if ctx.args.bind else None)
        self.sock.setblocking(False)
        if handshake:
            self.handshake(version_line)

    # raw I/O -------------------------------------------------------------
    def send_raw(self, data):
        self.sock.setblocking(True)
        self.sock.settimeout(self.ctx.timeout)
        try:
            self.sock.sendall(data)
        except OSError:
            self.closed = True
        finally:
            self.sock.setblocking(False)

    def _fill(self, deadline):
        """Read what is there, waiting until the deadline; False on timeout."""
        if self.closed:
            return False
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        ready, _, _ = select.select([self.sock], [], [], left)
        if not ready:
            return False
        try:
            chunk = self.sock.recv(1 << 16)
        except (ConnectionResetError, BrokenPipeError):
            chunk = b""
        except BlockingIOError:
            return True
        if not chunk:
            self.closed = True
            return False
        self.buf += chunk
        return True

    def read_line(self, deadline):
        while b"\n" not in self.buf:
            if not self._fill(deadline):
                raise Fail("no complete handshake line from the server "
                           "(got %r)" % self.buf[:120])
        line, _, self.buf = self.buf.partition(b"\n")
        return line + b"\n"

    def handshake(self, version_line=None):
        if version_line is None:
            version_line = b"majorversion=%d,minorversion=%d\n" % (
                self.major, self.minor)
        self.send_raw(PROTOCOL_LINE + version_line)
        deadline = time.monotonic() + self.ctx.timeout
        line = self.read_line(deadline)
        check(line == PROTOCOL_LINE, "server protocol line %r" % line)
        line = self.read_line(deadline)
        check(line == b"majorversion=1,minorversion=%d\n" % SERVER_MINOR,
              "server version line %r (expected major 1, minor %d)"
              % (line, SERVER_MINOR))
        self.send_raw(b"OK\n")
        line = self.read_line(deadline)
        check(line == b"OK\n", "server acknowledgement %r" % line)
        # one round trip, so that the server has taken our acknowledgement
        # before any event is cued (notifications need messaging mode)
        self.ask("getDACPPort")

    def local_address(self):
        addr = self.sock.getsockname()[0]
        return addr[7:] if addr.startswith("::ffff:") else addr

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    # frames --------------------------------------------------------------
    def send(self, obj):
        body = json.dumps(obj).encode()
        self.send_raw(b"%d;" % len(body) + body)

    def _parse(self):
        while True:
            semi = self.buf.find(b";", 0, 9)
            if semi < 0:
                check(len(self.buf) < 9 and self.buf.isdigit() or not self.buf,
                      "bad frame prefix from server %r" % self.buf[:20])
                return
            prefix = self.buf[:semi]
            check(prefix.isdigit() and int(prefix) >= 1,
                  "bad frame prefix from server %r" % prefix)
            n = int(prefix)
            if len(self.buf) < semi + 1 + n:
                return
            body = self.buf[semi + 1:semi + 1 + n]
            self.buf = self.buf[semi + 1 + n:]
            try:
                msg = json.loads(body.decode("utf-8"))
            except ValueError as e:
                raise Fail("server sent a body that is not JSON: %s" % e)
            check(isinstance(msg, dict), "server sent a non-object %s"
                  % short(msg))
            self.pending.append(msg)

    def take(self, pred, timeout=None):
        """First pending or arriving message matching pred, or None."""
        deadline = time.monotonic() + (self.ctx.timeout if timeout is None
                                       else timeout)
        while True:
            self._parse()
            for i, msg in enumerate(self.pending):
                if pred(msg):
                    return self.pending.pop(i)
            if not self._fill(deadline):
                return None

    def wait_closed(self, timeout=None):
        deadline = time.monotonic() + (self.ctx.timeout if timeout is None
                                       else timeout)
        while not self.closed and self._fill(deadline):
            pass
        return self.closed

    def drain(self):
        """Forget every message that has arrived so far."""
        while self._fill(time.monotonic() + 0.05):
            pass
        self._parse()
        self.pending = []

    # requests ------------------------------------------------------------
    def new_id(self):
        rid = str(self.next_id)
        self.next_id += 1
        return rid

    def ask(self, name, data=None, raw=False, timeout=None):
        """Send a request and return its reply (the whole message if raw)."""
        rid = self.new_id()
        msg = {"request": name, "requestID": rid}
        if data is not None:
            msg["data"] = data
        self.send(msg)
        reply = self.take(lambda m: m.get("replyID") == rid, timeout)
        check(reply is not None, "no reply to %s %s%s" % (
            name, short(data), " (connection closed)" if self.closed else ""))
        if raw:
            return reply
        check("errorCode" not in reply, "%s refused: %s" % (name, short(reply)))
        check(set(reply) <= {"replyID", "data"},
              "stray keys in reply %s" % short(reply))
        check(isinstance(reply.get("data"), dict),
              "reply to %s without data dictionary: %s" % (name, short(reply)))
        return reply["data"]

    def notification(self, name, pred=lambda d: True, timeout=None):
        def match(m):
            return (m.get("request") == name and "replyID" not in m
                    and pred(m.get("data")))
        msg = self.take(match, timeout)
        if msg is not None:
            check("requestID" not in msg,
                  "notification carries a requestID: %s" % short(msg))
        return msg

    def no_notification(self, name, pred=lambda d: True):
        msg = self.notification(name, pred, self.ctx.args.quiet_wait)
        check(msg is None, "unexpected %s: %s" % (name, short(msg)))

    def alive(self):
        """The connection still answers (getDACPPort round trip)."""
        check(not self.closed, "connection closed")
        data = self.ask("getDACPPort")
        check(isinstance(data.get("port"), int), "getDACPPort port %s"
              % short(data))


# --------------------------------------------------------------------------
# Checks shared by scenarios


def expect_failure(data, message=None, prefix=None, has_message=True):
    check(data.get("success") is False, "expected success NO, got %s"
          % short(data))
    if message is not None:
        check(data.get("errorMessage") == message,
              "errorMessage %r, expected %r" % (data.get("errorMessage"),
                                                 message))
    elif prefix is not None:
        msg = data.get("errorMessage")
        check(isinstance(msg, str) and msg.startswith(prefix),
              "errorMessage %r, expected it to begin %r" % (msg, prefix))
    elif has_message:
        check(isinstance(data.get("errorMessage"), str),
              "failure without errorMessage: %s" % short(data))
    else:
        check("errorMessage" not in data,
              "unexpected errorMessage: %s" % short(data))


class Prefix(str):
    """An expected errorMessage given by its beginning only."""


def expect_refusals(p, request, cases):
    """Table of (request data or None, expected errorMessage or Prefix)."""
    for data, message in cases:
        reply = p.ask(request, data)
        try:
            if isinstance(message, Prefix):
                expect_failure(reply, prefix=message)
            else:
                expect_failure(reply, message)
        except Fail as e:
            raise Fail("%s %s: %s" % (request, short(data), e))


def expect_success(data):
    check(data.get("success") is True, "expected success YES, got %s"
          % short(data))
    check("errorMessage" not in data, "errorMessage on success: %s"
          % short(data))


def png_size(b64):
    try:
        raw = base64.b64decode(b64, validate=True)
    except (ValueError, TypeError):
        raise Fail("image is not Base64")
    check(raw[:8] == b"\x89PNG\r\n\x1a\n" and raw[12:16] == b"IHDR",
          "image is not a PNG")
    return int.from_bytes(raw[16:20], "big"), int.from_bytes(raw[20:24], "big")


def close_float(a, b):
    return isinstance(a, (int, float)) and not isinstance(a, bool) \
        and abs(a - b) < 1e-3


class Context:
    def __init__(self, args, fixture, major, minor):
        self.args = args
        self.fx = fixture
        self.major = major
        self.minor = minor
        self.timeout = min(args.timeout, 3.0)
        self.peers = []
        self.dirty = False

    # version gates
    @property
    def legacy(self):
        return self.major < 2 and self.minor < 3

    @property
    def typed(self):
        return self.minor >= 4 or self.major >= 2

    @property
    def gets_all(self):
        return self.major > 1 or self.minor > 1

    def peer(self, **kw):
        p = Peer(self, **kw)
        self.peers.append(p)
        return p

    def cue(self, name, args):
        self.dirty = name != "reset"
        sys.stdout.write("CUE %s %s\n" % (name, json.dumps(args)))
        sys.stdout.flush()
        line = sys.stdin.readline()
        if line.strip() == "SKIP":
            raise Skip("harness cannot carry out %s %s" % (name, short(args)))
        check(line.strip() == "DONE", "harness answered %r to cue %s"
              % (line, name))

    def flags(self, remote, reverse):
        self.cue("set-flags", {"remoteControl": remote,
                               "reverseConnect": reverse})

    def speakers(self):
        return self.fx.get("speakers", [])

    def listed(self, spk):
        return self.typed or spk.get("type") not in TYPED_ONLY

    def airplay(self, need_connectable=False):
        for s in self.speakers():
            if s.get("type") == "airplay" and s.get("mac") and \
                    (s.get("connectable") or not need_connectable):
                return s
        raise Skip("fixture has no%s AirPlay speaker with a MAC address"
                   % (" connectable" if need_connectable else ""))

    def any_speaker(self):
        for s in self.speakers():
            if s.get("longIdentifier") and self.listed(s):
                return s
        raise Skip("fixture has no speaker")

    def ident(self, spk):
        """The key and value a peer of this version names a speaker by."""
        if self.legacy:
            return {"identifier": spk["mac"]}
        return {"longIdentifier": spk["longIdentifier"]}

    def close_all(self):
        for p in self.peers:
            p.close()
        self.peers = []


# --------------------------------------------------------------------------
# Scenarios

SCENARIOS = []


def scenario(fn):
    SCENARIOS.append(fn)
    return fn


def name_of(fn):
    return fn.__name__.replace("_", "-")


# --- handshake and framing ------------------------------------------------

@scenario
def handshake(ctx):
    p = ctx.peer()
    p.alive()


@scenario
def handshake_extra_version_key(ctx):
    p = ctx.peer(version_line=b"majorversion=%d,minorversion=%d,flavour=9\n"
                 % (ctx.major, ctx.minor))
    p.alive()


@scenario
def handshake_bad_lines_close(ctx):
    cases = [
        ("wrong protocol line", b"com.rizudoza.protocol.other\n"
         b"majorversion=1,minorversion=4\n"),
        ("minor version 0", PROTOCOL_LINE + b"majorversion=2,minorversion=0\n"),
        ("one component", PROTOCOL_LINE + b"majorversion=1\n"),
        ("component without =", PROTOCOL_LINE +
         b"majorversion=1,minorversion\n"),
        ("version not a number", PROTOCOL_LINE +
         b"majorversion=1,minorversion=x\n"),
        ("no major version", PROTOCOL_LINE + b"minorversion=4,other=1\n"),
        ("empty first line", b"\n"),
        ("non-ASCII line", b"com.rizudoza.protocol.dodovevazuremote\xc3\xa9\n"),
    ]
    for why, data in cases:
        p = ctx.peer(handshake=False)
        p.send_raw(data)
        if b"OK\n" not in data:
            p.send_raw(b"OK\n")
        check(p.wait_closed(), "server kept the connection after " + why)


@scenario
def handshake_bad_acknowledgement_closes(ctx):
    p = ctx.peer(handshake=False)
    p.send_raw(PROTOCOL_LINE + b"majorversion=%d,minorversion=%d\nNOPE\n"
               % (ctx.major, ctx.minor))
    check(p.wait_closed(), "server kept the connection after a bad "
          "acknowledgement")


@scenario
def handshake_everything_in_one_write(ctx):
    p = ctx.peer(handshake=False)
    body = json.dumps({"request": "getDACPPort", "requestID": "1"}).encode()
    p.send_raw(PROTOCOL_LINE + b"majorversion=%d,minorversion=%d\nOK\n%d;%s"
               % (ctx.major, ctx.minor, len(body), body))
    deadline = time.monotonic() + ctx.timeout
    for want in (PROTOCOL_LINE, b"majorversion=1,minorversion=%d\n"
                 % SERVER_MINOR, b"OK\n"):
        line = p.read_line(deadline)
        check(line == want, "server sent %r, expected %r" % (line, want))
    reply = p.take(lambda m: m.get("replyID") == "1")
    check(reply is not None and isinstance(reply.get("data"), dict),
          "no reply to a frame sent with the introduction: %r" % p.buf[:200])


@scenario
def frames_split_and_batched(ctx):
    p = ctx.peer()
    body = json.dumps({"request": "getDACPPort", "requestID": "a1"}).encode()
    frame = b"%d;" % len(body) + body
    p.send_raw(frame[:2])
    time.sleep(0.2)
    p.send_raw(frame[2:len(frame) // 2])
    time.sleep(0.2)
    p.send_raw(frame[len(frame) // 2:])
    check(p.take(lambda m: m.get("replyID") == "a1") is not None,
          "no reply to a frame sent in pieces")
    frames = b""
    for i in range(5):
        b = json.dumps({"request": "getDACPPort",
                        "requestID": "b%d" % i}).encode()
        frames += b"%d;" % len(b) + b
    p.send_raw(frames)
    order = []
    for i in range(5):
        m = p.take(lambda m: "replyID" in m)
        check(m is not None, "only %d of 5 batched frames answered" % i)
        order.append(m["replyID"])
    check(order == ["b%d" % i for i in range(5)],
          "batched replies out of order: %s" % order)


@scenario
def frame_of_five_million_bytes(ctx):
    p = ctx.peer()
    head = b'{"request":"getDACPPort","requestID":"big"'
    body = head + b" " * (5000000 - len(head) - 1) + b"}"
    p.send_raw(b"5000000;" + body)
    check(p.take(lambda m: m.get("replyID") == "big") is not None,
          "no reply to a frame of exactly 5,000,000 bytes")


@scenario
def bad_frames_close(ctx):
    cases = [
        ("length 0", b"0;{}"),
        ("eight-digit prefix", b"00000012;"),
        ("letters in prefix", b"1x;{}"),
        ("empty prefix", b";{}"),
        ("length above 5,000,000", b"5000001;"),
        ("body not JSON", b"5;{nope"),
        ("body a JSON array", b"2;[]"),
        ("body a JSON string", b'4;"ab"'),
    ]
    for why, data in cases:
        p = ctx.peer()
        p.send_raw(data)
        check(p.wait_closed(), "server kept the connection after " + why)


@scenario
def malformed_messages_dropped(ctx):
    p = ctx.peer()
    cases = [
        ("a reply", {"replyID": "m1", "data": {}}),
        ("a non-string name", {"request": 5, "requestID": "m2"}),
        ("no requestID", {"request": "getDACPPort"}),
        ("a numeric requestID", {"request": "getDACPPort", "requestID": 3}),
        ("array data", {"request": "getDACPPort", "requestID": "m4",
                        "data": [1]}),
        ("null data", {"request": "getDACPPort", "requestID": "m5",
                       "data": None}),
        ("string data", {"request": "authenticate", "requestID": "m6",
                         "data": "x"}),
    ]
    for why, msg in cases:
        p.send(msg)
        got = p.take(lambda m: "replyID" in m, ctx.args.quiet_wait)
        check(got is None, "server answered %s: %s" % (why, short(got)))
        check(not p.closed, "server closed the connection after " + why)
    p.alive()


@scenario
def unknown_names_refused_404(ctx):
    p = ctx.peer()
    for name in ["noSuchRequest", "speakerStateChanged",
                 "sourceMetadataChanged", "speakerZeroconfRemoved",
                 "GetDACPPort", "getDACPPort ", ""]:
        reply = p.ask(name, raw=True)
        check(reply.get("errorCode") == 404 and
              isinstance(reply.get("errorCode"), int) and
              set(reply) == {"replyID", "errorCode"},
              "request %r: expected a 404 refusal, got %s"
              % (name, short(reply)))
    # the name is checked before the data
    reply = p.ask("noSuchRequest", data=[1], raw=True)
    check(reply.get("errorCode") == 404, "unknown name with array data: %s"
          % short(reply))
    p.alive()


# --- simple requests ------------------------------------------------------

@scenario
def authenticate(ctx):
    p = ctx.peer()
    check(p.ask("authenticate") == {}, "authenticate without data")
    check(p.ask("authenticate", {}) == {}, "authenticate with {}")
    data = p.ask("authenticate", {"DACPID": "0000000000000000-wrong"})
    check(data == {"DACPSuccess": False}, "wrong DACPID: %s" % short(data))
    data = p.ask("authenticate", {"DACPID": 12})
    check(data == {"DACPSuccess": False}, "numeric DACPID: %s" % short(data))
    ident = ctx.fx.get("dacpIdentifier")
    if ident:
        data = p.ask("authenticate", {"DACPID": ident})
        check(data == {"DACPSuccess": True}, "right DACPID: %s" % short(data))


@scenario
def get_dacp_port(ctx):
    p = ctx.peer()
    data = p.ask("getDACPPort")
    port = data.get("port")
    check(isinstance(port, int) and not isinstance(port, bool)
          and 0 <= port < 65536, "port %s" % short(data))
    if ctx.fx.get("dacpPort") is not None:
        check(port == ctx.fx["dacpPort"], "port %d, fixture says %d"
              % (port, ctx.fx["dacpPort"]))
    check(p.ask("getDACPPort", {"ignored": 1}) == data, "port changed")


@scenario
def get_remote_command_capabilities(ctx):
    p = ctx.peer()
    data = p.ask("getRemoteCommandCapabilities")
    check(data == CAPABILITIES, "capabilities %s" % short(data))


@scenario
def remote_command(ctx):
    ctx.flags(True, True)
    p = ctx.peer()
    expect_refusals(p, "remoteCommand", [
        ({}, "Missing command."),
        (None, "Missing command."),
        ({"commandName": "Stop"}, "Unknown remote control command Stop"),
        ({"commandName": "playpause"},
         "Unknown remote control command playpause"),
    ])
    for cmd in ["PlayPause", "NextTrack", "PreviousTrack", "PlayPause"]:
        expect_success(p.ask("remoteCommand", {"commandName": cmd}))
    ctx.cue("reset", {})


@scenario
def remote_command_with_remote_control_off(ctx):
    p = None
    for remote, reverse in [(False, True), (True, False), (False, False)]:
        ctx.flags(remote, reverse)
        p = ctx.peer()
        data = p.ask("remoteCommand", {"commandName": "PlayPause"})
        if ctx.args.hardened:
            expect_failure(data)
        else:
            expect_success(data)
        p.close()
    ctx.cue("reset", {})


@scenario
def can_connect_to_speaker(ctx):
    spk = ctx.airplay()
    ctx.flags(False, True)
    p = ctx.peer()
    data = p.ask("canConnectToSpeaker", {"identifier": spk["mac"]})
    check(data == {"canConnect": True}, "known MAC, reverse connect on: %s"
          % short(data))
    for bad in [{"identifier": "00:00:00:00:00:01"}, {"identifier": 7}, {},
                {"longIdentifier": spk["longIdentifier"]}]:
        data = p.ask("canConnectToSpeaker", bad)
        check(data == {"canConnect": False}, "%s: %s" % (short(bad),
                                                         short(data)))
    data = p.ask("canConnectToSpeaker")
    check(data == {"canConnect": False}, "no data: %s" % short(data))
    ctx.flags(True, False)
    p = ctx.peer()
    data = p.ask("canConnectToSpeaker", {"identifier": spk["mac"]})
    check(data == {"canConnect": False}, "reverse connect off: %s"
          % short(data))
    ctx.cue("reset", {})


# --- connect and disconnect -------------------------------------------------

@scenario
def connect_disconnect_refusals(ctx):
    spk = ctx.airplay()
    ctx.flags(True, True)
    p = ctx.peer()
    wrong_key = {"longIdentifier": spk["longIdentifier"]} if ctx.legacy \
        else {"identifier": spk["mac"]}
    for req in ["connectToSpeaker", "disconnectSpeaker"]:
        expect_failure(p.ask(req, {}), "Missing speaker identifier")
        expect_failure(p.ask(req), "Missing speaker identifier")
        expect_failure(p.ask(req, wrong_key), "Missing speaker identifier")
    key = "identifier" if ctx.legacy else "longIdentifier"
    unknown = "00:11:22:33:44:99" if ctx.legacy else "no-such-speaker"
    expect_failure(p.ask("connectToSpeaker", {key: unknown}),
                   "No speaker was found with the identifier %s" % unknown)
    expect_failure(p.ask("disconnectSpeaker", {key: unknown}),
                   has_message=False)
    data = p.ask("connectToSpeaker", {key: 42})
    expect_failure(data)
    ctx.flags(True, False)
    p = ctx.peer()
    for req in ["connectToSpeaker", "disconnectSpeaker"]:
        expect_failure(p.ask(req, ctx.ident(spk)), "Reverse connect is disabled")
    ctx.flags(False, True)
    p = ctx.peer()
    others = [s for s in ctx.speakers() if s.get("type") == "airplay"
              and s.get("mac") and p.local_address() not in
              s.get("addresses", [])]
    if not others:
        raise Skip("every AirPlay speaker is on this client's own host")
    for req in ["connectToSpeaker", "disconnectSpeaker"]:
        expect_failure(p.ask(req, ctx.ident(others[0])),
                       "Remote control is disabled")
    ctx.cue("reset", {})


@scenario
def connect_from_speakers_own_host(ctx):
    """Remote control off, reverse connect on: a speaker's own host may still
    switch that speaker (and only that one)."""
    ctx.flags(False, True)
    p = ctx.peer()
    here = p.local_address()
    own = [s for s in ctx.speakers() if s.get("type") == "airplay"
           and s.get("mac") and here in s.get("addresses", [])]
    if not own:
        raise Skip("no fixture AirPlay speaker lists this client's address "
                   "%s (use --bind)" % here)
    wait = max(ctx.args.connect_timeout, ctx.timeout)
    data = p.ask("connectToSpeaker", ctx.ident(own[0]), timeout=wait)
    check(data.get("errorMessage") not in ("Remote control is disabled",
                                           "Reverse connect is disabled"),
          "own host refused: %s" % short(data))
    if own[0].get("connectable"):
        expect_success(data)
        expect_success(p.ask("disconnectSpeaker", ctx.ident(own[0]),
                             timeout=wait))
    ctx.cue("reset", {})


@scenario
def connect_and_disconnect(ctx):
    spk = ctx.airplay(need_connectable=True)
    ctx.flags(True, True)
    watcher = ctx.peer(major=1, minor=4)
    watcher.ask("subscribe", {"notifications": ["speakerConnectedChanged"]})
    p = ctx.peer()
    long_id = spk["longIdentifier"]
    wait = max(ctx.args.connect_timeout, ctx.timeout)
    if spk.get("connected"):
        expect_success(p.ask("disconnectSpeaker", ctx.ident(spk),
                             timeout=wait))
    data = p.ask("connectToSpeaker", dict(ctx.ident(spk), authToken="tok-1"),
                 timeout=wait)
    expect_success(data)
    check(watcher.notification(
        "speakerConnectedChanged",
        lambda d: d == {"longIdentifier": long_id, "connected": True}, wait)
        is not None, "no speakerConnectedChanged connected YES after connect")
    watcher.drain()
    # already connected: answered at once
    expect_success(p.ask("connectToSpeaker", ctx.ident(spk)))
    expect_success(p.ask("disconnectSpeaker", ctx.ident(spk), timeout=wait))
    check(watcher.notification(
        "speakerConnectedChanged",
        lambda d: d == {"longIdentifier": long_id, "connected": False}, wait)
        is not None, "no speakerConnectedChanged connected NO after "
        "disconnect")
    # already idle: answered at once
    expect_success(p.ask("disconnectSpeaker", ctx.ident(spk)))
    ctx.cue("reset", {})


# --- volume ---------------------------------------------------------------

@scenario
def set_speaker_volume(ctx):
    spk = ctx.any_speaker()
    long_id = spk["longIdentifier"]
    ctx.flags(True, True)
    watcher = ctx.peer(major=1, minor=4)
    watcher.ask("subscribe", {"notifications": ["speakerVolumeChanged"]})
    p = ctx.peer()
    expect_refusals(p, "setSpeakerVolume", [
        ({"volume": 0.5}, "Missing speaker longIdentifier"),
        ({"longIdentifier": "nope", "volume": 0.5},
         "No speaker was found with the longIdentifier nope"),
        ({"longIdentifier": long_id}, Prefix("Invalid volume value: ")),
        ({"longIdentifier": long_id, "volume": "loud"},
         "Invalid volume value: loud"),
    ])
    target = 0.25 if not close_float(spk.get("volume"), 0.25) else 0.5
    expect_success(p.ask("setSpeakerVolume", {"longIdentifier": long_id,
                                              "volume": target}))
    got = watcher.notification(
        "speakerVolumeChanged",
        lambda d: d.get("longIdentifier") == long_id and
        close_float(d.get("volume"), target))
    check(got is not None, "no speakerVolumeChanged %s after setSpeakerVolume"
          % target)
    check(set(got["data"]) == {"longIdentifier", "volume"},
          "speakerVolumeChanged data %s" % short(got))
    data = p.ask("subscribe", {"notifications": ["speakerListChanged",
                                                 "speakerVolumeChanged"]})
    rec = [r for r in data.get("speakers", [])
           if r.get("longIdentifier") == long_id]
    check(rec and close_float(rec[0].get("volume"), target),
          "speaker record after setSpeakerVolume: %s" % short(rec))
    for remote, reverse in [(False, True), (True, False)]:
        ctx.flags(remote, reverse)
        q = ctx.peer()
        expect_failure(q.ask("setSpeakerVolume", {"longIdentifier": long_id,
                                                  "volume": 0.5}),
                       "Remote control is disabled.")
    ctx.cue("reset", {})


# --- metadata ---------------------------------------------------------------

@scenario
def get_source_metadata(ctx):
    ctx.flags(True, True)
    p = ctx.peer()
    np = ctx.fx.get("nowPlaying", {})
    expect_refusals(p, "getSourceMetadata", [
        ({"requestedData": {"title": 1}, "scaleFactor": "x"},
         "Scale factor is not a number: x"),
        ({"requestedData": {"title": 1}, "scaleFactor": 0.5},
         Prefix("Invalid scale factor: ")),
    ])
    for bad in [None, {}, {"requestedData": [1]}, {"requestedData": "title"}]:
        data = p.ask("getSourceMetadata", bad)
        check(data == {"metadata": {}}, "requestedData %s: %s"
              % (short(bad), short(data)))
    req = {"title": 1, "artist": 1, "album": 1, "remoteControlAvailable": 1,
           "trackMetadataAvailable": 1, "noSuchKey": 1, "icon": 0,
           "albumArt": "big"}
    data = p.ask("getSourceMetadata", {"requestedData": req})
    md = data.get("metadata")
    check(set(data) == {"metadata"} and isinstance(md, dict),
          "reply %s" % short(data))
    for key in ["noSuchKey", "icon", "albumArt"]:
        check(key not in md, "%s should be left out: %s" % (key, short(md)))
    for key in ["title", "artist", "album"]:
        if np.get(key) is not None:
            check(md.get(key) == np[key], "%s %r, fixture says %r"
                  % (key, md.get(key), np[key]))
    check(isinstance(md.get("remoteControlAvailable"), bool),
          "remoteControlAvailable %s" % short(md))
    if "trackMetadataAvailable" in md:
        check(isinstance(md["trackMetadataAvailable"], bool),
              "trackMetadataAvailable %s" % short(md))
    # images
    for size, scale, side in [(64, None, 64), (100, 2, 200), (4096, 3, 1024),
                              (0.5, None, None)]:
        req = {}
        if np.get("machineIcon", True):
            req["machineIcon"] = size
        if np.get("albumArt"):
            req["albumArt"] = size
        body = {"requestedData": req}
        if scale is not None:
            body["scaleFactor"] = scale
        md = p.ask("getSourceMetadata", body).get("metadata", {})
        for key in req:
            if side is None:
                check(key not in md, "%s at size %s should be left out"
                      % (key, size))
                continue
            check(key in md, "%s missing at size %s" % (key, size))
            check(isinstance(md[key], str), "%s not text" % key)
            dims = png_size(md[key])
            check(dims == (side, side), "%s at %s@%s is %s, expected %dx%d"
                  % (key, size, scale, dims, side, side))
    ctx.cue("reset", {})


@scenario
def metadata_without_reverse_connect(ctx):
    if not ctx.args.hardened:
        raise Skip("plain table serves metadata whatever the flags")
    ctx.flags(True, False)
    p = ctx.peer()
    expect_failure(p.ask("getSourceMetadata", {"requestedData": {"title": 1}}))
    expect_failure(p.ask("getSourceList", {"iconSize": 16}))
    ctx.cue("reset", {})


@scenario
def source_metadata_changed(ctx):
    ctx.flags(True, True)
    p = ctx.peer()
    quiet = ctx.peer()
    quiet.ask("subscribe", {"notifications": []})
    title = "Peer title %d" % int(time.time())
    ctx.cue("set-now-playing", {"title": title})
    for who in (p, quiet):
        if ctx.gets_all:
            got = who.notification("sourceMetadataChanged")
            check(got is not None, "no sourceMetadataChanged")
            check(got.get("data", {}) == {}, "sourceMetadataChanged data %s"
                  % short(got))
        else:
            who.no_notification("sourceMetadataChanged")
    md = p.ask("getSourceMetadata", {"requestedData": {"title": 1}})
    check(md.get("metadata", {}).get("title") == title,
          "title after change %s, expected %r" % (short(md), title))
    ctx.cue("reset", {})


# --- sources ----------------------------------------------------------------

def source_lists(ctx, p, size, scale=None):
    body = {"iconSize": size}
    if scale is not None:
        body["scaleFactor"] = scale
    data = p.ask("getSourceList", body)
    check(set(data) <= {"audioDevices", "recentApplications", "systemAudio"},
          "getSourceList keys %s" % sorted(data))
    for key, entries in data.items():
        check(isinstance(entries, list) and entries, "%s empty or not a list"
              % key)
        for e in entries:
            check(isinstance(e, dict) and isinstance(e.get("friendlyName"), str)
                  and isinstance(e.get("identifier"), str)
                  and set(e) <= {"friendlyName", "identifier", "icon"},
                  "%s entry %s" % (key, short(e)))
    return data


@scenario
def get_source_list(ctx):
    ctx.flags(True, True)
    p = ctx.peer()
    expect_refusals(p, "getSourceList", [
        ({}, "Missing icon size."),
        (None, "Missing icon size."),
        ({"iconSize": "big"}, "Icon size is not a number: big"),
        ({"iconSize": 0}, "Invalid icon size: 0"),
        ({"iconSize": 16, "scaleFactor": "x"}, "Scale factor is not a number: x"),
        ({"iconSize": 16, "scaleFactor": 0}, "Invalid scale factor: 0"),
    ])
    data = source_lists(ctx, p, 32)
    for key, entries in data.items():
        for e in entries:
            if "icon" in e:
                check(png_size(e["icon"]) == (32, 32),
                      "%s icon of %s is %s, expected 32x32"
                      % (key, e["identifier"], png_size(e["icon"])))
    system = data.get("systemAudio", [])
    if system:
        rest = system[1:]
        check(all(e["identifier"].startswith("specialApplications$")
                  for e in rest), "special sources' identifiers %s"
              % [e["identifier"] for e in rest])
        names = [e["friendlyName"] for e in rest]
        check(names == sorted(names, key=str.lower),
              "special sources not ordered by name: %s" % names)
        for e in rest:
            check(e["identifier"] == "specialApplications$" + e["friendlyName"],
                  "special source %s" % short(e))
    for key, expected in ctx.fx.get("sources", {}).items():
        got = {e["identifier"]: e for e in data.get(key, [])}
        if not expected:
            check(key not in data, "%s should be absent" % key)
        for e in expected:
            check(e["identifier"] in got, "%s lacks %s" % (key, e["identifier"]))
            if "friendlyName" in e:
                check(got[e["identifier"]]["friendlyName"] == e["friendlyName"],
                      "%s %s named %r" % (key, e["identifier"],
                                          got[e["identifier"]]["friendlyName"]))
    data2 = source_lists(ctx, p, 16, 2)
    for entries in data2.values():
        for e in entries:
            if "icon" in e:
                check(png_size(e["icon"]) == (32, 32), "16@2 icon is %s"
                      % (png_size(e["icon"]),))
    if ctx.args.hardened:
        data3 = source_lists(ctx, p, 4096, 3)
        for entries in data3.values():
            for e in entries:
                if "icon" in e:
                    check(png_size(e["icon"]) == (1024, 1024),
                          "4096@3 icon is %s, expected the 512@2 cap"
                          % (png_size(e["icon"]),))
    ctx.cue("reset", {})


@scenario
def select_source(ctx):
    ctx.flags(True, True)
    p = ctx.peer()
    cases = [
        ({"type": "systemAudio"}, "Missing identifier."),
        ({"identifier": 5, "type": "systemAudio"},
         "Identifier is not a string: 5"),
        ({"identifier": "x"}, "Missing type."),
        ({"identifier": "x", "type": 5}, "Type is not a string: 5"),
        ({"identifier": "x", "type": "runningApplications"},
         "Unknown type: runningApplications"),
        ({"identifier": "nope", "type": "audioDevices"},
         "Could not find audio source of type 'audioDevices' with "
         "identifier 'nope'"),
        ({"identifier": "/no/such/App.app", "type": "recentApplications"},
         "Could not find audio source of type 'recentApplications' with "
         "identifier '/no/such/App.app'"),
    ]
    cases.append((None, "Missing identifier."))
    for key in ("systemAudio", "recentApplications"):
        cases.append(({"identifier": "specialApplications$No Such Thing",
                       "type": key},
                      Prefix("Could not find audio source of type '%s' with "
                             "identifier '" % key)))
    expect_refusals(p, "selectSource", cases)
    refused = {(r["type"], r["identifier"])
               for r in ctx.fx.get("refusedSources", [])}
    data = source_lists(ctx, p, 16)
    tried = 0
    for key in ["audioDevices", "recentApplications", "systemAudio"]:
        for e in data.get(key, []):
            body = {"identifier": e["identifier"], "type": key}
            reply = p.ask("selectSource", body)
            if ctx.args.hardened and (key, e["identifier"]) in refused:
                expect_failure(reply)
            else:
                check(reply == {"success": True},
                      "selectSource %s: %s" % (short(body), short(reply)))
            tried += 1
    if ctx.args.hardened:
        for key, ident in refused:
            expect_failure(p.ask("selectSource", {"identifier": ident,
                                                  "type": key}))
    for remote, reverse in [(False, True), (True, False)]:
        ctx.flags(remote, reverse)
        q = ctx.peer()
        expect_failure(q.ask("selectSource", {"identifier": "x",
                                              "type": "systemAudio"}),
                       "Remote control is disabled.")
    ctx.cue("reset", {})
    if not tried:
        raise Skip("refusals checked; the server listed no source to select")


# --- subscriptions and speaker records --------------------------------------

def check_record(ctx, rec, spk, subs):
    check(isinstance(rec, dict), "record %s" % short(rec))
    keys = {"longIdentifier", "name", "type"}
    if "speakerConnectedChanged" in subs:
        keys.add("connected")
    if "speakerPasswordChanged" in subs:
        keys.add("password")
    if "speakerVolumeChanged" in subs:
        keys.add("volume")
    check(set(rec) == keys, "record keys %s, expected %s for subscriptions %s"
          % (sorted(rec), sorted(keys), sorted(subs)))
    check(rec["type"] in ("local", "group", "airplay", "bluetooth",
                          "chromecast", "unknown"), "type %r" % rec["type"])
    if spk is None:
        return
    check(rec["name"] == spk["name"], "name %r, fixture %r"
          % (rec["name"], spk["name"]))
    check(rec["type"] == spk["type"], "type %r, fixture %r"
          % (rec["type"], spk["type"]))
    if "connected" in rec and spk.get("connected") is not None:
        check(rec["connected"] is bool(spk["connected"]), "connected of %s"
              % spk["longIdentifier"])
    if "password" in rec and spk.get("password") is not None:
        check(rec["password"] is bool(spk["password"]), "password of %s"
              % spk["longIdentifier"])
    if "volume" in rec and spk.get("volume") is not None:
        check(close_float(rec["volume"], spk["volume"]), "volume of %s: %r"
              % (spk["longIdentifier"], rec["volume"]))


@scenario
def subscribe_replies(ctx):
    ctx.cue("reset", {})
    p = ctx.peer()
    flags = (bool(ctx.fx.get("allowRemoteControl")) and
             bool(ctx.fx.get("allowReverseConnect")),
             bool(ctx.fx.get("allowReverseConnect")))
    cases = [
        [],
        ["speakerListChanged"],
        ["speakerListChanged", "speakerConnectedChanged"],
        ["speakerVolumeChanged", "speakerListChanged", "speakerPasswordChanged",
         "speakerConnectedChanged"],
        ["remoteControlChangedRequest"],
        list(reversed(SUBSCRIBABLE)),
    ]
    for names in cases:
        data = p.ask("subscribe", {"notifications": names})
        check(data.get("notifications") == names, "notifications %s for %s"
              % (short(data.get("notifications")), names))
        keys = {"notifications"}
        if "remoteControlChangedRequest" in names:
            keys |= {"canConnect", "canRemoteControl"}
            check(data.get("canRemoteControl") is flags[0] and
                  data.get("canConnect") is flags[1],
                  "flags in subscribe reply %s, fixture says remote %s "
                  "reverse %s" % (short(data), flags[0], flags[1]))
        if "speakerListChanged" in names:
            keys.add("speakers")
        check(set(data) == keys, "subscribe %s reply keys %s" % (names,
                                                                 sorted(data)))
        if "speakers" in data:
            by_id = {s["longIdentifier"]: s for s in ctx.speakers()}
            got = [r.get("longIdentifier") for r in data["speakers"]]
            want = [s["longIdentifier"] for s in ctx.speakers()
                    if ctx.listed(s)]
            check(sorted(got) == sorted(want),
                  "speakers %s, expected %s for version %d.%d"
                  % (got, want, ctx.major, ctx.minor))
            for rec in data["speakers"]:
                check_record(ctx, rec, by_id.get(rec.get("longIdentifier")),
                             names)
    # unknown names and non-strings are dropped, order kept
    data = p.ask("subscribe", {"notifications": [
        "speakerNameChanged", "speakerStateChanged", 7, "sourceMetadataChanged",
        "speakerListChanged", "nope"]})
    check(data.get("notifications") == ["speakerNameChanged",
                                        "speakerListChanged"],
          "filtered notifications %s" % short(data.get("notifications")))
    for bad in [None, {}, {"notifications": "speakerListChanged"},
                {"notifications": {"speakerListChanged": 1}}]:
        data = p.ask("subscribe", bad)
        check(data == {"notifications": []}, "subscribe %s: %s"
              % (short(bad), short(data)))


@scenario
def speaker_name_changed(ctx):
    spk = ctx.any_speaker()
    long_id = spk["longIdentifier"]
    once = ctx.peer()
    twice = ctx.peer()
    off = ctx.peer()
    none = ctx.peer()
    once.ask("subscribe", {"notifications": ["speakerNameChanged"]})
    twice.ask("subscribe", {"notifications": ["speakerNameChanged"]})
    twice.ask("subscribe", {"notifications": ["speakerNameChanged",
                                              "speakerNameChanged"]})
    off.ask("subscribe", {"notifications": ["speakerNameChanged"]})
    off.ask("subscribe", {"notifications": ["speakerVolumeChanged"]})
    name = "Peer renamed %d" % int(time.time())
    ctx.cue("set-speaker-name", {"longIdentifier": long_id, "name": name})
    want = {"longIdentifier": long_id, "name": name}
    for who in (once, twice):
        if ctx.gets_all:
            got = who.notification("speakerNameChanged")
            check(got is not None and got.get("data") == want,
                  "speakerNameChanged %s, expected %s" % (short(got), want))
        who.no_notification("speakerNameChanged")
    off.no_notification("speakerNameChanged")
    none.no_notification("speakerNameChanged")
    ctx.cue("reset", {})


@scenario
def speaker_volume_changed_from_application(ctx):
    spk = ctx.any_speaker()
    long_id = spk["longIdentifier"]
    p = ctx.peer()
    q = ctx.peer()
    p.ask("subscribe", {"notifications": ["speakerVolumeChanged"]})
    target = 0.125 if not close_float(spk.get("volume"), 0.125) else 0.375
    ctx.cue("set-speaker-volume", {"longIdentifier": long_id,
                                   "volume": target})
    if ctx.gets_all:
        got = p.notification("speakerVolumeChanged",
                             lambda d: d.get("longIdentifier") == long_id)
        check(got is not None, "no speakerVolumeChanged")
        check(set(got["data"]) == {"longIdentifier", "volume"} and
              close_float(got["data"]["volume"], target),
              "speakerVolumeChanged %s, expected volume %s"
              % (short(got), target))
    else:
        p.no_notification("speakerVolumeChanged")
    q.no_notification("speakerVolumeChanged")
    ctx.cue("reset", {})


def added_speaker(kind):
    stamp = int(time.time() * 1000) % 1000000
    return {"longIdentifier": "peer-%s-%d" % (kind, stamp),
            "name": "Peer %s %d" % (kind, stamp), "type": kind,
            "mac": "02:00:00:%02x:%02x:%02x" % ((stamp >> 16) & 0xff,
                                                (stamp >> 8) & 0xff,
                                                stamp & 0xff)
            if kind == "airplay" else None,
            "volume": 0.5}


@scenario
def speaker_list_changed(ctx):
    subs = ["speakerListChanged"]
    for kind in ("airplay", "group", "bluetooth", "chromecast"):
        p = ctx.peer()
        p.ask("subscribe", {"notifications": subs})
        plain = ctx.peer()
        spk = added_speaker(kind)
        ctx.cue("add-speaker", spk)
        shown = ctx.typed or kind not in TYPED_ONLY
        if ctx.legacy:
            p.no_notification("speakerListChanged")
            for who in (p, plain):
                if spk["mac"]:
                    got = who.notification("speakerStateChanged")
                    check(got is not None and got.get("data") ==
                          {"identifiers": [spk["mac"]]},
                          "speakerStateChanged on add %s" % short(got))
                else:
                    who.no_notification("speakerStateChanged")
        elif shown:
            got = p.notification("speakerListChanged")
            check(got is not None, "no speakerListChanged for added %s" % kind)
            data = got.get("data", {})
            check(set(data) == {"changeType", "speakers"} and
                  data["changeType"] == "add" and len(data["speakers"]) == 1,
                  "speakerListChanged add %s" % short(got))
            check_record(ctx, data["speakers"][0],
                         dict(spk, connected=None), subs)
            check(data["speakers"][0]["longIdentifier"] ==
                  spk["longIdentifier"], "added record %s" % short(data))
            plain.no_notification("speakerListChanged")
        else:
            p.no_notification("speakerListChanged")
        if not ctx.legacy:
            p.no_notification("speakerStateChanged")
        ctx.cue("remove-speaker", {"longIdentifier": spk["longIdentifier"]})
        if ctx.legacy:
            for who in (p, plain):
                if spk["mac"]:
                    got = who.notification("speakerStateChanged")
                    check(got is not None and got.get("data") ==
                          {"identifiers": [spk["mac"]]},
                          "speakerStateChanged on remove %s" % short(got))
        elif ctx.gets_all:
            # removal is sent by identifier alone; for a speaker that had no
            # record the client may or may not be told
            got = p.notification("speakerListChanged", timeout=None if shown
                                 else ctx.args.quiet_wait)
            if shown or got is not None:
                check(got is not None and got.get("data") == {
                    "changeType": "remove",
                    "speakers": [{"longIdentifier": spk["longIdentifier"]}]},
                    "speakerListChanged remove %s" % short(got))
        p.close()
        plain.close()
    ctx.cue("reset", {})


@scenario
def remote_control_changed(ctx):
    ctx.flags(False, False)
    p = ctx.peer()
    q = ctx.peer()
    data = p.ask("subscribe", {"notifications": ["remoteControlChangedRequest"]})
    check(data.get("canRemoteControl") is False and
          data.get("canConnect") is False, "flags off: %s" % short(data))
    steps = [((True, False), {"canRemoteControl": False, "canConnect": False}),
             ((True, True), {"canRemoteControl": True, "canConnect": True}),
             ((False, True), {"canRemoteControl": False, "canConnect": True})]
    for (remote, reverse), want in steps:
        ctx.flags(remote, reverse)
        if ctx.legacy:
            p.no_notification("remoteControlChangedRequest")
        else:
            # one notification per flag set; the last carries the new state
            got = p.notification("remoteControlChangedRequest",
                                 lambda d: d == want)
            check(got is not None, "no remoteControlChangedRequest %s" % want)
            p.drain()
        q.no_notification("remoteControlChangedRequest")
    if ctx.legacy:
        macs = sorted(s["mac"] for s in ctx.speakers() if s.get("mac"))
        ctx.flags(False, False)
        got = q.notification("speakerStateChanged")
        check(got is not None and sorted(got.get("data", {}).get(
            "identifiers", [])) == macs,
            "speakerStateChanged on reverse connect change %s, expected %s"
            % (short(got), macs))
    ctx.cue("reset", {})


@scenario
def version_gates(ctx):
    """What the announced version may ask and is sent, in one place."""
    p = ctx.peer()
    data = p.ask("subscribe", {"notifications": ["speakerListChanged"]})
    types = {r["type"] for r in data.get("speakers", [])}
    if not ctx.typed:
        check(not (types & set(TYPED_ONLY)),
              "version %d.%d got records of types %s"
              % (ctx.major, ctx.minor, sorted(types & set(TYPED_ONLY))))
    else:
        want = {s["type"] for s in ctx.speakers()}
        check(types == want, "types %s, fixture %s" % (sorted(types),
                                                       sorted(want)))


# --------------------------------------------------------------------------


def run(args, fixture):
    major, _, minor = args.version.partition(".")
    major, minor = int(major), int(minor or 0)
    failed = 0
    only = set(args.only.split(",")) if args.only else None
    if minor == 0:
        # the handshake accepts no minor version below 1
        name = "version-%d.0-refused" % major
        if only is None or name in only:
            ctx = Context(args, fixture, major, 1)
            try:
                p = ctx.peer(handshake=False)
                p.send_raw(PROTOCOL_LINE + b"majorversion=%d,minorversion=0\n"
                           % major + b"OK\n")
                check(p.wait_closed(), "server accepted minor version 0")
                print("PASS " + name)
            except (Fail, OSError) as e:
                failed += 1
                print("FAIL %s: %s" % (name, e))
            finally:
                ctx.close_all()
        minor = 1
    for fn in SCENARIOS:
        name = name_of(fn)
        if only is not None and name not in only:
            continue
        ctx = Context(args, fixture, major, minor)
        try:
            fn(ctx)
            print("PASS " + name)
        except Skip as e:
            print("SKIP %s: %s" % (name, e))
        except Fail as e:
            failed += 1
            print("FAIL %s: %s" % (name, e))
        except (OSError, ValueError, KeyError, TypeError) as e:
            failed += 1
            print("FAIL %s: %s: %s" % (name, type(e).__name__, e))
        finally:
            ctx.close_all()
            if ctx.dirty:
                # a scenario that stopped half-way leaves no changes behind
                try:
                    ctx.cue("reset", {})
                except (Fail, Skip) as e:
                    failed += 1
                    print("FAIL %s: reset afterwards: %s" % (name, e))
        sys.stdout.flush()
    return failed


def main():
    ap = argparse.ArgumentParser(
        description=__doc__,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int)
    ap.add_argument("--version", default="1.4",
                    help="peer version MAJOR.MINOR (1.1 1.2 1.3 1.4 2.0)")
    ap.add_argument("--fixture", help="JSON description of the server's world")
    ap.add_argument("--hardened", action="store_true",
                    help="expect the hardened server where it differs")
    ap.add_argument("--bind", help="local address to connect from")
    ap.add_argument("--only", help="comma-separated scenario names")
    ap.add_argument("--list", action="store_true", help="list scenarios")
    ap.add_argument("--timeout", type=float, default=3.0,
                    help="longest wait for one answer (at most 3 s)")
    ap.add_argument("--quiet-wait", type=float, default=0.7,
                    help="how long to watch for a message that must not come")
    ap.add_argument("--connect-timeout", type=float, default=3.0,
                    help="longest wait for a speaker to connect or disconnect")
    args = ap.parse_args()
    if args.list:
        print("\n".join(name_of(fn) for fn in SCENARIOS))
        return 0
    if args.port is None or args.fixture is None:
        ap.error("--port and --fixture are required")
    with open(args.fixture, encoding="utf-8") as f:
        fixture = json.load(f)
    return 1 if run(args, fixture) else 0


if __name__ == "__main__":
    sys.exit(main())
