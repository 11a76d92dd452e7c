// The page's foundation in WebKitWebDriver's default browser, on the staged page with the stub
// bridge: the skeleton and script order, the setup check, the bridge client, themes, and peer
// text that must stay text.
import assert from "node:assert/strict";
import { cpSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { inflateSync } from "node:zlib";

import { HOSTILE_STRINGS } from "./fixtures/hostile_strings.mjs";
import { startPageServer } from "./page_server.mjs";
import { startDriver } from "./webdriver.mjs";

const SCRIPTS = [
  "error_text.js", "state.js", "constants.js", "no_pinch.js", "setup.js", "nav.js", "gestures.js", "view_stack.js", "peers_cache.js",
  "connections.js", "peers.js", "toasts.js", "dialogs.js", "action_popover.js", "ui_shared.js", "events.js",
  "activity.js", "health.js", "modals.js", "emoji_data.js", "emoji_picker.js", "voice_ringtones.js", "vendor/jsQR.js",
  "contact_card.js", "lxmf.js", "propagation.js", "settings.js", "identity.js", "confetti.js", "games_tab.js",
  "backend_events.js", "init_dom_handlers.js",
].map((name) => `/static/js/${name}`);

const LIGHT = "rgb(250, 247, 243)";
const DARK = "rgb(24, 23, 26)";

let server;
let driver;
let session;
const cleanups = [];

before(async () => {
  server = await startPageServer();
  driver = await startDriver();
  session = await driver.newSession({});
});

after(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup();
  await session?.close();
  await driver?.stop();
  await server?.close();
});

// Opens the page with a query for the stub; waits until every script has run.
async function open(query = {}, base = server.url) {
  const search = new URLSearchParams(
    Object.entries(query).map(([key, value]) => [key, typeof value === "string" ? value : JSON.stringify(value)]),
  );
  await session.navigate(`${base}?${search}`);
  await session.waitFor("the page", "return document.documentElement.dataset.loaded === 'true' && !!window.__stub;");
}

// Settles a CV.invoke inside the page: {ok, value} or {ok: false, code, message}.
const INVOKE = `
  const [command, args] = arguments;
  return CV.invoke(command, args).then((value) => ({ ok: true, value }),
                                       (error) => ({ ok: false, code: error.code, message: error.message }));`;

test("the served page has the skeleton's elements, views and scripts in their order", async () => {
  await open();
  const page = await session.execute(`
    const doc = new DOMParser().parseFromString(await (await fetch("/index.html")).text(), "text/html");
    const all = [...doc.querySelectorAll("*")];
    return {
      lang: doc.documentElement.getAttribute("lang"),
      head: [...doc.head.children].map((e) => e.tagName + " " + (e.getAttribute("charset") || e.getAttribute("name") ||
        e.getAttribute("src") || e.getAttribute("href") || e.textContent) + " " + (e.getAttribute("content") || "")),
      bodyClass: doc.body.className,
      topLevel: [...doc.body.children].map((e) => e.id || "." + e.className),
      layout: [...doc.querySelector(".app-layout").children].map((e) => e.id),
      nav: [...doc.querySelectorAll(".sidebar .nav-item")].map((e) =>
        [e.dataset.view, e.getAttribute("href"), e.getAttribute("title"), e.classList.contains("active")]),
      bottomBar: [...doc.querySelectorAll("#bottom-bar .bottom-bar-item")].map((e) => e.dataset.view || e.id),
      main: [...doc.querySelector(".main-content").children].map((e) => e.id),
      activeViews: doc.querySelectorAll(".view.active").length,
      scripts: [...doc.querySelectorAll("script")].map((e) => e.getAttribute("src")),
      bodyScripts: [...doc.body.querySelectorAll(":scope > script")].length,
      inline: [...doc.querySelectorAll("script:not([src]), script[async], script[defer]")].length,
      handlers: all.flatMap((e) => [...e.attributes].map((a) => a.name)).filter((name) => name.startsWith("on")),
      ids: all.map((e) => e.id).filter(Boolean),
    };`);
  assert.equal(page.lang, "en");
  assert.deepEqual(page.head, [
    "META UTF-8 ",
    "META viewport width=device-width, initial-scale=1.0, viewport-fit=cover, interactive-widget=resizes-visual",
    "META theme-color #FAF7F3",
    "SCRIPT /static/js/theme.js ",
    "TITLE Corvanta - Dashboard ",
    "LINK /static/fonts/fonts.css ",
    "LINK /static/style.css ",
  ]);
  assert.equal(page.bodyClass, "checking-setup");
  assert.deepEqual(page.topLevel.slice(0, 10), [
    ".header", ".app-layout", "connect-modal-overlay", "connect-modal", "host-modal-overlay", "host-modal",
    "backbone-host-modal-overlay", "backbone-host-modal", "rnode-modal-overlay", "rnode-modal",
  ]);
  assert.equal(page.topLevel[10], "toast-container");
  assert.deepEqual(page.layout, [
    "sidebar-overlay", "sidebar", "bottom-bar", "lxst-call-global", "bottom-sheet-overlay", "bottom-sheet",
    "conn-detail-sheet-overlay", "conn-detail-sheet", "conn-sort-sheet-overlay", "conn-sort-sheet",
    "iface-action-sheet-overlay", "iface-action-sheet", "fab-contact-picker-sheet-overlay", "fab-contact-picker-sheet",
    "main-content",
  ]);
  assert.deepEqual(page.nav, [
    ["dashboard", "#dashboard", "Home", true], ["message", "#message", "Messages", false],
    ["contacts", "#contacts", "Contacts", false], ["identity", "#identity", "Identity", false],
    ["games", "#games", "Games", false], ["peers", "#peers", "Peers", false],
    ["network", "#network", "Network", false], ["settings", "#settings", "Settings", false],
  ]);
  assert.deepEqual(page.bottomBar, ["peers", "message", "contacts", "bottom-bar-hamburger"]);
  assert.deepEqual(page.main.filter((id) => !id.endsWith("-overlay")), [
    "view-setup", "view-dashboard", "view-message", "view-games", "view-peers", "view-contacts", "view-network",
    "identity-modal", "identity-file-input", "hw-modal", "view-identity", "view-settings",
  ]);
  assert.equal(page.activeViews, 0);
  assert.deepEqual(page.scripts, ["/static/js/theme.js", ...SCRIPTS]);
  assert.equal(page.bodyScripts, SCRIPTS.length);
  assert.equal(page.inline, 0);
  assert.deepEqual(page.handlers, []);
  for (const id of [
    "hamburger-btn", "header-mobile-identity", "header-mobile-avatar", "header-mobile-name", "header-identity-pill",
    "header-identity-icon", "header-identity-hash", "sidebar-close-btn", "nav-unread-dot", "nav-games-unread",
    "sidebar-identity", "sidebar-identity-icon", "sidebar-identity-name", "sidebar-identity-hash",
    "sidebar-collapse-btn", "bb-unread", "bottom-bar-hamburger", "bb-more-unread", "bs-games-unread", "toast-container",
  ]) {
    assert.ok(page.ids.includes(id), id);
  }
  assert.equal(new Set(page.ids).size, page.ids.length, "ids are unique");

  // In the browser: every script loaded, in the table's order, and none failed.
  const loaded = await session.execute("return { scripts: __stub.scripts, errors: __stub.errors };");
  assert.deepEqual(loaded.errors, []);
  assert.deepEqual(loaded.scripts.filter((s) => s.src.startsWith("/static/")).map((s) => `${s.src} ${s.outcome}`),
                   ["/static/js/theme.js", ...SCRIPTS].map((src) => `${src} load`));
});

test("the setup check: the main area stays hidden until it answers; then setup mode or the page", async () => {
  // The bridge appears only when the test installs it: the check is still waiting.
  await open({ late: "manual" });
  const waiting = await session.execute(`return {
    body: document.body.className,
    main: getComputedStyle(document.querySelector(".main-content")).visibility,
    sidebar: getComputedStyle(document.querySelector(".sidebar")).display,
    bottomBar: getComputedStyle(document.getElementById("bottom-bar")).display,
    setupActive: _isSetupActive(),
    start: [getComputedStyle(document.getElementById("start-line")).display, document.getElementById("start-line").textContent],
  };`);
  // The window's start line goes on in the page: no blank window until the first card.
  assert.deepEqual(waiting, {
    body: "checking-setup", main: "hidden", sidebar: "none", bottomBar: "none", setupActive: true, start: ["flex", "Starting Corvanta\u2026"],
  });

  const cases = [
    { answers: { api_setup_status: { reject: "database unavailable" } }, body: "", view: ["view-dashboard"], needsSetup: false, sidebar: "flex" },
    { answers: { api_setup_status: { needs_setup: false } }, body: "", view: ["view-dashboard"], needsSetup: false, sidebar: "flex" },
    { answers: { api_setup_status: { needs_setup: true } }, body: "setup-active", view: ["view-setup"], needsSetup: true, sidebar: "none" },
  ];
  for (const c of cases) {
    await open({ answers: c.answers });
    await session.waitFor("the check", "return !document.body.classList.contains('checking-setup');");
    const state = await session.execute(`return {
      body: document.body.className,
      view: [...document.querySelectorAll(".view.active")].map((v) => v.id),
      needsSetup,
      sidebar: getComputedStyle(document.querySelector(".sidebar")).display,
      main: getComputedStyle(document.querySelector(".main-content")).visibility,
      start: getComputedStyle(document.getElementById("start-line")).display,
      first: __stub.calls.slice(0, 2).map((call) => call.name),
    };`);
    assert.deepEqual(state, {
      body: c.body, view: c.view, needsSetup: c.needsSetup, sidebar: c.sidebar, main: "visible", start: "none",
      first: ["api_set_foreground", "api_setup_status"],
    }, JSON.stringify(c.answers));
  }
});

test("a call made before the bridge exists goes through once it appears", async () => {
  await open({ late: "manual", answers: { api_version: { version: "1.0.25" } } });
  const outcome = await session.execute(`
    const early = CV.invoke("api_version");
    let settled = false;
    early.finally(() => { settled = true; });
    await new Promise((resolve) => requestAnimationFrame(resolve));
    const before = { settled, calls: __stub.calls.length };
    const installed = performance.now();
    __stub.install();
    const value = await early;
    return { before, value, afterInstall: __stub.calls.every((call) => call.at >= installed) };`);
  assert.deepEqual(outcome, { before: { settled: false, calls: 0 }, value: { version: "1.0.25" }, afterInstall: true });
  // The load-time commands waited too, and were sent.
  await session.waitFor("the check", "return !document.body.classList.contains('checking-setup');");
});

test("failures keep the backend's code and message; text and empty rejections get code error", async () => {
  await open();
  await session.execute(`
    __stub.answers.get_conversation = () => Promise.reject({ code: "not_found", message: "Conversation not found" });
    __stub.answers.text_failure = { reject: "Command text_failure failed" };
    __stub.answers.empty_failure = { reject: "" };
    __stub.answers.thrown = () => { throw { code: "hw_locked", message: "Locked" }; };
    __stub.answers.echo = (args) => args;`);
  const cases = [
    ["get_conversation", { hash: "ab" }, { ok: false, code: "not_found", message: "Conversation not found" }],
    ["text_failure", undefined, { ok: false, code: "error", message: "Command text_failure failed" }],
    ["empty_failure", undefined, { ok: false, code: "error", message: "Request failed" }],
    ["thrown", undefined, { ok: false, code: "hw_locked", message: "Locked" }],
    ["missing", undefined, { ok: false, code: "error", message: "Command missing not found" }],
    ["echo", undefined, { ok: true, value: {} }],
    ["echo", { args: { foreground: true } }, { ok: true, value: { args: { foreground: true } } }],
  ];
  for (const [command, args, expected] of cases) {
    assert.deepEqual(await session.execute(INVOKE, [command, args]), expected, command);
  }
});

test("listeners get payloads; one that throws still gets the next event", async () => {
  await open();
  const outcome = await session.execute(`
    const seen = [];
    const before = __stub.subscribed.length;
    const stop = await CV.listen("stats_update", (payload) => {
      seen.push(payload);
      if (seen.length === 1) throw new Error("first fails");
    });
    __stub.emit("stats_update", { n: 1 });
    __stub.emit("stats_update", { n: 2 });
    __stub.emit("stats_update", [3]);
    stop();
    __stub.emit("stats_update", { n: 4 });
    return { seen, subscribed: __stub.subscribed.slice(before), errors: __stub.errors };`);
  assert.deepEqual(outcome, { seen: [{ n: 1 }, { n: 2 }, [3]], subscribed: ["stats_update"], errors: [] });
});

test("foreground is reported at load and on every focus, blur and visibility change", async () => {
  await open();
  const outcome = await session.execute(`
    const sent = () => __stub.calls.filter((c) => c.name === "api_set_foreground").map((c) => c.args);
    const atLoad = sent();
    let visible = "visible", focused = true;
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => visible });
    document.hasFocus = () => focused;
    const steps = [
      () => window.dispatchEvent(new Event("focus")),
      () => { focused = false; window.dispatchEvent(new Event("blur")); },
      () => window.dispatchEvent(new Event("blur")),
      () => { visible = "hidden"; focused = true; document.dispatchEvent(new Event("visibilitychange")); },
      () => { visible = "visible"; document.dispatchEvent(new Event("visibilitychange")); },
    ];
    for (const step of steps) step();
    await new Promise((resolve) => setTimeout(resolve, 0));
    return { atLoad, after: sent().slice(atLoad.length) };`);
  // The window's own focus changes may add calls after load; the first is the load's.
  assert.ok(outcome.atLoad.length >= 1);
  assert.equal(typeof outcome.atLoad[0].args.foreground, "boolean");
  assert.deepEqual(outcome.after.slice(0, 5).map((a) => a.args.foreground), [true, false, false, false, true]);
});

// The RGB of the pixel at (x, y) of a PNG screenshot (8-bit RGB or RGBA, not interlaced).
function pixel(png, x, y) {
  let at = 8;
  let header;
  const data = [];
  while (at < png.length) {
    const length = png.readUInt32BE(at);
    const type = png.toString("ascii", at + 4, at + 8);
    const body = png.subarray(at + 8, at + 8 + length);
    if (type === "IHDR") header = { width: body.readUInt32BE(0), depth: body[8], color: body[9] };
    if (type === "IDAT") data.push(body);
    at += 12 + length;
  }
  assert.equal(header.depth, 8);
  const channels = { 2: 3, 6: 4 }[header.color];
  const raw = inflateSync(Buffer.concat(data));
  const stride = header.width * channels;
  let previous = Buffer.alloc(stride);
  let line;
  for (let row = 0; row <= y; row++) {
    const filter = raw[row * (stride + 1)];
    line = Buffer.from(raw.subarray(row * (stride + 1) + 1, (row + 1) * (stride + 1)));
    for (let i = 0; i < stride; i++) {
      const left = i >= channels ? line[i - channels] : 0;
      const up = previous[i];
      const upLeft = i >= channels ? previous[i - channels] : 0;
      const p = left + up - upLeft;
      const paeth = Math.abs(p - left) <= Math.abs(p - up) && Math.abs(p - left) <= Math.abs(p - upLeft)
        ? left : Math.abs(p - up) <= Math.abs(p - upLeft) ? up : upLeft;
      const add = [0, left, up, (left + up) >> 1, paeth][filter];
      line[i] = (line[i] + add) & 0xff;
    }
    previous = line;
  }
  const i = x * channels;
  return `rgb(${line[i]}, ${line[i + 1]}, ${line[i + 2]})`;
}

test("themes: a stored choice paints from the first styled frame; otherwise the system's, followed", async () => {
  const cases = [
    // stored cv-theme, system at load, theme at load, theme after the system turns the other way
    { stored: "dark", system: "light", atLoad: "dark", afterChange: "dark" },
    { stored: "light", system: "dark", atLoad: "light", afterChange: "light" },
    { stored: null, system: "dark", atLoad: "dark", afterChange: "light" },
    { stored: null, system: "light", atLoad: "light", afterChange: "dark" },
    { stored: "blue", system: "dark", atLoad: "dark", afterChange: "dark" },
  ];
  for (const c of cases) {
    const label = JSON.stringify(c);
    await open();
    await session.execute("const [value] = arguments; value === null ? localStorage.removeItem('cv-theme') : localStorage.setItem('cv-theme', value);", [c.stored]);
    await open({ scheme: c.system });
    await session.waitFor("the first styled frame", "return !!__stub.firstStyledFrame;");
    const background = c.atLoad === "dark" ? DARK : LIGHT;
    const loaded = await session.execute(`return {
      first: { theme: __stub.firstStyledFrame.theme, background: __stub.firstStyledFrame.background },
      meta: document.querySelector('meta[name="theme-color"]').content,
      preference: getThemePreference(),
    };`);
    assert.deepEqual(loaded, {
      first: { theme: c.atLoad, background },
      meta: c.atLoad === "dark" ? "#18171a" : "#FAF7F3",
      preference: c.stored ?? "auto",
    }, label);
    // The window's left edge is the page or sidebar surface, both the theme's primary background.
    const png = Buffer.from(await session.screenshot(), "base64");
    assert.equal(pixel(png, 2, 2), background, label);

    const changed = await session.execute(
      "__stub.setScheme(arguments[0]); return [getTheme(), document.documentElement.getAttribute('data-theme')];",
      [c.system === "dark" ? "light" : "dark"]);
    assert.deepEqual(changed, [c.afterChange, c.afterChange], label);
  }

  // "auto" drops the stored choice: from then on the system's changes apply at once.
  const auto = await session.execute(`
    setTheme("dark");
    __stub.setScheme("light");
    const kept = getTheme();
    setTheme("auto");
    const now = [getTheme(), getThemePreference(), localStorage.getItem("cv-theme")];
    __stub.setScheme("dark");
    return { kept, now, followed: [getTheme(), getComputedStyle(document.documentElement).getPropertyValue("--bg-primary").trim()] };`);
  assert.deepEqual(auto, { kept: "dark", now: ["light", "auto", null], followed: ["dark", "#18171a"] });
  await session.execute("localStorage.removeItem('cv-theme');");
});

test("with one view script missing from the staging the others load and its events go nowhere", async () => {
  const folder = mkdtempSync(join(tmpdir(), "corvanta-ui-"));
  cleanups.push(() => rmSync(folder, { recursive: true, force: true }));
  cpSync(process.env.CORVANTA_UI_DIR, folder, { recursive: true });
  rmSync(join(folder, "static", "js", "peers.js"));
  const partial = await startPageServer({ uiDir: folder });
  cleanups.push(() => partial.close());
  await open({ answers: { api_setup_status: { needs_setup: false } } }, partial.url);
  await session.waitFor("the check", "return !document.body.classList.contains('checking-setup');");
  const outcome = await session.execute(`
    const seen = [];
    await CV.listen("contacts_update", (payload) => seen.push(payload));
    __stub.emit("peers_update", { peers: [] });
    __stub.emit("contacts_update", { contacts: [] });
    return {
      failed: [...new Set(__stub.errors.map((e) => e.file))],
      loaded: __stub.scripts.filter((s) => s.outcome === "load").map((s) => s.src),
      seen,
      cv: typeof CV.invoke,
    };`);
  assert.deepEqual(outcome.failed, ["/static/js/peers.js"]);
  assert.deepEqual(outcome.loaded.filter((src) => src.startsWith("/static/")),
                   ["/static/js/theme.js", ...SCRIPTS]);
  assert.deepEqual(outcome.seen, [{ contacts: [] }]);
  assert.equal(outcome.cv, "function");
});

test("hostile text through escapeHtml, copyableHash and shortHash stays text", async () => {
  await open();
  const outcome = await session.execute(`
    const [fixtures] = arguments;
    // What the HTML parser makes of any input, markup or not: line breaks normalised, NUL
    // dropped from text and replaced in attribute values.
    const asText = (t) => t.replace(/\\r\\n?/g, "\\n").replace(/\\0/g, "");
    const asAttribute = (t) => t.replace(/\\r\\n?/g, "\\n").replace(/\\0/g, "\\uFFFD");
    const report = [];
    for (const { name, text } of fixtures) {
      const box = document.createElement("div");
      document.body.appendChild(box);
      box.innerHTML = escapeHtml(text);
      const escaped = { elements: box.querySelectorAll("*").length, text: box.textContent === asText(text) };
      box.innerHTML = copyableHash(text, 8);
      const spans = [...box.querySelectorAll("*")];
      const span = spans[0];
      const copyable = {
        elements: spans.length,
        attributes: span ? [...span.attributes].map((a) => a.name).sort() : [],
        full: span ? span.getAttribute("data-full") === asAttribute(text) : false,
        title: span ? span.title === asAttribute("Click to copy: " + text) : false,
      };
      box.innerHTML = escapeHtml(shortHash(text));
      const short = { elements: box.querySelectorAll("*").length, text: box.textContent === asText(shortHash(text)) };
      box.remove();
      report.push({ name, escaped, copyable, short });
    }
    await new Promise((resolve) => setTimeout(resolve, 0));
    return { report, hostile: window.__hostile === undefined, href: location.pathname };`, [HOSTILE_STRINGS]);
  for (const row of outcome.report) {
    assert.deepEqual(row.escaped, { elements: 0, text: true }, row.name);
    assert.deepEqual(row.copyable, { elements: 1, attributes: ["class", "data-full", "title"], full: true, title: true }, row.name);
    assert.deepEqual(row.short, { elements: 0, text: true }, row.name);
  }
  assert.equal(outcome.hostile, true);
  assert.equal(outcome.href, "/");
});

test("CV.invoke takes arguments of any JSON shape, and more, without throwing", async () => {
  await open();
  const outcome = await session.execute(`
    const [fixtures] = arguments;
    __stub.answers.echo = (args) => args;
    const cyclic = {};
    cyclic.self = cyclic;
    const shapes = [null, 0, -1.5, "", "text", true, [], [1, [2, [3]]], { a: { b: [null, { c: "d" }] } },
                    fixtures.map((f) => f.text), Object.fromEntries(fixtures.map((f) => [f.text, f.text])),
                    undefined, cyclic, 1n, Symbol("s"), () => 1];
    let threw = 0;
    const pending = [];
    for (const args of shapes) {
      for (const command of ["echo", "missing", 5, null, fixtures[0].text]) {
        try {
          pending.push(CV.invoke(command, args).then(() => "ok", (error) => error.code));
        } catch (_) {
          threw++;
        }
      }
    }
    const outcomes = await Promise.all(pending);
    return { threw, codes: [...new Set(outcomes)].sort() };`, [HOSTILE_STRINGS]);
  assert.deepEqual(outcome, { threw: 0, codes: ["error", "ok"] });
});

test("an external link the backend refuses is reported as not opened, and no window opens", async () => {
  await open();
  const outcome = await session.execute(`
    let windows = 0;
    window.open = () => { windows++; return null; };
    const results = [];
    __stub.answers.open_external_url = ({ url }) => /^https:\\/\\/ok\\./i.test(url) ? null : Promise.reject("Only http and https links can be opened");
    for (const url of ["ok.example", "  HTTPS://ok.example/a  ", "https://refused.example", "", null, "   "]) {
      results.push(await CV.openExternalUrl(url));
    }
    return { results, urls: __stub.calls.filter((c) => c.name === "open_external_url").map((c) => c.args.url), windows };`);
  assert.deepEqual(outcome, {
    results: [true, true, false, false, false, false],
    urls: ["https://ok.example", "HTTPS://ok.example/a", "https://refused.example"],
    windows: 0,
  });
});
