// Widgets the network and settings views share: the transport-mode badge and choice, interface
// rows, opening the page's own sheets, and the action menu. Names from the configuration are text.
"use strict";

(function () {
  var CV = (window.CV = window.CV || {});
  var ui = (CV.ui = CV.ui || {});

  function element(value) {
    return typeof value === "string" ? document.getElementById(value) : value || null;
  }

  function callIfDefined(name) {
    var fn = window[name];
    if (typeof fn !== "function") return undefined;
    return fn.apply(null, Array.prototype.slice.call(arguments, 1));
  }

  var MODE_TEXT = { auto: "AUTO", on: "ON", off: "OFF" };

  function showMode(badge, mode) {
    var value = mode === undefined || mode === null || mode === "" ? "off" : String(mode);
    badge.textContent = Object.prototype.hasOwnProperty.call(MODE_TEXT, value) ? MODE_TEXT[value] : value.toUpperCase();
    badge.setAttribute("data-value", value);
  }

  ui.applyTransportModePayload = function (badge, payload, options) {
    var target = element(badge);
    if (!target) return;
    showMode(target, payload && payload.mode);
    if (options && options.toastSuppressed && payload && payload.suppressed === true && typeof window.showToast === "function") {
      window.showToast("Transport Mode is handled by the shared instance on this device.", "toast-yellow", 5000);
    }
  };

  function networkType() {
    var connection = navigator.connection || navigator.mozConnection || navigator.webkitConnection;
    if (connection && connection.type) return String(connection.type);
    if (connection && connection.effectiveType) return String(connection.effectiveType);
    return "unknown";
  }

  ui.openTransportModeChoice = async function (badge) {
    var target = element(badge);
    if (!target || typeof window.cvChoice !== "function") return null;
    var mode = await window.cvChoice({
      title: "Transport Mode",
      message: "Relay packets for other nodes on the network.",
      choices: [
        { label: "AUTO", value: "auto", hint: "Enables only on suitable non-LoRa interfaces." },
        { label: "ON", value: "on", hint: "Always relay packets." },
        { label: "OFF", value: "off", hint: "Never relay packets." },
      ],
    });
    if (mode === null || mode === undefined) return null;
    var previousText = target.textContent || "OFF";
    var previousValue = target.getAttribute("data-value");
    showMode(target, mode);
    try {
      await CV.invoke("set_transport_mode", { args: { mode: mode, network_type: networkType() } });
      return mode;
    } catch (error) {
      target.textContent = previousText;
      if (previousValue === null) target.removeAttribute("data-value");
      else target.setAttribute("data-value", previousValue);
      if (typeof window.showToast === "function") {
        window.showToast((error && error.message) || "Failed to update transport mode", "toast-red", CV.config.TOAST_CRITICAL_DURATION);
      }
      return null;
    }
  };

  ui.bindTransportChoice = function (badge) {
    var target = element(badge);
    if (!target || target.dataset.transportChoiceBound === "1") return;
    target.dataset.transportChoiceBound = "1";
    target.addEventListener("click", function () {
      ui.openTransportModeChoice(target);
    });
    target.addEventListener("keydown", function (event) {
      if (event.key !== "Enter" && event.key !== " ") return;
      event.preventDefault();
      ui.openTransportModeChoice(target);
    });
  };

  var traps = new WeakMap();

  ui.openExistingSheet = function (sheetRef, overlayRef) {
    var sheet = element(sheetRef);
    var overlay = element(overlayRef);
    if (!sheet) return;
    sheet.classList.add("open");
    if (overlay) overlay.classList.add("active");
    if (traps.has(sheet)) return;
    var trap = function (event) {
      // A dialog above the sheet keeps its own focus.
      var inDialog = event.target && event.target.closest && event.target.closest(".cv-dialog");
      if (event.key === "Tab" && !inDialog) CV.wrapTabFocus(sheet, event);
    };
    traps.set(sheet, trap);
    document.addEventListener("keydown", trap, true);
  };

  ui.closeExistingSheet = function (sheetRef, overlayRef) {
    var sheet = element(sheetRef);
    var overlay = element(overlayRef);
    if (sheet) {
      var trap = traps.get(sheet);
      if (trap) document.removeEventListener("keydown", trap, true);
      traps.delete(sheet);
      sheet.classList.remove("open");
    }
    if (overlay) overlay.classList.remove("active");
  };

  var PAUSED_WORDS = ["false", "no", "0", "off"];

  function isPaused(iface) {
    var value = iface.enabled !== undefined && iface.enabled !== null ? iface.enabled : iface.interface_enabled;
    if (value === undefined || value === null) return false;
    return PAUSED_WORDS.indexOf(String(value).trim().toLowerCase()) >= 0;
  }

  function liveState(name) {
    var live = callIfDefined("getInterfaceLiveStatus", name);
    if (live === undefined || live === null) return "unknown";
    if (typeof live === "object") return live.online || live.status === "up" ? "up" : "down";
    return live === true || live === "up" ? "up" : "down";
  }

  var STATUS_TITLES = { paused: "Paused", up: "Connected", down: "Disconnected", unknown: "Waiting for status..." };
  var EDITABLE_TYPES = ["rnode", "tcp_client", "tcp_server", "backbone_client", "backbone_server"];

  function fallbackDetail(iface) {
    if (iface.target_host) return iface.target_host + (iface.target_port ? ":" + iface.target_port : "");
    if (iface.listen_port) return (iface.listen_ip || iface.listen_on || "0.0.0.0") + ":" + iface.listen_port;
    if (iface.port) return String(iface.port);
    return "";
  }

  function actionButton(label, title, className) {
    var button = document.createElement("button");
    button.type = "button";
    button.className = className;
    button.textContent = label;
    button.title = title;
    return button;
  }

  ui.createInterfaceRow = function (iface, type, options) {
    var entry = iface && typeof iface === "object" ? iface : {};
    var opts = options || {};
    var name = entry.name === undefined || entry.name === null ? "" : String(entry.name);
    var paused = isPaused(entry);
    var row = document.createElement("div");
    row.className = "hub-iface-row" + (paused ? " is-paused" : "");
    var state = paused ? "paused" : liveState(name);
    var dot = document.createElement("span");
    dot.className = "hub-iface-status " + state;
    dot.setAttribute("data-iface-name", name);
    dot.title = STATUS_TITLES[state];
    row.appendChild(dot);
    var nameElement = document.createElement("span");
    nameElement.className = "hub-iface-name";
    nameElement.textContent = name;
    nameElement.title = name;
    row.appendChild(nameElement);
    var detail = document.createElement("span");
    detail.className = "hub-iface-detail";
    var formatted = callIfDefined("formatInterfaceDetail", entry, type);
    detail.textContent = formatted === undefined || formatted === null ? fallbackDetail(entry) : String(formatted);
    row.appendChild(detail);
    if (opts.actions === false) return row;

    var actions = document.createElement("div");
    actions.className = "hub-iface-actions";
    if (opts.editable && EDITABLE_TYPES.indexOf(type) >= 0) {
      var edit = actionButton("Edit", type === "rnode" ? "Edit radio settings" : "Edit interface", "nr-btn hub-iface-edit");
      edit.addEventListener("click", function (event) {
        event.stopPropagation();
        callIfDefined("openInterfaceEditModal", type, name, entry);
      });
      actions.appendChild(edit);
    }
    if (opts.removable !== false) {
      var ble = type === "rnode" && typeof entry.port === "string" && entry.port.indexOf("ble://") === 0 && !!opts.disconnectBle;
      var danger = ble
        ? actionButton("Disconnect", "Disconnect this device", "nr-btn nr-btn-danger hub-iface-remove")
        : actionButton("Remove", "Remove this interface", "nr-btn nr-btn-danger hub-iface-remove");
      danger.addEventListener("click", async function (event) {
        event.stopPropagation();
        if (typeof window.cvConfirm !== "function") return;
        var confirmed = await window.cvConfirm({
          title: ble ? "Disconnect" : "Remove",
          message: (ble ? "Disconnect BLE LoRa radio " : "Remove ") + "\"" + name + "\"?",
          confirmText: ble ? "Disconnect" : "Remove",
          danger: true,
        });
        if (!confirmed) return;
        if (!ble) {
          callIfDefined("removeHubInterface", type, name);
          return;
        }
        try {
          await CV.invoke("disconnect_ble_rnode", { name: name });
        } catch (error) {
          if (typeof window.showToast === "function") {
            window.showToast((error && error.message) || "Failed to disconnect BLE LoRa radio", "toast-red", CV.config.TOAST_CRITICAL_DURATION);
          }
        }
      });
      actions.appendChild(danger);
    }
    row.appendChild(actions);
    return row;
  };

  ui.openActionMenu = async function (trigger, items, options) {
    var list = Array.isArray(items) ? items : [];
    if (!trigger || !list.length) return null;
    var opts = options || {};
    if (isMobile()) {
      var offered = list.filter(function (item) {
        return item && !item.separator && !item.disabled;
      });
      var index = await window.cvChoice({
        title: opts.title || "Actions",
        choices: offered.map(function (item, at) {
          return { label: item.label, icon: item.icon, hint: item.hint, danger: item.danger, value: at };
        }),
      });
      if (index === null || index === undefined) return null;
      var chosen = offered[index];
      if (typeof chosen.onSelect === "function") chosen.onSelect();
      return chosen;
    }
    window.actionPopover(trigger, list, { onClose: opts.onClose });
    return null;
  };
})();
