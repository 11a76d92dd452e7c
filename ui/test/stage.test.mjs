// The staging step as the build runs it: a child process on the real sources, and on a copy
// that still holds a hand-written combined sheet.
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { cpSync, existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { runInNewContext } from "node:vm";
import { after, test } from "node:test";

const ui = join(dirname(fileURLToPath(import.meta.url)), "..");
const tool = join(ui, "tools", "stage_ui.mjs");
const scratch = mkdtempSync(join(tmpdir(), "corvanta-stage-"));
after(() => rmSync(scratch, { recursive: true, force: true }));

const SHEETS = [
  "00-tokens", "01-reset", "02-typography", "03-scrollbar", "04-layout", "05-panels", "06-forms", "07-components",
  "08-modals", "09-messaging", "10-views", "11-games", "12-animations", "13-responsive",
].map((name) => `${name}.css`);

test("the staged page: the sources, the sheets joined in order with comments, the four fonts", () => {
  const staged = join(scratch, "staged");
  execFileSync(process.execPath, [tool, ui, staged]);
  assert.deepEqual(readdirSync(join(ui, "static", "css")).sort(), SHEETS);
  const joined = SHEETS.map((name) => readFileSync(join(ui, "static", "css", name), "utf8") + "\n").join("");
  assert.equal(readFileSync(join(staged, "static", "style.css"), "utf8"), joined);
  assert.match(joined, /\/\* Tokens:/);
  const fonts = readdirSync(join(staged, "static", "fonts")).sort();
  assert.deepEqual(fonts, [
    "JetBrainsMono-latin-ext.woff2", "JetBrainsMono-latin.woff2", "Outfit-latin-ext.woff2", "Outfit-latin.woff2", "fonts.css",
  ]);
  for (const name of fonts.filter((f) => f.endsWith(".woff2"))) {
    assert.equal(readFileSync(join(staged, "static", "fonts", name)).subarray(0, 4).toString("latin1"), "wOF2", name);
  }
  for (const name of ["index.html", "static/js/state.js", "static/css/00-tokens.css"]) {
    assert.deepEqual(readFileSync(join(staged, name)), readFileSync(join(ui, name)), name);
  }
  // The QR decoder and its licence come from their npm package.
  assert.deepEqual(readFileSync(join(staged, "static/js/vendor/jsQR.js")), readFileSync(join(ui, "node_modules/jsqr/dist/jsQR.js")));
  assert.equal(readFileSync(join(staged, "static/js/vendor/jsQR.LICENSE.txt")).length, 11358);
  assert.ok(!existsSync(join(staged, "test")) && !existsSync(join(staged, "tools")) && !existsSync(join(staged, "node_modules")));

  // Staged again over the first, a file gone from the sources is gone from the page.
  writeFileSync(join(staged, "static", "js", "left_over.js"), "");
  execFileSync(process.execPath, [tool, ui, staged]);
  assert.ok(!existsSync(join(staged, "static", "js", "left_over.js")));
});

test("the connect dialog's public hubs and the runtime's hub table come from one list", () => {
  const staged = join(scratch, "hubs");
  execFileSync(process.execPath, [tool, ui, staged]);
  const listFile = join(ui, "..", "corvanta-runtime", "start", "public_hubs.json");
  const list = JSON.parse(readFileSync(listFile, "utf8"));
  const page = {};
  runInNewContext(readFileSync(join(staged, "static", "js", "modals.js"), "utf8"), page);
  assert.deepEqual(JSON.parse(JSON.stringify(page.CORVANTA_PUBLIC_HUBS)), list);
  assert.equal(list.length, 5);

  // The runtime's table: every endpoint of every hub, labelled with the hub's id.
  const table = join(scratch, "public_hubs.cpp");
  execFileSync("python3", [join(ui, "..", "scripts", "generate-public-hubs"), listFile, table]);
  const rows = [...readFileSync(table, "utf8").matchAll(/\{"([^"]+)", (\d+), "([^"]+)"\}/g)].map((m) => [m[1], Number(m[2]), m[3]]);
  const expected = list.flatMap((hub) => [[hub.host, hub.port ?? 4242], ...(hub.aliases ?? []).map((a) => [a.host, a.port ?? 4242])].map(([host, port]) => [host.toLowerCase(), port, hub.id]));
  assert.deepEqual(rows, expected);

  // A host that is not a plain host name stops the table's generation.
  const bad = join(scratch, "bad_hubs.json");
  writeFileSync(bad, JSON.stringify([{ id: "x", host: 'a"b', port: 1 }]));
  assert.notEqual(spawnSync("python3", [join(ui, "..", "scripts", "generate-public-hubs"), bad, table]).status, 0);
});

test("a combined sheet among the sources, or missing fonts, stop the staging with a reason", () => {
  const copy = join(scratch, "copy");
  cpSync(ui, copy, { recursive: true, filter: (path) => !path.includes("node_modules") });
  const run = () => spawnSync(process.execPath, [tool, copy, join(scratch, "out")], { encoding: "utf8" });

  let result = run();
  assert.equal(result.status, 1);
  assert.match(result.stderr, /missing .*outfit-latin-wght-normal\.woff2: run scripts\/setup/);

  writeFileSync(join(copy, "static", "style.css"), "body {}");
  result = run();
  assert.equal(result.status, 1);
  assert.match(result.stderr, /style\.css is made from static\/css\/ and must not be a source/);
  assert.ok(!existsSync(join(scratch, "out")));
});
