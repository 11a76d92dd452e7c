// The page's bridge client against a stand-in shell bridge, with the look-up timers driven by
// node's mock clock.
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { afterEach, beforeEach, mock, test } from "node:test";

const state = createRequire(import.meta.url)("../static/js/state.js");

beforeEach(() => mock.timers.enable({ apis: ["setTimeout"] }));
afterEach(() => mock.timers.reset());

// Lets the promise chains that the last tick released run to their next wait.
const settle = () => new Promise((resolve) => setImmediate(resolve));
async function advance(ms) {
  for (let passed = 0; passed < ms; passed += 10) {
    mock.timers.tick(Math.min(10, ms - passed));
    await settle();
  }
}

// Outcome of a promise so far: {state: "pending"}, {state: "ok", value} or {state: "failed", error}.
function watch(promise) {
  const seen = { state: "pending" };
  promise.then(
    (value) => Object.assign(seen, { state: "ok", value }),
    (error) => Object.assign(seen, { state: "failed", error: { code: error.code, message: error.message } }),
  );
  return seen;
}

function shell(answer = (command, args) => Promise.resolve({ command, args })) {
  const listeners = new Map();
  return {
    calls: [],
    invoke(command, args) {
      this.calls.push({ command, args });
      return answer(command, args);
    },
    listen(event, callback) {
      listeners.set(event, callback);
      return Promise.resolve(() => listeners.delete(event));
    },
    emit(event, payload) {
      listeners.get(event)?.({ event, payload });
    },
  };
}

test("a bridge present at once is used at once, with {} for missing arguments", async () => {
  const bridge = shell();
  const client = state.makeBridgeClient({ findBridge: () => bridge });
  const call = watch(client.invoke("api_version"));
  await settle();
  assert.deepEqual(call, { state: "ok", value: { command: "api_version", args: {} } });
  assert.deepEqual(await client.invoke("x", { args: { a: 1 } }), { command: "x", args: { args: { a: 1 } } });
});

test("a call waits up to 2 s for the bridge, then fails with ipc_unavailable", async () => {
  for (const installAt of [1, 1990, 1995, null]) {
    let bridge;
    const client = state.makeBridgeClient({ findBridge: () => bridge });
    const call = watch(client.invoke("api_setup_status"));
    if (installAt !== null) {
      await advance(installAt);
      bridge = shell();
    }
    await advance(2000 - (installAt ?? 0) - 10);
    if (installAt === null) assert.equal(call.state, "pending", "still looking just before 2 s");
    await advance(60);
    if (installAt === null) {
      assert.deepEqual(call, {
        state: "failed",
        error: { code: "ipc_unavailable", message: "The IPC bridge is not available in this context" },
      });
    } else {
      assert.equal(call.state, "ok", `installed at ${installAt} ms`);
      assert.equal(bridge.calls.length, 1);
    }
  }
});

test("failures keep the backend's code and message, or become code error", async () => {
  const cases = [
    [{ code: "not_found", message: "Conversation not found" }, "not_found", "Conversation not found"],
    [{ code: "hw_locked", message: "" }, "hw_locked", "Request failed"],
    ["Command x not found", "error", "Command x not found"],
    ["", "error", "Request failed"],
    [undefined, "error", "Request failed"],
    [null, "error", "Request failed"],
    [{}, "error", "Request failed"],
    [{ code: "", message: "no code" }, "error", "no code"],
    [{ code: "error", message: "no active call" }, "error", "The call has already ended"],
    [{ code: 5, message: 7 }, "error", "Request failed"],
    [new Error("thrown"), "error", "thrown"],
  ];
  for (const [failure, code, message] of cases) {
    const client = state.makeBridgeClient({ findBridge: () => shell(() => Promise.reject(failure)) });
    await assert.rejects(client.invoke("c"), (error) => error.code === code && error.message === message, String(failure));
  }
  const throwing = state.makeBridgeClient({ findBridge: () => shell(() => { throw "sync"; }) });
  await assert.rejects(throwing.invoke("c"), (error) => error.code === "error" && error.message === "sync");
});

test("no call throws synchronously, whatever its arguments", async () => {
  const bridge = shell((command, args) => Promise.resolve(JSON.stringify(args) ?? null));
  const client = state.makeBridgeClient({ findBridge: () => bridge });
  const cyclic = {};
  cyclic.self = cyclic;
  const shapes = [null, undefined, 0, "", "text", [], [1, [2, [3]]], { a: { b: { c: null } } }, true, cyclic, 1n, Symbol("s")];
  for (const args of shapes) {
    let promise;
    assert.doesNotThrow(() => (promise = client.invoke("c", args)));
    await promise.catch(() => {});
  }
  for (const name of [undefined, null, 5, {}, Symbol("s")]) {
    let promise;
    assert.doesNotThrow(() => (promise = client.invoke(name)));
    await promise.catch(() => {});
  }
});

test("handlers get the payload; a throwing or rejecting handler still gets the next event", async () => {
  const bridge = shell();
  const diagnostics = [];
  const client = state.makeBridgeClient({ findBridge: () => bridge, diag: (...values) => diagnostics.push(values) });
  const seen = [];
  await client.listen("stats_update", (payload) => {
    seen.push(payload);
    if (seen.length === 1) throw new Error("first fails");
    if (seen.length === 2) return Promise.reject(new Error("second fails"));
  });
  bridge.emit("stats_update", { n: 1 });
  bridge.emit("stats_update", { n: 2 });
  bridge.emit("stats_update", null);
  await settle();
  assert.deepEqual(seen, [{ n: 1 }, { n: 2 }, null]);
  assert.deepEqual(diagnostics.map(([level, text]) => [level, text]), [
    ["error", "[CV] handler of stats_update failed:"],
    ["error", "[CV] handler of stats_update failed:"],
  ]);
});

test("without an event facility a subscription resolves after 1 s to a do-nothing unsubscribe", async () => {
  let bridge;
  const diagnostics = [];
  const client = state.makeBridgeClient({ findBridge: () => bridge, diag: (...values) => diagnostics.push(values) });
  const subscription = watch(client.listen("lxmf_step", () => {}));
  await advance(990);
  assert.equal(subscription.state, "pending");
  await advance(20);
  assert.equal(subscription.state, "ok");
  assert.equal(typeof subscription.value, "function");
  assert.doesNotThrow(subscription.value);
  assert.deepEqual(diagnostics, [["warn", "[CV] no event facility; the subscription to lxmf_step is lost"]]);

  // One that appears within the second subscribes.
  const late = watch(client.listen("lxmf_step", () => {}));
  await advance(500);
  bridge = shell();
  await advance(60);
  assert.equal(late.state, "ok");
});
