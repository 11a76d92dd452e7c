// The page's dialogs, in place of the web view's alert, confirm and prompt: bottom sheets above
// every other sheet. Titles, messages, labels, hints and values are set as text; only `icon`
// markup, which callers take from the page's own constants, is markup.
"use strict";

var _cvDialogStack = [];

function _dialogText(value, fallback) {
  return value === undefined || value === null ? fallback : String(value);
}

function _dialogButton(label, className) {
  var button = document.createElement("button");
  button.type = "button";
  button.className = className;
  button.textContent = label;
  return button;
}

// Builds a dialog sheet and runs it until `finish` is called once with the result.
//   options: title, titleIcon, titleIconType, sheetClass, cancellable (overlay, Escape, drag),
//            onCancel (the result of a cancel), onEnter (event → handled), dragSkip (event → true)
function _cvDialog(options, resolve) {
  var previousFocus = document.activeElement;
  var shell = CV.sheetShell.create({ overlayClass: "cv-dialog-overlay", sheetClass: "bottom-sheet cv-dialog" + (options.sheetClass ? " " + options.sheetClass : "") });
  var sheet = shell.sheet;
  shell.overlay.style.zIndex = "99999";
  sheet.style.zIndex = "100000";
  sheet.setAttribute("role", "dialog");
  sheet.setAttribute("aria-modal", "true");
  var handle = document.createElement("div");
  handle.className = "bottom-sheet-handle";
  sheet.appendChild(handle);
  if (options.title !== null && options.title !== undefined && options.title !== "") {
    var header = document.createElement("div");
    header.className = "bottom-sheet-header";
    var title = document.createElement("div");
    title.className = "bottom-sheet-title";
    if (options.titleIcon) {
      title.classList.add("bottom-sheet-title-with-icon");
      if (options.titleIconType) title.setAttribute("data-sheet-icon", String(options.titleIconType));
      var icon = document.createElement("span");
      icon.className = "bottom-sheet-title-icon";
      icon.innerHTML = String(options.titleIcon);
      var label = document.createElement("span");
      label.className = "bottom-sheet-title-label";
      label.textContent = String(options.title);
      title.appendChild(icon);
      title.appendChild(label);
    } else {
      title.textContent = String(options.title);
    }
    header.appendChild(title);
    sheet.appendChild(header);
    sheet.setAttribute("aria-label", String(options.title));
  }
  var body = document.createElement("div");
  body.className = "bottom-sheet-body";
  sheet.appendChild(body);
  var footer = document.createElement("div");
  footer.className = "bottom-sheet-footer";
  sheet.appendChild(footer);

  var done = false;
  var drag = null;
  var entry = { sheet: sheet };
  function finish(result) {
    if (done) return;
    done = true;
    var at = _cvDialogStack.indexOf(entry);
    if (at >= 0) _cvDialogStack.splice(at, 1);
    document.removeEventListener("keydown", onKey, true);
    if (drag) drag.detach();
    resolve(result);
    CV.sheetShell.dismiss(shell, function () {
      // What the answer opened (a sheet, a field) may hold the focus and the keys typed since:
      // the focus goes back only when nothing took it.
      var now = document.activeElement;
      if (now && now !== document.body && !sheet.contains(now)) return;
      if (previousFocus && typeof previousFocus.focus === "function" && previousFocus.isConnected) {
        try {
          previousFocus.focus({ preventScroll: true });
        } catch (_) {}
      }
    });
    if (typeof options.onDismiss === "function") options.onDismiss();
  }

  function onKey(event) {
    if (done || _cvDialogStack[_cvDialogStack.length - 1] !== entry) return;
    if (event.key === "Escape") {
      if (!options.cancellable) return;
      event.preventDefault();
      event.stopPropagation();
      event.stopImmediatePropagation();
      finish(options.onCancel());
      return;
    }
    if (event.key === "Tab") {
      CV.wrapTabFocus(sheet, event, "input, button, textarea, select");
      return;
    }
    if (event.key === "Enter" && typeof options.onEnter === "function" && sheet.contains(event.target)) {
      if (options.onEnter(event)) {
        event.preventDefault();
        event.stopPropagation();
      }
    }
  }

  shell.overlay.addEventListener("click", function (event) {
    if (event.target === shell.overlay && options.cancellable) finish(options.onCancel());
  });
  if (options.cancellable && CV.gestures && typeof CV.gestures.attachDragDismiss === "function") {
    drag = CV.gestures.attachDragDismiss(sheet, {
      skipIf: function (event) {
        var target = event.target;
        if (target && target.closest && target.closest("button, input, textarea, select")) return true;
        return typeof options.dragSkip === "function" && options.dragSkip(event);
      },
      onCommit: function () {
        finish(options.onCancel());
      },
    });
  }
  _cvDialogStack.push(entry);
  document.addEventListener("keydown", onKey, true);

  return {
    sheet: sheet,
    body: body,
    footer: footer,
    finish: finish,
    isDone: function () {
      return done;
    },
    present: function (focusTarget, select) {
      CV.sheetShell.present(shell);
      if (focusTarget) {
        try {
          focusTarget.focus({ preventScroll: true });
          if (select && typeof focusTarget.select === "function") focusTarget.select();
        } catch (_) {}
      }
    },
  };
}

function _dialogMessage(body, message) {
  if (message === undefined || message === null || message === "") return;
  var text = document.createElement("div");
  text.className = "cv-dialog-message";
  text.textContent = String(message);
  body.appendChild(text);
}

function _confirmButtons(dialog, options, defaults) {
  var cancel = _dialogButton(_dialogText(options.cancelText, defaults.cancel), "nr-btn cv-dialog-cancel");
  var confirm = _dialogButton(_dialogText(options.confirmText, defaults.confirm), "nr-btn nr-btn-primary cv-dialog-confirm" + (options.danger ? " cv-dialog-danger" : ""));
  dialog.footer.appendChild(cancel);
  dialog.footer.appendChild(confirm);
  return { cancel: cancel, confirm: confirm };
}

function _enterConfirms(confirm) {
  return function (event) {
    var target = event.target;
    if (target && target.tagName === "BUTTON" && target !== confirm) return false;
    confirm.click();
    return true;
  };
}

function cvConfirm(options) {
  var opts = options || {};
  return new Promise(function (resolve) {
    var buttons;
    var dialog = _cvDialog({
      title: _dialogText(opts.title, "Confirm"),
      cancellable: true,
      onCancel: function () { return false; },
      onEnter: function (event) { return _enterConfirms(buttons.confirm)(event); },
    }, resolve);
    _dialogMessage(dialog.body, _dialogText(opts.message, "Are you sure?"));
    buttons = _confirmButtons(dialog, opts, { confirm: "Confirm", cancel: "Cancel" });
    buttons.cancel.addEventListener("click", function () { dialog.finish(false); });
    buttons.confirm.addEventListener("click", function () { dialog.finish(true); });
    dialog.present(buttons.confirm);
  });
}

function cvConfirmWithCheckbox(options) {
  var opts = options || {};
  return new Promise(function (resolve) {
    var buttons;
    var box;
    var result = function (confirmed) {
      return { confirmed: confirmed, checked: !!box.checked };
    };
    var dialog = _cvDialog({
      title: _dialogText(opts.title, "Confirm"),
      cancellable: true,
      onCancel: function () { return result(false); },
      onEnter: function (event) {
        if (event.target === box) return false;
        return _enterConfirms(buttons.confirm)(event);
      },
    }, resolve);
    _dialogMessage(dialog.body, _dialogText(opts.message, "Are you sure?"));
    var wrap = document.createElement("label");
    wrap.className = "cv-dialog-checkbox-wrap";
    box = document.createElement("input");
    box.type = "checkbox";
    box.className = "cv-dialog-checkbox";
    box.checked = !!opts.defaultChecked;
    var label = document.createElement("span");
    label.className = "cv-dialog-checkbox-label";
    label.textContent = _dialogText(opts.checkboxLabel, "");
    wrap.appendChild(box);
    wrap.appendChild(label);
    dialog.body.appendChild(wrap);
    if (opts.checkboxHelp !== undefined && opts.checkboxHelp !== null && opts.checkboxHelp !== "") {
      var help = document.createElement("div");
      help.className = "cv-dialog-checkbox-help";
      help.textContent = String(opts.checkboxHelp);
      dialog.body.appendChild(help);
    }
    buttons = _confirmButtons(dialog, opts, { confirm: "Confirm", cancel: "Cancel" });
    buttons.cancel.addEventListener("click", function () { dialog.finish(result(false)); });
    buttons.confirm.addEventListener("click", function () { dialog.finish(result(true)); });
    dialog.present(buttons.confirm);
  });
}

function _dialogInput(value, placeholder) {
  var input = document.createElement("input");
  input.type = "text";
  input.className = "cv-dialog-input";
  input.value = _dialogText(value, "");
  input.placeholder = _dialogText(placeholder, "");
  if (typeof disableAutoCorrect === "function") disableAutoCorrect(input);
  return input;
}

// What a contact keeps of a name: its first 64 characters, trimmed, as the backend stores it.
var CONTACT_NAME_MAX_CHARS = 64;

function contactNameKept(text) {
  var trimmed = _dialogText(text, "").trim();
  return Array.from(trimmed).slice(0, CONTACT_NAME_MAX_CHARS).join("").trim();
}

// The prompt's `limit` for a contact's name: the sentence shown while the name is longer.
var CONTACT_NAME_LIMIT = {
  kept: contactNameKept,
  note: function (kept) {
    return "This name is too long for a contact: it is saved as \u201c" + kept + "\u201d.";
  },
};

function cvPrompt(options) {
  var opts = options || {};
  return new Promise(function (resolve) {
    var input;
    var buttons;
    var dialog = _cvDialog({
      title: _dialogText(opts.title, "Input"),
      cancellable: true,
      onCancel: function () { return null; },
      onEnter: function (event) {
        if (event.target !== input) return false;
        buttons.confirm.click();
        return true;
      },
      dragSkip: function () { return document.activeElement === input; },
    }, resolve);
    _dialogMessage(dialog.body, opts.message);
    input = _dialogInput(opts.defaultValue, opts.placeholder);
    dialog.body.appendChild(input);
    // A value longer than what will be kept says so while it is.
    var limit = opts.limit && typeof opts.limit.kept === "function" ? opts.limit : null;
    if (limit) {
      var note = document.createElement("div");
      note.className = "cv-dialog-field-error cv-dialog-limit-note";
      note.setAttribute("aria-live", "polite");
      var sayLimit = function () {
        var kept = limit.kept(input.value);
        note.hidden = kept === input.value.trim();
        note.textContent = note.hidden ? "" : limit.note(kept);
      };
      sayLimit();
      input.addEventListener("input", sayLimit);
      dialog.body.appendChild(note);
    }
    buttons = _confirmButtons(dialog, opts, { confirm: "OK", cancel: "Cancel" });
    buttons.cancel.addEventListener("click", function () { dialog.finish(null); });
    buttons.confirm.addEventListener("click", function () { dialog.finish(input.value); });
    dialog.present(isMobile() ? null : input, true);
  });
}

function cvAlert(options) {
  var opts = options || {};
  return new Promise(function (resolve) {
    var close;
    var dialog = _cvDialog({
      title: _dialogText(opts.title, "Corvanta"),
      cancellable: true,
      onCancel: function () { return undefined; },
      onEnter: function () {
        close.click();
        return true;
      },
    }, resolve);
    _dialogMessage(dialog.body, opts.message);
    close = _dialogButton(_dialogText(opts.closeText, "Close"), "nr-btn nr-btn-primary cv-dialog-confirm");
    close.addEventListener("click", function () { dialog.finish(undefined); });
    dialog.footer.appendChild(close);
    dialog.present(close);
  });
}

function cvChoice(options) {
  var opts = options || {};
  return new Promise(function (resolve) {
    var dialog = _cvDialog({
      title: _dialogText(opts.title, "Choose"),
      titleIcon: opts.titleIcon,
      titleIconType: opts.titleIconType,
      cancellable: true,
      onCancel: function () { return null; },
    }, resolve);
    _dialogMessage(dialog.body, opts.message);
    var list = document.createElement("div");
    list.className = "cv-dialog-choices";
    var first = null;
    (Array.isArray(opts.choices) ? opts.choices : []).forEach(function (choice) {
      if (!choice || typeof choice !== "object") return;
      var button = document.createElement("button");
      button.type = "button";
      button.className = "cv-dialog-choice" + (choice.danger ? " cv-dialog-danger" : "");
      if (choice.icon) {
        var icon = document.createElement("span");
        icon.className = "cv-dialog-choice-icon";
        icon.innerHTML = String(choice.icon);
        button.appendChild(icon);
      }
      var text = document.createElement("span");
      text.className = "cv-dialog-choice-text";
      var label = document.createElement("span");
      label.className = "cv-dialog-choice-label";
      label.textContent = _dialogText(choice.label, "");
      text.appendChild(label);
      if (choice.hint !== undefined && choice.hint !== null && choice.hint !== "") {
        var hint = document.createElement("span");
        hint.className = "cv-dialog-choice-hint";
        hint.textContent = String(choice.hint);
        text.appendChild(hint);
      }
      button.appendChild(text);
      button.addEventListener("click", function () {
        dialog.finish(choice.value);
      });
      list.appendChild(button);
      if (!first) first = button;
    });
    dialog.body.appendChild(list);
    if (opts.cancelText !== false) {
      var cancel = _dialogButton(_dialogText(opts.cancelText, "Cancel"), "nr-btn cv-dialog-cancel");
      cancel.addEventListener("click", function () { dialog.finish(null); });
      dialog.footer.appendChild(cancel);
    } else {
      dialog.footer.hidden = true;
    }
    dialog.present(first);
  });
}

var CONTACT_HASH_PATTERN = /^[0-9a-fA-F]{16,}$/;

function _dialogField(body, labelText, input) {
  var label = document.createElement("label");
  label.className = "cv-dialog-field-label";
  label.textContent = labelText;
  body.appendChild(label);
  body.appendChild(input);
}

function cvPromptContact(options) {
  var opts = options || {};
  return new Promise(function (resolve) {
    var name = _dialogInput("", "Display name");
    name.maxLength = 64;
    var hash = _dialogInput(opts.defaultHash, "16+ hex characters");
    hash.classList.add("mono");
    var error = document.createElement("div");
    error.className = "cv-dialog-field-error";
    error.hidden = true;
    var buttons;
    var dialog = _cvDialog({
      title: _dialogText(opts.title, "Add Contact"),
      cancellable: true,
      onCancel: function () { return null; },
      onEnter: function (event) {
        if (event.target === name) {
          hash.focus();
          return true;
        }
        if (event.target === hash) {
          buttons.confirm.click();
          return true;
        }
        return false;
      },
      dragSkip: function () { return document.activeElement === name || document.activeElement === hash; },
    }, resolve);
    _dialogField(dialog.body, "Name (optional)", name);
    _dialogField(dialog.body, "LXMF Address or Identity Hash", hash);
    dialog.body.appendChild(error);
    hash.addEventListener("input", function () {
      error.hidden = true;
    });
    buttons = _confirmButtons(dialog, opts, { confirm: "Add", cancel: "Cancel" });
    buttons.cancel.addEventListener("click", function () { dialog.finish(null); });
    buttons.confirm.addEventListener("click", function () {
      var value = hash.value.trim();
      if (!CONTACT_HASH_PATTERN.test(value)) {
        error.textContent = "Must be 16+ hexadecimal characters";
        error.hidden = false;
        hash.focus();
        hash.select();
        return;
      }
      dialog.finish({ hash: value, display_name: name.value.trim() });
    });
    dialog.present(isMobile() ? null : name);
  });
}

// The LXMF address that a hash a person entered stands for: the backend knows whether it is an
// address or an identity (whose address follows from it); for a hash this computer has never
// met, the person is asked in a sentence. Null when they cancel; the hash as typed when the
// backend cannot be asked.
function cvResolveAddress(hash) {
  var typed = String(hash).trim().toLowerCase();
  return CV.invoke("api_resolve_address", { hash: typed }).then(function (answer) {
    if (!answer || typeof answer.address !== "string") return typed;
    if (answer.kind !== "unknown" || typeof answer.identity_address !== "string") return answer.address;
    return cvChoice({
      title: "Address or Identity Hash?",
      message: "This computer has not met " + shortHash(typed, 8, 4) + " yet, so it cannot tell which of the two it is. " +
        "Is it their LXMF Address or their Identity Hash? Their Identity view shows both.",
      choices: [
        { label: "LXMF Address", hint: "What they give to people who want to write to them", value: answer.address },
        { label: "Identity Hash", hint: "The key behind their address", value: answer.identity_address },
      ],
    });
  }, function () {
    return typed;
  });
}

function cvProgress(options) {
  var opts = options || {};
  var closeCallback = null;
  var timeoutTimer = null;
  var closeTimer = null;
  var failed = false;
  var succeeded = false;
  var dialog = _cvDialog({
    title: _dialogText(opts.title, "Working..."),
    sheetClass: "cv-progress",
    cancellable: false,
    onDismiss: function () {
      CV.clock.clearTimeout(timeoutTimer);
      CV.clock.clearTimeout(closeTimer);
      if (typeof closeCallback === "function") {
        try {
          closeCallback();
        } catch (_) {}
      }
    },
  }, function () {});
  dialog.sheet.setAttribute("aria-live", "polite");
  var body = document.createElement("div");
  body.className = "cv-progress-body";
  var icon = document.createElement("div");
  icon.className = "cv-progress-icon loading-spinner";
  var text = document.createElement("div");
  text.className = "cv-progress-text";
  text.textContent = _dialogText(opts.message, "");
  body.appendChild(icon);
  body.appendChild(text);
  dialog.body.appendChild(body);
  dialog.footer.hidden = true;
  if (typeof opts.onCancel === "function") {
    var cancel = _dialogButton(_dialogText(opts.cancelText, "Cancel"), "nr-btn cv-dialog-cancel");
    cancel.addEventListener("click", function () {
      try {
        var outcome = opts.onCancel();
        if (outcome && typeof outcome.then === "function") outcome.then(undefined, function () {});
      } catch (_) {}
      controller.close();
    });
    dialog.footer.appendChild(cancel);
    dialog.footer.hidden = false;
  }

  function finishWith(kind, message) {
    icon.className = "cv-progress-icon " + (kind === "success" ? "cv-progress-success" : "cv-progress-error");
    body.classList.add("cv-progress-done");
    text.textContent = _dialogText(message, "");
  }

  var controller = {
    update: function (message) {
      if (!dialog.isDone()) text.textContent = _dialogText(message, "");
    },
    success: function (message) {
      if (dialog.isDone() || failed || succeeded) return;
      succeeded = true;
      CV.clock.clearTimeout(timeoutTimer);
      finishWith("success", message);
      closeTimer = CV.clock.setTimeout(controller.close, 1500);
    },
    error: function (message) {
      if (dialog.isDone() || failed || succeeded) return;
      failed = true;
      CV.clock.clearTimeout(timeoutTimer);
      finishWith("error", message);
      dialog.footer.replaceChildren();
      var close = _dialogButton("Close", "nr-btn cv-dialog-confirm");
      close.addEventListener("click", controller.close);
      dialog.footer.appendChild(close);
      dialog.footer.hidden = false;
      close.focus({ preventScroll: true });
    },
    close: function () {
      CV.clock.clearTimeout(timeoutTimer);
      dialog.finish(undefined);
    },
    isOpen: function () {
      return !dialog.isDone();
    },
    onClose: function (callback) {
      closeCallback = callback;
    },
  };
  var limit = Number(opts.timeout);
  if (limit > 0) {
    timeoutTimer = CV.clock.setTimeout(function () {
      controller.error(_dialogText(opts.timeoutMessage, "Operation timed out"));
    }, limit);
  }
  dialog.present(null);
  return controller;
}
