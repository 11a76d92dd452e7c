// Two real programs over loopback TCP: B hosts, A connects. Once A's client is up, B names itself
// (which announces it), and A's Peers view lists B under that name with a route from the path
// table, not "No current path". A screenshot of A's view is kept beside the test's output.
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, test } from "node:test";

import { startInstance, until } from "./instances.mjs";

const cleanups = [];
after(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup();
});

test("A's peers view lists B by its announced name with a route", async () => {
  const bob = await startInstance();
  cleanups.push(() => bob.stop());
  const ana = await startInstance({ connectTo: bob.port });
  cleanups.push(() => ana.stop());
  await bob.setUp("Bob first");
  await ana.setUp("Ana");
  const bobAddress = (await bob.invoke("api_identity")).lxmf_destination;

  await until("A's client to be connected", () => ana.session.execute("return _anyInterfaceOnline === true;"));
  await ana.session.execute("switchView('peers');");
  // B's side of the connection may come up after A's: B announces again until A has heard it.
  await until("A to hear B's announce", async () => {
    await bob.invoke("api_set_display_name", { args: { display_name: "Bob" } });
    const heard = () => ana.session.execute("const p = PeersCache.get(arguments[0]); return !!p && p.display_name === 'Bob';", [bobAddress]);
    const end = Date.now() + 5000;
    while (Date.now() < end) {
      if (await heard()) return true;
      await new Promise((r) => setTimeout(r, 200));
    }
    return false;
  });
  const row = await until("B in A's peers list", () =>
    ana.session.execute(`const peer = PeersCache.enriched().find((p) => p.hash === arguments[0]);
      // B's voice announce can bring its path first: wait for its messaging route.
      if (!peer || peer.display_name !== "Bob" || !peer.in_path || peer.route_service !== "lxmf.delivery") return null;
      _peersViewState.collapsed.online = false;
      renderPeersList(false);
      const row = document.querySelector('.peers-row[data-hash="' + arguments[0] + '"]');
      return row ? { name: row.querySelector(".corvanta-name-text, .peers-row-name").textContent } : null;`, [bobAddress]));
  assert.match(row.name, /^Bob/);

  await ana.session.execute(`document.querySelector('.peers-row[data-hash="' + arguments[0] + '"]').click();`, [bobAddress]);
  const panel = await until("the detail panel", () =>
    ana.session.execute(`const p = document.getElementById("peers-detail");
      const value = (label) => [...p.querySelectorAll(".peers-detail-row")].find((r) => r.firstChild.textContent === label)?.lastChild.textContent;
      return value("Route") ? { route: value("Route"), hops: value("Hops"), iface: value("Interface"), saved: value("Saved") } : null;`));
  assert.notEqual(panel.route, "No current path");
  assert.match(panel.route, /^(Direct|\d+ hops?)$/);
  assert.equal(panel.saved, "No");
  assert.notEqual(panel.iface, "\u2014");

  const shot = await ana.session.screenshot();
  const file = join(process.env.CORVANTA_SCREENSHOT_DIR || tmpdir(), "peers_view_lists_b.png");
  writeFileSync(file, Buffer.from(shot, "base64"));
  assert.deepEqual(await ana.session.execute("return typeof __hostile;"), "undefined");
});
