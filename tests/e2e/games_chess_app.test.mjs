// Two real programs over loopback TCP, each holding the other as a contact: A challenges B to
// chess through its Games view and B accepts. The side the accept gave White sees its pieces at
// the bottom, picks e2, is offered e3 and e4 only, and plays e4 by clicks; Black sees it turned,
// and answers e7-e5 the same way. White's click on a square no legal move reaches sends nothing
// and leaves the board as it was. Screenshots of both windows are kept beside the test's output.
import assert from "node:assert/strict";
import { after, test } from "node:test";

import { challenge, openFirstGame, shows, startPlayers } from "./games_players.mjs";
import { keepScreenshot } from "./instances.mjs";

const cleanups = [];
after(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup();
});

// What the detail panel shows of the selected chess session.
const VIEW = `
  const detail = document.getElementById("games-detail");
  const squares = [...detail.querySelectorAll(".chess-square")];
  const pieces = {};
  squares.forEach((square) => {
    const use = square.querySelector(".chess-piece use");
    if (use) pieces[square.dataset.square] = use.getAttribute("href").split("#")[1];
  });
  const session = _gamesViewState.sessions.find((s) => s.session_id === _gamesViewState.selected);
  return {
    status: detail.querySelector(".games-status")?.textContent ?? null,
    corners: squares.length === 64 ? [squares[0].dataset.square, squares[63].dataset.square] : [],
    pieces,
    count: Object.keys(pieces).length,
    selected: squares.filter((s) => s.classList.contains("selected")).map((s) => s.dataset.square),
    targets: squares.filter((s) => s.classList.contains("legal-target")).map((s) => s.dataset.square).sort(),
    moves: session ? Number(session.move_count) || 0 : -1,
    delivery: session?.delivery_state ?? null,
  };`;

// A click on a square, as a person's: the driver clicks the square's element.
async function clickSquare(instance, square) {
  await instance.session.click(`#games-detail .chess-square[data-square="${square}"]`);
}

test("A and B play a chess move each way by clicks, and a click off the legal moves sends nothing", async () => {
  const { ana, bob } = await startPlayers(cleanups);
  assert.equal(await challenge(ana, "chess"), "Bob");
  await openFirstGame(bob);
  await shows(bob, VIEW, "the challenge in B's view", (v) => v.status === "Challenge!");
  await bob.session.click("#games-accept-btn");

  // The accept gives White to either side.
  const turnOf = (v) => (v.status === "Your turn (White)" ? "white" : /\u2019s turn \(White\)$/.test(v.status ?? "") ? "black" : null);
  const first = await shows(ana, VIEW, "the game under way on A", (v) => turnOf(v) !== null && v.count === 32);
  const [white, black] = turnOf(first) === "white" ? [ana, bob] : [bob, ana];
  const whiteView = await shows(white, VIEW, "White's turn", (v) => v.status === "Your turn (White)" && v.count === 32);
  assert.deepEqual(whiteView.corners, ["a8", "h1"]);
  const blackView = await shows(black, VIEW, "the game on Black's side", (v) => /\u2019s turn \(White\)$/.test(v.status) && v.count === 32);
  assert.deepEqual(blackView.corners, ["h1", "a8"]);

  // White: e2 offers e3 and e4 only; e4 shows at once and reaches Black.
  await clickSquare(white, "e2");
  const picked = await shows(white, VIEW, "e2 picked", (v) => v.selected[0] === "e2");
  assert.deepEqual(picked.targets, ["e3", "e4"]);
  await clickSquare(white, "e4");
  const moved = await white.session.execute(VIEW);
  assert.deepEqual([moved.pieces.e2, moved.pieces.e4, moved.moves], [undefined, "wp", 1]);
  await shows(black, VIEW, "e4 on Black's board", (v) => v.pieces.e4 === "wp" && !v.pieces.e2 && v.status === "Your turn (Black)");

  // Black answers e7-e5.
  await clickSquare(black, "e7");
  const blackPicked = await shows(black, VIEW, "e7 picked", (v) => v.selected[0] === "e7");
  assert.deepEqual(blackPicked.targets, ["e5", "e6"]);
  await clickSquare(black, "e5");
  const answered = await shows(white, VIEW, "e5 on White's board", (v) => v.pieces.e5 === "bp" && !v.pieces.e7 && v.status === "Your turn (White)");
  assert.equal(answered.moves, 2);

  // The e4 pawn is blocked: picked, it offers nothing, and a click on e5 sends nothing.
  await clickSquare(white, "e4");
  const blocked = await shows(white, VIEW, "e4 picked", (v) => v.selected[0] === "e4");
  assert.deepEqual(blocked.targets, []);
  await clickSquare(white, "e5");
  const kept = await white.session.execute(VIEW);
  assert.deepEqual([kept.pieces.e4, kept.pieces.e5, kept.moves, kept.status], ["wp", "bp", 2, "Your turn (White)"]);
  await shows(black, VIEW, "Black's move delivered", (v) => v.delivery === "delivered" && v.moves === 2);
  await keepScreenshot(white, "games_chess_white.png");
  await keepScreenshot(black, "games_chess_black.png");
});
