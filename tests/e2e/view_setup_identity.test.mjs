// The setup screens, the identity view, the identity header and the profile status in
// WebKitWebDriver's default browser, on the staged page with the stub bridge: scripted answers
// of the setup, start-up and identity commands, scripted identity events, and what the page shows
// and calls. Time in the page is the manual clock; views not built yet are stand-ins.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { HOSTILE_STRINGS } from "./fixtures/hostile_strings.mjs";
import { MANUAL_CLOCK } from "./page_clock.mjs";
import { startPageServer } from "./page_server.mjs";
import { startDriver } from "./webdriver.mjs";

let server;
let driver;
let session;

const ENTER = "\uE007";

async function resize(width, height = 800) {
  await session.command("POST", "/window/rect", { width, height });
  await session.waitFor(`a window ${width} px wide`, "return window.innerWidth <= arguments[0] && window.innerWidth > arguments[0] - 40;", [width]);
}

before(async () => {
  server = await startPageServer();
  driver = await startDriver();
  session = await driver.newSession({});
  await resize(1200);
});

after(async () => {
  await session?.close();
  await driver?.stop();
  await server?.close();
});

const A = "a1".repeat(16);
const B = "b2".repeat(16);
const C = "c3".repeat(16);
const LA = "1a".repeat(16);
const LB = "2b".repeat(16);
const LC = "3c".repeat(16);
const PHRASE = "abandon ability able about above absent absorb abstract absurd abuse access accident";

const STAND_INS = {
  loadConversations: null,
  showHwUnlock: null,
  updateBlockedCount: null,
  renderMsgProfileStrip: null,
  gamesTabClear: null,
  clearNetworkInterfaceCaches: null,
};

// `pageAnswers`: command → the source of a function answer, put in place once the page has loaded
// (the query carries only JSON).
async function open({ answers = {}, pageAnswers = {}, standIns = STAND_INS, hash = "#dashboard", storage = {} } = {}) {
  const query = { answers: { api_setup_status: { needs_setup: false }, ...answers }, stand_ins: standIns };
  const search = new URLSearchParams(Object.entries(query).map(([key, value]) => [key, JSON.stringify(value)]));
  // Storage first, on the page's origin, then the page itself.
  await session.navigate(`${server.url}?blank=1`);
  await session.execute("localStorage.clear(); for (const [k, v] of Object.entries(arguments[0])) localStorage.setItem(k, v);", [storage]);
  await session.navigate(`${server.url}?${search}&n=${Math.random()}${hash}`);
  await session.waitFor("the page", "return document.documentElement.dataset.loaded === 'true' && !!window.__stub && !document.body.classList.contains('checking-setup');");
  await session.execute(MANUAL_CLOCK);
  for (const [name, source] of Object.entries(pageAnswers)) await session.execute(`__stub.answers[arguments[0]] = (${source});`, [name]);
  await session.execute(`window.__marker = true;
    window.__toasts = () => [...document.querySelectorAll("#toast-container .toast")].map((t) => [t.querySelector(".toast-message").textContent, t.className.replace(/\\s*visible/, "")]);
    window.__viewCalls = (name) => __stub.viewCalls.filter((c) => c.name === name).map((c) => c.args);
    window.__called = (name) => __stub.calls.filter((c) => c.name === name).map((c) => c.args);
    window.__copied = [];
    CV.copyText = (text) => { __copied.push(text); return Promise.resolve(true); };
    window.__settle = async (ms = 0) => {
      // Six whole-millisecond steps, the page's promises settled between them.
      const step = Math.floor(ms / 6);
      for (let i = 0; i < 6; i++) { await new Promise((r) => setTimeout(r, 0)); __clock.advance(i < 5 ? step : ms - 5 * step); }
      await new Promise((r) => setTimeout(r, 0));
    };`);
}

const run = (script, args = []) => session.execute(script, args);

const click = (selector) => session.click(selector);
const type = (selector, text) => session.type(selector, text);

// ---- Setup ----

const STEP = `return [...document.querySelectorAll("#view-setup .setup-step")].filter((s) => getComputedStyle(s).display !== "none").map((s) => s.id);`;

async function openSetup(answers = {}, pageAnswers = {}) {
  await open({ answers: { api_setup_status: { needs_setup: true }, ...answers }, pageAnswers });
}

// Create Identity through the fade, the key animation and the fades to the next step.
async function createThroughAnimation() {
  await click("#setup-generate-btn");
  await run("await __settle(200); await __settle(1100); await __settle(1100); await __settle(400);");
}

test("setup: create, the covered phrase, the check box, the name, connecting until ready", async () => {
  const created = { ok: true, identity_hash: A, lxmf_hash: LA, mnemonic: PHRASE, display_name: "" };
  await openSetup({
    api_setup_restart: { message: "Initializing..." },
    api_version: { name: "Corvanta", version: "1.0.25" },
    api_startup_progress: { stage: "ready", hw_locked: null, hw_locked_kind: null },
  }, {
    api_setup_complete: `(a) => a.args.display_name === "" ? ${JSON.stringify(created)} : Object.assign(${JSON.stringify(created)}, { mnemonic: null, display_name: a.args.display_name })`,
  });
  assert.deepEqual(await run(STEP), ["setup-step-1"]);
  assert.deepEqual(await run("return [document.body.classList.contains('setup-active'), document.querySelectorAll('#setup-progress-dots .setup-dot.active').length];"), [true, 1]);

  await click("#setup-generate-btn");
  assert.deepEqual(await run("return [document.getElementById('setup-generate-btn').textContent, document.getElementById('setup-generate-btn').disabled];"), ["Creating...", true]);
  // From the generating step on screen (200 ms after the click), each line 250 ms, the second
  // until the keys are made (here at once), then the 200 ms fade: the phrase 900 ms after the click.
  await run("await __settle(200);");
  assert.deepEqual(await run(STEP), ["setup-step-generating"]);
  assert.equal(await run("return document.getElementById('prog-step-1').className;"), "setup-prog-step active");
  await run("__clock.advance(249);");
  assert.equal(await run("return document.getElementById('prog-step-1').className;"), "setup-prog-step active");
  await run("await __settle(1);");
  assert.deepEqual(await run("return [document.getElementById('prog-step-1').className, document.getElementById('prog-step-2').className, document.getElementById('crypto-lock-icon').classList.contains('locked')];"),
    ["setup-prog-step done", "setup-prog-step active", false]);
  await run("await __settle(250);");
  assert.equal(await run("return document.getElementById('crypto-lock-icon').classList.contains('locked');"), true);
  await run("await __settle(199);");
  assert.deepEqual(await run(STEP), ["setup-step-generating"]);
  await run("await __settle(1);");
  assert.deepEqual(await run(STEP), ["setup-step-backup"]);

  // Covered until revealed: the words are in the grid but not visible, and hidden from assistive technology.
  const covered = await run(`const grid = document.getElementById("setup-mnemonic-grid");
    return { words: [...grid.querySelectorAll(".hw-mnemonic-text")].map((w) => w.textContent).join(" "),
             visibility: getComputedStyle(grid).visibility, aria: grid.getAttribute("aria-hidden"),
             cover: !document.getElementById("setup-mnemonic-cover").hidden,
             next: document.getElementById("setup-mnemonic-continue-btn").disabled,
             backup: document.body.classList.contains("setup-backup-active") };`);
  assert.deepEqual(covered, { words: PHRASE, visibility: "hidden", aria: "true", cover: true, next: true, backup: true });
  await click("#setup-mnemonic-cover");
  assert.deepEqual(await run(`const grid = document.getElementById("setup-mnemonic-grid");
    return [getComputedStyle(grid).visibility, grid.hasAttribute("aria-hidden")];`), ["visible", false]);
  await click("#setup-mnemonic-copy-btn");
  await run("await __settle();");
  assert.deepEqual(await run("return __copied;"), [PHRASE]);
  await click("#setup-mnemonic-confirm");
  assert.equal(await run("return document.getElementById('setup-mnemonic-continue-btn').disabled;"), false);
  await click("#setup-mnemonic-confirm");
  assert.equal(await run("return document.getElementById('setup-mnemonic-continue-btn').disabled;"), true);
  await click("#setup-mnemonic-confirm");
  await click("#setup-mnemonic-continue-btn");
  await run("await __settle(600);");
  assert.deepEqual(await run(STEP), ["setup-step-2"]);
  assert.equal(await run("return document.getElementById('setup-lxmf-hash').textContent;"), LA);

  await type("#setup-display-name", "  Ana  ");
  await type("#setup-display-name", ENTER);
  await run("await __settle(200); await __settle(279);");
  assert.deepEqual(await run(STEP), ["setup-step-connecting"]);
  assert.deepEqual(await run("return __called('api_setup_complete');"), [{ args: { display_name: "" } }, { args: { display_name: "Ana" } }]);
  assert.equal(await run("return __called('api_setup_restart').length;"), 1);
  assert.deepEqual(await run("return ['.setup-icon', '.setup-title', '.setup-subtitle', '#setup-progress-dots'].map((s) => getComputedStyle(document.querySelector('#view-setup ' + s)).display);"),
    ["none", "none", "none", "none"]);
  // Ready at once, yet the connecting screen stays for its fades, 480 ms from the start of the poll.
  assert.deepEqual(await run("return [window.__marker === true, document.getElementById('setup-connecting-dots').textContent.length > 0];"), [true, true]);
  await run("__clock.advance(1);");
  await session.waitFor("the reload onto the dashboard", "return window.__marker === undefined && location.pathname === '/' && location.hash === '#dashboard' && document.documentElement.dataset.loaded === 'true';");
});

test("setup: the backend's word that it is ready ends the connecting screen before the next poll", async () => {
  await openSetup({
    api_setup_restart: { message: "Initializing..." },
    api_version: { name: "Corvanta", version: "1.0.25" },
    api_startup_progress: { stage: "checking", hw_locked: null, hw_locked_kind: null },
  });
  await run("__stub.calls.length = 0; completeSetupAfterIdentityImport({}); await __settle(100);");
  await run("__stub.emit('system_status', { status: 'ready' }); await __settle(379);");
  assert.deepEqual(await run("return [window.__marker, __called('api_startup_progress').length];"), [true, 1]);
  await run("__clock.advance(1);");
  await session.waitFor("the reload onto the dashboard", "return window.__marker === undefined && location.hash === '#dashboard' && document.documentElement.dataset.loaded === 'true';");
});

test("setup table: phrase skip, no dash copied, the 60 attempts, hw_locked, Enter while disabled, reset from every step", async () => {
  // A phrase of 11 words skips to the identity step; "--" is never copied.
  await openSetup({ api_setup_complete: { ok: true, mnemonic: PHRASE.split(" ").slice(0, 11).join(" ") } });
  await run("document.getElementById('setup-copy-btn').click(); await __settle();");
  assert.equal(await run("return document.getElementById('setup-lxmf-hash').textContent;"), "\u2014");
  await createThroughAnimation();
  assert.deepEqual(await run(STEP), ["setup-step-2"]);
  assert.equal(await run("return document.getElementById('setup-lxmf-hash').textContent;"), "--");
  await click("#setup-copy-btn");
  await run("await __settle();");
  assert.deepEqual(await run("return __copied;"), []);

  // A failed creation goes back to the welcome step with the backend's text as text.
  await openSetup({ api_setup_complete: { ok: false, error: HOSTILE_STRINGS[0].text } });
  await createThroughAnimation();
  assert.deepEqual(await run(STEP), ["setup-step-1"]);
  assert.deepEqual(await run("return [__toasts(), document.getElementById('setup-generate-btn').textContent, window.__hostile === undefined];"),
    [[["Request failed: " + HOSTILE_STRINGS[0].text, "toast toast-red"]], "Create Identity", true]);

  // Every request failing: 60 attempts in all, then the dashboard.
  await openSetup({ api_setup_complete: { ok: true } });
  await run("__stub.calls.length = 0; completeSetupAfterIdentityImport({});");
  const attempts = await run(`while (__called("api_version").length < 60 && __clock.now() < 100000) {
      await new Promise((r) => setTimeout(r, 0)); __clock.advance(250); }
    return [__called("api_version").length, __called("api_startup_progress").length, window.__marker];`);
  assert.deepEqual(attempts, [60, 0, true]);
  // The last failure settles, and the dashboard opens at once: the 480 ms have long passed.
  await run("return new Promise((r) => setTimeout(r, 0)).then(() => { __clock.advance(1); return true; });");
  await session.waitFor("the reload", "return window.__marker === undefined && location.hash === '#dashboard' && document.documentElement.dataset.loaded === 'true';");

  // hw_locked ends the poll with the unlock prompt and no dashboard.
  // (The page's bootstrap asked once already.)
  await openSetup({ api_version: {}, api_startup_progress: { stage: "hw_locked", hw_locked: B, hw_locked_kind: "passcode" }, api_setup_restart: {} });
  await session.waitFor("the bootstrap", "return document.querySelectorAll('#hw-unlock-overlay').length === 1;");
  // The prompt is built: its calls are counted from here on.
  await run(`const prompt = window.showHwUnlock;
    window.showHwUnlock = (...args) => { __stub.viewCalls.push({ name: "showHwUnlock", args }); return prompt(...args); };
    __stub.viewCalls.length = 0; __stub.calls.length = 0; completeSetupAfterIdentityImport({}); await __settle(5000); await __settle(5000);`);
  assert.deepEqual(await run("return [__viewCalls('showHwUnlock'), __called('api_startup_progress').length, __called('api_setup_restart').length, window.__marker, needsSetup];"),
    [[[B, "passcode"]], 1, 1, true, false]);

  // The hardware completion without its backend command ends on the welcome step with the failure's text.
  await openSetup();
  await run("completeSetupAfterHardwareIdentity({ hash: arguments[0] }, '123456'); await __settle(600);", [B]);
  assert.deepEqual(await run(STEP), ["setup-step-1"]);
  assert.deepEqual(await run("return __toasts();"), [["Command hw_activate_and_unlock not found", "toast toast-red"]]);

  // Enter while Connect is disabled does nothing.
  await openSetup({}, { api_setup_complete: `(a) => a.args.display_name === "" ? { ok: true, lxmf_hash: "${LA}" } : new Promise(() => {})` });
  await createThroughAnimation();
  await type("#setup-display-name", "Bo" + ENTER);
  assert.equal(await run("return document.getElementById('setup-finish-btn').disabled;"), true);
  await type("#setup-display-name", ENTER);
  await type("#setup-display-name", ENTER);
  assert.equal(await run("return __called('api_setup_complete').length;"), 2);

  // Reset from every step: only the welcome step and the header extras show.
  for (const from of ["setup-step-1", "setup-step-generating", "setup-step-backup", "setup-step-2", "setup-step-connecting"]) {
    await openSetup();
    const shown = await run(`document.querySelectorAll("#view-setup .setup-step").forEach((s) => { s.style.display = s.id === arguments[0] ? "block" : "none"; });
      [".setup-icon", ".setup-title"].forEach((s) => { document.querySelector("#view-setup " + s).style.display = "none"; });
      resetSetupToStart();
      return { steps: [...document.querySelectorAll("#view-setup .setup-step")].filter((s) => getComputedStyle(s).display !== "none").map((s) => s.id),
               extras: [".setup-icon", ".setup-title", ".setup-subtitle", "#setup-progress-dots"].map((s) => getComputedStyle(document.querySelector("#view-setup " + s)).display !== "none"),
               dot: [...document.querySelectorAll(".setup-dot")].findIndex((d) => d.classList.contains("active")), needsSetup,
               phrase: document.getElementById("setup-mnemonic-grid").childElementCount };`, [from]);
    assert.deepEqual(shown, { steps: ["setup-step-1"], extras: [true, true, true, true], dot: 0, needsSetup: true, phrase: 0 }, from);
  }
});

// ---- Identity view ----

function record(hash, lxmf, createdAt, extra = {}) {
  return { hash, lxmf_hash: lxmf, display_name: "", nickname: "", created_at: createdAt, is_active: false, status: "", is_hardware: false,
           passcode_protected: false, has_mnemonic: true, ...extra };
}

const ITEMS = `return [...document.querySelectorAll("#identity-list .identity-list-item")].map((row) => ({
  name: row.querySelector(".identity-list-name").textContent,
  badges: [...row.querySelectorAll(".identity-badge, .identity-select-btn")].map((b) => b.textContent),
}));`;

const CARD = `const card = document.getElementById("identity-active-card");
  const remove = card.querySelector(".identity-delete-btn");
  return { name: card.querySelector(".identity-hero-name")?.textContent, remove: remove && [remove.disabled, remove.title],
           actions: [...card.querySelectorAll(".identity-actions button")].map((b) => b.textContent) };`;

async function openIdentity(list, answers = {}) {
  await open({ answers: { api_list_identities: list, api_identity: { exists: false }, ...answers }, hash: "#identity" });
  await session.waitFor("the list", "return document.querySelectorAll('#identity-list .identity-list-item').length > 0 || document.getElementById('identity-list').textContent === 'No identities found.';");
}

test("identity view: original first and never deletable, the only identity, badges and the card", async () => {
  // Backend order: newest first; the oldest is the original even when not active.
  const list = [
    record(C, LC, 300, { display_name: "Cy", is_active: true }),
    record(A, LA, 100, { nickname: "Default" }),
    record(B, LB, 200, { display_name: "Bo", is_hardware: true, hw_serial: 1234 }),
  ];
  await openIdentity(list);
  assert.deepEqual(await run(ITEMS), [
    { name: "Default", badges: ["Original", "Switch"] },
    { name: "Bo", badges: ["HW", "Switch"] },
    { name: "Cy", badges: ["Active"] },
  ]);
  assert.equal(await run("return document.querySelector('.identity-badge-hw').title;"), "Hardware key \u00b7 YubiKey serial 1234");
  assert.deepEqual(await run(CARD), { name: "Cy", remove: [false, "Delete identity"], actions: ["Set PIN", "Share Contact Card", "Delete Identity"] });
  assert.deepEqual(await run("return [document.getElementById('identity-page-title').textContent, document.body.classList.contains('multi-identity')];"), ["Identity Management", true]);
  await run("document.querySelector('#identity-list .identity-list-item').click();");
  assert.deepEqual(await run(CARD), { name: "Default", remove: [true, "The original identity cannot be deleted"], actions: ["Switch to Identity", "Set PIN", "Share Contact Card", "Delete Identity"] });
  await run("deleteIdentityByHash(arguments[0]);", [A]);
  assert.deepEqual(await run("return __toasts();"), [["Cannot remove the original identity", "toast toast-orange"]]);

  // The switch button: the overlay, and switch_identity with the hash.
  await run("document.querySelectorAll('#identity-list .identity-select-btn')[1].click();");
  assert.deepEqual(await run("return [document.getElementById('identity-active-card').textContent, __called('switch_identity')];"), ["Switching identity...", [{ hash: B }]]);
  await open({ answers: { api_list_identities: [record(A, LA, 5, { is_active: true })], switch_identity: {} }, hash: "#identity" });
  await session.waitFor("the list", "return document.querySelectorAll('#identity-list .identity-list-item').length === 1;");
  assert.deepEqual(await run(CARD), { name: "Unnamed", remove: [true, "The only identity cannot be deleted"], actions: ["Set PIN", "Share Contact Card", "Delete Identity"] });
  assert.deepEqual(await run(ITEMS), [{ name: "Unnamed", badges: ["Original", "Active"] }]);
});

test("identity view: deleting the active identity activates the first other one of the backend's order first", async () => {
  const list = [
    record(B, LB, 200, { display_name: "Bo", is_active: true }),
    record(C, LC, 300, { display_name: "Cy" }),
    record(A, LA, 100, { display_name: "Ana" }),
  ];
  await openIdentity(list, { api_activate_identity: null, api_delete_identity: null });
  const loads = await run("return __called('api_list_identities').length;");
  await click("#identity-active-card .identity-delete-btn");
  assert.equal(await run("return document.querySelector('.cv-dialog .bottom-sheet-title').textContent;"), "Delete Identity");
  await click(".cv-dialog .cv-dialog-confirm");
  await run("await __settle(400);");
  const choices = await run("return [...document.querySelectorAll('.cv-dialog .cv-dialog-choice-label')].map((l) => l.textContent);");
  assert.deepEqual(choices, ["Yes, delete everything", "No, just the identity"]);
  await run("document.querySelectorAll('.cv-dialog .cv-dialog-choice')[1].click(); await __settle(100);");
  const calls = await run("return __stub.calls.filter((c) => c.name === 'api_activate_identity' || c.name === 'api_delete_identity').map((c) => [c.name, c.args]);");
  assert.deepEqual(calls, [["api_activate_identity", { hashHex: C }], ["api_delete_identity", { hashHex: B, cascade: false }]]);
  assert.ok((await run("return __toasts();")).some(([text]) => text === "Identity deleted"));
  assert.equal(await run("return __called('api_list_identities').length;"), loads + 1);
});

test("identity view: the name editor, create without a phrase, PIN dialogs, retries of a failed load", async () => {
  const list = [record(A, LA, 100, { display_name: "Ana", is_active: true }), record(B, LB, 200, { display_name: "Bo" })];
  await openIdentity(list, {
    api_set_display_name: null,
    api_create_identity: { hash: C, lxmf_hash: LC, activated: false },
    set_identity_passcode: { ok: true },
  });
  const save = "return !document.getElementById('identity-display-name-save').hidden;";
  assert.equal(await run(save), false);
  await type("#identity-display-name-input", "  ");
  assert.equal(await run(save), false, "trailing spaces do not differ");
  await type("#identity-display-name-input", "x");
  assert.equal(await run(save), true);
  await run("const i = document.getElementById('identity-display-name-input'); i.value = ' Ana '; i.dispatchEvent(new Event('input'));");
  assert.equal(await run(save), false);
  await run("const i = document.getElementById('identity-display-name-input'); i.value = 'Ann'; i.dispatchEvent(new Event('input'));");
  await type("#identity-display-name-input", ENTER);
  await run("await __settle();");
  assert.deepEqual(await run("return [__called('api_set_display_name'), document.getElementById('identity-display-name-save').textContent];"),
    [[{ args: { display_name: "Ann" } }], "Saved!"]);

  // Create: no phrase in the answer (and no phrase overlay on the page) gives "Identity created" at once.
  await click("#identity-add-btn");
  assert.deepEqual(await run("return [document.getElementById('identity-modal-title').textContent, document.getElementById('identity-modal-confirm').textContent];"), ["Create New Identity", "Create"]);
  await type("#identity-modal-nickname", " Cy ");
  await click("#identity-create-passcode-enable");
  await type("#identity-create-passcode-new", "12345");
  await type("#identity-create-passcode-confirm", "12345" + ENTER);
  assert.deepEqual(await run("return [document.getElementById('identity-create-passcode-error').textContent, __called('api_create_identity').length];"), ["PIN must be at least 6 characters.", 0]);
  await type("#identity-create-passcode-new", "6");
  await type("#identity-create-passcode-confirm", "7" + ENTER);
  assert.equal(await run("return document.getElementById('identity-create-passcode-error').textContent;"), "PINs don't match.");
  await run("document.getElementById('identity-create-passcode-confirm').value = '123456';");
  await click("#identity-modal-confirm");
  await run("await __settle();");
  assert.deepEqual(await run("return [__called('api_create_identity'), __called('set_identity_passcode'), __toasts().map((t) => t[0]).includes('Identity created'), document.getElementById('identity-modal').classList.contains('open')];"),
    [[{ args: { nickname: "Cy" } }], [{ args: { hash: C, passcode: "123456" } }], true, false]);

  // Set PIN on a record: a backend failure shows in the sheet, worded with PIN.
  await run("__stub.answers.set_identity_passcode = { reject: { code: 'bad_request', message: 'Passcode must be longer; passcode rejected' } };");
  await run("openSetPasscodeModal(identityByHash(arguments[0]), false);", [B]);
  assert.equal(await run("return document.getElementById('identity-modal-confirm').textContent;"), "Set");
  await run("document.getElementById('identity-pin-new').value = 'abcdefg'; document.getElementById('identity-pin-confirm').value = 'abcdefg';");
  await click("#identity-modal-confirm");
  await run("await __settle();");
  assert.deepEqual(await run("return [document.getElementById('identity-pin-error').textContent, document.getElementById('identity-modal-confirm').disabled];"),
    ["PIN must be longer; PIN rejected", false]);
  await type("#identity-pin-new", "\uE00C");

  // A failed list load is tried again after 1, 2 and 3 s, then left.
  await openIdentity([]);
  await run("__stub.answers.api_list_identities = { reject: 'database busy' }; __stub.calls.length = 0; loadIdentities(); await __settle();");
  const times = [];
  for (const step of [999, 1, 1999, 1, 2999, 1, 10000]) {
    await run("__clock.advance(arguments[0]); await __settle();", [step]);
    times.push(await run("return __called('api_list_identities').length;"));
  }
  assert.deepEqual(times, [1, 2, 2, 3, 3, 4, 4]);
});

// ---- Status and header ----

test("status editor: byte limit and counter, an answer without a status keeps the text sent", async () => {
  await openIdentity([record(A, LA, 100, { display_name: "Ana", is_active: true, status: "Old" })], { set_identity_status: {} });
  await run("openIdentityStatusEditor();");
  const typeInto = `const area = document.getElementById("status-editor-input"); area.value = arguments[0]; area.dispatchEvent(new Event("input"));
    const counter = document.querySelector(".status-editor-counter");
    return [area.value, counter.textContent, counter.classList.contains("at-limit")];`;
  assert.equal(await run("return document.getElementById('status-editor-input').value;"), "Old");
  assert.deepEqual(await run(typeInto, ["a".repeat(49) + "\u00e9"]), ["a".repeat(49), "49/50", false]);
  const emoji = "\u{1F600}";
  assert.deepEqual(await run(typeInto, [emoji.repeat(13)]), [emoji.repeat(12), "48/50", false]);
  assert.deepEqual(await run(typeInto, ["b".repeat(60)]), ["b".repeat(50), "50/50", true]);
  await run(typeInto, ["  Out fishing  "]);
  await type("#status-editor-input", "\uE009" + ENTER + "\uE000");
  await run("await __settle(400);");
  assert.deepEqual(await run(`return [__called("set_identity_status"), document.getElementById("sidebar-identity-status").textContent,
    document.getElementById("header-mobile-status").textContent, activeIdentity().status, __toasts().map((t) => t[0]), !!document.querySelector(".status-editor-sheet")];`),
    [[{ status: "Out fishing" }], "Out fishing", "Out fishing", "Out fishing", ["Status saved"], false]);

  // The answer's status wins when it carries one; an empty status reads "Set a status".
  await run("__stub.answers.set_identity_status = { status: '' }; openIdentityStatusEditor();");
  await click(".status-editor-sheet .nr-btn-primary");
  await run("await __settle(400);");
  assert.deepEqual(await run(`const s = document.getElementById("sidebar-identity-status"); return [s.textContent, s.className.includes("profile-status-empty"), s.title];`),
    ["Set a status", true, "Set a status"]);
});

test("header: pill, sidebar and narrow header; Unnamed and Account 1; lxmf_identity during a switch", async () => {
  await resize(700);
  try {
    await openIdentity([record(A, LA, 100, { is_active: true })]);
    const header = `return { pill: [document.getElementById("header-identity-pill").hidden, document.getElementById("header-identity-hash").textContent],
      sidebar: [document.getElementById("sidebar-identity-name").textContent, document.getElementById("sidebar-identity-hash").textContent],
      narrow: document.getElementById("header-mobile-name").textContent,
      narrowShown: getComputedStyle(document.querySelector(".header")).display !== "none",
      stored: localStorage.getItem("corvanta_identity_hash") };`;
    assert.deepEqual(await run(header), {
      pill: [false, LA.slice(0, 8) + "\u2026"], sidebar: ["Unnamed", LA.slice(0, 8) + "\u2026" + LA.slice(-4)], narrow: "Account 1", narrowShown: true, stored: null,
    });

    // The message view's own loadConversations replaces the stand-in: record its calls here.
    await run("const real = window.loadConversations; window.loadConversations = function (...args) { __stub.viewCalls.push({ name: 'loadConversations', args, at: performance.now() }); return real.apply(this, args); };");
    // So does the network view's clearNetworkInterfaceCaches.
    await run("const clear = window.clearNetworkInterfaceCaches; window.clearNetworkInterfaceCaches = function (...args) { __stub.viewCalls.push({ name: 'clearNetworkInterfaceCaches', args, at: performance.now() }); return clear.apply(this, args); };");
    // And the games view's gamesTabClear.
    await run("const clearGames = window.gamesTabClear; window.gamesTabClear = function (...args) { __stub.viewCalls.push({ name: 'gamesTabClear', args, at: performance.now() }); return clearGames.apply(this, args); };");
    const loaded = await run("return __viewCalls('loadConversations').length;");
    await run("__stub.emit('identity_switching', { hash: arguments[0], generation: 2 }); __stub.emit('identity_switched', { hash: arguments[0], lxmf_hash: arguments[1], display_name: 'Bo', status: 'Here' }); await __settle();", [B, LB]);
    assert.deepEqual(await run("return [__viewCalls('loadConversations').length, __viewCalls('clearNetworkInterfaceCaches'), __viewCalls('gamesTabClear').length, _identitySwitchInProgress, __toasts().map((t) => t[0])];"),
      [loaded + 1, [[true]], 1, true, ["Identity switched"]]);
    await run("__stub.emit('lxmf_identity', { hash: arguments[0], lxmf_hash: arguments[0], display_name: 'Bo', status: 'Here' }); await __settle();", [LB]);
    assert.deepEqual(await run(header), {
      pill: [false, LB.slice(0, 8) + "\u2026"], sidebar: ["Bo", LB.slice(0, 8) + "\u2026" + LB.slice(-4)], narrow: "Bo", narrowShown: true, stored: LB,
    });
    assert.equal(await run("return __viewCalls('loadConversations').length;"), loaded + 1, "no reload during the switch");
    await run("await __settle(2000); __stub.emit('lxmf_identity', { lxmf_hash: arguments[0], display_name: 'Bo' }); await __settle();", [LB]);
    assert.deepEqual(await run("return [_identitySwitchInProgress, __viewCalls('loadConversations').length];"), [false, loaded + 2]);
    // Without a hash only the status is taken.
    await run("__stub.emit('lxmf_identity', { status: 'Later' }); await __settle();");
    assert.deepEqual(await run("return [document.getElementById('header-mobile-status').textContent, document.getElementById('header-mobile-name').textContent];"), ["Later", "Bo"]);
  } finally {
    await resize(1200);
  }
});

// ---- Bad input ----

test("hostile names, nicknames, statuses and error texts stay text; records of any shape never throw", async () => {
  const hostile = HOSTILE_STRINGS.map((h) => h.text);
  const list = hostile.map((text, at) => record(String(at).padStart(32, "0"), String(at).padStart(32, "f"), at + 10,
    { display_name: at % 2 ? text : "", nickname: text, status: text, is_active: at === 1 }));
  // Odd shapes: no hash, a text created_at, a second active record, a non-object.
  list.push({ display_name: hostile[2], is_active: true, created_at: "yesterday" }, { created_at: null }, 7, null);
  await resize(700);
  try {
    // The records travel as arguments: the longest hostile text does not fit in an address.
    await open({ hash: "#identity", storage: { corvanta_identity_name: hostile[5] } });
    await run(`__stub.answers.api_list_identities = arguments[0];
      __stub.answers.api_identity = { exists: true, display_name: arguments[1], lxmf_destination: arguments[2], hash: arguments[3], status: arguments[4] };
      loadIdentities(); await __settle();`, [list, hostile[3], LA, A, hostile[4]]);
    await session.waitFor("the list", "return document.querySelectorAll('#identity-list .identity-list-item').length > 2;");
    await run("document.querySelectorAll('#identity-list .identity-list-item')[4].click(); openIdentityStatusEditor();");
    await run("showToast(identityPinError(arguments[0]), 'toast-red', 3000); await __settle(400);", [hostile[6]]);
    // The touch layout's action menu titles itself with the name.
    await run("Object.defineProperty(navigator, 'maxTouchPoints', { value: 5, configurable: true }); document.querySelectorAll('#identity-list .identity-list-item')[3].click(); await __settle(100);");
    const outcome = await run(`return {
      rows: document.querySelectorAll("#identity-list .identity-list-item").length,
      active: activeIdentity()?.hash,
      sidebar: document.getElementById("sidebar-identity-name").textContent,
      choiceTitle: [...document.querySelectorAll(".cv-dialog .bottom-sheet-title")].map((t) => t.textContent),
      injected: document.querySelectorAll("#identity-list img, #identity-active-card img, .header img, .sidebar img, .cv-dialog img, #toast-container img, script:not([src]), iframe, [onerror], [onclick], [onmouseover], [onfocus]").length,
      hostile: window.__hostile === undefined, errors: __stub.errors, href: location.pathname };`);
    assert.equal(outcome.rows, list.length - 2);
    assert.equal(outcome.active, list[1].hash, "the first active record wins");
    assert.ok(hostile.includes(outcome.sidebar) || outcome.sidebar === "Unnamed", outcome.sidebar);
    assert.equal(outcome.choiceTitle.length, 1);
    assert.deepEqual([outcome.injected, outcome.hostile, outcome.errors, outcome.href], [0, true, [], "/"]);
    const shown = await run(`return [...document.querySelectorAll(".identity-list-name, .identity-hero-name, #header-mobile-name, #header-mobile-status, #sidebar-identity-status, .toast-message")].map((e) => e.textContent);`);
    for (const text of [hostile[1], hostile[3], hostile[6]]) assert.ok(shown.some((s) => s.includes(text.slice(0, 40))), text);
  } finally {
    await resize(1200);
  }
});
