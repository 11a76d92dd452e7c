// The Settings view's rules: the auto-announce and auto-lock labels, the custom interval answer,
// which fields of a settings payload are shown, the section shown for a stored one, and the
// release version comparison of the update check.
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { test } from "node:test";

const require = createRequire(import.meta.url);
const settings = require("../static/js/settings.js");

test("auto-announce and auto-lock labels", () => {
  const announce = [
    [0, "Never"], [-60, "Never"], [900, "15 min"], [1800, "30 min"], [3600, "1 hr"],
    [5400, "90 min"], [7200, "2h"], [172800, "48h"], [600, "10 min"], [90, "2 min"], ["abc", "Never"],
  ];
  for (const [seconds, label] of announce) assert.equal(settings.autoAnnounceLabel(seconds), label, `announce ${seconds}`);
  const lock = [
    [0, "Off"], [-5, "Off"], [undefined, "Off"], [null, "Off"], [120, "2 min"], [3600, "1 hour"],
    [7200, "2 hours"], [300, "5 min"], [90, "90s"],
  ];
  for (const [seconds, label] of lock) assert.equal(settings.autoLockLabel(seconds), label, `lock ${seconds}`);
});

test("a custom auto-announce answer is whole hours from 1 to 48", () => {
  const cases = [
    [null, null], ["", null], ["   ", null],
    ["0", 3600], ["abc", 3600], ["-3", 3600], ["72", 172800], ["2.9", 7200], ["2", 7200], [" 5 hours", 18000], ["48", 172800],
  ];
  for (const [answer, seconds] of cases) assert.equal(settings.customAnnounceSeconds(answer), seconds, JSON.stringify(answer));
});

test("a settings payload of any shape shows only well-typed fields", () => {
  assert.deepEqual(settings.readAppSettings(null), {});
  assert.deepEqual(settings.readAppSettings([1, 2]), {});
  assert.deepEqual(settings.readAppSettings("x"), {});
  assert.deepEqual(
    settings.readAppSettings({
      auto_announce_interval: "1800",
      announce_corvanta_usage: "false",
      hardware_session_timeout: "300",
      developer_mode: 1,
      window_decorations: "maximised",
    }),
    { window_decorations: "auto" },
  );
  assert.deepEqual(settings.readAppSettings({ auto_announce_interval: -900, hardware_session_timeout: -1 }), {
    auto_announce_interval: 0,
    hardware_session_timeout: 0,
  });
  assert.deepEqual(settings.readAppSettings({ interval: 7200 }), { auto_announce_interval: 7200 });
  assert.deepEqual(
    settings.readAppSettings({ auto_announce_interval: 900, announce_corvanta_usage: false, hardware_session_timeout: 120, developer_mode: true, window_decorations: "off" }),
    { auto_announce_interval: 900, announce_corvanta_usage: false, hardware_session_timeout: 120, developer_mode: true, window_decorations: "off" },
  );
});

test("a stored section that is not available gives the first available one", () => {
  const all = ["panel-settings-general", "panel-settings-privacy", "panel-settings-system"];
  assert.equal(settings.settingsSectionToShow("panel-settings-privacy", all), "panel-settings-privacy");
  assert.equal(settings.settingsSectionToShow("panel-settings-network", all), "panel-settings-general");
  assert.equal(settings.settingsSectionToShow(null, all.slice(1)), "panel-settings-privacy");
  assert.equal(settings.settingsSectionToShow("panel-settings-general", []), null);
});

test("release versions: normalised and compared part by part", () => {
  const normalised = [
    ["v1.0.25", "1.0.25"], [" V1.0.25 ", "1.0.25"], ["Corvanta 1.0.25", "1.0.25"], ["corvanta  v2.0", "2.0"],
    ["1.0.25+build.7", "1.0.25"], ["1.0.25 (beta)", "1.0.25"], ["1.2.3-beta", "1.2.3beta"], ["1.2-3", "1.2-3"],
  ];
  for (const [text, value] of normalised) assert.equal(settings.normalizeCorvantaVersion(text), value, text);
  const compare = (a, b) => Math.sign(settings.compareCorvantaVersions(a, b));
  const cases = [
    ["v1.0.25", "1.0.25", 0],
    ["1.0.3", "1.0.25", -1],
    ["1.1", "1.0.25", 1],
    ["1.0.25a", "1.0.25", 1],
    ["1.0.25b", "1.0.25a", 1],
    ["Corvanta 1.0.25", "1.0.25", 0],
    ["1.0", "1.0.0", 0],
    ["2", "1.9.9", 1],
    // The rule ranks a pre-release suffix above the plain release.
    ["1.2.3-beta", "1.2.3", 1],
  ];
  for (const [a, b, order] of cases) {
    assert.equal(compare(a, b), order, `${a} vs ${b}`);
    assert.equal(compare(b, a), order === 0 ? 0 : -order, `${b} vs ${a}`);
  }
});
