// An independent pairing peer for the sender's AirPlay 2 pairing tests: a HAP accessory server
// (pair-setup with a PIN, pair-verify, then HAP's own encrypted HTTP layer) on loopback.
// Usage: node hap_pairing_server.js STORAGE_DIR [PIN [impostor]]. Prints one JSON line
// {"port": N, "identifier": "...", "ltpk": "<hex>"} once listening; runs until stdin closes.
// As an impostor it presents, in pair-setup M6, a long-term key other than the one it signs with
// (the key it prints is the one it presents).
// GET /accessories answers, once verified, a JSON document of about 3 KB (several frames); the
// request's X-Echo header comes back inside it, so a long request tests the other direction.
"use strict";
const path = require("path");
const hap = require(path.join(__dirname, "node_modules", "hap-nodejs"));
const tweetnacl = require(path.join(__dirname, "node_modules", "tweetnacl"));
const { AccessoryInfo } = require(path.join(__dirname, "node_modules", "hap-nodejs", "dist", "lib", "model", "AccessoryInfo"));

const storage = process.argv[2];
const pin = process.argv[3] || "031-45-154";
const impostor = process.argv[4] === "impostor";
hap.HAPStorage.setCustomStoragePath(storage);

const identifier = "5A:1C:3E:00:AB:42";
const info = AccessoryInfo.create(identifier);
info.displayName = "Pairing Peer";
info.pincode = pin;
info.setupID = "ZZ01";
info.category = 1;

if (impostor)
  info.signPk = Buffer.from(tweetnacl.sign.keyPair().publicKey);

const server = new hap.HAPServer(info);
// Every test pairs afresh: a paired accessory would refuse further pair-setups.
server.allowInsecureRequest = true;
server.on("pair", (username, publicKey, callback) => {
  info.addPairedClient(username, publicKey, 1);
  info.save();
  callback();
});
server.on("accessories", (connection, callback) => {
  const echo = connection.lastEcho || "";
  callback(undefined, {
    accessories: [{ aid: 1, services: [], echo, filler: "0123456789abcdef".repeat(180) }],
  });
});
server.httpServer.on("request", (connection, request) => {
  connection.lastEcho = request.headers["x-echo"] || "";
});
server.on("listening", port => {
  process.stdout.write(JSON.stringify({ port, identifier, ltpk: Buffer.from(info.signPk).toString("hex") }) + "\n");
});
server.listen(0, "127.0.0.1");
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
