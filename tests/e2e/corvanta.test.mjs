// The real desktop program under Xvfb: its window read by xwininfo and xprop, its page through
// WebKitWebDriver, the diagnostics option, logging and a core start that fails, each instance
// on its own session bus with its own data and configuration folders.
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { after, test } from "node:test";
import { promisify } from "node:util";

import { LIMIT_MS, freePort, isolatedEnvironment, spawnOnBus, startDriver, stopGroup } from "./webdriver.mjs";

const binary = process.env.CORVANTA_BINARY;
const fakes = join(dirname(fileURLToPath(import.meta.url)), "fakes");
const run = promisify(execFile);
const cleanups = [];
after(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup();
});

async function waitFor(what, test) {
  const end = Date.now() + LIMIT_MS;
  for (;;) {
    const value = await test().catch(() => undefined);
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// An isolated environment whose Reticulum configuration listens on loopback TCP only.
async function environment(extra = {}) {
  const isolated = isolatedEnvironment();
  cleanups.push(() => isolated.remove());
  const port = await freePort();
  writeFileSync(
    join(isolated.env.CORVANTA_RNS_CONFIG_DIR, "config"),
    `[reticulum]\nshare_instance = No\n\n[interfaces]\n[[Loopback]]\ntype = TCPServerInterface\n` +
      `listen_ip = 127.0.0.1\nlisten_port = ${port}\n`,
  );
  for (const name of ["CORVANTA_DIAGNOSTICS", "CORVANTA_DIAGNOSTIC_FILE", "SPDLOG_LEVEL"]) delete isolated.env[name];
  Object.assign(isolated.env, extra);
  return isolated;
}

// An isolated environment with no display to open.
async function noDisplayEnvironment() {
  const { env } = await environment();
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  return env;
}

// Nothing of the data or the log folders was made.
function assertUntouched(env) {
  assert.deepEqual(readdirSync(env.CORVANTA_DATA_DIR), []);
  assert.ok(!existsSync(join(env.XDG_DATA_HOME, "Corvanta")));
}

// The top-level windows titled "Corvanta": [{id, width, height}].
async function corvantaWindows() {
  const { stdout } = await run("xwininfo", ["-root", "-children"]);
  return [...stdout.matchAll(/^\s+(0x[0-9a-f]+) "Corvanta": \(.*\)\s+(\d+)x(\d+)\+/gm)].map((m) => ({
    id: m[1],
    width: Number(m[2]),
    height: Number(m[3]),
  }));
}

async function windowSize(id) {
  const { stdout } = await run("xwininfo", ["-id", id]);
  return { width: Number(/Width: (\d+)/.exec(stdout)[1]), height: Number(/Height: (\d+)/.exec(stdout)[1]) };
}

// The program started directly on a session bus of its own; its output collected.
function start(env, args = []) {
  const { child, stdout, stderr } = spawnOnBus([binary, ...args], { env });
  const output = { stdout: "", stderr: "" };
  stdout.on("data", (chunk) => (output.stdout += chunk));
  stderr.on("data", (chunk) => (output.stderr += chunk));
  // "close": the output is all read and every process holding it has gone.
  const exited = new Promise((resolve) => child.on("close", (code) => resolve(code)));
  const stop = () => stopGroup(child, exited);
  return { output, exited, stop };
}

// The program started without a bus of its own, run to its end: its status and output.
async function runToEnd(env, args) {
  const child = spawn(binary, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  const output = { stdout: "", stderr: "" };
  child.stdout.on("data", (chunk) => (output.stdout += chunk));
  child.stderr.on("data", (chunk) => (output.stderr += chunk));
  const code = await new Promise((resolve) => child.on("close", resolve));
  return { code, ...output };
}

// Log lines as the console writes them: an RFC 3339 UTC time with microseconds first.
const LOG_LINE = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z /m;

test("one window of 1200 x 800 that keeps its minimum, with the desktop flag alone", async () => {
  const { env } = await environment();
  const driver = await startDriver({ env });
  cleanups.push(() => driver.stop());
  const session = await driver.newSession({ binary, args: ["--automation"] });
  cleanups.push(() => session.close());
  await session.waitFor("the page", "return document.documentElement.dataset.loaded === 'true';");
  // The fragment names the view on show.
  assert.equal(await session.execute("return location.href.split(\"#\")[0];"), "corvanta://app/index.html");
  assert.deepEqual(
    await session.execute("return [window.__CORVANTA_DESKTOP__, window.__CORVANTA_DIAGNOSTICS__ === undefined];"),
    [true, true],
  );

  const windows = await corvantaWindows();
  assert.equal(windows.length, 1, JSON.stringify(windows));
  assert.deepEqual(await windowSize(windows[0].id), { width: 1200, height: 800 });
  const { stdout: hints } = await run("xprop", ["-id", windows[0].id, "WM_NORMAL_HINTS"]);
  assert.match(hints, /program specified minimum size: 800 by 600/);

  await session.command("POST", "/window/rect", { width: 500, height: 400 });
  const size = await waitFor("the resize", async () => {
    const now = await windowSize(windows[0].id);
    return now.width !== 1200 || now.height !== 800 ? now : undefined;
  });
  assert.ok(size.width >= 800 && size.height >= 600, JSON.stringify(size));
  assert.ok(existsSync(join(env.CORVANTA_DATA_DIR, ".corvanta", "corvanta.db")));
  await session.close();
  await driver.stop();
});

test("with diagnostics both flags reach the page", async () => {
  const { env } = await environment({ CORVANTA_DIAGNOSTICS: "yes" });
  const driver = await startDriver({ env });
  cleanups.push(() => driver.stop());
  const session = await driver.newSession({ binary, args: ["--automation"] });
  cleanups.push(() => session.close());
  await session.waitFor("the page", "return document.documentElement.dataset.loaded === 'true';");
  assert.deepEqual(await session.execute("return [window.__CORVANTA_DESKTOP__, window.__CORVANTA_DIAGNOSTICS__];"), [
    true,
    true,
  ]);
  await session.close();
  await driver.stop();
});

// The report ends with whether the program can run here and, when not, the one thing to do.
test("--webview-diag in any position writes the report and its verdict and ends, touching nothing", async () => {
  const noDisplay = await noDisplayEnvironment();
  const env = { ...noDisplay, DISPLAY: process.env.DISPLAY };
  const cases = [
    [noDisplay, ["--webview-diag"], "verdict: Corvanta cannot run here: no display answers (DISPLAY or WAYLAND_DISPLAY); start it in a desktop session, or on a virtual display with: scripts/run-virtual"],
    [noDisplay, ["x", "--webview-diag", "--automation"], "verdict: Corvanta cannot run here: no display answers (DISPLAY or WAYLAND_DISPLAY); start it in a desktop session, or on a virtual display with: scripts/run-virtual"],
    [env, ["--webview-diag"], "verdict: Corvanta can run here"],
  ];
  for (const [childEnv, args, verdict] of cases) {
    const child = start(childEnv, args);
    assert.equal(await child.exited, 0);
    const lines = child.output.stderr.split("\n");
    assert.equal(lines.at(-1), "");
    const report = lines.slice(0, -1);
    assert.equal(report.length, 19, child.output.stderr);
    assert.equal(report[0], "Corvanta webview diagnostics (v1.0.25, linux)");
    assert.match(report[1], /^webkitgtk_runtime: \d+\.\d+$/);
    assert.equal(report[8], `DISPLAY_present: ${"DISPLAY" in childEnv}`);
    assert.match(report[17], /^decorations_auto_resolution: (true|false)$/);
    assert.equal(report[18], verdict);
  }
  assertUntouched(env);
});

test("--help and --version answer on standard output without a display, touching nothing", async () => {
  const env = await noDisplayEnvironment();
  const cases = [
    [["--help"], /^Usage: corvanta \[--help \| --version \| --webview-diag\]\n[^]*--webview-diag  report what this session offers[^]*scripts\/run-virtual/],
    [["--automation", "--help"], /^Usage: corvanta /],
    [["--version"], /^Corvanta 1\.0\.25\n$/],
  ];
  for (const [args, expected] of cases) {
    const { code, ...output } = await runToEnd(env, args);
    assert.equal(code, 0, `${args}: ${output.stderr}`);
    assert.match(output.stdout, expected);
    assert.equal(output.stderr, "", args.join(" "));
  }
  assertUntouched(env);
});

// The command the program recommends without a display: the program's own lines on the
// terminal, the session bus's and its accessibility services' in their log.
test("scripts/run-virtual keeps the session bus's lines off the terminal", async () => {
  const env = await noDisplayEnvironment();
  delete env.DBUS_SESSION_BUS_ADDRESS;
  const busLog = join(env.XDG_RUNTIME_DIR, "bus.log");
  const script = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "scripts", "run-virtual");
  const child = spawn(script, [], {
    env: { ...env, CORVANTA_RUN: binary, CORVANTA_BUS_LOG: busLog },
    stdio: ["ignore", "pipe", "pipe"],
    detached: true,
  });
  const output = { stdout: "", stderr: "" };
  child.stdout.on("data", (chunk) => (output.stdout += chunk));
  child.stderr.on("data", (chunk) => (output.stderr += chunk));
  const exited = new Promise((resolve) => child.on("close", resolve));
  cleanups.push(() => stopGroup(child, exited));
  // Where the accessibility bus is installed, the window starts it and its registry, which say
  // so in the log; the registry's word is their last.
  const accessibility = existsSync("/usr/share/dbus-1/services/org.a11y.Bus.service");
  await waitFor("the database and the accessibility registry", async () =>
    existsSync(join(env.CORVANTA_DATA_DIR, ".corvanta", "corvanta.db")) &&
    (!accessibility || (existsSync(busLog) && readFileSync(busLog, "utf8").includes("org.a11y.atspi.Registry"))));
  await stopGroup(child, exited);
  if (accessibility) assert.match(readFileSync(busLog, "utf8"), /dbus-daemon\[\d+\]: .*Activating service name='org\.a11y\.Bus'/);
  assert.equal(output.stdout, "");
  assert.doesNotMatch(output.stderr, /dbus-daemon|SpiRegistry|a11y/, output.stderr);
});

// A start from a terminal with no desktop behind it: what to do, and nothing else on the terminal
// (no library's warning), before any folder is touched.
test("without a display or a session bus the start says what to do and nothing else", async () => {
  const { env } = await environment();
  const noDisplay = { ...env };
  delete noDisplay.DISPLAY;
  delete noDisplay.WAYLAND_DISPLAY;
  // An address that names no bus: no session bus, whatever could be started in its place.
  const noBus = { ...env, DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(env.XDG_RUNTIME_DIR, "no-bus")}` };
  const cases = [
    [noDisplay, [], /^Corvanta cannot start: it opens a window, and no display answers here/, "scripts/run-virtual"],
    [noDisplay, ["--automation"], /^Corvanta cannot start: it opens a window, and no display answers here/, "scripts/run-virtual"],
    [noBus, [], /^Corvanta cannot start: no session bus answers here/, "dbus-run-session -- scripts/run"],
  ];
  for (const [childEnv, args, first, command] of cases) {
    const { code, ...output } = await runToEnd(childEnv, args);
    assert.equal(code, 1, output.stderr);
    assert.equal(output.stdout, "");
    const lines = output.stderr.split("\n");
    assert.equal(lines.length, 5, output.stderr);
    assert.match(lines[0], first);
    assert.equal(lines[2], `  ${command}`);
    assert.equal(lines[3], "The option --webview-diag (scripts/run --webview-diag) reports what this session offers.");
  }
  assert.deepEqual(readdirSync(env.CORVANTA_DATA_DIR), []);
});

// Starts the program, waits for its window and database, stops it; its output.
async function startAndStop(env) {
  const child = start(env);
  cleanups.push(child.stop);
  let exitCode;
  child.exited.then((code) => (exitCode = code));
  // A start that fails or hangs says what the program wrote and which windows were there.
  const explain = async (error) => {
    const windows = await corvantaWindows().catch(() => null);
    error.message += `; windows ${JSON.stringify(windows)}; stderr:\n${child.output.stderr.slice(-4000)}`;
    throw error;
  };
  const seen = await waitFor("the window", async () =>
    exitCode !== undefined ? "exited" : (await corvantaWindows()).length === 1 && "shown",
  ).catch(explain);
  assert.equal(seen, "shown", `the program ended (${exitCode}) before its window showed:\n${child.output.stderr.slice(-4000)}`);
  await waitFor("the database", async () => existsSync(join(env.CORVANTA_DATA_DIR, ".corvanta", "corvanta.db")));
  await child.stop();
  return child.output;
}

test("without the diagnostics flag nothing is logged, the file flag alone included", async () => {
  const { env } = await environment({ CORVANTA_DIAGNOSTIC_FILE: "1", SPDLOG_LEVEL: "trace" });
  const output = await startAndStop(env);
  assert.doesNotMatch(output.stderr, LOG_LINE);
  assert.ok(!existsSync(join(env.XDG_DATA_HOME, "Corvanta")));
});

test("with both flags the lines go to the console and to the file of the UTC date", async () => {
  const { env } = await environment({ CORVANTA_DIAGNOSTICS: "on", CORVANTA_DIAGNOSTIC_FILE: "TRUE" });
  const date = new Date().toISOString().slice(0, 10);
  const output = await startAndStop(env);
  assert.match(output.stderr, /Z \x1b\[32minfo\x1b\[m Database schema initialized/);
  const logs = join(env.XDG_DATA_HOME, "Corvanta", "logs");
  const files = readdirSync(logs);
  assert.ok(files.every((name) => /^corvanta\.log\.\d{4}-\d{2}-\d{2}$/.test(name)), files.join());
  const text = files.map((name) => readFileSync(join(logs, name), "utf8")).join("");
  assert.ok(files.includes(`corvanta.log.${date}`) || files.length === 1, files.join());
  assert.match(text, /^\S+Z info corvanta_db::db: Database schema initialized/m);
  assert.doesNotMatch(text, /\x1b\[/);
});

test("a data folder that cannot be used ends the start with its error in a dialog, without the window", async () => {
  const { env } = await environment();
  writeFileSync(join(env.CORVANTA_DATA_DIR, ".corvanta"), "a file where the folder belongs");
  const child = start(env);
  cleanups.push(child.stop);
  let windows = "";
  let ended;
  child.exited.then((code) => (ended = code));
  const dialog = await waitFor("the dialog", async () => {
    ({ stdout: windows } = await run("xwininfo", ["-root", "-children"]));
    return /^\s+(0x[0-9a-f]+) "Corvanta cannot start": /m.exec(windows)?.[1];
  }).catch((error) => {
    throw new Error(`${error.message}; the program ${ended === undefined ? "runs" : `ended with ${ended}`}, ` +
      `its output:\n${child.output.stderr}\nthe windows:\n${windows}`);
  });
  assert.equal((await corvantaWindows()).length, 0);
  await run("/usr/bin/python3", [join(fakes, "close_window.py"), dialog]);
  const code = await child.exited;
  assert.equal(code, 1);
  assert.match(child.output.stderr, /^cannot use the data folder: .+\.corvanta: .+$/m);
});
