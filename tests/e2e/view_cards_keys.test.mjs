// Contact cards and the flows that move keys, in WebKitWebDriver's default browser on the staged
// page with the stub bridge: the share sheet's QR read back by the page's own decoder, the
// scanner fed pictures made by qrencode through its file input and a fake camera, the verified
// preview, the unlock prompt, restore, import and export. Time in the page is the manual clock.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { after, before, test } from "node:test";

import { HOSTILE_STRINGS } from "./fixtures/hostile_strings.mjs";
import { MANUAL_CLOCK } from "./page_clock.mjs";
import { startPageServer } from "./page_server.mjs";
import { startDriver } from "./webdriver.mjs";

let server;
let driver;
let session;

before(async () => {
  server = await startPageServer();
  driver = await startDriver();
  session = await driver.newSession({});
  await session.command("POST", "/window/rect", { width: 1200, height: 900 });
});

after(async () => {
  await session?.close();
  await driver?.stop();
  await server?.close();
});

const A = "a1".repeat(16);
const B = "b2".repeat(16);
const LA = "1a".repeat(16);
const PUB = "9f".repeat(64);
const STAND_INS = { loadConversations: null, renderMsgProfileStrip: null, gamesTabClear: null, clearNetworkInterfaceCaches: null };

const shortHash = (hash, front, back) => hash.slice(0, front) + "\u2026" + hash.slice(hash.length - back);
const run = (script, args = []) => session.execute(script, args);
const click = (selector) => session.click(selector);
const type = (selector, text) => session.type(selector, text);

async function open({ answers = {}, pageAnswers = {} } = {}) {
  const query = { answers: { api_setup_status: { needs_setup: false }, ...answers }, stand_ins: STAND_INS };
  const search = new URLSearchParams(Object.entries(query).map(([key, value]) => [key, JSON.stringify(value)]));
  await session.navigate(`${server.url}?${search}&n=${Math.random()}#dashboard`);
  await session.waitFor("the page", "return document.documentElement.dataset.loaded === 'true' && !!window.__stub && !document.body.classList.contains('checking-setup');");
  await run(MANUAL_CLOCK);
  for (const [name, source] of Object.entries(pageAnswers)) await run(`__stub.answers[arguments[0]] = (${source});`, [name]);
  await run(`window.__toasts = () => [...document.querySelectorAll("#toast-container .toast")].map((t) => [t.querySelector(".toast-message").textContent, t.className.replace(/\\s*visible/, "")]);
    window.__called = (name) => __stub.calls.filter((c) => c.name === name).map((c) => c.args);
    window.__copied = [];
    CV.copyText = (text) => { __copied.push(text); return Promise.resolve(true); };
    window.__saved = [];
    // Downloads as the shell receives them: the file name and the blob's bytes.
    const blobs = new Map();
    const createUrl = URL.createObjectURL.bind(URL);
    URL.createObjectURL = (blob) => { const url = createUrl(blob); blobs.set(url, blob); return url; };
    HTMLAnchorElement.prototype.click = function () {
      if (!this.download) return;
      const entry = { name: this.download, type: null, bytes: null };
      __saved.push(entry);
      const blob = blobs.get(this.href);
      if (blob) { entry.type = blob.type; blob.arrayBuffer().then((b) => { entry.bytes = [...new Uint8Array(b)]; }); }
    };
    window.__settle = async (ms = 0) => {
      const step = Math.floor(ms / 6);
      for (let i = 0; i < 6; i++) { await new Promise((r) => setTimeout(r, 0)); __clock.advance(i < 5 ? step : ms - 5 * step); }
      await new Promise((r) => setTimeout(r, 0));
    };
    // A picture given to the scanner's file input, as the file picker gives it.
    window.__feed = (base64, type, name) => {
      const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
      const transfer = new DataTransfer();
      transfer.items.add(new File([bytes], name || "picture.png", { type }));
      const input = document.querySelector(".contact-scan-input");
      input.files = transfer.files;
      input.dispatchEvent(new Event("change"));
    };
    window.__decodeSizes = [];
    const decode = window.jsQR;
    window.jsQR = (data, width, height, options) => { __decodeSizes.push([width, height, options && options.inversionAttempts]); return decode(data, width, height, options); };`);
}

function qrencodePng(data, extra = []) {
  return execFileSync("qrencode", ["-o", "-", "-t", "PNG", "-s", "6", "-m", "4", "-8", ...extra], { input: data }).toString("base64");
}

const STATUS = "return document.querySelector('.contact-scan-status')?.textContent;";

async function waitStatus(text) {
  await session.waitFor(`the scanner status "${text}"`, `return document.querySelector('.contact-scan-status')?.textContent === arguments[0];`, [text]);
}

// The scanner open in its picture route, with no native detector in this browser.
async function openScanner() {
  await run("delete window.BarcodeDetector; openContactQrScanner(); await __settle(20);");
  await click(".contact-scan-file");
  assert.equal(await run(STATUS), "Choose a QR image.");
}

function card(payload, name) {
  return { payload, display_name: name, lxmf_hash: LA, identity_hash: A, public_key: PUB };
}

test("share sheet: 241 bytes drawn and read back, 242 refused, the default name, copy and the saved PNG", async () => {
  const payload = "CVCP1:" + "\u00e9".repeat(117) + "x";  // 241 bytes
  await open({ pageAnswers: { api_contact_card: `(a) => a.hashHex === ${JSON.stringify(A)} ? ${JSON.stringify(card(payload, "Zo\u00eb Field"))} : ${JSON.stringify(card("CVCP1:" + "y".repeat(235), null))}` } });
  await run(`openIdentityShareScreen(${JSON.stringify(A)}); await __settle(20);`);
  // Read back by the page's own picture decoder, as a saved card image is read by Scan Photo.
  const shown = await run(`const canvas = document.querySelector("canvas.contact-share-qr");
    const pixels = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height);
    const found = jsQR(pixels.data, canvas.width, canvas.height);
    return { size: [canvas.width, canvas.height], label: canvas.getAttribute("aria-label"), text: found && found.data,
             name: document.querySelector(".contact-share-name").textContent, address: document.querySelector(".contact-share-value").textContent,
             corner: [...canvas.getContext("2d").getImageData(2, 2, 1, 1).data] };`);
  assert.deepEqual(shown, { size: [900, 900], label: "Corvanta contact card QR", text: payload, name: "Zo\u00eb Field", address: LA, corner: [255, 250, 243, 255] });
  await click(".contact-copy-address");
  await run("await __settle();");
  assert.deepEqual(await run("return [__copied, __toasts()];"), [[LA], [["Address copied", "toast toast-green"]]]);
  await run("document.querySelector('.contact-card-close').click(); await __settle(400);");
  assert.equal(await run("return document.querySelectorAll('.contact-share-sheet').length;"), 0);

  // No display name: the title and the file base fall back; Share QR saves a PNG.
  await run("Object.defineProperty(navigator, 'canShare', { value: undefined, configurable: true }); openIdentityShareScreen(); await __settle(20);");
  assert.equal(await run("return document.querySelector('.contact-share-name').textContent;"), "Corvanta Contact");
  assert.deepEqual(await run("return __called('api_contact_card').map((a) => a.hashHex);"), [A, null]);
  await click(".contact-share-qr-btn");
  await session.waitFor("the saved image", "return __saved.length === 1 && __saved[0].bytes !== null;");
  const saved = await run("await __settle(); return [__saved[0].name, __saved[0].bytes.slice(1, 4), __toasts().map((t) => t[0])];");
  assert.deepEqual(saved, ["corvanta-contact-corvanta-contact-card.png", [0x50, 0x4e, 0x47],
    ["Address copied", "Choose where to save the file", "QR image saved"]]);

  // 242 bytes: the sheet stays open with the reason in a toast; a failed card build too.
  await run(`__stub.answers.api_contact_card = ${JSON.stringify(card("z".repeat(242), "Big"))}; document.body.querySelectorAll(".contact-share-sheet, .contact-card-overlay").forEach((e) => e.remove());
    document.getElementById("toast-container").replaceChildren(); openIdentityShareScreen(); await __settle(20);`);
  assert.deepEqual(await run("return [document.querySelectorAll('.contact-share-sheet.open').length, __toasts()];"),
    [1, [["Contact card is too large for the QR layout", "toast toast-red"]]]);
  await run(`__stub.answers.api_contact_card = { reject: { code: "not_found", message: "No such identity" } }; document.getElementById("toast-container").replaceChildren();
    openIdentityShareScreen("ff"); await __settle(20);`);
  assert.deepEqual(await run("return __toasts();"), [["No such identity", "toast toast-red"]]);

  // A name chosen by whoever made the card is shown as text.
  await run(`__stub.answers.api_contact_card = ${JSON.stringify(card("CVCP1:x", HOSTILE_STRINGS[0].text))}; openIdentityShareScreen(); await __settle(20);`);
  assert.deepEqual(await run("return [[...document.querySelectorAll('.contact-share-name')].pop().textContent, document.querySelectorAll('.contact-share-sheet img').length, window.__hostile ?? null];"),
    [HOSTILE_STRINGS[0].text, 0, null]);
});

test("scanner pictures: a wide picture decoded at 1800 x 600, the verified preview and Add; rejected and unreadable pictures leave a message", async () => {
  const payload = "CVCP1:{\"v\":1}\nline two\r\nline three";
  const hostileName = HOSTILE_STRINGS[6].text;
  await open({
    pageAnswers: {
      api_preview_contact_card: `(a) => { if (a.payload === ${JSON.stringify(payload)}) return ${JSON.stringify(card(payload, hostileName))};
        throw { code: "invalid_card", message: "Contact card signature does not match" }; }`,
      import_contact_card: "(a) => ({ ok: true, hash: " + JSON.stringify(LA) + " })",
    },
  });
  await openScanner();
  // The qrencode picture laid on a 3600 × 1200 canvas.
  await run(`const image = new Image();
    image.src = "data:image/png;base64," + arguments[0];
    await image.decode();
    const canvas = document.createElement("canvas");
    canvas.width = 3600; canvas.height = 1200;
    const ctx = canvas.getContext("2d");
    ctx.fillStyle = "#fff"; ctx.fillRect(0, 0, 3600, 1200);
    ctx.imageSmoothingEnabled = false;
    ctx.drawImage(image, 1200, 0, 1200, 1200);
    const blob = await new Promise((r) => canvas.toBlob(r, "image/png"));
    const bytes = new Uint8Array(await blob.arrayBuffer());
    let text = ""; for (const b of bytes) text += String.fromCharCode(b);
    __feed(btoa(text), "image/png", "wide.png");`, [qrencodePng(Buffer.from(payload))]);
  await session.waitFor("the preview", "return !!document.querySelector('.contact-scan-preview');");
  const preview = await run(`return { sizes: __decodeSizes, payload: __called("api_preview_contact_card").map((a) => a.payload),
    name: document.querySelector(".contact-scan-preview-name").textContent, verified: document.querySelector(".contact-scan-verified").textContent,
    rows: [...document.querySelectorAll(".contact-scan-preview-row")].map((r) => [r.children[0].textContent, r.children[1].textContent]),
    injected: document.querySelectorAll(".contact-scan-sheet img, .contact-scan-sheet [onclick]").length };`);
  assert.deepEqual(preview, {
    sizes: [[1800, 600, "attemptBoth"]], payload: [payload], name: hostileName.trim(), verified: "Contact card verified",
    rows: [["LXMF Address", shortHash(LA, 12, 8)], ["Identity Hash", shortHash(A, 12, 8)], ["Public Identity Key", shortHash(PUB, 12, 10)]],
    injected: 0,
  });
  await click(".contact-scan-add");
  await run("await __settle(400);");
  assert.deepEqual(await run("return [__called('import_contact_card'), __toasts(), document.querySelectorAll('.contact-scan-sheet').length];"),
    [[{ payload }], [], 0]);

  // Rejected, empty, tiny, huge, hostile and broken pictures: each a message in the status line.
  const hostile = Buffer.concat([Buffer.from("CVCP1:"), randomBytes(2894)]);
  const one = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8/5+hHgAHggJ/PchI7wAAAABJRU5ErkJggg==";
  const huge = Buffer.from('<svg xmlns="http://www.w3.org/2000/svg" width="20000" height="20000"><rect width="20000" height="20000" fill="#fff"/></svg>').toString("base64");
  const cases = [
    ["rejected card", qrencodePng(Buffer.from("CVCP1:forged")), "image/png", ["Contact card signature does not match"]],
    ["no code", one, "image/png", ["No Corvanta contact QR found in that image."]],
    ["20000 x 20000", huge, "image/svg+xml", ["No Corvanta contact QR found in that image."]],
    ["2,900 binary bytes", qrencodePng(hostile, ["-l", "L"]), "image/png", ["Contact card signature does not match", "No Corvanta contact QR found in that image."]],
    ["not a picture", Buffer.from("%PDF-1.4 not an image").toString("base64"), "image/png", ["Could not open that image."]],
  ];
  for (const [name, base64, mime, expected] of cases) {
    await openScanner();
    await run("__decodeSizes.length = 0; __feed(arguments[0], arguments[1]);", [base64, mime]);
    await session.waitFor(name, `const text = document.querySelector('.contact-scan-status').textContent;
      return !["Choose a QR image.", "Reading QR image...", "Checking contact card..."].includes(text);`);
    const status = await run(STATUS);
    assert.ok(expected.includes(status), `${name}: ${status}`);
    if (name === "20000 x 20000") assert.deepEqual(await run("return __decodeSizes;"), [[1800, 1800, "attemptBoth"]]);
    // The scanner still answers: Scan Photo opens the picker again.
    await click(".contact-scan-file");
    assert.equal(await run(STATUS), "Choose a QR image.");
    await run("document.querySelector('.contact-scan-sheet .contact-card-close').click(); await __settle(400);");
  }
  assert.equal(await run("return window.__hostile ?? null;"), null);
});

// A camera the page can open: a stream whose tracks record stop(), and a video element that
// reports frames; the native detector answers from a list.
const FAKE_CAMERA = `
  window.__tracks = [];
  window.__detected = [];
  window.__permission = null;
  navigator.mediaDevices.getUserMedia = async (constraints) => {
    window.__gum = (window.__gum || 0) + 1;
    const track = { stopped: false, stop() { this.stopped = true; } };
    __tracks.push(track);
    return { getTracks: () => [track], __fake: true };
  };
  const media = HTMLMediaElement.prototype;
  Object.defineProperty(media, "srcObject", { configurable: true, get() { return this.__src || null; }, set(v) { this.__src = v; } });
  Object.defineProperty(media, "readyState", { configurable: true, get() { return this.__src ? 4 : 0; } });
  Object.defineProperty(HTMLVideoElement.prototype, "videoWidth", { configurable: true, get() { return this.__src ? 1280 : 0; } });
  Object.defineProperty(HTMLVideoElement.prototype, "videoHeight", { configurable: true, get() { return this.__src ? 720 : 0; } });
  media.play = function () { this.dispatchEvent(new Event("playing")); return Promise.resolve(); };
  media.pause = function () {};
  window.BarcodeDetector = class {
    static async getSupportedFormats() { return ["qr_code"]; }
    async detect() { const next = __detected.shift(); return next ? [{ rawValue: next }] : []; }
  };
  CV.mediaPermissions.ensure = () => window.__permission ? window.__permission.promise : Promise.resolve(true);
`;

test("live scanner: a rejected code resumes after 1200 ms, closing during the permission leaves no stream, no camera falls back", async () => {
  const payload = "CVCP1:good";
  await open({ pageAnswers: { api_preview_contact_card: `(a) => { if (a.payload === ${JSON.stringify(payload)}) return ${JSON.stringify(card(payload, ""))}; throw "That QR is not a valid Corvanta contact card."; }` } });
  const hasMedia = await run("return !!(navigator.mediaDevices && navigator.mediaDevices.getUserMedia);");
  if (!hasMedia) await run("Object.defineProperty(navigator, 'mediaDevices', { configurable: true, value: {} });");
  await run(FAKE_CAMERA);
  await run("__detected.push('not a card'); openContactQrScanner(); await __settle(20);");
  assert.ok(await run("return document.querySelector('.contact-scan-sheet').classList.contains('contact-scan-prefers-live');"));
  await run("await __settle(100); await __settle(20);");
  assert.deepEqual(await run("return [__called('api_preview_contact_card').map((a) => a.payload), document.querySelector('.contact-scan-status').textContent];"),
    [["not a card"], "That QR is not a valid Corvanta contact card."]);
  await run("await __settle(1150);");
  assert.equal(await run(STATUS), "That QR is not a valid Corvanta contact card.");
  await run("await __settle(60);");
  assert.equal(await run(STATUS), "Point the camera at a Corvanta QR.");
  // Still live: the next code is read and previewed, and the camera is released.
  await run("__detected.push(arguments[0]); await __settle(120); await __settle(20);", [payload]);
  assert.deepEqual(await run("return [document.querySelector('.contact-scan-preview-name').textContent, __tracks.map((t) => t.stopped)];"), ["Unnamed Contact", [true]]);
  await run("document.querySelector('.contact-scan-cancel').click(); await __settle(400);");

  // Closing while the camera permission is asked: no stream is ever opened.
  await run(`__gum = 0; let release; window.__permission = { promise: new Promise((r) => { release = r; }) }; window.__release = () => release(true);
    openContactQrScanner(); await __settle(20);`);
  assert.equal(await run(STATUS), "Opening camera...");
  await run("document.querySelector('.contact-scan-sheet .contact-card-close').click(); __release(); await __settle(400);");
  assert.deepEqual(await run("return [__gum, __tracks.filter((t) => !t.stopped).length, document.querySelectorAll('.contact-scan-sheet').length];"), [0, 0, 0]);

  // Without a native detector, or without camera access: the picture route with its reason.
  await run("window.__permission = null; delete window.BarcodeDetector; openContactQrScanner(); await __settle(20);");
  assert.deepEqual(await run(`const sheet = [...document.querySelectorAll('.contact-scan-sheet')].pop();
    return [sheet.querySelector('.contact-scan-status').textContent, sheet.classList.contains('contact-scan-prefers-fallback'), sheet.querySelector('.contact-scan-live').disabled];`),
    ["Live QR scanning is not available in this WebView. Use Scan Photo.", true, true]);
  await run(`document.querySelector('.contact-scan-sheet .contact-card-close').click(); await __settle(400);
    window.BarcodeDetector = class { static async getSupportedFormats() { return ["qr_code"]; } };
    Object.defineProperty(navigator, 'mediaDevices', { configurable: true, value: undefined });
    openContactQrScanner(); await __settle(20);`);
  assert.equal(await run(STATUS), "Camera access is not available in this WebView. Use Scan Photo.");
});

const PHRASE = "abandon ability able about above absent absorb abstract absurd abuse access accident";

function identities(extra = {}) {
  return [{ hash: A, lxmf_hash: LA, display_name: "Ana", is_active: true, created_at: 1, has_mnemonic: true, ...extra }, { hash: B, lxmf_hash: "2b".repeat(16), display_name: "Bo", created_at: 2 }];
}

async function choose(label) {
  await run("await __settle(20);");
  const labels = await run("return [...document.querySelectorAll('.cv-dialog .cv-dialog-choice-label')].map((l) => l.textContent);");
  const at = labels.indexOf(label);
  assert.ok(at >= 0, `${label} among ${labels}`);
  await run("document.querySelectorAll('.cv-dialog .cv-dialog-choice')[arguments[0]].click(); await __settle(400);", [at]);
}

test("restore and import: word count and PIN checks, format mismatches, an identity already listed, an empty file", async () => {
  await open({ answers: { api_list_identities: identities() } });
  await run("await loadIdentities(); openRestorePhraseModal(false); await __settle(200);");
  await type("#restore-phrase-text", PHRASE.split(" ").slice(0, 11).join("  "));
  assert.equal(await run("return document.getElementById('restore-phrase-count').textContent;"), "11 / 12 words");
  await click("#restore-phrase-passcode-enable");
  await type("#restore-phrase-passcode-new", "123456");
  await type("#restore-phrase-passcode-confirm", "123456");
  await run("document.getElementById('identity-modal-confirm').click(); await __settle();");
  assert.deepEqual(await run("return [document.getElementById('restore-phrase-error').textContent, document.getElementById('restore-phrase-passcode-error').hidden];"),
    ["Recovery phrase must be exactly 12 words.", true]);
  await run("document.getElementById('restore-phrase-passcode-new').value = '123'; document.getElementById('identity-modal-confirm').click(); await __settle();");
  assert.deepEqual(await run("return [document.getElementById('restore-phrase-passcode-error').textContent, document.getElementById('restore-phrase-error').textContent, __called('restore_seed_identity').length];"),
    ["PIN must be at least 6 characters.", "Recovery phrase must be exactly 12 words.", 0]);
  await run("closeIdentityModal(); await __settle(400);");

  // Import: each file through the file input after the format choice.
  const feedIdentity = `const bytes = Uint8Array.from(atob(arguments[0]), (c) => c.charCodeAt(0));
    const transfer = new DataTransfer(); transfer.items.add(new File([bytes], "key.identity"));
    const input = document.getElementById("identity-file-input"); input.files = transfer.files; input.dispatchEvent(new Event("change"));`;
  const importSettled = () => session.waitFor("the import's outcome", "return _identityImportFormat === null || document.getElementById('identity-modal').classList.contains('open');");
  const preview = (format, hash) => `__stub.answers.api_preview_identity_import_base64 = { format: ${JSON.stringify(format)}, identity_hash: ${JSON.stringify(hash)}, lxmf_hash: "3c".repeat(16) };`;
  const cases = [
    ["Reticulum Identity Key", "corvanta.identity.v2", "c3".repeat(16), "That is a Corvanta backup. Choose Corvanta Identity Backup import."],
    ["Corvanta Identity Backup", "reticulum", "c3".repeat(16), "That is a Reticulum identity. Choose Reticulum Identity Key import."],
    ["Reticulum Identity Key", "reticulum", B, "Identity is already on this device"],
  ];
  for (const [label, format, hash, message] of cases) {
    await run(preview(format, hash) + "document.getElementById('toast-container').replaceChildren(); __stub.calls.length = 0; importIdentity();");
    await choose(label);
    if (label === "Corvanta Identity Backup") {
      await type("#identity-import-pin", "654321");
      await run("document.getElementById('identity-modal-confirm').click(); await __settle(400);");
    }
    assert.equal(await run("return document.getElementById('identity-file-input').accept;"),
      label === "Corvanta Identity Backup" ? ".cvi,application/octet-stream,application/json" : ".identity,.key,.bin,.txt,application/octet-stream,text/plain");
    await run(feedIdentity, [Buffer.from("key bytes").toString("base64")]);
    await importSettled();
    assert.deepEqual(await run("return [__toasts().map((t) => t[0]), document.getElementById('identity-modal').classList.contains('open'), _identityImportFormat];"),
      [[message], false, null], `${label} ${format}`);
    const sent = await run("return __called('api_preview_identity_import_base64')[0].args;");
    assert.deepEqual(sent, { key: Buffer.from("key bytes").toString("base64"), nickname: "", passcode: label === "Corvanta Identity Backup" ? "654321" : "" });
  }
  // An empty file never reaches the backend.
  await run("document.getElementById('toast-container').replaceChildren(); __stub.calls.length = 0; importIdentity();");
  await choose("Reticulum Identity Key");
  await run(feedIdentity, [""]);
  await importSettled();
  assert.deepEqual(await run("return [__toasts(), __called('api_preview_identity_import_base64').length];"), [[["Identity import is empty", "toast toast-red"]], 0]);

  // A good file: the sheet shows the file and the names as text; Import with activation switches.
  await run(preview("reticulum", "c3".repeat(16)) + `__stub.answers.api_import_identity_base64 = { hash: "c3".repeat(16) }; __stub.answers.switch_identity = { ok: true }; importIdentity();`);
  await choose("Reticulum Identity Key");
  await run(feedIdentity, [Buffer.from("key bytes").toString("base64")]);
  await importSettled();
  await run("await __settle(400);");
  assert.equal(await run("return document.getElementById('identity-import-details').textContent;"), "Filekey.identity (9 bytes)LXMF Address" + "3c".repeat(16) + "Identity Hash" + "c3".repeat(16));
  await type("#identity-import-nickname", HOSTILE_STRINGS[0].text);
  await click("#identity-import-activate");
  await run("document.getElementById('identity-modal-confirm').click(); await __settle(400);");
  assert.deepEqual(await run("return [__called('api_import_identity_base64')[0].args.nickname, __called('switch_identity'), window.__hostile ?? null];"),
    [HOSTILE_STRINGS[0].text.slice(0, 32).trim(), [{ hash: "c3".repeat(16) }], null]);
});

test("export and phrase: raw key saved under the hash's name after the confirmation, the backup PIN, hardware refused before any command", async () => {
  const raw = Buffer.from(randomBytes(64));
  await open({ answers: { api_list_identities: identities(), api_export_identity_reticulum_base64: { data_base64: raw.toString("base64") },
    api_export_identity_backup_base64: { backup_base64: "Q1ZJ", file_name: "ana.cvi" }, reveal_identity_mnemonic: { mnemonic: PHRASE } } });
  await run("await loadIdentities(); exportActiveIdentity();");
  await choose("Reticulum Identity File");
  assert.equal(await run("return document.querySelector('.cv-dialog .cv-dialog-message, .cv-dialog .bottom-sheet-body').textContent.includes('unencrypted private Reticulum identity key for Ana. Anyone with this file');"), true);
  assert.equal(await run("return __called('api_export_identity_reticulum_base64').length;"), 0);
  await run("document.querySelector('.cv-dialog .cv-dialog-confirm').click(); await __settle(400);");
  await session.waitFor("the saved key", "return __saved.length === 1 && __saved[0].bytes !== null;");
  assert.deepEqual(await run("return [__called('api_export_identity_reticulum_base64'), __saved[0].name, __saved[0].bytes];"),
    [[{ hashHex: A }], A.slice(0, 16) + "-reticulum-identity.identity", [...raw]]);

  // The backup: mismatched PINs stay in the sheet; the backend's file name wins.
  await run("exportActiveIdentity();");
  await choose("Corvanta Identity Backup");
  await type("#identity-export-pin", "123456");
  await type("#identity-export-pin-confirm", "123457");
  await run("document.getElementById('identity-modal-confirm').click(); await __settle();");
  assert.equal(await run("return document.getElementById('identity-export-error').textContent;"), "PINs don't match.");
  await run("document.getElementById('identity-export-pin-confirm').value = '123456'; document.getElementById('identity-modal-confirm').click(); await __settle(400);");
  await session.waitFor("the saved backup", "return __saved.length === 2 && __saved[1].bytes !== null;");
  assert.deepEqual(await run("return [__called('api_export_identity_backup_base64'), __saved[1].name];"), [[{ hashHex: A, passcode: "123456" }], "ana.cvi"]);

  // The phrase of an unprotected identity: the overlay with its grid and no check box.
  await run("viewActiveRecoveryPhrase(); await __settle(100);");
  assert.deepEqual(await run(`const o = document.getElementById("recovery-backup-overlay");
    return [o.querySelector(".recovery-backup-title").textContent, [...o.querySelectorAll(".hw-mnemonic-text")].map((w) => w.textContent).join(" "), !!o.querySelector("input[type=checkbox]"), o.querySelector(".recovery-backup-done").disabled];`),
    ["Recovery Phrase", PHRASE, false, false]);
  await run("document.querySelector('.recovery-backup-done').click();");

  // A hardware identity: both refused with a toast, no command sent.
  await run(`__stub.answers.api_list_identities = ${JSON.stringify(identities({ is_hardware: true }))}; await loadIdentities(); __stub.calls.length = 0;
    document.getElementById("toast-container").replaceChildren(); exportActiveIdentity(); viewActiveRecoveryPhrase(); await __settle(50);`);
  // (Background refreshes of other views may call meanwhile; no key command is among the calls.)
  assert.deepEqual(await run("return [__toasts().map((t) => t[0]), __stub.calls.map((c) => c.name).filter((n) => /export|reveal|mnemonic/.test(n)), document.querySelectorAll('.cv-dialog').length];"),
    [["Hardware-key identities cannot be exported \u2014 the private key never leaves the device", "Hardware-key identities do not have a recovery phrase on this device"], [], 0]);
});

test("unlock prompt: wrong PIN, attempts left, a locked key, the only identity, and hashes and kinds that do not replace the known ones", async () => {
  await open({ answers: { api_list_identities: [{ hash: A, lxmf_hash: LA }] } });
  await run("showHwUnlock(arguments[0], 'passcode'); await __settle(200);", [A]);
  assert.deepEqual(await run(`const o = document.getElementById("hw-unlock-overlay");
    return [o.querySelector(".hw-unlock-title").textContent, o.querySelector("#hw-unlock-pin").maxLength, o.querySelector("#hw-unlock-btn").disabled, getComputedStyle(o).display];`),
    ["Unlock your identity", 128, true, "flex"]);
  // The backend locks the identity again and says so before its answer arrives: the answer still shows.
  await run("__stub.answers.unlock_identity = () => { __stub.emit('hardware_locked', { hash: arguments[0], kind: 'passcode' }); return { ok: false, error: 'wrong passcode' }; };", [A]);
  await type("#hw-unlock-pin", "1234567890\uE007");
  await run("await __settle();");
  assert.deepEqual(await run("return [__called('unlock_identity'), document.getElementById('hw-unlock-error').textContent, document.getElementById('hw-unlock-pin').value];"),
    [[{ secret: "1234567890" }], "Wrong PIN \u2014 check it and try again", ""]);

  // A key: 6 to 8 characters, attempts left, then locked.
  await run("showHwUnlock(null, 'hardware'); await __settle();");
  assert.deepEqual(await run("return [document.querySelector('.hw-unlock-title').textContent, document.getElementById('hw-unlock-pin').maxLength];"), ["Unlock your hardware key", 8]);
  await type("#hw-unlock-pin", "12345");
  assert.equal(await run("return document.getElementById('hw-unlock-btn').disabled;"), true);
  await run("__stub.answers.unlock_identity = { ok: false, remaining: 1 };");
  await type("#hw-unlock-pin", "6\uE007");
  await run("await __settle();");
  assert.equal(await run("return document.getElementById('hw-unlock-error').textContent;"), "Wrong PIN \u2014 check it and try again (1 attempt left)");
  await run("__stub.answers.unlock_identity = { ok: false, locked: true, remaining: 0 };");
  await type("#hw-unlock-pin", "123456\uE007");
  await run("await __settle();");
  assert.deepEqual(await run("return [document.getElementById('hw-unlock-error').textContent, document.getElementById('hw-unlock-btn').disabled, document.getElementById('hw-unlock-reset').hidden];"),
    ["This key is locked after too many wrong PINs. Reset the security key to use it again.", true, false]);

  // The only identity: the explanation and, for a key with a known hash, the remove button.
  await click("#hw-unlock-cancel");
  await run("await __settle();");
  assert.deepEqual(await run("return [document.getElementById('hw-unlock-error').textContent, document.getElementById('hw-unlock-forget').hidden];"),
    ["This is your only identity on this device. You can remove the local registration and return to setup; the YubiKey itself will not be erased.", false]);

  // A key pulled while unlocked: the identity stays open and the person is told.
  await run("document.getElementById('toast-container').replaceChildren(); __stub.emit('hardware_key_removed', { hash: 'ab'.repeat(16) }); await __settle();");
  assert.deepEqual(await run("return __toasts();"),
    [["Security key removed. Sending, announcing and calls fail until it is plugged back in.", "toast toast-red"]]);

  // Unknown kinds and empty or non-text hashes keep what was known; the event opens the prompt too.
  await run("showHwUnlock('', 'other'); showHwUnlock(42, undefined); await __settle();");
  assert.equal(await run("return document.querySelector('.hw-unlock-title').textContent;"), "Unlock your hardware key");
  await run("__stub.answers.hw_remove = { ok: true }; window.cvConfirm = () => Promise.resolve(true); window.__reloads = 0;");
  await run("__stub.emit('hardware_locked', { hash: '', reason: 'timeout' }); await __settle();");
  assert.equal(await run("return document.querySelectorAll('#hw-unlock-overlay').length;"), 1);
  await click("#hw-unlock-cancel");
  await run("await __settle();");
  await run("window.__marker = true; document.getElementById('hw-unlock-forget').click(); await __settle();");
  await session.waitFor("the reload after removal", "return window.__marker === undefined && document.documentElement.dataset.loaded === 'true';");
  assert.equal(await run("return location.pathname;"), "/");
});

test("security-key wizard against the stub: detect failures, the hardware-only warning, an existing key, a locked PIN", async () => {
  await open({ answers: { api_list_identities: identities(), hw_reset_piv: { ok: true } } });
  const visibleStep = "return [...document.querySelectorAll('#hw-modal .hw-step')].filter((s) => !s.hidden).map((s) => s.id).concat(document.getElementById('hw-modal-title').textContent);";
  const confirmDialog = async (answer) => {
    await run("await __settle(20);");
    const title = await run("return document.querySelector('.cv-dialog .bottom-sheet-title')?.textContent;");
    await run(`document.querySelector(".cv-dialog ${answer ? ".cv-dialog-confirm" : ".cv-dialog-cancel"}").click(); await __settle(400);`);
    return title;
  };
  const start = async (detected) => {
    await run(`__stub.answers.hw_detect = ${JSON.stringify(detected)}; __stub.calls.length = 0; openHardwareWizard({});`);
    await choose("Set up a new key");
    await run("await __settle(20);");
  };

  // Detection failures: the result's error, else the default text; Retry detects again.
  const failures = [
    [{ detected: true, firmware_ok: false, error: "Firmware 4.3 is too old" }, "Firmware 4.3 is too old"],
    [{ detected: false }, "YubiKey not detected. Please make sure it's a YubiKey 5+ running the latest firmware."],
    [{ reject: { code: "not_found", message: "Command hw_detect not found" } }, "Command hw_detect not found"],
  ];
  for (const [answer, text] of failures) {
    await start(answer);
    assert.deepEqual(await run(`return [document.getElementById("hw-detect-text").textContent, document.getElementById("hw-detect-panel").classList.contains("hw-detect-error"),
      document.getElementById("hw-detect-retry-btn").hidden];`), [text, true, false], text);
    await click("#hw-detect-retry-btn");
    await run("await __settle(20);");
    assert.equal(await run("return __called('hw_detect').length;"), 2);
    await click("#hw-modal-close");
  }

  // Hardware-only declined: the mode step stays; an existing key offers the reset first, and declining keeps the mode step.
  const device = { detected: true, firmware_ok: true, device_type: "YubiKey 5C NFC", serial: 1234, firmware: "5.4.3" };
  await start(device);
  assert.deepEqual(await run(visibleStep), ["hw-step-mode", "Backup Mode"]);
  assert.equal(await run("return document.getElementById('hw-mode-device').textContent;"), "YubiKey 5C NFC  \u00b7  Serial 1234  \u00b7  Firmware 5.4.3");
  await click("#hw-mode-hardware-only");
  assert.equal(await confirmDialog(false), "Are you sure?");
  assert.deepEqual(await run(visibleStep), ["hw-step-mode", "Backup Mode"]);
  await click("#hw-modal-close");
  await start({ ...device, existing: { nickname: HOSTILE_STRINGS[0].text } });
  await click("#hw-mode-recoverable");
  await run("await __settle(20);");
  assert.ok((await run("return document.querySelector('.cv-dialog').textContent;")).includes(`This YubiKey already holds "${HOSTILE_STRINGS[0].text}".`));
  assert.equal(await confirmDialog(false), "Reset this security key?");
  assert.deepEqual(await run("return [...document.querySelectorAll('#hw-modal .hw-step')].filter((s) => !s.hidden).map((s) => s.id).concat(__called('hw_reset_piv').length, window.__hostile ?? null);"),
    ["hw-step-mode", 0, null]);
  await click("#hw-modal-close");

  // "PIN is locked": the reset is offered and provisioning runs again with the same PIN, not asked twice.
  await run(`window.__provisions = [];
    __stub.answers.hw_provision_recoverable = (a) => { __provisions.push(a); if (__provisions.length === 1) throw "Verify failed: PIN is locked"; return { hash: "d4".repeat(16), mnemonic: ${JSON.stringify(PHRASE)} }; };`);
  await start(device);
  await click("#hw-mode-recoverable");
  await run("await __settle(20);");
  assert.deepEqual(await run(visibleStep), ["hw-step-pin", "Choose a PIN"]);
  // PIN digits typed as soon as the step shows stay in the PIN: the step's focus never moves
  // away from a field in use.
  await run("document.getElementById('hw-pin-nickname').blur();");
  await type("#hw-pin", "12");
  await run("await __settle(200);");
  assert.deepEqual(await run("return [document.activeElement.id, document.getElementById('hw-pin').value, document.getElementById('hw-pin-nickname').value];"), ["hw-pin", "12", ""]);
  await run("document.getElementById('hw-pin').value = '';");
  await type("#hw-pin-nickname", "Desk key");
  await type("#hw-pin", "123456");
  assert.equal(await run("return document.getElementById('hw-pin-continue-btn').disabled;"), true);
  await type("#hw-pin-confirm", "123456\uE007");
  await run("await __settle(20);");
  assert.equal(await confirmDialog(true), "Reset security key?");
  await run("await __settle(20);");
  assert.deepEqual(await run("return [__provisions, __called('hw_reset_piv').length];"),
    [[{ pin: "123456", currentPin: null, nickname: "Desk key", force: false }, { pin: "123456", currentPin: null, nickname: "Desk key", force: false }], 1]);
  assert.deepEqual(await run(visibleStep), ["hw-step-mnemonic", "Recovery Phrase"]);
  assert.equal(await run("return [...document.querySelectorAll('#hw-mnemonic-grid .hw-mnemonic-text')].map((w) => w.textContent).join(' ');"), PHRASE);
  await click("#hw-mnemonic-cover");
  await click("#hw-mnemonic-confirm");
  // The PIN just set unlocks the new identity; were that refused, the switch asks for it.
  await run("__stub.answers.switch_identity = { ok: true }; __stub.answers.hw_activate_and_unlock = { ok: false, error: 'no key' }; document.getElementById('toast-container').replaceChildren();");
  await click("#hw-mnemonic-continue-btn");
  await run("await __settle(50);");
  // Closing clears the phrase from the sheet.
  assert.deepEqual(await run("return [__toasts()[0], __called('hw_activate_and_unlock'), __called('switch_identity'), document.getElementById('hw-mnemonic-grid').children.length, document.getElementById('hw-modal').classList.contains('open')];"),
    [["Hardware identity added", "toast toast-green"], [{ hash: "d4".repeat(16), pin: "123456" }], [{ hash: "d4".repeat(16) }], 0, false]);
});

test("add-contact menu: a popover beside the button, a speed dial on a touch screen, adding by address", async () => {
  await open({ answers: { add_contact: { ok: true } } });
  await run("document.body.insertAdjacentHTML('beforeend', '<button id=\"add-trigger\" type=\"button\" style=\"position:fixed;top:300px;left:300px\">+</button>'); window.BarcodeDetector = undefined;");
  await run("openContactAddOptions(document.getElementById('add-trigger')); await __settle(20);");
  assert.deepEqual(await run("return [...document.querySelectorAll('.action-popover .action-popover-item')].map((i) => i.textContent);"), ["Address", "QR"]);
  await run("document.querySelectorAll('.action-popover .action-popover-item')[1].click(); await __settle(200);");
  assert.equal(await run("return document.querySelectorAll('.contact-scan-sheet.open').length;"), 1);
  await run("document.querySelector('.contact-scan-sheet .contact-card-close').click(); await __settle(400);");

  // Touch: the speed dial; the same trigger again, or Escape, closes it.
  await run("window.isMobile = () => true; openContactAddOptions(document.getElementById('add-trigger')); await __settle(20);");
  const dial = "return [document.getElementById('add-trigger').classList.contains('dial-open'), document.querySelector('.contact-add-dial-scrim')?.classList.contains('active') ?? null, [...document.querySelectorAll('.contact-add-dial-actions.open .fab-dial-label')].map((l) => l.textContent)];";
  assert.deepEqual(await run(dial), [true, true, ["Address", "QR"]]);
  await run("openContactAddOptions(document.getElementById('add-trigger')); await __settle(200);");
  assert.deepEqual(await run(dial), [false, null, []]);
  await run("openContactAddOptions(document.getElementById('add-trigger')); await __settle(20); document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })); await __settle(200);");
  assert.deepEqual(await run(dial), [false, null, []]);

  // Address: the prompt, then add_contact; its toast is the backend's event's.
  await run("openContactAddOptions(document.getElementById('add-trigger')); await __settle(20); document.querySelectorAll('.fab-dial-item')[0].click(); await __settle(300);");
  await run("window.isMobile = () => false;");
  const inputs = await run("return document.querySelectorAll('.cv-dialog input').length;");
  assert.equal(inputs, 2);
  await run(`const [name, hash] = document.querySelectorAll(".cv-dialog input"); name.value = "Cleo"; hash.value = arguments[0];
    document.querySelector(".cv-dialog .cv-dialog-confirm").click(); await __settle(400);`, [LA]);
  assert.deepEqual(await run("return [__called('add_contact'), __toasts()];"), [[{ args: { hash: LA, display_name: "Cleo" } }], []]);
});

test("security key: registering an existing key from setup, the PIN change checks, removing the active hardware identity", async () => {
  const device = { detected: true, firmware_ok: true, device_type: "YubiKey 5 NFC" };
  await open({ answers: { api_list_identities: identities({ is_hardware: true }), hw_detect: device, hw_import_existing: { hash: "e5".repeat(16) },
    hw_activate_and_unlock: { ok: true }, api_setup_restart: {}, api_version: {}, api_startup_progress: { stage: "ready" } } });
  await run("await loadIdentities(); openHardwareWizard({ fromSetup: true });");
  await choose("Use an existing key");
  await run("await __settle(20);");
  assert.deepEqual(await run(`return [document.getElementById("hw-modal-title").textContent, document.getElementById("hw-import-pin-field").hidden,
    document.getElementById("hw-import-btn").disabled, document.getElementById("hw-import-lead").textContent.startsWith("This security key is already provisioned. Enter its current")];`),
  ["Use Existing Key", false, true, true]);
  await type("#hw-import-nickname", "Work key\uE007");
  await run("await __settle(20);");
  assert.deepEqual(await run("return [document.getElementById('hw-import-error').textContent, __called('hw_import_existing').length];"),
    ["Enter the current YubiKey PIN to finish setup.", 0]);
  await type("#hw-import-pin", "24681357");
  assert.equal(await run("return document.getElementById('hw-import-btn').disabled;"), false);
  await type("#hw-import-pin", "\uE007");
  await run("await __settle(50);");
  assert.deepEqual(await run("return [__called('hw_import_existing'), __called('hw_activate_and_unlock')];"),
    [[{ nickname: "Work key" }], [{ hash: "e5".repeat(16), pin: "24681357" }]]);

  // Change PIN: the checks in their order, then the backend's words with "passcode" read as "PIN".
  await open({ answers: { api_list_identities: identities({ is_hardware: true }), hw_change_pin: { reject: "wrong current passcode" } } });
  await run("await loadIdentities(); openHardwareChangePinModal(identityByHash(arguments[0])); await __settle(200);", [A]);
  const attempt = async (current, pin, again) => {
    await run(`document.getElementById("hw-change-current").value = arguments[0]; document.getElementById("hw-change-new").value = arguments[1];
      document.getElementById("hw-change-confirm").value = arguments[2]; document.getElementById("identity-modal-confirm").click(); await __settle(20);`, [current, pin, again]);
    return run("return document.getElementById('hw-change-error').textContent;");
  };
  assert.equal(await attempt("12345", "123456", "123456"), "Current PIN must be 6-8 characters.");
  assert.equal(await attempt("123456", "123456789", "123456789"), "New PIN must be 6-8 characters.");
  assert.equal(await attempt("123456", "654321", "654322"), "PINs don't match.");
  assert.equal(await attempt("123456", "654321", "654321"), "wrong current PIN");
  assert.deepEqual(await run("return __called('hw_change_pin');"), [{ hash: A, currentPin: "123456", newPin: "654321" }]);
  await run("closeIdentityModal(); await __settle(400);");

  // The key pulled while its identity is unlocked: the identity reads "Key removed", not
  // "Active", until the key answers again.
  const badges = "return [...document.querySelectorAll('#identity-list .identity-badge, #identity-active-card .identity-badge')].map((b) => b.textContent);";
  await run("switchView('identity'); await loadIdentities(); await __settle(20);");
  assert.ok((await run(badges)).includes("Active"));
  await run("document.getElementById('toast-container').replaceChildren(); __stub.emit('hardware_key_removed', { hash: arguments[0] }); await __settle(20);", [A]);
  const out = await run(badges);
  assert.ok(out.includes("Key removed") && !out.includes("Active"), JSON.stringify(out));
  await run("__stub.emit('hardware_key_returned', { hash: arguments[0] }); await __settle(20);", [A]);
  const back = await run(badges);
  assert.ok(back.includes("Active") && !back.includes("Key removed"), JSON.stringify(back));
  assert.ok((await run("return __toasts().map((t) => t[0]);")).includes("Security key is back"));

  // Removing the active hardware identity activates the first other one first.
  await run("__stub.answers.api_activate_identity = { ok: true }; __stub.answers.hw_remove = { ok: true }; __stub.calls.length = 0; removeHardwareIdentity(identityByHash(arguments[0])); await __settle(20);", [A]);
  assert.ok((await run("return document.querySelector('.cv-dialog').textContent;")).includes('This removes the hardware identity "Ana" from this device only.'));
  await run("document.querySelector('.cv-dialog .cv-dialog-confirm').click(); await __settle(400);");
  assert.deepEqual(await run("return __stub.calls.map((c) => [c.name, c.args]).filter((c) => c[0] === 'api_activate_identity' || c[0] === 'hw_remove');"),
    [["api_activate_identity", { hashHex: B }], ["hw_remove", { hash: A }]]);
  assert.ok((await run("return __toasts().map((t) => t[0]);")).includes("Hardware identity removed"));
});

test("a contact added from Peers with a name longer than a contact keeps is told what it keeps, as it is typed", async () => {
  await open({ answers: { add_contact: { ok: true } } });
  const long = "Bobby Tables, keeper of the lighthouse at the far end of the harbour, who answers every second Tuesday";
  assert.equal(long.length, 102);
  await run("addPeerAsContact({ hash: arguments[0], display_name: arguments[1] }, true);", [LA, long]);
  await session.waitFor("the prompt", "return !!document.querySelector('.cv-dialog .cv-dialog-input');");
  const note = () => run(`const n = document.querySelector(".cv-dialog .cv-dialog-limit-note"); return n && !n.hidden ? n.textContent : null;`);
  assert.equal(await note(), `This name is too long for a contact: it is saved as \u201c${long.slice(0, 64).trim()}\u201d.`);
  await run(`const i = document.querySelector(".cv-dialog .cv-dialog-input"); i.value = "Bobby"; i.dispatchEvent(new Event("input"));`);
  assert.equal(await note(), null);
  // Characters, not bytes: 64 letters of two bytes each are kept whole.
  await run(`const i = document.querySelector(".cv-dialog .cv-dialog-input"); i.value = "\u00e9".repeat(64); i.dispatchEvent(new Event("input"));`);
  assert.equal(await note(), null);
  await run(`const i = document.querySelector(".cv-dialog .cv-dialog-input"); i.value = "\u00e9".repeat(65); i.dispatchEvent(new Event("input"));
    document.querySelector(".cv-dialog .cv-dialog-confirm").click();`);
  await session.waitFor("add_contact", "return __called('add_contact').length === 1;");
  assert.deepEqual(await run("return __called('add_contact');"), [{ args: { hash: LA, display_name: "\u00e9".repeat(65) } }]);
});
