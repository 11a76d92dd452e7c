// The call sounds and the call-state handler, timed in WebKitWebDriver's default browser on the
// staged page with the stub bridge, in one page and run:
// - rendering the 3200 ms incoming ringtone into a buffer of WebKit's OfflineAudioContext at
//   48000 Hz, against filling a buffer of the same length with one sine (median of many renders);
// - 100 "audio" updates of an established call as the page receives them (the bridge's event
//   delivery, then the update handler: state, every call surface, the ring's sync), through the
//   handler alone, and through the bridge's delivery alone to a listener that does nothing,
//   against bare property writes of the same fields into an object; the surfaces' DOM mutations
//   are counted, since an unchanged surface must not redraw.
// Prints one JSON line of figures (milliseconds) and their ratios.
//
//   CORVANTA_UI_DIR=<build>/ui CORVANTA_WEBVIEW_HOST=<build>/tests/tool_webview_host \
//     xvfb-run -a node bench/ui/ringtone.mjs [rounds]

import { startPageServer } from "../../tests/e2e/page_server.mjs";
import { startDriver } from "../../tests/e2e/webdriver.mjs";

const rounds = Number(process.argv[2] ?? 30);

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};

const RENDER = `
  const [kind] = arguments;
  const context = window.__benchContext || (window.__benchContext = new OfflineAudioContext(1, 48000, 48000));
  // Ten buffers a measurement: one takes a few of the clock's coarse milliseconds.
  const start = performance.now();
  for (let n = 0; n < 10; n++) {
    if (kind === "ring") {
      renderRingtoneBuffer(context, RINGTONE_SOUNDS.incoming);
    } else {
      const rate = context.sampleRate;
      const buffer = context.createBuffer(1, Math.round(rate * 3.2), rate);
      const data = buffer.getChannelData(0);
      const step = (2 * Math.PI * 659.255114) / rate;
      for (let i = 0; i < data.length; i++) data[i] = Math.sin(step * i);
    }
  }
  return (performance.now() - start) / 10;`;

const UPDATES = `
  const [kind, count] = arguments;
  // The clock's resolution is coarse (a millisecond here): each figure is the mean of enough
  // passes over the 100 that a measurement spans many ticks, the fast ones included.
  const PASSES = { page: 200, delivery: 200, handler: 5000, bare: 10000 }[kind];
  if (!window.__benchCall) {
    window.__benchCall = true;
    __stub.emit("voice_call_update", { type: "snapshot", active_call: { link_id: "bench", remote_identity: "ab".repeat(16), remote_lxmf_destination: "cd".repeat(16),
      role: "outgoing", status: "established" }, audio: { running: true, microphone: false, speaker: true, microphone_muted: false } });
    window.__benchMutations = 0;
    const observer = new MutationObserver((records) => { window.__benchMutations += records.length; });
    for (const id of ["lxst-call-strip", "lxst-call-global"]) observer.observe(document.getElementById(id), { subtree: true, childList: true, attributes: true, characterData: true });
    window.__benchObserver = observer;
    // The bridge's delivery alone: the same payloads to a listener that does nothing.
    CV.listen("bench_delivery", () => {});
  }
  const updates = Array.from({ length: count }, () => ({ type: "audio", running: true, microphone: false, speaker: true, microphone_muted: false, warnings: ["capture device lost"] }));
  const target = {};
  window.__benchObserver.takeRecords();
  const before = window.__benchMutations;
  // Each kind runs twice and the second run counts: the first after the driver's round trip
  // pays for work that is not its own, and its figure swings with the order of the kinds.
  let ms = 0;
  for (let run = 0; run < 2; run++) {
    const start = performance.now();
    if (kind === "page") {
      for (let pass = 0; pass < PASSES; pass++) for (const update of updates) __stub.emit("voice_call_update", update);
    } else if (kind === "delivery") {
      for (let pass = 0; pass < PASSES; pass++) for (const update of updates) __stub.emit("bench_delivery", update);
    } else if (kind === "handler") {
      for (let pass = 0; pass < PASSES; pass++) for (const update of updates) _voiceOnUpdate(update);
    } else {
      for (let pass = 0; pass < PASSES; pass++) {
        for (const update of updates) {
          target.audioRunning = update.running;
          target.audioMicrophone = update.microphone;
          target.audioSpeaker = update.speaker;
          target.microphoneMuted = update.microphone_muted;
          target.lastAudioWarningKey = update.warnings.join("|");
        }
      }
    }
    ms = (performance.now() - start) / PASSES;
  }
  return { ms, mutations: window.__benchMutations - before + window.__benchObserver.takeRecords().length, sink: target.audioRunning };`;

const server = await startPageServer();
const driver = await startDriver();
try {
  const session = await driver.newSession({});
  await session.command("POST", "/window/rect", { width: 1200, height: 800 });
  const answers = encodeURIComponent(JSON.stringify({ api_setup_status: { needs_setup: false }, voice_status: { enabled: true, running: true, microphone_muted: false } }));
  await session.navigate(`${server.url}?answers=${answers}#message`);
  await session.waitFor("the page", "return document.documentElement.dataset.loaded === 'true' && !document.body.classList.contains('checking-setup') && lxstVoiceState.available;");
  for (let i = 0; i < 3; i++) {
    await session.execute(RENDER, ["ring"]);
    await session.execute(RENDER, ["sine"]);
  }
  const render = { ring: [], sine: [] };
  for (let round = 0; round < rounds; round++) {
    for (const kind of ["ring", "sine"]) render[kind].push(await session.execute(RENDER, [kind]));
  }
  // The first update of the run shows its warning once; the measured ones are all alike.
  for (const kind of ["page", "delivery", "handler", "bare"]) await session.execute(UPDATES, [kind, 10]);
  const updates = { page: [], delivery: [], handler: [], bare: [] };
  let mutations = 0;
  for (let round = 0; round < rounds; round++) {
    for (const kind of ["page", "delivery", "handler", "bare"]) {
      const result = await session.execute(UPDATES, [kind, 100]);
      updates[kind].push(result.ms);
      if (kind === "page" || kind === "handler") mutations += result.mutations;
    }
  }
  const figures = {
    rounds,
    incoming_render_ms: median(render.ring),
    sine_fill_ms: median(render.sine),
    ratio_render: median(render.ring) / median(render.sine),
    audio_updates_ms: median(updates.page),
    bare_writes_ms: median(updates.bare),
    delivery_only_ms: median(updates.delivery),
    handler_only_ms: median(updates.handler),
    ratio_updates: median(updates.page) / Math.max(median(updates.bare), 0.001),
    ratio_delivery_only: median(updates.delivery) / Math.max(median(updates.bare), 0.001),
    ratio_handler_only: median(updates.handler) / Math.max(median(updates.bare), 0.001),
    surface_mutations: mutations,
  };
  console.log(JSON.stringify(figures));
  await session.close();
} finally {
  await driver.stop();
  await server.close();
}
