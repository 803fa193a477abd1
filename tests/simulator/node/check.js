// Reads and writes the simulated plant's tags with an independent
// EtherNet/IP client (st-ethernet-ip), so that our own client and our plant
// do not only agree with each other.
//
//   node check.js PORT
//
// connects to 127.0.0.1:PORT, slot 0, on a connection (forward open), and
// prints one line per result: "NAME VALUE..." (REAL values with 6 significant
// digits). Ends with "done", or "error TEXT" and exit status 1.
"use strict";

const port = Number(process.argv[2]);
if (!Number.isInteger(port) || port <= 0 || port > 65535) {
  console.log("error usage: node check.js PORT");
  process.exit(2);
}
// The client takes its port from a module constant.
require("st-ethernet-ip/dist/config").EIP_PORT = port;
const { Controller, Tag, TagGroup } = require("st-ethernet-ip");

function show(tag) {
  const v = tag.value;
  const text = (x) => (typeof x === "number" && !Number.isInteger(x) ? x.toPrecision(6) : String(Number(x)));
  return Array.isArray(v) ? `${v.length} ${v.map(text).join(" ")}` : text(v);
}

async function main() {
  const plc = new Controller(true);
  plc.timeout_sp = 10000;
  // Without the set-up reads: the plant does not browse its tag list.
  await plc.connect("127.0.0.1", 0, false);

  // Scalars, an array element, a structure member.
  for (const name of ["Count", "Level", "Temp", "Profile[1234]", "Drive1.Speed"]) {
    const tag = new Tag(name);
    await plc.readTag(tag);
    console.log(`${name} ${show(tag)}`);
  }

  // The whole 2000-element array: a Read Tag that does not fit, then fragments.
  const profile = new Tag("Profile", null, null, 0, 1, 2000);
  await plc.readTag(profile, 2000);
  console.log(`Profile ${show(profile)}`);

  // A multiple service packet of ten reads.
  const group = new TagGroup();
  const members = [];
  for (let i = 0; i < 10; ++i) {
    const tag = new Tag(`Value${i}`);
    members.push(tag);
    group.add(tag);
  }
  await plc.readTagGroup(group);
  console.log(`Group ${members.map((t) => `${t.name}=${show(t)}`).join(" ")}`);

  // Writes, read back by a fresh tag.
  const written = new Tag("Count");
  await plc.readTag(written);  // learns the type
  written.value = 424242;
  await plc.writeTag(written);
  const back = new Tag("Count");
  await plc.readTag(back);
  console.log(`Written Count ${show(back)}`);
  const temp = new Tag("Temp");
  await plc.readTag(temp);
  temp.value = -12.5;
  await plc.writeTag(temp);
  const tempBack = new Tag("Temp");
  await plc.readTag(tempBack);
  console.log(`Written Temp ${show(tempBack)}`);

  await plc.disconnect();
  console.log("done");
}

main().then(
  () => process.exit(0),
  (e) => {
    console.log(`error ${e && e.message ? e.message : e}`);
    process.exit(1);
  },
);
