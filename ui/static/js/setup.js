// The first-run setup: whether setup is needed is asked as soon as this script loads; until the
// answer (or its failure) the page keeps its main area hidden. Every way of finishing setup ends
// on the connecting screen, which polls the backend's start-up until the dashboard can open.
"use strict";

var needsSetup = false;
var SETUP_RECOVERY_PHRASE_WORDS = 12;

var SETUP_FADE_OUT_MS = 200;
var SETUP_FADE_IN_MS = 280;
var SETUP_DOTS_MS = 450;
// Each line of the key animation shows this long at least; the second stays until the keys are
// made. The work itself takes a small part of it: a longer wait would only keep a person waiting.
var SETUP_KEY_STEP_MS = 250;
// The connecting screen is seen whole, its fade out and in, before the dashboard replaces it.
var SETUP_MIN_CONNECTING_MS = SETUP_FADE_OUT_MS + SETUP_FADE_IN_MS;
var SETUP_POLL_ATTEMPTS = 60;

// The words of a phrase: split on runs of white space, empty words dropped.
function setupPhraseWords(phrase) {
  if (typeof window !== "undefined" && typeof window.recoveryPhraseWords === "function") return window.recoveryPhraseWords(phrase);
  return String(phrase === undefined || phrase === null ? "" : phrase).split(/\s+/).filter(Boolean);
}

// The address the identity step may copy: not the placeholder dash nor "--".
function setupCopyableAddress(text) {
  var value = String(text === undefined || text === null ? "" : text).trim();
  return value === "" || value === "\u2014" || value === "--" ? "" : value;
}

// Whether an unlock failure means the key's PIN is locked.
function setupPinLocked(message, lockedFlag) {
  if (lockedFlag === true) return true;
  var text = String(message === undefined || message === null ? "" : message).toLowerCase();
  return ["pin is locked", "pin locked", "requires puk", "requires both retry counters", "reset the piv application"].some(function (needle) {
    return text.indexOf(needle) >= 0;
  });
}

// The start-up poll, apart from the page: one counter of attempts shared by the liveness and the
// progress requests. `io` gives invoke, wait(ms, fn), onHwLocked(result) and onReady(), and may
// give onReadyEvent(fn), which calls fn when the backend says it is ready before a poll sees it.
function runSetupStartupPoll(io) {
  var attempts = 0;
  var finished = false;
  function ready() {
    if (finished) return;
    finished = true;
    io.onReady();
  }
  function liveness() {
    if (finished) return;
    attempts++;
    io.invoke("api_version").then(progress, function () {
      if (attempts < SETUP_POLL_ATTEMPTS) io.wait(1000, liveness);
      else ready();
    });
  }
  function progress() {
    if (finished) return;
    attempts++;
    io.invoke("api_startup_progress").then(
      function (result) {
        if (finished) return;
        var stage = result && typeof result === "object" ? result.stage : undefined;
        if (stage === "hw_locked") {
          finished = true;
          io.onHwLocked(result);
          return;
        }
        if (stage === "ready") return ready();
        if (attempts < SETUP_POLL_ATTEMPTS) io.wait(500, progress);
        else ready();
      },
      function () {
        if (attempts < SETUP_POLL_ATTEMPTS) io.wait(1000, liveness);
        else ready();
      }
    );
  }
  if (typeof io.onReadyEvent === "function") io.onReadyEvent(ready);
  liveness();
  return {
    attempts: function () {
      return attempts;
    },
  };
}

var completeSetupAfterIdentityImport, completeSetupAfterHardwareIdentity, resetSetupToStart, showSetupConnectingStep, runConnectingProgress;

if (typeof window !== "undefined" && typeof document !== "undefined") {
  (function () {
    var connectingTimer = null;
    var dotCount = 1;
    var keptPhrase = "";
    var HEADER_EXTRAS = [".setup-icon", ".setup-title", ".setup-subtitle", "#setup-progress-dots"];
    // The step stores the name and ends setup; the network comes after, in the Network view.
    var FINISH_LABEL = "Finish Setup";
    var FINISHING_LABEL = "Finishing...";

    function byId(id) {
      return document.getElementById(id);
    }

    function later(fn, ms) {
      return CV.clock.setTimeout(fn, ms);
    }

    var call = callPageFunction;

    function toast(message, cls, duration) {
      call("showToast", message, cls, duration);
    }

    function headerExtras() {
      var found = [];
      HEADER_EXTRAS.forEach(function (selector) {
        var element = document.querySelector("#view-setup " + selector);
        if (element) found.push(element);
      });
      return found;
    }

    function writeDots() {
      var dots = byId("setup-connecting-dots");
      if (dots) dots.textContent = ".".repeat(dotCount);
    }

    function tickDots() {
      dotCount = dotCount >= 3 ? 1 : dotCount + 1;
      writeDots();
      connectingTimer = later(tickDots, SETUP_DOTS_MS);
    }

    function startConnectingDots() {
      stopConnectingDots();
      connectingTimer = later(tickDots, SETUP_DOTS_MS);
    }

    function stopConnectingDots() {
      if (connectingTimer !== null) CV.clock.clearTimeout(connectingTimer);
      connectingTimer = null;
      dotCount = 1;
      writeDots();
    }

    function clearBackupLayout() {
      document.body.classList.remove("setup-backup-active");
    }

    function hide(element) {
      if (element) element.style.display = "none";
    }

    function markDot(index) {
      document.querySelectorAll("#setup-progress-dots .setup-dot").forEach(function (dot, at) {
        dot.classList.toggle("active", at === index);
      });
    }

    // Bumped by a reset: a fade still under way then stops where it is.
    var resets = 0;

    // The outgoing step and the extras fade out; after 200 ms the incoming step fades in.
    function transitionStep(outgoing, incoming, extras, done) {
      var started = resets;
      var leaving = [outgoing].concat(extras || []).filter(Boolean);
      leaving.forEach(function (element) {
        element.classList.add("setup-fade-out");
      });
      later(function () {
        if (started !== resets) return;
        leaving.forEach(function (element) {
          element.style.display = "none";
          element.classList.remove("setup-fade-out");
        });
        if (!incoming) {
          if (typeof done === "function") done();
          return;
        }
        incoming.style.display = "block";
        incoming.classList.add("setup-fade-in");
        later(function () {
          if (started !== resets) return;
          incoming.classList.remove("setup-fade-in");
          if (typeof done === "function") done();
        }, SETUP_FADE_IN_MS);
      }, SETUP_FADE_OUT_MS);
    }

    function visibleStep() {
      var steps = document.querySelectorAll("#view-setup .setup-step");
      for (var i = 0; i < steps.length; i++) {
        if (getComputedStyle(steps[i]).display !== "none") return steps[i];
      }
      return byId("setup-step-1");
    }

    function focusLater(element) {
      if (!element || isMobile()) return;
      try {
        element.focus({ preventScroll: true });
      } catch (_) {}
    }

    function enterSetupMode() {
      document.body.classList.add("setup-active");
      clearBackupLayout();
      stopConnectingDots();
      hide(document.querySelector(".sidebar"));
      hide(document.querySelector(".header-right"));
      hide(byId("bottom-bar"));
      hide(byId("uptime"));
      document.querySelectorAll(".view").forEach(function (view) {
        view.classList.remove("active");
      });
      var setupView = byId("view-setup");
      if (setupView) setupView.classList.add("active");
      ["header-mobile-name", "header-mobile-status"].forEach(function (id) {
        var element = byId(id);
        if (element) element.textContent = "";
      });
      var avatar = byId("header-mobile-avatar");
      if (avatar) avatar.replaceChildren();
    }

    // ---- Recovery step ----

    function fillGrid(words) {
      var grid = byId("setup-mnemonic-grid");
      if (!grid) return;
      if (typeof window.renderRecoveryPhraseGrid === "function") {
        grid.innerHTML = String(window.renderRecoveryPhraseGrid(words));
        return;
      }
      grid.replaceChildren();
      words.forEach(function (word, at) {
        var cell = document.createElement("div");
        cell.className = "hw-mnemonic-word";
        var index = document.createElement("span");
        index.className = "hw-mnemonic-index";
        index.textContent = String(at + 1);
        var text = document.createElement("span");
        text.className = "hw-mnemonic-text";
        text.textContent = word;
        cell.appendChild(index);
        cell.appendChild(text);
        grid.appendChild(cell);
      });
    }

    function coverPhrase() {
      var shell = byId("setup-mnemonic-shell");
      var grid = byId("setup-mnemonic-grid");
      var cover = byId("setup-mnemonic-cover");
      var confirm = byId("setup-mnemonic-confirm");
      var next = byId("setup-mnemonic-continue-btn");
      if (shell) shell.classList.remove("revealed");
      if (grid) grid.setAttribute("aria-hidden", "true");
      if (cover) cover.hidden = false;
      if (confirm) confirm.checked = false;
      if (next) next.disabled = true;
    }

    function clearRecoveryStep() {
      keptPhrase = "";
      var grid = byId("setup-mnemonic-grid");
      if (grid) grid.replaceChildren();
      coverPhrase();
    }

    function showIdentityStep(outgoing) {
      markDot(3);
      clearBackupLayout();
      stopConnectingDots();
      transitionStep(outgoing, byId("setup-step-2"), [], function () {
        focusLater(byId("setup-display-name"));
      });
    }

    function showRecoveryStep(outgoing, phrase) {
      var words = setupPhraseWords(phrase);
      if (words.length !== SETUP_RECOVERY_PHRASE_WORDS) {
        showIdentityStep(outgoing);
        return;
      }
      keptPhrase = words.join(" ");
      fillGrid(words);
      coverPhrase();
      var cover = byId("setup-mnemonic-cover");
      if (cover) cover.textContent = revealPhraseLabel();
      markDot(2);
      document.body.classList.add("setup-backup-active");
      transitionStep(outgoing, byId("setup-step-backup"), [], function () {
        focusLater(byId("setup-mnemonic-cover"));
      });
    }

    // ---- Creating the identity ----

    function pause(ms) {
      return new Promise(function (resolve) {
        later(resolve, ms);
      });
    }

    // From the generating step on screen: the first line, then the second until `made` settles.
    async function keyAnimation(made) {
      hide(byId("crypto-hex-stream"));
      var first = byId("prog-step-1");
      var second = byId("prog-step-2");
      await pause(SETUP_FADE_OUT_MS);
      if (first) first.classList.add("active");
      await pause(SETUP_KEY_STEP_MS);
      if (first) {
        first.classList.remove("active");
        first.classList.add("done");
      }
      if (second) second.classList.add("active");
      await Promise.all([pause(SETUP_KEY_STEP_MS), made]);
      if (second) {
        second.classList.remove("active");
        second.classList.add("done");
      }
      var lock = byId("crypto-lock-icon");
      if (lock) lock.classList.add("locked");
    }

    function resetKeyAnimation() {
      ["prog-step-1", "prog-step-2"].forEach(function (id) {
        var row = byId(id);
        if (row) row.classList.remove("active", "done");
      });
      var lock = byId("crypto-lock-icon");
      if (lock) lock.classList.remove("locked");
    }

    async function createIdentity() {
      var button = byId("setup-generate-btn");
      if (!button || button.disabled) return;
      button.disabled = true;
      button.textContent = "Creating...";
      clearBackupLayout();
      stopConnectingDots();
      markDot(1);
      resetKeyAnimation();
      var generating = byId("setup-step-generating");
      transitionStep(byId("setup-step-1"), generating);
      var made = CV.invoke("api_setup_complete", { args: { display_name: "" } }).then(
        function (result) {
          if (result && typeof result === "object" && result.ok === false) {
            return { failed: true, detail: result.error ? String(result.error) : "Failed to create identity" };
          }
          return { result: result && typeof result === "object" ? result : {} };
        },
        function (error) {
          return { failed: true, detail: failureText(error, "Unknown error") };
        }
      );
      await keyAnimation(made);
      var outcome = await made;
      if (outcome.failed) {
        clearBackupLayout();
        stopConnectingDots();
        markDot(0);
        transitionStep(generating, byId("setup-step-1"));
        button.disabled = false;
        button.textContent = "Create Identity";
        CV.diag("warn", "[setup] Create identity failed:", outcome.detail);
        toast("Request failed: " + outcome.detail, "toast-red", 5000);
        return;
      }
      var result = outcome.result;
      var address = byId("setup-lxmf-hash");
      if (address) address.textContent = String(result.lxmf_hash || result.identity_hash || "--");
      showRecoveryStep(generating, typeof result.mnemonic === "string" ? result.mnemonic : "");
    }

    // ---- Connecting ----

    function reloadToDashboard() {
      try {
        window.history.replaceState(null, "", "/#dashboard");
      } catch (_) {}
      window.location.reload();
    }

    runConnectingProgress = function () {
      var started = CV.clock.now();
      return runSetupStartupPoll({
        invoke: function (command) {
          return CV.invoke(command);
        },
        wait: function (ms, fn) {
          later(fn, ms);
        },
        onHwLocked: function (result) {
          stopConnectingDots();
          call("showHwUnlock", result.hw_locked, result.hw_locked_kind);
        },
        onReady: function () {
          var left = SETUP_MIN_CONNECTING_MS - (CV.clock.now() - started);
          later(reloadToDashboard, Math.max(0, left));
        },
        // The start's own word, at once, where the next poll would come up to 500 ms later.
        onReadyEvent: function (fn) {
          Promise.resolve(
            CV.listen("system_status", function (payload) {
              if (payload && typeof payload === "object" && payload.status === "ready") fn();
            })
          ).catch(function () {});
        },
      });
    };

    function toConnecting(outgoing) {
      needsSetup = false;
      clearBackupLayout();
      startConnectingDots();
      markDot(3);
      transitionStep(outgoing, byId("setup-step-connecting"), headerExtras());
    }

    showSetupConnectingStep = function () {
      toConnecting(visibleStep());
    };

    async function finishSetup() {
      var button = byId("setup-finish-btn");
      if (!button || button.disabled) return;
      var field = byId("setup-display-name");
      var name = field ? field.value.trim() : "";
      button.disabled = true;
      button.textContent = FINISHING_LABEL;
      try {
        var result = await CV.invoke("api_setup_complete", { args: { display_name: name } });
        if (result && typeof result === "object" && result.ok === false) throw new Error(String(result.error || ""));
      } catch (_) {
        stopConnectingDots();
        button.disabled = false;
        button.textContent = FINISH_LABEL;
        toast("Failed to complete setup", "toast-red", 5000);
        return;
      }
      toConnecting(byId("setup-step-2"));
      // The backend may restart before it answers: the poll decides.
      CV.invoke("api_setup_restart").catch(function () {});
      runConnectingProgress();
    }

    completeSetupAfterIdentityImport = function () {
      showSetupConnectingStep();
      CV.invoke("api_setup_restart").catch(function () {});
      runConnectingProgress();
    };

    resetSetupToStart = function () {
      resets++;
      needsSetup = true;
      document.body.classList.add("setup-active");
      clearBackupLayout();
      stopConnectingDots();
      markDot(0);
      clearRecoveryStep();
      headerExtras().forEach(function (element) {
        element.classList.remove("setup-fade-out");
        element.style.display = "";
      });
      document.querySelectorAll("#view-setup .setup-step").forEach(function (step) {
        step.style.display = "none";
        step.classList.remove("setup-fade-out", "setup-fade-in");
      });
      var welcome = byId("setup-step-1");
      if (welcome) welcome.style.display = "block";
      var create = byId("setup-generate-btn");
      if (create) {
        create.disabled = false;
        create.textContent = "Create Identity";
      }
      var finish = byId("setup-finish-btn");
      if (finish) {
        finish.disabled = false;
        finish.textContent = FINISH_LABEL;
      }
    };

    function hardwareFailure(text) {
      resetSetupToStart();
      toast(text, "toast-red", 7000);
      CV.diag("warn", "[setup] Hardware identity unlock failed:", text);
    }

    completeSetupAfterHardwareIdentity = async function (result, pin) {
      showSetupConnectingStep();
      var hash = result && typeof result === "object" ? result.hash : undefined;
      if (!hash || !pin) {
        resetSetupToStart();
        toast("Hardware setup did not return an identity to unlock.", "toast-red", 6000);
        return;
      }
      var message;
      var locked = false;
      try {
        var answer = await CV.invoke("hw_activate_and_unlock", { hash: hash, pin: pin });
        if (answer && typeof answer === "object" && answer.ok === true) {
          runConnectingProgress();
          return;
        }
        message = answer && typeof answer === "object" && answer.error ? String(answer.error) : "Could not unlock the hardware identity.";
        locked = !!(answer && typeof answer === "object" && answer.locked === true);
      } catch (error) {
        message = failureText(error, "Could not unlock the hardware identity.");
      }
      if (!setupPinLocked(message, locked)) {
        hardwareFailure(typeof personErrorText === "function" ? personErrorText(message).text : message);
        return;
      }
      resetSetupToStart();
      var wasReset = false;
      try {
        wasReset = (await call("resetHardwarePivWithConfirmation", {
          title: "Reset security key?",
          message:
            "The YubiKey PIN is locked. Corvanta can reset the key\u2019s PIV application and return to setup. This erases the Corvanta identity keys on this YubiKey, but does not affect passkeys, FIDO sign-ins, OTP, or other non-PIV features.",
        })) === true;
      } catch (_) {
        wasReset = false;
      }
      if (!wasReset) {
        hardwareFailure(message);
        return;
      }
      try {
        await CV.invoke("hw_remove", { hash: hash });
      } catch (_) {}
      resetSetupToStart();
      toast("Security key reset. Set up a new identity or restore from your recovery phrase.", "toast-green", 7000);
    };

    // ---- Wiring ----

    function copyPhrase() {
      if (!keptPhrase) return;
      CV.copyText(keptPhrase).then(function (copied) {
        if (copied) call("showCopyConfirmationToast", "Recovery phrase");
        else toast("Could not copy phrase", "toast-orange", 2000);
      });
    }

    function copyAddress() {
      var element = byId("setup-lxmf-hash");
      if (!element) return;
      var address = setupCopyableAddress(element.textContent);
      if (!address) return;
      CV.copyText(address).then(function (copied) {
        if (copied) {
          call("showCopyConfirmationToast", "Address");
          return;
        }
        var selection = document.getSelection();
        if (!selection) return;
        var range = document.createRange();
        range.selectNodeContents(element);
        selection.removeAllRanges();
        selection.addRange(range);
      });
    }

    var tooltipBackdrop = null;
    var openTooltip = null;

    function closeTooltip() {
      if (openTooltip) openTooltip.classList.remove("open");
      openTooltip = null;
      if (tooltipBackdrop) tooltipBackdrop.classList.remove("open");
    }

    function toggleTooltip(trigger) {
      if (openTooltip === trigger) {
        closeTooltip();
        return;
      }
      closeTooltip();
      if (!tooltipBackdrop) {
        tooltipBackdrop = document.createElement("div");
        tooltipBackdrop.className = "tooltip-backdrop";
        tooltipBackdrop.addEventListener("click", closeTooltip);
        document.body.appendChild(tooltipBackdrop);
      }
      trigger.classList.add("open");
      tooltipBackdrop.classList.add("open");
      openTooltip = trigger;
    }

    function on(id, type, handler) {
      var element = byId(id);
      if (element) element.addEventListener(type, handler);
      return element;
    }

    function wire() {
      on("setup-generate-btn", "click", createIdentity);
      on("setup-import-identity-btn", "click", function () {
        window._identityImportFromSetup = true;
        call("importIdentity");
      });
      var hardware = on("setup-hardware-key-btn", "click", function () {
        call("openHardwareWizard", { fromSetup: true });
      });
      if (hardware && isMobile()) hardware.hidden = true;
      on("setup-mnemonic-cover", "click", function () {
        var cover = byId("setup-mnemonic-cover");
        var shell = byId("setup-mnemonic-shell");
        var grid = byId("setup-mnemonic-grid");
        if (cover) cover.hidden = true;
        if (shell) shell.classList.add("revealed");
        if (grid) grid.removeAttribute("aria-hidden");
      });
      on("setup-mnemonic-copy-btn", "click", copyPhrase);
      on("setup-mnemonic-confirm", "change", function (event) {
        var next = byId("setup-mnemonic-continue-btn");
        if (next) next.disabled = !event.target.checked;
      });
      on("setup-mnemonic-continue-btn", "click", function (event) {
        if (event.currentTarget.disabled) return;
        showIdentityStep(byId("setup-step-backup"));
      });
      on("setup-copy-btn", "click", copyAddress);
      on("setup-display-name", "keydown", function (event) {
        if (event.key !== "Enter") return;
        event.preventDefault();
        var finish = byId("setup-finish-btn");
        if (finish && !finish.disabled) finish.click();
      });
      on("setup-finish-btn", "click", finishSetup);
      var name = byId("setup-display-name");
      if (name) disableAutoCorrect(name);
      document.querySelectorAll("#view-setup .tooltip-trigger").forEach(function (trigger) {
        trigger.addEventListener("click", function (event) {
          if (!isMobile()) return;
          event.preventDefault();
          toggleTooltip(trigger);
        });
      });
      document.addEventListener("keydown", function (event) {
        if (event.key === "Escape" && openTooltip) closeTooltip();
      });
    }

    function checkSetupStatus() {
      CV.invoke("api_setup_status")
        .then(
          function (status) {
            if (status && status.needs_setup === true) {
              needsSetup = true;
              enterSetupMode();
              return;
            }
            document.body.classList.remove("setup-active", "setup-backup-active");
            stopConnectingDots();
          },
          function (error) {
            CV.diag("warn", "[setup] status check failed:", error);
          }
        )
        .finally(function () {
          document.body.classList.remove("checking-setup");
        });
    }

    checkSetupStatus();
    if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", wire, { once: true });
    else wire();
  })();
}

if (typeof module !== "undefined" && module.exports) {
  module.exports = {
    setupPhraseWords: setupPhraseWords,
    setupCopyableAddress: setupCopyableAddress,
    setupPinLocked: setupPinLocked,
    runSetupStartupPoll: runSetupStartupPoll,
    SETUP_POLL_ATTEMPTS: SETUP_POLL_ATTEMPTS,
  };
}
