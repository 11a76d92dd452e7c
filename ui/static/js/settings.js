// The active identity outside the identity view: the header pill, the sidebar block, the narrow
// header and the profile status with its editor, and the Identity rows of the Settings view.
// Names and statuses are the user's or an imported file's text: they reach the page as text only.
"use strict";

var PROFILE_STATUS_MAX_BYTES = 50;
var _profileStatus = "";

function _utf8Length(codePoint) {
  if (codePoint < 0x80) return 1;
  if (codePoint < 0x800) return 2;
  if (codePoint < 0x10000) return 3;
  return 4;
}

function profileStatusByteLength(text) {
  var total = 0;
  for (var ch of String(text === undefined || text === null ? "" : text)) total += _utf8Length(ch.codePointAt(0));
  return total;
}

// Whole characters from the start while they fit: a 4-byte emoji that would cross the limit is
// dropped, never cut.
function trimProfileStatusToByteLimit(text, limit) {
  var value = String(text === undefined || text === null ? "" : text);
  var max = limit === undefined || limit === null ? PROFILE_STATUS_MAX_BYTES : Number(limit);
  if (profileStatusByteLength(value) <= max) return value;
  var kept = "";
  var total = 0;
  for (var ch of value) {
    var size = _utf8Length(ch.codePointAt(0));
    if (total + size > max) break;
    total += size;
    kept += ch;
  }
  return kept;
}

// The status a payload carries, or null when it names none.
function profileStatusFromPayload(payload) {
  if (!payload || typeof payload !== "object") return null;
  var has = function (key) {
    return Object.prototype.hasOwnProperty.call(payload, key);
  };
  var value;
  if (has("status")) value = payload.status;
  else if (has("profile_status")) value = payload.profile_status;
  else return null;
  return value === undefined || value === null ? "" : String(value);
}

function _ownIdentityRecord() {
  var record = typeof window !== "undefined" ? window.lxmfIdentity : undefined;
  return record && typeof record === "object" ? record : null;
}

function _activeIdentityRecord() {
  if (typeof activeIdentity === "function") {
    var active = activeIdentity();
    if (active) return active;
  }
  return null;
}

function resolveActiveProfileStatus(explicit) {
  if (typeof explicit === "string") return trimProfileStatusToByteLimit(explicit);
  var active = _activeIdentityRecord();
  var fromActive = profileStatusFromPayload(active);
  if (fromActive !== null) return trimProfileStatusToByteLimit(fromActive);
  var fromOwn = profileStatusFromPayload(_ownIdentityRecord());
  if (fromOwn !== null) return trimProfileStatusToByteLimit(fromOwn);
  return trimProfileStatusToByteLimit(_profileStatus);
}

// The name the header shows: the given one, else the stored one, else the fallback.
function headerDisplayName(displayName, storedName, fallback) {
  var given = displayName === undefined || displayName === null ? "" : String(displayName).trim();
  if (given) return given;
  var stored = storedName === undefined || storedName === null ? "" : String(storedName).trim();
  return stored || fallback;
}

var setActiveProfileStatus, renderActiveProfileStatus, syncActiveProfileStatusFromPayload, openIdentityStatusEditor, saveIdentityStatus,
  clearActiveIdentityStatus, updateHeaderIdentity, syncSettingsIdentityActions, syncSettingsIdentityStatus;

if (typeof window !== "undefined" && typeof document !== "undefined") {
  (function () {
    function byId(id) {
      return document.getElementById(id);
    }

    var call = callPageFunction;

    function toast(message, cls, duration) {
      call("showToast", message, cls, duration);
    }

    function storageGet(key) {
      try {
        return window.localStorage.getItem(key) || "";
      } catch (_) {
        return "";
      }
    }

    function storageSet(key, value) {
      try {
        window.localStorage.setItem(key, String(value));
      } catch (_) {}
    }

    function statusElement(id, parent, before) {
      var element = byId(id);
      if (element || !parent) return element;
      element = document.createElement("span");
      element.id = id;
      element.className = "profile-status " + id;
      parent.insertBefore(element, before && before.parentNode === parent ? before : null);
      return element;
    }

    function showStatus(element, status) {
      if (!element) return;
      element.textContent = status || "Set a status";
      element.classList.toggle("profile-status-empty", !status);
      element.title = status ? "Edit status" : "Set a status";
    }

    renderActiveProfileStatus = function (status) {
      var value = trimProfileStatusToByteLimit(status);
      showStatus(statusElement("header-mobile-status", byId("header-mobile-identity")), value);
      var sidebarHash = byId("sidebar-identity-hash");
      showStatus(statusElement("sidebar-identity-status", sidebarHash ? sidebarHash.parentNode : null, sidebarHash), value);
      var ownHash = byId("lxmf-own-hash");
      showStatus(statusElement("msg-profile-status", ownHash ? ownHash.parentNode : null, ownHash), value);
      wireEditorTriggers();
      syncSettingsIdentityStatus();
    };

    setActiveProfileStatus = function (status) {
      var value = trimProfileStatusToByteLimit(status);
      _profileStatus = value;
      renderActiveProfileStatus(value);
      var active = _activeIdentityRecord();
      if (active) active.status = value;
      var own = _ownIdentityRecord();
      if (own) own.status = value;
    };

    syncActiveProfileStatusFromPayload = function (payload) {
      var status = profileStatusFromPayload(payload);
      if (status === null) renderActiveProfileStatus(_profileStatus);
      else setActiveProfileStatus(status);
    };

    function onActivate(element, handler) {
      if (!element || element.dataset.statusEditorBound === "1") return;
      element.dataset.statusEditorBound = "1";
      element.addEventListener("click", function (event) {
        event.stopPropagation();
        handler(event);
      });
      element.addEventListener("keydown", function (event) {
        if (event.key !== "Enter" && event.key !== " ") return;
        event.preventDefault();
        event.stopPropagation();
        handler(event);
      });
    }

    function wireEditorTriggers() {
      ["msg-profile-name", "msg-profile-status", "sidebar-identity-status"].forEach(function (id) {
        var element = byId(id);
        if (element && element.tabIndex < 0) element.tabIndex = 0;
        onActivate(element, function () {
          openIdentityStatusEditor();
        });
      });
    }

    // ---- The editor ----

    saveIdentityStatus = function (status) {
      return CV.invoke("set_identity_status", { status: status });
    };

    openIdentityStatusEditor = function () {
      if (!CV.sheetShell) return;
      var shell = CV.sheetShell.create({ sheetClass: "bottom-sheet status-editor-sheet" });
      var sheet = shell.sheet;
      sheet.setAttribute("role", "dialog");
      sheet.setAttribute("aria-modal", "true");
      sheet.setAttribute("aria-label", "Status");
      var handle = document.createElement("div");
      handle.className = "bottom-sheet-handle";
      var body = document.createElement("div");
      body.className = "bottom-sheet-body";
      var label = document.createElement("label");
      label.className = "status-editor-label";
      label.textContent = "Status";
      var area = document.createElement("textarea");
      area.className = "modal-input status-editor-input";
      area.id = "status-editor-input";
      area.rows = 3;
      area.placeholder = "Set a status";
      area.value = resolveActiveProfileStatus();
      label.htmlFor = area.id;
      var counter = document.createElement("div");
      counter.className = "status-editor-counter";
      body.appendChild(label);
      body.appendChild(area);
      body.appendChild(counter);
      var footer = document.createElement("div");
      footer.className = "bottom-sheet-footer";
      var cancel = document.createElement("button");
      cancel.type = "button";
      cancel.className = "nr-btn";
      cancel.textContent = "Cancel";
      var save = document.createElement("button");
      save.type = "button";
      save.className = "nr-btn nr-btn-primary";
      save.textContent = "Save";
      footer.appendChild(cancel);
      footer.appendChild(save);
      sheet.appendChild(handle);
      sheet.appendChild(body);
      sheet.appendChild(footer);

      function count() {
        var bytes = profileStatusByteLength(area.value);
        counter.textContent = bytes + "/" + PROFILE_STATUS_MAX_BYTES;
        counter.classList.toggle("at-limit", bytes >= PROFILE_STATUS_MAX_BYTES);
      }
      area.addEventListener("input", function () {
        var cut = trimProfileStatusToByteLimit(area.value);
        if (cut !== area.value) area.value = cut;
        count();
      });
      count();

      var closed = false;
      var drag = null;
      function close() {
        if (closed) return;
        closed = true;
        document.removeEventListener("keydown", onKey, true);
        if (drag) drag.detach();
        CV.sheetShell.dismiss(shell);
      }
      async function submit() {
        if (save.disabled) return;
        var text = trimProfileStatusToByteLimit(area.value.trim());
        area.value = text;
        count();
        save.disabled = true;
        cancel.disabled = true;
        save.textContent = "Saving...";
        try {
          var answer = await saveIdentityStatus(text);
          var answered = profileStatusFromPayload(answer);
          setActiveProfileStatus(answered === null ? text : answered);
          close();
          toast("Status saved", "toast-green", 2500);
          call("loadIdentities");
        } catch (error) {
          save.disabled = false;
          cancel.disabled = false;
          save.textContent = "Save";
          toast((error && error.message) || "Failed to save status", "toast-red", 3000);
        }
      }
      function onKey(event) {
        if (closed) return;
        if (event.key === "Escape") {
          event.preventDefault();
          event.stopPropagation();
          close();
        } else if (event.key === "Enter" && (event.ctrlKey || event.metaKey)) {
          event.preventDefault();
          if (!save.disabled) submit();
        } else if (event.key === "Tab") {
          CV.wrapTabFocus(sheet, event, "textarea, button");
        }
      }
      cancel.addEventListener("click", close);
      save.addEventListener("click", submit);
      shell.overlay.addEventListener("click", function (event) {
        if (event.target === shell.overlay) close();
      });
      if (CV.gestures && typeof CV.gestures.attachDragDismiss === "function") {
        drag = CV.gestures.attachDragDismiss(sheet, {
          skipIf: function (event) {
            return !!(event.target && event.target.closest && event.target.closest("button, textarea"));
          },
          onCommit: close,
        });
      }
      document.addEventListener("keydown", onKey, true);
      CV.sheetShell.present(shell);
      if (!isMobile()) {
        try {
          area.focus({ preventScroll: true });
          area.select();
        } catch (_) {}
      }
      return { sheet: sheet, close: close };
    };

    clearActiveIdentityStatus = async function () {
      var clear = byId("settings-status-clear-btn");
      var edit = byId("settings-status-edit-btn");
      if (!activeRecord() || (clear && clear.disabled)) return;
      if (clear) clear.disabled = true;
      if (edit) edit.disabled = true;
      try {
        var answer = await saveIdentityStatus("");
        var answered = profileStatusFromPayload(answer);
        setActiveProfileStatus(answered === null ? "" : answered);
        toast("Status cleared", "toast-green", 2500);
        call("loadIdentities");
      } catch (error) {
        toast((error && error.message) || "Failed to clear status", "toast-red", 3000);
        syncSettingsIdentityStatus();
      }
    };

    // ---- Header ----

    function openOwnCard() {
      if (typeof window.openIdentityShareScreen === "function") window.openIdentityShareScreen();
      else toast("Contact card is not ready yet", "toast-orange", 2500);
    }

    function onceActivated(element, key, handler) {
      if (!element || element.dataset[key] === "1") return;
      element.dataset[key] = "1";
      element.addEventListener("click", handler);
      element.addEventListener("keydown", function (event) {
        if (event.target !== element || (event.key !== "Enter" && event.key !== " ")) return;
        event.preventDefault();
        handler(event);
      });
    }

    function identityCount() {
      return typeof identityList !== "undefined" && Array.isArray(identityList) ? identityList.length : 0;
    }

    updateHeaderIdentity = function (hash, displayName, status) {
      setActiveProfileStatus(resolveActiveProfileStatus(status));
      var address = hash === undefined || hash === null ? "" : String(hash);
      var stored = storageGet("corvanta_identity_name");
      if (address) {
        var pill = byId("header-identity-pill");
        var pillIcon = byId("header-identity-icon");
        var pillHash = byId("header-identity-hash");
        if (pillIcon) pillIcon.innerHTML = identityAvatar(address, 20);
        if (pillHash) {
          pillHash.textContent = address.slice(0, 8) + "\u2026";
          pillHash.dataset.full = address;
        }
        if (pill) {
          pill.hidden = false;
          onceActivated(pill, "ownCardBound", openOwnCard);
        }
        var sideIcon = byId("sidebar-identity-icon");
        if (sideIcon) sideIcon.innerHTML = identityAvatar(address, 32);
        var sideName = byId("sidebar-identity-name");
        if (sideName) sideName.textContent = headerDisplayName(displayName, stored, "Unnamed");
        var sideHash = byId("sidebar-identity-hash");
        if (sideHash) sideHash.textContent = shortHash(address, 8, 4);
        onceActivated(byId("sidebar-identity"), "identityViewBound", function () {
          call("switchView", "identity");
        });
        var own = byId("lxmf-own-hash");
        if (own) {
          own.textContent = shortHash(address, 8, 4);
          own.title = "Click to copy: " + address;
        }
      }
      var mobileAvatar = byId("header-mobile-avatar");
      if (mobileAvatar) mobileAvatar.innerHTML = identityAvatar(address, 36);
      var mobileName = byId("header-mobile-name");
      if (mobileName) mobileName.textContent = headerDisplayName(displayName, stored, "Account 1");
      onceActivated(byId("header-mobile-identity"), "ownCardBound", openOwnCard);
      document.querySelectorAll(".header-chevron").forEach(function (chevron) {
        chevron.hidden = identityCount() <= 1;
      });
    };

    // ---- Settings rows ----

    function activeRecord() {
      var active = _activeIdentityRecord();
      if (active) return active;
      var list = typeof identityList !== "undefined" && Array.isArray(identityList) ? identityList : [];
      var hash = typeof activeIdentityHash !== "undefined" ? activeIdentityHash : null;
      if (!hash) return null;
      for (var i = 0; i < list.length; i++) if (list[i] && list[i].hash === hash) return list[i];
      return null;
    }

    function setRow(id, text, title) {
      var element = byId(id);
      if (!element) return;
      element.textContent = text;
      if (title !== undefined) element.title = title;
    }

    function setButton(id, disabled, title) {
      var button = byId(id);
      if (!button) return;
      button.disabled = disabled;
      button.title = title;
    }

    syncSettingsIdentityStatus = function () {
      var active = activeRecord();
      var status = trimProfileStatusToByteLimit(_profileStatus);
      if (!active) setRow("settings-status-value", "No active identity loaded.", "");
      else setRow("settings-status-value", status || "Not set.", status);
      setButton("settings-status-edit-btn", !active, active ? "Edit status" : "No active identity loaded");
      setButton("settings-status-clear-btn", !active || !status, !active ? "No active identity loaded" : status ? "Clear status" : "No status to clear");
    };

    syncSettingsIdentityActions = function () {
      var active = activeRecord();
      var name = "";
      if (active) {
        var formatted = typeof identityDisplayName === "function" ? identityDisplayName(active) : "";
        name = formatted || active.display_name || active.nickname || active.hash || "Unnamed";
      }
      setRow("settings-active-identity", active ? "Active: " + name : "No active identity loaded.");
      var hardware = !!(active && active.is_hardware);
      setButton("settings-export-btn", !active || hardware,
        !active ? "No active identity loaded" : hardware ? "Hardware-key identities cannot be exported" : "Export active identity");
      var noPhrase = !!active && !hardware && active.has_mnemonic === false;
      setButton("settings-backup-btn", !active || hardware || noPhrase,
        !active ? "No active identity loaded"
          : hardware ? "Hardware-key identities do not have a recovery phrase on this device"
            : noPhrase ? "No recovery phrase is available for this identity" : "View active recovery phrase");
      syncSettingsIdentityStatus();
      call("syncHardwareAutoLockRow");
    };

    // ---- Page start and the identity event ----

    function onLxmfIdentity(payload) {
      var data = payload && typeof payload === "object" ? payload : {};
      var hash = data.lxmf_hash || data.hash;
      if (typeof hash !== "string" || !hash) {
        syncActiveProfileStatusFromPayload(data);
        return;
      }
      if (typeof data.display_name === "string" && data.display_name) storageSet("corvanta_identity_name", data.display_name);
      var status = profileStatusFromPayload(data);
      updateHeaderIdentity(hash, data.display_name, status === null ? undefined : status);
      storageSet("corvanta_identity_hash", hash);
      if (!window._identitySwitchInProgress) call("loadConversations");
    }

    async function readIdentity() {
      try {
        var identity = await CV.invoke("api_identity");
        if (!identity || typeof identity !== "object" || identity.exists === false) return;
        if (typeof identity.display_name === "string" && identity.display_name) storageSet("corvanta_identity_name", identity.display_name);
        if (typeof identity.lxmf_destination === "string" && identity.lxmf_destination) {
          var status = profileStatusFromPayload(identity);
          updateHeaderIdentity(identity.lxmf_destination, identity.display_name, status === null ? undefined : status);
          storageSet("corvanta_identity_hash", identity.lxmf_destination);
        }
        if (typeof identity.hash === "string" && identity.hash) window.lxmfIdentityHash = identity.hash;
      } catch (error) {
        CV.diag("warn", "[settings] identity read failed:", error);
      }
    }

    function start() {
      if (_cachedIdentityHash && !document.body.classList.contains("checking-setup")) {
        updateHeaderIdentity(_cachedIdentityHash, storageGet("corvanta_identity_name"));
      }
      readIdentity();
      syncSettingsIdentityActions();
    }

    CV.listen("lxmf_identity", onLxmfIdentity);
    if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start, { once: true });
    else start();
  })();
}

// ---- The Settings view ----

var SETTINGS_DEFAULT_SECTION = "panel-settings-general";
var WINDOW_DECORATION_MODES = ["auto", "on", "off"];

function autoAnnounceLabel(seconds) {
  var value = Number(seconds);
  if (!isFinite(value) || value <= 0) return "Never";
  if (value === 900) return "15 min";
  if (value === 1800) return "30 min";
  if (value === 3600) return "1 hr";
  if (value >= 3600 && value % 3600 === 0) return value / 3600 + "h";
  return Math.round(value / 60) + " min";
}

// The seconds of a custom answer in hours (1 to 48), or null when it changes nothing.
function customAnnounceSeconds(answer) {
  if (answer === null || answer === undefined) return null;
  var text = String(answer).trim();
  if (!text) return null;
  var hours = parseInt(text, 10);
  if (!isFinite(hours) || hours < 1) hours = 1;
  if (hours > 48) hours = 48;
  return hours * 3600;
}

function autoLockLabel(seconds) {
  var value = Number(seconds);
  if (seconds === null || seconds === undefined || !isFinite(value) || value <= 0) return "Off";
  if (value % 3600 === 0) return value / 3600 + (value === 3600 ? " hour" : " hours");
  if (value % 60 === 0) return value / 60 + " min";
  return value + "s";
}

function windowDecorationsMode(value) {
  return WINDOW_DECORATION_MODES.indexOf(value) >= 0 ? value : "auto";
}

// The fields of a settings payload that can be shown as they are; a field of the wrong type
// counts as missing and leaves its control alone.
function readAppSettings(payload) {
  var data = payload && typeof payload === "object" && !Array.isArray(payload) ? payload : {};
  var out = {};
  var interval = data.auto_announce_interval !== undefined ? data.auto_announce_interval : data.interval;
  if (typeof interval === "number" && isFinite(interval)) out.auto_announce_interval = Math.max(0, interval);
  if (typeof data.announce_corvanta_usage === "boolean") out.announce_corvanta_usage = data.announce_corvanta_usage;
  if (typeof data.hardware_session_timeout === "number" && isFinite(data.hardware_session_timeout)) out.hardware_session_timeout = Math.max(0, data.hardware_session_timeout);
  if (typeof data.developer_mode === "boolean") out.developer_mode = data.developer_mode;
  if (data.window_decorations !== undefined) out.window_decorations = windowDecorationsMode(data.window_decorations);
  return out;
}

// The section to show: the wanted one while available, else the first available one.
function settingsSectionToShow(wanted, available) {
  if (available.indexOf(wanted) >= 0) return wanted;
  return available.length ? available[0] : null;
}

function normalizeCorvantaVersion(text) {
  var value = String(text === undefined || text === null ? "" : text).trim();
  value = value.replace(/^corvanta\s+/i, "").replace(/^v/i, "");
  value = value.split(/[+\s]/)[0];
  return value.replace(/(\d)-([A-Za-z]+)$/, "$1$2");
}

function _versionPart(part) {
  var match = /^(\d*)([A-Za-z]*)/.exec(part || "");
  var number = match && match[1] ? parseInt(match[1], 10) : 0;
  var rank = 0;
  var letters = match ? match[2].toLowerCase() : "";
  for (var i = 0; i < letters.length; i++) rank = rank * 27 + (letters.charCodeAt(i) - 96);
  return [number, rank];
}

// Below 0 when a is older than b, 0 when equal, above 0 when newer.
function compareCorvantaVersions(a, b) {
  var left = normalizeCorvantaVersion(a).split(".");
  var right = normalizeCorvantaVersion(b).split(".");
  var length = Math.max(left.length, right.length, 3);
  for (var i = 0; i < length; i++) {
    var x = _versionPart(left[i]);
    var y = _versionPart(right[i]);
    if (x[0] !== y[0]) return x[0] < y[0] ? -1 : 1;
    if (x[1] !== y[1]) return x[1] < y[1] ? -1 : 1;
  }
  return 0;
}

// The update check asks a release host only when the build names one; without it the page shows
// no button and the policy allows no origin.
var CORVANTA_UPDATE_ENDPOINT = "";
var CORVANTA_RELEASES_PAGE = "";

var openSettings, selectSettingsSection, syncSettingsNavVisibility, applyAppSettingsPayload, setDeveloperModeEnabled, adoptDeveloperModeFromBackend,
  setWindowDecorationsMode, openBlockListModal, updateBlockedCount, confirmDangerAction, renderSettingsVersion, checkCorvantaUpdate,
  isSettingsDetailPaneOpen, showSettingsSectionIndex, syncHardwareAutoLockRow;

if (typeof window !== "undefined" && typeof document !== "undefined") {
  (function () {
    var SECTION_KEY = "corvanta_settings_section";
    var DEVELOPER_KEY = "corvanta-developer-mode-enabled";

    var developerMode = false;
    var decorationsMode = "auto";
    var versionInfo = null;
    var versionRead = null;
    var updateRunning = false;
    var detailOpen = false;

    function byId(id) {
      return document.getElementById(id);
    }

    var el = textElement;

    function toast(message, cls, ms) {
      callPageFunction("showToast", message, cls, ms);
    }

    function read(key) {
      try {
        return window.localStorage.getItem(key);
      } catch (_) {
        return null;
      }
    }

    function write(key, value) {
      try {
        window.localStorage.setItem(key, value);
      } catch (_) {}
    }

    function onActivate(element, handler) {
      if (!element || element.dataset.settingsBound === "1") return;
      element.dataset.settingsBound = "1";
      element.addEventListener("click", handler);
    }

    function narrow() {
      return window.innerWidth <= 768;
    }

    // ---- Sections ----

    function navItems() {
      return Array.prototype.slice.call(document.querySelectorAll("#settings-nav .settings-nav-item"));
    }

    function panelAvailable(id) {
      var panel = byId(id);
      return !!panel && !panel.hidden && panel.style.display !== "none";
    }

    function availableSections() {
      return navItems().map(function (item) {
        return item.dataset.panel;
      }).filter(panelAvailable);
    }

    function applyLayout() {
      var layout = byId("settings-layout");
      if (layout) layout.classList.toggle("settings-show-detail", narrow() && detailOpen);
    }

    syncSettingsNavVisibility = function () {
      navItems().forEach(function (item) {
        item.hidden = !panelAvailable(item.dataset.panel);
      });
      var current = document.querySelector("#view-settings .settings-panel.settings-panel-selected");
      if (current && !panelAvailable(current.id)) selectSettingsSection(null, { store: false });
    };

    selectSettingsSection = function (id, options) {
      var opts = options || {};
      var chosen = settingsSectionToShow(id, availableSections());
      if (!chosen) return;
      var wide = !narrow();
      document.querySelectorAll("#view-settings .settings-panel").forEach(function (panel) {
        var selected = panel.id === chosen;
        panel.classList.toggle("settings-panel-selected", selected);
        if (wide) panel.setAttribute("aria-hidden", selected ? "false" : "true");
        else panel.removeAttribute("aria-hidden");
      });
      navItems().forEach(function (item) {
        var active = item.dataset.panel === chosen;
        item.classList.toggle("active", active);
        if (active) {
          item.setAttribute("aria-current", "page");
          var label = item.querySelector(".settings-nav-label");
          byId("settings-detail-title").textContent = item.dataset.title || (label ? label.textContent : item.textContent);
          byId("settings-detail-desc").textContent = item.dataset.description || "";
        } else item.removeAttribute("aria-current");
      });
      if (opts.showDetail) detailOpen = true;
      applyLayout();
      if (opts.store !== false && chosen === id) write(SECTION_KEY, chosen);
    };

    isSettingsDetailPaneOpen = function () {
      return narrow() && detailOpen;
    };

    showSettingsSectionIndex = function () {
      detailOpen = false;
      applyLayout();
      var main = byId("main-content");
      if (main) main.scrollTop = 0;
      var active = document.querySelector("#settings-nav .settings-nav-item.active");
      if (active) active.focus({ preventScroll: true });
    };

    function setUpNavigation() {
      navItems().forEach(function (item) {
        onActivate(item, function () {
          selectSettingsSection(item.dataset.panel, { showDetail: true });
        });
      });
      onActivate(byId("settings-back-btn"), showSettingsSectionIndex);
      syncSettingsNavVisibility();
      selectSettingsSection(read(SECTION_KEY) || SETTINGS_DEFAULT_SECTION, { store: false });
    }

    // ---- General ----

    function syncThemeButtons() {
      var preference = typeof window.getThemePreference === "function" ? window.getThemePreference() : "auto";
      document.querySelectorAll("#settings-theme-toggle .theme-btn").forEach(function (button) {
        button.classList.toggle("active", button.dataset.themeChoice === preference);
        onActivate(button, function () {
          callPageFunction("setTheme", button.dataset.themeChoice);
          syncThemeButtons();
        });
      });
    }
    window.initThemeToggle = window.initThemeToggle || syncThemeButtons;

    function bindHaptics() {
      var box = byId("settings-haptics-toggle");
      if (!box) return;
      box.checked = callPageFunction("getHapticsEnabled") === true;
      onActivate(box, function () {
        callPageFunction("setHapticsEnabled", box.checked);
      });
    }

    function showNotifications(enabled) {
      var box = byId("settings-notifications-toggle");
      if (box) box.checked = enabled;
      if (typeof cvNotify === "object" && cvNotify) cvNotify.setEnabled(enabled);
    }

    function requestNotificationPermission() {
      if (typeof cvNotify === "object" && cvNotify && cvNotify.available()) cvNotify.requestPermission();
    }

    async function startNotifications() {
      var row = byId("settings-notifications-row");
      if (row && isMobile()) row.hidden = true;
      var box = byId("settings-notifications-toggle");
      if (box) {
        box.addEventListener("change", function () {
          showNotifications(box.checked);
          CV.invoke("set_desktop_notifications", { enabled: box.checked }).catch(function () {});
          if (box.checked) requestNotificationPermission();
        });
      }
      try {
        var answer = await CV.invoke("api_notification_settings");
        if (answer && typeof answer.enabled === "boolean") {
          showNotifications(answer.enabled);
          if (answer.enabled) requestNotificationPermission();
        }
      } catch (_) {}
    }

    updateBlockedCount = function () {
      return CV.invoke("api_blocked_contacts").then(function () {
        var badge = byId("settings-blocklist-btn");
        if (badge) badge.textContent = "Manage";
      }, function () {});
    };

    // ---- Identity, privacy, network ----

    function showAutoLock(seconds) {
      var badge = byId("settings-autolock-btn");
      if (badge) badge.textContent = autoLockLabel(seconds);
    }

    async function chooseAutoLock() {
      var seconds = await cvChoice({
        title: "Hardware Key Auto-Lock",
        message: "Lock your hardware identity after this much idle time. You\u2019ll re-enter the PIN to resume.",
        choices: [
          { label: "Off", value: 0, hint: "Only locks when you quit Corvanta." },
          { label: "5 minutes", value: 300, hint: "Tightest; frequent PIN prompts." },
          { label: "15 minutes", value: 900 },
          { label: "30 minutes", value: 1800 },
          { label: "1 hour", value: 3600 },
        ],
      });
      if (seconds === null || seconds === undefined) return;
      showAutoLock(seconds);
      try {
        await CV.invoke("set_hardware_lock_timeout", { seconds: seconds });
      } catch (error) {
        toast(failureText(error, "Failed to update auto-lock"), "toast-red", 8000);
      }
    }

    function showAnnounceInterval(seconds) {
      var badge = byId("settings-announce-btn");
      if (badge) badge.textContent = autoAnnounceLabel(seconds);
    }

    async function chooseAnnounceInterval() {
      var seconds = await cvChoice({
        title: "Auto-Announce",
        message: "Automatically announce your presence every:",
        choices: [
          { label: "Never", value: 0, hint: "Only announce manually." },
          { label: "15 minutes", value: 900, hint: "Recommended for active mesh networks." },
          { label: "30 minutes", value: 1800, hint: "Good balance of visibility and efficiency." },
          { label: "1 hour", value: 3600, hint: "Low-traffic, long-running nodes." },
          { label: "Custom\u2026", value: "custom", hint: "Set a custom interval (1\u201348 hours)." },
        ],
      });
      if (seconds === null || seconds === undefined) return;
      if (seconds === "custom") {
        var answer = await cvPrompt({ title: "Custom Interval", message: "Enter interval in hours (1\u201348):", placeholder: "e.g. 2", confirmText: "Set" });
        seconds = customAnnounceSeconds(answer);
        if (seconds === null) return;
      }
      showAnnounceInterval(seconds);
      try {
        await CV.invoke("set_auto_announce", { interval: seconds });
      } catch (error) {
        toast(failureText(error, "Failed to update announce interval"), "toast-red", 8000);
      }
    }

    function bindAnnounceUsage() {
      var box = byId("settings-announce-usage-toggle");
      if (!box) return;
      box.addEventListener("change", async function () {
        var wanted = box.checked;
        try {
          var answer = await CV.invoke("set_announce_corvanta_usage", { enabled: wanted });
          if (answer && typeof answer.enabled === "boolean") box.checked = answer.enabled;
        } catch (error) {
          box.checked = !wanted;
          toast(failureText(error, "Failed to update privacy setting"), "toast-red", 8000);
        }
      });
    }

    function showTransport(payload) {
      if (CV.ui && typeof CV.ui.applyTransportModePayload === "function") CV.ui.applyTransportModePayload("settings-transport-badge", payload, { toastSuppressed: true });
    }

    function fetchTransport(retries) {
      CV.invoke("api_hub_interfaces").then(function (answer) {
        if (answer && typeof answer === "object" && answer.transport) showTransport(answer.transport);
      }, function () {
        if (retries > 0) CV.clock.setTimeout(function () {
          fetchTransport(retries - 1);
        }, 2000);
      });
    }

    // ---- System ----

    function syncRadios(name, value) {
      document.querySelectorAll('input[name="' + name + '"]').forEach(function (radio) {
        radio.checked = radio.value === value;
      });
    }

    function takeDeveloperMode(enabled) {
      developerMode = !!enabled;
      write(DEVELOPER_KEY, developerMode ? "true" : "false");
      syncRadios("settings-developer-mode", developerMode ? "on" : "off");
      try {
        window.dispatchEvent(new CustomEvent("corvanta-developer-mode-changed", { detail: { enabled: developerMode } }));
      } catch (_) {}
    }

    setDeveloperModeEnabled = function (enabled) {
      takeDeveloperMode(enabled);
      CV.invoke("set_developer_mode", { enabled: developerMode }).catch(function () {});
    };

    adoptDeveloperModeFromBackend = function (enabled) {
      if (!!enabled !== developerMode) takeDeveloperMode(enabled);
    };

    window.corvantaDeveloperModeEnabled = function () {
      return developerMode;
    };

    setWindowDecorationsMode = function (mode) {
      decorationsMode = windowDecorationsMode(mode);
      syncRadios("settings-window-decorations", decorationsMode);
      CV.invoke("set_window_decorations", { mode: decorationsMode }).catch(function () {});
    };

    function bindSystemControls() {
      document.querySelectorAll('input[name="settings-developer-mode"]').forEach(function (radio) {
        onActivate(radio, function () {
          setDeveloperModeEnabled(radio.value === "on");
        });
      });
      syncRadios("settings-developer-mode", developerMode ? "on" : "off");
      var row = byId("settings-decorations-row");
      if (row) row.hidden = !(window.__CORVANTA_DESKTOP__ === true && /Linux/.test(navigator.userAgent));
      document.querySelectorAll('input[name="settings-window-decorations"]').forEach(function (radio) {
        onActivate(radio, function () {
          setWindowDecorationsMode(radio.value);
        });
      });
      syncRadios("settings-window-decorations", decorationsMode);
    }

    applyAppSettingsPayload = function (payload) {
      var settings = readAppSettings(payload);
      if (settings.auto_announce_interval !== undefined) showAnnounceInterval(settings.auto_announce_interval);
      if (settings.announce_corvanta_usage !== undefined) {
        var usage = byId("settings-announce-usage-toggle");
        if (usage) usage.checked = settings.announce_corvanta_usage;
      }
      if (settings.hardware_session_timeout !== undefined) showAutoLock(settings.hardware_session_timeout);
      if (settings.developer_mode !== undefined) adoptDeveloperModeFromBackend(settings.developer_mode);
      if (settings.window_decorations !== undefined) {
        decorationsMode = settings.window_decorations;
        syncRadios("settings-window-decorations", decorationsMode);
      }
    };

    // ---- Resets ----

    var RESETS = {
      paths: ["Clear all cached paths? Paths will be re-discovered over time.", "api_clear_paths", "Path table cleared.", "Failed to clear paths."],
      announces: ["Clear announce history?", "api_clear_announces", "Announce history cleared.", "Failed to clear announce history."],
      messages: ["Delete ALL messages? This cannot be undone.", "api_clear_messages", "All messages deleted.", "Failed to delete messages."],
      contacts: ["Delete ALL contacts? This cannot be undone.", "api_clear_contacts", "All contacts deleted.", "Failed to delete contacts."],
      database: ["Clear ALL messages and contacts? This cannot be undone.", "api_reset_database", "All messages and contacts cleared.", "Failed to clear data."],
    };

    confirmDangerAction = async function (action, onClose) {
      var reset = RESETS[action];
      if (!reset) return false;
      try {
        var confirmed = await cvConfirm({ title: "Confirm", message: reset[0], confirmText: "Clear", danger: true });
        if (!confirmed) return false;
        try {
          await CV.invoke(reset[1]);
          toast(reset[2], undefined, 3000);
          return true;
        } catch (_) {
          toast(reset[3], "toast-red", 3000);
          return false;
        }
      } finally {
        if (typeof onClose === "function") onClose();
      }
    };

    function collapseResets() {
      document.querySelectorAll("#view-settings .settings-reset-header").forEach(function (header) {
        header.setAttribute("aria-expanded", "false");
        if (header.nextElementSibling) header.nextElementSibling.hidden = true;
      });
    }

    function bindResets() {
      document.querySelectorAll("#view-settings .settings-reset-header").forEach(function (header) {
        if (header.dataset.settingsBound === "1") return;
        header.dataset.settingsBound = "1";
        var toggle = function () {
          var body = header.nextElementSibling;
          if (!body) return;
          body.hidden = !body.hidden;
          header.setAttribute("aria-expanded", body.hidden ? "false" : "true");
        };
        header.addEventListener("click", toggle);
        header.addEventListener("keydown", function (event) {
          if (event.key !== "Enter" && event.key !== " " && event.key !== "Spacebar") return;
          event.preventDefault();
          toggle();
        });
      });
      document.querySelectorAll("#view-settings [data-reset]").forEach(function (button) {
        onActivate(button, function () {
          button.disabled = true;
          confirmDangerAction(button.dataset.reset, function () {
            button.disabled = false;
          });
        });
      });
      var factory = byId("settings-factory-reset-btn");
      onActivate(factory, function () {
        if (factory.disabled) return;
        factory.disabled = true;
        CV.clock.setTimeout(function () {
          factoryReset(factory);
        }, 0);
      });
    }

    async function factoryReset(button) {
      var first = await cvConfirm({
        title: "Factory Reset",
        message: "Factory reset?\n\nThis will:\n\u2022 Delete ALL local identities\n\u2022 Delete all contacts and messages\n\u2022 Delete all settings and history\n\u2022 Reset the app to first-run state\n\nHardware identities stored on a YubiKey are not erased. This cannot be undone.",
        confirmText: "Delete Everything",
        danger: true,
      });
      if (!first) {
        button.disabled = false;
        return;
      }
      var second = await cvConfirm({ title: "Factory Reset", message: "Are you absolutely sure? ALL identities and data will be permanently deleted.", confirmText: "Confirm Factory Reset", danger: true });
      if (!second) {
        button.disabled = false;
        return;
      }
      toast("Resetting\u2026", "toast-orange", 5000);
      try {
        await CV.invoke("api_factory_reset");
        try {
          window.localStorage.removeItem("corvanta_first_run");
        } catch (_) {}
        CV.clock.setTimeout(function () {
          window.location.reload();
        }, 1500);
      } catch (_) {
        toast("Reset failed", "toast-red", 5000);
        button.disabled = false;
      }
    }

    // ---- Version and update check ----

    function versionLines() {
      return [byId("settings-version-nav"), byId("settings-version-system")].filter(Boolean);
    }

    function drawVersion() {
      versionLines().forEach(function (line) {
        if (!versionInfo || !versionInfo.version) {
          line.hidden = true;
          return;
        }
        line.replaceChildren(el("span", "settings-version-text", versionInfo.name + " v." + versionInfo.version));
        if (CORVANTA_UPDATE_ENDPOINT) {
          var check = el("button", "nr-btn nr-btn-xs settings-update-btn", updateRunning ? "Checking..." : "Check for updates");
          check.type = "button";
          check.disabled = updateRunning;
          check.addEventListener("click", function () {
            checkCorvantaUpdate(versionInfo.version);
          });
          line.appendChild(check);
        }
        line.hidden = false;
      });
    }

    renderSettingsVersion = function () {
      if (!versionRead) {
        versionRead = CV.invoke("api_version").then(function (answer) {
          var data = answer && typeof answer === "object" ? answer : {};
          versionInfo = { name: typeof data.name === "string" && data.name ? data.name : "Corvanta", version: typeof data.version === "string" ? data.version : "" };
        }, function () {
          versionInfo = null;
        });
      }
      return versionRead.then(drawVersion);
    };

    function result(title, message) {
      return cvAlert({ title: title, message: message, closeText: "Close" });
    }

    checkCorvantaUpdate = async function (currentVersion) {
      if (updateRunning || !CORVANTA_UPDATE_ENDPOINT) return;
      var asked = await cvConfirm({
        title: "Check for updates?",
        message: "Checking for the latest version requires an internet connection and will compare your version with the current available version. Are you sure?",
        confirmText: "Yes",
        cancelText: "No",
      });
      if (!asked || updateRunning) return;
      var current = normalizeCorvantaVersion(currentVersion);
      if (!current) {
        result("Update check failed", "Could not determine the current Corvanta version.");
        return;
      }
      updateRunning = true;
      drawVersion();
      var progress = cvProgress({ title: "Checking for updates", message: "Asking " + new URL(CORVANTA_UPDATE_ENDPOINT).host + " for the latest release\u2026" });
      var controller = new AbortController();
      var timer = CV.clock.setTimeout(function () {
        controller.abort();
      }, 12000);
      var title;
      var message;
      try {
        var response = await fetch(CORVANTA_UPDATE_ENDPOINT, { cache: "no-store", headers: { Accept: "application/json" }, signal: controller.signal });
        if (!response.ok) throw new Error("status " + response.status);
        var body = await response.json();
        var latest = normalizeCorvantaVersion(body && (body.tag_name || body.name));
        if (!latest) throw new Error("no version");
        if (compareCorvantaVersions(latest, current) > 0) {
          title = "Update available!";
          message = "You're on version " + current + ", the latest version is " + latest + ". For privacy reasons, we do not currently auto-update. Please install the latest version for your device manually.";
        } else {
          title = "Up to date!";
          message = "You're on the latest version of Corvanta, no update available.";
        }
      } catch (_) {
        title = "Update check failed";
        message = "Could not check for updates. Confirm your internet connection and try again, or visit " + CORVANTA_RELEASES_PAGE + " manually.";
      }
      CV.clock.clearTimeout(timer);
      progress.close();
      updateRunning = false;
      drawVersion();
      result(title, message);
    };

    // ---- Block list ----

    var blockListClose = null;

    function blockedName(entry) {
      var name = typeof entry.display_name === "string" ? entry.display_name.trim() : "";
      return name || shortHash(String(entry.hash || ""), 8, 4);
    }

    openBlockListModal = function () {
      if (blockListClose) blockListClose();
      var entries = [];
      var failed = false;
      var overlay = el("div", "blocklist-overlay");
      overlay.id = "blocklist-overlay";
      var panel = el("div", "blocklist-panel");
      panel.setAttribute("role", "dialog");
      panel.setAttribute("aria-modal", "true");
      var header = el("div", "blocklist-header");
      header.appendChild(el("div", "blocklist-title", "Blocked Users"));
      var close = el("button", "sheet-close-btn", "\u00D7");
      close.type = "button";
      close.setAttribute("aria-label", "Close");
      header.appendChild(close);
      var search = el("input", "modal-input blocklist-search");
      search.type = "search";
      search.placeholder = "Search blocked users...";
      var list = el("div", "blocklist-list", "Loading...");
      panel.appendChild(header);
      panel.appendChild(search);
      panel.appendChild(list);
      overlay.appendChild(panel);
      document.body.appendChild(overlay);

      function render() {
        if (failed) {
          list.textContent = "Failed to load block list";
          return;
        }
        var query = search.value.trim().toLowerCase();
        var shown = entries.filter(function (entry) {
          if (!query) return true;
          var name = typeof entry.display_name === "string" ? entry.display_name.toLowerCase() : "";
          return name.indexOf(query) >= 0 || String(entry.hash || "").toLowerCase().indexOf(query) >= 0;
        });
        if (!shown.length) {
          list.textContent = query ? "No matches" : "No blocked users";
          return;
        }
        var rows = document.createDocumentFragment();
        shown.forEach(function (entry) {
          var row = el("button", "blocklist-row");
          row.type = "button";
          row.dataset.hash = String(entry.hash || "");
          var icon = el("span", "blocklist-icon");
          if (typeof identityAvatar === "function") icon.innerHTML = identityAvatar(String(entry.hash || ""), 32);
          row.appendChild(icon);
          var text = el("span", "blocklist-text");
          var line = el("span", "blocklist-name", blockedName(entry));
          if (entry.is_network_blocked === true) {
            var shield = el("span", "blocklist-shield", "\u26E8");
            shield.title = "Also dropped at the network layer";
            line.appendChild(shield);
          }
          if (entry.is_blackhole_pending === true) {
            var pill = el("span", "blocklist-pending", "pending");
            pill.title = "Network blackhole queued — will activate on their next announce";
            line.appendChild(pill);
          }
          text.appendChild(line);
          var meta = shortHash(String(entry.hash || ""), 8, 4);
          if (typeof entry.blocked_at === "number" && entry.blocked_at > 0) meta += " \u00B7 " + new Date(entry.blocked_at * 1000).toLocaleDateString();
          text.appendChild(el("span", "blocklist-meta mono", meta));
          row.appendChild(text);
          row.addEventListener("click", function () {
            askUnblock(entry);
          });
          rows.appendChild(row);
        });
        list.replaceChildren(rows);
      }

      async function load() {
        try {
          var answer = await CV.invoke("api_blocked_contacts");
          entries = Array.isArray(answer) ? answer.filter(function (entry) {
            return entry && typeof entry === "object";
          }) : [];
          failed = false;
        } catch (_) {
          failed = true;
        }
        render();
      }

      async function askUnblock(entry) {
        var message = "Unblock \u201C" + blockedName(entry) + "\u201D?";
        var args = { hash: entry.hash };
        if (entry.is_network_blocked === true || entry.is_blackhole_pending === true) {
          var answer = await cvConfirmWithCheckbox({
            title: "Unblock",
            message: message,
            confirmText: "Unblock",
            checkboxLabel: "Also remove the network-layer block",
            defaultChecked: true,
            checkboxHelp: entry.is_blackhole_pending === true
              ? "Removes the queued network-layer block (it had not yet activated). Uncheck to leave it queued."
              : "Stops dropping their packets at the transport layer. Uncheck to keep the network-level block while restoring contact visibility.",
          });
          if (!answer || !answer.confirmed) return;
          args.also_remove_blackhole = answer.checked;
        } else if (!(await cvConfirm({ title: "Unblock", message: message, confirmText: "Unblock" }))) return;
        CV.invoke("unblock_contact", { args: args }).catch(function () {});
        entries = entries.filter(function (other) {
          return other !== entry;
        });
        render();
        updateBlockedCount();
      }

      var unlisten = null;
      var closed = false;
      function onKey(event) {
        if (event.key === "Escape" && !document.querySelector(".cv-dialog")) {
          event.preventDefault();
          finish();
        }
      }
      function finish() {
        if (closed) return;
        closed = true;
        blockListClose = null;
        document.removeEventListener("keydown", onKey, true);
        overlay.remove();
        if (typeof unlisten === "function") unlisten();
      }
      blockListClose = finish;
      close.addEventListener("click", finish);
      overlay.addEventListener("click", function (event) {
        if (event.target === overlay) finish();
      });
      document.addEventListener("keydown", onKey, true);
      search.addEventListener("input", render);
      CV.listen("blackhole_update", function () {
        if (!closed) load();
      }).then(function (stop) {
        if (closed && typeof stop === "function") stop();
        else unlisten = stop;
      }, function () {});
      load();
      return { close: finish };
    };

    // ---- Entry and start ----

    function bindOnce() {
      onActivate(byId("settings-blocklist-btn"), function () {
        openBlockListModal();
      });
      onActivate(byId("settings-identity-manage-btn"), function () {
        callPageFunction("switchView", "identity");
      });
      onActivate(byId("settings-status-edit-btn"), function () {
        callPageFunction("openIdentityStatusEditor");
      });
      onActivate(byId("settings-status-clear-btn"), function () {
        callPageFunction("clearActiveIdentityStatus");
      });
      onActivate(byId("settings-export-btn"), function () {
        callPageFunction("exportActiveIdentity");
      });
      onActivate(byId("settings-backup-btn"), function () {
        if (typeof window.viewActiveRecoveryPhrase === "function") window.viewActiveRecoveryPhrase();
        else toast("Recovery phrase is not ready yet", "toast-orange", 2500);
      });
      onActivate(byId("settings-autolock-btn"), chooseAutoLock);
      onActivate(byId("settings-announce-btn"), chooseAnnounceInterval);
      if (CV.ui && typeof CV.ui.bindTransportChoice === "function") CV.ui.bindTransportChoice("settings-transport-badge");
      bindAnnounceUsage();
    }

    openSettings = function () {
      setUpNavigation();
      detailOpen = false;
      applyLayout();
      bindHaptics();
      bindSystemControls();
      callPageFunction("syncSettingsIdentityActions");
      // The network view draws the same panel elsewhere; this section shows it again.
      callPageFunction("renderPropagationStatus");
      renderSettingsVersion();
      collapseResets();
      syncThemeButtons();
      bindResets();
    };

    // Shown while the page's identity list holds a hardware identity.
    syncHardwareAutoLockRow = function () {
      var row = byId("settings-autolock-row");
      var list = typeof identityList !== "undefined" && Array.isArray(identityList) ? identityList : [];
      if (row) row.hidden = !list.some(function (identity) {
        return identity && identity.is_hardware === true;
      });
    };

    async function readAppSettingsOnce() {
      try {
        applyAppSettingsPayload(await CV.invoke("api_app_settings"));
      } catch (_) {}
    }

    function start() {
      developerMode = read(DEVELOPER_KEY) === "true";
      bindOnce();
      setUpNavigation();
      syncThemeButtons();
      bindHaptics();
      bindSystemControls();
      bindResets();
      renderSettingsVersion();
      readAppSettingsOnce();
      startNotifications();
      syncHardwareAutoLockRow();
      fetchTransport(1);
      window.addEventListener("resize", function () {
        var current = document.querySelector("#settings-nav .settings-nav-item.active");
        if (current) selectSettingsSection(current.dataset.panel, { store: false });
        else applyLayout();
      });
    }

    CV.listen("app_settings_updated", function (payload) {
      applyAppSettingsPayload(payload);
    });
    CV.listen("auto_announce_updated", function (payload) {
      var settings = readAppSettings(payload);
      if (settings.auto_announce_interval !== undefined) showAnnounceInterval(settings.auto_announce_interval);
    });
    CV.listen("desktop_notifications_updated", function (payload) {
      if (payload && typeof payload.enabled === "boolean") showNotifications(payload.enabled);
    });
    CV.listen("transport_mode_updated", showTransport);
    CV.listen("hub_interfaces_update", function (payload) {
      if (isViewActive("settings") && payload && typeof payload === "object" && payload.transport) showTransport(payload.transport);
    });
    ["contact_blocked", "contact_unblocked", "blackhole_promoted"].forEach(function (name) {
      CV.listen(name, function () {
        updateBlockedCount();
      });
    });
    if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start, { once: true });
    else start();
  })();
}

if (typeof module !== "undefined" && module.exports) {
  module.exports = {
    PROFILE_STATUS_MAX_BYTES: PROFILE_STATUS_MAX_BYTES,
    profileStatusByteLength: profileStatusByteLength,
    trimProfileStatusToByteLimit: trimProfileStatusToByteLimit,
    profileStatusFromPayload: profileStatusFromPayload,
    headerDisplayName: headerDisplayName,
    autoAnnounceLabel: autoAnnounceLabel,
    customAnnounceSeconds: customAnnounceSeconds,
    autoLockLabel: autoLockLabel,
    readAppSettings: readAppSettings,
    settingsSectionToShow: settingsSectionToShow,
    normalizeCorvantaVersion: normalizeCorvantaVersion,
    compareCorvantaVersions: compareCorvantaVersions,
  };
}
