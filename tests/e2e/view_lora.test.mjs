// The LoRa radio dialog in WebKitWebDriver's default browser, on the staged page with the stub
// bridge answering the catalog (a recorded one), the serial ports, the Bluetooth scan and the
// add and update commands; the geolocation answer is stubbed in the page. Time is the manual clock.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { after, before, test } from "node:test";

import { HOSTILE_STRINGS } from "./fixtures/hostile_strings.mjs";
import { MANUAL_CLOCK } from "./page_clock.mjs";
import { startPageServer } from "./page_server.mjs";
import { startDriver } from "./webdriver.mjs";

const CATALOG = JSON.parse(readFileSync(new URL("./fixtures/rnode_presets.json", import.meta.url), "utf8"));
const EMPTY_HUB = { rnode: [], auto: [], tcp_client: [], tcp_server: [], backbone_client: [], backbone_server: [] };

let server;
let driver;
let session;

before(async () => {
  server = await startPageServer();
  driver = await startDriver();
  session = await driver.newSession({});
  await session.command("POST", "/window/rect", { width: 1200, height: 900 });
  await session.waitFor("a wide window", "return window.innerWidth > 1100;");
});

after(async () => {
  await session?.close();
  await driver?.stop();
  await server?.close();
});

const run = (script, args = []) => session.execute(script, args);

async function open({ answers = {}, identityName = "Ada" } = {}) {
  const query = { answers: { api_setup_status: { needs_setup: false }, api_hub_interfaces: EMPTY_HUB, api_ble_available: { available: true }, api_rnode_presets: CATALOG, ...answers } };
  const search = new URLSearchParams(Object.entries(query).map(([key, value]) => [key, JSON.stringify(value)]));
  await session.navigate(`${server.url}?${search}&n=${Math.random()}#network`);
  await session.waitFor("the page", "return document.documentElement.dataset.loaded === 'true' && !!window.__stub && !document.body.classList.contains('checking-setup');");
  await session.waitFor("the catalog request", "return __stub.calls.some((c) => c.name === 'api_rnode_presets');");
  await run(`sessionStorage.clear(); localStorage.clear(); if (arguments[0] !== null) localStorage.setItem("corvanta_identity_name", arguments[0]);`, [identityName]);
  await session.execute(MANUAL_CLOCK);
  await run(`window.__toastCalls = []; const show = window.showToast; window.showToast = (...a) => { __toastCalls.push([String(a[0]), a[1], a[2]]); return show(...a); };
    window.__clearToasts = () => { __toastCalls.length = 0; document.querySelectorAll("#toast-container .toast").forEach((t) => t.remove()); _activeToasts.clear(); };
    window.__sent = (name) => __stub.calls.filter((c) => c.name === name).map((c) => c.args);
    window.__$ = (id) => document.getElementById(id);
    window.__type = (id, value) => { const e = __$(id); e.value = value; e.dispatchEvent(new Event("input", { bubbles: true })); };
    window.__choose = (id, value) => { const e = __$(id); e.value = value; e.dispatchEvent(new Event("change", { bubbles: true })); };
    window.__options = (id) => [...__$(id).options].map((o) => o.textContent);
    window.__dialog = () => { const d = [...document.querySelectorAll(".cv-dialog")].pop(); return d ? { title: d.querySelector(".bottom-sheet-title") ? d.querySelector(".bottom-sheet-title").textContent : "", message: (d.querySelector(".cv-dialog-message") || d.querySelector(".cv-progress-text") || {}).textContent } : null; };
    window.__lastArgs = (name) => { const s = __sent(name); return s.length ? s[s.length - 1].args : null; };
    window.__dropDialogs = () => { document.querySelectorAll(".cv-dialog, .cv-dialog-overlay").forEach((d) => d.remove()); window._activeProgressDialog = null; };`);
}

test("step 1: empty states, a failed catalog retried at the next opening, Bluetooth devices, serial ports, the TCP endpoint", async () => {
  await open({ answers: { api_rnode_presets: { reject: "catalog unavailable" } } });
  await run(`__$("conn-toggle-lora").click();`);
  await session.waitFor("the dialog", "return __$('rnode-modal').classList.contains('open');");
  await session.waitFor("the retried catalog", "return __sent('api_rnode_presets').length === 2;");
  const first = await run(`return { title: document.querySelector("#rnode-modal .bottom-sheet-title").textContent, list: __$("rnode-ble-list").textContent,
    next: __$("rnode-next").disabled, regions: __options("rnode-region"), presets: __options("rnode-preset"), tab: document.querySelector(".rnode-tab.active").dataset.type,
    step2: __$("rnode-step-2").hidden, frequency: __$("rnode-frequency").value, hint: __$("rnode-frequency-hint").textContent, needsInstall: __$("rnode-tab-ble").classList.contains("needs-install") };`);
  assert.deepEqual(first, { title: "Add LoRa Device", list: "Click \"Scan\" to find nearby RNode devices.", next: true, regions: ["Custom frequency"], presets: ["Custom radio parameters"],
    tab: "ble", step2: true, frequency: "915.000", hint: "Custom center frequency. Config is written in Hz.", needsInstall: false });
  // The catalog comes back: the next opening asks again and fills both selectors in catalog order.
  await run(`__stub.answers.api_rnode_presets = arguments[0]; closeRnodeModal(); openRnodeModal("ble");`, [CATALOG]);
  await session.waitFor("the catalog", "return __options('rnode-region').length === 6;");
  assert.deepEqual(await run(`return [__sent("api_rnode_presets").length, __options("rnode-region"), __options("rnode-preset").slice(-2), __$("rnode-region").value, __$("rnode-preset").value, __$("rnode-preset-hint").textContent];`),
    [3, ["Americas (915 MHz)", "Europe (868 MHz)", "433 MHz / UHF", "Australia (915 MHz)", "Asia (923 MHz)", "Custom frequency"], ["Long Moderate", "Custom radio parameters"], "americas", "medium_fast", "SF9, BW 250 kHz, CR 5, TX 17 dBm."]);
  await run(`closeRnodeModal(); openRnodeModal("ble");`);
  assert.equal(await run(`return __sent("api_rnode_presets").length;`), 3, "a loaded catalog is not asked again");
  // Without Bluetooth the tab says so; the interface mode shows in developer mode only, at once.
  await run(`window._bleAvailable = false; closeRnodeModal(); openRnodeModal("ble");`);
  assert.deepEqual(await run(`return [__$("rnode-tab-ble").classList.contains("needs-install"), __$("rnode-ble-unavailable").hidden, __$("rnode-ble-unavailable").textContent, __$("rnode-mode-row").hidden];`), [true, false, "unavailable", true]);
  await run(`__stub.answers.set_developer_mode = null; setDeveloperModeEnabled(true);`);
  assert.equal(await run(`return __$("rnode-mode-row").hidden;`), false);
  await run(`setDeveloperModeEnabled(false); window._bleAvailable = true; closeRnodeModal(); openRnodeModal("ble");`);
  assert.deepEqual(await run(`return [__$("rnode-tab-ble").classList.contains("needs-install"), __$("rnode-mode-row").hidden];`), [false, true]);

  // A scan: "Scanning..." while it runs, then paired first and by strength; names are text.
  await run(`__stub.answers.scan_ble_devices = () => new Promise((resolve) => { window.__finishScan = resolve; }); __$("rnode-ble-scan").click();`);
  assert.deepEqual(await run(`return [__$("rnode-ble-scan").textContent, __$("rnode-ble-scan").disabled, __$("rnode-ble-list").textContent, !!__$("rnode-ble-list").querySelector(".loading-spinner")];`), ["Scanning...", true, "Scanning...", true]);
  const hostile = HOSTILE_STRINGS[0].text;
  await run(`__finishScan({ devices: [
      { name: arguments[0], address: "AA:00", rssi: -90, bonded: false },
      { name: "Strong", address: "AA:01", rssi: -39, bonded: false },
      { name: "Middle", address: "AA:02", rssi: -64, bonded: true },
      { name: "Quiet", address: "AA:03", bonded: true } ] });`, [hostile]);
  await session.waitFor("the devices", "return document.querySelectorAll('.rnode-ble-device').length === 4;");
  const devices = await run(`return [...document.querySelectorAll(".rnode-ble-device")].map((b) => [b.querySelector(".rnode-ble-name").textContent, b.querySelector(".rnode-ble-rssi").textContent,
    b.querySelector(".rnode-ble-rssi").dataset.level, b.querySelector(".rnode-ble-badge").textContent, b.classList.contains("unbonded")]);`);
  assert.deepEqual(devices, [["Middle", "-64 dBm", "warning", "Paired", false], ["Quiet", "\u2014", "error", "Paired", false],
    ["Strong", "-39 dBm", "online", "Not Paired", true], [hostile, "-90 dBm", "error", "Not Paired", true]]);
  // Each strength is drawn in its own status colour.
  const colours = await run(`return ["online", "warning", "error"].map((level) => getComputedStyle(document.querySelector(".rnode-ble-rssi[data-level=" + level + "]")).color);`);
  assert.equal(new Set(colours).size, 3, colours.join(" "));
  assert.deepEqual(await run(`return [__$("rnode-ble-scan").textContent, __$("rnode-ble-scan").disabled, __$("rnode-next").disabled];`), ["Scan Again", false, true]);
  await run(`document.querySelectorAll(".rnode-ble-device")[2].click(); document.querySelectorAll(".rnode-ble-device")[3].click();`);
  assert.deepEqual(await run(`return [document.querySelectorAll(".rnode-ble-device.selected").length, __$("rnode-next").disabled];`), [1, false]);
  await run(`rnodeWizardNext();`);
  assert.deepEqual(await run(`return [__$("rnode-step-2").hidden, __$("rnode-name").value];`), [false, hostile]);
  await run(`rnodeWizardBack(); __type("rnode-name", "");`);
  // A scan with no answer: the watchdog gives the button back after 8000 ms.
  await run(`__stub.answers.scan_ble_devices = () => new Promise(() => {}); scanBleDevices(); __clock.advance(7999);`);
  assert.equal(await run(`return __$("rnode-ble-scan").textContent;`), "Scanning...");
  await run(`__clock.advance(1);`);
  assert.deepEqual(await run(`return [__$("rnode-ble-scan").textContent, __$("rnode-ble-list").textContent];`), ["Scan Again", "Scan timed out. Try again."]);
  await run(`__stub.answers.scan_ble_devices = { error: "adapter off" }; scanBleDevices();`);
  await session.waitFor("the empty list", "return __$('rnode-ble-list').textContent.startsWith('No RNode');");
  assert.equal(await run(`return __$("rnode-ble-list").textContent;`), "No RNode devices found. Make sure your device is powered on and paired.");

  // Serial ports: a port not readable shows the udev toast, asked for 8000 ms; descriptions are text.
  await run(`__clearToasts(); __stub.answers.api_serial_ports = [
    { device: "/dev/ttyUSB0", description: arguments[0], permission_denied: false },
    { device: "/dev/ttyACM0", description: "/dev/ttyACM0", permission_denied: true }]; setRnodeConnectionType("serial");`, [hostile]);
  await session.waitFor("the ports", "return __options('rnode-serial-select').length === 3;");
  assert.deepEqual(await run(`return [__options("rnode-serial-select"), __toastCalls, __$("rnode-next").disabled, __$("rnode-serial-refresh").title];`), [
    ["Select device...", `${hostile} (/dev/ttyUSB0)`, "/dev/ttyACM0 \u2014 permission denied"],
    [["A USB-Serial radio was detected but is not user-readable. Install the udev rules: sudo cp 99-corvanta.rules /etc/udev/rules.d/ && sudo udevadm control --reload && sudo udevadm trigger", "toast-yellow", 8000]],
    true, "Refresh ports"]);
  await run(`__choose("rnode-serial-select", "/dev/ttyUSB0");`);
  assert.equal(await run(`return __$("rnode-next").disabled;`), false);
  await run(`__clearToasts(); __stub.answers.api_serial_ports = []; refreshRnodeSerialPorts();`);
  await session.waitFor("no ports", "return __options('rnode-serial-select')[0] === 'No devices found';");
  assert.equal(await run(`return __$("rnode-next").disabled;`), true);
  await run(`__stub.answers.api_serial_ports = { reject: "udev gone" }; __$("rnode-serial-refresh").click();`);
  await session.waitFor("the failure", "return __options('rnode-serial-select')[0] === 'Error scanning ports';");
  assert.deepEqual(await run(`return __toastCalls;`), [["Failed to scan serial ports", "toast-red", 3000]]);

  // TCP: Next follows the endpoint; at Next the field shows its label and the name defaults.
  await run(`__clearToasts(); setRnodeConnectionType("tcp"); __type("rnode-tcp-endpoint", "a/b");`);
  assert.equal(await run(`return __$("rnode-next").disabled;`), true);
  // Each refused text shows its reason under the field as it is typed; a good one clears it.
  const typed = [
    ["", "Enter a TCP endpoint."], ["host/x", "Invalid TCP host."], ["[::1", "Missing closing ] in IPv6 address."],
    ["h:65536", "TCP port must be 0-65535."], ["h:abc", "Invalid TCP port."], ["a b", "Invalid TCP host."],
    ["[::1]x", "Unexpected text after IPv6 address."], ["h:", "Missing TCP port."], ["radio.test:0", ""],
  ];
  for (const [text, error] of typed) {
    const seen = await run(`__type("rnode-tcp-endpoint", arguments[0]); const e = __$("rnode-tcp-endpoint-error");
      return [e.hidden ? "" : e.textContent, __$("rnode-tcp-endpoint").getAttribute("aria-invalid"), __$("rnode-next").disabled];`, [text]);
    assert.deepEqual(seen, [error, error ? "true" : null, !!error], JSON.stringify(text));
  }
  await run(`__type("rnode-tcp-endpoint", "h:abc"); setRnodeConnectionType("ble"); setRnodeConnectionType("tcp");`);
  assert.equal(await run(`return __$("rnode-tcp-endpoint-error").hidden;`), true, "another tab forgets the error");
  await run(`__type("rnode-tcp-endpoint", " fe80::1 "); rnodeWizardNext();`);
  assert.deepEqual(await run(`return [__$("rnode-tcp-endpoint").value, __$("rnode-name").value, __$("rnode-step-2").hidden];`), ["[fe80::1]:7633", "LoRa Radio", false]);
  assert.deepEqual(await run(`return [window.__hostile === undefined, document.querySelectorAll("#rnode-modal img, #rnode-modal script, #rnode-modal iframe, #rnode-modal [onerror]").length, __stub.errors];`), [true, 0, []]);
});

async function throughTcp(endpoint) {
  await run(`openRnodeModal("tcp"); __type("rnode-tcp-endpoint", arguments[0]); rnodeWizardNext();`, [endpoint]);
}

test("step 2: the arguments of add and update, band and preset coupling, refusals and the backend's own text", async () => {
  await open({ answers: { add_lora_interface: { queued: true }, update_lora_interface: { queued: true } } });
  await run("loadRnodePresetCatalog();");
  await session.waitFor("the catalog", "return __options('rnode-region').length === 6 || (openRnodeModal('tcp'), false);");
  const cases = [
    ["catalog defaults over TCP", async () => { await throughTcp("127.0.0.1"); },
      { name: "LoRa Radio", port: "tcp://127.0.0.1:7633", mode: "full", frequency: 915000000, bandwidth: 250000, spreading_factor: 9, coding_rate: 5, tx_power: 17, region_key: "americas", preset_key: "medium_fast", custom_params: false }],
    ["Europe, Long Fast, then a typed spreading factor and one airtime limit", async () => {
      await throughTcp("radio.test:8001");
      await run(`__type("rnode-name", " Field "); __choose("rnode-region", "europe"); __choose("rnode-preset", "long_fast"); __type("rnode-sf", "10");
        __type("rnode-airtime-short", "1.5"); __type("rnode-airtime-long", "");`);
      assert.deepEqual(await run(`return [__$("rnode-frequency").value, __$("rnode-bandwidth").value, __$("rnode-preset").value, __$("rnode-preset-hint").textContent];`), ["868.000", "250", "custom", "Custom radio parameters."]);
    }, { name: "Field", port: "tcp://radio.test:8001", mode: "full", frequency: 868000000, bandwidth: 250000, spreading_factor: 10, coding_rate: 5, tx_power: 22, region_key: "europe", custom_params: true, airtime_limit_short: 1.5 }],
    ["a frequency typed with units picks its band; a frequency in no band is custom", async () => {
      await throughTcp("[::1]:9");
      await run(`__type("rnode-frequency", "433,050,000 hz"); __type("rnode-bandwidth", "125 kHz"); __type("rnode-sf", "11"); __type("rnode-cr", "8"); __type("rnode-tx", "22");`);
      assert.deepEqual(await run(`return [__$("rnode-region").value, __$("rnode-preset").value, __$("rnode-frequency-warning").hidden, __$("rnode-frequency-hint").textContent];`),
        ["uhf_433", "long_moderate", true, "Default 433.000 MHz. Config is written as 433050000 Hz."]);
      await run(`__choose("rnode-region", "americas"); __type("rnode-frequency", "930");`);
      assert.deepEqual(await run(`return [__$("rnode-region").value, __$("rnode-frequency-hint").textContent];`), ["custom", "Custom center frequency. Config is written in Hz."]);
    }, { name: "LoRa Radio", port: "tcp://[::1]:9", mode: "full", frequency: 930000000, bandwidth: 125000, spreading_factor: 11, coding_rate: 8, tx_power: 22, preset_key: "long_moderate", custom_params: true }],
  ];
  for (const [what, fill, args] of cases) {
    await run("__dropDialogs(); __clearToasts();");
    await fill();
    const before = await run(`return __sent("add_lora_interface").length;`);
    await run("submitRnodeInterface();");
    assert.deepEqual(await run(`return [__sent("add_lora_interface").length - arguments[0], __lastArgs("add_lora_interface"), __toastCalls, __$("rnode-modal").classList.contains("open")];`, [before]), [1, args, [], false], what);
  }
  // Refusals stop the submit with the message, in order, and leave the dialog open.
  const refusals = [
    [{ "rnode-frequency": "9999" }, "Frequency must be between 137.000 and 3000.000 MHz"],
    [{ "rnode-frequency": "10000" }, "Frequency must be between 137.000 and 3000.000 MHz"],
    [{ "rnode-bandwidth": "1e309" }, "Bandwidth must be between 7.8 and 1625 kHz"],
    [{ "rnode-sf": "NaN" }, "Spreading factor must be between 5 and 12"],
    [{ "rnode-tx": "\u22120" }, "TX power must be between 0 and 37 dBm"],
    [{ "rnode-airtime-short": "abc" }, "Short-term airtime limit must be between 0 and 100 %"],
    [{ "rnode-name": "   " }, "Please enter a name"],
  ];
  for (const [fields, message] of refusals) {
    const sent = await run(`__dropDialogs(); __clearToasts(); closeRnodeModal(); openRnodeModal("tcp"); __type("rnode-tcp-endpoint", "127.0.0.1"); rnodeWizardNext();
      for (const [id, value] of Object.entries(arguments[0])) { const e = __$(id); e.value = value; }
      const before = __sent("add_lora_interface").length; submitRnodeInterface();
      return [__sent("add_lora_interface").length - before, __toastCalls, __$("rnode-modal").classList.contains("open")];`, [fields]);
    assert.deepEqual(sent, [0, [[message, "toast-orange", 3000]], true], JSON.stringify(fields));
  }
  await run(`__dropDialogs(); closeRnodeModal();`);

  // A refused command: TCP shows the backend's text in the progress dialog; a serial radio, as a red toast.
  await run(`__stub.answers.add_lora_interface = { reject: { code: "bad_request", message: "Invalid RNode TCP host" } }; __clearToasts();`);
  await throughTcp("127.0.0.1");
  await run("submitRnodeInterface();");
  await session.waitFor("the failure", "return /Invalid RNode TCP host/.test((__dialog() || {}).message || '');");
  assert.deepEqual(await run(`return [__dialog(), window._activeProgressDialog, __toastCalls];`), [{ title: "Add LoRa Device", message: "Invalid RNode TCP host" }, null, []]);
  await run(`__dropDialogs(); __stub.answers.api_serial_ports = [{ device: "/dev/ttyUSB0", description: "CP2102" }]; __stub.answers.add_lora_interface = { reject: "Invalid radio frequency" }; openRnodeModal("serial");`);
  await session.waitFor("the ports", "return __options('rnode-serial-select').length === 2;");
  await run(`__choose("rnode-serial-select", "/dev/ttyUSB0"); rnodeWizardNext(); submitRnodeInterface();`);
  await session.waitFor("the toast", "return __toastCalls.length === 1;");
  assert.deepEqual(await run(`return [__toastCalls, document.querySelectorAll(".cv-progress").length, __lastArgs("add_lora_interface").port];`), [[["Invalid radio frequency", "toast-red", 8000]], 0, "/dev/ttyUSB0"]);

  // Progress of a TCP radio from node_operation_status, and the dialog closed by a finished "add_lora".
  await run(`__stub.answers.add_lora_interface = { queued: true };`);
  await throughTcp("127.0.0.1");
  await run(`submitRnodeInterface(); __stub.emit("node_operation_status", { operation: "add_lora", step: "Opening TCP connection", done: false });`);
  assert.deepEqual(await run("return __dialog();"), { title: "Add LoRa Device", message: "Opening TCP connection" });
  await run(`__stub.emit("node_operation_status", { operation: "add_lora", step: "LoRa radio added", done: true });`);
  assert.deepEqual(await run(`return [__dialog().message, window._activeProgressDialog];`), ["LoRa radio added", null]);
  await run(`__dropDialogs(); openRnodeModal("ble"); __stub.emit("node_operation_status", { operation: "add_lora", step: "Done", done: true });`);
  assert.equal(await run(`return __$("rnode-modal").classList.contains("open");`), false);
  // A Bluetooth addition's progress offers Cancel, which sends cancel_ble_connect with the name.
  await run(`__stub.answers.cancel_ble_connect = null; openRnodeModal("ble"); renderBleDeviceList([{ name: "Radio", address: "AA:BB", rssi: -50, bonded: true }]);
    document.querySelector(".rnode-ble-device").click(); rnodeWizardNext(); submitRnodeInterface();`);
  assert.deepEqual(await run(`return [__dialog().message, __lastArgs("add_lora_interface").port];`), ["Connecting BLE LoRa radio...", "ble://AA:BB"]);
  await run(`[...document.querySelectorAll(".cv-progress .cv-dialog-cancel")].pop().click();`);
  await session.waitFor("the cancel", "return __sent('cancel_ble_connect').length === 1;");
  assert.deepEqual(await run(`return __sent("cancel_ble_connect");`), [{ name: "Radio" }]);
  assert.deepEqual(await run("return __stub.errors;"), []);
});

const STORED = { name: "Field", port: "/dev/ttyUSB0", frequency: "868100000", bandwidth: "125000", spreadingfactor: "11", codingrate: "8", txpower: "22",
  corvanta_region: "americas", corvanta_preset: "long_moderate", mode: "gw", airtime_limit_short: "1.5", discoverable: "false" };

test("edit: stored values read back, band by frequency, update arguments, and the public map", async () => {
  await open({ answers: { update_lora_interface: { queued: true } } });
  await run(`window.__geo = { calls: [], answer: null };
    Object.defineProperty(navigator, "geolocation", { configurable: true, value: { getCurrentPosition: (ok, fail, options) => { __geo.calls.push(options); const a = __geo.answer; if (a.coords) ok(a); else fail(a); } } });`);
  await run("loadRnodePresetCatalog();");
  await session.waitFor("the catalog", "return __options('rnode-region').length === 6;");
  const edit = (entry) => run(`__dropDialogs(); __clearToasts(); closeRnodeModal(); openInterfaceEditModal("rnode", arguments[0].name, arguments[0]);`, [entry]);
  await edit(STORED);
  const shown = await run(`return { title: document.querySelector("#rnode-modal .bottom-sheet-title").textContent, step2: !__$("rnode-step-2").hidden, button: __$("rnode-submit").textContent,
    name: __$("rnode-name").value, region: __$("rnode-region").value, preset: __$("rnode-preset").value, frequency: __$("rnode-frequency").value, bandwidth: __$("rnode-bandwidth").value,
    airtime: [__$("rnode-airtime-short").value, __$("rnode-airtime-long").value], advanced: __$("rnode-advanced").open, mode: __$("rnode-mode").value, map: !__$("rnode-public-map").hidden,
    ports: __options("rnode-serial-select"), tab: document.querySelector(".rnode-tab.active").dataset.type };`);
  assert.deepEqual(shown, { title: "Edit LoRa Device", step2: true, button: "Save Changes", name: "Field", region: "europe", preset: "long_moderate", frequency: "868.100", bandwidth: "125",
    airtime: ["1.5", ""], advanced: true, mode: "gateway", map: true, ports: ["/dev/ttyUSB0"], tab: "serial" });
  await run("submitRnodeInterface();");
  assert.deepEqual(await run(`return __lastArgs("update_lora_interface");`), { name: "Field", port: "/dev/ttyUSB0", mode: "gateway", frequency: 868100000, bandwidth: 125000, spreading_factor: 11, coding_rate: 8, tx_power: 22,
    region_key: "europe", preset_key: "long_moderate", custom_params: true, airtime_limit_short: 1.5, old_name: "Field", public_map: { enabled: false } });
  // An RNode over TCP keeps its endpoint; a Bluetooth one shows its device selected.
  await edit({ name: "Tower", port: "TCP://10.0.0.7:7633", frequency: "915000000", bandwidth: "250000", spreadingfactor: "9", codingrate: "5", txpower: "17", corvanta_region: "americas", corvanta_preset: "medium_fast" });
  await run("submitRnodeInterface();");
  assert.deepEqual(await run(`return __lastArgs("update_lora_interface");`), { name: "Tower", port: "tcp://10.0.0.7:7633", mode: "full", frequency: 915000000, bandwidth: 250000, spreading_factor: 9, coding_rate: 5, tx_power: 17,
    region_key: "americas", preset_key: "medium_fast", custom_params: false, old_name: "Tower", public_map: { enabled: false } });
  assert.deepEqual(await run(`return __dialog();`), { title: "Edit LoRa Device", message: "Restarting TCP LoRa radio..." });
  await edit({ name: "", port: "ble://AA:CC", frequency: "x" });
  assert.deepEqual(await run(`return [[...document.querySelectorAll(".rnode-ble-device.selected .rnode-ble-name")].map((n) => n.textContent), __$("rnode-frequency").value, __$("rnode-name").value];`), [[], "915.000", ""]);

  // The public map: confirmation first; Cancel leaves it off.
  await edit({ ...STORED, latitude: "-0.0002", longitude: "13.40495" });
  assert.deepEqual(await run(`return [__$("rnode-latitude").value, __$("rnode-longitude").value, __$("rnode-public-map-fields").hidden];`), ["0", "13.405", true]);
  await run(`__geo.answer = { coords: { latitude: 48.856613, longitude: 2.352222 } }; __$("rnode-public-map-toggle").click();`);
  await session.waitFor("the confirmation", "return !!__dialog() && __dialog().title === 'Display on public map?';");
  assert.equal(await run("return __dialog().message;"), "This node's approximate location data will be broadcast publicly. The location will be your current approximate location, and only change again if you update it. Location is never live tracked.");
  assert.deepEqual(await run(`return [__$("rnode-public-map-toggle").checked, __geo.calls.length];`), [false, 0]);
  await run(`[...document.querySelectorAll(".cv-dialog .cv-dialog-cancel")].pop().click();`);
  await session.waitFor("the answer", "return !document.querySelector('.cv-dialog.open');");
  assert.deepEqual(await run(`return [__$("rnode-public-map-toggle").checked, __$("rnode-public-map-fields").hidden, __geo.calls.length];`), [false, true, 0]);
  await run(`__$("rnode-public-map-toggle").click();`);
  await session.waitFor("the confirmation", "return !!__dialog() && __dialog().title === 'Display on public map?';");
  await run(`[...document.querySelectorAll(".cv-dialog .cv-dialog-confirm")].pop().click();`);
  await session.waitFor("the location", "return __geo.calls.length === 1 && __$('rnode-latitude').value === '48.857';");
  assert.deepEqual(await run(`return [__geo.calls, __$("rnode-longitude").value, __$("rnode-location-status").textContent, __$("rnode-location-status").querySelector("code").textContent];`),
    [[{ enableHighAccuracy: false, timeout: 12000, maximumAge: 600000 }], "2.352", "Approx. 48.857, 2.352", "48.857, 2.352"]);
  // A refused location asks for manual entry; out-of-range values are refused under the fields.
  await run(`__geo.answer = { code: 1, message: "denied" }; __$("rnode-use-location").click();`);
  assert.deepEqual(await run(`return [__geo.calls.length, __$("rnode-public-map-error").textContent];`), [2, "Location permission was denied. Enter latitude and longitude manually."]);
  await run(`__geo.answer = { code: 3, message: "timeout" }; __$("rnode-use-location").click();`);
  assert.equal(await run(`return __$("rnode-public-map-error").textContent;`), "Location unavailable. Enter latitude and longitude manually.");
  const refusals = [["91", "2", "Latitude must be between -90 and 90."], ["1", "\u2212181", "Longitude must be between -180 and 180."], ["1", "-181", "Longitude must be between -180 and 180."], ["", "2", "Add a location before enabling public map."]];
  for (const [lat, lon, message] of refusals) {
    const out = await run(`__clearToasts(); __type("rnode-latitude", arguments[0]); __type("rnode-longitude", arguments[1]); const before = __sent("update_lora_interface").length; submitRnodeInterface();
      return [__sent("update_lora_interface").length - before, __$("rnode-public-map-error").textContent, __toastCalls.map((t) => t[0])];`, [lat, lon]);
    assert.deepEqual(out, [0, message, [message]], `${lat}, ${lon}`);
  }
  await run(`localStorage.removeItem("corvanta_identity_name"); __clearToasts(); __type("rnode-latitude", "48.85661"); __type("rnode-longitude", "2.35222"); submitRnodeInterface();`);
  assert.deepEqual(await run(`return [__toastCalls.map((t) => t[0]), __$("rnode-modal").classList.contains("open")];`), [["Set an identity display name before enabling public map."], true]);
  await run(`localStorage.setItem("corvanta_identity_name", "Ada"); submitRnodeInterface();`);
  assert.deepEqual(await run(`return __lastArgs("update_lora_interface").public_map;`), { enabled: true, latitude: 48.857, longitude: 2.352 });
  // No geolocation at all.
  await edit({ ...STORED, discoverable: "yes", latitude: "1", longitude: "2" });
  await run(`Object.defineProperty(navigator, "geolocation", { configurable: true, value: undefined }); __$("rnode-use-location").click();`);
  assert.deepEqual(await run(`return [__$("rnode-public-map-toggle").checked, __$("rnode-public-map-error").textContent];`), [true, "Location unavailable. Enter latitude and longitude manually."]);
  assert.deepEqual(await run("return __stub.errors;"), []);
});

test("bad input: catalogs, port lists and scan results of any shape, hostile text in every field", async () => {
  const odd = { regions: [null, 5, { key: "x", label: "<b>X</b>", min: "9", max: "1", frequency: "abc" }, { key: "custom" }], presets: { p: { label: "P", bandwidth: "125000", spreading_factor: "7", coding_rate: "5", tx_power: "x" } },
    frequency_min: "400000000", frequency_max: "100", bandwidth_min: null, default_region: {}, default_preset: 5 };
  await open({ answers: { api_rnode_presets: odd, add_lora_interface: { queued: true } }, identityName: null });
  await run(`window.__errors = []; window.addEventListener("unhandledrejection", (e) => __errors.push(String(e.reason)));`);
  await run(`openRnodeModal("tcp");`);
  await session.waitFor("the odd catalog", "return __options('rnode-region').length === 2;");
  assert.deepEqual(await run(`return [__options("rnode-region"), __options("rnode-preset")];`), [["<b>X</b>", "Custom frequency"], ["P", "Custom radio parameters"]]);
  for (const ports of [null, "x", 5, [null, 1, "a", { device: 7, description: {} }, { description: "no device" }], Array.from({ length: 300 }, (_, i) => ({ device: `/dev/ttyUSB${i}`, description: "d".repeat(2000) }))]) {
    await run(`__stub.answers.api_serial_ports = arguments[0]; setRnodeConnectionType("serial");`, [ports]);
    await session.waitFor("the ports", "return __options('rnode-serial-select')[0] !== 'Scanning...';");
  }
  assert.equal(await run(`return __options("rnode-serial-select").length;`), 301);
  for (const devices of [null, "x", [null, 5, { address: {} }, { name: {}, address: "A", rssi: "strong", bonded: "yes" }], Array.from({ length: 500 }, (_, i) => ({ name: "n".repeat(1000), address: `AA:${i}`, rssi: -i }))]) {
    await run("renderBleDeviceList(arguments[0]);", [devices]);
  }
  assert.equal(await run(`return document.querySelectorAll(".rnode-ble-device").length;`), 500);

  // Every free-entry field holding hostile text is refused or parsed, never drawn as markup.
  const fields = ["rnode-name", "rnode-frequency", "rnode-bandwidth", "rnode-sf", "rnode-cr", "rnode-tx", "rnode-airtime-short", "rnode-airtime-long", "rnode-tcp-endpoint"];
  for (const hostile of HOSTILE_STRINGS) {
    for (const id of fields) {
      const out = await run(`__dropDialogs(); __clearToasts(); closeRnodeModal(); openRnodeModal("tcp"); __type("rnode-tcp-endpoint", "127.0.0.1"); rnodeWizardNext();
        __type("rnode-frequency", "433"); __type("rnode-bandwidth", "125"); __type("rnode-tx", "17");
        __type(arguments[0], arguments[1]); if (arguments[0] === "rnode-tcp-endpoint") __$("rnode-tcp-endpoint").value = arguments[1];
        const before = __sent("add_lora_interface").length; submitRnodeInterface();
        return [__sent("add_lora_interface").length - before, __toastCalls.map((t) => t[0])];`, [id, hostile.text]);
      assert.ok(out[0] === 1 || out[1].length === 1, `${hostile.name} in ${id}`);
    }
  }
  assert.deepEqual(await run(`return [window.__hostile === undefined, document.querySelectorAll("#rnode-modal img, #rnode-modal script, #rnode-modal iframe, #rnode-modal [onerror], #rnode-modal [onclick]").length, __stub.errors, __errors];`), [true, 0, [], []]);
});
