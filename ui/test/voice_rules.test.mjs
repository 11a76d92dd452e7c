// The page's side of voice calls without a window: the labels, the update handler's field rules
// for every update type, and the dial token, suppression time and timeout flag that keep a late
// answer or a user's own hang-up from changing what the user sees. The real ring player runs
// beside it on an audio double, so every test also checks that no ring outlives its call.
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { test } from "node:test";

import { manualTimers, settle } from "./fixtures/manual_timers.mjs";

const require = createRequire(import.meta.url);
const state = require("../static/js/state.js");
globalThis.escapeHtml = state.escapeHtml;
const tones = require("../static/js/voice_ringtones.js");
const voice = require("../static/js/lxmf.js");

const flush = async () => {
  for (let i = 0; i < 6; i++) await settle();
};

// A page of fakes: a manual clock, commands answered or held by the test, toasts and the ring.
function page() {
  // The page's counters outlive a page: each starts later than the last.
  const { clock, advance } = manualTimers((globalThis.__voiceClockBase = (globalThis.__voiceClockBase || 0) + 1e7));
  const calls = [];
  const held = {};
  const answers = {};
  const toasts = [];
  const logs = [];
  const audio = { started: 0, stopped: 0, cues: 0 };
  const context = {
    sampleRate: 800,
    currentTime: 0,
    destination: {},
    createBuffer: (c, length) => { const data = new Float32Array(length); return { length, getChannelData: () => data }; },
    createGain: () => ({ gain: {}, connect() {} }),
    createBufferSource: () => {
      const source = { connect() {}, disconnect() {}, start() { if (source.loop) audio.started++; else audio.cues++; }, stop() { audio.stopped++; } };
      return source;
    },
  };
  const ringtones = tones.createRingtones({ clock, audio: () => context, log: (m) => logs.push(m) });
  globalThis.CV = {
    clock,
    diag: (level, message) => logs.push(message),
    ringtones,
    invoke: (name, args) => {
      calls.push({ name, args });
      if (held[name]) return new Promise((resolve, reject) => held[name].push({ resolve, reject }));
      const value = answers[name];
      if (value && value.reject) return Promise.reject(value.reject);
      return Promise.resolve(value === undefined ? {} : value);
    },
  };
  globalThis.showToast = (text, cls, ms) => toasts.push({ text, cls, ms });
  ringtones.setHandlers({ onOutgoingTimeout: voice.voiceOnOutgoingTimeout });
  // A fresh mirror for each page.
  Object.assign(voice.voiceState(), voice.voiceNewState(), { available: true, running: true });
  return {
    calls, answers, toasts, logs, audio, ringtones, advance,
    hold: (name) => { held[name] = []; return held[name]; },
    named: (name) => calls.filter((c) => c.name === name),
    state: voice.voiceState(),
    ring: () => ringtones._current().mode,
  };
}

const A = "aa".repeat(16);
const B = "bb".repeat(16);

test("a call shows in one place, with one status line", () => {
  const ringing = { active: null, incoming: { link_id: "l" } };
  const placed = { active: { status: "established", role: "outgoing" }, incoming: null, establishedAtMs: 1000, audioRunning: true, audioMicrophone: true, audioSpeaker: true };
  const cases = [
    [ringing, { chatShown: true }, "sheet"],
    [ringing, { chatShown: false }, "sheet"],
    [{ active: null, incoming: null }, { chatShown: true }, null],
    [placed, { chatShown: true }, "strip"],
    [placed, { chatShown: false }, "global"],
  ];
  for (const [call, facts, where] of cases) assert.equal(voice.voiceSurfaceFor(call, facts), where, JSON.stringify(facts));
  assert.equal(voice.voiceStatusText(ringing, 5000), "Incoming call");
  assert.equal(voice.voiceStatusText(placed, 1000), "In call - 0:01");
  assert.equal(voice.voiceStatusText({ ...placed, audioMicrophone: false }, 61000), "In call - 1:01 - no microphone");
  assert.equal(voice.voiceStatusText({ active: { status: "calling" }, incoming: null, establishedAtMs: null }, 0), "Calling");
});

test("labels: status, elapsed time and audio issue", () => {
  const statuses = [["calling", "Calling"], ["available", "Calling"], ["ringing", "Ringing"], ["connecting", "Connecting"], ["established", "In call"],
    ["busy", "Busy"], ["rejected", "Rejected"], ["odd", "odd"], [null, "Call"], ["", "Call"], [7, "Call"], ["constructor", "constructor"]];
  for (const [status, label] of statuses) assert.equal(voice.voiceStatusLabel(status), label, String(status));

  const elapsed = [[0, "0:01"], [999, "0:01"], [1000, "0:02"], [58999, "0:59"], [59000, "1:00"], [60000, "1:01"], [3599000, "60:00"], [-5000, "0:01"], [NaN, "0:01"]];
  for (const [ms, label] of elapsed) assert.equal(voice.voiceElapsedLabel(1000, 1000 + ms), label, String(ms));

  const established = { status: "established", role: "outgoing" };
  const issues = [
    [{ active: established, audioRunning: true, audioMicrophone: true, audioSpeaker: true }, ""],
    [{ active: established, audioRunning: true, audioMicrophone: false, audioSpeaker: true }, "no microphone"],
    [{ active: established, audioRunning: true, audioMicrophone: true, audioSpeaker: false }, "no speaker"],
    [{ active: established, audioRunning: true }, "no audio"],
    [{ active: established, audioRunning: false, lastAudioWarningKey: "x" }, "no audio"],
    [{ active: established, audioRunning: false, lastError: "Failed to start LXST audio: busy" }, "no audio"],
    [{ active: established, audioRunning: false }, ""],
    [{ active: { status: "calling" }, audioRunning: true }, ""],
  ];
  for (const [fields, label] of issues) assert.equal(voice.voiceAudioIssueLabel({ ...voice.voiceNewState(), ...fields }), label, JSON.stringify(fields));
});

test("every update type with its field rules", () => {
  const s = voice.voiceNewState();
  const apply = (payload, nowMs = 5000, cueSuppressedUntil = -Infinity) => voice.voiceApplyUpdate(s, payload, { nowMs, cueSuppressedUntil });

  apply({ type: "service", running: true });
  assert.deepEqual([s.available, s.running], [true, true]);

  apply({ type: "incoming", link_id: "l1", remote_identity: "r1", remote_lxmf_destination: A, extra: "<b>" });
  assert.deepEqual(s.incoming, { link_id: "l1", remote_identity: "r1", remote_lxmf_destination: A, role: "incoming", status: "ringing" });

  s.lastError = "old";
  apply({ type: "outgoing_pending", remote_identity: "r2", remote_lxmf_destination: B });
  assert.deepEqual([s.active.status, s.active.role, s.active.link_id, s.incoming, s.lastError], ["calling", "outgoing", null, null, ""]);
  s.incoming = { role: "incoming" };
  apply({ type: "outgoing", link_id: "l2", remote_identity: "r2", remote_lxmf_destination: B });
  assert.deepEqual([s.active.link_id, s.incoming !== null], ["l2", true]);

  // An incoming call that is not established rings; established, it is the active call.
  apply({ type: "snapshot", active_call: { link_id: "l3", remote_identity: "r3", role: "incoming", status: "ringing" }, audio: { running: false } });
  assert.deepEqual([s.active, s.incoming.link_id], [null, "l3"]);
  apply({ type: "snapshot", active_call: { link_id: "l3", remote_identity: "r3", role: "incoming", status: "established" },
    audio: { running: true, microphone: true, speaker: true, microphone_muted: true } }, 7000);
  assert.deepEqual([s.active.status, s.incoming, s.establishedAtMs, s.establishedLinkId, s.microphoneMuted, s.audioRunning], ["established", null, 7000, "l3", true, true]);
  // Still established on the same link: the start time stays.
  apply({ type: "snapshot", active_call: { link_id: "l3", role: "incoming", status: "established" }, audio: { microphone_muted: "yes" } }, 9000);
  assert.deepEqual([s.establishedAtMs, s.microphoneMuted, s.audioRunning], [7000, true, false]);

  apply({ type: "audio_control", microphone_muted: false });
  assert.equal(s.microphoneMuted, false);
  apply({ type: "audio_control", microphone_muted: 1 });
  assert.equal(s.microphoneMuted, false);

  // Audio warnings: each set once, with the text that fits the streams.
  const warnings = [
    [{ running: true, microphone: false, speaker: true, warnings: ["mic gone"] }, "Microphone unavailable; speaker audio active"],
    [{ running: true, microphone: false, speaker: true, warnings: ["mic gone"] }, null],
    [{ running: true, microphone: true, speaker: false, warnings: ["spk gone"] }, "Speaker unavailable; microphone active"],
    [{ running: false, microphone: false, speaker: false, warnings: ["a", "b"] }, "Voice audio warning"],
    [{ running: true, microphone: true, speaker: true, warnings: [] }, null],
    [{ running: true, microphone: true, speaker: false, warnings: ["spk gone"] }, "Speaker unavailable; microphone active"],
    [{ running: true, warnings: "not a list" }, null],
  ];
  for (const [fields, toast] of warnings) assert.equal(apply({ type: "audio", ...fields }).toast, toast, JSON.stringify(fields));

  assert.deepEqual(apply({ type: "error" }), { toast: "Voice call error", log: null, playCue: false });
  assert.equal(apply({ type: "error", message: "Failed to start LXST audio" }).toast, "Failed to start LXST audio");

  const failed = apply({ type: "outgoing_failed", message: "cancelled" });
  assert.deepEqual([failed.toast, s.active, s.incoming, s.lastDialHash, s.establishedAtMs], [null, null, null, null, null]);
  assert.equal(apply({ type: "outgoing_failed" }).toast, "Call could not be connected");
  assert.equal(s.lastError, "Call could not be connected");

  apply({ type: "service", running: false });
  assert.deepEqual([s.running, s.audioRunning, s.microphoneMuted], [false, false, false]);
});

test("terminated: the no-answer cue only for an unanswered outgoing call without reason, outside the suppression time", () => {
  const cases = [
    [{ role: "outgoing", status: "ringing" }, {}, -Infinity, true],
    [{ role: "outgoing", status: "calling" }, { reason: null }, -Infinity, true],
    [{ role: "outgoing", status: "ringing" }, { reason: "busy" }, -Infinity, false],
    [{ role: "outgoing", status: "established" }, {}, -Infinity, false],
    [{ role: "incoming", status: "connecting" }, {}, -Infinity, false],
    [{ role: "outgoing", status: "ringing" }, {}, 5001, false],
    [{ role: "outgoing", status: "ringing" }, {}, 5000, true],
    [null, {}, -Infinity, false],
  ];
  for (const [active, fields, until, cue] of cases) {
    const s = voice.voiceNewState();
    s.active = active;
    s.incoming = { role: "incoming" };
    const effects = voice.voiceApplyUpdate(s, { type: "terminated", ...fields }, { nowMs: 5000, cueSuppressedUntil: until });
    assert.equal(effects.playCue, cue, JSON.stringify([active, fields, until]));
    assert.deepEqual([s.active, s.incoming, s.lastDialHash], [null, null, null]);
  }
});

test("payloads of any shape never throw and never leave a ring without a call", async () => {
  const p = page();
  const shapes = [null, undefined, 5, "snapshot", [], {}, { type: "nope" }, { type: "snapshot" }, { type: "snapshot", active_call: "x", audio: 3 },
    { type: "snapshot", active_call: { role: 5, status: {} } }, { type: "incoming", link_id: { a: 1 }, remote_identity: 7 },
    { type: "audio", warnings: { length: 3 } }, { type: "audio", warnings: [null, 5] }, { type: "outgoing", link_id: -1 },
    { type: "terminated", reason: -3 }, { type: "error", message: { toString: 1 } }, { type: "outgoing_failed", message: 42 },
    { type: "service", running: "yes" }, { type: "audio_control" }, { type: "__proto__" }];
  for (const payload of shapes) {
    voice.voiceOnUpdate(payload);
    await flush();
    const calling = p.state.active || p.state.incoming;
    if (!calling) assert.equal(p.ring(), null, JSON.stringify(payload));
  }
  voice.voiceOnUpdate({ type: "incoming", link_id: "l1", remote_identity: "r1" });
  await flush();
  assert.equal(p.ring(), "incoming");
  voice.voiceOnUpdate({ type: "terminated", reason: "remote" });
  await flush();
  assert.equal(p.ring(), null);
  assert.equal(p.audio.stopped, p.audio.started);
});

test("dial token: a late voice_call answer after a hang-up or another dial changes nothing", async () => {
  const p = page();
  const held = p.hold("voice_call");
  voice.voiceDial(A);
  assert.deepEqual([p.state.active.status, p.state.active.requested_hash, p.state.lastDialHash], ["calling", A, A]);
  await flush();
  assert.equal(p.named("voice_call").length, 1);
  assert.deepEqual(p.named("voice_call")[0].args, { args: { hash: A } });
  assert.equal(p.ring(), "outgoing");
  await voice.voiceHangup();
  assert.equal(p.ring(), null);
  held[0].resolve({ requested_hash: A.toUpperCase() });
  await flush();
  assert.deepEqual([p.state.active, p.state.lastDialHash, p.ring()], [null, null, null]);

  // A dial replaced by another: the first one's late failure shows nothing and clears nothing.
  voice.voiceDial(A);
  await flush();
  voice.voiceDial(B);
  await flush();
  held[1].reject(new Error("Peer unreachable"));
  await flush();
  assert.deepEqual([p.state.active.requested_hash, p.toasts.length], [B, 0]);
  held[2].resolve({ requested_hash: B + "00" });
  await flush();
  assert.equal(p.state.lastDialHash, B + "00");

  // The dial's own failure returns the mirror to no call and says why.
  await voice.voiceHangup();
  const own = page();
  own.answers.voice_call = { reject: { code: "bad_request" } };
  await voice.voiceDial(A);
  assert.deepEqual([own.state.active, own.toasts.map((t) => t.text)], [null, ["Could not start call"]]);
  assert.deepEqual(own.toasts[0], { text: "Could not start call", cls: "toast-orange", ms: 2500 });
  assert.equal(own.ring(), null);
});

test("the user's hang-up suppresses the cue for 2 s; reject clears whatever the answer; mute is rolled back", async () => {
  const p = page();
  voice.voiceOnUpdate({ type: "outgoing", link_id: "l1", remote_identity: "r1", remote_lxmf_destination: A });
  await voice.voiceHangup();
  voice.voiceOnUpdate({ type: "outgoing", link_id: "l1", remote_identity: "r1", remote_lxmf_destination: A });
  await p.advance(1999);
  voice.voiceOnUpdate({ type: "terminated" });
  await flush();
  assert.equal(p.audio.cues, 0);
  voice.voiceOnUpdate({ type: "outgoing", link_id: "l2", remote_identity: "r1", remote_lxmf_destination: A });
  await p.advance(1);
  voice.voiceOnUpdate({ type: "terminated" });
  await flush();
  assert.equal(p.audio.cues, 1);

  p.answers.voice_reject = { reject: new Error("LXST voice service is not running") };
  voice.voiceOnUpdate({ type: "incoming", link_id: "l3", remote_identity: "r3" });
  await flush();
  assert.equal(p.ring(), "incoming");
  await voice.voiceReject();
  assert.deepEqual([p.state.incoming, p.ring()], [null, null]);

  voice.voiceOnUpdate({ type: "snapshot", active_call: { link_id: "l4", role: "outgoing", status: "established" }, audio: { running: true, microphone: true, speaker: true } });
  p.answers.voice_set_microphone_muted = { reject: new Error("") };
  await voice.voiceToggleMute();
  assert.equal(p.state.microphoneMuted, false);
  assert.equal(p.toasts.at(-1).text, "Could not update microphone mute");
  p.answers.voice_set_microphone_muted = { microphone_muted: true };
  await voice.voiceToggleMute();
  assert.equal(p.state.microphoneMuted, true);
  assert.deepEqual(p.named("voice_set_microphone_muted").map((c) => c.args), [{ args: { muted: true } }, { args: { muted: true } }]);
  // Without a microphone there is nothing to mute.
  voice.voiceOnUpdate({ type: "audio", running: true, microphone: false, speaker: true });
  await voice.voiceToggleMute();
  assert.equal(p.named("voice_set_microphone_muted").length, 2);
});

test("an outgoing ring nobody answers: the cue after 25000 ms and one voice_hangup", async () => {
  const p = page();
  const held = p.hold("voice_hangup");
  voice.voiceDial(A);
  await flush();
  voice.voiceOnUpdate({ type: "outgoing", link_id: "l1", remote_identity: "r1", remote_lxmf_destination: A });
  await p.advance(24999);
  assert.deepEqual([p.audio.cues, p.named("voice_hangup").length], [0, 0]);
  await p.advance(1);
  assert.deepEqual([p.audio.cues, p.named("voice_hangup").length], [1, 1]);
  // The hang-up is under way: updates of the same call neither ring again nor hang up twice.
  voice.voiceOnUpdate({ type: "snapshot", active_call: { link_id: "l1", role: "outgoing", status: "ringing" } });
  voice.voiceOnOutgoingTimeout();
  await flush();
  assert.deepEqual([p.ring(), p.named("voice_hangup").length], [null, 1]);
  // The backend's own end of the call sounds no second cue.
  held[0].resolve({});
  voice.voiceOnUpdate({ type: "terminated" });
  await flush();
  assert.deepEqual([p.state.active, p.audio.cues], [null, 1]);
  assert.equal(p.audio.stopped, p.audio.started);
});

test("a call whose peer never answers the link says so when the ring times out", async () => {
  const cases = [
    // [status at the timeout, the toast after the hang-up]
    ["calling", "Call could not be connected"],
    ["ringing", undefined],
  ];
  for (const [status, toast] of cases) {
    const p = page();
    voice.voiceDial(A);
    await flush();
    voice.voiceOnUpdate({ type: "snapshot", active_call: { link_id: "l1", role: "outgoing", status } });
    await p.advance(25000);
    await flush();
    assert.equal(p.named("voice_hangup").length, 1, status);
    assert.equal(p.state.active, null, status);
    assert.equal(p.toasts.at(-1)?.text, toast, status);
    assert.equal(p.state.lastError, toast ?? "", status);
    voice.voiceOnUpdate({ type: "terminated" });
  }
});

test("repeated audio reports that change nothing draw nothing", () => {
  const p = page();
  let renders = 0;
  const sync = p.ringtones.sync;
  p.ringtones.sync = (s) => { renders++; return sync(s); };
  voice.voiceOnUpdate({ type: "snapshot", active_call: { link_id: "l1", role: "outgoing", status: "established" } });
  const report = { type: "audio", running: true, microphone: true, speaker: false, microphone_muted: false, warnings: ["spk"] };
  for (let i = 0; i < 5; i++) voice.voiceOnUpdate({ ...report });
  voice.voiceOnUpdate({ ...report, microphone_muted: true });
  assert.equal(renders, 3);
  assert.equal(p.toasts.length, 1);
});

test("an audio report taken as a repeat changes no field and has no effect when applied", () => {
  const call = { link_id: "l1", role: "outgoing", status: "established" };
  const states = [
    { active: call, establishedAtMs: 10, establishedLinkId: "l1", audioRunning: true, audioSpeaker: true, lastAudioWarningKey: "mic gone" },
    { active: call, establishedAtMs: 10, establishedLinkId: "l1", audioRunning: true, audioMicrophone: true, audioSpeaker: true, microphoneMuted: true },
    { active: call, establishedAtMs: 10, establishedLinkId: "l1", audioRunning: true, audioMicrophone: true, audioSpeaker: true, lastAudioWarningKey: "old" },
    { active: call, establishedAtMs: null, establishedLinkId: null, audioRunning: true, audioSpeaker: true },
    { active: call, establishedAtMs: 10, establishedLinkId: "l0", audioRunning: true, audioSpeaker: true },
    { active: { ...call, status: "calling" }, audioRunning: false, lastAudioWarningKey: "1|null" },
    { active: null, microphoneMuted: true },
    { active: null, lastAudioWarningKey: "" },
  ];
  const reports = [
    { running: true, microphone: false, speaker: true, warnings: ["mic gone"] },
    { running: true, microphone: false, speaker: true, warnings: ["other"] },
    { running: true, microphone: false, speaker: true },
    { running: true, microphone: true, speaker: true, microphone_muted: true, warnings: [] },
    { running: true, microphone: true, speaker: true, microphone_muted: false },
    { running: true, microphone: true, speaker: true, warnings: ["old"] },
    { running: "yes", warnings: [1, null] },
    { running: false, warnings: "not a list", microphone_muted: "no" },
    { warnings: [""] },
  ];
  let repeats = 0;
  for (const fields of states) {
    for (const report of reports) {
      const s = { ...voice.voiceNewState(), ...fields };
      const update = { type: "audio", ...report };
      const repeat = voice.voiceAudioRepeats(s, update);
      const before = structuredClone(s);
      const effects = voice.voiceApplyUpdate(s, update, { nowMs: 99, cueSuppressedUntil: -Infinity });
      const still = JSON.stringify(s) === JSON.stringify(before) && !effects.toast && !effects.log && !effects.playCue;
      if (repeat) assert.ok(still, JSON.stringify([fields, report]));
      repeats += repeat ? 1 : 0;
    }
  }
  // The reports a running call repeats are recognised, not only the trivial ones.
  assert.equal(voice.voiceAudioRepeats({ ...voice.voiceNewState(), ...states[0] }, { type: "audio", ...reports[0] }), true);
  assert.equal(voice.voiceAudioRepeats({ ...voice.voiceNewState(), ...states[1] }, { type: "audio", ...reports[3] }), true);
  assert.ok(repeats >= 6, String(repeats));
  for (const other of [null, "audio", { type: "audio_control" }, { type: "snapshot" }]) assert.equal(voice.voiceAudioRepeats(voice.voiceNewState(), other), false);
});

test("matching and the primary action for a target", () => {
  const s = voice.voiceNewState();
  s.available = true;
  const act = (hash) => {
    const a = voice.voicePrimaryAction(s, hash);
    return [a.label, a.action, a.busy];
  };
  assert.deepEqual(act(A), ["Call", "dial", false]);
  s.lastDialHash = B;
  s.active = { role: "outgoing", status: "ringing", remote_identity: "rb", remote_lxmf_destination: "other" };
  assert.equal(voice.voiceLookupHash(s, s.active), B);
  assert.deepEqual(act(B), ["Cancel call", "hangup", false]);
  assert.deepEqual(act("rb"), ["Cancel call", "hangup", false]);
  assert.deepEqual(act(A), ["Call", "dial", true]);
  s.active.status = "established";
  assert.deepEqual(act(B), ["Hang up", "hangup", false]);
  s.active = null;
  s.lastDialHash = null;
  s.incoming = { role: "incoming", remote_identity: "ra", remote_lxmf_destination: A };
  assert.deepEqual(act(A), ["Answer call", "answer", false]);
  assert.deepEqual(act("ra"), ["Answer call", "answer", false]);
  assert.deepEqual(act(B), ["Call", "dial", true]);
  s.incoming = { role: "incoming", remote_identity: "ra", remote_lxmf_destination: null, contact_hash: "cc" };
  assert.equal(voice.voiceLookupHash(s, s.incoming), "cc");
});

test("a call the other side ended says \"Call ended\" once, in either order of the end and the backend's \"no active call\"; an own hang-up says nothing", async () => {
  const established = { type: "snapshot", active_call: { link_id: "l1", role: "incoming", status: "established" }, audio: { running: true, microphone: true, speaker: true } };
  const orders = [
    [{ type: "terminated", reason: null }, { type: "error", message: "no active call" }],
    [{ type: "error", message: "no active call" }, { type: "terminated", reason: null }],
    [{ type: "terminated" }],
  ];
  for (const updates of orders) {
    const p = page();
    voice.voiceOnUpdate(established);
    for (const update of updates) voice.voiceOnUpdate(update);
    await flush();
    assert.deepEqual([p.toasts.map((t) => t.text), p.state.active], [["Call ended"], null], JSON.stringify(updates));
  }
  // Without a call the backend's "no active call" is no news, unless this side just asked to
  // answer: then it says that the call was gone.
  const idle = page();
  voice.voiceOnUpdate({ type: "error", message: "No active call" });
  await flush();
  assert.deepEqual(idle.toasts, []);
  globalThis.personErrorText = (message) => ({ text: /no active call/i.test(message) ? "The call has already ended" : message });
  try {
    const late = page();
    await voice.voiceAnswer();
    voice.voiceOnUpdate({ type: "error", message: "no active call" });
    voice.voiceOnUpdate({ type: "error", message: "no active call" });
    await flush();
    assert.deepEqual(late.toasts.map((t) => t.text), ["The call has already ended"]);
  } finally {
    delete globalThis.personErrorText;
  }

  // This side hung up: the end and a crossing refusal come while the hang-up is in flight.
  const own = page();
  const held = own.hold("voice_hangup");
  voice.voiceOnUpdate(established);
  const hanging = voice.voiceHangup();
  voice.voiceOnUpdate({ type: "error", message: "no active call" });
  voice.voiceOnUpdate({ type: "terminated" });
  held[0].resolve({});
  await hanging;
  assert.deepEqual([own.toasts, own.state.active, own.state.hangingUp], [[], null, false]);

  // This side hung up and was answered before a report of the call, taken earlier, and the
  // call's end reached the page: neither brings the call back nor says it was ended.
  const answered = page();
  voice.voiceOnUpdate(established);
  await voice.voiceHangup();
  voice.voiceOnUpdate(established);
  voice.voiceOnUpdate({ type: "error", message: "no active call" });
  voice.voiceOnUpdate({ type: "terminated" });
  await flush();
  assert.deepEqual([answered.toasts, answered.state.active], [[], null]);
  // The next call, on another link, is a call again.
  voice.voiceOnUpdate({ type: "snapshot", active_call: { link_id: "l2", role: "incoming", status: "established" } });
  voice.voiceOnUpdate({ type: "terminated" });
  await flush();
  assert.deepEqual(answered.toasts.map((t) => t.text), ["Call ended"]);
});
