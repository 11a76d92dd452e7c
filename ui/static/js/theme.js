// Runs in the head before any style sheet: the page's first paint already has its theme.
"use strict";
(function () {
  var KEY = "cv-theme";
  var root = document.documentElement;
  var media = null;
  try {
    media = window.matchMedia ? window.matchMedia("(prefers-color-scheme: dark)") : null;
  } catch (_) {
    media = null;
  }

  // A storage that cannot be read counts as no stored choice.
  function stored() {
    try {
      return window.localStorage.getItem(KEY);
    } catch (_) {
      return null;
    }
  }

  function systemTheme() {
    return media && media.matches ? "dark" : "light";
  }

  function paintThemeColour() {
    var meta = document.querySelector('meta[name="theme-color"]');
    if (meta) meta.setAttribute("content", root.getAttribute("data-theme") === "dark" ? "#18171a" : "#FAF7F3");
  }

  function apply(theme) {
    root.setAttribute("data-theme", theme);
    paintThemeColour();
  }

  var saved = stored();
  apply(saved === "dark" || saved === "light" ? saved : systemTheme());

  function followSystem() {
    if (stored() === null) apply(systemTheme());
  }
  if (media) {
    if (typeof media.addEventListener === "function") media.addEventListener("change", followSystem);
    else if (typeof media.addListener === "function") media.addListener(followSystem);
  }

  window.setTheme = function (name) {
    if (name === "auto") {
      try {
        window.localStorage.removeItem(KEY);
      } catch (_) {}
      apply(systemTheme());
      return;
    }
    try {
      window.localStorage.setItem(KEY, name);
    } catch (_) {}
    apply(name);
  };
  window.getTheme = function () {
    return root.getAttribute("data-theme") || "light";
  };
  window.getThemePreference = function () {
    var value = stored();
    return value === null ? "auto" : value;
  };
})();
