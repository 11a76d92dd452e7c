// Navigation in the real program, with an identity set up: the window at its minimum size keeps
// the desktop layout, and WebDriver's Back is taken by the page's own back navigation.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { after, test } from "node:test";
import { promisify } from "node:util";

import { startInstance } from "./instances.mjs";

const run = promisify(execFile);
const cleanups = [];
after(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup();
});

// The size of the one top-level window titled "Corvanta", as the X server has it.
async function windowSize() {
  const { stdout } = await run("xwininfo", ["-root", "-children"]);
  const found = [...stdout.matchAll(/^\s+0x[0-9a-f]+ "Corvanta": \(.*\)\s+(\d+)x(\d+)\+/gm)];
  assert.equal(found.length, 1, stdout);
  return { width: Number(found[0][1]), height: Number(found[0][2]) };
}

test("at its 800 x 600 minimum the window keeps the sidebar; Back pops the view stack and stays on the page", async () => {
  const corvanta = await startInstance();
  cleanups.push(() => corvanta.stop());
  await corvanta.setUp("Ana");
  const { session } = corvanta;
  await session.waitFor("the first view", `return !document.body.classList.contains("checking-setup") &&
    !document.body.classList.contains("setup-active") && document.querySelectorAll(".view.active").length === 1;`);

  await session.command("POST", "/window/rect", { width: 800, height: 600 });
  await session.waitFor("the minimum size", "return window.innerWidth === 800 && window.innerHeight === 600;");
  assert.deepEqual(await windowSize(), { width: 800, height: 600 });
  const layout = await session.execute(`
    const box = (selector) => {
      const element = document.querySelector(selector);
      const rect = element.getBoundingClientRect();
      return { display: getComputedStyle(element).display, left: Math.round(rect.left), width: Math.round(rect.width) };
    };
    return { header: box(".header").display, sidebar: box("#sidebar"), bottomBar: box("#bottom-bar").display,
             main: box("#main-content"), view: currentView };`);
  assert.deepEqual(layout, {
    header: "none",
    sidebar: { display: "flex", left: 0, width: 216 },
    bottomBar: "none",
    main: { display: "block", left: 216, width: 800 - 216 },
    view: "dashboard",
  });
  // The screenshot is of the page at that size, sidebar included.
  const png = Buffer.from(await session.screenshot(), "base64");
  assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [800, 600]);

  const drilled = await session.execute(`
    switchView("peers");
    CV.viewStack.push("contacts", { pushState: true });
    return [currentView, CV.viewStack.depth(), history.state];`);
  assert.deepEqual(drilled, ["contacts", 2, { view: "contacts" }]);
  await session.command("POST", "/back", {});
  await session.waitFor("the pop", "return currentView === 'peers' && CV.viewStack.depth() === 1;");
  // Back once more: nothing is left to close, the entry's view is the one on show, the page stays.
  await session.command("POST", "/back", {});
  const after = await session.execute("return [location.protocol + '//' + location.host + location.pathname, currentView, document.querySelectorAll('.view.active').length];");
  assert.deepEqual(after, ["corvanta://app/index.html", "peers", 1]);
});
