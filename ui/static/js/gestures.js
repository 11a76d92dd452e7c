// Touch gesture primitives, added to CV.gestures beside its constants. Times come from CV.clock.
"use strict";

(function () {
  var G = CV.gestures;

  function firstTouch(event) {
    return (event.touches && event.touches[0]) || (event.changedTouches && event.changedTouches[0]) || null;
  }

  function cue(name) {
    if (typeof window.haptic === "function") window.haptic(name);
  }

  function inEdgeZone(direction, x, y, zone) {
    if (!(zone > 0)) return true;
    var w = window.innerWidth;
    var h = window.innerHeight;
    if (direction === "right") return x <= zone;
    if (direction === "left") return x >= w - zone;
    if (direction === "horizontal") return x <= zone || x >= w - zone;
    if (direction === "up") return y >= h - zone;
    if (direction === "down") return y <= zone;
    return true;
  }

  function outsideMargin(direction, x, y, margin) {
    if (!(margin > 0)) return true;
    if (direction === "up" || direction === "down") return y >= margin && y <= window.innerHeight - margin;
    return x >= margin && x <= window.innerWidth - margin;
  }

  // Travel in the swipe's direction (signed) and across it (absolute).
  function travel(direction, dx, dy) {
    switch (direction) {
      case "left": return { along: -dx, axis: Math.abs(dx), across: Math.abs(dy) };
      case "up": return { along: -dy, axis: Math.abs(dy), across: Math.abs(dx) };
      case "down": return { along: dy, axis: Math.abs(dy), across: Math.abs(dx) };
      case "horizontal": return { along: Math.abs(dx), axis: Math.abs(dx), across: Math.abs(dy) };
      default: return { along: dx, axis: Math.abs(dx), across: Math.abs(dy) };
    }
  }

  G.attachSwipe = function (element, options) {
    var opts = options || {};
    var direction = opts.direction || "horizontal";
    var distance = opts.distanceThreshold > 0 ? opts.distanceThreshold : G.SWIPE_DISTANCE_PX;
    var velocity = opts.velocityThreshold > 0 ? opts.velocityThreshold : G.SWIPE_VELOCITY_PX_MS;
    var track = null;

    function cancel(event) {
      if (!track) return;
      var was = track;
      track = null;
      if (typeof opts.onCancel === "function") opts.onCancel({ event: event, target: was.target });
    }

    function start(event) {
      track = null;
      if (!event.touches || event.touches.length !== 1) return;
      if (typeof opts.skipIf === "function" && opts.skipIf(event)) return;
      var target = event.target;
      if (opts.delegated) {
        target = target && target.closest ? target.closest(opts.delegated) : null;
        if (!target || !element.contains(target)) return;
      }
      var touch = event.touches[0];
      if (!inEdgeZone(direction, touch.clientX, touch.clientY, opts.edgeZone)) return;
      if (!outsideMargin(direction, touch.clientX, touch.clientY, opts.edgeMargin)) return;
      track = { x: touch.clientX, y: touch.clientY, at: CV.clock.now(), armed: !(opts.dwellMs > 0), cued: false, target: target };
    }

    function move(event) {
      if (!track) return;
      var touch = firstTouch(event);
      if (!touch) return;
      var dx = touch.clientX - track.x;
      var dy = touch.clientY - track.y;
      if (!track.armed) {
        if (CV.clock.now() - track.at < opts.dwellMs) {
          if (Math.hypot(dx, dy) > 6) cancel(event);
          return;
        }
        track.armed = true;
      }
      var t = travel(direction, dx, dy);
      if (t.across > t.axis) {
        cancel(event);
        return;
      }
      var progress = Math.max(0, t.along) / distance;
      if (opts.hapticAt > 0 && !track.cued && progress >= opts.hapticAt) {
        track.cued = true;
        cue("light");
      }
      if (typeof opts.onProgress === "function") opts.onProgress(progress, { dx: dx, dy: dy, event: event, target: track.target });
    }

    function end(event) {
      if (!track) return;
      var was = track;
      track = null;
      var touch = firstTouch(event);
      var dx = touch ? touch.clientX - was.x : 0;
      var dy = touch ? touch.clientY - was.y : 0;
      var t = travel(direction, dx, dy);
      var along = Math.max(0, t.along);
      var elapsed = Math.max(1, CV.clock.now() - was.at);
      if (was.armed && t.across <= t.axis && (along >= distance || along / elapsed >= velocity)) {
        if (typeof opts.onCommit === "function") {
          opts.onCommit({ dx: dx, dy: dy, direction: direction === "horizontal" ? (dx < 0 ? "left" : "right") : direction, event: event, target: was.target });
        }
      } else if (typeof opts.onCancel === "function") {
        opts.onCancel({ event: event, target: was.target });
      }
    }

    element.addEventListener("touchstart", start, { passive: true });
    element.addEventListener("touchmove", move, { passive: true });
    element.addEventListener("touchend", end);
    element.addEventListener("touchcancel", cancel);
    return function detach() {
      element.removeEventListener("touchstart", start, { passive: true });
      element.removeEventListener("touchmove", move, { passive: true });
      element.removeEventListener("touchend", end);
      element.removeEventListener("touchcancel", cancel);
      track = null;
    };
  };

  G.attachLongPress = function (element, options) {
    var opts = options || {};
    var duration = opts.duration > 0 ? opts.duration : G.LONG_PRESS_BOTTOM_BAR_MS;
    var delay = opts.delayMs > 0 ? opts.delayMs : 0;
    var limit = opts.moveCancelPx > 0 ? opts.moveCancelPx : G.LONG_PRESS_MOVE_CANCEL_PX;
    var stages = Array.isArray(opts.hapticStages) ? opts.hapticStages : [];
    var press = null;

    function stop(event) {
      if (!press) return;
      var was = press;
      press = null;
      CV.clock.cancelFrame(was.frame);
      if (!was.fired && typeof opts.onCancel === "function") opts.onCancel({ event: event, shown: was.shown });
    }

    function tick() {
      if (!press) return;
      var elapsed = CV.clock.now() - press.at;
      if (elapsed >= delay) {
        var progress = Math.min(1, elapsed / duration);
        press.shown = true;
        while (press.stage < stages.length && progress >= stages[press.stage]) {
          press.stage++;
          cue("light");
        }
        if (typeof opts.onProgress === "function") opts.onProgress(progress);
        if (progress >= 1) {
          var was = press;
          was.fired = true;
          press = null;
          if (typeof opts.onFire === "function") opts.onFire({ x: was.x, y: was.y, target: was.target });
          return;
        }
      }
      press.frame = CV.clock.frame(tick);
    }

    function start(event) {
      stop(event);
      if (!event.touches || event.touches.length !== 1) return;
      var touch = event.touches[0];
      if (typeof opts.excludeZone === "function" && opts.excludeZone(touch, event)) return;
      if (opts.preventDefaultOnStart && event.cancelable) event.preventDefault();
      press = { x: touch.clientX, y: touch.clientY, at: CV.clock.now(), moves: 0, stage: 0, shown: false, fired: false, target: event.target };
      if (typeof opts.onStart === "function") opts.onStart({ x: press.x, y: press.y, target: event.target });
      press.frame = CV.clock.frame(tick);
    }

    function move(event) {
      if (!press) return;
      var touch = firstTouch(event);
      if (!touch) return;
      var dx = touch.clientX - press.x;
      var dy = touch.clientY - press.y;
      press.moves++;
      // An upward flick early on is the system's swipe-home gesture.
      if ((press.moves <= 3 && dy < -8) || Math.hypot(dx, dy) > limit) stop(event);
    }

    function hidden(event) {
      if (document.visibilityState === "hidden") stop(event);
    }

    element.addEventListener("touchstart", start, { passive: !opts.preventDefaultOnStart });
    element.addEventListener("touchmove", move, { passive: true });
    element.addEventListener("touchend", stop);
    element.addEventListener("touchcancel", stop);
    document.addEventListener("visibilitychange", hidden);
    return function detach() {
      stop();
      element.removeEventListener("touchstart", start, { passive: !opts.preventDefaultOnStart });
      element.removeEventListener("touchmove", move, { passive: true });
      element.removeEventListener("touchend", stop);
      element.removeEventListener("touchcancel", stop);
      document.removeEventListener("visibilitychange", hidden);
    };
  };

  G.attachDragDismiss = function (sheet, options) {
    var opts = options || {};
    var vertical = (opts.axis || "y") === "y";
    var threshold = opts.dismissThreshold > 0 ? opts.dismissThreshold : G.DRAG_DISMISS_THRESHOLD_PX;
    var blockIfScrolled = opts.blockIfScrolled !== false;
    var scrollSelector = opts.scrollContainerSelector || "[data-sheet-scroll], .bottom-sheet-body";
    var overlay = opts.parallaxOverlay || null;
    var drag = null;

    function styles(shown, fade, animate) {
      sheet.style.transition = animate ? "translate 0.2s ease, opacity 0.2s ease" : "none";
      sheet.style.translate = shown === null ? "" : vertical ? "0 " + shown + "px" : shown + "px 0";
      sheet.style.opacity = fade === null ? "" : String(fade);
      if (overlay) overlay.style.opacity = fade === null ? "" : String(fade);
    }

    function reset() {
      sheet.style.transition = "";
      sheet.style.translate = "";
      sheet.style.opacity = "";
      if (overlay) overlay.style.opacity = "";
    }

    function commit() {
      if (typeof opts.onCommit === "function") opts.onCommit();
      reset();
    }

    function start(event) {
      drag = null;
      if (!event.touches || event.touches.length !== 1) return;
      if (typeof opts.skipIf === "function" && opts.skipIf(event)) return;
      var target = event.target;
      if (opts.handleSelector && !(target && target.closest && target.closest(opts.handleSelector))) return;
      if (blockIfScrolled) {
        var scroller = target && target.closest ? target.closest(scrollSelector) : null;
        if (scroller && sheet.contains(scroller) && scroller.scrollTop > 0) return;
      }
      var touch = event.touches[0];
      drag = { from: vertical ? touch.clientY : touch.clientX, dragging: false, travel: 0 };
    }

    function move(event) {
      if (!drag) return;
      var touch = firstTouch(event);
      if (!touch) return;
      var d = (vertical ? touch.clientY : touch.clientX) - drag.from;
      if (!drag.dragging) {
        if (Math.abs(d) < 4) return;
        if (d < 0) {
          drag = null;  // the other way: the touch scrolls
          return;
        }
        drag.dragging = true;
      }
      if (event.cancelable) event.preventDefault();
      drag.travel = d;
      var shown = d < 0 ? (opts.rubberBand ? d / 3 : 0) : d;
      var fade = Math.max(0.5, 1 - Math.max(0, d) / G.DRAG_DISMISS_OPACITY_DENOM_PX);
      styles(shown, fade, false);
      if (typeof opts.onProgress === "function") opts.onProgress(Math.max(0, d) / threshold);
    }

    function end() {
      if (!drag) return;
      var was = drag;
      drag = null;
      if (!was.dragging) return;
      if (was.travel >= threshold) {
        commit();
        return;
      }
      styles(0, 1, true);
      CV.clock.setTimeout(reset, 200);
      if (typeof opts.onCancel === "function") opts.onCancel();
    }

    sheet.addEventListener("touchstart", start, { passive: true });
    sheet.addEventListener("touchmove", move, { passive: false });
    sheet.addEventListener("touchend", end);
    sheet.addEventListener("touchcancel", end);
    function snapTo(point) {
      drag = null;
      if (point === 1) commit();
      else reset();
    }
    return {
      detach: function () {
        sheet.removeEventListener("touchstart", start, { passive: true });
        sheet.removeEventListener("touchmove", move, { passive: false });
        sheet.removeEventListener("touchend", end);
        sheet.removeEventListener("touchcancel", end);
        drag = null;
      },
      snapTo: snapTo,
      close: function () {
        snapTo(1);
      },
    };
  };

  var pullAttached = new WeakSet();

  G.attachPullToRefresh = function (scroller, options) {
    // Touch layout only: a desktop window gets no indicator at all (a later call may attach it).
    if (!scroller || pullAttached.has(scroller) || !isMobile()) return;
    pullAttached.add(scroller);
    var opts = options || {};
    var distance = opts.refreshDistance > 0 ? opts.refreshDistance : G.PULL_TO_REFRESH_DISTANCE_PX;
    var factor = opts.rubberBandFactor > 0 ? opts.rubberBandFactor : G.PULL_TO_REFRESH_RUBBER_BAND_FACTOR;
    var minMs = opts.minRefreshMs >= 0 ? opts.minRefreshMs : G.PULL_TO_REFRESH_MIN_MS;
    var successMs = opts.successMs >= 0 ? opts.successMs : G.PULL_TO_REFRESH_SUCCESS_MS;
    var indicator = document.createElement("div");
    indicator.className = "ptr-indicator";
    indicator.setAttribute("aria-hidden", "true");
    indicator.innerHTML = '<span class="ptr-arrow">\u2193</span><span class="ptr-spinner"></span>';
    scroller.insertBefore(indicator, scroller.firstChild);
    var arrow = indicator.firstChild;
    var state = "idle";
    var pull = null;
    var timers = [];
    var run = 0;

    function later(fn, ms) {
      timers.push(CV.clock.setTimeout(fn, ms));
    }

    function show(offset) {
      indicator.style.translate = "0 " + offset + "px";
    }

    function reset() {
      timers.forEach(function (id) {
        CV.clock.clearTimeout(id);
      });
      timers = [];
      run++;
      state = "idle";
      pull = null;
      indicator.classList.remove("pulling", "refreshing", "success", "leaving");
      indicator.style.translate = "";
      arrow.style.rotate = "";
    }

    function refresh() {
      state = "refreshing";
      var mine = ++run;
      var started = CV.clock.now();
      indicator.classList.remove("pulling");
      indicator.classList.add("refreshing");
      show(distance);
      later(reset, minMs + successMs + 350 + 2000);  // the watchdog
      var outcome;
      try {
        outcome = Promise.resolve(typeof opts.onRefresh === "function" ? opts.onRefresh() : undefined);
      } catch (error) {
        outcome = Promise.reject(error);
      }
      outcome.then(undefined, function () {}).then(function () {
        if (mine !== run) return;
        later(function () {
          if (mine !== run) return;
          state = "success";
          indicator.classList.remove("refreshing");
          indicator.classList.add("success");
          later(function () {
            if (mine !== run) return;
            indicator.classList.add("leaving");
            show(0);
            later(reset, 350);
          }, successMs);
        }, Math.max(0, minMs - (CV.clock.now() - started)));
      });
    }

    scroller.addEventListener("touchstart", function (event) {
      if (!isMobile() || state !== "idle" || !event.touches || event.touches.length !== 1) return;
      if (typeof opts.skipIf === "function" && opts.skipIf(event)) return;
      if (scroller.scrollTop > 0) return;
      pull = { from: event.touches[0].clientY, travel: 0 };
    }, { passive: true });
    scroller.addEventListener("touchmove", function (event) {
      if (!pull || state !== "idle") return;
      var touch = firstTouch(event);
      if (!touch) return;
      var d = Math.max(0, touch.clientY - pull.from);
      pull.travel = d;
      indicator.classList.toggle("pulling", d > 0);
      show(d <= distance ? d : distance + (d - distance) / factor);
      arrow.style.rotate = Math.min(180, (d / distance) * 180) + "deg";
    }, { passive: true });
    scroller.addEventListener("touchend", function () {
      if (!pull || state !== "idle") return;
      var d = pull.travel;
      pull = null;
      if (d >= distance) refresh();
      else reset();
    });
    scroller.addEventListener("touchcancel", function () {
      if (state === "idle") reset();
    });
    document.addEventListener("visibilitychange", function () {
      if (document.visibilityState === "visible" && (state === "refreshing" || state === "success")) later(reset, 250);
    });
  };

  function ripple(host, x, y) {
    var rect = host.getBoundingClientRect();
    var size = 2 * Math.max(rect.width, rect.height);
    var wave = document.createElement("span");
    wave.className = "ripple";
    wave.style.width = wave.style.height = size + "px";
    wave.style.left = x - rect.left - size / 2 + "px";
    wave.style.top = y - rect.top - size / 2 + "px";
    host.classList.add("ripple-host");
    host.appendChild(wave);
    var removed = false;
    var remove = function () {
      if (removed) return;
      removed = true;
      wave.remove();
    };
    wave.addEventListener("animationend", remove);
    CV.clock.setTimeout(remove, 500);
  }

  G.attachRipple = function (root, options) {
    var opts = options || {};
    var selectors = (opts.selectors || G.RIPPLE_SELECTORS).join(", ");
    var hapticSelectors = (opts.hapticSelectors || G.RIPPLE_HAPTIC_SELECTORS).join(", ");
    root.addEventListener("touchstart", function (event) {
      if (!isMobile() || !event.touches || event.touches.length !== 1) return;
      if (window.matchMedia && window.matchMedia("(prefers-reduced-motion: reduce)").matches) return;
      var host = event.target && event.target.closest ? event.target.closest(selectors) : null;
      if (!host) return;
      var touch = event.touches[0];
      ripple(host, touch.clientX, touch.clientY);
      if (opts.hapticOnTap !== false && host.matches(hapticSelectors)) cue("selection");
    }, { passive: true });
  };

  G.bindViewFabClick = function (elementOrId, handler, options) {
    var target = typeof elementOrId === "string" ? document.getElementById(elementOrId) : elementOrId;
    if (!target || typeof handler !== "function") return;
    target.addEventListener("click", function (event) {
      cue((options && options.haptic) || "selection");
      handler(event);
    });
  };
})();
