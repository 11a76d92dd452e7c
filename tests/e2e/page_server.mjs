// Serves the staged page (CORVANTA_UI_DIR) on a loopback HTTP port, as the app's scheme serves it: the
// same policy header on the page (read from the host program, so it cannot drift), the page
// for any unknown path, and a stub bridge as the page's first script, so a view test runs the
// page in WebKitWebDriver's default browser without the backend.
//
//   const server = await startPageServer();   // server.url, server.close()
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import { extname, join, normalize } from "node:path";

const TYPES = {
  ".html": "text/html",
  ".css": "text/css",
  ".js": "text/javascript",
  ".svg": "image/svg+xml",
  ".woff2": "application/font-woff",
  ".png": "image/png",
  ".json": "application/json",
};

export const STUB_PATH = "/__test__/stub_bridge.js";

// window.__CORVANTA__ as the shell gives it, with window.__stub to drive it:
//   answers     command name → value, {reject: value}, or a function (args, call) returning a value
//               or a promise (a throw or a rejection is the command's failure); a command without
//               an answer fails with the shell's text "Command <name> not found"
//   calls       every call as {name, args, at} (at: performance.now() when it was made)
//   subscribed  every event name a listener was added for, in order
//   emit(event, payload)   delivers {event, payload} to the event's listeners
// Set by the page's query (read from this script's own address):
//   late=manual   the bridge appears only at __stub.install(); late=<ms> after that many ms
//   answers=<JSON object>   answers in force from the first call (load-time commands)
//   scheme=dark|light       the system colour preference as matchMedia reports it;
//                           __stub.setScheme(scheme) changes it and tells the listeners
//   touch=<n>               navigator.maxTouchPoints reads n (a touch screen) from the start
//   stand_ins=<JSON object> global name → command name (or null): page functions of views not
//                           built yet, defined before the page's scripts; each call is recorded in
//                           viewCalls as {name, args, at} and, with a command, invokes it
//   globals=<JSON object>   page globals of views not built yet, set before the page's scripts
// It records the time of every audio context the page makes in audioContexts.
// It also records, for the tests: scripts (src and "load" or "error" of every page script),
// errors (uncaught errors with their file) and firstStyledFrame (the first animation frame in
// which the style sheets apply: its time, the root's data-theme and the body's background).
const STUB = `"use strict";
(() => {
  const query = new URL(document.currentScript.src).searchParams;
  const listeners = new Map();
  const stub = { calls: [], answers: {}, subscribed: [], scripts: [], errors: [] };
  try {
    Object.assign(stub.answers, JSON.parse(query.get("answers") || "{}"));
  } catch (error) {
    stub.errors.push({ message: "bad answers query: " + error.message });
  }
  stub.emit = (event, payload) => {
    for (const callback of Array.from(listeners.get(event) || [])) callback({ event, payload });
  };
  const answer = (name, args) => {
    const call = { name, args, at: performance.now() };
    stub.calls.push(call);
    const value = stub.answers[name];
    if (typeof value === "function") {
      try {
        return Promise.resolve(value(args, call));
      } catch (error) {
        return Promise.reject(error);
      }
    }
    if (value && typeof value === "object" && "reject" in value) return Promise.reject(value.reject);
    return value === undefined ? Promise.reject("Command " + name + " not found") : Promise.resolve(value);
  };
  const bridge = Object.freeze({
    invoke: (command, args) => answer(command, args === undefined ? {} : args),
    listen: (event, callback) => {
      stub.subscribed.push(event);
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(callback);
      return Promise.resolve(() => { listeners.get(event).delete(callback); return Promise.resolve(); });
    },
    unlisten: () => Promise.resolve(),
    facility: (facility, call) => Promise.reject("facility call " + facility + "." + call + " is not allowed"),
    notification: Object.freeze({
      isPermissionGranted: () => Promise.resolve(true),
      requestPermission: () => Promise.resolve("granted"),
      notify: (options) => answer("notify", options),
    }),
  });
  stub.install = () => {
    if (!window.__CORVANTA__) Object.defineProperty(window, "__CORVANTA__", { value: bridge, configurable: true });
  };
  window.__stub = stub;
  stub.viewCalls = [];
  try {
    for (const [name, command] of Object.entries(JSON.parse(query.get("stand_ins") || "{}"))) {
      window[name] = (...args) => {
        stub.viewCalls.push({ name, args, at: performance.now() });
        return command ? answer(command, {}).catch(() => undefined) : undefined;
      };
    }
  } catch (error) {
    stub.errors.push({ message: "bad stand_ins query: " + error.message });
  }
  try {
    Object.assign(window, JSON.parse(query.get("globals") || "{}"));
  } catch (error) {
    stub.errors.push({ message: "bad globals query: " + error.message });
  }
  stub.audioContexts = [];
  if (typeof window.AudioContext === "function") {
    const Original = window.AudioContext;
    window.AudioContext = class extends Original {
      constructor(...args) {
        super(...args);
        stub.audioContexts.push(performance.now());
      }
    };
  }
  const touch = query.get("touch");
  if (touch !== null) Object.defineProperty(navigator, "maxTouchPoints", { value: Number(touch), configurable: true });
  const late = query.get("late");
  if (late === "manual") {
    // installed by the test
  } else if (late !== null) {
    setTimeout(stub.install, Number(late));
  } else {
    stub.install();
  }

  const scheme = query.get("scheme");
  if (scheme !== null) {
    let current = scheme;
    const changes = new Set();
    const system = window.matchMedia.bind(window);
    const preference = {
      media: "(prefers-color-scheme: dark)",
      get matches() { return current === "dark"; },
      onchange: null,
      addEventListener: (type, callback) => { if (type === "change") changes.add(callback); },
      removeEventListener: (type, callback) => changes.delete(callback),
      addListener: (callback) => changes.add(callback),
      removeListener: (callback) => changes.delete(callback),
      dispatchEvent: () => true,
    };
    window.matchMedia = (text) => (/prefers-color-scheme:\\s*dark/.test(text) ? preference : system(text));
    stub.setScheme = (value) => {
      current = value;
      for (const callback of Array.from(changes)) callback({ matches: value === "dark", media: preference.media });
    };
  }

  const record = (event) => {
    const target = event.target;
    if (target && target.tagName === "SCRIPT" && target.src) stub.scripts.push({ src: new URL(target.src).pathname, outcome: event.type });
  };
  document.addEventListener("load", record, true);
  document.addEventListener("error", record, true);
  window.addEventListener("error", (event) => {
    stub.errors.push({ message: event.message, file: event.filename ? new URL(event.filename, location.href).pathname : "" });
  });
  const frame = () => {
    const styled = getComputedStyle(document.documentElement).getPropertyValue("--bg-primary").trim() !== "";
    if (!styled || !document.body) {
      requestAnimationFrame(frame);
      return;
    }
    stub.firstStyledFrame = {
      at: performance.now(),
      theme: document.documentElement.getAttribute("data-theme"),
      background: getComputedStyle(document.body).backgroundColor,
    };
  };
  requestAnimationFrame(frame);
})();
`;

// `emptySheets` serves every style sheet empty (a benchmark's baseline).
export async function startPageServer({
  uiDir = process.env.CORVANTA_UI_DIR,
  host = process.env.CORVANTA_WEBVIEW_HOST,
  emptySheets = false,
} = {}) {
  const policy = execFileSync(host, ["--print-policy"], { encoding: "utf8" }).trim();
  const read = (path) => {
    try {
      return readFileSync(join(uiDir, normalize(path)));
    } catch {
      return null;
    }
  };
  const server = createServer((request, response) => {
    const url = new URL(request.url, "http://x");
    const path = decodeURIComponent(url.pathname);
    if (path === STUB_PATH) {
      response.writeHead(200, { "content-type": "text/javascript" });
      response.end(STUB);
      return;
    }
    const file = path !== "/" && (path === "/index.html" || path.startsWith("/static/")) ? read(path) : null;
    if (file) {
      response.writeHead(200, { "content-type": TYPES[extname(path)] ?? "application/octet-stream" });
      response.end(emptySheets && path.endsWith(".css") ? "" : file);
      return;
    }
    // The page's own query reaches the stub through the stub's address.
    const stub = `${STUB_PATH}${url.search}`.replaceAll("&", "&amp;").replaceAll('"', "&quot;");
    const page = read("index.html").toString().replace("<head>", `<head>\n<script src="${stub}"></script>`);
    response.writeHead(200, { "content-type": "text/html", "content-security-policy": policy });
    response.end(page);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    policy,
    url: `http://127.0.0.1:${server.address().port}/`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
