// A person's first hour through real programs: the route a peer's row shows is the route its
// open detail and its contact sheet show, after the peer's program starts again over a hub.
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, test } from "node:test";

import { announceUntilHeard, keepScreenshot, startHub, startInstance, until } from "./instances.mjs";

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
        via: peer.in_path ? formatVia(peer.via) : "\u2014", text: peerInterfaceText(peer.iface) },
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
  assert.equal(seen.sheet[0], cache.route, JSON.stringify(seen));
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
    return peer && peer.in_path && document.querySelector('.peers-row[data-hash="' + arguments[0] + '"]');`, [bobAddress]));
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
    return peer && peer.in_path && peer.iface !== arguments[1];`, [bobAddress, before.cache.iface]));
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
