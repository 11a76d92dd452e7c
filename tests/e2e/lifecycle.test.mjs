// How the real program starts and ends under Xvfb: every way out saves the state as Quit does,
// a start that cannot go on says why on the desktop and leaves the folder as it was, one program
// per data folder, and the sends of a start without network. Each program on a session bus of
// its own unless a case shares one on purpose.
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import {
  chmodSync,
  existsSync,
  mkdirSync,
  readFileSync,
  readdirSync,
  statSync,
  truncateSync,
  writeFileSync,
} from "node:fs";
import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { after, test } from "node:test";
import { promisify } from "node:util";

import { LIMIT_MS, freePort, isolatedEnvironment, spawnOnBus, startDriver } from "./webdriver.mjs";

const binary = process.env.CORVANTA_BINARY;
const identityTool = process.env.CORVANTA_IDENTITY_TOOL;
const fakes = join(dirname(fileURLToPath(import.meta.url)), "fakes");
const SYSTEM_PYTHON = "/usr/bin/python3";
const DIALOG_TITLE = "Corvanta cannot start";
const run = promisify(execFile);
const cleanups = [];
after(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup();
});

async function waitFor(what, check, limitMs = LIMIT_MS) {
  const end = Date.now() + limitMs;
  for (;;) {
    const value = await check().catch(() => undefined);
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// A profile with an identity and a loopback TCP interface, logging at info so that the end of
// the start can be seen. `rnsConfig` replaces the configuration's text.
async function environment({ identity = true, rnsConfig } = {}) {
  const isolated = isolatedEnvironment();
  cleanups.push(() => isolated.remove());
  // The sanitizer's strict string checks add seconds to GTK's start alone, which the bounds in
  // time below are not about.
  const asan = isolated.env.ASAN_OPTIONS ?? "";
  isolated.env.ASAN_OPTIONS = asan.split(":").filter((o) => o && !o.startsWith("strict_string_checks")).join(":");
  const port = await freePort();
  writeFileSync(
    join(isolated.env.CORVANTA_RNS_CONFIG_DIR, "config"),
    rnsConfig ??
      `[reticulum]\nshare_instance = No\n\n[interfaces]\n[[Loopback]]\ntype = TCPServerInterface\n` +
        `listen_ip = 127.0.0.1\nlisten_port = ${port}\n`,
  );
  Object.assign(isolated.env, { CORVANTA_DIAGNOSTICS: "1", SPDLOG_LEVEL: "info", LC_ALL: "C", TZ: "UTC" });
  delete isolated.env.CORVANTA_DIAGNOSTIC_FILE;
  if (identity) {
    const folder = join(isolated.env.CORVANTA_DATA_DIR, ".corvanta");
    mkdirSync(folder, { mode: 0o700 });
    await run(identityTool, ["generate", join(folder, "identity")]);
  }
  return isolated;
}

// The program, on a bus of its own or on `address`; `prefix` wraps the whole command (a mount
// namespace). Its pid and bus address come first on standard error.
function startProgram(env, { address, prefix = [] } = {}) {
  const prelude = `echo "pid $$" >&2; echo "bus $DBUS_SESSION_BUS_ADDRESS" >&2`;
  const { child, stdout, stderr } = spawnOnBus([binary], { env, address, prefix, prelude });
  const output = { stderr: "", arrivals: [] };
  stdout.on("data", () => {});
  stderr.on("data", (chunk) => {
    output.stderr += chunk;
    output.arrivals.push({ at: Date.now(), length: output.stderr.length });
  });
  const startedAt = Date.now();
  const exited = new Promise((resolve) =>
    child.on("close", (code) => resolve({ code, at: Date.now() })),
  );
  let done = false;
  exited.then(() => (done = true));
  const program = {
    output,
    exited,
    startedAt,
    running: () => !done,
    // When `text` had first arrived on standard error, or undefined.
    saidAt(text) {
      const index = output.stderr.indexOf(text);
      if (index < 0) return undefined;
      return output.arrivals.find((arrival) => arrival.length >= index + text.length).at;
    },
    pid: () => waitFor("the pid", async () => Number(/^pid (\d+)$/m.exec(output.stderr)?.[1]) || undefined),
    address: () => waitFor("the bus", async () => /^bus (\S+)$/m.exec(output.stderr)?.[1]),
    logged: (pattern, limitMs) => waitFor(`${pattern}`, async () => pattern.test(output.stderr), limitMs),
    async stop() {
      if (done) return;
      try {
        process.kill(-child.pid, "SIGKILL");
      } catch {}
      await exited;
    },
  };
  cleanups.push(() => program.stop());
  return program;
}

// Every file below `dir` with its size, mode and content digest.
function snapshot(dir) {
  const files = {};
  const walk = (path) => {
    for (const name of readdirSync(path)) {
      const full = join(path, name);
      const stat = statSync(full);
      const key = relative(dir, full);
      if (stat.isDirectory()) {
        files[key + "/"] = stat.mode;
        walk(full);
      } else {
        files[key] = `${stat.size} ${stat.mode} ${createHash("sha256").update(readFileSync(full)).digest("hex")}`;
      }
    }
  };
  walk(dir);
  return files;
}

async function topLevelWindows(title) {
  const { stdout } = await run("xwininfo", ["-root", "-children"]);
  const quoted = title.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  return [...stdout.matchAll(new RegExp(`^\\s+(0x[0-9a-f]+) "${quoted}": `, "gm"))].map((m) => m[1]);
}

// Whether the program ended because the display refused it, before it could show anything:
// seen once on a loaded machine; such a start tests nothing.
async function displayRefused(program) {
  const found = await waitFor("the dialog or the end", async () => {
    if ((await topLevelWindows(DIALOG_TITLE)).length > 0) return { shown: true };
    return program.running() ? undefined : { ended: true };
  });
  return !!found.ended && /cannot open display/.test(program.output.stderr);
}

// How long the program takes only to be loaded, with nothing of its start: its sanitizer build
// links some two hundred libraries, which a loaded machine can stretch to seconds.
async function loadingTime(env) {
  const started = Date.now();
  await run(binary, ["--webview-diag"], { env });
  return Date.now() - started;
}

// Waits for the start-failure dialog, closes it as a user would, and gives the exit.
async function dismissDialog(program) {
  const found = await waitFor("the dialog", async () => {
    const ids = await topLevelWindows(DIALOG_TITLE);
    if (ids.length === 1) return { id: ids[0] };
    return program.running() ? undefined : { ended: true };
  });
  if (found.ended) throw new Error(`ended without a dialog:\n${program.output.stderr.slice(-3000)}`);
  const closedAt = Date.now();
  await run(SYSTEM_PYTHON, [join(fakes, "close_window.py"), found.id]);
  return { ...(await program.exited), closedAt };
}

// The files the orderly shutdown writes, as the tray's Quit writes them.
function stateFiles(env) {
  const identities = join(env.CORVANTA_DATA_DIR, ".corvanta", "identities");
  const [hash] = readdirSync(identities);
  const base = join(identities, hash);
  return [
    join(base, "ratchets", "known_identities"),
    ...["local_deliveries", "locally_processed", "outbound_stamp_costs", "available_tickets", "issued_tickets"].map(
      (name) => join(base, "lxmf", name),
    ),
    join(env.CORVANTA_RNS_CONFIG_DIR, "storage", "packet_hashlist"),
  ];
}

// A display of our own, which the display-loss case ends.
async function ownDisplay() {
  const server = spawn("Xvfb", ["-displayfd", "3", "-nolisten", "tcp", "-noreset", "-screen", "0", "1280x1024x24"], {
    stdio: ["ignore", "ignore", "ignore", "pipe"],
  });
  let text = "";
  server.stdio[3].on("data", (chunk) => (text += chunk));
  const number = await waitFor("Xvfb", async () => /^(\d+)\n/.exec(text)?.[1]);  // "0" is a display too
  const gone = new Promise((resolve) => server.on("exit", resolve));
  const stop = async () => {
    server.kill("SIGTERM");
    await gone;
  };
  cleanups.push(stop);
  return { display: `:${number}`, stop };
}

test("each exit signal and the display's loss end the program in order: state saved, exit 0, within 2 s", async (t) => {
  for (const way of ["SIGTERM", "SIGINT", "SIGHUP", "display lost"]) {
    const { env } = await environment();
    const screen = way === "display lost" ? await ownDisplay() : null;
    if (screen) env.DISPLAY = screen.display;
    const program = startProgram(env);
    await program.logged(/Startup complete/);
    const pid = await program.pid();
    const sentAt = Date.now();
    if (screen) await screen.stop();
    else process.kill(pid, way);
    const { code, at } = await program.exited;
    t.diagnostic(`${way}: ended ${at - sentAt} ms after`);
    assert.equal(code, 0, `${way}\n${program.output.stderr.slice(-3000)}`);
    assert.ok(at - sentAt < 2000, `${way}: ${at - sentAt} ms`);
    for (const file of stateFiles(env)) {
      assert.ok(existsSync(file), `${way}: ${file}`);
      assert.ok(statSync(file).mtimeMs >= sentAt - 10, `${way}: ${file} not written on the way out`);
    }
  }
});

// A read-only folder as the program sees it: a read-only bind mount in a mount namespace of its
// own (root writes through file modes), or the modes themselves for anyone else.
function readOnly(folder) {
  if (process.getuid() === 0) {
    return { prefix: ["unshare", "-m", "sh", "-c", `mount --bind -o ro "$0" "$0" && exec "$@"`, folder], undo() {} };
  }
  const modes = [];
  const walk = (path) => {
    modes.push([path, statSync(path).mode]);
    if (statSync(path).isDirectory()) for (const name of readdirSync(path)) walk(join(path, name));
  };
  walk(folder);
  for (const [path, mode] of modes) chmodSync(path, mode & ~0o222);
  return { prefix: [], undo: () => modes.reverse().forEach(([path, mode]) => chmodSync(path, mode)) };
}

function makeDatabase(file) {
  return run(SYSTEM_PYTHON, [
    "-c",
    "import sqlite3, sys\n" +
      "c = sqlite3.connect(sys.argv[1])\n" +
      "c.execute('CREATE TABLE t (x TEXT)')\n" +
      "c.executemany('INSERT INTO t VALUES (?)', [('x' * 300,)] * 300)\n" +
      "c.commit()\n" +
      "c.close()\n",
    file,
  ]);
}

// Another program holding the database's write lock until it is killed.
async function holdDatabase(file) {
  const holder = spawn(SYSTEM_PYTHON, [
    "-c",
    "import sqlite3, sys\n" +
      "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n" +
      "c.execute('BEGIN EXCLUSIVE')\n" +
      "print('held', flush=True)\n" +
      "sys.stdin.read()\n",
    file,
  ]);
  let text = "";
  holder.stdout.on("data", (chunk) => (text += chunk));
  const gone = new Promise((resolve) => holder.on("exit", resolve));
  cleanups.push(async () => {
    holder.kill("SIGKILL");
    await gone;
  });
  await waitFor("the lock holder", async () => text.includes("held"));
}

test("a start that cannot go on says why, naming the path, in a dialog too, and changes nothing", async (t) => {
  const cases = [
    {
      name: "random bytes in the database",
      async prepare(data) {
        writeFileSync(join(data, ".corvanta", "corvanta.db"), randomBytes(8192));
      },
      says: (data) => `the database ${join(data, ".corvanta", "corvanta.db")} is not a database`,
    },
    {
      name: "half a database",
      async prepare(data) {
        const file = join(data, ".corvanta", "corvanta.db");
        await makeDatabase(file);
        truncateSync(file, Math.floor(statSync(file).size / 2));
      },
      says: (data) => `the database ${join(data, ".corvanta", "corvanta.db")} is damaged`,
    },
    {
      name: "a read-only profile",
      async prepare(data) {
        await makeDatabase(join(data, ".corvanta", "corvanta.db"));
      },
      readOnly: true,
      says: (data) => `cannot use the data folder: ${join(data, ".corvanta", "corvanta.lock")}: `,
    },
    {
      name: "an unwritable empty folder",
      identity: false,
      readOnly: true,
      says: (data) => `cannot use the data folder: ${join(data, ".corvanta")}`,
    },
    {
      name: ".corvanta a file",
      identity: false,
      async prepare(data) {
        writeFileSync(join(data, ".corvanta"), "a file where the folder belongs");
      },
      says: (data) => `cannot use the data folder: ${join(data, ".corvanta")}`,
    },
    {
      name: "a database another program holds",
      async prepare(data) {
        const file = join(data, ".corvanta", "corvanta.db");
        await makeDatabase(file);
        await holdDatabase(file);
      },
      says: (data) => `the database ${join(data, ".corvanta", "corvanta.db")} is in use by another program`,
    },
  ];
  for (const c of cases) {
    const { env } = await environment({ identity: c.identity ?? true });
    const data = env.CORVANTA_DATA_DIR;
    await c.prepare?.(data);
    const before = snapshot(data);
    const wrap = c.readOnly ? readOnly(data) : { prefix: [], undo() {} };
    try {
      let program = startProgram(env, { prefix: wrap.prefix });
      if (await displayRefused(program)) {
        t.diagnostic(`${c.name}: the display refused the program; started again`);
        program = startProgram(env, { prefix: wrap.prefix });
      }
      const { code, at, closedAt } = await dismissDialog(program).catch((error) => {
        throw new Error(`${c.name}: ${error.message}`);
      });
      const saidAt = program.saidAt(c.says(data));
      assert.ok(saidAt !== undefined, `${c.name}:\n${program.output.stderr.slice(-3000)}`);
      // The program's own times: when it said why, and how soon it ended once the dialog was
      // closed. The dialog's discovery in between is the test's polling, slow on a loaded machine.
      const execAt = program.saidAt("\nbus ");
      const loading = await loadingTime(env);
      t.diagnostic(
        `${c.name}: said why ${saidAt - execAt} ms after its exec (loading alone ${loading} ms), ` +
          `ended ${at - closedAt} ms after the dialog was closed (${at - program.startedAt} ms in all)`,
      );
      assert.equal(code, 1, c.name);
      const work = saidAt - execAt - loading;
      assert.ok(work < 3000, `${c.name}: said why ${work} ms after it was loaded`);
      assert.ok(at - closedAt < 2000, `${c.name}: ended ${at - closedAt} ms after the dialog was closed`);
      assert.ok(!/timed out/.test(program.output.stderr), c.name);
    } finally {
      wrap.undo();
    }
    assert.deepEqual(snapshot(data), before, c.name);
  }
});

test("one program per data folder: on another bus the second ends with the folder named, the first goes on", async () => {
  const { env } = await environment();
  const first = startProgram(env);
  await first.logged(/Startup complete/);
  const firstPid = await first.pid();
  const identity = join(env.CORVANTA_DATA_DIR, ".corvanta", "identity");
  const key = readFileSync(identity);

  const second = startProgram(env);
  const { code } = await dismissDialog(second);
  assert.equal(code, 1);
  assert.match(second.output.stderr, new RegExp(`^Corvanta is already running with the data folder ${env.CORVANTA_DATA_DIR}$`, "m"));
  assert.ok(first.running());
  assert.deepEqual(readFileSync(identity), key);

  // On the first one's bus, another folder: said, not the first one's window shown instead.
  const other = await environment({ identity: false });
  const third = startProgram(other.env, { address: await first.address() });
  const ended = await dismissDialog(third);
  assert.equal(ended.code, 1);
  assert.match(third.output.stderr, /already running on this desktop session with the data folder .+; it cannot also open the data folder /);
  assert.ok(third.output.stderr.includes(other.env.CORVANTA_DATA_DIR), third.output.stderr);
  assert.ok(first.running());

  process.kill(firstPid, "SIGTERM");
  assert.equal((await first.exited).code, 0);
  assert.deepEqual(readFileSync(identity), key);
});

// Settles a bridge call inside the page: {ok, value} or {ok: false, error}, and how long it took.
const TIMED_CALL = `
  const [command, args] = arguments;
  const started = performance.now();
  return window.__CORVANTA__.invoke(command, args).then(
    (value) => ({ ok: true, value, ms: performance.now() - started }),
    (error) => ({ ok: false, error, ms: performance.now() - started }));`;

test("after a start without network every send is refused at once and none gets an id", async () => {
  const { env } = await environment({ rnsConfig: "[reticulum]\nshare_instance = No\n[interfaces\n[[broken" });
  env.CORVANTA_DIAGNOSTIC_FILE = "1";
  const driver = await startDriver({ env });
  cleanups.push(() => driver.stop());
  const session = await driver.newSession({ binary, args: ["--automation"] });
  cleanups.push(() => session.close());
  await session.waitFor("the page", "return document.documentElement.dataset.loaded === 'true' && !!window.__CORVANTA__;");
  const logs = join(env.XDG_DATA_HOME, "Corvanta", "logs");
  const logged = () => readdirSync(logs).map((name) => readFileSync(join(logs, name), "utf8")).join("");
  await waitFor("the degraded start", async () => /degraded mode/.test(logged()) && /Startup complete/.test(logged()));

  const peer = "fedcba9876543210fedcba9876543210";
  const notInitialized = { code: "lxmf_not_initialized", message: "LXMF not initialized" };
  const offline = {
    code: "conflict",
    message: "Network is offline. Offline Inbox will be checked again when an interface is online.",
  };
  const cases = [
    ["send_lxmf_message", { args: { dest_hash: peer, content: "hi" } }, notInitialized],
    ["send_lxmf_message", { args: { dest_hash: peer, content: "hi", delivery_method: "direct" } }, notInitialized],
    ["send_lxmf_message", { args: { dest_hash: peer, content: "hi", delivery_method: "propagated" } }, offline],
    ["send_lxmf_propagated", { args: { dest_hash: peer, content: "hi" } }, offline],
    [
      "send_lxmf_with_attachment",
      { args: { dest_hash: peer, content: "", file_name: "a.txt", file_data: "aGk=" } },
      notInitialized,
    ],
  ];
  for (const [command, args, refusal] of cases) {
    const answer = await session.execute(TIMED_CALL, [command, args]);
    assert.deepEqual({ ok: answer.ok, error: answer.error }, { ok: false, error: refusal }, `${command} ${JSON.stringify(args)}`);
    assert.ok(answer.ms < 1000, `${command}: ${answer.ms} ms`);
  }
  const conversations = await session.execute(TIMED_CALL, ["api_lxmf_conversations", {}]);
  assert.deepEqual(conversations.value, []);
});
