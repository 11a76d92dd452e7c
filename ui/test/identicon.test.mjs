// Identicons: goldens of the SVG text, the same cells at every size, one computation per seed
// and size.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { test } from "node:test";

const identity = createRequire(import.meta.url)("../static/js/identity.js");
const GOLDENS = JSON.parse(readFileSync(new URL("./fixtures/identicons.json", import.meta.url), "utf8"));

test("goldens for three seeds and the empty seed", () => {
  for (const [name, svg] of Object.entries(GOLDENS)) assert.equal(identity.identityAvatar(name === "(empty)" ? "" : name, 32), svg, name);
  for (const nothing of [undefined, null, ""]) assert.match(identity.identityAvatar(nothing, 20), /^<svg [^>]*width="20" height="20"[^>]*><circle cx="10" cy="10" r="10" style="fill:var\(--text-muted\);fill-opacity:0.3"\/><\/svg>$/);
});

test("the first draw of seed 'a' worked by hand: hue 0, and the pattern is mirrored", () => {
  // words [97,0,0,0]: t = 97 ^ 97<<11 = 198753; w3 = t ^ t>>8 = 199529; hue = floor(199529 / 2^31 * 360) = 0
  const { colours, cells } = identity.identityAvatarCells("a");
  assert.match(colours.primary, /^hsl\(0,/);
  for (const row of cells) assert.deepEqual(row, [...row].reverse());
  assert.equal(cells.length, 8);
});

test("the same seed at 20 and 72 px has the same cells; each seed and size is computed once", () => {
  const cellsOf = (svg) => [...svg.matchAll(/<rect x="(\d)" y="(\d)" width="1" height="1" fill="([^"]+)"\/>/g)].map((m) => m.slice(1).join(" "));
  const small = identity.identityAvatar("8f3a1c0e5b7d92a4", 20);
  const large = identity.identityAvatar("8f3a1c0e5b7d92a4", 72);
  assert.equal(cellsOf(small).length, 64);
  assert.deepEqual(cellsOf(small), cellsOf(large));
  assert.match(large, /width="72" height="72" viewBox="0 0 8 8"/);
  const before = identity._avatarCache.size;
  identity.identityAvatar("8f3a1c0e5b7d92a4", 20);
  identity.identityAvatar("8f3a1c0e5b7d92a4", 72);
  assert.equal(identity._avatarCache.size, before);
  assert.equal(identity.identityAvatar("8f3a1c0e5b7d92a4", 20), small);
});
