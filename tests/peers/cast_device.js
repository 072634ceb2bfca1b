// A Cast device for the channel's tests, on the npm castv2 Server (TLS with a self-signed
// certificate, its own CastMessage schema and framing). It plays the device's platform side:
// PONG to PING (unless told to go silent), RECEIVER_STATUS to GET_STATUS, LAUNCH and STOP, the
// availability reply, and on request INVALID_REQUEST, LAUNCH_ERROR, a reply of the wrong type or
// none at all. It writes raw bytes where a case needs them, and encodes and decodes CastMessages
// with castv2's own protobuf for cross-checks.
//
// It also plays the Castvale receiver application on "urn:x-cast:com.rizudoza.Castvale": the
// formats list, CONNECT (then a WebSocket client, npm ws, to the URL it names), TIMESTAMP replies
// from a simulated 48 kHz clock (CLOCK_MONOTONIC plus a known offset, replies delayed by a random
// jitter), STATUS replies, and it checks every stream packet (version, lengths, padding, frames x 4,
// consecutive time stamps) and decodes the PNGs. The device keeps the running application: LAUNCH
// replaces it and tells every other client (as a real device does), so a second sender (npm
// castv2-client) launching another application takes the device over.
//
// Usage: node cast_device.js TEMPDIR. Prints {"port": N} once listening, then one JSON line per
// event: {"event": "connect"|"disconnect", "client"}, {"event": "message", "client", "source",
// "destination", "namespace", "payloadType", "data"} (data as text, or hex for binary),
// {"event": "parse-error", "error"}, {"event": "encoded", "hex"}, {"event": "decoded", ...}.
// Commands, one JSON object a line on stdin (to the latest client): {"cmd": "silent", "value"},
// {"cmd": "nextReply", "value": "INVALID_REQUEST"|"LAUNCH_ERROR"|"WRONG_TYPE"|"NONE"},
// {"cmd": "send", "source", "destination", "namespace", "payload" (object) | "binary" (hex)},
// {"cmd": "frames", "messages": [...]} (castv2-encoded frames in one write, so one TLS record),
// {"cmd": "raw", "hex"}, {"cmd": "rawParts", "parts": [hex...], "delay": ms},
// {"cmd": "encode", "message"}, {"cmd": "decode", "hex"}, {"cmd": "end"},
// {"cmd": "apps", "apps": [...]} (the running applications), {"cmd": "castvale", ...settings}
// (formats, displaySupported, formatsReply: "OK"|"NONE", connectReply: "OK"|"WRONG_TYPE"|error text|"NONE",
// openStream (false: CONNECT is accepted but the stream server is never connected to, as behind a
// firewall), streamLocalAddress (where the stream connection comes from), offsetNs,
// jitterMs, statusReplies), {"cmd": "log", "message"} (a LOG from the receiver application),
// {"cmd": "analyse", "frequency"}, {"cmd": "extraClient", "path", "localAddress"}, {"cmd": "closeStream"},
// {"cmd": "dump", "file"} (the PCM received so far, S16LE stereo, and where its runs of consecutive
// time stamps begin).
// Castvale events: {"event": "castvale", "request"}, {"event": "stream-open"|"stream-close"},
// {"event": "packet", "json", "dataLength", "png"}, {"event": "invalid-packet", "reason"},
// {"event": "first-audio", ...}, {"event": "analysis", ...}, {"event": "extra-client", ...},
// {"event": "dump", "file", "frames", "runs"}.
// Runs until stdin closes.
"use strict";
const child = require("child_process");
const fs = require("fs");
const path = require("path");
const readline = require("readline");
const modules = path.join(__dirname, "node_modules");
const castv2 = require(path.join(modules, "castv2"));
const proto = require(path.join(modules, "castv2", "lib", "proto"));
const { whenLoaded } = require(path.join(__dirname, "castv2_ready.js"));

const NS_HEARTBEAT = "urn:x-cast:com.google.cast.tp.heartbeat";
const NS_RECEIVER = "urn:x-cast:com.google.cast.receiver";
const NS_CASTVALE = "urn:x-cast:com.rizudoza.Castvale";
const AVAILABLE_APPS = ["CC1AD845", "ABCD1234"];
const WebSocket = require(path.join(__dirname, "node_modules", "ws"));
const zlib = require("zlib");

function report(fields) {
  process.stdout.write(JSON.stringify(fields) + "\n");
}

// castv2 throws from inside its socket handler on a frame its protobuf refuses; report it, and
// give the server a message it drops the client for.
const parse = proto.CastMessage.parse;
proto.CastMessage.parse = (buffer) => {
  try {
    return parse(buffer);
  } catch (error) {
    report({ event: "parse-error", error: String(error.message) });
    return { protocolVersion: -1 };
  }
};

const folder = fs.mkdtempSync(path.join(process.argv[2] || "/tmp", "cast-device-"));
const keyFile = path.join(folder, "key.pem");
const certFile = path.join(folder, "cert.pem");
child.execFileSync("openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=cast-device",
  "-days", "2", "-keyout", keyFile, "-out", certFile], { stdio: "ignore" });

const server = new castv2.Server({ key: fs.readFileSync(keyFile), cert: fs.readFileSync(certFile) });
const sockets = new Map();
let latest = null;
let silent = false;
let nextReply = null;
let apps = [];
let launches = 0;
const castvale = {
  formats: [{ format: "lpcm", channels: 1, rate: 48000 }, { format: "lpcm", channels: 2, rate: 48000 }],
  displaySupported: true,
  formatsReply: "OK",
  connectReply: "OK",
  openStream: true,
  streamLocalAddress: "127.0.0.1",
  offsetNs: 0n,
  jitterMs: 0,
  statusReplies: true,
};
let stream = null;

function sendJSON(client, source, destination, namespace, payload) {
  if (sockets.has(client))
    server.send(client, source, destination, namespace, JSON.stringify(payload));
}

function receiverStatus(applications) {
  return { applications, volume: { level: 1, muted: false }, isActiveInput: true };
}

// A device tells every sender when its running application changes.
function broadcastStatus(except) {
  for (const other of sockets.keys())
    if (other !== except)
      sendJSON(other, "receiver-0", "*", NS_RECEIVER, { type: "RECEIVER_STATUS", requestId: 0, status: receiverStatus(apps) });
}

function answerReceiver(client, source, request) {
  const reply = (payload) => sendJSON(client, "receiver-0", source, NS_RECEIVER, payload);
  const requestId = request.requestId;
  const mode = nextReply;
  nextReply = null;
  if (mode === "NONE")
    return;
  if (mode === "INVALID_REQUEST")
    return reply({ type: "INVALID_REQUEST", requestId, reason: "INVALID_COMMAND" });
  if (mode === "LAUNCH_ERROR")
    return reply({ type: "LAUNCH_ERROR", requestId, reason: "NOT_FOUND" });
  if (mode === "WRONG_TYPE")
    return reply({ type: "MEDIA_STATUS", responseType: "SOMETHING_ELSE", requestId });
  switch (request.type) {
    case "GET_STATUS":
      return reply({ type: "RECEIVER_STATUS", requestId, status: receiverStatus(apps) });
    case "LAUNCH":
      launches += 1;
      apps = [{ appId: request.appId, sessionId: "session-" + launches, transportId: "transport-" + launches,
        displayName: "Fixture " + request.appId, statusText: "Ready to cast", language: request.language }];
      reply({ type: "RECEIVER_STATUS", requestId, status: receiverStatus(apps) });
      return broadcastStatus(client);
    case "STOP":
      apps = [];
      reply({ type: "RECEIVER_STATUS", requestId, status: receiverStatus(apps) });
      return broadcastStatus(client);
    case "GET_APP_AVAILABILITY": {
      const availability = {};
      for (const id of request.appId)
        availability[id] = AVAILABLE_APPS.includes(id) ? "APP_AVAILABLE" : "APP_UNAVAILABLE";
      return reply({ responseType: "GET_APP_AVAILABILITY", requestId, availability });
    }
  }
}

server.on("message", (client, source, destination, namespace, data) => {
  const binary = Buffer.isBuffer(data);
  report({ event: "message", client, source, destination, namespace, payloadType: binary ? 1 : 0,
    data: binary ? data.toString("hex") : data });
  if (binary)
    return;
  let payload = null;
  try {
    payload = JSON.parse(data);
  } catch (error) {
    return;
  }
  if (namespace === NS_HEARTBEAT && payload.type === "PING" && !silent)
    sendJSON(client, destination, source, NS_HEARTBEAT, { type: "PONG" });
  else if (namespace === NS_RECEIVER)
    answerReceiver(client, source, payload);
  else if (namespace === NS_CASTVALE)
    answerCastvale(client, source, destination, payload);
});

// ---- The Castvale receiver application ----

function answerCastvale(client, source, destination, request) {
  const reply = (payload) => sendJSON(client, destination, source, NS_CASTVALE, payload);
  report({ event: "castvale", request });
  if (request.type === "GET_SUPPORTED_FORMATS") {
    if (castvale.formatsReply === "NONE")
      return;
    const answer = { responseType: "GET_SUPPORTED_FORMATS", requestId: request.requestId, formats: castvale.formats };
    if (castvale.displaySupported !== null)
      answer.displaySupported = castvale.displaySupported;
    return reply(answer);
  }
  if (request.type === "CONNECT") {
    const mode = castvale.connectReply;
    if (mode === "NONE")
      return;
    if (mode === "WRONG_TYPE")
      return reply({ responseType: "SOMETHING_ELSE", requestId: request.requestId });
    if (mode !== "OK")
      return reply({ responseType: "CONNECT", requestId: request.requestId, error: mode });
    reply({ responseType: "CONNECT", requestId: request.requestId });
    if (!castvale.openStream)
      return;
    openStream(request.url, { localAddress: castvale.streamLocalAddress });
  }
}

function receiverSampleTime() {
  return Number(((process.hrtime.bigint() + castvale.offsetNs) * 48000n) / 1000000000n);
}

function pad4(n) {
  return (n + 3) & ~3;
}

// The PNG's chunks, its size, and its pixels inflated to the length its header promises.
function decodePNG(data) {
  const signature = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  if (data.length < 8 || !data.subarray(0, 8).equals(signature))
    return { ok: false, reason: "signature" };
  let offset = 8;
  const chunks = [];
  const idat = [];
  let header = null;
  while (offset + 8 <= data.length) {
    const length = data.readUInt32BE(offset);
    const type = data.toString("latin1", offset + 4, offset + 8);
    const body = data.subarray(offset + 8, offset + 8 + length);
    chunks.push(type);
    if (type === "IHDR")
      header = { width: body.readUInt32BE(0), height: body.readUInt32BE(4), depth: body[8], colour: body[9] };
    if (type === "IDAT")
      idat.push(body);
    offset += 12 + length;
  }
  if (!header)
    return { ok: false, reason: "no IHDR" };
  const channels = { 0: 1, 2: 3, 3: 1, 4: 2, 6: 4 }[header.colour];
  let pixels = 0;
  try {
    pixels = zlib.inflateSync(Buffer.concat(idat)).length;
  } catch (error) {
    return { ok: false, reason: "inflate" };
  }
  const expected = header.height * (1 + Math.ceil(header.width * channels * header.depth / 8));
  return { ok: pixels === expected, width: header.width, height: header.height, chunks };
}

function openStream(url, options) {
  const socket = new WebSocket(url, options || { localAddress: "127.0.0.1" });
  stream = { socket, url, samples: [], lastEnd: null, lastSequence: 0, packets: 0, frames: 0, gaps: 0, first: null, leads: [] };
  const state = stream;
  socket.on("open", () => report({ event: "stream-open", url }));
  socket.on("close", (code) => report({ event: "stream-close", code }));
  socket.on("error", (error) => report({ event: "stream-error", error: String(error.message) }));
  socket.on("message", (data, isBinary) => {
    if (!isBinary)
      return report({ event: "invalid-packet", reason: "text message" });
    checkPacket(state, Buffer.from(data));
  });
}

function checkPacket(state, buffer) {
  const invalid = (reason) => report({ event: "invalid-packet", reason });
  if (buffer.length < 16)
    return invalid("shorter than its header");
  const version = buffer.readUInt32BE(0);
  const total = buffer.readUInt32BE(4);
  const jsonLength = buffer.readUInt32BE(8);
  const dataLength = buffer.readUInt32BE(12);
  if (version !== 1)
    return invalid("version " + version);
  if (total !== buffer.length)
    return invalid("total " + total + " for " + buffer.length + " bytes");
  if (total !== 16 + pad4(jsonLength) + pad4(dataLength))
    return invalid("lengths not padded to 4: " + [total, jsonLength, dataLength].join(" "));
  let json = null;
  try {
    json = JSON.parse(buffer.toString("utf8", 16, 16 + jsonLength));
  } catch (error) {
    return invalid("JSON: " + error.message);
  }
  const data = buffer.subarray(16 + pad4(jsonLength), 16 + pad4(jsonLength) + dataLength);
  if (json.type === "AUDIO_LPCM") {
    if (dataLength !== json.frames * 4)
      return invalid("frames " + json.frames + " with " + dataLength + " bytes");
    if (!(json.sequenceID > state.lastSequence))
      invalid("sequenceID " + json.sequenceID + " after " + state.lastSequence);
    state.lastSequence = json.sequenceID;
    if (state.lastEnd !== null && json.timestamp !== state.lastEnd) {
      state.gaps += 1;
      report({ event: "gap", expected: state.lastEnd, timestamp: json.timestamp });
    }
    if (state.first === null) {
      state.first = { timestamp: json.timestamp, receivedAt: receiverSampleTime(), status: json.status, sequenceID: json.sequenceID };
      report(Object.assign({ event: "first-audio" }, state.first));
    }
    state.lastEnd = json.timestamp + json.frames;
    // How far ahead of this receiver's clock each packet is stamped when it arrives.
    state.leads.push(json.timestamp - receiverSampleTime());
    state.packets += 1;
    state.frames += json.frames;
    const samples = new Int16Array(json.frames * 2);
    for (let i = 0; i < json.frames * 2; ++i)
      samples[i] = data.readInt16BE(2 * i);
    state.samples.push({ timestamp: json.timestamp, samples });
    if (json.status && castvale.statusReplies)
      state.socket.send(JSON.stringify({ type: "STATUS", sequenceID: json.sequenceID }));
    return;
  }
  if (json.type === "TIMESTAMP") {
    report({ event: "timestamp-request", sequenceID: json.sequenceID });
    const delay = Math.random() * castvale.jitterMs;
    setTimeout(() => {
      if (state.socket.readyState === WebSocket.OPEN)
        state.socket.send(JSON.stringify({ type: "TIMESTAMP", sequenceID: json.sequenceID, timestamp: receiverSampleTime() }));
    }, delay);
    return;
  }
  report({ event: "packet", json, dataLength, png: dataLength ? decodePNG(data) : undefined });
}

// The left channel's level and how much of it is the given frequency: Goertzel over each tenth of
// a second, so that a stream that keeps to the receiver's clock by adding or dropping a frame now
// and then (a change of pitch of a fraction of a per cent) still counts as the tone.
function analyse(frequency) {
  if (!stream)
    return { packets: 0 };
  const block = 4800;
  let energy = 0;
  let count = 0;
  let peak = 0;
  let onset = null;
  let tone = 0;
  const w = 2 * Math.PI * frequency / 48000;
  let s1 = 0, s2 = 0, n = 0;
  // A pure tone of amplitude A over N samples gives power (A N / 2)^2 and energy A^2 N / 2.
  const endBlock = () => {
    if (n)
      tone += 2 * (s1 * s1 + s2 * s2 - 2 * Math.cos(w) * s1 * s2) / n;
    s1 = s2 = 0;
    n = 0;
  };
  for (const chunk of stream.samples) {
    for (let i = 0; i < chunk.samples.length; i += 2) {
      const x = chunk.samples[i] / 32768;
      if (onset === null && Math.abs(chunk.samples[i]) > 328)
        onset = chunk.timestamp + i / 2;
      energy += x * x;
      peak = Math.max(peak, Math.abs(x));
      const s = x + 2 * Math.cos(w) * s1 - s2;
      s2 = s1;
      s1 = s;
      n += 1;
      count += 1;
      if (n === block)
        endBlock();
    }
  }
  endBlock();
  const toneShare = energy > 0 ? tone / energy : 0;
  // The least delayed arrivals of the first and of the latest 50 packets: a stream stamped at
  // the pace of its audio keeps the two equal.
  const leastDelayed = (leads) => leads.length ? Math.max(...leads) : null;
  return { packets: stream.packets, frames: stream.frames, gaps: stream.gaps, rms: count ? Math.sqrt(energy / count) : 0,
    peak, toneShare, onset, leadFirst: leastDelayed(stream.leads.slice(0, 50)), leadLast: leastDelayed(stream.leads.slice(-50)) };
}

// Writes the PCM received so far to a file (S16LE interleaved stereo) and answers where each run
// of consecutive time stamps begins: [frame in the file, receiver sample time] pairs.
function dump(file) {
  const runs = [];
  const parts = [];
  let frames = 0;
  let expected = null;
  for (const chunk of stream ? stream.samples : []) {
    if (chunk.timestamp !== expected)
      runs.push([frames, chunk.timestamp]);
    const bytes = Buffer.alloc(chunk.samples.length * 2);
    for (let i = 0; i < chunk.samples.length; ++i)
      bytes.writeInt16LE(chunk.samples[i], 2 * i);
    parts.push(bytes);
    frames += chunk.samples.length / 2;
    expected = chunk.timestamp + chunk.samples.length / 2;
  }
  fs.writeFileSync(file, Buffer.concat(parts));
  return { file, frames, runs };
}

function encode(message) {
  const fields = { ...message };
  if (fields.payloadBinary !== undefined)
    fields.payloadBinary = Buffer.from(fields.payloadBinary, "hex");
  return Buffer.from(proto.CastMessage.serialize(fields));
}

function frame(body) {
  const header = Buffer.alloc(4);
  header.writeUInt32BE(body.length, 0);
  return Buffer.concat([header, body]);
}

function command(line) {
  const c = JSON.parse(line);
  const socket = latest && sockets.get(latest);
  switch (c.cmd) {
    case "silent":
      silent = !!c.value;
      break;
    case "nextReply":
      nextReply = c.value;
      break;
    case "send":
      if (latest)
        server.send(latest, c.source, c.destination, c.namespace,
          c.binary !== undefined ? Buffer.from(c.binary, "hex") : JSON.stringify(c.payload));
      break;
    case "frames":
      if (socket)
        socket.write(Buffer.concat(c.messages.map((m) => frame(encode(m)))));
      break;
    case "raw":
      if (socket)
        socket.write(Buffer.from(c.hex, "hex"));
      break;
    case "rawParts": {
      const parts = c.parts.map((hex) => Buffer.from(hex, "hex"));
      const next = () => {
        if (!parts.length || !socket)
          return;
        socket.write(parts.shift());
        setTimeout(next, c.delay || 50);
      };
      next();
      break;
    }
    case "encode":
      report({ event: "encoded", hex: encode(c.message).toString("hex") });
      break;
    case "decode":
      try {
        const m = parse(Buffer.from(c.hex, "hex"));
        report({ event: "decoded", protocolVersion: m.protocolVersion, sourceId: m.sourceId,
          destinationId: m.destinationId, namespace: m.namespace, payloadType: m.payloadType,
          payloadUtf8: m.payloadUtf8, payloadBinary: m.payloadBinary ? Buffer.from(m.payloadBinary).toString("hex") : undefined });
      } catch (error) {
        report({ event: "decoded", error: String(error.message) });
      }
      break;
    case "end":
      if (socket)
        socket.end();
      break;
    case "apps":
      apps = c.apps;
      broadcastStatus(null);
      break;
    case "castvale":
      for (const key of Object.keys(c))
        if (key !== "cmd")
          castvale[key] = key === "offsetNs" ? BigInt(c[key]) : c[key];
      break;
    case "log":
      if (latest && apps.length)
        server.send(latest, apps[0].transportId, "*", NS_CASTVALE, JSON.stringify({ type: "LOG", message: c.message }));
      break;
    case "analyse":
      report(Object.assign({ event: "analysis" }, analyse(c.frequency || 1000)));
      break;
    case "dump":
      report(Object.assign({ event: "dump" }, dump(c.file)));
      break;
    case "closeStream":
      if (stream)
        stream.socket.close();
      break;
    case "extraClient": {
      if (!stream)
        break;
      const url = c.path !== undefined ? stream.url.replace(/\/[^/]*$/, c.path) : stream.url;
      const extra = new WebSocket(url, { localAddress: c.localAddress || "127.0.0.1" });
      let messages = 0;
      extra.on("message", () => { messages += 1; });
      extra.on("open", () => report({ event: "extra-client", state: "open" }));
      extra.on("close", (code) => report({ event: "extra-client", state: "closed", code, messages }));
      extra.on("error", (error) => report({ event: "extra-client", state: "error", error: String(error.message), messages }));
      break;
    }
  }
}


whenLoaded(() => {
  server.listen(0, "127.0.0.1", () => {
    server.server.on("secureConnection", (socket) => {
      const client = [socket.remoteAddress, socket.remotePort].join(":");
      sockets.set(client, socket);
      latest = client;
      report({ event: "connect", client });
      socket.on("error", () => {});
      socket.once("close", () => {
        sockets.delete(client);
        report({ event: "disconnect", client });
      });
    });
    report({ port: server.server.address().port });
  });
  const input = readline.createInterface({ input: process.stdin });
  // Every command is acknowledged once it has been carried out (what it set holds from then on).
  input.on("line", (line) => {
    command(line);
    const seq = JSON.parse(line).seq;
    if (seq !== undefined)
      report({ event: "done", seq });
  });
  input.on("close", () => {
    server.close();
    fs.rmSync(folder, { recursive: true, force: true });
    process.exit(0);
  });
});
