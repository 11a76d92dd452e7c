// The first screen of a first run: from the exec of `corvanta` on a fresh folder to the first
// animation frame in which its setup screen is on show, against the exec of the web view host
// (the same page and scheme, no core) to its page's first animation frame after the load. The
// difference is what the core's start adds before the first screen. Each round is a new program
// on new folders; both are started by WebKitWebDriver the same way, and each frame is read by the
// same script as soon as the session is up, so the driver's share is in both figures.
// Prints one JSON line of medians (milliseconds) and their ratio.
//
//   CORVANTA_BINARY=<release build>/corvanta CORVANTA_WEBVIEW_HOST=<release build>/tests/tool_webview_host \
//     xvfb-run -a node bench/ui/setup.mjs [rounds]

import { isolatedEnvironment, startDriver } from "../../tests/e2e/webdriver.mjs";

const rounds = Number(process.argv[2] ?? 9);

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};

// Wall time (ms since the epoch) of the first animation frame in which `ready` holds.
const firstFrame = (ready) => `
  return await new Promise((resolve) => {
    const look = () => {
      if (!(${ready})) return requestAnimationFrame(look);
      resolve(performance.timeOrigin + performance.now());
    };
    requestAnimationFrame(look);
  });`;

const SETUP_ON_SHOW = `!!document.body && !document.body.classList.contains("checking-setup") &&
  !!document.getElementById("view-setup") && document.getElementById("view-setup").classList.contains("active")`;
const PAGE_LOADED = `document.readyState === "complete"`;

async function timeOne(binary, ready) {
  const isolated = isolatedEnvironment();
  for (const name of ["CORVANTA_DIAGNOSTICS", "CORVANTA_DIAGNOSTIC_FILE"]) delete isolated.env[name];
  isolated.env.SPDLOG_LEVEL = "off";
  const driver = await startDriver({ env: isolated.env });
  try {
    const started = Date.now();
    const session = await driver.newSession({ binary, args: ["--automation"] });
    const frame = await session.execute(firstFrame(ready));
    await session.close();
    return frame - started;
  } finally {
    await driver.stop();
    isolated.remove();
  }
}

const app = [];
const host = [];
for (let round = 0; round < rounds; round++) {
  app.push(await timeOne(process.env.CORVANTA_BINARY, SETUP_ON_SHOW));
  host.push(await timeOne(process.env.CORVANTA_WEBVIEW_HOST, PAGE_LOADED));
}
const figures = { rounds, corvanta_to_setup_frame_ms: median(app), host_to_page_frame_ms: median(host) };
figures.ratio = figures.corvanta_to_setup_frame_ms / figures.host_to_page_frame_ms;
figures.bound = 1.5;
console.log(JSON.stringify(figures));
