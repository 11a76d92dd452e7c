// Two real programs over loopback TCP, each holding the other as a contact: A challenges B to
// tic-tac-toe through A's Games view; B's badge and toast appear and B accepts through its page.
// They play by clicking cells, each move shown on both screens. With B's program down, A's move
// ends "Move failed — press Resend" and keeps its cell; once B is back, Resend delivers it, and
// the game goes on to A's win: "You won!" on A, the loss on B. Screenshots of both windows are
// kept beside the test's output.
import assert from "node:assert/strict";
import { after, test } from "node:test";

import { challenge, openFirstGame, shows, startPlayers } from "./games_players.mjs";
import { keepScreenshot, until } from "./instances.mjs";

const cleanups = [];
after(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup();
});

// What the detail panel shows of the selected session.
const VIEW = `
  const detail = document.getElementById("games-detail");
  const cells = [...detail.querySelectorAll(".ttt-cell")];
  return {
    board: cells.map((c) => c.classList.contains("marker-x") ? "X" : c.classList.contains("marker-o") ? "O" : "_").join(""),
    status: detail.querySelector(".games-status")?.textContent ?? null,
    over: [...detail.querySelectorAll("*")].filter((e) => e.childElementCount === 0 && /^You (won|lost)!$/.test(e.textContent)).length,
    won: cells.filter((c) => c.classList.contains("win-cell")).map((c) => Number(c.dataset.cellIndex)),
    resend: !!detail.querySelector(".games-resend-btn"),
    clickable: cells.filter((c) => c.classList.contains("clickable")).length,
    delivery: _gamesViewState.sessions.find((s) => s.session_id === _gamesViewState.selected)?.delivery_state ?? null,
  };`;

// Clicks a free cell of my turn; false while the cell is not offered.
const PLAY = `
  const cell = document.querySelector('#games-detail .ttt-cell.clickable[data-cell-index="' + arguments[0] + '"]');
  if (!cell) return false;
  cell.click();
  return true;`;

async function play(instance, cell) {
  await until(`cell ${cell} to be offered`, () => instance.session.execute(PLAY, [cell]));
}

test("A challenges B, a move sent while B is down is resent, and A wins on both screens", async () => {
  const { ana, bob } = await startPlayers(cleanups);
  // B watches its message view; the challenge must reach it there.
  await bob.session.execute("switchView('message');");

  // A's challenge, through the New game sheet.
  assert.equal(await challenge(ana, "ttt"), "Bob");
  await shows(ana, VIEW, "A's challenge waiting", (v) => v.status === "Sent" || v.status === "Waiting..." || v.status === "Sending\u2026");

  // B: the badge and the toast, which opens the game; B accepts.
  const heard = await until("B's badge and toast", () =>
    bob.session.execute(`const toast = [...document.querySelectorAll("#toast-container .toast")].find((t) => t.textContent.includes("Game challenge"));
      const badge = !document.getElementById("nav-games-unread").hidden;
      return toast && badge ? { toast: toast.querySelector(".toast-message").textContent, badge } : null;`));
  assert.deepEqual(heard, { toast: "\uD83C\uDFAE Game challenge from Ana", badge: true });
  await keepScreenshot(bob, "games_b_challenged.png");
  await bob.session.execute(`[...document.querySelectorAll("#toast-container .toast")].find((t) => t.textContent.includes("Game challenge")).click();`);
  await shows(bob, VIEW, "the challenge in B's view", (v) => v.status === "Challenge!");
  await bob.session.click("#games-accept-btn");

  // A is X and moves first; each move shows on both screens.
  await shows(ana, VIEW, "A's turn", (v) => v.status === "Your turn (X)" && v.clickable === 9);
  await play(ana, 0);
  await shows(bob, VIEW, "A's first move on B", (v) => v.board === "X________" && v.status === "Your turn (O)");
  await play(bob, 3);
  await shows(ana, VIEW, "B's move on A", (v) => v.board === "X__O_____" && v.status === "Your turn (X)");
  // One line says whose turn it is and which mark is A's; the chips beside the board are read one
  // by one.
  const said = await ana.session.execute(`const detail = document.getElementById("games-detail");
    const texts = [...detail.querySelectorAll("*")].filter((e) => e.children.length === 0 && e.getClientRects().length).map((e) => e.textContent.trim());
    return { turn: texts.filter((t) => /turn/i.test(t)), youAre: texts.filter((t) => /^You are\b/.test(t)),
      chips: [...detail.querySelectorAll(".games-chips")].map((row) => [row.getAttribute("role"), ...[...row.children].map((c) => c.getAttribute("role") + ":" + c.textContent)]) };`);
  assert.deepEqual(said.turn, ["Your turn (X)"]);
  assert.deepEqual(said.youAre, []);
  assert.deepEqual(said.chips, [["list", "listitem:Move 2"]]);
  await keepScreenshot(ana, "games_a_turn_line.png");

  // B's program goes down: A's move fails to leave, keeps its cell and offers Resend.
  await bob.halt();
  await play(ana, 1);
  const failed = await shows(ana, VIEW, "A's move to fail", (v) => v.status === "Move failed \u2014 press Resend", 200000);
  assert.equal(failed.board, "XX_O_____");
  assert.equal(failed.resend, true);
  assert.equal(failed.clickable, 0);
  await keepScreenshot(ana, "games_a_move_failed.png");

  // B is back: Resend delivers the move.
  await bob.resume();
  await bob.waitForStage("ready");
  await until("A's client to be connected again", () => ana.session.execute("return _anyInterfaceOnline === true;"));
  await ana.session.click("#games-detail .games-resend-btn");
  await openFirstGame(bob);
  await shows(bob, VIEW, "the resent move on B", (v) => v.board === "XX_O_____" && v.status === "Your turn (O)");
  await shows(ana, VIEW, "A's move delivered", (v) => v.delivery === "delivered" && !v.resend && v.status === "Bob\u2019s turn (O)");

  await play(bob, 4);
  await shows(ana, VIEW, "B's second move on A", (v) => v.board === "XX_OO____" && v.status === "Your turn (X)");
  await play(ana, 2);
  const won = await shows(ana, VIEW, "A's win", (v) => v.board === "XXXOO____" && v.status === "You won!");
  assert.deepEqual({ over: won.over, won: won.won, clickable: won.clickable }, { over: 1, won: [0, 1, 2], clickable: 0 });
  const lost = await shows(bob, VIEW, "B's loss", (v) => v.board === "XXXOO____" && v.status === "You lost!");
  assert.deepEqual({ over: lost.over, won: lost.won, clickable: lost.clickable }, { over: 1, won: [0, 1, 2], clickable: 0 });
  await keepScreenshot(ana, "games_a_won.png");
  await keepScreenshot(bob, "games_b_lost.png");
});
