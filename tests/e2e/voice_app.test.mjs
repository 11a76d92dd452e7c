// Two real programs over loopback TCP: B hosts, A connects, and each hears the other's announce.
// A calls B from the chat header of B's conversation; B's page shows the incoming-call sheet with
// A's name, and only there; B answers; each page shows the established call once, with its
// elapsed time in the strip above the thread, and in the call bar when B leaves Messages; A hangs up; both pages go back to no call, with no ring
// left playing or pending. Screenshots of both windows in the call are kept beside the output.
//
// The programs run without a sound card: CORVANTA_TEST_PACED_AUDIO (honoured only with
// --automation) gives their calls paced silent sound devices in its place.
import assert from "node:assert/strict";
import { after, test } from "node:test";

import { announceUntilHeard, startPair, until, keepScreenshot } from "./instances.mjs";

process.env.CORVANTA_TEST_PACED_AUDIO = "1";

const cleanups = [];
after(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup();
});

// What a page shows of calls: the mirror, the header button, the strip, the call bar, the
// incoming sheet and the ring.
const CALL_VIEW = `
  const shown = (id) => {
    const element = document.getElementById(id);
    if (!element || element.hidden) return null;
    const part = (suffix) => element.querySelector("." + id + suffix)?.textContent ?? null;
    return { name: part("-title"), status: part("-status"), hangup: !!element.querySelector(".lxst-call-hangup-btn") };
  };
  const sheet = document.getElementById("lxst-incoming-call-sheet");
  const header = document.getElementById("lxst-call-btn");
  const ring = CV.ringtones._current();
  const state = lxstVoiceState;
  return {
    active: state.active ? state.active.status : null,
    incoming: !!state.incoming,
    audio: state.audioRunning && state.audioMicrophone && state.audioSpeaker,
    header: header && !header.hidden ? { label: header.textContent, disabled: header.disabled } : null,
    strip: shown("lxst-call-strip"),
    bar: shown("lxst-call-global"),
    sheet: sheet ? {
      title: sheet.querySelector(".lxst-incoming-call-title")?.textContent ?? null,
      name: sheet.querySelector(".lxst-incoming-call-name")?.textContent ?? null,
      address: sheet.querySelector(".lxst-incoming-call-address")?.textContent ?? null,
      captions: sheet.querySelectorAll(".lxst-incoming-call-caption").length,
    } : null,
    ring: { mode: ring.mode, sources: ring.sources, timeout: ring.timeoutAt !== null },
  };`;

const view = (instance) => instance.session.execute(CALL_VIEW);

const ELAPSED = /\b\d+:\d\d\b/;

test("A calls B, B answers from the incoming sheet, both show the call, A hangs up and both clear", async () => {
  const { ana, bob, anaAddress, bobAddress } = await startPair(cleanups);
  await announceUntilHeard(bob, "Bob", ana, bobAddress);
  await announceUntilHeard(ana, "Ana", bob, anaAddress);
  await until("both pages to offer calls", async () =>
    (await ana.session.execute("return lxstVoiceState.available;")) && (await bob.session.execute("return lxstVoiceState.available;")));

  await bob.session.execute("openConversationWith(arguments[0]);", [anaAddress]);
  await ana.session.execute("openConversationWith(arguments[0]);", [bobAddress]);
  const idle = await until("the call button in A's chat header", async () => {
    const shown = await view(ana);
    return shown.header && !shown.header.disabled ? shown : null;
  });
  assert.deepEqual([idle.header.label, idle.strip, idle.bar, idle.sheet], ["Call", null, null, null]);
  await ana.session.execute("document.getElementById('lxst-call-btn').click();");

  const ringing = await until("B's incoming-call sheet", async () => {
    const shown = await view(bob);
    return shown.sheet && shown.sheet.name === "Ana" ? shown : null;
  });
  // The caller by name, its address shortened, and one word for the state.
  assert.deepEqual(ringing.sheet, { title: "Incoming call", name: "Ana", address: anaAddress.slice(0, 8) + "\u2026" + anaAddress.slice(-4), captions: 0 });
  assert.equal(await bob.session.execute("return document.querySelectorAll('#lxst-incoming-call-sheet').length;"), 1);
  // The ringing call is in its sheet only.
  assert.deepEqual([ringing.strip, ringing.bar], [null, null]);
  await keepScreenshot(bob, "voice_b_ringing.png");
  const dialling = await view(ana);
  assert.equal(dialling.active === "established", false);
  assert.deepEqual([dialling.strip?.name, dialling.bar], ["Bob", null]);

  await bob.session.execute("document.querySelector('#lxst-incoming-call-sheet .lxst-incoming-answer-btn').click();");
  // Established with both sound streams running on the paced devices.
  // Each page shows the call once: the strip above the open conversation.
  const established = (shown) => shown.active === "established" && shown.audio && ELAPSED.test(shown.strip?.status ?? "");
  const anaInCall = await until("the call established on A's page", async () => {
    const shown = await view(ana);
    return established(shown) ? shown : null;
  });
  const bobInCall = await until("the call established on B's page", async () => {
    const shown = await view(bob);
    return established(shown) ? shown : null;
  });
  assert.deepEqual([anaInCall.strip.name, anaInCall.strip.hangup, anaInCall.bar], ["Bob", true, null]);
  assert.deepEqual([bobInCall.strip.name, bobInCall.strip.hangup, bobInCall.bar, bobInCall.sheet, bobInCall.incoming], ["Ana", true, null, null, false]);
  assert.match(anaInCall.strip.status, /^In call - \d+:\d\d$/);
  const statusLines = await ana.session.execute("return [...document.querySelectorAll('.lxst-call-strip-status, .lxst-call-global-status')].filter((e) => e.getClientRects().length).length;");
  assert.equal(statusLines, 1, "one call status on A's screen");
  // The peer's picture and name once: in the conversation's header, not again in the strip under it.
  const peerShown = await ana.session.execute(`const seen = (sel) => [...document.querySelectorAll(sel)].filter((e) => e.getClientRects().length).length;
    return [seen("#lxst-call-strip .lxst-call-strip-indicator"), seen("#lxst-call-strip .lxst-call-strip-title")];`);
  assert.deepEqual(peerShown, [0, 0]);
  for (const shown of [anaInCall, bobInCall]) assert.deepEqual(shown.ring, { mode: null, sources: 0, timeout: false });
  await keepScreenshot(ana, "voice_a_in_call.png");
  await keepScreenshot(bob, "voice_b_in_call.png");

  // Away from Messages, B's call moves to the floating bar, with the same status line.
  await bob.session.execute("switchView('dashboard');");
  const away = await until("B's call in the bar", async () => {
    const shown = await view(bob);
    return shown.bar && !shown.strip ? shown : null;
  });
  assert.match(away.bar.status, /^In call - \d+:\d\d$/);
  await keepScreenshot(bob, "voice_b_call_bar.png");
  await bob.session.execute("switchView('message');");
  await until("B's call back in the strip", async () => {
    const shown = await view(bob);
    return shown.strip && !shown.bar ? shown : null;
  });

  const WATCH_TOASTS = `window.__toastTexts = [];
    new MutationObserver(() => document.querySelectorAll(".toast .toast-message").forEach((t) => window.__toastTexts.push(t.textContent)))
      .observe(document.body, { childList: true, subtree: true, characterData: true });`;
  await bob.session.execute(WATCH_TOASTS);
  await ana.session.execute(WATCH_TOASTS);
  await ana.session.execute("document.querySelector('#lxst-call-strip .lxst-call-hangup-btn').click();");
  const cleared = (shown) => !shown.active && !shown.incoming && !shown.strip && !shown.bar && !shown.sheet && !shown.ring.mode && !shown.ring.sources && !shown.ring.timeout;
  for (const [instance, who] of [[ana, "A"], [bob, "B"]]) {
    const after = await until(`${who}'s page to show no call`, async () => {
      const shown = await view(instance);
      return cleared(shown) ? shown : null;
    });
    assert.deepEqual(after.header, { label: "Call", disabled: false }, who);
  }
  // The side hung up on is told so; the side that hung up is not told what it did.
  const told = await until("B's word of the end", async () => {
    const toasts = await bob.session.execute("return window.__toastTexts;");
    return toasts.includes("Call ended") ? toasts : null;
  });
  assert.ok(!told.includes("The call has already ended"), JSON.stringify(told));
  assert.deepEqual([...new Set(await ana.session.execute("return window.__toastTexts;"))], []);
});
