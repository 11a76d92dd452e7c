// The one in-memory cache of peer rows every view reads: filled from the backend's snapshot, kept
// current by the peer events, overlaid with the live paths of the last statistics. Beside it, the
// feature test for peers that run this messenger and the rendering of their names. Names and
// statuses are peer text: they leave here as text or escaped markup only.
"use strict";

var STALE_AFTER_SECS = 7200;
var OFFLINE_AFTER_SECS = 86400;
var CULL_AFTER_SECS = 604800;
var RETIER_INTERVAL_MS = 60000;

function _peerText(value) {
  return typeof value === "string" ? value : "";
}

function _peerTime(value) {
  return typeof value === "number" && Number.isFinite(value) ? value : null;
}

function normalizePeerServices(value) {
  var seen = [];
  if (!Array.isArray(value)) return seen;
  for (var i = 0; i < value.length; i++) {
    var item = value[i];
    if (typeof item !== "string") continue;
    var name = item.trim();
    if (name && seen.indexOf(name) < 0) seen.push(name);
  }
  return seen;
}

// A row as the cache keeps it, or null without a hash.
function normalizePeerRow(row) {
  if (!row || typeof row !== "object" || typeof row.hash !== "string" || !row.hash) return null;
  var services = normalizePeerServices(row.services);
  return {
    hash: row.hash,
    identity_hash: _peerText(row.identity_hash),
    telephony_hash: _peerText(row.telephony_hash),
    last_seen: _peerTime(row.last_seen),
    first_seen: _peerTime(row.first_seen),
    display_name: _peerText(row.display_name),
    profile_status: _peerText(row.profile_status),
    is_contact: !!row.is_contact,
    last_interface: _peerText(row.last_interface),
    services: services,
    supports_corvanta: services.indexOf("corvanta.client") >= 0,
  };
}

function _has(row, key) {
  return Object.prototype.hasOwnProperty.call(row, key);
}

var _MERGED_KEYS = ["display_name", "profile_status", "is_contact", "identity_hash", "telephony_hash"];

// Merges one raw row into an existing entry: a field changes only when the row carries its key.
function mergePeerRow(entry, row) {
  var fresh = normalizePeerRow(row);
  if (_has(row, "last_seen")) entry.last_seen = fresh.last_seen;
  if (_has(row, "first_seen") && fresh.first_seen !== null) entry.first_seen = fresh.first_seen;
  for (var i = 0; i < _MERGED_KEYS.length; i++) {
    if (_has(row, _MERGED_KEYS[i])) entry[_MERGED_KEYS[i]] = fresh[_MERGED_KEYS[i]];
  }
  if (fresh.last_interface) entry.last_interface = fresh.last_interface;
  if (_has(row, "services")) {
    entry.services = fresh.services;
    entry.supports_corvanta = fresh.supports_corvanta;
  }
  return entry;
}

function isSuppressedPeerDisplayName(name) {
  var trimmed = _peerText(name).trim();
  if (!trimmed) return false;
  return /meshtastic/i.test(trimmed) || /^![0-9a-f]{8}$/i.test(trimmed);
}

function isSuppressedPeer(entry) {
  if (isSuppressedPeerDisplayName(entry.display_name)) return true;
  return !entry.is_contact && entry.services.indexOf("lxmf.delivery") < 0 && entry.services.indexOf("lxst.telephony") < 0;
}

function computeStatus(entry, nowSecs) {
  var seen = entry ? _peerTime(entry.last_seen) : null;
  if (seen === null) return "unreachable";
  var age = nowSecs - seen;
  if (age < STALE_AFTER_SECS) return "reachable";
  if (age < OFFLINE_AFTER_SECS) return "stale";
  return "offline";
}

function peerActivity(lastSeen, nowSecs, formatDuration) {
  if (lastSeen === null) return { tier: "never", label: "Never seen" };
  var age = Math.max(0, nowSecs - lastSeen);
  if (age < STALE_AFTER_SECS) return { tier: "recent", label: "Last heard recently" };
  if (age < OFFLINE_AFTER_SECS) return { tier: "today", label: "Last heard today" };
  return { tier: "older", label: "Last heard " + formatDuration(age) + " ago" };
}

// The route a peer without a path shows: a send asks the network for one, and a peer heard a
// moment ago may simply not have one yet.
var NO_PATH_TEXT = "Found when you send a message";

// The route of one service from its path entry (or none).
function peerRoute(entry) {
  if (!entry || typeof entry !== "object") return { state: "none", label: NO_PATH_TEXT };
  var hops = typeof entry.hops === "number" && Number.isFinite(entry.hops) ? entry.hops : null;
  if (hops === 0) return { state: "direct", label: "Direct" };
  if (hops !== null) return { state: "routed", label: hops + (hops === 1 ? " hop" : " hops") };
  return { state: "available", label: "Available" };
}

// The destination hash → path entry lookup of a statistics payload.
function pathLookup(stats) {
  if (!stats || typeof stats !== "object") return {};
  var index = stats.path_index;
  if (index && typeof index === "object" && !Array.isArray(index)) return index;
  var lookup = {};
  if (Array.isArray(stats.path_table)) {
    stats.path_table.forEach(function (entry) {
      if (entry && typeof entry === "object" && typeof entry.hash === "string") lookup[entry.hash] = entry;
    });
  }
  return lookup;
}

// The route of one service of a peer from its path entry. Fixed property names: the cache
// enriches every peer on each statistics update.
function _serviceRoute(hash, lookup, nowSecs) {
  var entry = hash && Object.prototype.hasOwnProperty.call(lookup, hash) ? lookup[hash] : null;
  var inPath = !!entry && typeof entry === "object";
  var stamp = inPath ? _peerTime(entry.timestamp) : null;
  return {
    hash: hash,
    entry: inPath ? entry : null,
    route: peerRoute(inPath ? entry : null),
    inPath: inPath,
    hops: inPath && typeof entry.hops === "number" ? entry.hops : null,
    pathAge: stamp === null ? null : nowSecs - stamp,
    iface: inPath && entry.interface !== undefined && entry.interface !== null ? String(entry.interface) : null,
  };
}

function enrichPeer(entry, lookup, nowSecs, formatDuration) {
  var message = _serviceRoute(entry.hash, lookup, nowSecs);
  var voice = _serviceRoute(entry.telephony_hash, lookup, nowSecs);
  var useVoice = !message.entry && !!voice.entry;
  var primary = useVoice ? voice : message;
  var live = !!primary.entry && primary.iface !== null;
  var activity = peerActivity(entry.last_seen, nowSecs, formatDuration);
  return {
    hash: entry.hash,
    identity_hash: entry.identity_hash,
    telephony_hash: entry.telephony_hash,
    display_name: entry.display_name,
    profile_status: entry.profile_status,
    is_contact: entry.is_contact,
    services: entry.services.slice(),
    last_seen: entry.last_seen,
    first_seen: entry.first_seen,
    last_interface: entry.last_interface,
    supports_corvanta: corvantaSupportsFeatures(entry),
    supports_lxst_call: entry.services.indexOf("lxst.telephony") >= 0,
    message_route_hash: message.hash,
    message_route_label: message.route.label,
    message_route_state: message.route.state,
    message_in_path: message.inPath,
    message_hops: message.hops,
    message_path_age: message.pathAge,
    message_iface: message.iface,
    message_iface_is_live: message.inPath,
    voice_route_hash: voice.hash,
    voice_route_label: voice.route.label,
    voice_route_state: voice.route.state,
    voice_in_path: voice.inPath,
    voice_hops: voice.hops,
    voice_path_age: voice.pathAge,
    voice_iface: voice.iface,
    voice_iface_is_live: voice.inPath,
    route_hash: primary.hash,
    route_service: useVoice ? "lxst.telephony" : "lxmf.delivery",
    route_state: primary.route.state,
    route_label: (useVoice ? "Voice: " : "") + primary.route.label,
    hops: primary.hops,
    via: primary.entry && primary.entry.via !== undefined && primary.entry.via !== null ? String(primary.entry.via) : null,
    path_age: primary.pathAge,
    in_path: !!primary.entry,
    iface: live ? primary.iface : entry.last_interface || null,
    iface_is_live: live,
    status: computeStatus(entry, nowSecs),
    activity_tier: activity.tier,
    activity_label: activity.label,
  };
}

// The cache itself, over injected services: `invoke` (command, args) → promise or null without a
// bridge, `stats` () → the last statistics, `nowSecs` () → wall time in seconds, `setTimeout`,
// `diag`, `formatDuration`.
function makePeersCache(services) {
  var map = new Map();
  var initialized = false;
  var pending = null;
  var listeners = new Set();
  var retierStarted = false;
  var visible = null;
  var memo = null;

  function nowSecs() {
    return services.nowSecs();
  }

  function notify() {
    visible = null;
    memo = null;
    Array.from(listeners).forEach(function (fn) {
      try {
        fn();
      } catch (_) {}
    });
  }

  function retier() {
    services.setTimeout(function () {
      if (initialized) notify();
      retier();
    }, RETIER_INTERVAL_MS);
  }

  function ensureRetier() {
    if (retierStarted) return;
    retierStarted = true;
    retier();
  }

  function fill(rows) {
    var next = new Map();
    (Array.isArray(rows) ? rows : []).forEach(function (row) {
      var entry = normalizePeerRow(row);
      if (entry) next.set(entry.hash, entry);
    });
    map = next;
    initialized = true;
    ensureRetier();
    notify();
  }

  function visibleEntries() {
    if (!visible) {
      visible = [];
      map.forEach(function (entry) {
        if (!isSuppressedPeer(entry)) visible.push(entry);
      });
    }
    return visible;
  }

  var cache = {
    init: function () {
      if (pending) return pending;
      var started = services.invoke ? services.invoke("api_get_peers_snapshot") : null;
      if (!started) return Promise.reject(new Error("CV.invoke unavailable"));
      var load = Promise.resolve(started).then(
        function (rows) {
          if (pending === load) fill(rows);
          return cache;
        },
        function (error) {
          services.diag("warn", "[PeersCache] init failed:", error);
          if (pending === load) pending = null;
          throw error;
        }
      );
      pending = load;
      return load;
    },
    applyBatch: function (rows) {
      if (!Array.isArray(rows) || rows.length === 0) return;
      var touched = false;
      for (var i = 0; i < rows.length; i++) {
        var row = rows[i];
        if (!row || typeof row !== "object" || typeof row.hash !== "string" || !row.hash) continue;
        touched = true;
        var entry = map.get(row.hash);
        if (entry) mergePeerRow(entry, row);
        else map.set(row.hash, normalizePeerRow(row));
      }
      if (touched) notify();
    },
    applyRemoved: function (hash) {
      if (map.delete(hash)) notify();
    },
    replace: function (rows) {
      pending = null;
      fill(rows);
    },
    clear: function () {
      map = new Map();
      initialized = false;
      pending = null;
      notify();
    },
    get: function (hash) {
      var entry = map.get(hash);
      return entry && !isSuppressedPeer(entry) ? entry : null;
    },
    getAll: function () {
      return visibleEntries().slice();
    },
    size: function () {
      return visibleEntries().length;
    },
    subscribe: function (fn) {
      if (typeof fn !== "function") return function () {};
      listeners.add(fn);
      return function () {
        listeners.delete(fn);
      };
    },
    enriched: function () {
      var stats = services.stats();
      var table = stats && typeof stats === "object" ? stats.path_table : undefined;
      var index = stats && typeof stats === "object" ? stats.path_index : undefined;
      if (memo && memo.table === table && memo.index === index) return memo.rows;
      var lookup = pathLookup(stats);
      var now = nowSecs();
      var rows = visibleEntries().map(function (entry) {
        return enrichPeer(entry, lookup, now, services.formatDuration);
      });
      memo = { table: table, index: index, rows: rows };
      return rows;
    },
    isInitialized: function () {
      return initialized;
    },
    computeStatus: computeStatus,
    supportsCorvantaFeatures: corvantaSupportsFeatures,
    isSuppressedPeerDisplayName: isSuppressedPeerDisplayName,
  };
  return cache;
}

// ---- Feature support and names (global, used by every view) -----------------------------------

function corvantaSupportsFeatures(record) {
  if (!record || typeof record !== "object") return false;
  if (record.supports_corvanta === true) return true;
  return Array.isArray(record.services) && record.services.indexOf("corvanta.client") >= 0;
}

function corvantaRecordForHash(hash) {
  if (typeof hash !== "string" || !hash) return null;
  var cached = typeof PeersCache !== "undefined" && PeersCache ? PeersCache.get(hash) : null;
  if (cached) return cached;
  var contacts = typeof window !== "undefined" ? window.lxmfContacts : null;
  if (Array.isArray(contacts)) {
    for (var i = 0; i < contacts.length; i++) {
      if (contacts[i] && contacts[i].hash === hash) return contacts[i];
    }
  }
  return null;
}

function corvantaSupportsFeaturesFor(recordOrHash) {
  if (typeof recordOrHash === "string") return corvantaSupportsFeatures(corvantaRecordForHash(recordOrHash));
  if (!recordOrHash || typeof recordOrHash !== "object") return false;
  if (corvantaSupportsFeatures(recordOrHash)) return true;
  return corvantaSupportsFeatures(corvantaRecordForHash(recordOrHash.hash));
}

function corvantaNameBadgeHtml(recordOrHash) {
  if (!corvantaSupportsFeaturesFor(recordOrHash)) return "";
  return '<span class="corvanta-name-badge" title="Corvanta user" aria-label="Corvanta user">&#9733;</span>';
}

// Raw text: callers put it in the page as a text node or through escapeHtml.
function corvantaProfileStatusText(recordOrHash) {
  if (!corvantaSupportsFeaturesFor(recordOrHash)) return "";
  var record = typeof recordOrHash === "string" ? corvantaRecordForHash(recordOrHash) : recordOrHash;
  if (record && typeof record.profile_status !== "string" && typeof record.hash === "string") record = corvantaRecordForHash(record.hash);
  return record && typeof record.profile_status === "string" ? record.profile_status.trim() : "";
}

function corvantaDisplayNameHtml(displayName, recordOrHash) {
  var name = escapeHtml(displayName);
  if (!corvantaSupportsFeaturesFor(recordOrHash)) return name;
  return '<span class="corvanta-name-label"><span class="corvanta-name-text">' + name + "</span>" + corvantaNameBadgeHtml(recordOrHash) + "</span>";
}

var PeersCache = null;

if (typeof window !== "undefined" && typeof document !== "undefined") {
  PeersCache = makePeersCache({
    invoke: function (command, args) {
      return window.CV && typeof CV.invoke === "function" ? CV.invoke(command, args) : null;
    },
    stats: function () {
      return lastStats;
    },
    nowSecs: function () {
      return (CV.clock && typeof CV.clock.wallMs === "function" ? CV.clock.wallMs() : Date.now()) / 1000;
    },
    setTimeout: function (fn, ms) {
      return CV.clock.setTimeout(fn, ms);
    },
    diag: function () {
      CV.diag.apply(null, arguments);
    },
    formatDuration: prettyTime,
  });
  window.PeersCache = PeersCache;
}

if (typeof module !== "undefined" && module.exports) {
  module.exports = {
    normalizePeerRow: normalizePeerRow,
    mergePeerRow: mergePeerRow,
    isSuppressedPeerDisplayName: isSuppressedPeerDisplayName,
    computeStatus: computeStatus,
    peerRoute: peerRoute,
    pathLookup: pathLookup,
    enrichPeer: enrichPeer,
    makePeersCache: makePeersCache,
    corvantaSupportsFeatures: corvantaSupportsFeatures,
  };
}
