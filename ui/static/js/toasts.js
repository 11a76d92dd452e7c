// Toasts: short notices at the bottom of the window; the message is always text.
"use strict";

var TOAST_CLASS_ALIASES = { "toast-error": "toast-red", "toast-warning": "toast-orange", "toast-success": "toast-green", "toast-info": "toast-blue" };
var _activeToasts = new Set();

function showToast(message, cls, duration, onClick) {
  var config = CV.config;
  var text = message === undefined || message === null ? "" : String(message);
  var colour = cls === undefined || cls === null ? "" : String(cls);
  if (Object.prototype.hasOwnProperty.call(TOAST_CLASS_ALIASES, colour)) colour = TOAST_CLASS_ALIASES[colour];
  var asked = Number(duration);
  var life = duration === undefined || duration === null || !(asked > 0) ? config.TOAST_DURATION : Math.min(asked, config.TOAST_ERROR_DURATION);
  var key = text + "|" + colour;
  if (_activeToasts.has(key)) return;
  var container = document.getElementById("toast-container");
  if (!container) return;
  _activeToasts.add(key);

  var toast = document.createElement("div");
  toast.className = "toast";
  colour.split(/\s+/).filter(Boolean).forEach(function (name) {
    toast.classList.add(name);
  });
  if (colour === "toast-red") toast.setAttribute("role", "alert");
  var body = document.createElement("span");
  body.className = "toast-message";
  body.textContent = text;
  toast.appendChild(body);
  var close = document.createElement("button");
  close.type = "button";
  close.className = "toast-close";
  close.setAttribute("aria-label", "Dismiss");
  close.innerHTML = '<svg viewBox="0 0 24 24" width="14" height="14" aria-hidden="true"><path d="M6 6l12 12M18 6L6 18"/></svg>';
  toast.appendChild(close);
  container.appendChild(toast);

  var dismissed = false;
  var lifeTimer = null;
  function dismiss() {
    if (dismissed) return;
    dismissed = true;
    CV.clock.clearTimeout(lifeTimer);
    _activeToasts.delete(key);
    toast.classList.remove("visible");
    toast.classList.add("dismiss");
    CV.clock.setTimeout(function () {
      toast.remove();
    }, config.TOAST_FADE_MS);
  }

  close.addEventListener("click", function (event) {
    event.stopPropagation();
    dismiss();
  });
  if (typeof onClick === "function") {
    toast.classList.add("toast-clickable");
    toast.addEventListener("click", function () {
      dismiss();
      onClick();
    });
  }
  if (CV.gestures && typeof CV.gestures.attachSwipe === "function") {
    CV.gestures.attachSwipe(toast, {
      direction: "up",
      distanceThreshold: CV.gestures.SWIPE_DISTANCE_TOAST_DISMISS_PX,
      onProgress: function (progress) {
        toast.style.transform = "translateY(" + -progress * CV.gestures.SWIPE_DISTANCE_TOAST_DISMISS_PX + "px)";
      },
      onCommit: dismiss,
      onCancel: function () {
        toast.style.transform = "";
      },
    });
  }
  CV.clock.frame(function () {
    if (!dismissed) toast.classList.add("visible");
  });
  lifeTimer = CV.clock.setTimeout(dismiss, life);
}

function showCopyConfirmationToast(noun) {
  showToast(String(noun) + " copied", "toast-green", 1500);
}

function showRateLimitedToast() {
  showToast("Slow down, announcing too fast", "toast-orange", 3000);
}

function showPreConditionToast(message) {
  showToast(message, "toast-orange", 3000);
}
