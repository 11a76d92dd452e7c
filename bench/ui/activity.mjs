// The activity feed and the Settings view, timed in WebKitWebDriver's default browser on the
// staged page with the stub bridge, in one page and run:
// - frame times while 1,000 network_event payloads a second arrive into the visible feed, against
//   an empty animation-frame loop (95th percentile of the frame intervals);
// - entering the Settings view (every section bound and synced from a settings payload, the
//   Offline Inbox panel drawn) on fresh markup, against a bare render of the same markup (mean
//   over many entries).
// Prints one JSON line of figures (milliseconds) and their ratios.
//
//   CORVANTA_UI_DIR=<build>/ui CORVANTA_WEBVIEW_HOST=<build>/tests/tool_webview_host \
//     xvfb-run -a node bench/ui/activity.mjs [frames]

import { startPageServer } from "../../tests/e2e/page_server.mjs";
import { startDriver } from "../../tests/e2e/webdriver.mjs";
import { frameIntervals, p95 } from "./frame_times.mjs";

const frames = Number(process.argv[2] ?? 600);

const ANSWERS = {
  api_setup_status: { needs_setup: false },
  enable_network_log: { enabled: true },
  api_app_settings: { auto_announce_interval: 3600, announce_corvanta_usage: true, hardware_session_timeout: 300, developer_mode: true, window_decorations: "off" },
  api_propagation: { mode: "manual", propagation_node: "0".repeat(32), hosting_enabled: true, enforce_stamps: true, required_stamp_cost: 12 },
  api_propagation_nodes: Array.from({ length: 45 }, (_, i) => ({ hash: i.toString(16).padStart(32, "0"), display_name: "Node " + i, hops: i % 5 })),
  api_version: { name: "Corvanta", version: "1.0.25" },
  api_blocked_contacts: [],
};

// Frame intervals of `count` frames: with `work`, network events arrive at `rate` a second,
// those due at each frame sent before it is drawn.
const FRAMES = `
  const [count, work, rate] = arguments;
  return new Promise((resolve) => {
    const gaps = [];
    let last = null;
    let sent = 0;
    let start = null;
    const step = (at) => {
      try {
        if (last !== null) gaps.push(at - last);
        last = at;
        if (start === null) start = at;
        if (work) {
          const due = Math.floor(((at - start) / 1000) * rate);
          for (; sent < due; sent++) __stub.emit("network_event", { type: sent % 3 ? "announce" : "path", message: "Announce from peer " + sent, detail: "via TCP hub", level: "standard", timestamp: Date.now() });
        }
        if (gaps.length >= count) resolve(gaps);
        else requestAnimationFrame(step);
      } catch (error) {
        resolve({ error: String((error && error.stack) || error) });
      }
    };
    requestAnimationFrame(step);
  });`;

const ENTRY = `
  const [repeats] = arguments;
  const view = document.getElementById("view-settings");
  const markup = window.__settingsMarkup || (window.__settingsMarkup = view.innerHTML);
  const payload = ${JSON.stringify(ANSWERS.api_app_settings)};
  const enter = () => {
    openSettings();
    applyAppSettingsPayload(payload);
    renderPropagationStatus();
  };
  const timed = (from, fn) => {
    let total = 0;
    for (let i = 0; i < repeats; i++) {
      const start = performance.now();
      view.innerHTML = from;
      fn();
      void view.offsetHeight;
      total += performance.now() - start;
    }
    return total / repeats;
  };
  // The bare render writes the markup as the entry leaves it, the Offline Inbox panel drawn.
  view.innerHTML = markup;
  enter();
  const drawn = view.innerHTML;
  const bare = timed(drawn, () => {});
  const entry = timed(markup, enter);
  return { bare, entry, rows: view.querySelectorAll(".relay-node-row").length };`;

const server = await startPageServer();
const driver = await startDriver();
try {
  const session = await driver.newSession({});
  await session.command("POST", "/window/rect", { width: 1200, height: 800 });
  const answers = encodeURIComponent(JSON.stringify(ANSWERS));
  await session.navigate(`${server.url}?answers=${answers}#network`);
  await session.waitFor("the page", "return document.documentElement.dataset.loaded === 'true' && !document.body.classList.contains('checking-setup');");
  await session.execute(`switchView("network"); toggleActivityEnabled(true); return true;`);
  await session.waitFor("the feed", "return !document.getElementById('activity-feed').hidden;");
  await session.execute(FRAMES, [60, true, 1000]);  // warms the engine
  const empty = await frameIntervals(session, FRAMES, frames, [false, 1000]);
  const busy = await frameIntervals(session, FRAMES, frames, [true, 1000]);
  const feedRows = await session.execute("return document.querySelectorAll('#activity-feed .activity-entry').length;");

  await session.execute(`switchView("settings"); return true;`);
  await session.execute(ENTRY, [20]);
  const entry = await session.execute(ENTRY, [200]);
  const figures = {
    frames,
    empty_loop_p95_ms: p95(empty),
    feed_1000_events_per_s_p95_ms: p95(busy),
    frame_ratio_p95: p95(busy) / p95(empty),
    feed_rows: feedRows,
    bare_settings_render_ms: entry.bare,
    settings_entry_ms: entry.entry,
    settings_entry_ratio: entry.entry / entry.bare,
    inbox_rows: entry.rows,
  };
  console.log(JSON.stringify(figures));
  await session.close();
} finally {
  await driver.stop();
  await server.close();
}
