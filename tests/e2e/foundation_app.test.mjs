// The page's foundation in the real program: its own bus and folders, the page from the asset
// scheme under the program's policy, and CV's bridge client on the real command frame.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { startInstance } from "./instances.mjs";

let corvanta;

before(async () => {
  corvanta = await startInstance();
});

after(async () => {
  await corvanta?.stop();
});

// Settles a CV.invoke inside the page: {ok, value} or {ok: false, code, message}.
const INVOKE = `
  const [command, args] = arguments;
  return CV.invoke(command, args).then((value) => ({ ok: true, value }),
                                       (error) => ({ ok: false, code: error.code, message: error.message }));`;

test("the window shows the skeleton, every script served and run; a fresh folder enters setup", async () => {
  const { session } = corvanta;
  await session.waitFor("the setup check", "return !document.body.classList.contains('checking-setup');");
  const page = await session.execute(`
    const scripts = [...document.querySelectorAll("script[src]")].map((s) => s.getAttribute("src"));
    const served = [];
    for (const src of scripts) {
      const response = await fetch(src);
      served.push([src, response.ok, (await response.text()).startsWith("<!DOCTYPE") ? "page" : "script"]);
    }
    return {
      href: location.href.split("#")[0],
      title: document.title,
      body: document.body.className,
      active: [...document.querySelectorAll(".view.active")].map((v) => v.id),
      views: [...document.querySelectorAll(".view")].map((v) => v.id),
      globals: [typeof CV.invoke, typeof CV.listen, typeof setTheme, typeof needsSetup, typeof escapeHtml, typeof cvNotify],
      theme: document.documentElement.getAttribute("data-theme"),
      font: getComputedStyle(document.body).fontFamily.split(",")[0].replaceAll('"', "").trim(),
      served,
    };`);
  assert.equal(page.href, "corvanta://app/index.html");
  assert.equal(page.title, "Corvanta - Dashboard");
  assert.equal(page.body, "setup-active");
  assert.deepEqual(page.active, ["view-setup"]);
  assert.deepEqual(page.views, [
    "view-setup", "view-dashboard", "view-message", "view-games", "view-peers", "view-contacts", "view-network",
    "view-identity", "view-settings",
  ]);
  assert.deepEqual(page.globals, ["function", "function", "function", "boolean", "function", "object"]);
  assert.ok(["light", "dark"].includes(page.theme), page.theme);
  assert.equal(page.font, "Outfit");
  assert.equal(page.served.length, 33);
  for (const [src, ok, body] of page.served) {
    assert.deepEqual([ok, body], [true, "script"], src);
  }
  const fonts = await session.execute(`
    await document.fonts.ready;
    await document.fonts.load('16px "Outfit"');
    await document.fonts.load('16px "JetBrains Mono"');
    return [...new Set([...document.fonts].filter((f) => f.status === "loaded").map((f) => f.family.replaceAll('"', "")))].sort();`);
  assert.deepEqual(fonts, ["JetBrains Mono", "Outfit"]);
});

test("CV.invoke on the real command frame: results, and a missing command's text as code error", async () => {
  const { session } = corvanta;
  const cases = [
    ["request_microphone_permission", undefined, { ok: true, value: true }],
    ["api_setup_status", undefined, { ok: true, value: { needs_setup: true } }],
    ["api_set_foreground", { args: { foreground: false } }, { ok: true }],
    ["no_such_command", undefined, { ok: false, code: "error", message: "Command no_such_command not found" }],
  ];
  for (const [command, args, expected] of cases) {
    const answer = await session.execute(INVOKE, [command, args]);
    if (expected.ok && !("value" in expected)) delete answer.value;
    assert.deepEqual(answer, expected, command);
  }
  const version = await session.execute(INVOKE, ["api_version"]);
  assert.equal(version.ok, true);
  assert.equal(version.value.version, "1.0.25");
});
