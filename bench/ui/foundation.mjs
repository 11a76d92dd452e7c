// The page's foundation, timed in WebKitWebDriver's default browser on the staged page with the
// stub bridge:
//   load    from navigation to the first animation frame with every sheet and font applied,
//           against the same page with every style sheet served empty
//   invoke  1,000 sequential CV.invoke of a stub command that answers at once, against the same
//           number of calls straight to the stub bridge, and of bare resolved promises (each the
//           mean of ten runs)
// Prints one JSON line of medians (milliseconds) and ratios.
//
//   CORVANTA_UI_DIR=<build>/ui CORVANTA_WEBVIEW_HOST=<build>/tests/tool_webview_host \
//     xvfb-run -a node bench/ui/foundation.mjs [rounds]
// as the page tests take them: the staged page, and the host program that prints the policy.

import { startPageServer } from "../../tests/e2e/page_server.mjs";
import { startDriver } from "../../tests/e2e/webdriver.mjs";

const rounds = Number(process.argv[2] ?? 15);

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};

// Time from the navigation's start to the first frame after the load event, both families'
// fonts and the first animation frame.
const READY_FRAME = `
  await document.fonts.load('16px "Outfit"');
  await document.fonts.load('16px "JetBrains Mono"');
  await document.fonts.ready;
  return await new Promise((resolve) => requestAnimationFrame(() => resolve(performance.now())));`;

const CALLS = `
  const [count] = arguments;
  __stub.answers.noop = null;
  // The page's clock has a coarse grain: ten runs of count calls, the mean of one run.
  const time = async (call) => {
    const start = performance.now();
    for (let run = 0; run < 10; run++) for (let i = 0; i < count; i++) await call();
    return (performance.now() - start) / 10;
  };
  const bridge = window.__CORVANTA__;
  // One untimed pass of each warms the engine's code paths.
  await time(() => CV.invoke("noop"));
  await time(() => bridge.invoke("noop", {}));
  await time(() => Promise.resolve(null));
  __stub.calls.length = 0;
  return {
    cv: await time(() => CV.invoke("noop")),
    stub: await time(() => bridge.invoke("noop", {})),
    bare: await time(() => Promise.resolve(null)),
  };`;

const full = await startPageServer();
const empty = await startPageServer({ emptySheets: true });
const driver = await startDriver();
try {
  const session = await driver.newSession({});
  const load = { full: [], empty: [] };
  const calls = { cv: [], stub: [], bare: [] };
  for (let round = 0; round < rounds; round++) {
    for (const [name, server] of [["full", full], ["empty", empty]]) {
      await session.navigate(server.url);
      load[name].push(await session.execute(READY_FRAME));
    }
    await session.navigate(full.url);
    const times = await session.execute(CALLS, [1000]);
    for (const key of Object.keys(calls)) calls[key].push(times[key]);
  }
  const figures = {
    rounds,
    load_full_ms: median(load.full),
    load_empty_sheets_ms: median(load.empty),
    invoke_1000_cv_ms: median(calls.cv),
    invoke_1000_stub_ms: median(calls.stub),
    promise_1000_bare_ms: median(calls.bare),
  };
  figures.load_ratio = figures.load_full_ms / figures.load_empty_sheets_ms;
  figures.invoke_ratio_to_stub = figures.invoke_1000_cv_ms / figures.invoke_1000_stub_ms;
  figures.invoke_ratio_to_bare_promise = figures.invoke_1000_cv_ms / figures.promise_1000_bare_ms;
  console.log(JSON.stringify(figures));
  await session.close();
} finally {
  await driver.stop();
  await full.close();
  await empty.close();
}
