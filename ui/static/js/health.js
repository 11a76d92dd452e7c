// The Network view (the node's interfaces in five sections, traffic, the Announce button) and the
// dashboard (quick actions, Recent Peers). Rows merge the live statistics with the configured
// interfaces; every name, host, group id and reason from either reaches the page as text.
"use strict";

// ---- Pure rules (exported for node's test runner) --------------------------------------------

var NETWORK_SECTIONS = [
  { key: "tcp", label: "Internet/TCP" },
  { key: "ble", label: "Bluetooth Peer" },
  { key: "local", label: "Local Network" },
  { key: "lora", label: "Radio" },
  { key: "host", label: "Host" },
];
// Later groups win a name clash.
var IFACE_INDEX_ORDER = ["rnode", "tcp_client", "tcp_server", "backbone_client", "backbone_server", "auto"];
var IFACE_GROUPS = ["rnode", "auto", "tcp_client", "tcp_server", "backbone_client", "backbone_server"];
var SECTION_OF_TYPE = { rnode: "lora", tcp_client: "tcp", backbone_client: "tcp", tcp_server: "host", backbone_server: "host", auto: "local" };
var SHARED_ROLES = ["shared_instance_peer", "shared_server", "local_client"];
var TRAFFIC_SAMPLES = 60;
var RECENT_PEERS_MAX = 50;
var BLE_IDENTIFYING_MS = 5000;
var ANNOUNCE_COOLDOWN_MS = 5000;
var ANNOUNCE_PENDING_MS = 10000;
var OFF_TEXTS = ["false", "no", "0", "off"];
var ANNOUNCE_HINT = "Announce tells the networks you reach that you are here, so that others can find you and write to you.";

function _ifaceText(value) {
  return value === undefined || value === null ? "" : String(value);
}

function _isPlainObject(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

// A byte counter as a number: strings of digits count, anything else or a negative is 0.
function _counter(value) {
  var n = Number(value);
  return Number.isFinite(n) && n > 0 ? n : 0;
}

function isInterfaceConfigEnabled(entry) {
  if (!_isPlainObject(entry)) return true;
  var value = entry.enabled !== undefined && entry.enabled !== null ? entry.enabled : entry.interface_enabled;
  if (value === undefined || value === null) return true;
  return OFF_TEXTS.indexOf(String(value).trim().toLowerCase()) < 0;
}

// Whether a configured-interface payload holds any interface of the identity's own.
function hasConfiguredInterfaces(payload) {
  if (!_isPlainObject(payload)) return false;
  return IFACE_GROUPS.some(function (group) {
    return Array.isArray(payload[group]) && payload[group].length > 0;
  });
}

function isAutoPeerEntry(entry) {
  return _ifaceText(entry.name).indexOf("AutoInterfacePeer[") === 0 || _ifaceText(entry.type).indexOf("AutoInterfacePeer") >= 0;
}

function isAutoAggregateEntry(entry) {
  return !isAutoPeerEntry(entry) && (_ifaceText(entry.name).indexOf("AutoInterface[") === 0 || _ifaceText(entry.type) === "AutoInterface");
}

// The live entries of a statistics payload, each an object; the Local Network's peers are
// dropped when its aggregate is listed, so no byte counts twice.
function liveInterfaceEntries(stats) {
  var block = _isPlainObject(stats) ? stats.interface_stats : undefined;
  var list = _isPlainObject(block) && Array.isArray(block.interfaces) ? block.interfaces.filter(_isPlainObject) : [];
  if (!list.some(isAutoAggregateEntry)) return list;
  return list.filter(function (entry) {
    return !isAutoPeerEntry(entry);
  });
}

function interfaceTotals(entries) {
  var totals = { txb: 0, rxb: 0 };
  entries.forEach(function (entry) {
    totals.txb += _counter(entry.txb);
    totals.rxb += _counter(entry.rxb);
  });
  return totals;
}

var IFACE_BRACKET = /\w+\[([^\/\]]+)/;

function interfaceNameMatches(liveName, configuredName) {
  var live = _ifaceText(liveName);
  var configured = _ifaceText(configuredName);
  if (!configured) return false;
  var bracket = IFACE_BRACKET.exec(live);
  if (bracket) return bracket[1].trim() === configured;
  return live.indexOf(configured) >= 0;
}

// name → {entry, type}, from the configured-interface payload.
function buildInterfaceIndex(payload) {
  var index = new Map();
  IFACE_INDEX_ORDER.forEach(function (type) {
    var list = _isPlainObject(payload) && Array.isArray(payload[type]) ? payload[type] : [];
    list.forEach(function (entry) {
      if (!_isPlainObject(entry)) return;
      var name = _ifaceText(entry.name);
      if (name) index.set(name, { entry: entry, type: type });
    });
  });
  return index;
}

// The last configured entry, in index order, whose name the live entry matches.
function matchConfiguredInterface(liveName, index) {
  var found = null;
  index.forEach(function (value, name) {
    if (interfaceNameMatches(liveName, name)) found = { name: name, entry: value.entry, type: value.type };
  });
  return found;
}

function isSharedPlumbing(entry) {
  return SHARED_ROLES.indexOf(_ifaceText(entry.role)) >= 0 || _ifaceText(entry.name).indexOf("SharedInstance") === 0;
}

// Whether a live interface that could reach other nodes is up. The shared instance's own server
// socket and the other programs on this computer it serves are not; this program's way into
// another program's shared instance is, as that program may have connections.
var NO_NETWORK_ROLES = ["shared_server", "local_client"];

function anyNetworkInterfaceOnline(entries) {
  return Array.isArray(entries) && entries.some(function (entry) {
    if (!_isPlainObject(entry) || entry.online !== true) return false;
    return NO_NETWORK_ROLES.indexOf(_ifaceText(entry.role)) < 0 && _ifaceText(entry.name).indexOf("SharedInstanceServer") !== 0;
  });
}

// The section a live entry belongs to, or null when it is not shown.
function sectionForLiveInterface(entry, configured) {
  if (isSharedPlumbing(entry)) return null;
  var type = _ifaceText(entry.type);
  if (type.indexOf("RNode") >= 0) return "lora";
  if (type.indexOf("BlePeer") >= 0) return "ble";
  if (type.indexOf("TCPClient") >= 0) return "tcp";
  if (type.indexOf("TCPServer") >= 0) return "host";
  if (type.indexOf("AutoInterface") >= 0) return "local";
  var name = _ifaceText(entry.name).toLowerCase();
  if (name === "ble mesh") return "ble";
  if (name.indexOf("tcp") >= 0 && name.indexOf("server") >= 0) return "host";
  if (name.indexOf("tcp") >= 0) return "tcp";
  if (name.indexOf("auto") >= 0) return "local";
  if (configured && Object.prototype.hasOwnProperty.call(SECTION_OF_TYPE, configured.type)) return SECTION_OF_TYPE[configured.type];
  return null;
}

// The rows of each section: live entries first (with their configured entry, when one
// matches), then the paused configured entries that run nowhere. A program that uses another
// program's shared instance starts none of its own: its configured entries are kept for when it
// runs on its own, and listed so (`kept`). The Bluetooth Peer section is drawn from its own records.
function mergeInterfaceRows(liveEntries, index, sharedClient) {
  var sections = { tcp: [], ble: [], local: [], lora: [], host: [] };
  var matched = new Set();
  liveEntries.forEach(function (live) {
    if (isSharedPlumbing(live)) return;
    var configured = matchConfiguredInterface(live.name, index);
    var section = sectionForLiveInterface(live, configured);
    if (!section || section === "ble") return;
    if (configured) matched.add(configured.name);
    var display = configured ? Object.assign({}, configured.entry, { role: live.role, type: live.type }) : live;
    sections[section].push({
      name: configured ? configured.name : _ifaceText(live.name),
      liveName: _ifaceText(live.name),
      ifaceType: configured ? configured.type : section,
      configured: configured ? configured.entry : null,
      live: live,
      display: display,
      paused: !!configured && !isInterfaceConfigEnabled(configured.entry),
      section: section,
    });
  });
  index.forEach(function (value, name) {
    var enabled = isInterfaceConfigEnabled(value.entry);
    if (matched.has(name) || (enabled && !sharedClient)) return;
    var section = SECTION_OF_TYPE[value.type];
    if (!section) return;
    sections[section].push({
      name: name, liveName: name, ifaceType: value.type, configured: value.entry, live: null, display: value.entry,
      paused: !enabled, kept: enabled, section: section,
    });
  });
  return sections;
}

// The name a row shows: the user's alias, the shared-instance plumbing's own names, a Local
// Network peer's device, the endpoint of a default client or server name, else the name.
function friendlyNameFrom(name, role, alias) {
  var trimmedAlias = _ifaceText(alias).trim();
  if (trimmedAlias) return trimmedAlias;
  var r = _ifaceText(role);
  if (r === "shared_instance_peer") return "Shared instance";
  if (r === "shared_server") return "Shared instance server";
  if (r === "local_client") return "Local app client";
  var text = _ifaceText(name);
  if (text.indexOf("AutoInterfacePeer[") === 0) {
    var inner = text.slice("AutoInterfacePeer[".length).replace(/\]$/, "");
    var slash = inner.indexOf("/");
    return slash > 0 && slash < inner.length - 1 ? inner.slice(0, slash) + " peer" : "Local peer";
  }
  var client = /^TCP to (.+:\d+)$/.exec(text);
  if (client) return client[1];
  var server = /^TCP Server :(\d+)$/.exec(text);
  if (server) return "Hosting :" + server[1];
  return text;
}

// Appends one sample per live entry, keeps the last 60, and forgets names no longer listed;
// an empty list leaves the history as it is.
function updateTrafficHistory(history, entries, nowSecs) {
  if (!entries.length) return history;
  var present = new Set();
  entries.forEach(function (entry) {
    var name = _ifaceText(entry.name) || "unknown";
    present.add(name);
    var list = Array.isArray(history[name]) ? history[name] : (history[name] = []);
    list.push({ t: nowSecs, tx: _counter(entry.txb), rx: _counter(entry.rxb) });
    if (list.length > TRAFFIC_SAMPLES) list.splice(0, list.length - TRAFFIC_SAMPLES);
  });
  Object.keys(history).forEach(function (name) {
    if (!present.has(name)) delete history[name];
  });
  return history;
}

// Bits per second over the last two samples: {tx, rx}.
function trafficRate(samples) {
  if (!Array.isArray(samples) || samples.length < 2) return { tx: 0, rx: 0 };
  var a = samples[samples.length - 2];
  var b = samples[samples.length - 1];
  var dt = b.t - a.t;
  if (!(dt > 0)) return { tx: 0, rx: 0 };
  return { tx: Math.max(0, ((b.tx - a.tx) * 8) / dt), rx: Math.max(0, ((b.rx - a.rx) * 8) / dt) };
}

// Collapsed: the stored preference, else exactly when the section is empty.
function sectionCollapsed(preference, count) {
  if (preference === "closed") return true;
  if (preference === "open") return false;
  return count === 0;
}

function _blePeerScore(record) {
  return (record.protocol === "Corvanta" || !record.protocol ? 1000 : 0) + (record.identity_hash ? 100 : 0) + (typeof record.rssi === "number" ? 10 : 0);
}

// The connected Bluetooth peers, one row per identity (its best record, with all the group's
// addresses), unidentified ones singly; other messengers after ours, then newest first.
function blePeerRows(records) {
  var groups = new Map();
  var rows = [];
  Object.keys(_isPlainObject(records) ? records : {}).forEach(function (address) {
    var record = records[address];
    if (!_isPlainObject(record) || !record.connected) return;
    var identity = _ifaceText(record.identity_hash);
    if (!identity) {
      rows.push({ record: record, addresses: [_ifaceText(record.address) || address] });
      return;
    }
    var group = groups.get(identity);
    if (!group) {
      group = { record: record, addresses: [] };
      groups.set(identity, group);
      rows.push(group);
    }
    var at = _ifaceText(record.address) || address;
    if (group.addresses.indexOf(at) < 0) group.addresses.push(at);
    var best = group.record;
    var score = _blePeerScore(record);
    var bestScore = _blePeerScore(best);
    if (score > bestScore || (score === bestScore && (Number(record.connected_at) || 0) > (Number(best.connected_at) || 0))) group.record = record;
  });
  rows.sort(function (a, b) {
    var za = a.record.protocol === "Zoduziv" ? 1 : 0;
    var zb = b.record.protocol === "Zoduziv" ? 1 : 0;
    if (za !== zb) return za - zb;
    return (Number(b.record.connected_at) || 0) - (Number(a.record.connected_at) || 0);
  });
  return rows;
}

var PEER_STATUS_RANK = { reachable: 0, stale: 1, offline: 2, unreachable: 3 };

function _peerRowName(peer) {
  return peer.display_name && peer.display_name !== peer.hash ? String(peer.display_name) : _ifaceText(peer.hash);
}

// Whether two row lists have the same JSON text, stopping at the first row that differs: a list
// after a statistics update usually differs early, and its redraw then costs no full text.
function sameJsonRows(a, b) {
  if (a === b) return true;
  if (!Array.isArray(a) || !Array.isArray(b) || a.length !== b.length) return false;
  for (var i = 0; i < a.length; i++) {
    if (a[i] !== b[i] && JSON.stringify(a[i]) !== JSON.stringify(b[i])) return false;
  }
  return true;
}

var _peerNameCollator = null;

// Recent Peers: by status rank, then name in locale order; the first 50 and the full count.
function dashboardPeerRows(rows) {
  // One collator for the whole sort: localeCompare builds one per comparison.
  if (!_peerNameCollator) _peerNameCollator = new Intl.Collator();
  var compare = _peerNameCollator.compare;
  var list = (Array.isArray(rows) ? rows : []).filter(_isPlainObject).map(function (peer) {
    var rank = PEER_STATUS_RANK[peer.status];
    return { peer: peer, rank: rank === undefined ? 3 : rank, name: _peerRowName(peer) };
  });
  list.sort(function (a, b) {
    return a.rank - b.rank || compare(a.name, b.name);
  });
  return { shown: list.slice(0, RECENT_PEERS_MAX).map(function (item) { return item.peer; }), total: list.length };
}

// What an Announce request does now: "rate_limited", "offline" or "send".
function announceDecision(nowMs, lastSuccessMs, anyOnline) {
  if (typeof lastSuccessMs === "number" && nowMs - lastSuccessMs < ANNOUNCE_COOLDOWN_MS) return "rate_limited";
  if (anyOnline === false) return "offline";
  return "send";
}

// What the Network view says when this program reaches the network through another program's
// shared instance (its own interfaces then stay down); nothing otherwise.
var SHARED_CONNECTION_TEXT = "This program uses the network connection of another Corvanta program on this computer. " +
  "Connections marked Kept are not in use now; they are used when this program runs on its own.";

function sharedConnectionText(stats) {
  return _isPlainObject(stats) && stats.shared_instance_client === true ? SHARED_CONNECTION_TEXT : "";
}

function notSentAnnounceText(localNetworkEnabled) {
  return localNetworkEnabled
    ? "Announce queued, but no interface transmitted it yet. Local Network may still be finding peers."
    : "Announce queued, but no connected interface transmitted it. Check that your TCP peer is connected or enable Local Network.";
}

// ---- The page -----------------------------------------------------------------------------------

// An element holding text (never markup); the interface dialogs build with it too.
function networkTextElement(tag, className, text) {
  var node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

var _hubInterfacesData = { rnode: [], auto: [], tcp_client: [], tcp_server: [], backbone_client: [], backbone_server: [] };
var renderStats, renderDashboardPeersList, renderDashboardSummaries, renderNetworkPulse, renderNetworkOverview;
var applyNetworkInterfacePayload, refreshConfigInterfaces, clearNetworkInterfaceCaches, renderConnectionsFromCache;
var updateLocalNetworkToggle, updateBlePeerToggle, tryTriggerAnnounce, buildIfaceActionItems, setInterfacePaused;
var openRenameInterfaceDialog, confirmRemoveInterface, friendlyInterfaceName, openNetworkConnections;
var updateFirstRunHint;

if (typeof window !== "undefined" && typeof document !== "undefined") {
  (function () {
    var CV = (window.CV = window.CV || {});
    var baseRenderStats = renderStats;

    var ICONS = {
      pause: '<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M8 5v14M16 5v14"/></svg>',
      play: '<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M7 5l12 7-12 7z"/></svg>',
      radio: '<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M5 19a10 10 0 0 1 0-14M19 5a10 10 0 0 1 0 14M9 15a4 4 0 0 1 0-6M15 9a4 4 0 0 1 0 6"/></svg>',
      pencil: '<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M4 20l4-1 11-11-3-3L5 16z"/></svg>',
      rename: '<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M4 7h10M4 12h7M4 17h12M17 5l3 3-7 7h-3v-3z"/></svg>',
      remove: '<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M5 7h14M10 11v6M14 11v6M7 7l1 13h8l1-13M9 7V4h6v3"/></svg>',
    };

    var state = {
      payloadReceived: false,
      index: new Map(),
      lastDashboardRows: null,
      dashboardRows: new Map(),
      lastAnnounceSuccess: null,
      announcePending: false,
      announcePendingTimer: null,
      announceRequestedAt: null,
    };
    window._hubInterfacesData = _hubInterfacesData;
    window._ifaceTrafficHistory = {};
    window._autoEnabled = false;

    var call = callPageFunction;
    var el = networkTextElement;

    function byId(id) {
      return document.getElementById(id);
    }

    function toast(message, colour, ms) {
      call("showToast", message, colour, ms);
    }

    function storageGet(area, key) {
      try {
        return window[area].getItem(key);
      } catch (_) {
        return null;
      }
    }

    function storageSet(area, key, value) {
      try {
        if (value === null) window[area].removeItem(key);
        else window[area].setItem(key, value);
      } catch (_) {}
    }

    function sectionIcon(type) {
      var icon = call("interfaceSheetIconTypeForInterface", type);
      return typeof icon === "string" ? icon : "";
    }

    // ---- Markup of the two views (built once; text only where data goes) ----

    function sectionMarkup(section) {
      var button = section.key === "ble" ? "Enable Bluetooth Peer" : section.key === "local" ? "Local Network" : "Add " + section.label;
      return (
        '<div class="conn-section conn-section-' + section.key + ' inactive" data-section="' + section.key + '">' +
        '<div class="conn-section-header" role="button" tabindex="0" aria-expanded="false">' +
        '<span class="conn-section-chevron" aria-hidden="true">\u203A</span>' +
        '<span class="conn-section-label">' + section.label + "</span>" +
        '<span class="conn-count" id="conn-count-' + section.key + '">0</span>' +
        '<button type="button" class="conn-section-add" id="conn-toggle-' + section.key + '" aria-label="' + button + '">+</button>' +
        "</div>" +
        '<div class="conn-section-body" id="conn-body-' + section.key + '" hidden></div>' +
        "</div>"
      );
    }

    function buildNetworkView() {
      var view = byId("view-network");
      if (!view || byId("network-connections")) return;
      var earlier = Array.prototype.slice.call(view.childNodes);
      view.innerHTML =
        '<div class="network-header">' +
        '<div class="network-identity" id="network-identity"><span class="loading-spinner" aria-hidden="true"></span></div>' +
        '<div class="network-totals"><span class="network-total" id="network-total-tx" title="Total uploaded">\u2191 0 B</span>' +
        '<span class="network-total" id="network-total-rx" title="Total downloaded">\u2193 0 B</span></div>' +
        '<button type="button" class="nr-btn nr-btn-primary network-announce-btn" id="network-announce-btn">Announce</button>' +
        "</div>" +
        '<div class="network-subtabs" role="tablist">' +
        '<button type="button" class="network-subtab active" role="tab" data-subtab="connections" aria-selected="true">Connections</button>' +
        '<button type="button" class="network-subtab" role="tab" data-subtab="activity" aria-selected="false">Activity</button>' +
        "</div>" +
        '<div class="network-connections" id="network-connections">' +
        '<div class="network-shared-connection" id="net-shared-connection" hidden></div>' +
        NETWORK_SECTIONS.map(sectionMarkup).join("") +
        '<div class="network-propagation-status" id="net-propagation-status"></div>' +
        "</div>" +
        '<div class="network-activity-panel" id="network-activity-panel"></div>';
      // What another script put in the view (the activity feed) moves into its tab.
      var panel = byId("network-activity-panel");
      earlier.forEach(function (node) {
        panel.appendChild(node);
      });
      if (!byId("network-activity")) {
        var feed = el("div", "network-activity");
        feed.id = "network-activity";
        panel.appendChild(feed);
      }
      var main = byId("main-content");
      if (main && !main.classList.contains("subtab-activity")) main.classList.add("subtab-connections");
      wireNetworkView(view);
    }

    function buildDashboard() {
      var view = byId("view-dashboard");
      if (!view || byId("dashboard-peers-list")) return;
      view.innerHTML =
        '<div class="panel dashboard-first-run" id="dashboard-first-run" hidden>' +
        '<div class="dashboard-first-run-title">No connections yet</div>' +
        '<p class="dashboard-first-run-text">Nothing you send reaches anyone, and no one can find you, until you add a connection: ' +
        "a hub on the internet, your local network, a LoRa radio or Bluetooth.</p></div>" +
        '<div class="dashboard-actions">' +
        '<button type="button" class="nr-btn dashboard-action" id="dashboard-new-message-btn">New Message</button>' +
        '<button type="button" class="nr-btn dashboard-action" id="dashboard-add-connection-btn">Add Connection</button>' +
        '<button type="button" class="nr-btn dashboard-action" id="dashboard-announce-btn" title="' + ANNOUNCE_HINT + '">Announce</button>' +
        "</div>" +
        '<p class="dashboard-announce-hint">' + ANNOUNCE_HINT + "</p>" +
        '<div class="dashboard-panels">' +
        '<div class="panel dashboard-panel"><div class="panel-title">Recent Messages' +
        '<button type="button" class="panel-link" id="dashboard-messages-view-all">View all</button></div>' +
        '<div class="dashboard-list" id="dashboard-recent-messages"></div></div>' +
        '<div class="panel dashboard-panel"><div class="panel-title">Contacts' +
        '<button type="button" class="panel-link" id="dashboard-contacts-add-btn" aria-label="Add contact" title="Add Contact">+</button></div>' +
        '<div class="dashboard-list" id="dashboard-contacts-list"></div></div>' +
        '<div class="panel dashboard-panel"><div class="panel-title">Recent Peers' +
        '<button type="button" class="panel-link" id="dashboard-peers-view-all">View all \u2192</button></div>' +
        '<div class="dashboard-list dashboard-peers-list" id="dashboard-peers-list">Discovering peers...</div>' +
        '<div class="dashboard-peers-footer" id="dashboard-peers-footer" hidden></div></div>' +
        "</div>";
      wireDashboard(view);
    }

    // ---- Caches ----

    function liveEntries() {
      return liveInterfaceEntries(lastStats);
    }

    function sectionPreference(key) {
      return storageGet("sessionStorage", "conn_section_" + key + "_state");
    }

    function setSectionOpen(section, open) {
      var key = section.getAttribute("data-section");
      section.classList.toggle("collapsed", !open);
      var header = section.querySelector(".conn-section-header");
      if (header) header.setAttribute("aria-expanded", open ? "true" : "false");
      var body = byId("conn-body-" + key);
      if (body) body.hidden = !open;
    }

    function applySectionState(key, count, traffic) {
      var section = document.querySelector(".conn-section-" + key);
      if (!section) return;
      var badge = byId("conn-count-" + key);
      if (badge && key !== "ble") {
        badge.textContent = String(count);
        badge.classList.toggle("has-active", count > 0);
      }
      section.classList.toggle("inactive", count === 0);
      section.classList.toggle("active-traffic", !!traffic);
      setSectionOpen(section, !sectionCollapsed(sectionPreference(key), count));
    }

    function historyOf(name) {
      var history = window._ifaceTrafficHistory || {};
      return history[name];
    }

    function lastSample(name) {
      var list = historyOf(name);
      return Array.isArray(list) && list.length ? list[list.length - 1] : null;
    }

    function movedBytes(name) {
      var rate = trafficRate(historyOf(name));
      return rate.tx > 0 || rate.rx > 0;
    }

    function multicastNote(row) {
      var note = window._autoUnavailable;
      if (!_isPlainObject(note) || note.interface === undefined || note.interface === null) return null;
      var named = _ifaceText(note.interface);
      return named && (named === row.name || named === row.liveName || interfaceNameMatches(named, row.name)) ? note : null;
    }

    function interfaceRow(row) {
      var element = el("div", "conn-iface-row" + (row.paused ? " is-paused" : ""));
      element.setAttribute("role", "button");
      element.tabIndex = 0;
      element.setAttribute("data-iface-type", row.ifaceType);
      element.setAttribute("data-config-name", row.name);
      if (row.live && !row.paused) element.setAttribute("data-iface-name", row.liveName);
      var rate = row.live ? trafficRate(historyOf(row.liveName)) : { tx: 0, rx: 0 };
      var dotClass = row.paused || row.kept ? "paused" : row.live && row.live.online !== false ? "up" : "down";
      if (!row.paused && (rate.tx > 0 || rate.rx > 0)) dotClass += " active";
      element.appendChild(el("span", "conn-iface-dot " + dotClass));
      var name = el("span", "conn-iface-name", friendlyInterfaceName(row.name, row.display.type, row.display.role));
      name.title = row.name;
      element.appendChild(name);
      if (row.section === "local") {
        var group = _ifaceText(row.display.group_id);
        if (group && group !== "reticulum") {
          var groupText = el("span", "conn-iface-group", "(" + group + ")");
          groupText.title = group;
          element.appendChild(groupText);
        }
        var note = multicastNote(row);
        if (note) {
          var pill = el("span", "conn-iface-pill conn-iface-pill-warning", "Multicast unavailable");
          pill.title = _ifaceText(note.reason) || "Multicast unavailable";
          element.appendChild(pill);
        }
      }
      if (row.paused) element.appendChild(el("span", "conn-iface-pill conn-iface-pill-paused", "Paused"));
      if (row.kept) {
        var kept = el("span", "conn-iface-pill conn-iface-pill-paused conn-iface-pill-kept", "Kept");
        kept.title = "Not in use while this program uses the other program\u2019s connection; used when it runs on its own";
        element.appendChild(kept);
      }
      var sample = lastSample(row.liveName);
      var tx = row.live ? row.live.txb : sample ? sample.tx : undefined;
      var rx = row.live ? row.live.rxb : sample ? sample.rx : undefined;
      var traffic = el("span", "conn-iface-traffic");
      var up = el("span", "conn-iface-tx", "\u2191 " + prettySize(_counter(tx)));
      up.title = "TX";
      var down = el("span", "conn-iface-rx", "\u2193 " + prettySize(_counter(rx)));
      down.title = "RX";
      traffic.appendChild(up);
      traffic.appendChild(down);
      element.appendChild(traffic);
      element._cvRow = row;
      return element;
    }

    function blePeerName(identity) {
      var peer = typeof PeersCache !== "undefined" && PeersCache ? PeersCache.get(identity) : null;
      var name = peer && typeof peer.display_name === "string" ? peer.display_name : "";
      if (name && name !== identity) return name.length > 40 ? name.slice(0, 40) + "\u2026" : name;
      return shortHash(identity, 8, 4);
    }

    function blePeerLabel(record, nowMs) {
      var identity = _ifaceText(record.identity_hash);
      if (identity) return { text: blePeerName(identity), title: identity };
      var announced = _ifaceText(record.announced_hash);
      if (announced) {
        return {
          text: blePeerName(announced) + " (unconfirmed)",
          title: announced + " \u2014 unconfirmed: named only by an announce, which a nearby device can pass on for another",
        };
      }
      var address = _ifaceText(record.address);
      var since = Number(record.connected_at);
      if (!Number.isFinite(since) || nowMs - since < BLE_IDENTIFYING_MS) return { text: "Identifying peer\u2026", title: address || "Identifying peer" };
      return { text: address, title: address };
    }

    function blePeerRowElement(group, nowMs) {
      var record = group.record;
      var row = el("div", "conn-iface-row conn-ble-peer-row");
      row.setAttribute("data-ble-addresses", group.addresses.join(","));
      var dot = el("span", "conn-iface-dot up");
      dot.title = "Connected";
      row.appendChild(dot);
      var label = blePeerLabel(record, nowMs);
      var name = el("span", "conn-iface-name", label.text);
      name.title = label.title;
      row.appendChild(name);
      var protocol = _ifaceText(record.protocol) || "Corvanta";
      row.appendChild(el("span", "conn-ble-badge " + (protocol === "Zoduziv" ? "badge-zoduziv" : "badge-corvanta"), protocol));
      // connected_at is on the page's clock, as is nowMs.
      var connectedAt = Number(record.connected_at);
      row.appendChild(el("span", "conn-iface-since", Number.isFinite(connectedAt) ? relativeTimeFrom(nowMs / 1000, Math.max(connectedAt, 1) / 1000) : ""));
      var actions = el("button", "conn-ble-actions", "\u22EE");
      actions.type = "button";
      actions.setAttribute("aria-label", "Peer actions");
      actions.addEventListener("click", function (event) {
        event.stopPropagation();
        call("showBlePeerActions", group.addresses.slice());
      });
      row.appendChild(actions);
      return row;
    }

    function renderBleSection() {
      var body = byId("conn-body-ble");
      if (!body) return;
      var records = _isPlainObject(window._blePeers) ? window._blePeers : {};
      var groups = blePeerRows(records);
      var nowMs = CV.clock.now();
      body.replaceChildren();
      if (!groups.length) {
        var enabled = window._blePeerEnabled === true;
        var text = enabled && window._blePeerPeripheralUnavailable ? "Central-only \u2014 scanning for peers\u2026" : enabled ? "Scanning for peers\u2026" : "No active peers";
        body.appendChild(el("div", "conn-section-empty", text));
      } else {
        groups.forEach(function (group) {
          body.appendChild(blePeerRowElement(group, nowMs));
        });
      }
      applySectionState("ble", groups.length, false);
    }

    renderConnectionsFromCache = function () {
      if (!byId("network-connections") || !state.payloadReceived) return;
      var sections = mergeInterfaceRows(liveEntries(), state.index, _isPlainObject(lastStats) && lastStats.shared_instance_client === true);
      NETWORK_SECTIONS.forEach(function (section) {
        if (section.key === "ble") return;
        var body = byId("conn-body-" + section.key);
        if (!body) return;
        var rows = sections[section.key];
        body.replaceChildren();
        if (!rows.length) body.appendChild(el("div", "conn-section-empty", "No active interfaces"));
        var traffic = false;
        rows.forEach(function (row) {
          body.appendChild(interfaceRow(row));
          if (row.live && movedBytes(row.liveName)) traffic = true;
        });
        applySectionState(section.key, rows.length, traffic);
      });
      renderBleSection();
      call("_refreshBlePeerSectionState");
    };

    // The first Home leads to a connection while the identity has none (and borrows none from
    // another program on this machine); until its interfaces are known, they are asked for.
    updateFirstRunHint = function () {
      var hint = byId("dashboard-first-run");
      if (!hint) return;
      if (!state.payloadReceived) {
        hint.hidden = true;
        if (state.firstRunAsked) return;
        state.firstRunAsked = true;
        CV.invoke("api_hub_interfaces").then(
          function (payload) {
            state.firstRunAsked = false;
            if (!state.payloadReceived) applyNetworkInterfacePayload(payload, isViewActive("network"));
          },
          function () {
            state.firstRunAsked = false;
          }
        );
        return;
      }
      var borrowed = _isPlainObject(lastStats) && lastStats.shared_instance_client === true;
      var none = !hasConfiguredInterfaces(_hubInterfacesData) && !borrowed;
      hint.hidden = !none;
      var add = byId("dashboard-add-connection-btn");
      var write = byId("dashboard-new-message-btn");
      if (add) add.classList.toggle("nr-btn-primary", none);
      if (write) write.classList.toggle("nr-btn-primary", !none);
    };

    applyNetworkInterfacePayload = function (payload, render) {
      if (!_isPlainObject(payload)) return;
      var next = {};
      IFACE_GROUPS.forEach(function (group) {
        next[group] = Array.isArray(payload[group]) ? payload[group].filter(_isPlainObject) : [];
      });
      if (_isPlainObject(payload.transport)) next.transport = payload.transport;
      _hubInterfacesData = window._hubInterfacesData = next;
      state.index = buildInterfaceIndex(next);
      state.payloadReceived = true;
      window._autoEnabled = next.auto.some(isInterfaceConfigEnabled);
      if (render !== false) renderConnectionsFromCache();
      call("refreshConnectPublicServers", next);
      updateFirstRunHint();
    };

    refreshConfigInterfaces = function () {
      return CV.invoke("api_hub_interfaces").then(
        function (payload) {
          applyNetworkInterfacePayload(payload, true);
          updateLocalNetworkToggle();
        },
        function () {}
      );
    };

    clearNetworkInterfaceCaches = function (render) {
      applyNetworkInterfacePayload({}, false);
      state.payloadReceived = false;
      window._autoEnabled = false;
      window._autoUnavailable = null;
      window._ifaceTrafficHistory = {};
      lastStats = undefined;
      _anyInterfaceOnline = undefined;
      if (!render) return;
      NETWORK_SECTIONS.forEach(function (section) {
        var body = byId("conn-body-" + section.key);
        if (body && section.key !== "ble") body.replaceChildren();
      });
      call("refreshConnectPublicServers", _hubInterfacesData);
      updateLocalNetworkToggle();
      call("updateFirstRunHint");
    };

    updateLocalNetworkToggle = function () {
      var toggle = byId("conn-toggle-local");
      if (!toggle) return;
      var on = window._autoEnabled === true;
      toggle.textContent = on ? "\u22EE" : "+";
      toggle.setAttribute("aria-label", on ? "Disable Local Network" : "Enable Local Network");
      toggle.classList.toggle("is-on", on);
    };

    updateBlePeerToggle = function () {
      call("_refreshBlePeerSectionState");
      renderBleSection();
    };

    friendlyInterfaceName = function (name, type, role) {
      return friendlyNameFrom(name, role, storageGet("localStorage", "iface_alias_" + _ifaceText(name)));
    };

    // ---- Statistics ----

    function showTotals(entries) {
      var totals = interfaceTotals(entries);
      var tx = byId("network-total-tx");
      var rx = byId("network-total-rx");
      if (tx) tx.textContent = "\u2191 " + prettySize(totals.txb);
      if (rx) rx.textContent = "\u2193 " + prettySize(totals.rxb);
    }

    function showSharedConnection(stats) {
      var line = byId("net-shared-connection");
      if (!line) return;
      var text = sharedConnectionText(stats);
      if (line.textContent !== text) line.textContent = text;
      line.hidden = !text;
    }

    renderStats = function (stats) {
      var result = typeof baseRenderStats === "function" ? baseRenderStats(stats) : stats;
      var entries = liveInterfaceEntries(stats);
      showSharedConnection(stats);
      updateTrafficHistory(window._ifaceTrafficHistory, entries, CV.clock.now() / 1000);
      showTotals(entries);
      if (isViewActive("network")) renderConnectionsFromCache();
      if (state.payloadReceived && isViewActive("dashboard")) updateFirstRunHint();
      return result;
    };

    function renderIdentityBlock() {
      var holder = byId("network-identity");
      if (!holder) return;
      var record = call("activeIdentity");
      if (!_isPlainObject(record)) return;
      var hash = _ifaceText(record.lxmf_hash) || _ifaceText(record.hash);
      var name = _ifaceText(record.display_name).trim() || _ifaceText(record.nickname).trim() || "Unnamed";
      var key = hash + "|" + name;
      if (holder.getAttribute("data-key") === key) return;
      holder.setAttribute("data-key", key);
      holder.replaceChildren();
      var avatar = el("span", "network-identity-avatar");
      var picture = call("identityAvatarImage", hash, 32);
      if (typeof picture === "string") avatar.innerHTML = picture;
      holder.appendChild(avatar);
      var details = el("span", "network-identity-details");
      details.appendChild(el("span", "network-identity-name", name));
      details.appendChild(el("span", "network-identity-hash mono", _ifaceText(record.lxmf_hash)));
      holder.appendChild(details);
    }

    renderNetworkOverview = function (stats) {
      renderIdentityBlock();
      showTotals(liveInterfaceEntries(stats));
    };

    renderNetworkPulse = function (stats) {
      renderIdentityBlock();
      showTotals(liveInterfaceEntries(stats));
    };

    // ---- Row actions ----

    function configuredOf(name) {
      var found = state.index.get(_ifaceText(name));
      return found ? found : null;
    }

    buildIfaceActionItems = function (type, name) {
      var configured = configuredOf(name);
      var items = [];
      if (configured && type !== "ble_peer") {
        var paused = !isInterfaceConfigEnabled(configured.entry);
        items.push({
          label: paused ? "Resume Interface" : "Pause Interface",
          icon: paused ? ICONS.play : ICONS.pause,
          onSelect: function () {
            setInterfacePaused(configured.type, name, !paused);
          },
        });
        items.push({ separator: true });
      }
      if (["rnode", "tcp_client", "tcp_server", "backbone_client", "backbone_server"].indexOf(type) >= 0) {
        items.push({
          label: "Edit",
          icon: type === "rnode" ? ICONS.radio : ICONS.pencil,
          onSelect: function () {
            var current = configuredOf(name);
            if (!current) {
              toast("Interface settings are still loading", "toast-yellow", 2500);
              refreshConfigInterfaces();
              return;
            }
            call("openInterfaceEditModal", type, name, current.entry);
          },
        });
      }
      items.push({
        label: "Rename",
        icon: ICONS.rename,
        onSelect: function () {
          openRenameInterfaceDialog(name);
        },
      });
      items.push({
        label: "Remove",
        icon: ICONS.remove,
        danger: true,
        onSelect: function () {
          confirmRemoveInterface(type, name);
        },
      });
      return items;
    };

    setInterfacePaused = function (type, name, paused) {
      var command = paused ? "pause_interface" : "resume_interface";
      return CV.invoke(command, { args: { name: _ifaceText(name), iface_type: _ifaceText(type) } }).then(
        function () {
          toast(paused ? "Pausing interface..." : "Resuming interface...", "toast-blue", 2500);
          refreshConfigInterfaces();
        },
        function (error) {
          toast(failureText(error, "Failed to update interface"), "toast-red", 8000);
        }
      );
    };

    openRenameInterfaceDialog = async function (name) {
      if (typeof window.cvPrompt !== "function") return;
      var key = "iface_alias_" + _ifaceText(name);
      var answer = await window.cvPrompt({
        title: "Rename interface",
        placeholder: "Display name (leave blank to reset)",
        defaultValue: storageGet("localStorage", key) || "",
      });
      if (answer === null || answer === undefined) return;
      var trimmed = String(answer).trim();
      storageSet("localStorage", key, trimmed ? trimmed : null);
      renderConnectionsFromCache();
    };

    confirmRemoveInterface = async function (type, name) {
      if (typeof window.cvConfirm !== "function") return;
      var ble = type === "ble_peer";
      var confirmed = await window.cvConfirm({
        title: ble ? "Disable Bluetooth Peer" : "Remove",
        message: ble ? "Disable Bluetooth Peer?\nActive peer connections will be dropped." : "Remove \"" + _ifaceText(name) + "\"?",
        confirmText: ble ? "Disable" : "Remove",
        danger: true,
      });
      if (confirmed) call("removeHubInterface", type, name);
    };

    function closeIfaceSheet() {
      if (CV.ui && CV.ui.closeExistingSheet) CV.ui.closeExistingSheet("iface-action-sheet", "iface-action-sheet-overlay");
    }

    function openIfaceSheet(row, items) {
      var sheet = byId("iface-action-sheet");
      var body = sheet && sheet.querySelector(".bottom-sheet-body");
      if (!body) return;
      body.replaceChildren();
      var title = el("div", "bottom-sheet-title");
      if (typeof window.setBottomSheetTitleWithIcon === "function") window.setBottomSheetTitleWithIcon(title, friendlyInterfaceName(row.name, row.display.type, row.display.role), sectionIcon(row.ifaceType));
      else title.textContent = friendlyInterfaceName(row.name, row.display.type, row.display.role);
      body.appendChild(title);
      items.forEach(function (item) {
        if (item.separator) {
          body.appendChild(el("div", "bottom-sheet-divider"));
          return;
        }
        var button = el("button", "bottom-sheet-item" + (item.danger ? " danger" : ""));
        button.type = "button";
        var icon = el("span", "bottom-sheet-item-icon");
        icon.innerHTML = item.icon || "";
        button.appendChild(icon);
        button.appendChild(el("span", "", item.label));
        button.addEventListener("click", function () {
          closeIfaceSheet();
          CV.clock.setTimeout(item.onSelect, 150);
        });
        body.appendChild(button);
      });
      CV.ui.openExistingSheet("iface-action-sheet", "iface-action-sheet-overlay");
    }

    function openRowActions(element) {
      var row = element._cvRow;
      if (!row) return;
      var items = buildIfaceActionItems(row.ifaceType, row.name);
      if (isMobile()) openIfaceSheet(row, items);
      else if (typeof window.actionPopover === "function") window.actionPopover(element, items);
    }

    // ---- Announce ----

    function announceButton() {
      return byId("network-announce-btn");
    }

    function resetAnnounceButton() {
      var button = announceButton();
      state.announcePending = false;
      if (state.announcePendingTimer !== null) CV.clock.clearTimeout(state.announcePendingTimer);
      state.announcePendingTimer = null;
      if (!button) return;
      button.textContent = "Announce";
      button.disabled = false;
      button.classList.remove("is-pending");
    }

    tryTriggerAnnounce = function () {
      var decision = announceDecision(CV.clock.now(), state.lastAnnounceSuccess, _anyInterfaceOnline);
      if (decision === "rate_limited") {
        call("showRateLimitedToast");
        return false;
      }
      if (decision === "offline") {
        toast("Connect to a network first!", "toast-orange", 3000);
        return false;
      }
      state.announceRequestedAt = CV.clock.now();
      CV.invoke("trigger_announce").then(undefined, function (error) {
        resetAnnounceButton();
        toast(failureText(error, "Failed to send announce"), "toast-red", 8000);
      });
      return true;
    };

    function onNetworkAnnounceClick() {
      if (!tryTriggerAnnounce()) return;
      var button = announceButton();
      state.announcePending = true;
      if (button) {
        button.disabled = true;
        button.classList.add("is-pending");
        button.textContent = "Announcing...";
      }
      if (state.announcePendingTimer !== null) CV.clock.clearTimeout(state.announcePendingTimer);
      state.announcePendingTimer = CV.clock.setTimeout(function () {
        state.announcePendingTimer = null;
        if (state.announcePending) resetAnnounceButton();
      }, ANNOUNCE_PENDING_MS);
    }

    function announceOrigin() {
      var origin = window._announceAnimationOrigin;
      window._announceAnimationOrigin = null;
      if (!origin || !origin.element) return null;
      var at = typeof origin.at === "number" ? origin.at : state.announceRequestedAt;
      return typeof at === "number" && CV.clock.now() - at < 5000 ? origin : null;
    }

    function onAnnounceTriggered(payload) {
      if (!_isPlainObject(payload)) return;
      var origin = announceOrigin();
      var button = announceButton();
      state.announcePending = false;
      if (state.announcePendingTimer !== null) CV.clock.clearTimeout(state.announcePendingTimer);
      state.announcePendingTimer = null;
      if (payload.success === true) {
        var at = CV.clock.now();
        state.lastAnnounceSuccess = at;
        toast("Announcement sent!", "toast-green", 4000);
        if (origin) call("showAnnounceAnimation", origin.element, origin.x, origin.y);
        if (!button) return;
        button.classList.remove("is-pending");
        button.textContent = "Announced!";
        button.classList.add("is-success");
        CV.clock.setTimeout(function () {
          button.textContent = "Announce";
          button.classList.remove("is-success");
          button.classList.add("is-cooldown");
          button.disabled = true;
        }, 2000);
        CV.clock.setTimeout(function () {
          button.classList.remove("is-cooldown");
          button.disabled = false;
        }, ANNOUNCE_COOLDOWN_MS);
        return;
      }
      var error = payload.error;
      if (error === "no_interfaces") toast("Connect to a network first!", "toast-orange", 3000);
      else if (error === "not_sent") toast(notSentAnnounceText(window._autoEnabled === true), "toast-orange", 5000);
      else if (error === "not_ready") toast("Announce failed \u2014 router not ready", "toast-red", 4000);
      else if (error === "hardware_key_removed") toast("Security key removed: plug it back in to announce.", "toast-red", 5000);
      if (origin) call("showAnnounceFailAnimation", origin.element, origin.x, origin.y);
      resetAnnounceButton();
    }

    function onAlert(payload) {
      if (!_isPlainObject(payload)) return;
      var message = _ifaceText(payload.message);
      if (!message) return;
      toast(message, payload.level === "critical" ? "toast-red" : "toast-orange", 5000);
    }

    // ---- Dashboard ----

    function peerRowElement(peer) {
      var row = el("div", "dashboard-peer-row");
      row.setAttribute("data-hash", _ifaceText(peer.hash));
      row.appendChild(el("span", "dashboard-peer-dot status-" + _ifaceText(peer.status)));
      var avatar = el("span", "dashboard-peer-avatar");
      var picture = call("identityAvatarImage", _ifaceText(peer.hash), 24);
      if (typeof picture === "string") avatar.innerHTML = picture;
      row.appendChild(avatar);
      var main = el("span", "dashboard-peer-main");
      var named = peer.display_name && peer.display_name !== peer.hash;
      var name = el("span", "dashboard-peers-name" + (named ? "" : " dashboard-peers-name-hash"), named ? peer.display_name : _ifaceText(peer.hash).slice(0, 8));
      var badge = call("corvantaNameBadgeHtml", peer);
      if (typeof badge === "string" && badge) name.insertAdjacentHTML("beforeend", badge);
      main.appendChild(name);
      var status = call("corvantaProfileStatusText", peer);
      if (typeof status === "string" && status) main.appendChild(el("span", "dashboard-peer-status", status));
      row.appendChild(main);
      var hops = Number(peer.hops);
      if (peer.hops !== undefined && peer.hops !== null && Number.isFinite(hops)) {
        var hopText = el("span", "dashboard-peer-hops", hops + (hops === 1 ? " hop" : " hops"));
        if (typeof HOP_WORDS === "string") hopText.title = HOP_WORDS;
        row.appendChild(hopText);
      }
      var message = el("button", "dashboard-peer-btn dashboard-peer-message", "\u2709");
      message.type = "button";
      message.title = "Message";
      message.setAttribute("aria-label", "Message");
      row.appendChild(message);
      if (!peer.is_contact) {
        var add = el("button", "dashboard-peer-btn dashboard-peer-add", "+");
        add.type = "button";
        add.title = "Add Contact";
        add.setAttribute("aria-label", "Add Contact");
        row.appendChild(add);
      }
      row._cvPeer = peer;
      return row;
    }

    renderDashboardPeersList = function () {
      var list = byId("dashboard-peers-list");
      if (!list) return;
      var cache = typeof PeersCache !== "undefined" && PeersCache ? PeersCache : null;
      var rows = cache ? cache.enriched() : [];
      if (state.lastDashboardRows !== null && sameJsonRows(rows, state.lastDashboardRows)) return;
      state.lastDashboardRows = rows;
      var footer = byId("dashboard-peers-footer");
      var result = dashboardPeerRows(rows);
      if (!result.total) {
        state.dashboardRows = new Map();
        list.textContent = "No peers discovered yet";
        if (footer) footer.hidden = true;
        return;
      }
      // Rows whose peer did not change stay in place: a new row costs its identicon's decoding.
      var kept = new Map();
      var wanted = result.shown.map(function (peer) {
        var text = JSON.stringify(peer);
        var row = kept.get(text) || state.dashboardRows.get(text) || peerRowElement(peer);
        kept.set(text, row);
        return row;
      });
      var keep = new Set(wanted);
      Array.prototype.slice.call(list.childNodes).forEach(function (node) {
        if (!keep.has(node)) node.remove();
      });
      wanted.forEach(function (row, at) {
        if (list.childNodes[at] !== row) list.insertBefore(row, list.childNodes[at] || null);
      });
      state.dashboardRows = kept;
      if (!footer) return;
      footer.hidden = result.total <= RECENT_PEERS_MAX;
      footer.replaceChildren();
      if (!footer.hidden) {
        footer.appendChild(document.createTextNode("Showing " + RECENT_PEERS_MAX + " of " + result.total + " peers \u2014 "));
        var all = el("a", "dashboard-peers-view-all-link", "View all");
        all.href = "#peers";
        footer.appendChild(all);
      }
    };

    renderDashboardSummaries = function () {
      renderDashboardPeersList();
      call("renderNetworkContactList");
    };

    async function addDashboardContact(peer) {
      if (typeof window.cvPrompt !== "function") return;
      var answer = await window.cvPrompt({ title: "Add Contact", message: "Contact name (optional):", placeholder: "Display name", defaultValue: peer.display_name || "", confirmText: "Add", limit: CONTACT_NAME_LIMIT });
      if (answer === null || answer === undefined) return;
      await CV.invokeOrToast("add_contact", { args: { hash: peer.hash, display_name: String(answer).trim() || null } }, "Could not add contact");
    }

    // ---- Wiring ----

    function toggleSection(section) {
      var open = section.classList.contains("collapsed");
      storageSet("sessionStorage", "conn_section_" + section.getAttribute("data-section") + "_state", open ? "open" : "closed");
      setSectionOpen(section, open);
    }

    function onSectionAdd(key, button) {
      if (key === "tcp") call("openConnectModal");
      else if (key === "ble") call("toggleBlePeer");
      else if (key === "local") call("toggleLocalNetwork");
      else if (key === "lora") call("openRnodeModal", { tab: "ble" });
      else if (key === "host") call("openHostServerChoice", button);
    }

    function setSubtab(name) {
      document.querySelectorAll(".network-subtab").forEach(function (button) {
        var on = button.getAttribute("data-subtab") === name;
        button.classList.toggle("active", on);
        button.setAttribute("aria-selected", on ? "true" : "false");
      });
      var main = byId("main-content");
      if (main) {
        main.classList.remove("subtab-connections", "subtab-activity");
        main.classList.add("subtab-" + name);
      }
    }

    // The Network view on its connections, whichever tab was last open: what leads here is about
    // adding or checking a connection.
    openNetworkConnections = function () {
      call("switchView", "network");
      setSubtab("connections");
    };

    function wireNetworkView(view) {
      view.addEventListener("click", function (event) {
        var target = event.target;
        if (!target || !target.closest) return;
        var add = target.closest(".conn-section-add");
        if (add) {
          event.stopPropagation();
          onSectionAdd(add.closest(".conn-section").getAttribute("data-section"), add);
          return;
        }
        var header = target.closest(".conn-section-header");
        if (header) {
          toggleSection(header.closest(".conn-section"));
          return;
        }
        var row = target.closest(".conn-iface-row");
        if (row && row._cvRow) {
          openRowActions(row);
          return;
        }
        var tab = target.closest(".network-subtab");
        if (tab) {
          setSubtab(tab.getAttribute("data-subtab"));
          return;
        }
        if (target.closest("#network-announce-btn")) onNetworkAnnounceClick();
      });
      view.addEventListener("keydown", function (event) {
        var key = event.key;
        if (key !== "Enter" && key !== " " && key !== "Spacebar") return;
        var target = event.target;
        if (!target || !target.classList) return;
        if (target.classList.contains("conn-section-header")) {
          event.preventDefault();
          toggleSection(target.closest(".conn-section"));
        } else if (target.classList.contains("conn-iface-row") && key !== "Spacebar") {
          event.preventDefault();
          openRowActions(target);
        }
      });
    }

    function wireDashboard(view) {
      view.addEventListener("click", function (event) {
        var target = event.target;
        if (!target || !target.closest) return;
        if (target.closest("#dashboard-new-message-btn") || target.closest("#dashboard-messages-view-all")) return call("switchView", "message");
        if (target.closest("#dashboard-add-connection-btn")) {
          // The connections behind the dialog, so that its new row shows once it closes.
          openNetworkConnections();
          return call("openConnectModal");
        }
        if (target.closest("#dashboard-announce-btn")) return tryTriggerAnnounce();
        if (target.closest("#dashboard-peers-view-all") || target.closest(".dashboard-peers-view-all-link")) {
          event.preventDefault();
          return call("switchView", "peers");
        }
        if (target.closest("#dashboard-contacts-add-btn")) return call("showAddContactOptions");
        var row = target.closest(".dashboard-peer-row");
        if (!row || !row._cvPeer) return;
        if (target.closest(".dashboard-peer-add")) return addDashboardContact(row._cvPeer);
        if (target.closest("button") && !target.closest(".dashboard-peer-message")) return;
        call("openConversationWith", row._cvPeer.hash);
      });
    }

    buildNetworkView();
    buildDashboard();
    var iface = byId("iface-action-sheet-overlay");
    if (iface) iface.addEventListener("click", closeIfaceSheet);
    if (typeof PeersCache !== "undefined" && PeersCache) {
      PeersCache.subscribe(function () {
        if (isViewActive("dashboard")) renderDashboardPeersList();
      });
    }
    CV.listen("announce_triggered", onAnnounceTriggered);
    CV.listen("alert", onAlert);
  })();
}

if (typeof module !== "undefined" && module.exports) {
  module.exports = {
    anyNetworkInterfaceOnline: anyNetworkInterfaceOnline,
    isInterfaceConfigEnabled: isInterfaceConfigEnabled,
    liveInterfaceEntries: liveInterfaceEntries,
    interfaceTotals: interfaceTotals,
    interfaceNameMatches: interfaceNameMatches,
    buildInterfaceIndex: buildInterfaceIndex,
    sectionForLiveInterface: sectionForLiveInterface,
    mergeInterfaceRows: mergeInterfaceRows,
    friendlyNameFrom: friendlyNameFrom,
    updateTrafficHistory: updateTrafficHistory,
    trafficRate: trafficRate,
    sectionCollapsed: sectionCollapsed,
    blePeerRows: blePeerRows,
    dashboardPeerRows: dashboardPeerRows,
    hasConfiguredInterfaces: hasConfiguredInterfaces,
    sameJsonRows: sameJsonRows,
    announceDecision: announceDecision,
    notSentAnnounceText: notSentAnnounceText,
    sharedConnectionText: sharedConnectionText,
  };
}
