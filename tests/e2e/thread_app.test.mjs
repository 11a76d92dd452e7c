// Two real programs over loopback TCP: B hosts, A connects, and B takes A's contact card. B sends
// to A through its page's bridge. A's conversation list puts B's row first with an unread badge
// and the sidebar dot; opening the row shows the message, and the badge and the dot go. B's own
// thread shows the message delivered once A's node has proven it. Screenshots of both windows
// are kept beside the test's output. B's search names A and marks its own message.
import assert from "node:assert/strict";
import { after, test } from "node:test";

import { holds, keepScreenshot, startPair, until } from "./instances.mjs";

const cleanups = [];
after(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup();
});

// What A's page shows of the conversation list and the unread dot.
const LIST_STATE = `
  const list = document.getElementById("lxmf-conversations-list");
  const first = list && list.querySelector(".conv-row[data-hash]");
  const row = list && list.querySelector('.conv-row[data-hash="' + arguments[0] + '"]');
  const badge = row && row.querySelector(".conv-unread-badge");
  return {
    first: first ? first.getAttribute("data-hash") : null,
    badge: badge ? badge.textContent : null,
    dot: !document.getElementById("nav-unread-dot").hidden,
  };`;

// The thread's bubbles: side, text and the state icon's label.
const THREAD = `
  return [...document.querySelectorAll("#lxmf-messages .lxmf-msg")].map((bubble) => ({
    side: bubble.classList.contains("outbound") ? "outbound" : "inbound",
    text: bubble.querySelector(".lxmf-msg-content")?.textContent ?? "",
    state: bubble.querySelector(".msg-state-icon")?.getAttribute("aria-label") ?? null,
  }));`;

test("a message B sends shows in A's list and thread, and delivered in B's thread", async () => {
  const { ana, bob, anaAddress, bobAddress } = await startPair(cleanups);
  const card = await ana.invoke("api_contact_card");
  await bob.invoke("import_contact_card", { payload: card.payload });
  // A watches its message view with no conversation open.
  await ana.session.execute("switchView('message');");

  const text = "Hello Ana, from Bob";
  const sent = await bob.invoke("send_lxmf_message", {
    args: { dest_hash: anaAddress, content: text, delivery_method: "direct" },
  });
  assert.equal(typeof sent.msg_id, "string");

  const listed = await until("B's row in A's list with its badge", async () => {
    const state = await ana.session.execute(LIST_STATE, [bobAddress]);
    return holds(state, state.first === bobAddress && state.badge === "1" && state.dot);
  });
  assert.deepEqual(listed, { first: bobAddress, badge: "1", dot: true });
  // The dot and the count stand for the same unread message: one colour.
  const colours = await ana.session.execute(`return [getComputedStyle(document.getElementById("nav-unread-dot")).backgroundColor,
    getComputedStyle(document.querySelector("#lxmf-conversations-list .conv-unread-badge")).backgroundColor];`);
  assert.equal(colours[0], colours[1]);

  await ana.session.execute(`document.querySelector('#lxmf-conversations-list .conv-row[data-hash="' + arguments[0] + '"]').click();`, [
    bobAddress,
  ]);
  const thread = await until("the message in A's thread", async () => {
    const bubbles = await ana.session.execute(THREAD);
    return holds(bubbles, bubbles.some((b) => b.text === text));
  });
  assert.deepEqual(thread, [{ side: "inbound", text, state: null }]);
  const read = await until("the badge and the dot to go", async () => {
    const state = await ana.session.execute(LIST_STATE, [bobAddress]);
    return holds(state, state.badge === null && !state.dot);
  });
  assert.equal(read.first, bobAddress);
  // The strip above the list names the active identity, also after the page was loaded again.
  assert.equal(await ana.session.execute("return document.getElementById('msg-profile-name').textContent;"), "Ana");
  // One's own name is on screen once: in the sidebar while it is open, in the strip while the
  // sidebar is collapsed to its icons, there in the sidebar's order of name, status and address.
  const ownNames = `const seen = (e) => { for (let n = e; n; n = n.parentElement) if (getComputedStyle(n).opacity === "0") return false; return e.getClientRects().length > 0; };
    return [...document.querySelectorAll("#sidebar-identity-name, #msg-profile-name")].filter(seen).map((e) => e.id);`;
  assert.deepEqual(await ana.session.execute(ownNames), ["sidebar-identity-name"]);
  await ana.session.execute("document.getElementById('sidebar-collapse-btn').click();");
  await until("the strip to name the identity", async () => {
    const shown = await ana.session.execute(ownNames);
    return holds(shown, shown.length === 1 && shown[0] === "msg-profile-name");
  });
  const ownOrder = await ana.session.execute(`const top = (id) => { const e = document.getElementById(id); return e && e.getClientRects().length ? e.getBoundingClientRect().top : null; };
    return [top("msg-profile-name") < top("msg-profile-status") || top("msg-profile-status") === null, top("msg-profile-status") === null || top("msg-profile-status") < top("lxmf-own-hash")];`);
  assert.deepEqual(ownOrder, [true, true]);
  await ana.session.execute("document.getElementById('sidebar-collapse-btn').click();");
  await keepScreenshot(ana, "thread_a_reads_b.png");

  await bob.session.execute("openConversationWith(arguments[0]);", [anaAddress]);
  const delivered = await until("the message delivered in B's thread", async () => {
    const bubbles = await bob.session.execute(THREAD);
    return holds(bubbles, bubbles.length === 1 && bubbles[0].state === "Delivered");
  });
  assert.deepEqual(delivered, [{ side: "outbound", text, state: "Delivered" }]);
  await keepScreenshot(bob, "thread_b_delivered.png");

  // B's search names the other side as its list does, and marks its own message as its own.
  await bob.session.type("#msg-search-input", "Hello");
  const found = await until("B's search result", async () => bob.session.execute(`
    const item = document.querySelector("#msg-search-results .lxmf-convo-item");
    const name = item && (item.querySelector(".conv-name .corvanta-name-text") || item.querySelector(".conv-name"));
    return item ? [name.textContent.trim(), item.querySelector(".conv-preview").textContent] : null;`));
  assert.deepEqual(found, ["Ana", `You: ${text}`]);
});
