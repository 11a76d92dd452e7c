// A TCP connection added through the page of the real program: the command answers in the page
// at once, the configuration on disk gains the section, and the events of the change reach it.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { after, test } from "node:test";

import { LISTEN, heardUntil, startInstance } from "./instances.mjs";

const cleanups = [];
after(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup();
});

test("a TCP connection added in the page answers there and its hub interfaces reach it", async () => {
  const corvanta = await startInstance();
  cleanups.push(() => corvanta.stop());
  await corvanta.setUp("Ana");
  assert.equal(await corvanta.session.execute(LISTEN, [["hub_interfaces_update", "node_operation_status"]]), true);

  // Its own listener on loopback is the far end.
  const name = `127.0.0.1:${corvanta.port}`;
  const answer = await corvanta.invoke("add_tcp_connection", { args: { host: "127.0.0.1", port: corvanta.port } });
  assert.deepEqual(answer, { queued: true, iface_name: name });

  const events = await heardUntil(corvanta, (all) =>
    all.some(([event, payload]) => event === "node_operation_status" && payload.done));
  const hubs = events.filter(([event]) => event === "hub_interfaces_update").map(([, payload]) => payload);
  assert.ok(hubs.length >= 1, JSON.stringify(events));
  assert.ok(hubs[0].tcp_client.some((entry) => entry.name === name && entry.target_port === String(corvanta.port)));
  assert.equal(typeof hubs[0].transport.enabled, "boolean");
  const last = events.filter(([event]) => event === "node_operation_status").at(-1)[1];
  assert.equal(last.operation, "add_tcp");
  assert.equal(last.step, "Connection added");
  assert.equal(last.error, null);

  const config = readFileSync(join(corvanta.env.CORVANTA_RNS_CONFIG_DIR, "config"), "utf8");
  assert.ok(config.includes(`  [[${name}]]\n    type = TCPClientInterface\n`), config);
});
