// The real program beside the simulated RNode's TCP endpoint, driven through the Network view's
// LoRa dialog: the radio added over TCP comes up under Radio, an edited frequency reaches the
// configuration, and Remove, after its confirmation, takes the row and the section away. Over
// Bluetooth, the program's system bus is a private one where the fake BlueZ serves a radio
// relayed to the simulator: scanned, picked, paired with its passkey, up; a radio that refuses
// every connection ends the dialog with the error.
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, test } from "node:test";
import { promisify } from "node:util";

import { PICK_ROW_ACTION, keepScreenshot, startInstance, until } from "./instances.mjs";

const run = promisify(execFile);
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
  // No Bluetooth here, whatever the machine has.
  const ana = await startInstance({ extraEnv: { DBUS_SYSTEM_BUS_ADDRESS: "unix:path=/nonexistent/corvanta-no-system-bus" } });
  cleanups.push(() => ana.stop());
  const configFile = join(ana.env.CORVANTA_RNS_CONFIG_DIR, "config");
  await ana.setUp("Ana");

  await ana.session.execute("switchView('network');");
  await until("the Radio section", () => ana.session.execute("return !!document.getElementById('conn-toggle-lora');"));
  await ana.session.execute(`document.getElementById("conn-toggle-lora").click();`);
  await until("the dialog and its catalog", () => ana.session.execute("return document.getElementById('rnode-modal').classList.contains('open') && document.getElementById('rnode-region').options.length > 1;"));
  // Without Bluetooth the dialog opens on USB, and a Bluetooth scan says why it finds nothing.
  assert.deepEqual(await ana.session.execute(`return [window._bleAvailable, document.querySelector("#rnode-modal .rnode-tab.active")?.id];`), [false, "rnode-tab-serial"]);
  const noBluetooth = await ana.session.execute(`document.getElementById("rnode-tab-ble").click(); document.getElementById("rnode-ble-scan").click();
    return document.getElementById("rnode-ble-list").textContent;`);
  assert.equal(noBluetooth, "Bluetooth is not available on this computer. Connect the radio by USB, or over the network (TCP).");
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

// A bus of its own with the fake BlueZ serving `devices` on it; `control` calls its test object.
async function startFakeBluez(devices) {
  const dir = mkdtempSync(join(tmpdir(), "corvanta-bluez-"));
  const list = join(dir, "devices.json");
  writeFileSync(list, JSON.stringify(devices));
  const daemon = spawn("dbus-daemon", ["--session", "--nofork", "--print-address=1"], { stdio: ["ignore", "pipe", "inherit"] });
  const address = await firstLine(daemon, "the private bus");
  const fake = spawn("/usr/bin/python3", [process.env.CORVANTA_FAKE_BLUEZ, list], {
    env: { ...process.env, DBUS_SYSTEM_BUS_ADDRESS: address }, stdio: ["ignore", "pipe", "inherit"] });
  assert.equal(await firstLine(fake, "the fake BlueZ"), "ready");
  const ended = (child) => new Promise((resolve) => (child.exitCode !== null ? resolve() : (child.once("exit", resolve), child.kill())));
  cleanups.push(async () => {
    await ended(fake);
    await ended(daemon);
    rmSync(dir, { recursive: true, force: true });
  });
  const control = (method, ...args) => run("gdbus", ["call", "--system", "-d", "org.bluez", "-o", "/org/corvanta/fake", "-m", `org.corvanta.FakeBluez.${method}`, ...args],
    { env: { ...process.env, DBUS_SYSTEM_BUS_ADDRESS: address } });
  return { address, control };
}

function firstLine(child, what) {
  let text = "";
  return new Promise((resolve, reject) => {
    child.once("error", reject);
    child.once("exit", (code) => reject(new Error(`${what} ended with ${code}`)));
    child.stdout.on("data", (chunk) => {
      text += chunk;
      const end = text.indexOf("\n");
      if (end >= 0) resolve(text.slice(0, end));
    });
  });
}

// The Bluetooth tab of the LoRa dialog: scan, pick the radio at `address`, name it, add it. The
// scan list's entries, as the page shows them.
async function addBluetoothRadio(instance, address, name) {
  await instance.session.execute("switchView('network');");
  await until("the Radio section", () => instance.session.execute("return !!document.getElementById('conn-toggle-lora');"));
  await instance.session.execute(`document.getElementById("conn-toggle-lora").click();`);
  await until("the dialog on Bluetooth", () => instance.session.execute("return document.getElementById('rnode-modal').classList.contains('open') && document.querySelector('.rnode-tab.active').dataset.type === 'ble' && document.getElementById('rnode-region').options.length > 1;"));
  await instance.session.execute(`document.getElementById("rnode-ble-scan").click();`);
  const listed = await until("the scan's radios", () => instance.session.execute(`
    const buttons = [...document.querySelectorAll("#rnode-ble-list .rnode-ble-device")];
    return buttons.length ? buttons.map((b) => b.textContent) : null;`), 30000);
  const picked = await instance.session.execute(`
    const button = [...document.querySelectorAll("#rnode-ble-list .rnode-ble-device")].find((b) => b.textContent.includes(arguments[0]));
    if (!button) return false;
    button.click();
    document.getElementById("rnode-next").click();
    document.getElementById("rnode-name").value = arguments[1];
    document.getElementById("rnode-submit").click();
    return true;`, [address, name]);
  assert.ok(picked, `no ${address} in ${JSON.stringify(listed)}`);
  return listed;
}

const PROGRESS = `
  const d = document.querySelector(".cv-progress");
  if (!d) return null;
  const icon = d.querySelector(".cv-progress-icon").className;
  return { text: d.querySelector(".cv-progress-text").textContent,
    state: icon.includes("cv-progress-error") ? "error" : icon.includes("cv-progress-success") ? "success" : "working" };`;

test("a Bluetooth radio picked from the scan pairs with the passkey and comes up under Radio", async () => {
  const port = await startSimulator();
  const bluez = await startFakeBluez([
    { address: "AA:00:00:00:00:01", name: "Speaker", uuids: ["0000180f-0000-1000-8000-00805f9b34fb"] },
    { address: "AA:00:00:00:00:02", name: "RNode 3A4F", nus: true, passkey: 482913, rssi: -52, radio_port: port,
      uuids: ["6e400001-b5a3-f393-e0a9-e50e24dcca9e"] },
  ]);
  const ana = await startInstance({ extraEnv: { DBUS_SYSTEM_BUS_ADDRESS: bluez.address } });
  cleanups.push(() => ana.stop());
  const configFile = join(ana.env.CORVANTA_RNS_CONFIG_DIR, "config");
  await ana.setUp("Ana");

  const listed = await addBluetoothRadio(ana, "AA:00:00:00:00:02", "Blue Radio");
  assert.equal(listed.length, 1, JSON.stringify(listed));
  assert.match(listed[0], /RNode 3A4F/);
  assert.match(listed[0], /Not Paired/);
  assert.ok((await ana.session.execute(PROGRESS)) !== null, "a progress dialog for the Bluetooth radio");

  // BlueZ asks for the passkey the RNode shows; the person types it into the prompt.
  await until("the passkey prompt", () => ana.session.execute("return !!document.querySelector('[data-ble-pair-attempt] input');"), 60000);
  await ana.session.execute(`const sheet = document.querySelector("[data-ble-pair-attempt]");
    sheet.querySelector("input").value = "482913";
    sheet.querySelector(".cv-dialog-confirm").click();`);
  const done = await until("the progress dialog to end", async () => {
    const shown = await ana.session.execute(PROGRESS);
    return shown && shown.state !== "working" ? shown : null;
  }, 90000);
  assert.equal(done.state, "success", JSON.stringify(done));
  // What happened, in words: no interface number.
  assert.equal(done.text, "LoRa radio connected over Bluetooth");
  await until("the radio up under Radio", async () => {
    const rows = await ana.session.execute(ROWS);
    return rows.length === 1 && rows[0].name === "Blue Radio" && rows[0].dot === "up";
  }, 60000);
  const written = readFileSync(configFile, "utf8");
  assert.match(written, /\[\[Blue Radio\]\]\n {4}type = RNodeInterface\n {4}port = ble:\/\/AA:00:00:00:00:02\n/);
  await keepScreenshot(ana, "lora_ble_added.png");
});

test("a Bluetooth radio that never answers ends the dialog with its error, long before the time-out", async () => {
  const bluez = await startFakeBluez([
    { address: "AA:00:00:00:00:09", name: "RNode 77C1", nus: true, paired: true, uuids: ["6e400001-b5a3-f393-e0a9-e50e24dcca9e"] },
  ]);
  await bluez.control("Fail", "Connect", "org.bluez.Error.Failed");
  const ana = await startInstance({ extraEnv: { DBUS_SYSTEM_BUS_ADDRESS: bluez.address } });
  cleanups.push(() => ana.stop());
  const configFile = join(ana.env.CORVANTA_RNS_CONFIG_DIR, "config");
  await ana.setUp("Ana");

  await addBluetoothRadio(ana, "AA:00:00:00:00:09", "Silent Radio");
  const started = Date.now();
  // The backend's own time-out is two minutes; the dialog must not wait for it.
  const done = await until("the progress dialog to end", async () => {
    const shown = await ana.session.execute(PROGRESS);
    return shown && shown.state !== "working" ? shown : null;
  }, 90000);
  assert.ok(Date.now() - started < 90000);
  assert.equal(done.state, "error", JSON.stringify(done));
  assert.equal(done.text, "BLE connect failed for 'Silent Radio': BLE connect failed after 3 attempts: org.bluez.Error.Failed: failed on demand");
  assert.equal(await ana.session.execute("return !!document.querySelector('.cv-progress .cv-dialog-confirm');"), true, "the dialog offers Close");
  // Nothing of the radio stays: no section, no row.
  await until("the section to go", () => Promise.resolve(!readFileSync(configFile, "utf8").includes("[[Silent Radio]]")), 20000);
  await until("no row under Radio", async () => (await ana.session.execute(ROWS)).length === 0, 20000);
});
