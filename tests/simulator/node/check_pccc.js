// Reads the simulated file-based controller's data tables with an
// independent PCCC client (nodepccc, protected typed logical reads with
// three address fields, FNC 0xA2), so that our own client and our plant do
// not only agree with each other.
//
//   node check_pccc.js PORT SLOT|-
//
// connects to 127.0.0.1:PORT, routed to backplane SLOT (with "-": with no
// route, to the device itself, as to a one-piece controller), reads N7:0,6,
// T4:1.ACC, T4:1.PRE, F8:0,2 and B3:0/3 and prints one line per item:
// "ADDRESS VALUE..." (floats with 6 significant digits). Ends with "done",
// or "error TEXT" and exit status 1.
"use strict";

const port = Number(process.argv[2]);
const direct = process.argv[3] === "-";
const slot = direct ? 0 : Number(process.argv[3]);
if (!Number.isInteger(port) || port <= 0 || port > 65535 || !Number.isInteger(slot) || slot < 0 || slot > 255) {
  console.log("error usage: node check_pccc.js PORT SLOT|-");
  process.exit(2);
}
const NodePCCC = require("nodepccc");

const items = ["N7:0,6", "T4:1.ACC", "T4:1.PRE", "F8:0,2", "B3:0/3"];
const conn = new NodePCCC({ silent: true });
const timer = setTimeout(() => {
  console.log("error no answer");
  process.exit(1);
}, 60000);

function text(x) {
  if (typeof x === "boolean") return x ? "1" : "0";
  return typeof x === "number" && !Number.isInteger(x) ? x.toPrecision(6) : String(x);
}

const target = { port, host: "127.0.0.1" };
if (!direct) target.routing = [0x01, 0x00, 0x01, slot];
conn.initiateConnection(target, (err) => {
  if (typeof err !== "undefined") {
    console.log(`error connect ${err}`);
    process.exit(1);
  }
  conn.addItems(items);
  conn.readAllItems((bad, values) => {
    clearTimeout(timer);
    if (bad) {
      console.log(`error bad quality ${JSON.stringify(values)}`);
      process.exit(1);
    }
    for (const item of items) {
      const v = values[item];
      console.log(`${item} ${Array.isArray(v) ? v.map(text).join(" ") : text(v)}`);
    }
    console.log("done");
    conn.dropConnection(() => process.exit(0));
  });
});
