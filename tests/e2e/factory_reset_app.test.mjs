// The factory reset through the real program: a set-up instance with a running node is reset
// from the page, hears the node stop before the reset answers, finds its identity, files and
// routing storage gone and setup asked for again, and a new setup starts a fresh node.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { connect } from "node:net";
import { join } from "node:path";
import { after, test } from "node:test";

import { LISTEN, heardUntil, startInstance } from "./instances.mjs";

const cleanups = [];
after(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup();
});

// Whether something accepts a TCP connection on the loopback port.
function accepts(port) {
  return new Promise((resolve) => {
    const socket = connect({ host: "127.0.0.1", port }, () => {
      socket.destroy();
      resolve(true);
    });
    socket.on("error", () => resolve(false));
  });
}

test("a factory reset from the page returns the program to its first run", async () => {
  const corvanta = await startInstance();
  cleanups.push(() => corvanta.stop());
  const first = await corvanta.setUp("Ana");
  const app = join(corvanta.dataDir, ".corvanta");
  const rnsConfig = corvanta.env.CORVANTA_RNS_CONFIG_DIR;
  assert.equal(existsSync(join(app, "identities", first.identity_hash, "identity")), true);
  assert.equal(await accepts(corvanta.port), true, "the node listens");
  mkdirSync(join(rnsConfig, "storage"), { recursive: true });
  mkdirSync(join(app, "files"), { recursive: true });
  writeFileSync(join(app, "files", "old.bin"), "x");
  writeFileSync(join(app, "identity.enc"), "kept");

  assert.equal(await corvanta.session.execute(LISTEN, [["system_status", "identity_reset"]]), true);
  assert.deepEqual(await corvanta.invoke("api_factory_reset"), {
    message: "Factory reset complete. Returning to setup...",
  });
  // The answer comes after the work: every event is in by then.
  const events = await heardUntil(corvanta, (heard) => heard.length >= 3);
  assert.deepEqual(events, [
    ["system_status", { status: "stopping" }],
    ["system_status", { status: "stopped" }],
    ["identity_reset", { restarting: true }],
  ]);

  for (const gone of ["identities", "files", "ratchets"]) assert.equal(existsSync(join(app, gone)), false, gone);
  assert.equal(existsSync(join(app, "identity.enc")), true);
  // The configuration folder named by the environment stays, without its routing storage.
  assert.equal(existsSync(join(rnsConfig, "config")), true);
  assert.equal(existsSync(join(rnsConfig, "storage")), false);
  assert.equal(await accepts(corvanta.port), false, "the node stopped");
  assert.deepEqual(await corvanta.invoke("api_setup_status"), { needs_setup: true });
  assert.deepEqual(await corvanta.invoke("api_list_identities"), []);
  assert.equal((await corvanta.invoke("api_startup_progress")).stage, "ready");

  // A new setup starts one fresh node for a new identity.
  const second = await corvanta.setUp("Cleo");
  assert.notEqual(second.identity_hash, first.identity_hash);
  assert.deepEqual(await corvanta.invoke("api_setup_status"), { needs_setup: false });
  assert.equal((await corvanta.invoke("api_identity")).hash, second.identity_hash);
  assert.equal(await accepts(corvanta.port), true, "the fresh node listens");
  const listed = await corvanta.invoke("api_list_identities");
  assert.deepEqual(listed.map((entry) => entry.hash), [second.identity_hash]);
});
