// The emoji table of the picker (EMOJI_DATA), made at staging from two npm packages pinned in
// ui/package.json: unicode-emoji-json (names, order, skin-tone support) and emojilib (keywords).
// Emoji newer than the version the page's fonts and peers are expected to know are left out.
import { readFileSync } from "node:fs";
import { join } from "node:path";

export const MAX_EMOJI_VERSION = "15.1";

export const CATEGORIES = [
  { id: "recent", name: "Recently Used", icon: "\u{1F552}" },
  { id: "smileys", name: "Smileys & People", icon: "\u{1F600}" },
  { id: "animals", name: "Animals & Nature", icon: "\u{1F436}" },
  { id: "food", name: "Food & Drink", icon: "\u{1F354}" },
  { id: "travel", name: "Travel & Places", icon: "\u2708\uFE0F" },
  { id: "activities", name: "Activities", icon: "\u26BD" },
  { id: "objects", name: "Objects", icon: "\u{1F4A1}" },
  { id: "symbols", name: "Symbols", icon: "\u2764\uFE0F" },
  { id: "flags", name: "Flags", icon: "\u{1F3C1}" },
];

// Country flags offered, by region code; the picker keeps its Flags tab short.
const COUNTRIES = [
  "AR", "AT", "AU", "BE", "BR", "CA", "CH", "CL", "CN", "CO", "CZ", "DE", "DK", "EG", "ES", "EU", "FI", "FR", "GB", "GR", "ID", "IE",
  "IL", "IN", "IT", "JP", "KE", "KR", "MX", "NG", "NL", "NO", "NZ", "PH", "PL", "PT", "RU", "SE", "TH", "TR", "UA", "UN", "US", "ZA",
];

function versionNumber(text) {
  const [major, minor] = String(text || "0").split(".").map(Number);
  return (major || 0) * 100 + (minor || 0);
}

function regionCode(emoji) {
  const points = [...emoji].map((c) => c.codePointAt(0));
  if (points.length !== 2 || !points.every((p) => p >= 0x1f1e6 && p <= 0x1f1ff)) return null;
  return points.map((p) => String.fromCharCode(p - 0x1f1e6 + 65)).join("");
}

// The slice of a list from the entry named `from` to the one named `to`, both included.
function between(list, from, to) {
  const start = list.findIndex((e) => e.name === from);
  const end = list.findIndex((e) => e.name === to);
  if (start < 0 || end < start) throw new Error(`emoji table: no range ${from} .. ${to}`);
  return list.slice(start, end + 1);
}

function without(list, taken) {
  const gone = new Set(taken.map((e) => e.emoji));
  return list.filter((e) => !gone.has(e.emoji));
}

function keywordsOf(keywords, emoji) {
  const words = keywords[emoji] || keywords[emoji.replace(/\uFE0F/g, "")] || [];
  const seen = new Set();
  const out = [];
  for (const word of words.slice(1)) {
    for (const part of String(word).toLowerCase().replace(/_/g, " ").split(/\s+/)) {
      if (part && !seen.has(part)) {
        seen.add(part);
        out.push(part);
      }
    }
  }
  return out.join(" ");
}

// EMOJI_DATA from the packages' folder (ui/node_modules).
export function buildEmojiData(modules) {
  const groups = JSON.parse(readFileSync(join(modules, "unicode-emoji-json", "data-by-group.json"), "utf8"));
  const keywords = JSON.parse(readFileSync(join(modules, "emojilib", "dist", "emoji-en-US.json"), "utf8"));
  const limit = versionNumber(MAX_EMOJI_VERSION);
  const group = (name) => {
    const found = groups.find((g) => g.name === name);
    if (!found) throw new Error(`emoji table: no group ${name}`);
    return found.emojis.filter((e) => versionNumber(e.emoji_version) <= limit);
  };

  const emotion = group("Smileys & Emotion");
  const hearts = between(emotion, "red heart", "white heart");
  const people = group("People & Body");
  const activities = group("Activities");
  const objects = group("Objects");
  const music = between(objects, "musical score", "flute");
  const flags = group("Flags");
  const plainFlags = flags.filter((e) => !regionCode(e.emoji) && !e.name.startsWith("flag "));
  const countries = flags.filter((e) => COUNTRIES.includes(regionCode(e.emoji)));

  const chosen = {
    smileys: [...without(emotion, hearts), ...between(people, people[0].name, "old woman")],
    animals: between(group("Animals & Nature"), "monkey face", "mushroom"),
    food: group("Food & Drink"),
    travel: [...group("Travel & Places"), ...between(activities, "jack-o-lantern", "confetti ball")],
    activities: [...between(activities, "soccer ball", activities[activities.length - 1].name), ...music],
    objects: between(objects, "mobile phone", objects[objects.length - 1].name),
    symbols: [...hearts, ...group("Symbols")],
    flags: [...plainFlags, ...countries],
  };

  const emojis = {};
  for (const [id, list] of Object.entries(chosen)) {
    emojis[id] = list.map((e) => {
      const name = e.name.startsWith("flag ") ? "flag: " + e.name.slice(5) : e.name;
      const entry = { e: e.emoji, n: name, k: keywordsOf(keywords, e.emoji) };
      if (id === "smileys" && e.skin_tone_support) entry.s = true;
      return entry;
    });
  }
  return { categories: CATEGORIES, emojis };
}

// The page script that defines EMOJI_DATA.
export function emojiDataScript(data) {
  return '// emoji_data.js: made at staging by ui/tools/emoji_table.mjs; do not edit.\n"use strict";\n' +
    "var EMOJI_DATA = " + JSON.stringify(data) + ";\n" +
    'if (typeof module !== "undefined" && module.exports) module.exports = { EMOJI_DATA: EMOJI_DATA };\n';
}
