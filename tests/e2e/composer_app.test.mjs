// The main road with two real programs over loopback TCP (B hosts, A connects), driven by clicks
// and keys: A imports B's contact card, writes and sends; A's bubble goes from "Sending" to
// "Delivered" and B's thread shows the message. B replies quoting it and A sees the quote; A
// reacts from the message menu and B sees the pill; A sends a camera JPEG (Exif, orientation 6)
// and B's stored file has no Exif and is upright; Send held long with "Direct" goes out direct.
// Screenshots of both windows are kept beside the test's output.
import assert from "node:assert/strict";
import { after, test } from "node:test";

import { EXIF_MARKER, jpegMarkers, jpegWithExif } from "./fixtures/exif_images.mjs";
import { announceUntilHeard, startPair, until as untilWithin, keepScreenshot } from "./instances.mjs";

const until = (what, check, limitMs = 90000) => untilWithin(what, check, limitMs);

const cleanups = [];
after(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup();
});

// Records every state the bubbles of the open thread take, by message text.
const WATCH_STATES = `
  window.__states = {};
  const note = () => (Array.isArray(lxmfConversation) ? lxmfConversation : []).forEach((m) => {
    const key = typeof m.content === "string" && m.content ? m.content : String(m.id);
    const seen = (__states[key] = __states[key] || []);
    if (seen[seen.length - 1] !== m.state) seen.push(m.state);
  });
  const original = renderConversation;
  window.renderConversation = renderConversation = function (options) { original(options); note(); };
  return true;`;

const bubbleWith = (text) => `return [...document.querySelectorAll("#lxmf-messages .lxmf-msg")].find((b) => b.textContent.includes(${JSON.stringify(text)}))?.getAttribute("data-msg-id") || null;`;

async function openContextMenu(instance, text) {
  await instance.session.execute(`const bubble = [...document.querySelectorAll("#lxmf-messages .lxmf-msg")].find((b) => b.textContent.includes(arguments[0]));
    const r = bubble.getBoundingClientRect();
    bubble.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: r.left + 4, clientY: r.top + 4 }));`, [text]);
}

test("A adds B from its card, they write, reply, react and send a photo", async () => {
  const { ana, bob, anaAddress, bobAddress } = await startPair(cleanups, 90000);
  // Each announces until the other has heard it, so both have a path and the other's key.
  await announceUntilHeard(bob, "Bob", ana, bobAddress, 90000);
  await announceUntilHeard(ana, "Ana", bob, anaAddress, 90000);

  // A imports B's card and opens the conversation from the contacts view.
  const card = await bob.invoke("api_contact_card");
  await ana.invoke("import_contact_card", { payload: card.payload });
  await ana.session.execute("switchView('contacts');");
  await until("B in A's contacts", () => ana.session.execute(`renderStandaloneContactList(); return !!document.querySelector('.contacts-row[data-hash="' + arguments[0] + '"]');`, [bobAddress]));
  await ana.session.click(`.contacts-row[data-hash="${bobAddress}"]`);
  await until("the detail sheet", () => ana.session.execute("return !!document.querySelector('#contact-detail-sheet.open');"));
  await ana.session.click("#contact-detail-sheet .cd-message-btn");
  await until("the conversation", () => ana.session.execute("return lxmfActiveContact === arguments[0] && !document.getElementById('lxmf-compose-bar').hidden;", [bobAddress]));
  await ana.session.execute(WATCH_STATES);

  // A writes and sends with a click.
  await ana.session.type("#lxmf-message-input", "Hello Bob, this is Ana");
  await ana.session.click("#send-msg-btn");
  const delivered = await until("A's bubble to be delivered", () => ana.session.execute(`const s = __states["Hello Bob, this is Ana"]; return s && s.includes("delivered") ? s : null;`)).catch(async (error) => {
    // The states the bubble went through tell a lost message from a slow one.
    const seen = await ana.session.execute(`return JSON.stringify(__states);`).catch((e) => e.message);
    throw new Error(`${error.message}; states seen: ${seen}`);
  });
  assert.equal(delivered[0], "sending");
  await ana.session.execute(`renderConversation({});`);
  assert.match(await ana.session.execute(`return [...document.querySelectorAll("#lxmf-messages .lxmf-msg")].pop().querySelector("[aria-label], [title]")?.getAttribute("aria-label") || "";`), /Delivered/i);

  // B's thread shows it.
  await bob.session.execute("openConversationWith(arguments[0]); switchView('message');", [anaAddress]);
  await until("B's thread to show A's message", () => bob.session.execute(bubbleWith("Hello Bob, this is Ana")));
  await keepScreenshot(ana, "composer_app_a_sent.png");
  await keepScreenshot(bob, "composer_app_b_received.png");

  // B replies quoting it (menu, Reply, keys, Enter); A sees the quote.
  await openContextMenu(bob, "Hello Bob, this is Ana");
  await bob.session.click(".msg-context-menu .msg-ctx-reply");
  assert.equal(await bob.session.execute("return document.querySelector('#lxmf-reply-preview .reply-preview-text').textContent;"), "Hello Bob, this is Ana");
  await bob.session.type("#lxmf-message-input", "Hi Ana!\uE007");
  const quote = await until("A to see B's quote", () => ana.session.execute(`const b = [...document.querySelectorAll("#lxmf-messages .lxmf-msg")].find((x) => x.textContent.includes("Hi Ana!"));
    return b ? b.querySelector(".msg-reply-quote .msg-reply-text")?.textContent ?? "" : null;`));
  assert.equal(quote, "Hello Bob, this is Ana");

  // A reacts from the message menu; B's bubble shows the pill.
  await openContextMenu(ana, "Hi Ana!");
  await ana.session.click(".msg-context-menu .quick-react-emoji");
  const pill = await until("B to show A's reaction", () => bob.session.execute(`const p = [...document.querySelectorAll(".reaction-pill")].find((x) => x.dataset.emoji === "\u2764\uFE0F"); return p ? p.textContent : null;`));
  assert.equal(pill, "\u2764\uFE0F");

  // A sends a camera photo; B's stored file has no Exif block and is upright.
  const jpeg = Buffer.from(await ana.session.execute(`const c = document.createElement("canvas"); c.width = 40; c.height = 20;
    const g = c.getContext("2d"); g.fillStyle = "#ff0000"; g.fillRect(0, 0, 20, 20); g.fillStyle = "#0000ff"; g.fillRect(20, 0, 20, 20);
    const blob = await new Promise((r) => c.toBlob(r, "image/jpeg", 0.95)); return await _readAsBase64(blob);`), "base64");
  const camera = jpegWithExif(jpeg, 6);
  await ana.session.execute(`const bytes = Uint8Array.from(atob(arguments[0]), (c) => c.charCodeAt(0));
    await handleFileSelected({ files: [new File([bytes], "IMG_2040.JPG", { type: "image/jpeg" })], value: "" });`, [camera.toString("base64")]);
  await until("the pending photo", () => ana.session.execute("return !!lxmfPendingFile && lxmfPendingFile.name === 'IMG_2040.jpg';"));
  await ana.session.click("#send-msg-btn");
  const stored = await until("B to store the photo", () => bob.session.execute(`const m = lxmfConversation.find((x) => x.image && x.image.stored_name); return m ? m.image.stored_name : null;`));
  const file = await bob.invoke("api_file_download", { storedName: stored });
  const bytes = Buffer.from(file.data_base64, "base64");
  assert.ok(!bytes.includes(EXIF_MARKER) && !bytes.includes("Exif"));
  assert.ok(!jpegMarkers(bytes).includes(0xe1));
  const look = await bob.session.execute(`const bytes = Uint8Array.from(atob(arguments[0]), (c) => c.charCodeAt(0));
    const bitmap = await createImageBitmap(new Blob([bytes], { type: "image/jpeg" }), { imageOrientation: "none" });
    const c = document.createElement("canvas"); c.width = bitmap.width; c.height = bitmap.height; const g = c.getContext("2d"); g.drawImage(bitmap, 0, 0);
    const at = (y) => { const d = g.getImageData(bitmap.width >> 1, y, 1, 1).data; return d[0] > 128 ? "red" : d[2] > 128 ? "blue" : "other"; };
    return { w: bitmap.width, h: bitmap.height, top: at(2), bottom: at(bitmap.height - 3) };`, [file.data_base64]);
  assert.deepEqual(look, { w: 20, h: 40, top: "red", bottom: "blue" });

  // Send held long, "Direct" chosen: the message goes out direct.
  await ana.session.type("#lxmf-message-input", "Held for direct");
  const button = await ana.session.element("#send-msg-btn");
  const origin = { "element-6066-11e4-a52e-4f735466cecf": button };
  await ana.session.command("POST", "/actions", {
    actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [
      { type: "pointerMove", origin, x: 0, y: 0 }, { type: "pointerDown", button: 0 }, { type: "pause", duration: 900 }, { type: "pointerUp", button: 0 },
    ] }],
  });
  await until("the method popover", () => ana.session.execute("return !!document.querySelector('.action-popover.open');"));
  const directItem = await ana.session.execute(`const items = [...document.querySelectorAll(".action-popover-item")];
    items.forEach((b, i) => b.setAttribute("data-test-index", i)); return items.findIndex((b) => b.textContent === "Direct");`);
  await ana.session.click(`.action-popover-item[data-test-index="${directItem}"]`);
  const direct = await until("the direct message to be delivered", () => ana.session.execute(`const m = lxmfConversation.find((x) => x.content === "Held for direct");
    return m && m.state === "delivered" ? { method: m.delivery_method } : null;`));
  assert.equal(direct.method, "direct");
  const storedRow = (await ana.invoke("get_conversation", { hash: bobAddress })).messages.find((m) => m.content === "Held for direct");
  assert.equal(storedRow.delivery_method, "direct");

  await keepScreenshot(ana, "composer_app_a_final.png");
  await keepScreenshot(bob, "composer_app_b_final.png");
  for (const instance of [ana, bob]) assert.equal(await instance.session.execute("return typeof __hostile;"), "undefined");
});
