// A person's first hour through real programs: the route a peer's row shows is the route its
// open detail and its contact sheet show, after the peer's program starts again over a hub.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, test } from "node:test";

import { announceUntilHeard, holds, keepScreenshot, startHub, startInstance, startPair, until } from "./instances.mjs";

const cleanups = [];
after(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup();
});

// What the peer's row, its open Peers detail and its open contact sheet say of its route, beside
// what the peers cache knows, read in one go once no draw of the list is pending (a statistics
// update draws in the next frame). With `arguments[1]`, switches to Peers first, which draws its
// list in the next frame.
const ROUTE_VIEWS = `const [hash, first] = arguments;
  if (first) switchView("peers");
  const rows = (selector) => {
    const found = {};
    document.querySelectorAll(selector).forEach((r) => { found[r.firstChild.textContent] = r.lastChild.textContent; });
    return found;
  };
  const read = () => {
    const detail = rows("#peers-detail .peers-detail-row"), sheet = rows("#contact-detail-sheet .cd-field");
    const peer = PeersCache.enriched().find((p) => p.hash === hash);
    return {
      row: document.querySelector('.peers-row[data-hash="' + hash + '"] .peers-iface-badge')?.textContent ?? null,
      detail: [detail.Route, detail.Via, detail.Interface],
      sheet: [sheet.Route, sheet.Via, sheet.Interface],
      cache: { badge: peer.iface_is_live ? shortInterfaceLabel(peer.iface) : null, route: peer.route_label, iface: peer.iface,
        via: peer.in_path ? formatVia(peer.via) : "\u2014", text: peerInterfaceText(peer.iface), message: peer.message_route_label },
    };
  };
  return new Promise((resolve) => {
    const look = () => (_peersViewState.frame === null ? resolve(read()) : requestAnimationFrame(look));
    requestAnimationFrame(look);
  });`;

function agree(seen) {
  const { cache } = seen;
  assert.equal(seen.row, cache.badge, JSON.stringify(seen));
  assert.deepEqual(seen.detail, [cache.route, cache.via, cache.text], JSON.stringify(seen));
  // The contact sheet is about messages: its route is the message route.
  assert.equal(seen.sheet[0], cache.message, JSON.stringify(seen));
  assert.equal(seen.sheet[2], cache.text, JSON.stringify(seen));
  // One "via": the label says it, the value is the next hop.
  for (const value of [seen.detail[1], seen.sheet[1]]) assert.doesNotMatch(value, /^via /, JSON.stringify(seen));
}

test("a peer's row, detail and contact sheet show one route while the peer starts again over a hub", async () => {
  const hubPort = await startHub(cleanups);
  // A hosts B first; B then starts again as a client of a hub that A has joined meanwhile.
  const ana = await startInstance();
  cleanups.push(() => ana.stop());
  const bob = await startInstance({ connectTo: ana.port });
  cleanups.push(() => bob.stop());
  await ana.setUp("Ana");
  await bob.setUp("Bob");
  const bobAddress = (await bob.invoke("api_identity")).lxmf_destination;
  await until("A's server to be up", () => ana.session.execute("return _anyInterfaceOnline === true;"));
  await ana.session.execute("switchView('peers');");
  await announceUntilHeard(bob, "Bob", ana, bobAddress);
  await until("B's row with a route", () => ana.session.execute(`_peersViewState.collapsed = {}; renderPeersList(false);
    const peer = PeersCache.enriched().find((p) => p.hash === arguments[0]);
    // B's voice announce can bring its path first: wait for its messaging route.
    return peer && peer.in_path && peer.route_service === "lxmf.delivery" && document.querySelector('.peers-row[data-hash="' + arguments[0] + '"]');`, [bobAddress]));
  await ana.session.execute(`document.querySelector('.peers-row[data-hash="' + arguments[0] + '"]').click(); showContactDetailSheet(arguments[0]);`, [bobAddress]);
  const before = await ana.session.execute(ROUTE_VIEWS, [bobAddress]);
  agree(before);

  // A person looks at Messages meanwhile; B's program ends and starts again, now through the hub.
  await ana.session.execute("switchView('message');");
  await bob.halt();
  await ana.invoke("add_tcp_connection", { args: { host: "127.0.0.1", port: hubPort } });
  writeFileSync(join(bob.env.CORVANTA_RNS_CONFIG_DIR, "config"),
    `[reticulum]\nshare_instance = No\n\n[interfaces]\n[[Hub]]\ntype = TCPClientInterface\ntarget_host = 127.0.0.1\ntarget_port = ${hubPort}\n`);
  await bob.resume();
  await announceUntilHeard(bob, "Bob again", ana, bobAddress);
  await until("B's route through the hub", () => ana.session.execute(`const peer = PeersCache.enriched().find((p) => p.hash === arguments[0]);
    return peer && peer.in_path && peer.route_service === "lxmf.delivery" && peer.iface !== arguments[1];`, [bobAddress, before.cache.iface]));
  // The sheet over Messages already shows the new route, and back on Peers the row and the
  // detail show it from their first draw.
  const back = await ana.session.execute(ROUTE_VIEWS, [bobAddress, true]);
  agree(back);
  await keepScreenshot(ana, "first_hour_peer_after_restart.png");
  // At every update after: sampled over a few statistics periods.
  for (let i = 0; i < 12; i++) {
    agree(await ana.session.execute(ROUTE_VIEWS, [bobAddress]));
    await new Promise((r) => setTimeout(r, 500));
  }
});

// The Offline Inbox's line in the panel `id`, and its button, once the first statistics came.
const INBOX_LINE = `const host = document.getElementById(arguments[0]);
  if (typeof _anyInterfaceOnline !== "boolean" || !host) return null;
  const hint = host.querySelector(".relay-hint");
  return { line: hint ? hint.textContent : null, button: host.querySelector(".relay-open-network")?.textContent ?? null };`;

const NOTHING_CONNECTED = "Nothing is connected, so no Offline Inbox can be found; one is found once this program has a connection.";

test("with nothing but this computer's shared instance, the Offline Inbox says nothing is connected and leads to Network", async () => {
  // The default configuration: the first program is this computer's shared instance, a second one its client.
  const shared = `share_instance = Yes\ninstance_name = e2e-first-hour-${process.pid}`;
  const ana = await startInstance({ reticulum: shared, interfaces: "" });
  cleanups.push(() => ana.stop());
  await ana.setUp("Ana");
  const cleo = await startInstance({ reticulum: shared, interfaces: "" });
  cleanups.push(() => cleo.stop());
  await cleo.setUp("Cleo");
  await ana.session.execute("switchView('settings');");
  assert.deepEqual(await until("A's Offline Inbox line", () => ana.session.execute(INBOX_LINE, ["settings-propagation-status"])), { line: NOTHING_CONNECTED, button: "Open Network" });
  await keepScreenshot(ana, "first_hour_inbox_nothing_connected.png");
  // C cannot see whether A has a connection, and says so instead of looking.
  await cleo.session.execute("switchView('settings');");
  assert.deepEqual(await until("C's Offline Inbox line", () => cleo.session.execute(INBOX_LINE, ["settings-propagation-status"])), {
    line: "This program reaches the network through another Corvanta program on this computer. An Offline Inbox is found once that program has a connection.",
    button: "Open Network",
  });
  await ana.session.execute(`document.querySelector("#settings-propagation-status .relay-open-network").click();`);
  await until("the Network view", () => ana.session.execute("return currentView === 'network';"));
  // In the Network view the connections are above the line: no button.
  assert.deepEqual(await until("the line in Network", () => ana.session.execute(INBOX_LINE, ["net-propagation-status"])), { line: NOTHING_CONNECTED, button: null });

  // Once A joins a hub, A looks.
  const hubPort = await startHub(cleanups);
  await ana.invoke("add_tcp_connection", { args: { host: "127.0.0.1", port: hubPort } });
  await ana.session.execute("switchView('settings');");
  await until("A's Offline Inbox to look", async () => {
    const inbox = await ana.session.execute(INBOX_LINE, ["settings-propagation-status"]);
    return holds(inbox, inbox && /^Looking for/.test(inbox.line) && inbox.button === null);
  });
});

test("the Activity feed names the saved contact a message came from, from the runtime's own event", async () => {
  const { ana, bob, anaAddress } = await startPair(cleanups);
  const card = await bob.invoke("api_contact_card");
  await ana.invoke("import_contact_card", { payload: card.payload });
  await bob.invoke("add_contact", { args: { hash: anaAddress, display_name: "bobby tables" } });
  // B switches its feed on in the Network view's Activity tab.
  await bob.session.execute(`switchView('network');`);
  await until("the Activity tab", () => bob.session.execute(`const tab = document.querySelector('.network-subtab[data-subtab="activity"]');
    if (!tab) return false; tab.click(); document.getElementById("activity-gate-btn").click(); return true;`));
  await until("B's feed to listen", () => bob.session.execute(`return document.getElementById("activity-feed").hidden === false;`));

  await ana.invoke("send_lxmf_message", { args: { dest_hash: (await bob.invoke("api_identity")).lxmf_destination, content: "hi Bob", delivery_method: "direct" } });
  const entry = await until("the message's entry in B's feed", async () => {
    const rows = await bob.session.execute(`return [...document.querySelectorAll("#activity-feed .activity-entry")].map((e) => ({
      message: e.querySelector(".activity-message").textContent, detail: e.querySelector(".activity-detail")?.textContent ?? null }));`);
    return rows.find((r) => r.message.startsWith("Message received from"));
  });
  assert.match(entry.message, /^Message received from bobby tables \(\w+\)$/);
  assert.equal(entry.detail, anaAddress);
  await keepScreenshot(bob, "first_hour_feed_names_contact.png");
});

// The conversation open in the message view.
const OPEN_CONVERSATION = `return typeof lxmfActiveContact === "string" && lxmfActiveContact ? lxmfActiveContact : null;`;

// Home → New Message → + → New, with `arguments[0]` typed into the prompt; the prompt's sentence.
const NEW_CONVERSATION = `const typed = arguments[0];
  switchView("dashboard");
  document.getElementById("dashboard-new-message-btn").click();
  const compose = document.getElementById("lxmf-send-message-btn");
  const end = Date.now() + 10000;
  const wait = async (find) => {
    for (;;) {
      const found = find();
      if (found || Date.now() > end) return found;
      await new Promise((r) => setTimeout(r, 50));
    }
  };
  await wait(() => compose.getClientRects().length);
  compose.click();
  const item = await wait(() => [...document.querySelectorAll(".action-popover.open .action-popover-item")].find((b) => b.textContent === "New"));
  item.click();
  // A dialog that closed a moment ago may still be fading out.
  const dialog = await wait(() => [...document.querySelectorAll(".cv-dialog.open")].find((d) => d.textContent.includes("New Conversation")));
  const message = dialog.querySelector(".cv-dialog-message").textContent;
  dialog.querySelector(".cv-dialog-input").value = typed;
  dialog.querySelector(".cv-dialog-confirm").click();
  return message;`;

test("a pasted identity hash opens the conversation with its address; a hash never met is asked about in a sentence", async () => {
  const { ana, bob, bobAddress } = await startPair(cleanups);
  const bobIdentity = (await bob.invoke("api_identity")).hash;
  await announceUntilHeard(bob, "Bob", ana, bobAddress);

  // B's identity hash, read off B's Identity view, in capitals and with a blank around it.
  const prompt = await ana.session.execute(NEW_CONVERSATION, [` ${bobIdentity.toUpperCase()} `]);
  assert.equal(prompt, "Enter their LXMF Address or Identity Hash:");
  await until("B's conversation to open", async () => {
    const open = await ana.session.execute(OPEN_CONVERSATION);
    return holds(open, open === bobAddress);
  });
  // B's address itself opens the same conversation.
  await ana.session.execute(NEW_CONVERSATION, [bobAddress]);
  await until("the same conversation", async () => (await ana.session.execute(OPEN_CONVERSATION)) === bobAddress);

  // A hash this computer never met: the window asks which of the two it is.
  const stranger = "0123456789abcdef0123456789abcdef";
  await ana.session.execute(NEW_CONVERSATION, [stranger]);
  const question = await until("the question", () => ana.session.execute(`const dialog = [...document.querySelectorAll(".cv-dialog.open")].pop();
    const choices = dialog ? [...dialog.querySelectorAll(".cv-dialog-choice-label")].map((c) => c.textContent) : [];
    return choices.length ? { message: dialog.querySelector(".cv-dialog-message").textContent, choices } : null;`));
  assert.deepEqual(question, {
    message: "This computer has not met 01234567\u2026cdef yet, so it cannot tell which of the two it is. Is it their LXMF Address or their Identity Hash? Their Identity view shows both.",
    choices: ["LXMF Address", "Identity Hash"],
  });
  await keepScreenshot(ana, "first_hour_which_hash.png");
  await ana.session.execute(`[...document.querySelectorAll(".cv-dialog-choice")].find((c) => c.textContent.startsWith("Identity Hash")).click();`);
  // Oracle: the first 16 bytes of SHA-256 over the first 10 of SHA-256("lxmf.delivery") and the identity hash.
  const nameHash = createHash("sha256").update("lxmf.delivery").digest().subarray(0, 10);
  const strangerAddress = createHash("sha256").update(Buffer.concat([nameHash, Buffer.from(stranger, "hex")])).digest("hex").slice(0, 32);
  assert.equal(await until("the stranger's conversation", async () => {
    const open = await ana.session.execute(OPEN_CONVERSATION);
    return open !== bobAddress ? open : null;
  }), strangerAddress);

  // Home's Add Contact takes B's identity hash too, and saves B under the address.
  await ana.session.execute(`switchView("dashboard"); document.getElementById("dashboard-contacts-add-btn").click();`);
  const label = await until("the Add Contact dialog", () => ana.session.execute(`const dialog = [...document.querySelectorAll(".cv-dialog.open")].pop();
    const labels = dialog ? [...dialog.querySelectorAll(".cv-dialog-field-label")].map((l) => l.textContent) : [];
    if (labels.length < 2) return null;
    const [name, hash] = dialog.querySelectorAll("input");
    name.value = "Bob"; hash.value = arguments[0]; dialog.querySelector(".cv-dialog-confirm").click();
    return labels[1];`, [bobIdentity]));
  assert.equal(label, "LXMF Address or Identity Hash");
  const saved = await until("B saved", async () => (await ana.invoke("api_contacts")).find((c) => c.display_name === "Bob"));
  assert.equal(saved.hash ?? saved.dest_hash, bobAddress);
});
