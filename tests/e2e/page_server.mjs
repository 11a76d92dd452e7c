// Serves the built page from ui/ on a loopback HTTP port, as the app's scheme serves it: the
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

// window.__CORVANTA__ as the shell gives it, answering from window.__stub.answers (command name →
// value, or {reject: value}); every call is kept in window.__stub.calls.
const STUB = `"use strict";
(() => {
  const listeners = new Map();
  const stub = { calls: [], answers: {} };
  stub.emit = (event, payload) => {
    for (const callback of listeners.get(event) || []) callback({ event, payload });
  };
  const answer = (name, args) => {
    stub.calls.push({ name, args });
    const value = stub.answers[name];
    if (value && typeof value === "object" && "reject" in value) return Promise.reject(value.reject);
    return value === undefined ? Promise.reject("Command " + name + " not found") : Promise.resolve(value);
  };
  window.__stub = stub;
  window.__CORVANTA__ = Object.freeze({
    invoke: (command, args) => answer(command, args === undefined ? {} : args),
    listen: (event, callback) => {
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
})();
`;

export async function startPageServer({ uiDir = process.env.CORVANTA_UI_DIR, host = process.env.CORVANTA_WEBVIEW_HOST } = {}) {
  const policy = execFileSync(host, ["--print-policy"], { encoding: "utf8" }).trim();
  const read = (path) => {
    try {
      return readFileSync(join(uiDir, normalize(path)));
    } catch {
      return null;
    }
  };
  const server = createServer((request, response) => {
    const path = decodeURIComponent(new URL(request.url, "http://x").pathname);
    if (path === STUB_PATH) {
      response.writeHead(200, { "content-type": "text/javascript" });
      response.end(STUB);
      return;
    }
    const file = path !== "/" && (path === "/index.html" || path.startsWith("/static/")) ? read(path) : null;
    if (file) {
      response.writeHead(200, { "content-type": TYPES[extname(path)] ?? "application/octet-stream" });
      response.end(file);
      return;
    }
    const page = read("index.html").toString().replace("<head>", `<head>\n<script src="${STUB_PATH}"></script>`);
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
