// Shared constants, the page's clock, the bottom-sheet shell, the command call that reports its
// failure as a toast, and the peer grouping of the peers list.
"use strict";

(function () {
  var CV = (window.CV = window.CV || {});

  CV.config = Object.freeze({
    TOAST_DURATION: 3000,
    TOAST_ERROR_DURATION: 5000,
    TOAST_CRITICAL_DURATION: 8000,
    TOAST_FADE_MS: 350,
    CONTACT_STATUS_POLL: 30000,
    CONNECTION_TIMEOUT: 30000,
    DEBOUNCE_SEARCH: 150,
    TRANSITION_FALLBACK: 350,
    SERVER_RESTART_DELAY: 6000,
    FIRST_RUN_TOOLTIP_DELAY: 2000,
    MAX_INTERFACE_HISTORY: 60,
    MOBILE_BREAKPOINT: 768,
    MOBILE_TOUCH_BREAKPOINT: 1024,
  });

  // gestures.js adds the primitives to this same object.
  CV.gestures = Object.assign(CV.gestures || {}, {
    EDGE_ZONE_PX: 40,
    EDGE_MARGIN_TAB_SWIPE_PX: 30,
    SWIPE_VELOCITY_PX_MS: 0.3,
    SWIPE_DISTANCE_PX: 60,
    SWIPE_DISTANCE_DRILLBACK_PX: 80,
    SWIPE_DISTANCE_CONV_DELETE_PX: 100,
    SWIPE_DISTANCE_TOAST_DISMISS_PX: 40,
    SWIPE_DWELL_SIDEBAR_OPEN_MS: 200,
    LONG_PRESS_BOTTOM_BAR_MS: 1350,
    LONG_PRESS_BOTTOM_BAR_DELAY_MS: 150,
    LONG_PRESS_GAMES_ROW_MS: 500,
    LONG_PRESS_SEND_MS: 500,
    LONG_PRESS_MOVE_CANCEL_PX: 20,
    DRAG_DISMISS_THRESHOLD_PX: 60,
    DRAG_DISMISS_OPACITY_DENOM_PX: 300,
    PULL_TO_REFRESH_DISTANCE_PX: 60,
    PULL_TO_REFRESH_RUBBER_BAND_FACTOR: 3,
    PULL_TO_REFRESH_MIN_MS: 600,
    PULL_TO_REFRESH_SUCCESS_MS: 300,
    RIPPLE_SELECTORS: [".bottom-bar-item", ".bottom-sheet-item", ".nav-item", ".nr-btn", ".conv-row", ".contacts-row", ".conn-row", ".conn-card"],
    RIPPLE_HAPTIC_SELECTORS: [".bottom-bar-item", ".bottom-sheet-item", ".nav-item", ".nr-btn"],
    DRILL_DOWN_VIEWS: ["identity", "network", "settings", "eventlog", "propagation"],
    HAPTIC_DURATION_MAP: { light: 10, medium: 20, heavy: 30, success: 15, warning: 25, error: 40, selection: 8 },
  });

  // Every timer and animation frame of the navigation and the widgets goes through this object,
  // looked up at each call, so a test can put a clock of its own in its place.
  CV.clock = {
    now: function () {
      return performance.now();
    },
    setTimeout: function (fn, ms) {
      return window.setTimeout(fn, ms);
    },
    clearTimeout: function (id) {
      window.clearTimeout(id);
    },
    frame: function (fn) {
      return window.requestAnimationFrame(fn);
    },
    cancelFrame: function (id) {
      window.cancelAnimationFrame(id);
    },
  };

  // Tab and Shift+Tab wrap between the first and last focusable element of a sheet, and a focus
  // outside it comes back in.
  CV.wrapTabFocus = function (container, event, selector) {
    var focusables = Array.prototype.filter.call(container.querySelectorAll(selector || "a[href], button, input, select, textarea, [tabindex]"), function (item) {
      return !item.disabled && !item.hidden && item.tabIndex >= 0 && item.getClientRects().length > 0;
    });
    if (!focusables.length) return;
    var first = focusables[0];
    var last = focusables[focusables.length - 1];
    var inside = container.contains(document.activeElement);
    if (event.shiftKey && (document.activeElement === first || !inside)) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && (document.activeElement === last || !inside)) {
      event.preventDefault();
      first.focus();
    }
  };

  CV.sheetShell = {
    create: function (options) {
      var overlay = document.createElement("div");
      overlay.className = "bottom-sheet-overlay" + (options && options.overlayClass ? " " + options.overlayClass : "");
      var sheet = document.createElement("div");
      sheet.className = (options && options.sheetClass) || "bottom-sheet";
      return { overlay: overlay, sheet: sheet };
    },
    present: function (shell) {
      document.body.appendChild(shell.overlay);
      document.body.appendChild(shell.sheet);
      void shell.sheet.offsetHeight;  // the opening transition starts from the closed state
      shell.overlay.classList.add("active");
      shell.sheet.classList.add("open");
    },
    // Escape closes `sheet` with `close` while it is in the page; a dialog above it keeps the key.
    closeOnEscape: function (sheet, close) {
      function onKey(event) {
        if (event.key !== "Escape" || event.defaultPrevented) return;
        if (!sheet.isConnected || !sheet.classList.contains("open")) {
          if (!sheet.isConnected) document.removeEventListener("keydown", onKey);
          return;
        }
        if (document.querySelector(".cv-dialog")) return;
        document.removeEventListener("keydown", onKey);
        close();
      }
      document.addEventListener("keydown", onKey);
    },
    dismiss: function (shell, done) {
      shell.sheet.classList.remove("open");
      shell.overlay.classList.remove("active");
      shell.overlay.classList.add("closing");
      CV.clock.setTimeout(function () {
        shell.overlay.remove();
        shell.sheet.remove();
        if (typeof done === "function") done();
      }, 300);
    },
  };

  CV.invokeOrToast = function (command, args, failureMessage) {
    return CV.invoke(command, args).then(undefined, function (error) {
      var text = failureMessage || "Action failed";
      if (error && error.message) text += " (" + error.message + ")";
      if (error && error.detail) CV.diag("warn", "[CV] " + command + " failed:", error.detail);
      if (typeof window.showToast === "function") window.showToast(text, "toast-red", 3500);
      return undefined;
    });
  };

  var PEER_GROUPS = [
    { key: "contacts", label: "Contacts" },
    { key: "online", label: "Recent" },
    { key: "online_star", label: "Recent, unnamed" },
    { key: "stale", label: "Seen today" },
    { key: "offline", label: "Older / unknown" },
  ];

  function peerGroup(peer, hasName) {
    if (peer.is_contact) return "contacts";
    if (peer.status === "reachable" || peer.status === "direct") return hasName(peer) ? "online" : "online_star";
    if (peer.status === "stale") return "stale";
    return "offline";
  }

  CV.buildPeerGroupItems = function (peers, collapsed, hasName) {
    var named = typeof hasName === "function" ? hasName : function (peer) {
      return !!(peer && peer.display_name);
    };
    var folded = collapsed || {};
    var buckets = {};
    (Array.isArray(peers) ? peers : []).forEach(function (peer) {
      if (!peer || typeof peer !== "object") return;
      var key = peerGroup(peer, named);
      (buckets[key] = buckets[key] || []).push(peer);
    });
    var items = [];
    PEER_GROUPS.forEach(function (group) {
      var members = buckets[group.key];
      if (!members) return;
      items.push({ type: "header", group: group.key, label: group.label, count: members.length });
      var isFolded = folded instanceof Set ? folded.has(group.key) : Object.prototype.hasOwnProperty.call(folded, group.key) && !!folded[group.key];
      if (isFolded) return;
      members.forEach(function (peer) {
        items.push({ type: "row", peer: peer });
      });
    });
    return items;
  };
})();
