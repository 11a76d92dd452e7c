// Application settings through the real program: each one set from the page, answered, and
// read back the same after the program has stopped and started again on the same folders.
import assert from "node:assert/strict";
import { after, test } from "node:test";

import { startInstance } from "./instances.mjs";

const cleanups = [];
after(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup();
});

test("settings answered as saved are the settings after a restart", async () => {
  const corvanta = await startInstance();
  cleanups.push(() => corvanta.stop());
  await corvanta.setUp("Ana");

  assert.deepEqual(await corvanta.invoke("set_auto_announce", { interval: 1 }), { interval: 900 });
  assert.deepEqual(await corvanta.invoke("set_peers_sort", { sort: " hops " }), { sort: "hops" });
  assert.deepEqual(await corvanta.invoke("set_developer_mode", { enabled: true }), { developer_mode: true });
  assert.deepEqual(await corvanta.invoke("set_desktop_notifications", { enabled: false }), { enabled: false });
  assert.deepEqual(await corvanta.invoke("set_hardware_lock_timeout", { seconds: 30 }), {
    hardware_session_timeout: 60,
  });
  const refused = await corvanta.call("set_peers_sort", { sort: "size" });
  assert.deepEqual(refused, {
    ok: false,
    error: { code: "bad_request", message: "peers sort must be name | hops | last_seen" },
  });
  const wrongType = await corvanta.call("set_desktop_notifications", { enabled: "true" });
  assert.equal(wrongType.ok, false);

  const expected = {
    announce_corvanta_usage: true,
    auto_announce_interval: 900,
    developer_mode: true,
    hardware_session_timeout: 60,
    peers_sort: "hops",
    window_decorations: "auto",
  };
  assert.deepEqual(await corvanta.invoke("api_app_settings"), expected);

  await corvanta.restart();
  await corvanta.waitForStage("ready");
  assert.deepEqual(await corvanta.invoke("api_app_settings"), expected);
  assert.deepEqual(await corvanta.invoke("api_notification_settings"), { enabled: false, ios_stubbed: false });
});
