// View switching, timed in WebKitWebDriver's default browser on the staged page with the stub
// bridge: 1,000 switchView calls between the message and contacts views, each holding 500 rows,
// against toggling the same two views' classes by hand; once with a layout read after each
// switch, so both sides pay for showing the view (a switch that redrew the rows would show
// here), and once without. Prints one JSON line of medians (milliseconds) and their ratios.
//
//   CORVANTA_UI_DIR=<build>/ui CORVANTA_WEBVIEW_HOST=<build>/tests/tool_webview_host \
//     xvfb-run -a node bench/ui/navigation.mjs [rounds]

import { startPageServer } from "../../tests/e2e/page_server.mjs";
import { startDriver } from "../../tests/e2e/webdriver.mjs";

const rounds = Number(process.argv[2] ?? 3);

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};

// Adds the rows once; then `count` switches of one kind, each followed by a layout read when
// `layout` is set. Answers the milliseconds taken and whether the first rows are the same nodes.
const SWITCHES = `
  const [kind, count, layout] = arguments;
  const views = ["message", "contacts"].map((name) => document.getElementById("view-" + name));
  if (!window.__benchMarks) {
    for (const view of views) {
      const rows = document.createDocumentFragment();
      for (let i = 0; i < 500; i++) {
        const row = document.createElement("div");
        row.className = "bench-row";
        row.textContent = "Row " + i + " 0123456789abcdef0123456789abcdef";
        rows.appendChild(row);
      }
      view.appendChild(rows);
    }
    window.__benchMarks = views.map((view) => view.querySelector(".bench-row"));
  }
  window.lxmfContacts = [{ hash: "0123456789abcdef0123456789abcdef", display_name: "Ana" }];
  const step = kind === "hand"
    ? (i) => {
        views[i % 2].classList.add("active");
        views[1 - (i % 2)].classList.remove("active");
      }
    : (i) => switchView(i % 2 === 0 ? "message" : "contacts");
  const start = performance.now();
  for (let i = 0; i < count; i++) {
    step(i);
    if (layout) void document.body.offsetHeight;
  }
  const ms = performance.now() - start;
  return { ms, kept: views.every((view, i) => view.querySelector(".bench-row") === window.__benchMarks[i]) };`;

const server = await startPageServer();
const driver = await startDriver();
try {
  const session = await driver.newSession({});
  await session.command("POST", "/window/rect", { width: 1200, height: 800 });
  const answers = encodeURIComponent(JSON.stringify({ api_setup_status: { needs_setup: false } }));
  await session.navigate(`${server.url}?answers=${answers}`);
  await session.waitFor("the page", "return document.documentElement.dataset.loaded === 'true' && !document.body.classList.contains('checking-setup');");
  // 1,000 switches a round in batches of 100, the two kinds taking turns; with a layout after
  // each switch (what the user waits for) and without (the script's own cost).
  const total = Number(process.env.SWITCHES ?? 1000);
  const batch = 100;
  const measure = async (layout) => {
    const times = { hand: [], nav: [] };
    let kept = true;
    for (let round = 0; round < rounds; round++) {
      const sums = { hand: 0, nav: 0 };
      for (let done = 0; done < total; done += batch) {
        for (const kind of ["hand", "nav"]) {
          const result = await session.execute(SWITCHES, [kind, Math.min(batch, total - done), layout]);
          sums[kind] += result.ms;
          kept &&= result.kept;
        }
      }
      times.hand.push(sums.hand);
      times.nav.push(sums.nav);
    }
    return { nav: median(times.nav), hand: median(times.hand), kept };
  };
  await session.execute(SWITCHES, ["nav", batch, true]);  // warms the engine
  await session.execute(SWITCHES, ["hand", batch, true]);
  const shown = await measure(true);
  const script = await measure(false);
  const figures = {
    rounds,
    switches: total,
    switch_with_layout_ms: shown.nav,
    classes_by_hand_with_layout_ms: shown.hand,
    ratio_with_layout: shown.nav / shown.hand,
    switch_script_only_ms: script.nav,
    classes_by_hand_script_only_ms: script.hand,
    ratio_script_only: script.nav / script.hand,
    rows_kept: shown.kept && script.kept,
  };
  console.log(JSON.stringify(figures));
  await session.close();
} finally {
  await driver.stop();
  await server.close();
}
