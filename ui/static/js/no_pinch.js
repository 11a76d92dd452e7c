// The page never zooms by pinching, except inside a zoomable image viewer.
"use strict";

(function () {
  var lastTouchEnd = 0;

  function zoomable(event) {
    var target = event.target;
    return !!(target && target.closest && target.closest(".lightbox-zoomable"));
  }

  document.addEventListener("touchmove", function (event) {
    if (event.touches && event.touches.length > 1 && !zoomable(event) && event.cancelable) event.preventDefault();
  }, { passive: false });
  ["gesturestart", "gesturechange", "gestureend"].forEach(function (type) {
    document.addEventListener(type, function (event) {
      if (!zoomable(event)) event.preventDefault();
    }, { passive: false });
  });
  // A second touch end within 300 ms is a double-tap zoom.
  document.addEventListener("touchend", function (event) {
    var now = CV.clock.now();
    if (now - lastTouchEnd <= 300 && !zoomable(event) && event.cancelable) event.preventDefault();
    lastTouchEnd = now;
  }, { passive: false });
})();
