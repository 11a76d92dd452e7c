// The action popover: a small menu beside its trigger over a transparent scrim. Labels are text;
// `icon` markup comes from the page's own constants.
"use strict";

var POPOVER_MARGIN = 8;
var _actionPopover = null;

function closeActionPopover() {
  var open = _actionPopover;
  if (!open) return;
  _actionPopover = null;
  open.popover.classList.remove("open");
  window.removeEventListener("resize", open.place);
  document.removeEventListener("scroll", open.place, true);
  document.removeEventListener("keydown", open.onKey, true);
  if (typeof open.onClose === "function") {
    try {
      open.onClose();
    } catch (_) {}
  }
  CV.clock.setTimeout(function () {
    open.scrim.remove();
    open.popover.remove();
  }, 130);
}

// Top, left and growth corner for a popover of the given size beside the trigger's rectangle.
function placeActionPopover(trigger, width, height, viewWidth, viewHeight) {
  var m = POPOVER_MARGIN;
  var top = trigger.top - height - m;
  var vertical = "bottom";
  if (top < m) {
    top = trigger.bottom + m;
    vertical = "top";
  }
  var left = trigger.left + trigger.width / 2 - 24;
  var horizontal = "left";
  if (left + width > viewWidth - m) {
    left = viewWidth - m - width;
    horizontal = "right";
  }
  left = Math.max(m, left);
  top = Math.min(top, viewHeight - m - height);
  return { top: top, left: left, origin: vertical + " " + horizontal };
}

function actionPopover(trigger, items, options) {
  if (!trigger) return;
  var opts = options || {};
  if (_actionPopover) {
    var same = _actionPopover.trigger === trigger;
    closeActionPopover();
    if (same) return;
  }
  var scrim = document.createElement("div");
  scrim.className = "action-popover-scrim";
  var popover = document.createElement("div");
  popover.className = "action-popover";
  popover.setAttribute("role", "menu");

  var firstItem = null;
  (Array.isArray(items) ? items : []).forEach(function (item) {
    if (!item || typeof item !== "object") return;
    if (item.separator) {
      var divider = document.createElement("div");
      divider.className = "action-popover-divider";
      divider.setAttribute("role", "separator");
      popover.appendChild(divider);
      return;
    }
    var button = document.createElement("button");
    button.type = "button";
    button.className = "action-popover-item" + (item.danger ? " danger" : "");
    button.setAttribute("role", "menuitem");
    if (item.icon) {
      var icon = document.createElement("span");
      icon.className = "action-popover-icon";
      icon.innerHTML = String(item.icon);
      button.appendChild(icon);
    }
    var label = document.createElement("span");
    label.className = "action-popover-label";
    label.textContent = item.label === undefined || item.label === null ? "" : String(item.label);
    button.appendChild(label);
    if (item.disabled) {
      button.disabled = true;
      button.setAttribute("aria-disabled", "true");
    }
    var fire = function () {
      if (item.disabled) return;
      closeActionPopover();
      if (typeof item.onSelect === "function") CV.clock.setTimeout(item.onSelect, 0);
    };
    var touchStartedHere = false;
    button.addEventListener("mousedown", function (event) {
      event.preventDefault();  // the focus stays where it was
    });
    button.addEventListener("touchstart", function () {
      touchStartedHere = true;
    }, { passive: true });
    button.addEventListener("touchend", function (event) {
      if (!touchStartedHere) return;
      touchStartedHere = false;
      var touch = event.changedTouches && event.changedTouches[0];
      var under = touch ? document.elementFromPoint(touch.clientX, touch.clientY) : null;
      event.preventDefault();
      if (under && button.contains(under)) fire();
    });
    button.addEventListener("click", fire);
    popover.appendChild(button);
    if (!firstItem && !item.disabled) firstItem = button;
  });

  function place() {
    var rect = trigger.getBoundingClientRect();
    var spot = placeActionPopover(rect, popover.offsetWidth, popover.offsetHeight, window.innerWidth, window.innerHeight);
    popover.style.top = spot.top + "px";
    popover.style.left = spot.left + "px";
    popover.style.setProperty("--popover-origin", spot.origin);
  }
  function onKey(event) {
    if (event.key !== "Escape") return;
    event.preventDefault();
    event.stopPropagation();
    event.stopImmediatePropagation();
    closeActionPopover();
  }
  scrim.addEventListener("mousedown", function (event) {
    event.preventDefault();
  });
  ["click", "touchend", "contextmenu"].forEach(function (type) {
    scrim.addEventListener(type, function (event) {
      event.preventDefault();
      closeActionPopover();
    });
  });

  document.body.appendChild(scrim);
  document.body.appendChild(popover);
  _actionPopover = { trigger: trigger, scrim: scrim, popover: popover, place: place, onKey: onKey, onClose: opts.onClose };
  place();
  window.addEventListener("resize", place);
  document.addEventListener("scroll", place, true);
  document.addEventListener("keydown", onKey, true);
  var current = _actionPopover;
  CV.clock.frame(function () {
    if (_actionPopover !== current) return;
    popover.classList.add("open");
    var hover = !window.matchMedia || !window.matchMedia("(hover: none)").matches;
    if (firstItem && hover) firstItem.focus({ preventScroll: true });
  });
}
