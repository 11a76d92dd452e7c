// Navigation: which view shows, the sidebar, the narrow layout's bottom bar and More sheet, the
// web view's back navigation, the views' entry hooks, tap cues and the announce animations.
// Calls into later scripts run from handlers and only when the function exists.
"use strict";

var VIEWS = ["dashboard", "message", "contacts", "identity", "peers", "network", "games", "settings"];
var TAB_VIEWS = ["peers", "message", "contacts", "identity", "network", "games", "settings"];
var PRIMARY_TAB_VIEWS = ["peers", "message", "contacts"];
var MORE_VIEWS = ["identity", "network", "games", "settings"];
var MOBILE_TAB_SLOTS = ["peers", "message", "contacts", "more"];
var VIEW_ALIASES = Object.freeze({ eventlog: "dashboard", propagation: "network" });

var currentView = "dashboard";
var _navInitialLoad = true;
var _navTransitioning = false;
var _mobileNavBlockedUntil = 0;
var _longPressJustFired = false;
var _viewChangedWhileHidden = {};

function _navRead(key) {
  try {
    return window.localStorage.getItem(key);
  } catch (_) {
    return null;
  }
}

function _navWrite(key, value) {
  try {
    window.localStorage.setItem(key, value);
  } catch (_) {}
}

function _navStoredView(key, group, fallback) {
  var value = _navRead(key);
  return typeof value === "string" && group.indexOf(value) >= 0 ? value : fallback;
}

var _lastMoreView = _navStoredView("corvanta_more_view", MORE_VIEWS, "identity");
var _lastPrimaryView = _navStoredView("corvanta_last_primary_view", PRIMARY_TAB_VIEWS, "peers");

function _navCall(name) {
  var fn = window[name];
  if (typeof fn !== "function") return undefined;
  return fn.apply(null, Array.prototype.slice.call(arguments, 1));
}

// A former name becomes its view; anything that is not a view becomes the dashboard.
function resolveViewName(name) {
  var text = typeof name === "string" ? name : "";
  if (Object.prototype.hasOwnProperty.call(VIEW_ALIASES, text)) text = VIEW_ALIASES[text];
  return VIEWS.indexOf(text) >= 0 ? text : "dashboard";
}

// The view a name stands for, or null when it is none (aliases included).
function _namedView(name) {
  if (typeof name !== "string") return null;
  if (Object.prototype.hasOwnProperty.call(VIEW_ALIASES, name)) return VIEW_ALIASES[name];
  return VIEWS.indexOf(name) >= 0 ? name : null;
}

var VIEW_TRANSITION_CLASSES = ["entering", "exiting", "slide-in-right", "slide-out-left", "slide-in-left", "slide-out-right"];
var HIDDEN_VIEW_CLASSES = ["active"].concat(VIEW_TRANSITION_CLASSES);

function _viewElement(name) {
  return document.getElementById("view-" + name);
}

function _focusView(view) {
  if (!view) return;
  var target = view.querySelector(".panel-header, h2, h3, .focus-target") || view;
  if (!target.hasAttribute("tabindex")) target.setAttribute("tabindex", "-1");
  try {
    target.focus({ preventScroll: true });
  } catch (_) {}
}

function _markNavigation(view) {
  document.querySelectorAll(".nav-item, .bottom-bar-item, #bottom-sheet .bottom-sheet-item").forEach(function (item) {
    var own = item.getAttribute("data-view");
    if (own === null) return;
    item.classList.toggle("active", own === view);
  });
  var more = document.getElementById("bottom-bar-hamburger");
  if (more) more.classList.toggle("active", MORE_VIEWS.indexOf(view) >= 0);
  if (MORE_VIEWS.indexOf(view) >= 0) {
    _lastMoreView = view;
    _navWrite("corvanta_more_view", view);
  } else if (PRIMARY_TAB_VIEWS.indexOf(view) >= 0) {
    _lastPrimaryView = view;
    _navWrite("corvanta_last_primary_view", view);
  }
}

function _clearField(input) {
  if (!input || input.value === "") return;
  input.value = "";
  input.dispatchEvent(new Event("input", { bubbles: true }));
}

function _leaveFields() {
  var focused = document.activeElement;
  if (focused && (focused.tagName === "INPUT" || focused.tagName === "TEXTAREA" || focused.isContentEditable)) focused.blur();
  document.querySelectorAll('#view-peers input[type="search"], #view-peers .search-input, #contacts-search, #view-contacts input[type="search"]').forEach(_clearField);
  var search = document.getElementById("msg-search-input");
  if (search) search.value = "";
  var results = document.getElementById("msg-search-results");
  if (results) results.hidden = true;
  var list = document.getElementById("lxmf-conversations-list");
  if (list) list.hidden = false;
}

function _leaveView(view) {
  var stack = CV.viewStack;
  if (view === "message") {
    _navCall("_removeGhostConversationRow");
    _navCall("closeNewMessageMenu");
    if (stack && stack.top() && stack.top().viewId === "chat-detail") stack.pop();
  } else if (view === "games") {
    if (stack && stack.top() && stack.top().viewId === "game-detail") stack.pop();
  }
}

function _nextFrame(fn) {
  CV.clock.frame(fn);
}

var VIEW_ENTRY_HOOKS = {
  dashboard: function () {
    _navCall("renderDashboardRecentMessages");
    _navCall("renderNetworkContactList");
    if (lastStats) _navCall("renderDashboardSummaries", lastStats);
    _navCall("updateFirstRunHint");
  },
  network: function () {
    _nextFrame(function () {
      if (!lastStats) return;
      _navCall("renderNetworkOverview", lastStats);
      _navCall("renderNetworkPulse", lastStats);
    });
    _navCall("loadIdentities");
    _navCall("refreshConfigInterfaces");
    _navCall("renderNetworkContactList");
    _navCall("renderPropagationStatus", "net-propagation-status");
  },
  settings: function () {
    _navCall("initThemeToggle");
    _navCall("openSettings");
  },
  identity: function () {
    _navCall("loadIdentities");
  },
  games: function () {
    _navCall("gamesTabLoad");
  },
  peers: function () {
    _nextFrame(function () {
      _navCall("initPeersView");
    });
  },
  message: function () {
    var cache = window._conversationCache;
    var cached = !!cache && (typeof cache.size === "number" ? cache.size > 0 : Object.keys(cache).length > 0);
    if (window._conversationsLoadFailed) _navCall("loadConversationsForce");
    else if (cached) _navCall("_renderConversationsFromCache");
    else if (!window._conversationsFirstLoadDone) _navCall("loadConversations");
    _nextFrame(function () {
      _navCall("renderMsgProfileStrip");
    });
    _navCall("renderStandaloneContactList");
    _navCall("markOpenConversationSeen");
  },
  contacts: function () {
    _navCall("renderStandaloneContactList");
    var contacts = window.lxmfContacts;
    if (Array.isArray(contacts) && contacts.length > 0) return;
    CV.invoke("api_contacts").then(function (list) {
      if (!Array.isArray(list) || list.length === 0) return;
      var normalized = _navCall("normalizeContactList", list);
      window.lxmfContacts = normalized === undefined ? list : normalized;
      _navCall("renderStandaloneContactList");
      _navCall("renderNetworkContactList");
    }, function () {});
  },
};

function _enterView(view) {
  _viewChangedWhileHidden[view] = false;
  var hook = VIEW_ENTRY_HOOKS[view];
  if (!hook) return;
  try {
    hook();
  } catch (error) {
    CV.diag("error", "[nav] entry of " + view + " failed:", error);
  }
}

function _writeHistory(view, push) {
  try {
    var state = { view: view };
    if (push) window.history.pushState(state, "", "#" + view);
    else window.history.replaceState(state, "", "#" + view);
  } catch (_) {}
}

function switchView(name, options) {
  var opts = options || {};
  var view = resolveViewName(name);
  if (_navTransitioning) return;
  if (view === currentView && !_navInitialLoad) return;
  var slide = null;
  if (!_navInitialLoad && isMobile()) {
    if (opts.transition === "slide-left" || opts.transition === "slide-right") slide = opts.transition;
    else if (!opts.transition && opts.back) slide = "slide-left";
  }
  var previous = currentView;
  var oldView = _viewElement(previous);
  var newView = _viewElement(view);
  VIEWS.forEach(function (other) {
    if (other === view || other === previous) return;
    var element = _viewElement(other);
    if (element) element.classList.remove.apply(element.classList, HIDDEN_VIEW_CLASSES);
  });

  var afterSlide = null;
  if (slide && oldView && newView && oldView !== newView) {
    var forward = slide === "slide-right";
    _navTransitioning = true;
    newView.classList.add("active", "entering", forward ? "slide-in-right" : "slide-in-left");
    oldView.classList.add("exiting", forward ? "slide-out-left" : "slide-out-right");
    var ended = false;
    var waiting = [];
    var finish = function () {
      if (ended) return;
      ended = true;
      newView.removeEventListener("animationend", onEnd);
      oldView.classList.remove.apply(oldView.classList, HIDDEN_VIEW_CLASSES);
      newView.classList.remove.apply(newView.classList, VIEW_TRANSITION_CLASSES);
      _navTransitioning = false;
      _focusView(newView);
      waiting.forEach(function (fn) {
        fn();
      });
    };
    var onEnd = function (event) {
      if (event.target === newView) finish();
    };
    newView.addEventListener("animationend", onEnd);
    CV.clock.setTimeout(finish, CV.config.TRANSITION_FALLBACK);
    afterSlide = function (fn) {
      // The hook runs when the animation ends, or after 400 ms at the latest.
      var ran = false;
      var once = function () {
        if (ran) return;
        ran = true;
        fn();
      };
      waiting.push(once);
      CV.clock.setTimeout(once, 400);
    };
  } else {
    if (oldView && oldView !== newView) oldView.classList.remove("active");
    if (newView) newView.classList.add("active");
  }

  _markNavigation(view);
  _leaveFields();
  if (previous !== view) _leaveView(previous);
  currentView = view;
  // A call shows in one place, which depends on the view.
  if (typeof renderVoiceUi === "function") renderVoiceUi();
  if (!opts.skipHistory) _writeHistory(view, !!opts.pushState);
  _navWrite("corvanta_view", view);
  if (afterSlide) {
    afterSlide(function () {
      if (currentView === view) _enterView(view);
    });
  } else {
    _enterView(view);
  }
}

// ---- Touch navigation block and tap cues ------------------------------------------------------

(function () {
  var CV = (window.CV = window.CV || {});
  CV.blockMobileNavigation = function (ms) {
    if (!isMobile()) return;
    var until = CV.clock.now() + Math.max(0, Number(ms) || 0);
    if (until > _mobileNavBlockedUntil) _mobileNavBlockedUntil = until;
  };
  CV.isMobileNavigationBlocked = function () {
    return CV.clock.now() < _mobileNavBlockedUntil;
  };
})();

function getHapticsEnabled() {
  return _navRead("cv-haptics-enabled") === "1";
}

function setHapticsEnabled(enabled) {
  _navWrite("cv-haptics-enabled", enabled ? "1" : "0");
}

function haptic(cue, duration) {
  if (!getHapticsEnabled() || typeof navigator.vibrate !== "function") return;
  var pattern = duration !== undefined && duration !== null ? duration : CV.gestures.HAPTIC_DURATION_MAP[cue];
  if (pattern === undefined) return;
  try {
    navigator.vibrate(pattern);
  } catch (_) {}
}

// ---- Announce animations ----------------------------------------------------------------------

function _reducedMotion() {
  return !!(window.matchMedia && window.matchMedia("(prefers-reduced-motion: reduce)").matches);
}

// A closed path of 8 cubic arcs round a circle whose radius wobbles by 6 %.
function _wobblyRingPath(cx, cy, radius, ring) {
  var points = [];
  for (var i = 0; i < 8; i++) {
    var angle = (i / 8) * 2 * Math.PI;
    var r = radius * (1 + 0.06 * Math.sin(3 * angle + 2.3 * ring));
    points.push({ angle: angle, r: r });
  }
  var k = (4 / 3) * Math.tan(Math.PI / 16);
  var at = function (p) {
    return { x: cx + p.r * Math.cos(p.angle), y: cy + p.r * Math.sin(p.angle) };
  };
  var start = at(points[0]);
  var d = "M" + start.x.toFixed(2) + " " + start.y.toFixed(2);
  for (var j = 0; j < 8; j++) {
    var a = points[j];
    var b = points[(j + 1) % 8];
    var pa = at(a);
    var pb = at(b);
    var c1 = { x: pa.x - k * a.r * Math.sin(a.angle), y: pa.y + k * a.r * Math.cos(a.angle) };
    var c2 = { x: pb.x + k * b.r * Math.sin(b.angle), y: pb.y - k * b.r * Math.cos(b.angle) };
    d += " C" + [c1.x, c1.y, c2.x, c2.y, pb.x, pb.y].map(function (n) { return n.toFixed(2); }).join(" ");
  }
  return d + "Z";
}

function _announceOverlay(x, y, rings, className, colour, width, lifeMs) {
  var ns = "http://www.w3.org/2000/svg";
  var overlay = document.createElement("div");
  overlay.className = "announce-overlay";
  overlay.style.left = x - 70 + "px";
  overlay.style.top = y - 70 + "px";
  var svg = document.createElementNS(ns, "svg");
  svg.setAttribute("viewBox", "0 0 140 140");
  svg.setAttribute("width", "140");
  svg.setAttribute("height", "140");
  for (var i = 0; i < rings; i++) {
    var path = document.createElementNS(ns, "path");
    path.setAttribute("class", className);
    path.setAttribute("d", _wobblyRingPath(70, 70, 55, i));
    path.setAttribute("fill", "none");
    path.setAttribute("stroke", colour);
    path.setAttribute("stroke-width", String(width));
    path.style.animationDelay = i * 0.2 + "s";
    svg.appendChild(path);
  }
  overlay.appendChild(svg);
  document.body.appendChild(overlay);
  CV.clock.setTimeout(function () {
    overlay.remove();
  }, lifeMs);
}

function _flagFor(element, cls, ms) {
  if (!element) return;
  element.classList.add(cls);
  CV.clock.setTimeout(function () {
    element.classList.remove(cls);
  }, ms);
}

function showAnnounceAnimation(origin, x, y) {
  if (_reducedMotion()) return;
  _flagFor(origin, "announcing", 1500);
  _announceOverlay(x, y, 3, "announce-ring", "var(--accent)", 2.5, 2500);
}

function showAnnounceFailAnimation(origin, x, y) {
  if (_reducedMotion()) return;
  _flagFor(origin, "announce-rejected", 500);
  _announceOverlay(x, y, 1, "announce-ring announce-ring-dampened", "var(--text-muted)", 2, 750);
}

// ---- Sheets, drawer and back navigation -------------------------------------------------------

function initSheetSwipeDismiss(sheetId, overlayId, close) {
  var sheet = document.getElementById(sheetId);
  var overlay = document.getElementById(overlayId);
  if (!sheet) return null;
  if (overlay) {
    overlay.addEventListener("click", function (event) {
      if (event.target === overlay) close();
    });
  }
  return CV.gestures.attachDragDismiss(sheet, { parallaxOverlay: overlay, onCommit: close });
}

function _isOpen(id, cls) {
  var element = document.getElementById(id);
  return !!element && element.classList.contains(cls || "open");
}

function openMoreSheet() {
  if (_isOpen("bottom-sheet")) return;
  CV.ui.openExistingSheet("bottom-sheet", "bottom-sheet-overlay");
  try {
    window.history.pushState({ view: currentView, sheet: true }, "", "#" + currentView);
  } catch (_) {}
}

function closeMoreSheet() {
  CV.ui.closeExistingSheet("bottom-sheet", "bottom-sheet-overlay");
}

function openSidebarDrawer() {
  var sidebar = document.getElementById("sidebar");
  if (sidebar) sidebar.classList.add("open");
  var overlay = document.getElementById("sidebar-overlay");
  if (overlay) overlay.classList.add("active");
}

function closeSidebarDrawer() {
  var sidebar = document.getElementById("sidebar");
  if (sidebar) {
    sidebar.classList.remove("open");
    sidebar.style.translate = "";
    sidebar.style.transition = "";
  }
  var overlay = document.getElementById("sidebar-overlay");
  if (overlay) overlay.classList.remove("active");
}

function _closeContactDetailSheet() {
  if (typeof window.closeContactDetailSheet === "function") {
    window.closeContactDetailSheet();
    return;
  }
  ["contact-detail-sheet", "contact-detail-overlay"].forEach(function (id) {
    var element = document.getElementById(id);
    if (element) element.remove();
  });
}

// The first open layer above the view, closed; false when none is open.
function _closeTopLayer() {
  if (_isOpen("cv-image-viewer")) {
    _navCall("closeImageViewer");
    return true;
  }
  if (window._activeContextMenu) {
    _navCall("_dismissContextMenu");
    return true;
  }
  if (_isOpen("bottom-sheet")) {
    closeMoreSheet();
    return true;
  }
  if (_isOpen("fab-contact-picker-sheet")) {
    if (typeof window.closeFabContactPicker === "function") window.closeFabContactPicker();
    else CV.ui.closeExistingSheet("fab-contact-picker-sheet", "fab-contact-picker-sheet-overlay");
    return true;
  }
  if (document.getElementById("contact-detail-sheet")) {
    _closeContactDetailSheet();
    return true;
  }
  return false;
}

function _settingsDetailOpen() {
  return currentView === "settings" && _navCall("isSettingsDetailPaneOpen") === true;
}

(function () {
  var CV = (window.CV = window.CV || {});

  CV.handleAppBackNavigation = function (options) {
    var opts = options || {};
    var state = opts.state !== null && typeof opts.state === "object" ? opts.state : null;
    var fromHistory = opts.source === "popstate";
    var acted = false;
    if (_closeTopLayer()) acted = true;
    else if (_settingsDetailOpen()) {
      _navCall("showSettingsSectionIndex");
      acted = true;
    } else if (CV.viewStack && CV.viewStack.depth() > 1) {
      CV.viewStack.pop();
      acted = true;
    }
    if (acted) {
      if (fromHistory) _writeHistory(currentView, true);
      return true;
    }
    var named = state ? _namedView(state.view) : null;
    if (isMobile() && MORE_VIEWS.indexOf(currentView) >= 0) {
      switchView(named && PRIMARY_TAB_VIEWS.indexOf(named) >= 0 ? named : _lastPrimaryView, { back: true, skipHistory: true });
      return true;
    }
    if (!fromHistory) return false;
    if (named) {
      switchView(named, { back: true, skipHistory: true });
      // Back at the page's first entry: a fresh anchor keeps the next back on the page.
      if (state.anchor === true) _writeAnchor(true);
      return true;
    }
    _writeAnchor(true);
    return false;
  };
})();

function _writeAnchor(push) {
  try {
    var state = { view: currentView, anchor: true };
    if (push) window.history.pushState(state, "", "#" + currentView);
    else window.history.replaceState(state, "", "#" + currentView);
  } catch (_) {}
}

// ---- Start-up wiring ---------------------------------------------------------------------------

function _navTapAllowed() {
  if (_longPressJustFired) return false;
  return !CV.isMobileNavigationBlocked();
}

function _wireSidebar() {
  var sidebar = document.getElementById("sidebar");
  if (!sidebar) return;
  sidebar.querySelectorAll(".nav-item").forEach(function (item) {
    item.addEventListener("click", function (event) {
      event.preventDefault();
      closeSidebarDrawer();
      switchView(item.getAttribute("data-view"));
    });
  });
  var collapse = document.getElementById("sidebar-collapse-btn");
  if (_navRead("cv-sidebar-collapsed") === "1") sidebar.classList.add("collapsed");
  if (collapse) {
    collapse.addEventListener("click", function () {
      var collapsed = sidebar.classList.toggle("collapsed");
      _navWrite("cv-sidebar-collapsed", collapsed ? "1" : "0");
    });
  }
  var hamburger = document.getElementById("hamburger-btn");
  if (hamburger) {
    hamburger.addEventListener("click", function () {
      if (sidebar.classList.contains("open")) closeSidebarDrawer();
      else openSidebarDrawer();
    });
  }
  var close = document.getElementById("sidebar-close-btn");
  if (close) close.addEventListener("click", closeSidebarDrawer);
  var scrim = document.getElementById("sidebar-overlay");
  if (scrim) scrim.addEventListener("click", closeSidebarDrawer);

  // Touch layout: the open drawer follows a left swipe and closes past 60 px.
  CV.gestures.attachSwipe(sidebar, {
    direction: "left",
    skipIf: function () {
      return !isMobile() || !sidebar.classList.contains("open");
    },
    onProgress: function (progress) {
      sidebar.style.transition = "none";
      sidebar.style.translate = -progress * CV.gestures.SWIPE_DISTANCE_PX + "px 0";
    },
    onCommit: closeSidebarDrawer,
    onCancel: function () {
      sidebar.style.transition = "translate 0.2s ease";
      sidebar.style.translate = "";
    },
  });
  // A touch screen outside the touch layout: hold at the left edge, then swipe right.
  CV.gestures.attachSwipe(document.body, {
    direction: "right",
    edgeZone: CV.gestures.EDGE_ZONE_PX,
    dwellMs: CV.gestures.SWIPE_DWELL_SIDEBAR_OPEN_MS,
    skipIf: function () {
      return isMobile() || !(navigator.maxTouchPoints > 0) || _isSetupActive();
    },
    onCommit: openSidebarDrawer,
  });
}

function _wireBottomBar() {
  var bar = document.getElementById("bottom-bar");
  if (!bar) return;
  bar.querySelectorAll(".bottom-bar-item[data-view]").forEach(function (item) {
    item.addEventListener("click", function (event) {
      event.preventDefault();
      if (!_navTapAllowed()) return;
      switchView(item.getAttribute("data-view"));
    });
  });
  var more = document.getElementById("bottom-bar-hamburger");
  if (more) {
    more.addEventListener("click", function () {
      if (_longPressJustFired) return;
      if (_isOpen("bottom-sheet")) closeMoreSheet();
      else openMoreSheet();
    });
  }
  bar.addEventListener("keydown", function (event) {
    if (event.key !== "Enter" && event.key !== " ") return;
    var item = event.target && event.target.closest ? event.target.closest(".bottom-bar-item") : null;
    if (!item) return;
    event.preventDefault();
    item.click();
  });
  _wireAnnounceLongPress(bar);

  document.querySelectorAll("#bottom-sheet .bottom-sheet-item[data-view]").forEach(function (item) {
    item.addEventListener("click", function (event) {
      event.preventDefault();
      closeMoreSheet();
      var view = item.getAttribute("data-view");
      CV.clock.setTimeout(function () {
        switchView(view);
      }, 50);
    });
  });
}

function _wireAnnounceLongPress(bar) {
  var ns = "http://www.w3.org/2000/svg";
  var ring = null;
  var circumference = 2 * Math.PI * 55;
  function removeRing(fade) {
    var gone = ring;
    ring = null;
    if (!gone) return;
    if (!fade) {
      gone.remove();
      return;
    }
    gone.classList.add("fading");
    CV.clock.setTimeout(function () {
      gone.remove();
    }, 120);
  }
  CV.gestures.attachLongPress(bar, {
    duration: CV.gestures.LONG_PRESS_BOTTOM_BAR_MS,
    delayMs: CV.gestures.LONG_PRESS_BOTTOM_BAR_DELAY_MS,
    excludeZone: function (touch) {
      var safeBottom = parseFloat(getComputedStyle(document.documentElement).getPropertyValue("--sab")) || 0;
      return _isSetupActive() || (safeBottom > 0 && touch.clientY > window.innerHeight - safeBottom);
    },
    onStart: function (at) {
      removeRing(false);
      var holder = document.createElement("div");
      holder.className = "announce-progress-ring";
      holder.style.left = at.x - 60 + "px";
      holder.style.top = at.y - 60 + "px";
      holder.hidden = true;
      var svg = document.createElementNS(ns, "svg");
      svg.setAttribute("viewBox", "0 0 120 120");
      var circle = document.createElementNS(ns, "circle");
      circle.setAttribute("cx", "60");
      circle.setAttribute("cy", "60");
      circle.setAttribute("r", "55");
      circle.setAttribute("stroke-dasharray", String(circumference));
      circle.setAttribute("stroke-dashoffset", String(circumference));
      svg.appendChild(circle);
      holder.appendChild(svg);
      document.body.appendChild(holder);
      ring = holder;
    },
    onProgress: function (progress) {
      if (!ring) return;
      ring.hidden = false;
      var circle = ring.querySelector("circle");
      circle.setAttribute("stroke-dashoffset", String(circumference * (1 - progress)));
      var eased = 1 - Math.pow(1 - progress, 3);
      ring.style.scale = String(0.6 + 0.4 * eased);
      ring.classList.toggle("threshold-reached", progress >= 0.9);
    },
    onCancel: function (info) {
      removeRing(!!(info && info.shown));
    },
    onFire: function (at) {
      removeRing(false);
      _longPressJustFired = true;
      CV.clock.setTimeout(function () {
        _longPressJustFired = false;
      }, 400);
      var item = at.target && at.target.closest ? at.target.closest(".bottom-bar-item") : null;
      _flagFor(item, "announcing", 1500);
      haptic("heavy");
      var requested = _navCall("tryTriggerAnnounce", { origin: item, x: at.x, y: at.y });
      if (requested === false) showAnnounceFailAnimation(item, at.x, at.y);
      else if (requested === true) window._announceAnimationOrigin = { element: item, x: at.x, y: at.y };
    },
  });
}

function _wireKeys() {
  document.addEventListener("keydown", function (event) {
    if (event.key !== "Escape") return;
    if (_isOpen("sidebar")) closeSidebarDrawer();
    if (_isOpen("bottom-sheet")) closeMoreSheet();
  });
}

function _wireKeyboardDetection() {
  var viewport = window.visualViewport;
  if (!viewport) return;
  var tallest = viewport.height;
  var root = document.documentElement;
  function measure() {
    tallest = Math.max(tallest, viewport.height);
    var open = window.innerHeight - viewport.height > 150 || tallest - viewport.height > 150;
    root.classList.toggle("keyboard-open", open);
    var bar = document.getElementById("bottom-bar");
    if (bar) bar.classList.toggle("keyboard-open", open);
    if (isMobile()) {
      var inConversation = document.body.classList.contains("view-chat-detail");
      if (!open || inConversation) {
        root.style.setProperty("--app-height", viewport.height + "px");
        if (inConversation && open) window.scrollTo(0, 0);
      }
    }
  }
  viewport.addEventListener("resize", measure);
  window.addEventListener("orientationchange", function () {
    tallest = 0;
    CV.clock.setTimeout(function () {
      tallest = viewport.height;
      measure();
    }, 400);
  });
  document.addEventListener("focusin", function (event) {
    var field = event.target;
    if (!field || !field.matches || !field.matches("input, textarea, select")) return;
    if (field.matches("#msg-search-input, #contacts-search, #view-peers input, [type=search]")) return;
    var thread = document.getElementById("lxmf-chat-area");
    if (thread && field.closest("#lxmf-compose-bar")) {
      var nearEnd = thread.scrollHeight - thread.scrollTop - thread.clientHeight <= 160;
      if (nearEnd) {
        CV.clock.setTimeout(function () {
          thread.scrollTop = thread.scrollHeight;
        }, 100);
      }
      return;
    }
    var inSheet = !!field.closest(".bottom-sheet, [role=dialog]");
    CV.clock.setTimeout(function () {
      if (document.activeElement === field) field.scrollIntoView({ block: "nearest" });
    }, inSheet ? 150 : 300);
  });
}

function _wireMessageField() {
  document.addEventListener("input", function (event) {
    var field = event.target;
    if (!field || field.tagName !== "TEXTAREA" || !field.closest("#lxmf-compose-bar")) return;
    field.style.height = "auto";
    field.style.height = Math.min(124, field.scrollHeight) + "px";
  });
}

function _neighbourSlot(step) {
  var slot = MORE_VIEWS.indexOf(currentView) >= 0 ? "more" : currentView;
  var at = MOBILE_TAB_SLOTS.indexOf(slot);
  if (at < 0) return null;
  var next = MOBILE_TAB_SLOTS[at + step];
  if (!next) return null;
  return next === "more" ? _lastMoreView : next;
}

function _tabSwipeBlocked(event) {
  if (!isMobile() || _isSetupActive() || CV.isMobileNavigationBlocked() || _navTransitioning) return true;
  if (_settingsDetailOpen() || (CV.viewStack && CV.viewStack.depth() > 1)) return true;
  if (document.body.classList.contains("view-chat-detail") || document.body.classList.contains("view-game-detail")) return true;
  var target = event.target;
  return !!(target && target.closest && target.closest("button, a, input, select, textarea, .selector-badge, .conv-row"));
}

function _wireTouchNavigation() {
  var main = document.getElementById("main-content");
  if (!main) return;
  CV.gestures.attachSwipe(main, {
    direction: "horizontal",
    edgeMargin: CV.gestures.EDGE_MARGIN_TAB_SWIPE_PX,
    skipIf: _tabSwipeBlocked,
    onCommit: function (swipe) {
      var target;
      if (swipe.direction === "right" && MORE_VIEWS.indexOf(currentView) >= 0) target = _lastPrimaryView;
      else target = _neighbourSlot(swipe.direction === "left" ? 1 : -1);
      if (target) switchView(target, { transition: swipe.direction === "left" ? "slide-right" : "slide-left" });
    },
  });
  var dragged = null;
  CV.gestures.attachSwipe(main, {
    direction: "right",
    edgeZone: CV.gestures.EDGE_ZONE_PX,
    distanceThreshold: CV.gestures.SWIPE_DISTANCE_DRILLBACK_PX,
    skipIf: function () {
      if (!isMobile() || _isSetupActive() || _navTransitioning) return true;
      var stacked = CV.viewStack && CV.viewStack.depth() > 1;
      return !stacked && CV.gestures.DRILL_DOWN_VIEWS.indexOf(currentView) < 0;
    },
    onProgress: function (progress, move) {
      dragged = _viewElement(currentView);
      if (!dragged) return;
      var dx = Math.max(0, move.dx);
      dragged.style.transition = "none";
      dragged.style.translate = dx + "px 0";
      dragged.style.opacity = String(Math.max(0.3, 1 - (0.7 * dx) / 300));
    },
    onCommit: function () {
      var view = dragged || _viewElement(currentView);
      dragged = null;
      var done = function () {
        if (view) {
          view.style.transition = "";
          view.style.translate = "";
          view.style.opacity = "";
        }
        if (CV.viewStack && CV.viewStack.depth() > 1) CV.viewStack.pop();
        else switchView(_lastPrimaryView, { back: true });
      };
      if (!view) return done();
      view.style.transition = "translate 0.2s ease, opacity 0.2s ease";
      view.style.translate = "100% 0";
      CV.clock.setTimeout(done, 200);
    },
    onCancel: function () {
      var view = dragged;
      dragged = null;
      if (!view) return;
      view.style.transition = "translate 0.2s ease, opacity 0.2s ease";
      view.style.translate = "";
      view.style.opacity = "";
    },
  });
  CV.gestures.attachRipple(document.body);
}

function _wireSheets() {
  initSheetSwipeDismiss("bottom-sheet", "bottom-sheet-overlay", closeMoreSheet);
  // A sheet whose view has a close function of its own closes through it.
  var closers = { "conn-detail-sheet": "closeConnectionDetailSheet", "fab-contact-picker-sheet": "closeFabContactPicker" };
  ["conn-detail-sheet", "conn-sort-sheet", "fab-contact-picker-sheet", "iface-action-sheet"].forEach(function (id) {
    initSheetSwipeDismiss(id, id + "-overlay", function () {
      if (closers[id] && typeof window[closers[id]] === "function") window[closers[id]]();
      else CV.ui.closeExistingSheet(id, id + "-overlay");
    });
  });
}

document.addEventListener("DOMContentLoaded", function () {
  var steps = [_wireSidebar, _wireBottomBar, _wireKeys, _wireKeyboardDetection, _wireMessageField, _wireTouchNavigation, _wireSheets];
  steps.forEach(function (step) {
    try {
      step();
    } catch (error) {
      CV.diag("error", "[nav] wiring failed:", error);
    }
  });
  var fragment = window.location.hash ? window.location.hash.slice(1) : "";
  _writeAnchor(false);
  window.addEventListener("popstate", function (event) {
    try {
      CV.handleAppBackNavigation({ source: "popstate", state: event.state });
    } catch (error) {
      CV.diag("error", "[nav] back navigation failed:", error);
    }
  });
  if (needsSetup) return;
  var first;
  if (isMobile()) first = "peers";
  else if (VIEWS.indexOf(fragment) >= 0) first = fragment;
  else first = _navStoredView("corvanta_view", VIEWS, "dashboard");
  switchView(first);
  _navInitialLoad = false;
});
