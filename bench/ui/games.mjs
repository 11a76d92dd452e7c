// The Games view, timed in WebKitWebDriver's default browser on the staged page with the stub
// bridge, in one page and run: the redraw of the session list and a chess game's detail after an
// all_game_sessions that changes 200 sessions, against a bare text render of the same 200 rows (one
// element with the opponent's name and the status per row), each followed by a layout.
// Prints one JSON line of figures (milliseconds, mean per redraw) and their ratio.
//
//   CORVANTA_UI_DIR=<build>/ui CORVANTA_WEBVIEW_HOST=<build>/tests/tool_webview_host \
//     xvfb-run -a node bench/ui/games.mjs [repeats]

import { startPageServer } from "../../tests/e2e/page_server.mjs";
import { startDriver } from "../../tests/e2e/webdriver.mjs";

const repeats = Number(process.argv[2] ?? 100);
const ME = "a1".repeat(16);

const SETUP = `
  const me = arguments[0];
  const hex = (n, width) => n.toString(16).padStart(width, "0");
  window.lxmfContacts = Array.from({ length: 200 }, (_, i) => ({ hash: hex(i + 1, 32), display_name: i % 4 ? "Player " + i : "" }));
  window.__sessions = (round) => Array.from({ length: 200 }, (_, i) => {
    const chess = i % 2 === 0;
    return {
      game_id: hex(i + 1, 16), session_id: hex(i + 1, 16), app_id: chess ? "chess" : "ttt", my_lxmf_hash: me, contact_hash: hex(i + 1, 32),
      challenger: i % 3 ? me : hex(i + 1, 32), first_turn: me, my_marker: "X", status: ["active", "pending", "completed", "declined"][i % 4],
      turn: (round + i) % 2 ? me : hex(i + 1, 32), unread: i % 5 === 0 ? 1 : 0, move_count: i, updated_at: 1.7e9 - i * 60,
      state: "XO_X_O___", winner: i % 8 === 2 ? me : "", terminal: "win", delivery_state: "delivered",
      fen: "r1bqk2r/pppp1ppp/2n2n2/2b1p3/2B1P3/5N2/PPPP1PPP/RNBQK2R w KQkq - 4 4", my_color: "w",
      legal_moves: ["e1g1", "e1f1", "e1e2", "d2d3", "d2d4", "b1c3", "a2a3"], last_move: "g8f6", in_check: false, metadata: {},
    };
  });
  __stub.answers.get_all_game_sessions = __sessions(0);
  __stub.emit("all_game_sessions", { sessions: __sessions(0) });
  openGameSession(hex(1, 16));
  return true;`;

const TIMED = `
  const [repeats] = arguments;
  const lists = Array.from({ length: repeats }, (_, r) => __sessions(r + 1));
  const bare = document.createElement("div");
  document.getElementById("games-session-list").after(bare);
  const timed = (fn) => {
    const start = performance.now();
    lists.forEach((list) => { fn(list); void document.body.offsetHeight; });
    return (performance.now() - start) / repeats;
  };
  const text = timed((list) => {
    const fragment = document.createDocumentFragment();
    for (const s of list) {
      const row = document.createElement("div");
      row.textContent = s.contact_hash + " " + s.status;
      fragment.appendChild(row);
    }
    bare.textContent = "";
    bare.appendChild(fragment);
  });
  const games = timed((list) => __stub.emit("all_game_sessions", { sessions: list }));
  bare.remove();
  return { text, games, rows: document.querySelectorAll(".games-session-row").length, squares: document.querySelectorAll("#games-detail .chess-square").length };`;

const server = await startPageServer();
const driver = await startDriver();
try {
  const session = await driver.newSession({});
  await session.command("POST", "/window/rect", { width: 1200, height: 800 });
  const answers = encodeURIComponent(JSON.stringify({ api_setup_status: { needs_setup: false }, get_all_game_sessions: [], mark_game_read: null }));
  await session.navigate(`${server.url}?answers=${answers}#games`);
  await session.waitFor("the page", "return document.documentElement.dataset.loaded === 'true' && !document.body.classList.contains('checking-setup') && !!document.getElementById('games-session-list');");
  await session.execute(SETUP, [ME]);
  await session.waitFor("the chess detail", "return document.querySelectorAll('#games-detail .chess-square').length === 64;");
  await session.execute(TIMED, [10]);  // warms the engine
  const figures = await session.execute(TIMED, [repeats]);
  console.log(JSON.stringify({
    repeats,
    rows_drawn: figures.rows,
    chess_squares_drawn: figures.squares,
    bare_text_200_rows_ms: figures.text,
    games_list_and_chess_detail_ms: figures.games,
    ratio: figures.games / figures.text,
  }));
  await session.close();
} finally {
  await driver.stop();
  await server.close();
}
