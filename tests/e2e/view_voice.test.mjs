// Voice calls in WebKitWebDriver's default browser, on the staged page with the stub bridge: the
// call sounds rendered by WebKit's own OfflineAudioContext at 48000 Hz, and the call surfaces
// (header button, sheet buttons, strip, call bar, incoming-call sheet) driven by the backend's
// call events and command answers in a scripted order. Time in the page is the manual clock.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { HOSTILE_STRINGS } from "./fixtures/hostile_strings.mjs";
import { MANUAL_CLOCK } from "./page_clock.mjs";
import { startPageServer } from "./page_server.mjs";
import { startDriver } from "./webdriver.mjs";

let server;
let driver;
let session;

before(async () => {
  server = await startPageServer();
  driver = await startDriver();
  session = await driver.newSession({});
  await session.command("POST", "/window/rect", { width: 1200, height: 800 });
});

after(async () => {
  await session?.close();
  await driver?.stop();
  await server?.close();
});

const A = "a1".repeat(16);
const B = "b2".repeat(16);

// Page helpers: a real offline audio context in place of the playback facility, recording every
// source the page starts; held answers settle when the test says so; each case starts with no call.
const HELPERS = `
  window.__held = {};
  window.__hold = (name) => {
    __held[name] = [];
    __stub.answers[name] = (args) => new Promise((resolve, reject) => __held[name].push({ resolve, reject, args }));
  };
  window.__calls = (name) => __stub.calls.filter((c) => c.name === name).map((c) => c.args);
  window.__names = () => __stub.calls.map((c) => c.name);
  window.__toastLog = [];
  const toast = showToast;
  window.showToast = (text, ...rest) => { __toastLog.push(text); return toast(text, ...rest); };
  window.__toasts = () => [...document.querySelectorAll("#toast-container .toast")].map((t) => t.querySelector(".toast-message").textContent);
  window.__flush = async () => { for (let i = 0; i < 6; i++) await new Promise((r) => setTimeout(r, 0)); };
  window.__audio = { context: new OfflineAudioContext(1, 48000, 48000), sources: [] };
  const create = __audio.context.createBufferSource.bind(__audio.context);
  __audio.context.createBufferSource = () => {
    const source = create();
    const entry = { source, stopped: false };
    const stop = source.stop.bind(source);
    source.stop = (at) => { entry.stopped = true; stop(at); };
    __audio.sources.push(entry);
    return source;
  };
  window.__rings = () => __audio.sources.filter((e) => e.source.loop).map((e) => ({ length: e.source.buffer.length, stopped: e.stopped }));
  window.__cues = () => __audio.sources.filter((e) => !e.source.loop).length;
  CV.audioPlayback = { ensure: () => Promise.resolve(true), context: __audio.context, isReady: () => true };
  window.__fresh = async () => {
    voiceClearCall(lxstVoiceState);
    lxstVoiceState.lastError = "";
    renderVoiceUi();
    await __flush();
    __audio.sources.length = 0;
    __stub.calls.length = 0;
    document.querySelectorAll("#toast-container .toast").forEach((t) => t.remove());
    _activeToasts.clear();
    __toastLog.length = 0;
    _voiceSuppressNoAnswerCueUntil = -Infinity;
  };
  window.__open = (hash) => { lxmfActiveContact = hash; lxmfConversation = []; renderConversation({}); };
  window.__header = () => { const b = document.getElementById("lxst-call-btn"); return { hidden: b.hidden, disabled: b.disabled, title: b.title }; };
  window.__surface = (id) => {
    const s = document.getElementById(id);
    if (s.hidden) return null;
    const q = (sel) => s.querySelector(sel);
    return { cls: ["is-incoming", "is-active", "is-connecting"].filter((c) => s.classList.contains(c)), title: q("[class$=-title]").textContent,
      status: q("[class$=-status]").textContent, buttons: [...s.querySelectorAll("button:not([hidden])")].map((b) => b.title) };
  };`;

const ANSWERS = {
  api_setup_status: { needs_setup: false },
  api_lxmf_conversations: [],
  voice_status: { enabled: true, running: true, microphone_muted: false },
  request_microphone_permission: true,
  voice_call: { requested_hash: A, remote_identity: "c3".repeat(16), remote_lxmf_destination: A, profile: 64 },
  voice_answer: {},
  voice_reject: {},
  voice_hangup: {},
  voice_set_microphone_muted: { microphone_muted: true },
};

async function open(answers = ANSWERS) {
  const search = new URLSearchParams({ answers: JSON.stringify(answers) });
  await session.navigate(`${server.url}?${search}&n=${Math.random()}#message`);
  await session.waitFor("the page", "return document.documentElement.dataset.loaded === 'true' && !!window.__stub && !document.body.classList.contains('checking-setup') && !!document.getElementById('lxst-call-strip');");
  await session.waitFor("the voice status", "return __stub.calls.some((c) => c.name === 'voice_status') && !_convFetchInFlight;");
  await session.execute(MANUAL_CLOCK);
  await session.execute(HELPERS);
  await run("await __flush();");
}

const run = (script, args = []) => session.execute(script, args);

test("sounds: rendered by WebKit at 48000 Hz, rung once per call, timed out once", async () => {
  await open();
  const buffers = await run(`const context = new OfflineAudioContext(1, 48000, 48000);
    const out = {};
    for (const name of ["incoming", "outgoing", "cue"]) {
      const data = renderRingtoneBuffer(context, RINGTONE_SOUNDS[name]).getChannelData(0);
      let inRange = true, firstEnd = -1;
      for (let i = 0; i < data.length; i++) {
        if (!(data[i] >= -1 && data[i] <= 1)) inRange = false;
        if (firstEnd < 0 && i > 0 && data[i] === 0 && data[i - 1] !== 0) firstEnd = i;
      }
      // The note's last sample is the first silent one after it (the release ends at zero).
      out[name] = { samples: data.length, sampleRate: context.sampleRate, inRange, firstNote: firstEnd + 1 };
    }
    return out;`);
  assert.deepEqual(buffers, {
    incoming: { samples: 153600, sampleRate: 48000, inRange: true, firstNote: 5376 },
    outgoing: { samples: 153600, sampleRate: 48000, inRange: true, firstNote: 5664 },
    cue: { samples: 24960, sampleRate: 48000, inRange: true, firstNote: 4224 },
  });

  // Ten syncs of one outgoing call: one ring-back and one timeout.
  const ten = await run(`await __fresh();
    let timers = 0;
    const set = CV.clock.setTimeout;
    CV.clock.setTimeout = (fn, ms) => { if (ms === 25000) timers++; return set(fn, ms); };
    const state = { incoming: null, active: { link_id: "l-ten", remote_identity: "r", role: "outgoing", status: "ringing" } };
    for (let i = 0; i < 10; i++) { CV.ringtones.sync(state); await __flush(); }
    CV.clock.setTimeout = set;
    const rings = __rings();
    CV.ringtones.stop();
    return { rings, timers, stopped: __rings().every((r) => r.stopped) };`);
  assert.deepEqual(ten, { rings: [{ length: 153600, stopped: false }], timers: 1, stopped: true });

  // No ids: rung as "unknown", restarted from the loop's start when the link id arrives.
  const unknown = await run(`await __fresh();
    const call = { link_id: null, remote_identity: null, role: "outgoing", status: "calling" };
    CV.ringtones.sync({ incoming: null, active: call }); await __flush();
    const first = CV.ringtones._current().token;
    __clock.advance(1000);
    CV.ringtones.sync({ incoming: null, active: { ...call, link_id: "l-known" } }); await __flush();
    const second = CV.ringtones._current().token;
    const rings = __rings();
    CV.ringtones.stop();
    return { first, second, rings };`);
  assert.deepEqual(unknown, { first: "outgoing:unknown", second: "outgoing:l-known", rings: [{ length: 153600, stopped: true }, { length: 153600, stopped: false }] });

  // Timed out: the cue, one voice_hangup, and the same call does not ring while the hang-up runs.
  const timedOut = await run(`await __fresh(); __hold("voice_hangup");
    __stub.emit("voice_call_update", { type: "outgoing", link_id: "l-timeout", remote_identity: "r", remote_lxmf_destination: arguments[0] });
    await __flush();
    __clock.advance(24999); await __flush();
    const before = { cues: __cues(), hangups: __calls("voice_hangup").length };
    __clock.advance(1); await __flush();
    const at = { cues: __cues(), hangups: __calls("voice_hangup").length, stopped: __rings().every((r) => r.stopped) };
    __stub.emit("voice_call_update", { type: "snapshot", active_call: { link_id: "l-timeout", remote_identity: "r", role: "outgoing", status: "ringing" } });
    await __flush(); __clock.advance(30000); await __flush();
    const during = { rings: __rings().length, hangups: __calls("voice_hangup").length, cues: __cues() };
    __held.voice_hangup[0].resolve({}); await __flush();
    return { before, at, during, strip: __surface("lxst-call-strip") };`, [A]);
  assert.deepEqual(timedOut, {
    before: { cues: 0, hangups: 0 },
    at: { cues: 1, hangups: 1, stopped: true },
    during: { rings: 1, hangups: 1, cues: 1 },
    strip: null,
  });
});

test("call interface: buttons, labels, the cue, toasts, mute and late answers", async () => {
  await open();
  // B's call is established: every call button for A is disabled; B's header button hides.
  const busy = await run(`await __fresh();
    __stub.emit("voice_call_update", { type: "snapshot", active_call: { link_id: "l-b", remote_identity: "rb", remote_lxmf_destination: arguments[1], role: "outgoing", status: "established" },
      audio: { running: true, microphone: true, speaker: true, microphone_muted: false } });
    __open(arguments[0]);
    const forA = { header: __header(), sheet: voiceActionButtonHtml("x-call", arguments[0]) };
    __open(arguments[1]);
    const forB = __header();
    const holder = document.createElement("div"); holder.innerHTML = forA.sheet;
    const button = holder.firstChild;
    return { header: forA.header, sheet: [button.disabled, button.textContent, button.title], forB };`, [A, B]);
  assert.deepEqual(busy, {
    header: { hidden: false, disabled: true, title: "Call in progress" },
    sheet: [true, "Call in Progress", "Call in Progress"],
    forB: { hidden: true, disabled: true, title: "Call in progress" },
  });

  // The elapsed label: 0:01 in the first second, 1:00 from 59 s. In Messages the call shows in
  // the strip only; in another view, in the bar only, with the same line.
  const elapsed = await run(`await __fresh();
    __stub.emit("voice_call_update", { type: "snapshot", active_call: { link_id: "l-e", remote_identity: "re", remote_lxmf_destination: arguments[0], role: "incoming", status: "established" },
      audio: { running: true, microphone: true, speaker: true } });
    const first = [__surface("lxst-call-strip"), __surface("lxst-call-global")];
    __clock.advance(999);
    const late = __surface("lxst-call-strip").status;
    __clock.advance(58001);
    const minute = __surface("lxst-call-strip").status;
    switchView("dashboard");
    const away = [__surface("lxst-call-strip"), __surface("lxst-call-global").status, document.body.classList.contains("has-call-bar")];
    switchView("message");
    const back = [!!__surface("lxst-call-strip"), __surface("lxst-call-global"), document.body.classList.contains("has-call-bar")];
    return { first, late, minute, away, back };`, [A]);
  assert.deepEqual(elapsed, {
    first: [{ cls: ["is-active"], title: "Unknown caller", status: "In call - 0:01", buttons: ["Mute microphone", "Hang up"] }, null],
    late: "In call - 0:01",
    minute: "In call - 1:00",
    away: [null, "In call - 1:00", true],
    back: [true, null, false],
  });

  // Two audio reports with the same warnings: one toast, even after the first is gone.
  const warnings = await run(`const w = { type: "audio", running: true, microphone: false, speaker: true, warnings: ["capture failed"] };
    __stub.emit("voice_call_update", w);
    const first = __toastLog.length;
    __clock.advance(6000); await __flush();
    __stub.emit("voice_call_update", w);
    return { first, second: __toastLog.length, strip: __surface("lxst-call-strip").status, mute: __surface("lxst-call-strip").buttons };`);
  assert.deepEqual(warnings, { first: 1, second: 1, strip: "In call - 1:06 - no microphone", mute: ["Microphone unavailable", "Hang up"] });

  // A mute the backend refuses comes back with a toast.
  const mute = await run(`__stub.emit("voice_call_update", { type: "audio", running: true, microphone: true, speaker: true, warnings: [] });
    __hold("voice_set_microphone_muted");
    document.querySelector("#lxst-call-strip .lxst-call-mute-btn").click();
    await __flush();
    const during = document.querySelector("#lxst-call-strip .lxst-call-mute-btn").getAttribute("aria-pressed");
    __held.voice_set_microphone_muted[0].reject({ code: "error", message: "" });
    await __flush();
    const button = document.querySelector("#lxst-call-strip .lxst-call-mute-btn");
    return { during, after: button.getAttribute("aria-pressed"), muted: button.classList.contains("is-muted"), toast: __toasts().at(-1), sent: __calls("voice_set_microphone_muted") };`);
  assert.deepEqual(mute, { during: "true", after: "false", muted: false, toast: "Could not update microphone mute", sent: [{ args: { muted: true } }] });

  // An outgoing call ended without reason before it was established: the cue; not within 2 s of Hang up.
  const cue = await run(`await __fresh();
    const ring = (id) => __stub.emit("voice_call_update", { type: "outgoing", link_id: id, remote_identity: "r", remote_lxmf_destination: arguments[0] });
    ring("l-c1"); await __flush();
    __stub.emit("voice_call_update", { type: "terminated" }); await __flush();
    const backend = __cues();
    ring("l-c2"); await __flush();
    __stub.emit("voice_call_update", { type: "terminated", reason: "busy" }); await __flush();
    const withReason = __cues();
    ring("l-c3"); await __flush();
    document.querySelector("#lxst-call-strip .lxst-call-hangup-btn").click(); await __flush();
    ring("l-c4"); await __flush();
    __clock.advance(1999);
    __stub.emit("voice_call_update", { type: "terminated" }); await __flush();
    const afterHangup = __cues();
    return { backend, withReason, afterHangup, hangups: __calls("voice_hangup").length, ringing: __rings().filter((r) => !r.stopped).length };`, [A]);
  assert.deepEqual(cue, { backend: 1, withReason: 1, afterHangup: 1, hangups: 1, ringing: 0 });

  // A click on the call's free area hangs up within 12 px of the Hang up button, not further.
  const near = await run(`await __fresh();
    __stub.emit("voice_call_update", { type: "outgoing", link_id: "l-near", remote_identity: "r", remote_lxmf_destination: arguments[0] }); await __flush();
    const bar = document.getElementById("lxst-call-strip");
    const box = bar.querySelector(".lxst-call-hangup-btn").getBoundingClientRect();
    const click = (x) => bar.dispatchEvent(new MouseEvent("click", { bubbles: true, clientX: x, clientY: box.top + box.height / 2 }));
    click(box.left - 20); await __flush();
    const far = __calls("voice_hangup").length;
    click(box.left - 10); await __flush();
    return { far, near: __calls("voice_hangup").length, bar: __surface("lxst-call-strip") };`, [A]);
  assert.deepEqual(near, { far: 0, near: 1, bar: null });

  // "cancelled" shows no toast; another failure does.
  const failed = await run(`await __fresh();
    __stub.emit("voice_call_update", { type: "outgoing_failed", message: "cancelled" });
    const cancelled = __toastLog.length;
    __stub.emit("voice_call_update", { type: "outgoing_failed" });
    return { cancelled, other: __toastLog };`);
  assert.deepEqual(failed, { cancelled: 0, other: ["Call could not be connected"] });

  // Dialled from the header, hung up before voice_call answered: the late answer changes nothing.
  const late = await run(`await __fresh(); __hold("voice_call");
    __open(arguments[0]);
    document.getElementById("lxst-call-btn").click();
    const optimistic = __surface("lxst-call-strip");
    __clock.advance(16); await __flush();
    const asked = __names().filter((n) => n === "request_microphone_permission" || n === "voice_call");
    document.querySelector("#lxst-call-strip .lxst-call-hangup-btn").click(); await __flush();
    __held.voice_call[0].resolve({ requested_hash: arguments[0] }); await __flush();
    return { optimistic: [optimistic.cls, optimistic.status], asked, after: [__surface("lxst-call-strip"), __header().hidden, lxstVoiceState.active, __rings().filter((r) => !r.stopped).length] };`, [A]);
  assert.deepEqual(late, {
    optimistic: [["is-connecting"], "Calling"],
    asked: ["request_microphone_permission", "voice_call"],
    after: [null, false, null, 0],
  });

  // A contact sheet's call button: a press blocks the touch layout's navigation for 280 ms, the
  // sheet closes before the dial.
  const sheetButton = await run(`await __fresh(); __stub.answers.voice_call = { requested_hash: arguments[0] };
    const blocks = [];
    const block = CV.blockMobileNavigation;
    CV.blockMobileNavigation = (ms) => blocks.push(ms);
    showContactDetailSheet(arguments[0]);
    const button = document.getElementById("cd-call-btn");
    const look = [button.textContent, button.className];
    button.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true }));
    button.click();
    CV.blockMobileNavigation = block;
    __clock.advance(400); await __flush();
    return { look, blocks, closed: !document.querySelector("#contact-detail-sheet.open"), dialled: __calls("voice_call"), strip: __surface("lxst-call-strip").status };`, [B]);
  assert.deepEqual(sheetButton, {
    look: ["Call", "nr-btn nr-btn-primary entity-action-btn entity-action-call lxst-sheet-call-btn"],
    blocks: [280],
    closed: true,
    dialled: [{ args: { hash: B } }],
    strip: "Calling",
  });
});

test("a call hung up by the other side says \"Call ended\" once, whichever of the end and the refusal of its last sound comes first", async () => {
  await open();
  const seen = await run(`
    const orders = [["error", "terminated"], ["terminated", "error"]];
    const out = [];
    for (const order of orders) {
      await __fresh();
      __open(arguments[0]);
      __stub.emit("voice_call_update", { type: "snapshot", active_call: { link_id: "l-e", remote_identity: "r", remote_lxmf_destination: arguments[0], role: "outgoing", status: "established" },
        audio: { running: true, microphone: true, speaker: true } });
      await __flush();
      const during = !!__surface("lxst-call-strip");
      for (const type of order) __stub.emit("voice_call_update", type === "error" ? { type, message: "no active call" } : { type, link_id: "l-e", reason: null });
      await __flush();
      out.push({ during, after: __surface("lxst-call-strip"), toasts: __toastLog.slice() });
    }
    return out;`, [A]);
  for (const one of seen) assert.deepEqual(one, { during: true, after: null, toasts: ["Call ended"] });
});

test("without a voice_status answer no call control is drawn", async () => {
  const { voice_status: _, ...rest } = ANSWERS;
  await open(rest);
  const shown = await run(`__open(arguments[0]); return { header: __header().hidden, sheet: voiceActionButtonHtml("x", arguments[0]), contact: contactCallButton(arguments[0]) };`, [A]);
  assert.deepEqual(shown, { header: true, sheet: "", contact: null });
});

test("incoming sheet: opened once, microphone asked before answering, answer and reject stop the ring", async () => {
  await open();
  const sheet = await run(`await __fresh();
    window.lxmfContacts.length = 0; window.lxmfContacts.push({ hash: arguments[0], display_name: "Carol" });
    const incoming = { link_id: "l-in", remote_identity: "ri", remote_lxmf_destination: arguments[0] };
    __stub.emit("voice_incoming_call", incoming);
    __stub.emit("voice_call_update", { type: "incoming", ...incoming });
    await __flush();
    const s = document.getElementById("lxst-incoming-call-sheet");
    const shown = { sheets: document.querySelectorAll("#lxst-incoming-call-sheet, #lxst-incoming-call-overlay").length, role: s.getAttribute("role"), modal: s.getAttribute("aria-modal"),
      title: s.querySelector("#" + s.getAttribute("aria-labelledby")).textContent, captions: s.querySelectorAll(".lxst-incoming-call-caption").length,
      name: s.querySelector(".lxst-incoming-call-name").textContent, address: s.querySelector(".lxst-incoming-call-address").textContent,
      identicon: !!s.querySelector(".lxst-incoming-call-avatar img.identicon"), buttons: [...s.querySelectorAll("button")].map((b) => [b.textContent, b.title]),
      rings: __rings(), bar: __surface("lxst-call-global"), strip: __surface("lxst-call-strip") };
    s.querySelector(".lxst-incoming-answer-btn").click();
    await __flush();
    return { shown, asked: __names().filter((n) => n === "request_microphone_permission" || n === "voice_answer"), after: [!!document.getElementById("lxst-incoming-call-sheet"), __rings()] };`, [A]);
  assert.deepEqual(sheet, {
    shown: {
      sheets: 2, role: "dialog", modal: "true", title: "Incoming call", captions: 0, name: "Carol", address: A.slice(0, 8) + "\u2026" + A.slice(-4), identicon: true,
      buttons: [["Reject", "Reject call"], ["Answer", "Answer call"]], rings: [{ length: 153600, stopped: false }],
      // The ringing call is in its sheet only.
      bar: null, strip: null,
    },
    asked: ["request_microphone_permission", "voice_answer"],
    after: [false, [{ length: 153600, stopped: true }]],
  });

  // Reject clears the call even when the backend refuses; Escape in the sheet rejects too.
  const reject = await run(`await __fresh();
    __stub.answers.voice_reject = { reject: { code: "error", message: "LXST voice service is not running" } };
    __stub.emit("voice_incoming_call", { link_id: "l-r1", remote_identity: "rr" }); await __flush();
    document.querySelector(".lxst-incoming-reject-btn").click(); await __flush();
    const first = [!!document.getElementById("lxst-incoming-call-sheet"), __surface("lxst-call-global"), __rings().map((r) => r.stopped)];
    __stub.emit("voice_incoming_call", { link_id: "l-r2", remote_identity: "rr" }); await __flush();
    document.getElementById("lxst-incoming-call-sheet").dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })); await __flush();
    return { first, second: [!!document.getElementById("lxst-incoming-call-sheet"), __calls("voice_reject").length, __rings().every((r) => r.stopped)] };`);
  assert.deepEqual(reject, { first: [false, null, [true]], second: [false, 2, true] });

  // A second caller during a call: the sheet offers it, the strip keeps the call, nothing rings.
  const waiting = await run(`await __fresh();
    __stub.emit("voice_call_update", { type: "snapshot", active_call: { link_id: "l-w1", remote_identity: "rw", role: "outgoing", status: "established" } });
    __stub.emit("voice_incoming_call", { link_id: "l-w2", remote_identity: "rx" }); await __flush();
    return { sheet: !!document.getElementById("lxst-incoming-call-sheet"), bar: __surface("lxst-call-strip").buttons, rings: __rings().length };`);
  assert.deepEqual(waiting, { sheet: true, bar: ["Microphone unavailable", "Hang up"], rings: 0 });
});

test("names and error messages from peers stay text in the sheet, strip, bar and toasts", async () => {
  await open();
  const texts = HOSTILE_STRINGS.map((h) => h.text);
  const shown = await run(`const texts = arguments[0];
    const clean = (t) => t.replace(/\\u0000|\\uFFFD/g, "").replace(/\\r\\n?/g, "\\n");
    const problems = [];
    const errors = [];
    for (let i = 0; i < texts.length; i++) {
      await __fresh();
      const hash = i.toString(16).padStart(32, "0");
      window.lxmfContacts.length = 0; window.lxmfContacts.push({ hash, display_name: texts[i] });
      const expected = texts[i].trim() || "Anonymous";
      try {
        __stub.emit("voice_incoming_call", { link_id: "h" + i, remote_identity: "r" + i, remote_lxmf_destination: hash });
        const sheet = document.querySelector(".lxst-incoming-call-name").textContent;
        __stub.emit("voice_call_update", { type: "snapshot", active_call: { link_id: "h" + i, remote_identity: "r" + i, remote_lxmf_destination: hash, role: "incoming", status: "established" } });
        const strip = __surface("lxst-call-strip").title;
        switchView("dashboard");
        const bar = __surface("lxst-call-global").title;
        switchView("message");
        __stub.emit("voice_call_update", { type: "error", message: texts[i] });
        const toast = __toasts().at(-1);
        if (clean(sheet) !== clean(expected)) problems.push("sheet " + i);
        if (clean(strip) !== clean(expected) || clean(bar) !== clean(expected)) problems.push("surface " + i);
        // A text the page knows as a backend error reads as its sentence.
        if (clean(toast) !== clean(personErrorText(texts[i].trim() ? texts[i] : "Voice call error").text)) problems.push("toast " + i);
      } catch (error) {
        errors.push(i + ": " + error);
      }
    }
    await __fresh();
    return { problems, errors, hostile: typeof window.__hostile, pageErrors: __stub.errors,
      extra: document.querySelectorAll("body script:not([src]), body iframe, body style, svg[onload], img[onerror]").length };`, [texts]);
  assert.deepEqual(shown, { problems: [], errors: [], hostile: "undefined", pageErrors: [], extra: 0 });
});
