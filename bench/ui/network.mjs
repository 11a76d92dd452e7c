// The Network view and the dashboard's Recent Peers, timed in WebKitWebDriver's default browser
// on the staged page with the stub bridge, in one page and run:
// - frame times while 40 interfaces redraw at one statistics update a second (60 s of
//   statistics, the counters growing as a recorded run's do), against an empty
//   animation-frame loop (95th percentile of the frame intervals);
// - the Recent Peers panel over 5,000 cached peers against a bare sort of the same rows (mean
//   over many renders; each render gets a new list with one row changed, as after a statistics
//   update, so the panel's skip of an unchanged list never applies).
// Prints one JSON line of figures (milliseconds) and their ratios.
//
//   CORVANTA_UI_DIR=<build>/ui CORVANTA_WEBVIEW_HOST=<build>/tests/tool_webview_host \
//     xvfb-run -a node bench/ui/network.mjs [seconds]

import { readFileSync } from "node:fs";

import { startPageServer } from "../../tests/e2e/page_server.mjs";
import { startDriver } from "../../tests/e2e/webdriver.mjs";

const seconds = Number(process.argv[2] ?? 60);
const STATS = JSON.parse(readFileSync(new URL("../../tests/e2e/fixtures/stats_update.json", import.meta.url), "utf8"));

const SETUP = `
  const [base] = arguments;
  const kinds = [["TCPClientInterface", "TCP to 10.0.0.%:4242"], ["TCPServerInterface", "TCP Server :%"], ["AutoInterface", "AutoInterface[Local %]"], ["RNodeInterface", "RNode %"]];
  window.__tick = 0;
  window.__stats = () => {
    const t = ++window.__tick;
    return { ...base, interface_stats: { interfaces: Array.from({ length: 40 }, (_, i) => {
      const [type, name] = kinds[i % 4];
      return { name: name.replace("%", String(i)), type, online: i % 5 !== 0, role: "normal", txb: t * (1000 + i * 37), rxb: t * (2000 + i * 53) };
    }) } };
  };
  const config = { rnode: [], auto: [], tcp_client: [], tcp_server: [], backbone_client: [], backbone_server: [] };
  for (let i = 0; i < 40; i += 4) config.tcp_client.push({ name: "TCP to 10.0.0." + i + ":4242", target_host: "10.0.0." + i, target_port: "4242" });
  applyNetworkInterfacePayload(config, false);
  const hex = (n) => n.toString(16).padStart(32, "0");
  const now = Date.now() / 1000;
  const statuses = ["reachable", "stale", "offline", "unreachable"];
  window.__peers = Array.from({ length: 5000 }, (_, i) => ({ hash: hex(i + 1), display_name: i % 3 ? "peer " + i : "", status: statuses[i % 4], hops: i % 5,
    services: ["lxmf.delivery"], is_contact: i % 50 === 0, last_seen: now - i }));
  switchView("network");
  return true;`;

const FRAMES = `
  const [count, work] = arguments;
  return new Promise((resolve) => {
    const gaps = [];
    let last = null;
    let nextStats = performance.now();
    const step = (at) => {
      try {
        if (last !== null) gaps.push(at - last);
        last = at;
        if (work && at >= nextStats) {
          nextStats = at + 1000;
          __stub.emit("stats_update", __stats());
        }
        if (gaps.length >= count) resolve(gaps);
        else requestAnimationFrame(step);
      } catch (error) {
        resolve({ error: String(error && error.stack || error) });
      }
    };
    requestAnimationFrame(step);
  });`;

const PEERS = `
  const [repeats] = arguments;
  const rows = window.__peers;
  const realCache = window.PeersCache;
  const timed = (fn) => { const start = performance.now(); for (let r = 0; r < repeats; r++) fn(r); return (performance.now() - start) / repeats; };
  const bare = timed(() => rows.slice().sort((a, b) => (a.status > b.status ? 1 : a.status < b.status ? -1 : 0) || String(a.display_name || a.hash).localeCompare(String(b.display_name || b.hash))));
  let flip = 0;
  // A new list each time, as the cache gives after a statistics update, with one row changed.
  PeersCache = { enriched: () => { flip++; const next = rows.slice(); next[0] = { ...rows[0], hops: flip }; return next; }, get: () => null, subscribe: () => () => {} };
  try {
    switchView("dashboard");
    const panel = timed(() => renderDashboardPeersList());
    return { bare, panel, shown: document.querySelectorAll("#dashboard-peers-list .dashboard-peer-row").length };
  } finally {
    PeersCache = realCache;
  }`;

const p95 = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length * 0.95)];

const server = await startPageServer();
const driver = await startDriver();
try {
  const session = await driver.newSession({});
  await session.command("POST", "/window/rect", { width: 1200, height: 800 });
  const answers = encodeURIComponent(JSON.stringify({ api_setup_status: { needs_setup: false }, api_hub_interfaces: { tcp_client: [] } }));
  await session.navigate(`${server.url}?answers=${answers}#network`);
  await session.waitFor("the page", "return document.documentElement.dataset.loaded === 'true' && !document.body.classList.contains('checking-setup');");
  await session.execute(SETUP, [STATS]);
  await session.execute(FRAMES, [60, true]);  // warms the engine
  await session.waitFor("the rows", "return document.querySelectorAll('.conn-iface-row').length >= 40;");
  const frames = seconds * 60;
  const intervals = async (work) => {
    const gaps = [];
    while (gaps.length < frames) {
      const run = await session.execute(FRAMES, [Math.min(60, frames - gaps.length), work]);
      if (run.error) throw new Error(run.error);
      gaps.push(...run);
    }
    return gaps;
  };
  const empty = await intervals(false);
  const busy = await intervals(true);
  const rows = await session.execute("return document.querySelectorAll('.conn-iface-row').length;");
  await session.execute(PEERS, [5]);
  const peers = await session.execute(PEERS, [40]);
  const figures = {
    seconds,
    interface_rows: rows,
    empty_loop_p95_ms: p95(empty),
    redraw_with_stats_p95_ms: p95(busy),
    frame_ratio_p95: p95(busy) / p95(empty),
    bare_sort_5000_ms: peers.bare,
    recent_peers_5000_ms: peers.panel,
    recent_peers_ratio: peers.panel / peers.bare,
    recent_peers_rows: peers.shown,
  };
  console.log(JSON.stringify(figures));
  await session.close();
} finally {
  await driver.stop();
  await server.close();
}
