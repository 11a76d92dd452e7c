// The README's first steps, through two real programs and a corvanta-node hub on loopback: A is
// set up by clicks (its recovery phrase shown), joins the hub through its connect dialog, finds
// B among its peers, writes to B and reads B's answer with emoji, calls B, and plays
// tic-tac-toe with B. Each screen is one of the README's pictures: with
// CORVANTA_README_SCREENSHOTS set (scripts/screenshots) they are written there; otherwise each is
// taken all the same, so a screen that cannot be reached fails the test. The emoji of B's answer
// must be drawn in colour: an emoji font is installed and in use.
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, test } from "node:test";

import { challenge, shows } from "./games_players.mjs";
import { announceUntilHeard, startHub, startInstance, until } from "./instances.mjs";
import { readPng } from "./png.mjs";

// The calls run on paced silent sound devices (honoured only with --automation).
process.env.CORVANTA_TEST_PACED_AUDIO = "1";

const cleanups = [];
after(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup();
});

const outDir = process.env.CORVANTA_README_SCREENSHOTS;

// Resolves once no finite animation or transition runs and two frames have been drawn since.
const SETTLED = `
  return new Promise((resolve) => {
    const end = Date.now() + 10000;
    const look = () => {
      const moving = document.getAnimations().some((a) => a.playState === "running" && a.effect?.getComputedTiming().iterations !== Infinity);
      if (moving && Date.now() < end) return setTimeout(look, 50);
      requestAnimationFrame(() => requestAnimationFrame(() => resolve(true)));
    };
    look();
  });`;

// The window as it is, the passing toasts dismissed first.
async function picture(instance, name) {
  await until("the toasts to go", () =>
    instance.session.execute(`document.querySelectorAll("#toast-container .toast-close").forEach((b) => b.click());
      return !document.querySelector("#toast-container .toast");`));
  await instance.session.execute(SETTLED);
  const shot = Buffer.from(await instance.session.screenshot(), "base64");
  if (outDir) writeFileSync(join(outDir, name), shot);
  return shot;
}

// The setup step on screen once its fade has ended.
const STEP = `[...document.querySelectorAll("#view-setup .setup-step")].filter((s) => getComputedStyle(s).display !== "none" && !s.classList.contains("setup-fade-in")).map((s) => s.id).join()`;

// The thread's bubbles: side and text.
const THREAD = `return [...document.querySelectorAll("#lxmf-messages .lxmf-msg")].map((bubble) => ({
  side: bubble.classList.contains("outbound") ? "outbound" : "inbound",
  text: bubble.querySelector(".lxmf-msg-content")?.textContent ?? "" }));`;

// The box of the first `emoji` in an inbound bubble, in screenshot pixels.
const EMOJI_BOX = `
  const [emoji] = arguments;
  const content = [...document.querySelectorAll("#lxmf-messages .lxmf-msg:not(.outbound) .lxmf-msg-content")].find((c) => c.textContent.includes(emoji));
  const walker = document.createTreeWalker(content, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const at = node.data.indexOf(emoji);
    if (at < 0) continue;
    const range = document.createRange();
    range.setStart(node, at);
    range.setEnd(node, at + emoji.length);
    const box = range.getBoundingClientRect();
    const scale = window.devicePixelRatio || 1;
    return { x: Math.round(box.left * scale), y: Math.round(box.top * scale), width: Math.round(box.width * scale), height: Math.round(box.height * scale) };
  }
  return null;`;

// Pixels of the grinning face's yellow: no text colour of the page's themes comes near it, and
// an emoji drawn as an empty box or in a text font's single colour has none.
function yellowPixels(image, box) {
  let count = 0;
  for (let y = box.y; y < box.y + box.height; y++) {
    for (let x = box.x; x < box.x + box.width; x++) {
      const [r, g, b] = image.pixel(x, y);
      if (r > 200 && g > 140 && b < 110 && r - b > 120) count++;
    }
  }
  return count;
}

test("the README's first steps, each screen reached and pictured", async () => {
  const hubPort = await startHub(cleanups);

  const bob = await startInstance({ connectTo: hubPort });
  cleanups.push(() => bob.stop());
  const ana = await startInstance();
  cleanups.push(() => ana.stop());
  // A starts with no connection: it joins the hub through its window.
  writeFileSync(join(ana.env.CORVANTA_RNS_CONFIG_DIR, "config"), "[reticulum]\nshare_instance = No\n\n[interfaces]\n");
  await bob.setUp("Bob");
  const bobAddress = (await bob.invoke("api_identity")).lxmf_destination;

  // Create an identity: its recovery phrase, uncovered.
  const { session } = ana;
  await session.waitFor("the setup screen", `return document.getElementById("view-setup").classList.contains("active") && !document.body.classList.contains("checking-setup");`);
  await session.click("#setup-generate-btn");
  await session.waitFor("the phrase step", `return ${STEP} === "setup-step-backup";`);
  await session.click("#setup-mnemonic-cover");
  await session.waitFor("the phrase uncovered", `return getComputedStyle(document.getElementById("setup-mnemonic-grid")).visibility === "visible";`);
  await picture(ana, "1-recovery-phrase.png");
  await session.click("#setup-mnemonic-confirm");
  await session.click("#setup-mnemonic-continue-btn");
  await session.waitFor("the identity step", `return ${STEP} === "setup-step-2";`);
  await session.execute("window.__setupPage = true;");
  await session.type("#setup-display-name", "Ana\uE007");
  await session.waitFor("the dashboard", `return !window.__setupPage && location.hash === "#dashboard" && document.documentElement.dataset.loaded === "true" && !!window.__CORVANTA__;`);
  await ana.waitForStage("ready");
  const anaAddress = (await ana.invoke("api_identity")).lxmf_destination;

  // Join the hub: the Network view's connect dialog, filled in.
  await session.execute("switchView('network');");
  await until("the Internet/TCP section", () => session.execute("return !!document.getElementById('conn-toggle-tcp');"));
  await session.execute(`document.getElementById("conn-toggle-tcp").click();
    document.querySelector('#connect-tabs [data-tab="custom"]').click();
    document.getElementById("connect-host").value = "127.0.0.1";
    document.getElementById("connect-port").value = String(arguments[0]);`, [hubPort]);
  await until("the connect dialog open over the Network view", () =>
    session.execute("return document.getElementById('connect-modal').classList.contains('open') && document.getElementById('view-network').classList.contains('active');"));
  await picture(ana, "2-join-hub.png");
  await session.execute(`document.getElementById("connect-submit").click();`);
  await until("the dialog to close", () => session.execute("return !document.getElementById('connect-modal').classList.contains('open');"));
  await until("the hub's row up", () =>
    session.execute(`const row = document.querySelector("#conn-body-tcp .conn-iface-row");
      return !!row && row.querySelector(".conn-iface-dot").classList.contains("up");`));

  // Find a peer: B in A's Peers view, its details open.
  await announceUntilHeard(bob, "Bob", ana, bobAddress, 90000);
  await announceUntilHeard(ana, "Ana", bob, anaAddress, 90000);
  await session.execute("switchView('peers');");
  await until("B in A's peers list", () =>
    session.execute(`const peer = PeersCache.enriched().find((p) => p.hash === arguments[0]);
      if (!peer || !peer.in_path || peer.route_service !== "lxmf.delivery") return false;
      _peersViewState.collapsed.online = false;
      renderPeersList(false);
      const row = document.querySelector('.peers-row[data-hash="' + arguments[0] + '"]');
      if (!row) return false;
      row.click();
      return true;`, [bobAddress]));
  await until("B's details", () => session.execute(`return [...document.querySelectorAll("#peers-detail .peers-detail-row")].length > 0;`));
  await picture(ana, "3-peers.png");

  // Send a message and read the answer, with emoji.
  await ana.invoke("import_contact_card", { payload: (await bob.invoke("api_contact_card")).payload });
  await bob.invoke("import_contact_card", { payload: (await ana.invoke("api_contact_card")).payload });
  await session.execute("switchView('message'); openConversationWith(arguments[0]);", [bobAddress]);
  await session.type("#lxmf-message-input", "Hi Bob! Tea at four?");
  await session.click("#send-msg-btn");
  await until("A's message at B", async () => {
    const conversations = await bob.invoke("api_lxmf_conversations");
    return Array.isArray(conversations) && conversations.length === 1;
  }, 90000);
  const answer = "Yes, see you there \u{1F600}\u{1F375}";
  await bob.invoke("send_lxmf_message", { args: { dest_hash: anaAddress, content: answer, delivery_method: "direct" } });
  await until("B's answer in A's thread", async () => {
    const bubbles = await session.execute(THREAD);
    return bubbles.some((b) => b.side === "inbound" && b.text === answer);
  }, 90000);
  const box = await session.execute(EMOJI_BOX, ["\u{1F600}"]);
  assert.ok(box && box.width > 4 && box.height > 4, `the emoji's box: ${JSON.stringify(box)}`);
  const image = readPng(await picture(ana, "4-message.png"));
  const yellow = yellowPixels(image, box);
  assert.ok(yellow >= (box.width * box.height) / 10, `the emoji is not drawn in colour: ${yellow} yellow pixels in ${JSON.stringify(box)}`);

  // Call B from the conversation's header; B answers.
  await until("both to offer calls", async () =>
    (await session.execute("return lxstVoiceState.available;")) && (await bob.session.execute("return lxstVoiceState.available;")));
  await until("the call button", () => session.execute("const b = document.getElementById('lxst-call-btn'); return !!b && !b.hidden && !b.disabled;"));
  await session.execute("document.getElementById('lxst-call-btn').click();");
  await until("B's incoming-call sheet", () => bob.session.execute("return !!document.querySelector('#lxst-incoming-call-sheet .lxst-incoming-answer-btn');"));
  await bob.session.execute("document.querySelector('#lxst-incoming-call-sheet .lxst-incoming-answer-btn').click();");
  await until("the call established on A", () =>
    session.execute(`return !!lxstVoiceState.active && lxstVoiceState.active.status === "established" && /\\b\\d+:\\d\\d\\b/.test(document.querySelector("#lxst-call-strip .lxst-call-strip-status")?.textContent ?? "");`));
  await picture(ana, "5-call.png");
  await session.execute("document.querySelector('#lxst-call-strip .lxst-call-hangup-btn').click();");
  await until("no call on A", () => session.execute("return !lxstVoiceState.active;"));

  // Play: A challenges B to tic-tac-toe, B accepts, each moves once.
  await until("B among A's contacts", () => session.execute("return (window.lxmfContacts || []).some((c) => c.hash === arguments[0]);", [bobAddress]));
  await challenge(ana, "ttt");
  await until("the challenge in B's list", () =>
    bob.session.execute(`switchView('games');
      const row = document.querySelector("#games-session-list .games-session-row");
      if (!row) return false;
      row.click();
      return !!document.getElementById("games-accept-btn");`));
  await bob.session.click("#games-accept-btn");
  const BOARD = `return [...document.querySelectorAll("#games-detail .ttt-cell")].map((c) => c.classList.contains("marker-x") ? "X" : c.classList.contains("marker-o") ? "O" : "_").join("");`;
  const play = (instance, cell) =>
    until(`cell ${cell} to be offered`, () =>
      instance.session.execute(`const cell = document.querySelector('#games-detail .ttt-cell.clickable[data-cell-index="' + arguments[0] + '"]');
        if (!cell) return false;
        cell.click();
        return true;`, [cell]));
  await play(ana, 4);
  await shows(bob, BOARD, "A's move on B", (board) => board === "____X____");
  await play(bob, 0);
  await shows(ana, BOARD, "B's move on A", (board) => board === "O___X____");
  await picture(ana, "6-game.png");
});
