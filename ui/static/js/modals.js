// The interface dialogs: connect (TCP or Backbone client, public hubs, history), the two hosting
// dialogs, the Local Network sheet, the Bluetooth Peer switch and the removal of any interface.
// Each sends one command and leaves progress to node_operation_status. Field values reach the
// command as typed (after trimming); names and hosts from anywhere are set as text.
"use strict";

// ---- Pure rules (exported for node's test runner) --------------------------------------------

var DEFAULT_IFACE_PORT = 4242;
var DEFAULT_BIND_ADDRESS = "0.0.0.0";
// The connect dialog's public hubs: the staging step (ui/tools/stage_ui.mjs) writes here the
// list the runtime's hub table is made from (corvanta-runtime/start/public_hubs.json).
var CORVANTA_PUBLIC_HUBS = [];
var AUTO_DEFAULTS = { group_id: "reticulum", discovery_scope: "link", multicast_address_type: "temporary", discovery_port: 29716, data_port: 42671 };

function _dialogValue(value) {
  return value === undefined || value === null ? "" : String(value);
}

function endpointKey(host, port) {
  var n = Number(port);
  var p = port === undefined || port === null || port === "" || !Number.isFinite(n) ? DEFAULT_IFACE_PORT : n;
  return _dialogValue(host).trim().toLowerCase() + ":" + p;
}

var HUB_GEM = "\u25C6";

function hubMark(hub) {
  return hub.mark ? String(hub.mark).slice(0, 1) : HUB_GEM;
}

function _hubMarkWords(marks) {
  var list = marks.filter(function (mark, i) { return marks.indexOf(mark) === i; });
  return list.length < 2 ? list.join("") : list.slice(0, -1).join(", ") + " and " + list[list.length - 1];
}

// What a hub is and what its mark and tag say, from the list the cards are drawn from.
function hubLegend(hubs) {
  var list = (Array.isArray(hubs) ? hubs : []).filter(function (hub) { return hub && typeof hub === "object"; });
  var marks = function (tag) {
    return list.filter(function (hub) { return Array.isArray(hub.tags) && hub.tags.indexOf(tag) >= 0; }).map(hubMark);
  };
  var clauses = [];
  var official = marks("OFFICIAL");
  var other = marks("UNOFFICIAL");
  if (official.length) clauses.push("hubs marked " + _hubMarkWords(official) + " are OFFICIAL, run by the makers of Corvanta");
  if (other.length) clauses.push("hubs marked " + _hubMarkWords(other) + " are UNOFFICIAL, run by other people");
  var text = "A hub is a computer on the internet that passes messages between everyone connected to it.";
  if (!clauses.length) return text;
  var said = clauses.join("; ");
  return text + " " + said.charAt(0).toUpperCase() + said.slice(1) + ".";
}

function publicHubKeys(hub) {
  var keys = [endpointKey(hub.host, hub.port)];
  (Array.isArray(hub.aliases) ? hub.aliases : []).forEach(function (alias) {
    if (alias && typeof alias === "object") keys.push(endpointKey(alias.host, alias.port));
  });
  return keys;
}

// History entries that name no public hub.
function visibleConnectionHistory(entries, hubs) {
  var taken = new Set();
  (Array.isArray(hubs) ? hubs : []).forEach(function (hub) {
    if (hub && typeof hub === "object") publicHubKeys(hub).forEach(function (key) { taken.add(key); });
  });
  return (Array.isArray(entries) ? entries : []).filter(function (entry) {
    return entry && typeof entry === "object" && !taken.has(endpointKey(entry.host, entry.port));
  });
}

// The port field: its integer, or 4242 when empty, not a number or 0. Anything else, in range
// or not, goes to the backend as typed.
function portFromField(text, fallback) {
  var n = parseInt(_dialogValue(text).trim(), 10);
  return Number.isFinite(n) && n !== 0 ? n : fallback === undefined ? DEFAULT_IFACE_PORT : fallback;
}

// The access-code values of a client or server command, or {error} when the box is checked
// with neither a network name nor a passphrase.
function ifacArgs(fields) {
  var enabled = !!fields.enabled;
  var network = enabled ? _dialogValue(fields.networkName).trim() : "";
  var passphrase = enabled ? _dialogValue(fields.passphrase).trim() : "";
  if (enabled && !network && !passphrase) return { error: "Enter an IFAC network name or passphrase" };
  var args = { ifac_enabled: enabled, ifac_network_name: network, ifac_passphrase: passphrase };
  var size = _dialogValue(fields.size).trim();
  if (enabled && /^\d+$/.test(size) && Number(size) >= 1 && Number(size) <= 64) args.ifac_size = Number(size);
  return args;
}

// Reading rules of a stored configuration entry.
function entryText(entry, key) {
  var value = entry && typeof entry === "object" ? entry[key] : undefined;
  return value === undefined || value === null || value === "" ? null : String(value);
}

function entryInt(entry, key) {
  var text = entryText(entry, key);
  if (text === null) return null;
  var n = parseInt(text.trim(), 10);
  return Number.isFinite(n) ? n : null;
}

function entryBool(entry, key) {
  var text = entryText(entry, key);
  return text !== null && ["true", "yes", "1", "on"].indexOf(text.trim().toLowerCase()) >= 0;
}

// The command of the connect dialog: {command, args} or {error}.
function connectCommand(context, fields) {
  var host = _dialogValue(fields.host).trim();
  var port = portFromField(fields.port);
  var name = _dialogValue(fields.name).trim();
  if (!host) return { error: "Please enter a host address" };
  var ifac = ifacArgs(fields.ifac || {});
  if (ifac.error) return { error: ifac.error };
  var backboneName = name || "Backbone to " + host + ":" + port;
  var plainName = name || host + ":" + port;
  var args;
  var command;
  if (context && context.type === "backbone_client") {
    var entry = context.entry || {};
    command = "update_backbone_connection";
    args = {
      old_name: context.oldName, host: host, port: port, name: backboneName,
      prefer_ipv6: entryBool(entry, "prefer_ipv6"), connect_timeout: entryInt(entry, "connect_timeout"),
      max_reconnect_tries: entryInt(entry, "max_reconnect_tries"), i2p_tunneled: entryBool(entry, "i2p_tunneled"),
    };
  } else if (context && context.type === "tcp_client") {
    command = "update_tcp_connection";
    args = { old_name: context.oldName, host: host, port: port, name: plainName };
  } else if (fields.backbone) {
    command = "add_backbone_connection";
    args = { host: host, port: port, name: backboneName };
  } else {
    command = "add_tcp_connection";
    args = { host: host, port: port, name: plainName };
  }
  return { command: command, args: Object.assign(args, ifac) };
}

var HOST_KINDS = {
  tcp_server: { add: "add_tcp_server", update: "update_tcp_server", defaultName: "TCP Server :" },
  backbone_server: { add: "add_backbone_server", update: "update_backbone_server", defaultName: "Backbone Server :" },
};

var _BIND_V4 = /^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}$/;
var _BIND_NAME = /^(?=.{1,253}$)[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?(\.[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?)*\.?$/i;

function _bindIsV6(text) {
  var inner = /^\[.*\]$/.test(text) ? text.slice(1, -1) : text;
  var scope = inner.indexOf("%");
  if (scope >= 0) {
    if (!/^[A-Za-z0-9._-]+$/.test(inner.slice(scope + 1))) return false;
    inner = inner.slice(0, scope);
  }
  var tail = inner.match(/^(.*:)(\d+\.\d+\.\d+\.\d+)$/);
  if (tail) {
    if (!_BIND_V4.test(tail[2])) return false;
    inner = tail[1] + "0:0";
  }
  if (!/^[0-9a-f:]+$/i.test(inner) || inner.indexOf(":::") >= 0) return false;
  var halves = inner.split("::");
  if (halves.length > 2) return false;
  var groups = function (part) { return part === "" ? [] : part.split(":"); };
  var all = groups(halves[0]).concat(halves.length === 2 ? groups(halves[1]) : []);
  if (!all.every(function (g) { return /^[0-9a-f]{1,4}$/i.test(g); })) return false;
  return halves.length === 2 ? all.length <= 7 : all.length === 8;
}

// Why a bind address cannot be listened on, in a sentence; null when it may be (an empty field
// is the default). Four numbers with dots, an IPv6 address or a host name of this computer.
function bindAddressProblem(text) {
  var value = _dialogValue(text).trim();
  if (!value) return null;
  var numeric = /^[\d.]+$/.test(value);
  if (numeric ? _BIND_V4.test(value) : value.indexOf(":") >= 0 ? _bindIsV6(value) : _BIND_NAME.test(value)) return null;
  return "\u201c" + value + "\u201d is not an address this computer can listen on: write four numbers from 0 to 255 with dots between them, " +
    "such as 0.0.0.0 (every network) or 127.0.0.1 (this computer only).";
}

// The command of a hosting dialog: {command, args} or {error}.
function hostCommand(kind, context, fields) {
  var spec = HOST_KINDS[kind];
  var port = portFromField(fields.port);
  var bindProblem = bindAddressProblem(fields.bind);
  if (bindProblem) return { error: bindProblem };
  var ifac = ifacArgs(fields.ifac || {});
  if (ifac.error) return { error: ifac.error };
  var args = {
    listen_port: port,
    listen_ip: _dialogValue(fields.bind).trim() || DEFAULT_BIND_ADDRESS,
    name: _dialogValue(fields.name).trim() || spec.defaultName + port,
  };
  if (context && context.type === kind) {
    args.old_name = context.oldName;
    if (kind === "backbone_server") {
      args.prefer_ipv6 = entryBool(context.entry, "prefer_ipv6");
      args.device = entryText(context.entry, "device");
    }
  }
  return { command: context && context.type === kind ? spec.update : spec.add, args: Object.assign(args, ifac) };
}

// Megabits per second as typed → bits per second, or null when not a number above 0.
function bitrateFromMbps(text) {
  var trimmed = _dialogValue(text).trim();
  var n = Number(trimmed);
  return trimmed !== "" && Number.isFinite(n) && n > 0 ? Math.round(n * 1000000) : null;
}

// Only the values that differ from the defaults.
function localNetworkOptions(fields) {
  var options = {};
  var group = _dialogValue(fields.group_id).trim();
  if (group && group !== AUTO_DEFAULTS.group_id) options.group_id = group;
  if (fields.discovery_scope && fields.discovery_scope !== AUTO_DEFAULTS.discovery_scope) options.discovery_scope = fields.discovery_scope;
  if (fields.multicast_address_type && fields.multicast_address_type !== AUTO_DEFAULTS.multicast_address_type) options.multicast_address_type = fields.multicast_address_type;
  ["discovery_port", "data_port"].forEach(function (key) {
    var text = _dialogValue(fields[key]).trim();
    var n = Number(text);
    if (text !== "" && Number.isFinite(n) && n !== AUTO_DEFAULTS[key]) options[key] = n;
  });
  if (Array.isArray(fields.devices) && fields.devices.length) options.devices = fields.devices.slice();
  var bitrate = bitrateFromMbps(fields.bitrate_mbps);
  if (bitrate !== null) options.configured_bitrate = bitrate;
  return options;
}

var REMOVAL_COMMANDS = {
  rnode: "remove_lora_interface",
  auto: "disable_auto_interface",
  tcp_client: "remove_tcp_connection",
  tcp_server: "remove_tcp_server",
  backbone_client: "remove_backbone_connection",
  backbone_server: "remove_backbone_server",
  ble_peer: "disable_ble_peer_interface",
};

function removalCommand(type, name) {
  if (!Object.prototype.hasOwnProperty.call(REMOVAL_COMMANDS, type)) return null;
  return { command: REMOVAL_COMMANDS[type], args: type === "ble_peer" ? {} : { name: _dialogValue(name) } };
}

// The first configured TCP client that leads to the hub.
function hubConfiguredClient(hub, payload) {
  var keys = publicHubKeys(hub);
  var list = payload && typeof payload === "object" && Array.isArray(payload.tcp_client) ? payload.tcp_client : [];
  for (var i = 0; i < list.length; i++) {
    var entry = list[i];
    if (entry && typeof entry === "object" && keys.indexOf(endpointKey(entry.target_host, entry.target_port)) >= 0) return entry;
  }
  return null;
}

function interfaceSheetIconTypeForInterface(type) {
  switch (type) {
    case "rnode": return "lora";
    case "auto": case "local": return "local";
    case "ble_peer": case "ble": return "ble";
    case "tcp_server": return "host";
    case "backbone_client": case "backbone_server": return "backbone";
    case "tcp_client": case "tcp": return "tcp";
    default: return "";
  }
}

// ---- LoRa radio rules -------------------------------------------------------------------------

var RNODE_TCP_DEFAULT_PORT = 7633;
var RNODE_BUILTIN = {
  defaultRegion: "americas",
  defaultPreset: "medium_fast",
  frequency: 915000000,
  preset: { bandwidth: 250000, spreading_factor: 9, coding_rate: 5, tx_power: 17 },
  limits: {
    frequency_min: 137000000, frequency_max: 3000000000, bandwidth_min: 7800, bandwidth_max: 1625000,
    spreading_factor_min: 5, spreading_factor_max: 12, coding_rate_min: 5, coding_rate_max: 8, tx_power_min: 0, tx_power_max: 37,
  },
};
var RNODE_MODES = [["full", "Full"], ["gateway", "Gateway"], ["access_point", "Access Point (AP)"], ["boundary", "Boundary"], ["roaming", "Roaming"]];
var RNODE_RADIO_UNITS = {
  frequency: { unit: "mhz", threshold: 10000, factor: 1000000 },
  bandwidth: { unit: "khz", threshold: 10000, factor: 1000 },
};

// A plain decimal number: no hexadecimal, no "Infinity", no sign other than "+" or "-".
function _loraDecimal(text) {
  return /^[+-]?(\d+\.?\d*|\.\d+)(e[+-]?\d+)?$/.test(text) ? Number(text) : NaN;
}

// Frequency ("mhz") or bandwidth ("khz") as typed → Hz, or null. A bare number below 10000 is in
// the field's unit, anything larger is already Hz.
function parseRadioEntry(text, kind) {
  var rule = RNODE_RADIO_UNITS[kind];
  var plain = _dialogValue(text).toLowerCase().replace(/[,\s_]/g, "");
  if (!rule || !plain) return null;
  var value;
  if (plain.endsWith(rule.unit)) value = _loraDecimal(plain.slice(0, -rule.unit.length)) * rule.factor;
  else if (plain.endsWith("hz")) value = _loraDecimal(plain.slice(0, -2));
  else {
    value = _loraDecimal(plain);
    if (value < rule.threshold) value *= rule.factor;
  }
  if (!Number.isFinite(value) || value <= 0) return null;
  var hz = Math.round(value);
  return Number.isFinite(hz) && hz > 0 ? hz : null;
}

function _loraTrimDecimals(text, keep) {
  var out = text.replace(/0+$/, "");
  var dot = out.indexOf(".");
  if (dot < 0) return out;
  while (out.length - dot - 1 < keep) out += "0";
  return out.endsWith(".") ? out.slice(0, -1) : out;
}

// 915000000 → "915.000", 868125000 → "868.125".
function formatFrequencyMhz(hz) {
  return _loraTrimDecimals((Number(hz) / 1000000).toFixed(6), 3);
}

// 250000 → "250", 62500 → "62.5".
function formatBandwidthKhz(hz) {
  return _loraTrimDecimals((Number(hz) / 1000).toFixed(3), 0);
}

function normaliseRnodeMode(value) {
  var mode = _dialogValue(value).trim().toLowerCase();
  if (mode === "gw") return "gateway";
  if (mode === "ap" || mode === "accesspoint" || mode === "access point") return "access_point";
  return RNODE_MODES.some(function (pair) { return pair[0] === mode; }) ? mode : "full";
}

function rnodeTabOfPort(port) {
  var text = _dialogValue(port).trim().toLowerCase();
  if (text.indexOf("tcp://") === 0) return "tcp";
  if (text.indexOf("ble://") === 0) return "ble";
  return "serial";
}

function _loraValidTcpHost(host) {
  return host !== "" && !/[\s/?#[\]\x00-\x1f\x7f]/.test(host);
}

function _loraTcpPort(text) {
  if (text === "") return { error: "Missing TCP port." };
  if (!/^\d+$/.test(text)) return { error: "Invalid TCP port." };
  var n = Number(text);
  if (n > 65535) return { error: "TCP port must be 0-65535." };
  return { port: String(n) };
}

// The TCP endpoint field → {port: "tcp://host:port", label} or {error}.
function parseRnodeTcpEndpoint(text) {
  var value = _dialogValue(text).trim();
  if (value.slice(0, 6).toLowerCase() === "tcp://") value = value.slice(6);
  if (!value) return { error: "Enter a TCP endpoint." };
  var host;
  var port = String(RNODE_TCP_DEFAULT_PORT);
  var label;
  if (value[0] === "[") {
    var close = value.indexOf("]");
    if (close < 0) return { error: "Missing closing ] in IPv6 address." };
    host = value.slice(1, close);
    if (!_loraValidTcpHost(host)) return { error: "Invalid TCP host." };
    var rest = value.slice(close + 1);
    if (rest) {
      if (rest[0] !== ":") return { error: "Unexpected text after IPv6 address." };
      var bracketed = _loraTcpPort(rest.slice(1));
      if (bracketed.error) return bracketed;
      port = bracketed.port;
    }
    label = "[" + host + "]:" + port;
  } else {
    if (!_loraValidTcpHost(value)) return { error: "Invalid TCP host." };
    var colons = value.split(":").length - 1;
    if (colons === 0) label = value + ":" + port;
    else if (colons > 1) label = "[" + value + "]:" + port;
    else {
      host = value.slice(0, value.indexOf(":"));
      if (!_loraValidTcpHost(host)) return { error: "Invalid TCP host." };
      var single = _loraTcpPort(value.slice(value.indexOf(":") + 1));
      if (single.error) return single;
      label = host + ":" + single.port;
    }
  }
  return { port: "tcp://" + label, label: label };
}

function _loraCatalogInt(value) {
  var n = typeof value === "number" ? value : parseInt(_dialogValue(value).trim(), 10);
  return Number.isFinite(n) ? Math.trunc(n) : null;
}

function _loraCatalogList(value) {
  if (Array.isArray(value)) return value;
  if (!value || typeof value !== "object") return [];
  return Object.keys(value).map(function (key) {
    var item = value[key];
    return item && typeof item === "object" && !Array.isArray(item) ? Object.assign({ key: key }, item) : null;
  });
}

function _loraCatalogEntries(value, read) {
  var seen = new Set();
  var out = [];
  _loraCatalogList(value).forEach(function (item) {
    if (!item || typeof item !== "object") return;
    var key = _dialogValue(item.key).trim();
    if (!key || key === "custom" || seen.has(key)) return;
    seen.add(key);
    out.push(read(key, item));
  });
  return out;
}

// The catalog answer of any shape, on top of `previous` (or the built-in values): lists may be
// objects keyed by the key, an empty list keeps the previous table, a zero or missing limit
// keeps the built-in one.
function rnodeCatalogFrom(answer, previous) {
  var base = previous || { regions: [], presets: [], defaultRegion: RNODE_BUILTIN.defaultRegion, defaultPreset: RNODE_BUILTIN.defaultPreset, limits: Object.assign({}, RNODE_BUILTIN.limits) };
  var data = answer && typeof answer === "object" ? answer : {};
  var regions = _loraCatalogEntries(data.regions, function (key, item) {
    return {
      key: key, label: _dialogValue(item.label) || key,
      frequency: _loraCatalogInt(item.frequency !== undefined && item.frequency !== null ? item.frequency : item.default),
      min: _loraCatalogInt(item.min), max: _loraCatalogInt(item.max),
    };
  });
  var presets = _loraCatalogEntries(data.presets, function (key, item) {
    return {
      key: key, label: _dialogValue(item.label) || key, description: _dialogValue(item.description),
      spreading_factor: _loraCatalogInt(item.spreading_factor), bandwidth: _loraCatalogInt(item.bandwidth),
      coding_rate: _loraCatalogInt(item.coding_rate), tx_power: _loraCatalogInt(item.tx_power),
    };
  });
  var limits = Object.assign({}, RNODE_BUILTIN.limits);
  Object.keys(limits).forEach(function (key) {
    var n = Number(data[key]);
    if (data[key] !== null && data[key] !== "" && Number.isFinite(n) && n !== 0) limits[key] = n;
  });
  return {
    regions: regions.length ? regions : base.regions,
    presets: presets.length ? presets : base.presets,
    defaultRegion: _dialogValue(data.default_region).trim() || base.defaultRegion,
    defaultPreset: _dialogValue(data.default_preset).trim() || base.defaultPreset,
    limits: limits,
  };
}

function rnodeRegion(catalog, key) {
  return (catalog && catalog.regions || []).find(function (region) { return region.key === key; }) || null;
}

function rnodePreset(catalog, key) {
  return (catalog && catalog.presets || []).find(function (preset) { return preset.key === key; }) || null;
}

function regionContains(region, hz) {
  return !!region && region.min !== null && region.max !== null && hz >= region.min && hz <= region.max;
}

// The band of a typed frequency: the current one while it holds it, else the first whose
// default is the frequency, else the first whose range holds it, else "custom".
function regionForFrequency(catalog, hz, currentKey) {
  if (hz === null || hz === undefined) return currentKey || "custom";
  var current = currentKey && currentKey !== "custom" ? rnodeRegion(catalog, currentKey) : null;
  if (regionContains(current, hz)) return current.key;
  var regions = catalog && catalog.regions || [];
  var exact = regions.find(function (region) { return region.frequency === hz; });
  if (exact) return exact.key;
  var holding = regions.find(function (region) { return regionContains(region, hz); });
  return holding ? holding.key : "custom";
}

var RNODE_PRESET_FIELDS = ["bandwidth", "spreading_factor", "coding_rate", "tx_power"];

function presetMatches(preset, params) {
  return !!preset && RNODE_PRESET_FIELDS.every(function (field) { return preset[field] === params[field]; });
}

function presetForParams(catalog, params) {
  if (RNODE_PRESET_FIELDS.some(function (field) { return params[field] === null || params[field] === undefined; })) return "custom";
  var found = (catalog && catalog.presets || []).find(function (preset) { return presetMatches(preset, params); });
  return found ? found.key : "custom";
}

// Region and preset of a stored radio: its own keys while they still describe it.
function rnodeSelectionForEntry(catalog, stored) {
  var region = rnodeRegion(catalog, stored.regionKey);
  var preset = rnodePreset(catalog, stored.presetKey);
  return {
    region: regionContains(region, stored.frequency) ? region.key : regionForFrequency(catalog, stored.frequency, null),
    preset: presetMatches(preset, stored) ? preset.key : presetForParams(catalog, stored),
  };
}

// Signal strength of a Bluetooth device: its percentage and the colour class it is drawn in.
function rssiStrength(rssi) {
  var value = typeof rssi === "number" && Number.isFinite(rssi) ? rssi : -100;
  var percent = Math.min(Math.max(((value + 100) / 60) * 100, 5), 100);
  return { percent: percent, level: percent > 60 ? "online" : percent > 30 ? "warning" : "error" };
}

// Scan results of any shape → devices in drawing order (paired first where shown, then by RSSI).
function orderBleDevices(devices, showPairing) {
  var list = (Array.isArray(devices) ? devices : []).filter(function (device) {
    return device && typeof device === "object" && _dialogValue(device.address).trim();
  }).map(function (device) {
    return {
      name: _dialogValue(device.name), address: _dialogValue(device.address).trim(),
      rssi: typeof device.rssi === "number" && Number.isFinite(device.rssi) ? device.rssi : null, bonded: device.bonded === true,
    };
  });
  return list.map(function (device, index) { return [device, index]; }).sort(function (a, b) {
    if (showPairing && a[0].bonded !== b[0].bonded) return a[0].bonded ? -1 : 1;
    var ra = a[0].rssi === null ? -100 : a[0].rssi;
    var rb = b[0].rssi === null ? -100 : b[0].rssi;
    return rb - ra || a[1] - b[1];
  }).map(function (pair) { return pair[0]; });
}

function serialPortLabel(port) {
  var device = _dialogValue(port && port.device);
  var description = _dialogValue(port && port.description);
  var label = description && description !== device ? description + " (" + device + ")" : device;
  return port && port.permission_denied === true ? label + " \u2014 permission denied" : label;
}

// Rounded to 3 decimals; never "-0".
function roundCoordinate(value) {
  var n = Math.round(Number(value) * 1000) / 1000;
  return n === 0 ? 0 : n;
}

function _loraFieldNumber(text) {
  var trimmed = _dialogValue(text).trim();
  return trimmed === "" ? NaN : Number(trimmed);
}

// The public-map part of an update: {value} or {error}.
function publicMapArgs(fields, displayName) {
  if (!fields || !fields.enabled) return { value: { enabled: false } };
  if (!_dialogValue(displayName).trim()) return { error: "Set an identity display name before enabling public map." };
  if (!_dialogValue(fields.latitude).trim() || !_dialogValue(fields.longitude).trim()) return { error: "Add a location before enabling public map." };
  var lat = _loraFieldNumber(fields.latitude);
  var lon = _loraFieldNumber(fields.longitude);
  if (!Number.isFinite(lat) || lat < -90 || lat > 90) return { error: "Latitude must be between -90 and 90." };
  if (!Number.isFinite(lon) || lon < -180 || lon > 180) return { error: "Longitude must be between -180 and 180." };
  return { value: { enabled: true, latitude: roundCoordinate(lat), longitude: roundCoordinate(lon) } };
}

function _loraInteger(text) {
  var trimmed = _dialogValue(text).trim();
  return /^[+-]?\d+$/.test(trimmed) ? Number(trimmed) : null;
}

function _loraInRange(value, low, high) {
  return value !== null && value >= low && value <= high;
}

function _loraAirtime(text, message) {
  var trimmed = _dialogValue(text).trim();
  if (!trimmed) return { value: null };
  var n = Number(trimmed);
  return Number.isFinite(n) && n >= 0 && n <= 100 ? { value: n } : { error: message };
}

// The dialog's fields → {command, args} or {error, field}, checked in the order the user reads
// the errors. `fields.port` is the chosen way: {kind: "ble", address} | {kind: "tcp", endpoint} |
// {kind: "serial", device}; `fields.edit` the old name when editing.
function rnodeCommand(catalog, fields) {
  var limits = catalog && catalog.limits || RNODE_BUILTIN.limits;
  var name = _dialogValue(fields.name).trim();
  if (!name) return { error: "Please enter a name", field: "name" };
  var way = fields.port || {};
  var port;
  if (way.kind === "ble" && _dialogValue(way.address)) port = "ble://" + _dialogValue(way.address);
  else if (way.kind === "tcp") {
    var endpoint = parseRnodeTcpEndpoint(way.endpoint);
    if (endpoint.error) return { error: endpoint.error, field: "port" };
    port = endpoint.port;
  } else if (way.kind === "serial" && _dialogValue(way.device)) port = _dialogValue(way.device);
  else return { error: "No device selected. Go back and select a device", field: "port" };
  var frequency = parseRadioEntry(fields.frequency, "frequency");
  if (!_loraInRange(frequency, limits.frequency_min, limits.frequency_max)) {
    return { error: "Frequency must be between " + formatFrequencyMhz(limits.frequency_min) + " and " + formatFrequencyMhz(limits.frequency_max) + " MHz", field: "frequency" };
  }
  var bandwidth = parseRadioEntry(fields.bandwidth, "bandwidth");
  if (!_loraInRange(bandwidth, limits.bandwidth_min, limits.bandwidth_max)) {
    return { error: "Bandwidth must be between " + formatBandwidthKhz(limits.bandwidth_min) + " and " + formatBandwidthKhz(limits.bandwidth_max) + " kHz", field: "bandwidth" };
  }
  var sf = _loraInteger(fields.spreading_factor);
  if (!_loraInRange(sf, limits.spreading_factor_min, limits.spreading_factor_max)) {
    return { error: "Spreading factor must be between " + limits.spreading_factor_min + " and " + limits.spreading_factor_max, field: "spreading_factor" };
  }
  var cr = _loraInteger(fields.coding_rate);
  if (!_loraInRange(cr, limits.coding_rate_min, limits.coding_rate_max)) {
    return { error: "Coding rate must be between " + limits.coding_rate_min + " and " + limits.coding_rate_max, field: "coding_rate" };
  }
  var tx = _loraInteger(fields.tx_power);
  if (!_loraInRange(tx, limits.tx_power_min, limits.tx_power_max)) {
    return { error: "TX power must be between " + limits.tx_power_min + " and " + limits.tx_power_max + " dBm", field: "tx_power" };
  }
  var short = _loraAirtime(fields.airtime_limit_short, "Short-term airtime limit must be between 0 and 100 %");
  if (short.error) return { error: short.error, field: "airtime_limit_short" };
  var long = _loraAirtime(fields.airtime_limit_long, "Long-term airtime limit must be between 0 and 100 %");
  if (long.error) return { error: long.error, field: "airtime_limit_long" };
  var editing = !!(fields.edit && _dialogValue(fields.edit.oldName));
  var map = editing ? publicMapArgs(fields.public_map, fields.display_name) : { value: null };
  if (map.error) return { error: map.error, field: "public_map" };

  var params = { bandwidth: bandwidth, spreading_factor: sf, coding_rate: cr, tx_power: tx };
  var region = fields.region && fields.region !== "custom" ? rnodeRegion(catalog, fields.region) : null;
  var preset = fields.preset && fields.preset !== "custom" ? rnodePreset(catalog, fields.preset) : null;
  var custom = !region || !preset || region.frequency !== frequency || !presetMatches(preset, params);
  var args = {
    name: name, port: port, mode: normaliseRnodeMode(fields.mode), frequency: frequency, bandwidth: bandwidth,
    spreading_factor: sf, coding_rate: cr, tx_power: tx,
  };
  if (fields.region && fields.region !== "custom") args.region_key = fields.region;
  if (fields.preset && fields.preset !== "custom") args.preset_key = fields.preset;
  args.custom_params = custom;
  if (short.value !== null) args.airtime_limit_short = short.value;
  if (long.value !== null) args.airtime_limit_long = long.value;
  if (editing) {
    args.old_name = _dialogValue(fields.edit.oldName);
    args.public_map = map.value;
  }
  return { command: editing ? "update_lora_interface" : "add_lora_interface", operation: editing ? "update_lora" : "add_lora", args: args, way: way.kind };
}

// Radio values of a stored configuration entry; unreadable ones take the built-in defaults.
function rnodeEntryValues(entry) {
  var read = function (key, fallback) {
    var n = entryInt(entry, key);
    return n === null ? fallback : n;
  };
  var airtime = function (key) {
    var text = entryText(entry, key);
    var n = text === null ? NaN : Number(text.trim());
    return text !== null && text.trim() !== "" && Number.isFinite(n) ? n : null;
  };
  return {
    frequency: read("frequency", RNODE_BUILTIN.frequency), bandwidth: read("bandwidth", RNODE_BUILTIN.preset.bandwidth),
    spreading_factor: read("spreadingfactor", RNODE_BUILTIN.preset.spreading_factor), coding_rate: read("codingrate", RNODE_BUILTIN.preset.coding_rate),
    tx_power: read("txpower", RNODE_BUILTIN.preset.tx_power), airtime_limit_short: airtime("airtime_limit_short"), airtime_limit_long: airtime("airtime_limit_long"),
    regionKey: entryText(entry, "corvanta_region"), presetKey: entryText(entry, "corvanta_preset"),
    mode: normaliseRnodeMode(entryText(entry, "mode") || entryText(entry, "interface_mode")),
  };
}

// ---- The page -----------------------------------------------------------------------------------

var openConnectModal, closeConnectModal, setConnectTab, submitConnection, quickConnect, openHostModal, openBackboneHostModal;
var submitHostServer, submitBackboneHost, closeHostModal, closeBackboneHostModal, openInterfaceEditModal, toggleLocalNetwork;
var showAutoInterfaceConfigSheet, toggleBlePeer, refreshBlePeerStatus, showBlePeerActions, removeHubInterface;
var refreshConnectPublicServers, clearConnectPublicPending, getInterfaceLiveStatus, setBottomSheetTitleWithIcon;
var stopConnectTimeout, awaitConnectionUp, openHostServerChoice, applyInterfaceDeveloperMode;
var NOT_CONNECTED_YET = "Added \u2014 not connected yet";
var openRnodeModal, closeRnodeModal, setRnodeConnectionType, rnodeWizardNext, rnodeWizardBack, refreshRnodeSerialPorts;
var scanBleDevices, renderBleDeviceList, submitRnodeInterface, loadRnodePresetCatalog;

if (typeof window !== "undefined" && typeof document !== "undefined") {
  (function () {
    var CV = (window.CV = window.CV || {});

    var SHEET_ICONS = {
      tcp: '<svg viewBox="0 0 24 24" aria-hidden="true"><circle cx="12" cy="12" r="9"/><path d="M3 12h18M12 3c3 3 3 15 0 18M12 3c-3 3-3 15 0 18"/></svg>',
      host: '<svg viewBox="0 0 24 24" aria-hidden="true"><rect x="4" y="4" width="16" height="6" rx="1"/><rect x="4" y="14" width="16" height="6" rx="1"/></svg>',
      backbone: '<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M4 12h16M7 7l-3 5 3 5M17 7l3 5-3 5"/></svg>',
      lora: '<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M5 19a10 10 0 0 1 0-14M19 5a10 10 0 0 1 0 14M9 15a4 4 0 0 1 0-6M15 9a4 4 0 0 1 0 6"/></svg>',
      local: '<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M2 9a15 15 0 0 1 20 0M5 13a10 10 0 0 1 14 0M9 17a4 4 0 0 1 6 0"/></svg>',
      ble: '<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M7 7l10 10-5 4V3l5 4L7 17"/></svg>',
    };
    var SUBMIT_CLASS = "nr-btn nr-btn-primary w-full mt-4";
    var HOST_SUBMIT_CLASS = "nr-btn";
    // `adding`: the name of the connection the last submit added; `waiting`: that name while the
    // dialog waits for it to come up.
    // `round` counts the dialog's openings and waits: a late close belongs to its own round only.
    var connect = { context: null, pendingHub: null, timer: null, focus: null, adding: null, waiting: null, listening: false, round: 0 };
    var hostContexts = { "host-modal": null, "backbone-host-modal": null };
    var hostFocus = {};

    var call = callPageFunction;
    var el = networkTextElement;
    var byId = document.getElementById.bind(document);

    function toast(message, colour, ms) {
      call("showToast", message, colour, ms);
    }

    function hubs() {
      return typeof CORVANTA_PUBLIC_HUBS !== "undefined" && Array.isArray(CORVANTA_PUBLIC_HUBS) ? CORVANTA_PUBLIC_HUBS : [];
    }

    function developer() {
      return window._developerMode === true;
    }

    setBottomSheetTitleWithIcon = function (titleElement, title, iconType) {
      if (!titleElement) return;
      titleElement.replaceChildren();
      var icon = iconType && SHEET_ICONS[iconType];
      titleElement.classList.toggle("bottom-sheet-title-with-icon", !!icon);
      if (!icon) {
        titleElement.textContent = _dialogValue(title);
        titleElement.removeAttribute("data-sheet-icon");
        return;
      }
      titleElement.setAttribute("data-sheet-icon", iconType);
      var holder = el("span", "bottom-sheet-title-icon");
      holder.innerHTML = icon;
      titleElement.appendChild(holder);
      titleElement.appendChild(el("span", "bottom-sheet-title-label", title));
    };

    // A live entry's own name finds it too: the rows hand those to the event wiring's dot update.
    getInterfaceLiveStatus = function (name, stats) {
      var entries = typeof liveInterfaceEntries === "function" ? liveInterfaceEntries(stats === undefined ? lastStats : stats) : [];
      var wanted = _dialogValue(name);
      for (var i = 0; i < entries.length; i++) {
        if (_dialogValue(entries[i].name) === wanted) return entries[i];
      }
      for (var j = 0; j < entries.length; j++) {
        if (interfaceNameMatches(entries[j].name, wanted)) return entries[j];
      }
      return null;
    };

    // ---- Markup ----

    function field(label, input, hint) {
      var wrap = el("label", "modal-field");
      wrap.appendChild(el("span", "modal-label", label));
      wrap.appendChild(input);
      if (hint) wrap.appendChild(el("span", "modal-hint", hint));
      return wrap;
    }

    function input(id, type, placeholder, extra) {
      var node = el("input", "modal-input");
      node.id = id;
      node.type = type;
      if (placeholder) node.placeholder = placeholder;
      Object.keys(extra || {}).forEach(function (key) {
        node.setAttribute(key, extra[key]);
      });
      call("disableAutoCorrect", node);
      return node;
    }

    var IFAC_HINT = "An access code for a closed network: only programs given the same network name and passphrase can use the connection. Leave it off unless the hub\u2019s operator gave you one.";
    var NODE_WORDS = "A node is a program, like this one, that carries messages across the network; here others can connect to yours.";

    function checkbox(id, label) {
      var wrap = el("label", "modal-check");
      var box = el("input");
      box.type = "checkbox";
      box.id = id;
      wrap.appendChild(box);
      wrap.appendChild(el("span", "", label));
      return wrap;
    }

    function ifacBlock(prefix, passphrasePlaceholder) {
      var block = el("div", "modal-ifac");
      block.appendChild(checkbox(prefix + "-ifac-enabled", "Use IFAC"));
      block.appendChild(el("p", "modal-hint modal-ifac-hint", IFAC_HINT));
      var fields = el("div", "modal-ifac-fields");
      fields.id = prefix + "-ifac-fields";
      fields.hidden = true;
      fields.appendChild(field("IFAC Network Name", input(prefix + "-ifac-network", "text", "Optional", { maxlength: "128" })));
      fields.appendChild(field("IFAC Passphrase", input(prefix + "-ifac-passphrase", "password", passphrasePlaceholder, { maxlength: "256" })));
      var size = field("IFAC Size (bytes)", input(prefix + "-ifac-size", "number", "16 (default)", { min: "1", max: "64" }));
      size.id = prefix + "-ifac-size-row";
      fields.appendChild(size);
      block.appendChild(fields);
      byIdLater(prefix + "-ifac-enabled", function (box) {
        box.addEventListener("change", function () {
          fields.hidden = !box.checked;
        });
      });
      return block;
    }

    var wiring = [];
    function byIdLater(id, fn) {
      wiring.push([id, fn]);
    }

    function closeButton(onClick) {
      var button = el("button", "sheet-close-btn", "\u00D7");
      button.type = "button";
      button.setAttribute("aria-label", "Close");
      button.addEventListener("click", onClick);
      return button;
    }

    function buildConnectModal() {
      var modal = byId("connect-modal");
      var body = modal && modal.querySelector(".bottom-sheet-body");
      if (!body || byId("connect-host")) return;
      var header = modal.querySelector(".bottom-sheet-header");
      if (header) header.appendChild(closeButton(function () { closeConnectModal(); }));
      var tabs = el("div", "connect-tabs");
      tabs.id = "connect-tabs";
      tabs.setAttribute("role", "tablist");
      ["public", "custom"].forEach(function (name) {
        var tab = el("button", "connect-tab", name === "public" ? "Public" : "Custom");
        tab.type = "button";
        tab.setAttribute("role", "tab");
        tab.setAttribute("data-tab", name);
        tab.addEventListener("click", function () { setConnectTab(name); });
        tabs.appendChild(tab);
      });
      body.appendChild(tabs);
      var publicPanel = el("div", "connect-panel connect-public");
      publicPanel.id = "connect-public-panel";
      var cards = el("div", "connect-public-servers", "Loading public servers...");
      cards.id = "connect-public-servers";
      publicPanel.appendChild(cards);
      var legend = el("p", "modal-hint connect-public-legend", hubLegend(hubs()));
      legend.id = "connect-public-legend";
      publicPanel.appendChild(legend);
      body.appendChild(publicPanel);

      var custom = el("form", "connect-panel connect-custom");
      custom.id = "connect-custom-panel";
      custom.noValidate = true;
      var quick = el("div", "connect-quick");
      quick.id = "connect-quick";
      quick.appendChild(el("div", "modal-section-title", "Quick Connect"));
      var history = el("div", "connect-history");
      history.id = "connect-history";
      quick.appendChild(history);
      custom.appendChild(quick);
      custom.appendChild(field("Host", input("connect-host", "text", "hub.example.net")));
      custom.appendChild(field("Port", input("connect-port", "number", "4242", { min: "1", max: "65535" })));
      var nameRow = field("Name", input("connect-name", "text", "Corvanta Hub", { maxlength: "32" }));
      nameRow.id = "connect-name-row";
      nameRow.hidden = true;
      custom.appendChild(nameRow);
      var backbone = checkbox("connect-backbone", "Experimental: Use Backbone");
      backbone.id = "connect-backbone-row";
      custom.appendChild(backbone);
      custom.appendChild(ifacBlock("connect", "Required for most IFAC networks"));
      var submit = el("button", SUBMIT_CLASS, "Connect");
      submit.type = "submit";
      submit.id = "connect-submit";
      custom.appendChild(submit);
      custom.addEventListener("submit", function (event) {
        event.preventDefault();
        submitConnection();
      });
      body.appendChild(custom);
    }

    var HOST_DIALOGS = {
      "host-modal": {
        kind: "tcp_server", prefix: "host", title: "Host Network", editTitle: "Edit Host", icon: "host",
        intro: "Accept incoming TCP connections from other Reticulum nodes.", namePlaceholder: "My Server",
        note: "Your firewall or router may need to allow this port.", fallback: "Failed to start TCP server",
      },
      "backbone-host-modal": {
        kind: "backbone_server", prefix: "backbone-host", title: "Host Backbone Server", editTitle: "Edit Backbone Server", icon: "backbone",
        intro: "Accept Backbone connections from other transport nodes.", namePlaceholder: "Backbone Server",
        note: "Use this for stable desktop or server nodes, not mobile networks.", fallback: "Failed to start Backbone server",
      },
    };

    function buildHostModal(id) {
      var spec = HOST_DIALOGS[id];
      var modal = byId(id);
      var body = modal && modal.querySelector(".bottom-sheet-body");
      if (!body || byId(spec.prefix + "-port")) return;
      var header = modal.querySelector(".bottom-sheet-header");
      if (header) header.appendChild(closeButton(function () { closeHost(id); }));
      var form = el("form", "host-form");
      form.noValidate = true;
      form.appendChild(el("p", "modal-intro", spec.intro));
      form.appendChild(el("p", "modal-hint modal-words", NODE_WORDS));
      form.appendChild(field("Listen Port", input(spec.prefix + "-port", "number", "4242", { min: "1", max: "65535" })));
      var bind = input(spec.prefix + "-bind", "text", "0.0.0.0");
      var bindRow = field("Bind Address", bind);
      var bindError = el("span", "modal-hint modal-field-error");
      bindError.id = spec.prefix + "-bind-error";
      bindError.hidden = true;
      bindError.setAttribute("role", "alert");
      bindRow.appendChild(bindError);
      bind.addEventListener("input", function () { showBindProblem(spec.prefix); });
      form.appendChild(bindRow);
      form.appendChild(field("Name (optional)", input(spec.prefix + "-name", "text", spec.namePlaceholder, { maxlength: "32" })));
      form.appendChild(ifacBlock(spec.prefix, "Clients must present this to join"));
      form.appendChild(el("p", "modal-note", spec.note));
      var submit = el("button", HOST_SUBMIT_CLASS, "Start Hosting");
      submit.type = "submit";
      form.appendChild(submit);
      form.addEventListener("submit", function (event) {
        event.preventDefault();
        submitHost(id);
      });
      body.appendChild(form);
    }

    // The bind field says as it is typed why its address cannot be listened on.
    function showBindProblem(prefix) {
      var field = byId(prefix + "-bind");
      var note = byId(prefix + "-bind-error");
      if (!field || !note) return;
      var problem = bindAddressProblem(field.value);
      note.textContent = problem || "";
      note.hidden = !problem;
      if (problem) field.setAttribute("aria-invalid", "true");
      else field.removeAttribute("aria-invalid");
    }

    // ---- Opening and closing the page's own sheets ----

    function openSheet(id, remember) {
      remember.element = document.activeElement;
      CV.ui.openExistingSheet(id, id + "-overlay");
      var modal = byId(id);
      var first = Array.prototype.find.call(modal.querySelectorAll("button, input, select, textarea"), function (node) {
        if (node.disabled || node.getClientRects().length === 0) return false;
        return !(call("isMobile") && /^(INPUT|SELECT|TEXTAREA)$/.test(node.tagName));
      });
      if (first) first.focus({ preventScroll: true });
    }

    function closeSheet(id, remember) {
      var modal = byId(id);
      if (!modal || !modal.classList.contains("open")) return false;
      CV.ui.closeExistingSheet(id, id + "-overlay");
      var back = remember.element;
      remember.element = null;
      if (back && back.isConnected && typeof back.focus === "function") back.focus({ preventScroll: true });
      return true;
    }

    function setIfac(prefix, entry) {
      var network = entryText(entry, "network_name") || entryText(entry, "networkname") || "";
      var passphrase = entryText(entry, "passphrase") || entryText(entry, "pass_phrase") || "";
      var size = entryInt(entry, "ifac_size");
      byId(prefix + "-ifac-enabled").checked = !!(network || passphrase);
      byId(prefix + "-ifac-network").value = network;
      byId(prefix + "-ifac-passphrase").value = passphrase;
      byId(prefix + "-ifac-size").value = size === null ? "" : String(size);
      byId(prefix + "-ifac-fields").hidden = !(network || passphrase);
    }

    function readIfac(prefix) {
      return {
        enabled: byId(prefix + "-ifac-enabled").checked,
        networkName: byId(prefix + "-ifac-network").value,
        passphrase: byId(prefix + "-ifac-passphrase").value,
        size: developer() ? byId(prefix + "-ifac-size").value : "",
      };
    }

    applyInterfaceDeveloperMode = function () {
      var dev = developer();
      var editingBackbone = !!connect.context && connect.context.type === "backbone_client";
      var row = byId("connect-backbone-row");
      if (row) row.hidden = !dev && !editingBackbone;
      var box = byId("connect-backbone");
      if (box && !dev && !editingBackbone) box.checked = false;
      ["connect", "host", "backbone-host"].forEach(function (prefix) {
        var size = byId(prefix + "-ifac-size-row");
        if (size) size.hidden = !dev;
      });
    };

    // ---- Connect dialog ----

    function connectButton() {
      return byId("connect-submit");
    }

    stopConnectTimeout = function () {
      if (connect.timer !== null) CV.clock.clearTimeout(connect.timer);
      connect.timer = null;
    };

    // The interface was added: the button says "Connecting..." until the statistics show it up,
    // and "Connected!" only then; one that stays down is said to be added and not connected.
    awaitConnectionUp = function () {
      var button = connectButton();
      if (!button) return;
      connect.waiting = connect.adding;
      var round = ++connect.round;
      button.textContent = "Connecting...";
      button.className = SUBMIT_CLASS;
      button.disabled = true;
      stopConnectTimeout();
      connect.timer = CV.clock.setTimeout(function () {
        connect.timer = null;
        if (connect.waiting === null) return;
        connect.waiting = null;
        button.textContent = NOT_CONNECTED_YET;
        button.className = SUBMIT_CLASS.replace("nr-btn-primary", "nr-btn-warning");
        CV.clock.setTimeout(function () { if (round === connect.round) closeConnectModal(); }, 3000);
      }, CV.config.CONNECTION_TIMEOUT);
      if (!connect.listening) {
        connect.listening = true;
        CV.listen("stats_update", function (payload) { connectionUpCheck(payload); });
      }
      connectionUpCheck(lastStats);
    };

    function connectionUpCheck(stats) {
      if (connect.waiting === null) return;
      var live = getInterfaceLiveStatus(connect.waiting, stats);
      if (!live || live.online !== true) return;
      connect.waiting = null;
      stopConnectTimeout();
      var round = connect.round;
      var button = connectButton();
      button.textContent = "Connected!";
      button.className = SUBMIT_CLASS.replace("nr-btn-primary", "nr-btn-success");
      CV.clock.setTimeout(function () {
        if (round !== connect.round) return;
        restoreConnectButton("Connect");
        closeConnectModal();
      }, 1500);
    }

    function restoreConnectButton(label) {
      var button = connectButton();
      if (!button) return;
      button.textContent = label;
      button.className = SUBMIT_CLASS;
      button.disabled = false;
    }

    function scrollConnectTop() {
      var body = byId("connect-modal") && byId("connect-modal").querySelector(".bottom-sheet-body");
      if (body) body.scrollTop = 0;
    }

    setConnectTab = function (name) {
      var tab = name === "custom" ? "custom" : "public";
      document.querySelectorAll("#connect-tabs .connect-tab").forEach(function (button) {
        var on = button.getAttribute("data-tab") === tab;
        button.classList.toggle("active", on);
        button.setAttribute("aria-selected", on ? "true" : "false");
      });
      byId("connect-public-panel").hidden = tab !== "public";
      byId("connect-custom-panel").hidden = tab !== "custom";
      if (tab === "custom" && !connect.context) byId("connect-name").value = "";
      scrollConnectTop();
    };

    function validEditContext(context, types) {
      if (!context || typeof context !== "object" || types.indexOf(context.type) < 0) return null;
      var oldName = _dialogValue(context.oldName).trim();
      return oldName ? { type: context.type, oldName: oldName, entry: context.entry && typeof context.entry === "object" ? context.entry : {} } : null;
    }

    openConnectModal = function (context) {
      buildConnectModal();
      connect.context = validEditContext(context, ["tcp_client", "backbone_client"]);
      connect.pendingHub = null;
      connect.waiting = null;
      connect.round++;
      var edit = connect.context;
      var title = byId("connect-modal").querySelector(".bottom-sheet-title");
      setBottomSheetTitleWithIcon(title, edit ? "Edit Connection" : "Connect to Network", edit && edit.type === "backbone_client" ? "backbone" : "tcp");
      byId("connect-host").value = edit ? entryText(edit.entry, "target_host") || "" : "";
      byId("connect-port").value = edit ? entryText(edit.entry, "target_port") || "" : "";
      byId("connect-name").value = edit ? entryText(edit.entry, "name") || edit.oldName : "";
      byId("connect-tabs").hidden = !!edit;
      byId("connect-quick").hidden = !!edit;
      byId("connect-name-row").hidden = !edit;
      var box = byId("connect-backbone");
      box.checked = !!edit && edit.type === "backbone_client";
      box.disabled = !!edit;
      setIfac("connect", edit ? edit.entry : null);
      stopConnectTimeout();
      restoreConnectButton(edit ? "Save Changes" : "Connect");
      setConnectTab(edit ? "custom" : "public");
      applyInterfaceDeveloperMode();
      loadConnectionHistory();
      refreshConnectPublicServers();
      openSheet("connect-modal", connect.focus || (connect.focus = {}));
      scrollConnectTop();
    };

    closeConnectModal = function () {
      stopConnectTimeout();
      connect.waiting = null;
      closeSheet("connect-modal", connect.focus || {});
      connect.context = null;
      connect.pendingHub = null;
      var modal = byId("connect-modal");
      if (!modal || !byId("connect-host")) return;
      setBottomSheetTitleWithIcon(modal.querySelector(".bottom-sheet-title"), "Connect to Network", "tcp");
      restoreConnectButton("Connect");
      byId("connect-backbone").disabled = false;
      byId("connect-tabs").hidden = false;
      byId("connect-quick").hidden = false;
      byId("connect-name").value = "";
      byId("connect-name-row").hidden = true;
      setConnectTab("public");
    };

    submitConnection = function () {
      var button = connectButton();
      if (!button || button.disabled) return;
      var plan = connectCommand(connect.context, {
        host: byId("connect-host").value,
        port: byId("connect-port").value,
        name: byId("connect-name").value,
        backbone: byId("connect-backbone").checked,
        ifac: readIfac("connect"),
      });
      if (plan.error) {
        call("showPreConditionToast", plan.error);
        return;
      }
      var editing = !!connect.context;
      connect.adding = editing ? null : plan.args.name;
      connect.waiting = null;
      button.textContent = "Connecting...";
      button.disabled = true;
      stopConnectTimeout();
      connect.timer = CV.clock.setTimeout(function () {
        connect.timer = null;
        if (!button.disabled) return;
        button.textContent = "Timed out";
        button.className = SUBMIT_CLASS.replace("nr-btn-primary", "nr-btn-error");
        CV.clock.setTimeout(function () { restoreConnectButton("Connect"); }, 3000);
      }, CV.config.CONNECTION_TIMEOUT);
      CV.invoke(plan.command, { args: plan.args }).then(undefined, function (error) {
        stopConnectTimeout();
        clearConnectPublicPending();
        button.textContent = "Failed";
        button.className = SUBMIT_CLASS.replace("nr-btn-primary", "nr-btn-error");
        CV.clock.setTimeout(function () { restoreConnectButton(editing ? "Save Changes" : "Connect"); }, 3000);
        toast(failureText(error, "Connection request failed"), "toast-red", 8000);
      });
    };

    quickConnect = function (host, port, name, isPublicHub) {
      connect.context = null;
      var modal = byId("connect-modal");
      setBottomSheetTitleWithIcon(modal.querySelector(".bottom-sheet-title"), "Connect to Network", "tcp");
      restoreConnectButton("Connect");
      if (isPublicHub) byId("connect-backbone").checked = false;
      byId("connect-ifac-enabled").checked = false;
      byId("connect-ifac-network").value = "";
      byId("connect-ifac-passphrase").value = "";
      byId("connect-ifac-size").value = "";
      byId("connect-ifac-fields").hidden = true;
      byId("connect-host").value = _dialogValue(host);
      byId("connect-port").value = _dialogValue(port);
      byId("connect-name").value = _dialogValue(name);
      submitConnection();
    };

    function historyNote(list) {
      list.replaceChildren(el("div", "connect-history-empty", "No saved custom connections. Connect to a node below to save it here."));
    }

    function loadConnectionHistory() {
      var list = byId("connect-history");
      if (!list) return;
      CV.invoke("api_connection_history").then(function (entries) {
        var shown = visibleConnectionHistory(entries, hubs());
        if (!shown.length) {
          historyNote(list);
          return;
        }
        list.replaceChildren();
        shown.forEach(function (entry) {
          var row = el("div", "connect-history-row");
          var go = el("button", "connect-history-entry");
          go.type = "button";
          go.appendChild(el("span", "connect-history-name", _dialogValue(entry.name) || _dialogValue(entry.host)));
          go.appendChild(el("span", "connect-history-endpoint mono", _dialogValue(entry.host) + ":" + _dialogValue(entry.port)));
          go.addEventListener("click", function () {
            quickConnect(entry.host, entry.port, entry.name, false);
          });
          var remove = el("button", "connect-history-remove", "\u00D7");
          remove.type = "button";
          remove.title = "Remove from history";
          remove.setAttribute("aria-label", "Remove from history");
          remove.addEventListener("click", function () {
            CV.invoke("api_delete_connection_history", { id: entry.id }).then(function () {
              row.remove();
              if (!list.querySelector(".connect-history-row")) historyNote(list);
            }, function () {});
          });
          row.appendChild(go);
          row.appendChild(remove);
          list.appendChild(row);
        });
      }, function () {});
    }

    // ---- Public hubs ----

    function hubState(hub, payload) {
      var client = hubConfiguredClient(hub, payload);
      var live = client ? getInterfaceLiveStatus(_dialogValue(client.name)) : null;
      if (live && live.online !== false) return { state: "connected", client: client };
      if (connect.pendingHub === hub.id) return { state: "pending", client: client };
      return { state: client ? "added" : "new", client: client };
    }

    function hubCard(hub, payload) {
      var info = hubState(hub, payload);
      var action = info.state === "pending" ? "Connecting..." : info.state === "connected" ? "Connected" : "Connect";
      var card = el("button", "conn-card hub-card hub-" + info.state + (hub.tone ? " tone-" + String(hub.tone).replace(/[^a-z0-9-]/gi, "") : ""));
      card.type = "button";
      card.setAttribute("data-hub", _dialogValue(hub.id));
      card.setAttribute("data-state", info.state);
      card.title = action + " " + _dialogValue(hub.name);
      card.setAttribute("aria-label", action + " " + _dialogValue(hub.name));
      card.disabled = info.state === "connected" || info.state === "pending";
      var mark = el("span", "hub-mark", hubMark(hub));
      mark.setAttribute("aria-hidden", "true");
      card.appendChild(mark);
      var text = el("span", "hub-text");
      text.appendChild(el("span", "hub-name", hub.name));
      text.appendChild(el("span", "hub-endpoint mono", _dialogValue(hub.host) + ":" + _dialogValue(hub.port || DEFAULT_IFACE_PORT)));
      var tags = el("span", "hub-tags");
      (Array.isArray(hub.tags) ? hub.tags : []).forEach(function (tag) {
        tags.appendChild(el("span", "hub-tag", tag));
      });
      text.appendChild(tags);
      card.appendChild(text);
      card.appendChild(el("span", "hub-action", action));
      card.addEventListener("click", function () {
        var current = hubState(hub, window._hubInterfacesData);
        if (current.state === "connected" || current.state === "pending") return;
        connect.pendingHub = hub.id;
        if (current.client) {
          refreshConnectPublicServers(window._hubInterfacesData);
          CV.invoke("resume_interface", { args: { name: _dialogValue(current.client.name), iface_type: "tcp_client" } }).then(function () {
            call("refreshConfigInterfaces");
          }, function (error) {
            clearConnectPublicPending();
            toast(failureText(error, "Failed to reconnect"), "toast-red", 8000);
          });
          return;
        }
        refreshConnectPublicServers(window._hubInterfacesData);
        quickConnect(hub.host, hub.port || DEFAULT_IFACE_PORT, hub.name, true);
      });
      return card;
    }

    function drawHubs(payload) {
      var holder = byId("connect-public-servers");
      if (!holder) return;
      var legend = byId("connect-public-legend");
      if (legend) legend.textContent = hubLegend(hubs());
      holder.replaceChildren();
      hubs().forEach(function (hub) {
        if (hub && typeof hub === "object") holder.appendChild(hubCard(hub, payload));
      });
    }

    refreshConnectPublicServers = function (payload, force) {
      if (payload && typeof payload === "object") return drawHubs(payload);
      if (!force && window._hubInterfacesData) return drawHubs(window._hubInterfacesData);
      return CV.invoke("api_hub_interfaces").then(drawHubs, function () {
        drawHubs({});
      });
    };

    clearConnectPublicPending = function () {
      if (connect.pendingHub === null) return;
      connect.pendingHub = null;
      drawHubs(window._hubInterfacesData || {});
    };

    // ---- Hosting dialogs ----

    function hostButton(id) {
      return byId(id).querySelector("button[type=submit]");
    }

    function resetHost(id) {
      var spec = HOST_DIALOGS[id];
      var button = hostButton(id);
      button.textContent = "Start Hosting";
      button.className = HOST_SUBMIT_CLASS;
      button.disabled = false;
      setBottomSheetTitleWithIcon(byId(id).querySelector(".bottom-sheet-title"), spec.title, spec.icon);
    }

    function openHost(id, context) {
      buildHostModal(id);
      var spec = HOST_DIALOGS[id];
      var edit = validEditContext(context, [spec.kind]);
      hostContexts[id] = edit;
      var entry = edit ? edit.entry : null;
      setBottomSheetTitleWithIcon(byId(id).querySelector(".bottom-sheet-title"), edit ? spec.editTitle : spec.title, spec.icon);
      byId(spec.prefix + "-port").value = edit ? entryText(entry, "listen_port") || "" : "";
      var bind = spec.kind === "backbone_server" ? entryText(entry, "listen_on") || entryText(entry, "listen_ip") : entryText(entry, "listen_ip");
      byId(spec.prefix + "-bind").value = edit ? bind || DEFAULT_BIND_ADDRESS : "";
      byId(spec.prefix + "-name").value = edit ? entryText(entry, "name") || edit.oldName : "";
      showBindProblem(spec.prefix);
      setIfac(spec.prefix, entry);
      var button = hostButton(id);
      button.textContent = edit ? "Save Changes" : "Start Hosting";
      button.className = HOST_SUBMIT_CLASS;
      button.disabled = false;
      applyInterfaceDeveloperMode();
      openSheet(id, hostFocus[id] || (hostFocus[id] = {}));
    }

    function closeHost(id) {
      closeSheet(id, hostFocus[id] || {});
      hostContexts[id] = null;
      if (byId(HOST_DIALOGS[id].prefix + "-port")) resetHost(id);
    }

    function submitHost(id) {
      var spec = HOST_DIALOGS[id];
      var button = hostButton(id);
      if (!button || button.disabled) return;
      var context = hostContexts[id];
      var plan = hostCommand(spec.kind, context, {
        port: byId(spec.prefix + "-port").value,
        bind: byId(spec.prefix + "-bind").value,
        name: byId(spec.prefix + "-name").value,
        ifac: readIfac(spec.prefix),
      });
      if (plan.error) {
        call("showPreConditionToast", plan.error);
        return;
      }
      button.textContent = context ? "Saving..." : "Starting...";
      button.disabled = true;
      CV.invoke(plan.command, { args: plan.args }).then(undefined, function (error) {
        button.textContent = "Failed";
        button.className = "nr-btn nr-btn-error";
        CV.clock.setTimeout(function () {
          button.textContent = context ? "Save Changes" : "Start Hosting";
          button.className = HOST_SUBMIT_CLASS;
          button.disabled = false;
        }, 3000);
        toast(failureText(error, spec.fallback), "toast-red", 8000);
      });
    }

    openHostModal = function (context) { openHost("host-modal", context); };
    openBackboneHostModal = function (context) { openHost("backbone-host-modal", context); };
    closeHostModal = function () { closeHost("host-modal"); };
    closeBackboneHostModal = function () { closeHost("backbone-host-modal"); };
    submitHostServer = function () { submitHost("host-modal"); };
    submitBackboneHost = function () { submitHost("backbone-host-modal"); };

    openHostServerChoice = async function () {
      if (typeof window.cvChoice !== "function") return;
      var chosen = await window.cvChoice({
        title: "Host Server",
        choices: [
          { label: "TCP Server", hint: "Standard TCP listener for incoming nodes.", value: "tcp", icon: SHEET_ICONS.host },
          { label: "Backbone Server", hint: "High-throughput Backbone listener for transport-node trunks.", value: "backbone", icon: SHEET_ICONS.backbone },
        ],
      });
      if (chosen === "tcp") openHostModal();
      else if (chosen === "backbone") openBackboneHostModal();
    };

    openInterfaceEditModal = function (type, name, entry) {
      var context = { type: type, oldName: name, entry: entry };
      if (type === "rnode") call("openRnodeModal", { edit: context, tab: typeof entry === "object" && entry && /^ble:\/\//.test(_dialogValue(entry.port)) ? "ble" : /^tcp:\/\//.test(_dialogValue(entry && entry.port)) ? "tcp" : "serial" });
      else if (type === "tcp_client" || type === "backbone_client") openConnectModal(context);
      else if (type === "tcp_server") openHostModal(context);
      else if (type === "backbone_server") openBackboneHostModal(context);
    };

    // ---- Local Network ----

    function localNetworkEnabled() {
      var payload = window._hubInterfacesData;
      var list = payload && Array.isArray(payload.auto) ? payload.auto : [];
      return list.some(function (entry) {
        return typeof isInterfaceConfigEnabled === "function" ? isInterfaceConfigEnabled(entry) : true;
      });
    }

    toggleLocalNetwork = async function () {
      if (!localNetworkEnabled()) {
        showAutoInterfaceConfigSheet();
        return;
      }
      if (typeof window.cvConfirm !== "function") return;
      var confirmed = await window.cvConfirm({ title: "Local Network", message: "Disable Local Network?", confirmText: "Disable", danger: true });
      if (!confirmed) return;
      CV.invoke("disable_auto_interface").then(undefined, function (error) {
        toast(failureText(error, "Failed to disable Local Network"), "toast-red", 8000);
      });
    };

    function choiceField(id, options, selected) {
      var select = el("select", "modal-input");
      select.id = id;
      options.forEach(function (option) {
        var item = el("option", "", option[1]);
        item.value = option[0];
        if (option[0] === selected) item.selected = true;
        select.appendChild(item);
      });
      return select;
    }

    function fillAdapters(holder) {
      CV.invoke("api_list_network_interfaces", {}).then(function (answer) {
        var list = answer && typeof answer === "object" && Array.isArray(answer.interfaces) ? answer.interfaces : null;
        if (!list) throw new Error("no list");
        holder.replaceChildren();
        var usable = list.filter(function (nic) {
          return nic && typeof nic === "object" && !nic.is_loopback && _dialogValue(nic.name);
        });
        if (!usable.length) {
          holder.appendChild(el("div", "modal-hint", "No usable network interfaces detected."));
          return;
        }
        usable.forEach(function (nic) {
          var address = _dialogValue(nic.addr_v6_link_local) || _dialogValue(nic.addr_v4) || "(no address)";
          var row = el("label", "modal-check");
          var box = el("input");
          box.type = "checkbox";
          box.value = _dialogValue(nic.name);
          box.className = "auto-device";
          row.appendChild(box);
          row.appendChild(el("span", "", _dialogValue(nic.name) + " \u2014 " + address));
          holder.appendChild(row);
        });
      }).catch(function () {
        holder.replaceChildren(el("div", "modal-warning", "Could not enumerate interfaces."));
      });
    }

    showAutoInterfaceConfigSheet = function () {
      if (typeof _cvDialog !== "function") return;
      var narrow = call("isMobile") === true;
      var dialog = _cvDialog({
        title: "Local Network",
        titleIcon: SHEET_ICONS.local,
        titleIconType: "local",
        sheetClass: "auto-config-sheet",
        cancellable: true,
        onCancel: function () { return null; },
        dragSkip: function (event) {
          return !!(event.target && event.target.closest && event.target.closest("input, select, button, summary"));
        },
      }, function () {});
      var body = dialog.body;
      var name = input("auto-name", "text", "", { maxlength: "64" });
      name.value = "Local Network";
      body.appendChild(field("Name", name, "Display name for this interface."));
      var group = input("auto-group-id", "text", "", { maxlength: "63" });
      group.value = "reticulum";
      body.appendChild(field("Group ID", group, "Devices with the same Group ID auto-discover each other; different IDs create isolated subnets on the same physical network."));
      var advanced = el("details", "auto-advanced");
      advanced.appendChild(el("summary", "", "Advanced"));
      var scope = choiceField("auto-scope", [
        ["link", "Link (default \u2014 same Wi-Fi / LAN)"], ["admin", "Admin (administrative boundary)"], ["site", "Site (cross-router within a site)"],
        ["organisation", "Organisation"], ["global", "Global (Internet IPv6 multicast)"],
      ], "link");
      advanced.appendChild(field("Discovery Scope", scope, "Most users want Link. Site/Global require IPv6 multicast routing in the upstream network."));
      var type = choiceField("auto-mcast-type", [["temporary", "Temporary (default \u2014 RFC 4291 transient)"], ["permanent", "Permanent (well-known IANA prefix)"]], "temporary");
      var discovery = input("auto-discovery-port", "number", "", { min: "1", max: "65535" });
      discovery.value = "29716";
      var data = input("auto-data-port", "number", "", { min: "1", max: "65535" });
      data.value = "42671";
      var devices = el("div", "auto-devices", "Loading interfaces\u2026");
      var bitrate = input("auto-bitrate", "number", "10", { min: "1", step: "any" });
      if (!narrow) {
        advanced.appendChild(field("Multicast Address Type", type, "Most users want Temporary. Permanent reserves a stable group address."));
        advanced.appendChild(field("Discovery Port", discovery));
        advanced.appendChild(field("Data Port", data, "Must differ from Discovery Port. Both must be free."));
        var nics = el("div", "modal-field");
        nics.appendChild(el("span", "modal-label", "Network Interfaces"));
        nics.appendChild(devices);
        nics.appendChild(el("span", "modal-hint", "Leave all unchecked to use all available NICs (excluding loopback + platform-ignored)."));
        advanced.appendChild(nics);
        advanced.appendChild(field("Bitrate Override (Mbps, optional)", bitrate, "Reported bitrate for transport announce-cap calculation. Default 10 Mbps."));
        fillAdapters(devices);
      }
      body.appendChild(advanced);
      var cancel = el("button", "nr-btn cv-dialog-cancel", "Cancel");
      cancel.type = "button";
      cancel.addEventListener("click", function () { dialog.finish(null); });
      var enable = el("button", "nr-btn nr-btn-primary cv-dialog-confirm", "Enable");
      enable.type = "button";
      enable.addEventListener("click", function () {
        var options = localNetworkOptions({
          group_id: group.value,
          discovery_scope: scope.value,
          multicast_address_type: narrow ? "" : type.value,
          discovery_port: narrow ? "" : discovery.value,
          data_port: narrow ? "" : data.value,
          devices: narrow ? [] : Array.prototype.map.call(devices.querySelectorAll("input.auto-device:checked"), function (box) { return box.value; }),
          bitrate_mbps: narrow ? "" : bitrate.value,
        });
        var chosenName = name.value.trim() || "Local Network";
        dialog.finish(true);
        var progress = typeof window.cvProgress === "function"
          ? window.cvProgress({ title: "Enabling Local Network", message: "Starting...", timeout: 15000, timeoutMessage: "Local Network setup timed out. Check your network settings." })
          : null;
        window._activeProgressDialog = progress;
        CV.invoke("enable_auto_interface", { name: chosenName, options: options }).then(undefined, function (error) {
          var text = failureText(error, "Failed to enable Local Network");
          if (progress) progress.error(text);
          else toast(text, "toast-red", 8000);
          if (window._activeProgressDialog === progress) window._activeProgressDialog = null;
        });
      });
      dialog.footer.appendChild(cancel);
      dialog.footer.appendChild(enable);
      dialog.present(narrow ? null : name);
    };

    // ---- Bluetooth Peer ----

    function bleProgressFailure(progress, error, fallback) {
      var text = failureText(error, fallback);
      if (progress) progress.error(text);
      else toast(text, "toast-red", 8000);
      if (window._activeProgressDialog === progress) window._activeProgressDialog = null;
    }

    toggleBlePeer = async function () {
      var answer;
      try {
        answer = await CV.invoke("api_ble_peer_available");
      } catch (_) {
        toast("Could not check Bluetooth Peer availability", "toast-red", 5000);
        return;
      }
      var available = !!(answer && answer.available === true);
      window._blePeerAvailable = available;
      if (!available) {
        var missing = answer && Array.isArray(answer.missing) ? answer.missing.map(_dialogValue).filter(Boolean) : [];
        var said = personErrorText(missing.join(", "), "Bluetooth Peer is not available. No Bluetooth adapter found.");
        toast(said.text !== said.detail || !missing.length ? said.text : "Bluetooth Peer is not available: " + said.text, "toast-orange", 5000);
        return;
      }
      if (window._blePeerEnabled === true) {
        if (typeof window.cvConfirm !== "function") return;
        var confirmed = await window.cvConfirm({ title: "Bluetooth Peer", message: "Disable Bluetooth Peer? Active peer connections will be dropped.", confirmText: "Disable", danger: true });
        if (!confirmed) return;
        CV.invoke("disable_ble_peer_interface").then(undefined, function (error) {
          toast(failureText(error, "Failed to disable Bluetooth Peer"), "toast-red", 8000);
        });
        return;
      }
      if (typeof window.cvChoice !== "function") return;
      var duration = await window.cvChoice({
        title: "Enable Bluetooth Peer",
        titleIcon: SHEET_ICONS.ble,
        titleIconType: "ble",
        message: "Discover nearby Corvanta users via Bluetooth.\n\nConnect for:",
        choices: [
          { label: "10 minutes", value: 600 }, { label: "30 minutes", value: 1800 },
          { label: "60 minutes", value: 3600 }, { label: "Always On", value: 0 },
        ],
      });
      if (duration === null || duration === undefined) return;
      var progress = typeof window.cvProgress === "function"
        ? window.cvProgress({ title: "Enabling Bluetooth Peer", message: "Starting...", timeout: 15000, timeoutMessage: "Bluetooth Peer setup timed out. Check Bluetooth permissions." })
        : null;
      window._activeProgressDialog = progress;
      CV.invoke("enable_ble_peer_interface", { args: { duration: Math.round(Number(duration)) } }).then(undefined, function (error) {
        bleProgressFailure(progress, error, "Failed to enable Bluetooth Peer");
      });
    };

    refreshBlePeerStatus = function () {
      return CV.invoke("api_ble_peer_status").then(function (answer) {
        if (!answer || typeof answer !== "object") return;
        window._blePeerAvailable = answer.available === true;
        window._blePeerEnabled = answer.enabled === true;
        if (typeof answer.state === "string") window._blePeerState = answer.state;
        if (typeof answer.peer_count === "number") window._blePeerCount = answer.peer_count;
        if (answer.enabled === true && Array.isArray(answer.peers)) {
          if (!window._blePeers || typeof window._blePeers !== "object") window._blePeers = {};
          answer.peers.forEach(function (peer) {
            var address = peer && typeof peer.address === "string" ? peer.address : "";
            if (!address) return;
            var earlier = window._blePeers[address] || {};
            window._blePeers[address] = {
              address: address,
              identity_hash: _dialogValue(peer.identity_hash) || earlier.identity_hash,
              protocol: earlier.protocol || "Corvanta",
              rssi: earlier.rssi,
              connected: true,
              connected_at: typeof earlier.connected_at === "number" ? earlier.connected_at : CV.clock.now(),
            };
          });
          call("renderConnectionsFromCache");
        }
        call("_refreshBlePeerSectionState");
      }, function () {});
    };

    showBlePeerActions = async function (addresses) {
      if (typeof window.cvConfirm !== "function") return;
      var list = Array.isArray(addresses) ? addresses : [addresses];
      var confirmed = await window.cvConfirm({
        title: "Disconnect",
        message: "Disconnect this peer?\nThe peer can reconnect on the next scan cycle.",
        confirmText: "Disconnect",
        danger: true,
      });
      if (!confirmed) return;
      list.forEach(function (address) {
        CV.invoke("disconnect_ble_peer", { address: _dialogValue(address) }).then(undefined, function (error) {
          toast(failureText(error, "Failed to disconnect Bluetooth Peer"), "toast-red", 8000);
        });
      });
    };

    // ---- Removal ----

    removeHubInterface = function (type, name) {
      var plan = removalCommand(type, name);
      if (!plan) return Promise.resolve();
      return CV.invoke(plan.command, plan.args).then(undefined, function (error) {
        toast(failureText(error, "Failed to update interface"), "toast-red", 8000);
      });
    };

    // ---- LoRa radio dialog ----

    var LORA_TABS = [
      ["ble", "Bluetooth", "Connect via Bluetooth Low Energy"],
      ["serial", "USB / Serial", "Connect via USB cable"],
      ["tcp", "TCP", "Connect to an RNode TCP server"],
    ];
    var LORA_NO_BLUETOOTH = "Bluetooth is not available on this computer. Connect the radio by USB, or over the network (TCP).";
    var LORA_PERMISSION_HINT = "A USB-Serial radio was detected but is not user-readable. Install the udev rules: sudo cp 99-corvanta.rules /etc/udev/rules.d/ && sudo udevadm control --reload && sudo udevadm trigger";
    var LORA_MAP_CONFIRM = "This node's approximate location data will be broadcast publicly. The location will be your current approximate location, and only change again if you update it. Location is never live tracked.";
    var lora = {
      tab: "ble", device: null, serial: null, edit: null, focus: {}, catalog: rnodeCatalogFrom(null), catalogPromise: null,
      scanTimer: null, serialRound: 0, scanRound: 0, locating: false, opening: 0, filledCatalog: null, catalogLoaded: false,
    };

    function loraDeveloper() {
      return typeof window.corvantaDeveloperModeEnabled === "function" ? window.corvantaDeveloperModeEnabled() === true : developer();
    }

    function loraPairingShown() {
      var agent = String(navigator.userAgent || "");
      return /Linux/.test(agent) && !/Android/.test(agent);
    }

    function loraSelect(id) {
      var select = el("select", "modal-input");
      select.id = id;
      return select;
    }

    function loraButton(id, label, cls) {
      var button = el("button", cls || "nr-btn", label);
      button.type = "button";
      if (id) button.id = id;
      return button;
    }

    function buildRnodeModal() {
      var modal = byId("rnode-modal");
      var body = modal && modal.querySelector(".bottom-sheet-body");
      if (!body || byId("rnode-step-1")) return;
      var header = modal.querySelector(".bottom-sheet-header");
      if (header) header.appendChild(closeButton(function () { closeRnodeModal(); }));

      var one = el("div", "rnode-step");
      one.id = "rnode-step-1";
      var tabs = el("div", "connect-tabs rnode-tabs");
      tabs.setAttribute("role", "tablist");
      LORA_TABS.forEach(function (tab) {
        var button = loraButton("rnode-tab-" + tab[0], "", "connect-tab rnode-tab");
        button.setAttribute("role", "tab");
        button.setAttribute("data-type", tab[0]);
        button.title = tab[2];
        button.appendChild(el("span", "rnode-tab-label", tab[1]));
        if (tab[0] === "ble") {
          var hint = el("span", "rnode-tab-hint", "unavailable");
          hint.id = "rnode-ble-unavailable";
          hint.hidden = true;
          button.appendChild(hint);
        }
        button.addEventListener("click", function () { setRnodeConnectionType(tab[0]); });
        tabs.appendChild(button);
      });
      one.appendChild(tabs);

      var ble = el("div", "rnode-section");
      ble.id = "rnode-ble-section";
      ble.appendChild(el("p", "modal-hint", "Tip: enable pairing mode on your device before connecting if unpaired."));
      var scan = loraButton("rnode-ble-scan", "Start Scan");
      scan.addEventListener("click", function () { scanBleDevices(); });
      ble.appendChild(scan);
      var list = el("div", "rnode-ble-list");
      list.id = "rnode-ble-list";
      ble.appendChild(list);
      one.appendChild(ble);

      var serial = el("div", "rnode-section");
      serial.id = "rnode-serial-section";
      var row = el("div", "rnode-serial-row");
      var ports = loraSelect("rnode-serial-select");
      ports.addEventListener("change", function () {
        var option = ports.options[ports.selectedIndex];
        lora.serial = option && option.value ? { device: option.value, description: option.textContent } : null;
        updateRnodeNext();
      });
      row.appendChild(ports);
      var refresh = loraButton("rnode-serial-refresh", "\u21BB", "nr-btn rnode-refresh");
      refresh.title = "Refresh ports";
      refresh.setAttribute("aria-label", "Refresh ports");
      refresh.addEventListener("click", function () { refreshRnodeSerialPorts(); });
      row.appendChild(refresh);
      serial.appendChild(row);
      one.appendChild(serial);

      var tcp = el("div", "rnode-section");
      tcp.id = "rnode-tcp-section";
      var endpoint = input("rnode-tcp-endpoint", "text", "192.168.4.1:7633");
      endpoint.addEventListener("input", function () {
        showRnodeEndpointError(parseRnodeTcpEndpoint(endpoint.value).error || "");
        updateRnodeNext();
      });
      tcp.appendChild(field("TCP Endpoint", endpoint, "Use host or host:port. Default port 7633."));
      var endpointError = el("div", "modal-warning");
      endpointError.id = "rnode-tcp-endpoint-error";
      endpointError.setAttribute("role", "alert");
      endpointError.hidden = true;
      tcp.appendChild(endpointError);
      one.appendChild(tcp);
      var next = loraButton("rnode-next", "Next", SUBMIT_CLASS);
      next.addEventListener("click", function () { rnodeWizardNext(); });
      one.appendChild(next);
      body.appendChild(one);

      var two = el("div", "rnode-step");
      two.id = "rnode-step-2";
      two.hidden = true;
      two.appendChild(field("Name", input("rnode-name", "text", "My LoRa Radio", { maxlength: "32" })));
      var region = loraSelect("rnode-region");
      region.addEventListener("change", onRnodeRegion);
      two.appendChild(field("Band / Region", region));
      var frequency = input("rnode-frequency", "text", "915.000", { inputmode: "decimal" });
      frequency.addEventListener("input", onRnodeFrequency);
      var frequencyRow = field("Frequency (MHz)", frequency);
      var frequencyHint = el("span", "modal-hint");
      frequencyHint.id = "rnode-frequency-hint";
      var warning = el("span", "modal-warning");
      warning.id = "rnode-frequency-warning";
      warning.hidden = true;
      frequencyRow.appendChild(frequencyHint);
      frequencyRow.appendChild(warning);
      two.appendChild(frequencyRow);
      var preset = loraSelect("rnode-preset");
      preset.addEventListener("change", onRnodePreset);
      var presetRow = field("Preset", preset);
      var presetHint = el("span", "modal-hint");
      presetHint.id = "rnode-preset-hint";
      presetRow.appendChild(presetHint);
      two.appendChild(presetRow);
      var mode = loraSelect("rnode-mode");
      RNODE_MODES.forEach(function (pair) {
        var option = el("option", "", pair[1]);
        option.value = pair[0];
        mode.appendChild(option);
      });
      var modeRow = field("Interface Mode", mode, "Mode affects routing and announce propagation.");
      modeRow.id = "rnode-mode-row";
      two.appendChild(modeRow);

      var advanced = el("details", "rnode-advanced");
      advanced.id = "rnode-advanced";
      advanced.appendChild(el("summary", "", "Advanced radio parameters"));
      [["rnode-bandwidth", "Bandwidth (kHz)", "250", {}], ["rnode-sf", "Spreading Factor (5-12)", "9", { inputmode: "numeric" }],
        ["rnode-cr", "Coding Rate (5-8)", "5", { inputmode: "numeric" }], ["rnode-tx", "TX Power (0-37 dBm)", "17", { inputmode: "numeric" }]].forEach(function (spec) {
        var node = input(spec[0], "text", spec[2], spec[3]);
        node.addEventListener("input", onRnodeParams);
        advanced.appendChild(field(spec[1], node));
      });
      // Text fields: a number field would read "abc" as empty and drop the limit without a word.
      advanced.appendChild(field("Airtime limit, short-term (%)", input("rnode-airtime-short", "text", "No limit", { inputmode: "decimal" })));
      advanced.appendChild(field("Airtime limit, long-term (%)", input("rnode-airtime-long", "text", "No limit", { inputmode: "decimal" })));
      advanced.appendChild(el("p", "modal-note", "Use custom values only when every node on the link will use the same frequency, bandwidth, spreading factor, and coding rate."));
      two.appendChild(advanced);

      var map = el("div", "rnode-public-map");
      map.id = "rnode-public-map";
      map.hidden = true;
      var toggle = checkbox("rnode-public-map-toggle", "Display on public map");
      toggle.classList.add("rnode-public-map-switch");
      map.appendChild(toggle);
      var mapFields = el("div", "rnode-public-map-fields");
      mapFields.id = "rnode-public-map-fields";
      mapFields.hidden = true;
      var lat = input("rnode-latitude", "text", "52.520", { inputmode: "decimal" });
      var lon = input("rnode-longitude", "text", "13.405", { inputmode: "decimal" });
      [lat, lon].forEach(function (node) {
        node.addEventListener("input", function () {
          setRnodeMapError("");
          refreshRnodeLocationStatus();
        });
      });
      mapFields.appendChild(field("Latitude", lat));
      mapFields.appendChild(field("Longitude", lon));
      var locate = loraButton("rnode-use-location", "Use current location");
      locate.addEventListener("click", function () {
        showRnodeMapFields(true);
        requestRnodeLocation();
      });
      mapFields.appendChild(locate);
      var status = el("div", "modal-hint");
      status.id = "rnode-location-status";
      mapFields.appendChild(status);
      var mapError = el("div", "modal-warning");
      mapError.id = "rnode-public-map-error";
      mapError.hidden = true;
      mapFields.appendChild(mapError);
      map.appendChild(mapFields);
      two.appendChild(map);

      var buttons = el("div", "rnode-step-buttons");
      var back = loraButton("rnode-back", "Back");
      back.addEventListener("click", function () { rnodeWizardBack(); });
      var submit = loraButton("rnode-submit", "Add Radio", "nr-btn nr-btn-primary");
      submit.addEventListener("click", function () { submitRnodeInterface(); });
      buttons.appendChild(back);
      buttons.appendChild(submit);
      two.appendChild(buttons);
      body.appendChild(two);

      toggle.querySelector("input").addEventListener("change", onRnodeMapToggle);
      modal.addEventListener("keydown", function (event) {
        if (event.key !== "Enter" || event.shiftKey || !event.target || event.target.tagName !== "INPUT" || event.target.type === "checkbox") return;
        event.preventDefault();
        if (!byId("rnode-step-2").hidden) submitRnodeInterface();
        else rnodeWizardNext();
      });
      window.addEventListener("corvanta-developer-mode-changed", applyRnodeDeveloperMode);
    }

    function applyRnodeDeveloperMode() {
      var row = byId("rnode-mode-row");
      if (row) row.hidden = !loraDeveloper();
    }

    // ---- Catalog and radio values ----

    function fillRnodeSelect(select, entries, customLabel) {
      var chosen = select.value;
      select.replaceChildren();
      entries.forEach(function (entry) {
        var option = el("option", "", entry.label);
        option.value = entry.key;
        select.appendChild(option);
      });
      var custom = el("option", "", customLabel);
      custom.value = "custom";
      select.appendChild(custom);
      if (chosen) setRnodeSelect(select, chosen);
    }

    function setRnodeSelect(select, key) {
      select.value = key;
      if (select.value !== key) select.value = "custom";
    }

    // The selectors are redrawn only for a new catalog: 40 regions and 200 presets cost more to
    // redraw than everything else an opening does.
    function fillRnodeCatalog() {
      if (!byId("rnode-region") || lora.filledCatalog === lora.catalog) return;
      lora.filledCatalog = lora.catalog;
      fillRnodeSelect(byId("rnode-region"), lora.catalog.regions, "Custom frequency");
      fillRnodeSelect(byId("rnode-preset"), lora.catalog.presets, "Custom radio parameters");
    }

    loadRnodePresetCatalog = function () {
      if (lora.catalogPromise) return lora.catalogPromise;
      lora.catalogPromise = CV.invoke("api_rnode_presets").then(function (answer) {
        if (!answer || typeof answer !== "object") throw new Error("no catalog");
        lora.catalog = rnodeCatalogFrom(answer, lora.catalog);
        lora.catalogLoaded = true;
        fillRnodeCatalog();
        return lora.catalog;
      }).catch(function (error) {
        // The next opening asks again.
        lora.catalogPromise = null;
        throw error;
      });
      return lora.catalogPromise;
    };

    function rnodeRadioFields() {
      return {
        frequency: parseRadioEntry(byId("rnode-frequency").value, "frequency"),
        bandwidth: parseRadioEntry(byId("rnode-bandwidth").value, "bandwidth"),
        spreading_factor: _loraInteger(byId("rnode-sf").value),
        coding_rate: _loraInteger(byId("rnode-cr").value),
        tx_power: _loraInteger(byId("rnode-tx").value),
      };
    }

    function setRnodeParams(values) {
      byId("rnode-bandwidth").value = formatBandwidthKhz(values.bandwidth);
      byId("rnode-sf").value = String(values.spreading_factor);
      byId("rnode-cr").value = String(values.coding_rate);
      byId("rnode-tx").value = String(values.tx_power);
    }

    function applyRnodeValues(values, selection) {
      fillRnodeCatalog();
      byId("rnode-frequency").value = formatFrequencyMhz(values.frequency);
      setRnodeParams(values);
      setRnodeSelect(byId("rnode-region"), selection.region);
      setRnodeSelect(byId("rnode-preset"), selection.preset);
      byId("rnode-airtime-short").value = values.airtime_limit_short === null || values.airtime_limit_short === undefined ? "" : String(values.airtime_limit_short);
      byId("rnode-airtime-long").value = values.airtime_limit_long === null || values.airtime_limit_long === undefined ? "" : String(values.airtime_limit_long);
      byId("rnode-advanced").open = byId("rnode-region").value === "custom" || byId("rnode-preset").value === "custom" ||
        byId("rnode-airtime-short").value !== "" || byId("rnode-airtime-long").value !== "";
      refreshRnodeHints();
    }

    function applyRnodeDefaults() {
      var catalog = lora.catalog;
      var region = rnodeRegion(catalog, catalog.defaultRegion) || rnodeRegion(catalog, RNODE_BUILTIN.defaultRegion);
      var preset = rnodePreset(catalog, catalog.defaultPreset) || rnodePreset(catalog, RNODE_BUILTIN.defaultPreset);
      var params = preset && presetForParams({ presets: [preset] }, preset) !== "custom" ? preset : RNODE_BUILTIN.preset;
      applyRnodeValues({
        frequency: region && region.frequency ? region.frequency : RNODE_BUILTIN.frequency,
        bandwidth: params.bandwidth, spreading_factor: params.spreading_factor, coding_rate: params.coding_rate, tx_power: params.tx_power,
      }, { region: region ? region.key : catalog.defaultRegion, preset: preset ? preset.key : catalog.defaultPreset });
      byId("rnode-advanced").open = false;
    }

    function applyRnodeEntry(entry) {
      var values = rnodeEntryValues(entry);
      applyRnodeValues(values, rnodeSelectionForEntry(lora.catalog, values));
    }

    function refreshRnodeHints() {
      var region = rnodeRegion(lora.catalog, byId("rnode-region").value);
      var typed = parseRadioEntry(byId("rnode-frequency").value, "frequency");
      var hint = byId("rnode-frequency-hint");
      var warning = byId("rnode-frequency-warning");
      if (region && byId("rnode-region").value !== "custom") {
        var fallback = region.frequency || RNODE_BUILTIN.frequency;
        hint.textContent = "Default " + formatFrequencyMhz(fallback) + " MHz. Config is written as " + (typed !== null ? typed : fallback) + " Hz.";
      } else {
        hint.textContent = "Custom center frequency. Config is written in Hz.";
      }
      var outside = !!region && byId("rnode-region").value !== "custom" && typed !== null && region.min !== null && region.max !== null && !regionContains(region, typed);
      warning.hidden = !outside;
      warning.textContent = outside ? "This frequency is outside the selected band range of " + formatFrequencyMhz(region.min) + "-" + formatFrequencyMhz(region.max) +
        " MHz. Check hardware support and local regulations before transmitting." : "";
      var preset = byId("rnode-preset").value !== "custom" ? rnodePreset(lora.catalog, byId("rnode-preset").value) : null;
      byId("rnode-preset-hint").textContent = preset
        ? "SF" + preset.spreading_factor + ", BW " + formatBandwidthKhz(preset.bandwidth) + " kHz, CR " + preset.coding_rate + ", TX " + preset.tx_power + " dBm."
        : "Custom radio parameters.";
    }

    function onRnodeRegion() {
      var region = rnodeRegion(lora.catalog, byId("rnode-region").value);
      if (region && byId("rnode-region").value !== "custom" && region.frequency) byId("rnode-frequency").value = formatFrequencyMhz(region.frequency);
      refreshRnodeHints();
    }

    function onRnodePreset() {
      var preset = rnodePreset(lora.catalog, byId("rnode-preset").value);
      if (preset && byId("rnode-preset").value !== "custom") {
        if (presetForParams({ presets: [preset] }, preset) !== "custom") setRnodeParams(preset);
      } else {
        byId("rnode-advanced").open = true;
      }
      refreshRnodeHints();
    }

    function onRnodeFrequency() {
      var hz = parseRadioEntry(byId("rnode-frequency").value, "frequency");
      setRnodeSelect(byId("rnode-region"), hz === null ? "custom" : regionForFrequency(lora.catalog, hz, byId("rnode-region").value));
      refreshRnodeHints();
    }

    function onRnodeParams() {
      var params = rnodeRadioFields();
      if (RNODE_PRESET_FIELDS.every(function (key) { return params[key] !== null; })) setRnodeSelect(byId("rnode-preset"), presetForParams(lora.catalog, params));
      refreshRnodeHints();
    }

    // ---- Step 1 ----

    function rnodePlaceholder(text) {
      return el("div", "rnode-empty", text);
    }

    function resetRnodeBleList() {
      byId("rnode-ble-list").replaceChildren(rnodePlaceholder("Click \"Scan\" to find nearby RNode devices."));
    }

    function selectRnodeTab(type) {
      lora.tab = type === "serial" || type === "tcp" ? type : "ble";
      LORA_TABS.forEach(function (tab) {
        var button = byId("rnode-tab-" + tab[0]);
        var on = tab[0] === lora.tab;
        button.classList.toggle("active", on);
        button.setAttribute("aria-selected", on ? "true" : "false");
        byId("rnode-" + tab[0] + "-section").hidden = !on;
      });
    }

    setRnodeConnectionType = function (type) {
      buildRnodeModal();
      selectRnodeTab(type);
      lora.device = null;
      lora.serial = null;
      byId("rnode-ble-list").querySelectorAll(".rnode-ble-device.selected").forEach(function (button) { button.classList.remove("selected"); });
      showRnodeEndpointError("");
      if (lora.tab === "serial") {
        byId("rnode-serial-select").replaceChildren();
        refreshRnodeSerialPorts();
      }
      updateRnodeNext();
    };

    // The endpoint's error as it is typed; an empty text hides it.
    function showRnodeEndpointError(text) {
      var node = byId("rnode-tcp-endpoint-error");
      if (!node) return;
      node.textContent = text;
      node.hidden = !text;
      if (text) byId("rnode-tcp-endpoint").setAttribute("aria-invalid", "true");
      else byId("rnode-tcp-endpoint").removeAttribute("aria-invalid");
    }

    function updateRnodeNext() {
      var next = byId("rnode-next");
      if (!next) return;
      var ready = lora.tab === "ble" ? !!lora.device : lora.tab === "tcp" ? !parseRnodeTcpEndpoint(byId("rnode-tcp-endpoint").value).error : !!lora.serial;
      next.disabled = !ready;
    }

    function rnodePortOption(label, value) {
      var option = el("option", "", label);
      option.value = value;
      return option;
    }

    refreshRnodeSerialPorts = function () {
      buildRnodeModal();
      var select = byId("rnode-serial-select");
      var round = ++lora.serialRound;
      lora.serial = null;
      select.replaceChildren(rnodePortOption("Scanning...", ""));
      updateRnodeNext();
      return CV.invoke("api_serial_ports").then(function (answer) {
        if (round !== lora.serialRound) return;
        var list = Array.isArray(answer) ? answer : answer && typeof answer === "object" && Array.isArray(answer.ports) ? answer.ports : null;
        if (!list) throw new Error("no port list");
        var ports = list.filter(function (port) { return port && typeof port === "object" && _dialogValue(port.device); });
        if (!ports.length) {
          select.replaceChildren(rnodePortOption("No devices found", ""));
          return;
        }
        select.replaceChildren(rnodePortOption("Select device...", ""));
        ports.forEach(function (port) {
          select.appendChild(rnodePortOption(serialPortLabel(port), _dialogValue(port.device)));
        });
        if (ports.some(function (port) { return port.permission_denied === true; })) toast(LORA_PERMISSION_HINT, "toast-yellow", 8000);
      }).catch(function () {
        if (round !== lora.serialRound) return;
        select.replaceChildren(rnodePortOption("Error scanning ports", ""));
        toast("Failed to scan serial ports", "toast-red", 3000);
      });
    };

    function stopRnodeScanWatchdog() {
      if (lora.scanTimer !== null) CV.clock.clearTimeout(lora.scanTimer);
      lora.scanTimer = null;
    }

    function rnodeScanDone() {
      var button = byId("rnode-ble-scan");
      button.textContent = "Scan Again";
      button.disabled = false;
    }

    scanBleDevices = function () {
      buildRnodeModal();
      var button = byId("rnode-ble-scan");
      var list = byId("rnode-ble-list");
      var round = ++lora.scanRound;
      // Without Bluetooth a scan finds nothing, and "paired" would send the person the wrong way.
      if (window._bleAvailable === false) {
        stopRnodeScanWatchdog();
        rnodeScanDone();
        list.replaceChildren(rnodePlaceholder(LORA_NO_BLUETOOTH));
        return Promise.resolve();
      }
      button.textContent = "Scanning...";
      button.disabled = true;
      var waiting = el("div", "rnode-scanning");
      waiting.appendChild(el("div", "loading-spinner"));
      waiting.appendChild(el("span", "", "Scanning..."));
      list.replaceChildren(waiting);
      lora.device = null;
      updateRnodeNext();
      stopRnodeScanWatchdog();
      lora.scanTimer = CV.clock.setTimeout(function () {
        lora.scanTimer = null;
        rnodeScanDone();
        if (list.querySelector(".rnode-scanning")) list.replaceChildren(rnodePlaceholder("Scan timed out. Try again."));
      }, 8000);
      return CV.invoke("scan_ble_devices").then(function (answer) {
        return answer && typeof answer === "object" && Array.isArray(answer.devices) ? answer.devices : [];
      }, function () {
        return [];
      }).then(function (devices) {
        if (round !== lora.scanRound) return;
        stopRnodeScanWatchdog();
        rnodeScanDone();
        renderBleDeviceList(devices);
      });
    };

    renderBleDeviceList = function (devices) {
      buildRnodeModal();
      var list = byId("rnode-ble-list");
      var pairing = loraPairingShown();
      var ordered = orderBleDevices(devices, pairing);
      if (!ordered.length) {
        list.replaceChildren(rnodePlaceholder("No RNode devices found. Make sure your device is powered on and paired."));
        return;
      }
      list.replaceChildren();
      ordered.forEach(function (device) {
        var button = loraButton("", "", "rnode-ble-device" + (pairing && !device.bonded ? " unbonded" : ""));
        button.setAttribute("data-address", device.address);
        if (lora.device && lora.device.address === device.address) button.classList.add("selected");
        button.appendChild(el("span", "rnode-ble-name", device.name || device.address));
        button.appendChild(el("span", "rnode-ble-address mono", device.address));
        var strength = rssiStrength(device.rssi);
        var rssi = el("span", "rnode-ble-rssi rssi-" + strength.level, device.rssi === null ? "\u2014" : device.rssi + " dBm");
        rssi.setAttribute("data-level", strength.level);
        button.appendChild(rssi);
        if (pairing) button.appendChild(el("span", "rnode-ble-badge" + (device.bonded ? " paired" : ""), device.bonded ? "Paired" : "Not Paired"));
        button.addEventListener("click", function () {
          list.querySelectorAll(".rnode-ble-device.selected").forEach(function (other) { other.classList.remove("selected"); });
          button.classList.add("selected");
          lora.device = { name: device.name, address: device.address };
          updateRnodeNext();
        });
        list.appendChild(button);
      });
    };

    function showRnodeStep(two) {
      byId("rnode-step-1").hidden = two;
      byId("rnode-step-2").hidden = !two;
    }

    rnodeWizardNext = function () {
      buildRnodeModal();
      var name = byId("rnode-name");
      if (lora.tab === "ble") {
        if (!lora.device) return;
        if (!name.value.trim()) name.value = lora.device.name.trim() || "LoRa Radio";
      } else if (lora.tab === "tcp") {
        var endpoint = parseRnodeTcpEndpoint(byId("rnode-tcp-endpoint").value);
        if (endpoint.error) {
          showRnodeEndpointError(endpoint.error);
          call("showPreConditionToast", endpoint.error);
          return;
        }
        byId("rnode-tcp-endpoint").value = endpoint.label;
        if (!name.value.trim()) name.value = "LoRa Radio";
      } else {
        if (!lora.serial) return;
        if (!name.value.trim()) name.value = "LoRa Radio";
      }
      showRnodeStep(true);
    };

    rnodeWizardBack = function () {
      showRnodeStep(false);
      updateRnodeNext();
    };

    // ---- Public map ----

    function setRnodeMapError(text) {
      var node = byId("rnode-public-map-error");
      node.textContent = text;
      node.hidden = !text;
    }

    function showRnodeMapFields(on) {
      byId("rnode-public-map-toggle").checked = on;
      byId("rnode-public-map-fields").hidden = !on;
      if (!on) setRnodeMapError("");
      refreshRnodeLocationStatus();
    }

    function refreshRnodeLocationStatus() {
      var status = byId("rnode-location-status");
      var lat = byId("rnode-latitude").value.trim();
      var lon = byId("rnode-longitude").value.trim();
      if (lat !== "" && lon !== "" && Number.isFinite(Number(lat)) && Number.isFinite(Number(lon))) {
        status.replaceChildren(document.createTextNode("Approx. "), el("code", "", roundCoordinate(lat) + ", " + roundCoordinate(lon)));
      } else {
        status.textContent = "Enter latitude and longitude manually.";
      }
    }

    function requestRnodeLocation() {
      if (lora.locating) return;
      var geolocation = navigator.geolocation;
      setRnodeMapError("");
      if (!geolocation || typeof geolocation.getCurrentPosition !== "function") {
        setRnodeMapError("Location unavailable. Enter latitude and longitude manually.");
        return;
      }
      lora.locating = true;
      byId("rnode-location-status").textContent = "Requesting current approximate location...";
      var opening = lora.opening;
      geolocation.getCurrentPosition(function (position) {
        lora.locating = false;
        if (opening !== lora.opening) return;
        var coords = position && position.coords;
        byId("rnode-latitude").value = String(roundCoordinate(coords && coords.latitude));
        byId("rnode-longitude").value = String(roundCoordinate(coords && coords.longitude));
        refreshRnodeLocationStatus();
      }, function (error) {
        lora.locating = false;
        if (opening !== lora.opening) return;
        refreshRnodeLocationStatus();
        setRnodeMapError(error && error.code === 1 ? "Location permission was denied. Enter latitude and longitude manually." : "Location unavailable. Enter latitude and longitude manually.");
      }, { enableHighAccuracy: false, timeout: 12000, maximumAge: 600000 });
    }

    async function onRnodeMapToggle() {
      var box = byId("rnode-public-map-toggle");
      if (!box.checked) {
        showRnodeMapFields(false);
        return;
      }
      box.checked = false;
      if (typeof window.cvConfirm !== "function") return;
      var confirmed = await window.cvConfirm({ title: "Display on public map?", message: LORA_MAP_CONFIRM, confirmText: "Enable", cancelText: "Cancel" });
      if (!confirmed || !lora.edit) return;
      showRnodeMapFields(true);
      requestRnodeLocation();
    }

    function loadRnodePublicMap(entry) {
      var lat = entryText(entry, "latitude");
      var lon = entryText(entry, "longitude");
      var shown = function (text) {
        var n = text === null ? NaN : Number(text.trim());
        return text !== null && text.trim() !== "" && Number.isFinite(n) ? String(roundCoordinate(n)) : "";
      };
      byId("rnode-latitude").value = shown(lat);
      byId("rnode-longitude").value = shown(lon);
      showRnodeMapFields(entryBool(entry, "discoverable"));
    }

    // ---- Opening, closing, submitting ----

    function rnodeTitle(text) {
      setBottomSheetTitleWithIcon(byId("rnode-modal").querySelector(".bottom-sheet-title"), text, "lora");
      byId("rnode-modal").setAttribute("aria-label", text);
    }

    // openRnodeModal(mode, entry), or openRnodeModal({tab, edit: {oldName, entry}}) from the
    // Network view's rows.
    openRnodeModal = function (mode, editIface) {
      buildRnodeModal();
      var tab = mode;
      var entry = editIface;
      var oldName = null;
      if (mode && typeof mode === "object") {
        tab = mode.tab;
        entry = mode.edit && typeof mode.edit === "object" ? mode.edit.entry : null;
        oldName = mode.edit && typeof mode.edit === "object" ? _dialogValue(mode.edit.oldName).trim() : null;
      }
      entry = entry && typeof entry === "object" ? entry : null;
      if (entry && !oldName) oldName = _dialogValue(entry.name).trim();
      var opening = ++lora.opening;
      lora.edit = entry && oldName ? { oldName: oldName, port: _dialogValue(entry.port), entry: entry } : null;
      lora.device = null;
      lora.serial = null;
      showRnodeStep(false);
      rnodeTitle(lora.edit ? "Edit LoRa Device" : "Add LoRa Device");
      byId("rnode-name").value = "";
      byId("rnode-tcp-endpoint").value = "";
      byId("rnode-mode").value = "full";
      applyRnodeDeveloperMode();
      byId("rnode-public-map").hidden = true;
      byId("rnode-latitude").value = "";
      byId("rnode-longitude").value = "";
      showRnodeMapFields(false);
      resetRnodeBleList();
      var bleTab = byId("rnode-tab-ble");
      var noBle = window._bleAvailable === false;
      bleTab.classList.toggle("needs-install", noBle);
      byId("rnode-ble-unavailable").hidden = !noBle;
      var scan = byId("rnode-ble-scan");
      scan.textContent = "Start Scan";
      scan.disabled = false;
      var submit = byId("rnode-submit");
      submit.textContent = lora.edit ? "Save Changes" : "Add Radio";

      if (lora.edit) {
        var edit = lora.edit;
        var port = edit.port;
        selectRnodeTab(rnodeTabOfPort(port));
        if (lora.tab === "ble") {
          lora.device = { name: _dialogValue(entry.name) || "LoRa Radio", address: port.replace(/^ble:\/\//i, "") };
          renderBleDeviceList([{ name: lora.device.name, address: lora.device.address, bonded: true }]);
          var only = byId("rnode-ble-list").querySelector(".rnode-ble-device");
          if (only) only.classList.add("selected");
        } else if (lora.tab === "tcp") {
          byId("rnode-tcp-endpoint").value = port.replace(/^tcp:\/\//i, "");
        } else {
          lora.serial = { device: port, description: port };
          var holder = rnodePortOption(port, port);
          holder.selected = true;
          byId("rnode-serial-select").replaceChildren(holder);
        }
        byId("rnode-name").value = _dialogValue(entry.name) || edit.oldName;
        byId("rnode-mode").value = rnodeEntryValues(entry).mode;
        applyRnodeEntry(entry);
        byId("rnode-public-map").hidden = false;
        loadRnodePublicMap(entry);
        showRnodeStep(true);
      } else {
        applyRnodeDefaults();
        var first = typeof tab === "string" ? tab : "ble";
        setRnodeConnectionType(noBle && first === "ble" ? "serial" : first);
      }
      updateRnodeNext();
      var hadCatalog = lora.catalogLoaded;
      loadRnodePresetCatalog().then(function () {
        if (hadCatalog || opening !== lora.opening || !byId("rnode-modal").classList.contains("open")) return;
        if (lora.edit) applyRnodeEntry(lora.edit.entry);
        else applyRnodeDefaults();
      }, function () {});
      openSheet("rnode-modal", lora.focus);
    };

    closeRnodeModal = function () {
      var modal = byId("rnode-modal");
      if (!modal) return;
      closeSheet("rnode-modal", lora.focus);
      lora.opening++;
      lora.device = null;
      lora.serial = null;
      lora.edit = null;
      stopRnodeScanWatchdog();
      if (!byId("rnode-step-1")) return;
      byId("rnode-public-map").hidden = true;
      byId("rnode-tcp-endpoint").value = "";
      showRnodeEndpointError("");
      rnodeTitle("Add LoRa Device");
    };

    submitRnodeInterface = function () {
      buildRnodeModal();
      var edit = lora.edit;
      var way = lora.tab === "ble" ? { kind: "ble", address: lora.device ? lora.device.address : "" }
        : lora.tab === "tcp" ? { kind: "tcp", endpoint: byId("rnode-tcp-endpoint").value }
          : { kind: "serial", device: lora.serial ? lora.serial.device : "" };
      var displayName = "";
      try {
        displayName = window.localStorage.getItem("corvanta_identity_name") || "";
      } catch (_) {}
      var plan = rnodeCommand(lora.catalog, {
        name: byId("rnode-name").value, port: way, mode: byId("rnode-mode").value,
        region: byId("rnode-region").value, preset: byId("rnode-preset").value,
        frequency: byId("rnode-frequency").value, bandwidth: byId("rnode-bandwidth").value,
        spreading_factor: byId("rnode-sf").value, coding_rate: byId("rnode-cr").value, tx_power: byId("rnode-tx").value,
        airtime_limit_short: byId("rnode-airtime-short").value, airtime_limit_long: byId("rnode-airtime-long").value,
        edit: edit, display_name: displayName,
        public_map: { enabled: byId("rnode-public-map-toggle").checked, latitude: byId("rnode-latitude").value, longitude: byId("rnode-longitude").value },
      });
      if (plan.error) {
        if (plan.field === "public_map") setRnodeMapError(plan.error);
        call("showPreConditionToast", plan.error);
        return;
      }
      if (plan.args.public_map && plan.args.public_map.enabled) {
        byId("rnode-latitude").value = String(plan.args.public_map.latitude);
        byId("rnode-longitude").value = String(plan.args.public_map.longitude);
      }
      closeRnodeModal();
      var progress = null;
      if ((plan.way === "ble" || plan.way === "tcp") && typeof window.cvProgress === "function") {
        var message = plan.way === "ble" ? (edit ? "Restarting BLE LoRa radio..." : "Connecting BLE LoRa radio...") : edit ? "Restarting TCP LoRa radio..." : "Connecting TCP LoRa radio...";
        var options = { title: edit ? "Edit LoRa Device" : "Add LoRa Device", message: message };
        if (plan.way === "ble" && !edit) {
          options.onCancel = function () {
            return CV.invoke("cancel_ble_connect", { name: plan.args.name });
          };
        }
        progress = window.cvProgress(options);
        window._activeProgressDialog = progress;
      }
      CV.invoke(plan.command, { args: plan.args }).then(undefined, function (error) {
        var text = failureText(error, "Failed to configure LoRa interface");
        if (progress) progress.error(text);
        else toast(text, "toast-red", 8000);
        if (progress && window._activeProgressDialog === progress) window._activeProgressDialog = null;
      });
    };

    // ---- Wiring ----

    function wireSheets() {
      buildConnectModal();
      buildHostModal("host-modal");
      buildHostModal("backbone-host-modal");
      buildRnodeModal();
      wiring.forEach(function (pair) {
        var node = byId(pair[0]);
        if (node) pair[1](node);
      });
      wiring = [];
      call("initSheetSwipeDismiss", "rnode-modal", "rnode-modal-overlay", function () { closeRnodeModal(); });
      [["connect-modal", function () { closeConnectModal(); }], ["host-modal", function () { closeHostModal(); }], ["backbone-host-modal", function () { closeBackboneHostModal(); }]].forEach(function (pair) {
        call("initSheetSwipeDismiss", pair[0], pair[0] + "-overlay", pair[1]);
        var modal = byId(pair[0]);
        if (!modal) return;
        modal.addEventListener("keydown", function (event) {
          if (event.key !== "Enter" || event.shiftKey || !event.target || event.target.tagName !== "INPUT" || event.target.type === "checkbox") return;
          event.preventDefault();
          var button = modal.querySelector("button[type=submit]");
          if (button && !button.disabled) {
            if (pair[0] === "connect-modal") submitConnection();
            else submitHost(pair[0]);
          }
        });
      });
      document.addEventListener("keydown", function (event) {
        if (event.key !== "Escape") return;
        var order = [["rnode-modal", "closeRnodeModal"], ["connect-modal", "closeConnectModal"], ["host-modal", "closeHostModal"], ["backbone-host-modal", "closeBackboneHostModal"]];
        for (var i = 0; i < order.length; i++) {
          var modal = byId(order[i][0]);
          if (modal && modal.classList.contains("open")) {
            call(order[i][1]);
            return;
          }
        }
      });
    }

    wireSheets();
    CV.clock.setTimeout(function () {
      CV.invoke("api_ble_available").then(function (answer) {
        if (!answer || typeof answer !== "object") return;
        window._bleAvailable = answer.available === true;
        window._bleMissing = Array.isArray(answer.missing) ? answer.missing : [];
        window._bleAuthState = answer.auth_state;
      }, function () {});
      refreshBlePeerStatus();
      loadRnodePresetCatalog().catch(function () {});
    }, 0);
  })();
}

if (typeof module !== "undefined" && module.exports) {
  module.exports = {
    endpointKey: endpointKey,
    publicHubKeys: publicHubKeys,
    hubLegend: hubLegend,
    visibleConnectionHistory: visibleConnectionHistory,
    portFromField: portFromField,
    ifacArgs: ifacArgs,
    entryText: entryText,
    entryInt: entryInt,
    entryBool: entryBool,
    connectCommand: connectCommand,
    hostCommand: hostCommand,
    bindAddressProblem: bindAddressProblem,
    bitrateFromMbps: bitrateFromMbps,
    localNetworkOptions: localNetworkOptions,
    removalCommand: removalCommand,
    hubConfiguredClient: hubConfiguredClient,
    interfaceSheetIconTypeForInterface: interfaceSheetIconTypeForInterface,
    parseRadioEntry: parseRadioEntry,
    formatFrequencyMhz: formatFrequencyMhz,
    formatBandwidthKhz: formatBandwidthKhz,
    normaliseRnodeMode: normaliseRnodeMode,
    rnodeTabOfPort: rnodeTabOfPort,
    parseRnodeTcpEndpoint: parseRnodeTcpEndpoint,
    rnodeCatalogFrom: rnodeCatalogFrom,
    regionForFrequency: regionForFrequency,
    presetForParams: presetForParams,
    rnodeSelectionForEntry: rnodeSelectionForEntry,
    rssiStrength: rssiStrength,
    orderBleDevices: orderBleDevices,
    serialPortLabel: serialPortLabel,
    roundCoordinate: roundCoordinate,
    publicMapArgs: publicMapArgs,
    rnodeCommand: rnodeCommand,
    rnodeEntryValues: rnodeEntryValues,
  };
}
