// The identity and profile-status rules of the page: the byte limit of a status, where a payload's
// status is, the name an identity shows, which identity is the original, PIN wording, and the
// start-up poll's shared attempt counter.
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { test } from "node:test";

const require = createRequire(import.meta.url);
const status = require("../static/js/settings.js");
const identity = require("../static/js/identity.js");
const setup = require("../static/js/setup.js");

test("trimProfileStatusToByteLimit keeps whole characters within 50 bytes", () => {
  const ascii49 = "a".repeat(49);
  const emoji = "\u{1F600}";
  const cases = [
    ["", ""],
    ["Hello", "Hello"],
    [ascii49 + "\u00e9", ascii49],
    [emoji.repeat(13), emoji.repeat(12)],
    ["a".repeat(47) + emoji, "a".repeat(47)],
    ["a".repeat(46) + emoji + "b", "a".repeat(46) + emoji],
    ["a".repeat(50), "a".repeat(50)],
    ["a".repeat(48) + "\u20ac" + "b", "a".repeat(48)],
    // Nothing after the first character that does not fit, even one that would.
    ["a".repeat(49) + "\u00e9b", ascii49],
  ];
  for (const [text, kept] of cases) {
    assert.equal(status.trimProfileStatusToByteLimit(text, 50), kept, JSON.stringify(text));
    assert.ok(Buffer.byteLength(status.trimProfileStatusToByteLimit(text, 50)) <= 50);
  }
  assert.equal(status.profileStatusByteLength(ascii49 + "\u00e9"), 51);
  assert.equal(status.profileStatusByteLength(status.trimProfileStatusToByteLimit(ascii49 + "\u00e9")), 49);
  assert.equal(status.trimProfileStatusToByteLimit(null), "");
});

test("profileStatusFromPayload: status, then profile_status, null gives empty, neither gives null", () => {
  const cases = [
    [{ status: "Away" }, "Away"],
    [{ status: "Away", profile_status: "Busy" }, "Away"],
    [{ profile_status: "Busy" }, "Busy"],
    [{ status: null, profile_status: "Busy" }, ""],
    [{ profile_status: null }, ""],
    [{ status: 7 }, "7"],
    [{ display_name: "Ana" }, null],
    [null, null],
    ["status", null],
    [[], null],
  ];
  for (const [payload, expected] of cases) assert.equal(status.profileStatusFromPayload(payload), expected, JSON.stringify(payload));
});

test("header names: given, else stored, else the place's fallback", () => {
  assert.equal(status.headerDisplayName("Ana", "Bo", "Unnamed"), "Ana");
  assert.equal(status.headerDisplayName("  ", "Bo", "Unnamed"), "Bo");
  assert.equal(status.headerDisplayName(undefined, "", "Unnamed"), "Unnamed");
  assert.equal(status.headerDisplayName(null, null, "Account 1"), "Account 1");
});

test("identityDisplayName: display name, nickname, Unnamed", () => {
  const cases = [
    [{ display_name: "Ana", nickname: "Default" }, "Ana"],
    [{ display_name: "", nickname: "Default" }, "Default"],
    [{ display_name: "   ", nickname: null }, "Unnamed"],
    [{ display_name: null }, "Unnamed"],
    [{ nickname: 42 }, "42"],
    [{}, "Unnamed"],
    [null, "Unnamed"],
    ["Ana", "Unnamed"],
  ];
  for (const [record, name] of cases) assert.equal(identity.identityDisplayName(record), name, JSON.stringify(record));
});

test("the original identity is the oldest; ties, missing and odd created_at keep the backend's order", () => {
  const a = { hash: "a", created_at: 300 };
  const b = { hash: "b", created_at: 100 };
  const c = { hash: "c", created_at: 100 };
  const d = { hash: "d" };
  const e = { hash: "e", created_at: "soon" };
  const hashes = (list) => identity.identityOriginalOrder(list).map((r) => r.hash);
  assert.deepEqual(hashes([a, b, c]), ["b", "c", "a"]);
  assert.deepEqual(hashes([a, d, b, e]), ["d", "e", "b", "a"]);
  assert.equal(identity.originalIdentity([a, b, c]), b);
  assert.equal(identity.originalIdentity([]), null);
  // Records of any shape never throw; non-objects are dropped.
  assert.deepEqual(hashes([null, 3, "x", { created_at: 5 }, a]).length, 2);
  assert.equal(identity.originalIdentity("not a list"), null);
});

test("the first active record wins; delete blocks for the only and the original identity", () => {
  const one = { hash: "1", created_at: 1, is_active: true };
  const two = { hash: "2", created_at: 2, is_active: 1 };
  const three = { hash: "3", created_at: 3 };
  assert.equal(identity.firstActiveIdentity([three, two, one]), two);
  assert.equal(identity.firstActiveIdentity([three]), null);
  assert.equal(identity.firstActiveIdentity(undefined), null);
  assert.equal(identity.identityDeleteBlock(one, [one]), "The only identity cannot be deleted");
  assert.equal(identity.identityDeleteBlock(one, [three, one, two]), "The original identity cannot be deleted");
  assert.equal(identity.identityDeleteBlock(two, [three, one, two]), "");
  assert.equal(identity.identityDeleteBlock(three, [three, one, two]), "");
});

test("identityPinError says PIN for passcode, in a sentence where the error module has one", () => {
  const cases = [
    ["incorrect passcode or corrupt vault", "Wrong PIN \u2014 check it and try again"],
    ["Passcode too short; passcode needed", "PIN too short; PIN needed"],
    ["PASSCODE", "PASSCODE"],
    ["", ""],
    [null, ""],
    ["<b>passcode</b>", "<b>PIN</b>"],
  ];
  for (const [text, worded] of cases) assert.equal(identity.identityPinError(text), worded);
});

test("setup helpers: phrase words, copyable address, locked PIN texts", () => {
  assert.deepEqual(setup.setupPhraseWords("  one two\n three\tfour  "), ["one", "two", "three", "four"]);
  assert.deepEqual(setup.setupPhraseWords(null), []);
  for (const text of ["", "--", "\u2014", "  --  "]) assert.equal(setup.setupCopyableAddress(text), "", text);
  assert.equal(setup.setupCopyableAddress(" ab12 "), "ab12");
  for (const message of ["PIN is locked", "The pin locked out", "Card requires PUK", "requires both retry counters", "Reset the PIV application first"]) {
    assert.equal(setup.setupPinLocked(message, false), true, message);
  }
  assert.equal(setup.setupPinLocked("wrong PIN, 2 tries left", false), false);
  assert.equal(setup.setupPinLocked("anything", true), true);
});

// A scripted backend for the poll: each command answers from its queue of outcomes.
function pollRun(script) {
  const calls = [];
  const waits = [];
  const outcome = { ready: 0, locked: null };
  const queues = Object.fromEntries(Object.entries(script).map(([name, list]) => [name, [...list]]));
  const pending = [];
  setup.runSetupStartupPoll({
    invoke(command) {
      calls.push(command);
      const queue = queues[command];
      const next = queue.length > 1 ? queue.shift() : queue[0];
      return next instanceof Error ? Promise.reject(next) : Promise.resolve(next);
    },
    wait(ms, fn) {
      waits.push(ms);
      pending.push(fn);
    },
    onHwLocked(result) {
      outcome.locked = result;
    },
    onReady() {
      outcome.ready++;
    },
  });
  return {
    calls, waits, outcome,
    async drain() {
      for (let i = 0; i < 500; i++) {
        await new Promise((r) => setImmediate(r));
        const fn = pending.shift();
        if (!fn) {
          await new Promise((r) => setImmediate(r));
          if (!pending.length) return;
          continue;
        }
        fn();
      }
    },
  };
}

test("start-up poll: one counter of 60 attempts over both requests; hw_locked ends it", async () => {
  const failing = pollRun({ api_version: [new Error("down")], api_startup_progress: [new Error("down")] });
  await failing.drain();
  assert.equal(failing.calls.length, setup.SETUP_POLL_ATTEMPTS);
  assert.equal(failing.outcome.ready, 1);
  assert.ok(failing.waits.every((ms) => ms === 1000));

  const alive = pollRun({ api_version: [{}], api_startup_progress: [{ stage: "lxmf" }, new Error("restart"), { stage: "rns" }] });
  await alive.drain();
  assert.equal(alive.calls.length, 60);
  assert.deepEqual(alive.calls.slice(0, 5), ["api_version", "api_startup_progress", "api_startup_progress", "api_version", "api_startup_progress"]);
  assert.deepEqual(alive.waits.slice(0, 3), [500, 1000, 500]);
  assert.equal(alive.outcome.ready, 1);

  const ready = pollRun({ api_version: [{}], api_startup_progress: [{ stage: "checking" }, { stage: "ready" }] });
  await ready.drain();
  assert.deepEqual(ready.calls, ["api_version", "api_startup_progress", "api_startup_progress"]);
  assert.equal(ready.outcome.ready, 1);

  const lockedAnswer = { stage: "hw_locked", hw_locked: "ab".repeat(16), hw_locked_kind: "passcode" };
  const locked = pollRun({ api_version: [{}], api_startup_progress: [lockedAnswer] });
  await locked.drain();
  assert.deepEqual(locked.calls, ["api_version", "api_startup_progress"]);
  assert.equal(locked.outcome.ready, 0);
  assert.deepEqual(locked.outcome.locked, lockedAnswer);
});
