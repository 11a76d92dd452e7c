// Contact cards and identity keys between real programs through their pages: A's card sheet read
// from a screenshot by zbarimg and saved through the desktop portal, A's card given to B's
// scanner as a qrencode picture and added; a PIN and the unlock prompt after a restart; restore
// from the 12 words and a PIN-protected backup carried to fresh programs; raw exports only after
// their confirmation.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { after, test } from "node:test";

import { startInstance, until } from "./instances.mjs";

const fakes = join(dirname(fileURLToPath(import.meta.url)), "fakes");
const SYSTEM_PYTHON = "/usr/bin/python3";  // the one with python3-gi
const scratch = mkdtempSync(join(tmpdir(), "corvanta-cards-"));

const cleanups = [];
after(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup();
  rmSync(scratch, { recursive: true, force: true });
});

// An instance whose save dialogs answer with a file of the offered name in its own folder.
async function withPortal(name) {
  const folder = mkdtempSync(join(scratch, `${name}-`));
  const offered = join(folder, "offered.log");
  const instance = await startInstance({ prelude: `${SYSTEM_PYTHON} '${join(fakes, "file_chooser_portal.py")}' save '${folder}' '${offered}' &` });
  cleanups.push(() => instance.stop());
  const offers = () => (existsSync(offered) ? readFileSync(offered, "utf8").split("\n").filter(Boolean) : []);
  return { instance, folder, offers };
}

const page = (instance, script, args = []) => instance.session.execute(script, args);

async function settleUi(instance, ms = 400) {
  await page(instance, "return new Promise((r) => setTimeout(() => r(true), arguments[0]));", [ms]);
}

async function choose(instance, label) {
  await until(`the choice "${label}"`, async () => page(instance, "return [...document.querySelectorAll('.cv-dialog .cv-dialog-choice-label')].some((l) => l.textContent === arguments[0]);", [label]), 20000);
  await page(instance, `const at = [...document.querySelectorAll(".cv-dialog .cv-dialog-choice-label")].findIndex((l) => l.textContent === arguments[0]);
    document.querySelectorAll(".cv-dialog .cv-dialog-choice")[at].click();`, [label]);
  await settleUi(instance);
}

async function toastSeen(instance, text) {
  await until(`the toast "${text}"`, async () => page(instance, "return [...document.querySelectorAll('#toast-container .toast-message')].some((t) => t.textContent === arguments[0]);", [text]), 30000);
}

// A file given to a file input, as the picker gives it.
const FEED = `const [selector, base64, name] = arguments;
  const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
  const transfer = new DataTransfer(); transfer.items.add(new File([bytes], name));
  const input = document.querySelector(selector); input.files = transfer.files; input.dispatchEvent(new Event("change"));`;

function zbar(png) {
  const path = join(scratch, `shot-${Math.random()}.png`);
  writeFileSync(path, png);
  // zbarimg prints its D-Bus complaints on stderr; the text alone is on stdout.
  return execFileSync("zbarimg", ["-q", "--raw", path], { stdio: ["ignore", "pipe", "ignore"] }).toString().replace(/\n$/, "");
}

test("A's card sheet read by zbarimg and saved as a PNG; B scans A's card from a picture and adds A", async () => {
  const [a, b] = await Promise.all([withPortal("alice"), withPortal("bob")]);
  await Promise.all([a.instance.setUp("Alice"), b.instance.setUp("Bob")]);
  const card = await a.instance.invoke("api_contact_card", { hashHex: null });

  await page(a.instance, "openIdentityShareScreen();");
  await until("the drawn card", async () => page(a.instance, "const c = document.querySelector('canvas.contact-share-qr'); return !!c && c.width === 900 && document.querySelector('.contact-share-sheet.open') !== null;"), 20000);
  await settleUi(a.instance, 600);
  const shot = Buffer.from(await a.instance.session.screenshot(), "base64");
  assert.equal(zbar(shot), card.payload);
  assert.equal(await page(a.instance, "return document.querySelector('.contact-share-value').textContent;"), card.lxmf_hash);

  await a.instance.session.click(".contact-copy-address");
  await toastSeen(a.instance, "Address copied");
  await a.instance.session.click(".contact-share-qr-btn");
  const fileName = "alice-corvanta-contact-card.png";
  await until("the saved card", async () => existsSync(join(a.folder, fileName)) && readFileSync(join(a.folder, fileName)).length > 1000, 30000);
  assert.deepEqual(a.offers(), [fileName]);
  assert.equal(zbar(readFileSync(join(a.folder, fileName))), card.payload);
  // The card closes with Escape, as it does with its close control.
  await a.instance.session.type(".contact-share-qr-btn", "\uE00C");
  await until("Escape to close the card", async () => page(a.instance, "return !document.querySelector('.contact-share-sheet.open');"), 10000);

  // A name longer than a card holds: the sheet shows it whole and says what the card carries.
  const longName = "\u{1F308}".repeat(27) + "\u2600\uFE0F\u2605";
  assert.equal(Buffer.byteLength(longName), 117);
  await a.instance.invoke("api_set_display_name", { args: { display_name: longName } });
  await page(a.instance, "await loadIdentities(); openIdentityShareScreen();");
  await until("the long name's card", async () => page(a.instance, "return !!document.querySelector('.contact-share-sheet.open .contact-share-note');"), 20000);
  assert.deepEqual(await page(a.instance, "const s = document.querySelector('.contact-share-sheet.open'); return [s.querySelector('.contact-share-name').textContent, s.querySelector('.contact-share-note').textContent];"),
    [longName, `This name is too long for a card: whoever scans it sees \u201c${"\u{1F308}".repeat(10)}\u201d.`]);
  await a.instance.session.type(".contact-share-qr-btn", "\uE00C");
  await until("the long name's card closed", async () => page(a.instance, "return !document.querySelector('.contact-share-sheet.open');"), 10000);

  // B: the scanner's picture route with A's card made by qrencode.
  const picture = execFileSync("qrencode", ["-o", "-", "-t", "PNG", "-s", "6", "-8"], { input: Buffer.from(card.payload) }).toString("base64");
  await page(b.instance, "openContactQrScanner();");
  await until("the scanner", async () => page(b.instance, "return !!document.querySelector('.contact-scan-sheet.open .contact-scan-file');"), 20000);
  await b.instance.session.click(".contact-scan-file");
  await page(b.instance, FEED, [".contact-scan-input", picture, "alice.png"]);
  await until("the verified card", async () => page(b.instance, "return document.querySelector('.contact-scan-verified')?.textContent === 'Contact card verified';"), 30000);
  const rows = await page(b.instance, "return [...document.querySelectorAll('.contact-scan-preview-row')].map((r) => r.children[1].textContent);");
  assert.equal(rows[0], card.lxmf_hash.slice(0, 12) + "\u2026" + card.lxmf_hash.slice(-8));
  assert.equal(await page(b.instance, "return document.querySelector('.contact-scan-preview-name').textContent;"), "Alice");
  await b.instance.session.click(".contact-scan-add");
  // One toast for the scan's add, naming the contact.
  await toastSeen(b.instance, "Contact added: Alice");
  assert.deepEqual(await page(b.instance, "return [...document.querySelectorAll('#toast-container .toast-message')].map((t) => t.textContent).filter((t) => t.startsWith('Contact added'));"), ["Contact added: Alice"]);
  const contacts = await b.instance.invoke("api_contacts");
  assert.ok(contacts.some((c) => c.hash === card.lxmf_hash), JSON.stringify(contacts));
});

test("a PIN, a restart and the unlock prompt; restore from the words and a backup carried to fresh programs; raw exports after confirmation", async () => {
  // The two fresh programs start beside A.
  const [a, restored, carried] = await Promise.all([withPortal("pin"), startInstance(), startInstance()]);
  cleanups.push(() => restored.stop(), () => carried.stop());
  const made = await a.instance.setUp("Alice");
  const hash = made.identity_hash;

  // Exports first, while unlocked: the raw key and base32 only after their confirmation.
  for (const [label, name] of [["Reticulum Identity File", `${hash.slice(0, 16)}-reticulum-identity.identity`],
    ["Reticulum Base32 Key", `${hash.slice(0, 16)}-reticulum-identity-key-base32.txt`]]) {
    const before = a.offers().length;
    await page(a.instance, "await loadIdentities(); exportActiveIdentity();");
    await choose(a.instance, label);
    await until("the confirmation", async () => page(a.instance, "return document.querySelector('.cv-dialog .bottom-sheet-title')?.textContent === 'Export Private Identity';"), 20000);
    await settleUi(a.instance, 500);
    assert.equal(a.offers().length, before, "nothing offered before the confirmation");
    await page(a.instance, "document.querySelector('.cv-dialog .cv-dialog-confirm').click();");
    await until(`the saved ${label}`, async () => existsSync(join(a.folder, name)), 30000);
  }
  assert.equal(readFileSync(join(a.folder, `${hash.slice(0, 16)}-reticulum-identity.identity`)).length, 64);

  // The PIN-protected backup, through its PIN sheet.
  await page(a.instance, "exportActiveIdentity();");
  await choose(a.instance, "Corvanta Identity Backup");
  await a.instance.session.type("#identity-export-pin", "246810");
  await a.instance.session.type("#identity-export-pin-confirm", "246810");
  await a.instance.session.click("#identity-modal-confirm");
  const backupName = `${hash.slice(0, 16)}-corvanta-identity.cvi`;
  await until("the saved backup", async () => existsSync(join(a.folder, backupName)) && readFileSync(join(a.folder, backupName)).length > 0, 30000);
  const backup = readFileSync(join(a.folder, backupName));

  // A PIN on A, then a restart: the unlock prompt for a PIN.
  await a.instance.invoke("set_identity_passcode", { args: { hash, passcode: "135790" } });
  await a.instance.restart();
  await until("the unlock prompt", async () => page(a.instance, "return document.querySelector('#hw-unlock-overlay .hw-unlock-title')?.textContent;"), 60000);
  assert.equal(await page(a.instance, "return document.querySelector('#hw-unlock-overlay .hw-unlock-title').textContent;"), "Unlock your identity");
  // The prompt names the identity the PIN is for.
  await until("the identity named", async () => page(a.instance, "return document.getElementById('hw-unlock-identity')?.textContent === arguments[0];", [`Alice (${hash.slice(0, 8)}\u2026${hash.slice(-4)})`]), 30000);
  await a.instance.session.type("#hw-unlock-pin", "000000\uE007");
  await until("the wrong PIN", async () => page(a.instance, "return document.getElementById('hw-unlock-error')?.textContent === 'Wrong PIN \u2014 check it and try again';"), 30000);
  await page(a.instance, "window.__before = true;");
  await a.instance.session.type("#hw-unlock-pin", "135790\uE007");
  await until("the reload", async () => page(a.instance, "return window.__before === undefined && document.documentElement.dataset.loaded === 'true';"), 60000);
  await a.instance.waitForStage("ready");
  assert.equal((await a.instance.invoke("api_identity")).hash, hash);

  // Restore from the 12 words on a fresh program, through the setup's import.
  await page(restored, "window._identityImportFromSetup = true; importIdentity();");
  await choose(restored, "Recovery Phrase");
  await restored.session.type("#restore-phrase-text", made.mnemonic);
  await restored.session.click("#identity-modal-confirm");
  await until("the restored identity", async () => (await restored.invoke("api_list_identities")).some((i) => i.hash === hash), 60000);

  // The backup imported into another fresh program with its PIN.
  // The test is the file picker: it stays open until the test gives the file.
  await page(carried, "document.getElementById('identity-file-input').click = () => {}; window._identityImportFromSetup = true; importIdentity();");
  await choose(carried, "Corvanta Identity Backup");
  await carried.session.type("#identity-import-pin", "246810");
  await carried.session.click("#identity-modal-confirm");
  await settleUi(carried);
  await page(carried, FEED, ["#identity-file-input", backup.toString("base64"), backupName]);
  await until("the import sheet", async () => page(carried, "return document.getElementById('identity-modal').classList.contains('open') && !!document.getElementById('identity-import-details');"), 30000);
  assert.ok((await page(carried, "return document.getElementById('identity-import-details').textContent;")).includes(hash));
  await carried.session.click("#identity-modal-confirm");
  // Imported, then protected here with the backup's PIN.
  await until("the imported identity under the backup's PIN", async () => (await carried.invoke("api_list_identities")).some((i) => i.hash === hash && i.passcode_protected === true), 60000);
});
