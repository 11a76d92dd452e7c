// The LoRa radio dialog's pure rules: free entry of frequency and bandwidth, the TCP endpoint,
// band and preset choice, signal strength, coordinates, and the arguments of the command.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { test } from "node:test";

const require = createRequire(import.meta.url);
const lora = require("../static/js/modals.js");
const CATALOG_ANSWER = JSON.parse(readFileSync(new URL("../../tests/e2e/fixtures/rnode_presets.json", import.meta.url), "utf8"));
const CATALOG = lora.rnodeCatalogFrom(CATALOG_ANSWER);

test("frequency and bandwidth entries: units, thresholds, rounding, and text that is no number", () => {
  const cases = [
    ["868.1", "frequency", 868100000],
    ["868100000", "frequency", 868100000],
    ["868.1 MHz", "frequency", 868100000],
    ["868,100,000 hz", "frequency", 868100000],
    ["868_125_000Hz", "frequency", 868125000],
    ["9999", "frequency", 9999000000],
    ["10000", "frequency", 10000],
    ["433.0500004", "frequency", 433050000],
    ["62.5", "bandwidth", 62500],
    ["125 kHz", "bandwidth", 125000],
    ["7.8", "bandwidth", 7800],
    ["250000", "bandwidth", 250000],
    ["500000.4 hz", "bandwidth", 500000],
    ["", "frequency", null],
    ["   ", "bandwidth", null],
    ["NaN", "frequency", null],
    ["1e309", "frequency", null],
    ["\u22120", "frequency", null],
    ["-868", "frequency", null],
    ["0", "bandwidth", null],
    ["0x10", "frequency", null],
    ["Infinity", "frequency", null],
    ["125 khz", "frequency", null],
    ["868 mhz", "bandwidth", null],
    ["0.0000001 hz", "frequency", null],
    ["9".repeat(65536), "frequency", null],
    ["<b>868</b>", "frequency", null],
  ];
  for (const [text, kind, hz] of cases) assert.equal(lora.parseRadioEntry(text, kind), hz, `${kind} ${JSON.stringify(text.slice(0, 20))}`);
  // Out-of-limit readings are refused where the limits are checked.
  const fields = (frequency) => ({ name: "R", port: { kind: "serial", device: "/dev/ttyUSB0" }, frequency, bandwidth: "250", spreading_factor: "9", coding_rate: "5", tx_power: "17" });
  for (const typed of ["9999", "10000", "136.999", "3000.000001"]) assert.deepEqual(lora.rnodeCommand(CATALOG, fields(typed)), { error: "Frequency must be between 137.000 and 3000.000 MHz", field: "frequency" }, typed);
  assert.equal(lora.rnodeCommand(CATALOG, fields("3000")).args.frequency, 3000000000);
});

test("radio values are shown in MHz and kHz", () => {
  const cases = [[915000000, "915.000", 250000, "250"], [868125000, "868.125", 62500, "62.5"], [433050001, "433.050001", 7800, "7.8"], [3000000000, "3000.000", 1625000, "1625"]];
  for (const [hz, mhz, bw, khz] of cases) assert.deepEqual([lora.formatFrequencyMhz(hz), lora.formatBandwidthKhz(bw)], [mhz, khz]);
});

test("TCP endpoints: default port, IPv6 brackets, port range and invalid hosts", () => {
  const cases = [
    ["radio.local", "tcp://radio.local:7633"],
    ["  TCP://radio.local:8000 ", "tcp://radio.local:8000"],
    ["[fe80::1]", "tcp://[fe80::1]:7633"],
    ["[fe80::1]:9000", "tcp://[fe80::1]:9000"],
    ["fe80::1", "tcp://[fe80::1]:7633"],
    ["10.0.0.5:0", "tcp://10.0.0.5:0"],
    ["10.0.0.5:00080", "tcp://10.0.0.5:80"],
    ["10.0.0.5:65535", "tcp://10.0.0.5:65535"],
    ["10.0.0.5:65536", "TCP port must be 0-65535."],
    ["10.0.0.5:80a", "Invalid TCP port."],
    ["10.0.0.5:-1", "Invalid TCP port."],
    ["10.0.0.5:", "Missing TCP port."],
    ["[fe80::1]:", "Missing TCP port."],
    ["radio.local/x", "Invalid TCP host."],
    ["tcp://a/b:7633", "Invalid TCP host."],
    ["[fe80::1/64]", "Invalid TCP host."],
    ["/dev/ttyUSB0", "Invalid TCP host."],
    [":7633", "Invalid TCP host."],
    ["radio local", "Invalid TCP host."],
    ["radio\u0007", "Invalid TCP host."],
    ["radio?x", "Invalid TCP host."],
    ["[]", "Invalid TCP host."],
    ["[fe80::1", "Missing closing ] in IPv6 address."],
    ["[fe80::1]x", "Unexpected text after IPv6 address."],
    ["", "Enter a TCP endpoint."],
    ["tcp://", "Enter a TCP endpoint."],
  ];
  for (const [text, expected] of cases) {
    const parsed = lora.parseRnodeTcpEndpoint(text);
    assert.equal(parsed.error || parsed.port, expected, JSON.stringify(text));
  }
  assert.deepEqual([lora.rnodeTabOfPort("TCP://x:1"), lora.rnodeTabOfPort("ble://AA"), lora.rnodeTabOfPort("/dev/ttyACM0"), lora.rnodeTabOfPort(null)], ["tcp", "ble", "serial", "serial"]);
});

test("band by frequency and preset by parameters, also for a stored radio whose band no longer holds it", () => {
  const cases = [
    [868100000, "europe", "europe"],
    [868100000, "americas", "europe"],
    [915000000, "australia", "australia"],
    [915000000, "custom", "americas"],
    [916000000, "custom", "americas"],
    [926000000, "asia", "americas"],
    [923000000, null, "asia"],
    [2400000000, "americas", "custom"],
  ];
  for (const [hz, current, expected] of cases) assert.equal(lora.regionForFrequency(CATALOG, hz, current), expected, `${hz} from ${current}`);
  const params = (bandwidth, spreading_factor, coding_rate, tx_power) => ({ bandwidth, spreading_factor, coding_rate, tx_power });
  assert.equal(lora.presetForParams(CATALOG, params(125000, 11, 8, 22)), "long_moderate");
  assert.equal(lora.presetForParams(CATALOG, params(125000, 10, 8, 22)), "custom");
  assert.equal(lora.presetForParams(CATALOG, params(null, 11, 8, 22)), "custom");
  const stored = (frequency, regionKey, presetKey, p) => ({ frequency, regionKey, presetKey, ...p });
  assert.deepEqual(lora.rnodeSelectionForEntry(CATALOG, stored(868100000, "americas", "long_fast", params(250000, 11, 5, 22))), { region: "europe", preset: "long_fast" });
  assert.deepEqual(lora.rnodeSelectionForEntry(CATALOG, stored(920500000, "asia", "medium_fast", params(250000, 9, 5, 20))), { region: "asia", preset: "custom" });
  assert.deepEqual(lora.rnodeSelectionForEntry(CATALOG, stored(915000000, "gone", "gone", params(250000, 9, 5, 17))), { region: "americas", preset: "medium_fast" });
  const entry = lora.rnodeEntryValues({ frequency: "868100000", bandwidth: "x", spreadingfactor: "11", codingrate: "", txpower: "22", airtime_limit_short: "1.5", airtime_limit_long: "abc", corvanta_region: "americas", interface_mode: " AP " });
  assert.deepEqual(entry, { frequency: 868100000, bandwidth: 250000, spreading_factor: 11, coding_rate: 5, tx_power: 22, airtime_limit_short: 1.5, airtime_limit_long: null, regionKey: "americas", presetKey: null, mode: "access_point" });
});

test("catalog answers of any shape keep working values", () => {
  const base = lora.rnodeCatalogFrom(undefined);
  assert.deepEqual([base.regions, base.presets, base.defaultRegion, base.defaultPreset, base.limits.frequency_min], [[], [], "americas", "medium_fast", 137000000]);
  assert.deepEqual(CATALOG.regions.map((r) => r.key), ["americas", "europe", "uhf_433", "australia", "asia"]);
  assert.deepEqual(CATALOG.presets[7], { key: "long_moderate", label: "Long Moderate", description: "Longer range, lower data rate. SF11, 125 kHz, CR 8.", spreading_factor: 11, bandwidth: 125000, coding_rate: 8, tx_power: 22 });
  // Objects keyed by the key, values as strings, an empty list keeping the previous table,
  // zero and missing limits keeping the built-in ones.
  const keyed = lora.rnodeCatalogFrom({ regions: { eu: { label: "EU", default: "868000000", min: "863000000", max: "870000000" } }, presets: [], frequency_min: 0, tx_power_max: "30" }, CATALOG);
  assert.deepEqual(keyed.regions, [{ key: "eu", label: "EU", frequency: 868000000, min: 863000000, max: 870000000 }]);
  assert.equal(keyed.presets, CATALOG.presets);
  assert.deepEqual([keyed.limits.frequency_min, keyed.limits.tx_power_max], [137000000, 30]);
  for (const odd of [null, 5, "x", [], { regions: "x", presets: 7 }, { regions: [null, 1, "a", { key: {} }, { key: "custom" }, { key: "x", min: 9, max: 1 }] }, { presets: [{ key: "p", bandwidth: {} }] }]) {
    const catalog = lora.rnodeCatalogFrom(odd);
    assert.ok(Array.isArray(catalog.regions) && Array.isArray(catalog.presets), JSON.stringify(odd));
    assert.equal(lora.regionForFrequency(catalog, 5, "x"), "custom");
  }
});

test("Bluetooth devices: strength colours, paired first where shown, then by RSSI", () => {
  const cases = [[-30, "online"], [-63, "online"], [-64, "warning"], [-81, "warning"], [-82, "error"], [-100, "error"], [null, "error"], [10, "online"]];
  for (const [rssi, level] of cases) assert.equal(lora.rssiStrength(rssi).level, level, String(rssi));
  assert.deepEqual([lora.rssiStrength(-200).percent, lora.rssiStrength(0).percent], [5, 100]);
  const devices = [{ name: "a", address: "A", rssi: -50, bonded: false }, { name: "b", address: "B", rssi: -80, bonded: true }, { name: "c", address: "C" }, null, { name: "no address" }, 7];
  assert.deepEqual(lora.orderBleDevices(devices, true).map((d) => d.address), ["B", "A", "C"]);
  assert.deepEqual(lora.orderBleDevices(devices, false).map((d) => d.address), ["A", "B", "C"]);
  assert.deepEqual(lora.orderBleDevices("x", true), []);
  assert.deepEqual([
    lora.serialPortLabel({ device: "/dev/ttyUSB0", description: "CP2102 <b>" }),
    lora.serialPortLabel({ device: "/dev/ttyS0", description: "/dev/ttyS0", permission_denied: true }),
    lora.serialPortLabel({ device: "/dev/ttyACM0" }),
  ], ["CP2102 <b> (/dev/ttyUSB0)", "/dev/ttyS0 \u2014 permission denied", "/dev/ttyACM0"]);
});

test("public map: identity name, location presence, ranges, rounding to 3 decimals", () => {
  const on = (latitude, longitude) => ({ enabled: true, latitude, longitude });
  const cases = [
    [on("52.52049", "13.40495"), "Ada", { value: { enabled: true, latitude: 52.52, longitude: 13.405 } }],
    [on("-0.0001", "-180"), "Ada", { value: { enabled: true, latitude: 0, longitude: -180 } }],
    [on("91", "0"), "Ada", { error: "Latitude must be between -90 and 90." }],
    [on("abc", "0"), "Ada", { error: "Latitude must be between -90 and 90." }],
    [on("0", "-181"), "Ada", { error: "Longitude must be between -180 and 180." }],
    [on("0", "1e309"), "Ada", { error: "Longitude must be between -180 and 180." }],
    [on("", "1"), "Ada", { error: "Add a location before enabling public map." }],
    [on("1", "1"), "  ", { error: "Set an identity display name before enabling public map." }],
    [{ enabled: false, latitude: "91" }, "", { value: { enabled: false } }],
  ];
  for (const [fields, name, expected] of cases) assert.deepEqual(lora.publicMapArgs(fields, name), expected, JSON.stringify(fields));
  assert.deepEqual([lora.roundCoordinate(-0.0004), lora.roundCoordinate(12.3456), Object.is(lora.roundCoordinate(-0.0004), 0)], [0, 12.346, true]);
});

test("the command's arguments for add and update, and the order of the refusals", () => {
  const base = { name: " Base ", port: { kind: "tcp", endpoint: "10.0.0.5" }, region: "americas", preset: "medium_fast", frequency: "915", bandwidth: "250", spreading_factor: "9", coding_rate: "5", tx_power: "17", mode: "GW" };
  const cases = [
    ["catalog values", base, { command: "add_lora_interface", args: { name: "Base", port: "tcp://10.0.0.5:7633", mode: "gateway", frequency: 915000000, bandwidth: 250000, spreading_factor: 9, coding_rate: 5, tx_power: 17, region_key: "americas", preset_key: "medium_fast", custom_params: false } }],
    ["a typed spreading factor with the preset left on", { ...base, spreading_factor: "10", airtime_limit_short: "1.5", airtime_limit_long: " " }, { command: "add_lora_interface", args: { name: "Base", port: "tcp://10.0.0.5:7633", mode: "gateway", frequency: 915000000, bandwidth: 250000, spreading_factor: 10, coding_rate: 5, tx_power: 17, region_key: "americas", preset_key: "medium_fast", custom_params: true, airtime_limit_short: 1.5 } }],
    ["custom band and preset", { ...base, port: { kind: "ble", address: "AA:BB" }, region: "custom", preset: "custom", frequency: "2400.5", mode: "" }, { command: "add_lora_interface", args: { name: "Base", port: "ble://AA:BB", mode: "full", frequency: 2400500000, bandwidth: 250000, spreading_factor: 9, coding_rate: 5, tx_power: 17, custom_params: true } }],
    ["update with the public map", { ...base, port: { kind: "serial", device: "/dev/ttyUSB0" }, edit: { oldName: "Old" }, public_map: { enabled: true, latitude: "48.85661", longitude: "2.35222" }, display_name: "Ada" }, { command: "update_lora_interface", args: { name: "Base", port: "/dev/ttyUSB0", mode: "gateway", frequency: 915000000, bandwidth: 250000, spreading_factor: 9, coding_rate: 5, tx_power: 17, region_key: "americas", preset_key: "medium_fast", custom_params: false, old_name: "Old", public_map: { enabled: true, latitude: 48.857, longitude: 2.352 } } }],
    ["update without the public map", { ...base, edit: { oldName: "Old" }, public_map: { enabled: false } }, { command: "update_lora_interface", args: { name: "Base", port: "tcp://10.0.0.5:7633", mode: "gateway", frequency: 915000000, bandwidth: 250000, spreading_factor: 9, coding_rate: 5, tx_power: 17, region_key: "americas", preset_key: "medium_fast", custom_params: false, old_name: "Old", public_map: { enabled: false } } }],
  ];
  for (const [what, fields, expected] of cases) {
    const plan = lora.rnodeCommand(CATALOG, fields);
    assert.deepEqual({ command: plan.command, args: plan.args }, expected, what);
  }
  const refusals = [
    [{ name: " " }, "Please enter a name"],
    [{ port: {} }, "No device selected. Go back and select a device"],
    [{ port: { kind: "tcp", endpoint: "a/b" } }, "Invalid TCP host."],
    [{ frequency: "" }, "Frequency must be between 137.000 and 3000.000 MHz"],
    [{ bandwidth: "7.7" }, "Bandwidth must be between 7.8 and 1625 kHz"],
    [{ spreading_factor: "9.5" }, "Spreading factor must be between 5 and 12"],
    [{ coding_rate: "9" }, "Coding rate must be between 5 and 8"],
    [{ tx_power: "38" }, "TX power must be between 0 and 37 dBm"],
    [{ airtime_limit_short: "abc" }, "Short-term airtime limit must be between 0 and 100 %"],
    [{ airtime_limit_long: "100.1" }, "Long-term airtime limit must be between 0 and 100 %"],
    [{ edit: { oldName: "Old" }, public_map: { enabled: true, latitude: "1", longitude: "1" }, display_name: "" }, "Set an identity display name before enabling public map."],
    [{ name: "", frequency: "x", airtime_limit_short: "abc" }, "Please enter a name"],
  ];
  for (const [change, error] of refusals) assert.equal(lora.rnodeCommand(CATALOG, { ...base, ...change }).error, error, JSON.stringify(change));
  // Limits from the catalog name themselves in the messages.
  const narrow = lora.rnodeCatalogFrom({ ...CATALOG_ANSWER, frequency_min: 400000000, frequency_max: 500000000, bandwidth_min: 62500 });
  assert.equal(lora.rnodeCommand(narrow, base).error, "Frequency must be between 400.000 and 500.000 MHz");
  assert.equal(lora.rnodeCommand(narrow, { ...base, frequency: "433", bandwidth: "10" }).error, "Bandwidth must be between 62.5 and 1625 kHz");
  // Any mode text is normalised.
  const modes = [["Gateway", "gateway"], ["ap", "access_point"], ["Access Point", "access_point"], ["accesspoint", "access_point"], [" ROAMING ", "roaming"], ["boundary", "boundary"], ["<x>", "full"], [null, "full"]];
  for (const [typed, mode] of modes) assert.equal(lora.normaliseRnodeMode(typed), mode, String(typed));
});
