// The real program on a fresh folder, driven by clicks and keys: the setup screens from the
// welcome step to the dashboard, the phrase on screen against the one the backend keeps, a second
// start that skips setup, and the identity view: identities created, switched to, protected with
// a PIN (a wrong current PIN in Change PIN said in a sentence) and deleted. Screenshots are kept beside the test's output.
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, test } from "node:test";

import { startInstance } from "./instances.mjs";

const cleanups = [];
after(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup();
});

async function screenshot(instance, name) {
  const shot = await instance.session.screenshot();
  writeFileSync(join(process.env.CORVANTA_SCREENSHOT_DIR || tmpdir(), name), Buffer.from(shot, "base64"));
}

// The setup step on screen once its fade has ended.
const STEP = `[...document.querySelectorAll("#view-setup .setup-step")].filter((s) => getComputedStyle(s).display !== "none" && !s.classList.contains("setup-fade-in")).map((s) => s.id).join()`;
const LOADED = "(document.documentElement.dataset.loaded === 'true' && !!window.__CORVANTA__ && !document.body.classList.contains('checking-setup'))";

async function toasts(instance) {
  return instance.session.execute(`return [...document.querySelectorAll("#toast-container .toast-message")].map((t) => t.textContent);`);
}

async function waitForToast(instance, text) {
  await instance.session.waitFor(`the toast "${text}"`, `return [...document.querySelectorAll("#toast-container .toast-message")].some((t) => t.textContent === arguments[0]);`, [text]).catch(async (error) => {
    // What the page shows instead: other toasts, or an error left in the open sheet.
    const shown = await instance.session.execute(`return JSON.stringify({
      toasts: [...document.querySelectorAll("#toast-container .toast-message")].map((t) => t.textContent),
      sheet: [...document.querySelectorAll(".identity-modal-error:not([hidden])")].map((e) => e.textContent),
      title: document.getElementById("identity-modal-title")?.textContent ?? null });`).catch((e) => e.message);
    throw new Error(`${error.message}; the page shows ${shown}`);
  });
}

// One program for both cases: the identity view works on what setup made.
let corvanta;

test("a fresh folder: setup by clicks to the dashboard; a second start skips it", async (t) => {
  corvanta = await startInstance();
  cleanups.push(() => corvanta.stop());
  const { session } = corvanta;

  // The window opens on the setup screen.
  await session.waitFor("the setup screen", `return ${LOADED} && document.getElementById("view-setup").classList.contains("active");`);
  assert.deepEqual(await session.execute(`return [document.body.className, [...document.querySelectorAll(".view.active")].map((v) => v.id)];`), ["setup-active", ["view-setup"]]);
  await screenshot(corvanta, "setup_welcome.png");

  // Create Identity: the key animation, then the phrase under its cover.
  const createdAt = Date.now();
  await session.click("#setup-generate-btn");
  await session.waitFor("the generating step", `return ${STEP} === "setup-step-generating";`);
  await session.waitFor("the phrase step", `return ${STEP} === "setup-step-backup";`);
  // The fades and the key animation's two lines (250 ms each, the second until the keys are made) are what this waits for.
  t.diagnostic(`Create Identity to the phrase: ${Date.now() - createdAt} ms`);
  const covered = await session.execute(`const grid = document.getElementById("setup-mnemonic-grid");
    return [getComputedStyle(grid).visibility, grid.getAttribute("aria-hidden"), document.getElementById("setup-mnemonic-continue-btn").disabled];`);
  assert.deepEqual(covered, ["hidden", "true", true]);
  // One name for the phrase, and a desktop's word for the pointer.
  assert.deepEqual(await session.execute(`return [document.querySelector("#setup-step-backup .setup-step-title").textContent, document.getElementById("setup-mnemonic-cover").textContent];`),
    ["Recovery Phrase", "Click to reveal phrase"]);
  await screenshot(corvanta, "setup_phrase_covered.png");
  await session.click("#setup-mnemonic-cover");
  const words = await session.execute(`return [...document.querySelectorAll("#setup-mnemonic-grid .hw-mnemonic-text")].map((w) => w.textContent);`);
  assert.equal(words.length, 12);
  assert.equal(await session.execute(`return getComputedStyle(document.getElementById("setup-mnemonic-grid")).visibility;`), "visible");
  await screenshot(corvanta, "setup_phrase_revealed.png");
  await session.click("#setup-mnemonic-confirm");
  assert.equal(await session.execute(`return document.getElementById("setup-mnemonic-continue-btn").disabled;`), false);
  await session.click("#setup-mnemonic-continue-btn");

  // The name, Enter, the connecting screen, and the dashboard once the start-up is ready.
  await session.waitFor("the identity step", `return ${STEP} === "setup-step-2";`);
  const address = await session.execute(`return document.getElementById("setup-lxmf-hash").textContent;`);
  assert.match(address, /^[0-9a-f]{32}$/);
  // The name field has the focus; the labels stand in one column; the button says what it does.
  await session.waitFor("the name field focused", `return document.activeElement?.id === "setup-display-name";`);
  const identityStep = await session.execute(`return {
    labels: [...document.querySelectorAll("#setup-step-2 .setup-label")].map((l) => Math.round(l.getBoundingClientRect().left) - Math.round(document.getElementById("setup-display-name").getBoundingClientRect().left)),
    button: document.getElementById("setup-finish-btn").textContent };`);
  assert.deepEqual(identityStep, { labels: [0, 0], button: "Finish Setup" });
  await session.execute("window.__setupPage = true;");
  const finishedAt = Date.now();
  await session.type("#setup-display-name", "Ana\uE007");
  await session.waitFor("the connecting screen", `return ${STEP} === "setup-step-connecting" || !window.__setupPage;`);
  await session.waitFor("the dashboard", `return !window.__setupPage && location.hash === "#dashboard" && ${LOADED};`);
  // The connecting screen stays until the runtime is ready, at least its fades' 480 ms, then the page loads again on the new identity.
  t.diagnostic(`Finish Setup to the dashboard: ${Date.now() - finishedAt} ms`);
  await session.waitFor("the header", `return !document.getElementById("header-identity-pill").hidden && document.getElementById("sidebar-identity-name").textContent === "Ana";`);
  const header = await session.execute(`return { pill: document.getElementById("header-identity-hash").textContent, sidebar: document.getElementById("sidebar-identity-hash").textContent,
    setup: document.body.classList.contains("setup-active"), dashboard: document.getElementById("view-dashboard").classList.contains("active") };`);
  assert.deepEqual(header, { pill: address.slice(0, 8) + "\u2026", sidebar: address.slice(0, 8) + "\u2026" + address.slice(-4), setup: false, dashboard: true });
  // With an interface of its own, Home offers writing first and no first-run hint; no start line is left.
  await session.waitFor("Home with a connection", `return document.getElementById("dashboard-first-run").hidden &&
    [...document.querySelectorAll(".dashboard-action.nr-btn-primary")].map((b) => b.textContent).join() === "New Message" &&
    getComputedStyle(document.getElementById("start-line")).display === "none";`);
  await screenshot(corvanta, "setup_dashboard.png");

  // The words on screen are the phrase the backend keeps.
  const identity = await corvanta.invoke("api_identity");
  assert.equal(identity.lxmf_destination, address);
  assert.equal(identity.display_name, "Ana");
  const kept = await corvanta.invoke("reveal_identity_mnemonic", { args: { hash: identity.hash } });
  assert.equal(kept.mnemonic, words.join(" "));

  // A second start on the same folders skips setup.
  await corvanta.restart();
  await corvanta.session.waitFor("the page", `return ${LOADED};`);
  assert.deepEqual(await corvanta.session.execute(`return [document.body.classList.contains("setup-active"), document.getElementById("view-setup").classList.contains("active")];`), [false, false]);
});

test("the identity view: identities created, switched to, protected with a PIN and deleted", async () => {
  assert.ok(corvanta, "set up by the case before");
  const again = corvanta.session;

  // A second identity, created and switched to.
  await corvanta.waitForStage("ready");
  await again.click('.sidebar .nav-item[data-view="identity"]');
  await again.waitFor("the list", `return document.querySelectorAll("#identity-list .identity-list-item").length === 1;`);
  const originalDelete = `const row = [...document.querySelectorAll("#identity-list .identity-list-item")].find((r) => r.querySelector(".identity-badge-original"));
    row.click(); const remove = document.querySelector("#identity-active-card .identity-delete-btn"); return [row.querySelector(".identity-list-name").textContent, remove.disabled];`;
  assert.deepEqual(await again.execute(originalDelete), ["Ana", true]);
  for (const name of ["Bo", "Cy"]) {
    await again.click("#identity-add-btn");
    await again.waitFor("the create sheet", `return document.getElementById("identity-modal").classList.contains("open");`);
    await again.type("#identity-modal-nickname", name + "\uE007");
    // The new identity's phrase first, confirmed as written down.
    await again.waitFor("the phrase", `return document.querySelectorAll("#recovery-backup-overlay .hw-mnemonic-text").length === 12;`);
    await again.click("#recovery-backup-overlay .recovery-backup-cover");
    await again.click("#recovery-backup-overlay .recovery-backup-confirm");
    await again.click("#recovery-backup-overlay .recovery-backup-done");
    await waitForToast(corvanta, "Identity created");
    await again.waitFor(`${name} in the list`, `return [...document.querySelectorAll("#identity-list .identity-list-name")].some((n) => n.textContent === arguments[0]);`, [name]);
  }
  await again.execute(`window.__conversationLoads = 0; const earlier = window.loadConversations;
    window.loadConversations = function () { window.__conversationLoads++; return typeof earlier === "function" ? earlier.apply(this, arguments) : undefined; };`);
  const rowOf = (name) => `[...document.querySelectorAll("#identity-list .identity-list-item")].find((r) => r.querySelector(".identity-list-name").textContent === "${name}")`;
  await again.execute(`${rowOf("Bo")}.querySelector(".identity-select-btn").click();`);
  await waitForToast(corvanta, "Identity switched");
  // One toast for the switch: the restart under it says nothing of its own.
  await corvanta.waitForStage("ready");
  assert.ok(!(await toasts(corvanta)).includes("Services ready"), (await toasts(corvanta)).join("; "));
  await again.waitFor("Bo active", `return ${rowOf("Bo")}?.classList.contains("active-identity") && !!${rowOf("Bo")}.querySelector(".identity-badge-active");`);
  assert.ok(await again.execute("return window.__conversationLoads >= 1;"), "the conversations reload");
  assert.equal((await corvanta.invoke("api_identity")).display_name, "Bo");
  assert.deepEqual(await again.execute(originalDelete), ["Ana", true]);

  // Set PIN on Bo, from its card.
  await again.execute(`${rowOf("Bo")}.click();`);
  await again.waitFor("Bo's card", `return document.querySelector("#identity-active-card .identity-hero-name")?.textContent === "Bo";`);
  await again.click("#identity-active-card .identity-pin-btn");
  await again.waitFor("the PIN sheet", `return document.getElementById("identity-modal-title").textContent === "Set PIN";`);
  // The sheet moves the focus to its first field a moment after it opens; keys typed into the
  // second field before that would land in the first.
  await again.waitFor("the PIN field focused", `return document.activeElement?.id === "identity-pin-new";`);
  await again.type("#identity-pin-new", "open sesame");
  await again.type("#identity-pin-confirm", "open sesame");
  await again.click("#identity-modal-confirm");
  await waitForToast(corvanta, "PIN set");
  await again.waitFor("Bo protected", `return identityByHash(${rowOf("Bo")}.dataset.hash)?.passcode_protected === true &&
    document.querySelector("#identity-active-card .identity-pin-btn")?.textContent === "Change PIN";`);
  await screenshot(corvanta, "identity_view_protected.png");

  // Change PIN with a wrong current PIN: the sheet says so in a sentence and stays open.
  await again.click("#identity-active-card .identity-pin-btn");
  await again.waitFor("the Change PIN sheet", `return document.getElementById("identity-modal-title").textContent === "Change PIN";`);
  await again.waitFor("the current PIN field focused", `return document.activeElement?.id === "identity-pin-current";`);
  await again.type("#identity-pin-current", "not the pin");
  await again.type("#identity-pin-new", "new sesame");
  await again.type("#identity-pin-confirm", "new sesame");
  await again.click("#identity-modal-confirm");
  const wrong = await again.waitFor("the wrong PIN's sentence", `const e = document.getElementById("identity-pin-error"); return e && !e.hidden && e.textContent ? e.textContent : null;`);
  assert.equal(wrong, "Wrong PIN \u2014 check it and try again");
  await screenshot(corvanta, "identity_change_pin_wrong.png");
  await again.execute("closeIdentityModal();");

  // Cy deleted with "No, just the identity".
  await again.execute(`${rowOf("Cy")}.click();`);
  await again.waitFor("Cy's card", `return document.querySelector("#identity-active-card .identity-hero-name")?.textContent === "Cy";`);
  await again.click("#identity-active-card .identity-delete-btn");
  await again.waitFor("the confirmation", `return document.querySelector(".cv-dialog .cv-dialog-confirm") !== null;`);
  await again.click(".cv-dialog .cv-dialog-confirm");
  await again.waitFor("the choice", `return [...document.querySelectorAll(".cv-dialog .cv-dialog-choice-label")].some((l) => l.textContent === "No, just the identity");`);
  await again.execute(`[...document.querySelectorAll(".cv-dialog .cv-dialog-choice")].find((c) => c.textContent.startsWith("No, just the identity")).click();`);
  await waitForToast(corvanta, "Identity deleted");
  await again.waitFor("Cy gone", `return document.querySelectorAll("#identity-list .identity-list-item").length === 2 && !${rowOf("Cy")};`);
  assert.deepEqual((await corvanta.invoke("api_list_identities")).map((r) => r.display_name || r.nickname).sort(), ["Ana", "Bo"]);
  assert.deepEqual(await again.execute(originalDelete), ["Ana", true]);
  // The greyed button's reason, and which of the two hashes to give out, are on the card.
  assert.deepEqual(await again.execute(`return [document.querySelector("#identity-active-card .identity-delete-reason")?.textContent,
    [...document.querySelectorAll("#identity-active-card .identity-address-hint")].map((h) => h.textContent)];`),
    ["The original identity cannot be deleted", ["Give this to people who want to write to you.", "The key behind the address; no one needs it to write to you."]]);
  assert.ok(!(await toasts(corvanta)).some((t) => /failed/i.test(t)), (await toasts(corvanta)).join("; "));
  await screenshot(corvanta, "identity_view_after_delete.png");
});
