// A second Cast sender on npm castv2-client: connects to a device and launches an application,
// taking the device over from whoever streamed to it.
//
// Usage: node cast_sender.js HOST PORT APPID. Prints {"launched": appId} (or {"error"}) and exits.
"use strict";
const path = require("path");
const { PlatformSender } = require(path.join(__dirname, "node_modules", "castv2-client"));
const { whenLoaded } = require(path.join(__dirname, "castv2_ready.js"));

const [host, port, appId] = process.argv.slice(2);
const sender = new PlatformSender();
const done = (fields) => {
  process.stdout.write(JSON.stringify(fields) + "\n");
  sender.close();
  process.exit(0);
};
sender.on("error", (error) => done({ error: String(error.message) }));


whenLoaded(() => sender.connect({ host, port: Number(port) }, () => {
  sender.receiver.launch(appId, (error, applications) => {
    if (error)
      return done({ error: String(error.message) });
    done({ launched: applications && applications[0] ? applications[0].appId : null });
  });
}));
