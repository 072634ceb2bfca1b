#!/usr/bin/env python3
"""A client of the sending application's Dodovevazu remote-control server, written from the
protocol's description alone (wire format, vocabulary, the server's requests and notifications).

The server under test serves a fixture of speakers:
  "Kitchen"  airplay, longIdentifier "kitchen-lid", MAC "AA:BB:CC:00:00:01", found at 127.0.0.2
  "Den"      airplay, longIdentifier "den-lid",     MAC "AA:BB:CC:00:00:02", found at 127.0.0.3
  "Group" (group), "Blue" (bluetooth), "Cast" (chromecast), "Local" (local)
and now-playing data: title "Song A", artist "Artist A", album "Album A", album art a 40x20 PNG.
Its DACP identifier is given with --dacp-id.

The fixture changes (or looks at) its side when told: this client writes "CTL <command>" on its
standard output and waits for "DONE" on its standard input ("NOT <reason>" when it could not).

The scenario "running" drives the running application instead of a fixture: it finds the server
through DNS-SD by the title playing (--title), lists the receiver named --speaker among its
speakers, connects it, sets its volume and reads the title with its artwork.

Usage: dodovevazu_remote_client.py --port P --dacp-id ID --scenario table|ownhost|sleep|txt
       dodovevazu_remote_client.py --scenario running --speaker NAME --title TITLE
Prints PASS or FAIL lines; exits 0 when all passed.
"""

import argparse
import base64
import json
import socket
import struct
import subprocess
import sys
import time

PROTOCOL = b"com.rizudoza.protocol.dodovevazuremote\n"
FAILURES = []


def check(condition, what):
    print(("PASS " if condition else "FAIL ") + what, flush=True)
    if not condition:
        FAILURES.append(what)


def ask(command):
    print("CTL " + command, flush=True)
    return sys.stdin.readline().strip()


def ctl(command):
    answer = ask(command)
    if answer != "DONE":
        raise RuntimeError("fixture did not do " + command + ": " + answer)


class Closed(Exception):
    pass


class Client:
    def __init__(self, port, major, minor, host="127.0.0.1", source=None, family=socket.AF_INET):
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.settimeout(10)
        if source:
            self.sock.bind((source, 0))
        self.sock.connect((host, port))
        self.buffer = b""
        self.next_id = 1
        self.notifications = []
        self.sock.sendall(PROTOCOL + b"majorversion=%d,minorversion=%d\n" % (major, minor))

    def _fill(self):
        chunk = self.sock.recv(1 << 20)
        if not chunk:
            raise Closed()
        self.buffer += chunk

    def line(self):
        while b"\n" not in self.buffer:
            self._fill()
        end = self.buffer.index(b"\n") + 1
        line, self.buffer = self.buffer[:end], self.buffer[end:]
        return line

    def handshake(self):
        if self.line() != PROTOCOL:
            raise RuntimeError("bad protocol line")
        version = self.line()
        if not version.startswith(b"majorversion="):
            raise RuntimeError("bad version line")
        self.sock.sendall(b"OK\n")
        answer = self.line()
        if answer != b"OK\n":
            raise RuntimeError("refused: %r" % answer)

    def send(self, message):
        body = json.dumps(message).encode()
        self.sock.sendall(str(len(body)).encode() + b";" + body)

    def frame(self):
        while b";" not in self.buffer[:9]:
            self._fill()
        prefix, rest = self.buffer.split(b";", 1)
        length = int(prefix)
        while len(rest) < length:
            self._fill()
            prefix, rest = self.buffer.split(b";", 1)
        self.buffer = rest[length:]
        return json.loads(rest[:length])

    def request(self, name, data=None, raw=None):
        """Sends a request and answers its reply; notifications that come first are kept."""
        request_id = str(self.next_id)
        self.next_id += 1
        message = raw if raw is not None else {"request": name, "requestID": request_id}
        if raw is None and data is not None:
            message["data"] = data
        self.send(message)
        while True:
            received = self.frame()
            if "replyID" in received:
                if received["replyID"] != request_id:
                    raise RuntimeError("reply for %r, expected %s" % (received, request_id))
                return received
            self.notifications.append(received)

    def sync(self):
        """Everything the server sent before this point: a request's reply comes after it."""
        self.request("getDACPPort")
        taken, self.notifications = self.notifications, []
        return taken

    def closes_within(self, seconds):
        self.sock.settimeout(seconds)
        try:
            while True:
                self._fill()
        except Closed:
            return True
        except socket.timeout:
            return False


def png_size(text):
    data = base64.b64decode(text)
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    return struct.unpack(">II", data[16:24])


def names(notifications):
    return [n.get("request") for n in notifications]


SUBSCRIBABLE = ["remoteControlChangedRequest", "speakerConnectedChanged", "speakerListChanged",
                "speakerNameChanged", "speakerPasswordChanged", "speakerVolumeChanged"]


def table(port, dacp_id):
    for major, minor in [(1, 1), (1, 2), (1, 3), (1, 4), (2, 1)]:
        v = "%d.%d" % (major, minor)
        legacy = major < 2 and minor < 3
        typed = minor >= 4 or major >= 2
        all_notifications = major > 1 or minor > 1
        ctl("reset")
        c = Client(port, major, minor)
        c.handshake()

        # Messages the server drops without a word; the next reply is for the next request.
        for dropped in [{"replyID": "77"}, {"request": 5, "requestID": "1"}, {"request": "getDACPPort"},
                        {"request": "getDACPPort", "requestID": 9}, {"request": "getDACPPort", "requestID": "8", "data": [1]}]:
            c.send(dropped)
        reply = c.request("getDACPPort")
        check(reply["data"] == {"port": 0} and c.notifications == [], v + " malformed messages get no reply")

        for unknown in ["bogus", "speakerStateChanged", "speakerZeroconfRemoved", "GETDACPPORT"]:
            reply = c.request(unknown, {})
            check(reply.get("errorCode") == 404 and "data" not in reply, v + " unknown request %s refused with 404" % unknown)

        check(c.request("authenticate", {"DACPID": dacp_id})["data"] == {"DACPSuccess": True}, v + " authenticate with our DACP id")
        check(c.request("authenticate", {"DACPID": "0000000000000000"})["data"] == {"DACPSuccess": False}, v + " authenticate with another id")
        check(c.request("authenticate", {"DACPID": 7})["data"] == {"DACPSuccess": False}, v + " authenticate with a number")
        check(c.request("authenticate")["data"] == {}, v + " authenticate without id")

        caps = c.request("getRemoteCommandCapabilities")["data"]
        check(caps == {"protocol": {"dacp": {}, "cwr": {"commands": ["PlayPause", "NextTrack", "PreviousTrack"]}}},
              v + " remote command capabilities")

        check(c.request("canConnectToSpeaker", {"identifier": "AA:BB:CC:00:00:01"})["data"] == {"canConnect": True}, v + " can connect to Kitchen")
        check(c.request("canConnectToSpeaker", {"identifier": "kitchen-lid"})["data"] == {"canConnect": False}, v + " canConnect takes MAC addresses only")

        sub = c.request("subscribe", {"notifications": ["speakerNameChanged", "bogus", 3] + SUBSCRIBABLE})["data"]
        check(sub["notifications"] == ["speakerNameChanged", "remoteControlChangedRequest", "speakerConnectedChanged",
                                       "speakerListChanged", "speakerPasswordChanged", "speakerVolumeChanged"], v + " subscription names kept in order")
        check(sub.get("canConnect") is True and sub.get("canRemoteControl") is True, v + " subscription tells the flags")
        types = sorted(s["type"] for s in sub["speakers"])
        expected = ["airplay", "airplay", "airplay", "local"] + (["bluetooth", "chromecast", "group"] if typed else [])
        check(types == sorted(expected), v + " speaker records by version: %s" % types)
        kitchen = [s for s in sub["speakers"] if s["longIdentifier"] == "kitchen-lid"][0]
        check(kitchen == {"longIdentifier": "kitchen-lid", "name": "Kitchen", "type": "airplay", "connected": False,
                          "password": True, "volume": 0.5}, v + " speaker record fields")
        # Subscribing again replaces: one notification per change, not two.
        c.request("subscribe", {"notifications": SUBSCRIBABLE})
        c.sync()

        ident = {"identifier": "AA:BB:CC:00:00:01"} if legacy else {"longIdentifier": "kitchen-lid"}
        reply = c.request("connectToSpeaker", dict(ident, authToken="tok"))
        check(reply["data"] == {"success": True}, v + " connect Kitchen: %s" % reply["data"])
        states = [n for n in c.sync() if n.get("request") == "speakerConnectedChanged"]
        if all_notifications:
            check(states and states[-1]["data"] == {"longIdentifier": "kitchen-lid", "connected": True}, v + " connected change told")
        else:
            check(states == [], v + " 1.1 gets no speakerConnectedChanged")
        reply = c.request("connectToSpeaker", {"longIdentifier" if not legacy else "identifier": "nope"})
        check(reply["data"] == {"success": False, "errorMessage": "No speaker was found with the identifier nope"}, v + " connect unknown speaker")
        check(c.request("connectToSpeaker", {})["data"] == {"success": False, "errorMessage": "Missing speaker identifier"}, v + " connect without identifier")
        check(c.request("disconnectSpeaker", {"longIdentifier" if not legacy else "identifier": "nope"})["data"] == {"success": False}, v + " disconnect unknown speaker")

        reply = c.request("setSpeakerVolume", {"longIdentifier": "kitchen-lid", "volume": 0.25})
        check(reply["data"] == {"success": True}, v + " set volume")
        vols = [n for n in c.sync() if n.get("request") == "speakerVolumeChanged"]
        check((len(vols) == 1 and vols[0]["data"] == {"longIdentifier": "kitchen-lid", "volume": 0.25}) if all_notifications else vols == [],
              v + " volume change told once")
        check(c.request("setSpeakerVolume", {"longIdentifier": "kitchen-lid", "volume": "loud"})["data"] ==
              {"success": False, "errorMessage": "Invalid volume value: loud"}, v + " volume that is no number")
        check(c.request("setSpeakerVolume", {"volume": 1})["data"] == {"success": False, "errorMessage": "Missing speaker longIdentifier"}, v + " volume without speaker")

        reply = c.request("disconnectSpeaker", ident)
        check(reply["data"] == {"success": True}, v + " disconnect Kitchen")
        reply = c.request("connectToSpeaker", {"longIdentifier" if not legacy else "identifier": "broken-lid" if not legacy else "AA:BB:CC:00:00:09"})
        check(reply["data"].get("success") is False and reply["data"].get("errorMessage") == "The speaker refused the connection.",
              v + " a speaker's failure is told: %s" % reply["data"])

        md = c.request("getSourceMetadata", {"requestedData": {"title": 1, "artist": 1, "album": 1, "albumArt": 4096, "nosuch": 1,
                                                                 "icon": 0, "remoteControlAvailable": 1, "trackMetadataAvailable": 1},
                                             "scaleFactor": 3})["data"]["metadata"]
        check(md.get("title") == "Song A" and md.get("artist") == "Artist A" and md.get("album") == "Album A", v + " now-playing texts")
        check(png_size(md.get("albumArt", "")) == (1024, 1024), v + " album art capped at 512 points at scale 2")
        check("nosuch" not in md and "icon" not in md, v + " unknown keys and sizes below 1 left out")
        check(md.get("remoteControlAvailable") is False and md.get("trackMetadataAvailable") is True, v + " availability flags")
        check(c.request("getSourceMetadata", {"scaleFactor": "x"})["data"] == {"success": False, "errorMessage": "Scale factor is not a number: x"}, v + " scale not a number")
        check(c.request("getSourceMetadata", {"scaleFactor": 0.5})["data"] == {"success": False, "errorMessage": "Invalid scale factor: 0.5"}, v + " scale below 1")
        check(c.request("getSourceMetadata", {"requestedData": [1]})["data"] == {"metadata": {}}, v + " requestedData not a dictionary")

        lst = c.request("getSourceList", {"iconSize": 4096, "scaleFactor": 3})["data"]
        system = lst.get("systemAudio", [])
        check(len(system) >= 1 and system[0]["identifier"] == "com.rizudoza.source.systemaudio", v + " system audio listed first")
        check(all(e["identifier"].startswith("specialApplications$") for e in system[1:]), v + " special sources listed by name")
        check(all(png_size(e["icon"]) == (1024, 1024) for e in system if "icon" in e), v + " source icons capped")
        check(c.request("getSourceList", {})["data"] == {"success": False, "errorMessage": "Missing icon size."}, v + " source list without icon size")
        check(c.request("getSourceList", {"iconSize": "big"})["data"] == {"success": False, "errorMessage": "Icon size is not a number: big"}, v + " icon size not a number")
        check(c.request("getSourceList", {"iconSize": 0})["data"] == {"success": False, "errorMessage": "Invalid icon size: 0"}, v + " icon size below 1")

        check(c.request("selectSource", {"identifier": "com.rizudoza.source.systemaudio", "type": "systemAudio"})["data"] == {"success": True}, v + " select system audio")
        check(c.request("selectSource", {"identifier": "mic-1", "type": "audioDevices"})["data"].get("success") is False, v + " input device refused")
        check(c.request("selectSource", {"identifier": "x", "type": "runningApplications"})["data"] == {"success": False, "errorMessage": "Unknown type: runningApplications"}, v + " unknown source type")
        check(c.request("selectSource", {"identifier": "x", "type": "recentApplications"})["data"] ==
              {"success": False, "errorMessage": "Could not find audio source of type 'recentApplications' with identifier 'x'"}, v + " unknown source")

        check(c.request("remoteCommand", {"commandName": "Stop"})["data"] == {"success": False, "errorMessage": "Unknown remote control command Stop"}, v + " unknown command")
        check(c.request("remoteCommand", {})["data"] == {"success": False, "errorMessage": "Missing command."}, v + " missing command")
        check(c.request("remoteCommand", {"commandName": "PlayPause"})["data"].get("success") is False, v + " a command nothing runs fails")

        # Changes on the server's side.
        c.sync()
        ctl("rename kitchen-lid Cuisine")
        got = c.sync()
        check(names(got) == (["speakerNameChanged"] if all_notifications else []), v + " rename told: %s" % names(got))
        ctl("add Porch")
        got = c.sync()
        if legacy:
            check(got == ([{"request": "speakerStateChanged", "data": {"identifiers": ["AA:BB:CC:00:00:05"]}}]), v + " legacy add as speakerStateChanged: %s" % got)
        else:
            check(len(got) == 1 and got[0]["data"]["changeType"] == "add" and got[0]["data"]["speakers"][0]["name"] == "Porch", v + " add told")
        ctl("remove porch-lid")
        got = c.sync()
        if not legacy:
            check(got == [{"request": "speakerListChanged", "data": {"changeType": "remove", "speakers": [{"longIdentifier": "porch-lid"}]}}], v + " remove told")
        ctl("metadata")
        got = c.sync()
        check(got == ([{"request": "sourceMetadataChanged", "data": {}}] if all_notifications else []), v + " metadata change told: %s" % got)
        ctl("remote 0")
        got = c.sync()
        check(got == ([] if legacy else [{"request": "remoteControlChangedRequest", "data": {"canRemoteControl": False, "canConnect": True}}]), v + " remote control off told: %s" % got)
        check(c.request("setSpeakerVolume", {"longIdentifier": "kitchen-lid", "volume": 0.5})["data"] == {"success": False, "errorMessage": "Remote control is disabled."}, v + " volume refused without remote control")
        check(c.request("connectToSpeaker", {"longIdentifier" if not legacy else "identifier": "den-lid" if not legacy else "AA:BB:CC:00:00:02"})["data"] ==
              {"success": False, "errorMessage": "Remote control is disabled"}, v + " connect refused without remote control")
        ctl("reverse 0")
        got = c.sync()
        if legacy:
            check(len(got) == 1 and got[0]["request"] == "speakerStateChanged" and "AA:BB:CC:00:00:01" in got[0]["data"]["identifiers"], v + " legacy reverse connect change")
        else:
            check(got == [{"request": "remoteControlChangedRequest", "data": {"canRemoteControl": False, "canConnect": False}}], v + " reverse connect off told")
        check(c.request("getSourceMetadata", {"requestedData": {"title": 1}})["data"].get("success") is False, v + " metadata refused without reverse connect")
        check(c.request("getSourceList", {"iconSize": 16})["data"].get("success") is False, v + " source list refused without reverse connect")
        check(c.request("canConnectToSpeaker", {"identifier": "AA:BB:CC:00:00:01"})["data"] == {"canConnect": False}, v + " cannot connect without reverse connect")
        c.sock.close()

    # A peer that announces minor version 0 is refused at the handshake.
    c = Client(port, 2, 0)
    try:
        c.handshake()
        c.request("getDACPPort")
        check(False, "2.0 refused at the handshake")
    except (Closed, RuntimeError, ConnectionResetError):
        check(True, "2.0 refused at the handshake")


def ownhost(port):
    ctl("reset")
    ctl("remote 0")
    for source, speaker, allowed in [("127.0.0.2", "kitchen-lid", True), ("127.0.0.2", "den-lid", False),
                                     ("127.0.0.3", "den-lid", True), ("127.0.0.3", "kitchen-lid", False)]:
        c = Client(port, 1, 4, source=source)
        c.handshake()
        reply = c.request("connectToSpeaker", {"longIdentifier": speaker})["data"]
        want = {"success": True} if allowed else {"success": False, "errorMessage": "Remote control is disabled"}
        check(reply == want, "from %s connect %s: %s" % (source, speaker, reply))
        c.request("disconnectSpeaker", {"longIdentifier": speaker})
        c.sock.close()
    c6 = Client(port, 1, 4, host="::1", family=socket.AF_INET6)
    c6.handshake()
    check(c6.request("getDACPPort")["data"] == {"port": 0}, "IPv6 on the same port")
    check(c6.request("connectToSpeaker", {"longIdentifier": "kitchen-lid"})["data"] ==
          {"success": False, "errorMessage": "Remote control is disabled"}, "IPv6 peer is not the speaker's host")
    c6.sock.close()


def sleep_wake(port):
    ctl("reset")
    c = Client(port, 1, 4)
    c.handshake()
    c.request("getDACPPort")
    ctl("sleep")
    check(c.closes_within(5), "sleep closes the clients")
    ctl("wake")
    c = Client(port, 1, 4)
    c.handshake()
    check(c.request("getDACPPort")["data"] == {"port": 0}, "the same port serves after wake")


def resolved():
    """The resolved records of the service: (protocol, address, port, TXT) each."""
    # Resolving waits on every record the daemon holds; a busy machine has taken over 20 s.
    out = subprocess.run(["avahi-browse", "-rtp", "_dodovevazurem._tcp"], capture_output=True, text=True, timeout=90).stdout
    records = []
    for line in out.splitlines():
        fields = line.split(";")
        if fields[0] == "=" and len(fields) >= 10:
            records.append((fields[2], fields[7], int(fields[8]), fields[9]))
    return records


def browse(port=None):
    """The TXT records published; with a port, only those of the server on it (a program running
    beside the test publishes its own)."""
    return [record[3] for record in resolved() if port is None or record[2] == port]


def txt(port):
    ctl("reset")

    def wait_for(predicate):
        deadline = time.time() + 15
        records = []
        while time.time() < deadline:
            records = browse(port)
            if records and predicate(records[0]):
                return records[0]
            time.sleep(0.3)
        return records[0] if records else ""
    on = wait_for(lambda r: '"nowplaying-title=Song A"' in r)
    check('"nowplaying-title=Song A"' in on and '"nowplaying-artist=Artist A"' in on and "instance-identifier=" in on,
          "TXT with reverse connect on: " + on)
    ctl("reverse 0")
    off = wait_for(lambda r: "nowplaying" not in r)
    check("nowplaying" not in off and "instance-identifier=" in off, "TXT with reverse connect off: " + off)


def running(speaker_name, title):
    # The server whose TXT record tells the title playing, at the address it resolves to: the
    # daemon can resolve a record found over IPv4 to the host's IPv6 address, and the server
    # answers on both.
    # With a whole suite running beside it, the daemon has once published nothing this client
    # could resolve within half a minute.
    deadline = time.time() + 60
    found = None
    while time.time() < deadline and not found:
        found = next((r for r in resolved() if '"nowplaying-title=%s"' % title in r[3]), None)
        if not found:
            time.sleep(0.5)
    if not found:
        # What the daemon holds without resolving: tells a record never published from one that
        # would not resolve.
        held = subprocess.run(["avahi-browse", "-atp"], capture_output=True, text=True, timeout=90).stdout
        check(False, "the server is published with the title playing: %s; the daemon holds:\n%s" % (resolved(), held))
        return
    family = socket.AF_INET6 if ":" in found[1] else socket.AF_INET
    c = Client(found[2], 2, 1, host=found[1], family=family)
    c.handshake()

    # The receiver among the speakers: the application finds it a moment after it starts.
    wanted = ["remoteControlChangedRequest", "speakerConnectedChanged", "speakerVolumeChanged", "speakerListChanged"]
    speaker = None
    deadline = time.time() + 30
    while time.time() < deadline and not speaker:
        sub = c.request("subscribe", {"notifications": wanted})["data"]
        speaker = next((s for s in sub.get("speakers", []) if s.get("name") == speaker_name), None)
        if not speaker:
            time.sleep(0.5)
    check(speaker is not None and speaker["type"] == "airplay" and speaker["connected"] is False,
          "the receiver is listed as an AirPlay speaker, not connected: %s" % (speaker,))
    check(sub.get("canConnect") is True and sub.get("canRemoteControl") is True, "the application allows remote control")
    if not speaker:
        return
    lid = speaker["longIdentifier"]

    reply = c.request("connectToSpeaker", {"longIdentifier": lid})
    check(reply["data"] == {"success": True}, "connect the receiver: %s" % reply["data"])
    # sync() answers every notification kept so far: the list kept must not be added again.
    told = [n["data"] for n in c.sync() if n.get("request") == "speakerConnectedChanged"]
    # One session: connecting, then connected, and nothing that takes it back.
    check([t["connected"] for t in told if t["longIdentifier"] == lid] == [False, True],
          "its connection is told once, connecting then connected: %s" % told)
    answer = ask("connected " + lid)
    check(answer == "DONE", "the application transmits to the receiver: " + answer)

    reply = c.request("setSpeakerVolume", {"longIdentifier": lid, "volume": 0.6})
    check(reply["data"] == {"success": True}, "set the receiver's volume: %s" % reply["data"])
    told = [n["data"] for n in c.sync() if n.get("request") == "speakerVolumeChanged"]
    check(told and abs(told[-1]["volume"] - 0.6) < 1e-6 and told[-1]["longIdentifier"] == lid, "the volume change is told: %s" % told)
    answer = ask("volume -12")
    check(answer == "DONE", "the receiver got the volume: " + answer)

    # The title and artwork the player publishes, at 64 points on a scale-2 screen.
    metadata = {}
    deadline = time.time() + 20
    while time.time() < deadline:
        metadata = c.request("getSourceMetadata", {"requestedData": {"title": 1, "albumArt": 64}, "scaleFactor": 2})["data"].get("metadata", {})
        if metadata.get("title") == title and "albumArt" in metadata:
            break
        time.sleep(0.5)
    check(metadata.get("title") == title, "the title playing: %r" % metadata.get("title"))
    check(png_size(metadata.get("albumArt", "")) == (128, 128), "the artwork as a 128x128 PNG: %s" % (png_size(metadata.get("albumArt", "")),))
    if "albumArt" in metadata:
        answer = ask("artwork " + metadata["albumArt"])
        check(answer == "DONE", "the artwork is the player's cover: " + answer)

    c.sync()
    reply = c.request("disconnectSpeaker", {"longIdentifier": lid})
    check(reply["data"] == {"success": True}, "disconnect the receiver: %s" % reply["data"])
    told = [n["data"]["connected"] for n in c.sync()
            if n.get("request") == "speakerConnectedChanged" and n["data"]["longIdentifier"] == lid]
    # Disconnecting, then idle: never connected again on the way.
    check(told == [False, False], "its disconnection is told, disconnecting then idle: %s" % told)
    c.sock.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--dacp-id", default="")
    parser.add_argument("--scenario", required=True)
    parser.add_argument("--speaker", default="")
    parser.add_argument("--title", default="")
    options = parser.parse_args()
    try:
        {"table": lambda: table(options.port, options.dacp_id), "ownhost": lambda: ownhost(options.port),
         "sleep": lambda: sleep_wake(options.port), "txt": lambda: txt(options.port),
         "running": lambda: running(options.speaker, options.title)}[options.scenario]()
    except Exception as error:  # a crash is a failure, with its reason
        check(False, "scenario stopped: %r" % (error,))
    print("END", flush=True)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
