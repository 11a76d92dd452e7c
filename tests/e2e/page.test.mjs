// The built page in WebKitWebDriver's default browser, served over loopback with the app's
// policy and the stub bridge: the harness of the page's view tests.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { startPageServer } from "./page_server.mjs";
import { startDriver } from "./webdriver.mjs";

let server;
let driver;
let session;

before(async () => {
  server = await startPageServer();
  driver = await startDriver();
  session = await driver.newSession({});
  await session.navigate(server.url);
  await session.waitFor("the page", "return document.documentElement.dataset.loaded === 'true';");
});

after(async () => {
  await session?.close();
  await driver?.stop();
  await server?.close();
});

test("the page loads under the app's policy with the stub bridge first", async () => {
  assert.match(server.policy, /script-src 'self'( 'sha256-[A-Za-z0-9+/]{43}=')+;/);
  const state = await session.execute(`
    return {
      title: document.title,
      bridge: typeof window.__CORVANTA__.invoke,
      background: getComputedStyle(document.body).backgroundColor,
      answer: await window.__CORVANTA__.invoke("x").catch((error) => error),
    };`);
  assert.deepEqual(state, {
    title: "Corvanta - Dashboard",
    bridge: "function",
    background: "rgb(250, 247, 243)",
    answer: "Command x not found",
  });
});

test("the policy holds in the browser: inline scripts do not run", async () => {
  const ran = await session.execute(`
    const script = document.createElement("script");
    script.textContent = "window.__inlineRan = true;";
    document.head.appendChild(script);
    await new Promise((r) => setTimeout(r, 0));
    return window.__inlineRan === true;`);
  assert.equal(ran, false);
});
