// The games view's pure rules: the position reader, orientation, material, my optimistic moves
// with their backup and restore, tic-tac-toe's winning lines and the status table.
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { test } from "node:test";

const require = createRequire(import.meta.url);
const games = require("../static/js/games_tab.js");

const ME = "aa".repeat(16);
const THEM = "bb".repeat(16);

test("position reader: pieces by square; anything but eight ranks of eight squares is an empty board", () => {
  const start = games.parseFenBoard(games.GAMES_START_FEN);
  assert.equal(Object.keys(start).length, 32);
  assert.equal(start.e1, "wk");
  assert.equal(start.d8, "bq");
  assert.equal(start.a2, "wp");
  assert.equal(start.h7, "bp");
  assert.equal(games.fenPlacement(start), games.GAMES_START_FEN.split(" ")[0]);
  const broken = [
    "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP", // 7 ranks
    "rnbqkbnr/pppppppp/8/8/8/8/8/PPPPPPPP/RNBQKBNR w - - 0 1", // 9 ranks
    "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNX w - - 0 1", // unknown letter
    "rnbqkbnr/ppppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w - - 0 1", // 9 squares
    "rnbqkbnr/ppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w - - 0 1", // 7 squares
    "8/8/8/8/8/8/8/71 w - - 0 1",
    "", null, 42, { toString: () => games.GAMES_START_FEN },
  ];
  for (const fen of broken) assert.deepEqual(games.parseFenBoard(fen), {}, String(fen));
});

test("orientation: white at the bottom, or rank 1 at the top and file h on the left for black; a1 is dark", () => {
  const white = games.chessOrientation("w");
  assert.equal(white[0][0], "a8");
  assert.equal(white[7][7], "h1");
  const black = games.chessOrientation("b");
  assert.equal(black[0][0], "h1");
  assert.equal(black[0][7], "a1");
  assert.equal(black[7][0], "h8");
  for (const colour of [undefined, "x", "W"]) assert.deepEqual(games.chessOrientation(colour), white);
  const shades = [["a1", false], ["h1", true], ["a8", true], ["h8", false], ["e4", true], ["d4", false]];
  for (const [square, light] of shades) assert.equal(games.chessSquareIsLight(square), light, square);
});

test("captured pieces and material: a side up a rook and a pawn leads by 6; kings are ignored; never below zero", () => {
  // Black lost a rook and two pawns, White one pawn.
  const board = games.parseFenBoard("rnbqkbn1/pppppp2/8/8/8/8/PPPPPPP1/RNBQKBNR w - - 0 1");
  const { captured, whiteAdvantage } = games.chessMaterial(board);
  assert.deepEqual(captured.w, ["br", "bp", "bp"]);
  assert.deepEqual(captured.b, ["wp"]);
  assert.equal(whiteAdvantage, 6);
  // Extra queens from promotion do not make negative captures; a missing king counts nothing.
  const promoted = games.chessMaterial(games.parseFenBoard("QQ6/8/8/8/8/8/8/7k w - - 0 1"));
  assert.deepEqual(promoted.captured.w, ["bq", "br", "br", "bb", "bb", "bn", "bn", ...Array(8).fill("bp")]);
  assert.deepEqual(promoted.captured.b, ["wr", "wr", "wb", "wb", "wn", "wn", ...Array(8).fill("wp")]);
  assert.equal(promoted.whiteAdvantage, 39 - 30);
  assert.deepEqual(games.chessMaterial({}).captured.w.length, 15);
});

test("optimistic chess move: castling both sides, en passant, promotion, side to move flipped", () => {
  const cases = [
    { name: "king side castle", fen: "r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 3 20", move: "e1g1", want: "r3k2r/8/8/8/8/8/8/R4RK1 b KQkq - 3 20" },
    { name: "queen side castle", fen: "r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 3 20", move: "e1c1", want: "r3k2r/8/8/8/8/8/8/2KR3R b KQkq - 3 20" },
    { name: "black castles", fen: "r3k2r/8/8/8/8/8/8/R3K2R b kq - 0 9", move: "e8g8", want: "r4rk1/8/8/8/8/8/8/R3K2R w kq - 0 9" },
    { name: "en passant", fen: "8/8/8/3pP3/8/8/8/4K2k w - d6 0 30", move: "e5d6", want: "8/8/3P4/8/8/8/8/4K2k b - d6 0 30" },
    { name: "capture keeps the neighbour", fen: "8/8/3n4/3pP3/8/8/8/4K2k w - - 0 30", move: "e5d6", want: "8/8/3P4/3p4/8/8/8/4K2k b - - 0 30" },
    { name: "promotion", fen: "8/4P3/8/8/8/8/8/4K2k w - - 0 50", move: "e7e8n", want: "4N3/8/8/8/8/8/8/4K2k b - - 0 50" },
    { name: "black promotes", fen: "4K2k/8/8/8/8/8/3p4/8 b - - 0 50", move: "d2d1q", want: "4K2k/8/8/8/8/8/8/3q4 w - - 0 50" },
    { name: "short position", fen: "8/8/8/8/8/8/4P3/4K2k", move: "e2e4", want: "8/8/8/8/4P3/8/8/4K2k w KQkq - 0 1" },
    { name: "no piece", fen: games.GAMES_START_FEN, move: "e4e5", want: null },
    { name: "not a move", fen: games.GAMES_START_FEN, move: "e2e9", want: null },
  ];
  for (const c of cases) assert.equal(games.applyChessMove(c.fen, c.move), c.want, c.name);

  const session = { fen: "r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 3 20", move_count: 7, contact_hash: THEM, turn: ME, legal_moves: ["e1g1"], in_check: true, status: "active", delivery_state: "delivered" };
  const backup = games.gamesBackup(session, true);
  Object.assign(session, games.chessMoveChange(session, "e1g1"));
  assert.deepEqual(
    [session.fen, session.last_move, session.move_count, session.turn, session.legal_moves, session.in_check, session.delivery_state],
    ["r3k2r/8/8/8/8/8/8/R4RK1 b KQkq - 3 20", "e1g1", 8, THEM, [], false, "pending"]);
  games.gamesRestore(session, backup);
  assert.deepEqual(session, { fen: "r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 3 20", move_count: 7, contact_hash: THEM, turn: ME, legal_moves: ["e1g1"], in_check: true, status: "active", delivery_state: "delivered",
    state: undefined, terminal: undefined, winner: undefined, last_move: undefined, draw_offer_reason: undefined, terminal_reason: undefined });
  assert.equal(games.chessMoveChange({ fen: "8/8/8/8/8/8/8/8 w - - 0 1" }, "e2e4"), null);
});

test("tic-tac-toe: the first complete line in the fixed order; my move wins, draws or passes the turn", () => {
  const lines = [
    ["XXX______", [0, 1, 2]],
    ["OOOXXX___", [0, 1, 2]],
    ["X__X__X__", [0, 3, 6]],
    ["XOOOXOOOX", [0, 4, 8]],
    ["__O_O_O__", [2, 4, 6]],
    ["XXXX__X__", [0, 1, 2]],
    ["XOXOXOOXO", null],
    ["_________", null],
    ["XXX", null],
    ["xxx______", null],
    [null, null],
  ];
  for (const [board, line] of lines) assert.deepEqual(games.tttWinningLine(board), line, String(board));
  for (const [value, board] of [["XO_______", "XO_______"], ["XO", "_________"], [["X"], "_________"], ["XOZ<>_ab!", "XO_______"], [null, "_________"]]) {
    assert.equal(games.tttBoard({ state: value }), board, String(value));
  }

  const base = { contact_hash: THEM, first_turn: ME, move_count: 4, turn: ME, status: "active" };
  const win = games.tttMoveChange({ ...base, state: "XX_OO____" }, 2, ME);
  assert.deepEqual(win, { state: "XXXOO____", move_count: 5, delivery_state: "pending", terminal: "win", winner: ME, status: "completed", turn: "" });
  const draw = games.tttMoveChange({ ...base, my_marker: "O", state: "XOXXOO_XO" }, 6, ME);
  assert.equal(draw.status, "completed");
  assert.equal(draw.terminal, "draw");
  assert.equal(draw.state, "XOXXOOOXO");
  const pass = games.tttMoveChange({ ...base, state: "_________", first_turn: THEM }, 4, ME);
  assert.deepEqual([pass.state, pass.turn, pass.status], ["____O____", THEM, undefined]);
  assert.equal(games.tttMoveChange({ ...base, state: "X________" }, 0, ME), null, "an occupied cell");
  assert.equal(games.tttMoveChange({ ...base, state: "_________" }, 9, ME), null, "outside the board");
});

test("status line: every row of the table", () => {
  const name = (address) => (address === THEM ? "Bob" : "?");
  const mine = { challenger: ME };
  const theirs = { challenger: THEM };
  const cases = [
    [{ ...mine, status: "pending", delivery_state: "sending_via_link" }, "Sending\u2026", "status-waiting"],
    [{ ...mine, status: "pending", delivery_state: "routing" }, "Sent", "status-waiting"],
    [{ ...mine, status: "pending", delivery_state: "propagating" }, "Storing in Offline Inbox\u2026", "status-waiting"],
    [{ ...mine, status: "pending", delivery_state: "propagated" }, "Stored in Offline Inbox", "status-waiting"],
    [{ ...mine, status: "pending", delivery_state: "failed" }, "Failed \u2014 press Resend", "status-lost"],
    [{ ...mine, status: "pending", delivery_state: "delivered" }, "Waiting...", "status-waiting"],
    [{ ...theirs, status: "pending" }, "Challenge!", "status-challenge"],
    [{ ...mine, status: "declined", cancelled_by_initiator: true }, "Cancelled", "status-muted"],
    [{ ...theirs, status: "declined", cancelled_by_initiator: true }, "Challenge cancelled", "status-muted"],
    [{ ...mine, status: "declined" }, "Declined", "status-muted"],
    [{ ...theirs, status: "declined" }, "You declined", "status-muted"],
    [{ status: "expired" }, "Expired", "status-muted"],
    [{ status: "completed", terminal: "draw" }, "Draw", "status-draw"],
    [{ status: "completed", terminal: "draw", winner: ME }, "Draw", "status-won"],
    [{ status: "completed", terminal: "resign", winner: ME }, "They resigned", "status-won"],
    [{ status: "completed", terminal: "resign", winner: THEM }, "You resigned", "status-lost"],
    [{ status: "completed", terminal: "win", winner: ME }, "You won!", "status-won"],
    [{ status: "completed", terminal: "win", winner: THEM }, "You lost!", "status-lost"],
    [{ status: "completed" }, "Completed", "status-lost"],
    [{ status: "active", delivery_state: "failed", turn: ME }, "Move failed \u2014 press Resend", "status-lost"],
    [{ status: "active", draw_offered: true, turn: ME }, "Draw offered", "status-challenge"],
    [{ status: "active", app_id: "ttt", turn: ME, my_marker: "O" }, "Your turn (O)", "status-your-turn"],
    [{ status: "active", app_id: "ttt", turn: ME, first_turn: ME }, "Your turn (X)", "status-your-turn"],
    [{ status: "active", app_id: "ttt", turn: THEM, contact_hash: THEM, first_turn: THEM }, "Bob\u2019s turn (X)", "status-their-turn"],
    [{ status: "active", app_id: "chess", turn: ME, my_color: "b" }, "Your turn (Black)", "status-your-turn"],
    [{ status: "active", app_id: "chess", turn: THEM, contact_hash: THEM, metadata: { my_color: "b" } }, "Bob\u2019s turn (White)", "status-their-turn"],
    [{ status: "active", turn: "" }, "Active", "status-their-turn"],
    [{ status: "abandoned" }, "abandoned", "status-muted"],
    [{ status: 7 }, "Challenge!", "status-challenge"],
  ];
  for (const [session, text, cls] of cases) assert.deepEqual(games.gameStatus(session, ME, name), { text, cls }, JSON.stringify(session));
  // Without my own address known, nothing is mine.
  assert.deepEqual(games.gameStatus({ status: "completed", winner: "" }, "", name), { text: "Completed", cls: "status-lost" });
  assert.deepEqual(games.gameStatus(null, ME, name), { text: "Challenge!", cls: "status-challenge" });
});

test("reason messages, end reasons, game kinds, filters and legal moves", () => {
  const reasons = [
    ["invalid_params", "move", "Bad action parameters"], ["session_terminal", "move", "Session already ended"],
    ["dispatch_failed", "accept", "Action rejected by game rules"], ["not_your_turn", "move", "Not your turn"],
    ["lxmf_not_initialized", "move", "Messaging not ready \u2014 wait a moment"],
    ["send_failed", "move", "Move couldn\u2019t be delivered \u2014 press Resend"], ["invalid_move", "move", "That move isn\u2019t allowed by the rules"],
    ["send_failed", "resign", "Action couldn\u2019t be delivered"], ["__proto__", "resign", "Action couldn\u2019t be delivered"],
  ];
  for (const [reason, command, text] of reasons) assert.equal(games.gameReasonMessage(reason, command), text, reason);
  const ends = { cm: "Checkmate", sm: "Stalemate", ins: "Insufficient material", "3fr": "Threefold repetition", "50m": "Fifty-move rule", rsn: "Resignation", agr: "By agreement", toString: "", x: "" };
  for (const [code, text] of Object.entries(ends)) assert.equal(games.chessTerminalText(code), text, code);
  assert.deepEqual([games.gameKind("ttt").name, games.gameKind("chess").icon, games.gameKind("go").name, games.gameKind(null).name], ["Tic-Tac-Toe", "\u265E", "go", "Unknown"]);
  const statuses = ["pending", "active", "completed", "declined", "expired"];
  const shown = (filter) => statuses.filter((status) => games.gamesMatchesFilter({ status }, filter));
  assert.deepEqual(shown("all"), statuses);
  assert.deepEqual(shown("active"), ["active"]);
  assert.deepEqual(shown("pending"), ["pending"]);
  assert.deepEqual(shown("completed"), ["completed", "declined", "expired"]);
  assert.deepEqual(games.gamesLegalMoves(["e2e4", "e7e8q", "e7e8k", "z9z9", 5, null, "e2e4e5", "<img>"]), ["e2e4", "e7e8q"]);
  assert.deepEqual(games.gamesLegalMoves("e2e4"), []);
  assert.equal(games.gamesChessField({ fen: null, metadata: { fen: "x" } }, "fen"), "x");
  assert.equal(games.gamesChessField({ metadata: null }, "fen"), undefined);
  // Names are cut at 128 characters for the view, never inside a surrogate pair.
  assert.equal(games.gamesShownName("Bob"), "Bob");
  assert.equal(games.gamesShownName("x".repeat(128)), "x".repeat(128));
  assert.equal(games.gamesShownName("x".repeat(200)), "x".repeat(128) + "\u2026");
  assert.equal(games.gamesShownName("x".repeat(127) + "\u{1F3AE}".repeat(10)), "x".repeat(127) + "\u2026");
});

test("session events: the changed sessions update theirs in place and come first; a bare list is not read", () => {
  const a = { session_id: "a", game_id: "a", move_count: 1 };
  const b = { session_id: "b", game_id: "b", move_count: 0 };
  const c = { session_id: "c", game_id: "c" };
  const cases = [
    ["one changed", { sessions: [{ ...b, move_count: 1 }] }, [{ ...b, move_count: 1 }, a]],
    ["one new", { sessions: [c] }, [c, a, b]],
    ["nothing changed", { sessions: [] }, [a, b]],
    ["non-objects left out", { sessions: [null, 3, [c], c] }, [c, a, b]],
  ];
  for (const [name, payload, expected] of cases) assert.deepEqual(games.gamesSessionsAfterEvent([a, b], payload), expected, name);
  for (const payload of [null, "x", 5, {}, { sessions: "a" }, [c]]) assert.equal(games.gamesSessionsAfterEvent([a, b], payload), null);
});

test("a loaded list: the events that came while it was on its way apply on top, in order", () => {
  const a = { session_id: "a", game_id: "a", move_count: 1 };
  const b = { session_id: "b", game_id: "b", move_count: 0 };
  const cases = [
    ["nothing came", [], [a, b]],
    ["a newer session", [{ sessions: [{ ...b, move_count: 2 }] }], [{ ...b, move_count: 2 }, a]],
    ["a removal", [{ deleted: "a" }], [b]],
    ["arrived, then removed", [{ sessions: [{ session_id: "c", game_id: "c" }] }, { deleted: "c" }], [a, b]],
    ["unreadable events skipped", [null, 5, { sessions: "x" }], [a, b]],
  ];
  for (const [name, events, expected] of cases) assert.deepEqual(games.gamesSessionsAfterLoad([a, b], events), expected, name);
});
