// A small WebDriver client on node's fetch, and the start of WebKitWebDriver for one test file:
// a private session bus, its own temporary folders and an xdg-open stub, so parallel tests
// never meet. Everything stops by itself: every wait has a limit.
//
//   const driver = await startDriver();
//   const session = await driver.newSession({ binary: process.env.CORVANTA_WEBVIEW_HOST, args: ["--automation"] });
//   const value = await session.execute("return await window.__CORVANTA__.invoke(arguments[0]);", ["api_version"]);
//   await session.close(); await driver.stop();
import { spawn } from "node:child_process";
import { chmodSync, createWriteStream, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";

export const LIMIT_MS = 60000;

// A port merely free when chosen can be taken before the program binds it: the kernel hands it
// out again as the source port of an outgoing connection or for another bind to port 0. Each
// port here stays bound, with SO_REUSEADDR and never listening, by a Python child until this
// process ends (its standard input closes): the kernel hands it to no one else, and a listener
// that sets SO_REUSEADDR too (the program's interfaces, WebKitWebDriver) binds it beside.
const HOLDER = `
import socket, sys
held = []
for _ in sys.stdin:
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    held.append(s)
    print(s.getsockname()[1], flush=True)
`;
let holder;

// A loopback port kept for this process.
export function freePort() {
  if (!holder) {
    const child = spawn("/usr/bin/python3", ["-c", HOLDER], { stdio: ["pipe", "pipe", "inherit"] });
    const waiting = [];
    const fail = (error) => {
      for (const { reject } of waiting.splice(0)) reject(error);
    };
    child.on("error", fail);
    child.on("exit", () => fail(new Error("the port holder ended")));
    createInterface({ input: child.stdout }).on("line", (line) => {
      const { resolve, reject } = waiting.shift() ?? {};
      const port = Number(line);
      if (port > 0) resolve?.(port);
      else reject?.(new Error(`port holder: ${line}`));
      if (!waiting.length) child.stdout.unref();
    });
    // The holder never keeps this process alive.
    child.unref();
    child.stdin.unref();
    child.stdout.unref();
    holder = { child, waiting };
  }
  return new Promise((resolve, reject) => {
    holder.waiting.push({ resolve, reject });
    holder.child.stdout.ref();
    holder.child.stdin.write("\n");
  });
}

// The programs' output of this test file, each in a file of its own under
// CORVANTA_E2E_LOG_DIR (the build names one per test): kept when the file's tests fail or never
// end, removed when they pass.
const logDir = process.env.CORVANTA_E2E_LOG_DIR;
let logs = 0;
if (logDir) {
  rmSync(logDir, { recursive: true, force: true });
  process.on("exit", (code) => {
    if (code === 0) rmSync(logDir, { recursive: true, force: true });
    else if (logs) process.stderr.write(`the programs' logs are kept in ${logDir}\n`);
  });
}

// Copies a program's `stdout` and `stderr` to this process's and, with CORVANTA_E2E_LOG_DIR, both
// to one file of their own named after `label`.
export function keepLog(label, { stdout, stderr }) {
  stdout?.pipe(process.stdout, { end: false });
  stderr?.on("data", (chunk) => process.stderr.write(chunk));
  if (!logDir) return;
  mkdirSync(logDir, { recursive: true });
  logs += 1;
  const file = createWriteStream(join(logDir, `${String(logs).padStart(2, "0")}-${label}.log`));
  let open = [stdout, stderr].filter(Boolean).length;
  for (const stream of [stdout, stderr].filter(Boolean)) {
    stream.on("data", (chunk) => file.write(chunk));
    stream.on("close", () => --open || file.end());
  }
}

async function waitFor(what, test, limitMs = LIMIT_MS) {
  const end = Date.now() + limitMs;
  for (;;) {
    const value = await test().catch(() => undefined);
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Runs `argv` on a session bus of its own, or on the bus at `address`; `prefix` wraps the whole
// command and `prelude`, shell text, runs just before the exec. The program's standard error comes
// apart from the bus daemon's: as root, the daemon's warnings are written in pieces that would
// otherwise land inside the program's lines.
export function spawnOnBus(argv, { env, address, prefix = [], prelude = "" }) {
  const script = `exec 2>&3 3>&-; ${prelude}\nexec "$@"`;
  const wrapped = ["sh", "-c", script, "sh", ...argv];
  const command = address ? [...prefix, ...wrapped] : [...prefix, "dbus-run-session", "--", ...wrapped];
  const child = spawn(command[0], command.slice(1), {
    env: address ? { ...env, DBUS_SESSION_BUS_ADDRESS: address } : env,
    stdio: ["ignore", "pipe", "pipe", "pipe"],
    detached: true,
  });
  child.stderr.resume();
  return { child, stdout: child.stdout, stderr: child.stdio[3] };
}

// The environment of one app instance: its own data, configuration and XDG folders, and an
// xdg-open that only records what it was asked to open.
export function isolatedEnvironment() {
  const root = mkdtempSync(join(tmpdir(), "corvanta-e2e-"));
  const folder = (name) => {
    const path = join(root, name);
    mkdirSync(path, { recursive: true });
    return path;
  };
  const bin = folder("bin");
  writeFileSync(join(bin, "xdg-open"), `#!/bin/sh\necho "$@" >> "${join(root, "xdg-open.log")}"\n`);
  chmodSync(join(bin, "xdg-open"), 0o755);
  const rnsConfig = folder("rns");
  writeFileSync(join(rnsConfig, "config"), "[reticulum]\nshare_instance = No\n\n[interfaces]\n");
  const env = {
    ...process.env,
    PATH: `${bin}:${process.env.PATH}`,
    CORVANTA_DATA_DIR: folder("data"),
    CORVANTA_RNS_CONFIG_DIR: rnsConfig,
    HOME: folder("home"),
    XDG_DATA_HOME: folder("xdg/data"),
    XDG_CONFIG_HOME: folder("xdg/config"),
    XDG_CACHE_HOME: folder("xdg/cache"),
    XDG_RUNTIME_DIR: folder("xdg/runtime"),
    // No accessibility bus: nothing here reads it.
    NO_AT_BRIDGE: "1",
    // GTK and WebKit keep what they allocate to the end.
    ASAN_OPTIONS: [process.env.ASAN_OPTIONS, "detect_leaks=0"].filter(Boolean).join(":"),
  };
  chmodSync(env.XDG_RUNTIME_DIR, 0o700);
  // bubblewrap cannot make its sandbox in most containers (nor as root); the tests load only
  // the app's page and their own loopback servers.
  env.WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS = "1";
  // Xvfb offers only Mesa's software GL, whose rasteriser crashed WebKit's GPU painting threads
  // now and then (a segfault in swrast_dri.so): pages are painted on the CPU instead.
  env.WEBKIT_SKIA_ENABLE_CPU_RENDERING = "1";
  return { root, env, remove: () => rmSync(root, { recursive: true, force: true }) };
}

// What the driver answers, before acting, about an element that is being replaced or covered.
const PASSING_REFUSALS = new Set(["stale element reference", "element click intercepted", "element not interactable"]);

class Session {
  constructor(base, id) {
    this.base = base;
    this.id = id;
  }

  async command(method, path, body) {
    const response = await fetch(`${this.base}/session/${this.id}${path}`, {
      method,
      headers: { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(LIMIT_MS),
    });
    const answer = await response.json();
    if (!response.ok) {
      const error = new Error(`${method} ${path}: ${answer.value?.error}: ${answer.value?.message}`);
      error.webdriver = answer.value;
      throw error;
    }
    return answer.value;
  }

  // Runs `script` as a function body in the page; a promise it returns is awaited.
  execute(script, args = []) {
    return this.command("POST", "/execute/sync", { script, args });
  }

  navigate(url) {
    return this.command("POST", "/url", { url });
  }

  windowHandles() {
    return this.command("GET", "/window/handles");
  }

  screenshot() {
    return this.command("GET", "/screenshot");
  }

  // The element a CSS selector finds first, as the driver names it.
  async element(selector) {
    const found = await this.command("POST", "/element", { using: "css selector", value: selector });
    return found["element-6066-11e4-a52e-4f735466cecf"];
  }

  // `action` on the element the selector finds. The page may draw the element anew or cover it
  // for a moment (a panel rendered again on an event, a toast fading out): the driver then refuses
  // before acting, and the element is found again and the action repeated until LIMIT_MS, after
  // which the last refusal is named.
  async onElement(selector, action, body) {
    const end = Date.now() + LIMIT_MS;
    for (;;) {
      try {
        return await this.command("POST", `/element/${await this.element(selector)}/${action}`, body);
      } catch (error) {
        if (!PASSING_REFUSALS.has(error.webdriver?.error)) throw error;
        if (Date.now() > end) throw new Error(`${action} on ${selector} refused until the limit: ${error.message}`);
      }
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  // A click of the driver on the element, as a person's: it must be shown and enabled.
  click(selector) {
    return this.onElement(selector, "click", {});
  }

  // Keys typed into the element; "\uE007" is Enter.
  type(selector, text) {
    return this.onElement(selector, "value", { text });
  }

  // Until `script` returns a truthy value.
  waitFor(what, script, args = []) {
    return waitFor(what, () => this.execute(script, args));
  }

  async close() {
    await this.command("DELETE", "").catch(() => {});
  }
}

// Ends the process group of a `detached` child: SIGTERM, and SIGKILL when it has not ended 5 s
// later; `exited` resolves when it has.
export async function stopGroup(child, exited) {
  try {
    process.kill(-child.pid, "SIGTERM");
  } catch {}
  const timer = setTimeout(() => {
    try {
      process.kill(-child.pid, "SIGKILL");
    } catch {}
  }, 5000);
  await exited;
  clearTimeout(timer);
}

// Starts WebKitWebDriver on a free port with a session bus of its own; `prelude`, shell text,
// runs first on that bus (fake desktop services started in the background).
// `label` names its log (keepLog).
export async function startDriver({ env, prelude = "", label = "driver" } = {}) {
  const isolated = env ? null : isolatedEnvironment();
  const port = await freePort();
  const command = prelude
    ? ["--", "sh", "-c", `${prelude}\nexec WebKitWebDriver --port=${port}`]
    : ["--", "WebKitWebDriver", `--port=${port}`];
  const child = spawn("dbus-run-session", command, {
    env: env ?? isolated.env,
    stdio: ["ignore", "pipe", "pipe"],
    detached: true,
  });
  // The driver's output holds the program's.
  keepLog(label, child);
  const exited = new Promise((resolve) => child.on("exit", resolve));
  const base = `http://127.0.0.1:${port}`;
  // The whole group: the bus daemon, the driver and whatever the driver started.
  const stop = async () => {
    await stopGroup(child, exited);
    isolated?.remove();
  };
  try {
    await waitFor("WebKitWebDriver", async () => {
      const response = await fetch(`${base}/status`, { signal: AbortSignal.timeout(2000) });
      return response.ok && (await response.json()).value.ready;
    });
  } catch (error) {
    // A driver that never came up is not left running.
    await stop();
    throw error;
  }
  return {
    base,
    async newSession(browserOptions) {
      const response = await fetch(`${base}/session`, {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: JSON.stringify({ capabilities: { alwaysMatch: { "webkitgtk:browserOptions": browserOptions } } }),
        signal: AbortSignal.timeout(LIMIT_MS),
      });
      const answer = await response.json();
      if (!response.ok) throw new Error(`new session: ${answer.value?.error}: ${answer.value?.message}`);
      return new Session(base, answer.value.sessionId);
    },
    stop,
  };
}
