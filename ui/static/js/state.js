// The page's namespace CV: the bridge to the backend's commands and events, the page-wide state,
// and the helpers every later script uses. It runs first and depends on nothing but the shell.
// The pure parts are exported at the end for node's test runner.
"use strict";

// ---- Text and markup ------------------------------------------------------------------------
// Text from peers, radios, devices or the user reaches the page only as text nodes or through
// escapeHtml, attribute values included; shortHash gives text, not markup.

var HTML_ESCAPES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

function escapeHtml(value) {
  if (value === undefined || value === null) return "";
  return String(value).replace(/[&<>"']/g, function (ch) {
    return HTML_ESCAPES[ch];
  });
}

function shortHash(hash, front, back) {
  if (hash === undefined || hash === null || hash === "") return "";
  var text = String(hash);
  var head = front === undefined || front === null ? 8 : Number(front);
  var tail = back === undefined || back === null ? 4 : Number(back);
  if (text.length <= head + tail + 1) return text;
  // slice(-0) would give the whole text, so the tail is cut from an explicit start.
  return text.slice(0, head) + "\u2026" + text.slice(text.length - tail);
}

// An element holding `text` as text (none when it is undefined).
function textElement(tag, className, text) {
  var element = document.createElement(tag);
  if (className) element.className = className;
  if (text !== undefined) element.textContent = text;
  return element;
}

// Markup of an address that copies itself when clicked; every part of the hash is escaped,
// attribute values included.
function copyableHash(hash, displayLength) {
  if (hash === undefined || hash === null || hash === "") return '<span class="hash-copy">\u2014</span>';
  var full = String(hash);
  var shown = displayLength && full.length > displayLength ? shortHash(full, displayLength, 4) : full;
  return (
    '<span class="hash-copy" data-full="' + escapeHtml(full) + '" title="' + escapeHtml("Click to copy: " + full) +
    '">' + escapeHtml(shown) + "</span>"
  );
}

// ---- Numbers ----------------------------------------------------------------------------------

function isMissingNumber(value) {
  return value === undefined || value === null || value === "" || Number.isNaN(Number(value));
}

function prettySize(bytes) {
  if (isMissingNumber(bytes)) return "\u2014";
  var n = Number(bytes);
  if (n < 1000) return n + " B";
  if (n < 1e6) return Math.round(n / 1000) + " KB";
  if (n < 1e9) return (n / 1e6).toFixed(1) + " MB";
  return (n / 1e9).toFixed(2) + " GB";
}

function prettySpeed(bitsPerSecond) {
  if (isMissingNumber(bitsPerSecond) || Number(bitsPerSecond) === 0) return "0 bps";
  var r = Number(bitsPerSecond);
  if (r < 1000) return r.toFixed(0) + " bps";
  if (r < 1e6) return (r / 1000).toFixed(1) + " Kbps";
  if (r < 1e9) return (r / 1e6).toFixed(2) + " Mbps";
  return (r / 1e9).toFixed(2) + " Gbps";
}

function twoDigits(n) {
  return String(n).padStart(2, "0");
}

function prettyTime(seconds) {
  if (isMissingNumber(seconds)) return "\u2014";
  var total = Number(seconds);
  var days = Math.floor(total / 86400);
  var hours = Math.floor((total % 86400) / 3600);
  var minutes = Math.floor((total % 3600) / 60);
  var secs = Math.floor(total % 60);
  if (days > 0) return days + "d " + twoDigits(hours) + "h";
  if (hours > 0) return hours + "h " + twoDigits(minutes) + "m";
  if (minutes > 0) return minutes + "m " + twoDigits(secs) + "s";
  return twoDigits(secs) + "s";
}

function pathCountSummary(stats) {
  var list = stats && Array.isArray(stats.path_table) ? stats.path_table : null;
  var visible = list ? list.length : 0;
  var reported = stats ? stats.path_table_total : undefined;
  var total = typeof reported === "number" && Number.isFinite(reported) ? reported : visible;
  if (total < visible) total = visible;
  var truncated = !!stats && stats.path_table_truncated === true && total > visible;
  return { visible: visible, total: total, truncated: truncated, label: truncated ? visible + " of " + total : String(total) };
}

function debounce(fn, delay) {
  var timer = null;
  return function () {
    var self = this;
    var args = arguments;
    if (timer !== null) clearTimeout(timer);
    timer = setTimeout(function () {
      timer = null;
      fn.apply(self, args);
    }, delay);
  };
}

// ---- Time texts -------------------------------------------------------------------------------

function relativeTimeFrom(now, then) {
  if (then === undefined || then === null) return "";
  var at = Number(then);
  if (!at) return "";  // zero or not a number
  var diff = Math.floor(Number(now) - at);
  if (!(diff >= 5)) return "just now";
  if (diff < 60) return diff + "s ago";
  if (diff < 3600) return Math.floor(diff / 60) + "m ago";
  if (diff < 86400) return Math.floor(diff / 3600) + "h ago";
  return Math.floor(diff / 86400) + "d ago";
}

// The two facts of a locale the clock and date texts need; each false when the locale
// facility fails.
function localeClockFacts(locale) {
  var facts = { locale: locale, hour12: false, dayFirst: false };
  try {
    var options = new Intl.DateTimeFormat(locale, { hour: "numeric" }).resolvedOptions();
    var cycle = options.hourCycle || (options.hour12 ? "h12" : "h23");
    facts.hour12 = cycle === "h11" || cycle === "h12";
  } catch (_) {}
  try {
    var parts = new Intl.DateTimeFormat(locale, { day: "numeric", month: "numeric" }).formatToParts(new Date(2000, 0, 15));
    var day = parts.findIndex(function (p) { return p.type === "day"; });
    var month = parts.findIndex(function (p) { return p.type === "month"; });
    facts.dayFirst = day >= 0 && month >= 0 && day < month;
  } catch (_) {}
  return facts;
}

// Clock and date texts for a clock (milliseconds since the epoch) and a locale's facts; the page
// makes one with the real clock and the user's locale at load.
function makeTimeFormat(options) {
  var nowMs = options.nowMs;
  var facts = options.facts;

  function clockMinute(date) {
    var minutes = twoDigits(date.getMinutes());
    var hours = date.getHours();
    if (facts.hour12) return (hours % 12 === 0 ? 12 : hours % 12) + ":" + minutes + " " + (hours >= 12 ? "PM" : "AM");
    return twoDigits(hours) + ":" + minutes;
  }

  function midnight(date) {
    return new Date(date.getFullYear(), date.getMonth(), date.getDate()).getTime();
  }

  // Whole days between the local midnights; rounded, so a day of 23 or 25 hours counts as one.
  function daysBack(date, now) {
    return Math.round((midnight(now) - midnight(date)) / 86400000);
  }

  function missing(timestamp) {
    return timestamp === undefined || timestamp === null || timestamp === "" || !Number.isFinite(Number(timestamp));
  }

  function formatTime(timestamp) {
    if (missing(timestamp) || Number(timestamp) === 0) return "";
    return clockMinute(new Date(Number(timestamp) * 1000));
  }

  function formatConvTime(timestamp) {
    if (missing(timestamp)) return "";
    var date = new Date(Number(timestamp) * 1000);
    var days = daysBack(date, new Date(nowMs()));
    if (days === 0) return clockMinute(date);
    if (days === 1) return "yesterday";
    if (days <= 7) return days + "d";
    var day = twoDigits(date.getDate());
    var month = twoDigits(date.getMonth() + 1);
    var year = String(date.getFullYear()).padStart(4, "0");
    return facts.dayFirst ? day + "/" + month + "/" + year : month + "/" + day + "/" + year;
  }

  function formatLastHeard(timestamp) {
    if (missing(timestamp)) return "No activity yet";
    var now = new Date(nowMs());
    var date = new Date(Number(timestamp) * 1000);
    var seconds = Math.max(0, (now.getTime() - date.getTime()) / 1000);
    if (seconds < 60) return "just now";
    if (seconds < 3600) {
      var minutes = Math.max(1, Math.floor(seconds / 60));
      return minutes + (minutes === 1 ? " minute ago" : " minutes ago");
    }
    var days = daysBack(date, now);
    if (days === 0) return "today at " + clockMinute(date);
    if (days === 1) return "yesterday at " + clockMinute(date);
    if (days < 7) return date.toLocaleDateString(facts.locale, { weekday: "long" }) + " at " + clockMinute(date);
    if (date.getFullYear() === now.getFullYear()) {
      return date.toLocaleDateString(facts.locale, { month: "short", day: "numeric" }) + " at " + clockMinute(date);
    }
    return date.toLocaleDateString(facts.locale, { month: "short", day: "numeric", year: "numeric" });
  }

  return { clockMinute: clockMinute, formatTime: formatTime, formatConvTime: formatConvTime, formatLastHeard: formatLastHeard };
}

// ---- The bridge -------------------------------------------------------------------------------

// Every failure a command reports: the backend's code when it has one, else "error".
function bridgeError(failure) {
  var code = failure && typeof failure === "object" && typeof failure.code === "string" && failure.code ? failure.code : "error";
  var message;
  if (failure && typeof failure === "object" && typeof failure.message === "string" && failure.message) message = failure.message;
  else if (typeof failure === "string" && failure) message = failure;
  else message = "Request failed";
  // The person reads the short sentence; the backend's text stays on the error for diagnostics.
  var said = _errorTextOf(message);
  var error = new Error(said.text);
  error.name = "BridgeError";
  error.code = code;
  error.detail = said.detail;
  return error;
}

function _errorTextOf(message) {
  var fn = typeof personErrorText === "function" ? personErrorText : null;
  if (!fn && typeof require === "function") fn = require("./error_text.js").personErrorText;
  return fn ? fn(message) : { text: message, detail: message };
}

var BRIDGE_LOOK_MS = 50;
var BRIDGE_LOOKS = 40;  // 2 s for a command
var LISTEN_LOOKS = 20;  // 1 s for a subscription

// The command and event client over the shell's bridge, which `findBridge` returns when present.
// Calls made before the bridge appears look for it on their own; none throws synchronously.
function makeBridgeClient(options) {
  var findBridge = options.findBridge;
  var diag = options.diag || function () {};
  var pause = function (ms) {
    return new Promise(function (resolve) {
      setTimeout(resolve, ms);
    });
  };

  function present() {
    var bridge = findBridge();
    return bridge && typeof bridge.invoke === "function" ? bridge : null;
  }

  function listening() {
    var bridge = findBridge();
    return bridge && typeof bridge.listen === "function" ? bridge : null;
  }

  async function lookFor(find, looks) {
    var found = find();
    for (var look = 0; !found && look < looks; look++) {
      await pause(BRIDGE_LOOK_MS);
      found = find();
    }
    return found;
  }

  // The bridge's promise with one step added for the error's shape: calls are the page's
  // hottest path.
  function call(bridge, command, args) {
    var pending;
    try {
      pending = bridge.invoke(command, args === undefined || args === null ? {} : args);
    } catch (failure) {
      return Promise.reject(bridgeError(failure));
    }
    return Promise.resolve(pending).then(undefined, function (failure) {
      throw bridgeError(failure);
    });
  }

  function invoke(command, args) {
    var bridge;
    try {
      bridge = present();
    } catch (failure) {
      return Promise.reject(bridgeError(failure));
    }
    if (bridge) return call(bridge, command, args);
    return lookFor(present, BRIDGE_LOOKS).then(
      function (found) {
        if (!found) throw bridgeError({ code: "ipc_unavailable", message: "The IPC bridge is not available in this context" });
        return call(found, command, args);
      },
      function (failure) {
        throw bridgeError(failure);
      }
    );
  }

  async function listen(event, handler) {
    var bridge = await lookFor(listening, LISTEN_LOOKS);
    if (!bridge) {
      diag("warn", "[CV] no event facility; the subscription to " + event + " is lost");
      return function () {};
    }
    var report = function (error) {
      diag("error", "[CV] handler of " + event + " failed:", error);
    };
    return bridge.listen(event, function (message) {
      var payload = message !== null && typeof message === "object" ? message.payload : undefined;
      try {
        var outcome = handler(payload);
        if (outcome && typeof outcome.then === "function") outcome.then(undefined, report);
      } catch (error) {
        report(error);
      }
    });
  }

  return { invoke: invoke, listen: listen };
}

// ---- The page ---------------------------------------------------------------------------------

// Page-wide state, shared by name with the later scripts.
var lastStats;
var _anyInterfaceOnline;
var _cachedIdentityHash = "";

var formatTime, formatConvTime, formatLastHeard, cvNotify, waitForServerAndReload;

function disableAutoCorrect(input) {
  if (!input || typeof input.setAttribute !== "function") return;
  input.setAttribute("autocorrect", "off");
  input.setAttribute("autocapitalize", "none");
  input.setAttribute("spellcheck", "false");
}

function isMobile() {
  return (navigator.maxTouchPoints || 0) > 0 && window.innerWidth <= 1024;
}

// A desktop has no taps: the cover over a recovery phrase says what the pointer does there.
function revealPhraseLabel() {
  return isMobile() ? "Tap to reveal phrase" : "Click to reveal phrase";
}

function _isSetupActive() {
  var body = document.body;
  return !!body && (body.classList.contains("checking-setup") || body.classList.contains("setup-active"));
}

function isViewActive(name) {
  var view = document.getElementById("view-" + name);
  return !!view && view.classList.contains("active");
}

// Calls the page function of that name when a script has defined it: a call into a view that is
// not built yet has no effect.
function callPageFunction(name) {
  var fn = window[name];
  if (typeof fn !== "function") return undefined;
  return fn.apply(null, Array.prototype.slice.call(arguments, 1));
}

// A failure as people read it: its message, a text thrown as it is, else the fallback.
function failureText(error, fallback) {
  if (error && typeof error === "object" && error.message) return String(error.message);
  if (typeof error === "string" && error) return error;
  return fallback;
}


if (typeof window !== "undefined" && typeof document !== "undefined") {
  (function () {
    var CV = (window.CV = window.CV || {});

    function diag(level) {
      if (window.__CORVANTA_DIAGNOSTICS__ !== true) return;
      try {
        var values = Array.prototype.slice.call(arguments, 1);
        var write = typeof console[level] === "function" ? console[level] : console.log;
        write.apply(console, values);
      } catch (_) {}
    }

    function shellBridge() {
      return window.__CORVANTA__;
    }
    var client = makeBridgeClient({ findBridge: shellBridge, diag: diag });

    function pause(ms) {
      return new Promise(function (resolve) {
        setTimeout(resolve, ms);
      });
    }

    CV.diag = diag;
    CV.invoke = client.invoke;
    CV.listen = client.listen;
    CV.relativeTimeFrom = relativeTimeFrom;
    CV.relativeTime = function (then) {
      return relativeTimeFrom(Date.now() / 1000, then);
    };

    var timeFormat = makeTimeFormat({
      nowMs: function () {
        return Date.now();
      },
      facts: localeClockFacts(undefined),
    });
    formatTime = timeFormat.formatTime;
    formatConvTime = timeFormat.formatConvTime;
    formatLastHeard = timeFormat.formatLastHeard;

    // Synchronous first: the editing command works only inside the user's gesture, so callers
    // call this straight from their click or key handler.
    CV.copyText = function (value) {
      var text = value === undefined || value === null ? "" : String(value);
      try {
        var area = document.createElement("textarea");
        area.value = text;
        area.setAttribute("readonly", "");
        area.style.position = "fixed";
        area.style.top = "-1000px";
        area.style.left = "0";
        area.style.opacity = "0";
        document.body.appendChild(area);
        var selection = document.getSelection();
        var ranges = [];
        if (selection) for (var i = 0; i < selection.rangeCount; i++) ranges.push(selection.getRangeAt(i));
        area.select();
        var copied = false;
        try {
          copied = document.execCommand("copy") === true;
        } catch (_) {}
        area.remove();
        if (selection) {
          selection.removeAllRanges();
          ranges.forEach(function (range) {
            selection.addRange(range);
          });
        }
        if (copied) return Promise.resolve(true);
      } catch (_) {}
      try {
        if (navigator.clipboard && typeof navigator.clipboard.writeText === "function") {
          return navigator.clipboard.writeText(text).then(
            function () { return true; },
            function () { return false; }
          );
        }
      } catch (_) {}
      return Promise.resolve(false);
    };

    CV.fileDownload = async function (storedName) {
      var result = await client.invoke("api_file_download", { storedName: storedName });
      var data = result && typeof result.data_base64 === "string" ? result.data_base64 : "";
      var mime = (result && result.mime) || "application/octet-stream";
      var raw = atob(data);
      var bytes = new Uint8Array(raw.length);
      for (var i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
      var url = URL.createObjectURL(new Blob([bytes], { type: mime }));
      return { url: url, filename: (result && result.filename) || storedName, mime: mime, data_base64: data };
    };

    // True once the file is written where the person chose, false when the save dialog was
    // cancelled or the download failed: the shell reports the end of each download in order.
    var downloadsWaiting = [];
    document.addEventListener("cv-download-done", function (event) {
      var next = downloadsWaiting.shift();
      if (next) next(!!(event.detail && event.detail.saved));
    });
    CV.saveDownloadedFile = function (file) {
      var done = new Promise(function (resolve) {
        downloadsWaiting.push(resolve);
      });
      var link = document.createElement("a");
      link.href = file.url;
      link.download = file.filename || "download";
      link.style.display = "none";
      document.body.appendChild(link);
      link.click();
      link.remove();
      setTimeout(function () {
        URL.revokeObjectURL(file.url);
      }, 60000);
      return done;
    };

    CV.saveFile = async function (storedName, options) {
      return CV.saveDownloadedFile(await CV.fileDownload(storedName), options);
    };

    // The shell opens links with the desktop's handler; a refused link is reported as not
    // opened (the shell refuses new windows, so there is nothing to fall back to).
    CV.openExternalUrl = async function (url) {
      if (url === undefined || url === null || url === "") return false;
      var target = String(url).trim();
      if (!target) return false;
      if (!/^https?:\/\//i.test(target)) target = "https://" + target;
      try {
        await client.invoke("open_external_url", { url: target });
        return true;
      } catch (error) {
        diag("warn", "[CV] link not opened:", error);
        return false;
      }
    };

    CV.mediaPermissions = {
      ensure: async function (options) {
        var audio = !!(options && options.audio);
        var camera = !!(options && options.camera);
        if (!audio && !camera) return true;
        var answered = false;
        if (audio) {
          try {
            var answer = await client.invoke("request_microphone_permission");
            if (answer === false) return false;
            answered = answer === true;
          } catch (error) {
            diag("warn", "[CV] microphone permission request failed:", error);
          }
        }
        var probeAudio = audio && !answered;
        if (!probeAudio && !camera) return true;
        var media = navigator.mediaDevices;
        if (!media || typeof media.getUserMedia !== "function") return true;
        try {
          var stream = await media.getUserMedia({ audio: probeAudio, video: camera });
          stream.getTracks().forEach(function (track) {
            track.stop();
          });
          return true;
        } catch (_) {
          return false;
        }
      },
    };

    var audioContext;
    var audioCreated = false;
    var audioUnlocked = false;
    var unlockInstalled = false;
    function sharedAudioContext() {
      if (!audioCreated) {
        audioCreated = true;
        try {
          var Context = window.AudioContext || window.webkitAudioContext;
          audioContext = Context ? new Context() : undefined;
        } catch (error) {
          audioContext = undefined;
          diag("warn", "[CV] no audio context:", error);
        }
      }
      return audioContext;
    }
    var UNLOCK_EVENTS = ["pointerdown", "touchend", "mousedown", "keydown"];
    function installUnlock() {
      if (unlockInstalled) return;
      unlockInstalled = true;
      var handler = function () {
        CV.audioPlayback.ensure({ installUnlock: false }).then(function (ready) {
          if (!ready) return;
          UNLOCK_EVENTS.forEach(function (name) {
            document.removeEventListener(name, handler, true);
          });
        });
      };
      UNLOCK_EVENTS.forEach(function (name) {
        document.addEventListener(name, handler, true);
      });
    }
    CV.audioPlayback = {
      get context() {
        return sharedAudioContext();
      },
      ensure: async function (options) {
        try {
          var context = sharedAudioContext();
          if (!context) return false;
          if (!options || options.installUnlock !== false) installUnlock();
          if (context.state === "suspended") await context.resume();
          var tone = context.createOscillator();
          var gain = context.createGain();
          tone.type = "sine";
          tone.frequency.value = 220;
          gain.gain.value = 0;
          tone.connect(gain);
          gain.connect(context.destination);
          tone.onended = function () {
            try {
              gain.disconnect();
            } catch (_) {}
          };
          tone.start();
          tone.stop(context.currentTime + 0.025);
          if (context.state === "running" || context.state === "interrupted") audioUnlocked = true;
          var ready = audioUnlocked || context.state !== "suspended";
          if (ready) document.dispatchEvent(new Event("cv-audio-playback-ready"));
          return ready;
        } catch (error) {
          diag("warn", "[CV] audio playback not unlocked:", error);
          return false;
        }
      },
      isReady: function () {
        return audioUnlocked || (!!audioContext && audioContext.state !== "suspended");
      },
    };

    var notificationsEnabled = true;
    cvNotify = {
      setEnabled: function (flag) {
        notificationsEnabled = !!flag;
      },
      isEnabled: function () {
        return notificationsEnabled;
      },
      available: function () {
        var bridge = shellBridge();
        if (bridge && typeof bridge.invoke === "function") return true;
        return typeof window.Notification === "function";
      },
      requestPermission: async function () {
        var bridge = shellBridge();
        try {
          if (bridge && bridge.notification) {
            if (await bridge.notification.isPermissionGranted()) return "granted";
            return String(await bridge.notification.requestPermission());
          }
          if (typeof window.Notification === "function") return String(await window.Notification.requestPermission());
          return "denied";
        } catch (error) {
          diag("warn", "[CV] notification permission failed:", error);
          return "default";
        }
      },
      send: function (options) {
        if (!options || !options.title || !notificationsEnabled) return;
        var title = String(options.title);
        var body = options.body === undefined || options.body === null ? "" : String(options.body);
        var bridge = shellBridge();
        if (bridge && bridge.notification) {
          Promise.resolve()
            .then(function () {
              return bridge.notification.notify({ title: title, body: body });
            })
            .catch(function (error) {
              diag("warn", "[CV] notification failed:", error);
            });
          return;
        }
        try {
          if (typeof window.Notification !== "function" || window.Notification.permission !== "granted") return;
          var shown = new window.Notification(title, { body: body, tag: options.tag });
          if (typeof options.onClick === "function") shown.onclick = options.onClick;
        } catch (error) {
          diag("warn", "[CV] notification failed:", error);
        }
      },
    };

    waitForServerAndReload = async function (maxRetries, target) {
      var attemptsAllowed = maxRetries === undefined || maxRetries === null ? 30 : maxRetries;
      var destination = new URL(target === undefined || target === null ? "/#dashboard" : target, window.location.href);
      await pause(6000);
      for (var attempts = 1; ; attempts++) {
        try {
          await client.invoke("api_version");
          break;
        } catch (_) {}
        if (attempts >= attemptsAllowed) break;
        await pause(attempts <= 10 ? 1000 : attempts <= 20 ? 1500 : 2000);
      }
      // A target that differs only in its fragment would not load again by itself.
      if (destination.pathname === window.location.pathname && destination.search === window.location.search) {
        window.history.replaceState(null, "", destination.href);
        window.location.reload();
      } else {
        window.location.assign(destination.href);
      }
    };

    try {
      _cachedIdentityHash = window.localStorage.getItem("corvanta_identity_hash") || "";
    } catch (_) {
      _cachedIdentityHash = "";
    }
    lastStats = undefined;
    _anyInterfaceOnline = undefined;

    // One handler serves every copyable address, ahead of the views' own click handlers.
    document.addEventListener(
      "click",
      function (event) {
        var target = event.target && event.target.closest ? event.target.closest(".hash-copy") : null;
        if (!target) return;
        var full = target.getAttribute("data-full");
        if (!full) return;
        event.stopPropagation();
        event.stopImmediatePropagation();
        CV.copyText(full).then(function (copied) {
          if (copied) {
            if (typeof window.showCopyConfirmationToast === "function") window.showCopyConfirmationToast("Address");
            target.classList.add("copied");
            setTimeout(function () {
              target.classList.remove("copied");
            }, 850);
            return;
          }
          var selection = document.getSelection();
          if (!selection) return;
          var range = document.createRange();
          range.selectNodeContents(target);
          selection.removeAllRanges();
          selection.addRange(range);
        });
      },
      true
    );

    function reportForeground() {
      var foreground = document.visibilityState === "visible" && document.hasFocus();
      client.invoke("api_set_foreground", { args: { foreground: foreground } }).catch(function () {});
    }
    reportForeground();
    document.addEventListener("visibilitychange", reportForeground);
    window.addEventListener("focus", reportForeground);
    window.addEventListener("blur", reportForeground);

    // The tests' marker that every script of the page has run.
    document.addEventListener("DOMContentLoaded", function () {
      document.documentElement.dataset.loaded = "true";
    });
  })();
}

if (typeof module !== "undefined" && module.exports) {
  module.exports = {
    escapeHtml: escapeHtml,
    shortHash: shortHash,
    copyableHash: copyableHash,
    prettySize: prettySize,
    prettySpeed: prettySpeed,
    prettyTime: prettyTime,
    pathCountSummary: pathCountSummary,
    debounce: debounce,
    relativeTimeFrom: relativeTimeFrom,
    localeClockFacts: localeClockFacts,
    makeTimeFormat: makeTimeFormat,
    bridgeError: bridgeError,
    makeBridgeClient: makeBridgeClient,
    failureText: failureText,
  };
}
