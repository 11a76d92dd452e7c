// The backend events that concern several views, the Bluetooth Peer section's state, and the
// page's start-up bootstrap. Loaded after every view script; a view function is called only when
// it exists, so a view not built yet misses the update and nothing else. Handlers take payloads
// of any shape: a wrong one is ignored, never thrown on.
"use strict";

// ---- Pure rules (exported for node's test runner) --------------------------------------------

var BLE_HARD_STATES = ["off", "unavailable", "permission_needed", "bluetooth_off"];

// The Bluetooth Peer state: the first rule that applies wins.
function bleDerivedState(facts) {
  var f = facts || {};
  var explicit = typeof f.explicit === "string" ? f.explicit : "";
  if (BLE_HARD_STATES.indexOf(explicit) >= 0) return explicit;
  if (f.peripheralUnavailable && f.enabled) return "central_only";
  if (explicit && explicit !== "auto") return explicit;
  if (f.available === false) return f.permissionHint ? "permission_needed" : "unavailable";
  if (!f.enabled) return "off";
  return f.connectedCount > 0 ? "on" : "starting";
}

var BLE_SECTION_LABELS = {
  off: "Bluetooth Peer",
  starting: "Bluetooth Peer \u2014 Scanning\u2026",
  on: "Bluetooth Peer",
  permission_needed: "Bluetooth Peer \u2014 Permission needed",
  bluetooth_off: "Bluetooth Peer \u2014 Off",
  unavailable: "Bluetooth Peer \u2014 Unavailable",
  central_only: "Bluetooth Peer \u2014 Central only",
};

function bleSectionLabel(state) {
  return Object.prototype.hasOwnProperty.call(BLE_SECTION_LABELS, state) ? BLE_SECTION_LABELS[state] : "Bluetooth Peer";
}

// The passkey the user typed: its digits as a number, or null when there are none or the value
// is out of range.
function passkeyFromAnswer(answer) {
  var digits = String(answer === undefined || answer === null ? "" : answer).replace(/[^0-9]/g, "");
  if (!digits) return null;
  var value = Number(digits);
  return value >= 0 && value <= 999999 ? value : null;
}

var OFF_WORDS = ["false", "no", "0", "off"];

function interfaceEntryEnabled(entry) {
  if (!entry || typeof entry !== "object") return false;
  var value = entry.enabled !== undefined && entry.enabled !== null ? entry.enabled : entry.interface_enabled;
  if (value === undefined || value === null) return true;
  if (typeof value === "boolean") return value;
  return OFF_WORDS.indexOf(String(value).trim().toLowerCase()) < 0;
}

function autoEnabledFrom(payload) {
  var list = payload && typeof payload === "object" && Array.isArray(payload.auto) ? payload.auto : [];
  return list.some(interfaceEntryEnabled);
}

// The text a progress dialog shows for a finished operation that failed.
// A failed operation as a person reads it: the error module's sentence when it knows the error,
// else the step with the backend's text. `facts` is what the page knows of the attempt (its port).
function operationErrorText(step, error, facts) {
  if (typeof error !== "string" || error === "") return step;
  var fn = typeof personErrorText === "function" ? personErrorText : null;
  if (!fn && typeof require === "function") fn = require("./error_text.js").personErrorText;
  var said = fn ? fn(error, step, facts) : { text: error, detail: error };
  return said.text !== said.detail ? said.text : step + ": " + error;
}

// A finished operation's step as a person reads it.
function operationStepText(operation, step) {
  var fn = typeof personStepText === "function" ? personStepText : null;
  if (!fn && typeof require === "function") fn = require("./error_text.js").personStepText;
  return fn ? fn(operation, step).text : step;
}

// The connected peers the network view lists: one per identity, unidentified ones singly.
function bleConnectedPeerCount(records) {
  var identities = new Set();
  var count = 0;
  Object.keys(records || {}).forEach(function (address) {
    var record = records[address];
    if (!record || !record.connected) return;
    if (record.identity_hash) {
      if (identities.has(record.identity_hash)) return;
      identities.add(record.identity_hash);
    }
    count++;
  });
  return count;
}

// ---- The page -----------------------------------------------------------------------------------

var _initialConnectDone = false;
var ORPHAN_IDENTITY_TTL_MS = 30000;

if (typeof window !== "undefined" && typeof document !== "undefined") {
  (function () {
    var CV = (window.CV = window.CV || {});

    function call(name) {
      var fn = window[name];
      if (typeof fn !== "function") return undefined;
      try {
        return fn.apply(null, Array.prototype.slice.call(arguments, 1));
      } catch (error) {
        CV.diag("error", "[events] " + name + " failed:", error);
        return undefined;
      }
    }

    function isObject(value) {
      return value !== null && typeof value === "object" && !Array.isArray(value);
    }

    function text(value) {
      return typeof value === "string" ? value : "";
    }

    function toast(message, colour, ms) {
      call("showToast", message, colour, ms);
    }

    function now() {
      return CV.clock.now();
    }

    function bleDiag() {
      if (window._bleDiag !== true) return;
      try {
        console.log.apply(console, arguments);
      } catch (_) {}
    }

    function cache() {
      return typeof PeersCache !== "undefined" && PeersCache ? PeersCache : null;
    }

    window._bleOrphanIdentities = [];
    window._bleRnodeLatestAttempt = 0;
    window._bleRnodePromptOpen = null;

    // ---- Statistics ----

    function redrawContactLists() {
      call("renderStandaloneContactList");
      call("renderNetworkContactList");
    }

    function ifaceDot(row, name, stats) {
      var dot = row.querySelector(".conn-iface-dot");
      if (!dot) return;
      var live = call("getInterfaceLiveStatus", name);
      var up = live === undefined || live === null ? true : typeof live === "object" ? !!(live.online || live.status === "up") : live === true || live === "up";
      var history = window._ifaceTrafficHistory && window._ifaceTrafficHistory[name];
      var active = false;
      if (Array.isArray(history) && history.length >= 2) {
        var a = history[history.length - 2] || {};
        var b = history[history.length - 1] || {};
        active = b.t > a.t && (b.tx > a.tx || b.rx > a.rx);
      }
      dot.className = "conn-iface-dot " + (up ? "up" : "down") + (active ? " active" : "");
      return stats;
    }

    function onStats(payload) {
      if (!isObject(payload)) return;
      lastStats = payload;
      var ifaceStats = payload.interface_stats;
      if (isObject(ifaceStats) && Array.isArray(ifaceStats.interfaces)) {
        var wasOnline = _anyInterfaceOnline;
        _anyInterfaceOnline = anyNetworkInterfaceOnline(ifaceStats.interfaces);
        // The Offline Inbox line says whether a search can run at all.
        if (wasOnline !== _anyInterfaceOnline) {
          if (isViewActive("network")) call("renderPropagationStatus", "net-propagation-status");
          else if (isViewActive("settings")) call("renderPropagationStatus", "settings-propagation-status");
        }
      }
      call("renderStats", payload);
      redrawContactLists();
      call("updatePeersFromStats");
      if (isViewActive("dashboard")) call("renderDashboardSummaries", payload);
      if (isViewActive("network")) {
        call("renderNetworkPulse", payload);
        document.querySelectorAll(".conn-iface-row[data-iface-name]").forEach(function (row) {
          ifaceDot(row, row.getAttribute("data-iface-name"), payload);
        });
      }
    }

    // ---- Interface operations ----

    function laterButton(button, label, cls, delay, then) {
      CV.clock.setTimeout(function () {
        button.textContent = label;
        button.className = cls;
        button.disabled = false;
        if (then) then();
      }, delay);
    }

    function modalOpen(id) {
      var modal = document.getElementById(id);
      return modal && modal.classList.contains("open") ? modal : null;
    }

    function submitButton(modal) {
      return modal.querySelector("button[type=submit], .modal-submit");
    }

    function hostingDialog(op, modalId, closeName, step, done, failed) {
      var modal = modalOpen(modalId);
      var button = modal && submitButton(modal);
      if (!button) return;
      var update = op.indexOf("update_") === 0;
      if (!done) {
        button.textContent = step;
        return;
      }
      if (failed) {
        button.textContent = "Failed";
        button.className = "nr-btn nr-btn-error";
        laterButton(button, update ? "Save Changes" : "Start Hosting", "nr-btn", 3000);
        return;
      }
      button.textContent = update ? "Saved!" : "Started!";
      button.className = "nr-btn nr-btn-success";
      laterButton(button, "Start Hosting", "nr-btn", 1500, function () {
        call(closeName);
      });
    }

    function connectDialog(op, step, done, failed) {
      var modal = modalOpen("connect-modal");
      if (!modal) return;
      call("stopConnectTimeout");
      var button = submitButton(modal);
      if (!button) return;
      var update = op.indexOf("update_") === 0;
      if (!done) {
        button.textContent = step;
        return;
      }
      if (failed) {
        call("clearConnectPublicPending");
        button.textContent = "Failed";
        button.className = "nr-btn nr-btn-error w-full mt-4";
        laterButton(button, update ? "Save Changes" : "Connect", "nr-btn nr-btn-primary w-full mt-4", 3000);
        return;
      }
      // An added connection is called connected once it is up, not when it was written.
      if (!update) return call("awaitConnectionUp");
      button.textContent = "Saved!";
      button.className = "nr-btn nr-btn-success w-full mt-4";
      laterButton(button, "Connect", "nr-btn nr-btn-primary w-full mt-4", 1500, function () {
        call("closeConnectModal");
      });
    }

    // What the page knows of the attempt an operation reports: the port of the open hosting dialog.
    function operationFacts(op) {
      var prefix = /backbone_server$/.test(op) ? "backbone-host" : /_server$/.test(op) ? "host" : "";
      var field = prefix && modalOpen(prefix + "-modal") ? document.getElementById(prefix + "-port") : null;
      return field ? { port: field.value.trim() || field.placeholder } : {};
    }

    function onOperation(payload) {
      if (!isObject(payload)) return;
      var op = text(payload.operation);
      var step = payload.step === undefined || payload.step === null ? "" : String(payload.step);
      var done = payload.done === true;
      var failed = payload.error !== undefined && payload.error !== null && payload.error !== "" && payload.error !== false;
      if (done && op === "transport") call("setTransportModeSelectorEnabled", true);
      var dialog = window._activeProgressDialog;
      var tookReport = false;
      var facts = operationFacts(op);
      if (dialog && typeof dialog.update === "function") {
        tookReport = true;
        if (!done) dialog.update(step);
        else if (failed) dialog.error(operationErrorText(step, payload.error, facts));
        else dialog.success(operationStepText(op, step));
        if (done) window._activeProgressDialog = null;
      }
      if (done && !tookReport) {
        if (failed) toast(operationErrorText(step, payload.error, facts), "toast-red", 8000);
        else toast(operationStepText(op, step), "toast-green", 5000);
        if (op === "add_lora" && !failed) call("closeRnodeModal");
        if (op === "resume_interface") call("clearConnectPublicPending");
      } else if (done && tookReport) {
        if (op === "add_lora" && !failed) call("closeRnodeModal");
        CV.clock.setTimeout(function () {
          call("refreshConfigInterfaces");
        }, 2000);
      }
      if (op === "add_server" || op === "update_server") hostingDialog(op, "host-modal", "closeHostModal", step, done, failed);
      if (op === "add_backbone_server" || op === "update_backbone_server") hostingDialog(op, "backbone-host-modal", "closeBackboneHostModal", step, done, failed);
      if (["add_tcp", "add_backbone", "update_tcp", "update_backbone"].indexOf(op) >= 0) connectDialog(op, step, done, failed);
    }

    function onInterfaces(payload) {
      if (!isObject(payload)) return;
      call("applyNetworkInterfacePayload", payload, isViewActive("network"));
      window._autoEnabled = autoEnabledFrom(payload);
      call("updateLocalNetworkToggle");
    }

    // ---- Bluetooth Peer ----

    function records() {
      if (!isObject(window._blePeers)) window._blePeers = {};
      return window._blePeers;
    }

    function identitySets() {
      if (!isObject(window._blePeersByIdentity)) window._blePeersByIdentity = {};
      return window._blePeersByIdentity;
    }

    function liveOrphans() {
      var at = now();
      var list = Array.isArray(window._bleOrphanIdentities) ? window._bleOrphanIdentities : [];
      window._bleOrphanIdentities = list.filter(function (orphan) {
        return orphan && orphan.expires_at > at;
      });
      return window._bleOrphanIdentities;
    }

    function addToIdentity(identity, address) {
      var sets = identitySets();
      if (!(sets[identity] instanceof Set)) sets[identity] = new Set();
      sets[identity].add(address);
    }

    window._bleConnectedPeerCount = function () {
      return bleConnectedPeerCount(records());
    };

    function derivedState() {
      return bleDerivedState({
        explicit: window._blePeerState,
        enabled: window._blePeerEnabled === true,
        peripheralUnavailable: !!window._blePeerPeripheralUnavailable,
        available: window._blePeerAvailable,
        permissionHint: window._blePeerPermissionHint,
        connectedCount: window._bleConnectedPeerCount(),
      });
    }

    function refreshBlePeerSectionState() {
      var section = document.querySelector(".conn-section-ble");
      if (!section) return;
      var state = derivedState();
      var count = window._bleConnectedPeerCount();
      var backendCount = typeof window._blePeerCount === "number" ? window._blePeerCount : 0;
      if (count === 0 && backendCount > count) count = backendCount;
      section.setAttribute("data-ble-state", state);
      var label = section.querySelector(".conn-section-label");
      if (label) {
        label.textContent = bleSectionLabel(state);
        var pill = section.querySelector('[data-ble-pill="peripheral-unavailable"]');
        if (state === "central_only") {
          if (!pill) {
            pill = document.createElement("span");
            pill.className = "conn-iface-pill";
            pill.setAttribute("data-ble-pill", "peripheral-unavailable");
            pill.textContent = "Peripheral unavailable";
            label.after(pill);
          }
          pill.title = text(window._blePeerPeripheralUnavailable) || "Peripheral mode unavailable";
        } else if (pill) {
          pill.remove();
        }
      }
      var badge = document.getElementById("conn-count-ble");
      if (badge) {
        var showCount = (state === "on" || state === "central_only") && count > 0;
        badge.textContent = showCount ? String(count) : "0";
        badge.classList.toggle("has-active", showCount);
        badge.hidden = !(showCount || state === "off");
      }
      var toggle = document.getElementById("conn-toggle-ble");
      if (toggle) {
        var running = state === "on" || state === "starting" || state === "central_only";
        toggle.textContent = running ? "\u22EE" : "+";
        toggle.setAttribute("aria-label", running ? "Bluetooth Peer actions" : "Enable Bluetooth Peer");
        var blocked = state === "unavailable" || state === "bluetooth_off";
        toggle.disabled = blocked;
        toggle.classList.toggle("disabled", blocked);
      }
    }
    window._refreshBlePeerSectionState = refreshBlePeerSectionState;

    function redrawBle() {
      call("renderConnectionsFromCache");
      refreshBlePeerSectionState();
    }

    function bleAddress(payload) {
      return isObject(payload) && typeof payload.address === "string" && payload.address ? payload.address : null;
    }

    var bleHandlers = {
      ble_peer_status_update: function (payload) {
        if (!isObject(payload)) return;
        var enabled = payload.enabled === true;
        window._blePeerEnabled = enabled;
        if (enabled) {
          CV.clock.setTimeout(function () {
            call("refreshBlePeerStatus");
          }, 2500);
        }
        call("updateBlePeerToggle");
        if (!enabled) {
          window._blePeers = {};
          window._blePeersByIdentity = {};
          window._bleOrphanIdentities = [];
          window._blePeerState = undefined;
          window._blePeerCount = undefined;
          window._blePeerPeripheralUnavailable = undefined;
          call("renderConnectionsFromCache");
        }
        refreshBlePeerSectionState();
      },
      ble_peer_discovered: function (payload) {
        var address = bleAddress(payload);
        if (!address) return;
        var all = records();
        var known = all[address];
        if (known) {
          known.rssi = payload.rssi;
          if (payload.protocol === "Corvanta") known.protocol = "Corvanta";
          return;
        }
        all[address] = { address: address, rssi: payload.rssi, protocol: text(payload.protocol) || "Corvanta", connected: false };
      },
      ble_peer_connected: function (payload) {
        var address = bleAddress(payload);
        if (!address) return;
        var orphans = liveOrphans();
        var all = records();
        var earlier = all[address] || {};
        var identity = text(payload.identity_hash) || text(earlier.identity_hash);
        if (!identity && orphans.length === 1) {
          identity = orphans[0].identity_hash;
          window._bleOrphanIdentities = [];
          addToIdentity(identity, address);
        }
        all[address] = {
          address: address,
          identity_hash: identity || undefined,
          announced_hash: text(earlier.announced_hash) || undefined,
          protocol: text(payload.protocol) || text(earlier.protocol) || "Corvanta",
          rssi: earlier.rssi,
          connected: true,
          connected_at: typeof earlier.connected_at === "number" ? earlier.connected_at : now(),
        };
        if (identity) addToIdentity(identity, address);
        redrawBle();
      },
      ble_peer_disconnected: function (payload) {
        var address = bleAddress(payload);
        if (!address) return;
        var all = records();
        var earlier = all[address];
        if (!earlier) return;
        delete all[address];
        var identity = text(earlier.identity_hash);
        if (identity) {
          var sets = identitySets();
          var set = sets[identity];
          if (set instanceof Set) set.delete(address);
          if (!(set instanceof Set) || set.size === 0) {
            delete sets[identity];
            liveOrphans().push({ identity_hash: identity, expires_at: now() + ORPHAN_IDENTITY_TTL_MS });
          }
        }
        redrawBle();
      },
      ble_peer_rssi: function (payload) {
        var address = bleAddress(payload);
        var known = address && records()[address];
        if (known) known.rssi = payload.rssi;
      },
      ble_peer_identity_resolved: function (payload) {
        var address = bleAddress(payload);
        var identity = isObject(payload) ? text(payload.identity_hash) : "";
        if (!address || !identity) return;
        var known = records()[address];
        // A name only announced is shown as unconfirmed and groups nothing: any device nearby
        // can pass another node's announce on as its own.
        if (payload.confirmed !== true) {
          if (known) known.announced_hash = identity;
          redrawBle();
          return;
        }
        if (known) known.identity_hash = identity;
        addToIdentity(identity, address);
        redrawBle();
      },
      ble_peer_peripheral_unavailable: function (payload) {
        var reason = (isObject(payload) && text(payload.reason)) || "Peripheral mode unavailable";
        window._blePeerPeripheralUnavailable = reason;
        toast("Bluetooth Peer: " + reason + " \u2014 running as central only", "toast-orange", 5000);
        redrawBle();
      },
      ble_peer_status_changed: function (payload) {
        if (!isObject(payload)) return;
        window._blePeerState = typeof payload.state === "string" ? payload.state : undefined;
        if (typeof payload.peer_count === "number" && Number.isFinite(payload.peer_count)) window._blePeerCount = payload.peer_count;
        redrawBle();
      },
    };

    // ---- RNode Bluetooth pairing ----

    var PAIR_MESSAGE =
      "Enter the 6-digit passkey shown on the RNode\u2019s OLED display. If the RNode has already left pairing mode, cancel here, hold the RNode\u2019s left button to re-arm pairing, then add the radio again.";

    function dismissPrompt(prompt) {
      prompt.silent = true;
      var cancel = prompt.sheet && prompt.sheet.querySelector(".cv-dialog-cancel");
      if (cancel) cancel.click();
    }

    function cancelPairing(prompt) {
      if (window._bleRnodePromptOpen === prompt) CV.invoke("cancel_ble_rnode_pairing").catch(function () {});
    }

    function onPasskeyPrompt(payload) {
      var data = isObject(payload) ? payload : {};
      var attempt = typeof data.attempt_id === "number" && Number.isFinite(data.attempt_id) ? data.attempt_id : 0;
      var latest = window._bleRnodeLatestAttempt || 0;
      if (attempt !== 0 && attempt < latest) return;
      if (attempt > latest) window._bleRnodeLatestAttempt = attempt;
      var open = window._bleRnodePromptOpen;
      if (open && open.attemptId === attempt) return;
      if (open) {
        window._bleRnodePromptOpen = null;
        dismissPrompt(open);
      }
      if (typeof window.cvPrompt !== "function") return;
      var prompt = { attemptId: attempt, sheet: null, silent: false };
      var answer = window.cvPrompt({ title: "Pair with RNode", message: PAIR_MESSAGE, confirmText: "Pair", cancelText: "Cancel", placeholder: "000000" });
      var sheets = document.querySelectorAll(".bottom-sheet");
      prompt.sheet = sheets.length ? sheets[sheets.length - 1] : null;
      if (prompt.sheet) prompt.sheet.setAttribute("data-ble-pair-attempt", String(attempt));
      window._bleRnodePromptOpen = prompt;
      Promise.resolve(answer).then(function (value) {
        if (prompt.silent) return;
        var current = window._bleRnodePromptOpen === prompt;
        if (value === null || value === undefined || String(value).trim() === "") {
          cancelPairing(prompt);
        } else {
          var passkey = passkeyFromAnswer(value);
          if (passkey === null) {
            toast("Passkey must be a 6-digit number.", "toast-red", 4000);
            cancelPairing(prompt);
          } else {
            CV.invoke("submit_ble_rnode_passkey", { passkey: passkey }).catch(function (error) {
              toast((error && error.message) || "Failed to submit passkey", "toast-red", 4000);
            });
          }
        }
        if (current) window._bleRnodePromptOpen = null;
      });
    }

    function onPairingFinished(payload) {
      var data = isObject(payload) ? payload : {};
      var open = window._bleRnodePromptOpen;
      if (open && open.attemptId === data.attempt_id) {
        window._bleRnodePromptOpen = null;
        dismissPrompt(open);
      }
      bleDiag("[ble] pairing finished:", data.status);
    }

    // ---- Local Network, paths, announces, peers ----

    function onAutoUnavailable(payload) {
      var data = isObject(payload) ? payload : {};
      window._autoUnavailable = { interface: data.interface, nic: data.nic, reason: data.reason, platform: data.platform, at: now() };
      bleDiag("[auto] unavailable:", data);
    }

    function onPathsCleared() {
      if (isObject(lastStats)) {
        lastStats.path_table = [];
        lastStats.path_index = {};
        lastStats.path_table_total = 0;
        lastStats.path_table_truncated = false;
        call("renderStats", lastStats);
      }
      call("updatePeersFromStats");
      redrawContactLists();
    }

    function onAnnouncesCleared() {
      var peers = cache();
      if (!peers) return;
      CV.invoke("api_get_peers_snapshot").then(
        function (rows) {
          peers.replace(rows);
        },
        function () {
          peers.clear();
        }
      );
    }

    function onPeersUpdated(payload) {
      var peers = cache();
      var rows = isObject(payload) ? payload.peers : undefined;
      if (peers && Array.isArray(rows)) peers.applyBatch(rows);
    }

    function onPeerRemoved(payload) {
      var peers = cache();
      var hash = typeof payload === "string" ? payload : isObject(payload) ? payload.hash : undefined;
      if (peers && typeof hash === "string" && hash) peers.applyRemoved(hash);
    }

    function onIdentityReset() {
      try {
        var storage = window.localStorage;
        storage.removeItem("corvanta_identity_hash");
        storage.removeItem("corvanta_identity_name");
        var doomed = [];
        for (var i = 0; i < storage.length; i++) {
          var key = storage.key(i);
          if (key && (key.indexOf("corvanta_identity_") === 0 || key.indexOf("corvanta_drafts_") === 0)) doomed.push(key);
        }
        doomed.forEach(function (key) {
          storage.removeItem(key);
        });
      } catch (_) {}
      var peers = cache();
      if (peers) peers.clear();
      call("waitForServerAndReload", 20, "/");
    }

    function onSystemStatus(payload) {
      var status = isObject(payload) ? payload.status : undefined;
      var first = !_initialConnectDone;
      _initialConnectDone = true;
      if (status !== "ready") return;
      // After an identity switch its own toast says it; a second one for the restart is noise.
      if (!first && !window._identitySwitchInProgress) toast("Services ready", "toast-green", 3000);
      call("loadConversations");
      call("loadIdentities");
    }

    var QUIET_ANNOUNCE_ERRORS = ["no_interfaces", "not_sent", "not_ready", "hardware_key_removed"];

    function onAnnounceTriggered(payload) {
      if (!isObject(payload) || payload.success !== false) return;
      var error = payload.error;
      if (QUIET_ANNOUNCE_ERRORS.indexOf(error) >= 0) return;
      toast("Announce failed: " + (typeof error === "string" && error ? error : "Unknown error"), "toast-red", 5000);
    }

    // ---- Subscriptions: made once, for the life of the page ----

    var HANDLERS = {
      stats_update: onStats,
      node_operation_status: onOperation,
      hub_interfaces_update: onInterfaces,
      ble_rnode_passkey_prompt: onPasskeyPrompt,
      ble_rnode_pairing_finished: onPairingFinished,
      auto_unavailable: onAutoUnavailable,
      auto_carrier_state: function (payload) {
        bleDiag("[auto] carrier:", payload);
      },
      ble_diag: function (payload) {
        bleDiag("[ble] diag:", payload);
      },
      paths_cleared: onPathsCleared,
      announces_cleared: onAnnouncesCleared,
      peers_updated: onPeersUpdated,
      peer_removed: onPeerRemoved,
      identity_reset: onIdentityReset,
      system_status: onSystemStatus,
      announce_triggered: onAnnounceTriggered,
    };
    Object.keys(bleHandlers).forEach(function (name) {
      HANDLERS[name] = bleHandlers[name];
    });
    Object.keys(HANDLERS).forEach(function (name) {
      CV.listen(name, HANDLERS[name]);
    });

    // Names resolved by later announces show on connected Bluetooth peers.
    var peers = cache();
    if (peers) {
      peers.subscribe(function () {
        var all = records();
        var anyConnected = Object.keys(all).some(function (address) {
          return all[address] && all[address].connected;
        });
        if (anyConnected) redrawBle();
      });
    }

    // ---- Start-up bootstrap ----

    async function bootstrap() {
      try {
        var progress = await CV.invoke("api_startup_progress");
        if (isObject(progress) && progress.stage === "hw_locked") call("showHwUnlock", progress.hw_locked, progress.hw_locked_kind);
      } catch (_) {}
      CV.audioPlayback.ensure({ installUnlock: true });
      call("loadIdentities");
      call("loadConversations");
      call("updateBlockedCount");
      var cached = cache();
      if (cached) cached.init().catch(function () {});
      if (isViewActive("peers")) call("initPeersView");
      var open = window.lxmfActiveContact;
      if (typeof open === "string" && open) CV.invoke("get_conversation", { hash: open }).catch(function () {});
    }

    if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", bootstrap, { once: true });
    else bootstrap();
  })();
}

if (typeof module !== "undefined" && module.exports) {
  module.exports = {
    bleDerivedState: bleDerivedState,
    bleSectionLabel: bleSectionLabel,
    passkeyFromAnswer: passkeyFromAnswer,
    autoEnabledFrom: autoEnabledFrom,
    operationErrorText: operationErrorText,
    bleConnectedPeerCount: bleConnectedPeerCount,
  };
}
