// Lays out the page as the program serves it: the sources of ui/ copied as they are, the
// combined style sheet joined from the numbered sheets, and the fonts taken from the npm
// packages that scripts/setup installs. embed_assets.mjs and the page tests read the result.
//
//   node ui/tools/stage_ui.mjs <ui folder> <staged folder>
//
// The staged folder is made anew each time, so a file removed from the sources leaves it too.
import { copyFileSync, existsSync, mkdirSync, readFileSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join, relative } from "node:path";

import { walk } from "./files.mjs";

const [source, target] = process.argv.slice(2);
if (!source || !target) {
  console.error("usage: stage_ui.mjs <ui folder> <staged folder>");
  process.exit(2);
}

// The numbered sheets, joined in the order of their numbers, one newline after each.
const SHEETS = [
  "00-tokens.css", "01-reset.css", "02-typography.css", "03-scrollbar.css", "04-layout.css", "05-panels.css",
  "06-forms.css", "07-components.css", "08-modals.css", "09-messaging.css", "10-views.css", "11-games.css",
  "12-animations.css", "13-responsive.css",
];

// Staged name ← file of an npm package under ui/node_modules.
const FONTS = {
  "Outfit-latin.woff2": "@fontsource-variable/outfit/files/outfit-latin-wght-normal.woff2",
  "Outfit-latin-ext.woff2": "@fontsource-variable/outfit/files/outfit-latin-ext-wght-normal.woff2",
  "JetBrainsMono-latin.woff2": "@fontsource-variable/jetbrains-mono/files/jetbrains-mono-latin-wght-normal.woff2",
  "JetBrainsMono-latin-ext.woff2": "@fontsource-variable/jetbrains-mono/files/jetbrains-mono-latin-ext-wght-normal.woff2",
};

function fail(message) {
  console.error(`stage_ui: ${message}`);
  process.exit(1);
}

const building = `${target}.tmp`;
rmSync(building, { recursive: true, force: true });

const place = (name, bytes) => {
  const path = join(building, name);
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, bytes);
};

for (const path of [join(source, "index.html"), ...walk(join(source, "static"))]) {
  const name = relative(source, path);
  if (name === join("static", "style.css")) fail(`${path} is made from static/css/ and must not be a source`);
  mkdirSync(dirname(join(building, name)), { recursive: true });
  copyFileSync(path, join(building, name));
}

const sheets = SHEETS.map((name) => {
  const path = join(source, "static", "css", name);
  if (!existsSync(path)) fail(`missing style sheet ${path}`);
  return readFileSync(path, "utf8") + "\n";
});
place(join("static", "style.css"), sheets.join(""));

const packages = join(source, "node_modules");
for (const [name, file] of Object.entries(FONTS)) {
  const path = join(packages, file);
  if (!existsSync(path)) fail(`missing ${path}: run scripts/setup, which installs the page's npm packages`);
  place(join("static", "fonts", name), readFileSync(path));
}

// Swapped in whole, so an interrupted run never leaves half a page behind.
rmSync(target, { recursive: true, force: true });
renameSync(building, target);
