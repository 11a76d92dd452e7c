// One real corvanta for an end-to-end case: its own session bus and folders, a Reticulum
// configuration with one loopback TCP interface (a server on a free port, or a client of another
// instance's port), and its WebDriver session. Commands go through the page's bridge.
//
//   const alice = await startInstance();
//   const { identity_hash } = await alice.setUp("Alice");   // first identity, runtime "ready"
//   const bob = await startInstance({ connectTo: alice.port });
//   await alice.restart();                                  // the same folders, a new process
//   await alice.stop(); await bob.stop();
import { execFile, spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";

import { LIMIT_MS, freePort, isolatedEnvironment, keepLog, startDriver, stopGroup } from "./webdriver.mjs";

const run = promisify(execFile);

// Settles a bridge call inside the page: {ok: true, value} or {ok: false, error}.
const CALL = `
  const [command, args] = arguments;
  return window.__CORVANTA__.invoke(command, args).then(
    (value) => ({ ok: true, value }),
    (error) => ({ ok: false, error }));`;

// Keeps every payload of the named events in window.__heard, in arrival order; run it in the
// page with the list of names as its one argument.
export const LISTEN = `
  const names = arguments[0];
  window.__heard = [];
  return Promise.all(names.map((name) =>
    window.__CORVANTA__.listen(name, (message) => window.__heard.push([message.event, message.payload]))))
    .then(() => true);`;

// The events kept by LISTEN once `done` holds for them, or as they are after 30 s.
export async function heardUntil(instance, done) {
  const end = Date.now() + 30000;
  for (;;) {
    const events = await instance.session.execute("return window.__heard;");
    if (done(events) || Date.now() > end) return events;
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Two instances joined over loopback TCP: B ("Bob") hosts and A ("Ana") is its client, each set
// up under its name, and A's client connected. `cleanups` gets both stops.
export async function startPair(cleanups, limitMs = 60000) {
  const bob = await startInstance();
  cleanups.push(() => bob.stop());
  const ana = await startInstance({ connectTo: bob.port });
  cleanups.push(() => ana.stop());
  await bob.setUp("Bob");
  await ana.setUp("Ana");
  const anaAddress = (await ana.invoke("api_identity")).lxmf_destination;
  const bobAddress = (await bob.invoke("api_identity")).lxmf_destination;
  await until("A's client to be connected", () => ana.session.execute("return _anyInterfaceOnline === true;"), limitMs);
  return { ana, bob, anaAddress, bobAddress };
}

// `speaker` names itself `name` (which announces it) again and again until `listener`'s page
// has heard the announce of `address` under that name: the other side of a fresh connection may
// come up after the first announce.
export async function announceUntilHeard(speaker, name, listener, address, limitMs = 60000) {
  await until(`${name}'s announce to be heard`, async () => {
    await speaker.invoke("api_set_display_name", { args: { display_name: name } });
    const end = Date.now() + 5000;
    while (Date.now() < end) {
      const heard = await listener.session.execute("const p = PeersCache.get(arguments[0]); return !!p && p.display_name === arguments[1];", [
        address,
        name,
      ]);
      if (heard) return true;
      await new Promise((r) => setTimeout(r, 200));
    }
    return false;
  }, limitMs);
}

// Opens the menu of the first row of a Network view section ("tcp", "lora", ...) and picks the
// item labelled `label`; the menu's labels before the pick. The menu opens on the next
// animation frame, which a loaded machine may give late.
export const PICK_ROW_ACTION = `
  const [section, label] = arguments;
  document.querySelector("#conn-body-" + section + " .conn-iface-row").click();
  const end = Date.now() + 10000;
  return new Promise((resolve) => {
    const look = () => {
      const items = [...document.querySelectorAll(".action-popover.open .action-popover-item")];
      if (!items.length && Date.now() < end) return setTimeout(look, 50);
      const item = items.find((b) => b.textContent === label);
      if (item) item.click();
      resolve(items.map((b) => b.textContent));
    };
    look();
  });`;

// `value` when `ok`; else throws naming it, so a time-out of `until` tells what was last seen.
export function holds(value, ok) {
  if (!ok) throw new Error(`seen: ${JSON.stringify(value)}`);
  return value;
}

// Polls `check` every 200 ms until it gives a truthy value, which it returns; throws after
// `limitMs`, naming `what` and the last error `check` threw.
export async function until(what, check, limitMs = 60000) {
  const end = Date.now() + limitMs;
  let last;
  for (;;) {
    const value = await check().catch((error) => {
      last = error;
      return undefined;
    });
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? ` (last: ${last.message})` : ""}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

// A transport node (CORVANTA_NODE) with a TCP server on a free loopback port, stopped by one of
// `cleanups`; its port once it listens.
export async function startHub(cleanups) {
  const dir = mkdtempSync(join(tmpdir(), "corvanta-hub-"));
  const port = await freePort();
  writeFileSync(
    join(dir, "config"),
    `[reticulum]\nshare_instance = No\nenable_transport = Yes\n\n[interfaces]\n[[Hub]]\ntype = TCPServerInterface\nlisten_ip = 127.0.0.1\nlisten_port = ${port}\n`,
  );
  if (!process.env.CORVANTA_NODE) throw new Error("CORVANTA_NODE names the node program");
  const child = spawn(process.env.CORVANTA_NODE, ["--config", dir], {
    env: { ...process.env, SPDLOG_LEVEL: "info" },
    stdio: ["ignore", "pipe", "pipe"],
    detached: true,
  });
  const exited = new Promise((resolve) => child.on("exit", resolve));
  let output = "";
  for (const stream of [child.stdout, child.stderr]) stream.on("data", (chunk) => (output += chunk));
  keepLog("hub", child);
  cleanups.push(async () => {
    await stopGroup(child, exited);
    rmSync(dir, { recursive: true, force: true });
  });
  await until("the hub to listen", async () => output.includes("TCP server listening"));
  return port;
}

// Keeps a screenshot of the instance's window beside the test's output.
export async function keepScreenshot(instance, name) {
  const shot = await instance.session.screenshot();
  writeFileSync(join(process.env.CORVANTA_SCREENSHOT_DIR || tmpdir(), name), Buffer.from(shot, "base64"));
}

async function waitFor(what, check, limitMs = LIMIT_MS) {
  const end = Date.now() + limitMs;
  for (;;) {
    const value = await check().catch(() => undefined);
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// True once no process holds the data folder's lock: the last program on it has ended.
async function folderFree(dataDir) {
  const script =
    "import fcntl, os, sys\n" +
    "p = os.path.join(sys.argv[1], '.corvanta', 'corvanta.lock')\n" +
    "if not os.path.exists(p): sys.exit(0)\n" +
    "f = open(p, 'a')\n" +
    "try:\n    fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)\nexcept OSError:\n    sys.exit(1)\n";
  try {
    await run("/usr/bin/python3", ["-c", script, dataDir]);
    return true;
  } catch {
    return false;
  }
}

// `prelude`: shell text run first on the instance's session bus (fake desktop services);
// `extraEnv`: variables set for the program (a fake system bus, say); `reticulum`: the lines of
// its [reticulum] section; `interfaces`: its [interfaces] lines in place of the loopback one.
export async function startInstance({ connectTo, binary = process.env.CORVANTA_BINARY, prelude = "", extraEnv = {}, reticulum = "share_instance = No", interfaces } = {}) {
  const isolated = isolatedEnvironment();
  const { env } = isolated;
  Object.assign(env, extraEnv);
  // The program's log goes to the test's standard error, which CTest shows when the test fails,
  // and to a kept file of each start (keepLog in webdriver.mjs); CORVANTA_E2E_LOG_LEVEL sets its filter (SPDLOG_LEVEL's syntax) when a failure needs more.
  delete env.CORVANTA_DIAGNOSTIC_FILE;
  env.CORVANTA_DIAGNOSTICS = "1";
  env.SPDLOG_LEVEL = process.env.CORVANTA_E2E_LOG_LEVEL || "info";
  const port = connectTo ?? (await freePort());
  const iface = connectTo
    ? `[[Loopback]]\ntype = TCPClientInterface\ntarget_host = 127.0.0.1\ntarget_port = ${port}\n`
    : `[[Loopback]]\ntype = TCPServerInterface\nlisten_ip = 127.0.0.1\nlisten_port = ${port}\n`;
  writeFileSync(join(env.CORVANTA_RNS_CONFIG_DIR, "config"), `[reticulum]\n${reticulum}\n\n[interfaces]\n${interfaces ?? iface}`);

  let driver;
  let session;
  const open = async () => {
    await waitFor("the data folder to be free", () => folderFree(env.CORVANTA_DATA_DIR));
    driver = await startDriver({ env, prelude, label: connectTo ? `client-of-${port}` : `server-${port}` });
    session = await driver.newSession({ binary, args: ["--automation"] });
    await session.waitFor("the page", "return document.documentElement.dataset.loaded === 'true' && !!window.__CORVANTA__;");
  };
  const close = async () => {
    await session?.close();
    await driver?.stop();
    session = driver = undefined;
  };
  await open();

  const instance = {
    env,
    port,
    dataDir: env.CORVANTA_DATA_DIR,
    get session() {
      return session;
    },
    // {ok: true, value} or {ok: false, error}
    call(command, args = {}) {
      return session.execute(CALL, [command, args]);
    },
    // The value of a call that must succeed.
    async invoke(command, args = {}) {
      const answer = await instance.call(command, args);
      if (!answer.ok) throw new Error(`${command}: ${JSON.stringify(answer.error)}`);
      return answer.value;
    },
    async waitForStage(stage) {
      return waitFor(`start-up stage ${stage}`, async () => {
        const progress = await instance.invoke("api_startup_progress");
        return progress.stage === stage ? progress : undefined;
      });
    },
    // The first identity named `name`, the runtime started onto it and the page loaded again:
    // the answer of the first setup call (with the recovery phrase).
    async setUp(name) {
      const created = await instance.invoke("api_setup_complete", { args: { display_name: "" } });
      if (!created.ok) throw new Error(`setup: ${created.error}`);
      const named = await instance.invoke("api_setup_complete", { args: { display_name: name } });
      if (!named.ok) throw new Error(`setup: ${named.error}`);
      await instance.invoke("api_setup_restart");
      await instance.waitForStage("ready");
      await instance.reload();
      return created;
    },
    async reload() {
      await session.execute("location.reload();");
      await session.waitFor("the page", "return document.documentElement.dataset.loaded === 'true' && !!window.__CORVANTA__;");
    },
    // The program ends and starts again on the same folders.
    async restart() {
      await close();
      await open();
    },
    // The program ends and stays down until `resume` starts it again on the same folders.
    async halt() {
      await close();
    },
    async resume() {
      await open();
    },
    async stop() {
      await close();
      // The program may still be saving after the driver has ended; its folders go once it is gone.
      await waitFor("the data folder to be free", () => folderFree(env.CORVANTA_DATA_DIR));
      isolated.remove();
    },
  };
  return instance;
}
