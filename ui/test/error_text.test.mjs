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
    ["TCP server spawn failed: I/O error: Host not found (non-authoritative), try again later", "No computer of that name was found \u2014 check the address"],
    ["resolve: Name or service not known", "No computer of that name was found \u2014 check the address"],
    ["incorrect passcode or corrupt vault", "Wrong PIN \u2014 check it and try again"],
    ["the security key was removed", "The security key was removed \u2014 plug it back in and try again"],
    ["TCP server spawn failed: I/O error: Address already in use", "That port is already in use \u2014 choose another port"],
    // Texts already written for people pass as they are, and so does a radio's own failure.
    ["BLE connect failed for 'R': BLE connect failed after 3 attempts: org.bluez.Error.Failed: failed on demand",
      "BLE connect failed for 'R': BLE connect failed after 3 attempts: org.bluez.Error.Failed: failed on demand"],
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

test("a rule's sentence names what the page knows of the attempt", () => {
  const raw = "Backbone server spawn failed: I/O error: Address already in use";
  assert.deepEqual(personErrorText(raw, "Failed to start", { port: 4242 }), { text: "Port 4242 is already in use \u2014 choose another port", detail: raw });
  assert.equal(personErrorText(raw, "Failed to start", { port: " " }).text, "That port is already in use \u2014 choose another port");
});

test("an operation's step reads as what happened to the connection, without the interface's number", () => {
  const { personStepText } = createRequire(import.meta.url)("../static/js/error_text.js");
  const cases = [
    ["add_tcp", "TCP interface active (#4)", "TCP connection added"],
    ["update_tcp", "TCP interface active (#4)", "TCP connection saved"],
    ["add_lora", "BLE LoRa interface active (#2)", "LoRa radio connected over Bluetooth"],
    ["add_lora", "RNode TCP interface active (#3)", "LoRa radio connected over the network"],
    ["add_server", "TCP server listening (#5)", "TCP server started"],
    ["remove_tcp", "Connection removed.", "Connection removed"],
    ["add_server", "Started", "TCP server started"],
    ["add_backbone_server", "Started", "Backbone server started"],
    ["update_backbone_server", "Started", "Backbone server saved"],
    ["enable_auto", "Local Network enabled", "Local Network enabled"],
    ["pause_interface", "Something (#12) happened", "Something happened"],
  ];
  for (const [operation, step, text] of cases) assert.deepEqual(personStepText(operation, step), { text, detail: step }, step);
});
