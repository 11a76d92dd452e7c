// The network view's Activity tab: a live feed of network events for the running session only,
// and the card of network drops the transport filled in by itself. Collecting events is a privacy
// matter, so every page load starts with the feed off and tells the backend to stop logging.
// Messages and details come from the network (names any node announces): they are text only.
"use strict";

var ACTIVITY_MAX_ENTRIES = 500;
var ACTIVITY_LEVELS = ["essential", "standard", "detailed"];
var ACTIVITY_FILTERS = [
  ["all", "All"],
  ["announce", "Announces"],
  ["path", "Paths"],
  ["message", "Messages"],
  ["lxst", "LXST"],
  ["interface", "Interfaces"],
  ["link", "Links"],
  ["error", "Errors"],
];
var DROP_REASON_LABELS = { Manual: "manual", Malformed: "malformed", RateLimit: "rate-limited", ProtocolViolation: "protocol violation" };

function _activityText(value, fallback) {
  return value === undefined || value === null ? fallback : String(value);
}

// A feed entry from a network_event payload of any shape; the payload's "details" is its detail.
function normalizeActivityEntry(payload, nowMs) {
  var data = payload && typeof payload === "object" ? payload : {};
  var timestamp = data.timestamp;
  if (typeof timestamp !== "number" && typeof timestamp !== "string") timestamp = nowMs;
  return {
    type: _activityText(data.type, "interface") || "interface",
    message: _activityText(data.message, ""),
    detail: _activityText(data.details, ""),
    timestamp: timestamp,
    level: _activityText(data.level, "standard"),
  };
}

// A network event names a peer by the first 8 digits of its hash, with the whole hash as its
// detail: where the page knows a name for that hash, the message carries the name instead.
function activityMessageNamed(message, detail, name) {
  if (!name || !/^[0-9a-f]{32}$/i.test(detail)) return message;
  var prefix = detail.slice(0, 8);
  var at = message.indexOf(prefix);
  return at < 0 ? message : message.slice(0, at) + name + message.slice(at + prefix.length);
}

function activityLevelRank(level) {
  var rank = ACTIVITY_LEVELS.indexOf(level);
  return rank < 0 ? 1 : rank;
}

function defaultActivityFilters() {
  var filters = {};
  ACTIVITY_FILTERS.forEach(function (pair) {
    filters[pair[0]] = true;
  });
  return filters;
}

// The filters after a click on one chip: "All" flips every chip; any other flips itself and "All"
// follows whether all seven type chips are on.
function toggledActivityFilters(filters, type) {
  var next = Object.assign({}, filters);
  if (type === "all") {
    var on = !filters.all;
    ACTIVITY_FILTERS.forEach(function (pair) {
      next[pair[0]] = on;
    });
    return next;
  }
  if (!Object.prototype.hasOwnProperty.call(next, type)) return next;
  next[type] = !next[type];
  next.all = ACTIVITY_FILTERS.every(function (pair) {
    return pair[0] === "all" || next[pair[0]] === true;
  });
  return next;
}

function activityEntryVisible(entry, filters, level) {
  if (!filters.all && filters[entry.type] !== true) return false;
  return activityLevelRank(entry.level) <= activityLevelRank(level);
}

// Appends and keeps the last ACTIVITY_MAX_ENTRIES, oldest dropped first.
function appendActivityEntry(list, entry) {
  list.push(entry);
  if (list.length > ACTIVITY_MAX_ENTRIES) list.splice(0, list.length - ACTIVITY_MAX_ENTRIES);
  return list;
}

function _two(n) {
  return n < 10 ? "0" + n : String(n);
}

function formatActivityTime(timestamp, twelveHour) {
  var date = typeof timestamp === "number" ? new Date(timestamp) : new Date(String(timestamp));
  if (isNaN(date.getTime())) return "--:--:--";
  var hours = date.getHours();
  var rest = ":" + _two(date.getMinutes()) + ":" + _two(date.getSeconds());
  if (!twelveHour) return _two(hours) + rest;
  return (hours % 12 === 0 ? 12 : hours % 12) + rest + (hours < 12 ? " AM" : " PM");
}

function dropReasonLabel(reason) {
  if (reason === undefined || reason === null || reason === "") return "unknown";
  var text = String(reason);
  return Object.prototype.hasOwnProperty.call(DROP_REASON_LABELS, text) ? DROP_REASON_LABELS[text] : text;
}

function dropExpiryLabel(expiresIn) {
  if (typeof expiresIn !== "number" || !isFinite(expiresIn)) return "no expiry";
  if (expiresIn <= 0) return "expired";
  if (expiresIn >= 86400) return Math.floor(expiresIn / 86400) + "d";
  if (expiresIn >= 3600) return Math.floor(expiresIn / 3600) + "h";
  if (expiresIn >= 60) return Math.floor(expiresIn / 60) + "m";
  return Math.floor(expiresIn) + "s";
}

// What the drops card shows: system rows first, then manual blocks no announce backs; the
// summary counts them per label.
function systemDropsView(entries) {
  var list = Array.isArray(entries) ? entries.filter(function (entry) {
    return entry && typeof entry === "object";
  }) : [];
  var system = list.filter(function (entry) {
    return entry.reason !== "Manual";
  });
  var unverified = list.filter(function (entry) {
    return entry.reason === "Manual" && entry.verified === false;
  });
  var counts = {};
  system.forEach(function (entry) {
    var label = dropReasonLabel(entry.reason);
    counts[label] = (counts[label] || 0) + 1;
  });
  if (unverified.length) counts["unverified manual"] = unverified.length;
  var labels = Object.keys(counts).sort();
  var summary = system.length + unverified.length + " · " + labels.map(function (label) {
    return counts[label] + " " + label;
  }).join(", ");
  return { system: system, unverified: unverified, summary: summary, hidden: !system.length && !unverified.length };
}

var initActivity, initSystemDrops, toggleActivityEnabled, setActivityLevel, toggleActivityFilter, addActivityEntry, renderActivityFeed,
  refreshSystemDrops;

if (typeof window !== "undefined" && typeof document !== "undefined") {
  (function () {
    var LEVEL_KEY = "cv-activity-level";
    var LEGACY_ENABLED_KEY = "cv-activity-enabled";

    window._activityEntries = [];
    // An identity switch puts a new list in its place.
    function feedEntries() {
      if (!Array.isArray(window._activityEntries)) window._activityEntries = [];
      return window._activityEntries;
    }
    var enabled = false;
    var level = "standard";
    var filters = defaultActivityFilters();
    var stickToBottom = true;
    var frameQueued = false;

    var el = textElement;

    function byId(id) {
      return document.getElementById(id);
    }

    function toast(message, cls, ms) {
      callPageFunction("showToast", message, cls, ms);
    }

    function storage(action, key, value) {
      try {
        if (action === "get") return window.localStorage.getItem(key);
        if (action === "set") window.localStorage.setItem(key, value);
        else window.localStorage.removeItem(key);
      } catch (_) {}
      return null;
    }

    function twelveHourClock() {
      try {
        return !!localeClockFacts(undefined).hour12;
      } catch (_) {
        return false;
      }
    }

    // The tab's markup, made here when the network view does not carry it yet.
    function container() {
      var host = byId("network-activity");
      if (!host) {
        var view = byId("view-network");
        if (!view) return null;
        host = el("div", "network-activity");
        host.id = "network-activity";
        view.appendChild(host);
      }
      if (host.dataset.activityBuilt === "1") return host;
      host.dataset.activityBuilt = "1";
      host.classList.add("network-activity");

      var gate = el("div", "activity-gate");
      gate.id = "activity-gate";
      gate.appendChild(el("div", "activity-gate-title", "Privacy mode is active"));
      gate.appendChild(el("p", "activity-gate-text", "No activity is being collected or saved. Enable for this session to see network events in real time."));
      var gateButton = el("button", "nr-btn nr-btn-primary", "Enable For This Session");
      gateButton.type = "button";
      gateButton.id = "activity-gate-btn";
      gate.appendChild(gateButton);

      var header = el("div", "activity-header");
      var switchLabel = el("label", "activity-switch");
      var box = el("input");
      box.type = "checkbox";
      box.id = "activity-enabled-toggle";
      switchLabel.appendChild(box);
      switchLabel.appendChild(el("span", "", "Collect network events"));
      header.appendChild(switchLabel);
      var clear = el("button", "nr-btn nr-btn-sm", "Clear");
      clear.type = "button";
      clear.id = "activity-clear-btn";
      header.appendChild(clear);

      var toolbar = el("div", "activity-toolbar");
      toolbar.id = "activity-toolbar";
      ACTIVITY_LEVELS.forEach(function (name) {
        var button = el("button", "nr-btn nr-btn-xs activity-level-btn", name.charAt(0).toUpperCase() + name.slice(1));
        button.type = "button";
        button.dataset.level = name;
        toolbar.appendChild(button);
      });
      var chips = el("div", "activity-chips");
      chips.id = "activity-chips";
      ACTIVITY_FILTERS.forEach(function (pair) {
        var chip = el("button", "chip activity-chip", pair[1]);
        chip.type = "button";
        chip.dataset.filter = pair[0];
        chips.appendChild(chip);
      });
      var feed = el("div", "activity-feed");
      feed.id = "activity-feed";
      feed.setAttribute("role", "log");

      var drops = el("div", "panel system-drops-card");
      drops.id = "system-drops-card";
      drops.hidden = true;
      var dropsHeader = el("div", "system-drops-header");
      dropsHeader.id = "system-drops-header";
      dropsHeader.tabIndex = 0;
      dropsHeader.setAttribute("role", "button");
      dropsHeader.setAttribute("aria-expanded", "false");
      dropsHeader.appendChild(el("span", "system-drops-title", "System drops"));
      var summary = el("span", "system-drops-summary");
      summary.id = "system-drops-summary";
      dropsHeader.appendChild(summary);
      dropsHeader.appendChild(el("span", "system-drops-chevron", "\u203A"));
      var dropsBody = el("div", "system-drops-body");
      dropsBody.id = "system-drops-body";
      dropsBody.hidden = true;
      var actions = el("div", "system-drops-actions");
      var clearDrops = el("button", "nr-btn nr-btn-sm", "Clear system drops");
      clearDrops.type = "button";
      clearDrops.id = "system-drops-clear-btn";
      var purge = el("button", "nr-btn nr-btn-sm nr-btn-danger", "Purge unverified");
      purge.type = "button";
      purge.id = "system-drops-purge-btn";
      purge.title = "Remove manual blocks not backed by a recent announce — cleans up pre-fix entries";
      actions.appendChild(clearDrops);
      actions.appendChild(purge);
      var rows = el("div", "system-drops-list");
      rows.id = "system-drops-list";
      dropsBody.appendChild(actions);
      dropsBody.appendChild(rows);
      drops.appendChild(dropsHeader);
      drops.appendChild(dropsBody);

      host.appendChild(drops);
      host.appendChild(gate);
      host.appendChild(header);
      host.appendChild(toolbar);
      host.appendChild(chips);
      host.appendChild(feed);
      return host;
    }

    function updateActivityUI() {
      if (!container()) return;
      byId("activity-gate").hidden = enabled;
      byId("activity-toolbar").hidden = !enabled;
      byId("activity-chips").hidden = !enabled;
      byId("activity-feed").hidden = !enabled;
      byId("activity-clear-btn").hidden = !enabled;
      byId("activity-enabled-toggle").checked = enabled;
      document.querySelectorAll("#activity-toolbar .activity-level-btn").forEach(function (button) {
        button.classList.toggle("active", button.dataset.level === level);
      });
    }

    function renderChips() {
      document.querySelectorAll("#activity-chips .activity-chip").forEach(function (chip) {
        var on = filters[chip.dataset.filter] === true;
        chip.classList.toggle("active", on);
        chip.setAttribute("aria-pressed", on ? "true" : "false");
      });
    }

    // The rows on show stand for entries in arrival order; each entry carries a sequence number so
    // that a frame appends the newcomers and drops the rows of entries cut from the list, without
    // drawing the other rows again.
    var nextSeq = 1;
    var hour12 = null;

    function entryRow(entry) {
      var row = el("div", "activity-entry");
      row.dataset.type = entry.type;
      row._activitySeq = entry._seq;
      row.appendChild(el("span", "activity-time mono", formatActivityTime(entry.timestamp, hour12)));
      var known = entry.detail ? callPageFunction("_conversationNameInfo", entry.detail) : null;
      var name = known && !known.isHash && known.name !== "Unknown" && known.name !== "Anonymous" ? known.name : "";
      row.appendChild(el("span", "activity-message", activityMessageNamed(entry.message, entry.detail, name)));
      if (entry.detail) row.appendChild(el("span", "activity-detail", entry.detail));
      return row;
    }

    function placeholder(feed) {
      if (!feed.querySelector(".activity-entry")) feed.replaceChildren(el("div", "activity-empty", "Listening for network events..."));
    }

    function stick(feed) {
      if (stickToBottom) feed.scrollTop = feed.scrollHeight;
    }

    renderActivityFeed = function () {
      frameQueued = false;
      var feed = byId("activity-feed");
      if (!feed) return;
      if (hour12 === null) hour12 = twelveHourClock();
      var shown = document.createDocumentFragment();
      feedEntries().forEach(function (entry) {
        if (activityEntryVisible(entry, filters, level)) shown.appendChild(entryRow(entry));
      });
      feed.replaceChildren(shown);
      feed._activityDrawnSeq = nextSeq - 1;
      placeholder(feed);
      stick(feed);
    };

    function drawNewcomers() {
      frameQueued = false;
      var feed = byId("activity-feed");
      if (!feed) return;
      var list = feedEntries();
      var drawn = feed._activityDrawnSeq || 0;
      var oldest = list.length ? list[0]._seq : Infinity;
      var rows = document.createDocumentFragment();
      var first = list.length;
      while (first > 0 && list[first - 1]._seq > drawn) first--;
      for (var i = first; i < list.length; i++) if (activityEntryVisible(list[i], filters, level)) rows.appendChild(entryRow(list[i]));
      var empty = feed.querySelector(".activity-empty");
      if (empty && rows.childNodes.length) empty.remove();
      while (feed.firstElementChild && feed.firstElementChild._activitySeq < oldest) feed.firstElementChild.remove();
      feed.appendChild(rows);
      feed._activityDrawnSeq = nextSeq - 1;
      placeholder(feed);
      stick(feed);
    }

    function scheduleRender() {
      if (frameQueued) return;
      frameQueued = true;
      CV.clock.frame(drawNewcomers);
    }

    addActivityEntry = function (payload) {
      var entry = normalizeActivityEntry(payload, Date.now());
      entry._seq = nextSeq++;
      appendActivityEntry(feedEntries(), entry);
      scheduleRender();
    };

    toggleActivityEnabled = function (on) {
      enabled = !!on;
      storage("remove", LEGACY_ENABLED_KEY);
      CV.invoke("enable_network_log", { args: { enabled: enabled, level: level } }).catch(function () {});
      if (!enabled) {
        feedEntries().length = 0;
        stickToBottom = true;
        renderActivityFeed();
      }
      updateActivityUI();
      toast(enabled ? "Network logging enabled" : "Network logging disabled", enabled ? "toast-green" : "toast-orange", 2000);
    };

    function takeLevel(name) {
      level = name;
      storage("set", LEVEL_KEY, name);
      updateActivityUI();
      renderActivityFeed();
    }

    setActivityLevel = function (name) {
      if (ACTIVITY_LEVELS.indexOf(name) < 0) return;
      takeLevel(name);
      CV.invoke("set_network_log_level", { level: name }).catch(function () {});
    };

    toggleActivityFilter = function (type) {
      filters = toggledActivityFilters(filters, type);
      renderChips();
      renderActivityFeed();
    };

    function onLevelChanged(payload) {
      var data = payload && typeof payload === "object" ? payload : {};
      if (ACTIVITY_LEVELS.indexOf(data.level) >= 0) takeLevel(data.level);
      if (data.restart_required === true) toast("Log level updated. Restart required to take effect", "toast-orange", 5000);
    }

    // ---- Network drops ----

    function dropRow(entry, unverified) {
      var hash = _activityText(entry.hash, "");
      var row = el("div", "system-drops-row");
      var hashText = el("span", "system-drops-hash mono", hash.slice(0, 16) + "\u2026");
      hashText.title = hash;
      row.appendChild(hashText);
      var reason = entry.reason === undefined || entry.reason === null || entry.reason === "" ? "unknown" : String(entry.reason).toLowerCase();
      row.appendChild(el("span", "system-drops-pill system-drops-pill-" + reason.replace(/[^a-z0-9_-]/g, ""), dropReasonLabel(entry.reason)));
      if (unverified) {
        var pill = el("span", "system-drops-pill system-drops-pill-unverified", "unverified");
        pill.title = "No announce backs this identity";
        row.appendChild(pill);
      }
      row.appendChild(el("span", "system-drops-expiry", dropExpiryLabel(entry.expires_in)));
      return row;
    }

    refreshSystemDrops = async function () {
      var list = [];
      try {
        var answer = await CV.invoke("api_network_blackhole");
        if (answer && Array.isArray(answer.entries)) list = answer.entries;
      } catch (_) {}
      if (!container()) return;
      var view = systemDropsView(list);
      byId("system-drops-card").hidden = view.hidden;
      byId("system-drops-purge-btn").hidden = view.unverified.length === 0;
      byId("system-drops-summary").textContent = view.summary;
      var rows = document.createDocumentFragment();
      view.system.forEach(function (entry) {
        rows.appendChild(dropRow(entry, false));
      });
      view.unverified.forEach(function (entry) {
        rows.appendChild(dropRow(entry, true));
      });
      byId("system-drops-list").replaceChildren(rows);
    };

    function toggleDrops() {
      var body = byId("system-drops-body");
      body.hidden = !body.hidden;
      byId("system-drops-header").setAttribute("aria-expanded", body.hidden ? "false" : "true");
    }

    async function clearDrops() {
      var confirmed = await cvConfirm({ title: "Clear system drops", message: "Clear all system-populated network drops? Manual blocks are not affected.", confirmText: "Clear" });
      if (!confirmed) return;
      CV.invoke("clear_system_blackholes").catch(function () {});
    }

    async function purgeUnverified() {
      var confirmed = await cvConfirm({
        title: "Purge unverified",
        message: "Remove network blocks with no recent announce evidence? This cleans up pre-fix garbage entries but may also drop blocks for contacts you have not heard from in a long time.",
        confirmText: "Purge",
        danger: true,
      });
      if (!confirmed) return;
      try {
        var answer = await CV.invoke("purge_unverified_blackholes");
        var purged = answer && typeof answer.purged === "number" ? answer.purged : 0;
        if (purged === 0) toast("Nothing to purge — all blocks are verified.", "toast-blue", 3000);
        else toast("Purged " + purged + (purged === 1 ? " unverified entry." : " unverified entries."), "toast-green", 3000);
      } catch (_) {}
    }

    initSystemDrops = function () {
      if (!container()) return;
      var header = byId("system-drops-header");
      header.addEventListener("click", toggleDrops);
      header.addEventListener("keydown", function (event) {
        if (event.key !== "Enter" && event.key !== " ") return;
        event.preventDefault();
        toggleDrops();
      });
      byId("system-drops-clear-btn").addEventListener("click", clearDrops);
      byId("system-drops-purge-btn").addEventListener("click", purgeUnverified);
      CV.listen("blackhole_update", function () {
        refreshSystemDrops();
      });
      refreshSystemDrops();
    };

    initActivity = function () {
      storage("remove", LEGACY_ENABLED_KEY);
      var stored = storage("get", LEVEL_KEY);
      if (ACTIVITY_LEVELS.indexOf(stored) >= 0) level = stored;
      if (container()) {
        byId("activity-gate-btn").addEventListener("click", function () {
          toggleActivityEnabled(true);
        });
        byId("activity-enabled-toggle").addEventListener("change", function (event) {
          toggleActivityEnabled(event.target.checked);
        });
        document.querySelectorAll("#activity-toolbar .activity-level-btn").forEach(function (button) {
          button.addEventListener("click", function () {
            setActivityLevel(button.dataset.level);
          });
        });
        document.querySelectorAll("#activity-chips .activity-chip").forEach(function (chip) {
          chip.addEventListener("click", function () {
            toggleActivityFilter(chip.dataset.filter);
          });
        });
        byId("activity-clear-btn").addEventListener("click", function () {
          feedEntries().length = 0;
          stickToBottom = true;
          renderActivityFeed();
        });
        var feed = byId("activity-feed");
        feed.addEventListener("scroll", function () {
          stickToBottom = feed.scrollHeight - feed.scrollTop - feed.clientHeight <= 8;
        });
        updateActivityUI();
        renderChips();
        renderActivityFeed();
      }
      CV.listen("network_event", function (payload) {
        if (enabled) addActivityEntry(payload);
      });
      CV.listen("network_log_level_changed", onLevelChanged);
      CV.invoke("enable_network_log", { args: { enabled: false, level: level } }).catch(function () {});
    };

    function start() {
      initActivity();
      initSystemDrops();
    }
    if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start, { once: true });
    else start();
  })();
}

if (typeof module !== "undefined" && module.exports) {
  module.exports = {
    ACTIVITY_MAX_ENTRIES: ACTIVITY_MAX_ENTRIES,
    normalizeActivityEntry: normalizeActivityEntry,
    activityMessageNamed: activityMessageNamed,
    defaultActivityFilters: defaultActivityFilters,
    toggledActivityFilters: toggledActivityFilters,
    activityEntryVisible: activityEntryVisible,
    appendActivityEntry: appendActivityEntry,
    formatActivityTime: formatActivityTime,
    dropReasonLabel: dropReasonLabel,
    dropExpiryLabel: dropExpiryLabel,
    systemDropsView: systemDropsView,
  };
}
