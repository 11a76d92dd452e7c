// What a failure means to a person: the backend's error texts are written for a log, so the page
// shows a short sentence instead and keeps the backend's own text for diagnostics. Every place
// that shows a backend error asks here; an unknown text is shown as it is.
"use strict";

// Matched in order against the whole backend text; the first match gives the sentence.
var ERROR_TEXT_RULES = [
  { pattern: /BLE manager init|bluez|bluetooth.*(unavailable|not available|no adapter)|no bluetooth adapter/i,
    text: "Bluetooth isn\u2019t available on this computer" },
  { pattern: /no hardware token found|no (smart ?card|security key) (found|present)|hardware identity load failed/i,
    text: "Security key not found \u2014 insert it and try again" },
  { pattern: /^no active call$/i, text: "The call has already ended" },
  { pattern: /LXMF not initiali[sz]ed|lxmf_not_initialized|runtime (is )?not ready|not running yet/i,
    text: "Still starting up \u2014 try again in a moment" },
  { pattern: /\b(timed out|timeout)\b/i, text: "No answer in time \u2014 try again" },
  { pattern: /permission denied|access denied/i, text: "Corvanta isn\u2019t allowed to use that device" },
  { pattern: /connection refused|could not connect|failed to connect|network is unreachable|host is unreachable/i,
    text: "Couldn\u2019t connect \u2014 check the address and the network" },
];

// {text, detail}: the sentence to show and the backend's own text (empty when none came).
function personErrorText(raw, fallback) {
  var detail = raw === undefined || raw === null ? "" : String(raw);
  var trimmed = detail.trim();
  for (var i = 0; i < ERROR_TEXT_RULES.length; i++) {
    if (ERROR_TEXT_RULES[i].pattern.test(trimmed)) return { text: ERROR_TEXT_RULES[i].text, detail: detail };
  }
  if (trimmed) return { text: detail, detail: detail };
  return { text: fallback === undefined || fallback === null ? "Something went wrong" : String(fallback), detail: detail };
}

if (typeof module !== "undefined" && module.exports) module.exports = { personErrorText: personErrorText, ERROR_TEXT_RULES: ERROR_TEXT_RULES };
