// Identities through the real program: a second identity switched to with the page hearing the
// switch, protected with a passcode that the next start asks for, unlocked, its phrase revealed,
// and the first identity deleted with its folder.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { after, test } from "node:test";

import { LISTEN, heardUntil, startInstance } from "./instances.mjs";

const cleanups = [];
after(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup();
});

async function heard(instance, count) {
  return heardUntil(instance, (events) => events.length >= count);
}

test("a second identity is switched to, locked by a passcode, unlocked, and the first deleted", async () => {
  const corvanta = await startInstance();
  cleanups.push(() => corvanta.stop());
  const first = await corvanta.setUp("Ana");
  const folder = (hash) => join(corvanta.dataDir, ".corvanta", "identities", hash);

  const made = await corvanta.invoke("api_create_identity", { args: { nickname: "Bo" } });
  assert.equal(made.activated, false);
  assert.equal(made.mnemonic.split(" ").length, 12);

  assert.equal(await corvanta.session.execute(LISTEN, [["identity_switching", "identity_switched"]]), true);
  const switched = await corvanta.invoke("switch_identity", { hash: made.hash });
  assert.equal(switched.hash, made.hash);
  assert.equal(switched.lxmf_hash, made.lxmf_hash);
  assert.equal(switched.display_name, "Bo");
  assert.equal(typeof switched.generation, "number");
  const events = await heard(corvanta, 2);
  assert.deepEqual(events, [
    ["identity_switching", { generation: switched.generation, hash: made.hash }],
    ["identity_switched", switched],
  ]);
  const identity = await corvanta.invoke("api_identity");
  assert.equal(identity.hash, made.hash);
  assert.equal(identity.lxmf_destination, made.lxmf_hash);

  assert.deepEqual(
    await corvanta.invoke("set_identity_passcode", { args: { hash: made.hash, passcode: "open sesame" } }),
    { ok: true },
  );
  assert.equal(existsSync(join(folder(made.hash), "identity")), false);
  assert.equal(existsSync(join(folder(made.hash), "identity.enc")), true);

  // The next start waits for the passcode.
  await corvanta.restart();
  assert.deepEqual(await corvanta.waitForStage("hw_locked"), {
    hw_locked: made.hash,
    hw_locked_kind: "passcode",
    stage: "hw_locked",
  });
  const wrong = await corvanta.invoke("unlock_identity", { secret: "open sesamE" });
  assert.ok(wrong.error.endsWith("incorrect passcode or corrupt vault"), wrong.error);
  assert.deepEqual(wrong, { error: wrong.error, kind: "passcode", locked: false, ok: false, remaining: null });
  assert.equal((await corvanta.invoke("api_startup_progress")).stage, "hw_locked");
  assert.deepEqual(await corvanta.invoke("unlock_identity", { secret: "open sesame" }), { kind: "passcode", ok: true });
  await corvanta.waitForStage("ready");
  assert.equal((await corvanta.invoke("api_identity")).hash, made.hash);

  assert.deepEqual(
    await corvanta.invoke("reveal_identity_mnemonic", { args: { hash: made.hash, passcode: "open sesame" } }),
    { mnemonic: made.mnemonic },
  );

  assert.equal(existsSync(folder(first.identity_hash)), true);
  assert.equal(await corvanta.invoke("api_delete_identity", { hashHex: first.identity_hash, cascade: true }), null);
  assert.equal(existsSync(folder(first.identity_hash)), false);
  const listed = await corvanta.invoke("api_list_identities");
  assert.deepEqual(listed.map((entry) => entry.hash), [made.hash]);
  assert.equal(listed[0].passcode_protected, true);
});
