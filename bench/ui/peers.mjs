// The Peers view and the peers cache, timed in WebKitWebDriver's default browser on the staged
// page with the stub bridge, in one page and run:
// - frame times while the list of 5,000 peers scrolls every frame and a statistics update with a
//   5,000-entry path table arrives once a second, against an empty animation-frame loop
//   (95th percentile of the frame intervals); beside them, a plain element of the list's size
//   scrolled the same way, the engine's own cost of a scrolling frame on this display;
// - applyBatch of 1,000 new rows into a fresh cache against inserting the same rows into a bare
//   Map (mean over many batches), and a batch merged into existing entries.
// Prints one JSON line of figures (milliseconds) and their ratios.
//
//   CORVANTA_UI_DIR=<build>/ui CORVANTA_WEBVIEW_HOST=<build>/tests/tool_webview_host \
//     xvfb-run -a node bench/ui/peers.mjs [frames]

import { startPageServer } from "../../tests/e2e/page_server.mjs";
import { startDriver } from "../../tests/e2e/webdriver.mjs";
import { frameIntervals, p95 } from "./frame_times.mjs";

const frames = Number(process.argv[2] ?? 600);

const SETUP = `
  const now = Date.now() / 1000;
  const hex = (n) => n.toString(16).padStart(32, "0");
  window.__rows = (count, base) => Array.from({ length: count }, (_, i) => ({
    hash: hex(base + i), identity_hash: hex(base + i + 1e7), telephony_hash: "", display_name: i % 3 ? "peer " + i : "",
    profile_status: i % 7 ? "" : "status " + i, services: ["lxmf.delivery", "corvanta.client"], is_contact: i % 50 === 0,
    last_seen: now - i * 10, first_seen: now - 1e5, last_interface: "TCP hub",
  }));
  const rows = __rows(5000, 1);
  window.__stats = () => ({ path_table: rows.map((r, i) => ({ hash: r.hash, hops: i % 4, via: null, interface: "TCP hub", timestamp: Date.now() / 1000 - i })) });
  PeersCache.replace(rows);
  window._peersViewState && Object.assign(window._peersViewState.collapsed, { online_star: false, offline: false });
  switchView("peers");
  return true;`;

// Frame intervals of `count` frames: with `work` true, the list scrolls every frame and
// statistics arrive every 1000 ms; with "bare", a plain element of the list's size and scroll
// height, laid over it, scrolls the same way (what the engine spends on scrolling alone).
const FRAMES = `
  const [count, work] = arguments;
  return new Promise((resolve) => {
    let scroller = document.getElementById("peers-scroll");
    let overlay = null;
    if (work === "bare") {
      const box = scroller.getBoundingClientRect();
      overlay = document.createElement("div");
      overlay.style.cssText = "position:fixed;overflow-y:auto;z-index:99999;background:#fff;left:" + box.left + "px;top:" + box.top + "px;width:" + box.width + "px;height:" + box.height + "px";
      const tall = document.createElement("div");
      tall.style.height = scroller.scrollHeight + "px";
      overlay.appendChild(tall);
      document.body.appendChild(overlay);
      scroller = overlay;
    }
    const done = (value) => {
      if (overlay) overlay.remove();
      resolve(value);
    };
    const gaps = [];
    let last = null;
    let nextStats = performance.now();
    const step = (at) => {
      try {
        frame(at);
      } catch (error) {
        done({ error: String(error && error.stack || error) });
      }
    };
    const frame = (at) => {
      if (last !== null) gaps.push(at - last);
      last = at;
      if (work) {
        scroller.scrollTop = (scroller.scrollTop + 37) % Math.max(1, scroller.scrollHeight - scroller.clientHeight);
        if (work === true && at >= nextStats) {
          nextStats = at + 1000;
          __stub.emit("stats_update", __stats());
        }
      }
      if (gaps.length >= count) done(gaps);
      else requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  });`;

const BATCH = `
  const [repeats] = arguments;
  const services = { invoke: () => null, stats: () => undefined, nowSecs: () => Date.now() / 1000, setTimeout: () => 0, diag: () => {}, formatDuration: String };
  const batches = Array.from({ length: repeats }, (_, r) => __rows(1000, 1e6 + r * 1000));
  // Whole runs over every batch: one batch is below the clock's resolution.
  const timed = (fn) => { const start = performance.now(); batches.forEach(fn); return (performance.now() - start) / repeats; };
  const map = timed((rows) => { const m = new Map(); for (const row of rows) m.set(row.hash, row); });
  const cache = timed((rows) => makePeersCache(services).applyBatch(rows));
  const merge = (() => { const c = makePeersCache(services); c.applyBatch(batches[0]); return timed(() => c.applyBatch(batches[0])); })();
  return { map, cache, merge };`;

const server = await startPageServer();
const driver = await startDriver();
try {
  const session = await driver.newSession({});
  await session.command("POST", "/window/rect", { width: 1200, height: 800 });
  const answers = encodeURIComponent(JSON.stringify({ api_setup_status: { needs_setup: false } }));
  await session.navigate(`${server.url}?answers=${answers}`);
  await session.waitFor("the page", "return document.documentElement.dataset.loaded === 'true' && !document.body.classList.contains('checking-setup');");
  await session.execute(SETUP);
  await session.waitFor("the list", "return document.querySelectorAll('#peers-list .peers-row').length > 0;");
  await session.execute(FRAMES, [60, true]);  // warms the engine
  const empty = await frameIntervals(session, FRAMES, frames, [false]);
  const busy = await frameIntervals(session, FRAMES, frames, [true]);
  const bare = await frameIntervals(session, FRAMES, frames, ["bare"]);
  const rows = await session.execute("return document.querySelectorAll('#peers-list .peers-rows > *').length;");
  await session.execute(BATCH, [20]);
  const batch = await session.execute(BATCH, [200]);
  const figures = {
    frames,
    empty_loop_p95_ms: p95(empty),
    scrolling_with_stats_p95_ms: p95(busy),
    frame_ratio_p95: p95(busy) / p95(empty),
    bare_scroll_p95_ms: p95(bare),
    bare_scroll_ratio_p95: p95(bare) / p95(empty),
    rows_in_document: rows,
    map_insert_1000_ms: batch.map,
    apply_batch_1000_ms: batch.cache,
    apply_batch_ratio: batch.cache / batch.map,
    apply_batch_merge_1000_ms: batch.merge,
  };
  console.log(JSON.stringify(figures));
  await session.close();
} finally {
  await driver.stop();
  await server.close();
}
