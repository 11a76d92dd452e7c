// What a failure means to a person: the backend's error texts are written for a log, so the page
// shows a short sentence instead and keeps the backend's own text for diagnostics. Every place
// that shows a backend error asks here; an unknown text is shown as it is.
"use strict";

// Matched in order against the whole backend text; the first match gives the sentence. A rule's
// text may be a function of what the page knows about the attempt (`facts`, such as the port).
var ERROR_TEXT_RULES = [
  { pattern: /address already in use|EADDRINUSE/i,
    text: function (facts) {
      var port = facts && facts.port !== undefined && facts.port !== null && String(facts.port).trim() ? String(facts.port).trim() : "";
      return (port ? "Port " + port + " is" : "That port is") + " already in use \u2014 choose another port";
    } },
  { pattern: /incorrect (passcode|PIN) or corrupt vault/i, text: "Wrong PIN \u2014 check it and try again" },
  { pattern: /^the security key was removed$/i,
    text: "The security key was removed \u2014 plug it back in and try again" },
  // Bluetooth missing, not one radio's BlueZ error ("org.bluez.Error.Failed" of a device that
  // does not answer), which keeps its own words.
  { pattern: /BLE manager init|bluez.*not (running|available)|bluetooth.*(unavailable|not available|no adapter)|no bluetooth adapter/i,
    text: "Bluetooth isn\u2019t available on this computer" },
  { pattern: /no hardware token found|no (smart ?card|security key) (found|present)|hardware identity load failed/i,
    text: "Security key not found \u2014 insert it and try again" },
  { pattern: /^no active call$/i, text: "The call has already ended" },
  { pattern: /LXMF not initiali[sz]ed|lxmf_not_initialized|runtime (is )?not ready|not running yet/i,
    text: "Still starting up \u2014 try again in a moment" },
  { pattern: /\b(timed out|timeout)\b/i, text: "No answer in time \u2014 try again" },
  { pattern: /permission denied|access denied/i, text: "Corvanta isn\u2019t allowed to use that device" },
  { pattern: /host not found|name or service not known|no address associated with hostname/i,
    text: "No computer of that name was found \u2014 check the address" },
  { pattern: /connection refused|could not connect|failed to connect|network is unreachable|host is unreachable/i,
    text: "Couldn\u2019t connect \u2014 check the address and the network" },
];

// {text, detail}: the sentence to show and the backend's own text (empty when none came); an
// unknown text is its own sentence, so text === detail says that no rule knew it.
function personErrorText(raw, fallback, facts) {
  var detail = raw === undefined || raw === null ? "" : String(raw);
  var trimmed = detail.trim();
  for (var i = 0; i < ERROR_TEXT_RULES.length; i++) {
    var rule = ERROR_TEXT_RULES[i];
    if (!rule.pattern.test(trimmed)) continue;
    return { text: typeof rule.text === "function" ? rule.text(facts) : rule.text, detail: detail };
  }
  if (trimmed) return { text: detail, detail: detail };
  return { text: fallback === undefined || fallback === null ? "Something went wrong" : String(fallback), detail: detail };
}

// The steps of an interface operation name the interface by its kind and number ("TCP interface
// active (#4)"), for the log; a person reads what happened to the connection.
var STEP_TEXT_RULES = [
  { pattern: /^TCP interface active\b/, added: "TCP connection added", saved: "TCP connection saved" },
  { pattern: /^Backbone interface active\b/, added: "Backbone connection added", saved: "Backbone connection saved" },
  { pattern: /^TCP server listening\b/, added: "TCP server started", saved: "TCP server saved" },
  { pattern: /^Backbone server listening\b/, added: "Backbone server started", saved: "Backbone server saved" },
  { pattern: /^BLE LoRa interface active\b/, added: "LoRa radio connected over Bluetooth", saved: "LoRa radio saved" },
  { pattern: /^RNode TCP interface active\b/, added: "LoRa radio connected over the network", saved: "LoRa radio saved" },
  { pattern: /^RNode interface active\b/, added: "LoRa radio connected", saved: "LoRa radio saved" },
  { pattern: /^Local Network interface active\b/, added: "Local Network on", saved: "Local Network saved" },
  { pattern: /^Connection removed\.?$/, added: "Connection removed", saved: "Connection removed" },
  // A hosting dialog's server says only that it started.
  { pattern: /^Started\.?$/, backbone: true, added: "TCP server started", saved: "TCP server saved" },
];

// {text, detail}: what a person reads for an operation's step, and the step as it came.
function personStepText(operation, step) {
  var detail = step === undefined || step === null ? "" : String(step);
  var op = operation === undefined || operation === null ? "" : String(operation);
  var saved = /^update_/.test(op);
  for (var i = 0; i < STEP_TEXT_RULES.length; i++) {
    var rule = STEP_TEXT_RULES[i];
    if (!rule.pattern.test(detail)) continue;
    var text = saved ? rule.saved : rule.added;
    if (rule.backbone && /backbone/.test(op)) text = text.replace(/^TCP/, "Backbone");
    return { text: text, detail: detail };
  }
  return { text: detail.replace(/\s*\(#\d+\)/g, ""), detail: detail };
}

if (typeof module !== "undefined" && module.exports) {
  module.exports = { personErrorText: personErrorText, personStepText: personStepText, ERROR_TEXT_RULES: ERROR_TEXT_RULES };
}
