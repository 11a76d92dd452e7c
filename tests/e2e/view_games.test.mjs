// The Games view and the chess board in WebKitWebDriver's default browser, on the staged page with
// the stub bridge: sessions and events shaped like the backend's, clicks as a person's, and what
// the page shows and which commands it called. Time in the page is the manual clock.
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
  await session.command("POST", "/window/rect", { width: 1200, height: 900 });
});

after(async () => {
  await session?.close();
  await driver?.stop();
  await server?.close();
});

const ME = "a1".repeat(16);
const BOB = "b2".repeat(16);
const CAROL = "c3".repeat(16);
const CONTACTS = [{ hash: BOB, display_name: "Bob" }, { hash: CAROL, display_name: "" }];

const HELPERS = `
  window.__calls = (name) => __stub.calls.filter((c) => c.name === name).map((c) => c.args);
  window.__toasts = () => [...document.querySelectorAll("#toast-container .toast")].map((t) => t.querySelector(".toast-message").textContent);
  window.__flush = () => new Promise((r) => setTimeout(r, 0)).then(() => new Promise((r) => setTimeout(r, 0)));
  window.__status = () => document.querySelector("#games-detail .games-status")?.textContent;
  window.__cells = () => [...document.querySelectorAll("#games-detail .ttt-cell")].map((c) => c.classList.contains("marker-x") ? "X" : c.classList.contains("marker-o") ? "O" : "_").join("");
  window.__pieces = () => Object.fromEntries([...document.querySelectorAll("#games-detail .chess-square")].filter((s) => s.querySelector("use"))
    .map((s) => [s.dataset.square, s.querySelector("use").getAttribute("href").split("#")[1]]));
  window.__clearToasts = () => { document.querySelectorAll("#toast-container .toast").forEach((t) => t.remove()); _activeToasts.clear(); };
  window.__emit = async (event, payload) => { __stub.emit(event, payload); await __flush(); };
  window.__setSessions = async (list) => { __stub.answers.get_all_game_sessions = list; await gamesTabLoad(); };`;

function ttt(id, fields = {}) {
  return {
    game_id: id, session_id: id, app_id: "ttt", my_lxmf_hash: ME, contact_hash: BOB, challenger: ME, initiator: ME, first_turn: ME,
    my_marker: "X", status: "active", turn: ME, state: "_________", move_count: 0, unread: 0, updated_at: 1_700_000_000, metadata: {}, ...fields,
  };
}

function chess(id, fields = {}) {
  return {
    game_id: id, session_id: id, app_id: "chess", my_lxmf_hash: ME, contact_hash: BOB, challenger: ME, status: "active", turn: ME,
    my_color: "w", fen: "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", legal_moves: [], move_count: 0, unread: 0,
    updated_at: 1_700_000_000, metadata: {}, ...fields,
  };
}

async function open({ sessions = [], answers = {}, hash = "#games" } = {}) {
  const query = {
    answers: {
      api_setup_status: { needs_setup: false }, get_all_game_sessions: sessions, mark_game_read: null, send_game_action: { ok: true },
      delete_game_session: null, resend_last_game_action: { ok: true }, ...answers,
    },
    globals: { lxmfContacts: CONTACTS },
  };
  const search = new URLSearchParams(Object.entries(query).map(([key, value]) => [key, JSON.stringify(value)]));
  await session.navigate(`${server.url}?${search}&n=${Math.random()}${hash}`);
  await session.waitFor("the page", "return document.documentElement.dataset.loaded === 'true' && !!window.__stub && !document.body.classList.contains('checking-setup') && !!document.getElementById('games-session-list');");
  await session.execute(MANUAL_CLOCK);
  await session.execute(HELPERS);
  await session.execute("window.__CORVANTA_DIAGNOSTICS__ = true; window.__handlerErrors = []; const original = console.error; console.error = (...a) => { const text = a.map(String).join(' '); if (text.includes('handler of')) __handlerErrors.push(text); original.apply(console, a); };");
  await session.waitFor("the session list", "return __calls('get_all_game_sessions').length > 0;");
  await run("await __flush();");
}

const run = (script, args = []) => session.execute(script, args);

async function select(id) {
  await session.click(`.games-session-row[data-session-id="${id}"]`);
}

test("tic-tac-toe: lines, the optimistic move and its refusal, animation, cancelled challenges, the badge", async () => {
  await open({
    sessions: [
      ttt("0000000000000001", { status: "completed", state: "XXXX__O_O", winner: ME, terminal: "win", move_count: 7 }),
      ttt("0000000000000002", { state: "XX_OO____", move_count: 4 }),
      ttt("0000000000000003", { status: "declined", cancelled_by_initiator: true }),
      ttt("0000000000000004", { status: "declined", cancelled_by_initiator: true, challenger: BOB, first_turn: BOB, my_marker: "O" }),
    ],
  });

  // Two complete lines: only the first of the fixed order is highlighted.
  await select("0000000000000001");
  // "You won!" once: in the status line above the board, not again over it.
  const lines = await run(`return { win: [...document.querySelectorAll(".ttt-cell.win-cell")].map((c) => c.dataset.cellIndex), over: !!document.querySelector(".ttt-game-over-overlay"),
    strike: !!document.querySelector(".ttt-win-line"), said: [...document.querySelectorAll("#games-detail *")].filter((e) => e.childElementCount === 0 && e.textContent === "You won!").length };`);
  assert.deepEqual(lines, { win: ["0", "1", "2"], over: false, strike: true, said: 1 });

  // A winning move shows "You won!" and celebrates before the backend answers.
  await select("0000000000000002");
  assert.equal(await run("return __status();"), "Your turn (X)");
  await session.click('.ttt-cell[data-cell-index="2"]');
  const won = await run(`return { status: __status(), cells: __cells(), confetti: document.querySelectorAll(".cv-confetti").length, sent: __calls("send_game_action"), placed: [...document.querySelectorAll(".just-placed")].map((c) => c.dataset.cellIndex) };`);
  assert.equal(won.status, "You won!");
  assert.equal(won.cells, "XXXOO____");
  assert.ok(won.confetti >= 1, "confetti before the answer");
  assert.deepEqual(won.placed, ["2"]);
  assert.deepEqual(won.sent, [{ args: { dest_hash: BOB, session_id: "0000000000000002", app_id: "ttt", command: "move", payload: { i: 2 } } }]);

  // Refused as not my turn: the previous board and a red toast.
  await run(`__clearToasts(); await __emit("game_action_result", { ok: false, session_id: "0000000000000002", command: "move", msg_id: null, reason: "not_your_turn" });`);
  assert.deepEqual(await run("return [__cells(), __status(), __toasts()];"), ["XX_OO____", "Your turn (X)", ["Not your turn"]]);

  // Refused as not sent: the backend rolled back already, so the page keeps its board until the list.
  await session.click('.ttt-cell[data-cell-index="8"]');
  await run(`__clearToasts(); await __emit("game_action_result", { ok: false, session_id: "0000000000000002", command: "move", msg_id: null, reason: "send_failed" });`);
  assert.deepEqual(await run("return [__cells(), __toasts()];"), ["XX_OO___X", ["Move couldn\u2019t be delivered \u2014 press Resend"]]);

  // A new list: only the first changed cell animates, for 600 ms.
  await run(`__clock.advance(1000); await __emit("all_game_sessions", { sessions: [arguments[0]] });`, [ttt("0000000000000002", { state: "XX_OOO_O_", turn: ME, move_count: 6 })]);
  assert.deepEqual(await run(`return [...document.querySelectorAll(".just-placed")].map((c) => c.dataset.cellIndex);`), ["5"]);
  await run("__clock.advance(601);");
  await run(`await __emit("all_game_sessions", { sessions: [arguments[0]] });`, [ttt("0000000000000002", { state: "XX_OOO_O_", turn: ME, move_count: 6 })]);
  assert.deepEqual(await run(`return document.querySelectorAll(".just-placed").length;`), 0);

  // A challenge withdrawn by its challenger, from each side.
  await run(`await __setSessions(arguments[0]);`, [[
    ttt("0000000000000003", { status: "declined", cancelled_by_initiator: true }),
    ttt("0000000000000004", { status: "declined", cancelled_by_initiator: true, challenger: BOB, first_turn: BOB, my_marker: "O" }),
  ]]);
  const cancelled = await run(`return [...document.querySelectorAll(".games-session-row")].map((r) => r.querySelector(".games-row-status").textContent);`);
  assert.deepEqual(cancelled, ["Cancelled", "Challenge cancelled"]);

  // The badge counts unread sessions but not the one on screen, which is marked read.
  await select("0000000000000003");
  await run(`__stub.calls.length = 0; await __emit("all_game_sessions", { sessions: arguments[0] });`, [[
    ttt("0000000000000003", { status: "declined", unread: 2 }),
    ttt("0000000000000004", { status: "declined", unread: 0 }),
  ]]);
  assert.deepEqual(await run(`return [document.getElementById("nav-games-unread").hidden, __calls("mark_game_read"), document.querySelectorAll(".games-session-row.unread").length];`),
    [true, [{ sessionId: "0000000000000003" }], 0]);
  await run(`await __emit("all_game_sessions", { sessions: arguments[0] });`, [[ttt("0000000000000003", { status: "declined" }), ttt("0000000000000004", { status: "declined", unread: 1 })]]);
  assert.deepEqual(await run(`return [document.getElementById("nav-games-unread").hidden, document.getElementById("bs-games-unread").hidden, document.querySelectorAll(".games-session-row.unread").length];`), [false, false, 1]);

  // A received action sends only the session it changed: it takes its record's place, the rest stay.
  await run(`await __emit("all_game_sessions", { sessions: [arguments[0]] });`, [ttt("0000000000000004", { status: "declined", unread: 0 })]);
  assert.deepEqual(await run(`return [[...document.querySelectorAll(".games-session-row")].length, document.querySelectorAll(".games-session-row.unread").length, document.getElementById("nav-games-unread").hidden];`), [2, 0, true]);
  assert.deepEqual(await run("return __handlerErrors;"), []);
});

test("chess: castling, en passant, promotion, orientation, material, end reasons, legal targets", async () => {
  const castle = chess("00000000000000c1", { fen: "r3k2r/pppppppp/8/8/8/8/PPPPPPPP/R3K2R w KQkq - 0 10", legal_moves: ["e1g1", "e1f1", "e1c1"] });
  const passant = chess("00000000000000c2", { fen: "4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 30", legal_moves: ["e5d6", "e5e6"], last_move: "d7d5" });
  const promote = chess("00000000000000c3", { fen: "7k/4P3/8/8/8/8/8/4K3 w - - 0 50", legal_moves: ["e7e8q", "e7e8r", "e7e8b", "e7e8n", "e1d1"] });
  const black = chess("00000000000000c4", { my_color: "b", turn: BOB });
  const broken = chess("00000000000000c5", { fen: "rnbqkbnr/pppppppp/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1" });
  const ahead = chess("00000000000000c6", { fen: "rnbqkbn1/pppppp2/8/8/8/8/PPPPPPP1/RNBQKBNR b - - 0 20", turn: BOB });
  const opening = chess("00000000000000c7", { legal_moves: ["e2e3", "e2e4", "g1f3", "g1h3"] });
  await open({ sessions: [castle, passant, promote, black, broken, ahead, opening] });

  // e1g1 carries the h1 rook to f1 at once.
  await select(castle.game_id);
  await session.click('[data-square="e1"]');
  await session.click('[data-square="g1"]');
  const castled = await run("return [__pieces(), __calls('send_game_action').pop()];");
  assert.equal(castled[0].g1, "wk");
  assert.equal(castled[0].f1, "wr");
  assert.equal(castled[0].h1, undefined);
  assert.deepEqual(castled[1], { args: { dest_hash: BOB, session_id: castle.game_id, app_id: "chess", command: "move", payload: { m: "e1g1" } } });
  // Refused: the position comes back whole.
  await run(`await __emit("game_action_result", { ok: false, session_id: arguments[0], command: "move", msg_id: null, reason: "invalid_move" });`, [castle.game_id]);
  assert.deepEqual(Object.entries(await run("return __pieces();")).filter(([sq]) => sq.endsWith("1")).map(([sq, p]) => sq + p).sort(), ["a1wr", "e1wk", "h1wr"]);

  // e5d6 onto an empty square takes the pawn on d5.
  await select(passant.game_id);
  await session.click('[data-square="e5"]');
  await session.click('[data-square="d6"]');
  const passed = await run("return __pieces();");
  assert.deepEqual(passed, { e8: "bk", d6: "wp", e1: "wk" });

  // A click outside the chooser promotes to a queen; the chooser offers the legal pieces in order.
  await select(promote.game_id);
  await session.click('[data-square="e7"]');
  await session.click('[data-square="e8"]');
  await run("await __flush();");
  assert.deepEqual(await run(`return [...document.querySelectorAll(".chess-promotion-option")].map((o) => [o.dataset.piece, o.getAttribute("aria-label")]);`),
    [["q", "Promote to q"], ["r", "Promote to r"], ["b", "Promote to b"], ["n", "Promote to n"]]);
  await session.click(".games-detail-header");
  assert.deepEqual(await run("return [__pieces().e8, __calls('send_game_action').pop().args.payload, document.querySelectorAll('.chess-promotion-chooser').length];"), ["wq", { m: "e7e8q" }, 0]);

  // My colour "b": rank 1 at the top, file h on the left.
  await select(black.game_id);
  const oriented = await run(`const squares = [...document.querySelectorAll("#games-detail .chess-square")];
    return { first: squares[0].dataset.square, eighth: squares[7].dataset.square, last: squares[63].dataset.square, orient: document.querySelector(".chess-board-wrap").dataset.orient,
      shade: [squares[7].className.includes("dark"), squares[0].className.includes("light")], clickable: document.querySelectorAll(".chess-square.clickable").length };`);
  assert.deepEqual(oriented, { first: "h1", eighth: "a1", last: "a8", orient: "black", shade: [true, true], clickable: 0 });

  // A first field without 8 ranks draws an empty board.
  await select(broken.game_id);
  assert.deepEqual(await run("return [__pieces(), document.querySelectorAll('.chess-square').length];"), [{}, 64]);

  // A side up a rook and a pawn shows +6.
  await select(ahead.game_id);
  const pills = await run(`return [...document.querySelectorAll(".chess-player")].map((p) => [p.querySelector(".chess-player-name").textContent, p.querySelector(".chess-material-pill")?.textContent ?? null]);`);
  assert.deepEqual(pills, [["Bob", null], ["You", "+6"]]);

  // Only the legal destinations of the selected piece are offered.
  await select(opening.game_id);
  await session.click('[data-square="e2"]');
  assert.deepEqual(await run(`return [...document.querySelectorAll(".legal-target")].map((s) => s.dataset.square).sort();`), ["e3", "e4"]);
  await session.click('[data-square="e5"]').catch(() => {});
  await session.click('[data-square="g1"]');
  assert.deepEqual(await run(`return [...document.querySelectorAll(".legal-target")].map((s) => s.dataset.square).sort();`), ["f3", "h3"]);

  // Every end reason has its text.
  const reasons = { cm: "Checkmate", sm: "Stalemate", ins: "Insufficient material", "3fr": "Threefold repetition", "50m": "Fifty-move rule", rsn: "Resignation", agr: "By agreement" };
  const ended = Object.keys(reasons).map((r, i) => chess("00000000000000e" + i, { status: "completed", terminal: r === "sm" ? "draw" : "win", winner: i % 2 ? ME : BOB, terminal_reason: r, turn: "" }));
  await run("await __setSessions(arguments[0]);", [ended]);
  for (const [i, r] of Object.keys(reasons).entries()) {
    await select("00000000000000e" + i);
    const over = await run(`const o = document.querySelector(".game-over-overlay"); return [o.className, o.querySelector(".game-over-title"), o.querySelector(".game-over-reason").textContent, __status()];`);
    // The reason over the board, the outcome once above it.
    assert.deepEqual(over.slice(1), [null, reasons[r], r === "sm" ? "Draw" : i % 2 ? "You won!" : "You lost!"], r);
  }
  assert.deepEqual(await run("return __handlerErrors;"), []);
});

test("removal asks first; resend; a new challenge; the challenge toast from another view", async () => {
  const failed = ttt("00000000000000d1", { delivery_state: "failed", state: "X________", turn: BOB, move_count: 1 });
  await open({ sessions: [failed, ttt("00000000000000d2"), ttt("00000000000000d3")] });

  // Resend.
  await select(failed.game_id);
  assert.equal(await run("return __status();"), "Move failed \u2014 press Resend");
  await session.click(".games-resend-btn");
  assert.deepEqual(await run("return [__calls('resend_last_game_action'), __status()];"), [[{ args: { session_id: failed.game_id } }], "Bob\u2019s turn (O)"]);

  // Removal: a danger confirmation, then delete_game_session and the row is gone.
  await session.click('.games-session-row[data-session-id="00000000000000d2"] .games-session-delete');
  const dialog = await run(`const d = document.querySelector(".cv-dialog"); return [d.querySelector(".bottom-sheet-title, .cv-dialog-title")?.textContent, d.querySelector(".cv-dialog-message").textContent, !!d.querySelector(".cv-dialog-danger")];`);
  assert.deepEqual(dialog, ["Remove game?", "Remove this game from your history?\nThis only affects your local list \u2014 the other player keeps their copy.", true]);
  assert.deepEqual(await run("return __calls('delete_game_session');"), []);
  await run("document.querySelector('.cv-dialog .cv-dialog-confirm').click();");
  await run("await __flush();");
  assert.deepEqual(await run("return [__calls('delete_game_session'), [...document.querySelectorAll('.games-session-row')].map((r) => r.dataset.sessionId)];"),
    [[{ sessionId: "00000000000000d2" }], [failed.game_id, "00000000000000d3"]]);
  // The backend's deletion event removes the selected one and clears the detail.
  await run(`await __emit("game_session_deleted", { session_id: arguments[0] });`, [failed.game_id]);
  assert.deepEqual(await run("return [[...document.querySelectorAll('.games-session-row')].map((r) => r.dataset.sessionId), document.querySelector('#games-detail .games-empty-title').textContent];"),
    [["00000000000000d3"], "Select a game to play"]);

  // A new challenge: chess against Bob from the sheet.
  await run("__stub.calls.length = 0; __clearToasts();");
  await session.click("#games-new-btn");
  assert.deepEqual(await run(`return [...document.querySelectorAll(".games-sheet-contact-row")].map((r) => r.querySelector(".games-sheet-contact-name").textContent);`), ["Anonymous", "Bob"]);
  assert.equal(await run("return document.getElementById('games-sheet-send').disabled;"), true);
  await session.click('.games-sheet-game-card[data-app-id="chess"]');
  await run(`[...document.querySelectorAll(".games-sheet-contact-row")][1].click();`);
  await session.click("#games-sheet-send");
  await run("await __flush();");
  const challenge = await run("return [__calls('send_game_action'), __toasts()];");
  assert.equal(challenge[0].length, 1);
  const sent = challenge[0][0].args;
  assert.match(sent.session_id, /^[0-9a-f]{16}$/);
  assert.deepEqual({ ...sent, session_id: "" }, { dest_hash: BOB, session_id: "", app_id: "chess", command: "challenge", payload: {} });
  assert.deepEqual(challenge[1], ["Challenge sent"]);

  // A challenge arriving while another view is shown raises a toast that opens it.
  await run(`switchView("peers"); __clearToasts(); await __emit("all_game_sessions", { sessions: arguments[0] });`,
    [[ttt("00000000000000d3"), ttt("00000000000000d9", { status: "pending", challenger: BOB, first_turn: BOB, my_marker: "", unread: 1 })]]);
  assert.deepEqual(await run("return [__toasts(), document.getElementById('nav-games-unread').hidden];"), [["\uD83C\uDFAE Game challenge from Bob"], false]);
  assert.deepEqual(await run("return __handlerErrors;"), []);
});

test("a list read before a challenge arrived or a game was removed does not undo either", async () => {
  const kept = ttt("00000000000000e1");
  const removed = ttt("00000000000000e2");
  const challenge = ttt("00000000000000e3", { status: "pending", challenger: BOB, first_turn: BOB, my_marker: "", unread: 1 });
  await open({ sessions: [kept, removed] });
  // The list is answered only after the challenge's event and the removal's, as read before them.
  const rows = await run(`const [kept, removed, challenge] = arguments;
    let answer;
    __stub.answers.get_all_game_sessions = () => new Promise((resolve) => { answer = resolve; });
    const loading = gamesTabLoad();
    await __emit("all_game_sessions", { sessions: [challenge] });
    await __emit("game_session_deleted", { session_id: removed.game_id });
    answer([kept, removed]);
    await loading;
    await __flush();
    return [...document.querySelectorAll(".games-session-row")].map((r) => r.dataset.sessionId);`, [kept, removed, challenge]);
  assert.deepEqual(rows, [challenge.game_id, kept.game_id]);
});

test("bad input: sessions of any shape draw nothing wrong; peer text stays text", async () => {
  await open();
  const hostile = HOSTILE_STRINGS.map((h) => h.text);
  const shapes = [
    chess("00000000000000f1", { fen: "rnbqkbnr/pppppppp/8/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", legal_moves: ["e2e4", 5, null, "<img src=x onerror=window.__hostile=1>", { m: 1 }] }),
    chess("00000000000000f2", { fen: "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNZ w KQkq - 0 1", last_move: '"><img src=x onerror=window.__hostile=1>', my_color: { x: 1 } }),
    ttt("00000000000000f3", { state: "XOXOXOXOXOXO" }),
    ttt("00000000000000f4", { state: "not a board" }),
    ttt("00000000000000f5", { metadata: null, state: null, move_count: "<b>", updated_at: "yesterday" }),
    chess("00000000000000f6", { metadata: null, fen: null, legal_moves: "e2e4" }),
    { game_id: "00000000000000f7", app_id: hostile[0], contact_hash: hostile[1], status: hostile[2], challenger: [], my_lxmf_hash: ME },
    { game_id: hostile[6], app_id: "ttt", status: "active", contact_hash: BOB, my_lxmf_hash: ME },
    null, 7, "session", [],
  ];
  // Contacts and peers with hostile names.
  await run(`window.lxmfContacts = arguments[0].map((name, i) => ({ hash: "e" + String(i).padStart(31, "0"), display_name: name }));`, [hostile]);
  const withNames = hostile.map((_, i) => ttt("000000000000a" + String(i).padStart(3, "0"), { contact_hash: "e" + String(i).padStart(31, "0"), status: "active", turn: "e" + String(i).padStart(31, "0") }));
  await run(`await __setSessions(arguments[0]);`, [[...shapes, ...withNames]]);
  for (const id of ["00000000000000f1", "00000000000000f2", "00000000000000f3", "00000000000000f4", "00000000000000f5", "00000000000000f6", "00000000000000f7"]) {
    await run("document.querySelector(`.games-session-row[data-session-id='${arguments[0]}']`).click();", [id]);
  }
  const drawn = await run(`return { rows: document.querySelectorAll(".games-session-row").length, hostile: window.__hostile === undefined, images: document.querySelectorAll("#view-games img, #view-games script, #view-games iframe").length,
    names: [...document.querySelectorAll(".games-row-name")].map((n) => n.textContent) };`);
  assert.equal(drawn.hostile, true);
  assert.equal(drawn.images, 0);
  assert.equal(drawn.rows, shapes.length - 4 + withNames.length);
  // (A name of thousands of characters is cut at 128.)
  for (const [i, name] of hostile.entries()) {
    const shown = name.trim().length > 128 ? name.trim().slice(0, 128) + "\u2026" : name.trim();
    assert.ok(drawn.names.includes(shown), HOSTILE_STRINGS[i].name);
  }
  // Each chess board shows 64 squares and no piece for a broken position.
  await run("document.querySelector(`.games-session-row[data-session-id='00000000000000f1']`).click();");
  assert.deepEqual(await run("return [__pieces(), document.querySelectorAll('.chess-square').length];"), [{}, 64]);
  // A refusal with a hostile reason shows the page's own words.
  await run(`await __emit("game_action_result", { ok: false, session_id: "00000000000000f1", command: arguments[0], reason: arguments[0] });
    await __emit("game_action_result", { ok: false, session_id: 5, reason: null }); await __emit("game_action_result", null); await __emit("game_session_deleted", 7);
    await __emit("game_action_received", "x"); await __emit("all_game_sessions", { length: 3 }); await __emit("all_game_sessions", [null]);`, [hostile[0]]);
  assert.equal(await run("return window.__hostile === undefined;"), true);
  // 10,000 sessions draw in one go.
  // (Made in the page: the driver need not carry them.)
  await run(`const one = arguments[0];
    await __setSessions([]);
    await __emit("all_game_sessions", { sessions: Array.from({ length: 10000 }, (_, i) => ({ ...one, game_id: i.toString(16).padStart(16, "0"), unread: i % 2 })) });`, [ttt("")]);
  // Only the rows in sight are in the document; scrolling to the end draws the last one.
  const windowed = await run(`const list = document.getElementById("games-session-list");
    const before = [document.querySelectorAll(".games-session-row").length, list.scrollHeight];
    list.scrollTop = list.scrollHeight; list.dispatchEvent(new Event("scroll")); __clock.advance(20);
    const rows = [...document.querySelectorAll(".games-session-row")];
    return [...before, rows.length, rows[rows.length - 1].dataset.sessionId];`);
  assert.ok(windowed[0] > 0 && windowed[0] < 100, String(windowed[0]));
  assert.equal(windowed[1], 10000 * 58);
  assert.ok(windowed[2] > 0 && windowed[2] < 100);
  assert.equal(windowed[3], (9999).toString(16).padStart(16, "0"));
  assert.deepEqual(await run("return __handlerErrors;"), []);
});

test("narrow window: a session opens as a level of its own; moves elsewhere raise a toast that opens the game", async () => {
  await session.command("POST", "/window/rect", { width: 700, height: 900 });
  await session.waitFor("a narrow window", "return window.innerWidth <= 768;");
  try {
    const game = ttt("00000000000000b1", { turn: BOB, move_count: 2, state: "X___O____" });
    await open({ sessions: [game, ttt("00000000000000b2")] });
    await run(`document.querySelector('.games-session-row[data-session-id="00000000000000b1"]').click();`);
    const opened = await run(`return [document.body.classList.contains("view-game-detail"), CV.viewStack.top().viewId, CV.viewStack.top().opts.sessionId, location.hash, !!document.querySelector(".games-back-btn")];`);
    assert.deepEqual(opened, [true, "game-detail", game.game_id, "#games", true]);
    await run(`document.querySelector(".games-back-btn").click();`);
    assert.equal(await run(`return document.body.classList.contains("view-game-detail");`), false);

    // A move by the opponent while another view is shown: a toast that opens the game.
    await run(`switchView("peers"); __clock.advance(1000); __clearToasts(); __stub.answers.get_all_game_sessions = arguments[0]; await __emit("all_game_sessions", { sessions: arguments[0] }); await __emit("game_action_received", { session_id: arguments[1] });`,
      [[ttt(game.game_id, { turn: ME, move_count: 3, state: "X___O___O", unread: 1 }), ttt("00000000000000b2")], game.game_id]);
    assert.deepEqual(await run("return [__toasts(), document.getElementById('nav-games-unread').hidden];"), [["Game update from Bob"], false]);
    await run(`document.querySelector("#toast-container .toast").click(); await __flush(); __clock.advance(1000);`);
    const shown = await run(`return [currentView, _gamesViewState.selected, __calls("mark_game_read").pop(), __status()];`);
    assert.deepEqual(shown, ["games", game.game_id, { sessionId: game.game_id }, "Your turn (X)"]);
    assert.deepEqual(await run("return __handlerErrors;"), []);
  } finally {
    await session.command("POST", "/window/rect", { width: 1200, height: 900 });
  }
});

test("events repeating what the panel shows, in any key order, keep its buttons; a change redraws them", async () => {
  const challenge = ttt("00000000000000e1", { status: "pending", challenger: BOB });
  const other = ttt("00000000000000e2");
  await open({ sessions: [challenge, other] });
  await select("00000000000000e1");
  await run(`document.getElementById("games-accept-btn").__drawn = true;`);
  const reordered = Object.fromEntries(Object.entries(challenge).reverse());
  await run(`await __emit("all_game_sessions", { sessions: arguments[0] });
    await __emit("game_action_received", { session_id: arguments[1] }); await gamesTabLoad();`,
  [[reordered, { ...other, state: "X________", move_count: 1 }], challenge.game_id]);
  assert.equal(await run(`return document.getElementById("games-accept-btn")?.__drawn;`), true);
  await run(`await __emit("all_game_sessions", { sessions: arguments[0] });`, [[{ ...challenge, status: "active" }, other]]);
  assert.deepEqual(await run(`return [document.getElementById("games-accept-btn"), __status()];`),
    [null, "Your turn (X)"]);
});

test("controls by status, and what each sends", async () => {
  const cases = [
    [ttt("00000000000000a1", { status: "pending", challenger: BOB }), [["games-accept-btn", "Accept"], ["games-decline-btn", "Decline"]]],
    [ttt("00000000000000a2", { status: "pending" }), [["games-cancel-btn", "Cancel"]]],
    [ttt("00000000000000a3", { draw_offered: true }), [["games-draw-accept-btn", "Accept Draw"], ["games-draw-decline-btn", "Decline Draw"], ["games-resign-btn", "Resign"]]],
    [chess("00000000000000a4", { draw_offer_reason: "3fr" }), [["games-draw-offer-btn", "Claim threefold"], ["games-resign-btn", "Resign"]]],
    [chess("00000000000000a5", { metadata: { draw_offer_reason: "50m" } }), [["games-draw-offer-btn", "Claim 50-move"], ["games-resign-btn", "Resign"]]],
    [ttt("00000000000000a6"), [["games-draw-offer-btn", "Offer Draw"], ["games-resign-btn", "Resign"]]],
    [ttt("00000000000000a7", { status: "expired" }), [["games-rematch-btn", "Rematch"]]],
  ];
  await open({ sessions: cases.map(([s]) => s) });
  for (const [s, buttons] of cases) {
    await select(s.game_id);
    assert.deepEqual(await run(`return [...document.querySelectorAll("#games-detail .games-controls button")].map((b) => [b.id, b.textContent]);`), buttons, s.game_id);
  }
  // Accept: busy at once; a refusal by the rules is explained.
  await select("00000000000000a1");
  await run(`__stub.answers.send_game_action = { ok: false, session_id: "00000000000000a1", command: "accept", msg_id: null, reason: "dispatch_failed" }; __clearToasts(); __stub.calls.length = 0;`);
  await session.click("#games-accept-btn");
  await run("await __flush();");
  assert.deepEqual(await run(`return [document.getElementById("games-accept-btn")?.textContent, __calls("send_game_action")[0].args.command, __toasts()];`),
    ["Accepting\u2026", "accept", ["Action rejected by game rules"]]);
  // A chess claim carries its reason; a failed call reads as undelivered.
  await select("00000000000000a4");
  await run(`__stub.answers.send_game_action = { reject: { code: "internal", message: "x" } }; __clearToasts(); __stub.calls.length = 0;`);
  await session.click("#games-draw-offer-btn");
  await run("await __flush();");
  assert.deepEqual(await run(`return [__calls("send_game_action")[0], __toasts()];`),
    [{ args: { dest_hash: BOB, session_id: "00000000000000a4", app_id: "chess", command: "draw_offer", payload: { r: "3fr" } } }, ["Action couldn\u2019t be delivered"]]);
  // Rematch challenges the same opponent to the same game.
  await select("00000000000000a7");
  await run(`__stub.answers.send_game_action = { ok: true }; __stub.calls.length = 0;`);
  await session.click("#games-rematch-btn");
  await run("await __flush();");
  const rematch = await run(`return __calls("send_game_action")[0].args;`);
  assert.deepEqual([rematch.dest_hash, rematch.app_id, rematch.command], [BOB, "ttt", "challenge"]);
  assert.notEqual(rematch.session_id, "00000000000000a7");
});
