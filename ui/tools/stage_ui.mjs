// Lays out the page as the program serves it: the sources of ui/ copied as they are, the
// combined style sheet joined from the numbered sheets, and the fonts taken from the npm
// packages that scripts/setup installs. embed_assets.mjs and the page tests read the result.
//
//   node ui/tools/stage_ui.mjs <ui folder> <staged folder> [<update check JSON>]
//
// The update check's file ({"endpoint", "releases_page"}, from the build's settings) names the
// release host that the Settings view asks; without it, or with an empty endpoint, the page has
// no update check.
// The staged folder is made anew each time, so a file removed from the sources leaves it too.
import { copyFileSync, existsSync, mkdirSync, readFileSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join, relative } from "node:path";

import { buildEmojiData, emojiDataScript } from "./emoji_table.mjs";
import { walk } from "./files.mjs";

const [source, target, updateCheckFile] = process.argv.slice(2);
if (!source || !target) {
  console.error("usage: stage_ui.mjs <ui folder> <staged folder> [<update check JSON>]");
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

// The release host goes into the settings script's two build settings.
if (updateCheckFile) {
  const { endpoint = "", releases_page: releasesPage = "" } = JSON.parse(readFileSync(updateCheckFile, "utf8"));
  if (endpoint && !/^https:\/\/[^/?#]+/.test(endpoint)) fail(`update check endpoint ${endpoint} is not an https address`);
  const script = join(building, "static", "js", "settings.js");
  let text = readFileSync(script, "utf8");
  for (const [name, value] of [["CORVANTA_UPDATE_ENDPOINT", endpoint], ["CORVANTA_RELEASES_PAGE", releasesPage]]) {
    const line = `var ${name} = "";`;
    if (!text.includes(line)) fail(`${script} has no line ${line}`);
    text = text.replace(line, `var ${name} = ${JSON.stringify(String(value))};`);
  }
  writeFileSync(script, text);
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

// The picker's emoji table, made from its npm packages in place of the source's placeholder.
for (const name of ["unicode-emoji-json", "emojilib"]) {
  if (!existsSync(join(packages, name))) fail(`missing ${join(packages, name)}: run scripts/setup, which installs the page's npm packages`);
}
place(join("static", "js", "emoji_data.js"), emojiDataScript(buildEmojiData(packages)));

// The QR image decoder and its licence, from its npm package in place of the source's placeholder.
const JSQR = { "jsQR.js": "jsqr/dist/jsQR.js", "jsQR.LICENSE.txt": "jsqr/LICENSE" };
for (const [name, file] of Object.entries(JSQR)) {
  const path = join(packages, file);
  if (!existsSync(path)) fail(`missing ${path}: run scripts/setup, which installs the page's npm packages`);
  place(join("static", "js", "vendor", name), readFileSync(path));
}

// The connect dialog's public hubs, from the list the runtime's hub table is made from, so both
// always name the same hubs.
const hubsFile = join(source, "..", "corvanta-runtime", "start", "public_hubs.json");
if (!existsSync(hubsFile)) fail(`missing ${hubsFile}`);
const hubs = JSON.parse(readFileSync(hubsFile, "utf8"));
if (!Array.isArray(hubs)) fail(`${hubsFile} must hold a list of hubs`);
const modalsPath = join(building, "static", "js", "modals.js");
const modals = readFileSync(modalsPath, "utf8");
const HUBS_MARK = "var CORVANTA_PUBLIC_HUBS = [];";
if (modals.split(HUBS_MARK).length !== 2) fail(`${modalsPath} must hold "${HUBS_MARK}" once`);
// As JSON text inside a script: "<" escaped, so no value can close the script element.
const hubsText = JSON.stringify(hubs).replace(/</g, "\\u003c");
writeFileSync(modalsPath, modals.replace(HUBS_MARK, `var CORVANTA_PUBLIC_HUBS = ${hubsText};`));

// Swapped in whole, so an interrupted run never leaves half a page behind.
rmSync(target, { recursive: true, force: true });
renameSync(building, target);
