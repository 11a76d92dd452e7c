// The real program beside the simulated RNode's TCP endpoint, driven through the Network view's
// LoRa dialog: the radio added over TCP comes up under Radio, an edited frequency reaches the
// configuration, and Remove, after its confirmation, takes the row and the section away.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { after, test } from "node:test";

import { PICK_ROW_ACTION, keepScreenshot, startInstance, until } from "./instances.mjs";

const cleanups = [];
after(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup();
});

// The simulator's TCP port; it runs until its standard input closes.
async function startSimulator() {
  const child = spawn(process.env.CORVANTA_RNODE_SIM, ["tcp"], { stdio: ["pipe", "pipe", "inherit"] });
  cleanups.push(() => new Promise((resolve) => {
    if (child.exitCode !== null) return resolve();
    child.once("exit", resolve);
    child.stdin.end();
  }));
  let text = "";
  return new Promise((resolve, reject) => {
    child.once("error", reject);
    child.once("exit", (code) => reject(new Error(`rnode_sim ended with ${code}`)));
    child.stdout.on("data", (chunk) => {
      text += chunk;
      const found = /^tcp (\d+)$/m.exec(text);
      if (found) resolve(Number(found[1]));
    });
  });
}

const ROWS = `
  return [...document.querySelectorAll("#conn-body-lora .conn-iface-row")].map((row) => ({
    name: row.querySelector(".conn-iface-name").textContent,
    dot: row.querySelector(".conn-iface-dot").className.replace("conn-iface-dot ", "").replace(" active", ""),
  }));`;

test("a radio on the simulator's TCP endpoint is added, edited and removed through the dialog", async () => {
  const port = await startSimulator();
  const ana = await startInstance();
  cleanups.push(() => ana.stop());
  const configFile = join(ana.env.CORVANTA_RNS_CONFIG_DIR, "config");
  await ana.setUp("Ana");

  await ana.session.execute("switchView('network');");
  await until("the Radio section", () => ana.session.execute("return !!document.getElementById('conn-toggle-lora');"));
  await ana.session.execute(`document.getElementById("conn-toggle-lora").click();`);
  await until("the dialog and its catalog", () => ana.session.execute("return document.getElementById('rnode-modal').classList.contains('open') && document.getElementById('rnode-region').options.length > 1;"));
  await ana.session.execute(`document.getElementById("rnode-tab-tcp").click();
    const endpoint = document.getElementById("rnode-tcp-endpoint");
    endpoint.value = "127.0.0.1:" + arguments[0];
    endpoint.dispatchEvent(new Event("input", { bubbles: true }));
    document.getElementById("rnode-next").click();
    document.getElementById("rnode-name").value = "Sim Radio";
    document.getElementById("rnode-submit").click();`, [port]);
  const progress = await ana.session.execute("const t = document.querySelector('.cv-progress .cv-progress-text'); return t ? t.textContent : null;");
  assert.ok(progress !== null, "a progress dialog for the TCP radio");
  await until("the radio up under Radio", async () => {
    const rows = await ana.session.execute(ROWS);
    return rows.length === 1 && rows[0].name === "Sim Radio" && rows[0].dot === "up";
  }, 90000);
  const written = readFileSync(configFile, "utf8");
  assert.match(written, /\[\[Sim Radio\]\]/);
  assert.match(written, new RegExp(`port = tcp://127\\.0\\.0\\.1:${port}`));
  assert.match(written, /frequency = 915000000/);
  await keepScreenshot(ana, "lora_added.png");

  // Edit: the dialog opens on step 2 with the stored values; a new frequency reaches the file.
  await ana.session.execute("document.querySelectorAll('.cv-progress').forEach((d) => d.remove()); window._activeProgressDialog = null;");
  assert.ok((await ana.session.execute(PICK_ROW_ACTION, ["lora", "Edit"])).includes("Edit"));
  await until("the dialog in edit mode", () => ana.session.execute("return document.getElementById('rnode-modal').classList.contains('open') && document.getElementById('rnode-submit').textContent === 'Save Changes';"));
  assert.deepEqual(await ana.session.execute("return [document.getElementById('rnode-name').value, document.getElementById('rnode-tcp-endpoint').value, document.getElementById('rnode-frequency').value];"),
    ["Sim Radio", `127.0.0.1:${port}`, "915.000"]);
  await ana.session.execute(`const f = document.getElementById("rnode-frequency"); f.value = "916.5 MHz"; f.dispatchEvent(new Event("input", { bubbles: true }));
    document.getElementById("rnode-submit").click();`);
  await until("the new frequency in the configuration", () => Promise.resolve(/frequency = 916500000/.test(readFileSync(configFile, "utf8"))), 60000);

  // Remove after the confirmation: the row goes and the section with it.
  await ana.session.execute("document.querySelectorAll('.cv-progress').forEach((d) => d.remove()); window._activeProgressDialog = null;");
  await until("the row after the update", async () => (await ana.session.execute(ROWS)).length === 1);
  await ana.session.execute(PICK_ROW_ACTION, ["lora", "Remove"]);
  await until("the confirmation", () => ana.session.execute("return !!document.querySelector('.cv-dialog .cv-dialog-confirm');"), 20000);
  assert.equal(await ana.session.execute("return document.querySelector('.cv-dialog .cv-dialog-message').textContent;"), `Remove "Sim Radio"?`);
  await ana.session.execute("document.querySelector('.cv-dialog .cv-dialog-confirm').click();");
  await until("the row to go", async () => (await ana.session.execute(ROWS)).length === 0, 60000);
  // The row goes with the live radio; the section leaves the file right after.
  await until("the section to leave the configuration", () => Promise.resolve(!readFileSync(configFile, "utf8").includes("[[Sim Radio]]")), 20000);
});
