// Two real programs over loopback TCP, driven through A's Network view: B hosts a TCP server, A
// starts with no interface. A's connect dialog adds a client to B and shows the progress on its
// button; the row comes up under Internet/TCP and counts traffic both ways once a message went
// between them; Pause (on a subsection edited by hand), Resume, a new name and Remove act on the
// row and on A's configuration, with toasts in words; hosting on B's port says the port is in use;
// the Activity tab's header fits; Home leads to a first connection and then its Add Connection
// lands on the connections, which come before the Offline Inbox.
import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, test } from "node:test";

import { announceUntilHeard, holds, keepScreenshot, startInstance, until } from "./instances.mjs";
import { freePort } from "./webdriver.mjs";

const cleanups = [];
after(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup();
});

const ROWS = `
  return [...document.querySelectorAll("#conn-body-tcp .conn-iface-row")].map((row) => ({
    name: row.querySelector(".conn-iface-name").textContent,
    dot: row.querySelector(".conn-iface-dot").className.replace("conn-iface-dot ", "").replace(" active", ""),
    paused: !!row.querySelector(".conn-iface-pill-paused"),
    tx: row.querySelector(".conn-iface-tx").textContent, rx: row.querySelector(".conn-iface-rx").textContent,
  }));`;

// Opens the row's menu and picks an item; the menu's labels before the pick. The menu opens on
// the next animation frame, which a loaded machine may give late.
const PICK = `
  const [label] = arguments;
  document.querySelector("#conn-body-tcp .conn-iface-row").click();
  const end = Date.now() + 10000;
  return new Promise((resolve) => {
    const look = () => {
      const items = [...document.querySelectorAll(".action-popover.open .action-popover-item")];
      if (!items.length && Date.now() < end) return setTimeout(look, 50);
      const item = items.find((b) => b.textContent === label);
      if (item) item.click();
      resolve(items.map((b) => b.textContent));
    };
    look();
  });`;

// Opens the connect dialog's custom tab, enters 127.0.0.1 and the port given, and connects; the
// button's labels from then on gather in window.__labels.
const CONNECT = `
  document.getElementById("conn-toggle-tcp").click();
  document.querySelector('#connect-tabs [data-tab="custom"]').click();
  document.getElementById("connect-host").value = "127.0.0.1";
  document.getElementById("connect-port").value = String(arguments[0]);
  const button = document.getElementById("connect-submit");
  window.__labels = [];
  new MutationObserver(() => window.__labels.push(button.textContent)).observe(button, { childList: true, characterData: true, subtree: true });
  button.click();`;

test("A connects to B through its connect dialog, then pauses, resumes and removes the row", async () => {
  const bob = await startInstance();
  cleanups.push(() => bob.stop());
  const ana = await startInstance();
  cleanups.push(() => ana.stop());
  const configFile = join(ana.env.CORVANTA_RNS_CONFIG_DIR, "config");
  writeFileSync(configFile, "[reticulum]\nshare_instance = No\n\n[interfaces]\n");
  await bob.setUp("Bob");
  await ana.setUp("Ana");

  // Home without a connection says why nothing reaches anyone and leads to adding one.
  const firstHome = await until("Home's first-run hint", () => ana.session.execute(`
    const hint = document.getElementById("dashboard-first-run");
    const shown = !document.body.classList.contains("checking-setup") && !document.body.classList.contains("setup-active");
    return shown && currentView === "dashboard" && hint && !hint.hidden && hint.getClientRects().length ? {
      title: hint.querySelector(".dashboard-first-run-title").textContent,
      primary: [...document.querySelectorAll(".dashboard-action.nr-btn-primary")].map((b) => b.textContent),
      announce: document.querySelector(".dashboard-announce-hint").textContent } : null;`));
  assert.deepEqual(firstHome, {
    title: "No connections yet",
    primary: ["Add Connection"],
    announce: "Announce tells the networks you reach that you are here, so that others can find you and write to you.",
  });
  await keepScreenshot(ana, "network_a_first_home.png");
  // An empty list speaks of a click on a desktop.
  await ana.session.execute("switchView('message');");
  await until("the empty list's hint", async () => {
    const hint = await ana.session.execute(`return document.querySelector("#lxmf-conversations-list .conv-empty-hint")?.textContent ?? null;`);
    return holds(hint, hint === "Click the compose button to start messaging");
  });

  await ana.session.execute("switchView('network');");
  await until("A's sections", () => ana.session.execute("return !!document.getElementById('conn-body-tcp') && document.querySelector('.conn-section-tcp').classList.contains('inactive');"));
  // The connections come first; the Offline Inbox after them, waiting for a connection rather than looking.
  assert.ok(await ana.session.execute(`return !!(document.querySelector(".conn-section-host").compareDocumentPosition(document.getElementById("net-propagation-status")) & Node.DOCUMENT_POSITION_FOLLOWING);`));
  // (Until the first statistics the page does not know that nothing is connected.)
  const inbox = await until("the Offline Inbox's line", async () => {
    const line = await ana.session.execute(`return document.querySelector("#net-propagation-status .relay-hint")?.textContent ?? null;`);
    return holds(line, line === "Nothing is connected, so no Offline Inbox can be found; one is found once this program has a connection.");
  });
  assert.ok(inbox);
  // The connect dialog says what its tags and its access code are.
  const explained = await until("the connect dialog's explanations", () => ana.session.execute(`document.getElementById("conn-toggle-tcp").click();
    const legend = document.getElementById("connect-public-legend"), ifac = document.querySelector("#connect-modal .modal-ifac-hint");
    return legend && ifac && document.getElementById("connect-modal").classList.contains("open") ? [legend.textContent, ifac.textContent] : null;`));
  assert.deepEqual(explained, ["A hub is a computer on the internet that passes messages between everyone connected to it. " +
    "Hubs marked 1, 2 and 3 are OFFICIAL, run by the makers of Corvanta; hubs marked \u25C6 are UNOFFICIAL, run by other people.",
    "An access code for a closed network: only programs given the same network name and passphrase can use the connection. Leave it off unless the hub\u2019s operator gave you one."]);
  await ana.session.execute(CONNECT, [bob.port]);
  let name = `127.0.0.1:${bob.port}`;
  const labels = await until("the dialog to report success", async () => {
    const seen = await ana.session.execute("return window.__labels;");
    return seen.includes("Connected!") ? seen : null;
  });
  // The click's own label, then the steps the backend reported, and "Connected!" once the
  // statistics showed the connection up.
  assert.equal(labels[0], "Connecting...");
  assert.ok(!labels.includes("Added!"), JSON.stringify(labels));
  await until("the dialog to close", () => ana.session.execute("return !document.getElementById('connect-modal').classList.contains('open');"));
  await until("the row up under Internet/TCP", async () => {
    const rows = await ana.session.execute(ROWS);
    return rows.length === 1 && rows[0].name === name && rows[0].dot === "up";
  });

  // A message between them: the row counts bytes both ways.
  const anaAddress = (await ana.invoke("api_identity")).lxmf_destination;
  // A's announce at setup went nowhere: B learns a path to A before it sends.
  await announceUntilHeard(ana, "Ana", bob, anaAddress, 90000);
  await bob.invoke("import_contact_card", { payload: (await ana.invoke("api_contact_card")).payload });
  await bob.invoke("send_lxmf_message", { args: { dest_hash: anaAddress, content: "over the new link", delivery_method: "direct" } });
  await until("the message at A", async () => {
    const conversations = await ana.invoke("api_lxmf_conversations");
    return Array.isArray(conversations) && conversations.length === 1;
  }, 90000);
  const traffic = await until("traffic both ways on the row", async () => {
    const rows = await ana.session.execute(ROWS);
    return rows.length === 1 && rows[0].tx !== "\u2191 0 B" && rows[0].rx !== "\u2193 0 B" ? rows[0] : null;
  });
  assert.equal(traffic.name, name);
  await keepScreenshot(ana, "network_a_connected.png");

  // Pause: the row stays, paused, offering Resume; the configuration keeps it disabled. The
  // subsection was edited by hand to hold both flag keys: the pause sets both, so the node and
  // the page read it alike.
  const header = `[[${name}]]\n`;
  const [head, body] = readFileSync(configFile, "utf8").split(header);
  const flagged = /^\s*enabled = .*$/m.test(body) ? body.replace(/^(\s*)enabled = .*$/m, "$1interface_enabled = yes\n$1enabled = yes") : `    interface_enabled = yes\n    enabled = yes\n${body}`;
  writeFileSync(configFile, head + header + flagged);
  assert.deepEqual(await ana.session.execute(PICK, ["Pause Interface"]), ["Pause Interface", "Edit", "Rename", "Remove"]);
  await until("the paused row", async () => {
    const rows = await ana.session.execute(ROWS);
    return rows.length === 1 && rows[0].paused && rows[0].dot === "paused";
  });
  const paused = await ana.invoke("api_hub_interfaces");
  const entry = paused.tcp_client.find((e) => e.name === name);
  assert.equal(await ana.session.execute("return isInterfaceConfigEnabled(arguments[0]);", [entry]), false);
  const section = readFileSync(configFile, "utf8").split(header)[1].split("[[")[0];
  assert.match(section, /interface_enabled = false\n\s*enabled = false\n/);
  assert.deepEqual(await ana.session.execute(PICK, ["Resume Interface"]), ["Resume Interface", "Edit", "Rename", "Remove"]);
  await until("the row up again", async () => {
    const rows = await ana.session.execute(ROWS);
    return rows.length === 1 && !rows[0].paused && rows[0].dot === "up";
  });

  // A new name through the edit dialog: the toasts say what happened to the connection, with no
  // interface number in them.
  await ana.session.execute(`window.__toastTexts = [];
    new MutationObserver(() => document.querySelectorAll(".toast .toast-message").forEach((t) => window.__toastTexts.push(t.textContent)))
      .observe(document.body, { childList: true, subtree: true, characterData: true });`);
  await ana.session.execute(PICK, ["Edit"]);
  await until("the edit dialog", () => ana.session.execute("return document.getElementById('connect-modal').classList.contains('open') && !document.getElementById('connect-name-row').hidden;"));
  await ana.session.execute(`document.getElementById("connect-name").value = "Bobs hub"; document.getElementById("connect-submit").click();`);
  const renamed = await until("the row under its new name", async () => {
    const rows = await ana.session.execute(ROWS);
    return rows.length === 1 && rows[0].name === "Bobs hub" && rows[0].dot === "up" ? rows : null;
  });
  const saidOnRename = await until("the rename's toast", async () => {
    const toasts = await ana.session.execute("return window.__toastTexts;");
    return toasts.includes("TCP connection saved") ? toasts : null;
  });
  for (const said of saidOnRename) assert.ok(!/#\d|\(#/.test(said), `said ${JSON.stringify(said)}`);
  assert.equal(renamed[0].name, "Bobs hub");
  await keepScreenshot(ana, "network_a_renamed.png");
  name = "Bobs hub";

  // The command refuses an address no server can listen on, in the page's sentence.
  const refused = await ana.call("add_tcp_server", { args: { listen_ip: "999.1.1.1", listen_port: 4999 } });
  assert.deepEqual(refused, { ok: false, error: { code: "bad_request", message: "\u201c999.1.1.1\u201d is not an address this computer can listen on: " +
    "write four numbers from 0 to 255 with dots between them, such as 0.0.0.0 (every network) or 127.0.0.1 (this computer only)." } });
  // Hosting through Host's "+" and its choice, typed into at once: what was typed stays, and a
  // port that B's server holds is said, with the port.
  await ana.session.execute("window.__toastTexts = [];");
  await ana.session.click("#conn-toggle-host");
  await until("the host choice", () => ana.session.execute("return document.querySelectorAll('.cv-dialog-choice').length === 2;"));
  await ana.session.click(".cv-dialog-choice");
  await ana.session.type("#host-port", String(bob.port));
  await ana.session.type("#host-bind", "127.0.0.1");
  await ana.session.type("#host-name", "Mine");
  const typed = await until("the typing to settle past the choice's closing", () => ana.session.execute(`
    return document.querySelector(".cv-dialog") ? null : ["host-port", "host-bind", "host-name"].map((id) => document.getElementById(id).value);`));
  assert.deepEqual(typed, [String(bob.port), "127.0.0.1", "Mine"]);
  await ana.session.execute(`document.querySelector("#host-modal button[type=submit]").click();`);
  const inUse = await until("the hosting failure's toast", async () => {
    const toasts = await ana.session.execute("return window.__toastTexts;");
    return toasts.some((t) => t.includes("in use")) ? toasts : null;
  });
  assert.ok(inUse.includes(`Port ${bob.port} is already in use \u2014 choose another port`), JSON.stringify(inUse));
  assert.ok(!inUse.includes("Failed to start"), JSON.stringify(inUse));
  await keepScreenshot(ana, "network_a_port_in_use.png");
  await ana.session.execute("closeHostModal();");

  // Activity: the switch and Clear side by side; Add Connection on Home opens the connect
  // dialog over the connections, not over the tab last open.
  await ana.session.execute(`document.querySelector('.network-subtab[data-subtab="activity"]').click();`);
  const activity = await until("the activity header", () => ana.session.execute(`
    const [a, b] = [document.querySelector(".activity-switch"), document.getElementById("activity-clear-btn")];
    if (!a || !b || !a.getClientRects().length) return null;
    const [p, q] = [a.getBoundingClientRect(), b.getBoundingClientRect()];
    return { overlap: p.left < q.right && q.left < p.right && p.top < q.bottom && q.top < p.bottom, a: [p.left, p.top, p.right, p.bottom], b: [q.left, q.top, q.right, q.bottom] };`));
  assert.equal(activity.overlap, false, JSON.stringify(activity));
  await keepScreenshot(ana, "network_a_activity_header.png");
  await ana.session.execute("switchView('dashboard');");
  await until("Home without the hint, once connected", () => ana.session.execute(`return document.getElementById("dashboard-first-run").hidden &&
    [...document.querySelectorAll(".dashboard-action.nr-btn-primary")].map((b) => b.textContent).join() === "New Message";`));
  await ana.session.execute("document.getElementById('dashboard-add-connection-btn').click();");
  const landed = await until("the connect dialog over the Network view's connections", () => ana.session.execute(`
    const list = document.getElementById("network-connections");
    return currentView === "network" && list && list.getClientRects().length > 0 && document.getElementById("connect-modal").classList.contains("open")
      ? document.querySelector(".network-subtab.active").dataset.subtab : null;`));
  assert.equal(landed, "connections");
  await ana.session.execute("closeConnectModal();");

  // Remove, after its confirmation: the row and the section go.
  const removeMenu = await ana.session.execute(PICK, ["Remove"]);
  await until(`the confirmation after ${JSON.stringify(removeMenu)}`, () => ana.session.execute("return !!document.querySelector('.cv-dialog .cv-dialog-confirm');"), 20000);
  assert.equal(await ana.session.execute("return document.querySelector('.cv-dialog .cv-dialog-message').textContent;"), `Remove "${name}"?`);
  await ana.session.execute("document.querySelector('.cv-dialog .cv-dialog-confirm').click();");
  await until("the row to go", async () => (await ana.session.execute(ROWS)).length === 0);
  assert.ok(!readFileSync(configFile, "utf8").includes(`[[${name}]]`));
});

test("a connection to a port where nothing listens is added, its dialog goes on connecting, and its row says it is down", async () => {
  const ana = await startInstance();
  cleanups.push(() => ana.stop());
  await ana.setUp("Ana");
  const closed = await freePort();
  await ana.session.execute("switchView('network');");
  await until("A's sections", () => ana.session.execute("return !!document.getElementById('conn-body-tcp');"));
  await ana.session.execute(`
    window.__toastTexts = [];
    new MutationObserver(() => document.querySelectorAll(".toast").forEach((t) => window.__toastTexts.push(t.textContent)))
      .observe(document.body, { childList: true, subtree: true, characterData: true });`);
  await ana.session.execute(CONNECT, [closed]);
  const name = `127.0.0.1:${closed}`;
  await until("the row, down", async () => {
    const rows = await ana.session.execute(`return [...document.querySelectorAll("#conn-body-tcp .conn-iface-row")].map((row) => ({
      name: row.querySelector(".conn-iface-name").textContent,
      dot: row.querySelector(".conn-iface-dot").className }));`);
    return rows.length === 1 && rows[0].name === name && rows[0].dot.includes("down") ? rows[0] : null;
  });
  // Added and down: the dialog still says it is connecting, and nothing says it connected.
  // (the click's label, then the one the add's report set)
  await until("the add's report", () => ana.session.execute("return window.__labels.length >= 2;"));
  const [labels, toasts, button] = await ana.session.execute(`const b = document.getElementById("connect-submit");
    return [window.__labels, window.__toastTexts, [b.textContent, b.disabled, document.getElementById("connect-modal").classList.contains("open")]];`);
  assert.deepEqual(button, ["Connecting...", true, true], JSON.stringify(labels));
  for (const said of [...labels, ...toasts]) assert.ok(!/connected|added!/i.test(said), `said ${JSON.stringify(said)}`);
  await ana.session.execute("closeConnectModal();");
});
