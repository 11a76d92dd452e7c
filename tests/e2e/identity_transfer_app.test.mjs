// An identity carried between two real programs through their pages: exported as a
// PIN-protected backup in one, previewed and imported in the other on a fresh data folder,
// which then starts on it with the same hashes.
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, test } from "node:test";

import { startInstance } from "./instances.mjs";

const cleanups = [];
after(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup();
});

test("a backup exported in one program is imported and run in another", async () => {
  const alice = await startInstance();
  cleanups.push(() => alice.stop());
  const fresh = await startInstance();
  cleanups.push(() => fresh.stop());
  const made = await alice.setUp("Alice");

  const exported = await alice.invoke("api_export_identity_backup_base64", {
    hashHex: made.identity_hash,
    passcode: "  123456  ",
  });
  assert.equal(typeof exported.backup_base64, "string");

  const args = { args: { key: exported.backup_base64, passcode: "123456" } };
  assert.deepEqual(await fresh.invoke("api_setup_status"), { needs_setup: true });
  assert.deepEqual(await fresh.invoke("api_preview_identity_import_base64", args), {
    activatable: true,
    format: "corvanta.identity.v2",
    identity_hash: made.identity_hash,
    kind: "private",
    lxmf_hash: made.lxmf_hash,
  });
  const folder = join(fresh.dataDir, ".corvanta", "identities", made.identity_hash);
  assert.equal(existsSync(folder), false, "the preview stores nothing");
  assert.deepEqual(await fresh.invoke("api_list_identities"), []);

  // A wrong PIN is refused and stores nothing either.
  const wrong = await fresh.call("api_import_identity_base64", { args: { key: exported.backup_base64, passcode: "654321" } });
  assert.equal(wrong.ok, false, JSON.stringify(wrong));
  assert.equal(existsSync(folder), false);

  assert.deepEqual(await fresh.invoke("api_import_identity_base64", args), {
    activated: true,
    format: "corvanta.identity.v2",
    hash: made.identity_hash,
    lxmf_hash: made.lxmf_hash,
  });
  assert.equal(readFileSync(join(folder, "identity.seed"), "utf8"), made.mnemonic);
  assert.deepEqual(await fresh.invoke("api_setup_status"), { needs_setup: false });
  assert.deepEqual(await fresh.invoke("api_setup_restart"), { message: "Initializing..." });
  await fresh.waitForStage("ready");
  const identity = await fresh.invoke("api_identity");
  assert.equal(identity.hash, made.identity_hash);
  assert.equal(identity.lxmf_destination, made.lxmf_hash);
});
