// The view stack: drill-downs that back navigation and the edge swipe undo in order. Two entries
// are states of a view rather than views: an open conversation and an open game.
"use strict";

(function () {
  var CV = (window.CV = window.CV || {});
  var stack = (CV._viewStack = []);
  var DETAIL_STATES = {
    "chat-detail": { cls: "view-chat-detail", layout: ".lxmf-layout" },
    "game-detail": { cls: "view-game-detail", layout: ".games-layout" },
  };

  function setDetail(state, on) {
    var layout = document.querySelector(state.layout);
    if (layout) layout.classList.toggle(state.cls, on);
    document.body.classList.toggle(state.cls, on);
    // A call shows in the pane that is on screen.
    if (typeof renderVoiceUi === "function") renderVoiceUi();
  }

  function scrollOf(viewId) {
    var view = document.getElementById("view-" + viewId);
    return view ? view.scrollTop : 0;
  }

  CV.viewStack = {
    push: function (viewId, opts) {
      if (stack.length === 0) stack.push({ viewId: currentView, scrollY: 0, opts: {} });
      var top = stack[stack.length - 1];
      top.scrollY = Object.prototype.hasOwnProperty.call(DETAIL_STATES, top.viewId) ? 0 : scrollOf(top.viewId);
      stack.push({ viewId: viewId, scrollY: 0, opts: opts || {} });
      if (Object.prototype.hasOwnProperty.call(DETAIL_STATES, viewId)) setDetail(DETAIL_STATES[viewId], true);
      else switchView(viewId, opts);
    },
    pop: function (opts) {
      if (stack.length <= 1) return;
      var left = stack.pop();
      var onPop = opts && typeof opts.onPop === "function" ? opts.onPop : null;
      if (Object.prototype.hasOwnProperty.call(DETAIL_STATES, left.viewId)) {
        setDetail(DETAIL_STATES[left.viewId], false);
        if (left.viewId === "chat-detail" && typeof window.exitChatDetail === "function") window.exitChatDetail();
        if (onPop) onPop(left);
        return;
      }
      var top = stack[stack.length - 1];
      switchView(top.viewId, { back: true });
      var view = document.getElementById("view-" + top.viewId);
      var scrollY = top.scrollY;
      CV.clock.frame(function () {
        if (view) view.scrollTop = scrollY;
      });
      if (onPop) onPop(left);
    },
    depth: function () {
      return stack.length;
    },
    top: function () {
      return stack.length ? stack[stack.length - 1] : null;
    },
  };
})();
