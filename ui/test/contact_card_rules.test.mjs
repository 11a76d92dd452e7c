// The contact-card QR encoder against an independent encoder (lean-qr, asked for the same fixed
// layout: version 13, level Q, byte mode, mask 0), the format bits as a reader sees them, and the
// page's rules for a card's name, its image's file name and the scale of scanned pictures.
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { test } from "node:test";
import { correction, generate, mode } from "lean-qr";

const require = createRequire(import.meta.url);
const card = require("../static/js/contact_card.js");
const { QrContactCard } = card;

function oracle(bytes) {
  return generate(mode.bytes(bytes), {
    minVersion: 13, maxVersion: 13, minCorrectionLevel: correction.Q, maxCorrectionLevel: correction.Q, mask: 0,
  });
}

const utf8 = (text) => new TextEncoder().encode(text);

test("QrContactCard draws the same modules as an independent encoder for 1, 100 and 241 bytes", () => {
  const texts = [
    "C",
    "CVCP1:" + "a".repeat(94),
    "x".repeat(241),
    "\u00e9",                                // one character, two bytes
    "\u20ac".repeat(33) + "z",               // 100 bytes of three-byte characters and one ASCII
    "\u{1F600}".repeat(60) + "!",            // 241 bytes, mostly four-byte characters
    "CVCP1:{\"name\":\"Zo\u00eb \u2603\"}\n" + "q".repeat(200),
  ];
  for (const text of texts) {
    const bytes = utf8(text);
    const ours = QrContactCard.encode(text);
    const theirs = oracle(bytes);
    assert.equal(ours.size, 69, text);
    assert.equal(theirs.size, 69, text);
    const differing = [];
    for (let y = 0; y < 69; y++) {
      for (let x = 0; x < 69; x++) if (ours.get(x, y) !== !!theirs.get(x, y)) differing.push([x, y]);
    }
    assert.deepEqual(differing, [], `${bytes.length} bytes: ${JSON.stringify(text.slice(0, 20))}`);
  }
});

test("241 bytes fit the layout and 242 are refused with the card's own message, as the oracle refuses them", () => {
  assert.equal(QrContactCard.MAX_BYTES, 241);
  QrContactCard.encode("a".repeat(241));
  for (const text of ["a".repeat(242), "\u00e9".repeat(121), "x".repeat(4000)]) {
    assert.throws(() => QrContactCard.encode(text), { message: "Contact card is too large for the QR layout" });
    assert.throws(() => oracle(utf8(text)));
  }
});

// Reads the 15 format bits of both copies as a reader does: unmasked, then the level and mask.
function formatFields(code, copy) {
  const get = (x, y) => (code.get(x, y) ? 1 : 0);
  let bits = 0;
  for (let i = 0; i < 15; i++) {
    let bit;
    if (copy === 1) {
      if (i <= 5) bit = get(8, i);
      else if (i === 6) bit = get(8, 7);
      else if (i === 7) bit = get(8, 8);
      else if (i === 8) bit = get(7, 8);
      else bit = get(14 - i, 8);
    } else {
      bit = i < 8 ? get(68 - i, 8) : get(8, 69 - 15 + i);
    }
    bits |= bit << i;
  }
  const data = (bits ^ 0x5412) >> 10;
  return { level: data >> 3, mask: data & 7 };
}

test("the format bits of both copies read level Q and mask 0, whatever the text; the dark module is set", () => {
  for (const text of ["", "a", "b".repeat(17), "c".repeat(241)]) {
    const code = QrContactCard.encode(text);
    assert.equal(code.size, 69);
    for (const copy of [1, 2]) assert.deepEqual(formatFields(code, copy), { level: 0b11, mask: 0 }, `${text.length} copy ${copy}`);
    assert.equal(code.get(8, 61), true);
  }
});

test("a card's title and the file base of its image", () => {
  const cases = [
    [{ display_name: "Alice Smith" }, "Alice Smith", "alice-smith"],
    [{}, "Corvanta Contact", "corvanta-contact"],
    [{ display_name: "   " }, "Corvanta Contact", "corvanta-contact"],
    [{ display_name: null }, "Corvanta Contact", "corvanta-contact"],
    [{ display_name: "\u2603\u2603" }, "\u2603\u2603", "corvanta-contact"],
    [{ display_name: "--Radio #7 (Field)--" }, "--Radio #7 (Field)--", "radio-7-field"],
    [{ display_name: "../../etc/passwd" }, "../../etc/passwd", "etc-passwd"],
    [{ display_name: "A".repeat(60) }, "A".repeat(60), "a".repeat(40)],
  ];
  for (const [record, title, base] of cases) {
    assert.equal(card.contactCardName(record), title);
    assert.equal(card.contactCardFileBase(card.contactCardName(record)), base);
  }
  assert.equal(card.contactCardName(null), "Corvanta Contact");
});

test("scanned pictures are scaled so the longer side is at most 1800 pixels, each side at least 1", () => {
  const cases = [
    [[3600, 1200], [1800, 600]],
    [[1200, 3600], [600, 1800]],
    [[1800, 1800], [1800, 1800]],
    [[640, 480], [640, 480]],
    [[1, 1], [1, 1]],
    [[20000, 20000], [1800, 1800]],
    [[20000, 1], [1800, 1]],
  ];
  for (const [[w, h], [ew, eh]] of cases) assert.deepEqual(card.contactScanSize(w, h), { width: ew, height: eh }, `${w}x${h}`);
});
