// The call sounds through a minimal audio-context double: buffer sizes, where the notes sit, the
// value range, the ring token and which ring the call state asks for, and the ring player's
// starts, stops and outgoing timeout on a manual clock.
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { test } from "node:test";

import { manualTimers, settle } from "./fixtures/manual_timers.mjs";

const require = createRequire(import.meta.url);
const tones = require("../static/js/voice_ringtones.js");

function fakeContext(sampleRate) {
  const context = {
    sampleRate,
    currentTime: 0,
    destination: { name: "out" },
    started: [],
    stopped: [],
    gains: 0,
    createBuffer(channels, length, rate) {
      const data = new Float32Array(length);
      return { numberOfChannels: channels, length, sampleRate: rate, getChannelData: () => data };
    },
    createGain() {
      context.gains++;
      return { gain: { value: 1 }, connect() {}, disconnect() {} };
    },
    createBufferSource() {
      const source = {
        connect() {},
        disconnect() {},
        start() { context.started.push(source); },
        stop() { context.stopped.push(source); },
      };
      return source;
    },
  };
  return context;
}

// Sample ranges that are not silent.
function soundingRuns(data) {
  const runs = [];
  let from = -1;
  for (let i = 0; i <= data.length; i++) {
    const on = i < data.length && data[i] !== 0;
    if (on && from < 0) from = i;
    if (!on && from >= 0) {
      runs.push([from, i]);
      from = -1;
    }
  }
  return runs;
}

test("buffers: sample counts, note positions and the value range", () => {
  const cases = [
    // sound, rate, samples, [first note's start, end] within a sample or two of the envelope's zeros
    ["incoming", 48000, 153600, [0, 5376]],
    ["outgoing", 48000, 153600, [0, 5664]],
    ["cue", 48000, 24960, [0, 4224]],
    ["incoming", 44100, 141120, [0, 4939]],
    ["incoming", 0, 141120, [0, 4939]],
  ];
  for (const [name, rate, samples, [start, end]] of cases) {
    const buffer = tones.renderRingtoneBuffer(fakeContext(rate), tones.RINGTONE_SOUNDS[name]);
    const data = buffer.getChannelData(0);
    assert.equal(buffer.length, samples, name + "@" + rate);
    let peak = 0;
    for (const value of data) {
      assert.ok(value >= -1 && value <= 1 && Number.isFinite(value));
      peak = Math.max(peak, Math.abs(value));
    }
    assert.ok(peak > 0.05, "audible " + name);
    const runs = soundingRuns(data);
    // The first sample of a note is silent (the attack starts at zero), and so is its last.
    assert.ok(Math.abs(runs[0][0] - start) <= 1 && Math.abs(runs[0][1] - end) <= 1, `${name} first note ${runs[0]}`);
  }
  // Every note of the incoming ring starts where the table puts it; the rest of the loop is silent.
  const data = tones.renderRingtoneBuffer(fakeContext(48000), tones.RINGTONE_SOUNDS.incoming).getChannelData(0);
  const starts = soundingRuns(data).map(([from]) => from);
  assert.deepEqual(starts, [0, 150, 300, 780, 920, 1070].map((ms) => ms * 48 + 1));
  assert.ok(data.subarray(1246 * 48).every((v) => v === 0));
  // A one-sample buffer and a note past the end do not break the rule.
  const tiny = tones.renderRingtoneBuffer(fakeContext(1000), { lengthMs: 0.1, settings: tones.RINGTONE_SOUNDS.cue.settings, notes: [[5000, 440, 100, 1]] });
  assert.equal(tiny.length, 1);
});

test("a loud sum of notes is clamped to -1..1", () => {
  const loud = { lengthMs: 100, settings: { weights: [1, 1, 1], gain: 4, glideCents: 0, attackMs: 1, releaseMs: 1 }, notes: [[0, 440, 100, 1], [0, 441, 100, 1]] };
  const data = tones.renderRingtoneBuffer(fakeContext(8000), loud).getChannelData(0);
  assert.ok(data.some((v) => v === 1) && data.some((v) => v === -1));
  assert.ok(data.every((v) => v >= -1 && v <= 1));
});

test("the ring token and the ring a call state asks for", () => {
  const tokenCases = [
    ["outgoing", { link_id: "aa", remote_identity: "bb" }, "outgoing:aa"],
    ["outgoing", { link_id: null, remote_identity: "bb" }, "outgoing:bb"],
    ["outgoing", { link_id: null, remote_identity: null }, "outgoing:unknown"],
    ["incoming", null, ""],
  ];
  for (const [mode, call, token] of tokenCases) assert.equal(tones.ringtoneCallToken(mode, call), token);

  const incoming = { link_id: "11", role: "incoming", status: "ringing" };
  const choiceCases = [
    [{ incoming, active: null }, "incoming"],
    [{ incoming: null, active: { role: "incoming", status: "connecting" } }, "incoming"],
    [{ incoming: null, active: { role: "incoming", status: "established" } }, null],
    [{ incoming: null, active: { role: "outgoing", status: "calling" } }, "outgoing"],
    [{ incoming: null, active: { role: "outgoing", status: "ringing" } }, "outgoing"],
    [{ incoming, active: { role: "outgoing", status: "established" } }, null],
    [{ incoming: null, active: { role: "outgoing", status: "busy" } }, null],
    [{ incoming: null, active: { role: "outgoing", status: "rejected" } }, null],
    [{ incoming: "x", active: 5 }, null],
    [null, null],
  ];
  for (const [state, mode] of choiceCases) assert.equal(tones.ringtoneChoice(state)?.mode ?? null, mode, JSON.stringify(state));
});

function player({ audio = true } = {}) {
  const { clock, timers, advance } = manualTimers();
  const context = fakeContext(8000);
  const logs = [];
  const calls = { timeouts: 0, audio: 0 };
  const env = {
    clock,
    audio: () => { calls.audio++; return audio ? context : null; },
    log: (message) => logs.push(message),
  };
  const rings = tones.createRingtones(env);
  rings.setHandlers({ onOutgoingTimeout: () => { calls.timeouts++; } });
  return { rings, context, timers, logs, calls, advance, setAudio: (on) => { audio = on; } };
}

const outgoing = (link_id = "l1") => ({ incoming: null, active: { link_id, remote_identity: null, role: "outgoing", status: "calling" } });

test("ten syncs of one outgoing call: one ring-back, one timeout; it times out once", async () => {
  const p = player();
  for (let i = 0; i < 10; i++) {
    p.rings.sync(outgoing());
    await settle();
  }
  assert.equal(p.context.started.length, 1);
  assert.equal(p.context.started[0].loop, true);
  assert.equal(p.context.started[0].loopEnd, 3.2);
  assert.equal(p.timers.size, 1);
  assert.equal(p.context.gains, 1);
  await p.advance(24999);
  assert.equal(p.calls.timeouts, 0);
  await p.advance(1);
  assert.equal(p.calls.timeouts, 1);
  // The ring stopped and the cue (520 ms, not looped) played.
  assert.equal(p.context.stopped.length, 1);
  assert.equal(p.context.started.length, 2);
  assert.equal(p.context.started[1].buffer.length, 8000 * 0.52);
  assert.ok(!p.context.started[1].loop);
  // The same call keeps asking while the hang-up runs: it does not ring again.
  p.rings.sync(outgoing());
  await settle();
  assert.equal(p.context.started.length, 2);
  assert.equal(p.rings._current().mode, null);
  await p.advance(60000);
  assert.equal(p.calls.timeouts, 1);
});

test("a call without ids rings as unknown and restarts when its link id arrives; every ring stops", async () => {
  const p = player();
  p.rings.sync(outgoing(null));
  await settle();
  assert.equal(p.rings._current().token, "outgoing:unknown");
  await p.advance(10000);
  p.rings.sync(outgoing("l9"));
  await settle();
  assert.equal(p.rings._current().token, "outgoing:l9");
  assert.equal(p.context.started.length, 2);
  assert.equal(p.context.stopped.length, 1);
  assert.equal(p.timers.size, 1);
  assert.equal(p.rings._current().timeoutAt, 35000);

  // Incoming replaces outgoing; an empty state stops everything, timers included.
  p.rings.sync({ incoming: { link_id: "in", role: "incoming" }, active: null });
  await settle();
  assert.equal(p.timers.size, 0);
  p.rings.sync({ incoming: null, active: null });
  await settle();
  assert.equal(p.context.stopped.length, 3);
  assert.deepEqual(p.rings._current(), { mode: null, token: "", timedOutToken: "", sources: 0, timeoutAt: null });

  // A stop before the audio answers leaves nothing playing.
  p.rings.sync(outgoing("late"));
  p.rings.stop();
  await settle();
  assert.equal(p.context.started.length, 3);
  assert.equal(p.rings._current().sources, 0);
});

test("without audio the ring is tried again on the next sync and keeps its deadline", async () => {
  const p = player({ audio: false });
  p.rings.sync(outgoing());
  await settle();
  assert.equal(p.rings._current().mode, null);
  await p.advance(20000);
  p.setAudio(true);
  p.rings.sync(outgoing());
  await settle();
  assert.equal(p.context.started.length, 1);
  assert.equal(p.rings._current().timeoutAt, 25000);
  await p.advance(5000);
  assert.equal(p.calls.timeouts, 1);
});

test("a failing audio facility or handler is logged, never thrown", async () => {
  const p = player();
  p.rings.setHandlers({ onOutgoingTimeout: () => { throw new Error("boom"); } });
  p.context.createBufferSource = () => { throw new Error("no source"); };
  p.rings.sync(outgoing());
  await settle();
  assert.deepEqual(p.logs, ["[ringtone] Web Audio ringtone failed:"]);
  assert.equal(p.rings._current().mode, null);
  await p.advance(25000);
  assert.ok(p.logs.includes("[ringtone] timeout handler failed:"));
  assert.equal(await p.rings.playTimeoutCue(), false);
  assert.equal(p.rings.sequenceLengthMs("incoming"), 3200);
});
