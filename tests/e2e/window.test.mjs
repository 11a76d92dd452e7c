// The app's window under WebKitWebDriver: the page served from the asset scheme, commands and
// events through the bridge, and what the page must not be able to do.
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { after, before, test } from "node:test";

import { startDriver } from "./webdriver.mjs";

const host = process.env.CORVANTA_WEBVIEW_HOST;
let driver;
let session;
let server;
let serverHits = 0;
let serverUrl;

// Settles a bridge call inside the page; the outcome as {ok, value} or {ok: false, error}.
const CALL = `
  const [what, ...args] = arguments;
  const target = what.split(".").reduce((object, key) => object[key], window.__CORVANTA__);
  return target(...args).then((value) => ({ ok: true, value }),
                              (error) => ({ ok: false, error: error instanceof Error ? "Error: " + error.message : error }));`;
const call = (what, ...args) => session.execute(CALL, [what, ...args]);

before(async () => {
  assert.ok(host, "CORVANTA_WEBVIEW_HOST names the host program");
  server = createServer((request, response) => {
    serverHits++;
    response.setHeader("access-control-allow-origin", "*");
    response.end("<!DOCTYPE html><title>elsewhere</title>");
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  serverUrl = `http://127.0.0.1:${server.address().port}/`;
  driver = await startDriver();
  session = await driver.newSession({ binary: host, args: ["--automation"] });
  await session.waitFor("the page", "return document.documentElement.dataset.loaded === 'true' && !!window.__CORVANTA__;");
});

after(async () => {
  await session?.close();
  await driver?.stop();
  server?.close();
});

test("the page comes from the asset scheme and paints", async () => {
  // The fragment names the view on show.
  assert.equal(await session.execute("return location.href.split(\"#\")[0];"), "corvanta://app/index.html");
  assert.equal(await session.execute("return document.title;"), "Corvanta - Dashboard");
  const png = Buffer.from(await session.screenshot(), "base64");
  assert.equal(png.subarray(1, 4).toString(), "PNG");
});

test("commands round-trip through the bridge", async () => {
  assert.deepEqual(await call("invoke", "request_microphone_permission"), { ok: true, value: true });
  assert.deepEqual(await call("invoke", "x"), { ok: false, error: "Command x not found" });
  assert.deepEqual(await call("invoke", "get_conversation", {}), {
    ok: false,
    error: "invalid args `hash` for command `get_conversation`: command get_conversation missing required key hash",
  });
  assert.deepEqual(await call("invoke", "get_conversation", { hash: "ab" }), {
    ok: false,
    error: { code: "not_found", message: "Conversation not found" },
  });
});

test("an event from a runtime thread reaches a listener, a later one gets no replay", async () => {
  const outcome = await session.execute(`
    const bridge = window.__CORVANTA__;
    const first = [], later = [];
    const stop = await bridge.listen("host_event", (message) => first.push(message));
    await bridge.invoke("trigger_announce", { event: "host_event", payload: { n: 1, text: "\u00e9\u2028" } });
    // Events run in order on the main thread: a round trip after the emit passes after it.
    for (let i = 0; i < 50 && first.length === 0; i++) await bridge.invoke("api_version");
    await bridge.listen("host_event", (message) => later.push(message));
    await bridge.invoke("api_version");
    await stop();
    await bridge.invoke("trigger_announce", { event: "host_event", payload: { n: 2 } });
    for (let i = 0; i < 50 && later.length === 0; i++) await bridge.invoke("api_version");
    return { first, later };`);
  assert.deepEqual(outcome.first, [{ event: "host_event", payload: { n: 1, text: "\u00e9\u2028" } }]);
  // The second listener saw only the second event, the first had unlistened by then.
  assert.deepEqual(outcome.later, [{ event: "host_event", payload: { n: 2 } }]);
});

test("a payload's \"__proto__\" key stays a key; arguments without a JSON form are refused at once", async () => {
  const outcome = await session.execute(`
    const bridge = window.__CORVANTA__;
    const seen = [];
    const stop = await bridge.listen("proto_event", (message) => seen.push(message));
    await bridge.invoke("trigger_announce", { event: "proto_event", payload: JSON.parse('{"__proto__": {"x": 1}}') });
    for (let i = 0; i < 50 && seen.length === 0; i++) await bridge.invoke("api_version");
    await stop();
    const payload = seen[0].payload;
    const refused = [];
    for (const args of [() => 1, Symbol("s"), { n: 1n }]) {
      const started = performance.now();
      const error = await bridge.invoke("api_version", args).then(() => "resolved", (error) => error);
      refused.push({ error, ms: performance.now() - started });
    }
    const facility = await bridge.facility("event", "listen", Symbol("s")).then(() => "resolved", (error) => error);
    return {
      own: Object.keys(payload),
      inner: payload["__proto__"],
      prototypeUntouched: Object.getPrototypeOf(payload) === Object.prototype && payload.x === undefined,
      refused,
      facility,
    };`);
  assert.deepEqual(outcome.own, ["__proto__"]);
  assert.deepEqual(outcome.inner, { x: 1 });
  assert.equal(outcome.prototypeUntouched, true);
  for (const { error, ms } of outcome.refused) {
    assert.equal(error, "invalid args: they have no JSON form");
    assert.ok(ms < 100, `${ms} ms`);
  }
  assert.equal(outcome.facility, "invalid args: they have no JSON form");
  assert.deepEqual(await call("invoke", "request_microphone_permission"), { ok: true, value: true });
});

test("an inline script does not run while an inline style applies", async () => {
  const outcome = await session.execute(`
    const violated = [];
    document.addEventListener("securitypolicyviolation", (event) => violated.push(event.violatedDirective));
    const script = document.createElement("script");
    script.textContent = "window.__inlineRan = true;";
    document.head.appendChild(script);
    const box = document.createElement("div");
    box.setAttribute("style", "color: rgb(1, 2, 3)");
    document.body.appendChild(box);
    await new Promise((r) => setTimeout(r, 0));
    return { ran: window.__inlineRan === true, color: getComputedStyle(box).color, violated };`);
  assert.deepEqual(outcome, { ran: false, color: "rgb(1, 2, 3)", violated: ["script-src-elem"] });
});

test("a fetch to another loopback port is blocked", async () => {
  const before = serverHits;
  const outcome = await session.execute(
    `const violated = [];
     document.addEventListener("securitypolicyviolation", (event) => violated.push(event.violatedDirective));
     return fetch(arguments[0]).then(() => 'loaded', (error) => 'blocked: ' + error.name)
       .then((result) => [result, violated]);`,
    [serverUrl],
  );
  assert.deepEqual(outcome, ["blocked: TypeError", ["connect-src"]]);
  assert.equal(serverHits, before);
});

test("window.open gives null and no second window", async () => {
  assert.equal(await session.execute("return window.open(arguments[0]) === null;", [serverUrl]), true);
  assert.equal(await session.execute("return window.open('corvanta://app/index.html') === null;"), true);
  assert.equal((await session.windowHandles()).length, 1);
});

test("navigation to another origin leaves the page in place", async () => {
  const before = serverHits;
  await session.execute("location.href = arguments[0];", [serverUrl]);
  // A bridge round trip later the refusal has happened, if it was going to.
  assert.deepEqual(await call("invoke", "request_microphone_permission"), { ok: true, value: true });
  // The fragment names the view on show.
  assert.equal(await session.execute("return location.href.split(\"#\")[0];"), "corvanta://app/index.html");
  assert.equal(serverHits, before);
});

test("only the granted facility calls pass", async () => {
  assert.deepEqual(await call("notification.isPermissionGranted"), { ok: true, value: true });
  assert.deepEqual(await call("notification.requestPermission"), { ok: true, value: "granted" });
  assert.deepEqual(await call("notification.notify", { title: "Hello", body: "there" }), { ok: true, value: null });
  for (const [facility, name] of [["notification", "register_listener"], ["notification", "list_channels"],
                                   ["window", "close"], ["event", "emit"]]) {
    assert.deepEqual(await call("facility", facility, name), {
      ok: false,
      error: `facility call ${facility}.${name} is not allowed`,
    });
  }
});

test("bridge messages of any shape are answered, the page goes on", async () => {
  const outcome = await session.execute(`
    const post = (message) => window.webkit.messageHandlers.corvanta.postMessage(message)
      .then((value) => ({ ok: true, value }), (error) => ({ ok: false, error: error.message }));
    const big = "x".repeat(10 * 1024 * 1024);
    return Promise.all([
      post(42), post("text"), post(null), post([1, 2]), post({}), post({ kind: "invoke" }),
      post({ kind: "invoke", command: 5 }), post({ kind: "nope" }),
      post({ kind: "invoke", command: "api_version", args: { big } }),
      post({ kind: "invoke", command: "get_conversation", args: big }),
      post({ kind: "facility", facility: "event", call: "listen", args: { event: "bad name!" } }),
    ]);`);
  for (const answer of outcome.slice(0, 8)) assert.equal(answer.ok, false, JSON.stringify(answer));
  assert.deepEqual(outcome[8], { ok: true, value: null });
  assert.match(outcome[9].error, /invalid args `hash` for command `get_conversation`/);
  assert.match(outcome[10].error, /Event name must include only alphanumeric characters/);
  assert.deepEqual(await call("invoke", "request_microphone_permission"), { ok: true, value: true });
});
