#!/usr/bin/python3
"""A small AirPlay 2 receiver for tests, written from the protocol's public descriptions.

It answers one sender on loopback: GET /info, transient and normal pair-setup (SRP-6a over the
3072-bit group of RFC 5054 with SHA-512, user "Pair-Setup"), PIN start, pair-verify, then the
encrypted control channel (ChaCha20-Poly1305 frames keyed by HKDF-SHA512 "Control-Salt"), the
session and stream SETUP property lists, the event port, /feedback, timing, and sealed realtime
RTP audio, which it opens and decodes (ALAC) to a file of 16-bit little-endian stereo samples.
Like a real receiver it keeps time with the sender: NTP-style timing requests to the timing port
the session SETUP names, and the sender's sync packets, which map RTP time to the sender's clock.
From them it works out when each decoded packet is to play on its own clock (CLOCK_REALTIME, as
time.time() reads it) and writes those times beside the audio (see PlayClock).

With --airplay1 it is an AirPlay 1 receiver instead: PIN pairing (/pair-pin-start, /pair-setup-pin,
/pair-verify) or /auth-setup, then a plain AirPlay 1 session whose ALAC audio it decodes the same
way.

Faults can be injected to see the sender's errors (see --inject), and any step can be left
unanswered (see --stall). It reports what happens as JSON lines on standard output and ends when
its standard input closes. Lines on standard input change it while it runs: "forget-pairings"
forgets every lasting pairing (as a receiver whose owner removed them), "status-flags N" changes
the flags /info reports, "inject NAME" adds a fault.
"""

import argparse
import array
import hashlib
import json
import os
import plistlib
import secrets
import socket
import struct
import sys
import threading
import time

import av
from cryptography.exceptions import InvalidSignature, InvalidTag
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

# The 3072-bit group of RFC 5054, generator 5.
N = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF05"
    "98DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB"
    "9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF695581718"
    "3995497CEA956AE515D2261898FA051015728E5A8AAAC42DAD33170D04507A33"
    "A85521ABDF1CBA64ECFB850458DBEF0A8AEA71575D060C7DB3970F85A6E1E4C7"
    "ABF5AE8CDB0933D71E8C94E04A25619DCEE3D2261AD2EE6BF12FFA06D98A0864"
    "D87602733EC86A64521F2B18177B200CBBE117577A615D6C770988C0BAD946E2"
    "08E24FA074E5AB3143DB5BFCE0FD108E4B82D120A93AD2CAFFFFFFFFFFFFFFFF"
    , 16)
G = 5
N_BYTES = 384
TRANSIENT_CODE = "3939"

INJECTIONS = {
    "info-403": "GET /info is refused with 403",
    "refuse-transient": "transient pair-setup M1 is answered 470",
    "setup-error": "pair-setup M2 carries error record 3 with a retry delay of 300 s",
    "wrong-proof": "pair-setup M4 carries a proof with one byte changed",
    "cut-proof": "pair-setup M4 carries only the first half of the proof",
    "empty-proof": "pair-setup M4 carries an empty proof",
    "setup-bad-signature": "pair-setup M6 presents a long-term key other than the one that signed it",
    "bad-tag": "the first encrypted reply has one bit of its tag flipped",
    "refuse-setup": "SETUP is answered 500",
    "verify-other-id": "pair-verify M2 names another identifier",
    "ap1-bad-signature": "AirPlay 1 mode: the pair-verify signature is made with another key",
    "info-not-plist": "GET /info answers a body that is no property list",
    "stream-no-control-port": "the stream SETUP reply has a dataPort but no controlPort",
}

# Steps that --stall leaves unanswered: the request is read, no reply ever comes, the connection
# stays open.
STALLS = ("info", "pair-setup-M1", "pair-setup-M3", "pair-setup-M5", "pair-verify-M1", "pair-verify-M3",
          "pair-pin-start", "setup-session", "record", "setup-stream",
          # AirPlay 1 mode
          "pair-setup-pin-1", "pair-setup-pin-2", "pair-setup-pin-3", "pair-verify-1", "pair-verify-2", "auth-setup")

out_lock = threading.Lock()


def report(event, **fields):
    with out_lock:
        sys.stdout.write(json.dumps(dict(event=event, **fields)) + "\n")
        sys.stdout.flush()


# ---- TLV8 -------------------------------------------------------------------------------------

def tlv_encode(*records):
    out = bytearray()
    for kind, value in records:
        if isinstance(value, int):
            value = bytes([value])
        if not value:
            out += bytes([kind, 0])
        for i in range(0, len(value), 255):
            chunk = value[i:i + 255]
            out += bytes([kind, len(chunk)]) + chunk
    return bytes(out)


def tlv_decode(data):
    records = {}
    i = 0
    last = None
    while i < len(data):
        if i + 2 > len(data) or i + 2 + data[i + 1] > len(data):
            raise ValueError("malformed TLV8")
        kind, length = data[i], data[i + 1]
        value = data[i + 2:i + 2 + length]
        if kind == last and kind in records and last_length == 255:
            records[kind] += value
        else:
            records.setdefault(kind, value)
        last, last_length = kind, length
        i += 2 + length
    return records


def dmap_items(body):
    """Title, artist and album of a DMAP listing item (mlit holding minm, asar, asal)."""
    names = {b"minm": "title", b"asar": "artist", b"asal": "album"}
    found = {}

    def walk(data):
        i = 0
        while i + 8 <= len(data):
            code, length = data[i:i + 4], struct.unpack(">I", data[i + 4:i + 8])[0]
            value = data[i + 8:i + 8 + length]
            if code == b"mlit":
                walk(value)
            elif code in names:
                found[names[code]] = value.decode("utf-8", "replace")
            i += 8 + length

    walk(body)
    return found


# ---- crypto helpers ---------------------------------------------------------------------------

def H(*parts):
    return hashlib.sha512(b"".join(parts)).digest()


def to_bytes(n, length=None):
    if length is None:
        length = max(1, (n.bit_length() + 7) // 8)
    return n.to_bytes(length, "big")


def from_bytes(b):
    return int.from_bytes(b, "big")


def hkdf(key, salt, info, length=32):
    return HKDF(algorithm=hashes.SHA512(), length=length, salt=salt.encode(), info=info.encode()).derive(key)


def raw_public(key):
    if hasattr(key, "public_key"):
        key = key.public_key()
    return key.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def seal(key, nonce_name, plaintext):
    return ChaCha20Poly1305(key).encrypt(b"\0\0\0\0" + nonce_name, plaintext, None)


def open_sealed(key, nonce_name, sealed):
    return ChaCha20Poly1305(key).decrypt(b"\0\0\0\0" + nonce_name, sealed, None)


class SRPServer:
    """The receiver's side of SRP-6a: hashes A and B as they travel, pads S for K. By default the
    AirPlay 2 form (3072-bit group, SHA-512, user "Pair-Setup", K = H(S)); AirPlay 1 passes its own
    group, hash, user and key."""

    def __init__(self, password, user=b"Pair-Setup", group=None, hash_function=None, session_key=None):
        self.N, self.G, self.n_bytes = group or (N, G, N_BYTES)
        self.H = hash_function or H
        self.session_key = session_key or (lambda S: self.H(S))
        self.user = user
        self.salt = secrets.token_bytes(16)
        x = from_bytes(self.H(self.salt, self.H(user + b":" + password.encode())))
        self.v = pow(self.G, x, self.N)
        k = from_bytes(self.H(to_bytes(self.N, self.n_bytes), to_bytes(self.G, self.n_bytes)))
        self.b = from_bytes(secrets.token_bytes(32))
        self.B = to_bytes((k * self.v + pow(self.G, self.b, self.N)) % self.N, self.n_bytes)
        self.K = None

    def check(self, A_bytes, M1):
        A = from_bytes(A_bytes)
        if A % self.N == 0:
            return None
        u = from_bytes(self.H(to_bytes(A, self.n_bytes), self.B))
        S = pow(A * pow(self.v, u, self.N) % self.N, self.b, self.N)
        K = self.session_key(to_bytes(S, self.n_bytes))
        hn = self.H(to_bytes(self.N, self.n_bytes))
        hg = self.H(to_bytes(self.G))
        expected = self.H(bytes(a ^ b for a, b in zip(hn, hg)), self.H(self.user), self.salt, A_bytes, self.B, K)
        if not secrets.compare_digest(expected, M1):
            return None
        self.K = K
        return self.H(A_bytes, M1, K)


# ---- the encrypted control channel ------------------------------------------------------------

class Channel:
    """Frames of up to 1024 plaintext bytes: length (2, little-endian, also the associated data),
    cipher text, tag; the nonce is four zero bytes and the direction's frame counter."""

    def __init__(self, shared_key, flip_first_tag=False):
        self.read_key = hkdf(shared_key, "Control-Salt", "Control-Write-Encryption-Key")
        self.write_key = hkdf(shared_key, "Control-Salt", "Control-Read-Encryption-Key")
        self.read_count = 0
        self.write_count = 0
        self.pending = b""
        self.flip_first_tag = flip_first_tag

    @staticmethod
    def nonce(count):
        return b"\0\0\0\0" + struct.pack("<Q", count)

    def encrypt(self, data):
        out = bytearray()
        for i in range(0, len(data), 1024):
            chunk = data[i:i + 1024]
            aad = struct.pack("<H", len(chunk))
            sealed = bytearray(ChaCha20Poly1305(self.write_key).encrypt(self.nonce(self.write_count), chunk, aad))
            if self.flip_first_tag:
                sealed[-1] ^= 0x01
                self.flip_first_tag = False
            out += aad + sealed
            self.write_count += 1
        return bytes(out)

    def decrypt(self, data):
        self.pending += data
        out = bytearray()
        while len(self.pending) >= 2:
            n = struct.unpack("<H", self.pending[:2])[0]
            if len(self.pending) < n + 18:
                break
            frame = self.pending[2:n + 18]
            out += ChaCha20Poly1305(self.read_key).decrypt(self.nonce(self.read_count), frame, self.pending[:2])
            self.read_count += 1
            self.pending = self.pending[n + 18:]
        return bytes(out)


# ---- audio ------------------------------------------------------------------------------------

def alac_cookie(frames_per_packet, sample_rate=44100):
    config = struct.pack(">IBBBBBBHIII", frames_per_packet, 0, 16, 40, 10, 14, 2, 255, 0, 0, sample_rate)
    return struct.pack(">I", 12 + len(config)) + b"alac" + b"\0\0\0\0" + config


def decode_alac(payloads, frames_per_packet, frames_each=None):
    """ALAC packets, in order, decoded to interleaved 16-bit stereo samples (little-endian); the
    number of frames each packet gave is appended to `frames_each` when one is passed."""
    decoder = av.CodecContext.create("alac", "r")
    decoder.extradata = alac_cookie(frames_per_packet)
    decoder.sample_rate = 44100
    decoder.layout = "stereo"
    samples = array.array("h")
    for payload in payloads:
        before = len(samples)
        for frame in decoder.decode(av.Packet(payload)):
            left = array.array("h", bytes(frame.planes[0])[:frame.samples * 2])
            right = array.array("h", bytes(frame.planes[1])[:frame.samples * 2])
            pair = array.array("h", [0]) * (2 * frame.samples)
            pair[0::2] = left
            pair[1::2] = right
            samples.extend(pair)
        if frames_each is not None:
            frames_each.append((len(samples) - before) // 2)
    if sys.byteorder != "little":
        samples.byteswap()
    return samples


def ask_again(sock, address, first, count):
    """Asks the sender, on its control port (where its sync packets come from), for `count`
    packets from sequence number `first` again: the marker form of a resend request. A receiver
    under load can lose datagrams on loopback; asking again is what real receivers do."""
    if address is None or count <= 0:
        return
    count = min(count, 0x7FFF)
    try:
        sock.sendto(struct.pack(">BBHHH", 0x80, 0xD5, 1, first & 0xFFFF, count), address)
    except OSError:
        pass


class PacketFile:
    """Packets filed by their sequence number, extended past the 16-bit wrap; a gap is asked for
    again on the control socket. Each payload may carry a stamp of the filer's own (the sealed
    stream keeps its RTP time and the sync it arrived under)."""

    def __init__(self, control):
        self.control = control
        self.sender_control = None
        self.payloads = {}
        self.last_sequence = None
        self.extended = 0
        self.lock = threading.Lock()

    def file(self, sequence, payload, stamp=None):
        """Files one payload; True when its number was not filed before."""
        with self.lock:
            if self.last_sequence is None:
                self.last_sequence = sequence
            delta = (sequence - self.last_sequence) & 0xFFFF
            if delta >= 0x8000:
                delta -= 0x10000
            if delta > 1:
                ask_again(self.control, self.sender_control, self.last_sequence + 1, delta - 1)
            new = self.extended + delta not in self.payloads
            self.payloads[self.extended + delta] = (payload, stamp)
            if delta > 0:
                self.extended += delta
                self.last_sequence = sequence
            return new

    def in_order(self):
        with self.lock:
            return [self.payloads[key][0] for key in sorted(self.payloads)]

    def stamps_in_order(self):
        with self.lock:
            return [self.payloads[key][1] for key in sorted(self.payloads)]


# ---- keeping time with the sender -------------------------------------------------------------

NTP_EPOCH = 2208988800  # seconds from 1900 to 1970
SAMPLE_RATE = 44100
# What this receiver adds to the latency a sync packet states: its own output latency, announced
# as "Audio-Latency" in the RECORD reply. Sync packets whose second pair of bytes is 7 ask for it.
AUDIO_LATENCY = 11025


def ntp_seconds(data):
    whole, fraction = struct.unpack(">II", data)
    return whole + fraction / 2 ** 32 - NTP_EPOCH


def ntp_bytes(seconds):
    seconds += NTP_EPOCH
    whole = int(seconds)
    return struct.pack(">II", whole & 0xFFFFFFFF, min(int((seconds - whole) * 2 ** 32), 0xFFFFFFFF))


class PlayClock:
    """The sender's clock and timeline as this receiver keeps them. NTP-style timing requests
    (0xD2) go to the sender's timing port every 0.3 s at first, then every second; a reply (0xD3)
    counts only when it answers a request we sent, and the offset of the sender's clock from ours
    comes from the reply with the shortest round trip, the one the network held up least. Sync
    packets (0xD4) say that the frame of RTP time `rtp_less_latency` plays at their NTP time (plus
    our own output latency when the sender asks for it). A frame of RTP time T then plays at
    sync time - offset + (T - rtp_less_latency [+ AUDIO_LATENCY]) / 44100 on our clock."""

    def __init__(self, address):
        self.address = address
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.lock = threading.Lock()
        self.sent = {}  # our transmit time as sent (8 bytes) -> our clock when sent
        self.samples = []  # (round trip, offset of the sender's clock from ours)
        self.anchors = []  # (rtp_less_latency, sender's time in seconds, flags)
        self.running = True
        threading.Thread(target=self.ask, daemon=True).start()
        threading.Thread(target=self.listen, daemon=True).start()

    def ask(self):
        count = 0
        while self.running:
            now = time.time()
            stamp = ntp_bytes(now)
            with self.lock:
                self.sent[stamp] = now
            try:
                self.sock.sendto(bytes([0x80, 0xD2]) + struct.pack(">H", 7) + bytes(20) + stamp, self.address)
            except OSError:
                return
            count += 1
            time.sleep(0.3 if count < 6 else 1.0)

    def listen(self):
        while self.running:
            try:
                reply = self.sock.recv(128)
            except OSError:
                return
            arrival = time.time()
            if len(reply) != 32 or reply[1] & 0x7F != 0x53:
                continue
            with self.lock:
                sent = self.sent.pop(reply[8:16], None)
                if sent is None:
                    continue
                received, replied = ntp_seconds(reply[16:24]), ntp_seconds(reply[24:32])
                self.samples.append(((arrival - sent) - (replied - received),
                                     ((received - sent) + (replied - arrival)) / 2))

    def best(self):
        """(round trip, offset) of the best timing reply so far, or None."""
        with self.lock:
            return min(self.samples) if self.samples else None

    def take_sync(self, packet):
        if len(packet) < 20:
            return
        with self.lock:
            self.anchors.append((struct.unpack(">I", packet[4:8])[0], ntp_seconds(packet[8:16]),
                                 struct.unpack(">H", packet[2:4])[0]))

    def current_anchor(self):
        """The number of the latest sync so far (-1 before the first)."""
        with self.lock:
            return len(self.anchors) - 1

    def play_time(self, timestamp, anchor):
        """When the frame of RTP time `timestamp` plays on our clock, by the sync numbered `anchor`
        (the first sync for frames that came before any); None without a sync or a timing reply."""
        best = self.best()
        with self.lock:
            if not self.anchors or best is None:
                return None
            rtp, sender_time, flags = self.anchors[max(anchor, 0)]
        frames = (timestamp - rtp) & 0xFFFFFFFF
        if frames >= 0x80000000:
            frames -= 0x100000000
        if flags == 7:
            frames += AUDIO_LATENCY
        return sender_time - best[1] + frames / SAMPLE_RATE

    def stop(self):
        self.running = False
        self.sock.close()


class AudioStream:
    """Opens each sealed realtime packet with the stream's key and keeps its ALAC payload by
    sequence number; decodes them in order into the output file when the stream ends."""

    def __init__(self, receiver, shk, frames_per_packet, clock=None):
        self.receiver = receiver
        self.clock = clock
        self.cipher = ChaCha20Poly1305(shk)
        self.frames_per_packet = frames_per_packet
        self.data = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.data.bind(("127.0.0.1", 0))
        self.control = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.control.bind(("127.0.0.1", 0))
        self.packets = PacketFile(self.control)
        self.opened = 0
        self.refused = 0
        self.control_packets = 0
        self.running = True
        threading.Thread(target=self.receive_data, daemon=True).start()
        threading.Thread(target=self.receive_control, daemon=True).start()

    def receive_data(self):
        while self.running:
            try:
                packet = self.data.recv(65536)
            except OSError:
                return
            self.take(packet)

    def take(self, packet):
        """Opens one sealed packet (sent or sent again) and files it by its sequence number."""
        if len(packet) < 12 + 24:
            self.refused += 1
            return
        header, body, nonce = packet[:12], packet[12:-8], packet[-8:]
        try:
            payload = self.cipher.decrypt(b"\0\0\0\0" + nonce, body, header[4:12])
        except InvalidTag:
            self.refused += 1
            return
        stamp = (struct.unpack(">I", header[4:8])[0], self.clock.current_anchor() if self.clock else -1)
        if self.packets.file(struct.unpack(">H", header[2:4])[0], payload, stamp):
            self.opened += 1

    def receive_control(self):
        while self.running:
            try:
                packet, address = self.control.recvfrom(65536)
            except OSError:
                return
            self.control_packets += 1
            kind = packet[1] & 0x7F if len(packet) > 1 else 0
            if kind == 0x56 and len(packet) > 4:
                self.take(packet[4:])
            elif kind == 0x54:
                self.packets.sender_control = address
                if self.clock:
                    self.clock.take_sync(packet)

    def finish(self, path):
        self.running = False
        time.sleep(0.2)
        self.data.close()
        self.control.close()
        frames_each = []
        samples = decode_alac(self.packets.in_order(), self.frames_per_packet, frames_each)
        timing = {}
        if path:
            with open(path, "wb") as f:
                f.write(samples.tobytes())
            if self.clock:
                timing = self.write_play_times(path + ".times", frames_each)
        report("audio", packets=self.opened, refused=self.refused, frames=len(samples) // 2,
               control=self.control_packets, file=path or "", **timing)

    def write_play_times(self, path, frames_each):
        """One line per decoded packet: its first frame in the audio file, its RTP time and when it
        plays on our clock (seconds since 1970); answers what the report adds about the clock."""
        lines = []
        frame = 0
        for (timestamp, anchor), count in zip(self.packets.stamps_in_order(), frames_each):
            when = self.clock.play_time(timestamp, anchor)
            if when is not None:
                lines.append("%d %d %.6f\n" % (frame, timestamp, when))
            frame += count
        with open(path, "w") as f:
            f.writelines(lines)
        best = self.clock.best()
        return dict(timesFile=path, timed=len(lines), syncs=len(self.clock.anchors),
                    timingReplies=len(self.clock.samples), clockOffset=best[1] if best else None,
                    roundTrip=best[0] if best else None)


# ---- the RTSP side ----------------------------------------------------------------------------

class Receiver:
    def __init__(self, args):
        self.args = args
        self.inject = set(args.inject or [])
        self.identity = Ed25519PrivateKey.generate()
        self.identifier = args.identifier
        self.controllers = {}  # pairing identifier -> Ed25519 public key bytes
        self.pin = args.pin
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", args.port))
        self.listener.listen(4)
        self.timing = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.timing.bind(("127.0.0.1", 0))
        self.timing_requests = 0
        threading.Thread(target=self.answer_timing, daemon=True).start()

    def serve(self):
        report("listening", port=self.listener.getsockname()[1], timingPort=self.timing.getsockname()[1],
               identifier=self.identifier, ltpk=raw_public(self.identity).hex())
        while True:
            connection, _ = self.listener.accept()
            kind = AirPlay1Connection if self.args.airplay1 else Connection
            threading.Thread(target=kind(self, connection).run, daemon=True).start()

    def answer_timing(self):
        # NTP-style timing: a request (type 0x52) is answered (0x53) with its send time as the
        # reference and our clock as receive and send times.
        while True:
            try:
                request, address = self.timing.recvfrom(128)
            except OSError:
                return
            if len(request) < 32 or request[1] & 0x7F != 0x52:
                continue
            self.timing_requests += 1
            stamp = ntp_bytes(time.time())
            self.timing.sendto(bytes([0x80, 0xD3]) + request[2:4] + b"\0" * 4 + request[24:32] + stamp + stamp,
                               address)


class Connection:
    def __init__(self, receiver, sock):
        self.receiver = receiver
        self.sock = sock
        self.channel = None
        self.plain = b""
        self.srp = None
        self.transient = False
        self.verify = None
        self.event_listener = None
        self.stream = None
        self.clock = None
        self.requests = []

    # -- I/O

    def run(self):
        try:
            while True:
                data = self.sock.recv(4096)
                if not data:
                    break
                if self.channel:
                    try:
                        data = self.channel.decrypt(data)
                    except InvalidTag:
                        report("channel-halted", reason="a frame from the sender did not open")
                        break
                self.plain += data
                while self.handle_one():
                    pass
        finally:
            self.close_stream()
            if self.clock:
                self.clock.stop()
            self.sock.close()
            report("closed", requests=self.requests)

    def take_request(self):
        """The next whole request (method, URI, headers by lower-case name, body), or None."""
        end = self.plain.find(b"\r\n\r\n")
        if end < 0:
            return None
        head = self.plain[:end].decode("utf-8", "replace").split("\r\n")
        headers = {}
        for line in head[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        length = int(headers.get("content-length", "0"))
        if len(self.plain) < end + 4 + length:
            return None
        body = self.plain[end + 4:end + 4 + length]
        self.plain = self.plain[end + 4 + length:]
        method, uri = head[0].split(" ")[:2]
        self.requests.append(method + " " + uri)
        return method, uri, headers, body

    def handle_one(self):
        request = self.take_request()
        if request is None:
            return False
        method, uri, headers, body = request
        step = self.step_of(method, uri, headers, body)
        if step and step == self.receiver.args.stall:
            report("stalled", step=step)
            return True
        status, reply_headers, reply_body, after = self.dispatch(method, uri, headers, body)
        self.reply(headers.get("cseq", "0"), status, reply_headers, reply_body)
        if after:
            after()
        return True

    @staticmethod
    def step_of(method, uri, headers, body):
        """The step a request is, in the names --stall takes; None for the others."""
        if method == "GET" and uri == "/info":
            return "info"
        if method == "POST" and uri in ("/pair-setup", "/pair-verify"):
            try:
                state = tlv_decode(body).get(6, b"\0")[0]
            except ValueError:
                return None
            return "%s-M%d" % (uri[1:], state)
        if method == "POST" and uri == "/pair-pin-start":
            return "pair-pin-start"
        if method == "RECORD":
            return "record"
        if method == "SETUP":
            try:
                return "setup-stream" if "streams" in plistlib.loads(body) else "setup-session"
            except Exception:
                return None
        return None

    def reply(self, cseq, status, headers, body):
        reasons = {200: "OK", 400: "Bad Request", 403: "Forbidden", 404: "Not Found", 470: "Connection Authorization Required",
                   500: "Internal Server Error", 501: "Not Implemented"}
        text = "RTSP/1.0 %d %s\r\nCSeq: %s\r\nServer: AirTunes/366.0\r\n" % (status, reasons.get(status, "Error"), cseq)
        for name, value in headers.items():
            text += "%s: %s\r\n" % (name, value)
        text += "Content-Length: %d\r\n\r\n" % len(body)
        message = text.encode() + body
        if self.channel:
            message = self.channel.encrypt(message)
        self.sock.sendall(message)

    def install_channel(self, key):
        self.channel = Channel(key, flip_first_tag="bad-tag" in self.receiver.inject)
        report("encrypted")

    # -- requests

    def dispatch(self, method, uri, headers, body):
        inject = self.receiver.inject
        tlv_type = {"Content-Type": "application/octet-stream"}
        plist_type = {"Content-Type": "application/x-apple-binary-plist"}
        if method == "GET" and uri == "/info":
            if "info-403" in inject:
                return 403, {}, b"", None
            if "info-not-plist" in inject:
                return 200, {"Content-Type": "text/plain"}, b"not a property list", None
            info = {"statusFlags": self.receiver.args.status_flags, "name": "Zizarid Test Receiver",
                    "model": "TestReceiver1,1", "sourceVersion": "366.0", "features": 0x1C340405F8A00,
                    "deviceID": self.receiver.identifier, "pi": self.receiver.identifier,
                    "pk": raw_public(self.receiver.identity)}
            return 200, plist_type, plistlib.dumps(info, fmt=plistlib.FMT_BINARY), None
        if method == "POST" and uri == "/pair-pin-start":
            self.receiver.pin = self.receiver.args.pin or "%04d" % secrets.randbelow(10000)
            report("pin", pin=self.receiver.pin)
            return 200, {}, b"", None
        if method == "POST" and uri == "/pair-setup":
            return self.pair_setup(headers, tlv_decode(body), tlv_type)
        if method == "POST" and uri == "/pair-verify":
            return self.pair_verify(tlv_decode(body), tlv_type)
        if not self.channel:
            # Everything past pairing needs the encrypted channel.
            return 470, {}, b"", None
        if method == "SETUP":
            if "refuse-setup" in inject:
                return 500, {}, b"", None
            request = plistlib.loads(body) if body else {}
            report("setup", keys=sorted(request.keys()))
            if "streams" in request:
                for stream in request["streams"]:
                    # What the sender asked for, the audio key by its length only.
                    report("stream", **{key: (len(value) if isinstance(value, bytes) else value)
                                        for key, value in stream.items()})
                return self.stream_setup(request, plist_type)
            report("session", **request)
            if request.get("timingProtocol") == "NTP" and request.get("timingPort"):
                # Keep time with the sender's timing listener, as the session asks.
                if self.clock:
                    self.clock.stop()
                self.clock = PlayClock((self.sock.getpeername()[0], int(request["timingPort"])))
            self.event_listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.event_listener.bind(("127.0.0.1", 0))
            self.event_listener.listen(1)
            threading.Thread(target=self.hold_events, daemon=True).start()
            reply = {"eventPort": self.event_listener.getsockname()[1],
                     "timingPort": self.receiver.timing.getsockname()[1]}
            return 200, plist_type, plistlib.dumps(reply, fmt=plistlib.FMT_BINARY), None
        if method in ("RECORD", "FLUSH", "SET_PARAMETER", "GET_PARAMETER", "OPTIONS", "SETRATEANCHORTIME") or                 (method == "POST" and uri == "/feedback"):
            if method == "SET_PARAMETER" and body:
                kind = headers.get("content-type", "")
                if kind == "application/x-dmap-tagged":
                    report("metadata", **dmap_items(body))
                elif kind.startswith("image/"):
                    report("artwork", type=kind, bytes=len(body))
                else:
                    report("parameter", text=body.decode("utf-8", "replace").strip())
            if method == "RECORD":
                report("record", range=headers.get("range", ""), rtpInfo=headers.get("rtp-info", ""))
            extra = {"Audio-Latency": str(AUDIO_LATENCY)} if method == "RECORD" else {}
            return 200, extra, b"", None
        if method == "TEARDOWN":
            self.close_stream()
            return 200, {}, b"", None
        return 501, {}, b"", None

    def hold_events(self):
        try:
            sock, _ = self.event_listener.accept()
            report("event-connected")
            while sock.recv(4096):
                pass
        except OSError:
            pass

    def stream_setup(self, request, plist_type):
        streams = []
        for stream in request["streams"]:
            if stream.get("type") != 96 or len(stream.get("shk", b"")) != 32:
                return 400, {}, b"", None
            self.close_stream()
            self.stream = AudioStream(self.receiver, stream["shk"], int(stream.get("spf", 352)), self.clock)
            reply = {"type": 96, "dataPort": self.stream.data.getsockname()[1],
                     "controlPort": self.stream.control.getsockname()[1]}
            if "stream-no-control-port" in self.receiver.inject:
                del reply["controlPort"]
            streams.append(reply)
        return 200, plist_type, plistlib.dumps({"streams": streams}, fmt=plistlib.FMT_BINARY), None

    def close_stream(self):
        if self.stream:
            stream, self.stream = self.stream, None
            stream.finish(self.receiver.args.audio_out)

    def pair_setup(self, headers, records, tlv_type):
        inject = self.receiver.inject
        state = records.get(6, b"\0")[0]
        if state == 1:
            self.transient = records.get(19, b"\0")[0] & 0x10 != 0 or headers.get("x-apple-hkp") == "4"
            flags = self.receiver.args.status_flags
            if self.transient and ("refuse-transient" in inject or flags & (0x8 | 0x80 | 0x200)):
                return 470, {}, b"", None
            if "setup-error" in inject:
                return 200, tlv_type, tlv_encode((6, 2), (7, 3), (8, struct.pack("<H", 300))), None
            if self.transient:
                password = TRANSIENT_CODE
            elif self.receiver.args.status_flags & 0x80:
                password = self.receiver.args.password
            else:
                password = self.receiver.pin or ""
            self.srp = SRPServer(password)
            return 200, tlv_type, tlv_encode((6, 2), (2, self.srp.salt), (3, self.srp.B)), None
        if state == 3 and self.srp:
            proof = self.srp.check(records.get(3, b""), records.get(4, b""))
            if proof is None:
                report("pair-setup", result="wrong password")
                return 200, tlv_type, tlv_encode((6, 4), (7, 2)), None
            if "wrong-proof" in inject:
                proof = bytes([proof[0] ^ 0x01]) + proof[1:]
            if "cut-proof" in inject:
                proof = proof[:len(proof) // 2]
            if "empty-proof" in inject:
                proof = b""
            report("pair-setup", result="M4", transient=self.transient)
            after = (lambda: self.install_channel(self.srp.K)) if self.transient else None
            return 200, tlv_type, tlv_encode((6, 4), (4, proof)), after
        if state == 5 and self.srp and self.srp.K:
            key = hkdf(self.srp.K, "Pair-Setup-Encrypt-Salt", "Pair-Setup-Encrypt-Info")
            try:
                inner = tlv_decode(open_sealed(key, b"PS-Msg05", records.get(5, b"")))
                controller, ltpk, signature = inner[1], inner[3], inner[10]
                signed = hkdf(self.srp.K, "Pair-Setup-Controller-Sign-Salt", "Pair-Setup-Controller-Sign-Info")
                Ed25519PublicKey.from_public_bytes(ltpk).verify(signature, signed + controller + ltpk)
            except (InvalidTag, InvalidSignature, KeyError, ValueError):
                return 200, tlv_type, tlv_encode((6, 6), (7, 2)), None
            self.receiver.controllers[controller] = ltpk
            ours = hkdf(self.srp.K, "Pair-Setup-Accessory-Sign-Salt", "Pair-Setup-Accessory-Sign-Info")
            me = self.receiver.identifier.encode()
            public = raw_public(self.receiver.identity)
            signer = self.receiver.identity
            if "setup-bad-signature" in inject:
                # An impostor: it presents the paired receiver's key but cannot sign with it.
                signer = Ed25519PrivateKey.generate()
            signature = signer.sign(ours + me + public)
            sealed = seal(key, b"PS-Msg06", tlv_encode((1, me), (3, public), (10, signature)))
            report("paired", controller=controller.decode("utf-8", "replace"))
            return 200, tlv_type, tlv_encode((6, 6), (5, sealed)), None
        return 200, tlv_type, tlv_encode((6, state + 1), (7, 1)), None

    def pair_verify(self, records, tlv_type):
        state = records.get(6, b"\0")[0]
        if state == 1:
            secret = X25519PrivateKey.generate()
            ours = raw_public(secret)
            theirs = records.get(3, b"")
            shared = secret.exchange(X25519PublicKey.from_public_bytes(theirs))
            key = hkdf(shared, "Pair-Verify-Encrypt-Salt", "Pair-Verify-Encrypt-Info")
            name = b"11:22:33:44:55:66" if "verify-other-id" in self.receiver.inject else self.receiver.identifier.encode()
            signature = self.receiver.identity.sign(ours + name + theirs)
            self.verify = (ours, theirs, shared, key)
            sealed = seal(key, b"PV-Msg02", tlv_encode((1, name), (10, signature)))
            return 200, tlv_type, tlv_encode((6, 2), (3, ours), (5, sealed)), None
        if state == 3 and self.verify:
            ours, theirs, shared, key = self.verify
            try:
                inner = tlv_decode(open_sealed(key, b"PV-Msg03", records.get(5, b"")))
                controller, signature = inner[1], inner[10]
                ltpk = self.receiver.controllers[controller]
                Ed25519PublicKey.from_public_bytes(ltpk).verify(signature, theirs + controller + ours)
            except (InvalidTag, InvalidSignature, KeyError, ValueError):
                report("pair-verify", result="refused")
                return 200, tlv_type, tlv_encode((6, 4), (7, 2)), None
            report("pair-verify", result="verified")
            return 200, tlv_type, tlv_encode((6, 4)), lambda: self.install_channel(shared)
        return 200, tlv_type, tlv_encode((6, state + 1), (7, 1)), None


# ---- AirPlay 1 mode ---------------------------------------------------------------------------
#
# A PIN-protected AirPlay 1 receiver: /pair-pin-start shows a PIN; /pair-setup-pin runs SRP-6a
# over the 2048-bit group of RFC 5054 with SHA-1 and the sender's user name, then each side's
# Ed25519 public key travels sealed with AES-128-GCM (16-byte IV) under a key and IV that are the
# first 16 bytes of SHA-512(label | K); /pair-verify agrees X25519 keys and exchanges signatures
# over them sealed with one AES-128-CTR stream. Until a connection has verified, everything else
# is refused with 470. In its auth-setup form it asks no PIN and wants /auth-setup instead.
# After that, a plain AirPlay 1 session: ANNOUNCE, SETUP, RECORD, parameters, and RTP audio
# (unencrypted ALAC) decoded to the output file.

N_2048 = int(
    "AC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050"
    "A37329CBB4A099ED8193E0757767A13DD52312AB4B03310DCD7F48A9DA04FD50"
    "E8083969EDB767B0CF6095179A163AB3661A05FBD5FAAAE82918A9962F0B93B8"
    "55F97993EC975EEAA80D740ADBF4FF747359D041D5C33EA71D281E446B14773B"
    "CA97B43A23FB801676BD207A436C6481F1D2B9078717461A5B9D32E688F87748"
    "544523B524B0D57D5EA77A2775D2ECFA032CFBDBF52FB3786160279004E57AE6"
    "AF874E7303CE53299CCC041C7BC308D82A5698F3A8D0C38271AE35F8E9DBFBB6"
    "94B5C803D89F7AE435DE236D525F54759B65E372FCD68EF20FA7111F9E4AFF73", 16)
G_2048 = 2
N_2048_BYTES = 256
assert N_2048.bit_length() == 8 * N_2048_BYTES and pow(G_2048, N_2048 - 1, N_2048) == 1


def sha1(*parts):
    return hashlib.sha1(b"".join(parts)).digest()


def aes_key_iv(secret, key_label, iv_label):
    return hashlib.sha512(key_label + secret).digest()[:16], hashlib.sha512(iv_label + secret).digest()[:16]


def iv_plus(iv, n):
    return ((from_bytes(iv) + n) % (1 << 128)).to_bytes(16, "big")


def aes_ctr(key, iv):
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    return Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor()


def airplay1_srp(user, pin):
    """SRP-6a of AirPlay 1 PIN pairing: 2048-bit group, SHA-1, the sender's user name, and K the
    two SHA-1 halves of S."""
    return SRPServer(pin, user=user, group=(N_2048, G_2048, N_2048_BYTES), hash_function=sha1,
                     session_key=lambda S: sha1(S, b"\0\0\0\0") + sha1(S, b"\0\0\0\1"))


class AirPlay1Connection(Connection):
    """One sender's RTSP connection to the AirPlay 1 receiver."""

    def __init__(self, receiver, sock):
        super().__init__(receiver, sock)
        self.pairing = None
        self.verify = None
        self.verified = receiver.args.airplay1 != "pin"
        self.authenticated = receiver.args.airplay1 != "auth-setup"
        self.audio = None

    @staticmethod
    def step_of(method, uri, headers, body):
        """The AirPlay 1 pairing step a request is, in the names --stall takes."""
        if method == "POST" and uri == "/pair-pin-start":
            return "pair-pin-start"
        if method == "POST" and uri == "/auth-setup":
            return "auth-setup"
        if method == "POST" and uri == "/pair-setup-pin":
            try:
                request = plistlib.loads(body)
            except Exception:
                return None
            for step, key in (("pair-setup-pin-1", "method"), ("pair-setup-pin-2", "proof"), ("pair-setup-pin-3", "epk")):
                if key in request:
                    return step
        if method == "POST" and uri == "/pair-verify" and len(body) >= 4:
            return {b"\1\0\0\0": "pair-verify-1", b"\0\0\0\0": "pair-verify-2"}.get(body[:4])
        return None

    def dispatch(self, method, uri, headers, body):
        status, reply_headers, reply_body = self.dispatch_ap1(method, uri, headers, body)
        return status, reply_headers, reply_body, None

    def dispatch_ap1(self, method, uri, headers, body):
        plist_type = {"Content-Type": "application/x-apple-binary-plist"}
        octets = {"Content-Type": "application/octet-stream"}
        if method == "POST" and uri == "/pair-pin-start":
            self.receiver.pin = self.receiver.args.pin or "%04d" % secrets.randbelow(10000)
            report("pin", pin=self.receiver.pin)
            return 200, {}, b""
        if method == "POST" and uri == "/pair-setup-pin":
            return self.pair_setup_pin(plistlib.loads(body) if body else {}, plist_type)
        if method == "POST" and uri == "/pair-verify":
            return self.pair_verify_ap1(body, octets)
        if method == "POST" and uri == "/auth-setup":
            if len(body) != 33 or body[0] != 1:
                report("auth-setup", result="refused", length=len(body))
                return 400, {}, b""
            X25519PublicKey.from_public_bytes(body[1:])
            self.authenticated = True
            report("auth-setup", result="accepted", key=body[1:].hex())
            return 200, octets, raw_public(X25519PrivateKey.generate()) + secrets.token_bytes(16)
        if not self.verified:
            return 470, {}, b""
        if method == "OPTIONS":
            return 200, {"Public": "ANNOUNCE, SETUP, RECORD, PAUSE, FLUSH, TEARDOWN, OPTIONS, GET_PARAMETER, "
                                   "SET_PARAMETER, POST, GET"}, b""
        if method == "ANNOUNCE":
            if not self.authenticated:
                return 403, {}, b""
            sdp = body.decode("utf-8", "replace")
            report("announce", encrypted="a=rsaaeskey:" in sdp,
                   fmtp=[line for line in sdp.split("\r\n") if line.startswith("a=fmtp:")])
            return 200, {}, b""
        if method == "SETUP":
            transport = dict(part.split("=", 1) for part in headers.get("transport", "").split(";") if "=" in part)
            self.close_stream()
            self.audio = AirPlay1Audio()
            return 200, {"Transport": "RTP/AVP/UDP;unicast;mode=record;server_port=%d;control_port=%d;timing_port=%d"
                         % (self.audio.data.getsockname()[1], self.audio.control.getsockname()[1],
                            self.receiver.timing.getsockname()[1]),
                         "Session": "1", "Audio-Jack-Status": "connected; type=analog"}, b""
        if method == "RECORD":
            report("record", rtpInfo=headers.get("rtp-info", ""))
            return 200, {"Audio-Latency": str(AUDIO_LATENCY)}, b""
        if method == "SET_PARAMETER":
            if headers.get("content-type") == "text/parameters":
                report("parameter", text=body.decode("utf-8", "replace").strip())
            else:
                report("metadata", type=headers.get("content-type", ""), length=len(body))
            return 200, {}, b""
        if method == "GET_PARAMETER":
            return 200, {"Content-Type": "text/parameters"}, b"volume: -15.000000\r\n"
        if method in ("FLUSH", "POST"):
            return 200, {}, b""
        if method == "TEARDOWN":
            self.close_stream()
            return 200, {}, b""
        return 501, {}, b""

    def pair_setup_pin(self, request, plist_type):
        pin = self.receiver.pin or ""
        if request.get("method") == "pin" and "user" in request:
            self.pairing = airplay1_srp(request["user"].encode(), pin)
            return 200, plist_type, plistlib.dumps({"pk": self.pairing.B, "salt": self.pairing.salt},
                                                   fmt=plistlib.FMT_BINARY)
        if "pk" in request and "proof" in request and self.pairing:
            proof = self.pairing.check(request["pk"], request["proof"])
            if proof is None:
                report("pair-setup-pin", result="wrong pin")
                return 500, {}, b""
            return 200, plist_type, plistlib.dumps({"proof": proof}, fmt=plistlib.FMT_BINARY)
        if "epk" in request and "authTag" in request and self.pairing and self.pairing.K:
            key, iv = aes_key_iv(self.pairing.K, b"Pair-Setup-AES-Key", b"Pair-Setup-AES-IV")
            try:
                controller = AESGCM(key).decrypt(iv_plus(iv, 1), request["epk"] + request["authTag"], None)
            except InvalidTag:
                report("pair-setup-pin", result="sealed key did not open")
                return 470, {}, b""
            self.receiver.controllers[controller] = True
            sealed = AESGCM(key).encrypt(iv_plus(iv, 2), raw_public(self.receiver.identity), None)
            report("paired", controller=controller.hex(), user=self.pairing.user.decode("utf-8", "replace"))
            return 200, plist_type, plistlib.dumps({"epk": sealed[:32], "authTag": sealed[32:]},
                                                   fmt=plistlib.FMT_BINARY)
        report("pair-setup-pin", result="unexpected", keys=sorted(request.keys()))
        return 470, {}, b""

    def pair_verify_ap1(self, body, octets):
        if len(body) == 68 and body[:4] == b"\1\0\0\0":
            theirs, controller = body[4:36], body[36:68]
            secret = X25519PrivateKey.generate()
            ours = raw_public(secret)
            shared = secret.exchange(X25519PublicKey.from_public_bytes(theirs))
            key, iv = aes_key_iv(shared, b"Pair-Verify-AES-Key", b"Pair-Verify-AES-IV")
            stream = aes_ctr(key, iv)
            signer = self.receiver.identity
            if "ap1-bad-signature" in self.receiver.inject:
                signer = Ed25519PrivateKey.generate()
            signature = stream.update(signer.sign(ours + theirs))
            self.verify = (theirs, ours, controller, stream)
            return 200, octets, ours + signature
        if len(body) == 68 and body[:4] == b"\0\0\0\0" and self.verify:
            theirs, ours, controller, stream = self.verify
            signature = stream.update(body[4:])
            try:
                if controller not in self.receiver.controllers:
                    raise InvalidSignature()
                Ed25519PublicKey.from_public_bytes(controller).verify(signature, theirs + ours)
            except (InvalidSignature, ValueError):
                report("pair-verify", result="refused")
                return 470, {}, b""
            self.verified = True
            report("pair-verify", result="verified", controller=controller.hex())
            return 200, {}, b""
        report("pair-verify", result="malformed", length=len(body))
        return 470, {}, b""

    def close_stream(self):
        if self.audio:
            audio, self.audio = self.audio, None
            audio.finish(self.receiver.args.audio_out)


class AirPlay1Audio:
    """RTP audio of an AirPlay 1 session: unencrypted ALAC packets (payload type 0x60) on the data
    port, and resent ones (0x56, the packet after a 4-byte header) on the control port."""

    def __init__(self):
        self.data = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.data.bind(("127.0.0.1", 0))
        self.control = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.control.bind(("127.0.0.1", 0))
        self.packets = PacketFile(self.control)
        self.sync_packets = 0
        self.running = True
        threading.Thread(target=self.receive, args=(self.data,), daemon=True).start()
        threading.Thread(target=self.receive, args=(self.control,), daemon=True).start()

    def receive(self, sock):
        while self.running:
            try:
                packet, address = sock.recvfrom(65536)
            except OSError:
                return
            kind = packet[1] & 0x7F if len(packet) > 1 else 0
            if kind == 0x56 and len(packet) > 16:
                packet = packet[4:]
                kind = packet[1] & 0x7F
            if kind == 0x54:
                self.sync_packets += 1
                self.packets.sender_control = address
                continue
            if kind != 0x60 or len(packet) <= 12:
                continue
            self.packets.file(struct.unpack(">H", packet[2:4])[0], packet[12:])

    def finish(self, path):
        self.running = False
        time.sleep(0.2)
        self.data.close()
        self.control.close()
        payloads = self.packets.in_order()
        samples = decode_alac(payloads, 352)
        if path:
            with open(path, "wb") as f:
                f.write(samples.tobytes())
        report("audio", packets=len(payloads), frames=len(samples) // 2, sync=self.sync_packets, file=path or "")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--status-flags", type=lambda v: int(v, 0), default=0)
    parser.add_argument("--pin", help="the PIN to show at PIN start (random when not given)")
    parser.add_argument("--password", default="", help="the password of normal pair-setup (status flag 0x80)")
    parser.add_argument("--identifier", default="7E:57:AA:02:00:01")
    parser.add_argument("--audio-out", help="file for the decoded audio (16-bit little-endian stereo)")
    parser.add_argument("--inject", action="append", choices=sorted(INJECTIONS),
                        help="; ".join("%s: %s" % item for item in sorted(INJECTIONS.items())))
    parser.add_argument("--airplay1", choices=("pin", "auth-setup"),
                        help="be an AirPlay 1 receiver that wants PIN pairing or auth-setup")
    parser.add_argument("--stall", choices=STALLS, help="the step left unanswered")
    args = parser.parse_args()
    receiver = Receiver(args)
    threading.Thread(target=receiver.serve, daemon=True).start()
    for line in sys.stdin:
        words = line.split()
        if words == ["forget-pairings"]:
            receiver.controllers.clear()
            report("forgot-pairings")
        elif len(words) == 2 and words[0] == "status-flags":
            args.status_flags = int(words[1], 0)
            report("status-flags", flags=args.status_flags)
        elif len(words) == 2 and words[0] == "inject" and words[1] in INJECTIONS:
            receiver.inject.add(words[1])
            report("injected", fault=words[1])
    os._exit(0)


if __name__ == "__main__":
    main()
