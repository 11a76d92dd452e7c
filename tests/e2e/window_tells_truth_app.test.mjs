// Two real programs over loopback TCP (B hosts, A connects), each with the other's contact card:
// what A's window tells the person about B. A message that comes while A is on Home stays unread
// and shows in Home's recent messages; a rename says "renamed"; block and unblock keep B's saved
// name; the conversation menu offers the call; A's own reaction is marked; the contact sheet agrees
// with the Peers view; backend errors read as sentences (Bluetooth Peer's too); an ordinary send
// logs no warning; an empty Contacts list says a contact is blocked; small layout faults (a long
// name, the settings radios); and a switch to a new identity says it has no connections and
// leads to them. Screenshots go beside the test's output.
import assert from "node:assert/strict";
import { after, test } from "node:test";

import { announceUntilHeard, holds, keepScreenshot, startPair, until } from "./instances.mjs";

const cleanups = [];
after(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup();
});

// The toasts on screen, oldest first.
const TOASTS = `return [...document.querySelectorAll("#toast-container .toast .toast-message")].map((t) => t.textContent);`;

// Answers the open prompt dialog with `arguments[0]`.
const ANSWER_PROMPT = `
  const input = document.querySelector(".cv-dialog-input");
  if (!input) return false;
  input.value = arguments[0];
  input.closest(".bottom-sheet").querySelector(".cv-dialog-confirm").click();
  return true;`;

// Whether two elements' boxes overlap, and their boxes.
const BOXES = `
  const [a, b] = [document.querySelector(arguments[0]), document.querySelector(arguments[1])];
  if (!a || !b) return null;
  const [p, q] = [a.getBoundingClientRect(), b.getBoundingClientRect()];
  const overlap = p.left < q.right && q.left < p.right && p.top < q.bottom && q.top < p.bottom;
  return { overlap, a: [p.left, p.top, p.right, p.bottom], b: [q.left, q.top, q.right, q.bottom] };`;

test("A's window tells the truth about B", async () => {
  const { ana, bob, anaAddress, bobAddress } = await startPair(cleanups);
  await bob.invoke("import_contact_card", { payload: (await ana.invoke("api_contact_card")).payload });
  await ana.invoke("import_contact_card", { payload: (await bob.invoke("api_contact_card")).payload });
  await announceUntilHeard(bob, "Bob", ana, bobAddress);
  await announceUntilHeard(ana, "Ana", bob, anaAddress);
  const send = (content) => bob.invoke("send_lxmf_message", { args: { dest_hash: anaAddress, content, delivery_method: "direct" } });
  // B's console from here on: an ordinary send is no warning.
  await bob.session.execute(`window.__CORVANTA_DIAGNOSTICS__ = true; window.__warnings = [];
    const warn = console.warn; console.warn = (...parts) => { window.__warnings.push(parts.map(String).join(" ")); return warn.apply(console, parts); };`);

  // Home with no message yet: B's own Contacts panel is empty and says so.
  await bob.invoke("remove_contact", { hash: anaAddress });
  await bob.session.execute("switchView('network'); switchView('dashboard');");
  const empty = await until("B's empty contacts panel", () =>
    bob.session.execute("const p = document.getElementById('dashboard-contacts-list'); return p && p.textContent.trim();"));
  assert.equal(empty, "No contacts yet");
  await keepScreenshot(bob, "home_no_contacts_yet.png");

  // A reads B's first message with the conversation on screen, then goes Home.
  await ana.session.execute("openConversationWith(arguments[0]); switchView('message');", [bobAddress]);
  await send("first, seen");
  await until("the first message in A's thread", async () =>
    (await ana.session.execute("return document.getElementById('lxmf-messages').textContent;")).includes("first, seen"));
  await until("the first message read", async () => (await ana.invoke("api_lxmf_conversations"))[0]?.unread === 0);
  await ana.session.execute("switchView('dashboard');");
  await keepScreenshot(ana, "unread_home_before.png");
  await send("second, while on Home");
  const home = await until("Home's recent messages to show the second message unread", async () => {
    const seen = await ana.session.execute(`const row = document.querySelector('#dashboard-recent-messages .conv-row[data-hash="' + arguments[0] + '"]');
      return row && { text: row.textContent, badge: row.querySelector(".conv-unread-badge")?.textContent ?? null,
        dot: !document.getElementById("nav-unread-dot").hidden };`, [bobAddress]);
    return holds(seen, seen && seen.text.includes("second, while on Home") && seen.badge === "1" && seen.dot);
  });
  assert.equal(home.badge, "1");
  assert.equal((await ana.invoke("api_lxmf_conversations"))[0].unread, 1, "the message is not read while A is on Home");
  await keepScreenshot(ana, "unread_home_after.png");
  const sendWarnings = (await bob.session.execute("return window.__warnings;")).filter((w) => w.startsWith("[lxmf] delivery"));
  assert.deepEqual(sendWarnings, [], "no warning for a message on its way");
  // Back in Messages the open conversation is on screen again, and only now read.
  await ana.session.execute("switchView('message');");
  await until("the dot to go once the conversation is on screen", async () =>
    (await ana.session.execute("return document.getElementById('nav-unread-dot').hidden;")) &&
    (await ana.invoke("api_lxmf_conversations"))[0].unread === 0);

  // The conversation menu puts the call first.
  await until("A's page to offer calls", () => ana.session.execute("return lxstVoiceState.available;"));
  const menu = await ana.session.execute(`openChatHeaderDropdown(document.getElementById("lxmf-chat-header-name"));
    const end = Date.now() + 5000;
    return new Promise((resolve) => { const look = () => {
      const items = [...document.querySelectorAll(".action-popover.open .action-popover-item")].map((b) => b.textContent);
      if (!items.length && Date.now() < end) return setTimeout(look, 50);
      resolve(items); }; look(); });`);
  assert.deepEqual(menu, ["Call", "Rename Contact", "About", "Copy LXMF Hash", "Delete Conversation"]);
  await keepScreenshot(ana, "conversation_menu_call.png");
  await ana.session.execute("document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));");

  // A's own reaction is marked as A's, also once the thread is drawn from the backend again.
  const firstId = await ana.session.execute("return lxmfConversation.find((m) => m.content === 'first, seen').id;");
  await ana.session.execute("_sendReactionForMessage(_threadMessageById(arguments[0]), '\\uD83D\\uDC4D');", [firstId]);
  await until("the reaction stored", async () => {
    const thread = await ana.invoke("get_conversation", { hash: bobAddress });
    return thread.messages.some((m) => m.id === firstId && Array.isArray(m.reactions) && m.reactions.length === 1);
  });
  await ana.reload();
  await ana.session.execute("openConversationWith(arguments[0]); switchView('message');", [bobAddress]);
  const pill = await until("A's reaction pill", () =>
    ana.session.execute("const p = document.querySelector('.reaction-pill'); return p && { mine: p.classList.contains('mine'), text: p.textContent };"));
  assert.deepEqual(pill, { mine: true, text: "\uD83D\uDC4D" });
  await keepScreenshot(ana, "reaction_mine.png");

  // The contact sheet shows what the Peers view shows.
  await ana.session.execute("switchView('peers');");
  const peersView = await until("B's detail in the Peers view", async () => {
    const seen = await ana.session.execute(`renderPeersList(false);
      const row = document.querySelector('.peers-row[data-hash="' + arguments[0] + '"]');
      if (!row) return null;
      row.click();
      const p = document.getElementById("peers-detail");
      const value = (label) => [...p.querySelectorAll(".peers-detail-row")].find((r) => r.firstChild.textContent === label)?.lastChild.textContent;
      return { first: value("First heard"), iface: value("Interface"), route: value("Route") };`, [bobAddress]);
    return holds(seen, seen && seen.iface && seen.iface !== "\u2014" && /^(Direct|\d+ hops?)$/.test(seen.route));
  });
  const buttons = await ana.session.execute(BOXES, ["#peers-detail .peers-action-message", "#peers-detail .peers-action-block"]);
  assert.equal(buttons.overlap, false);
  assert.ok(buttons.b[0] - buttons.a[2] >= 4 || buttons.b[1] - buttons.a[3] >= 4, `the buttons touch: ${JSON.stringify(buttons)}`);
  assert.equal(await ana.session.execute("return document.querySelectorAll('.ptr-indicator').length;"), 0, "no pull-to-refresh arrow on the desktop");
  await keepScreenshot(ana, "peers_detail.png");
  await ana.session.execute("showContactDetailSheet(arguments[0]);", [bobAddress]);
  const sheet = await ana.session.execute(`const fields = {};
    document.querySelectorAll("#contact-detail-sheet .cd-field").forEach((f) => { fields[f.firstChild.textContent] = f.lastChild.textContent; });
    return { first: fields["First heard"], iface: fields["Interface"], route: fields["Route"] };`);
  assert.deepEqual(sheet, peersView);
  await keepScreenshot(ana, "contact_sheet_matches_peers.png");
  // A visible close control, and Escape closes the sheet.
  assert.deepEqual(await ana.session.execute(`const b = document.querySelector("#contact-detail-sheet .cd-close-btn");
    return b ? [b.getAttribute("aria-label"), b.getClientRects().length > 0 && getComputedStyle(b).visibility === "visible"] : null;`), ["Close", true]);
  await ana.session.type("#contact-detail-sheet .cd-close-btn", "\uE00C");
  await until("Escape to close the sheet", () => ana.session.execute("return !document.querySelector('#contact-detail-sheet.open');"));
  await ana.session.execute("showContactDetailSheet(arguments[0]);", [bobAddress]);
  await until("the sheet again", () => ana.session.execute("return !!document.querySelector('#contact-detail-sheet.open');"));
  await ana.session.click("#contact-detail-sheet .cd-close-btn");
  await until("the close control to close it", () => ana.session.execute("return !document.getElementById('contact-detail-sheet');"));

  // Renaming says so; block and unblock keep the contact and its saved name.
  await ana.session.execute("switchView('message'); openConversationWith(arguments[0]);", [bobAddress]);
  await ana.session.execute("_renameConversationContact(arguments[0], true, 'Bob');", [bobAddress]);
  await until("the rename prompt", () => ana.session.execute(ANSWER_PROMPT, ["Bobby"]));
  const renamed = await until("the rename toast", async () => holds(await ana.session.execute(TOASTS), (await ana.session.execute(TOASTS)).some((t) => t.startsWith("Contact renamed"))));
  assert.ok(!renamed.some((t) => t.startsWith("Contact added")), JSON.stringify(renamed));
  await keepScreenshot(ana, "rename_says_renamed.png");
  const contactNames = async () => (await ana.invoke("api_contacts")).map((c) => c.display_name);
  assert.deepEqual(await contactNames(), ["Bobby"]);
  await ana.invoke("block_contact", { args: { hash: bobAddress, escalate_to_blackhole: false } });
  await until("B hidden from A's contacts while blocked", async () => (await contactNames()).length === 0);
  await until("the block toast, in the word used everywhere", async () => (await ana.session.execute(TOASTS)).includes("Contact blocked"));
  await ana.session.execute("switchView('contacts'); renderStandaloneContactList();");
  // The empty list says that a blocked contact is what is missing, and leads to it.
  const blockedHint = await until("the blocked contact's hint", () =>
    ana.session.execute("const h = document.querySelector('#contacts-standalone-list .conv-empty-hint'); return h && h.querySelector('.contacts-blocked-link') ? h.textContent : null;"));
  assert.equal(blockedHint, "1 blocked contact is hidden \u2014 Show blocked");
  await keepScreenshot(ana, "blocked_contact_hidden.png");
  await ana.invoke("unblock_contact", { args: { hash: bobAddress } });
  assert.deepEqual(await contactNames(), ["Bobby"]);
  const listed = await until("B back in A's contacts list by its saved name", () =>
    ana.session.execute("renderStandaloneContactList(); return document.getElementById('contacts-standalone-list').textContent.includes('Bobby');"));
  assert.equal(listed, true);
  await keepScreenshot(ana, "unblocked_contact_kept.png");

  // A backend error reads as a sentence; its own text is kept for diagnostics.
  // (the voice service reports answering with no call as "no active call"; the page's Answer
  // says so, while the same word in a call's own error event means the call has ended)
  await ana.session.execute(`return _voiceAnswer().then(() => true);`);
  const voiceToasts = await until("the voice error's toast", async () => {
    const toasts = await ana.session.execute(TOASTS);
    return holds(toasts, toasts.includes("The call has already ended"));
  });
  assert.ok(!voiceToasts.some((t) => /no active call/.test(t)), JSON.stringify(voiceToasts));
  await keepScreenshot(ana, "error_text_call_ended.png");
  // Hanging up a call the other side already ended is no failure: nothing to say.
  await ana.session.execute("document.getElementById('toast-container').replaceChildren(); return _voiceHangup();");
  assert.deepEqual(await ana.session.execute(TOASTS), []);
  // Bluetooth Peer's "+" on a computer without Bluetooth: the sentence, not the manager's text.
  await ana.session.execute("document.getElementById('toast-container').replaceChildren(); switchView('network'); toggleBlePeer();");
  const bleToasts = await until("the Bluetooth Peer toast", async () => {
    const toasts = await ana.session.execute(TOASTS);
    return toasts.length ? toasts : null;
  });
  assert.deepEqual(bleToasts, ["Bluetooth isn\u2019t available on this computer"]);
  await keepScreenshot(ana, "error_text_bluetooth_peer.png");

  // A name with a right-to-left override keeps the star outside it.
  await ana.invoke("remove_contact", { hash: bobAddress });
  await announceUntilHeard(bob, "\u202EboB", ana, bobAddress);
  await ana.session.execute("switchView('peers');");
  const star = await until("B's row with its star", () =>
    ana.session.execute(`renderPeersList(false);
      const row = document.querySelector('.peers-row[data-hash="' + arguments[0] + '"]');
      const text = row && row.querySelector(".corvanta-name-text"); const badge = row && row.querySelector(".corvanta-name-badge");
      if (!text || !badge) return null;
      return { isolate: getComputedStyle(text).unicodeBidi, after: badge.getBoundingClientRect().left >= text.getBoundingClientRect().right - 0.5 };`, [bobAddress]));
  assert.deepEqual(star, { isolate: "isolate", after: true });
  await keepScreenshot(ana, "rtl_name_star_outside.png");

  // A call in Messages shows once, in the strip above the conversation, with no band pushing the
  // conversation list down; elsewhere in the floating bar, which leaves the view's buttons free.
  // The New game sheet's close is on its title line.
  await ana.session.execute(`switchView('message'); _closeConversation();
    lxstVoiceState.active = { link_id: null, remote_identity: null, remote_lxmf_destination: arguments[0], requested_hash: arguments[0], role: "outgoing", status: "calling" };
    renderVoiceUi();`, [bobAddress]);
  const inMessages = await ana.session.execute(`const shown = (id) => { const e = document.getElementById(id); return !!e && !e.hidden && e.getClientRects().length > 0; };
    return { strip: shown("lxst-call-strip"), bar: shown("lxst-call-global"), band: getComputedStyle(document.getElementById("main-content")).paddingTop,
      listTop: Math.round(document.getElementById("lxmf-conversations-list").getBoundingClientRect().top - document.getElementById("main-content").getBoundingClientRect().top) };`);
  assert.deepEqual([inMessages.strip, inMessages.bar, inMessages.band], [true, false, "0px"], JSON.stringify(inMessages));
  await keepScreenshot(ana, "call_strip_messages.png");
  await ana.session.execute("switchView('dashboard');");
  const callBar = await ana.session.execute(BOXES, ["#lxst-call-global:not([hidden])", "#dashboard-new-message-btn"]);
  await keepScreenshot(ana, "call_bar_home.png");
  await ana.session.execute("lxstVoiceState.active = null; renderVoiceUi();");
  assert.equal(callBar.overlap, false, JSON.stringify(callBar));
  await ana.session.execute("switchView('games'); document.getElementById('games-fab-btn').click();");
  const gameSheet = await until("the New game sheet", () => ana.session.execute(BOXES, ["#games-new-sheet .bottom-sheet-title", "#games-new-sheet .sheet-close-btn"]));
  assert.ok(gameSheet.b[1] < gameSheet.a[3], `the close button is below the title: ${JSON.stringify(gameSheet)}`);
  await keepScreenshot(ana, "new_game_sheet_close.png");
  await ana.session.execute("document.querySelector('#games-new-sheet .sheet-close-btn').click();");

  // Settings: check boxes and radios in the page's look, the reset groups as buttons, and the
  // inbox preference's description under its label.
  await ana.session.execute("switchView('settings'); document.querySelector('.settings-nav-item[data-panel=\"panel-settings-system\"]').click();");
  const looks = await ana.session.execute(`const radio = document.querySelector('#panel-settings-system input[type="radio"]');
    const reset = document.querySelector(".settings-reset-header");
    reset.scrollIntoView();
    return { radio: radio && getComputedStyle(radio).appearance, border: reset && getComputedStyle(reset).borderTopStyle };`);
  assert.deepEqual(looks, { radio: "none", border: "solid" });
  await keepScreenshot(ana, "settings_system_reset.png");
  // The Window Decorations choices stay on one line.
  const radioTops = await ana.session.execute(`const group = document.querySelector('input[name="settings-window-decorations"]').closest(".settings-radios");
    group.scrollIntoView();
    return [...group.querySelectorAll("label")].map((l) => Math.round(l.getBoundingClientRect().top));`);
  assert.equal(new Set(radioTops).size, 1, JSON.stringify(radioTops));
  await keepScreenshot(ana, "settings_system_radios.png");
  await ana.session.execute("document.querySelector('.settings-nav-item[data-panel=\"panel-settings-offline-inbox\"]').click();");
  const favor = await until("the inbox preference", () =>
    ana.session.execute(`const box = document.getElementById("prop-favor-static-toggle");
      const label = document.querySelector(".relay-favor-label"); const desc = document.querySelector(".relay-favor-desc");
      if (!box || !label || !desc) return null;
      box.scrollIntoView();
      return { box: getComputedStyle(box).appearance, below: desc.getBoundingClientRect().top >= label.getBoundingClientRect().bottom - 0.5 };`));
  assert.deepEqual(favor, { box: "none", below: true });
  await keepScreenshot(ana, "settings_inbox_favor.png");

  // A peer the backend can only name by its hash is shown with the page's own short form.
  const unnamed = "031227" + "ab".repeat(10) + "5890e3";
  const shortName = await ana.session.execute(`switchView('message');
    _renderConversationsFromCache([{ hash: arguments[0], display_name: "031227..5890e3", last_message: "hello", timestamp: Date.now() / 1000, unread: 1 }].concat(lxmfConversations));
    return document.querySelector('.conv-row[data-hash="' + arguments[0] + '"] .conv-name').textContent;`, [unnamed]);
  assert.equal(shortName, "031227ab\u202690e3");
  await keepScreenshot(ana, "unnamed_peer_short_hash.png");
  await ana.session.execute("_renderConversationsFromCache(lxmfConversations);");

  // A name of 32 letters ends in an ellipsis at the sidebar's edge; the avatar keeps its size.
  const sidebar = `const name = document.getElementById("sidebar-identity-name"); const icon = document.getElementById("sidebar-identity-icon");
    return { text: name.textContent, clipped: name.scrollWidth > name.clientWidth, ellipsis: getComputedStyle(name).textOverflow, icon: icon.getBoundingClientRect().width };`;
  const beforeLong = await ana.session.execute(sidebar);
  const longName = "Abcdefghijklmnopqrstuvwxyzabcdef";
  await ana.invoke("api_set_display_name", { args: { display_name: longName } });
  await ana.session.execute("loadIdentities();");
  const longShown = await until("the long name in the sidebar", async () => {
    const seen = await ana.session.execute(sidebar);
    return seen.text === longName ? seen : null;
  });
  assert.deepEqual(longShown, { text: longName, clipped: true, ellipsis: "ellipsis", icon: beforeLong.icon });
  await keepScreenshot(ana, "sidebar_long_name.png");

  // A new identity has no connections: the switch says so and leads to the Network view's
  // connections, though Activity was the tab last open. (Here every identity reads the test's
  // one configuration folder, so A's interface goes first.)
  await ana.session.execute(`switchView('network'); document.querySelector('.network-subtab[data-subtab="activity"]').click();`);
  await ana.invoke("remove_tcp_connection", { name: "Loopback" });
  const made = await ana.invoke("api_create_identity", { args: { nickname: "Second" } });
  await ana.session.execute("switchView('identity'); switchToIdentity(arguments[0]);", [made.hash]);
  const told = await until("the notice about connections", () =>
    ana.session.execute(`const t = [...document.querySelectorAll(".bottom-sheet-title")].find((e) => e.textContent === "No connections yet");
      const sheet = t && t.closest(".bottom-sheet");
      return sheet && { message: sheet.querySelector(".cv-dialog-message").textContent, confirm: sheet.querySelector(".cv-dialog-confirm").textContent };`), 60000);
  assert.equal(told.confirm, "Open Network");
  assert.match(told.message, /no network connections/);
  await keepScreenshot(ana, "new_identity_no_connections.png");
  await ana.session.execute(`[...document.querySelectorAll(".cv-dialog-confirm")].find((b) => b.textContent === "Open Network").click();`);
  const onTab = await until("the Network view", () => ana.session.execute(`return currentView === 'network' && document.getElementById("network-connections").getClientRects().length > 0
    ? document.querySelector(".network-subtab.active").dataset.subtab : null;`));
  assert.equal(onTab, "connections");
  await keepScreenshot(ana, "new_identity_network_view.png");
});
