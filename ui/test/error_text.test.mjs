// The sentence a person reads for a backend error, and the backend's text kept beside it.
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { test } from "node:test";

const { personErrorText } = createRequire(import.meta.url)("../static/js/error_text.js");

test("backend texts become short sentences; the raw text stays as the detail", () => {
  const cases = [
    ["send failed: BLE manager init: Could not connect: No such file or directory", "Bluetooth isn\u2019t available on this computer"],
    ["hardware identity load failed: no hardware token found", "Security key not found \u2014 insert it and try again"],
    ["no active call", "The call has already ended"],
    ["Message send failed: LXMF not initialized", "Still starting up \u2014 try again in a moment"],
    ["link establishment timed out", "No answer in time \u2014 try again"],
    ["open /dev/ttyUSB0: Permission denied", "Corvanta isn\u2019t allowed to use that device"],
    ["connect 10.0.0.1:4242: Connection refused", "Couldn\u2019t connect \u2014 check the address and the network"],
    // Texts already written for people pass as they are.
    ["Invalid PIN", "Invalid PIN"],
    ["a call is active with someone else: no active call here", "a call is active with someone else: no active call here"],
  ];
  for (const [raw, text] of cases) assert.deepEqual(personErrorText(raw), { text, detail: raw }, raw);
});

test("nothing from the backend gives the fallback, or a general sentence", () => {
  assert.deepEqual(personErrorText("", "Send error"), { text: "Send error", detail: "" });
  assert.deepEqual(personErrorText(undefined), { text: "Something went wrong", detail: "" });
  assert.deepEqual(personErrorText("  no active call \n"), { text: "The call has already ended", detail: "  no active call \n" });
  assert.deepEqual(personErrorText(" ", "Send error"), { text: "Send error", detail: " " });
});
