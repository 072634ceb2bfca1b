#!/usr/bin/env python3
"""Hostile sender peer for the Dodovevazu remote-control protocol.

Plays the sending side: publishes "_dodovevazurem._tcp" with avahi-publish, accepts the
receiving side's client connections, does the handshake, answers requests and, on commands
read from stdin, pushes oversized or endless traffic at the client to see that it copes.

Usage: hostile_remote_sender.py --name NAME [--port PORT] [--host ADDR] [--timeout SECONDS]
                                [--title TITLE]

Commands on stdin, one per line: big-title, huge-images, junk-artwork, flood, notify-flood,
speakers-<count> (one speaker list notice adding that many speakers), speaker-changes (the
speakers added so far removed, 500 added, then 20,000 volume changes among them),
unanswered-<seconds> (no request is answered for that long, while remote control is said to
change twice a second and the metadata once a second, so that the client keeps asking),
big-artwork (album art of 2048 x 2048 pixels, kept with the marker after it), round-trips-<count>
(that many "sourceMetadataChanged", each sent once the client's question about the last one is
answered, each with a new title), stall-intro (every client is let go, and from then on a client
that connects is sent nothing and read from but never answered), log-flood (100,000 messages the
client can only refuse and log), quit.
After each command (except quit) the metadata goes back to the calm set with the title
"ZZ Marker <n>", "sourceMetadataChanged" is sent, and "done <command> <n>" is printed on
stdout. flood adds "requests=<count>", unanswered "dropped=<count>", stall-intro
"held=<seconds>" (how long the client kept a connection that never got an introduction before
closing it). A command that ended abnormally adds "timeout" (its wait ran out) or
"disconnected" (a client went away while it ran). Nothing else goes to stdout.

Exit status: 0 after quit, end of stdin, SIGTERM or SIGINT; 2 for bad usage or an unknown
command; 3 when a client breaks the protocol.
"""

import argparse
import base64
import collections
import json
import os
import selectors
import signal
import socket
import struct
import subprocess
import sys
import time
import uuid
import zlib

SERVICE_TYPE = "_dodovevazurem._tcp"
PROTOCOL_LINE = b"com.rizudoza.protocol.dodovevazuremote\n"
LOCAL_MAJOR = 1
LOCAL_MINOR = 5
MAX_INTRO_LINE = 1_000_000
MAX_PREFIX_DIGITS = 7
MAX_BODY = 5_000_000

# A batch for the floods: big enough that the socket is kept full, small enough that replies
# to the client's requests slip in between batches instead of queueing behind megabytes.
BATCH_BYTES = 256 * 1024
READ_CHUNK = 1 << 20

SUBSCRIBABLE = [
    "remoteControlChangedRequest",
    "speakerConnectedChanged",
    "speakerListChanged",
    "speakerNameChanged",
    "speakerPasswordChanged",
    "speakerVolumeChanged",
]
IMAGE_KEYS = ("icon", "albumArt", "machineIcon", "machineIconAndScreenshot")
TEXT_KEYS = ("album", "artist", "title", "machineModel", "machineName", "bundleid", "sourceName",
             "selectableSourceID", "selectableSourceType", "trackMetadataAvailable")
REMOTE_COMMANDS = ("PlayPause", "NextTrack", "PreviousTrack")
SOURCE_TYPES = ("audioDevices", "systemAudio", "recentApplications")


def log(msg):
    sys.stderr.write("hostile_remote_sender: %s\n" % msg)
    sys.stderr.flush()


class ProtocolError(Exception):
    pass


class UsageError(Exception):
    pass


def describe(value):
    if isinstance(value, str):
        return value
    return json.dumps(value)


def shorten(data, limit=120):
    text = repr(bytes(data[:limit]))
    return text + ("..." if len(data) > limit else "")


def frame(message):
    body = json.dumps(message, separators=(",", ":")).encode("utf-8")
    return b"%d;%s" % (len(body), body)


def calm_metadata(title):
    return {
        "title": title,
        "artist": "ZZ Artist",
        "album": "ZZ Album",
        "sourceName": "ZZ Source",
        "bundleid": "org.example.zz",
        "machineName": "ZZ Hostile",
        "machineModel": "ZZ",
        "trackMetadataAvailable": True,
        "remoteControlAvailable": True,
    }


def sparse_png_base64(side, variant):
    """A side x side 1-bit grayscale PNG of nearly all-zero rows: megapixels that deflate to a
    few kilobytes. The variant sets one byte in the middle row so that each image differs."""
    def chunk(kind, payload):
        return (struct.pack(">I", len(payload)) + kind + payload
                + struct.pack(">I", zlib.crc32(kind + payload) & 0xFFFFFFFF))

    row_bytes = (side + 7) // 8
    zero_row = b"\x00" * (1 + row_bytes)
    marked = bytearray(zero_row)
    marked[1 + (variant % row_bytes)] = 0x80 >> (variant % 8)
    compressor = zlib.compressobj(9)
    parts = []
    for y in range(side):
        parts.append(compressor.compress(bytes(marked) if y == side // 2 else zero_row))
    parts.append(compressor.flush())
    ihdr = struct.pack(">IIBBBBB", side, side, 1, 0, 0, 0, 0)
    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", b"".join(parts))
           + chunk(b"IEND", b""))
    return base64.b64encode(png).decode("ascii")


def die_with_parent():
    # A publication that outlives a killed peer would lure the next test to a dead port.
    try:
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def parse_version_line(line):
    text = line.rstrip(b"\r\n").decode("ascii")
    parts = text.split(",")
    if len(parts) < 2:
        raise ProtocolError("Missing components: %s" % text)
    major = minor = 0
    for part in parts:
        pieces = part.split("=")
        if len(pieces) != 2:
            raise ProtocolError("Invalid components: %s" % text)
        key, value = pieces
        if key in ("majorversion", "minorversion"):
            try:
                number = int(value, 10)
            except ValueError:
                raise ProtocolError("Invalid version: %s" % text)
            if not 1 <= number <= 2_147_483_646:
                raise ProtocolError("Invalid version: %s" % text)
            if key == "majorversion":
                major = number
            else:
                minor = number
    if major == 0:
        raise ProtocolError("Missing major version: %s" % text)
    if minor == 0:
        raise ProtocolError("Missing minor version: %s" % text)
    return major, minor


class Connection:
    def __init__(self, peer, sock, address):
        self.peer = peer
        self.sock = sock
        self.address = address
        self.inbuf = bytearray()
        self.out = collections.deque()
        self.out_head = 0          # bytes of out[0] already sent
        self.queued = 0            # bytes ever queued
        self.written = 0           # bytes ever handed to the kernel
        self.waiters = []          # (byte count, callback) run once that much is written
        self.feeder = None         # generator of flood batches
        self.feeder_done = None    # callback when the feeder ran dry and all is written
        self.flooding = False      # a flood command still counts on this connection
        self.read_state = 0        # 0 protocol line, 1 version line, 2 acknowledgement, 3 done
        self.ok_sent = False
        self.messaging = False
        self.major = 0
        self.minor = 0
        self.closed = False
        self.accepted_at = time.monotonic()
        # A stalled connection is never introduced: what the client sends is read and dropped.
        self.stalled = peer.stalling
        if not self.stalled:
            self.send_raw(PROTOCOL_LINE + b"majorversion=%d,minorversion=%d\n" % (LOCAL_MAJOR, LOCAL_MINOR))

    # -- writing

    def send_raw(self, data):
        if self.closed or not data:
            return self.queued
        self.out.append(data)
        self.queued += len(data)
        self.peer.update_events(self)
        return self.queued

    def send_message(self, message):
        return self.send_raw(frame(message))

    def after_written(self, callback):
        """Run callback once everything queued so far reached the kernel."""
        if self.written >= self.queued:
            callback()
        else:
            self.waiters.append((self.queued, callback))

    def wants_write(self):
        return bool(self.out) or self.feeder is not None

    def refill(self):
        while self.feeder is not None and self.queued - self.written < BATCH_BYTES:
            try:
                self.send_raw(next(self.feeder))
            except StopIteration:
                self.feeder = None
                done, self.feeder_done = self.feeder_done, None
                if done:
                    self.after_written(done)

    def on_writable(self):
        self.refill()
        while self.out:
            head = self.out[0]
            view = memoryview(head)[self.out_head:]
            try:
                sent = self.sock.send(view)
            except (BlockingIOError, InterruptedError):
                break
            except OSError as error:
                log("client %s: write failed: %s" % (self.address, error))
                self.peer.drop(self)
                return
            self.written += sent
            self.out_head += sent
            if self.out_head >= len(head):
                self.out.popleft()
                self.out_head = 0
                if not self.out:
                    self.refill()
            if sent < len(view):
                break
        ready = [cb for count, cb in self.waiters if count <= self.written]
        self.waiters = [(count, cb) for count, cb in self.waiters if count > self.written]
        for callback in ready:
            callback()
        if not self.closed:
            self.peer.update_events(self)

    # -- reading

    def on_readable(self):
        try:
            data = self.sock.recv(READ_CHUNK)
        except (BlockingIOError, InterruptedError):
            return
        except OSError as error:
            log("client %s: read failed: %s" % (self.address, error))
            self.peer.drop(self)
            return
        if not data:
            log("client %s closed the connection" % (self.address,))
            self.peer.drop(self, by_client=True)
            return
        if self.stalled:
            return
        self.inbuf += data
        self.parse()

    def parse(self):
        while not self.closed and len(self.inbuf) >= 3:
            if self.messaging:
                if not self.parse_frame():
                    return
            elif not self.parse_intro_line():
                return

    def parse_intro_line(self):
        end = self.inbuf.find(b"\n", 0, MAX_INTRO_LINE + 1)
        if end == 0:
            raise ProtocolError("Unexpected newline in introduction")
        if end < 0:
            if len(self.inbuf) > MAX_INTRO_LINE:
                raise ProtocolError("Introduction too long: %d" % len(self.inbuf))
            return False
        line = bytes(self.inbuf[:end + 1])
        if not line.isascii():
            raise ProtocolError("Non-ASCII introduction: %s" % shorten(line))
        del self.inbuf[:end + 1]
        if self.read_state == 0:
            if line != PROTOCOL_LINE:
                raise ProtocolError("Invalid introduction: %s" % shorten(line))
            self.read_state = 1
        elif self.read_state == 1:
            self.major, self.minor = parse_version_line(line)
            self.read_state = 2
            self.ok_sent = True
            self.send_raw(b"OK\n")
        elif self.read_state == 2:
            if line == b"OK\n":
                self.read_state = 3
                self.messaging = True
                log("client %s in messaging mode (version %d.%d)" % (self.address, self.major, self.minor))
                self.peer.client_ready(self)
            elif line.startswith(b"ERROR\n"):
                raise ProtocolError("Error from peer: %s" % shorten(line + bytes(self.inbuf)))
            else:
                raise ProtocolError("Received invalid acknowledgement: %s" % shorten(line))
        return True

    def parse_frame(self):
        head = bytes(self.inbuf[:MAX_PREFIX_DIGITS + 1])
        semicolon = head.find(b";")
        digits = head if semicolon < 0 else head[:semicolon]
        if not digits.isdigit() and digits:
            raise ProtocolError("Unexpected characters in message preface: %s" % shorten(head))
        if semicolon == 0:
            raise ProtocolError("Empty message preface: %s" % shorten(head))
        if semicolon < 0:
            if len(self.inbuf) <= MAX_PREFIX_DIGITS:
                return False
            raise ProtocolError("Invalid message preface: %s" % shorten(head))
        length = int(digits)
        if length < 1:
            raise ProtocolError("Invalid message data length: %s" % digits.decode())
        if length > MAX_BODY:
            raise ProtocolError("Message too long: %d" % length)
        start = semicolon + 1
        if len(self.inbuf) < start + length:
            return False
        body = bytes(self.inbuf[start:start + length])
        del self.inbuf[:start + length]
        try:
            message = json.loads(body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as error:
            raise ProtocolError("Unparsable message %s: %s" % (shorten(body), error))
        if not isinstance(message, dict):
            raise ProtocolError("Non-dictionary CWR message: %s" % shorten(body))
        self.peer.handle_message(self, message)
        return True


class Command:
    """One stdin command in progress."""

    def __init__(self, name, number, deadline):
        self.name = name
        self.number = number
        self.deadline = deadline
        self.finished = False
        self.flags = []
        self.pending = 0           # flood feeders still writing
        self.started = False
        self.quiet_since = None
        self.requests = 0
        self.held = None
        self.keep = {}
        self.count = 0
        self.trips = 0
        self.until = 0.0
        self.name_finishes_when_drained = False

    def flag(self, word):
        if word not in self.flags:
            self.flags.append(word)


class Peer:
    def __init__(self, args):
        self.args = args
        self.selector = selectors.DefaultSelector()
        self.listeners = []
        self.connections = []
        self.metadata = calm_metadata(args.title)
        self.stalling = False
        self.muted_until = None
        self.dropped = 0
        self.added_speakers = []
        self.next_toggle = 0.0
        self.remote_control = True
        self.command = None
        self.command_queue = collections.deque()
        self.command_count = 0
        self.stdin_buf = b""
        self.stdin_open = True
        self.avahi = None
        self.running = True
        # Set while a command waits for a metadata reply: called with the connection and the
        # byte count after which the reply is out.
        self.metadata_watch = None

    # -- set-up

    def listen(self):
        first = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        first.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        first.bind((self.args.host, self.args.port))
        first.listen(8)
        port = first.getsockname()[1]
        self.listeners.append(first)
        # The real sender listens on IPv6 as well; a client that resolves to an IPv6 address
        # must not be refused.
        if self.args.host == "0.0.0.0" and socket.has_ipv6:
            try:
                second = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
                second.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                second.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
                second.bind(("::", port))
                second.listen(8)
                self.listeners.append(second)
            except OSError as error:
                log("no IPv6 listener: %s" % error)
        for listener in self.listeners:
            listener.setblocking(False)
            self.selector.register(listener, selectors.EVENT_READ, ("listen", listener))
        return port

    def publish(self, port):
        argv = ["avahi-publish", "-s", self.args.name, SERVICE_TYPE, str(port),
                "instance-identifier=%s" % uuid.uuid4()]
        try:
            self.avahi = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                          preexec_fn=die_with_parent)
        except OSError as error:
            log("warning: could not run avahi-publish: %s" % error)

    def check_avahi(self):
        if self.avahi is not None and self.avahi.poll() is not None:
            log("warning: avahi-publish exited with status %d" % self.avahi.returncode)
            self.avahi = None

    def cleanup(self):
        self.command = None
        if self.avahi is not None:
            self.avahi.terminate()
            try:
                self.avahi.wait(timeout=3)
            except subprocess.TimeoutExpired:
                self.avahi.kill()
                self.avahi.wait()
            self.avahi = None
        for conn in list(self.connections):
            self.drop(conn)
        for listener in self.listeners:
            listener.close()
        self.listeners = []

    # -- connections

    def update_events(self, conn):
        if conn.closed:
            return
        events = selectors.EVENT_READ
        if conn.wants_write():
            events |= selectors.EVENT_WRITE
        self.selector.modify(conn.sock, events, ("conn", conn))

    def accept(self, listener):
        try:
            sock, address = listener.accept()
        except (BlockingIOError, InterruptedError):
            return
        except OSError as error:
            log("accept failed: %s" % error)
            return
        sock.setblocking(False)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.selector.register(sock, selectors.EVENT_READ, None)
        conn = Connection(self, sock, address[:2])
        self.connections.append(conn)
        # A stalled connection queued nothing: it is watched for reading all the same.
        self.update_events(conn)
        log("client %s connected" % (conn.address,))

    def drop(self, conn, by_client=False):
        if conn.closed:
            return
        cmd = self.command
        if by_client and conn.stalled and cmd is not None and cmd.name == "stall-intro" and not cmd.finished:
            cmd.held = time.monotonic() - conn.accepted_at
            cmd.stalled_done = True
        conn.closed = True
        try:
            self.selector.unregister(conn.sock)
        except (KeyError, ValueError):
            pass
        conn.sock.close()
        self.connections.remove(conn)
        conn.waiters = []
        conn.feeder = None
        conn.feeder_done = None
        if getattr(cmd, "stalled_done", False):
            self.finish_command()
            return
        if self.command is not None and not self.command.finished and self.command.name != "stall-intro":
            self.command.flag("disconnected")
            if conn.flooding:
                conn.flooding = False
                self.command.pending -= 1
                self.command.quiet_since = time.monotonic()
                if finishes_when_drained(self.command) and self.command.pending == 0:
                    self.finish_command()

    def messaging_connections(self):
        return [c for c in self.connections if c.messaging and not c.closed]

    def client_ready(self, conn):
        cmd = self.command
        if cmd is not None and cmd.name in ("flood", "notify-flood", "log-flood") and not cmd.started:
            self.start_flood_feeders()

    # -- messages from the client

    def handle_message(self, conn, message):
        if "request" not in message:
            raise ProtocolError("Server does not accept replies: %s" % describe(message))
        name = message["request"]
        if not isinstance(name, str):
            raise ProtocolError("Non-string request name: %s" % describe(message))
        if "requestID" not in message:
            raise ProtocolError("Server does not accept requests that don't require a reply: %s"
                                % describe(message))
        request_id = message["requestID"]
        if not isinstance(request_id, str):
            raise ProtocolError("Non-string requestID: %s" % describe(message))
        if self.muted_until is not None:
            self.dropped += 1
            return
        handler = getattr(self, "request_" + name, None)
        if handler is None:
            log("client asked for unserved request %r: 404" % name)
            conn.send_message({"replyID": request_id, "errorCode": 404})
            return
        data = message.get("data")
        if "data" in message and not isinstance(data, dict):
            raise ProtocolError("Non-dictionary data: %s" % describe(message))
        reply = handler(conn, data or {})
        end = conn.send_message({"replyID": request_id, "data": reply})
        if name == "getSourceMetadata":
            cmd = self.command
            if cmd is not None and cmd.name.startswith("round-trips-") and not cmd.finished and "success" not in reply:
                cmd.trips += 1
                if cmd.trips >= cmd.count:
                    conn.waiters.append((end, self.finish_command))
                    self.update_events(conn)
                else:
                    self.metadata = calm_metadata("ZZ Trip %d" % cmd.trips)
                    conn.send_message({"request": "sourceMetadataChanged", "data": {}})
            if self.command is not None and self.command.name == "flood":
                self.command.requests += 1
                self.command.quiet_since = time.monotonic()
            if self.metadata_watch is not None and "success" not in reply:
                watch = self.metadata_watch
                conn.waiters.append((end, watch))
                self.update_events(conn)

    @staticmethod
    def failure(text):
        return {"success": False, "errorMessage": text}

    @staticmethod
    def is_number(value):
        return isinstance(value, (int, float))

    def scale_factor_error(self, data):
        if "scaleFactor" not in data:
            return None
        scale = data["scaleFactor"]
        if not self.is_number(scale):
            return self.failure("Scale factor is not a number: %s" % describe(scale))
        if scale < 1:
            return self.failure("Invalid scale factor: %s" % describe(scale))
        return None

    def request_getSourceMetadata(self, conn, data):
        error = self.scale_factor_error(data)
        if error:
            return error
        requested = data.get("requestedData")
        metadata = {}
        if isinstance(requested, dict):
            for key, value in requested.items():
                if key in IMAGE_KEYS:
                    if not self.is_number(value) or value < 1:
                        continue
                    image = self.metadata.get(key)
                    if image is None and key == "machineIcon":
                        image = self.metadata.get("machineIconAndScreenshot")
                    if image is not None:
                        metadata[key] = image
                elif key in TEXT_KEYS or key == "remoteControlAvailable":
                    if key in self.metadata:
                        metadata[key] = self.metadata[key]
        return {"metadata": metadata}

    def request_subscribe(self, conn, data):
        names = data.get("notifications")
        kept = []
        if isinstance(names, list):
            kept = [n for n in names if isinstance(n, str) and n in SUBSCRIBABLE]
        reply = {"notifications": kept}
        if "remoteControlChangedRequest" in kept:
            reply["canConnect"] = True
            reply["canRemoteControl"] = True
        if "speakerListChanged" in kept:
            reply["speakers"] = []
        return reply

    def request_getSourceList(self, conn, data):
        if "iconSize" not in data:
            return self.failure("Missing icon size.")
        size = data["iconSize"]
        if not self.is_number(size):
            return self.failure("Icon size is not a number: %s" % describe(size))
        if size < 1:
            return self.failure("Invalid icon size: %s" % describe(size))
        error = self.scale_factor_error(data)
        if error:
            return error
        # Every list is empty, and empty lists are left out.
        return {}

    def request_authenticate(self, conn, data):
        if "DACPID" in data:
            return {"DACPSuccess": False}
        return {}

    def speaker_identifier_key(self, conn):
        legacy = conn.major < 2 and conn.minor < 3
        return "identifier" if legacy else "longIdentifier"

    def request_connectToSpeaker(self, conn, data):
        identifier = data.get(self.speaker_identifier_key(conn))
        if identifier is None:
            return self.failure("Missing speaker identifier")
        return self.failure("No speaker was found with the identifier %s" % describe(identifier))

    def request_disconnectSpeaker(self, conn, data):
        if data.get(self.speaker_identifier_key(conn)) is None:
            return self.failure("Missing speaker identifier")
        return {"success": False}

    def request_canConnectToSpeaker(self, conn, data):
        return {"canConnect": False}

    def request_getDACPPort(self, conn, data):
        return {"port": 0}

    def request_remoteCommand(self, conn, data):
        if "commandName" not in data:
            return self.failure("Missing command.")
        command = data["commandName"]
        if command in REMOTE_COMMANDS:
            return {"success": True}
        return self.failure("Unknown remote control command %s" % describe(command))

    def request_getRemoteCommandCapabilities(self, conn, data):
        return {"protocol": {"dacp": {}, "cwr": {"commands": list(REMOTE_COMMANDS)}}}

    def request_selectSource(self, conn, data):
        if "identifier" not in data:
            return self.failure("Missing identifier.")
        identifier = data["identifier"]
        if not isinstance(identifier, str):
            return self.failure("Identifier is not a string: %s" % describe(identifier))
        if "type" not in data:
            return self.failure("Missing type.")
        kind = data["type"]
        if not isinstance(kind, str):
            return self.failure("Type is not a string: %s" % describe(kind))
        if kind not in SOURCE_TYPES:
            return self.failure("Unknown type: %s" % kind)
        return self.failure("Could not find audio source of type '%s' with identifier '%s'"
                            % (kind, identifier))

    def request_setSpeakerVolume(self, conn, data):
        if "longIdentifier" not in data:
            return self.failure("Missing speaker longIdentifier")
        return self.failure("No speaker was found with the longIdentifier %s"
                            % describe(data["longIdentifier"]))

    # -- notifications

    @staticmethod
    def may_notify(conn):
        return conn.major > 1 or conn.minor > 1

    def notify_metadata_changed(self):
        for conn in self.messaging_connections():
            if self.may_notify(conn):
                conn.send_message({"request": "sourceMetadataChanged", "data": {}})

    # -- commands

    def start_command(self, name):
        if name == "quit":
            self.running = False
            return
        self.command_count += 1
        cmd = Command(name, self.command_count, time.monotonic() + self.args.timeout)
        self.command = cmd
        if name in ("notify-flood", "log-flood"):
            cmd.name_finishes_when_drained = True
        if name == "big-title":
            text = ("Ab " * 333_334)[:1_000_000]
            meta = calm_metadata(text)
            meta["artist"] = text
            meta["album"] = text
            self.start_metadata_command(meta)
        elif name == "huge-images":
            meta = calm_metadata("ZZ Huge Images")
            meta["albumArt"] = sparse_png_base64(5000, 1)
            meta["icon"] = sparse_png_base64(5000, 2)
            meta["machineIconAndScreenshot"] = sparse_png_base64(5000, 3)
            self.start_metadata_command(meta)
        elif name == "junk-artwork":
            meta = calm_metadata("ZZ Junk Artwork")
            meta["albumArt"] = base64.b64encode(os.urandom(3_000_000)).decode("ascii")
            self.start_metadata_command(meta)
        elif name.startswith("speakers-"):
            count = self.count_of(name)
            ids = ["ZZ-MANY-%05d" % i for i in range(count)]
            self.added_speakers.extend(ids)
            self.speaker_notice_command([{"changeType": "add", "speakers": [speaker_entry(i) for i in ids]}], [])
        elif name == "speaker-changes":
            ids = ["ZZ-SPK-%03d" % i for i in range(500)]
            notices = []
            if self.added_speakers:
                notices.append({"changeType": "remove", "speakers": [{"longIdentifier": i} for i in self.added_speakers]})
            notices.append({"changeType": "add", "speakers": [speaker_entry(i) for i in ids]})
            self.added_speakers = list(ids)
            self.speaker_notice_command(notices, speaker_change_batches(ids, 20_000))
        elif name.startswith("unanswered-"):
            seconds = self.count_of(name)
            cmd.deadline = time.monotonic() + seconds + self.args.timeout
            cmd.until = time.monotonic() + seconds
            self.muted_until = cmd.until
            self.dropped = 0
            cmd.started = True
        elif name == "big-artwork":
            meta = calm_metadata("ZZ Big Artwork")
            meta["albumArt"] = patterned_png_base64(2048)
            cmd.keep = {"albumArt": meta["albumArt"]}
            self.start_metadata_command(meta)
        elif name.startswith("round-trips-"):
            cmd.count = self.count_of(name)
            cmd.trips = 0
            cmd.deadline = time.monotonic() + 10 * self.args.timeout
            cmd.started = True
            self.metadata = calm_metadata("ZZ Trip 0")
            self.notify_metadata_changed()
        elif name == "stall-intro":
            self.stalling = True
            cmd.started = True
            for conn in list(self.connections):
                self.drop(conn)
        elif name == "log-flood":
            if self.messaging_connections():
                self.start_flood_feeders()
        elif name in ("flood", "notify-flood"):
            # Without a client there is nobody to flood: wait for one.
            if name == "flood":
                self.metadata = calm_metadata("ZZ Flood")
            if self.messaging_connections():
                self.start_flood_feeders()
        else:
            raise UsageError("unknown command: %s" % name)

    @staticmethod
    def count_of(name):
        try:
            return int(name.rsplit("-", 1)[1])
        except ValueError:
            raise UsageError("no count in command: %s" % name)

    def speaker_notice_command(self, notices, changes):
        """Sends the speaker list notices, then the changes (a generator of batches, or a list),
        and finishes once all of it reached the kernel."""
        cmd = self.command
        cmd.started = True
        conns = [c for c in self.messaging_connections() if self.may_notify(c)]
        if not conns:
            self.finish_command()
            return
        for conn in conns:
            for notice in notices:
                conn.send_message({"request": "speakerListChanged", "data": notice})
            self.start_feeder(conn, iter(changes))
        cmd.name_finishes_when_drained = True

    def start_metadata_command(self, meta):
        cmd = self.command
        self.metadata = meta

        def reply_out():
            if self.command is cmd and not cmd.finished:
                self.metadata_watch = None
                self.finish_command()

        self.metadata_watch = reply_out
        cmd.started = True
        self.notify_metadata_changed()

    def start_feeder(self, conn, batches):
        cmd = self.command
        cmd.pending += 1

        def drained():
            if self.command is cmd and not cmd.finished and conn.flooding:
                conn.flooding = False
                cmd.pending -= 1
                cmd.quiet_since = time.monotonic()
                if finishes_when_drained(cmd) and cmd.pending == 0:
                    self.finish_command()

        conn.feeder = batches
        conn.feeder_done = drained
        conn.flooding = True
        self.update_events(conn)

    def start_flood_feeders(self):
        cmd = self.command
        cmd.started = True
        cmd.quiet_since = time.monotonic()
        for conn in self.messaging_connections():
            if self.may_notify(conn):
                if cmd.name == "flood":
                    self.start_feeder(conn, metadata_flood_batches())
                elif cmd.name == "log-flood":
                    self.start_feeder(conn, log_flood_batches())
                else:
                    self.start_feeder(conn, notify_flood_batches())
        if finishes_when_drained(cmd) and cmd.pending == 0:
            self.finish_command()

    def tick(self):
        cmd = self.command
        if cmd is None or cmd.finished:
            return
        now = time.monotonic()
        if cmd.name.startswith("unanswered-"):
            if now >= cmd.until:
                self.muted_until = None
                cmd.flag("dropped=%d" % self.dropped)
                self.finish_command()
                return
            if now >= self.next_toggle:
                # Remote control said to go off and on again: the client asks for the sources anew
                # each time it comes back on, and for the metadata.
                self.next_toggle = now + 0.5
                self.remote_control = not self.remote_control
                for conn in self.messaging_connections():
                    conn.send_message({"request": "remoteControlChangedRequest",
                                       "data": {"canRemoteControl": self.remote_control, "canConnect": True}})
                    conn.send_message({"request": "sourceMetadataChanged", "data": {}})
        if cmd.name == "flood" and cmd.started and cmd.pending == 0 and now - cmd.quiet_since >= 2.0:
            self.finish_command()
            return
        if now >= cmd.deadline:
            cmd.flag("timeout")
            for conn in self.connections:
                conn.feeder = None
                conn.feeder_done = None
                conn.flooding = False
            self.finish_command()

    def finish_command(self):
        cmd = self.command
        if cmd is None or cmd.finished:
            return
        cmd.finished = True
        self.command = None
        self.metadata_watch = None
        self.metadata = calm_metadata("ZZ Marker %d" % cmd.number)
        self.metadata.update(cmd.keep)
        self.notify_metadata_changed()
        words = ["done", cmd.name, str(cmd.number)]
        if cmd.name == "flood":
            words.append("requests=%d" % cmd.requests)
        if cmd.held is not None:
            words.append("held=%.1f" % cmd.held)
        words.extend(cmd.flags)
        sys.stdout.write(" ".join(words) + "\n")
        sys.stdout.flush()

    # -- stdin

    def read_stdin(self):
        data = os.read(0, 65536)
        if not data:
            self.stdin_open = False
            self.selector.unregister(0)
            log("stdin closed")
            self.running = False
            return
        self.stdin_buf += data
        while b"\n" in self.stdin_buf:
            line, self.stdin_buf = self.stdin_buf.split(b"\n", 1)
            line = line.decode("utf-8", "replace").strip()
            if line:
                self.command_queue.append(line)

    # -- main loop

    def run(self):
        port = self.listen()
        self.publish(port)
        log("listening on port %d, published as %r" % (port, self.args.name))
        self.selector.register(0, selectors.EVENT_READ, ("stdin", None))
        while self.running:
            if self.command is None and self.command_queue:
                self.start_command(self.command_queue.popleft())
                continue
            timeout = 0.1 if self.command is not None else 1.0
            for key, events in self.selector.select(timeout):
                kind, obj = key.data if key.data else (None, None)
                if kind == "listen":
                    self.accept(obj)
                elif kind == "stdin":
                    self.read_stdin()
                elif kind == "conn":
                    if obj.closed:
                        continue
                    if events & selectors.EVENT_WRITE:
                        obj.on_writable()
                    if not obj.closed and events & selectors.EVENT_READ:
                        obj.on_readable()
            self.tick()
            self.check_avahi()


def finishes_when_drained(cmd):
    return cmd is not None and cmd.name_finishes_when_drained


def speaker_entry(identifier):
    return {"longIdentifier": identifier, "name": "Room " + identifier[-5:], "type": "airplay",
            "connected": False, "password": False, "volume": 0.5}


def batched(frames):
    """The frames joined into batches of about BATCH_BYTES each, in order."""
    batch = []
    size = 0
    for data in frames:
        batch.append(data)
        size += len(data)
        if size >= BATCH_BYTES:
            yield b"".join(batch)
            batch = []
            size = 0
    if batch:
        yield b"".join(batch)


def speaker_change_batches(ids, count):
    return batched(frame({"request": "speakerVolumeChanged",
                          "data": {"longIdentifier": ids[i % len(ids)], "volume": (i % 97) / 100.0}})
                   for i in range(count))


def log_flood_batches(count=100_000):
    """Messages a client can only log and drop: unknown requests without an id, and replies to
    requests it never sent."""
    kinds = (frame({"request": "zzNoSuchRequest", "data": {}}),
             frame({"replyID": "999999999", "data": {}}))
    per_batch = max(1, BATCH_BYTES // len(kinds[0]))
    left = count
    while left > 0:
        n = min(per_batch, left)
        left -= n
        yield b"".join(kinds[i % 2] for i in range(n))


def patterned_png_base64(side):
    """A side x side RGB PNG of a pattern that deflates well (under 2 MB of Base64) but that a
    PNG encoder still has to work through pixel by pixel."""
    def chunk(kind, payload):
        return (struct.pack(">I", len(payload)) + kind + payload
                + struct.pack(">I", zlib.crc32(kind + payload) & 0xFFFFFFFF))

    compressor = zlib.compressobj(6)
    parts = []
    # Sub filter: a steady gradient is all small differences. Bands of eight rows differ.
    rows = [b"\x01" + bytes([1, band, 0]) * side for band in (0, 1)]
    for y in range(side):
        parts.append(compressor.compress(rows[(y >> 3) & 1]))
    parts.append(compressor.flush())
    ihdr = struct.pack(">IIBBBBB", side, side, 8, 2, 0, 0, 0)
    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", b"".join(parts))
           + chunk(b"IEND", b""))
    return base64.b64encode(png).decode("ascii")


def metadata_flood_batches(count=100_000):
    one = frame({"request": "sourceMetadataChanged", "data": {}})
    per_batch = max(1, BATCH_BYTES // len(one))
    left = count
    while left > 0:
        n = min(per_batch, left)
        left -= n
        yield one * n


def notify_flood_batches(count=100_000):
    name = ("Nobody " * 143)[:1000]

    def notices():
        for i in range(count):
            ident = "ZZ-NO-SUCH-SPEAKER-%06d" % i
            yield frame({"request": "speakerVolumeChanged",
                         "data": {"longIdentifier": ident, "volume": (i % 101) / 100.0}})
            yield frame({"request": "speakerNameChanged",
                         "data": {"longIdentifier": ident, "name": name}})
    return batched(notices())


def main():
    parser = argparse.ArgumentParser(description="Hostile Dodovevazu sender peer.")
    parser.add_argument("--name", required=True, help="service instance name to publish")
    parser.add_argument("--port", type=int, default=0, help="TCP port (0: any free port)")
    parser.add_argument("--host", default="0.0.0.0", help="address to listen on")
    parser.add_argument("--timeout", type=float, default=60.0,
                        help="longest a command waits for the client, in seconds")
    parser.add_argument("--title", default="ZZ Calm 0", help="the title played before any command")
    args = parser.parse_args()

    peer = Peer(args)

    def on_signal(signum, _frame):
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGPIPE, signal.SIG_IGN)
    status = 0
    try:
        peer.run()
    except ProtocolError as error:
        log("protocol error from client: %s" % error)
        status = 3
    except UsageError as error:
        log(str(error))
        status = 2
    finally:
        peer.cleanup()
    return status


if __name__ == "__main__":
    sys.exit(main())
