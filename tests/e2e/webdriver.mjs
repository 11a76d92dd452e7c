// A small WebDriver client on node's fetch, and the start of WebKitWebDriver for one test file:
// a private session bus, its own temporary folders and an xdg-open stub, so parallel tests
// never meet. Everything stops by itself: every wait has a limit.
//
//   const driver = await startDriver();
//   const session = await driver.newSession({ binary: process.env.CORVANTA_WEBVIEW_HOST, args: ["--automation"] });
//   const value = await session.execute("return await window.__CORVANTA__.invoke(arguments[0]);", ["api_version"]);
//   await session.close(); await driver.stop();
import { spawn } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

export const LIMIT_MS = 60000;

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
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

// Starts WebKitWebDriver on a free port with a session bus of its own; `prelude`, shell text,
// runs first on that bus (fake desktop services started in the background).
export async function startDriver({ env, prelude = "" } = {}) {
  const isolated = env ? null : isolatedEnvironment();
  const port = await freePort();
  const command = prelude
    ? ["--", "sh", "-c", `${prelude}\nexec WebKitWebDriver --port=${port}`]
    : ["--", "WebKitWebDriver", `--port=${port}`];
  const child = spawn("dbus-run-session", command, {
    env: env ?? isolated.env,
    stdio: ["ignore", "inherit", "inherit"],
    detached: true,
  });
  const exited = new Promise((resolve) => child.on("exit", resolve));
  const base = `http://127.0.0.1:${port}`;
  await waitFor("WebKitWebDriver", async () => {
    const response = await fetch(`${base}/status`, { signal: AbortSignal.timeout(2000) });
    return response.ok && (await response.json()).value.ready;
  });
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
    async stop() {
      // The whole group: the bus daemon, the driver and whatever the driver started.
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
      isolated?.remove();
    },
  };
}
