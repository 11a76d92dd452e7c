// Sending, timed in one run:
// - two real programs over loopback TCP (B hosts, A connects): a click on Send in A until the
//   bubble is painted in B's open thread, against the same message sent with CV.invoke in A until
//   B's "lxmf_message" listener hears it, with no rendering (goal: within 1.5x);
// - in the staged page with the stub bridge: sanitising a 12-megapixel JPEG (sanitizeImageFile)
//   against a bare decode and encode of it in the same page (goal: within 1.3x).
// Each figure is the median of the runs. Prints one JSON line of figures (milliseconds) and ratios.
//
//   CORVANTA_BINARY=<build>/corvanta CORVANTA_UI_DIR=<build>/ui \
//     CORVANTA_WEBVIEW_HOST=<build>/tests/tool_webview_host xvfb-run -a node bench/ui/send.mjs [runs]

import { startInstance } from "../../tests/e2e/instances.mjs";
import { startPageServer } from "../../tests/e2e/page_server.mjs";
import { startDriver } from "../../tests/e2e/webdriver.mjs";

const runs = Number(process.argv[2] ?? 9);
const median = (values) => values.slice().sort((a, b) => a - b)[values.length >> 1];

async function until(what, check, limitMs = 90000) {
  const end = Date.now() + limitMs;
  for (;;) {
    const value = await check().catch(() => undefined);
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// B marks the time its thread first paints a bubble with the text, and the time its listener
// hears the message; both against the wall clock, which the two programs on one machine share.
const WATCH_B = `
  window.__paintedAt = {}; window.__heardAt = {};
  new MutationObserver(() => {
    for (const b of document.querySelectorAll("#lxmf-messages .lxmf-msg-content")) {
      const text = b.textContent;
      if (text.startsWith("bench ") && !(text in __paintedAt)) __paintedAt[text] = performance.timeOrigin + performance.now();
    }
  }).observe(document.getElementById("lxmf-messages"), { childList: true, subtree: true, characterData: true });
  return window.__CORVANTA__.listen("lxmf_message", (m) => {
    const text = m.payload && m.payload.content;
    if (typeof text === "string" && text.startsWith("bench ") && !(text in __heardAt)) __heardAt[text] = performance.timeOrigin + performance.now();
  }).then(() => true);`;

async function sendFigures() {
  const bob = await startInstance();
  const ana = await startInstance({ connectTo: bob.port });
  try {
    await bob.setUp("Bob");
    await ana.setUp("Ana");
    const bobAddress = (await bob.invoke("api_identity")).lxmf_destination;
    const anaAddress = (await ana.invoke("api_identity")).lxmf_destination;
    await until("A's client", () => ana.session.execute("return _anyInterfaceOnline === true;"));
    for (const [speaker, listener, address, name] of [[bob, ana, bobAddress, "Bob"], [ana, bob, anaAddress, "Ana"]]) {
      await until("an announce", async () => {
        await speaker.invoke("api_set_display_name", { args: { display_name: name } });
        await new Promise((r) => setTimeout(r, 1500));
        return listener.session.execute("const p = PeersCache.get(arguments[0]); return !!p && p.display_name === arguments[1];", [address, name]);
      });
    }
    await ana.session.execute("switchView('message'); openConversationWith(arguments[0]);", [bobAddress]);
    await bob.session.execute("switchView('message'); openConversationWith(arguments[0]);", [anaAddress]);
    await bob.session.execute(WATCH_B);
    // The click as the page receives it: the driver's own command time is not the program's.
    await ana.session.execute(`window.__clickAt = 0;
      document.getElementById("send-msg-btn").addEventListener("click", () => { __clickAt = performance.timeOrigin + performance.now(); }, true);`);
    // A first message of each kind opens the link; it is not counted.
    const clicks = [];
    const invokes = [];
    for (let i = -1; i < runs; i++) {
      const viaClick = `bench click ${i}`;
      await ana.session.type("#lxmf-message-input", viaClick);
      await ana.session.click("#send-msg-btn");
      const clickedAt = await ana.session.execute("return __clickAt;");
      const painted = await until("B's bubble", () => bob.session.execute("return __paintedAt[arguments[0]];", [viaClick]));
      if (i >= 0) clicks.push(painted - clickedAt);
      const viaInvoke = `bench invoke ${i}`;
      const sentAt = await ana.session.execute(`const at = performance.timeOrigin + performance.now();
        CV.invoke("send_lxmf_message", { args: { dest_hash: arguments[0], content: arguments[1], delivery_method: "auto", client_msg_id: generateMsgId() } });
        return at;`, [bobAddress, viaInvoke]);
      const heard = await until("B's listener", () => bob.session.execute("return __heardAt[arguments[0]];", [viaInvoke]));
      if (i >= 0) invokes.push(heard - sentAt);
    }
    return { click_to_paint_ms: median(clicks), invoke_to_listener_ms: median(invokes) };
  } finally {
    await ana.stop();
    await bob.stop();
  }
}

async function sanitizeFigures() {
  const server = await startPageServer();
  const driver = await startDriver();
  const session = await driver.newSession({});
  try {
    const query = new URLSearchParams({ answers: JSON.stringify({ api_setup_status: { needs_setup: false }, api_lxmf_conversations: [] }) });
    await session.navigate(`${server.url}?${query}#message`);
    await session.waitFor("the page", "return document.documentElement.dataset.loaded === 'true' && typeof sanitizeImageFile === 'function';");
    await session.execute(`const c = document.createElement("canvas"); c.width = 4000; c.height = 3000; const g = c.getContext("2d");
      for (let y = 0; y < 3000; y += 50) for (let x = 0; x < 4000; x += 50) { g.fillStyle = "hsl(" + ((x + y) % 360) + ",70%,50%)"; g.fillRect(x, y, 50, 50); }
      const blob = await new Promise((r) => c.toBlob(r, "image/jpeg", 0.9));
      window.__photo = new File([blob], "photo.jpg", { type: "image/jpeg" }); return blob.size;`);
    const page = [];
    const bare = [];
    for (let i = 0; i < runs; i++) {
      page.push(await session.execute("const s = performance.now(); await sanitizeImageFile(__photo); return performance.now() - s;"));
      bare.push(await session.execute(`const s = performance.now();
        const bitmap = await createImageBitmap(__photo); const c = document.createElement("canvas"); c.width = bitmap.width; c.height = bitmap.height;
        c.getContext("2d").drawImage(bitmap, 0, 0); const blob = await new Promise((r) => c.toBlob(r, "image/jpeg", 0.92));
        await new Promise((r) => { const f = new FileReader(); f.onload = r; f.readAsDataURL(blob); });
        return performance.now() - s;`));
    }
    return { sanitize_ms: median(page), bare_decode_encode_ms: median(bare) };
  } finally {
    await session.close();
    await driver.stop();
    await server.close();
  }
}

const sanitize = await sanitizeFigures();
const send = process.env.CORVANTA_BINARY ? await sendFigures() : null;
const figures = { ...sanitize, ...(send || {}) };
figures.sanitize_ratio = +(sanitize.sanitize_ms / sanitize.bare_decode_encode_ms).toFixed(3);
if (send) figures.send_ratio = +(send.click_to_paint_ms / send.invoke_to_listener_ms).toFixed(3);
console.log(JSON.stringify(figures));
