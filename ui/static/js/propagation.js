// The Offline Inbox panel of the Settings view: how messages wait for offline contacts (Off, Auto,
// Manual), the discovered inbox nodes, the mailbox check, hosting an inbox on this device and the
// stamps asked of senders. Node names are announced by any node: they reach the page as text only.
"use strict";

var RELAY_REFRESH_WATCHDOG_MS = 15000;
var MAX_RELAY_ROWS = 30;

var propagationStatus = {
  mode: "auto",
  enabled: false,
  favor_static: true,
  auto_active_node: null,
  awaiting_discovery: false,
  static_nodes_known: 0,
  pn_parse_failures: 0,
  propagation_node: null,
  message_count: 0,
  hosting_enabled: false,
  local_node_hash: null,
  local_node_message_count: 0,
  local_node_stamp_cost: 16,
  enforce_stamps: false,
  required_stamp_cost: 0,
};
var discoveredRelayNodes = [];

function isValidInboxNodeHash(text) {
  return /^[0-9a-fA-F]{32}$/.test(String(text === undefined || text === null ? "" : text).trim());
}

function _hasHops(node) {
  return node && typeof node.hops === "number" && isFinite(node.hops);
}

// The words of the terms these rows show, for a person who meets them here first.
var HOP_WORDS = "A hop is one computer passing the message on: 2 hops, two computers between you and it.";
var STAMP_WORDS = "A stamp is a moment of work the sender\u2019s computer does before a message leaves: nothing to a friend, costly to a sender of spam.";

function relayHopLabel(node) {
  if (!_hasHops(node)) return node && node.static_status === "probing" ? "checking" : "not reached";
  if (node.hops === 0) return "direct";
  return node.hops + (node.hops > 1 ? " hops" : " hop");
}

// Nodes by hops (not reached last), ties in the backend's order.
function sortRelayNodes(nodes) {
  var list = Array.isArray(nodes) ? nodes.filter(function (node) {
    return node && typeof node === "object";
  }) : [];
  return list
    .map(function (node, index) {
      return { node: node, index: index, hops: _hasHops(node) ? node.hops : 99 };
    })
    .sort(function (a, b) {
      return a.hops - b.hops || a.index - b.index;
    })
    .map(function (item) {
      return item.node;
    });
}

function relayListFootnotes(total, parseFailures) {
  var notes = [];
  if (total > MAX_RELAY_ROWS) notes.push("Showing " + MAX_RELAY_ROWS + " of " + total + " inbox nodes. Lower-ranked nodes are still tracked.");
  var failures = Number(parseFailures);
  if (failures > 0) notes.push(failures + (failures === 1 ? " announce" : " announces") + " ignored this session (unparseable PN format).");
  return notes;
}

function _nodeText(value) {
  return typeof value === "string" ? value : value === undefined || value === null ? "" : String(value);
}

function findRelayNodeName(hash, nodes) {
  var address = _nodeText(hash);
  if (!address) return "";
  var list = Array.isArray(nodes) ? nodes : [];
  for (var i = 0; i < list.length; i++) {
    var node = list[i];
    if (node && node.hash === address) return _nodeText(node.display_name) || "Inbox " + address.slice(0, 8);
  }
  return address.length > 16 ? address.slice(0, 8) + "..." + address.slice(-4) : address;
}

// The Settings header's badge: its text and whether it shows as connected.
function relayBadgeState(status) {
  var data = status && typeof status === "object" ? status : {};
  var auto = data.mode === "auto" || data.mode === undefined || data.mode === null;
  if (data.mode === "off") return { text: "Off", connected: false };
  if (data.connected === true) return { text: auto ? "Auto: Ready" : "Ready", connected: true };
  var chosen = auto ? data.auto_active_node : data.mode === "manual" ? data.propagation_node : null;
  if (chosen) return { text: auto ? "Auto selected" : "Selected", connected: false };
  return { text: "Finding inbox", connected: false };
}

function relayRefreshWatchdogMs(count) {
  var n = Number(count);
  return Math.max(RELAY_REFRESH_WATCHDOG_MS, 8000 + (n > 0 ? n : 0) * 2000);
}

function _countText(count, one, many) {
  var n = Number(count) || 0;
  return n + (n === 1 ? one : many);
}

var renderPropagationStatus;

if (typeof window !== "undefined" && typeof document !== "undefined") {
  window.propagationStatus = propagationStatus;

  (function () {
    var refreshInFlight = false;
    var refreshWatchdog = null;
    var refreshLabel = "Refreshing\u2026";
    var lastContainer = "settings-propagation-status";

    function byId(id) {
      return document.getElementById(id);
    }

    var el = textElement;

    function button(id, className, text) {
      var node = el("button", className, text);
      node.type = "button";
      if (id) node.id = id;
      return node;
    }

    function toast(message, cls, ms) {
      callPageFunction("showToast", message, cls, ms);
    }

    function status() {
      return window.propagationStatus;
    }

    function takeStatus(value) {
      if (value && typeof value === "object" && Object.keys(value).length) window.propagationStatus = value;
    }

    function isHardwareIdentity() {
      var active = typeof activeIdentity === "function" ? activeIdentity() : null;
      return !!(active && active.is_hardware);
    }

    function stopRefresh() {
      refreshInFlight = false;
      if (refreshWatchdog !== null) CV.clock.clearTimeout(refreshWatchdog);
      refreshWatchdog = null;
    }

    function startRefresh(ms, label) {
      stopRefresh();
      refreshInFlight = true;
      refreshLabel = label;
      refreshWatchdog = CV.clock.setTimeout(function () {
        refreshWatchdog = null;
        refreshInFlight = false;
        redraw();
      }, ms);
    }

    function redraw() {
      renderPropagationStatus(lastContainer);
    }

    function card(dotConnected, label, name) {
      var box = el("div", "relay-card");
      var head = el("div", "relay-card-header");
      var dot = el("span", "relay-dot" + (dotConnected ? " online" : " muted"), dotConnected ? "\u25CF" : "\u25CB");
      head.appendChild(dot);
      var strong = el("strong", "relay-card-name", label ? label + ": " + name : name);
      head.appendChild(strong);
      box.appendChild(head);
      return box;
    }

    function countLine(count, modeLabel) {
      return el("div", "relay-card-count", _countText(count, " message", " messages") + " stored \u00B7 " + modeLabel);
    }

    function addressLines(box, hash) {
      var address = el("div", "relay-card-address");
      address.appendChild(document.createTextNode("Propagation address"));
      address.appendChild(el("br"));
      address.appendChild(el("span", "mono", hash));
      box.appendChild(address);
    }

    function nodeRecord(hash) {
      for (var i = 0; i < discoveredRelayNodes.length; i++) if (discoveredRelayNodes[i] && discoveredRelayNodes[i].hash === hash) return discoveredRelayNodes[i];
      return null;
    }

    // The line that says why no search runs, and outside the Network view the way to it.
    function needsConnection(panel, text) {
      panel.appendChild(el("p", "relay-hint relay-needs-connection", text));
      if (lastContainer !== "net-propagation-status") panel.appendChild(button("", "nr-btn nr-btn-sm relay-open-network", "Open Network"));
    }

    function autoSection(panel, data, selected) {
      var favor = data.favor_static !== false;
      var row = el("label", "relay-favor-row");
      var box = el("input");
      box.type = "checkbox";
      box.id = "prop-favor-static-toggle";
      box.checked = favor;
      row.appendChild(box);
      var text = el("span");
      text.appendChild(el("span", "relay-favor-label", "Favor Corvanta inbox nodes"));
      text.appendChild(el("span", "relay-favor-desc", "Prefer reachable Corvanta inbox nodes, with fallback when none can be reached."));
      row.appendChild(text);
      panel.appendChild(row);
      if (selected) {
        var node = nodeRecord(selected);
        var label = node && node.static ? "Using Corvanta inbox" : favor ? "Using fallback inbox" : "Using inbox";
        var box2 = card(data.connected === true, label, (node && _nodeText(node.display_name)) || findRelayNodeName(selected, discoveredRelayNodes));
        box2.appendChild(countLine(data.message_count, "Auto"));
        addressLines(box2, selected);
        box2.appendChild(button("prop-sync-btn", "nr-btn nr-btn-sm", "Check Now"));
        panel.appendChild(box2);
      } else if (_anyInterfaceOnline === false) {
        // No search runs without a connection: saying "looking" would promise one.
        needsConnection(panel, "Nothing is connected, so no Offline Inbox can be found; one is found once this program has a connection.");
      } else if (_isPlainObject(lastStats) && lastStats.shared_instance_client === true) {
        // This program cannot see whether the program it goes through has a connection.
        needsConnection(panel, "This program reaches the network through another Corvanta program on this computer. An Offline Inbox is found once that program has a connection.");
      } else if (data.awaiting_discovery) {
        panel.appendChild(el("p", "relay-hint", "Looking for Offline Inbox nodes. Corvanta inbox nodes are checked carefully to avoid unnecessary network traffic; Auto will use another reachable inbox node if one appears first."));
      } else {
        panel.appendChild(el("p", "relay-hint", "Looking for a reachable Offline Inbox\u2026"));
      }
    }

    function nodeList(panel, data, selected) {
      var head = el("div", "relay-list-header");
      head.appendChild(el("span", "relay-list-title", "Available inbox nodes"));
      var refresh = button("prop-refresh-btn", "nr-btn nr-btn-xs", refreshInFlight ? refreshLabel : "Refresh");
      refresh.disabled = refreshInFlight;
      head.appendChild(refresh);
      panel.appendChild(head);
      var list = el("div", "relay-node-list");
      var nodes = sortRelayNodes(discoveredRelayNodes);
      if (!nodes.length) list.appendChild(el("p", "relay-hint", "No inbox nodes discovered yet. Click Refresh or wait for announces."));
      nodes.slice(0, MAX_RELAY_ROWS).forEach(function (node) {
        var hash = _nodeText(node.hash);
        var row = el("div", "relay-node-row" + (hash && hash === selected ? " relay-node-active" : ""));
        var name = el("span", "relay-node-name");
        if (node.static) {
          var star = el("span", "relay-node-star", "\u2605");
          star.title = "Bundled Corvanta inbox node";
          name.appendChild(star);
        }
        name.appendChild(document.createTextNode(_nodeText(node.display_name) || "Inbox " + hash.slice(0, 8)));
        row.appendChild(name);
        var hops = el("span", "relay-node-hops", relayHopLabel(node));
        hops.title = HOP_WORDS;
        row.appendChild(hops);
        if (hash && hash === selected) row.appendChild(el("span", "relay-node-badge", "Active"));
        else {
          var select = button("", "nr-btn nr-btn-xs relay-select-btn", "Select");
          select.dataset.hash = hash;
          row.appendChild(select);
        }
        list.appendChild(row);
      });
      panel.appendChild(list);
      var notes = relayListFootnotes(nodes.length, data.pn_parse_failures);
      if (notes.length) {
        var foot = el("div", "relay-list-footnote");
        notes.forEach(function (note, index) {
          if (index) foot.appendChild(el("br"));
          foot.appendChild(document.createTextNode(note));
        });
        panel.appendChild(foot);
      }
    }

    function manualSection(panel, data, selected) {
      if (selected) {
        var box = card(data.connected === true, "", findRelayNodeName(selected, discoveredRelayNodes));
        box.appendChild(countLine(data.message_count, "Manual"));
        var actions = el("div", "relay-card-actions");
        actions.appendChild(button("prop-sync-btn", "nr-btn nr-btn-sm", "Check Now"));
        actions.appendChild(button("prop-clear-btn", "nr-btn nr-btn-sm", "Disconnect"));
        box.appendChild(actions);
        panel.appendChild(box);
      } else {
        panel.appendChild(el("p", "relay-hint", "Enter an Offline Inbox node hash below to connect manually."));
      }
      var label = el("label", "relay-input-label", "Inbox node hash (hex):");
      label.htmlFor = "prop-node-input";
      panel.appendChild(label);
      var row = el("div", "relay-input-row");
      var input = el("input", "modal-input mono");
      input.id = "prop-node-input";
      input.type = "text";
      input.placeholder = "Offline Inbox node hash (hex)";
      input.value = selected || "";
      row.appendChild(input);
      row.appendChild(button("prop-set-btn", "nr-btn nr-btn-sm", "Set"));
      panel.appendChild(row);
      nodeList(panel, data, selected);
    }

    function settingRow(title, description, control) {
      var row = el("div", "settings-row");
      var text = el("div", "settings-row-text");
      text.appendChild(el("div", "settings-row-title", title));
      text.appendChild(el("div", "settings-row-desc", description));
      row.appendChild(text);
      row.appendChild(control);
      return row;
    }

    function switchControl(id, checked) {
      var wrap = el("label", "cv-switch");
      var box = el("input");
      box.type = "checkbox";
      box.id = id;
      box.checked = checked;
      wrap.appendChild(box);
      wrap.appendChild(el("span", "cv-switch-track"));
      return wrap;
    }

    function hostingBlock(panel, data) {
      var block = el("div", "relay-hosting");
      block.appendChild(el("div", "relay-block-title", "Hosted Offline Inbox"));
      if (isHardwareIdentity()) {
        block.appendChild(el("p", "relay-hint", "Not available for hardware-key identities — a hosted inbox would stop whenever the security key is removed or the session locks."));
        panel.appendChild(block);
        return;
      }
      var description = isMobile() ? "Mobile inbox hosting can be unreliable when the app is backgrounded." : "Store offline LXMF messages for other people using this device.";
      block.appendChild(settingRow("Host inbox node", description, switchControl("prop-host-toggle", data.hosting_enabled === true)));
      if (data.hosting_enabled === true) {
        var box = el("div", "relay-card");
        box.appendChild(el("div", "relay-card-name mono", _nodeText(data.local_node_hash) || "Local inbox node"));
        var cost = typeof data.local_node_stamp_cost === "number" ? data.local_node_stamp_cost : 16;
        box.appendChild(el("div", "relay-card-count", _countText(data.local_node_message_count, " stored message", " stored messages") + " \u00B7 Stamp cost " + cost));
        var actions = el("div", "relay-card-actions");
        actions.appendChild(button("prop-host-announce-btn", "nr-btn nr-btn-sm", "Announce"));
        actions.appendChild(button("prop-host-cost-btn", "nr-btn nr-btn-sm", "Stamp Cost"));
        box.appendChild(actions);
        block.appendChild(box);
      }
      panel.appendChild(block);
    }

    function stampBlock(panel, data) {
      var details = el("details", "relay-stamps");
      details.appendChild(el("summary", "relay-block-title", "Message stamp protection"));
      details.appendChild(el("p", "relay-hint relay-stamps-words", STAMP_WORDS));
      details.appendChild(settingRow("Require stamps", "Advertise and require proof-of-work on messages sent directly to you.", switchControl("stamp-enforce-toggle", data.enforce_stamps === true)));
      var cost = Number(data.required_stamp_cost) || 0;
      var badge = button("stamp-cost-btn", "settings-badge", data.enforce_stamps === true && cost > 0 ? "Cost " + cost : "Off");
      details.appendChild(settingRow("Required work", "Higher values make spam harder but slow down senders.", badge));
      panel.appendChild(details);
    }

    renderPropagationStatus = function (containerId) {
      var id = typeof containerId === "string" && containerId ? containerId : "settings-propagation-status";
      lastContainer = id;
      var host = byId(id);
      if (!host) return;
      var data = status() || {};
      var mode = data.mode === "off" || data.mode === "manual" || data.mode === "auto" ? data.mode : "auto";
      var selected = _nodeText(mode === "auto" ? data.auto_active_node : data.propagation_node);
      var panel = document.createDocumentFragment();
      panel.appendChild(el("p", "relay-intro", "When contacts can't reach you directly, your Offline Inbox stores their messages until you come back online."));
      var switcher = el("div", "relay-mode-switch");
      [["off", "Off"], ["auto", "Auto"], ["manual", "Manual"]].forEach(function (pair) {
        var modeButton = button("", "relay-mode-btn" + (pair[0] === mode ? " relay-mode-btn-active" : ""), pair[1]);
        modeButton.dataset.mode = pair[0];
        switcher.appendChild(modeButton);
      });
      panel.appendChild(switcher);
      if (mode === "off") panel.appendChild(el("p", "relay-hint", "Offline Inbox is disabled. Any sync already in progress will finish; no new ones will start."));
      else if (mode === "auto") autoSection(panel, data, selected);
      else manualSection(panel, data, selected);
      hostingBlock(panel, data);
      stampBlock(panel, data);
      var keptOpen = host.querySelector("details.relay-stamps");
      var open = !!(keptOpen && keptOpen.open);
      host.replaceChildren(panel);
      if (open) host.querySelector("details.relay-stamps").open = true;
      wire(host);
    };

    function updateHeader() {
      var data = status() || {};
      var dot = byId("settings-relay-dot");
      if (dot) dot.className = "panel-header-dot" + (data.connected === true ? " connected" : "");
      var badge = byId("settings-relay-status");
      if (badge) {
        var state = relayBadgeState(data);
        badge.textContent = state.text;
        badge.className = "settings-relay-badge" + (state.connected ? " connected" : "");
      }
    }

    async function fetchStatus() {
      try {
        takeStatus(await CV.invoke("api_propagation"));
      } catch (_) {}
    }

    async function changeMode(mode, favorStatic) {
      var data = status();
      data.mode = mode;
      if (mode === "off") data.connected = false;
      if (favorStatic !== undefined) data.favor_static = favorStatic;
      redraw();
      var args = { mode: mode };
      if (favorStatic !== undefined) args.favorStatic = favorStatic;
      try {
        await CV.invoke("set_propagation_mode", args);
      } catch (error) {
        toast("Could not change Offline Inbox mode: " + failureText(error, "Unknown"), "toast-red", 4000);
        await fetchStatus();
        redraw();
      }
    }

    async function chooseNode(hash) {
      toast("Connecting to Offline Inbox node\u2026", "toast-orange", 2000);
      try {
        await CV.invoke("set_propagation_node", { hash: hash });
        if (status().mode !== "manual") await changeMode("manual");
      } catch (error) {
        callPageFunction("showPreConditionToast", failureText(error, "Invalid Offline Inbox node hash"));
      }
    }

    function setFromField() {
      var input = byId("prop-node-input");
      var value = input ? input.value.trim() : "";
      if (!isValidInboxNodeHash(value)) {
        callPageFunction("showPreConditionToast", "Enter a valid Offline Inbox node hash (32 hex chars)");
        return;
      }
      chooseNode(value);
    }

    function checkNow(target) {
      target.disabled = true;
      target.textContent = "Checking...";
      CV.clock.setTimeout(restoreCheckButtons, 5000);
      CV.invoke("sync_propagation").catch(function () {});
    }

    function restoreCheckButtons() {
      var check = byId("prop-sync-btn");
      if (!check) return;
      check.disabled = false;
      check.textContent = "Check Now";
    }

    async function refreshNodes() {
      if (refreshInFlight) return;
      startRefresh(RELAY_REFRESH_WATCHDOG_MS, "Refreshing\u2026");
      redraw();
      try {
        var answer = await CV.invoke("refresh_propagation_nodes");
        var kind = answer && typeof answer === "object" && answer.kind ? answer.kind : "sent";
        if (kind === "offline") toast("No transport connection — connect to a hub interface first.", "toast-red", 4000);
        else if (kind === "throttled") toast("Refresh throttled — try again in a few seconds.", "toast-blue", 3000);
        var nodes = await CV.invoke("api_propagation_nodes");
        if (Array.isArray(nodes)) discoveredRelayNodes = nodes;
      } catch (_) {}
      stopRefresh();
      redraw();
    }

    async function updateHosting(enabled, cost) {
      try {
        await CV.invoke("set_propagation_hosting", { args: { enabled: enabled, stamp_cost: cost } });
      } catch (error) {
        toast("Could not update hosted inbox: " + failureText(error, "Unknown"), "toast-red", 4000);
      }
    }

    function hostedCost() {
      var cost = status().local_node_stamp_cost;
      return typeof cost === "number" ? cost : 16;
    }

    async function updateStamps(enforce, cost) {
      try {
        await CV.invoke("set_stamp_settings", { args: { enforce: enforce, required_cost: cost } });
      } catch (error) {
        toast("Could not update stamps: " + failureText(error, "Unknown"), "toast-red", 4000);
      }
    }

    async function chooseCost(title, withOff) {
      var choices = [
        { label: "Cost 8", value: 8, hint: "Light protection." },
        { label: "Cost 12", value: 12, hint: "Balanced protection." },
        { label: "Cost 16", value: 16, hint: "Offline Inbox default." },
      ];
      if (withOff) choices.unshift({ label: "Off", value: 0, hint: "Do not require proof-of-work." });
      var value = await cvChoice({ title: title, choices: choices });
      if (value === null || value === undefined) return null;
      var cost = parseInt(value, 10);
      if (!isFinite(cost)) return null;
      return Math.min(32, Math.max(0, cost));
    }

    async function onHostToggle(box) {
      var on = box.checked;
      if (on && isMobile()) {
        var ok = await cvConfirm({ message: "Mobile devices may stop serving Offline Inbox requests when the app is backgrounded. Enable anyway?", confirmText: "Enable" });
        if (!ok) {
          redraw();
          return;
        }
      }
      updateHosting(on, hostedCost());
    }

    function wire(host) {
      host.querySelectorAll(".relay-mode-btn").forEach(function (modeButton) {
        modeButton.addEventListener("click", function () {
          if (modeButton.dataset.mode !== (status().mode || "auto")) changeMode(modeButton.dataset.mode);
        });
      });
      var on = function (id, type, handler) {
        var node = host.querySelector("#" + id);
        if (node) node.addEventListener(type, handler);
      };
      on("prop-favor-static-toggle", "change", function (event) {
        changeMode("auto", event.target.checked);
      });
      on("prop-sync-btn", "click", function (event) {
        checkNow(event.currentTarget);
      });
      on("prop-clear-btn", "click", function () {
        CV.invoke("set_propagation_node", { hash: "" }).catch(function () {});
        toast("Disconnected from Offline Inbox node", "toast-blue", 2000);
      });
      on("prop-set-btn", "click", setFromField);
      on("prop-node-input", "keydown", function (event) {
        if (event.key === "Enter") setFromField();
      });
      on("prop-refresh-btn", "click", refreshNodes);
      var openNetwork = host.querySelector(".relay-open-network");
      if (openNetwork) openNetwork.addEventListener("click", function () {
        callPageFunction("switchView", "network");
      });
      host.querySelectorAll(".relay-select-btn").forEach(function (select) {
        select.addEventListener("click", function () {
          chooseNode(select.dataset.hash);
        });
      });
      on("prop-host-toggle", "change", function (event) {
        onHostToggle(event.target);
      });
      on("prop-host-announce-btn", "click", function () {
        CV.invoke("trigger_announce").catch(function () {});
        toast("Offline Inbox announce queued", "toast-blue", 2500);
      });
      on("prop-host-cost-btn", "click", async function () {
        var cost = await chooseCost("Hosted Inbox Stamp Cost", false);
        if (cost !== null) updateHosting(status().hosting_enabled === true, cost);
      });
      on("stamp-enforce-toggle", "change", function (event) {
        var cost = status().required_stamp_cost;
        updateStamps(event.target.checked, typeof cost === "number" && cost > 0 ? cost : 8);
      });
      on("stamp-cost-btn", "click", async function () {
        var cost = await chooseCost("Message Stamp Cost", true);
        if (cost !== null) updateStamps(cost > 0, cost);
      });
    }

    function onUpdate(payload) {
      takeStatus(payload);
      stopRefresh();
      redraw();
      updateHeader();
    }

    function onRefreshStarted(payload) {
      var count = payload && typeof payload === "object" ? Number(payload.count) || 0 : 0;
      startRefresh(relayRefreshWatchdogMs(count), "Requesting " + count + " path(s)\u2026");
      var refresh = byId("prop-refresh-btn");
      if (refresh) {
        refresh.disabled = true;
        refresh.textContent = refreshLabel;
      }
    }

    function onSyncResult(payload) {
      var data = payload && typeof payload === "object" ? payload : {};
      var text = function (value, fallback) {
        return typeof value === "string" && value ? value : fallback;
      };
      if (data.success === true || data.ok === true) {
        if (data.started) {
          toast(text(data.message, "Offline Inbox check started"), "toast-blue", 3000);
          return;
        }
        var downloaded = Number(data.downloaded) || 0;
        if (downloaded > 0) toast(downloaded + (downloaded > 1 ? " messages" : " message") + " downloaded from Offline Inbox", "toast-green", 4000);
        else toast(text(data.message, "No new messages in Offline Inbox"), "toast-blue", 3000);
      } else {
        toast("Offline Inbox check failed: " + text(data.error, text(data.message, "Unknown")), "toast-red", 4000);
      }
      restoreCheckButtons();
    }

    async function load() {
      await fetchStatus();
      try {
        var nodes = await CV.invoke("api_propagation_nodes");
        if (Array.isArray(nodes)) discoveredRelayNodes = nodes;
      } catch (_) {}
      redraw();
    }

    CV.listen("propagation_update", onUpdate);
    CV.listen("propagation_refresh_started", onRefreshStarted);
    CV.listen("propagation_sync_result", onSyncResult);
    if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", load, { once: true });
    else load();
  })();
}

if (typeof module !== "undefined" && module.exports) {
  module.exports = {
    MAX_RELAY_ROWS: MAX_RELAY_ROWS,
    isValidInboxNodeHash: isValidInboxNodeHash,
    relayHopLabel: relayHopLabel,
    sortRelayNodes: sortRelayNodes,
    relayListFootnotes: relayListFootnotes,
    findRelayNodeName: findRelayNodeName,
    relayBadgeState: relayBadgeState,
    relayRefreshWatchdogMs: relayRefreshWatchdogMs,
  };
}
