// The LoRa radio dialog, timed in WebKitWebDriver's default browser on the staged page with the
// stub bridge: opening the dialog on a radio to edit with a catalog of 40 regions and 200 presets
// until step 2 is drawn (values applied, hints written, layout done), against a bare render of
// the same two option lists (mean over many openings), both for an opening once the catalog is
// cached (the selectors are kept) and for the first opening of a page, whose catalog arrives
// during the opening and fills the selectors, against the same lists shown in the same sheet on
// a fresh page (one sample per fresh page, over several pages).
// Prints one JSON line of figures (milliseconds) and their ratios.
//
//   CORVANTA_UI_DIR=<build>/ui CORVANTA_WEBVIEW_HOST=<build>/tests/tool_webview_host \
//     xvfb-run -a node bench/ui/lora.mjs [repeats] [pages]

import { startPageServer } from "../../tests/e2e/page_server.mjs";
import { startDriver } from "../../tests/e2e/webdriver.mjs";

const repeats = Number(process.argv[2] ?? 200);
const pages = Number(process.argv[3] ?? 15);

const CATALOG = {
  regions: Array.from({ length: 40 }, (_, i) => ({ key: "region_" + i, label: "Region " + i + " (" + (400 + i * 10) + " MHz)", frequency: (400 + i * 10) * 1e6, min: (395 + i * 10) * 1e6, max: (405 + i * 10) * 1e6 })),
  presets: Array.from({ length: 200 }, (_, i) => ({ key: "preset_" + i, label: "Preset " + i, description: "Preset number " + i, spreading_factor: 5 + (i % 8), bandwidth: 62500 * (1 + (i % 8)), coding_rate: 5 + (i % 4), tx_power: i % 38 })),
  default_region: "region_0",
  default_preset: "preset_0",
};

const ENTRY = { name: "Bench", port: "tcp://10.0.0.1:7633", frequency: "700000000", bandwidth: "250000", spreadingfactor: "8", codingrate: "7", txpower: "3", corvanta_region: "region_30", corvanta_preset: "preset_3" };

const TIMED = `
  const [repeats, entry] = arguments;
  const modal = document.getElementById("rnode-modal");
  await loadRnodePresetCatalog();
  const regions = __catalog.regions, presets = __catalog.presets;
  const open = async () => {
    closeRnodeModal();
    openRnodeModal({ tab: "tcp", edit: { type: "rnode", oldName: entry.name, entry } });
    await loadRnodePresetCatalog();
    await Promise.resolve();
    void modal.offsetHeight;
  };
  const holder = document.createElement("div");
  holder.className = "bottom-sheet-body";
  modal.appendChild(holder);
  const bare = async () => {
    const region = document.createElement("select");
    regions.forEach((r) => { const o = document.createElement("option"); o.value = r.key; o.textContent = r.label; region.appendChild(o); });
    const preset = document.createElement("select");
    presets.forEach((p) => { const o = document.createElement("option"); o.value = p.key; o.textContent = p.label; preset.appendChild(o); });
    holder.replaceChildren(region, preset);
    await Promise.resolve();
    void modal.offsetHeight;
  };
  const timed = async (fn) => {
    let total = 0;
    for (let i = 0; i < repeats; i++) {
      const start = performance.now();
      await fn();
      total += performance.now() - start;
    }
    return total / repeats;
  };
  await timed(open);
  await timed(bare);
  const opening = await timed(open);
  const render = await timed(bare);
  holder.remove();
  return { opening, render, step2: !document.getElementById("rnode-step-2").hidden, regions: document.getElementById("rnode-region").options.length,
    presets: document.getElementById("rnode-preset").options.length, region: document.getElementById("rnode-region").value };`;

const FIRST = `
  const [entry] = arguments;
  const modal = document.getElementById("rnode-modal");
  const start = performance.now();
  openRnodeModal({ tab: "tcp", edit: { type: "rnode", oldName: entry.name, entry } });
  await loadRnodePresetCatalog();
  await Promise.resolve();
  void modal.offsetHeight;
  return { ms: performance.now() - start, presets: document.getElementById("rnode-preset").options.length };`;

// The same two option lists shown in the same sheet on a fresh page: the cold baseline.
const FIRST_BARE = `
  const [catalog] = arguments;
  const modal = document.getElementById("rnode-modal");
  const start = performance.now();
  const holder = document.createElement("div");
  const region = document.createElement("select");
  catalog.regions.forEach((r) => { const o = document.createElement("option"); o.value = r.key; o.textContent = r.label; region.appendChild(o); });
  const preset = document.createElement("select");
  catalog.presets.forEach((p) => { const o = document.createElement("option"); o.value = p.key; o.textContent = p.label; preset.appendChild(o); });
  holder.replaceChildren(region, preset);
  modal.querySelector(".bottom-sheet-body").replaceChildren(holder);
  CV.ui.openExistingSheet("rnode-modal", "rnode-modal-overlay");
  await Promise.resolve();
  void modal.offsetHeight;
  return performance.now() - start;`;

const server = await startPageServer();
const driver = await startDriver();
try {
  const session = await driver.newSession({});
  await session.command("POST", "/window/rect", { width: 1200, height: 800 });
  const answers = encodeURIComponent(JSON.stringify({ api_setup_status: { needs_setup: false }, api_hub_interfaces: { rnode: [] } }));
  const load = async () => {
    await session.navigate(`${server.url}?answers=${answers}&n=${Math.random()}#network`);
    await session.waitFor("the page", "return document.documentElement.dataset.loaded === 'true' && !document.body.classList.contains('checking-setup');");
    await session.waitFor("the page's own catalog request", "return __stub.calls.some((c) => c.name === 'api_rnode_presets');");
  };
  const first = [];
  const firstBare = [];
  for (let page = 0; page < pages; page++) {
    await load();
    await session.execute("__stub.answers.api_rnode_presets = arguments[0]; return true;", [CATALOG]);
    const sample = await session.execute(FIRST, [ENTRY]);
    if (sample.presets !== 201) throw new Error("the first opening drew " + sample.presets + " presets");
    first.push(sample.ms);
    await load();
    firstBare.push(await session.execute(FIRST_BARE, [CATALOG]));
  }
  await load();
  // Too large for the page's query: answered once the page is up; the failed load at page start
  // is retried by the first opening.
  await session.execute("window.__catalog = arguments[0]; __stub.answers.api_rnode_presets = arguments[0]; return true;", [CATALOG]);
  const run = await session.execute(TIMED, [repeats, ENTRY]);
  const figures = {
    repeats,
    regions: CATALOG.regions.length,
    presets: CATALOG.presets.length,
    open_to_step2_ms: run.opening,
    bare_options_render_ms: run.render,
    ratio: run.opening / run.render,
    pages,
    first_open_mean_ms: first.reduce((a, b) => a + b, 0) / first.length,
    first_bare_mean_ms: firstBare.reduce((a, b) => a + b, 0) / firstBare.length,
    first_open_ratio: first.reduce((a, b) => a + b, 0) / firstBare.reduce((a, b) => a + b, 0),
    step2_shown: run.step2,
    region_options: run.regions,
    preset_options: run.presets,
    region_chosen: run.region,
  };
  console.log(JSON.stringify(figures));
  await session.close();
} finally {
  await driver.stop();
  await server.close();
}
