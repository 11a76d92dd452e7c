// The message thread and the conversation list, timed in WebKitWebDriver's default browser on
// the staged page with the stub bridge, in one page and run:
// - a thread of 1,000 messages, 20 of them with stored images answered from memory, rendered by
//   renderConversation, against a bare insert of the same bubbles' text nodes into the same
//   element (goal: within 3x);
// - the list of 500 conversations rendered by _renderConversationsFromCache, against a bare
//   insert of the same rows' text (goal: within 3x).
// Each figure is the median of the runs and includes the layout that follows the insert.
// Prints one JSON line of figures (milliseconds) and their ratios.
//
//   CORVANTA_UI_DIR=<build>/ui CORVANTA_WEBVIEW_HOST=<build>/tests/tool_webview_host \
//     xvfb-run -a node bench/ui/thread.mjs [runs]

import { startPageServer } from "../../tests/e2e/page_server.mjs";
import { startDriver } from "../../tests/e2e/webdriver.mjs";

const runs = Number(process.argv[2] ?? 15);

// A 1 by 1 PNG.
const PNG = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

const SETUP = `
  const png = arguments[0];
  __stub.answers.api_file_download = (args) => ({ data_base64: png, mime: "image/png", filename: args.storedName + ".png" });
  const now = Date.now() / 1000;
  const hex = (n) => n.toString(16).padStart(32, "0");
  window.__thread = Array.from({ length: 1000 }, (_, i) => ({
    id: hex(i) + hex(i), direction: i % 3 ? "inbound" : "outbound", source: i % 3 ? "aa" : "me", destination: i % 3 ? "me" : "aa",
    content: "message " + i + " about " + (i % 7 ? "the weather today" : "https://example.com/page/" + i) + (i % 11 ? "" : "\\nsecond line"),
    timestamp: now - 100000 + i * 97, state: "delivered", delivery_method: i % 2 ? "direct" : "opportunistic",
    image: i % 50 === 0 ? { stored_name: "img" + i, size: 70, filename: "p.png", mime_type: "image/png" } : undefined,
  }));
  window.__list = Array.from({ length: 500 }, (_, i) => ({
    hash: hex(i + 1), display_name: i % 4 ? "Peer " + i : null, is_contact: i % 9 === 0, last_message: "last words of " + i,
    last_direction: i % 2 ? "inbound" : "outbound", timestamp: now - i * 3600, unread: i % 5 === 0 ? i % 13 : 0,
  }));
  PeersCache.replace(__list.slice(0, 300).map((c, i) => ({ hash: c.hash, display_name: c.display_name || "", services: ["lxmf.delivery"], last_seen: now - i * 60 })));
  lxmfConversations = __list;
  lxmfActiveContact = "aa";
  return true;`;

// The bubbles' and rows' own text, read from one render of each.
const PREPARE = `
  lxmfConversation = __thread; renderConversation({ forceScrollBottom: true });
  window.__bubbleTexts = [...document.querySelectorAll("#lxmf-messages .msg-row")].map((r) => r.textContent);
  _renderConversationsFromCache(__list);
  window.__rowTexts = [...document.querySelectorAll("#lxmf-conversations-list .conv-row")].map((r) => r.textContent);
  return { bubbles: __bubbleTexts.length, rows: __rowTexts.length, images: document.querySelectorAll("#lxmf-messages img.cv-lazy-image").length };`;

// One run: the page's renders and the bare inserts of the same text, each with its layout.
// One script call per run: a slow machine's runs together would outlast a call's time limit.
const RUN = `
  const thread = document.getElementById("lxmf-messages");
  const list = document.getElementById("lxmf-conversations-list");
  const time = (fn, target) => { const s = performance.now(); fn(); void target.offsetHeight; return performance.now() - s; };
  const bare = (target, texts) => {
    target.textContent = "";
    const fragment = document.createDocumentFragment();
    for (const text of texts) { const row = document.createElement("div"); row.textContent = text; fragment.appendChild(row); }
    target.appendChild(fragment);
  };
  return {
    threadRender: time(() => { lxmfConversation = __thread.slice(); renderConversation({ forceScrollBottom: true }); }, thread),
    threadBare: time(() => bare(thread, __bubbleTexts), thread),
    listRender: time(() => _renderConversationsFromCache(__list), list),
    listBare: time(() => bare(list, __rowTexts), list),
  };`;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const server = await startPageServer();
const driver = await startDriver();
try {
  const session = await driver.newSession({});
  await session.command("POST", "/window/rect", { width: 1200, height: 800 });
  const answers = encodeURIComponent(JSON.stringify({ api_setup_status: { needs_setup: false }, api_lxmf_conversations: [] }));
  await session.navigate(`${server.url}?answers=${answers}#message`);
  await session.waitFor("the page", "return document.documentElement.dataset.loaded === 'true' && !document.body.classList.contains('checking-setup') && !!document.getElementById('lxmf-messages');");
  await session.execute(SETUP, [PNG]);
  const counts = await session.execute(PREPARE);
  for (let i = 0; i < 3; i++) await session.execute(RUN);  // warms the engine and the image URL cache
  const samples = { threadRender: [], threadBare: [], listRender: [], listBare: [] };
  for (let i = 0; i < runs; i++) {
    const run = await session.execute(RUN);
    for (const key of Object.keys(samples)) samples[key].push(run[key]);
  }
  const figures = Object.fromEntries(Object.entries(samples).map(([key, values]) => [key + "_ms", median(values)]));
  console.log(JSON.stringify({
    runs,
    ...counts,
    ...figures,
    thread_ratio: figures.threadRender_ms / figures.threadBare_ms,
    list_ratio: figures.listRender_ms / figures.listBare_ms,
  }));
  await session.close();
} finally {
  await driver.stop();
  await server.close();
}
