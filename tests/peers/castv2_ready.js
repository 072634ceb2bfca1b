// castv2 loads its schema asynchronously: `whenLoaded(then)` calls `then` once it can encode.
"use strict";
const path = require("path");
const proto = require(path.join(__dirname, "node_modules", "castv2", "lib", "proto"));

function whenLoaded(then) {
  try {
    proto.CastMessage.serialize({ protocolVersion: 0, sourceId: "a", destinationId: "b", namespace: "c", payloadType: 0 });
    then();
  } catch (error) {
    setTimeout(() => whenLoaded(then), 10);
  }
}

module.exports = { whenLoaded };
