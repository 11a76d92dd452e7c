// The first run on a fresh folder through the real program: setup status, the first identity
// with its recovery phrase, the restart into it, and a second start that finds it.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { after, test } from "node:test";

import { startInstance } from "./instances.mjs";

const cleanups = [];
after(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup();
});

test("a fresh folder is set up, started, and found set up on the next start", async () => {
  const corvanta = await startInstance();
  cleanups.push(() => corvanta.stop());
  assert.deepEqual(await corvanta.invoke("api_setup_status"), { needs_setup: true });
  assert.deepEqual(await corvanta.invoke("api_list_identities"), []);

  const created = await corvanta.invoke("api_setup_complete", { args: { display_name: "" } });
  assert.equal(created.ok, true, JSON.stringify(created));
  assert.match(created.identity_hash, /^[0-9a-f]{32}$/);
  assert.match(created.lxmf_hash, /^[0-9a-f]{32}$/);
  assert.equal(created.display_name, `!Corvanta-${created.lxmf_hash.slice(0, 6)}`);
  const words = created.mnemonic.split(" ");
  assert.equal(words.length, 12);
  assert.ok(words.every((word) => /^[a-z]{3,8}$/.test(word)), created.mnemonic);

  const named = await corvanta.invoke("api_setup_complete", { args: { display_name: "Ana" } });
  assert.deepEqual(named, {
    display_name: "Ana",
    identity_hash: created.identity_hash,
    lxmf_hash: created.lxmf_hash,
    mnemonic: null,
    ok: true,
  });

  assert.deepEqual(await corvanta.invoke("api_setup_restart"), { message: "Initializing..." });
  // "checking" at once (the unit case shows it exactly); here the start may be further already.
  const progress = await corvanta.invoke("api_startup_progress");
  assert.ok(["checking", "lxmf", "rns", "ready"].includes(progress.stage), progress.stage);
  assert.deepEqual(await corvanta.waitForStage("ready"), { hw_locked: null, hw_locked_kind: null, stage: "ready" });
  const sidecar = join(corvanta.dataDir, ".corvanta", "identities", created.identity_hash, "identity.seed");
  assert.equal(readFileSync(sidecar, "utf8"), created.mnemonic);
  const [listed] = await corvanta.invoke("api_list_identities");
  assert.equal(listed.hash, created.identity_hash);
  assert.equal(listed.is_active, 1);
  assert.equal(listed.has_mnemonic, true);
  assert.equal(listed.passcode_protected, false);

  await corvanta.restart();
  assert.deepEqual(await corvanta.invoke("api_setup_status"), { needs_setup: false });
  await corvanta.waitForStage("ready");
  const identity = await corvanta.invoke("api_identity");
  assert.equal(identity.exists, true);
  assert.equal(identity.display_name, "Ana");
  assert.equal(identity.nickname, "Default");
  assert.equal(identity.hash, created.identity_hash);
  assert.equal(identity.lxmf_destination, created.lxmf_hash);
  assert.deepEqual(await corvanta.invoke("api_version"), { name: "Corvanta", version: "1.0.25" });
});

test("setUp brings a second instance up as a client of the first", async () => {
  const server = await startInstance();
  cleanups.push(() => server.stop());
  const client = await startInstance({ connectTo: server.port });
  cleanups.push(() => client.stop());
  const a = await server.setUp("Server");
  const b = await client.setUp("Client");
  assert.notEqual(a.identity_hash, b.identity_hash);
  for (const [instance, name] of [[server, "Server"], [client, "Client"]]) {
    assert.equal((await instance.invoke("api_identity")).display_name, name);
    assert.deepEqual(await instance.invoke("api_setup_restart"), { message: "Initializing..." });
    assert.equal((await instance.invoke("api_startup_progress")).stage, "ready", "no second start over a run");
  }
});
