// Navigation and the shared widgets in WebKitWebDriver's default browser, on the staged page with
// the stub bridge: the first view, back navigation and the view stack, the sidebar and the narrow
// layout, gestures from synthetic touches, and toasts, dialogs and the popover. Time inside the
// page is a manual clock (window.__clock) the tests advance.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { HOSTILE_STRINGS } from "./fixtures/hostile_strings.mjs";
import { MANUAL_CLOCK } from "./page_clock.mjs";
import { startPageServer } from "./page_server.mjs";
import { startDriver } from "./webdriver.mjs";

let server;
let driver;
let session;

before(async () => {
  server = await startPageServer();
  driver = await startDriver();
  session = await driver.newSession({});
});

after(async () => {
  await session?.close();
  await driver?.stop();
  await server?.close();
});

const READY = { api_setup_status: { needs_setup: false } };

async function resize(width, height = 800) {
  await session.command("POST", "/window/rect", { width, height });
  await session.waitFor(`a window ${width} px wide`, "return window.innerWidth <= arguments[0] && window.innerWidth > arguments[0] - 40;", [width]);
}

// Opens the page (query for the stub, optional fragment, local storage set before the load);
// waits until every script has run and the setup check answered; installs the manual clock.
async function open({ query = {}, hash = "", storage = null } = {}) {
  const search = new URLSearchParams(
    Object.entries({ answers: READY, ...query }).map(([key, value]) => [key, typeof value === "string" ? value : JSON.stringify(value)]),
  );
  if (storage) {
    await session.navigate(`${server.url}?${search}`);
    await session.waitFor("the page", "return document.documentElement.dataset.loaded === 'true';");
    await session.execute(`localStorage.clear();
      for (const [key, value] of Object.entries(arguments[0])) localStorage.setItem(key, value);`, [storage]);
  }
  await session.navigate(`${server.url}?${search}&n=${Math.random()}${hash}`);
  await session.waitFor("the page", "return document.documentElement.dataset.loaded === 'true' && !!window.__stub && !document.body.classList.contains('checking-setup');");
  await session.execute(MANUAL_CLOCK);
}

// Synthetic touches: events with the touch lists the primitives read.
const TOUCH = `
  window.__touch = (type, target, x, y) => {
    const event = new Event(type, { bubbles: true, cancelable: true });
    const point = { clientX: x, clientY: y, target, identifier: 1 };
    const ending = type === "touchend" || type === "touchcancel";
    Object.defineProperty(event, "touches", { value: ending ? [] : [point] });
    Object.defineProperty(event, "changedTouches", { value: [point] });
    target.dispatchEvent(event);
  };`;

const key = (target, name, extra = {}) =>
  `${target}.dispatchEvent(new KeyboardEvent("keydown", { key: ${JSON.stringify(name)}, bubbles: true, cancelable: true, ...${JSON.stringify(extra)} }));`;

const STATE = `return {
  view: currentView,
  active: [...document.querySelectorAll(".view.active")].map((v) => v.id),
  stored: localStorage.getItem("corvanta_view"),
};`;

test("the first view: fragment, stored view, former names, the touch layout and setup", async () => {
  await resize(1200);
  const cases = [
    { name: "stored games, no fragment", storage: { corvanta_view: "games" }, view: "games" },
    { name: "fragment network", storage: { corvanta_view: "games" }, hash: "#network", view: "network" },
    { name: "stored former name", storage: { corvanta_view: "eventlog" }, view: "dashboard" },
    { name: "fragment not a view", storage: { corvanta_view: "settings" }, hash: "#propagation", view: "settings" },
    { name: "nothing stored", storage: {}, view: "dashboard" },
    { name: "touch layout", storage: { corvanta_view: "games" }, hash: "#network", query: { touch: "5" }, width: 800, view: "peers" },
  ];
  for (const c of cases) {
    await resize(c.width ?? 1200);
    await open({ storage: c.storage, hash: c.hash, query: c.query });
    assert.deepEqual(await session.execute(STATE), { view: c.view, active: [`view-${c.view}`], stored: c.view }, c.name);
    assert.deepEqual(await session.execute("return [location.hash, history.state];"), [`#${c.view}`, { view: c.view }], c.name);
  }
  await resize(1200);

  // switchView maps former names and refuses anything else.
  const switched = await session.execute(`
    const seen = [];
    for (const name of ["propagation", "contacts", "no-such-view", "games", "__proto__", "eventlog", "setup"]) {
      switchView(name);
      seen.push(currentView);
    }
    return seen;`);
  assert.deepEqual(switched, ["network", "contacts", "dashboard", "games", "dashboard", "dashboard", "dashboard"]);

  // While setup owns the page no first switch happens: only the setup view shows.
  await open({ storage: { corvanta_view: "games" }, query: { answers: { api_setup_status: { needs_setup: true } } } });
  assert.deepEqual(await session.execute(STATE), { view: "dashboard", active: ["view-setup"], stored: "games" });
});

test("each view's entry hook calls the views' functions that exist, and only those", async () => {
  await resize(1200);
  await open({ storage: {} });
  const outcome = await session.execute(`
    const names = ["renderDashboardRecentMessages", "renderDashboardSummaries", "renderNetworkOverview", "renderNetworkPulse",
      "loadIdentities", "refreshConfigInterfaces", "renderNetworkContactList", "renderPropagationStatus", "initThemeToggle",
      "openSettings", "gamesTabLoad", "initPeersView", "loadConversations", "renderMsgProfileStrip", "renderStandaloneContactList"];
    const bare = [];
    for (const view of ["message", "contacts", "identity", "peers", "network", "games", "settings", "dashboard"]) {
      switchView(view);
      __clock.advance(16);
    }
    bare.push(__stub.errors.length, __stub.calls.filter((c) => c.name === "api_contacts").length);
    let calls = [];
    for (const name of names) window[name] = (...args) => { calls.push(args.length ? name + "(" + args.map((a) => typeof a === "string" ? a : "stats").join() + ")" : name); };
    lastStats = { interfaces: [] };
    const seen = {};
    for (const view of ["message", "contacts", "identity", "peers", "network", "games", "settings", "dashboard"]) {
      calls = [];
      switchView(view);
      __clock.advance(16);
      seen[view] = calls;
    }
    for (const name of names) delete window[name];
    lastStats = undefined;
    return { bare, seen };`);
  // Without the views nothing fails; the contacts entry asks the backend for the contact list.
  assert.deepEqual(outcome.bare, [0, 1]);
  assert.deepEqual(outcome.seen, {
    message: ["loadConversations", "renderStandaloneContactList", "renderMsgProfileStrip"],
    contacts: ["renderStandaloneContactList"],
    identity: ["loadIdentities"],
    peers: ["initPeersView"],
    network: ["loadIdentities", "refreshConfigInterfaces", "renderNetworkContactList", "renderPropagationStatus(net-propagation-status)",
              "renderNetworkOverview(stats)", "renderNetworkPulse(stats)"],
    games: ["gamesTabLoad"],
    settings: ["initThemeToggle", "openSettings"],
    dashboard: ["renderDashboardRecentMessages", "renderNetworkContactList", "renderDashboardSummaries(stats)"],
  });
});

test("back closes the open layer first, then pops the stack, then follows the history entry", async () => {
  await resize(1200);
  await open();
  const outcome = await session.execute(`
    const back = () => new Promise((resolve) => {
      addEventListener("popstate", () => resolve(), { once: true });
      history.back();
    });
    const snapshot = () => ({ view: currentView, sheet: !!document.getElementById("contact-detail-sheet"), state: history.state, length: history.length });
    switchView("peers");
    switchView("contacts", { pushState: true });
    for (const id of ["contact-detail-overlay", "contact-detail-sheet"]) {
      const element = document.createElement("div");
      element.id = id;
      document.body.appendChild(element);
    }
    const before = snapshot();
    await back();
    const closed = snapshot();
    await back();
    const followed = snapshot();
    return { before, closed, followed };`);
  assert.deepEqual(outcome.before, { view: "contacts", sheet: true, state: { view: "contacts" }, length: outcome.before.length });
  // The sheet closed, the view stayed, and an entry was pushed for the next back to leave.
  assert.deepEqual(outcome.closed, { view: "contacts", sheet: false, state: { view: "contacts" }, length: outcome.before.length });
  assert.deepEqual(outcome.followed, { view: "peers", sheet: false, state: { view: "peers" }, length: outcome.before.length });

  // The view stack: a drill-down pops back to its view at the scroll position it had.
  const stack = await session.execute(`
    const message = document.getElementById("view-message");
    // The message view's own layout, and a tall block so that the view scrolls.
    const layout = message.querySelector(".lxmf-layout");
    const tall = document.createElement("div");
    tall.style.cssText = "height: 5000px; flex-shrink: 0";
    message.appendChild(tall);
    switchView("message");
    message.scrollTop = 300;
    CV.viewStack.push("chat-detail");
    const opened = [layout.classList.contains("view-chat-detail"), document.body.classList.contains("view-chat-detail"), CV.viewStack.depth()];
    let popped = null;
    CV.viewStack.pop({ onPop: (entry) => { popped = entry.viewId; } });
    const closed = [layout.classList.contains("view-chat-detail"), document.body.classList.contains("view-chat-detail"), CV.viewStack.depth(), popped];
    CV.viewStack.push("contacts");
    const drilled = [currentView, CV.viewStack.top().viewId, CV.viewStack.depth()];
    message.scrollTop = 0;
    const handled = CV.handleAppBackNavigation({ source: "button" });
    __clock.frames();
    const restored = [handled, currentView, message.scrollTop, CV.viewStack.depth()];
    const nothing = CV.handleAppBackNavigation({ source: "button" });
    tall.remove();
    return { opened, closed, drilled, restored, nothing };`);
  assert.deepEqual(stack, {
    opened: [true, true, 2],
    closed: [false, false, 1, "chat-detail"],
    drilled: ["contacts", "contacts", 2],
    restored: [true, "message", 300, 1],
    nothing: false,
  });
});

test("leaving the message view closes its open conversation; a back in the touch layout leaves a More view", async () => {
  await resize(800);
  await open({ query: { touch: "5" } });
  const outcome = await session.execute(`
    switchView("message");
    CV.viewStack.push("chat-detail");
    const open = document.body.classList.contains("view-chat-detail");
    switchView("games");
    const left = [document.body.classList.contains("view-chat-detail"), CV.viewStack.depth()];
    __clock.advance(400);
    const moreBack = [currentView, CV.handleAppBackNavigation({ source: "button", state: { view: "contacts" } })];
    __clock.advance(400);
    const primary = currentView;
    return { open, left, moreBack, primary, lastMore: localStorage.getItem("corvanta_more_view") };`);
  assert.deepEqual(outcome, { open: true, left: [false, 1], moreBack: ["games", true], primary: "contacts", lastMore: "games" });
  await resize(1200);
});

test("the touch layout: slides and their entry hooks, tab swipes, the navigation block, drag-down dismissal", async () => {
  await resize(800);
  await open({ query: { touch: "5" }, storage: {} });
  await session.execute(TOUCH);
  // One synchronous script: no animation event of the real clock can come between the steps.
  const slide = await session.execute(`
    const entered = [];
    window.gamesTabLoad = () => entered.push("games");
    window.loadIdentities = () => entered.push("identity");
    const classes = (name) => document.getElementById("view-" + name).className;
    const start = currentView;
    switchView("games", { transition: "slide-right" });
    const during = [classes("games"), classes(start), entered.length];
    __clock.advance(349);
    switchView("identity");
    const ignored = [currentView, entered.length];
    __clock.advance(1);
    const after = [classes("games"), classes(start), entered.join(), document.getElementById("view-games").contains(document.activeElement)];
    __clock.advance(100);
    switchView("identity", { back: true });
    const back = [classes("identity"), classes("games")];
    __clock.advance(350);
    delete window.gamesTabLoad;
    delete window.loadIdentities;
    return { start, during, ignored, after, back, entered };`);
  assert.deepEqual(slide, {
    start: "peers",
    during: ["view active entering slide-in-right", "view active exiting slide-out-left", 0],
    ignored: ["games", 0],
    after: ["view active", "view", "games", true],
    back: ["view active entering slide-in-left", "view active exiting slide-out-right"],
    entered: ["games", "identity"],
  });

  const swipes = await session.execute(`
    const main = document.getElementById("main-content");
    const swipe = (from, to) => {
      __touch("touchstart", main, from, 300);
      __clock.advance(50);
      __touch("touchmove", main, (from + to) / 2, 300);
      __clock.advance(50);
      __touch("touchend", main, to, 300);
      __clock.advance(400);
      return currentView;
    };
    switchView("peers");
    __clock.advance(400);
    const seen = [swipe(400, 300), swipe(400, 300), swipe(400, 300), swipe(400, 300), swipe(300, 400), swipe(300, 400)];
    // From the edge margin a swipe does not count; nor does one while navigation is blocked.
    const edge = swipe(20, 200);
    CV.blockMobileNavigation(1000);
    CV.blockMobileNavigation(200);  // never shortens a block
    const blocked = [swipe(400, 300), CV.isMobileNavigationBlocked()];
    document.querySelector('.bottom-bar-item[data-view="peers"]').click();
    blocked.push(currentView);
    __clock.advance(500);
    document.querySelector('.bottom-bar-item[data-view="peers"]').click();
    blocked.push(currentView, CV.isMobileNavigationBlocked());
    return { seen, edge, blocked };`);
  // peers → message → contacts → the last More view (identity) → nothing further; right: back.
  assert.deepEqual(swipes, {
    seen: ["message", "contacts", "identity", "identity", "contacts", "message"],
    edge: "message",
    blocked: ["message", true, "message", "peers", false],
  });

  const drags = await session.execute(`
    const sheet = () => [...document.querySelectorAll(".cv-dialog")].at(-1);
    const drag = (target, to) => {
      __touch("touchstart", target, 200, 500);
      __touch("touchmove", target, 200, 506);
      __touch("touchmove", target, 200, 500 + to);
      __touch("touchend", target, 200, 500 + to);
    };
    const results = [];
    for (const [on, to] of [["message", 70], ["message", 50], ["button", 90], ["message", -30]]) {
      let settled = "open";
      const pending = cvConfirm({ message: "Drag me" });
      pending.then((value) => { settled = value; });
      drag(on === "button" ? sheet().querySelector(".cv-dialog-cancel") : sheet().querySelector(".cv-dialog-message"), to);
      await Promise.resolve();
      results.push(settled);
      if (settled === "open") sheet().querySelector(".cv-dialog-confirm").click();
      await pending;
      __clock.advance(300);
    }
    // The More sheet follows the same rule through its own dismissal.
    document.getElementById("bottom-bar-hamburger").click();
    const more = document.getElementById("bottom-sheet");
    drag(more.querySelector(".bottom-sheet-body"), 80);
    results.push(more.classList.contains("open"));
    return results;`);
  assert.deepEqual(drags, [false, "open", "open", "open", false]);
  await resize(1200);
});

test("a long press on the bottom bar asks for an announce: its ring, and the animation of either answer", async () => {
  await resize(700);
  await open({ query: { touch: "5" }, storage: {} });
  await session.execute(TOUCH);
  const outcome = await session.execute(`
    const item = document.querySelector('.bottom-bar-item[data-view="message"]');
    const ring = () => document.querySelector(".announce-progress-ring");
    const press = (answer, holdMs) => {
      window.tryTriggerAnnounce = () => answer;
      __touch("touchstart", item, 150, 600);
      __clock.advance(holdMs);
      const seen = { ring: ring() ? (ring().hidden ? "hidden" : ring().className) : "none" };
      __touch("touchend", item, 150, 600);
      // A tap right after a fired press does not count.
      switchView("peers");
      item.click();
      seen.view = currentView;
      seen.item = item.className.replace(/bottom-bar-item|ripple-host/g, "").trim();
      seen.rings = [...document.querySelectorAll(".announce-overlay path")].map((p) => p.getAttribute("class"));
      return seen;
    };
    const r = {};
    r.early = press(true, 100);
    __clock.advance(500);
    r.short = press(true, 600);
    __clock.advance(500);
    r.refused = press(false, 1400);
    __clock.advance(750);
    r.refusedAfter = [document.querySelectorAll(".announce-overlay").length, item.classList.contains("announce-rejected")];
    r.sent = press(true, 1400);
    r.origin = window._announceAnimationOrigin && window._announceAnimationOrigin.element === item;
    showAnnounceAnimation(item, 150, 600);
    r.success = [...document.querySelectorAll(".announce-overlay path")].map((p) => p.getAttribute("class"));
    __clock.advance(1500);
    r.successAfter = [item.classList.contains("announcing"), document.querySelectorAll(".announce-overlay").length];
    __clock.advance(1000);
    r.gone = document.querySelectorAll(".announce-overlay, .announce-progress-ring").length;
    delete window.tryTriggerAnnounce;
    return r;`);
  assert.deepEqual(outcome, {
    early: { ring: "hidden", view: "message", item: "active", rings: [] },
    short: { ring: "announce-progress-ring", view: "message", item: "active", rings: [] },
    refused: { ring: "none", view: "peers", item: "announcing announce-rejected", rings: ["announce-ring announce-ring-dampened"] },
    refusedAfter: [0, false],
    sent: { ring: "none", view: "peers", item: "announcing", rings: [] },
    origin: true,
    success: ["announce-ring", "announce-ring", "announce-ring"],
    successAfter: [false, 1],
    gone: 0,
  });
  await resize(1200);
});

test("pinch zoom is refused outside a zoomable image; confetti bursts one at a time", async () => {
  await resize(1200);
  await open();
  const outcome = await session.execute(`
    const zoomable = document.createElement("div");
    zoomable.className = "lightbox-zoomable";
    const plain = document.createElement("div");
    document.body.append(zoomable, plain);
    const send = (target, type, fingers) => {
      const event = new Event(type, { bubbles: true, cancelable: true });
      const points = Array.from({ length: fingers }, (_, i) => ({ clientX: 10 * i, clientY: 10, identifier: i }));
      Object.defineProperty(event, "touches", { value: points });
      Object.defineProperty(event, "changedTouches", { value: points.slice(0, 1) });
      target.dispatchEvent(event);
      return event.defaultPrevented;
    };
    const pinch = [send(plain, "touchmove", 2), send(plain, "touchmove", 1), send(zoomable, "touchmove", 2), send(plain, "gesturestart", 0)];
    __clock.advance(1000);
    const taps = [send(plain, "touchend", 0)];
    __clock.advance(300);
    taps.push(send(plain, "touchend", 0));
    __clock.advance(301);
    taps.push(send(plain, "touchend", 0));
    zoomable.remove();
    plain.remove();

    const canvases = () => document.querySelectorAll("canvas.cv-confetti").length;
    cvConfetti({ count: 500, duration: 100 });
    cvConfetti();
    const burst = [canvases()];
    __clock.advance(599);
    burst.push(canvases());
    __clock.advance(20);
    burst.push(canvases());
    cvConfetti({ duration: 600 });
    burst.push(canvases());
    __clock.advance(700);
    burst.push(canvases());
    return { pinch, taps, burst };`);
  // The burst's duration is kept within 600..4000 ms; a second call while one runs does nothing.
  assert.deepEqual(outcome, { pinch: [true, false, false, true], taps: [false, true, false], burst: [1, 1, 0, 1, 0] });
});

test("the sidebar: a stored collapse turns the icon; the active mark follows every way of switching", async () => {
  await resize(1200);
  await open({ storage: { "cv-sidebar-collapsed": "1" } });
  const collapsed = await session.execute(`
    const sidebar = document.getElementById("sidebar");
    const icon = document.querySelector("#sidebar-collapse-btn .icon");
    // The turn's transition is run to its end.
    const look = () => {
      icon.getAnimations().forEach((animation) => animation.finish());
      return [sidebar.classList.contains("collapsed"), getComputedStyle(icon).rotate, localStorage.getItem("cv-sidebar-collapsed")];
    };
    const start = look();
    document.getElementById("sidebar-collapse-btn").click();
    const opened = look();
    return { start, opened, width: sidebar.getBoundingClientRect().width };`);
  assert.deepEqual(collapsed.start, [true, "180deg", "1"]);
  assert.deepEqual(collapsed.opened, [false, "none", "0"]);

  const marks = await session.execute(`
    const active = () => ({
      view: currentView,
      marked: [...document.querySelectorAll(".nav-item.active, .bottom-bar-item.active, #bottom-sheet .bottom-sheet-item.active")]
        .map((e) => (e.dataset.view || e.id) + ":" + e.className.split(" ")[0]),
    });
    const steps = [];
    document.querySelector('.nav-item[data-view="peers"]').click();
    steps.push(active());
    document.querySelector('.bottom-bar-item[data-view="message"]').click();
    steps.push(active());
    document.getElementById("bottom-bar-hamburger").click();
    document.querySelector('#bottom-sheet .bottom-sheet-item[data-view="network"]').click();
    const sheetClosed = !document.getElementById("bottom-sheet").classList.contains("open");
    __clock.advance(49);
    const beforeDelay = currentView;
    __clock.advance(1);
    steps.push(active());
    document.querySelector('.nav-item[data-view="settings"]').click();
    steps.push(active());
    return { steps, sheetClosed, beforeDelay };`);
  assert.deepEqual(marks, {
    steps: [
      { view: "peers", marked: ["peers:nav-item", "peers:bottom-bar-item"] },
      { view: "message", marked: ["message:nav-item", "message:bottom-bar-item"] },
      { view: "network", marked: ["network:nav-item", "bottom-bar-hamburger:bottom-bar-item", "network:bottom-sheet-item"] },
      { view: "settings", marked: ["settings:nav-item", "bottom-bar-hamburger:bottom-bar-item", "settings:bottom-sheet-item"] },
    ],
    sheetClosed: true,
    beforeDelay: "message",
  });
});

test("the narrow layout at 700 px: header, drawer over its scrim, bottom bar, More sheet closed by back", async () => {
  await resize(700);
  await open({ storage: {} });
  const outcome = await session.execute(`
    const shown = (id) => getComputedStyle(document.getElementById(id)).display !== "none";
    const layout = { header: getComputedStyle(document.querySelector(".header")).display, bottomBar: shown("bottom-bar") };
    document.getElementById("hamburger-btn").click();
    const sidebar = document.getElementById("sidebar"), scrim = document.getElementById("sidebar-overlay");
    const drawer = {
      open: sidebar.classList.contains("open") && scrim.classList.contains("active"),
      above: Number(getComputedStyle(sidebar).zIndex) > Number(getComputedStyle(scrim).zIndex),
    };
    document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    drawer.escaped = !sidebar.classList.contains("open") && !scrim.classList.contains("active");
    document.getElementById("hamburger-btn").click();
    scrim.click();
    drawer.scrimClosed = !sidebar.classList.contains("open");

    const length = history.length;
    document.getElementById("bottom-bar-hamburger").click();
    const sheet = document.getElementById("bottom-sheet");
    const opened = [sheet.classList.contains("open"), history.state.sheet === true, history.length === length + 1];
    await new Promise((resolve) => { addEventListener("popstate", resolve, { once: true }); history.back(); });
    const closed = [sheet.classList.contains("open"), document.getElementById("bottom-sheet-overlay").classList.contains("active"), currentView];
    document.getElementById("bottom-bar-hamburger").click();
    document.getElementById("bottom-sheet-overlay").click();
    closed.push(sheet.classList.contains("open"));
    return { layout, drawer, opened, closed };`);
  assert.deepEqual(outcome, {
    layout: { header: "flex", bottomBar: true },
    drawer: { open: true, above: true, escaped: true, scrimClosed: true },
    opened: [true, true, true],
    closed: [false, false, "dashboard", false],
  });
  await resize(1200);
});

test("the drawer follows a left swipe in the touch layout; delegated clicks reach the network sections", async () => {
  await resize(700);
  await open({ query: { touch: "5" }, storage: {} });
  await session.execute(TOUCH);
  const outcome = await session.execute(`
    const sidebar = document.getElementById("sidebar");
    const swipe = (dx) => {
      openSidebarDrawer();
      __touch("touchstart", sidebar, 200, 300);
      __clock.advance(100);
      __touch("touchmove", sidebar, 200 - dx / 2, 300);
      const following = parseFloat(sidebar.style.translate);
      __clock.advance(400);
      __touch("touchend", sidebar, 200 - dx, 300);
      return [following, sidebar.classList.contains("open"), document.getElementById("sidebar-overlay").classList.contains("active")];
    };
    const drawer = [swipe(70), swipe(30)];
    closeSidebarDrawer();

    const calls = [];
    window.toggleConnSection = (key) => calls.push("toggle " + key);
    window.showBlePeerActions = (address) => calls.push("peer " + address);
    const box = document.createElement("div");
    box.innerHTML = '<div class="conn-section-header" data-section="tcp"><span class="label">TCP</span>' +
      '<button class="conn-section-action">Add</button></div><button class="ble-peer-kebab" data-address="AA:BB">⋮</button>';
    document.body.appendChild(box);
    box.querySelector(".label").click();
    box.querySelector(".conn-section-action").click();
    box.querySelector(".ble-peer-kebab").click();
    box.remove();
    delete window.toggleConnSection;
    delete window.showBlePeerActions;
    return { drawer, calls };`);
  assert.deepEqual(outcome, {
    drawer: [[-35, false, false], [-15, true, true]],
    calls: ["toggle tcp", "peer AA:BB"],
  });
  await resize(1200);
});

test("gestures: swipe speed and distance, long-press drift, the pull-to-refresh watchdog", async () => {
  await resize(800);
  await open({ query: { touch: "5" } });
  await session.execute(TOUCH);
  const swipes = await session.execute(`
    const pad = document.createElement("div");
    pad.style.cssText = "position:fixed;left:100px;top:100px;width:400px;height:300px";
    document.body.appendChild(pad);
    const seen = [];
    const detach = CV.gestures.attachSwipe(pad, { direction: "right", onCommit: () => seen.push("commit"), onCancel: () => seen.push("cancel") });
    const cases = [
      { dx: 50, dy: 0, ms: 100 }, { dx: 50, dy: 0, ms: 500 }, { dx: 60, dy: 0, ms: 900 },
      { dx: 30, dy: 40, ms: 50 }, { dx: -50, dy: 0, ms: 100 }, { dx: 10, dy: 0, ms: 0 },
    ];
    const results = [];
    for (const c of cases) {
      seen.length = 0;
      __touch("touchstart", pad, 200, 200);
      __clock.advance(c.ms / 2);
      __touch("touchmove", pad, 200 + c.dx / 2, 200 + c.dy / 2);
      __clock.advance(c.ms / 2);
      __touch("touchend", pad, 200 + c.dx, 200 + c.dy);
      results.push(seen.join(","));
    }
    detach();
    pad.remove();
    return results;`);
  // 0.5 px/ms commits; 0.1 px/ms short of 60 px does not; 60 px always does; a drift across
  // cancels; travel the wrong way counts as none; 10 px within a millisecond is fast enough.
  assert.deepEqual(swipes, ["commit", "cancel", "commit", "cancel", "cancel", "commit"]);

  const presses = await session.execute(`
    const pad = document.createElement("div");
    document.body.appendChild(pad);
    const results = [];
    for (const drift of [25, 15, -9]) {
      const seen = [];
      const detach = CV.gestures.attachLongPress(pad, { onFire: () => seen.push("fire"), onCancel: () => seen.push("cancel") });
      __touch("touchstart", pad, 100, 300);
      __clock.advance(500);
      __touch("touchmove", pad, 100, 300 + drift);
      __clock.advance(849);
      const early = seen.length;
      __clock.advance(20);
      __touch("touchend", pad, 100, 300 + drift);
      results.push({ drift, early, seen: seen.join(",") });
      detach();
    }
    pad.remove();
    return results;`);
  assert.deepEqual(presses, [
    { drift: 25, early: 1, seen: "cancel" },
    { drift: 15, early: 0, seen: "fire" },
    { drift: -9, early: 1, seen: "cancel" },  // an early upward flick
  ]);

  const pulls = await session.execute(`
    const results = {};
    for (const settles of [false, true]) {
      const list = document.createElement("div");
      list.style.cssText = "height:200px;overflow:auto";
      list.innerHTML = "<div style='height:1000px'></div>";
      document.body.appendChild(list);
      let calls = 0;
      CV.gestures.attachPullToRefresh(list, { onRefresh: () => { calls++; return settles ? Promise.resolve() : new Promise(() => {}); } });
      const indicator = list.querySelector(".ptr-indicator");
      __touch("touchstart", list, 100, 100);
      __touch("touchmove", list, 100, 180);
      __touch("touchend", list, 100, 180);
      await Promise.resolve();
      const marks = [];
      // Watchdog: 600 + 300 + 350 + 2000 ms. A settled refresh: spinner 600 ms, check mark 300 ms,
      // away in 350 ms.
      for (const step of settles ? [599, 1, 299, 1, 349, 1] : [3249, 1]) {
        __clock.advance(step);
        await new Promise((resolve) => setTimeout(resolve, 0));  // the refresh promise's turn
        marks.push(indicator.className.replace("ptr-indicator", "").trim() || "idle");
      }
      results[settles ? "settles" : "hangs"] = { calls, marks };
      list.remove();
    }
    return results;`);
  assert.deepEqual(pulls.hangs, { calls: 1, marks: ["refreshing", "idle"] });
  assert.deepEqual(pulls.settles, { calls: 1, marks: ["refreshing", "success", "success", "success leaving", "success leaving", "idle"] });
  await resize(1200);
});

test("toasts: one per message and class, durations capped, red ones alert, text only", async () => {
  await resize(1200);
  await open();
  const outcome = await session.execute(`
    const container = document.getElementById("toast-container");
    const toasts = () => [...container.querySelectorAll(".toast")].map((t) => [t.querySelector(".toast-message").textContent, t.className, t.getAttribute("role")]);
    showToast("Saved", "toast-green");
    showToast("Saved", "toast-green", 1000);
    showToast("Saved", "toast-success");
    showToast("Saved", "toast-red");
    const duplicates = toasts().length;
    __clock.frames();
    const visible = toasts();
    [...container.children].forEach((t) => t.remove());
    // Lives: asked 12000 ms, none, 0, and one that never fades before its time.
    showToast("long", "toast-blue", 12000);
    showToast("default");
    showToast("critical", "toast-error", 8000);
    const alive = (at) => toasts().filter((t) => !t[1].includes("dismiss")).map((t) => t[0]).join(",");
    __clock.advance(2999);
    const at2999 = alive();
    __clock.advance(1);
    const at3000 = alive();
    __clock.advance(1999);
    const at4999 = alive();
    __clock.advance(1);
    const at5000 = alive();
    __clock.advance(349);
    const kept = toasts().length;
    __clock.advance(1);
    const removed = toasts().length;
    showToast("again", "toast-blue");
    showToast("again", "toast-blue");
    let clicked = 0;
    showToast("open it", "", 3000, () => { clicked++; });
    const clickable = [...container.querySelectorAll(".toast")].at(-1);
    clickable.querySelector(".toast-close").click();
    showToast("open it", "", 3000, () => { clicked++; });
    [...container.querySelectorAll(".toast")].at(-1).click();
    return { duplicates, visible, at2999, at3000, at4999, at5000, kept, removed, clicked, again: toasts().filter((t) => t[0] === "again").length };`);
  assert.deepEqual(outcome, {
    duplicates: 2,
    visible: [["Saved", "toast toast-green visible", null], ["Saved", "toast toast-red visible", "alert"]],
    at2999: "long,default,critical",
    at3000: "long,critical",
    at4999: "long,critical",
    at5000: "",
    kept: 2,
    removed: 0,
    clicked: 1,
    again: 1,
  });
});

test("dialogs resolve what was chosen, typed or cancelled", async () => {
  await resize(1200);
  await open();
  const outcome = await session.execute(`
    const sheet = () => [...document.querySelectorAll(".cv-dialog")].at(-1);
    const esc = () => document.activeElement.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));
    const enter = (target) => target.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
    const r = {};

    let pending = cvPrompt({ title: "Name", defaultValue: "abc" });
    r.promptFocus = [document.activeElement.className, document.activeElement.selectionStart, document.activeElement.selectionEnd];
    esc();
    r.promptEscape = await pending;
    pending = cvPrompt({});
    sheet().querySelector(".cv-dialog-confirm").click();
    r.promptEmpty = await pending;
    pending = cvPrompt({});
    sheet().querySelector(".cv-dialog-input").value = "  spaced out  ";
    enter(sheet().querySelector(".cv-dialog-input"));
    r.promptTyped = await pending;
    pending = cvPrompt({});
    sheet().previousElementSibling.click();
    r.promptOverlay = await pending;

    pending = cvConfirm({ danger: true });
    r.confirmLook = [sheet().querySelector(".bottom-sheet-title").textContent, sheet().querySelector(".cv-dialog-message").textContent,
                     [...sheet().querySelectorAll(".bottom-sheet-footer button")].map((b) => b.textContent + (b.classList.contains("cv-dialog-danger") ? "!" : "")),
                     document.activeElement.textContent, sheet().getAttribute("role"), sheet().getAttribute("aria-modal"), sheet().style.zIndex];
    enter(document.activeElement);
    r.confirmEnter = await pending;
    pending = cvConfirm({});
    sheet().querySelector(".cv-dialog-cancel").click();
    r.confirmCancel = await pending;

    pending = cvConfirmWithCheckbox({ checkboxLabel: "Also remove files" });
    sheet().querySelector(".cv-dialog-checkbox").click();
    esc();
    r.checkboxCancelled = await pending;
    pending = cvConfirmWithCheckbox({ defaultChecked: true });
    sheet().querySelector(".cv-dialog-confirm").click();
    r.checkboxConfirmed = await pending;

    pending = cvChoice({ choices: [{ label: "One", value: 1 }, { label: "Two", value: 2, hint: "second", danger: true }], cancelText: false });
    r.choiceLook = [sheet().querySelectorAll(".cv-dialog-cancel").length, document.activeElement.textContent,
                    [...sheet().querySelectorAll(".cv-dialog-choice")].map((b) => b.textContent)];
    // Tab wraps among the choices.
    document.activeElement.dispatchEvent(new KeyboardEvent("keydown", { key: "Tab", shiftKey: true, bubbles: true, cancelable: true }));
    r.choiceWrap = document.activeElement.textContent;
    esc();
    r.choiceEscape = await pending;
    pending = cvChoice({ choices: [{ label: "One", value: "one" }] });
    sheet().querySelector(".cv-dialog-choice").click();
    r.choicePicked = await pending;

    pending = cvAlert({ message: "Done" });
    r.alertLook = [sheet().querySelector(".bottom-sheet-title").textContent, document.activeElement.textContent];
    enter(document.activeElement);
    r.alert = await pending;
    __clock.advance(300);
    r.left = document.querySelectorAll(".cv-dialog, .cv-dialog-overlay").length;
    return r;`);
  assert.deepEqual(outcome, {
    promptFocus: ["cv-dialog-input", 0, 3],
    promptEscape: null,
    promptEmpty: "",
    promptTyped: "  spaced out  ",
    promptOverlay: null,
    confirmLook: ["Confirm", "Are you sure?", ["Cancel", "Confirm!"], "Confirm", "dialog", "true", "100000"],
    confirmEnter: true,
    confirmCancel: false,
    checkboxCancelled: { confirmed: false, checked: true },
    checkboxConfirmed: { confirmed: true, checked: true },
    choiceLook: [0, "One", ["One", "Twosecond"]],
    choiceWrap: "Twosecond",
    choiceEscape: null,
    choicePicked: "one",
    alertLook: ["Corvanta", "Close"],
    alert: null,
    left: 0,
  });
});

test("the add-contact prompt checks the hash; a progress dialog's success outruns its time-out", async () => {
  await resize(1200);
  await open();
  const contact = await session.execute(`
    const sheet = () => [...document.querySelectorAll(".cv-dialog")].at(-1);
    const results = [];
    const pending = cvPromptContact({ defaultHash: "" });
    const [name, hash] = sheet().querySelectorAll(".cv-dialog-input");
    const focused = document.activeElement === name;
    name.value = "  Bob  ";
    for (const value of ["0123456789abcde", "0123456789abcdeg", " 0123456789ABCDEF "]) {
      hash.value = value;
      hash.dispatchEvent(new Event("input", { bubbles: true }));
      const hidden = sheet().querySelector(".cv-dialog-field-error").hidden;
      sheet().querySelector(".cv-dialog-confirm").click();
      const error = sheet().querySelector(".cv-dialog-field-error");
      results.push([value, hidden, error.hidden ? "" : error.textContent, error.hidden ? null : document.activeElement === hash]);
    }
    const accepted = await pending;
    const lower = cvPromptContact({ defaultHash: "0123456789abcdef" });
    sheet().querySelector(".cv-dialog-confirm").click();
    return { focused, results, accepted, lower: await lower };`);
  assert.deepEqual(contact, {
    focused: true,
    results: [
      ["0123456789abcde", true, "Must be 16+ hexadecimal characters", true],
      ["0123456789abcdeg", true, "Must be 16+ hexadecimal characters", true],
      [" 0123456789ABCDEF ", true, "", null],
    ],
    accepted: { hash: "0123456789ABCDEF", display_name: "Bob" },
    lower: { hash: "0123456789abcdef", display_name: "" },
  });

  const progress = await session.execute(`
    const text = () => document.querySelector(".cv-progress .cv-progress-text")?.textContent ?? "(gone)";
    const r = {};
    const early = cvProgress({ message: "Connecting", timeout: 1000 });
    __clock.advance(500);
    early.success("Connected");
    const steps = [];
    for (const step of [499, 1, 999, 1, 300]) {
      __clock.advance(step);
      steps.push([text(), early.isOpen()]);
    }
    r.early = steps;
    const late = cvProgress({ message: "Connecting", timeout: 1000, onCancel: () => { throw new Error("fails"); } });
    let closedCalls = 0;
    late.onClose(() => closedCalls++);
    __clock.advance(1000);
    r.late = [text(), [...document.querySelectorAll(".cv-progress .bottom-sheet-footer button")].map((b) => b.textContent), late.isOpen()];
    late.error("second error");
    r.lateKept = text();
    late.close();
    late.close();
    r.closed = [late.isOpen(), closedCalls];
    const cancelled = cvProgress({ onCancel: () => Promise.reject(new Error("no")) });
    document.querySelector(".cv-progress:not(:has(.cv-progress-done)) .cv-dialog-cancel").click();
    r.cancelled = cancelled.isOpen();
    return r;`);
  assert.deepEqual(progress, {
    // The time-out is due at 1000 ms, the close at 2000 ms; the sheet leaves 300 ms later.
    early: [["Connected", true], ["Connected", true], ["Connected", true], ["Connected", false], ["(gone)", false]],
    late: ["Operation timed out", ["Close"], true],
    lateKept: "Operation timed out",
    closed: [false, 1],
    cancelled: false,
  });
});

test("the action popover: placement by the window's edges, one at a time, items that fire once", async () => {
  await resize(1200);
  await open();
  const outcome = await session.execute(`
    const trigger = (left, top) => {
      const button = document.createElement("button");
      button.style.cssText = "position:fixed;width:40px;height:30px;left:" + left + "px;top:" + top + "px";
      document.body.appendChild(button);
      return button;
    };
    const items = (seen) => [
      { label: "Rename", onSelect: () => seen.push("rename") },
      { separator: true },
      { label: "Locked", disabled: true, onSelect: () => seen.push("locked") },
      { label: "Delete", danger: true, onSelect: () => seen.push("delete") },
    ];
    const place = () => {
      const popover = document.querySelector(".action-popover");
      const box = popover.getBoundingClientRect();
      return { top: Math.round(box.top), bottom: Math.round(box.bottom), right: Math.round(box.right), left: Math.round(box.left),
               origin: popover.style.getPropertyValue("--popover-origin") };
    };
    const width = window.innerWidth;
    const seen = [];
    const nearTop = trigger(300, 10);
    actionPopover(nearTop, items(seen));
    const below = place();
    actionPopover(nearTop, items(seen));
    const toggled = document.querySelector(".action-popover").classList.contains("open") === false;
    __clock.advance(130);
    const nearRight = trigger(width - 50, 400);
    actionPopover(nearRight, items(seen));
    const right = place();
    __clock.frames();
    const roles = [...document.querySelector(".action-popover").children].map((e) => e.getAttribute("role") + (e.disabled ? "-disabled" : ""));
    document.querySelectorAll(".action-popover-item")[1].click();
    const disabledKept = !!document.querySelector(".action-popover.open");
    document.querySelectorAll(".action-popover-item")[2].click();
    const fireLater = seen.slice();
    __clock.advance(0);
    __clock.advance(130);
    return { below, toggled, right, width, roles, disabledKept, fireLater, seen, left: document.querySelectorAll(".action-popover, .action-popover-scrim").length };`);
  assert.equal(outcome.below.top, 10 + 30 + 8);
  assert.equal(outcome.below.origin, "top left");
  assert.equal(outcome.below.left, 300 + 20 - 24);
  assert.ok(outcome.toggled);
  assert.equal(outcome.right.right, outcome.width - 8);
  assert.equal(outcome.right.bottom, 400 - 8);
  assert.equal(outcome.right.origin, "bottom right");
  assert.deepEqual(outcome.roles, ["menuitem", "separator", "menuitem-disabled", "menuitem"]);
  assert.equal(outcome.disabledKept, true);
  assert.deepEqual(outcome.fireLater, []);
  assert.deepEqual(outcome.seen, ["delete"]);
  assert.equal(outcome.left, 0);
});

test("peer groups, the failure toast of a command, transport mode and interface rows", async () => {
  await resize(1200);
  await open();
  const groups = await session.execute(`
    const peers = [
      { hash: "a", is_contact: true, status: "stale", display_name: "Ann" },
      { hash: "b", status: "reachable", display_name: "Bob" },
      { hash: "c", status: "direct" },
      { hash: "d", status: "stale" },
      { hash: "e", status: "unreachable", display_name: "Eve" },
      { hash: "f" },
      { hash: "g", status: "reachable", display_name: "Gus" },
    ];
    const flat = (items) => items.map((i) => i.type === "header" ? i.group + ":" + i.label + ":" + i.count : i.peer.hash);
    return {
      open: flat(CV.buildPeerGroupItems(peers, {}, (p) => !!p.display_name)),
      folded: flat(CV.buildPeerGroupItems(peers, { online: true, offline: true }, (p) => !!p.display_name)),
      none: CV.buildPeerGroupItems([], {}),
    };`);
  assert.deepEqual(groups, {
    open: ["contacts:Contacts:1", "a", "online:Recent:2", "b", "g", "online_star:Recent, unnamed:1", "c", "stale:Seen today:1", "d", "offline:Older / unknown:2", "e", "f"],
    folded: ["contacts:Contacts:1", "a", "online:Recent:2", "online_star:Recent, unnamed:1", "c", "stale:Seen today:1", "d", "offline:Older / unknown:2"],
    none: [],
  });

  const shared = await session.execute(`
    const sheet = () => [...document.querySelectorAll(".cv-dialog")].at(-1);
    const toasts = () => [...document.querySelectorAll("#toast-container .toast")].map((t) => t.textContent + "|" + t.className.replace(" visible", ""));
    const r = {};
    __stub.answers.ok_command = (args) => ({ echoed: args });
    __stub.answers.bad_command = () => Promise.reject({ code: "not_found", message: "No such thing" });
    r.ok = await CV.invokeOrToast("ok_command", { a: 1 }, "Could not");
    r.bad = await CV.invokeOrToast("bad_command", {}, "Could not save");
    r.badDefault = await CV.invokeOrToast("bad_command");
    r.toasts = toasts();

    // Transport mode: the choice sets the badge at once; the command is not there yet, so it is put back.
    const badge = document.createElement("span");
    document.body.appendChild(badge);
    CV.ui.applyTransportModePayload(badge, { mode: "auto", suppressed: true }, { toastSuppressed: true });
    r.applied = [badge.textContent, badge.dataset.value];
    CV.ui.applyTransportModePayload(badge, { mode: "relay" });
    r.other = [badge.textContent, badge.dataset.value];
    CV.ui.applyTransportModePayload(badge, {});
    CV.ui.bindTransportChoice(badge);
    CV.ui.bindTransportChoice(badge);
    badge.click();
    r.dialogs = document.querySelectorAll(".cv-dialog").length;
    const choice = [...sheet().querySelectorAll(".cv-dialog-choice")];
    r.choices = choice.map((b) => b.textContent);
    // The command is not there yet: the stub's answer for a missing command, held until the badge was read.
    let refuse = null;
    __stub.answers.set_transport_mode = () => new Promise((_, reject) => { refuse = reject; });
    const failed = CV.ui.openTransportModeChoice(badge);
    [...sheet().querySelectorAll(".cv-dialog-choice")][1].click();
    while (!refuse) await new Promise((resolve) => setTimeout(resolve, 0));
    const shownDuringCall = badge.textContent;
    refuse("Command set_transport_mode not found");
    r.failed = [await failed, shownDuringCall, badge.textContent, badge.dataset.value];
    // The first choice dialog (from the click) is still open: ON with a working command.
    __stub.answers.set_transport_mode = (args) => null;
    const first = [...document.querySelectorAll(".cv-dialog")][0];
    first.querySelectorAll(".cv-dialog-choice")[1].click();
    await new Promise((resolve) => setTimeout(resolve, 0));
    r.set = [badge.textContent, __stub.calls.filter((c) => c.name === "set_transport_mode").map((c) => c.args.args.mode)];
    r.toastsAfter = toasts().slice(r.toasts.length);

    // Interface rows.
    const row = (iface, type, opts) => {
      const element = CV.ui.createInterfaceRow(iface, type, opts);
      return [element.className, element.querySelector(".hub-iface-status").className, element.querySelector(".hub-iface-status").title,
              element.querySelector(".hub-iface-name").textContent, [...element.querySelectorAll(".hub-iface-actions button")].map((b) => b.textContent + "/" + b.title)];
    };
    r.rows = [
      row({ name: "Hub", enabled: " OFF " }, "tcp_client", { editable: true }),
      row({ name: "Hub", interface_enabled: "No" }, "tcp_client", { removable: false }),
      row({ name: "Radio", port: "ble://AA:BB" }, "rnode", { editable: true, disconnectBle: true }),
      row({ name: "Radio", port: "/dev/ttyUSB0", enabled: "yes" }, "rnode", {}),
      row({ name: "Local" }, "auto", { actions: false }),
    ];
    const radio = CV.ui.createInterfaceRow({ name: "Radio", port: "ble://AA:BB" }, "rnode", { disconnectBle: true });
    document.body.appendChild(radio);
    radio.querySelector(".hub-iface-remove").click();
    r.disconnectAsk = sheet().querySelector(".cv-dialog-message").textContent;
    sheet().querySelector(".cv-dialog-confirm").click();
    await new Promise((resolve) => setTimeout(resolve, 0));
    await new Promise((resolve) => setTimeout(resolve, 0));
    r.disconnect = [__stub.calls.filter((c) => c.name === "disconnect_ble_rnode").map((c) => c.args), toasts().at(-1)];
    return r;`);
  assert.deepEqual(shared.ok, { echoed: { a: 1 } });
  assert.equal(shared.bad, null);  // nothing, as WebDriver carries it
  assert.equal(shared.badDefault, null);
  assert.deepEqual(shared.toasts, ["Could not save (No such thing)|toast toast-red", "Action failed (No such thing)|toast toast-red"]);
  assert.deepEqual(shared.applied, ["AUTO", "auto"]);
  assert.deepEqual(shared.other, ["RELAY", "relay"]);
  assert.equal(shared.dialogs, 1);
  assert.deepEqual(shared.choices, ["AUTOEnables only on suitable non-LoRa interfaces.", "ONAlways relay packets.", "OFFNever relay packets."]);
  assert.deepEqual(shared.failed, [null, "ON", "OFF", "off"]);
  assert.deepEqual(shared.set, ["ON", ["on", "on"]]);
  assert.deepEqual(shared.toastsAfter, [
    "Transport Mode is handled by the shared instance on this device.|toast toast-yellow",
    "Command set_transport_mode not found|toast toast-red",
  ]);
  assert.deepEqual(shared.rows, [
    ["hub-iface-row is-paused", "hub-iface-status paused", "Paused", "Hub", ["Edit/Edit interface", "Remove/Remove this interface"]],
    ["hub-iface-row is-paused", "hub-iface-status paused", "Paused", "Hub", []],
    ["hub-iface-row", "hub-iface-status unknown", "Waiting for status...", "Radio", ["Edit/Edit radio settings", "Disconnect/Disconnect this device"]],
    ["hub-iface-row", "hub-iface-status unknown", "Waiting for status...", "Radio", ["Remove/Remove this interface"]],
    ["hub-iface-row", "hub-iface-status unknown", "Waiting for status...", "Local", []],
  ]);
  assert.equal(shared.disconnectAsk, 'Disconnect BLE LoRa radio "Radio"?');
  assert.deepEqual(shared.disconnect, [[{ name: "Radio" }], "Command disconnect_ble_rnode not found|toast toast-red"]);
});

test("hostile text in every widget stays text; prompts give back what was typed", async () => {
  await resize(1200);
  await open();
  // One fixture a call: the 64 KB text in every widget takes a while on a loaded machine.
  const WIDGETS = `
    const [name, text] = arguments;
    const sheet = () => [...document.querySelectorAll(".cv-dialog")].at(-1);
    const elementsIn = (root, selector) => [...root.querySelectorAll(selector)].reduce((n, e) => n + e.querySelectorAll("*").length, 0);
    {
      const row = { name };
      showToast(text, "toast-red");
      const toast = [...document.querySelectorAll("#toast-container .toast")].at(-1);
      row.toast = [toast.querySelector(".toast-message").textContent === text, elementsIn(toast, ".toast-message")];
      toast.querySelector(".toast-close").click();

      let pending = cvPrompt({ title: text, message: text, defaultValue: text, placeholder: text, confirmText: text, cancelText: text });
      const input = sheet().querySelector(".cv-dialog-input");
      row.prompt = [sheet().querySelector(".bottom-sheet-title").textContent === text, sheet().querySelector(".cv-dialog-message").textContent === text,
                    elementsIn(sheet(), ".bottom-sheet-title, .cv-dialog-message, .bottom-sheet-footer button")];
      const held = input.value;
      sheet().querySelector(".cv-dialog-confirm").click();
      row.typed = (await pending) === held && held === text.replace(/[\\r\\n]/g, "");

      pending = cvChoice({ title: text, message: text, choices: [{ label: text, hint: text, value: 1 }] });
      row.choice = [sheet().querySelector(".cv-dialog-choice-label").textContent === text, sheet().querySelector(".cv-dialog-choice-hint").textContent === text,
                    elementsIn(sheet(), ".bottom-sheet-title, .cv-dialog-message, .cv-dialog-choice-label, .cv-dialog-choice-hint")];
      sheet().querySelector(".cv-dialog-choice").click();
      await pending;

      pending = cvConfirmWithCheckbox({ title: text, message: text, checkboxLabel: text, checkboxHelp: text });
      row.checkbox = elementsIn(sheet(), ".bottom-sheet-title, .cv-dialog-message, .cv-dialog-checkbox-label, .cv-dialog-checkbox-help");
      sheet().querySelector(".cv-dialog-cancel").click();
      await pending;

      const progress = cvProgress({ title: text, message: text });
      progress.error(text);
      row.progress = elementsIn(document.querySelector(".cv-progress"), ".bottom-sheet-title, .cv-progress-text");
      progress.close();

      const trigger = document.createElement("button");
      document.body.appendChild(trigger);
      actionPopover(trigger, [{ label: text, onSelect: () => {} }]);
      row.popover = [document.querySelector(".action-popover-label").textContent === text, elementsIn(document, ".action-popover-label")];
      closeActionPopover();
      trigger.remove();

      const iface = CV.ui.createInterfaceRow({ name: text, port: "ble://" + text }, "rnode", { disconnectBle: true });
      row.iface = [iface.querySelector(".hub-iface-name").textContent === text, elementsIn(iface, ".hub-iface-name, .hub-iface-detail")];
      __clock.advance(400);
      await new Promise((resolve) => setTimeout(resolve, 0));
      return row;
    }`;
  for (const { name, text } of HOSTILE_STRINGS) {
    const row = await session.execute(WIDGETS, [name, text]);
    assert.deepEqual(row, {
      name: row.name, toast: [true, 0], prompt: [true, true, 0], typed: true, choice: [true, true, 0], checkbox: 0, progress: 0,
      popover: [true, 0], iface: [true, 0],
    }, row.name);
  }
  const outcome = await session.execute("return [window.__hostile === undefined, location.pathname, __stub.errors];");
  assert.deepEqual(outcome, [true, "/", []]);
});

test("stored values of any kind fall back to the defaults; a popstate with any state never throws", async () => {
  await resize(1200);
  const values = [...HOSTILE_STRINGS.map((f) => f.text), "__proto__", "constructor", "toString", "setup", "more", "", " games", "GAMES", "2"];
  for (const value of values) {
    await open({ storage: { corvanta_view: value, corvanta_more_view: value, corvanta_last_primary_view: value, "cv-sidebar-collapsed": value } });
    const state = await session.execute(`return [currentView, _lastMoreView, _lastPrimaryView, document.getElementById("sidebar").classList.contains("collapsed"),
                                                 document.querySelectorAll(".view.active").length];`);
    assert.deepEqual(state, ["dashboard", "identity", "peers", false, 1], JSON.stringify(value).slice(0, 60));
  }

  const outcome = await session.execute(`
    const [fixtures] = arguments;
    const states = [null, undefined, 0, 1, "peers", [], ["peers"], {}, { view: null }, { view: 7 }, { view: ["peers"] },
                    { view: "__proto__" }, { view: "constructor" }, { view: { toString() { throw new Error("no"); } } },
                    Object.create(null), { anchor: true }, { anchor: "yes", view: "peers" }, { sheet: true, view: "games" },
                    ...fixtures.map((f) => ({ view: f.text, anchor: true }))];
    const thrown = [];
    const views = [];
    for (const state of states) {
      try {
        CV.handleAppBackNavigation({ source: "popstate", state });
        window.dispatchEvent(new PopStateEvent("popstate", { state }));
      } catch (error) {
        thrown.push(String(error));
      }
      views.push(currentView);
    }
    return { thrown, views: [...new Set(views)].sort(), errors: __stub.errors };`, [HOSTILE_STRINGS]);
  assert.deepEqual(outcome.errors, []);
  assert.deepEqual(outcome.views, ["dashboard", "games", "peers"]);
  assert.deepEqual(outcome.thrown, []);
});
