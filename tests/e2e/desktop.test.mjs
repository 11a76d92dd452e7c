// The desktop around the real program under Xvfb: closing to the tray, a second start, window
// decorations, links and downloads; each instance on its own session bus, with fakes of the
// desktop's services on that bus where a test needs them.
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { closeSync, existsSync, mkdirSync, openSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { after, test } from "node:test";
import { promisify } from "node:util";

import { LIMIT_MS, freePort, isolatedEnvironment, startDriver } from "./webdriver.mjs";

const binary = process.env.CORVANTA_BINARY;
const fakes = join(dirname(fileURLToPath(import.meta.url)), "fakes");
const SYSTEM_PYTHON = "/usr/bin/python3";  // the one with python3-gi
const run = promisify(execFile);
const cleanups = [];
after(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup();
});

async function waitFor(what, check) {
  const end = Date.now() + LIMIT_MS;
  for (;;) {
    const value = await check().catch(() => undefined);
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function environment() {
  const isolated = isolatedEnvironment();
  cleanups.push(() => isolated.remove());
  const port = await freePort();
  writeFileSync(
    join(isolated.env.CORVANTA_RNS_CONFIG_DIR, "config"),
    `[reticulum]\nshare_instance = No\n\n[interfaces]\n[[Loopback]]\ntype = TCPServerInterface\n` +
      `listen_ip = 127.0.0.1\nlisten_port = ${port}\n`,
  );
  for (const name of ["CORVANTA_DIAGNOSTICS", "CORVANTA_DIAGNOSTIC_FILE", "SPDLOG_LEVEL"]) delete isolated.env[name];
  return isolated;
}

async function corvantaWindows() {
  const { stdout } = await run("xwininfo", ["-root", "-children"]);
  return [...stdout.matchAll(/^\s+(0x[0-9a-f]+) "Corvanta": /gm)].map((m) => m[1]);
}

async function mapState(id) {
  const { stdout } = await run("xwininfo", ["-id", id]);
  return /Map State: (\w+)/.exec(stdout)[1];
}

// The program on a session bus of its own, whose address it writes to `busFile`; its output
// goes to `busFile`.log, for `explained`.
function startOnOwnBus(env, busFile) {
  const log = openSync(`${busFile}.log`, "w");
  const child = spawn("dbus-run-session", ["--", "sh", "-c", `echo "$DBUS_SESSION_BUS_ADDRESS" > '${busFile}'; exec "$0"`, binary], {
    env,
    detached: true,
    stdio: ["ignore", log, log],
  });
  closeSync(log);
  const exited = new Promise((resolve) => child.on("close", (code) => resolve(code)));
  const stop = async () => {
    try {
      process.kill(-child.pid, "SIGTERM");
    } catch {}
    await exited;
  };
  cleanups.push(stop);
  return { exited, stop };
}

// A failure of `wait` with the end of the program's output, which tells why it never showed.
async function explained(wait, busFile) {
  try {
    return await wait;
  } catch (error) {
    const output = existsSync(`${busFile}.log`) ? readFileSync(`${busFile}.log`, "utf8").slice(-4000) : "";
    error.message += `\nprogram output:\n${output}`;
    throw error;
  }
}

test("closing hides to the tray; a second start on the same bus shows it again, on another bus starts its own", async () => {
  const { env, root } = await environment();
  const busFile = join(root, "bus");
  const first = startOnOwnBus(env, busFile);
  const [id] = await explained(
    waitFor("the window", async () => {
      const windows = await corvantaWindows();
      return windows.length === 1 && (await mapState(windows[0])) === "IsViewable" ? windows : undefined;
    }),
    busFile,
  );
  await run(SYSTEM_PYTHON, [join(fakes, "close_window.py"), id]);
  await waitFor("the window hidden", async () => (await mapState(id)) === "IsUnMapped");
  assert.deepEqual(await corvantaWindows(), [id]);  // hidden, not gone: the process goes on

  const address = readFileSync(busFile, "utf8").trim();
  const started = Date.now();
  const second = await new Promise((resolve) => {
    const child = spawn(binary, [], { env: { ...env, DBUS_SESSION_BUS_ADDRESS: address }, stdio: "ignore" });
    child.on("close", (code) => resolve(code));
  });
  assert.equal(second, 0);
  await waitFor("the window shown", async () => (await mapState(id)) === "IsViewable");
  assert.deepEqual(await corvantaWindows(), [id]);
  assert.ok(Date.now() - started < LIMIT_MS);

  const other = await environment();
  startOnOwnBus(other.env, join(other.root, "bus"));
  await waitFor("a second window", async () => (await corvantaWindows()).length === 2);
  await first.stop();
});

// Settles a bridge call inside the page: {ok, value} or {ok: false, error}.
const CALL = `
  const [command, args] = arguments;
  return window.__CORVANTA__.invoke(command, args).then((value) => ({ ok: true, value }),
                                                       (error) => ({ ok: false, error }));`;

async function pageSession(env, prelude = "") {
  const driver = await startDriver({ env, prelude });
  cleanups.push(() => driver.stop());
  const session = await driver.newSession({ binary, args: ["--automation"] });
  cleanups.push(() => session.close());
  await session.waitFor("the page", "return document.documentElement.dataset.loaded === 'true' && !!window.__CORVANTA__;");
  const call = (command, args) => session.execute(CALL, [command, args]);
  return { driver, session, call };
}

test("window decorations follow the command at once; bad modes are refused", async () => {
  const { env } = await environment();
  const { call } = await pageSession(env);
  const [id] = await corvantaWindows();
  const motif = async () => (await run("xprop", ["-id", id, "_MOTIF_WM_HINTS"])).stdout;
  assert.deepEqual(await call("set_window_decorations", { mode: " Off " }), {
    ok: true,
    value: { window_decorations: "off" },
  });
  await waitFor("undecorated", async () => /= 0x2, 0x0, 0x0\b/.test(await motif()));
  assert.deepEqual(await call("set_window_decorations", { mode: "on" }), { ok: true, value: { window_decorations: "on" } });
  await waitFor("decorated", async () => !/= 0x2, 0x0, 0x0\b/.test(await motif()));
  for (const mode of ["", "sideways"]) {
    assert.deepEqual(await call("set_window_decorations", { mode }), {
      ok: false,
      error: "window decorations mode must be auto, on, or off",
    });
  }
});

test("links open through xdg-open, checked first, and leave no zombie", async () => {
  const { env, root } = await environment();
  const { call } = await pageSession(env);
  const cases = [
    ["  https://example.org/a  ", { ok: true, value: null }],
    ["HTTPS://Example.org/b", { ok: true, value: null }],
    ["example.org", { ok: false, error: "Invalid URL" }],
    ["", { ok: false, error: "Invalid URL" }],
    ["mailto:a@example.org", { ok: false, error: "Only http and https links can be opened" }],
    ["file:///etc/passwd", { ok: false, error: "Only http and https links can be opened" }],
    ["javascript:alert(1)", { ok: false, error: "Only http and https links can be opened" }],
  ];
  for (const [url, answer] of cases) assert.deepEqual(await call("open_external_url", { url }), answer, url);
  for (let i = 0; i < 10; i++) await call("open_external_url", { url: `https://example.org/${i}` });
  const log = join(root, "xdg-open.log");
  await waitFor("twelve opens", async () => existsSync(log) && readFileSync(log, "utf8").split("\n").length === 13);
  const lines = readFileSync(log, "utf8").split("\n");
  assert.deepEqual(lines.slice(0, 2), ["https://example.org/a", "https://example.org/b"]);

  const [id] = await corvantaWindows();
  const pid = /= (\d+)/.exec((await run("xprop", ["-id", id, "_NET_WM_PID"])).stdout)[1];
  await waitFor("no zombie child", async () => {
    const { stdout } = await run("ps", ["-o", "stat=", "--ppid", pid]).catch(() => ({ stdout: "" }));
    return !/^Z/m.test(stdout);
  });
  assert.deepEqual(await call("save_image_to_photos", { filename: "a.png", mime: "image/png", dataBase64: "" }), {
    ok: false,
    error: "Native photo saving is only implemented on iOS through this command",
  });
});

test("a notification's text reaches a freedesktop server that reads markup escaped", async () => {
  const { env, root } = await environment();
  const log = join(root, "notifications.log");
  const ready = join(root, "notifications.ready");
  const server =
    `${SYSTEM_PYTHON} '${join(fakes, "notification_server.py")}' '${log}' > '${ready}' &\n` +
    `until grep -q ready '${ready}' 2>/dev/null; do sleep 0.05; done`;
  const { session } = await pageSession(env, server);
  const body = `see <a href="https://example.org/x">this</a> <img src="file:///etc/passwd"> & 'more' <b`;
  assert.equal(await session.execute("return window.__CORVANTA__.notification.notify({ title: 'A & B', body: arguments[0] });", [body]), null);
  const [shown] = await waitFor("the notification", async () => {
    const lines = existsSync(log) ? readFileSync(log, "utf8").split("\n").filter(Boolean) : [];
    return lines.length > 0 ? lines.map((line) => JSON.parse(line)) : undefined;
  });
  assert.deepEqual(shown, {
    summary: "A & B",
    body:
      "see &lt;a href=&quot;https://example.org/x&quot;&gt;this&lt;/a&gt; &lt;img src=&quot;file:///etc/passwd&quot;&gt; " +
      "&amp; &apos;more&apos; &lt;b",
  });
});

// A blob download from the page, as the interface makes one.
const DOWNLOAD = `
  const link = document.createElement("a");
  link.href = URL.createObjectURL(new Blob(["report bytes"], { type: "application/pdf" }));
  link.download = "my_report.pdf";
  document.body.append(link);
  link.click();
  link.remove();`;

for (const mode of ["save", "cancel"]) {
  test(`a blob download offers its own name to the portal's save dialog (${mode})`, async () => {
    const { env, root } = await environment();
    Object.assign(env, { CORVANTA_DIAGNOSTICS: "1", CORVANTA_DIAGNOSTIC_FILE: "1", SPDLOG_LEVEL: "debug" });
    const folder = join(root, "saved");
    mkdirSync(folder);
    const offered = join(root, "offered.log");
    const portal = `${SYSTEM_PYTHON} '${join(fakes, "file_chooser_portal.py")}' ${mode} '${folder}' '${offered}' &`;
    const { session } = await pageSession(env, portal);
    await session.execute(`window.__downloads = []; document.addEventListener("cv-download-done", (e) => window.__downloads.push(e.detail.saved));`);
    await session.execute(DOWNLOAD);
    await waitFor("the dialog", async () => existsSync(offered) && readFileSync(offered, "utf8") === "my_report.pdf\n");
    assert.equal(readFileSync(`${offered}.titles`, "utf8"), "Save File\n");
    // The page hears how the dialog was answered: it says "Saved" only for a written file.
    const heard = await waitFor("the end of the download", async () => {
      const ends = await session.execute("return window.__downloads;");
      return ends.length ? ends : undefined;
    });
    assert.deepEqual(heard, [mode === "save"]);
    const saved = join(folder, "my_report.pdf");
    if (mode === "save") {
      await waitFor("the file", async () => existsSync(saved) && readFileSync(saved, "utf8") === "report bytes");
    } else {
      // The page still answers after the cancel, and nothing was written.
      await session.execute("return 1;");
      assert.ok(!existsSync(saved));
      const logs = join(env.XDG_DATA_HOME, "Corvanta", "logs");
      await waitFor("the debug line", async () =>
        readdirSync(logs).some((name) => /download failed url=blob:/.test(readFileSync(join(logs, name), "utf8"))),
      );
    }
  });
}

test("an exit request ends the process within the exit sequence's limits", async (t) => {
  const { env } = await environment();
  const { session } = await pageSession(env);
  const [id] = await corvantaWindows();
  const pid = Number(/= (\d+)/.exec((await run("xprop", ["-id", id, "_NET_WM_PID"])).stdout)[1]);
  // The session's end destroys the last window, which asks the application to quit.
  const started = Date.now();
  await session.close();
  await waitFor("the process to end", async () => !existsSync(`/proc/${pid}`) || /\) Z /.test(readFileSync(`/proc/${pid}/stat`, "utf8")));
  const took = Date.now() - started;
  t.diagnostic(`exit took ${took} ms of the 7000 ms bound`);
  assert.ok(took < 7500, `${took} ms`);
});
