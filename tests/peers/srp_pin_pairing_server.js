// An independent peer for the sender's AirPlay 1 PIN pairing: the receiver's side of
// /pair-setup-pin over HTTP on loopback, its SRP-6a from fast-srp-hap in the 2048-bit group of
// RFC 5054 with SHA-1 and the two-halves key K = SHA-1(S | 00000000) | SHA-1(S | 00000001); then
// each side's Ed25519 public key sealed with AES-128-GCM under the first 16 bytes of
// SHA-512("Pair-Setup-AES-Key" | K) and of SHA-512("Pair-Setup-AES-IV" | K), the IV plus one for
// the sender's key and plus two for ours. Bodies are binary property lists.
//
// Usage: node srp_pin_pairing_server.js PIN [A_HEX short|full]. Given the sender's public key A
// in advance, it draws its secret b until S, as the library computes it (padded to the modulus),
// begins with a zero byte (short) or does not (full). Prints {"port": N, "ltpk": "<hex>"} once
// listening, then a JSON line for each proof it checks: {"event": "proof", "accepted": bool,
// "premasterLength": bytes of S without leading zeros}. Runs until stdin closes.
"use strict";
const crypto = require("crypto");
const http = require("http");
const path = require("path");
const modules = path.join(__dirname, "node_modules");
const { SRP, SrpServer } = require(path.join(modules, "fast-srp-hap"));
const { parseBuffer } = require(path.join(modules, "bplist-parser"));
const createPlist = require(path.join(modules, "bplist-creator"));
const tweetnacl = require(path.join(modules, "tweetnacl"));

const pin = Buffer.from(process.argv[2] || "1234");
const knownA = process.argv[3] ? Buffer.from(process.argv[3], "hex") : null;
const wanted = process.argv[4] || "any";

const group = { ...SRP.params[2048], hash: "sha1" };
const identity = tweetnacl.sign.keyPair();
let pairing = null;

function report(fields) {
  process.stdout.write(JSON.stringify(fields) + "\n");
}

function premasterLength(S) {
  let i = 0;
  while (i < S.length && S[i] === 0)
    ++i;
  return S.length - i;
}

function newServer(user, salt, verifier) {
  for (;;) {
    const server = new SrpServer(group, { username: user, salt, verifier }, crypto.randomBytes(32));
    if (!knownA || wanted === "any")
      return server;
    server.setA(knownA);
    const short = server._S[0] === 0; // the library keeps S, padded to the modulus
    if (short === (wanted === "short"))
      return server;
  }
}

function keyAndIV(K, step) {
  const key = crypto.createHash("sha512").update("Pair-Setup-AES-Key").update(K).digest().subarray(0, 16);
  const iv = Buffer.from(crypto.createHash("sha512").update("Pair-Setup-AES-IV").update(K).digest().subarray(0, 16));
  for (let i = 15, carry = step; i >= 0 && carry; --i) {
    carry += iv[i];
    iv[i] = carry & 0xff;
    carry >>= 8;
  }
  return { key, iv };
}

function answer(request) {
  if (request.method === "pin" && typeof request.user === "string") {
    const user = Buffer.from(request.user);
    const salt = crypto.randomBytes(16);
    const verifier = SRP.computeVerifier(group, salt, user, pin);
    pairing = { server: newServer(user, salt, verifier), K: null };
    return [200, { pk: pairing.server.computeB(), salt }];
  }
  if (Buffer.isBuffer(request.pk) && Buffer.isBuffer(request.proof) && pairing) {
    const server = pairing.server;
    server.setA(request.pk);
    let accepted = true;
    try {
      server.checkM1(request.proof);
    } catch (e) {
      accepted = false;
    }
    report({ event: "proof", accepted, premasterLength: premasterLength(server._S) });
    if (!accepted)
      return [500, null];
    pairing.K = server.computeK();
    return [200, { proof: server.computeM2() }];
  }
  if (Buffer.isBuffer(request.epk) && Buffer.isBuffer(request.authTag) && pairing && pairing.K) {
    const opening = keyAndIV(pairing.K, 1);
    const decipher = crypto.createDecipheriv("aes-128-gcm", opening.key, opening.iv);
    decipher.setAuthTag(request.authTag);
    let senderKey;
    try {
      senderKey = Buffer.concat([decipher.update(request.epk), decipher.final()]);
    } catch (e) {
      report({ event: "sealed-key", opened: false });
      return [470, null];
    }
    report({ event: "sealed-key", opened: true, key: senderKey.toString("hex") });
    const sealing = keyAndIV(pairing.K, 2);
    const cipher = crypto.createCipheriv("aes-128-gcm", sealing.key, sealing.iv);
    const epk = Buffer.concat([cipher.update(Buffer.from(identity.publicKey)), cipher.final()]);
    return [200, { epk, authTag: cipher.getAuthTag() }];
  }
  return [470, null];
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on("data", chunk => chunks.push(chunk));
  req.on("end", () => {
    let request = {};
    try {
      request = parseBuffer(Buffer.concat(chunks))[0] || {};
    } catch (e) {
      request = {};
    }
    const [status, body] = req.method === "POST" && req.url === "/pair-setup-pin" ? answer(request) : [404, null];
    const bytes = body ? createPlist(body) : Buffer.alloc(0);
    res.writeHead(status, { "Content-Type": "application/x-apple-binary-plist", "Content-Length": bytes.length });
    res.end(bytes);
  });
});
server.listen(0, "127.0.0.1", () => {
  report({ port: server.address().port, ltpk: Buffer.from(identity.publicKey).toString("hex") });
});
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
