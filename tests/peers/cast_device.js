// A Cast device for the channel's tests, on the npm castv2 Server (TLS with a self-signed
// certificate, its own CastMessage schema and framing). It plays the device's platform side:
// PONG to PING (unless told to go silent), RECEIVER_STATUS to GET_STATUS, LAUNCH and STOP, the
// availability reply, and on request INVALID_REQUEST, LAUNCH_ERROR, a reply of the wrong type or
// none at all. It writes raw bytes where a case needs them, and encodes and decodes CastMessages
// with castv2's own protobuf for cross-checks.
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
// {"cmd": "encode", "message"}, {"cmd": "decode", "hex"}, {"cmd": "end"}. Runs until stdin closes.
"use strict";
const child = require("child_process");
const fs = require("fs");
const path = require("path");
const readline = require("readline");
const modules = path.join(__dirname, "node_modules");
const castv2 = require(path.join(modules, "castv2"));
const proto = require(path.join(modules, "castv2", "lib", "proto"));

const NS_HEARTBEAT = "urn:x-cast:com.google.cast.tp.heartbeat";
const NS_RECEIVER = "urn:x-cast:com.google.cast.receiver";
const AVAILABLE_APPS = ["CC1AD845", "ABCD1234"];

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

function sendJSON(client, source, destination, namespace, payload) {
  if (sockets.has(client))
    server.send(client, source, destination, namespace, JSON.stringify(payload));
}

function receiverStatus(applications) {
  return { applications, volume: { level: 1, muted: false }, isActiveInput: true };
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
      return reply({ type: "RECEIVER_STATUS", requestId, status: receiverStatus([]) });
    case "LAUNCH":
      return reply({ type: "RECEIVER_STATUS", requestId, status: receiverStatus([{ appId: request.appId,
        sessionId: "session-1", transportId: "transport-1", displayName: "Fixture", language: request.language }]) });
    case "STOP":
      return reply({ type: "RECEIVER_STATUS", requestId, status: receiverStatus([]) });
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
});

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
  }
}

// castv2 loads its schema asynchronously: serve once it can encode.
function whenLoaded(then) {
  try {
    proto.CastMessage.serialize({ protocolVersion: 0, sourceId: "a", destinationId: "b", namespace: "c", payloadType: 0 });
    then();
  } catch (error) {
    setTimeout(() => whenLoaded(then), 10);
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
  input.on("line", command);
  input.on("close", () => {
    server.close();
    fs.rmSync(folder, { recursive: true, force: true });
    process.exit(0);
  });
});
