// The identity script: identicons, the small picture beside every address, and the identity view:
// the page's list of identities, switching, creating, naming, PIN protection and deleting. Names
// come from the user or from an imported file: they reach the page as text only.
"use strict";

var _avatarCache = new Map();

// A Blockies-style generator: four 32-bit words seeded from the text.
function _avatarRandom(seed) {
  var words = [0, 0, 0, 0];
  for (var i = 0; i < seed.length; i++) words[i % 4] = (Math.imul(words[i % 4], 31) + seed.charCodeAt(i)) | 0;
  return function () {
    var t = words[0] ^ (words[0] << 11);
    words[0] = words[1];
    words[1] = words[2];
    words[2] = words[3];
    words[3] = words[3] ^ (words[3] >> 19) ^ t ^ (t >> 8);
    return (words[3] >>> 0) / 2147483648;
  };
}

function _avatarColour(draw) {
  var hue = Math.floor(draw() * 360);
  var saturation = draw() * 60 + 40;
  var lightness = (draw() + draw() + draw() + draw()) * 25;
  return "hsl(" + hue + "," + saturation + "%," + lightness + "%)";
}

// The 8 × 8 cells of a seed, row by row: 0 background, 1 primary, 2 spot.
function identityAvatarCells(seed) {
  var draw = _avatarRandom(String(seed));
  var colours = { primary: _avatarColour(draw), background: _avatarColour(draw), spot: _avatarColour(draw) };
  var cells = [];
  for (var row = 0; row < 8; row++) {
    var half = [];
    for (var col = 0; col < 4; col++) half.push(Math.floor(draw() * 2.3));
    cells.push(half.concat(half.slice().reverse()).map(function (v) {
      return v === 0 ? 0 : v === 1 ? 1 : 2;
    }));
  }
  return { colours: colours, cells: cells };
}

function identityAvatar(seed, size) {
  var text = seed === undefined || seed === null ? "" : String(seed);
  var px = Number(size) > 0 ? Number(size) : 0;
  if (!text) {
    var r = px / 2;
    return '<svg xmlns="http://www.w3.org/2000/svg" width="' + px + '" height="' + px + '" viewBox="0 0 ' + px + " " + px + '">' +
      '<circle cx="' + r + '" cy="' + r + '" r="' + r + '" style="fill:var(--text-muted);fill-opacity:0.3"/></svg>';
  }
  var key = text + "|" + px;
  var hit = _avatarCache.get(key);
  if (hit !== undefined) return hit;
  var pattern = identityAvatarCells(text);
  var fills = [pattern.colours.background, pattern.colours.primary, pattern.colours.spot];
  var rects = "";
  for (var y = 0; y < 8; y++) {
    for (var x = 0; x < 8; x++) rects += '<rect x="' + x + '" y="' + y + '" width="1" height="1" fill="' + fills[pattern.cells[y][x]] + '"/>';
  }
  var svg = '<svg xmlns="http://www.w3.org/2000/svg" width="' + px + '" height="' + px + '" viewBox="0 0 8 8" shape-rendering="crispEdges" ' +
    'style="display:block;border-radius:50%;clip-path:circle(50% at 50% 50%);overflow:hidden;">' + rects + "</svg>";
  _avatarCache.set(key, svg);
  return svg;
}

var _avatarImageCache = new Map();

// The cells of a seed drawn once into a PNG, or null where the page has no canvas: an SVG
// picture is drawn again on every frame that paints it, a bitmap is copied, and a scrolled list
// repaints all its pictures on each frame.
function _avatarBitmap(text, px) {
  if (!text || !(px > 0) || typeof document === "undefined") return null;
  try {
    var scale = Math.max(1, Math.ceil((typeof window !== "undefined" && window.devicePixelRatio) || 1));
    var dim = Math.ceil(px * scale);
    var canvas = document.createElement("canvas");
    canvas.width = dim;
    canvas.height = dim;
    var context = canvas.getContext("2d");
    if (!context) return null;
    var pattern = identityAvatarCells(text);
    var fills = [pattern.colours.background, pattern.colours.primary, pattern.colours.spot];
    context.beginPath();
    context.arc(dim / 2, dim / 2, dim / 2, 0, Math.PI * 2);
    context.clip();
    // Whole-pixel cell edges: neighbouring cells meet without a seam.
    var edge = function (i) {
      return Math.round((i * dim) / 8);
    };
    for (var y = 0; y < 8; y++) {
      for (var x = 0; x < 8; x++) {
        context.fillStyle = fills[pattern.cells[y][x]];
        context.fillRect(edge(x), edge(y), edge(x + 1) - edge(x), edge(y + 1) - edge(y));
      }
    }
    var url = canvas.toDataURL("image/png");
    return url.indexOf("data:image/png") === 0 ? url : null;
  } catch (_) {
    return null;
  }
}

var _avatarImageCache = new Map();

// The identicon as one image element: lists of many rows parse and lay out one element per
// picture instead of 64 rectangles.
function identityAvatarImage(seed, size) {
  var px = Number(size) > 0 ? Number(size) : 0;
  var text = seed === undefined || seed === null ? "" : String(seed);
  var key = text + "|" + px;
  var hit = _avatarImageCache.get(key);
  if (hit !== undefined) return hit;
  var src = _avatarBitmap(text, px) || "data:image/svg+xml;charset=utf-8," + encodeURIComponent(identityAvatar(seed, px));
  var html = '<img class="identicon" alt="" width="' + px + '" height="' + px + '" src="' + src + '">';
  _avatarImageCache.set(key, html);
  return html;
}

// ---- The identity list ----

var identityList = [];
var activeIdentityHash = null;
var selectedIdentityHash = null;
var RECOVERY_PHRASE_WORDS = 12;
var _identitySwitchInProgress = false;

function _identityText(value) {
  return value === undefined || value === null ? "" : String(value);
}

function identityDisplayName(record) {
  if (!record || typeof record !== "object") return "Unnamed";
  var name = _identityText(record.display_name).trim();
  if (name) return name;
  var nickname = _identityText(record.nickname).trim();
  return nickname || "Unnamed";
}

function _identityCreatedAt(record) {
  var value = Number(record && record.created_at);
  return Number.isFinite(value) ? value : 0;
}

// Oldest first; ties keep the backend's order. The first is the original identity.
function identityOriginalOrder(list) {
  var records = Array.isArray(list) ? list.filter(function (record) { return record && typeof record === "object"; }) : [];
  return records
    .map(function (record, at) { return { record: record, at: at }; })
    .sort(function (a, b) { return _identityCreatedAt(a.record) - _identityCreatedAt(b.record) || a.at - b.at; })
    .map(function (entry) { return entry.record; });
}

function originalIdentity(list) {
  return identityOriginalOrder(list)[0] || null;
}

// The first record marked active; later ones are not.
function firstActiveIdentity(list) {
  var records = Array.isArray(list) ? list : [];
  for (var i = 0; i < records.length; i++) {
    if (records[i] && typeof records[i] === "object" && records[i].is_active) return records[i];
  }
  return null;
}

// A PIN failure as a person reads it: the error module's sentence, else the backend's text with
// the word the page uses.
function identityPinError(text) {
  var raw = _identityText(text);
  var fn = typeof personErrorText === "function" ? personErrorText : typeof require === "function" ? require("./error_text.js").personErrorText : null;
  var said = fn ? fn(raw, raw) : { text: raw, detail: raw };
  if (said.text !== said.detail) return said.text;
  return raw.replace(/passcode/g, "PIN").replace(/Passcode/g, "PIN");
}

// Why an identity cannot be deleted, or "" when it can.
function identityDeleteBlock(record, list) {
  var records = Array.isArray(list) ? list : [];
  if (records.length <= 1) return "The only identity cannot be deleted";
  if (record && record === originalIdentity(records)) return "The original identity cannot be deleted";
  return "";
}

// Which identity an unlock prompt is for: its name where the list knows one, and its short hash;
// the list may come after the prompt, and names it then.
function nameUnlockPrompt(holder, hash) {
  if (!holder) return;
  var record = hash ? identityByHash(hash) : null;
  var name = record ? _identityText(record.display_name).trim() || _identityText(record.nickname).trim() : "";
  holder.textContent = !hash ? "" : name ? name + " (" + shortHash(hash, 8, 4) + ")" : shortHash(hash, 8, 4);
  holder.hidden = !holder.textContent;
}

function activeIdentity() {
  return firstActiveIdentity(identityList) || (activeIdentityHash ? identityByHash(activeIdentityHash) : null);
}

function identityByHash(hash) {
  if (!hash) return null;
  for (var i = 0; i < identityList.length; i++) {
    var record = identityList[i];
    if (record && typeof record === "object" && record.hash === hash) return record;
  }
  return null;
}

// ---- Key material in and out: phrase, restore, import, export, unlock prompt ----

// A phrase's words: split on runs of white space, empty words dropped.
function recoveryPhraseWords(phrase) {
  return _identityText(phrase).split(/\s+/).filter(function (word) { return word.length > 0; });
}

var HW_BADGE_ICON = '<svg class="identity-hardware-badge-icon" viewBox="0 0 24 24" width="16" height="16" aria-hidden="true" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round">' +
  '<circle cx="8" cy="15" r="4"/><path d="M10.8 12.2 19 4"/><path d="M16 7l3 3"/><path d="M14 9l2 2"/></svg>';
var HW_DETECT_ERROR_COPY = "YubiKey not detected. Please make sure it's a YubiKey 5+ running the latest firmware.";

// A security-key PIN has 6 to 8 characters; a software PIN at least 6 and at most 128.
function hardwarePinValid(pin) {
  var length = _identityText(pin).length;
  return length >= 6 && length <= 8;
}

function softwarePinValid(pin) {
  var length = _identityText(pin).length;
  return length >= 6 && length <= 128;
}

// What a failure text of the security key says: "locked", "not-default" or "".
function hardwareFailureKind(text) {
  var lower = _identityText(text).toLowerCase();
  if (["pin is locked", "pin locked", "requires puk", "requires both retry counters", "reset the piv application"].some(function (part) { return lower.indexOf(part) >= 0; })) {
    return "locked";
  }
  if (["not at the factory default", "not factory-default", "not factory default"].some(function (part) { return lower.indexOf(part) >= 0; })) {
    return "not-default";
  }
  return "";
}

// The unlock prompt's answer to an unlock that did not succeed: its message, and whether the key
// is locked for good.
// One sentence for a wrong PIN wherever one is typed.
var WRONG_PIN_TEXT = "Wrong PIN \u2014 check it and try again";

function identityUnlockFailure(result, kind) {
  var answer = result && typeof result === "object" ? result : {};
  if (kind === "passcode") return { message: WRONG_PIN_TEXT, locked: false };
  if (answer.locked === true) {
    return { message: "This key is locked after too many wrong PINs. Reset the security key to use it again.", locked: true };
  }
  if (typeof answer.remaining === "number" && Number.isFinite(answer.remaining)) {
    return { message: WRONG_PIN_TEXT + " (" + answer.remaining + " attempt" + (answer.remaining === 1 ? "" : "s") + " left)", locked: false };
  }
  var error = _identityText(answer.error);
  if (error && typeof personErrorText === "function") error = personErrorText(error).text;
  return { message: error || "Could not unlock. Is the key plugged in?", locked: false };
}

var IDENTITY_EXPORT_FORMATS = {
  reticulum: { command: "api_export_identity_reticulum_base64", field: "data_base64", suffix: "-reticulum-identity.identity", mime: "application/octet-stream", label: "Reticulum identity file" },
  "reticulum-base32": { command: "api_export_identity_reticulum_base32", field: "data_base64", suffix: "-reticulum-identity-key-base32.txt", mime: "text/plain", label: "Reticulum base32 key" },
  corvanta: { command: "api_export_identity_backup_base64", field: "backup_base64", suffix: "-corvanta-identity.cvi", mime: "application/octet-stream", label: "Corvanta identity backup" },
};

// The name an export is saved under: the backend's, else the hash's first 16 characters and the
// format's suffix.
function identityExportFileName(hash, format, result) {
  var given = result && typeof result === "object" && typeof result.file_name === "string" ? result.file_name : "";
  if (given) return given;
  return _identityText(hash).slice(0, 16) + IDENTITY_EXPORT_FORMATS[format].suffix;
}

function identityIsBackupFormat(format) {
  return format === "corvanta.identity.v2" || format === "corvanta.identity.v1";
}

// Why a previewed file does not fit the import the user chose, or "".
function identityImportMismatch(chosen, previewFormat) {
  var backup = identityIsBackupFormat(previewFormat);
  if (chosen === "corvanta" && !backup) return "That is a Reticulum identity. Choose Reticulum Identity Key import.";
  if (chosen === "reticulum" && backup) return "That is a Corvanta backup. Choose Corvanta Identity Backup import.";
  return "";
}

function _bytesToBase64(bytes) {
  var text = "";
  var chunk = 0x8000;
  for (var i = 0; i < bytes.length; i += chunk) text += String.fromCharCode.apply(null, bytes.subarray(i, i + chunk));
  return btoa(text);
}

function _base64ToBytes(text) {
  var raw = atob(_identityText(text));
  var bytes = new Uint8Array(raw.length);
  for (var i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

var showRecoveryPhraseBackup, renderRecoveryPhraseGrid, viewActiveRecoveryPhrase, openRestorePhraseModal, importIdentity,
  exportActiveIdentity, saveBytesToUserFile, resetPendingIdentityImport, showHwUnlock;
var _identityImportFromSetup = false;
var _identityImportFormat = null;
var _identityImportPasscode = null;

// ---- Security-key wizard, key reset, PIN change and removal ----

var openHardwareWizard, resetHardwarePivWithConfirmation, openHardwareChangePinModal, removeHardwareIdentity;

var loadIdentities, switchToIdentity, createNewIdentity, showIdentityModal, closeIdentityModal, identityPasscodeOptionHtml,
  bindIdentityPasscodeOption, readIdentityPasscodeOption, protectIdentityWithPasscode, deleteIdentityByHash, openSetPasscodeModal,
  openRemovePasscodeModal, relabelIdentityModalConfirm, identityModalError;

if (typeof window !== "undefined" && typeof document !== "undefined") {
  (function () {
    function byId(id) {
      return document.getElementById(id);
    }

    var call = callPageFunction;

    function toast(message, cls, duration) {
      call("showToast", message, cls, duration);
    }

    function later(fn, ms) {
      return CV.clock.setTimeout(fn, ms);
    }

    function el(tag, className, text) {
      var element = document.createElement(tag);
      if (className) element.className = className;
      if (text !== undefined && text !== null) element.textContent = String(text);
      return element;
    }

    function button(label, className, handler) {
      var element = el("button", className, label);
      element.type = "button";
      if (handler) element.addEventListener("click", handler);
      return element;
    }

    function avatar(record, size) {
      var holder = el("span", "identity-avatar");
      holder.innerHTML = identityAvatar(_identityText(record.lxmf_hash) || _identityText(record.hash), size);
      return holder;
    }

    function hashOf(record) {
      return record && typeof record.hash === "string" ? record.hash : "";
    }

    function isActive(record) {
      return !!record && record === activeIdentity();
    }

    // The hardware identities whose key is out while they are unlocked: shown as such, not as
    // active, until the key answers again.
    var keysOut = new Set();

    function activeBadge(record) {
      if (keysOut.has(hashOf(record))) return badge("Key removed", "identity-badge-key-out", "Plug the security key back in to send, announce and call");
      return badge("Active", "identity-badge-active");
    }

    // ---- Loading ----

    function renderAll() {
      var steps = [
        ["[Identity] Active card render error:", renderIdentityCard],
        ["[Identity] List render error:", renderIdentityListRows],
        ["[Identity] Settings sync error:", function () { call("syncSettingsIdentityActions"); }],
        ["[Identity] Profile strip error:", function () { call("renderMsgProfileStrip"); }],
      ];
      steps.forEach(function (step) {
        try {
          step[1]();
        } catch (error) {
          CV.diag("error", step[0], error);
        }
      });
    }

    loadIdentities = async function (retry) {
      var attempt = Number(retry) > 0 ? Number(retry) : 0;
      var result;
      try {
        result = await CV.invoke("api_list_identities");
      } catch (error) {
        CV.diag("warn", "[Identity] Failed to load identities:", error);
        if (attempt < 3) later(function () { loadIdentities(attempt + 1); }, 1000 * (attempt + 1));
        return;
      }
      identityList = Array.isArray(result) ? result.filter(function (record) { return record && typeof record === "object"; }) : [];
      var active = firstActiveIdentity(identityList);
      activeIdentityHash = active ? hashOf(active) || null : null;
      if (active) {
        var status = typeof profileStatusFromPayload === "function" ? profileStatusFromPayload(active) : null;
        call("updateHeaderIdentity", _identityText(active.lxmf_hash) || hashOf(active),
          _identityText(active.display_name) || _identityText(active.nickname), status === null ? undefined : status);
      }
      document.body.classList.toggle("multi-identity", identityList.length > 1);
      var title = byId("identity-page-title");
      if (title) title.textContent = active ? "Identity Management" : "No identity loaded";
      renderAll();
      var prompt = byId("hw-unlock-overlay");
      if (prompt) nameUnlockPrompt(byId("hw-unlock-identity"), prompt.dataset.hash);
    };

    // ---- List ----

    function badge(text, className, title) {
      var element = el("span", "identity-badge " + className, text);
      if (title) element.title = title;
      return element;
    }

    function hardwareTitle(record, prefix) {
      return record.hw_serial ? prefix + record.hw_serial : "Hardware key identity";
    }

    function selectRecord(record) {
      selectedIdentityHash = hashOf(record) || null;
      try {
        renderIdentityListRows();
        renderIdentityCard();
      } catch (error) {
        CV.diag("error", "[Identity] List render error:", error);
      }
    }

    function renderIdentityListRows() {
      var list = byId("identity-list");
      if (!list) return;
      list.replaceChildren();
      var ordered = identityOriginalOrder(identityList);
      if (!ordered.length) {
        list.appendChild(el("div", "identity-empty", "No identities found."));
        return;
      }
      var selected = selectedIdentityHash ? identityByHash(selectedIdentityHash) : null;
      ordered.forEach(function (record, at) {
        var row = el("div", "identity-list-item");
        row.dataset.hash = hashOf(record);
        if (record === selected) row.classList.add("selected");
        if (isActive(record)) row.classList.add("active-identity");
        row.appendChild(avatar(record, 32));
        var details = el("div", "identity-list-details");
        details.appendChild(el("div", "identity-list-name", identityDisplayName(record)));
        details.appendChild(el("div", "identity-list-hash mono", _identityText(record.lxmf_hash)));
        row.appendChild(details);
        var badges = el("div", "identity-list-badges");
        if (at === 0) badges.appendChild(badge("Original", "identity-badge-original"));
        if (record.is_hardware) badges.appendChild(badge("HW", "identity-badge-hw", hardwareTitle(record, "Hardware key \u00b7 YubiKey serial ")));
        if (isActive(record)) {
          badges.appendChild(activeBadge(record));
        } else if (hashOf(record)) {
          badges.appendChild(button("Switch", "nr-btn identity-select-btn", function (event) {
            event.stopPropagation();
            switchToIdentity(hashOf(record));
          }));
        }
        row.appendChild(badges);
        row.addEventListener("click", function (event) {
          if (event.target.closest && event.target.closest(".identity-select-btn")) return;
          selectRecord(record);
          if (isMobile()) openIdentityActionMenu(record);
        });
        list.appendChild(row);
      });
    }

    // ---- Detail card ----

    function shareAddress(record, address) {
      var name = identityDisplayName(record);
      var hasName = name !== "Unnamed";
      if (navigator.share && typeof navigator.share === "function") {
        navigator.share({ title: hasName ? name + " (Corvanta)" : "Corvanta Address", text: address }).catch(function () {});
        return;
      }
      CV.copyText(address).then(function (copied) {
        if (copied) call("showCopyConfirmationToast", "Address");
      });
    }

    function addressRow(label, value, noun, record, hint) {
      var row = el("button", "identity-address-row");
      row.type = "button";
      row.appendChild(el("span", "identity-address-label", label));
      row.appendChild(el("span", "identity-address-value mono", value || "\u2014"));
      if (hint) row.appendChild(el("span", "identity-address-hint", hint));
      row.addEventListener("click", function () {
        if (!value) return;
        CV.copyText(value).then(function (copied) {
          if (copied) call("showCopyConfirmationToast", noun);
          else shareAddress(record, value);
        });
      });
      return row;
    }

    function nameEditor(record) {
      var box = el("div", "identity-name-editor");
      var label = el("label", "identity-field-label", "Display Name");
      label.htmlFor = "identity-display-name-input";
      var input = el("input", "modal-input identity-display-name-input");
      input.id = "identity-display-name-input";
      input.type = "text";
      input.placeholder = "Optional";
      input.maxLength = 32;
      input.value = _identityText(record.display_name);
      if (typeof disableAutoCorrect === "function") disableAutoCorrect(input);
      var save = button("Save", "nr-btn nr-btn-primary identity-display-name-save");
      save.id = "identity-display-name-save";
      save.hidden = true;
      function differs() {
        return input.value.trim() !== _identityText(record.display_name).trim();
      }
      input.addEventListener("input", function () {
        if (!save.disabled) save.hidden = !differs();
      });
      input.addEventListener("keydown", function (event) {
        if (event.key !== "Enter") return;
        event.preventDefault();
        if (!save.hidden && !save.disabled) save.click();
      });
      save.addEventListener("click", async function () {
        if (save.disabled) return;
        save.disabled = true;
        save.textContent = "Saving...";
        try {
          await CV.invoke("api_set_display_name", { args: { display_name: input.value.trim() } });
          toast("Display name saved and announced", "toast-green", 3000);
          save.textContent = "Saved!";
          save.classList.add("success");
          later(function () {
            save.hidden = true;
            save.textContent = "Save";
            save.classList.remove("success");
            save.disabled = false;
            loadIdentities();
          }, 1500);
        } catch (error) {
          save.textContent = "Save";
          save.disabled = false;
          toast(failureText(error, "Failed to save"), "toast-red", 3000);
        }
      });
      box.appendChild(label);
      var line = el("div", "identity-name-line");
      line.appendChild(input);
      line.appendChild(save);
      box.appendChild(line);
      return box;
    }

    function renderIdentityCard() {
      var card = byId("identity-active-card");
      if (!card) return;
      card.replaceChildren();
      var record = (selectedIdentityHash && identityByHash(selectedIdentityHash)) || activeIdentity();
      if (!record) {
        card.appendChild(el("div", "identity-empty", "No active identity."));
        return;
      }
      var active = isActive(record);
      var original = record === originalIdentity(identityList);
      var hero = el("div", "identity-hero");
      hero.appendChild(avatar(record, 72));
      var heading = el("div", "identity-hero-text");
      heading.appendChild(el("div", "identity-hero-name", identityDisplayName(record)));
      var badges = el("div", "identity-hero-badges");
      badges.appendChild(active ? activeBadge(record) : badge("Stored", "identity-badge-stored"));
      if (record.is_hardware) {
        badges.appendChild(badge("Hardware Key" + (record.hw_serial ? " \u00b7 " + record.hw_serial : ""), "identity-badge-hw", hardwareTitle(record, "YubiKey serial ")));
      } else {
        badges.appendChild(badge("Private Key", "identity-badge-key"));
      }
      if (original) badges.appendChild(badge("Original", "identity-badge-original"));
      heading.appendChild(badges);
      hero.appendChild(heading);
      card.appendChild(hero);
      card.appendChild(addressRow("LXMF Address", _identityText(record.lxmf_hash), "Address", record, "Give this to people who want to write to you."));
      card.appendChild(addressRow("Identity Hash", hashOf(record), "Hash", record, "The key behind the address; no one needs it to write to you."));
      if (active) card.appendChild(nameEditor(record));
      var actions = el("div", "identity-actions");
      if (!active && hashOf(record)) {
        actions.appendChild(button("Switch to Identity", "nr-btn identity-switch-btn", function () { switchToIdentity(hashOf(record)); }));
      }
      if (record.is_hardware) {
        if (!isMobile()) actions.appendChild(button("Change PIN", "nr-btn identity-pin-btn", function () { call("openHardwareChangePinModal", record); }));
      } else {
        actions.appendChild(button(record.passcode_protected ? "Change PIN" : "Set PIN", "nr-btn identity-pin-btn", function () {
          openSetPasscodeModal(record, !!record.passcode_protected);
        }));
      }
      actions.appendChild(button("Share Contact Card", "nr-btn identity-share-btn", function () { call("openIdentityShareScreen", hashOf(record)); }));
      var blocked = identityDeleteBlock(record, identityList);
      var remove = button(record.is_hardware ? "Remove Identity" : "Delete Identity", "nr-btn nr-btn-danger identity-delete-btn", function () {
        deleteIdentityByHash(hashOf(record));
      });
      remove.disabled = original || (active && identityList.length <= 1);
      remove.title = blocked || "Delete identity";
      actions.appendChild(remove);
      card.appendChild(actions);
      // A greyed button says why where it can be read, not only on hover.
      if (remove.disabled) card.appendChild(el("p", "identity-delete-reason", blocked || "The active identity cannot be deleted while it is the only one"));
    }

    function openIdentityActionMenu(record) {
      if (typeof window.cvChoice !== "function") return;
      var protectedIdentity = !!record.passcode_protected;
      var choices = [];
      if (!isActive(record)) choices.push({ label: "Switch to Identity", value: "switch" });
      if (!record.is_hardware) {
        if (protectedIdentity) {
          choices.push({ label: "Change PIN", value: "change-pin" });
          choices.push({ label: "Remove PIN", value: "remove-pin", danger: true });
        } else {
          choices.push({ label: "Set PIN", value: "set-pin", hint: "Encrypt this identity at rest; required when you open Corvanta." });
        }
      }
      choices.push({ label: "Share Contact Card", value: "share" });
      var original = record === originalIdentity(identityList);
      if (!original && !(isActive(record) && identityList.length <= 1)) {
        choices.push({ label: record.is_hardware ? "Remove Identity" : "Delete Identity", value: "delete", danger: true });
      }
      window.cvChoice({
        title: identityDisplayName(record),
        message: _identityText(record.lxmf_hash) || hashOf(record),
        choices: choices,
      }).then(function (choice) {
        if (choice === "switch") switchToIdentity(hashOf(record));
        else if (choice === "change-pin") openSetPasscodeModal(record, true);
        else if (choice === "set-pin") openSetPasscodeModal(record, false);
        else if (choice === "remove-pin") openRemovePasscodeModal(record);
        else if (choice === "share") call("openIdentityShareScreen", hashOf(record));
        else if (choice === "delete") deleteIdentityByHash(hashOf(record));
      });
    }

    switchToIdentity = function (hash) {
      var card = byId("identity-active-card");
      if (card) {
        card.replaceChildren();
        card.appendChild(el("div", "identity-switching-overlay", "Switching identity..."));
      }
      CV.invoke("switch_identity", { hash: hash }).catch(function () {});
    };

    // ---- The identity sheet ----

    var CONFIRM_WORDS = ["Delete", "Remove", "Import", "Restore", "Export", "Unlock"];
    var modalHandler = null;
    var modalBaseLabel = "Create";
    var modalTitle = "";

    function confirmButton() {
      return byId("identity-modal-confirm");
    }

    function resetConfirm() {
      var confirm = confirmButton();
      if (!confirm) return;
      confirm.disabled = false;
      confirm.textContent = modalBaseLabel;
    }

    showIdentityModal = function (title, bodyHtml, onConfirm) {
      modalTitle = _identityText(title);
      var heading = byId("identity-modal-title");
      if (heading) heading.textContent = modalTitle;
      var body = byId("identity-modal-body");
      if (body) body.innerHTML = _identityText(bodyHtml);
      modalHandler = typeof onConfirm === "function" ? onConfirm : null;
      modalBaseLabel = "Create";
      for (var i = 0; i < CONFIRM_WORDS.length; i++) {
        if (modalTitle.indexOf(CONFIRM_WORDS[i]) >= 0) {
          modalBaseLabel = CONFIRM_WORDS[i];
          break;
        }
      }
      var confirm = confirmButton();
      if (confirm) confirm.classList.add("cv-dialog-confirm");
      resetConfirm();
      CV.ui.openExistingSheet("identity-modal", "identity-modal-overlay");
      later(function () {
        if (isMobile()) return;
        var first = body ? body.querySelector(".modal-input") : null;
        if (first) {
          try {
            first.focus({ preventScroll: true });
          } catch (_) {}
        }
      }, 100);
    };

    // A flow's own label for the confirm button, kept as its base label.
    function relabelConfirm(label) {
      modalBaseLabel = label;
      resetConfirm();
    }

    function modalOpen() {
      var sheet = byId("identity-modal");
      return !!sheet && sheet.classList.contains("open");
    }

    closeIdentityModal = function () {
      if (modalTitle.indexOf("Import") >= 0) call("resetPendingIdentityImport");
      CV.ui.closeExistingSheet("identity-modal", "identity-modal-overlay");
      modalHandler = null;
      resetConfirm();
    };

    function runModalConfirm() {
      var confirm = confirmButton();
      if (!confirm || confirm.disabled || !modalHandler) return;
      confirm.disabled = true;
      confirm.textContent = "Working\u2026";
      var outcome;
      try {
        outcome = modalHandler();
      } catch (error) {
        resetConfirm();
        throw error;
      }
      if (outcome && typeof outcome.then === "function") {
        outcome.then(resetConfirm, resetConfirm);
      } else {
        resetConfirm();
      }
    }

    function modalError(id, text) {
      var line = byId(id);
      if (line) {
        line.textContent = text;
        line.hidden = !text;
      }
    }
    relabelIdentityModalConfirm = relabelConfirm;
    identityModalError = modalError;

    // ---- PIN option ----

    identityPasscodeOptionHtml = function (prefix, options) {
      var opts = options || {};
      var id = escapeHtml(prefix);
      var label = escapeHtml(opts.label || "Encrypt this identity on this device");
      var help = escapeHtml(opts.help || "Require a PIN when Corvanta opens. Keep your 12-word phrase; forgotten PINs cannot be recovered.");
      return (
        '<div class="identity-passcode-option">' +
        '<label class="identity-passcode-toggle"><input type="checkbox" id="' + id + '-passcode-enable"> <span>' + label + "</span></label>" +
        '<div class="identity-passcode-help">' + help + "</div>" +
        '<div class="identity-passcode-fields" id="' + id + '-passcode-fields" hidden>' +
        '<label class="identity-field-label" for="' + id + '-passcode-new">PIN</label>' +
        '<input type="password" class="modal-input" id="' + id + '-passcode-new" maxlength="128" placeholder="At least 6 characters" autocomplete="new-password">' +
        '<label class="identity-field-label" for="' + id + '-passcode-confirm">Confirm PIN</label>' +
        '<input type="password" class="modal-input" id="' + id + '-passcode-confirm" maxlength="128" autocomplete="new-password">' +
        "</div>" +
        '<div class="identity-modal-error" id="' + id + '-passcode-error" hidden></div>' +
        "</div>"
      );
    };

    bindIdentityPasscodeOption = function (prefix) {
      var box = byId(prefix + "-passcode-enable");
      if (!box) return;
      box.addEventListener("change", function () {
        var fields = byId(prefix + "-passcode-fields");
        if (fields) fields.hidden = !box.checked;
        if (!box.checked) {
          ["-passcode-new", "-passcode-confirm"].forEach(function (suffix) {
            var input = byId(prefix + suffix);
            if (input) input.value = "";
          });
          modalError(prefix + "-passcode-error", "");
        }
      });
    };

    // {pin: null} without a PIN, {pin} with one, {error} after showing why not.
    readIdentityPasscodeOption = function (prefix) {
      var box = byId(prefix + "-passcode-enable");
      if (!box || !box.checked) return { pin: null };
      var pin = (byId(prefix + "-passcode-new") || {}).value || "";
      var again = (byId(prefix + "-passcode-confirm") || {}).value || "";
      var problem = pin.length < 6 ? "PIN must be at least 6 characters." : pin !== again ? "PINs don't match." : "";
      modalError(prefix + "-passcode-error", problem);
      return problem ? { error: problem } : { pin: pin };
    };

    protectIdentityWithPasscode = async function (hash, pin) {
      if (!pin) return;
      if (!hash) throw new Error("Identity hash was not returned.");
      await CV.invoke("set_identity_passcode", { args: { hash: hash, passcode: pin } });
    };

    // ---- Creating ----

    createNewIdentity = function () {
      var body =
        '<label class="identity-field-label" for="identity-modal-nickname">Display Name</label>' +
        '<input type="text" class="modal-input" id="identity-modal-nickname" maxlength="32" placeholder="e.g. Field Radio" autocomplete="off">' +
        identityPasscodeOptionHtml("identity-create");
      showIdentityModal("Create New Identity", body, async function () {
        var nickname = ((byId("identity-modal-nickname") || {}).value || "").trim();
        var option = readIdentityPasscodeOption("identity-create");
        if (option.error) return;
        var result;
        try {
          result = await CV.invoke("api_create_identity", { args: { nickname: nickname } });
        } catch (error) {
          toast(failureText(error, "Failed to create identity"), "toast-red", 3000);
          loadIdentities();
          return;
        }
        closeIdentityModal();
        var made = result && typeof result === "object" ? result : {};
        var hash = made.hash || made.identity_hash;
        var protectedNow = false;
        if (option.pin) {
          try {
            await protectIdentityWithPasscode(hash, option.pin);
            protectedNow = true;
          } catch (error) {
            toast("Identity created, but PIN setup failed: " + identityPinError(failureText(error, "Could not encrypt identity with PIN")), "toast-red", 7000);
          }
        }
        var finished = function () {
          toast("Identity created", "toast-green", 3000);
          loadIdentities();
        };
        if (made.mnemonic && typeof window.showRecoveryPhraseBackup === "function") {
          window.showRecoveryPhraseBackup(made.mnemonic, finished, { passcodeProtected: protectedNow });
        } else {
          finished();
        }
      });
      bindIdentityPasscodeOption("identity-create");
    };

    // ---- PIN dialogs ----

    function passwordField(id, label, placeholder) {
      return (
        '<label class="identity-field-label" for="' + id + '">' + label + "</label>" +
        '<input type="password" class="modal-input" id="' + id + '" maxlength="128"' +
        (placeholder ? ' placeholder="' + placeholder + '"' : "") + ' autocomplete="off">'
      );
    }

    openSetPasscodeModal = function (record, change) {
      var hash = hashOf(record);
      var body =
        (change ? passwordField("identity-pin-current", "Current PIN") : "") +
        passwordField("identity-pin-new", change ? "New PIN" : "PIN", "At least 6 characters") +
        passwordField("identity-pin-confirm", "Confirm PIN") +
        '<p class="identity-modal-note">This identity will be encrypted on this device and require the PIN each time you open Corvanta. There is <strong>no recovery</strong> if you forget it; keep your 12-word recovery phrase safe.</p>' +
        '<div class="identity-modal-error" id="identity-pin-error" hidden></div>';
      showIdentityModal(change ? "Change PIN" : "Set PIN", body, async function () {
        var pin = (byId("identity-pin-new") || {}).value || "";
        var again = (byId("identity-pin-confirm") || {}).value || "";
        if (pin.length < 6) return modalError("identity-pin-error", "PIN must be at least 6 characters.");
        if (pin !== again) return modalError("identity-pin-error", "PINs don't match.");
        var args = { hash: hash, passcode: pin };
        if (change) args.current = (byId("identity-pin-current") || {}).value || "";
        try {
          var answer = await CV.invoke("set_identity_passcode", { args: args });
          if (answer && typeof answer === "object" && answer.ok === false) throw new Error(String(answer.error || ""));
        } catch (error) {
          modalError("identity-pin-error", identityPinError(failureText(error, "Could not set PIN")));
          return;
        }
        closeIdentityModal();
        toast(change ? "PIN changed" : "PIN set", "toast-green", 3000);
        loadIdentities();
      });
      relabelConfirm(change ? "Change" : "Set");
    };

    openRemovePasscodeModal = function (record) {
      var hash = hashOf(record);
      var body =
        passwordField("identity-pin-remove", "PIN") +
        '<p class="identity-modal-note">This decrypts the identity on this device; it will no longer require a PIN when you open Corvanta.</p>' +
        '<div class="identity-modal-error" id="identity-pin-error" hidden></div>';
      showIdentityModal("Remove PIN", body, async function () {
        var pin = (byId("identity-pin-remove") || {}).value || "";
        if (!pin) return modalError("identity-pin-error", "Enter your PIN.");
        try {
          var answer = await CV.invoke("remove_identity_passcode", { args: { hash: hash, passcode: pin } });
          if (answer && typeof answer === "object" && answer.ok === false) throw new Error(String(answer.error || ""));
        } catch (error) {
          modalError("identity-pin-error", identityPinError(failureText(error, "Could not remove PIN")));
          return;
        }
        closeIdentityModal();
        toast("PIN removed", "toast-green", 3000);
        loadIdentities();
      });
    };

    // ---- Deleting ----

    deleteIdentityByHash = async function (hash) {
      if (!hash) return call("showPreConditionToast", "Select an identity to delete");
      var record = identityByHash(hash);
      if (!record) return call("showPreConditionToast", "Identity not found");
      var active = isActive(record);
      if (active && identityList.length <= 1) return call("showPreConditionToast", "Cannot remove the active identity");
      if (record === originalIdentity(identityList)) return call("showPreConditionToast", "Cannot remove the original identity");
      if (record.is_hardware) return call("removeHardwareIdentity", record);
      if (typeof window.cvConfirm !== "function" || typeof window.cvChoice !== "function") return;
      var sure = await window.cvConfirm({
        title: "Delete Identity",
        message: "This identity will be removed from your device completely, and can not be recovered. Are you sure you want to delete it?",
        confirmText: "Delete",
        danger: true,
      });
      if (!sure) return;
      var scope = await window.cvChoice({
        title: "Delete Identity Data?",
        message: "Do you also want to remove any stored contacts, messages, or other data related to this identity?",
        choices: [
          { label: "Yes, delete everything", value: "cascade", danger: true, hint: "Contacts, messages, games, and all other data will be permanently deleted." },
          { label: "No, just the identity", value: "keep", hint: "Data will be preserved and reappear if this identity is re-imported." },
        ],
      });
      if (scope !== "cascade" && scope !== "keep") return;
      try {
        if (active) {
          var next = identityList.find(function (other) { return other !== record && hashOf(other); });
          await CV.invoke("api_activate_identity", { hashHex: hashOf(next) });
          activeIdentityHash = hashOf(next);
        }
        await CV.invoke("api_delete_identity", { hashHex: hash, cascade: scope === "cascade" });
      } catch (error) {
        toast(failureText(error, "Failed to delete identity"), "toast-red", 3000);
        return;
      }
      toast("Identity deleted", "toast-green", 3000);
      selectedIdentityHash = null;
      loadIdentities();
    };

    // ---- Identity switch ----

    function emptied(value) {
      if (value instanceof Map || value instanceof Set) {
        value.clear();
        return value;
      }
      if (Array.isArray(value)) return [];
      if (value && typeof value === "object") return {};
      return null;
    }

    var SWITCH_STATE = ["lxmfContacts", "_contactIdentityStates", "lxmfConversation", "_conversationCache", "_cacheLru", "_lxmfDrafts",
      "_msgReactions", "_networkEvents", "_activityEntries"];
    var SWITCH_NULLS = ["lxmfActiveContact", "lxmfPendingFile", "lxmfIdentity", "_ghostConversationHash", "_replyTarget"];

    function onIdentitySwitching() {
      window._identitySwitchInProgress = true;
      call("clearNetworkInterfaceCaches", true);
      call("clearConnectPublicPending");
    }

    function onIdentitySwitched(payload) {
      var data = payload && typeof payload === "object" ? payload : {};
      var hash = typeof data.hash === "string" ? data.hash : "";
      window._identitySwitchInProgress = true;
      activeIdentityHash = hash || activeIdentityHash;
      selectedIdentityHash = hash || null;
      if (typeof data.lxmf_hash === "string" && data.lxmf_hash) {
        var status = typeof profileStatusFromPayload === "function" ? profileStatusFromPayload(data) : null;
        call("updateHeaderIdentity", data.lxmf_hash, _identityText(data.display_name), status === null ? undefined : status);
      }
      loadIdentities();
      SWITCH_STATE.forEach(function (name) {
        if (name in window) window[name] = emptied(window[name]);
      });
      SWITCH_NULLS.forEach(function (name) {
        if (name in window) window[name] = null;
      });
      window.lxmfContacts = [];
      window.lxmfIdentityHash = hash;
      var messages = byId("lxmf-messages");
      if (messages) {
        messages.replaceChildren();
        messages.appendChild(el("div", "lxmf-empty", "Select a contact to view conversation."));
      }
      var chatHeader = byId("lxmf-chat-header");
      if (chatHeader) chatHeader.hidden = true;
      window._conversationsFirstLoadDone = false;
      window._lastConversationsLoad = 0;
      call("resetUnreadForIdentitySwitch");
      call("loadConversations");
      call("renderConnectionsFromCache");
      call("refreshConnectPublicServers", undefined, true);
      call("gamesTabClear");
      call("renderActivityFeed");
      call("renderEventLog");
      later(function () {
        window._identitySwitchInProgress = false;
      }, 2000);
      toast("Identity switched", "toast-green", 3000);
      tellWhenWithoutConnections();
    }

    // Interfaces belong to an identity: one just switched to may have none, and then reaches
    // nobody until the person adds one.
    function tellWhenWithoutConnections() {
      CV.invoke("api_hub_interfaces").then(function (payload) {
        if (!payload || typeof payload !== "object" || typeof window.cvConfirm !== "function") return;
        if (typeof hasConfiguredInterfaces !== "function" || hasConfiguredInterfaces(payload)) return;
        return window.cvConfirm({
          title: "No connections yet",
          message: "This identity has no network connections of its own. Join a hub or turn on the local network in the Network view to reach other people.",
          confirmText: "Open Network",
          cancelText: "Later",
        }).then(function (open) {
          if (open) call("openNetworkConnections");
        });
      }, function () {});
    }

    // ---- Wiring ----

    function wire() {
      var add = byId("identity-add-btn");
      if (add) add.addEventListener("click", function () { createNewIdentity(); });
      var importButton = byId("identity-import-btn");
      if (importButton) importButton.addEventListener("click", function () { call("importIdentity"); });
      var hardware = byId("identity-hardware-btn");
      if (hardware) hardware.addEventListener("click", function () { call("openHardwareWizard", {}); });
      var confirm = confirmButton();
      if (confirm) confirm.addEventListener("click", runModalConfirm);
      ["identity-modal-close", "identity-modal-cancel", "identity-modal-overlay"].forEach(function (id) {
        var element = byId(id);
        if (element) element.addEventListener("click", function () { closeIdentityModal(); });
      });
      var sheet = byId("identity-modal");
      if (sheet) {
        sheet.addEventListener("keydown", function (event) {
          if (event.key !== "Enter" || !event.target || event.target.tagName !== "INPUT") return;
          event.preventDefault();
          var button = confirmButton();
          if (button) button.click();
        });
        call("initSheetSwipeDismiss", sheet, closeIdentityModal);
      }
      document.addEventListener("keydown", function (event) {
        if (event.key === "Escape" && modalOpen()) closeIdentityModal();
      });
    }

    function focusSoon(element, ms) {
      later(function () {
        if (isMobile() || !element || !element.isConnected) return;
        try {
          element.focus({ preventScroll: true });
        } catch (_) {}
      }, ms);
    }

    function inputValue(id) {
      var input = byId(id);
      return input ? String(input.value || "") : "";
    }

    // ---- Recovery-phrase overlay ----

    // The cells of a phrase's grid as markup: the 1-based index and the escaped word.
    renderRecoveryPhraseGrid = function (words) {
      return (Array.isArray(words) ? words : recoveryPhraseWords(words)).map(function (word, at) {
        return '<div class="hw-mnemonic-word"><span class="hw-mnemonic-index">' + (at + 1) + '</span><span class="hw-mnemonic-text">' +
          escapeHtml(word) + "</span></div>";
      }).join("");
    };

    showRecoveryPhraseBackup = function (phrase, done, options) {
      var opts = options || {};
      var finish = typeof done === "function" ? done : function () {};
      var words = recoveryPhraseWords(phrase);
      if (words.length !== RECOVERY_PHRASE_WORDS) {
        finish();
        return;
      }
      var old = byId("recovery-backup-overlay");
      if (old) old.remove();
      var overlay = el("div", "hw-unlock-overlay recovery-backup-overlay");
      overlay.id = "recovery-backup-overlay";
      overlay.style.display = "flex";
      var card = el("div", "hw-unlock-card recovery-backup-card");
      card.setAttribute("role", "dialog");
      card.setAttribute("aria-modal", "true");
      card.appendChild(el("div", "recovery-backup-title", opts.title || "Recovery Phrase"));
      var warn = opts.warn || "Write down these 12 words in order and store them somewhere safe. Anyone with them controls your identity. " +
        (opts.passcodeProtected
          ? "Corvanta encrypts this identity and phrase with your PIN on this device."
          : "Corvanta stores this phrase on this device so you can view it again; set a PIN to encrypt it at rest.");
      card.appendChild(el("p", "recovery-backup-warn", warn));
      var shell = el("div", "hw-mnemonic-shell recovery-backup-shell");
      var grid = el("div", "hw-mnemonic-grid recovery-backup-grid");
      grid.setAttribute("aria-hidden", "true");
      grid.innerHTML = renderRecoveryPhraseGrid(words);
      var cover = button(revealPhraseLabel(), "hw-mnemonic-cover recovery-backup-cover");
      shell.appendChild(grid);
      shell.appendChild(cover);
      card.appendChild(shell);
      var copy = button("Copy phrase", "nr-btn recovery-backup-copy");
      card.appendChild(copy);
      var confirm = null;
      if (opts.requireConfirm !== false) {
        var label = el("label", "recovery-backup-confirm-label");
        confirm = el("input", "recovery-backup-confirm");
        confirm.type = "checkbox";
        label.appendChild(confirm);
        label.appendChild(el("span", "", " I have written down my 12-word phrase and stored it safely."));
        card.appendChild(label);
      }
      var next = button(opts.button || "Continue", "nr-btn nr-btn-primary recovery-backup-done");
      next.disabled = !!confirm;
      card.appendChild(next);
      overlay.appendChild(card);
      document.body.appendChild(overlay);
      cover.addEventListener("click", function () {
        cover.hidden = true;
        shell.classList.add("revealed");
        grid.removeAttribute("aria-hidden");
      });
      copy.addEventListener("click", function () {
        CV.copyText(words.join(" ")).then(function (copied) {
          if (copied) call("showCopyConfirmationToast", "Recovery phrase");
          else toast("Could not copy phrase", "toast-orange", 2000);
        });
      });
      if (confirm) {
        confirm.addEventListener("change", function () {
          next.disabled = !confirm.checked;
        });
      }
      next.addEventListener("click", function () {
        if (next.disabled) return;
        overlay.remove();
        finish();
      });
      focusSoon(cover, 50);
    };

    viewActiveRecoveryPhrase = async function () {
      var record = activeIdentity();
      if (!record) return call("showPreConditionToast", "No active identity to reveal");
      if (record.is_hardware) return call("showPreConditionToast", "Hardware-key identities do not have a recovery phrase on this device");
      if (record.has_mnemonic === false) return call("showPreConditionToast", "No recovery phrase is available for this identity");
      var hash = hashOf(record);
      var overlayOptions = {
        title: "Recovery Phrase",
        warn: "These 12 words restore this identity on any device. Keep them secret and offline \u2014 anyone with them controls your identity. Make sure no one can see your screen.",
        button: "Done",
        requireConfirm: false,
      };
      function phraseOf(result) {
        return result && typeof result === "object" ? result.mnemonic : result;
      }
      if (record.passcode_protected) {
        var body =
          '<label class="identity-field-label" for="identity-reveal-pin">PIN</label>' +
          '<input type="password" class="modal-input" id="identity-reveal-pin" maxlength="128" autocomplete="off">' +
          '<p class="identity-modal-note">Enter your PIN to reveal the 12-word recovery phrase for this identity.</p>' +
          '<div class="identity-modal-error" id="identity-reveal-error" hidden></div>';
        showIdentityModal("View Recovery Phrase", body, async function () {
          var pin = inputValue("identity-reveal-pin");
          if (!pin) return identityModalError("identity-reveal-error", "Enter your PIN.");
          var result;
          try {
            result = await CV.invoke("reveal_identity_mnemonic", { args: { hash: hash, passcode: pin } });
          } catch (error) {
            identityModalError("identity-reveal-error", identityPinError(failureText(error, "Could not reveal phrase")));
            return;
          }
          closeIdentityModal();
          showRecoveryPhraseBackup(phraseOf(result), null, overlayOptions);
        });
        relabelIdentityModalConfirm("Reveal");
        return;
      }
      try {
        var result = await CV.invoke("reveal_identity_mnemonic", { args: { hash: hash } });
        showRecoveryPhraseBackup(phraseOf(result), null, overlayOptions);
      } catch (error) {
        toast(failureText(error, "Could not reveal phrase"), "toast-red", 3000);
      }
    };

    // ---- Restore from a phrase ----

    openRestorePhraseModal = function (fromSetup) {
      var body =
        '<label class="identity-field-label" for="restore-phrase-text">Recovery Phrase</label>' +
        '<textarea class="modal-input" id="restore-phrase-text" rows="3" autocomplete="off" autocapitalize="off" spellcheck="false" ' +
        'placeholder="Enter your 12-word recovery phrase, separated by spaces"></textarea>' +
        '<div class="identity-phrase-count" id="restore-phrase-count">0 / 12 words</div>' +
        '<label class="identity-field-label" for="restore-phrase-nickname">Display Name (optional)</label>' +
        '<input type="text" class="modal-input" id="restore-phrase-nickname" maxlength="32" autocomplete="off">' +
        identityPasscodeOptionHtml("restore-phrase") +
        '<p class="identity-modal-note">Restored software identities can be encrypted on this device with an optional PIN.</p>' +
        '<div class="identity-modal-error" id="restore-phrase-error" hidden></div>';
      showIdentityModal("Restore from Recovery Phrase", body, async function () {
        var phrase = inputValue("restore-phrase-text").trim().replace(/\s+/g, " ");
        var nickname = inputValue("restore-phrase-nickname").trim();
        var option = readIdentityPasscodeOption("restore-phrase");
        if (option.error) return;
        if (recoveryPhraseWords(phrase).length !== RECOVERY_PHRASE_WORDS) {
          return identityModalError("restore-phrase-error", "Recovery phrase must be exactly 12 words.");
        }
        identityModalError("restore-phrase-error", "");
        var result;
        try {
          result = await CV.invoke("restore_seed_identity", { args: { phrase: phrase, nickname: nickname } });
        } catch (error) {
          identityModalError("restore-phrase-error", failureText(error, "Failed to restore identity"));
          return;
        }
        var made = result && typeof result === "object" ? result : {};
        if (option.pin) {
          try {
            await protectIdentityWithPasscode(made.hash || made.identity_hash, option.pin);
          } catch (error) {
            toast("Identity restored, but PIN setup failed: " + identityPinError(failureText(error, "Could not encrypt identity with PIN")), "toast-red", 7000);
          }
        }
        closeIdentityModal();
        if (fromSetup) {
          resetPendingIdentityImport();
          call("completeSetupAfterIdentityImport", made);
          return;
        }
        toast("Identity restored", "toast-green", 3000);
        loadIdentities();
      });
      var text = byId("restore-phrase-text");
      if (text) {
        text.addEventListener("input", function () {
          var count = byId("restore-phrase-count");
          if (count) count.textContent = recoveryPhraseWords(text.value).length + " / 12 words";
        });
      }
      bindIdentityPasscodeOption("restore-phrase");
    };

    // ---- Import ----

    resetPendingIdentityImport = function () {
      _identityImportFromSetup = false;
      _identityImportFormat = null;
      _identityImportPasscode = null;
      window._identityImportFromSetup = false;
    };

    function importFailed(error, fallback, duration) {
      resetPendingIdentityImport();
      toast(failureText(error, fallback), "toast-red", duration || 4000);
    }

    var IMPORT_ACCEPT = {
      corvanta: ".cvi,application/octet-stream,application/json",
      reticulum: ".identity,.key,.bin,.txt,application/octet-stream,text/plain",
    };

    importIdentity = async function () {
      if (window._identityImportFromSetup === true) _identityImportFromSetup = true;
      if (typeof window.cvChoice !== "function") return;
      var format = await window.cvChoice({
        title: "Import Identity",
        message: "Choose the source format.",
        choices: [
          { label: "Corvanta Identity Backup", value: "corvanta", hint: "Import a PIN-encrypted .cvi identity backup created by Corvanta." },
          { label: "Reticulum Identity Key", value: "reticulum", hint: "Import a raw, base32, base64, or hex Reticulum private identity key." },
          { label: "Recovery Phrase", value: "phrase", hint: "Restore from a 12-word recovery phrase (creates a software identity)." },
        ],
      });
      if (format !== "corvanta" && format !== "reticulum" && format !== "phrase") {
        resetPendingIdentityImport();
        return;
      }
      _identityImportFormat = format;
      if (format === "phrase") {
        var fromSetup = _identityImportFromSetup;
        openRestorePhraseModal(fromSetup);
        return;
      }
      if (format === "reticulum") {
        openImportPicker();
        return;
      }
      var body =
        '<label class="identity-field-label" for="identity-import-pin">PIN</label>' +
        '<input type="password" class="modal-input" id="identity-import-pin" maxlength="128" placeholder="At least 6 characters" autocomplete="off">' +
        '<p class="identity-modal-note">Enter the PIN that was set when this .cvi backup was exported. The imported identity will be encrypted on this device with the same PIN.</p>' +
        '<div class="identity-modal-error" id="identity-import-pin-error" hidden></div>';
      showIdentityModal("Unlock Backup", body, function () {
        var pin = inputValue("identity-import-pin");
        if (pin.length < 6) return identityModalError("identity-import-pin-error", "PIN must be at least 6 characters.");
        // Closing this sheet is not the end of the import: the picker comes next.
        var keep = { fromSetup: _identityImportFromSetup, format: _identityImportFormat };
        closeIdentityModal();
        _identityImportFromSetup = keep.fromSetup;
        _identityImportFormat = keep.format;
        _identityImportPasscode = pin;
        openImportPicker();
      });
      relabelIdentityModalConfirm("Unlock");
    };

    function openImportPicker() {
      var input = byId("identity-file-input");
      if (!input) return resetPendingIdentityImport();
      input.accept = IMPORT_ACCEPT[_identityImportFormat] || IMPORT_ACCEPT.reticulum;
      input.value = "";
      input.click();
    }

    function readFileBytes(file) {
      if (typeof file.arrayBuffer === "function") return file.arrayBuffer().then(function (buffer) { return new Uint8Array(buffer); });
      return new Promise(function (resolve, reject) {
        var reader = new FileReader();
        reader.onload = function () { resolve(new Uint8Array(reader.result)); };
        reader.onerror = function () { reject(reader.error || new Error("Identity import failed")); };
        reader.readAsArrayBuffer(file);
      });
    }

    async function onImportFile(file) {
      if (!file) return resetPendingIdentityImport();
      var key;
      try {
        key = _bytesToBase64(await readFileBytes(file));
      } catch (error) {
        return importFailed(error, "Identity import failed");
      }
      await previewImport(key, typeof file.name === "string" ? file.name : "", Number(file.size) || 0);
    }

    async function previewImport(key, name, size) {
      var format = _identityImportFormat;
      var preview;
      try {
        if (!key) throw new Error("Identity import is empty");
        if (format === "corvanta" && !_identityImportPasscode) {
          resetPendingIdentityImport();
          toast("Backup PIN required", "toast-red", 3000);
          return;
        }
        preview = await CV.invoke("api_preview_identity_import_base64", {
          args: { key: key, nickname: "", passcode: format === "corvanta" ? _identityImportPasscode : "" },
        });
      } catch (error) {
        return importFailed(error, "Identity import failed");
      }
      var found = preview && typeof preview === "object" ? preview : {};
      var mismatch = identityImportMismatch(format, found.format);
      if (mismatch) return importFailed(mismatch, mismatch, 4000);
      if (found.identity_hash && identityByHash(String(found.identity_hash))) {
        return importFailed("Identity is already on this device", "", 3000);
      }
      showImportSheet(key, name, size, found);
    }

    function importRow(label, value) {
      var row = el("div", "identity-import-row");
      row.appendChild(el("div", "identity-field-label", label));
      row.appendChild(el("div", "identity-import-value mono", value));
      return row;
    }

    function showImportSheet(key, name, size, preview) {
      var fromSetup = _identityImportFromSetup;
      var passcode = _identityImportPasscode || "";
      var format = _identityImportFormat;
      var body =
        '<div id="identity-import-details"></div>' +
        '<label class="identity-field-label" for="identity-import-nickname">Display Name</label>' +
        '<input type="text" class="modal-input" id="identity-import-nickname" maxlength="32" autocomplete="off">' +
        (fromSetup ? "" : '<label class="identity-import-activate"><input type="checkbox" id="identity-import-activate"> <span>Activate after import</span></label>');
      showIdentityModal("Import Identity", body, async function () {
        var nickname = inputValue("identity-import-nickname").trim();
        var activate = !!(byId("identity-import-activate") || {}).checked;
        var result;
        try {
          result = await CV.invoke("api_import_identity_base64", { args: { key: key, nickname: nickname, passcode: format === "corvanta" ? passcode : "" } });
        } catch (error) {
          importFailed(error, "Failed to import identity", 3000);
          return;
        }
        var made = result && typeof result === "object" ? result : {};
        var hash = typeof made.hash === "string" ? made.hash : typeof made.identity_hash === "string" ? made.identity_hash : "";
        if (format === "corvanta" && passcode && hash) {
          try {
            await protectIdentityWithPasscode(hash, passcode);
          } catch (error) {
            toast("Identity imported, but local PIN setup failed: " + failureText(error, "Could not encrypt identity on this device"), "toast-red", 7000);
          }
        }
        toast("Identity imported", "toast-green", 3000);
        closeIdentityModal();
        loadIdentities();
        resetPendingIdentityImport();
        if (fromSetup) {
          call("completeSetupAfterIdentityImport", made);
          return;
        }
        if (activate && hash) switchToIdentity(hash);
      });
      var details = byId("identity-import-details");
      if (details) {
        details.appendChild(importRow("File", (name || "identity file") + " (" + size + " bytes)"));
        details.appendChild(importRow("LXMF Address", _identityText(preview.lxmf_hash)));
        details.appendChild(importRow("Identity Hash", _identityText(preview.identity_hash)));
      }
    }

    // ---- Export ----

    saveBytesToUserFile = function (bytes, fileName, mime) {
      var name = _identityText(fileName) || "download";
      var blob = new Blob([bytes], { type: mime || "application/octet-stream" });
      var url = URL.createObjectURL(blob);
      var link = document.createElement("a");
      link.href = url;
      link.download = name;
      link.hidden = true;
      document.body.appendChild(link);
      link.click();
      link.remove();
      later(function () {
        URL.revokeObjectURL(url);
      }, 60000);
      // The file's name, with its hash, is in the dialog the shell opens.
      toast("Choose where to save the file", "toast-blue", 4000);
      return Promise.resolve();
    };

    async function runExport(record, format, passcode) {
      var chosen = IDENTITY_EXPORT_FORMATS[format];
      var hash = hashOf(record);
      var args = { hashHex: hash };
      if (format === "corvanta") args.passcode = passcode;
      try {
        var result = await CV.invoke(chosen.command, args);
        var data = result && typeof result === "object" ? result[chosen.field] : "";
        if (typeof data !== "string" || !data) throw new Error("Export failed");
        await saveBytesToUserFile(_base64ToBytes(data), identityExportFileName(hash, format, result), chosen.mime);
      } catch (error) {
        toast(failureText(error, "Export failed"), "toast-red", 3000);
      }
    }

    exportActiveIdentity = async function () {
      var record = activeIdentity();
      if (!record) return call("showPreConditionToast", "No active identity to export");
      if (record.is_hardware) return call("showPreConditionToast", "Hardware-key identities cannot be exported \u2014 the private key never leaves the device");
      if (typeof window.cvChoice !== "function" || typeof window.cvConfirm !== "function") return;
      var name = _identityText(record.display_name).trim() || "Identity";
      var format = await window.cvChoice({
        title: "Export Identity",
        message: "Corvanta backups are PIN-encrypted. Reticulum exports are raw unencrypted private-key material.",
        choices: [
          { label: "Corvanta Identity Backup", value: "corvanta", hint: "PIN-encrypted .cvi private-key backup with display-name metadata." },
          { label: "Reticulum Identity File", value: "reticulum", hint: "Raw unencrypted 64-byte Reticulum private identity key." },
          { label: "Reticulum Base32 Key", value: "reticulum-base32", hint: "Unencrypted text form of the same private identity key." },
        ],
      });
      if (!IDENTITY_EXPORT_FORMATS[format]) return;
      if (format === "corvanta") {
        var body =
          '<label class="identity-field-label" for="identity-export-pin">PIN</label>' +
          '<input type="password" class="modal-input" id="identity-export-pin" maxlength="128" placeholder="At least 6 characters" autocomplete="new-password">' +
          '<label class="identity-field-label" for="identity-export-pin-confirm">Confirm PIN</label>' +
          '<input type="password" class="modal-input" id="identity-export-pin-confirm" maxlength="128" autocomplete="new-password">' +
          '<p class="identity-modal-note">This PIN encrypts the .cvi backup file. You will need it to import this identity on another device.</p>' +
          '<div class="identity-modal-error" id="identity-export-error" hidden></div>';
        showIdentityModal("Export Identity Backup", body, function () {
          var pin = inputValue("identity-export-pin");
          var again = inputValue("identity-export-pin-confirm");
          if (pin.length < 6) return identityModalError("identity-export-error", "PIN must be at least 6 characters.");
          if (pin !== again) return identityModalError("identity-export-error", "PINs don't match.");
          closeIdentityModal();
          return runExport(record, format, pin);
        });
        return;
      }
      var sure = await window.cvConfirm({
        title: "Export Private Identity",
        message: "This exports the unencrypted private Reticulum identity key for " + name +
          (format === "reticulum"
            ? ". Anyone with this file can use the identity. Corvanta messages and settings are not included."
            : " as base32 text. Anyone with this text can use the identity. Corvanta messages and settings are not included."),
        confirmText: "Export",
        danger: true,
      });
      if (!sure) return;
      await runExport(record, format);
    };

    // ---- Unlock prompt ----

    var unlockHash = null;
    var unlockKind = "hardware";
    var LOCAL_KEYS = ["corvanta_identity_hash", "corvanta_identity_name"];

    function goHome() {
      try {
        history.replaceState(null, "", "/");
      } catch (_) {}
      location.reload();
    }

    function forgetLocal() {
      LOCAL_KEYS.forEach(function (key) {
        try {
          localStorage.removeItem(key);
        } catch (_) {}
      });
    }

    showHwUnlock = function (hash, kind) {
      if (typeof hash === "string" && hash) unlockHash = hash;
      if (kind === "passcode" || kind === "hardware") unlockKind = kind;
      var passcode = unlockKind === "passcode";
      var old = byId("hw-unlock-overlay");
      // A failed unlock locks the identity again and the backend says so while the prompt waits
      // for the answer: the same prompt stays, so that answer is shown where the user looks.
      if (old && old.dataset.hash === (unlockHash || "") && old.dataset.kind === unlockKind) return old;
      if (old) old.remove();
      var overlay = el("div", "hw-unlock-overlay");
      overlay.id = "hw-unlock-overlay";
      overlay.dataset.hash = unlockHash || "";
      overlay.dataset.kind = unlockKind;
      overlay.style.display = "flex";
      var card = el("div", "hw-unlock-card");
      card.setAttribute("role", "dialog");
      card.setAttribute("aria-modal", "true");
      var icon = el("div", "hw-unlock-icon");
      icon.innerHTML = HW_BADGE_ICON;
      card.appendChild(icon);
      card.appendChild(el("div", "hw-unlock-title", passcode ? "Unlock your identity" : "Unlock your hardware key"));
      var who = el("div", "hw-unlock-identity");
      who.id = "hw-unlock-identity";
      card.appendChild(who);
      nameUnlockPrompt(who, unlockHash);
      card.appendChild(el("p", "hw-unlock-lead", passcode ? "Enter your PIN to continue." : "Enter your YubiKey PIN to continue. Keep the key plugged in."));
      var input = el("input", "modal-input hw-unlock-pin");
      input.id = "hw-unlock-pin";
      input.type = "password";
      input.placeholder = "PIN";
      input.autocomplete = "off";
      input.maxLength = passcode ? 128 : 8;
      if (!passcode) input.inputMode = "numeric";
      card.appendChild(input);
      var error = el("div", "hw-unlock-error");
      error.id = "hw-unlock-error";
      error.hidden = true;
      card.appendChild(error);
      var unlock = button("Unlock", "nr-btn nr-btn-primary hw-unlock-btn");
      unlock.id = "hw-unlock-btn";
      unlock.disabled = true;
      var reset = button("Reset security key", "nr-btn nr-btn-danger hw-unlock-reset");
      reset.id = "hw-unlock-reset";
      reset.hidden = true;
      var cancel = button("Use a different identity", "nr-btn hw-unlock-cancel");
      cancel.id = "hw-unlock-cancel";
      var forget = button("Remove this identity from this device", "nr-btn nr-btn-danger hw-unlock-forget");
      forget.id = "hw-unlock-forget";
      forget.hidden = true;
      [unlock, reset, cancel, forget].forEach(function (b) { card.appendChild(b); });
      overlay.appendChild(card);
      document.body.appendChild(overlay);

      var locked = false;
      function showError(text) {
        error.textContent = text;
        error.hidden = !text;
      }
      function valid() {
        return passcode ? softwarePinValid(input.value) : hardwarePinValid(input.value);
      }
      input.addEventListener("input", function () {
        unlock.disabled = locked || !valid();
      });
      input.addEventListener("keydown", function (event) {
        if (event.key !== "Enter") return;
        event.preventDefault();
        if (!unlock.disabled) unlock.click();
      });
      unlock.addEventListener("click", async function () {
        if (unlock.disabled || !valid()) return;
        unlock.disabled = true;
        unlock.textContent = "Unlocking\u2026";
        reset.hidden = true;
        showError("");
        var result;
        try {
          result = await CV.invoke("unlock_identity", { secret: input.value });
        } catch (failure) {
          unlock.disabled = !valid();
          unlock.textContent = "Unlock";
          showError(failureText(failure, "Unlock failed."));
          return;
        }
        if (result && typeof result === "object" && result.ok === true) {
          location.reload();
          return;
        }
        var outcome = identityUnlockFailure(result, unlockKind);
        input.value = "";
        unlock.textContent = "Unlock";
        locked = outcome.locked;
        unlock.disabled = true;
        if (locked) reset.hidden = false;
        showError(outcome.message);
      });
      reset.addEventListener("click", async function () {
        if (passcode) return;
        reset.disabled = true;
        reset.textContent = "Resetting...";
        var done = typeof window.resetHardwarePivWithConfirmation === "function" && await window.resetHardwarePivWithConfirmation({
          title: "Reset security key?",
          message: "This erases the Corvanta identity keys on this YubiKey and removes the local registration from this device. Use this only if you have a recovery phrase or are willing to create a new identity. Passkeys, FIDO sign-ins, OTP, and other non-PIV features are not affected.",
        });
        if (!done) {
          reset.disabled = false;
          reset.textContent = "Reset security key";
          return;
        }
        if (!unlockHash) return goHome();
        try {
          await CV.invoke("hw_remove", { hash: unlockHash });
        } catch (failure) {
          showError(failureText(failure, "Security key reset, but local identity removal failed."));
          return;
        }
        forgetLocal();
        goHome();
      });
      cancel.addEventListener("click", async function () {
        var list;
        try {
          list = await CV.invoke("api_list_identities");
        } catch (_) {
          location.reload();
          return;
        }
        var other = (Array.isArray(list) ? list : []).find(function (record) {
          return record && typeof record.hash === "string" && record.hash && record.hash !== unlockHash;
        });
        if (other) {
          try {
            await CV.invoke("switch_identity", { hash: other.hash });
          } catch (_) {}
          location.reload();
          return;
        }
        showError("This is your only identity on this device. You can remove the local registration and return to setup; the YubiKey itself will not be erased.");
        if (!passcode && unlockHash) forget.hidden = false;
      });
      forget.addEventListener("click", async function () {
        if (typeof window.cvConfirm !== "function") return;
        var sure = await window.cvConfirm({
          title: "Remove hardware identity?",
          message: "This removes the locked hardware identity from this device and returns to setup. It does not erase or reset the YubiKey; you can add it again later with the key's current PIN.",
          confirmText: "Remove from this device",
          danger: true,
        });
        if (!sure) return;
        forget.disabled = true;
        forget.textContent = "Removing...";
        try {
          await CV.invoke("hw_remove", { hash: unlockHash });
        } catch (failure) {
          forget.disabled = false;
          forget.textContent = "Remove this identity from this device";
          showError(failureText(failure, "Failed to remove the local hardware identity."));
          return;
        }
        forgetLocal();
        goHome();
      });
      focusSoon(input, 120);
      return overlay;
    };

    function wireKeyFlows() {
      var input = byId("identity-file-input");
      if (input) {
        input.addEventListener("change", function () {
          onImportFile(input.files && input.files[0]);
        });
        input.addEventListener("cancel", function () {
          resetPendingIdentityImport();
        });
      }
    }

    CV.listen("hardware_locked", function (payload) {
      var data = payload && typeof payload === "object" ? payload : {};
      // Unlocking opens the key afresh.
      keysOut.clear();
      showHwUnlock(data.hash, data.kind);
    });
    // The identity stays unlocked; what needs the key fails until it is back.
    CV.listen("hardware_key_removed", function (payload) {
      var hash = payload && typeof payload.hash === "string" ? payload.hash : "";
      if (hash) keysOut.add(hash);
      toast("Security key removed. Sending, announcing and calls fail until it is plugged back in.", "toast-red", 8000);
      renderAll();
    });
    CV.listen("hardware_key_returned", function (payload) {
      var hash = payload && typeof payload.hash === "string" ? payload.hash : "";
      if (!keysOut.delete(hash)) return;
      toast("Security key is back", "toast-green", 3000);
      renderAll();
    });
    if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", wireKeyFlows, { once: true });
    else wireKeyFlows();

    function idButton(label, className, id) {
      var element = button(label, className);
      if (id) element.id = id;
      return element;
    }

    function field(id, label, options) {
      var opts = options || {};
      var box = el("div", "hw-field" + (opts.boxClass ? " " + opts.boxClass : ""));
      if (opts.boxId) box.id = opts.boxId;
      var caption = el("label", "identity-field-label", label);
      caption.htmlFor = id;
      var input = el("input", "modal-input");
      input.id = id;
      input.type = opts.type || "text";
      input.maxLength = opts.max || 32;
      input.autocomplete = "off";
      if (opts.placeholder) input.placeholder = opts.placeholder;
      if (opts.numeric) input.inputMode = "numeric";
      box.appendChild(caption);
      box.appendChild(input);
      if (opts.hint) box.appendChild(el("div", "hw-field-hint", opts.hint));
      return box;
    }

    function pinField(id, label, placeholder, hint, boxId) {
      return field(id, label, { type: "password", max: 8, numeric: true, placeholder: placeholder, hint: hint, boxId: boxId });
    }

    var context = null;
    var generation = 0;

    // ---- The sheet and its steps ----

    function sheet() {
      return byId("hw-modal");
    }

    function build() {
      var root = sheet();
      if (!root) return;
      root.replaceChildren();
      root.appendChild(el("div", "bottom-sheet-handle"));
      var header = el("div", "bottom-sheet-header");
      var title = el("div", "bottom-sheet-title", "Hardware Key");
      title.id = "hw-modal-title";
      header.appendChild(title);
      var close = idButton("\u00d7", "sheet-close-btn", "hw-modal-close");
      close.setAttribute("aria-label", "Close");
      close.addEventListener("click", closeWizard);
      header.appendChild(close);
      root.appendChild(header);
      var body = el("div", "bottom-sheet-body");
      [detectStep(), modeStep(), pinStep(), workingStep(), mnemonicStep(), importStep()].forEach(function (step) {
        step.hidden = true;
        body.appendChild(step);
      });
      root.appendChild(body);
    }

    function step(id) {
      var element = el("div", "hw-step");
      element.id = id;
      return element;
    }

    function backButton(id, handler) {
      var back = idButton("Back", "nr-btn hw-back-btn", id);
      back.addEventListener("click", handler);
      return back;
    }

    function backToChoice() {
      var fromSetup = context ? context.fromSetup : false;
      closeWizard();
      later(function () {
        openHardwareWizard({ fromSetup: fromSetup });
      }, 0);
    }

    function detectStep() {
      var root = step("hw-step-detect");
      var panel = el("div", "hw-detect-panel");
      panel.id = "hw-detect-panel";
      var text = el("div", "hw-detect-text", "Looking for a security key\u2026");
      text.id = "hw-detect-text";
      panel.appendChild(text);
      root.appendChild(panel);
      var retry = idButton("Retry", "nr-btn", "hw-detect-retry-btn");
      retry.hidden = true;
      retry.addEventListener("click", detect);
      var actions = el("div", "hw-actions");
      actions.appendChild(backButton("hw-detect-back-btn", backToChoice));
      actions.appendChild(retry);
      root.appendChild(actions);
      return root;
    }

    function modeCard(id, title, note, subtitle, text) {
      var card = idButton("", "hw-mode-card", id);
      var head = el("div", "hw-mode-title", title);
      if (note) head.appendChild(el("span", "hw-mode-note", " " + note));
      card.appendChild(head);
      card.appendChild(el("div", "hw-mode-subtitle", subtitle));
      var body = el("div", "hw-mode-text");
      text.forEach(function (part) {
        body.appendChild(part.bold ? el("strong", "", part.text) : document.createTextNode(part.text));
      });
      card.appendChild(body);
      return card;
    }

    function modeStep() {
      var root = step("hw-step-mode");
      var device = el("div", "hw-device-card");
      device.id = "hw-mode-device";
      root.appendChild(device);
      root.appendChild(el("p", "hw-lead", "How should this identity be backed up?"));
      var recoverable = modeCard("hw-mode-recoverable", "Recoverable", "(Recommended)", "12-word recovery phrase", [
        { text: "A 12-word phrase lets you restore this identity if the key is lost. The phrase is a second secret \u2014 it is " },
        { text: "not", bold: true },
        { text: " protected by your PIN, and the keys briefly exist in this device's memory during setup." },
      ]);
      var hardwareOnly = modeCard("hw-mode-hardware-only", "Hardware-only", "", "No backup", [
        { text: "Keys are generated on the device and never leave it. There is no phrase to lose \u2014 but if the key is lost or reset, this identity is gone forever." },
      ]);
      recoverable.addEventListener("click", function () {
        chooseMode("recoverable");
      });
      hardwareOnly.addEventListener("click", async function () {
        var ticket = generation;
        var sure = typeof window.cvConfirm === "function" && await window.cvConfirm({
          title: "Are you sure?",
          message: "If you do not back up this identity, you will be unable to recover or use it without your YubiKey.",
          confirmText: "Continue without backup",
          danger: true,
        });
        if (sure && ticket === generation) chooseMode("hardware-only");
      });
      root.appendChild(recoverable);
      root.appendChild(hardwareOnly);
      var actions = el("div", "hw-actions");
      actions.appendChild(backButton("hw-mode-back-btn", backToChoice));
      root.appendChild(actions);
      return root;
    }

    function pinStep() {
      var root = step("hw-step-pin");
      root.appendChild(el("p", "hw-lead", "Set a PIN to protect this key. Use a factory-fresh or freshly reset security key."));
      root.appendChild(field("hw-pin-nickname", "Display name", { max: 32 }));
      root.appendChild(pinField("hw-pin", "PIN", "Choose a PIN", "6\u20138 characters"));
      root.appendChild(pinField("hw-pin-confirm", "Confirm PIN", "Re-enter PIN"));
      var error = el("div", "identity-modal-error hw-pin-error");
      error.id = "hw-pin-error";
      error.hidden = true;
      root.appendChild(error);
      var go = idButton("Continue", "nr-btn nr-btn-primary", "hw-pin-continue-btn");
      go.disabled = true;
      var actions = el("div", "hw-actions");
      actions.appendChild(backButton("hw-pin-back-btn", function () { show("hw-step-mode", "Backup Mode"); }));
      actions.appendChild(go);
      root.appendChild(actions);
      return root;
    }

    function workingStep() {
      var root = step("hw-step-working");
      root.appendChild(el("div", "setup-spinner hw-spinner"));
      var text = el("div", "hw-working-text", "Provisioning your security key\u2026");
      text.id = "hw-working-text";
      root.appendChild(text);
      root.appendChild(el("div", "hw-working-hint", "Touch the key if it blinks."));
      return root;
    }

    function mnemonicStep() {
      var root = step("hw-step-mnemonic");
      root.appendChild(el("p", "hw-lead", "Write down these 12 words in order and store them somewhere safe. This is the only time they will be shown \u2014 Corvanta does not store them."));
      var shell = el("div", "hw-mnemonic-shell recovery-backup-shell");
      shell.id = "hw-mnemonic-shell";
      var grid = el("div", "hw-mnemonic-grid recovery-backup-grid");
      grid.id = "hw-mnemonic-grid";
      var cover = idButton(revealPhraseLabel(), "hw-mnemonic-cover recovery-backup-cover", "hw-mnemonic-cover");
      cover.addEventListener("click", function () {
        cover.hidden = true;
        shell.classList.add("revealed");
      });
      shell.appendChild(grid);
      shell.appendChild(cover);
      root.appendChild(shell);
      var copy = idButton("Copy phrase", "nr-btn", "hw-mnemonic-copy-btn");
      copy.addEventListener("click", function () {
        if (!context || !context.mnemonic) return;
        CV.copyText(context.mnemonic).then(function (copied) {
          if (copied) call("showCopyConfirmationToast", "Recovery phrase");
        });
      });
      root.appendChild(copy);
      var label = el("label", "hw-mnemonic-confirm-label");
      var box = el("input", "");
      box.type = "checkbox";
      box.id = "hw-mnemonic-confirm";
      label.appendChild(box);
      label.appendChild(el("span", "", " I have written down my 12-word phrase and stored it safely."));
      root.appendChild(label);
      var go = idButton("Continue", "nr-btn nr-btn-primary", "hw-mnemonic-continue-btn");
      go.disabled = true;
      box.addEventListener("change", function () {
        go.disabled = !box.checked;
      });
      go.addEventListener("click", function () {
        if (!go.disabled && context) finish(context.result);
      });
      root.appendChild(go);
      return root;
    }

    function importStep() {
      var root = step("hw-step-import");
      var device = el("div", "hw-device-card");
      device.id = "hw-import-device";
      root.appendChild(device);
      var lead = el("p", "hw-lead");
      lead.id = "hw-import-lead";
      root.appendChild(lead);
      root.appendChild(field("hw-import-nickname", "Display name", { max: 32 }));
      root.appendChild(pinField("hw-import-pin", "Current YubiKey PIN", "Current PIN", "6\u20138 characters", "hw-import-pin-field"));
      var error = el("div", "identity-modal-error");
      error.id = "hw-import-error";
      error.hidden = true;
      root.appendChild(error);
      var go = idButton("Add Hardware Identity", "nr-btn nr-btn-primary", "hw-import-btn");
      var actions = el("div", "hw-actions");
      actions.appendChild(backButton("hw-import-back-btn", backToChoice));
      actions.appendChild(go);
      root.appendChild(actions);
      return root;
    }

    function show(id, title) {
      if (!context) return;
      context.step = id;
      var heading = byId("hw-modal-title");
      if (heading) heading.textContent = title;
      ["hw-step-detect", "hw-step-mode", "hw-step-pin", "hw-step-working", "hw-step-mnemonic", "hw-step-import"].forEach(function (name) {
        var element = byId(name);
        if (element) element.hidden = name !== id;
      });
    }

    function working(text) {
      var line = byId("hw-working-text");
      if (line) line.textContent = text;
      show("hw-step-working", "Working");
    }

    function setError(id, text) {
      var line = byId(id);
      if (!line) return;
      line.textContent = text || "";
      line.hidden = !text;
    }

    function deviceCard(target) {
      if (!target || !context) return;
      var device = context.device || {};
      var parts = [_identityText(device.device_type) || "Security key"];
      if (device.serial !== undefined && device.serial !== null && device.serial !== "") parts.push("Serial " + device.serial);
      if (device.firmware !== undefined && device.firmware !== null && device.firmware !== "") parts.push("Firmware " + device.firmware);
      target.replaceChildren();
      var icon = el("span", "hw-device-icon");
      icon.innerHTML = HW_BADGE_ICON;
      target.appendChild(icon);
      target.appendChild(el("span", "hw-device-text", parts.join("  \u00b7  ")));
    }

    // ---- Opening, detection, closing ----

    openHardwareWizard = async function (options) {
      var fromSetup = !!(options && options.fromSetup);
      if (typeof window.cvChoice !== "function") return;
      var fresh = { fromSetup: fromSetup, afterDetect: null, device: null, existing: null, mode: null, pin: null, currentPin: null,
        nickname: "", mnemonic: null, force: false, result: null, step: null };
      var choice = await window.cvChoice({
        title: "Hardware Key",
        message: "Use a YubiKey 5+ security key as your identity. The private key is generated on the device and never leaves it.",
        choices: [
          { label: "Set up a new key", value: "provision", hint: "Provision a factory-fresh or reset security key." },
          { label: "Use an existing key", value: "import", hint: "Register a key that is already provisioned." },
        ],
      });
      if (choice !== "provision" && choice !== "import") return;
      generation++;
      context = fresh;
      context.afterDetect = choice;
      build();
      show("hw-step-detect", "Hardware Key");
      CV.ui.openExistingSheet("hw-modal", "hw-modal-overlay");
      detect();
    };

    function closeWizard() {
      generation++;
      if (context) {
        context.pin = null;
        context.mnemonic = null;
      }
      var grid = byId("hw-mnemonic-grid");
      if (grid) grid.replaceChildren();
      ["hw-pin", "hw-pin-confirm", "hw-import-pin"].forEach(function (id) {
        var input = byId(id);
        if (input) input.value = "";
      });
      CV.ui.closeExistingSheet("hw-modal", "hw-modal-overlay");
      context = null;
    }

    async function detect() {
      if (!context) return;
      var ticket = generation;
      var panel = byId("hw-detect-panel");
      var retry = byId("hw-detect-retry-btn");
      if (panel) panel.classList.remove("hw-detect-error");
      setText("hw-detect-text", "Looking for a security key\u2026");
      if (retry) retry.hidden = true;
      var failure = null;
      var result;
      try {
        result = await CV.invoke("hw_detect");
        if (!result || typeof result !== "object" || result.detected === false || result.firmware_ok === false) {
          failure = (result && typeof result === "object" && _identityText(result.error)) || HW_DETECT_ERROR_COPY;
        }
      } catch (error) {
        failure = failureText(error, HW_DETECT_ERROR_COPY);
      }
      if (ticket !== generation || !context) return;
      if (failure) {
        if (panel) panel.classList.add("hw-detect-error");
        setText("hw-detect-text", failure);
        if (retry) retry.hidden = false;
        return;
      }
      context.device = result;
      context.existing = result.existing && typeof result.existing === "object" ? result.existing : null;
      if (context.afterDetect === "import") showImport();
      else showMode();
    }

    function setText(id, text) {
      var element = byId(id);
      if (element) element.textContent = text;
    }

    function showMode() {
      deviceCard(byId("hw-mode-device"));
      show("hw-step-mode", "Backup Mode");
    }

    // ---- Provisioning ----

    async function chooseMode(mode) {
      if (!context) return;
      context.mode = mode;
      var ticket = generation;
      if (context.existing && !context.force) {
        var existing = context.existing;
        var message = existing.on_card_only === true
          ? "This YubiKey already contains keys in the Corvanta PIV identity slots. Resetting the security key permanently erases those keys. Only continue if you have a backup or are certain they are not needed. Passkeys, FIDO sign-ins, OTP, and other non-PIV features are not affected."
          : "This YubiKey already holds \"" + (_identityText(existing.nickname) || "an existing identity") +
            "\". Resetting the security key permanently erases its Corvanta keys \u2014 this cannot be undone unless you saved its 12-word recovery phrase. Passkeys, FIDO sign-ins, OTP, and other non-PIV features are not affected.";
        var reset = await resetHardwarePivWithConfirmation({
          title: "Reset this security key?",
          message: message,
          beforeReset: function () { working("Resetting your security key\u2026"); },
        });
        if (ticket !== generation || !context) return;
        if (!reset) return showMode();
        context.existing = null;
        context.currentPin = null;
        context.force = false;
      }
      showPin();
    }

    // The step's first field takes the focus once the step shows, unless the person is already
    // typing in one of its fields: keys typed at once stay where they went.
    function focusUnlessTyping(field) {
      if (!field) return;
      later(function () {
        var typing = document.activeElement;
        if (typing && typing !== field && /^(INPUT|TEXTAREA)$/.test(typing.tagName) && field.form === typing.form &&
            field.closest(".hw-step") === typing.closest(".hw-step")) return;
        if (!isMobile() && field.isConnected) field.focus();
      }, 120);
    }

    function showPin(error) {
      if (!context) return;
      var name = byId("hw-pin-nickname");
      if (name) name.value = context.nickname || "";
      setError("hw-pin-error", error || "");
      updatePinButton();
      show("hw-step-pin", "Choose a PIN");
      focusUnlessTyping(name);
    }

    function updatePinButton() {
      var pin = (byId("hw-pin") || {}).value || "";
      var again = (byId("hw-pin-confirm") || {}).value || "";
      var go = byId("hw-pin-continue-btn");
      if (go) go.disabled = !(hardwarePinValid(pin) && pin === again);
    }

    function pinContinue() {
      if (!context) return;
      var pin = (byId("hw-pin") || {}).value || "";
      var again = (byId("hw-pin-confirm") || {}).value || "";
      if (!hardwarePinValid(pin)) return setError("hw-pin-error", "PIN must be 6\u20138 characters.");
      if (pin !== again) return setError("hw-pin-error", "PINs don't match.");
      context.pin = pin;
      context.currentPin = null;
      context.nickname = ((byId("hw-pin-nickname") || {}).value || "").trim();
      provision();
    }

    async function provision() {
      if (!context) return;
      var ticket = generation;
      working("Provisioning your security key\u2026");
      var command = context.mode === "hardware-only" ? "hw_provision_hardware_only" : "hw_provision_recoverable";
      var result;
      try {
        result = await CV.invoke(command, { pin: context.pin, currentPin: null, nickname: context.nickname, force: false });
      } catch (error) {
        if (ticket !== generation || !context) return;
        return provisionFailed(failureText(error, "Provisioning failed"));
      }
      if (ticket !== generation || !context) return;
      context.result = result && typeof result === "object" ? result : {};
      if (context.mode === "hardware-only") return finish(context.result);
      showMnemonic(_identityText(context.result.mnemonic));
    }

    async function provisionFailed(text) {
      var kind = hardwareFailureKind(text);
      if (!kind) {
        toast(text, "toast-red", 5000);
        return showPin(text);
      }
      showPin(text);
      var ticket = generation;
      var reset = await resetHardwarePivWithConfirmation(kind === "locked"
        ? {
          title: "Reset security key?",
          message: "The YubiKey PIN is locked. Corvanta can reset the key\u2019s PIV application and continue setup. This erases any Corvanta identity currently on this YubiKey, but does not affect passkeys, FIDO sign-ins, OTP, or other non-PIV features.",
          beforeReset: function () { working("Resetting your security key\u2026"); },
        }
        : {
          title: "Reset this security key?",
          message: "This YubiKey is already initialized, so Corvanta cannot set it up as a new identity until the PIV application is reset. Resetting erases any Corvanta identity keys on this YubiKey, but does not affect passkeys, FIDO sign-ins, OTP, or other non-PIV features.",
          beforeReset: function () { working("Resetting your security key\u2026"); },
        });
      if (ticket !== generation || !context) return;
      if (!reset) return showPin(text);
      context.currentPin = null;
      if (kind === "not-default") {
        context.existing = null;
        context.force = false;
      }
      provision();
    }

    function showMnemonic(phrase) {
      if (!context) return;
      context.mnemonic = phrase;
      var grid = byId("hw-mnemonic-grid");
      if (grid) grid.innerHTML = renderRecoveryPhraseGrid(recoveryPhraseWords(phrase));
      var cover = byId("hw-mnemonic-cover");
      if (cover) cover.hidden = false;
      var shell = byId("hw-mnemonic-shell");
      if (shell) shell.classList.remove("revealed");
      var box = byId("hw-mnemonic-confirm");
      if (box) box.checked = false;
      var go = byId("hw-mnemonic-continue-btn");
      if (go) go.disabled = true;
      show("hw-step-mnemonic", "Recovery Phrase");
    }

    // ---- Registering an existing key ----

    function showImport() {
      if (!context) return;
      deviceCard(byId("hw-import-device"));
      setError("hw-import-error", "");
      var name = byId("hw-import-nickname");
      if (name) name.value = "";
      setText("hw-import-lead", context.fromSetup
        ? "This security key is already provisioned. Enter its current YubiKey PIN to register and unlock it on this device. This does not change the key PIN."
        : "This security key is already provisioned. Register it on this device.");
      var pinBox = byId("hw-import-pin-field");
      if (pinBox) pinBox.hidden = !context.fromSetup;
      var pin = byId("hw-import-pin");
      if (pin) pin.value = "";
      var go = byId("hw-import-btn");
      if (go) go.disabled = context.fromSetup;
      show("hw-step-import", "Use Existing Key");
      focusUnlessTyping(name);
    }

    async function importExisting() {
      if (!context) return;
      if (context.fromSetup) {
        var pin = (byId("hw-import-pin") || {}).value || "";
        if (!hardwarePinValid(pin)) return setError("hw-import-error", "Enter the current YubiKey PIN to finish setup.");
        context.pin = pin;
      }
      var nickname = ((byId("hw-import-nickname") || {}).value || "").trim();
      var ticket = generation;
      working("Registering your security key\u2026");
      var result;
      try {
        result = await CV.invoke("hw_import_existing", { nickname: nickname });
      } catch (error) {
        if (ticket !== generation || !context) return;
        toast(failureText(error, "Failed to register key"), "toast-red", 5000);
        return showImport();
      }
      if (ticket !== generation || !context) return;
      finish(result && typeof result === "object" ? result : {});
    }

    // ---- Finishing ----

    async function finish(result) {
      if (!context) return;
      var fromSetup = context.fromSetup;
      // Set on this key seconds ago (provisioning) or checked on it (import from setup).
      var pin = context.pin || null;
      closeWizard();
      var hash = result && typeof result.hash === "string" ? result.hash : "";
      if (fromSetup && pin && hash) return call("completeSetupAfterHardwareIdentity", result, pin);
      if (fromSetup && pin) {
        try {
          await CV.invoke("hw_stage_unlock", { pin: pin });
        } catch (error) {
          CV.diag("warn", "[hardware] could not stage first-run unlock PIN:", error);
        }
        return call("completeSetupAfterIdentityImport", result);
      }
      if (fromSetup) return call("completeSetupAfterIdentityImport", result);
      toast("Hardware identity added", "toast-green", 3000);
      await loadIdentities();
      if (!hash) return;
      if (!pin) return switchToIdentity(hash);
      // The PIN just set unlocks the new identity: no second prompt for it.
      var answer = null;
      try {
        answer = await CV.invoke("hw_activate_and_unlock", { hash: hash, pin: pin });
      } catch (error) {
        CV.diag("warn", "[hardware] could not unlock the new identity with its PIN:", error);
      }
      pin = null;
      if (answer && typeof answer === "object" && answer.ok === true) return location.reload();
      switchToIdentity(hash);
    }

    // ---- Key reset, PIN change, removal ----

    resetHardwarePivWithConfirmation = async function (options) {
      var opts = options || {};
      if (typeof window.cvConfirm !== "function") return false;
      var sure = await window.cvConfirm({
        title: opts.title || "Reset security key?",
        message: opts.message || "Corvanta can reset the YubiKey PIV application and then continue. This erases the Corvanta identity keys on this YubiKey, but does not affect passkeys, FIDO sign-ins, OTP, or other non-PIV YubiKey features.",
        confirmText: opts.confirmText || "Reset security key",
        danger: true,
      });
      if (!sure) return false;
      if (typeof opts.beforeReset === "function") opts.beforeReset();
      try {
        await CV.invoke("hw_reset_piv");
        return true;
      } catch (error) {
        toast(failureText(error, "Failed to reset security key"), "toast-red", 7000);
        return false;
      }
    };

    openHardwareChangePinModal = function (record) {
      if (isMobile() || !record) return;
      var hash = _identityText(record.hash);
      var body =
        '<label class="identity-field-label" for="hw-change-current">Current PIN</label>' +
        '<input type="password" class="modal-input" id="hw-change-current" maxlength="8" inputmode="numeric" autocomplete="off">' +
        '<label class="identity-field-label" for="hw-change-new">New PIN</label>' +
        '<input type="password" class="modal-input" id="hw-change-new" maxlength="8" inputmode="numeric" placeholder="6-8 characters" autocomplete="off">' +
        '<label class="identity-field-label" for="hw-change-confirm">Confirm PIN</label>' +
        '<input type="password" class="modal-input" id="hw-change-confirm" maxlength="8" inputmode="numeric" autocomplete="off">' +
        '<p class="identity-modal-note">This changes the YubiKey PIV PIN for ' + escapeHtml(identityDisplayName(record)) + ". Keep the key plugged in until it completes.</p>" +
        '<div class="identity-modal-error" id="hw-change-error" hidden></div>';
      showIdentityModal("Change PIN", body, async function () {
        var current = (byId("hw-change-current") || {}).value || "";
        var pin = (byId("hw-change-new") || {}).value || "";
        var again = (byId("hw-change-confirm") || {}).value || "";
        if (!hardwarePinValid(current)) return identityModalError("hw-change-error", "Current PIN must be 6-8 characters.");
        if (!hardwarePinValid(pin)) return identityModalError("hw-change-error", "New PIN must be 6-8 characters.");
        if (pin !== again) return identityModalError("hw-change-error", "PINs don't match.");
        try {
          var answer = await CV.invoke("hw_change_pin", { hash: hash, currentPin: current, newPin: pin });
          if (answer && typeof answer === "object" && answer.ok === false) throw new Error(_identityText(answer.error));
        } catch (error) {
          identityModalError("hw-change-error", identityPinError(failureText(error, "Could not change PIN")));
          return;
        }
        closeIdentityModal();
        toast("PIN changed", "toast-green", 3000);
      });
      relabelIdentityModalConfirm("Change");
    };

    removeHardwareIdentity = async function (record) {
      if (!record || typeof window.cvConfirm !== "function") return;
      var hash = _identityText(record.hash);
      var sure = await window.cvConfirm({
        title: "Remove Hardware Identity",
        message: "This removes the hardware identity \"" + identityDisplayName(record) +
          "\" from this device only. The security key itself is not modified \u2014 its keys stay on the device, and you can add it again later.",
        confirmText: "Remove",
        danger: true,
      });
      if (!sure) return;
      try {
        if (record === activeIdentity()) {
          var next = identityList.find(function (other) { return other && other.hash && other.hash !== hash; });
          if (next) {
            await CV.invoke("api_activate_identity", { hashHex: next.hash });
            activeIdentityHash = next.hash;
          }
        }
        await CV.invoke("hw_remove", { hash: hash });
      } catch (error) {
        toast(failureText(error, "Failed to remove identity"), "toast-red", 3000);
        return;
      }
      toast("Hardware identity removed", "toast-green", 3000);
      selectedIdentityHash = null;
      loadIdentities();
    };

    function wireWizard() {
      var root = sheet();
      if (!root) return;
      // The steps are built at each opening; their inputs are reached through the sheet.
      root.addEventListener("input", function (event) {
        var id = event.target && event.target.id;
        if (id === "hw-pin" || id === "hw-pin-confirm") updatePinButton();
        if (id === "hw-import-pin") {
          var go = byId("hw-import-btn");
          if (go && context && context.fromSetup) go.disabled = !hardwarePinValid(event.target.value);
        }
      });
      root.addEventListener("click", function (event) {
        var target = event.target && event.target.closest ? event.target.closest("button") : null;
        if (!target) return;
        if (target.id === "hw-pin-continue-btn" && !target.disabled) pinContinue();
        if (target.id === "hw-import-btn" && !target.disabled) importExisting();
      });
      root.addEventListener("keydown", function (event) {
        if (event.key !== "Enter") return;
        var id = event.target && event.target.id;
        if (id === "hw-pin-confirm") {
          event.preventDefault();
          var go = byId("hw-pin-continue-btn");
          if (go && !go.disabled) pinContinue();
        } else if (id === "hw-import-nickname") {
          event.preventDefault();
          importExisting();
        } else if (id === "hw-import-pin") {
          event.preventDefault();
          var add = byId("hw-import-btn");
          if (add && !add.disabled) importExisting();
        }
      });
      document.addEventListener("keydown", function (event) {
        if (event.key === "Escape" && context && root.classList.contains("open")) closeWizard();
      });
      // The overlay's click and the swipe close it.
      call("initSheetSwipeDismiss", "hw-modal", "hw-modal-overlay", closeWizard);
    }

    if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", wireWizard, { once: true });
    else wireWizard();

    CV.listen("identity_switching", onIdentitySwitching);
    CV.listen("identity_switched", onIdentitySwitched);
    if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", wire, { once: true });
    else wire();
  })();
}

if (typeof module !== "undefined" && module.exports) {
  module.exports = {
    identityAvatar: identityAvatar,
    identityAvatarImage: identityAvatarImage,
    identityAvatarCells: identityAvatarCells,
    _avatarCache: _avatarCache,
    identityDisplayName: identityDisplayName,
    identityOriginalOrder: identityOriginalOrder,
    originalIdentity: originalIdentity,
    firstActiveIdentity: firstActiveIdentity,
    identityPinError: identityPinError,
    identityDeleteBlock: identityDeleteBlock,
    recoveryPhraseWords: recoveryPhraseWords,
    hardwarePinValid: hardwarePinValid,
    softwarePinValid: softwarePinValid,
    hardwareFailureKind: hardwareFailureKind,
    identityUnlockFailure: identityUnlockFailure,
    identityExportFileName: identityExportFileName,
    identityImportMismatch: identityImportMismatch,
  };
}
