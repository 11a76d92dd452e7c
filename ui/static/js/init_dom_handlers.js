// Delegated handlers for controls that views draw again and again.
"use strict";

(function () {
  function call(name) {
    var fn = window[name];
    if (typeof fn !== "function") return undefined;
    return fn.apply(null, Array.prototype.slice.call(arguments, 1));
  }

  document.addEventListener("click", function (event) {
    var target = event.target;
    if (!target || !target.closest) return;
    if (target.closest(".conn-section-action")) {
      event.stopPropagation();
      return;
    }
    var kebab = target.closest(".ble-peer-kebab");
    if (kebab) {
      event.stopPropagation();
      call("showBlePeerActions", kebab.getAttribute("data-address"), kebab);
      return;
    }
    var header = target.closest(".conn-section-header");
    if (header) call("toggleConnSection", header.getAttribute("data-section"), header);
  });
  document.addEventListener("keydown", function (event) {
    var target = event.target;
    var header = target && target.closest ? target.closest(".conn-section-header") : null;
    if (header) call("handleConnSectionKey", event, header);
  });
})();
