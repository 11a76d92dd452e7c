// The rules of the flows that move keys in and out: the words of a phrase, the two PIN rules, how
// a security key's failure is read, the unlock prompt's answers, export file names and the check
// that an imported file matches the chosen format.
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { test } from "node:test";

const require = createRequire(import.meta.url);
const identity = require("../static/js/identity.js");

test("recoveryPhraseWords splits on runs of any white space and drops empty words", () => {
  const cases = [
    ["", []],
    ["   ", []],
    [null, []],
    ["one", ["one"]],
    ["  abandon\tability\n\nable  ", ["abandon", "ability", "able"]],
    ["a\u00a0b", ["a", "b"]],
    ["w ".repeat(12), Array(12).fill("w")],
  ];
  for (const [phrase, words] of cases) assert.deepEqual(identity.recoveryPhraseWords(phrase), words, JSON.stringify(phrase));
});

test("a security-key PIN has 6 to 8 characters, a software PIN 6 to 128", () => {
  const cases = [
    ["", false, false],
    ["12345", false, false],
    ["123456", true, true],
    ["12345678", true, true],
    ["123456789", false, true],
    ["x".repeat(128), false, true],
    ["x".repeat(129), false, false],
  ];
  for (const [pin, key, software] of cases) {
    assert.equal(identity.hardwarePinValid(pin), key, `key ${pin.length}`);
    assert.equal(identity.softwarePinValid(pin), software, `software ${pin.length}`);
  }
});

test("a security key's failure text reads as locked, not factory default, or neither", () => {
  const cases = [
    ["PIN is locked", "locked"],
    ["Verify failed: pin locked", "locked"],
    ["Operation requires PUK", "locked"],
    ["Unblock requires both retry counters", "locked"],
    ["Please reset the PIV application", "locked"],
    ["Key is not at the factory default state", "not-default"],
    ["Device NOT FACTORY-DEFAULT", "not-default"],
    ["not factory default", "not-default"],
    ["Touch timeout", ""],
    ["", ""],
  ];
  for (const [text, kind] of cases) assert.equal(identity.hardwareFailureKind(text), kind, text);
});

test("the unlock prompt's answer to a failed unlock", () => {
  const cases = [
    [{ ok: false }, "passcode", "Wrong PIN \u2014 check it and try again", false],
    [{ ok: false, remaining: 1 }, "passcode", "Wrong PIN \u2014 check it and try again", false],
    [{ ok: false, remaining: 1 }, "hardware", "Wrong PIN \u2014 check it and try again (1 attempt left)", false],
    [{ ok: false, remaining: 2 }, "hardware", "Wrong PIN \u2014 check it and try again (2 attempts left)", false],
    [{ ok: false, remaining: 0 }, "hardware", "Wrong PIN \u2014 check it and try again (0 attempts left)", false],
    [{ ok: false, locked: true, remaining: 0 }, "hardware", "This key is locked after too many wrong PINs. Reset the security key to use it again.", true],
    [{ ok: false, remaining: "3" }, "hardware", "Could not unlock. Is the key plugged in?", false],
    [{ ok: false, error: "Card removed" }, "hardware", "Card removed", false],
    [null, "hardware", "Could not unlock. Is the key plugged in?", false],
  ];
  for (const [result, kind, message, locked] of cases) {
    assert.deepEqual(identity.identityUnlockFailure(result, kind), { message, locked }, JSON.stringify(result) + kind);
  }
});

test("export file names: the backend's when it gives one, else the hash's first 16 characters and the format's suffix", () => {
  const hash = "0123456789abcdef".repeat(2);
  assert.equal(identity.identityExportFileName(hash, "reticulum", { data_base64: "AA==" }), "0123456789abcdef-reticulum-identity.identity");
  assert.equal(identity.identityExportFileName(hash, "reticulum-base32", {}), "0123456789abcdef-reticulum-identity-key-base32.txt");
  assert.equal(identity.identityExportFileName(hash, "corvanta", null), "0123456789abcdef-corvanta-identity.cvi");
  assert.equal(identity.identityExportFileName(hash, "corvanta", { file_name: "mine.cvi" }), "mine.cvi");
  assert.equal(identity.identityExportFileName(hash, "corvanta", { file_name: "" }), "0123456789abcdef-corvanta-identity.cvi");
});

test("an imported file must match the chosen format", () => {
  const cases = [
    ["corvanta", "corvanta.identity.v2", ""],
    ["corvanta", "corvanta.identity.v1", ""],
    ["corvanta", "reticulum.raw", "That is a Reticulum identity. Choose Reticulum Identity Key import."],
    ["corvanta", undefined, "That is a Reticulum identity. Choose Reticulum Identity Key import."],
    ["reticulum", "corvanta.identity.v2", "That is a Corvanta backup. Choose Corvanta Identity Backup import."],
    ["reticulum", "reticulum.base32", ""],
  ];
  for (const [chosen, format, message] of cases) assert.equal(identity.identityImportMismatch(chosen, format), message, `${chosen} ${format}`);
});
