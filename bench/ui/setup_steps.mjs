// The two setup steps a person waits on, in the real program on a fresh folder: Create Identity
// to the recovery phrase on screen, and Finish Setup to the dashboard on screen, each from the
// click as the page sees it. Each step is split into where its time goes: the backend's answers
// (the identity's keys and files; the name stored; the runtime's restart up to "ready"), the
// page's own waits (the key animation, the fades, the connecting screen's minimum), and the
// reload to the dashboard's first frame. Each round is a new program on new folders.
// Prints one JSON line: the medians (milliseconds) and, for each step, its ratio to the 1.5 s
// bound and the share of each part.
//
//   CORVANTA_BINARY=build/release/corvanta taskset -c 0,1 xvfb-run -a node bench/ui/setup_steps.mjs [rounds]

import { isolatedEnvironment, startDriver } from "../../tests/e2e/webdriver.mjs";

const rounds = Number(process.argv[2] ?? 5);
const BOUND_MS = 1500;

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};

// Marks in wall milliseconds, kept in sessionStorage so that they outlive the reload: the clicks,
// each command's call and answer, each "system_status" event, the step changes seen in animation
// frames, and the page hidden for the reload.
const INSTRUMENT = `
  const now = () => performance.timeOrigin + performance.now();
  const marks = JSON.parse(sessionStorage.getItem("bench-marks") || "[]");
  const mark = (name, extra) => marks.push([name, now(), extra ?? null]);
  window.__benchMarks = marks;
  for (const id of ["setup-generate-btn", "setup-finish-btn"])
    document.getElementById(id).addEventListener("click", () => mark("click " + id), true);
  document.getElementById("setup-display-name").addEventListener("keydown", (event) => {
    if (event.key === "Enter") mark("click setup-finish-btn");
  }, true);
  const invoke = CV.invoke;
  CV.invoke = function (command) {
    mark("call " + command);
    return invoke.apply(this, arguments).then((value) => {
      mark("answer " + command, command === "api_startup_progress" ? value && value.stage : null);
      return value;
    });
  };
  window.__CORVANTA__.listen("system_status", (message) => mark("status", JSON.stringify(message.payload)));
  let seen = "";
  const look = () => {
    const shown = [...document.querySelectorAll("#view-setup .setup-step")].filter((s) => getComputedStyle(s).display !== "none");
    const text = shown.map((s) => s.id + (s.classList.contains("setup-fade-in") ? "+fading" : "")).join();
    if (text !== seen) mark("frame " + text);
    seen = text;
    requestAnimationFrame(look);
  };
  requestAnimationFrame(look);
  window.addEventListener("pagehide", () => {
    mark("pagehide");
    sessionStorage.setItem("bench-marks", JSON.stringify(marks));
  });
  return true;`;

const LOADED = `document.documentElement.dataset.loaded === "true" && !!window.__CORVANTA__ && !document.body.classList.contains("checking-setup")`;
const STEP = `[...document.querySelectorAll("#view-setup .setup-step")].filter((s) => getComputedStyle(s).display !== "none" && !s.classList.contains("setup-fade-in")).map((s) => s.id).join()`;

// After the reload: the first animation frame of the dashboard, with the marks kept before it.
const DASHBOARD_FRAME = `
  return await new Promise((resolve) => {
    const look = () => {
      const ready = ${LOADED} && !document.body.classList.contains("setup-active") &&
        document.getElementById("view-dashboard").classList.contains("active");
      if (!ready) return requestAnimationFrame(look);
      const paint = performance.getEntriesByType("paint").map((entry) => [entry.name, performance.timeOrigin + entry.startTime]);
      resolve({ frame: performance.timeOrigin + performance.now(), navigation: performance.timeOrigin, paint,
        marks: JSON.parse(sessionStorage.getItem("bench-marks") || "[]") });
    };
    requestAnimationFrame(look);
  });`;

// Polls every 20 ms; a look refused while the page reloads counts as not yet.
async function until(session, script) {
  const end = Date.now() + 60000;
  while (!(await session.execute(script).catch(() => false))) {
    if (Date.now() > end) throw new Error(`timed out: ${script}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// The first mark of `name` (a prefix) at or after `from`, or of `name` with `extra`.
function at(marks, name, from = 0, extra = undefined) {
  const found = marks.find(([n, t, x]) => n.startsWith(name) && t >= from && (extra === undefined || x === extra));
  if (!found) throw new Error(`no mark ${name}${extra ? " " + extra : ""} after ${from}`);
  return found[1];
}

async function oneRound() {
  const isolated = isolatedEnvironment();
  for (const name of ["CORVANTA_DIAGNOSTICS", "CORVANTA_DIAGNOSTIC_FILE"]) delete isolated.env[name];
  isolated.env.SPDLOG_LEVEL = "off";
  const driver = await startDriver({ env: isolated.env });
  try {
    const session = await driver.newSession({ binary: process.env.CORVANTA_BINARY, args: ["--automation"] });
    await until(session, `return ${LOADED} && document.getElementById("view-setup").classList.contains("active");`);
    await session.execute(INSTRUMENT);
    await session.click("#setup-generate-btn");
    await until(session, `return ${STEP} === "setup-step-backup";`);
    await session.click("#setup-mnemonic-cover");
    await session.click("#setup-mnemonic-confirm");
    await session.click("#setup-mnemonic-continue-btn");
    await until(session, `return ${STEP} === "setup-step-2";`);
    await session.type("#setup-display-name", "Ana\uE007");
    await until(session, `return !window.__benchMarks && ${LOADED} && document.getElementById("view-dashboard").classList.contains("active");`);
    const after = await session.execute(DASHBOARD_FRAME);
    await session.close();
    return after;
  } finally {
    await driver.stop();
    isolated.remove();
  }
}

function split({ marks, frame, navigation, paint }) {
  const create = at(marks, "click setup-generate-btn");
  const created = at(marks, "answer api_setup_complete", create);
  const phraseShown = at(marks, "frame setup-step-backup", create);
  const phraseSettled = marks.find(([n, t]) => n === "frame setup-step-backup" && t >= create)?.[1] ?? phraseShown;
  const finish = at(marks, "click setup-finish-btn", phraseShown);
  const named = at(marks, "answer api_setup_complete", finish);
  // The start's word that it is ready, or else the poll's first answer "ready".
  const readyEvent = marks.find(([n, t, x]) => n === "status" && t >= finish && x && x.includes('"ready"'))?.[1];
  const ready = readyEvent ?? at(marks, "answer api_startup_progress", finish, "ready");
  const hidden = at(marks, "pagehide", finish);
  const firstPaint = paint.find(([name]) => name === "first-contentful-paint")?.[1] ?? paint[0]?.[1] ?? null;
  return {
    create_to_phrase_ms: phraseSettled - create,
    create: {
      backend_ms: created - create,
      phrase_frame_ms: phraseShown - create,
    },
    finish_to_dashboard_ms: frame - finish,
    finish: {
      name_stored_ms: named - finish,
      runtime_ready_ms: ready - finish,
      reload_from_ms: hidden - finish,
      navigation_from_ms: navigation - finish,
      first_paint_from_ms: firstPaint === null ? null : firstPaint - finish,
    },
  };
}

const results = [];
for (let round = 0; round < rounds; round++) results.push(split(await oneRound()));
const pick = (path) => median(results.map((r) => path.split(".").reduce((o, k) => o[k], r)));
const figures = {
  rounds,
  create_to_phrase_ms: pick("create_to_phrase_ms"),
  create_backend_ms: pick("create.backend_ms"),
  create_phrase_frame_ms: pick("create.phrase_frame_ms"),
  finish_to_dashboard_ms: pick("finish_to_dashboard_ms"),
  finish_name_stored_ms: pick("finish.name_stored_ms"),
  finish_runtime_ready_ms: pick("finish.runtime_ready_ms"),
  finish_reload_from_ms: pick("finish.reload_from_ms"),
  finish_navigation_from_ms: pick("finish.navigation_from_ms"),
  finish_first_paint_from_ms: results.every((r) => r.finish.first_paint_from_ms !== null) ? pick("finish.first_paint_from_ms") : null,
};
figures.create_ratio = figures.create_to_phrase_ms / BOUND_MS;
figures.finish_ratio = figures.finish_to_dashboard_ms / BOUND_MS;
figures.create_shares = {
  backend: figures.create_backend_ms / figures.create_to_phrase_ms,
  page_waits: (figures.create_to_phrase_ms - figures.create_backend_ms) / figures.create_to_phrase_ms,
};
figures.finish_shares = {
  runtime_restart: figures.finish_runtime_ready_ms / figures.finish_to_dashboard_ms,
  page_waits: (figures.finish_reload_from_ms - figures.finish_runtime_ready_ms) / figures.finish_to_dashboard_ms,
  reload: (figures.finish_to_dashboard_ms - figures.finish_reload_from_ms) / figures.finish_to_dashboard_ms,
};
figures.bound_ms = BOUND_MS;
figures.rounds_detail = results;
console.log(JSON.stringify(figures));
