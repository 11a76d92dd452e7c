// Two real programs over loopback TCP: B hosts, A connects. Once A's client is up, B names itself
// (which announces it), and A's Peers view lists B under that name with a route from the path
// table, and the star beside its name said in words; B's program starts again and its route still
// reads as a person understands it. A third program, C, on A's shared instance: A names the way to
// C in words, and C lists a hub it adds as kept, not in use. Screenshots go beside the output.
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, test } from "node:test";

import { announceUntilHeard, keepScreenshot, startInstance, until } from "./instances.mjs";

const cleanups = [];
after(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup();
});

// The peer detail's rows by label.
const DETAIL = `const p = document.getElementById("peers-detail");
  const rows = {};
  p.querySelectorAll(".peers-detail-row").forEach((r) => { rows[r.firstChild.textContent] = r.lastChild.textContent; });
  return rows;`;

// Opens the detail of the peer `arguments[0]` in the Peers view; its rows once they show.
const OPEN_DETAIL = `_peersViewState.collapsed = {};
  renderPeersList(false);
  const row = document.querySelector('.peers-row[data-hash="' + arguments[0] + '"]');
  if (!row) return null;
  row.click();
  ${DETAIL}`;

test("A's peers view lists B by its announced name with a route", async () => {
  // A is the shared instance of this computer for a third program, C.
  const shared = `share_instance = Yes\ninstance_name = e2e-peers-${process.pid}`;
  const bob = await startInstance();
  cleanups.push(() => bob.stop());
  const ana = await startInstance({ connectTo: bob.port, reticulum: shared });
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
  const panel = await until("the detail panel", async () => {
    const rows = await ana.session.execute(DETAIL);
    return rows.Route ? rows : null;
  });
  assert.match(panel.Route, /^(Direct|\d+ hops?)$/);
  // The route says the hops: no second line for them.
  assert.equal(panel.Hops, undefined);
  assert.equal(panel.Saved, "No");
  // The star beside B's name is said in words.
  assert.equal(panel["\u2605"], "Uses Corvanta: calls and games work");
  assert.notEqual(panel.Interface, "\u2014");

  const shot = await ana.session.screenshot();
  const file = join(process.env.CORVANTA_SCREENSHOT_DIR || tmpdir(), "peers_view_lists_b.png");
  writeFileSync(file, Buffer.from(shot, "base64"));
  assert.deepEqual(await ana.session.execute("return typeof __hostile;"), "undefined");

  // Right after B's program starts again, B is heard at once; its route reads as a route or as
  // what a send does, never as a fault.
  await bob.restart();
  await announceUntilHeard(bob, "Bob again", ana, bobAddress);
  const again = await until("B's detail after its restart", async () => {
    const rows = await ana.session.execute(OPEN_DETAIL, [bobAddress]);
    return rows && rows.Route ? rows : null;
  });
  assert.match(again.Route, /^(Direct|\d+ hops?|Found when you send a message)$/);
  await keepScreenshot(ana, "peers_b_after_restart.png");

  // C, a second program on A's computer, reaches the network through A: A names the way to C
  // in words, and C lists the hub it adds as kept, beside the line that says why.
  const cleo = await startInstance({ reticulum: shared, interfaces: "" });
  cleanups.push(() => cleo.stop());
  await cleo.setUp("Cleo");
  const cleoAddress = (await cleo.invoke("api_identity")).lxmf_destination;
  await announceUntilHeard(cleo, "Cleo", ana, cleoAddress);
  const viaA = await until("C's detail on A", async () => {
    const rows = await ana.session.execute(OPEN_DETAIL, [cleoAddress]);
    return rows && rows.Interface && rows.Interface !== "\u2014" ? rows : null;
  });
  assert.match(viaA.Interface, /^Another program on this computer/);
  // The long value wraps in its own column beside its label; section titles read as headings.
  const layout = await ana.session.execute(`const row = [...document.querySelectorAll("#peers-detail .peers-detail-row")].find((r) => r.firstChild.textContent === "Interface");
    const [l, v] = [row.firstChild.getBoundingClientRect(), row.lastChild.getBoundingClientRect()];
    return { beside: v.left >= l.right && Math.abs(v.top - l.top) < 2, title: getComputedStyle(document.querySelector("#peers-detail .peers-detail-title")).textTransform };`);
  assert.deepEqual(layout, { beside: true, title: "uppercase" });
  await keepScreenshot(ana, "peers_c_on_this_computer.png");

  await cleo.session.execute("switchView('network');");
  await cleo.session.execute(`document.getElementById("conn-toggle-tcp").click();
    document.querySelector('#connect-tabs [data-tab="custom"]').click();
    document.getElementById("connect-host").value = "127.0.0.1";
    document.getElementById("connect-port").value = String(arguments[0]);
    document.getElementById("connect-submit").click();`, [bob.port]);
  const kept = await until("C's hub listed as kept", () =>
    cleo.session.execute(`const line = document.getElementById("net-shared-connection");
      const rows = [...document.querySelectorAll("#conn-body-tcp .conn-iface-row")].map((row) => ({
        name: row.querySelector(".conn-iface-name").textContent, pill: row.querySelector(".conn-iface-pill")?.textContent ?? null }));
      return rows.length && !line.hidden ? { line: line.textContent, rows, count: document.getElementById("conn-count-tcp").textContent } : null;`));
  assert.deepEqual(kept.rows, [{ name: `127.0.0.1:${bob.port}`, pill: "Kept" }]);
  assert.equal(kept.count, "1");
  assert.match(kept.line, /uses the network connection of another Corvanta program/);
  // "Kept" is explained where it can be read, not only on hover.
  assert.match(kept.line, /Connections marked Kept are not in use now; they are used when this program runs on its own\.$/);
  await keepScreenshot(cleo, "network_c_kept_hub.png");
});
