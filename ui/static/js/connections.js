// Peer helpers shared by the peers list and the network view: name tests, route and interface
// labels, sort order, the add and block flows and the narrow-window peer sheet. Every name,
// status and interface name is peer text and reaches the page escaped.
"use strict";

function hasRealDisplayName(peer) {
  var name = peer && typeof peer.display_name === "string" ? peer.display_name : "";
  var hash = peer && typeof peer.hash === "string" ? peer.hash : "";
  if (!name || name === hash) return false;
  if (name.length >= 12 && hash.indexOf(name) === 0) return false;
  return name.charAt(0) !== "{";
}

function formatPathAge(seconds) {
  if (seconds === null || seconds === undefined || !Number.isFinite(Number(seconds))) return "\u2014";
  var s = Number(seconds);
  if (s < 60) return Math.floor(s) + "s";
  if (s < 3600) return Math.floor(s / 60) + "m";
  if (s < 86400) return Math.floor(s / 3600) + "h";
  return Math.floor(s / 86400) + "d";
}

// The next hop beside its label "Via": the hop's hash alone, shortened past 12 characters.
function formatVia(via) {
  var text = via === null || via === undefined ? "" : String(via);
  if (!text) return "direct";
  if (text.length > 12) return text.slice(0, 8) + "\u2026";
  return text;
}

var SHORT_IFACE_LABELS = [
  [["ble_peer", "ble peer", "ble mesh", "bluetooth peer"], "BLE"],
  [["ble_rnode", "rnode_ble"], "LoRa (BLE)"],
  [["rnode", "serial", "kiss"], "LoRa"],
  [["local", "shared"], "Local"],
  [["udp"], "UDP"],
  [["backbone"], "BB"],
];

function shortInterfaceLabel(name) {
  var text = name === null || name === undefined ? "" : String(name);
  var lower = text.toLowerCase();
  for (var i = 0; i < SHORT_IFACE_LABELS.length; i++) {
    var prefixes = SHORT_IFACE_LABELS[i][0];
    for (var j = 0; j < prefixes.length; j++) if (lower.indexOf(prefixes[j]) === 0) return SHORT_IFACE_LABELS[i][1];
  }
  if (lower.indexOf("tcp") === 0 || lower.indexOf(":", 1) > 0) return "TCP";
  return text;
}

// The interface a peer is heard on, as a person names it: the shared-instance plumbing's own
// names ("SharedInstanceServer/client_3") are another program on this computer.
function peerInterfaceText(name) {
  var text = name === null || name === undefined ? "" : String(name);
  if (/^SharedInstance/i.test(text) || /^LocalInterface\b/.test(text)) return "Another program on this computer";
  if (/ble_peer|ble mesh|bluetooth peer/i.test(text)) return "BLE";
  return text;
}

// The name a row shows: the display name, else the shortened hash; cut to 40 characters.
function peerNameText(peer) {
  var name = peer && peer.display_name ? String(peer.display_name) : shortHash(peer && peer.hash, 8, 4);
  return name.length > 40 ? name.slice(0, 40) + "\u2026" : name;
}

function _nameKey(peer) {
  return String(peer.display_name || peer.hash || "").toLowerCase();
}

function _number(value, fallback) {
  return typeof value === "number" && Number.isFinite(value) ? value : fallback;
}

var PEER_SORTS = {
  name: function (a, b) {
    var ka = _nameKey(a);
    var kb = _nameKey(b);
    var la = /^[a-z]/.test(ka) ? 0 : 1;
    var lb = /^[a-z]/.test(kb) ? 0 : 1;
    return la !== lb ? la - lb : ka.localeCompare(kb);
  },
  hops: function (a, b) {
    return _number(a.hops, 999) - _number(b.hops, 999);
  },
  last_seen: function (a, b) {
    var sa = _number(a.last_seen, -Infinity);
    var sb = _number(b.last_seen, -Infinity);
    if (sa !== sb) return sa < sb ? 1 : -1;
    return _number(a.path_age, 999999) - _number(b.path_age, 999999);
  },
};

function normalizePeersSort(value) {
  var key = typeof value === "string" ? value.trim() : "";
  return Object.prototype.hasOwnProperty.call(PEER_SORTS, key) ? key : "last_seen";
}

// A stable sort: equal keys keep the cache order.
function sortPeers(rows, key) {
  var compare = PEER_SORTS[normalizePeersSort(key)];
  return rows
    .map(function (row, at) {
      return { row: row, at: at };
    })
    .sort(function (a, b) {
      return compare(a.row, b.row) || a.at - b.at;
    })
    .map(function (pair) {
      return pair.row;
    });
}

function filterPeers(rows, search) {
  if (!search) return rows;
  return rows.filter(function (peer) {
    var status = typeof corvantaProfileStatusText === "function" ? corvantaProfileStatusText(peer) : "";
    return (
      String(peer.display_name || "").toLowerCase().indexOf(search) >= 0 ||
      String(peer.hash || "").toLowerCase().indexOf(search) >= 0 ||
      status.toLowerCase().indexOf(search) >= 0
    );
  });
}

if (typeof window !== "undefined" && typeof document !== "undefined") {
  (function () {
    function call(name) {
      var fn = window[name];
      if (typeof fn !== "function") return undefined;
      return fn.apply(null, Array.prototype.slice.call(arguments, 1));
    }

    function avatar(peer, size) {
      var html = call("identityAvatar", peer.hash, size);
      return typeof html === "string" ? html : "";
    }

    function peerLabel(peer) {
      return peer.display_name && peer.display_name !== peer.hash ? peer.display_name : shortHash(peer.hash, 8, 4);
    }

    // Add: the name prompt, then add_contact; `toastFailure` reports a failure.
    async function addPeerAsContact(peer, toastFailure) {
      if (typeof window.cvPrompt !== "function") return;
      var answer = await window.cvPrompt({ title: "Add Contact", message: "Contact name (optional):", placeholder: "Display name", defaultValue: peer.display_name || "", confirmText: "Add", limit: CONTACT_NAME_LIMIT });
      if (answer === null || answer === undefined) return;
      var name = String(answer).trim();
      var args = { args: { hash: peer.hash, display_name: name || null } };
      if (toastFailure) await CV.invokeOrToast("add_contact", args, "Could not add contact");
      else await CV.invoke("add_contact", args).catch(function () {});
    }

    async function blockPeer(peer, toastFailure, beforeInvoke) {
      if (typeof window.cvConfirmWithCheckbox !== "function") return;
      var answer = await window.cvConfirmWithCheckbox({
        title: "Block",
        message: "Block \"" + peerLabel(peer) + "\"? They won't appear in your peers list and their messages will be hidden.",
        danger: true,
        confirmText: "Block",
        checkboxLabel: "Also block at the network layer (drop their packets entirely)",
        checkboxHelp: "Stops their messages from reaching this device at all, instead of just hiding them. Useful for relay nodes. This affects all accounts on this device.",
        defaultChecked: false,
      });
      if (!answer || !answer.confirmed) return;
      if (typeof beforeInvoke === "function") beforeInvoke();
      var args = { args: { hash: peer.hash, escalate_to_blackhole: !!answer.checked } };
      var result = toastFailure ? await CV.invokeOrToast("block_contact", args, "Could not block contact") : await CV.invoke("block_contact", args).catch(function () {});
      if (result && result.blackhole_pending === true) call("showToast", "Blocked. Network blackhole will activate on their next announce.", "toast-orange", 5000);
    }

    window.addPeerAsContact = addPeerAsContact;
    window.blockPeer = blockPeer;

    // ---- Narrow-window peer sheet ----

    function field(label, value) {
      return '<div class="conn-detail-field"><span class="conn-detail-label">' + escapeHtml(label) + '</span><span class="conn-detail-value">' + escapeHtml(value) + "</span></div>";
    }

    function routeText(label, age, iface) {
      var parts = [label];
      if (age !== null && age !== undefined) parts.push(prettyTime(age) + " ago");
      if (iface) parts.push(iface);
      return parts.join(" \u00B7 ");
    }

    function sheetFields(peer) {
      var callRoute = !peer.telephony_hash && !peer.supports_lxst_call && !peer.voice_in_path ? "Not announced" : routeText(peer.voice_route_label, peer.voice_path_age, peer.voice_iface);
      var ages = [];
      if (peer.message_path_age !== null && peer.message_path_age !== undefined) ages.push("Message: " + prettyTime(peer.message_path_age) + " ago");
      if (peer.voice_path_age !== null && peer.voice_path_age !== undefined) ages.push("Call: " + prettyTime(peer.voice_path_age) + " ago");
      var iface;
      if (peer.message_iface) {
        iface = "Message: " + peerInterfaceText(peer.message_iface);
        if (peer.voice_iface && peer.voice_iface !== peer.message_iface) iface += " \u00B7 Call: " + peerInterfaceText(peer.voice_iface);
      } else if (peer.iface) {
        iface = peerInterfaceText(peer.iface) + (peer.iface_is_live ? "" : " (last known)");
      } else {
        iface = "\u2014";
      }
      return (
        field("Last heard", formatLastHeard(peer.last_seen)) +
        field("First heard", peer.first_seen === null ? "\u2014" : formatLastHeard(peer.first_seen)) +
        field("Message route", routeText(peer.message_route_label, peer.message_path_age, peer.message_iface)) +
        field("Call route", callRoute) +
        field("Path age", ages.length ? ages.join(" \u00B7 ") : "\u2014") +
        field("Interface", iface)
      );
    }

    function findPeer(hash) {
      var rows = typeof PeersCache !== "undefined" && PeersCache ? PeersCache.enriched() : [];
      for (var i = 0; i < rows.length; i++) if (rows[i].hash === hash) return rows[i];
      return null;
    }

    var sheetKeys = null;
    var sheetHash = null;

    function closeConnectionDetailSheet() {
      CV.ui.closeExistingSheet("conn-detail-sheet", "conn-detail-sheet-overlay");
      if (sheetKeys) document.removeEventListener("keydown", sheetKeys, true);
      sheetKeys = null;
      sheetHash = null;
    }

    // An open sheet follows the peer's paths as the list does, so the two never disagree.
    function refreshConnectionDetailSheet() {
      if (sheetHash === null) return;
      var peer = findPeer(sheetHash);
      var sheet = document.getElementById("conn-detail-sheet");
      var fields = sheet ? sheet.querySelector(".conn-detail-fields") : null;
      if (peer && fields) fields.innerHTML = sheetFields(peer);
    }

    function showConnectionDetailSheet(hash, progressive) {
      var peer = findPeer(hash);
      var sheet = document.getElementById("conn-detail-sheet");
      if (!peer || !sheet) return;
      var body = sheet.querySelector(".bottom-sheet-body");
      var status = corvantaProfileStatusText(peer);
      var voice = call("voiceActionButtonHtml", "conn-sheet-call", peer.hash) || "";
      body.innerHTML =
        '<div class="conn-detail-head">' + avatar(peer, 64) +
        '<div class="conn-detail-name">' + corvantaDisplayNameHtml(peerLabel(peer), peer) + "</div>" +
        (status ? '<div class="conn-detail-status"></div>' : "") +
        '<div class="conn-detail-hash mono"></div>' +
        '<button type="button" class="nr-btn conn-sheet-copy" aria-label="Copy LXMF address" title="Copy LXMF address">Copy</button>' +
        '<button type="button" class="nr-btn conn-sheet-more" aria-label="More actions" title="More actions">\u22EF</button></div>' +
        '<div class="conn-detail-actions">' + voice + '<button type="button" class="nr-btn nr-btn-primary conn-sheet-message">Message</button>' +
        (peer.is_contact ? "" : '<button type="button" class="nr-btn conn-sheet-add">Add</button>') + "</div>" +
        (progressive ? '<button type="button" class="nr-btn conn-sheet-expand">Swipe up for more info</button>' : "") +
        '<div class="conn-detail-fields"' + (progressive ? " hidden" : "") + ">" + sheetFields(peer) + "</div>";
      body.querySelector(".conn-detail-hash").textContent = peer.hash;
      if (status) body.querySelector(".conn-detail-status").textContent = status;
      call("wireVoiceActionButton", "conn-sheet-call", closeConnectionDetailSheet);
      body.querySelector(".conn-sheet-copy").addEventListener("click", function () {
        CV.copyText(peer.hash).then(function (copied) {
          if (copied) call("showCopyConfirmationToast", "Address");
        });
      });
      body.querySelector(".conn-sheet-more").addEventListener("click", function (event) {
        call("actionPopover", event.currentTarget, [{ label: "Block", danger: true, onSelect: function () { blockPeer(peer, false, closeConnectionDetailSheet); } }]);
      });
      body.querySelector(".conn-sheet-message").addEventListener("click", function () {
        closeConnectionDetailSheet();
        call("openConversationWith", peer.hash);
      });
      var add = body.querySelector(".conn-sheet-add");
      if (add) {
        add.addEventListener("click", function () {
          closeConnectionDetailSheet();
          addPeerAsContact(peer, false);
        });
      }
      var expand = body.querySelector(".conn-sheet-expand");
      var fields = body.querySelector(".conn-detail-fields");
      function open() {
        if (expand) expand.remove();
        expand = null;
        fields.hidden = false;
        if (typeof fields.scrollIntoView === "function") fields.scrollIntoView({ block: "nearest" });
      }
      if (expand) {
        expand.addEventListener("click", open);
        var startY = null;
        body.addEventListener("touchstart", function (event) {
          startY = event.touches && event.touches[0] ? event.touches[0].clientY : null;
        }, { passive: true });
        body.addEventListener("touchend", function (event) {
          var point = event.changedTouches && event.changedTouches[0];
          if (expand && startY !== null && point && startY - point.clientY > 28) open();
          startY = null;
        });
      }
      var overlay = document.getElementById("conn-detail-sheet-overlay");
      if (overlay && !overlay.dataset.closeBound) {
        overlay.dataset.closeBound = "1";
        overlay.addEventListener("click", closeConnectionDetailSheet);
      }
      sheetKeys = function (event) {
        if (event.key === "Escape") closeConnectionDetailSheet();
      };
      document.addEventListener("keydown", sheetKeys, true);
      sheetHash = peer.hash;
      CV.ui.openExistingSheet("conn-detail-sheet", "conn-detail-sheet-overlay");
    }

    window.showConnectionDetailSheet = showConnectionDetailSheet;
    window.refreshConnectionDetailSheet = refreshConnectionDetailSheet;
    window.closeConnectionDetailSheet = closeConnectionDetailSheet;
  })();
}

if (typeof module !== "undefined" && module.exports) {
  module.exports = {
    hasRealDisplayName: hasRealDisplayName,
    formatPathAge: formatPathAge,
    formatVia: formatVia,
    shortInterfaceLabel: shortInterfaceLabel,
    peerInterfaceText: peerInterfaceText,
    peerNameText: peerNameText,
    sortPeers: sortPeers,
    normalizePeersSort: normalizePeersSort,
    filterPeers: filterPeers,
  };
}
